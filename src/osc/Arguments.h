#ifndef SRC_OSC_ARGUMENTS_H_
#define SRC_OSC_ARGUMENTS_H_

#include <lo/lo.h>

#include <cstdint>
#include <cstring>

namespace vyn::osc {

// Readers of one liblo argument by its tag. Arguments of a message parsed
// from a blob sit on 4-byte boundaries only, so they are never read through
// the 8-byte-aligned lo_arg union itself.

// Tag i.
inline int32_t argumentInt(const lo_arg* argument) {
    int32_t value = 0;
    std::memcpy(&value, argument, sizeof(value));
    return value;
}

// Tag f.
inline float argumentFloat(const lo_arg* argument) {
    float value = 0.0f;
    std::memcpy(&value, argument, sizeof(value));
    return value;
}

// Tag d.
inline double argumentDouble(const lo_arg* argument) {
    double value = 0.0;
    std::memcpy(&value, argument, sizeof(value));
    return value;
}

// Tag s: the terminated text stored in place.
inline const char* argumentString(const lo_arg* argument) {
    return reinterpret_cast<const char*>(argument);
}

// Tag b: the blob (its size, then its bytes) stored in place.
inline lo_blob argumentBlob(lo_arg* argument) {
    return reinterpret_cast<lo_blob>(argument);
}

}  // namespace vyn::osc

#endif  // SRC_OSC_ARGUMENTS_H_
