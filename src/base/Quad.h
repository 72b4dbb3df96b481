#ifndef SRC_BASE_QUAD_H_
#define SRC_BASE_QUAD_H_

#include "base/Shape.h"

namespace vyn::base {

// A grid of widthEdges x heightEdges cells covering the target in normalized
// device coordinates, drawn as one triangle strip whose rows are joined by
// degenerate triangles. Vertices are stored row by row; the vertex at column
// j and row i has index i * (widthEdges + 1) + j and grid coordinates
// (j / widthEdges, i / heightEdges).
//
// The definition reader rejects edges below 1 and grids of more than 65536
// vertices (indices are 16 bits and wrap beyond). Whatever it is given, a
// Quad never reports a negative or overflowing count and never writes more
// than it reports: a grid with an edge count below 1, or whose counts do not
// fit in 32 bits, has no vertices and no indices.
class Quad : public Shape {
public:
    Quad(int32_t widthEdges, int32_t heightEdges) : widthEdges_(widthEdges), heightEdges_(heightEdges) {}

    Manifest::ElementType elementType() const override { return Manifest::ElementType::kVec2; }
    int32_t numberOfVertices() const override;
    int32_t numberOfIndices() const override;
    Topology topology() const override { return Topology::kTriangleStrip; }
    bool storeVertexData(const Manifest& vertexManifest, std::array<float, 2> normPosScale,
        float* store) const override;
    bool storeIndices(uint16_t* store) const override;

    int32_t widthEdges() const { return widthEdges_; }
    int32_t heightEdges() const { return heightEdges_; }

private:
    // Whether the grid has edges of at least 1 and counts that fit in int32.
    bool drawable() const;

    int32_t widthEdges_;
    int32_t heightEdges_;
};

}  // namespace vyn::base

#endif  // SRC_BASE_QUAD_H_
