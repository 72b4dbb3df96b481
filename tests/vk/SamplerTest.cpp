#include "vk/Sampler.h"

#include "base/AbstractSampler.h"
#include "vk/Device.h"

#include "support/GpuTest.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace vyn::vk {
namespace {

using base::AbstractSampler;
using SamplerTest = test::GpuTest;

// Builds a key through the setters, so the expected mappings do not depend on where the bits of a
// field lie.
AbstractSampler key(AbstractSampler::FilterMode min, AbstractSampler::FilterMode mag,
                    AbstractSampler::AddressMode u, AbstractSampler::AddressMode v,
                    AbstractSampler::ClampBorderColor border, bool anisotropy) {
    AbstractSampler sampler;
    sampler.setMinFilterMode(min);
    sampler.setMagFilterMode(mag);
    sampler.setAddressModeU(u);
    sampler.setAddressModeV(v);
    sampler.setClampBorderColor(border);
    sampler.setEnableAnisotropicFiltering(anisotropy);
    return sampler;
}

using F = AbstractSampler::FilterMode;
using A = AbstractSampler::AddressMode;
using B = AbstractSampler::ClampBorderColor;

// Each field of the key maps on its own; the fixed fields are the same for all.
TEST(SamplerDescriptionTest, KeysMapFieldByField) {
    // Pairs a key with the create-info values expected from it; fields that do not vary with the
    // key are checked in the loop instead.
    struct Case {
        AbstractSampler key;
        VkFilter min, mag;
        VkSamplerAddressMode u, v;
        VkBorderColor border;
        bool anisotropy;
    };
    // The zero key has a meaning of its own: linear filters, clamp to border, transparent black
    // and anisotropy on. The other rows give min and mag, and U and V, different values, so a
    // swapped pair would show up.
    const Case cases[] = {
        {AbstractSampler(0), VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, true},
        {key(F::kNearest, F::kLinear, A::kClampToEdge, A::kRepeat, B::kBlack, false), VK_FILTER_NEAREST,
         VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_REPEAT,
         VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK, false},
        {key(F::kLinear, F::kNearest, A::kMirroredRepeat, A::kClampToBorder, B::kWhite, true), VK_FILTER_LINEAR,
         VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
         VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.key());
        VkSamplerCreateInfo info = Sampler::describe(c.key, true, 16.0f);
        EXPECT_EQ(info.minFilter, c.min);
        EXPECT_EQ(info.magFilter, c.mag);
        EXPECT_EQ(info.addressModeU, c.u);
        EXPECT_EQ(info.addressModeV, c.v);
        // The key built here has no W setting, so W stays at clamp to border even when U and V
        // repeat.
        EXPECT_EQ(info.addressModeW, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER);
        EXPECT_EQ(info.borderColor, c.border);
        EXPECT_EQ(info.anisotropyEnable, c.anisotropy ? VK_TRUE : VK_FALSE);
        // The limit passed in is 16, so a key with anisotropy on gets 16, while one with it off
        // gets 1.
        EXPECT_EQ(info.maxAnisotropy, c.anisotropy ? 16.0f : 1.0f);
        EXPECT_EQ(info.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
        EXPECT_EQ(info.compareEnable, VK_FALSE);
        EXPECT_EQ(info.compareOp, VK_COMPARE_OP_ALWAYS);
        EXPECT_EQ(info.minLod, 0.0f);
        // With both bounds at zero the level of detail is clamped to the base level.
        EXPECT_EQ(info.maxLod, 0.0f);
        EXPECT_EQ(info.unnormalizedCoordinates, VK_FALSE);
    }
}

// Without the feature the key's flag is not consulted; with it the device's
// limit caps the request.
TEST(SamplerDescriptionTest, AnisotropyFollowsTheDevice) {
    // The zero key asks for anisotropy, as the table above shows, so the result here is decided by
    // the feature argument alone.
    VkSamplerCreateInfo without = Sampler::describe(AbstractSampler(0), false, 16.0f);
    EXPECT_EQ(without.anisotropyEnable, VK_FALSE);
    EXPECT_EQ(without.maxAnisotropy, 1.0f);
    VkSamplerCreateInfo limited = Sampler::describe(AbstractSampler(0), true, 4.0f);
    EXPECT_EQ(limited.anisotropyEnable, VK_TRUE);
    EXPECT_EQ(limited.maxAnisotropy, 4.0f);
}

// An unknown value of one field logs its line once and falls back to the
// table's default for that field alone; the key's other fields still map.
TEST(SamplerDescriptionTest, UnknownValuesFallBack) {
    struct Case {
        uint32_t key;
        const char* line;
        VkFilter min, mag;
        VkSamplerAddressMode u, v;
        VkBorderColor border;
    };
    constexpr VkSamplerAddressMode kBorder = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    constexpr VkSamplerAddressMode kEdge = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    constexpr VkSamplerAddressMode kRepeat = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    constexpr VkSamplerAddressMode kMirrored = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    const Case cases[] = {
        // Border colour 3 beside a nearest minification filter.
        {0x300001, "Unknown ClampBorderColor; defaulting to transparent black", VK_FILTER_NEAREST, VK_FILTER_LINEAR,
         kBorder, kBorder, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        // Minification filter 2 beside a nearest magnification filter.
        {0x000012, "Unknown FilterMode; defaulting to linear", VK_FILTER_LINEAR, VK_FILTER_NEAREST, kBorder, kBorder,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        // Magnification filter 2 beside a nearest minification filter.
        {0x000021, "Unknown FilterMode; defaulting to linear", VK_FILTER_NEAREST, VK_FILTER_LINEAR, kBorder, kBorder,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        // Address mode U 4 beside V mirrored and a white border.
        {0x234000, "Unknown AddressMode; defaulting to repeat", VK_FILTER_LINEAR, VK_FILTER_LINEAR, kRepeat, kMirrored,
         VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
        // Address mode V 4 beside U clamped to the edge and a black border.
        {0x141000, "Unknown AddressMode; defaulting to repeat", VK_FILTER_LINEAR, VK_FILTER_LINEAR, kEdge, kRepeat,
         VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        test::LogCapture log;
        VkSamplerCreateInfo info = Sampler::describe(AbstractSampler(c.key), true, 16.0f);
        EXPECT_EQ(log.count(spdlog::level::err, c.line), 1u);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(info.minFilter, c.min);
        EXPECT_EQ(info.magFilter, c.mag);
        EXPECT_EQ(info.addressModeU, c.u);
        EXPECT_EQ(info.addressModeV, c.v);
        EXPECT_EQ(info.addressModeW, kBorder);
        EXPECT_EQ(info.borderColor, c.border);
    }
}

TEST_F(SamplerTest, CreatesSamplersForATableOfKeys) {
    // The last key has an unknown border colour, which shows that the fallback yields a create
    // info the device accepts.
    const AbstractSampler keys[] = {
        AbstractSampler(0),
        key(F::kNearest, F::kNearest, A::kRepeat, A::kRepeat, B::kTransparentBlack, false),
        key(F::kNearest, F::kLinear, A::kClampToEdge, A::kMirroredRepeat, B::kWhite, true),
        key(F::kLinear, F::kLinear, A::kClampToBorder, A::kClampToBorder, B::kBlack, true),
        AbstractSampler(0x300000),
    };
    for (const AbstractSampler& k : keys) {
        SCOPED_TRACE(k.key());
        Sampler sampler(device, k);
        EXPECT_EQ(sampler.sampler(), VK_NULL_HANDLE);
        ASSERT_TRUE(sampler.create());
        EXPECT_NE(sampler.sampler(), VK_NULL_HANDLE);
        // The sampler must report the key it was made from, unchanged, even when a field fell
        // back.
        EXPECT_EQ(sampler.abstractSampler(), k);
        sampler.destroy();
        EXPECT_EQ(sampler.sampler(), VK_NULL_HANDLE);
        // Destroying twice must be harmless; the handle is already null here.
        sampler.destroy();
    }
}

}  // namespace
}  // namespace vyn::vk
