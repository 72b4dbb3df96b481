#ifndef SRC_BASE_ABSTRACTSAMPLER_H_
#define SRC_BASE_ABSTRACTSAMPLER_H_

#include <cstdint>

namespace vyn::base {

// A sampler description packed into one 32-bit key, which is the sampler's
// identity everywhere: the sampler cache maps keys to GPU samplers and a
// definition's image sets order by it. Layout:
//   bits 0-3   minification filter (FilterMode)
//   bits 4-7   magnification filter (FilterMode << 4)
//   bit  8     anisotropic filtering, inverted: 1 = disabled
//   bits 12-15 address mode U (AddressMode as is)
//   bits 16-19 address mode V (AddressMode << 4)
//   bits 20-23 border colour (ClampBorderColor as is)
// All other bits are 0. Key 0 is the default sampler: linear filters,
// anisotropy enabled, clamp to a transparent black border.
class AbstractSampler {
public:
    enum class FilterMode : uint32_t {
        kLinear = 0,
        kNearest = 1,
    };

    enum class AddressMode : uint32_t {
        kClampToBorder = 0x0000,
        kClampToEdge = 0x1000,
        kRepeat = 0x2000,
        kMirroredRepeat = 0x3000,
    };

    enum class ClampBorderColor : uint32_t {
        kTransparentBlack = 0x000000,
        kBlack = 0x100000,
        kWhite = 0x200000,
    };

    constexpr AbstractSampler() = default;
    constexpr explicit AbstractSampler(uint32_t key) : key_(key) {}

    constexpr uint32_t key() const { return key_; }

    // Each setter clears its own bits and ORs the value in; it expects one of
    // the enumerators.
    constexpr void setMinFilterMode(FilterMode mode) { set(kMinFilterMask, static_cast<uint32_t>(mode)); }
    constexpr void setMagFilterMode(FilterMode mode) { set(kMagFilterMask, static_cast<uint32_t>(mode) << 4); }
    constexpr void setEnableAnisotropicFiltering(bool enable) {
        set(kAnisotropyDisabledBit, enable ? 0 : kAnisotropyDisabledBit);
    }
    constexpr void setAddressModeU(AddressMode mode) { set(kAddressUMask, static_cast<uint32_t>(mode)); }
    constexpr void setAddressModeV(AddressMode mode) { set(kAddressVMask, static_cast<uint32_t>(mode) << 4); }
    constexpr void setClampBorderColor(ClampBorderColor color) { set(kBorderMask, static_cast<uint32_t>(color)); }

    constexpr FilterMode minFilterMode() const { return static_cast<FilterMode>(key_ & 0xF); }
    constexpr FilterMode magFilterMode() const { return static_cast<FilterMode>((key_ >> 4) & 0xF); }
    constexpr bool enableAnisotropicFiltering() const { return (key_ & kAnisotropyDisabledBit) == 0; }
    constexpr AddressMode addressModeU() const { return static_cast<AddressMode>(key_ & 0xF000); }
    constexpr AddressMode addressModeV() const { return static_cast<AddressMode>((key_ >> 4) & 0xF000); }
    constexpr ClampBorderColor clampBorderColor() const { return static_cast<ClampBorderColor>(key_ & 0xF00000); }

    constexpr bool operator==(const AbstractSampler& other) const { return key_ == other.key_; }
    constexpr bool operator!=(const AbstractSampler& other) const { return key_ != other.key_; }

private:
    static constexpr uint32_t kMinFilterMask = 0x0000000F;
    static constexpr uint32_t kMagFilterMask = 0x000000F0;
    static constexpr uint32_t kAnisotropyDisabledBit = 0x00000100;
    static constexpr uint32_t kAddressUMask = 0x0000F000;
    static constexpr uint32_t kAddressVMask = 0x000F0000;
    static constexpr uint32_t kBorderMask = 0x00F00000;

    constexpr void set(uint32_t mask, uint32_t value) { key_ = (key_ & ~mask) | (value & mask); }

    uint32_t key_ = 0;
};

}  // namespace vyn::base

#endif  // SRC_BASE_ABSTRACTSAMPLER_H_
