#ifndef TESTS_SUPPORT_STAGETEST_H_
#define TESTS_SUPPORT_STAGETEST_H_

#include "support/GpuTest.h"

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyn::vk {
class DeviceImage;
class HostBuffer;
}  // namespace vyn::vk

namespace vyn::test {

// GPU tests of the staging classes: helpers that fill staging buffers, make
// upload targets and read an uploaded image back to the host.
class StageTest : public GpuTest {
protected:
    // A created staging buffer holding bytes.
    std::shared_ptr<vk::HostBuffer> stagingBuffer(const std::vector<uint8_t>& bytes);
    // A created device image of the size and format, without a view.
    std::shared_ptr<vk::DeviceImage> deviceImage(uint32_t width, uint32_t height,
                                                 VkFormat format = VK_FORMAT_R8G8B8A8_UNORM);

    // Copies an image in the shader-read layout (where an upload leaves it)
    // into a host buffer of the test's own, tightly packed, and returns the
    // bytes; the image goes back to the shader-read layout. Submitted on the
    // graphics queue after whatever was submitted before, and waited for.
    std::vector<uint8_t> readBack(const vk::DeviceImage& image, size_t texelBytes);

    // RGBA bytes of a width x height image that differ with the seed.
    static std::vector<uint8_t> pattern(uint32_t width, uint32_t height, uint32_t seed);
};

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_STAGETEST_H_
