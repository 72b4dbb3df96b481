#ifndef SRC_BASE_RATE_H_
#define SRC_BASE_RATE_H_

#include <cstdint>

namespace vyn::base {

// The rate at which one VGen use runs. A use holds exactly one value; a
// template holds a bit set of them (AbstractVGen::rates), so the numbers are
// single bits and rank the stages: a VGen may only read VGens of its own or
// a lower rate.
enum class Rate : int32_t {
    kFrame = 1,  // once per frame, compute stage
    kShape = 2,  // per vertex
    kPixel = 4,  // per fragment
};

}  // namespace vyn::base

#endif  // SRC_BASE_RATE_H_
