#ifndef SRC_BASE_INTRINSIC_H_
#define SRC_BASE_INTRINSIC_H_

#include <cstdint>
#include <string_view>

namespace vyn::base {

// Built-in shader values a VGen template writes as an at-sign and a name.
// The values are shared with the manifests and the renderer, which writes
// only kTime (seconds since the Vynth's first frame) into uniform buffers.
enum class Intrinsic : int32_t {
    kFragCoord = 0,  // "vFragCoord"
    kNormPos = 1,    // "vNormPos"
    kPi = 2,         // "pi"
    kPosition = 3,   // "position": reserved, no stage supplies it
    kSampler = 4,    // "sampler"
    kTime = 5,       // "time"
    kTexPos = 6,     // "vTexPos"
    kNotFound = 7,   // an ordinary element, not an intrinsic
};

// The intrinsic of a shader name given without its at-sign; exact and
// case-sensitive, kNotFound for any other name including the empty one.
Intrinsic getIntrinsicNamed(std::string_view name);

}  // namespace vyn::base

#endif  // SRC_BASE_INTRINSIC_H_
