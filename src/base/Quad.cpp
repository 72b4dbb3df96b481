/*
 * Turns a grid size into the vertices and 16-bit indices of one triangle strip. The count formulas
 * and the store loops must agree, because buffers are sized by the counts and the loops write
 * through a bare pointer with no bounds check. The manifest decides what each vertex holds and in
 * which order. A grid that is not drawable counts as zero and writes nothing, yet storing it still
 * succeeds.
 */
#include "base/Quad.h"

#include <spdlog/spdlog.h>

#include <limits>

namespace vyn::base {

namespace {

int64_t vertexCount(int64_t widthEdges, int64_t heightEdges) { return (widthEdges + 1) * (heightEdges + 1); }

// Each row takes two indices per vertex column, and each of the heightEdges - 1 joins adds two: a
// 2 x 2 grid gives 6 * 2 + 4 - 2 = 14.
int64_t indexCount(int64_t widthEdges, int64_t heightEdges) {
    return (2 * widthEdges + 2) * heightEdges + 2 * heightEdges - 2;
}

}  // namespace

bool Quad::drawable() const {
    if (widthEdges_ < 1 || heightEdges_ < 1) {
        return false;
    }
    // Both edges fit in 31 bits, so these products fit in 64.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return vertexCount(widthEdges_, heightEdges_) <= kMax && indexCount(widthEdges_, heightEdges_) <= kMax;
}

int32_t Quad::numberOfVertices() const {
    return drawable() ? static_cast<int32_t>(vertexCount(widthEdges_, heightEdges_)) : 0;
}

int32_t Quad::numberOfIndices() const {
    return drawable() ? static_cast<int32_t>(indexCount(widthEdges_, heightEdges_)) : 0;
}

bool Quad::storeVertexData(const Manifest& vertexManifest, std::array<float, 2> normPosScale, float* store) const {
    if (!drawable()) {
        return true;
    }
    const int elements = vertexManifest.numberOfElements();
    for (int32_t i = 0; i <= heightEdges_; ++i) {
        const float y = static_cast<float>(i) / static_cast<float>(heightEdges_);
        for (int32_t j = 0; j <= widthEdges_; ++j) {
            const float x = static_cast<float>(j) / static_cast<float>(widthEdges_);
            for (int e = 0; e < elements; ++e) {
                switch (vertexManifest.intrinsicForElement(e)) {
                case Intrinsic::kPosition:
                    store[0] = 2.0f * x - 1.0f;
                    store[1] = 2.0f * y - 1.0f;
                    break;
                case Intrinsic::kTexPos:
                    store[0] = x;
                    store[1] = y;
                    break;
                case Intrinsic::kNormPos:
                    store[0] = (2.0f * x - 1.0f) * normPosScale[0];
                    store[1] = (2.0f * y - 1.0f) * normPosScale[1];
                    break;
                default:
                    spdlog::error("Unsupported vertex manifest Intrinsic in Quad");
                    return false;
                }
                // Strides are in bytes and include padding, so a quarter of one moves the float
                // pointer to the next element or, after the last, to the next vertex.
                store += vertexManifest.strideForElement(e) / 4;
            }
        }
    }
    return true;
}

bool Quad::storeIndices(uint16_t* store) const {
    if (!drawable()) {
        return true;
    }
    // Indices are truncated to 16 bits; the reader keeps grids within 65536
    // vertices so that they never wrap.
    const int64_t b = static_cast<int64_t>(widthEdges_) + 1;
    for (int64_t i = 0; i < heightEdges_; ++i) {
        const int64_t upper = i * b;
        const int64_t lower = (i + 1) * b;
        // In a 2 x 2 grid row 0 gives 0 3 1 4 2 5, the join 5 3, and row 1 starts 3 6. Rows and
        // joins have even lengths, so each row starts with the same winding.
        for (int64_t j = 0; j < b; ++j) {
            *store++ = static_cast<uint16_t>(upper + j);
            *store++ = static_cast<uint16_t>(lower + j);
        }
        if (i + 1 < heightEdges_) {
            // Degenerate triangles: repeat the last index, then start the next row.
            *store++ = static_cast<uint16_t>(lower + widthEdges_);
            *store++ = static_cast<uint16_t>(lower);
        }
    }
    return true;
}

}  // namespace vyn::base
