#include "vk/AllocatedImage.h"

#include "vk/Device.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

namespace vyn::vk {

AllocatedImage::AllocatedImage(std::shared_ptr<Device> device, VkFormat format) : Image(std::move(device)) {
    imageFormat = format;
}

AllocatedImage::~AllocatedImage() { destroy(); }

// Call it only while no image is held: the allocator nulls the handle and the allocation before it
// makes new ones, so an earlier image would be lost. After a failure both stay null.
bool AllocatedImage::createImage(uint32_t width, uint32_t height, VkImageTiling tiling, VkImageUsageFlags usage,
                                 const Allocator::AllocationCreateInfo& request, const char* failureLine) {
    imageExtent = {width, height};
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = imageFormat;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = tiling;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult result = device->allocator()->createImage(info, request, &vkImage, &allocation, &allocationInfo);
    if (result != VK_SUCCESS) {
        spdlog::error("{} ({}, {}x{}, format {})", failureLine, resultName(result), width, height,
                      static_cast<int>(imageFormat));
        return false;
    }
    return true;
}

void AllocatedImage::destroy() {
    destroyView();
    if (allocation) {
        if (Allocator* allocator = device->allocator()) {
            allocator->destroyImage(vkImage, allocation);
        } else {
            // The device was destroyed first: the image died with it, and
            // its allocator freed the memory; nothing is left to release.
            spdlog::debug("Image of {}x{} released after its device.", imageExtent.width, imageExtent.height);
        }
        allocation = nullptr;
        allocationInfo = Allocator::AllocationInfo{};
        vkImage = VK_NULL_HANDLE;
    }
}

}  // namespace vyn::vk
