#ifndef SRC_VK_HOSTIMAGE_H_
#define SRC_VK_HOSTIMAGE_H_

#include "vk/AllocatedImage.h"

namespace vyn::vk {

// An RGBA8 linear image in mapped, host-coherent memory, the target of
// read-back copies. Its rows may be padded: readers copy row by row, rowPitch
// bytes apart, width * 4 bytes each. Its only usage is transfer destination,
// which Vulkan allows no view of: createView is not for host images.
class HostImage : public AllocatedImage {
public:
    explicit HostImage(std::shared_ptr<Device> device);
    ~HostImage() override = default;

    bool create(uint32_t width, uint32_t height) override;

    // The first pixel's byte in mapped memory, null until create succeeds.
    void* mappedAddress() const;
    // Bytes from the start of one row to the start of the next.
    uint64_t rowPitch() const { return layout.rowPitch; }

private:
    VkSubresourceLayout layout = {};
};

}  // namespace vyn::vk

#endif  // SRC_VK_HOSTIMAGE_H_
