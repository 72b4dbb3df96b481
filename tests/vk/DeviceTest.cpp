#include "vk/Device.h"

#include "CompileGlsl.h"
#include "base/AbstractSampler.h"
#include "vk/Allocator.h"
#include "vk/Buffer.h"
#include "vk/CommandBuffer.h"
#include "vk/CommandPool.h"
#include "vk/DeviceChooser.h"
#include "vk/DeviceImage.h"
#include "vk/FramebufferImage.h"
#include "vk/HostImage.h"
#include "vk/Instance.h"
#include "vk/Sampler.h"
#include "vk/Shader.h"

#include "support/GpuTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::vk {
namespace {

using DeviceTest = test::GpuTest;

// Lavapipe's one family serves graphics and compute: one queue, shared.
TEST_F(DeviceTest, OpensOneQueueForOneFamily) {
    EXPECT_EQ(log->count(spdlog::level::info, "Device " + device->name() + " has 1 unique queue families."), 1u);
    EXPECT_NE(device->device(), VK_NULL_HANDLE);
    EXPECT_NE(device->physicalDevice(), VK_NULL_HANDLE);
    EXPECT_NE(device->allocator(), nullptr);
    EXPECT_NE(device->graphicsQueue(), VK_NULL_HANDLE);
    // Graphics and compute both use family 0, so both getters return the same queue handle. The
    // present queue stays null because the family index for presentation is -1.
    EXPECT_EQ(device->computeQueue(), device->graphicsQueue());
    EXPECT_EQ(device->presentQueue(), VK_NULL_HANDLE);
    EXPECT_EQ(device->graphicsFamilyIndex(), 0);
    EXPECT_EQ(device->computeFamilyIndex(), 0);
    EXPECT_EQ(device->presentFamilyIndex(), -1);
    EXPECT_TRUE(device->supportsSamplerAnisotropy());
    EXPECT_TRUE(device->supportsFillModeNonSolid());
    EXPECT_EQ(device->maxSamplerAnisotropy(), 16.0f);
}

// A window asked of a device with no present family fails before Vulkan is
// called; so does a device whose allocator cannot be made, holding nothing.
TEST_F(DeviceTest, CreateFailures) {
    DeviceChooser chooser(instance);
    chooser.enumerateAllDevices();
    ASSERT_EQ(chooser.devices().size(), 1u);
    {
        // The argument true asks for window support, which this device cannot give as no family
        // presents.
        Device windowed(instance, chooser.devices()[0]);
        EXPECT_FALSE(windowed.create(true));
        EXPECT_EQ(log->count(spdlog::level::err, "no queue family can present to a window"), 1u);
        EXPECT_EQ(windowed.device(), VK_NULL_HANDLE);
    }
    {
        Device unallocated(instance, chooser.devices()[0]);
        // The forced failure is armed just before the create call that is to consume it.
        Allocator::failNextCreateForTesting();
        EXPECT_FALSE(unallocated.create(false));
        EXPECT_EQ(log->count(spdlog::level::err, "failed to create memory allocator."), 1u);
        EXPECT_EQ(unallocated.device(), VK_NULL_HANDLE);
        EXPECT_EQ(unallocated.allocator(), nullptr);
        EXPECT_EQ(unallocated.graphicsQueue(), VK_NULL_HANDLE);
        // Destroying after a failed create has to be harmless, since the handles are already null;
        // the destructor then runs on the same object.
        unallocated.destroy();
    }
}

// The arguments are the graphics, compute and present families, then whether a window is wanted.
// The result has no duplicates and is sorted, because Vulkan allows each family only once among a
// device's queue requests.
TEST(DeviceQueuesTest, UniqueFamiliesAscending) {
    using Families = std::vector<uint32_t>;
    EXPECT_EQ(Device::uniqueFamilies(0, 0, -1, false), Families({0}));
    EXPECT_EQ(Device::uniqueFamilies(0, 0, 0, true), Families({0}));
    EXPECT_EQ(Device::uniqueFamilies(2, 1, 0, true), Families({0, 1, 2}));
    // Without a window the present family is left out, even though 0 is a valid index. In the same
    // way the -1 in the first check never becomes a family number.
    EXPECT_EQ(Device::uniqueFamilies(2, 1, 0, false), Families({1, 2}));
    EXPECT_EQ(Device::uniqueFamilies(1, 1, 3, true), Families({1, 3}));
}

TEST(DeviceQueuesTest, EnabledExtensions) {
    auto names = [](bool window, bool budget) {
        // The C strings are turned into std::string so that the comparison is by text and not by
        // pointer.
        std::vector<const char*> list = Device::enabledExtensions(window, budget);
        return std::vector<std::string>(list.begin(), list.end());
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(names(false, false), Names{});
    EXPECT_EQ(names(true, false), Names({"VK_KHR_swapchain"}));
    EXPECT_EQ(names(false, true), Names({"VK_EXT_memory_budget"}));
    EXPECT_EQ(names(true, true), Names({"VK_KHR_swapchain", "VK_EXT_memory_budget"}));
}

TEST(DeviceBudgetTest, SumsOverHeaps) {
    Allocator::Budget heaps[2];
    // With the extension the third and fourth fields are summed: 120 + 7 = 127 used and 1000 + 50
    // = 1050 budget. Without it the first field counts as used, 100 + 5 = 105, and the budget is
    // 0. The second field would give 95, so a mix-up of the two would show.
    heaps[0] = {100, 90, 120, 1000};
    heaps[1] = {5, 5, 7, 50};
    // Starting at 1 shows that the call overwrites its outputs and does not add to them.
    uint64_t used = 1, budget = 1;
    Device::sumBudgets(heaps, 2, true, used, budget);
    EXPECT_EQ(used, 127u);
    EXPECT_EQ(budget, 1050u);
    Device::sumBudgets(heaps, 2, false, used, budget);
    EXPECT_EQ(used, 105u);
    EXPECT_EQ(budget, 0u);
    Device::sumBudgets(heaps, 0, true, used, budget);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(budget, 0u);
}

// Without the budget extension the bytes of allocated memory are reported
// as used, and the budget as 0.
TEST_F(DeviceTest, BudgetFollowsAllocations) {
    uint64_t used = 1, budget = 1;
    EXPECT_TRUE(device->getGraphicsMemoryBudget(used, budget));
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(budget, 0u);
    {
        // The buffer's scope ends before the last query, so its memory must be given back by then.
        HostBuffer buffer(device, Buffer::Kind::kStaging, 1 << 20);
        ASSERT_TRUE(buffer.create());
        EXPECT_TRUE(device->getGraphicsMemoryBudget(used, budget));
        // The allocator may reserve more than the 1048576 bytes asked for, so this is only a lower
        // bound.
        EXPECT_GE(used, uint64_t{1} << 20);
        EXPECT_EQ(budget, 0u);
    }
    EXPECT_TRUE(device->getGraphicsMemoryBudget(used, budget));
    EXPECT_EQ(used, 0u);
}

// The wiring of every GPU test: a validation error is logged as an error
// "Vulkan:" line, which the fixture would fail the test on.
TEST_F(DeviceTest, ValidationErrorsReachTheLog) {
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    // Each side is far above the device's limit for 2D images, which breaks a rule of
    // vkCreateImage. No memory is ever bound, so the size costs nothing.
    info.extent = {100000, 100000, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    // Lavapipe accepts this silently; only the layer objects.
    VkImage image = VK_NULL_HANDLE;
    VkResult result = vkCreateImage(device->device(), &info, nullptr, &image);
    // An image left alive would be reported as a further error when the device is destroyed.
    if (result == VK_SUCCESS) {
        vkDestroyImage(device->device(), image, nullptr);
    }
    // Taking the errors out of the log keeps the fixture from failing this test for the error it
    // provoked.
    std::vector<std::string> errors = takeVulkanErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("extent"), std::string::npos) << errors[0];
}

// GPU objects still held when the device is destroyed (an owner released
// them out of order) died with it. Released afterwards, explicitly or by
// their last reference, each calls nothing on the gone device and logs no
// warning or error; the allocator freed their memory at its own destroy, so
// the validation layer reports only the objects themselves as left over.
TEST_F(DeviceTest, ObjectsReleasedAfterTheDeviceCallNothing) {
    std::vector<char> spirv =
        test::compileGlsl("#version 450\nlayout(location = 0) out vec4 color;\nvoid main() { color = vec4(1.0); }\n",
                          shaderc_fragment_shader);
    ASSERT_FALSE(spirv.empty());
    auto staging = std::make_shared<HostBuffer>(device, Buffer::Kind::kStaging, 256);
    auto storage = std::make_shared<DeviceBuffer>(device, Buffer::Kind::kStorage, 256);
    auto sampled = std::make_shared<DeviceImage>(device, VK_FORMAT_R8G8B8A8_UNORM);
    auto target = std::make_shared<FramebufferImage>(device);
    auto readBack = std::make_shared<HostImage>(device);
    auto pool = std::make_shared<CommandPool>(device);
    auto commands = std::make_shared<CommandBuffer>(device, pool);
    auto sampler = std::make_shared<Sampler>(device, base::AbstractSampler(0));
    auto shader = std::make_shared<Shader>(Shader::Kind::kFragment, device, "main");
    ASSERT_TRUE(staging->create());
    ASSERT_TRUE(storage->create());
    ASSERT_TRUE(sampled->create(16, 8));
    ASSERT_TRUE(sampled->createView());
    ASSERT_TRUE(target->create(16, 8));
    ASSERT_TRUE(target->createView());
    ASSERT_TRUE(readBack->create(16, 8));
    ASSERT_TRUE(pool->create());
    ASSERT_TRUE(commands->create(2, true));
    ASSERT_TRUE(sampler->create());
    ASSERT_TRUE(shader->create(spirv.data(), spirv.size()));
    ASSERT_EQ(device->allocator()->liveAllocations(), 5u);

    device->destroy();
    EXPECT_EQ(log->count(spdlog::level::err, "Allocator destroyed with 5 allocations still live."), 1u);
    std::vector<std::string> leftOver = takeVulkanErrors();
    EXPECT_FALSE(leftOver.empty());
    for (const std::string& line : leftOver) {
        EXPECT_THAT(line, ::testing::HasSubstr("has not been destroyed"));
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("VkDeviceMemory")));
    }

    staging->destroy();
    staging->destroy();
    EXPECT_EQ(staging->buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(staging->mappedAddress(), nullptr);
    sampled->destroy();
    EXPECT_EQ(sampled->image(), VK_NULL_HANDLE);
    EXPECT_EQ(sampled->view(), VK_NULL_HANDLE);
    commands->destroy();
    sampler->destroy();
    staging.reset();
    storage.reset();
    sampled.reset();
    target.reset();
    readBack.reset();
    commands.reset();
    pool.reset();
    sampler.reset();
    shader.reset();
    EXPECT_EQ(log->count(spdlog::level::warn, ""), 0u);
    EXPECT_EQ(log->count(spdlog::level::err, ""), 0u);
}

}  // namespace
}  // namespace vyn::vk
