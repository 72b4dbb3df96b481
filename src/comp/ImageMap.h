#ifndef SRC_COMP_IMAGEMAP_H_
#define SRC_COMP_IMAGEMAP_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vyn::vk {
class DeviceImage;
}  // namespace vyn::vk

namespace vyn::comp {

// The image table: image IDs to uploaded device images (client image buffers
// and the audio input image), plus the slot of the 1x1 transparent image that
// Vynths bind where a parameterized image ID has no image. The table lends
// shared references; an image replaced or removed here lives on as long as a
// Vynth (or a frame in flight through it) still holds it.
//
// Callers: the staging thread (uploads completed, the empty image), the main
// thread (audio input), OSC threads (image queries) and the threads that
// create Vynths or update their descriptors. Every operation takes the one
// lock, briefly; the empty image slot too, so that its single write on the
// staging thread is ordered with its readers.
class ImageMap {
public:
    ImageMap() = default;
    ImageMap(const ImageMap&) = delete;
    ImageMap& operator=(const ImageMap&) = delete;

    // The image filed under the ID, or null; never substitutes the empty image.
    std::shared_ptr<vk::DeviceImage> getImage(int32_t imageID) const;
    // Files the image under the ID, replacing (and letting go of) any image
    // filed there before.
    void addImage(int32_t imageID, std::shared_ptr<vk::DeviceImage> image);
    // Forgets the ID's image, when there is one.
    void removeImage(int32_t imageID);

    // The 1x1 transparent image, null until the compositor's upload of it
    // has completed and its view exists.
    std::shared_ptr<vk::DeviceImage> emptyImage() const;
    void setEmptyImage(std::shared_ptr<vk::DeviceImage> image);

private:
    // Guards images and empty.
    mutable std::mutex imagesMutex;
    std::unordered_map<int32_t, std::shared_ptr<vk::DeviceImage>> images;
    std::shared_ptr<vk::DeviceImage> empty;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_IMAGEMAP_H_
