/*
 * Checks a VGen on its own: which getters answer for which input, what construction, sampler
 * settings and outputs leave in the object, and what validate accepts. Each VGen is built on a
 * template from twoInputTemplate and then filled through its add calls. Nothing compares it with
 * that template until validate runs, so the first two tests can use input counts and rates that
 * the template would refuse.
 */
#include "base/VGen.h"

#include "base/AbstractVGen.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace vyn::base {
namespace {

using test::LogCapture;

// The rates argument is a bit mask: the Validate cases show pixel rate accepted by 4 and refused
// by 3, and shape rate accepted by 3 and refused by 1.
std::shared_ptr<AbstractVGen> twoInputTemplate(int32_t rates) {
    auto vgen = std::make_shared<AbstractVGen>("Mix", rates, false, std::vector<std::string>{"a", "b"},
        std::vector<std::string>{"out"}, std::vector<std::vector<int>>{}, std::vector<std::vector<int>>{},
        "@out = @a + @b;");
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed preparation is
    // recorded and the template is still returned.
    EXPECT_TRUE(vgen->prepareTemplate());
    return vgen;
}

TEST(VGenTest, InputGettersAnswerOnlyForTheirKindAndDimension) {
    VGen vgen(twoInputTemplate(7), Rate::kPixel);
    vgen.addConstantInput(0.5f);
    vgen.addConstantInput(1.0f, 2.0f);
    vgen.addParameterInput(3);
    vgen.addVGenInput(1, 2, 3);
    vgen.addConstantInput(1.0f, 2.0f, 3.0f);
    vgen.addConstantInput(1.0f, 2.0f, 3.0f, 4.0f);
    // Indexes follow the order of the add calls: 0, 1, 4 and 5 are constants of one to four
    // components, 2 is the parameter and 3 the VGen.
    ASSERT_EQ(vgen.numberOfInputs(), 6);

    EXPECT_EQ(vgen.getInputType(-1), VGen::InputType::kInvalid);
    EXPECT_EQ(vgen.getInputType(6), VGen::InputType::kInvalid);
    EXPECT_EQ(vgen.getInputType(0), VGen::InputType::kConstant);
    EXPECT_EQ(vgen.getInputType(2), VGen::InputType::kParameter);
    EXPECT_EQ(vgen.getInputType(3), VGen::InputType::kVGen);

    float x = 0, y = 0, z = 0, w = 0;
    EXPECT_TRUE(vgen.getInputConstantValue(0, x));
    EXPECT_EQ(x, 0.5f);
    EXPECT_FALSE(vgen.getInputConstantValue(1, x));  // dimension 2
    EXPECT_FALSE(vgen.getInputConstantValue(2, x));  // a parameter
    EXPECT_FALSE(vgen.getInputConstantValue(-1, x));
    EXPECT_FALSE(vgen.getInputConstantValue(0, x, y));
    EXPECT_TRUE(vgen.getInputConstantValue(1, x, y));
    EXPECT_EQ(y, 2.0f);
    EXPECT_TRUE(vgen.getInputConstantValue(4, x, y, z));
    EXPECT_EQ(z, 3.0f);
    EXPECT_FALSE(vgen.getInputConstantValue(4, x, y, z, w));
    EXPECT_TRUE(vgen.getInputConstantValue(5, x, y, z, w));
    EXPECT_EQ(w, 4.0f);

    // Starting at -1, a value no input here holds, shows that the getters really write their
    // results.
    int parameterIndex = -1, vgenIndex = -1, outputIndex = -1;
    EXPECT_TRUE(vgen.getInputParameterIndex(2, parameterIndex));
    EXPECT_EQ(parameterIndex, 3);
    EXPECT_FALSE(vgen.getInputParameterIndex(0, parameterIndex));
    EXPECT_FALSE(vgen.getInputParameterIndex(6, parameterIndex));
    EXPECT_TRUE(vgen.getInputVGenIndex(3, vgenIndex, outputIndex));
    EXPECT_EQ(vgenIndex, 1);
    EXPECT_EQ(outputIndex, 2);
    EXPECT_EQ(vgen.inputs()[3].dimension, 3);
    EXPECT_FALSE(vgen.getInputVGenIndex(2, vgenIndex, outputIndex));
}

TEST(VGenTest, ConstructionSamplerParametersAndOutputs) {
    auto abstractVGen = twoInputTemplate(4);
    // Mask 4 has no shape bit, yet construction at shape rate succeeds because the rate is not
    // checked here.
    VGen vgen(abstractVGen, Rate::kShape);
    EXPECT_EQ(vgen.abstractVGen(), abstractVGen);
    EXPECT_EQ(vgen.rate(), Rate::kShape);
    EXPECT_EQ(vgen.abstractSampler().key(), 0u);
    EXPECT_TRUE(vgen.outputDimensions().empty());
    AbstractSampler sampler;
    sampler.setClampBorderColor(AbstractSampler::ClampBorderColor::kWhite);
    vgen.setSamplerParameters(7, VGen::InputType::kParameter, sampler);
    vgen.addOutput(4);
    vgen.addOutput(2);
    EXPECT_EQ(vgen.imageIndex(), 7);
    EXPECT_EQ(vgen.imageArgType(), VGen::InputType::kParameter);
    EXPECT_EQ(vgen.abstractSampler().key(), 0x200000u);
    EXPECT_EQ(vgen.outputDimensions(), (std::vector<int32_t>{4, 2}));
    // Copying a VGen shares the template: both objects hold the same pointer.
    VGen copy = vgen;
    EXPECT_EQ(copy.abstractVGen(), abstractVGen);
    EXPECT_EQ(copy.outputDimensions(), vgen.outputDimensions());
}

// The size check comes first and alone; the rate check only when the sizes match.
TEST(VGenTest, Validate) {
    struct Case {
        int32_t rates;
        Rate rate;
        int inputs;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {7, Rate::kFrame, 2, {}},
        {4, Rate::kPixel, 2, {}},
        {3, Rate::kShape, 2, {}},
        {3, Rate::kPixel, 2, {"Unsupported rate for VGen Mix"}},
        {1, Rate::kShape, 2, {"Unsupported rate for VGen Mix"}},
        {3, Rate::kPixel, 1, {"input size mismatch for VGen Mix, expected 2, got 1"}},
        {7, Rate::kPixel, 3, {"input size mismatch for VGen Mix, expected 2, got 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rates * 100 + static_cast<int>(c.rate) * 10 + c.inputs);
        VGen vgen(twoInputTemplate(c.rates), c.rate);
        for (int i = 0; i < c.inputs; ++i) {
            vgen.addConstantInput(1.0f);
        }
        // Opened once the VGen is filled, so the log holds only what validate writes.
        LogCapture log;
        EXPECT_EQ(vgen.validate(), c.errors.empty());
        EXPECT_EQ(log.errors(), c.errors);
    }
}

}  // namespace
}  // namespace vyn::base
