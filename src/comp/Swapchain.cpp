/*
 * Picks a format, an extent and an image count from what the window's surface reports, creates the
 * swapchain from them and wraps each image the driver returns in its own object. The canvas is
 * built over those images only in direct rendering; otherwise the images are made as copy targets
 * and the canvas gets no Vulkan objects. A successful create has to come before acquireNextImage
 * and present, which use the handle it stores. destroy also cleans up after a create that stopped
 * part way, since each member is either filled or still in its empty state.
 */
#include "comp/Swapchain.h"

#include "comp/Canvas.h"
#include "comp/Window.h"
#include "vk/Device.h"
#include "vk/Result.h"
#include "vk/SwapchainImage.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

namespace vyn::comp {

// The canvas is given this->device because the parameter of the same name has already been moved
// from. This relies on device being declared before swapchainCanvas, as members are initialised in
// declaration order.
Swapchain::Swapchain(std::shared_ptr<vk::Device> device)
    : device(std::move(device)), swapchainCanvas(std::make_shared<Canvas>(this->device)) {}

// destroy calls through swapchainCanvas, so the canvas pointer is let go only afterwards.
Swapchain::~Swapchain() {
    destroy();
    swapchainCanvas.reset();
}

bool Swapchain::chooseSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats, VkSurfaceFormatKHR& chosen) {
    if (formats.empty()) {
        return false;
    }
    const VkSurfaceFormatKHR preferred = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    // A lone UNDEFINED entry means the surface accepts any format. It cannot be passed on as it
    // stands, because a swapchain needs a real format, so the preferred pair is returned instead.
    if (formats.size() == 1 && formats[0].format == VK_FORMAT_UNDEFINED) {
        chosen = preferred;
        return true;
    }
    // The first entry is the fallback. The loop replaces it only when format and colour space both
    // match, so a B8G8R8A8_UNORM entry with another colour space is passed over.
    chosen = formats[0];
    for (const VkSurfaceFormatKHR& candidate : formats) {
        if (candidate.format == preferred.format && candidate.colorSpace == preferred.colorSpace) {
            chosen = candidate;
            break;
        }
    }
    return true;
}

VkExtent2D Swapchain::chooseExtent(const VkSurfaceCapabilitiesKHR& capabilities, uint32_t width, uint32_t height) {
    // Vulkan reports the largest 32-bit value in both dimensions when the swapchain decides the
    // size, so testing the width is enough. In that case a 5000 pixel wide window on a surface
    // limited to 4096 gets 4096.
    if (capabilities.currentExtent.width != std::numeric_limits<uint32_t>::max()) {
        return capabilities.currentExtent;
    }
    return {std::clamp(width, capabilities.minImageExtent.width, capabilities.maxImageExtent.width),
            std::clamp(height, capabilities.minImageExtent.height, capabilities.maxImageExtent.height)};
}

uint32_t Swapchain::chooseImageCount(const VkSurfaceCapabilitiesKHR& capabilities) {
    // A maximum of 0 means that there is no upper limit. A minimum of 1 with no limit gives 2, a
    // minimum of 3 with a maximum of 8 gives 3, and a maximum of 1 brings the count back to 1.
    uint32_t count = std::max(capabilities.minImageCount, 2u);
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < count) {
        count = capabilities.maxImageCount;
    }
    return count;
}

bool Swapchain::create(const Window& window, bool directRendering) {
    VkPhysicalDevice physicalDevice = device->physicalDevice();
    VkSurfaceKHR surface = window.surface();
    // A missing family has a negative index, which the cast turns into a huge number. The present
    // family is not used until the check below has passed.
    const uint32_t presentFamily = static_cast<uint32_t>(device->presentFamilyIndex());
    const uint32_t graphicsFamily = static_cast<uint32_t>(device->graphicsFamilyIndex());

    // A device made without window support has no present family to ask about.
    VkBool32 supported = VK_FALSE;
    // Starting from an error code sends a skipped support query into the same failure branch as a
    // failed one.
    VkResult result = VK_ERROR_INITIALIZATION_FAILED;
    if (device->presentFamilyIndex() >= 0 && device->presentQueue() != VK_NULL_HANDLE) {
        result = vkGetPhysicalDeviceSurfaceSupportKHR(physicalDevice, presentFamily, surface, &supported);
    }
    if (result != VK_SUCCESS || supported != VK_TRUE) {
        spdlog::error("Device doesn't support presentation of surfaces.");
        return false;
    }

    uint32_t formatCount = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &formatCount, nullptr);
    // The first call only counts the formats and the second fills the list. The count is applied
    // again afterwards because the second call may write fewer entries, and zeroed leftovers must
    // not be taken for real formats.
    std::vector<VkSurfaceFormatKHR> formats(formatCount);
    vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &formatCount, formats.data());
    formats.resize(formatCount);
    if (!chooseSurfaceFormat(formats, format)) {
        spdlog::error("Swapchain found no surface formats.");
        return false;
    }

    VkSurfaceCapabilitiesKHR capabilities = {};
    result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &capabilities);
    if (result != VK_SUCCESS) {
        spdlog::error("Swapchain failed to read surface capabilities ({}).", vk::resultName(result));
        return false;
    }
    imageExtent = chooseExtent(capabilities, static_cast<uint32_t>(window.width()),
                               static_cast<uint32_t>(window.height()));
    imageCount = chooseImageCount(capabilities);
    spdlog::info("requesting {} images in swapchain.", imageCount);

    VkSwapchainCreateInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface;
    info.minImageCount = imageCount;
    info.imageFormat = format.format;
    info.imageColorSpace = format.colorSpace;
    info.imageExtent = imageExtent;
    info.imageArrayLayers = 1;
    info.imageUsage = directRendering ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // The array is declared outside the branch because info keeps a pointer to it until
    // vkCreateSwapchainKHR is called. Concurrent sharing lets both families use the images without
    // ownership transfers; Vulkan requires distinct families for it, so a single family takes
    // exclusive mode.
    const uint32_t families[] = {graphicsFamily, presentFamily};
    if (graphicsFamily != presentFamily) {
        info.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    } else {
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    }
    info.preTransform = capabilities.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // FIFO is the one present mode that Vulkan requires of every surface that can present, so no
    // list of modes is queried.
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    info.clipped = VK_TRUE;
    info.oldSwapchain = VK_NULL_HANDLE;
    result = vkCreateSwapchainKHR(device->device(), &info, nullptr, &vkSwapchain);
    if (result != VK_SUCCESS) {
        vkSwapchain = VK_NULL_HANDLE;
        spdlog::error("Failed to create swap chain.");
        spdlog::error("vkCreateSwapchainKHR returned {} for {} images of {}x{}, format {}.", vk::resultName(result),
                      imageCount, imageExtent.width, imageExtent.height, static_cast<int>(format.format));
        return false;
    }

    uint32_t actualCount = 0;
    vkGetSwapchainImagesKHR(device->device(), vkSwapchain, &actualCount, nullptr);
    std::vector<VkImage> handles(actualCount);
    vkGetSwapchainImagesKHR(device->device(), vkSwapchain, &actualCount, handles.data());
    // The count passed to create was only a minimum and the driver may make more images. From here
    // on imageCount is the real number, which numberOfImages reports.
    imageCount = actualCount;
    swapchainImages.clear();
    for (uint32_t i = 0; i < actualCount; ++i) {
        swapchainImages.push_back(std::make_shared<vk::SwapchainImage>(device, handles[i], format.format, imageExtent));
    }

    if (directRendering) {
        // A vector of SwapchainImage pointers does not convert to a vector of Image pointers, so
        // the elements are copied one by one; both lists share the same image objects.
        std::vector<std::shared_ptr<vk::Image>> targets(swapchainImages.begin(), swapchainImages.end());
        if (!swapchainCanvas->create(targets)) {
            spdlog::error("Swapchain failed to create Canvas.");
            return false;
        }
    }
    return true;
}

// Teardown runs opposite to creation: the canvas was built over the images, so it goes first.
void Swapchain::destroy() {
    swapchainCanvas->destroy();
    // The images' views go before the swapchain that owns their images.
    swapchainImages.clear();
    if (vkSwapchain != VK_NULL_HANDLE) {
        vkDestroySwapchainKHR(device->device(), vkSwapchain, nullptr);
        vkSwapchain = VK_NULL_HANDLE;
    }
}

// The lock is held during the whole wait, so a present on another thread can be held up for as
// long as the timeout. On a timeout or an out-of-date swapchain the caller's imageIndex keeps its
// old value.
VkResult Swapchain::acquireNextImage(VkSemaphore semaphore, uint64_t timeoutNanoseconds, uint32_t& imageIndex) {
    std::lock_guard<std::mutex> lock(swapchainMutex);
    uint32_t index = 0;
    VkResult result =
        vkAcquireNextImageKHR(device->device(), vkSwapchain, timeoutNanoseconds, semaphore, VK_NULL_HANDLE, &index);
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        imageIndex = index;
    }
    return result;
}

// The info structure points at the parameters themselves, which is enough because Vulkan reads
// them only during the call. With a single swapchain the return value already tells its result, so
// no per-swapchain results are requested.
VkResult Swapchain::present(uint32_t imageIndex, VkSemaphore waitSemaphore) {
    std::lock_guard<std::mutex> lock(swapchainMutex);
    VkPresentInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &waitSemaphore;
    info.swapchainCount = 1;
    info.pSwapchains = &vkSwapchain;
    info.pImageIndices = &imageIndex;
    return vkQueuePresentKHR(device->presentQueue(), &info);
}

}  // namespace vyn::comp
