#ifndef SRC_COMP_SAMPLERFACTORY_H_
#define SRC_COMP_SAMPLERFACTORY_H_

#include "base/AbstractSampler.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vyn::vk {
class Device;
class Sampler;
}  // namespace vyn::vk

namespace vyn::comp {

// The sampler cache: one Vulkan sampler per 32-bit sampler key, shared by
// every VynthDef that samples with that key and counted by its holders. An
// entry goes when its count reaches 0; the sampler itself goes with its last
// shared reference, so a VynthDef still in use keeps its samplers valid.
//
// Callers: job-runner workers that build VynthDefs (getSampler) and whichever
// thread drops the last reference to a VynthDef (releaseSampler). One lock,
// held across the Vulkan sampler creation.
class SamplerFactory {
public:
    explicit SamplerFactory(std::shared_ptr<vk::Device> device);
    ~SamplerFactory();
    SamplerFactory(const SamplerFactory&) = delete;
    SamplerFactory& operator=(const SamplerFactory&) = delete;

    // The key's sampler, made on first request; each call counts one more
    // holder. Null after an error line when the sampler cannot be made.
    std::shared_ptr<vk::Sampler> getSampler(base::AbstractSampler abstractSampler);
    std::shared_ptr<vk::Sampler> getSampler(uint32_t key);

    // Gives back one holding of the sampler's key; logs an error for a key
    // with no entry and changes nothing then.
    void releaseSampler(const std::shared_ptr<vk::Sampler>& sampler);

    // Entries in the cache. Any thread.
    size_t numberOfSamplers() const;

private:
    struct Entry {
        uint64_t count;
        std::shared_ptr<vk::Sampler> sampler;
    };

    std::shared_ptr<vk::Device> device;
    // Guards samplers.
    mutable std::mutex samplersMutex;
    std::unordered_map<uint32_t, Entry> samplers;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_SAMPLERFACTORY_H_
