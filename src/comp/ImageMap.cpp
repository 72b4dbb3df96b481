/*
 * Looks up, files and forgets shared image references under one mutex. Lookups copy the reference
 * while the lock is held, so a caller's image outlives a later replacement or removal.
 */
#include "comp/ImageMap.h"

#include "vk/DeviceImage.h"

#include <utility>

namespace vyn::comp {

std::shared_ptr<vk::DeviceImage> ImageMap::getImage(int32_t imageID) const {
    std::lock_guard<std::mutex> lock(imagesMutex);
    auto found = images.find(imageID);
    return found == images.end() ? nullptr : found->second;
}

void ImageMap::addImage(int32_t imageID, std::shared_ptr<vk::DeviceImage> image) {
    std::shared_ptr<vk::DeviceImage> replaced;
    {
        std::lock_guard<std::mutex> lock(imagesMutex);
        // An ID not filed before gets a null slot here, and replaced then stays null.
        std::shared_ptr<vk::DeviceImage>& slot = images[imageID];
        replaced = std::move(slot);
        slot = std::move(image);
    }
    // A replaced image whose last holder was the table is destroyed here,
    // outside the lock.
}

void ImageMap::removeImage(int32_t imageID) {
    // Declared before the lock and so destroyed after its release: an image last held by the table
    // is torn down without blocking other callers.
    std::shared_ptr<vk::DeviceImage> removed;
    std::lock_guard<std::mutex> lock(imagesMutex);
    auto found = images.find(imageID);
    if (found != images.end()) {
        removed = std::move(found->second);
        images.erase(found);
    }
}

std::shared_ptr<vk::DeviceImage> ImageMap::emptyImage() const {
    std::lock_guard<std::mutex> lock(imagesMutex);
    return empty;
}

void ImageMap::setEmptyImage(std::shared_ptr<vk::DeviceImage> image) {
    std::lock_guard<std::mutex> lock(imagesMutex);
    empty = std::move(image);
}

}  // namespace vyn::comp
