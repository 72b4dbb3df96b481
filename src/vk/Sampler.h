#ifndef SRC_VK_SAMPLER_H_
#define SRC_VK_SAMPLER_H_

#include "base/AbstractSampler.h"

#include <vulkan/vulkan.h>

#include <memory>

namespace vyn::vk {

class Device;

// A Vulkan sampler made from one packed sampler key; the sampler cache shares
// one per key. Made under the cache's lock; read-only afterwards, from any
// thread.
class Sampler {
public:
    Sampler(std::shared_ptr<Device> device, base::AbstractSampler abstractSampler);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // Maps the key's fields (unknown values fall back after an error line)
    // and makes the sampler. False after an error line.
    bool create();

    // Destroys the sampler; safe to call twice, and after Device::destroy,
    // when it only forgets it.
    void destroy();

    VkSampler sampler() const { return vkSampler; }
    // The key the sampler was made from.
    const base::AbstractSampler& abstractSampler() const { return key; }

    // The sampler description of a key, on a device with or without
    // anisotropy (and its limit); logs the fallbacks of unknown values.
    static VkSamplerCreateInfo describe(base::AbstractSampler key, bool anisotropy, float maxAnisotropy);

private:
    std::shared_ptr<Device> device;
    base::AbstractSampler key;
    VkSampler vkSampler = VK_NULL_HANDLE;
};

}  // namespace vyn::vk

#endif  // SRC_VK_SAMPLER_H_
