#ifndef SRC_BASE_SHAPE_H_
#define SRC_BASE_SHAPE_H_

#include "base/Manifest.h"

#include <array>
#include <cstdint>

namespace vyn::base {

// The geometry a VynthDef draws. Shader generation reads the position type;
// the renderer sizes its vertex and index buffers by the counts and has the
// shape write into them through mapped pointers. Owned exclusively by its
// definition and read-only after construction.
class Shape {
public:
    enum class Topology : int32_t {
        kTriangleStrip = 0,
    };

    virtual ~Shape() = default;

    // The type of the position attribute.
    virtual Manifest::ElementType elementType() const = 0;
    virtual int32_t numberOfVertices() const = 0;
    virtual int32_t numberOfIndices() const = 0;
    virtual Topology topology() const = 0;
    // Writes numberOfVertices() vertices of vertexManifest.sizeInBytes() each,
    // every element at its packed offset; normPosScale scales the normalized
    // position (the canvas's aspect). False after an error line on an element
    // the shape cannot supply.
    virtual bool storeVertexData(const Manifest& vertexManifest, std::array<float, 2> normPosScale,
        float* store) const = 0;
    // Writes exactly numberOfIndices() indices.
    virtual bool storeIndices(uint16_t* store) const = 0;
};

}  // namespace vyn::base

#endif  // SRC_BASE_SHAPE_H_
