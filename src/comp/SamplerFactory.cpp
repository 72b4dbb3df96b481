/*
 * Shares samplers by key through a map of reference counts, with lookup, creation and removal done
 * under one mutex. Two getSampler calls for the same key leave a count of 2, so the first
 * releaseSampler keeps the entry and the second erases it. Each successful getSampler therefore
 * needs one matching releaseSampler.
 */
#include "comp/SamplerFactory.h"

#include "vk/Device.h"
#include "vk/Sampler.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace vyn::comp {

SamplerFactory::SamplerFactory(std::shared_ptr<vk::Device> device) : device(std::move(device)) {}

// Samplers go first, so one whose last reference is held here is destroyed while the factory still
// holds the device.
SamplerFactory::~SamplerFactory() {
    samplers.clear();
    device.reset();
}

std::shared_ptr<vk::Sampler> SamplerFactory::getSampler(base::AbstractSampler abstractSampler) {
    std::lock_guard<std::mutex> lock(samplersMutex);
    auto found = samplers.find(abstractSampler.key());
    if (found != samplers.end()) {
        ++found->second.count;
        return found->second.sampler;
    }
    auto sampler = std::make_shared<vk::Sampler>(device, abstractSampler);
    // A failed sampler is not entered in the map, so the next request for its key tries again.
    if (!sampler->create()) {
        spdlog::error("SamplerFactory failed to create Sampler with key {:08x}, {} existing samplers.",
                      abstractSampler.key(), samplers.size());
        return nullptr;
    }
    samplers.emplace(abstractSampler.key(), Entry{1, sampler});
    return sampler;
}

std::shared_ptr<vk::Sampler> SamplerFactory::getSampler(uint32_t key) {
    return getSampler(base::AbstractSampler(key));
}

void SamplerFactory::releaseSampler(const std::shared_ptr<vk::Sampler>& sampler) {
    const uint32_t key = sampler->abstractSampler().key();
    // Declared before the lock guard, and so destroyed after it: locals go in reverse order, which
    // unlocks the mutex first.
    std::shared_ptr<vk::Sampler> released;
    std::lock_guard<std::mutex> lock(samplersMutex);
    auto found = samplers.find(key);
    if (found == samplers.end()) {
        spdlog::error("SamplerFactory got release request for Sampler key {:08x} with no associated map entry.",
                      key);
        return;
    }
    if (--found->second.count == 0) {
        // Dropped after the lock: the caller may still hold the sampler, else
        // it is destroyed here.
        released = std::move(found->second.sampler);
        samplers.erase(found);
    }
}

size_t SamplerFactory::numberOfSamplers() const {
    std::lock_guard<std::mutex> lock(samplersMutex);
    return samplers.size();
}

}  // namespace vyn::comp
