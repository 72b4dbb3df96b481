#ifndef SRC_BASE_MANIFEST_H_
#define SRC_BASE_MANIFEST_H_

#include "base/Intrinsic.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vyn::base {

// One shader interface of a VynthDef (vertex attributes, vertex-to-fragment
// values, uniform block or compute output buffer) as named float and float
// vector elements with packed byte offsets. Built and packed once on the
// thread that builds its definition, then only read, from any thread.
//
// Packing places vec4s first, then vec3s at 12-byte alignment (filling the
// gap before them with a vec2 or floats), then vec2s, then floats; within a
// type group elements keep the order in which they were added, so a layout
// is the same on every build.
class Manifest {
public:
    // The component count of an element; callers pass a VGen output
    // dimension directly, so the values must stay the counts.
    enum class ElementType : int32_t {
        kFloat = 1,
        kVec2 = 2,
        kVec3 = 3,
        kVec4 = 4,
    };

    Manifest() = default;

    // Records a new name and returns true; an existing name changes nothing
    // and returns false. Places nothing until pack().
    bool addElement(const std::string& name, ElementType type, Intrinsic intrinsic = Intrinsic::kNotFound);

    // Assigns the packed offsets. Called once, after the last addElement.
    // Elements whose type is not 1 to 4 are left out.
    void pack();

    // Readers, valid after pack(); index i is the position in packed order
    // and must be below numberOfElements().
    uint32_t sizeInBytes() const { return sizeInBytes_; }
    int numberOfElements() const { return static_cast<int>(names_.size()); }
    const std::string& nameForElement(int i) const;
    ElementType typeForElement(int i) const;
    Intrinsic intrinsicForElement(int i) const;
    uint32_t offsetForElement(int i) const;
    // Up to the next element's offset (or the size for the last), so it
    // includes any padding that follows the element.
    uint32_t strideForElement(int i) const;
    // "float", "vec2", "vec3", "vec4", or "unknown type".
    const char* typeNameForElement(int i) const;

    // The layout GLSL gives a block that declares the elements as members in
    // packed order, with std430 rules (vec3 and vec4 16-byte aligned, vec2 8,
    // float 4; for these member types std140 gives the same offsets). A vec3
    // off a 16-byte boundary moves here, so the shader's block can be larger
    // than sizeInBytes(): size GPU buffers for generated blocks by this.
    uint32_t std430SizeInBytes() const;
    uint32_t std430OffsetForElement(int i) const;

private:
    void place(const std::string& name);

    uint32_t sizeInBytes_ = 0;
    std::unordered_map<std::string, ElementType> types_;
    std::unordered_map<std::string, Intrinsic> intrinsics_;
    std::unordered_map<std::string, uint32_t> offsets_;
    // Packed order; empty until pack().
    std::vector<std::string> names_;
    // Order of addElement, which pack() walks.
    std::vector<std::string> addedNames_;
    std::vector<uint32_t> std430Offsets_;
    uint32_t std430SizeInBytes_ = 0;
};

}  // namespace vyn::base

#endif  // SRC_BASE_MANIFEST_H_
