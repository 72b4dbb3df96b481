#include "base/Intrinsic.h"

#include <array>

namespace vyn::base {

namespace {

struct Slot {
    std::string_view name;
    Intrinsic intrinsic;
};

// Perfect hash over the seven names: the slot is the length plus a weight of
// the first character (p, s, t: 0; v: 5; anything else pushes the slot past
// the table). Lengths 2 to 10 give slots 2 to 15.
constexpr std::array<Slot, 16> kSlots = [] {
    std::array<Slot, 16> slots{};
    for (auto& slot : slots) {
        slot = {std::string_view(), Intrinsic::kNotFound};
    }
    slots[2] = {"pi", Intrinsic::kPi};
    slots[4] = {"time", Intrinsic::kTime};
    slots[7] = {"sampler", Intrinsic::kSampler};
    slots[8] = {"position", Intrinsic::kPosition};
    slots[12] = {"vTexPos", Intrinsic::kTexPos};
    slots[13] = {"vNormPos", Intrinsic::kNormPos};
    slots[15] = {"vFragCoord", Intrinsic::kFragCoord};
    return slots;
}();

constexpr size_t weight(char first) {
    switch (first) {
    case 'p':
    case 's':
    case 't':
        return 0;
    case 'v':
        return 5;
    default:
        return 16;
    }
}

}  // namespace

Intrinsic getIntrinsicNamed(std::string_view name) {
    if (name.size() < 2 || name.size() > 10) {
        return Intrinsic::kNotFound;
    }
    size_t slot = name.size() + weight(name[0]);
    if (slot >= kSlots.size() || kSlots[slot].name != name) {
        return Intrinsic::kNotFound;
    }
    return kSlots[slot].intrinsic;
}

}  // namespace vyn::base
