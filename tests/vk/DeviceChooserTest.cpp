/*
 * Tests how a Vulkan device is described and picked, in two layers. The static helpers of
 * DeviceInfo and DeviceChooser are fed hand-made tables and need no driver. The last two tests
 * point the loader at a driver manifest, create a real Instance and let a DeviceChooser enumerate
 * it. The manifest choice outlives a test, so the one that picks another driver sets lavapipe
 * again at its end.
 */
#include "vk/DeviceChooser.h"

#include "vk/DeviceInfo.h"
#include "vk/Instance.h"

#include "support/GpuTest.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vyn::vk {
namespace {

using test::LogCapture;
using ::testing::IsEmpty;

constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT;
constexpr VkQueueFlags C = VK_QUEUE_COMPUTE_BIT;
constexpr VkQueueFlags T = VK_QUEUE_TRANSFER_BIT;

// The family walk stops once all three kinds are found; the compute family is
// then moved onto a family that also does graphics, so that command pools
// made on the graphics family serve compute submissions.
TEST(DeviceInfoTest, QueueFamilyWalk) {
    // Each entry of flags is one queue family, and its position is the family's index. The set
    // presenting holds the indices for which the presentation callback answers true. An expected
    // index of -1 means that no family was found.
    struct Case {
        const char* name;
        std::vector<VkQueueFlags> flags;
        std::set<uint32_t> presenting;
        int32_t present, graphics, compute;
    };
    // A later match replaces an earlier one until the walk stops. For {G, C, G|C} graphics goes 0
    // then 2 and compute 1 then 2. For {G|C, G|C, C} compute ends the walk on 2 but is expected on
    // 1, the graphics family, which can compute too. For {G|C, G, C} with family 2 presenting,
    // graphics ends on 1, which cannot compute, so both are expected on 0.
    const Case cases[] = {
        {"one family, no presentation", {G | C | T}, {}, -1, 0, 0},
        {"one family presenting", {G | C | T}, {0}, 0, 0, 0},
        {"stops at the first family with all three", {G | C, G | C, G | C}, {1}, 1, 1, 1},
        {"no presentation visits every family", {G | C, G | C, C}, {}, -1, 1, 1},
        {"compute moves onto the graphics family", {G | C, C}, {}, -1, 0, 0},
        {"the last matching families without presentation", {G, C, G | C}, {}, -1, 2, 2},
        {"both move onto the first family with both", {G | C, G, C}, {2}, 2, 0, 0},
        {"separate families without a shared one stay", {G, C}, {}, -1, 0, 1},
        {"compute only", {C}, {0}, 0, -1, 0},
        {"graphics only", {G}, {}, -1, 0, -1},
        {"no families", {}, {}, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VkQueueFamilyProperties> families;
        for (VkQueueFlags flags : c.flags) {
            VkQueueFamilyProperties family = {};
            family.queueFlags = flags;
            family.queueCount = 1;
            families.push_back(family);
        }
        // No row expects 7, so an output that the call leaves unwritten fails the comparison.
        int32_t present = 7, graphics = 7, compute = 7;
        DeviceInfo::chooseQueueFamilies(
            families, [&](uint32_t index) { return c.presenting.count(index) > 0; }, present, graphics, compute);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(graphics, c.graphics);
        EXPECT_EQ(compute, c.compute);
    }
}

TEST(DeviceInfoTest, TypeRanksAndNames) {
    struct Case {
        int type;
        int32_t rank;
        const char* name;
    };
    // The numbers are the values of VkPhysicalDeviceType. A virtual GPU (3) shares rank and name
    // with the type Other (0), and so does 5, which names no device type.
    const Case cases[] = {
        {2, 0, "Discrete GPU"}, {1, 1, "Integrated GPU"}, {4, 2, "CPU"},
        {3, 3, "Other"},        {0, 3, "Other"},          {5, 3, "Other"},
    };
    for (const Case& c : cases) {
        auto type = static_cast<VkPhysicalDeviceType>(c.type);
        EXPECT_EQ(DeviceInfo::typeRankOf(type), c.rank) << c.type;
        EXPECT_STREQ(DeviceInfo::typeNameOf(type), c.name) << c.type;
    }
}

// The first of the lowest rank wins.
TEST(DeviceChooserTest, BestRank) {
    EXPECT_EQ(DeviceChooser::bestOf({}), -1);
    EXPECT_EQ(DeviceChooser::bestOf({0, 0}), 0);
    EXPECT_EQ(DeviceChooser::bestOf({1, 0}), 1);
    // The result is a position in the list, not a rank: the lowest rank is 1, and it first stands
    // at index 2.
    EXPECT_EQ(DeviceChooser::bestOf({2, 3, 1, 1}), 2);
    EXPECT_EQ(DeviceChooser::bestOf({3, 3}), 0);
}

// The match is case-sensitive and needs the whole word, but text may follow it.
TEST(DeviceInfoTest, SwiftShaderNames) {
    EXPECT_TRUE(DeviceInfo::isSwiftShaderName("SwiftShader"));
    EXPECT_TRUE(DeviceInfo::isSwiftShaderName("SwiftShader Device (LLVM 10.0.0)"));
    EXPECT_FALSE(DeviceInfo::isSwiftShaderName("Swift"));
    EXPECT_FALSE(DeviceInfo::isSwiftShaderName("swiftshader"));
    EXPECT_FALSE(DeviceInfo::isSwiftShaderName(""));
    EXPECT_FALSE(DeviceInfo::isSwiftShaderName("llvmpipe (LLVM 15.0.6, 256 bits)"));
}

TEST(DeviceInfoTest, ExtensionSupport) {
    struct Case {
        std::vector<std::string> available;
        bool budget, window;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"VK_KHR_swapchain"}, false, true},
        {{"VK_EXT_memory_budget"}, true, false},
        {{"VK_KHR_maintenance1", "VK_EXT_memory_budget", "VK_KHR_swapchain"}, true, true},
    };
    for (const Case& c : cases) {
        bool budget = false, window = false;
        DeviceInfo::extensionSupport(c.available, budget, window);
        EXPECT_EQ(budget, c.budget);
        EXPECT_EQ(window, c.window);
    }
}

// Without a display no family can present, so the one lavapipe device is
// usable but cannot serve a window, though it offers the swapchain extension.
TEST(DeviceChooserTest, ListsLavapipe) {
    // The driver has to be chosen before the instance is created, because the instance takes its
    // devices from the drivers it is created with.
    test::setIcd(test::kLavapipeIcd);
    LogCapture log;
    auto instance = std::make_shared<Instance>(true);
    ASSERT_TRUE(instance->create());
    {
        // The chooser lives in this inner scope so that its share of the instance is gone before
        // the use count is checked.
        DeviceChooser chooser(instance);
        EXPECT_EQ(chooser.bestDeviceIndex(), -1);
        chooser.enumerateAllDevices();
        ASSERT_EQ(chooser.devices().size(), 1u);
        EXPECT_EQ(chooser.bestDeviceIndex(), 0);
        // This refers into the chooser's own list, so it is not used after the second enumeration
        // below.
        const DeviceInfo& info = chooser.devices()[0];
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test; the rest of the name varies with the driver build.
        EXPECT_EQ(info.name().rfind("llvmpipe", 0), 0u) << info.name();
        EXPECT_STREQ(info.typeName(), "CPU");
        EXPECT_EQ(info.typeRank(), 2);
        EXPECT_EQ(info.vendorID(), 0x10005u);
        EXPECT_FALSE(info.isSwiftShader());
        EXPECT_EQ(info.presentFamilyIndex(), -1);
        EXPECT_EQ(info.graphicsFamilyIndex(), 0);
        EXPECT_EQ(info.computeFamilyIndex(), 0);
        EXPECT_EQ(info.numberOfMemoryHeaps(), 1u);
        EXPECT_FALSE(info.supportsWindow());
        EXPECT_FALSE(info.supportsMemoryBudget());
        EXPECT_TRUE(info.features().samplerAnisotropy);
        // The vendor ID is printed in hexadecimal without a prefix: 0x10005 appears as 10005, not
        // as 65541.
        EXPECT_EQ(chooser.listText(), "found 1 Vulkan devices:\n  name: " + info.name() +
                                          ", type: CPU, vendorID: 10005, deviceID: 0\n");
        // A second survey starts afresh.
        chooser.enumerateAllDevices();
        EXPECT_EQ(chooser.devices().size(), 1u);
    }
    // A count of 1 shows that this test holds the last reference, so the reset really destroys the
    // instance. The log still captures at that moment, and errors raised during destruction are
    // seen by the last check.
    EXPECT_EQ(instance.use_count(), 1);
    instance.reset();
    EXPECT_THAT(log.vulkanErrors(), IsEmpty());
}

// A driver manifest for hardware that is not there gives an instance with
// no devices.
TEST(DeviceChooserTest, NoDevices) {
    test::setIcd("/usr/share/vulkan/icd.d/intel_icd.x86_64.json");
    LogCapture log;
    auto instance = std::make_shared<Instance>(false);
    ASSERT_TRUE(instance->create());
    DeviceChooser chooser(instance);
    chooser.enumerateAllDevices();
    EXPECT_THAT(chooser.devices(), IsEmpty());
    EXPECT_EQ(chooser.bestDeviceIndex(), -1);
    EXPECT_EQ(log.count(spdlog::level::err, "no Vulkan devices found."), 1u);
    EXPECT_EQ(chooser.listText(), "found 0 Vulkan devices:\n");
    // Later tests in the same process would otherwise look for their device with this manifest.
    test::setIcd(test::kLavapipeIcd);
}

}  // namespace
}  // namespace vyn::vk
