#include "vk/Sampler.h"

#include "vk/Device.h"
#include "vk/Result.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace vyn::vk {

namespace {

using base::AbstractSampler;

constexpr float kMaxAnisotropy = 16.0f;

// There is no default label, so a compiler with switch warnings can point out an enumerator
// without a case; a value that matches none reaches the error line and still yields a valid
// filter.
VkFilter filterOf(AbstractSampler::FilterMode mode) {
    switch (mode) {
    case AbstractSampler::FilterMode::kLinear:
        return VK_FILTER_LINEAR;
    case AbstractSampler::FilterMode::kNearest:
        return VK_FILTER_NEAREST;
    }
    spdlog::error("Unknown FilterMode; defaulting to linear");
    return VK_FILTER_LINEAR;
}

VkSamplerAddressMode addressModeOf(AbstractSampler::AddressMode mode) {
    switch (mode) {
    case AbstractSampler::AddressMode::kClampToBorder:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case AbstractSampler::AddressMode::kClampToEdge:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case AbstractSampler::AddressMode::kRepeat:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AbstractSampler::AddressMode::kMirroredRepeat:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    }
    spdlog::error("Unknown AddressMode; defaulting to repeat");
    return VK_SAMPLER_ADDRESS_MODE_REPEAT;
}

VkBorderColor borderColorOf(AbstractSampler::ClampBorderColor color) {
    switch (color) {
    case AbstractSampler::ClampBorderColor::kTransparentBlack:
        return VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    case AbstractSampler::ClampBorderColor::kBlack:
        return VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    case AbstractSampler::ClampBorderColor::kWhite:
        return VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    }
    spdlog::error("Unknown ClampBorderColor; defaulting to transparent black");
    return VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
}

}  // namespace

Sampler::Sampler(std::shared_ptr<Device> device, base::AbstractSampler abstractSampler)
    : device(std::move(device)), key(abstractSampler) {}

// The body runs before the members are released, so the shared device is still held for the
// destroy call.
Sampler::~Sampler() { destroy(); }

VkSamplerCreateInfo Sampler::describe(base::AbstractSampler key, bool anisotropy, float maxAnisotropy) {
    VkSamplerCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Read in this order, so that the fallback lines come in this order too.
    info.minFilter = filterOf(key.minFilterMode());
    info.magFilter = filterOf(key.magFilterMode());
    info.addressModeU = addressModeOf(key.addressModeU());
    info.addressModeV = addressModeOf(key.addressModeV());
    // The key's flag is consulted only on a device with the feature, and
    // never asks for more than the device's limit.
    if (anisotropy && key.enableAnisotropicFiltering()) {
        info.anisotropyEnable = VK_TRUE;
        // The cap applies on top of the device's limit: 8 stays 8, 64 becomes 16, and anything
        // below 1 is raised to 1, the least Vulkan accepts here.
        info.maxAnisotropy = std::clamp(maxAnisotropy, 1.0f, kMaxAnisotropy);
    } else {
        info.anisotropyEnable = VK_FALSE;
        info.maxAnisotropy = 1.0f;
    }
    // Mapped for every key, so an unknown colour logs its line even when neither U nor V clamps to
    // the border.
    info.borderColor = borderColorOf(key.clampBorderColor());
    // Has no effect while minLod and maxLod are both 0, which pins the level of detail.
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    info.mipLodBias = 0.0f;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    // Only the base level is sampled.
    info.minLod = 0.0f;
    info.maxLod = 0.0f;
    info.unnormalizedCoordinates = VK_FALSE;
    return info;
}

bool Sampler::create() {
    VkSamplerCreateInfo info =
        describe(key, device->supportsSamplerAnisotropy(), device->maxSamplerAnisotropy());
    VkResult result = vkCreateSampler(device->device(), &info, nullptr, &vkSampler);
    if (result != VK_SUCCESS) {
        // The handle is not to be relied on after a failed call; null makes destroy() skip it.
        vkSampler = VK_NULL_HANDLE;
        spdlog::error("Sampler failed to create sampler. ({}, key 0x{:08x})", resultName(result), key.key());
        return false;
    }
    return true;
}

void Sampler::destroy() {
    if (vkSampler != VK_NULL_HANDLE) {
        // A sampler outliving its device died with it.
        if (device->device() != VK_NULL_HANDLE) {
            vkDestroySampler(device->device(), vkSampler, nullptr);
        }
        vkSampler = VK_NULL_HANDLE;
    }
}

}  // namespace vyn::vk
