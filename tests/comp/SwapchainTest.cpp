/*
 * Checks the choices a swapchain is made from as static functions over plain Vulkan structs, so no
 * device or window is needed. One test runs lists of offered formats through the format choice.
 * The other changes a single capabilities struct step by step, so its later checks still see
 * fields set earlier.
 */
#include "comp/Swapchain.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vyn::comp {
namespace {

constexpr VkSurfaceFormatKHR kUnormSrgb = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
constexpr VkSurfaceFormatKHR kSrgbSrgb = {VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
constexpr VkSurfaceFormatKHR kRgbaUnorm = {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};

// Vulkan's C structs have no equality operator, and both fields matter: the same format in another
// colour space is a different choice.
bool sameFormat(const VkSurfaceFormatKHR& a, const VkSurfaceFormatKHR& b) {
    return a.format == b.format && a.colorSpace == b.colorSpace;
}

// The surface format: UNORM/sRGB-nonlinear when the surface leaves the choice
// open or offers it anywhere, else the first entry; no entry fails.
TEST(SwapchainTest, SurfaceFormatChoice) {
    struct Case {
        std::vector<VkSurfaceFormatKHR> offered;
        VkSurfaceFormatKHR expected;
    };
    // In the third case nothing matches, so the first entry wins. In the last, the first entry has
    // the wanted format but another colour space, which is no match; it is chosen only because it
    // comes first.
    const Case cases[] = {
        {{{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}}, kUnormSrgb},
        {{kSrgbSrgb, kUnormSrgb}, kUnormSrgb},  // what Xvfb offers
        {{kRgbaUnorm, kSrgbSrgb}, kRgbaUnorm},
        {{{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT}, kSrgbSrgb},
         {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT}},
    };
    for (const Case& c : cases) {
        VkSurfaceFormatKHR chosen = {};
        ASSERT_TRUE(Swapchain::chooseSurfaceFormat(c.offered, chosen));
        EXPECT_TRUE(sameFormat(chosen, c.expected)) << chosen.format << " " << chosen.colorSpace;
    }
    // With an empty list there is no first entry to fall back on, so the function returns false.
    VkSurfaceFormatKHR chosen = {};
    EXPECT_FALSE(Swapchain::chooseSurfaceFormat({}, chosen));
}

// Extent and image count from the surface capabilities.
TEST(SwapchainTest, ExtentAndImageCount) {
    VkSurfaceCapabilitiesKHR capabilities = {};
    // A current extent of all ones means that the swapchain decides the size. The requested
    // 800x600 is then clamped on each axis: 800 lies within 1 to 1024 and stays, 600 exceeds 512
    // and becomes 512.
    capabilities.currentExtent = {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()};
    capabilities.minImageExtent = {1, 1};
    capabilities.maxImageExtent = {1024, 512};
    VkExtent2D extent = Swapchain::chooseExtent(capabilities, 800, 600);
    EXPECT_EQ(extent.width, 800u);
    EXPECT_EQ(extent.height, 512u);
    // Any other current extent is binding, so the requested 800x600 is ignored.
    capabilities.currentExtent = {640, 480};
    extent = Swapchain::chooseExtent(capabilities, 800, 600);
    EXPECT_EQ(extent.width, 640u);
    EXPECT_EQ(extent.height, 480u);

    struct Count {
        uint32_t minimum;
        uint32_t maximum;
        uint32_t expected;
    };
    // A maximum of 0 means no upper limit. A minimum of 1 is raised to 2 when the maximum leaves
    // room, a minimum of 3 is kept, and {1, 1} stays at 1 because the maximum caps it.
    for (const Count& c : {Count{1, 0, 2}, Count{3, 8, 3}, Count{3, 0, 3}, Count{1, 1, 1}}) {
        capabilities.minImageCount = c.minimum;
        capabilities.maxImageCount = c.maximum;
        EXPECT_EQ(Swapchain::chooseImageCount(capabilities), c.expected) << c.minimum << " " << c.maximum;
    }
}

}  // namespace
}  // namespace vyn::comp
