/*
 * Checks that a grid of width by height cells is drawn as one triangle strip: its counts, its
 * index order and the vertex data it writes for a given manifest. The index tests size their
 * buffers from the count the quad reports, so that count is checked along with the values. The
 * vertex tests pack a manifest first, since its size and offsets decide where each float lands.
 * Guard values behind several of the buffers reveal a write past the end.
 */
#include "base/Quad.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vyn::base {
namespace {

using test::LogCapture;
using Type = Manifest::ElementType;

// The buffer has no spare room, so the reported count must be non-negative and must cover
// everything storeIndices writes.
std::vector<uint16_t> indicesOf(const Quad& quad) {
    std::vector<uint16_t> indices(static_cast<size_t>(quad.numberOfIndices()));
    EXPECT_TRUE(quad.storeIndices(indices.data()));
    return indices;
}

TEST(QuadTest, IndexSequencesOfSmallGrids) {
    struct Case {
        int32_t width;
        int32_t height;
        int32_t vertices;
        std::vector<uint16_t> indices;
    };
    // Each row of cells zigzags between its lower and upper vertices. Two repeated indices join
    // one row to the next with triangles of no area. For 2 by 2 the first row ends at 5, then 5, 3
    // leads to the second row starting at 3: 2 * 6 + 2 = 14 indices.
    const Case cases[] = {
        {1, 1, 4, {0, 2, 1, 3}},
        {3, 1, 8, {0, 4, 1, 5, 2, 6, 3, 7}},
        {1, 2, 6, {0, 2, 1, 3, 3, 2, 2, 4, 3, 5}},
        {2, 2, 9, {0, 3, 1, 4, 2, 5, 5, 3, 3, 6, 4, 7, 5, 8}},
    };
    for (const Case& c : cases) {
        // The trace packs both sizes into one number, so 31 means 3 by 1; this reads correctly
        // only while the height has one digit.
        SCOPED_TRACE(c.width * 10 + c.height);
        Quad quad(c.width, c.height);
        EXPECT_EQ(quad.elementType(), Type::kVec2);
        EXPECT_EQ(quad.topology(), Shape::Topology::kTriangleStrip);
        EXPECT_EQ(quad.numberOfVertices(), c.vertices);
        EXPECT_EQ(quad.numberOfIndices(), static_cast<int32_t>(c.indices.size()));
        EXPECT_EQ(indicesOf(quad), c.indices);
    }
}

// storeIndices writes exactly numberOfIndices values, and a grid the reader
// would reject reports counts of zero and writes nothing, whatever its edges.
TEST(QuadTest, IndicesStayWithinTheReportedCount) {
    constexpr uint16_t kCanary = 0xBEEF;
    // 255 by 255 is the largest square whose vertices a uint16_t can number: 256 * 256 = 65536
    // vertices, the last one being 65535.
    const std::pair<int32_t, int32_t> grids[] = {
        {1, 1}, {3, 1}, {1, 2}, {7, 5}, {255, 255}, {0, 1}, {1, 0}, {0, 0}, {-1, 4}, {4, -3},
        {std::numeric_limits<int32_t>::max(), 1}, {1, std::numeric_limits<int32_t>::max()},
        {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
        {std::numeric_limits<int32_t>::min(), 2}, {65535, 65535},
    };
    for (const auto& [width, height] : grids) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        Quad quad(width, height);
        const int32_t count = quad.numberOfIndices();
        ASSERT_GE(count, 0);
        ASSERT_GE(quad.numberOfVertices(), 0);
        if (width < 1 || height < 1) {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(quad.numberOfVertices(), 0);
        }
        if (count > (1 << 24)) {
            continue;  // counts only: too large to store in a test
        }
        // With a count of zero the buffer still has eight slots, so data() points at real storage
        // and every slot must keep the canary. The store call must return true even then.
        std::vector<uint16_t> store(static_cast<size_t>(count) + 8, kCanary);
        EXPECT_TRUE(quad.storeIndices(store.data()));
        for (size_t i = static_cast<size_t>(count); i < store.size(); ++i) {
            EXPECT_EQ(store[i], kCanary) << i;
        }
        if (count > 0) {
            EXPECT_EQ(store[static_cast<size_t>(count) - 1],
                static_cast<uint16_t>(quad.numberOfVertices() - 1));  // strip ends at the last vertex
        }
    }
}

// Vertices number (width + 1) * (height + 1). For 46340 squared that is 2147488281, just above the
// int32_t maximum of 2147483647.
TEST(QuadTest, CountsUseWideArithmetic) {
    // 46341 squared overflows 32 bits: such a grid is not drawable.
    Quad huge(46340, 46340);
    EXPECT_EQ(huge.numberOfVertices(), 0);
    EXPECT_EQ(huge.numberOfIndices(), 0);
    Quad wide(65535, 1);
    // A single row needs no joining indices, so both counts are 65536 columns times 2.
    EXPECT_EQ(wide.numberOfVertices(), 131072);
    EXPECT_EQ(wide.numberOfIndices(), 131072);
}

// Elements are added in a fixed order, and pack() comes last, before a caller reads the size or
// the offsets.
Manifest vertexManifest(bool normPos, bool texPos) {
    Manifest manifest;
    if (normPos) {
        manifest.addElement("normPos", Type::kVec2, Intrinsic::kNormPos);
    }
    manifest.addElement("position", Type::kVec2, Intrinsic::kPosition);
    if (texPos) {
        manifest.addElement("texPos", Type::kVec2, Intrinsic::kTexPos);
    }
    manifest.pack();
    return manifest;
}

TEST(QuadTest, VertexDataOnlyPosition) {
    Manifest manifest = vertexManifest(false, false);
    Quad quad(1, 1);
    // Four vertices of 8 bytes make 8 floats; the ninth is the guard and must still be 99
    // afterwards.
    std::vector<float> store(static_cast<size_t>(quad.numberOfVertices()) * manifest.sizeInBytes() / 4 + 1, 99.0f);
    ASSERT_TRUE(quad.storeVertexData(manifest, {1.0f, 1.0f}, store.data()));
    EXPECT_EQ(store, (std::vector<float>{-1, -1, 1, -1, -1, 1, 1, 1, 99.0f}));
}

TEST(QuadTest, VertexDataFollowsThePackedOrderAndScalesNormPos) {
    Manifest manifest = vertexManifest(true, true);
    ASSERT_EQ(manifest.sizeInBytes(), 24u);
    Quad quad(2, 1);
    const size_t floatsPerVertex = manifest.sizeInBytes() / 4;
    std::vector<float> store(static_cast<size_t>(quad.numberOfVertices()) * floatsPerVertex + 1, 99.0f);
    ASSERT_TRUE(quad.storeVertexData(manifest, {1.5f, 1.0f}, store.data()));
    EXPECT_EQ(store.back(), 99.0f);
    for (int v = 0; v < quad.numberOfVertices(); ++v) {
        // Three vertices per row make v % 3 the column and v / 3 the row. Vertex 4 gives x = 0.5
        // and y = 1, hence position (0, 1). These values are exact in a float, so plain equality
        // works.
        const float x = static_cast<float>(v % 3) / 2.0f;
        const float y = static_cast<float>(v / 3);
        for (int e = 0; e < manifest.numberOfElements(); ++e) {
            // Offsets are in bytes and are divided by 4 to index floats: texPos at byte 16 of
            // vertex 1 is float 6 + 4 = 10.
            const float* at = &store[static_cast<size_t>(v) * floatsPerVertex + manifest.offsetForElement(e) / 4];
            SCOPED_TRACE(testing::Message() << "vertex " << v << " " << manifest.nameForElement(e));
            switch (manifest.intrinsicForElement(e)) {
            case Intrinsic::kPosition:
                EXPECT_EQ(at[0], 2 * x - 1);
                EXPECT_EQ(at[1], 2 * y - 1);
                break;
            case Intrinsic::kTexPos:
                EXPECT_EQ(at[0], x);
                EXPECT_EQ(at[1], y);
                break;
            // Only normPos is left for this branch. Its y needs no factor here because the second
            // scale passed in is 1.
            default:
                EXPECT_EQ(at[0], (2 * x - 1) * 1.5f);
                EXPECT_EQ(at[1], 2 * y - 1);
            }
        }
    }
    // The last vertex: normalized (1.5, 1), position (1, 1), texture (1, 1).
    const float* last = &store[5 * floatsPerVertex];
    EXPECT_EQ(std::vector<float>(last, last + 6),
        (std::vector<float>{1.5f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}));  // all three follow the insertion order
}

TEST(QuadTest, VertexDataRejectsOtherIntrinsics) {
    Manifest manifest;
    manifest.addElement("position", Type::kVec2, Intrinsic::kPosition);
    manifest.addElement("time", Type::kFloat, Intrinsic::kTime);
    manifest.pack();
    Quad quad(1, 1);
    std::vector<float> store(64, 0.0f);
    // The capture has to exist before the call. Comparing the whole list also demands that no
    // second error is logged.
    LogCapture log;
    EXPECT_FALSE(quad.storeVertexData(manifest, {1.0f, 1.0f}, store.data()));
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Unsupported vertex manifest Intrinsic in Quad"});
}

}  // namespace
}  // namespace vyn::base
