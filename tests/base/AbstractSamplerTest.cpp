/*
 * Checks that a sampler's settings are packed into one number, its key, and that setters, getters
 * and key agree. Each setting has its own hex digit, from the lowest up: min filter, mag filter,
 * anisotropy, address mode U, address mode V and border colour. The tests go from the untouched
 * sampler to single settings and then to several set and replaced in turn, comparing the key with
 * a literal and the getters with a Fields value.
 */
#include "base/AbstractSampler.h"

#include <gtest/gtest.h>

namespace vyn::base {
namespace {

using Filter = AbstractSampler::FilterMode;
using Address = AbstractSampler::AddressMode;
using Border = AbstractSampler::ClampBorderColor;

// The initial values are those expected of an untouched sampler, so Fields{} stands for key 0. The
// tests below fill the struct by position; u and v have the same type, so swapping them would
// still compile.
struct Fields {
    Filter min = Filter::kLinear;
    Filter mag = Filter::kLinear;
    bool anisotropy = true;
    Address u = Address::kClampToBorder;
    Address v = Address::kClampToBorder;
    Border border = Border::kTransparentBlack;
};

void expectFields(const AbstractSampler& sampler, const Fields& fields) {
    EXPECT_EQ(sampler.minFilterMode(), fields.min);
    EXPECT_EQ(sampler.magFilterMode(), fields.mag);
    EXPECT_EQ(sampler.enableAnisotropicFiltering(), fields.anisotropy);
    EXPECT_EQ(sampler.addressModeU(), fields.u);
    EXPECT_EQ(sampler.addressModeV(), fields.v);
    EXPECT_EQ(sampler.clampBorderColor(), fields.border);
}

// Key 0 is the default sampler, and a key rebuilt from its number is equal.
TEST(AbstractSamplerTest, KeyZeroIsTheDefaultSampler) {
    AbstractSampler sampler;
    EXPECT_EQ(sampler.key(), 0u);
    expectFields(sampler, Fields{});
    // Read from the right, 0x123101 is min nearest, mag linear, anisotropy off, U mirrored, V
    // repeat and border black.
    EXPECT_EQ(AbstractSampler(0x123101u).key(), 0x123101u);
    EXPECT_EQ(AbstractSampler(0x200001u), AbstractSampler(0x200001u));
}

// Each field alone on key 0: the key it gives and the field read back.
TEST(AbstractSamplerTest, EachFieldSetsItsOwnBitsAndReadsBack) {
    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, so they convert to a plain function pointer.
        void (*set)(AbstractSampler&);
        uint32_t key;
        Fields fields;
    };
    // The anisotropy digit is inverted: 1 means off, so switching it on leaves key 0 unchanged.
    // The address modes count from clamp to border at 0 through edge and repeat to mirrored at 3,
    // which gives 0x3000 for U and 0x30000 for V.
    const Case cases[] = {
        {"min nearest", [](AbstractSampler& s) { s.setMinFilterMode(Filter::kNearest); }, 0x1,
            {Filter::kNearest, Filter::kLinear, true, Address::kClampToBorder, Address::kClampToBorder,
                Border::kTransparentBlack}},
        {"mag nearest", [](AbstractSampler& s) { s.setMagFilterMode(Filter::kNearest); }, 0x10,
            {Filter::kLinear, Filter::kNearest, true, Address::kClampToBorder, Address::kClampToBorder,
                Border::kTransparentBlack}},
        {"anisotropy off", [](AbstractSampler& s) { s.setEnableAnisotropicFiltering(false); }, 0x100,
            {Filter::kLinear, Filter::kLinear, false, Address::kClampToBorder, Address::kClampToBorder,
                Border::kTransparentBlack}},
        {"anisotropy on", [](AbstractSampler& s) { s.setEnableAnisotropicFiltering(true); }, 0x0, Fields{}},
        {"u edge", [](AbstractSampler& s) { s.setAddressModeU(Address::kClampToEdge); }, 0x1000,
            {Filter::kLinear, Filter::kLinear, true, Address::kClampToEdge, Address::kClampToBorder,
                Border::kTransparentBlack}},
        {"u mirrored", [](AbstractSampler& s) { s.setAddressModeU(Address::kMirroredRepeat); }, 0x3000,
            {Filter::kLinear, Filter::kLinear, true, Address::kMirroredRepeat, Address::kClampToBorder,
                Border::kTransparentBlack}},
        {"v repeat", [](AbstractSampler& s) { s.setAddressModeV(Address::kRepeat); }, 0x20000,
            {Filter::kLinear, Filter::kLinear, true, Address::kClampToBorder, Address::kRepeat,
                Border::kTransparentBlack}},
        {"v mirrored", [](AbstractSampler& s) { s.setAddressModeV(Address::kMirroredRepeat); }, 0x30000,
            {Filter::kLinear, Filter::kLinear, true, Address::kClampToBorder, Address::kMirroredRepeat,
                Border::kTransparentBlack}},
        {"border black", [](AbstractSampler& s) { s.setClampBorderColor(Border::kBlack); }, 0x100000,
            {Filter::kLinear, Filter::kLinear, true, Address::kClampToBorder, Address::kClampToBorder,
                Border::kBlack}},
        {"border white", [](AbstractSampler& s) { s.setClampBorderColor(Border::kWhite); }, 0x200000,
            {Filter::kLinear, Filter::kLinear, true, Address::kClampToBorder, Address::kClampToBorder,
                Border::kWhite}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sampler for each case, so that the key comes from one setter alone.
        AbstractSampler sampler;
        c.set(sampler);
        EXPECT_EQ(sampler.key(), c.key);
        expectFields(sampler, c.fields);
    }
}

// Fields do not disturb each other, and a second set replaces only its own
// field's first value.
TEST(AbstractSamplerTest, FieldsAreIndependentAndOverridable) {
    AbstractSampler sampler;
    sampler.setMagFilterMode(Filter::kNearest);
    sampler.setAddressModeU(Address::kMirroredRepeat);
    sampler.setAddressModeV(Address::kClampToEdge);
    sampler.setClampBorderColor(Border::kWhite);
    // From the right: min linear 0, mag nearest 1, anisotropy on 0, U mirrored 3, V edge 1, border
    // white 2.
    EXPECT_EQ(sampler.key(), 0x213010u);
    expectFields(sampler, {Filter::kLinear, Filter::kNearest, true, Address::kMirroredRepeat, Address::kClampToEdge,
                              Border::kWhite});

    // The new values are chosen so that old bits must be cleared. A setter that only or-ed its
    // value in would leave U at 3 instead of 2 and the border at 3 instead of 1.
    sampler.setMinFilterMode(Filter::kNearest);
    sampler.setEnableAnisotropicFiltering(false);
    sampler.setAddressModeU(Address::kRepeat);
    sampler.setAddressModeV(Address::kClampToBorder);
    sampler.setClampBorderColor(Border::kBlack);
    sampler.setMagFilterMode(Filter::kLinear);
    EXPECT_EQ(sampler.key(), 0x102101u);
    expectFields(sampler, {Filter::kNearest, Filter::kLinear, false, Address::kRepeat, Address::kClampToBorder,
                              Border::kBlack});

    // Mag filter and V already went back to 0 in the step before, so these four calls are enough
    // to reach key 0 again.
    sampler.setEnableAnisotropicFiltering(true);
    sampler.setMinFilterMode(Filter::kLinear);
    sampler.setAddressModeU(Address::kClampToBorder);
    sampler.setClampBorderColor(Border::kTransparentBlack);
    EXPECT_EQ(sampler.key(), 0u);
}

}  // namespace
}  // namespace vyn::base
