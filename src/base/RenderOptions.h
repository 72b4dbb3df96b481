#ifndef SRC_BASE_RENDEROPTIONS_H_
#define SRC_BASE_RENDEROPTIONS_H_

#include <cstdint>

namespace vyn::base {

// How a VynthDef is rasterized; the pipeline builder maps the polygon mode
// onto the rasterizer's.
class RenderOptions {
public:
    enum class PolygonMode : int32_t {
        kFill = 0,
        kLine = 1,
        kPoint = 2,
    };

    RenderOptions() = default;

    PolygonMode polygonMode() const { return polygonMode_; }
    void setPolygonMode(PolygonMode mode) { polygonMode_ = mode; }

private:
    PolygonMode polygonMode_ = PolygonMode::kFill;
};

}  // namespace vyn::base

#endif  // SRC_BASE_RENDEROPTIONS_H_
