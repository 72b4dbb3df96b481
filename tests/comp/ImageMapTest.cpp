#include "comp/ImageMap.h"

#include "vk/DeviceImage.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>

namespace vyn::comp {
namespace {

using ImageMapTest = test::GpuTest;

std::shared_ptr<vk::DeviceImage> makeImage(const std::shared_ptr<vk::Device>& device) {
    auto image = std::make_shared<vk::DeviceImage>(device, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_TRUE(image->create(2, 2));
    return image;
}

// Adding under a filed ID replaces the image and lets go of the old one;
// other holders keep it alive.
TEST_F(ImageMapTest, AddReplacesAndRemoveForgets) {
    ImageMap map;
    std::shared_ptr<vk::DeviceImage> first = makeImage(device);
    std::weak_ptr<vk::DeviceImage> second;
    map.addImage(3, first);
    EXPECT_EQ(map.getImage(3), first);
    {
        std::shared_ptr<vk::DeviceImage> replacement = makeImage(device);
        second = replacement;
        map.addImage(3, replacement);
    }
    EXPECT_EQ(map.getImage(3), second.lock());
    EXPECT_EQ(first.use_count(), 1);
    map.removeImage(3);
    EXPECT_TRUE(second.expired());
    EXPECT_EQ(map.getImage(3), nullptr);
    map.removeImage(3);
}

// The empty image is never handed out for an ID.
TEST_F(ImageMapTest, EmptyImageIsOnlyItsOwnSlot) {
    ImageMap map;
    EXPECT_EQ(map.emptyImage(), nullptr);
    std::shared_ptr<vk::DeviceImage> empty = makeImage(device);
    map.setEmptyImage(empty);
    EXPECT_EQ(map.emptyImage(), empty);
    EXPECT_EQ(map.getImage(0), nullptr);
    EXPECT_EQ(map.getImage(-1), nullptr);
}

}  // namespace
}  // namespace vyn::comp
