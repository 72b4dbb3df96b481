#ifndef TESTS_SUPPORT_GPUTEST_H_
#define TESTS_SUPPORT_GPUTEST_H_

#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vyn::vk {
class Device;
class DeviceImage;
class HostImage;
class Instance;
}  // namespace vyn::vk

namespace vyn::test {

// The lavapipe driver's manifest; VK_ICD_FILENAMES pins the loader to it.
extern const char* const kLavapipeIcd;

// Sets VK_ICD_FILENAMES (read by the loader at instance creation) to the
// manifest given, or removes it for an empty path.
void setIcd(const std::string& manifest);

// A fixture for GPU tests: every test gets its own instance with validation
// on and its own logical device on lavapipe ("llvmpipe"), made without window
// support, and a log capture. A test fails when an error-level "Vulkan:" line
// (a validation error) was logged at any time during it, when a GPU object of
// the test outlives it, or when device memory is still allocated at its end.
// Tests keep their GPU objects in locals, so that all are gone by TearDown.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Returns the validation errors logged so far and forgets them, for the
    // tests that provoke one on purpose.
    std::vector<std::string> takeVulkanErrors();

    // Records commands into a one-time command buffer of a pool of the
    // test's own, submits it to the graphics queue and waits for it.
    void submitAndWait(const std::function<void(VkCommandBuffer)>& record);

    // Uploads width x height RGBA8 pixels (rows top down, tightly packed)
    // through a staging buffer into a sampled device image, waits, and
    // returns it with its view, in the shader-read layout.
    std::shared_ptr<vk::DeviceImage> uploadRgba(uint32_t width, uint32_t height, const void* rgba);

    // Records one barrier over a whole colour image.
    static void imageBarrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                             VkPipelineStageFlags srcStage, VkAccessFlags srcAccess, VkPipelineStageFlags dstStage,
                             VkAccessFlags dstAccess);

    // Records a copy of a colour target that a canvas's render pass has left
    // in the present layout into the host image, made visible to the host.
    // With restoreSource the target goes back to the present layout, so that
    // it can be read again.
    static void recordReadBack(VkCommandBuffer commands, VkImage source, vk::HostImage& target, uint32_t width,
                               uint32_t height, bool restoreSource = false);

    // The host image's first width x height RGBA8 pixels, rows top down, read
    // at its row pitch; the copy into it must have finished.
    static std::vector<std::array<uint8_t, 4>> hostPixels(const vk::HostImage& image, uint32_t width,
                                                          uint32_t height);

    std::unique_ptr<LogCapture> log;
    std::shared_ptr<vk::Instance> instance;
    std::shared_ptr<vk::Device> device;
};

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_GPUTEST_H_
