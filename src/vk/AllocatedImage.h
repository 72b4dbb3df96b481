#ifndef SRC_VK_ALLOCATEDIMAGE_H_
#define SRC_VK_ALLOCATEDIMAGE_H_

#include "vk/Allocator.h"
#include "vk/Image.h"

#include <cstdint>

namespace vyn::vk {

// An image with its own memory from the device's allocator, made by create
// in one call. Its kinds fix how it is used.
class AllocatedImage : public Image {
public:
    ~AllocatedImage() override;

    // Makes the image with its memory bound. The extent is stored first, so
    // it reads as requested even when creation fails. False after an error line.
    virtual bool create(uint32_t width, uint32_t height) = 0;

    // Releases the view, then the image with its memory; safe to call twice,
    // and after Device::destroy, when nothing is left to release.
    void destroy();

    // Bytes of the image's memory.
    uint64_t size() const { return allocationInfo.size; }

protected:
    AllocatedImage(std::shared_ptr<Device> device, VkFormat format);

    // The shared work of every kind: a 2D image of one mip level and layer,
    // one sample, exclusive, starting undefined.
    bool createImage(uint32_t width, uint32_t height, VkImageTiling tiling, VkImageUsageFlags usage,
                     const Allocator::AllocationCreateInfo& request, const char* failureLine);

    Allocator::Allocation* allocation = nullptr;
    Allocator::AllocationInfo allocationInfo;
};

}  // namespace vyn::vk

#endif  // SRC_VK_ALLOCATEDIMAGE_H_
