#include "comp/SamplerFactory.h"

#include "vk/Sampler.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>

namespace vyn::comp {
namespace {

using SamplerFactoryTest = test::GpuTest;

// Holders of one key share one sampler; the entry goes with the last
// release, and a later request makes a new sampler.
TEST_F(SamplerFactoryTest, SharesASamplerPerKeyUntilTheLastRelease) {
    SamplerFactory factory(device);
    std::shared_ptr<vk::Sampler> first = factory.getSampler(0x2000u);
    std::shared_ptr<vk::Sampler> second = factory.getSampler(base::AbstractSampler(0x2000u));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->abstractSampler().key(), 0x2000u);
    std::shared_ptr<vk::Sampler> other = factory.getSampler(0u);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_EQ(factory.numberOfSamplers(), 2u);

    factory.releaseSampler(first);
    EXPECT_EQ(factory.numberOfSamplers(), 2u);
    factory.releaseSampler(second);
    EXPECT_EQ(factory.numberOfSamplers(), 1u);
    // Released to the factory, still held here: still a valid sampler.
    EXPECT_NE(first->sampler(), VK_NULL_HANDLE);

    std::shared_ptr<vk::Sampler> third = factory.getSampler(0x2000u);
    EXPECT_NE(third, first);
    factory.releaseSampler(third);
    factory.releaseSampler(other);
    EXPECT_EQ(factory.numberOfSamplers(), 0u);
    EXPECT_TRUE(log->vulkanErrors().empty());
}

TEST_F(SamplerFactoryTest, ReleaseOfAnUnknownKeyIsAnError) {
    SamplerFactory factory(device);
    std::shared_ptr<vk::Sampler> sampler = factory.getSampler(0x2000u);
    factory.releaseSampler(sampler);
    factory.releaseSampler(sampler);
    EXPECT_EQ(log->count(spdlog::level::err,
                         "SamplerFactory got release request for Sampler key 00002000 with no associated map entry."),
              1u);
    EXPECT_EQ(factory.numberOfSamplers(), 0u);
}

}  // namespace
}  // namespace vyn::comp
