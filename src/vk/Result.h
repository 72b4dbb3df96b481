#ifndef SRC_VK_RESULT_H_
#define SRC_VK_RESULT_H_

#include <vulkan/vulkan.h>

namespace vyn::vk {

// The enumerator name of a VkResult ("VK_ERROR_OUT_OF_DEVICE_MEMORY"), for log
// lines of failed Vulkan calls; "VkResult(N)" texts are never needed, unknown
// codes give "VK_RESULT_UNKNOWN".
const char* resultName(VkResult result);

}  // namespace vyn::vk

#endif  // SRC_VK_RESULT_H_
