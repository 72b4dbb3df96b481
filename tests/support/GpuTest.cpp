#include "support/GpuTest.h"

#include "vk/Allocator.h"
#include "vk/Device.h"
#include "vk/DeviceChooser.h"
#include "vk/Instance.h"

#include <gmock/gmock.h>

#include <cstdlib>

namespace vyn::test {

const char* const kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

void setIcd(const std::string& manifest) {
    if (manifest.empty()) {
        unsetenv("VK_ICD_FILENAMES");
    } else {
        setenv("VK_ICD_FILENAMES", manifest.c_str(), 1);
    }
}

void GpuTest::SetUp() {
    log = std::make_unique<LogCapture>();
    setIcd(kLavapipeIcd);
    instance = std::make_shared<vk::Instance>(true);
    ASSERT_TRUE(instance->create()) << "no Vulkan instance with validation";
    vk::DeviceChooser chooser(instance);
    chooser.enumerateAllDevices();
    const vk::DeviceInfo* lavapipe = nullptr;
    for (const vk::DeviceInfo& info : chooser.devices()) {
        if (info.name().rfind("llvmpipe", 0) == 0) {
            lavapipe = &info;
        }
    }
    ASSERT_NE(lavapipe, nullptr) << "no llvmpipe device";
    device = std::make_shared<vk::Device>(instance, *lavapipe);
    ASSERT_TRUE(device->create(false));
}

void GpuTest::TearDown() {
    if (device) {
        if (device->allocator()) {
            EXPECT_EQ(device->allocator()->liveAllocations(), 0u) << "device memory still allocated";
        }
        EXPECT_EQ(device.use_count(), 1) << "a GPU object outlived the test";
        device.reset();
    }
    if (instance) {
        EXPECT_EQ(instance.use_count(), 1) << "the instance is still held";
        instance.reset();
    }
    EXPECT_THAT(log->vulkanErrors(), ::testing::IsEmpty());
    log.reset();
}

std::vector<std::string> GpuTest::takeVulkanErrors() {
    std::vector<std::string> errors = log->vulkanErrors();
    log->clear();
    return errors;
}

void GpuTest::submitAndWait(const std::function<void(VkCommandBuffer)>& record) {
    VkDevice vkDevice = device->device();
    VkCommandPoolCreateInfo poolInfo = {};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    poolInfo.queueFamilyIndex = static_cast<uint32_t>(device->graphicsFamilyIndex());
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(vkDevice, &poolInfo, nullptr, &pool), VK_SUCCESS);

    VkCommandBufferAllocateInfo allocateInfo = {};
    allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocateInfo.commandPool = pool;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateCommandBuffers(vkDevice, &allocateInfo, &commands), VK_SUCCESS);

    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    EXPECT_EQ(vkBeginCommandBuffer(commands, &begin), VK_SUCCESS);
    record(commands);
    EXPECT_EQ(vkEndCommandBuffer(commands), VK_SUCCESS);

    VkFenceCreateInfo fenceInfo = {};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateFence(vkDevice, &fenceInfo, nullptr, &fence), VK_SUCCESS);
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    EXPECT_EQ(vkQueueSubmit(device->graphicsQueue(), 1, &submit, fence), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(vkDevice, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    vkDestroyFence(vkDevice, fence, nullptr);
    vkDestroyCommandPool(vkDevice, pool, nullptr);
}

}  // namespace vyn::test
