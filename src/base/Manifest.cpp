/*
 * Records named elements, then gives the placeable ones byte offsets in two layouts, one tightly
 * packed and one under std430 rules. Adding only notes type, intrinsic and order; packing groups
 * the names by component count and fixes the final order, which both layouts share. The indexed
 * readers turn a position in that order into a name or offset, so they have nothing to return
 * before packing.
 */
#include "base/Manifest.h"

#include <cassert>

namespace vyn::base {

namespace {

uint32_t bytesOf(Manifest::ElementType type) { return 4u * static_cast<uint32_t>(type); }

// A vec3 takes the default with vec4: it is aligned to 16 although it fills only 12 bytes.
uint32_t std430AlignmentOf(Manifest::ElementType type) {
    switch (type) {
    case Manifest::ElementType::kFloat:
        return 4;
    case Manifest::ElementType::kVec2:
        return 8;
    default:
        return 16;
    }
}

// Removes and returns the last name of a filler list.
std::string takeLast(std::vector<std::string>& names) {
    std::string name = std::move(names.back());
    names.pop_back();
    return name;
}

}  // namespace

bool Manifest::addElement(const std::string& name, ElementType type, Intrinsic intrinsic) {
    // For a duplicate, emplace keeps the first type and the early return keeps the name out of
    // addedNames_, so pack() cannot place it twice.
    if (!types_.emplace(name, type).second) {
        return false;
    }
    intrinsics_.emplace(name, intrinsic);
    addedNames_.push_back(name);
    return true;
}

void Manifest::place(const std::string& name) {
    names_.push_back(name);
    offsets_.emplace(name, sizeInBytes_);
    sizeInBytes_ += bytesOf(types_.at(name));
}

void Manifest::pack() {
    // Packing again starts over, so a second call yields the same layout.
    names_.clear();
    // place() uses emplace, which never overwrites, so offsets from an earlier call would survive
    // without this.
    offsets_.clear();
    sizeInBytes_ = 0;

    std::vector<std::string> floats, vec2s, vec3s, vec4s;
    for (const std::string& name : addedNames_) {
        switch (types_.at(name)) {
        case ElementType::kFloat:
            floats.push_back(name);
            break;
        case ElementType::kVec2:
            vec2s.push_back(name);
            break;
        case ElementType::kVec3:
            vec3s.push_back(name);
            break;
        case ElementType::kVec4:
            vec4s.push_back(name);
            break;
        default:
            break;  // not a placeable type: never placed
        }
    }

    for (const std::string& name : vec4s) {
        place(name);
    }

    if (!vec3s.empty()) {
        // After the vec4s the size is a multiple of 16, so the remainder
        // modulo 12 is 0, 4 (gap 8) or 8 (gap 4).
        const int remainder = static_cast<int>(sizeInBytes_ % 12);
        if (remainder != 0) {
            int gap = 12 - remainder;
            // After one vec4 the gap is 8: a vec2 goes to offset 16, the size becomes 24 and the
            // gap 4 - 4 = 0. Without a vec2, up to two floats fill it, and padding covers the
            // rest.
            if (gap > 7 && sizeInBytes_ % 8 == 0 && !vec2s.empty()) {
                place(takeLast(vec2s));
                gap = 4 - remainder;
            }
            while (gap > 3 && sizeInBytes_ % 4 == 0 && !floats.empty()) {
                place(takeLast(floats));
                gap -= 4;
            }
            if (gap > 0) {
                sizeInBytes_ += static_cast<uint32_t>(gap);
            }
        }
        for (const std::string& name : vec3s) {
            place(name);
        }
    }

    // One vec3 leaves the size at 12, so a float or padding must bring it to 16 before a vec2.
    // With no vec2 left, floats can follow directly.
    if (!vec2s.empty() && sizeInBytes_ % 8 != 0) {
        const int remainder = static_cast<int>(sizeInBytes_ % 8);
        int gap = 8 - remainder;
        if (gap > 3 && sizeInBytes_ % 4 == 0 && !floats.empty()) {
            place(takeLast(floats));
            gap = 4 - remainder;
        }
        if (gap > 0) {
            sizeInBytes_ += static_cast<uint32_t>(gap);
        }
    }
    for (const std::string& name : vec2s) {
        place(name);
    }

    for (const std::string& name : floats) {
        place(name);
    }

    std430Offsets_.clear();
    uint32_t cursor = 0;
    for (const std::string& name : names_) {
        const ElementType type = types_.at(name);
        const uint32_t alignment = std430AlignmentOf(type);
        // Rounds up to the alignment: two vec3s, packed at 0 and 12, land at 0 and 16 here, since
        // (12 + 15) / 16 * 16 is 16.
        cursor = (cursor + alignment - 1) / alignment * alignment;
        std430Offsets_.push_back(cursor);
        cursor += bytesOf(type);
    }
    std430SizeInBytes_ = cursor;
}

const std::string& Manifest::nameForElement(int i) const {
    assert(i >= 0 && i < numberOfElements());
    return names_[static_cast<size_t>(i)];
}

Manifest::ElementType Manifest::typeForElement(int i) const { return types_.at(nameForElement(i)); }

Intrinsic Manifest::intrinsicForElement(int i) const { return intrinsics_.at(nameForElement(i)); }

uint32_t Manifest::offsetForElement(int i) const { return offsets_.at(nameForElement(i)); }

uint32_t Manifest::strideForElement(int i) const {
    // A vec4 and a vec3 with no filler sit at 0 and 24, so the vec4's stride is 24, not 16.
    const uint32_t end = i + 1 < numberOfElements() ? offsetForElement(i + 1) : sizeInBytes_;
    return end - offsetForElement(i);
}

const char* Manifest::typeNameForElement(int i) const {
    switch (typeForElement(i)) {
    case ElementType::kFloat:
        return "float";
    case ElementType::kVec2:
        return "vec2";
    case ElementType::kVec3:
        return "vec3";
    case ElementType::kVec4:
        return "vec4";
    }
    return "unknown type";
}

uint32_t Manifest::std430SizeInBytes() const { return std430SizeInBytes_; }

uint32_t Manifest::std430OffsetForElement(int i) const {
    assert(i >= 0 && i < numberOfElements());
    return std430Offsets_[static_cast<size_t>(i)];
}

}  // namespace vyn::base
