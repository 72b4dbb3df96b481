#include "base/Manifest.h"

#include "SpirvTools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <set>

namespace vyn::base {
namespace {

using Type = Manifest::ElementType;

struct Placed {
    std::string name;
    uint32_t offset;
};

// Call this after pack(); before it the manifest reports no elements and the result is empty.
std::vector<Placed> layoutOf(const Manifest& manifest) {
    std::vector<Placed> layout;
    for (int i = 0; i < manifest.numberOfElements(); ++i) {
        layout.push_back({manifest.nameForElement(i), manifest.offsetForElement(i)});
    }
    return layout;
}


// The worked layouts, each with its elements added in the order listed; a
// name's first letter gives its type (f float, u vec2, t vec3, v vec4).
TEST(ManifestTest, WorkedLayouts) {
    struct Case {
        std::vector<std::string> added;
        std::vector<std::pair<std::string, uint32_t>> layout;
        uint32_t size;
    };
    // The offsets follow from aligning each type to its own size: 4, 8, 12 or 16 bytes. After a
    // vec4 ending at 16, a vec3 must move up to 24, the next multiple of 12. The 8 bytes between
    // hold one vec2 or up to two floats if there are such elements, and stay as padding if not.
    const Case cases[] = {
        {{}, {}, 0},
        {{"f0"}, {{"f0", 0}}, 4},
        {{"u0", "u1", "u2"}, {{"u0", 0}, {"u1", 8}, {"u2", 16}}, 24},
        {{"v0", "t0", "u0", "f0"}, {{"v0", 0}, {"u0", 16}, {"t0", 24}, {"f0", 36}}, 40},
        {{"v0", "t0"}, {{"v0", 0}, {"t0", 24}}, 36},
        {{"v0", "v1", "t0", "f0"}, {{"v0", 0}, {"v1", 16}, {"f0", 32}, {"t0", 36}}, 48},
        {{"t0", "t1"}, {{"t0", 0}, {"t1", 12}}, 24},
        {{"t0", "u0"}, {{"t0", 0}, {"u0", 16}}, 24},
        // Two floats fill the gap before the vec3s, taken from the end of their list.
        {{"v0", "t0", "t1", "f0", "f1"}, {{"v0", 0}, {"f1", 16}, {"f0", 20}, {"t0", 24}, {"t1", 36}}, 48},
        // A float fills the gap before a vec2 after an odd number of floats' worth.
        {{"t0", "u0", "f0", "f1"}, {{"t0", 0}, {"f1", 12}, {"u0", 16}, {"f0", 24}}, 28},
        // The quad's vertex manifest with normalized and texture positions.
        {{"u_position", "u_normPos", "u_texPos"}, {{"u_position", 0}, {"u_normPos", 8}, {"u_texPos", 16}}, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.added, ",")));
        Manifest manifest;
        for (const std::string& name : c.added) {
            // A first letter other than f, u or t falls through to vec4.
            const Type type = name[0] == 'f' ? Type::kFloat
                              : name[0] == 'u' ? Type::kVec2
                              : name[0] == 't' ? Type::kVec3
                                               : Type::kVec4;
            EXPECT_TRUE(manifest.addElement(name, type));
        }
        manifest.pack();
        std::vector<std::pair<std::string, uint32_t>> layout;
        for (const Placed& placed : layoutOf(manifest)) {
            layout.emplace_back(placed.name, placed.offset);
        }
        // Compares order as well as offsets, since both lists are in placed order.
        EXPECT_EQ(layout, c.layout);
        // The size ends with the last element and is not rounded up: a vec4 and a vec3 take 24 +
        // 12 = 36 bytes.
        EXPECT_EQ(manifest.sizeInBytes(), c.size);
    }
}

TEST(ManifestTest, FirstAddWinsAndStridesIncludePadding) {
    Manifest manifest;
    EXPECT_TRUE(manifest.addElement("a", Type::kVec4, Intrinsic::kTime));
    // A repeated name is refused as a whole. The checks below show that neither the type nor the
    // intrinsic of the first add was overwritten.
    EXPECT_FALSE(manifest.addElement("a", Type::kFloat, Intrinsic::kNormPos));
    EXPECT_TRUE(manifest.addElement("b", Type::kVec3));
    EXPECT_EQ(manifest.numberOfElements(), 0);  // nothing placed before pack
    manifest.pack();
    ASSERT_EQ(manifest.numberOfElements(), 2);
    EXPECT_EQ(manifest.typeForElement(0), Type::kVec4);
    EXPECT_EQ(manifest.intrinsicForElement(0), Intrinsic::kTime);
    EXPECT_EQ(manifest.intrinsicForElement(1), Intrinsic::kNotFound);
    // A stride reaches to the start of the next element: the vec4 takes 16 bytes and the vec3
    // starts at 24, so 8 bytes of padding count towards the vec4. The last element has nothing
    // after it, so its stride is its plain size of 12.
    EXPECT_EQ(manifest.strideForElement(0), 24u);
    EXPECT_EQ(manifest.strideForElement(1), 12u);
    EXPECT_STREQ(manifest.typeNameForElement(0), "vec4");
    EXPECT_STREQ(manifest.typeNameForElement(1), "vec3");
}

// Random element sets: offsets increase, alignment holds, each valid element
// is placed once and only those, the size ends at the last element, strides
// add up to the size, and equal types keep their insertion order.
TEST(ManifestTest, RandomizedPackingProperties) {
    std::mt19937 random(20261226);
    for (int round = 0; round < 500; ++round) {
        Manifest manifest;
        std::map<std::string, int> added;
        std::map<int, std::vector<std::string>> byType;
        const int count = static_cast<int>(random() % 24);
        for (int e = 0; e < count; ++e) {
            const int type = static_cast<int>(random() % 6);  // 0 and 5 are never placed
            std::string name = fmt::format("e{}", random() % 40);
            if (manifest.addElement(name, static_cast<Type>(type))) {
                added[name] = type;
                byType[type].push_back(name);
            }
        }
        manifest.pack();
        SCOPED_TRACE(round);
        std::set<std::string> seen;
        uint32_t previousEnd = 0;
        uint32_t strides = 0;
        std::map<int, std::vector<std::string>> placedByType;
        for (int i = 0; i < manifest.numberOfElements(); ++i) {
            const std::string& name = manifest.nameForElement(i);
            const int type = static_cast<int>(manifest.typeForElement(i));
            const uint32_t offset = manifest.offsetForElement(i);
            ASSERT_TRUE(type >= 1 && type <= 4) << name;
            EXPECT_EQ(added.at(name), type);
            EXPECT_TRUE(seen.insert(name).second) << name;
            EXPECT_GE(offset, previousEnd) << name;
            const uint32_t alignment = type == 3 ? 12 : 4 * static_cast<uint32_t>(type);
            EXPECT_EQ(offset % alignment, 0u) << name;
            EXPECT_NE(manifest.typeNameForElement(i), std::string("unknown type"));
            previousEnd = offset + 4 * static_cast<uint32_t>(type);
            strides += manifest.strideForElement(i);
            placedByType[type].push_back(name);
        }
        size_t valid = 0;
        for (int type = 1; type <= 4; ++type) {
            valid += byType[type].size();
        }
        // Floats and vec2s can fill gaps: the fillers are the last of their
        // list taken from its end (so in reverse), and the rest follows in
        // insertion order. A filler is a float placed before the last vec2 or
        // vec3, or a vec2 placed before the last vec3.
        for (int type = 1; type <= 2; ++type) {
            SCOPED_TRACE(type == 1 ? "floats" : "vec2s");
            int lastLarger = -1;
            for (int i = 0; i < manifest.numberOfElements(); ++i) {
                const int placedType = static_cast<int>(manifest.typeForElement(i));
                if (placedType == type + 1 || placedType == 3) {
                    lastLarger = i;
                }
            }
            size_t fillers = 0;
            for (int i = 0; i < lastLarger; ++i) {
                if (static_cast<int>(manifest.typeForElement(i)) == type) {
                    ++fillers;
                }
            }
            EXPECT_LE(fillers, type == 1 ? 3u : 1u);
            const std::vector<std::string>& inOrder = byType[type];
            ASSERT_LE(fillers, inOrder.size());
            const auto taken = static_cast<std::ptrdiff_t>(fillers);
            std::vector<std::string> expected(inOrder.rbegin(), inOrder.rbegin() + taken);
            expected.insert(expected.end(), inOrder.begin(), inOrder.end() - taken);
            EXPECT_EQ(placedByType[type], expected);
        }
        EXPECT_EQ(seen.size(), valid);
        EXPECT_EQ(manifest.sizeInBytes(), previousEnd);
        EXPECT_EQ(strides, manifest.sizeInBytes());
        // vec4s and vec3s never fill gaps: they appear exactly in insertion order.
        EXPECT_EQ(placedByType[4], byType[4]);
        EXPECT_EQ(placedByType[3], byType[3]);
    }
}

// The std430 readers agree with glslang's Offset decorations for a storage
// block that declares the members in packed order.
TEST(ManifestTest, Std430LayoutMatchesGlslang) {
    std::mt19937 random(7);
    // Types are written as numbers, 1 for float up to 4 for vec4. The lists chosen by hand put
    // vec3s next to other types; 40 random ones are added below.
    std::vector<std::vector<int>> typeLists = {
        {3, 3}, {4, 2, 3}, {4, 3, 2, 1}, {3, 2}, {3, 1, 2, 1, 3}, {1}, {2, 2, 2}, {4, 4, 3, 1},
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<int> types;
        // At least one element, because a GLSL block needs a member and the code below reads the
        // last offset.
        const int count = 1 + static_cast<int>(random() % 10);
        for (int e = 0; e < count; ++e) {
            types.push_back(1 + static_cast<int>(random() % 4));
        }
        typeLists.push_back(types);
    }
    for (const std::vector<int>& types : typeLists) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(types, ",")));
        Manifest manifest;
        for (size_t e = 0; e < types.size(); ++e) {
            // Numbered names are distinct, so no add is refused as a repeat.
            manifest.addElement(fmt::format("m{}", e), static_cast<Type>(types[e]));
        }
        manifest.pack();
        std::string members, writes;
        // Members are declared in placed order, not in the order they were added, because that is
        // the order the std430 offsets are worked out for.
        for (int i = 0; i < manifest.numberOfElements(); ++i) {
            members += fmt::format("    {} {};\n", manifest.typeNameForElement(i), manifest.nameForElement(i));
            writes += fmt::format("    b.{} = {}(1.0);\n", manifest.nameForElement(i), manifest.typeNameForElement(i));
        }
        const std::string text = fmt::format(
            "#version 450\nlayout(binding = 0) buffer computeBuffer {{\n{}}} b;\nvoid main() {{\n{}}}\n", members,
            writes);
        test::CompiledShader shader = test::compileGlsl(text, shaderc_compute_shader, "std430");
        ASSERT_TRUE(shader.ok) << shader.messages << text;
        const auto offsets = test::readDecorations(shader.words).memberOffsets.at("computeBuffer");
        ASSERT_EQ(static_cast<int>(offsets.size()), manifest.numberOfElements());
        for (int i = 0; i < manifest.numberOfElements(); ++i) {
            // Comparing names first makes sure that the two offsets on the next line belong to the
            // same member.
            EXPECT_EQ(offsets[static_cast<size_t>(i)].first, manifest.nameForElement(i));
            EXPECT_EQ(offsets[static_cast<size_t>(i)].second, manifest.std430OffsetForElement(i));
        }
        const int last = manifest.numberOfElements() - 1;
        // The std430 size also stops at the end of the last member, without rounding up to the
        // block's alignment.
        EXPECT_EQ(manifest.std430SizeInBytes(),
            offsets.back().second + 4 * static_cast<uint32_t>(manifest.typeForElement(last)));
    }
}

TEST(ManifestTest, Std430SizeOfTheWorkedVec3Cases) {
    struct Case {
        std::vector<Type> types;
        uint32_t packed;
        uint32_t std430;
    };
    // Std430 aligns a vec3 to 16 bytes where packing uses 12. Two vec3s therefore end at 16 + 12 =
    // 28 instead of 24. After a vec4 and a vec2, the vec3 moves from 24 to 32 and ends at 44
    // instead of 36. Without a vec3 the two sizes agree.
    const Case cases[] = {
        {{Type::kVec3, Type::kVec3}, 24, 28},
        {{Type::kVec4, Type::kVec2, Type::kVec3}, 36, 44},
        {{Type::kVec4, Type::kVec4, Type::kFloat}, 36, 36},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        Manifest manifest;
        for (size_t e = 0; e < c.types.size(); ++e) {
            manifest.addElement(fmt::format("m{}", e), c.types[e]);
        }
        // One call serves both sizes: the std430 size is worked out for the order that packing
        // chose.
        manifest.pack();
        EXPECT_EQ(manifest.sizeInBytes(), c.packed);
        EXPECT_EQ(manifest.std430SizeInBytes(), c.std430);
    }
}

}  // namespace
}  // namespace vyn::base
