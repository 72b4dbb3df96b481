#ifndef SRC_VK_IMAGE_H_
#define SRC_VK_IMAGE_H_

#include <vulkan/vulkan.h>

#include <memory>

namespace vyn::vk {

class Device;

// A 2D image: its handle, format and extent, and an optional colour view of
// its one mip level and layer. Created on one thread; afterwards read-only
// apart from its release.
class Image {
public:
    virtual ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Makes the view; valid once the image exists. A second call keeps the
    // first view (warn line, true). False after an error line.
    bool createView();

    VkImage image() const { return vkImage; }
    VkFormat format() const { return imageFormat; }
    VkExtent2D extent() const { return imageExtent; }
    VkImageView view() const { return imageView; }

    // A barrier over the whole colour image (one level, one layer) that
    // leaves queue-family ownership as it is.
    static VkImageMemoryBarrier colorBarrier(VkImage image, VkAccessFlags sourceAccess, VkAccessFlags destinationAccess,
                                             VkImageLayout oldLayout, VkImageLayout newLayout);

protected:
    explicit Image(std::shared_ptr<Device> device);
    Image(std::shared_ptr<Device> device, VkImage image, VkFormat format, VkExtent2D extent);

    // Destroys the view when there is one; after Device::destroy only
    // forgets it.
    void destroyView();

    std::shared_ptr<Device> device;
    VkImage vkImage = VK_NULL_HANDLE;
    VkFormat imageFormat = VK_FORMAT_UNDEFINED;
    VkExtent2D imageExtent = {0, 0};
    VkImageView imageView = VK_NULL_HANDLE;
};

}  // namespace vyn::vk

#endif  // SRC_VK_IMAGE_H_
