/*
 * Checks how AbstractVynthDef turns an ordered list of VGens into vertex, fragment and, when
 * needed, compute shader text. Small shader templates are prepared once, wrapped into VGens by
 * short helpers, and assembled into definitions whose last VGen is the root of the graph. One
 * table of accepted definitions feeds a test that compiles each text and compares its SPIR-V
 * decorations with the definition's own manifests and binding numbers, and it also supplies most
 * of the tests that pin exact text, image grouping and literals. A second table holds definitions
 * that must fail, each paired with its single error message. Inspecting texts, prefixes or
 * manifests makes sense only after buildShaders() has succeeded, so the tests assert that call
 * first.
 */
#include "base/AbstractVynthDef.h"

#include "base/AbstractVGen.h"
#include "base/Quad.h"

#include "LogCapture.h"
#include "SpirvTools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>

namespace vyn::base {
namespace {

using test::LogCapture;
// A bit mask of rates: 7 = 1 + 2 + 4. The templates below restricted to 1, 2 or 4 are used at
// kFrame, kShape and kPixel respectively, so 7 lets a template serve in any of the three stages.
constexpr int32_t kAllRates = 7;

// Small in-code templates, prepared like the VGen reader prepares them.
std::shared_ptr<AbstractVGen> makeTemplate(const std::string& name, int32_t rates, bool isSampler,
    std::vector<std::string> inputs, std::vector<std::string> outputs, const std::string& shader) {
    // The two empty nested vectors leave the template's dimension lists blank. Each test states
    // its dimensions on the VGen instead, which is how Add4 can be used with both 1 and 4
    // component outputs.
    auto vgen = std::make_shared<AbstractVGen>(name, rates, isSampler, std::move(inputs), std::move(outputs),
        std::vector<std::vector<int>>{}, std::vector<std::vector<int>>{}, shader);
    // An EXPECT rather than an ASSERT, because ASSERT needs a void function. A failed preparation
    // is reported under the template's name and the object is still returned.
    EXPECT_TRUE(vgen->prepareTemplate()) << name;
    return vgen;
}

// One shared, prepared copy of each template. The members are immutable through templates(), and
// many VGens can point to the same one because they hold it by shared_ptr.
struct Templates {
    std::shared_ptr<AbstractVGen> constant =
        makeTemplate("Const", kAllRates, false, {"a"}, {"out"}, "@out = vec4(@a);");
    // The minus sits directly against the input. A constant of -2.0 pasted in bare would give
    // "--2.0f", which GLSL reads as a decrement, so this template shows whether negative literals
    // get their parentheses.
    std::shared_ptr<AbstractVGen> negate = makeTemplate("Negate", kAllRates, false, {"a"}, {"out"}, "@out = -@a;");
    std::shared_ptr<AbstractVGen> time = makeTemplate("Time", kAllRates, false, {}, {"out"}, "@out = sin(@time);");
    std::shared_ptr<AbstractVGen> toColor =
        makeTemplate("ToColor", kAllRates, false, {"x"}, {"out"}, "@out = vec4(@x, @x, @x, 1.0);");
    std::shared_ptr<AbstractVGen> vec2ToColor =
        makeTemplate("Vec2ToColor", kAllRates, false, {"v"}, {"out"}, "@out = vec4(@v, 0.0, 1.0);");
    std::shared_ptr<AbstractVGen> wave = makeTemplate(
        "Wave", 4, false, {"gain"}, {"out"}, "@out = vec4(@vNormPos, sin(@time), @gain);");
    std::shared_ptr<AbstractVGen> positions =
        makeTemplate("Positions", 4, false, {}, {"out"}, "@out = vec4(@vNormPos, @vTexPos);");
    // Accepts every rate, so a rejection test can place it at kFrame and reach the check on
    // intrinsics that a compute stage can't supply.
    std::shared_ptr<AbstractVGen> texPos = makeTemplate("TexPos", kAllRates, false, {}, {"out"}, "@out = @vTexPos;");
    std::shared_ptr<AbstractVGen> normPos =
        makeTemplate("HalfNormPos", 2, false, {}, {"out"}, "@out = @vNormPos * 0.5;");
    // The only shared template with the sampler flag set. The image and sampler it reads are not
    // inputs: they are set on the VGen through setSamplerParameters, and @sampler resolves to the
    // name built from them.
    std::shared_ptr<AbstractVGen> sampler =
        makeTemplate("Sample", kAllRates, true, {"pos"}, {"out"}, "@out = texture(@sampler, @pos);");
    // Works for any one dimension shared by its inputs and output, since GLSL adds floats and
    // vectors alike. Four inputs also make it the fan-in node for joining several branches, with
    // constants filling the unused slots.
    std::shared_ptr<AbstractVGen> add4 = makeTemplate(
        "Add4", kAllRates, false, {"a", "b", "c", "d"}, {"out"}, "@out = @a + @b + @c + @d;");
    // Three outputs in the order vec2, vec3, vec3. In that order the vectors would need padding in
    // a std430 block, which makes this the probe for how the compute manifest arranges its
    // elements.
    std::shared_ptr<AbstractVGen> triple = makeTemplate("Triple", 1, false, {"s"}, {"a", "b", "c"},
        "@a = vec2(@time, @s); @b = vec3(1.0, 2.0, @pi); @c = vec3(@s);");
    std::shared_ptr<AbstractVGen> combine = makeTemplate("Combine", 4, false, {"x", "y", "z"}, {"out"},
        "@out = vec4(@x, 0.0, 0.0) + vec4(@y, 1.0) + vec4(@z, 1.0);");
    // Prepares without error although no stage supplies @position. The refusal comes later, from
    // buildShaders(), and a rejection case relies on that.
    std::shared_ptr<AbstractVGen> position = makeTemplate("Position", 4, false, {}, {"out"}, "@out = @position;");
    std::shared_ptr<AbstractVGen> fragCoord =
        makeTemplate("FragCoord", kAllRates, false, {}, {"out"}, "@out = @vFragCoord;");
};

// The function-local static builds the templates on the first call, so other static data may call
// this during its own initialization without depending on the order of definitions.
const Templates& templates() {
    static const Templates instance;
    return instance;
}

// Each entry in outputs is the dimension of one output, in the template's output order. The
// default is a single vec4, as a final color needs. Rejection cases pass an empty list, or
// dimensions 0 and 5, since nothing is validated here.
VGen use(const std::shared_ptr<AbstractVGen>& abstractVGen, Rate rate, std::vector<int> outputs = {4}) {
    VGen vgen(abstractVGen, rate);
    for (int dimension : outputs) {
        vgen.addOutput(dimension);
    }
    return vgen;
}

// The meaning of image depends on type: with kConstant it is the fixed image index itself, with
// kParameter it is an index into the definition's parameter list. The key identifies the sampler
// settings and becomes the eight hex digits in the sampler's name.
VGen samplerUse(Rate rate, int32_t image, VGen::InputType type, uint32_t key, int posVGen) {
    VGen vgen = use(templates().sampler, rate);
    vgen.setSamplerParameters(image, type, AbstractSampler(key));
    // The arguments are source VGen index, source output index and dimension. The position
    // therefore has to be output 0 of posVGen, with two components.
    vgen.addVGenInput(posVGen, 0, 2);
    return vgen;
}

// Positions in vgens are the indices that addVGenInput refers to, so order matters: sources come
// before their readers and the last element produces the color. Positions in parameters are
// likewise the indices used by addParameterInput and by parameterized images. Nothing is built
// yet; the caller must call buildShaders().
std::unique_ptr<AbstractVynthDef> makeDef(const std::string& name, std::vector<VGen> vgens,
    std::vector<Parameter> parameters = {}) {
    return std::make_unique<AbstractVynthDef>(name, std::make_unique<Quad>(1, 1), RenderOptions(),
        std::move(parameters), std::move(vgens));
}

// At namespace scope, so the lambdas below can use it without a capture and still convert to
// std::function after the function that created them has returned.
const Templates& t = templates();

// Definitions that must build, each named for what it shows.
const std::map<std::string, std::function<std::unique_ptr<AbstractVynthDef>()>>& acceptedDefinitions() {
    // Holds factories instead of finished definitions. Each lookup followed by a call yields a
    // fresh, unbuilt definition that the test owns, so one test's build can't affect another's.
    static const std::map<std::string, std::function<std::unique_ptr<AbstractVynthDef>()>> definitions = {
        {"pixelOnly",
            [] {
                VGen color = use(t.constant, Rate::kPixel);
                color.addConstantInput(1.0f);
                return makeDef("pixelOnly", {color});
            }},
        {"timeInBothStages",
            [] {
                // @time is needed in both draw stages here. The shape-rate value reaches the
                // pixel-rate sum as a varying, while the pixel-rate one reads the uniform block
                // directly in the fragment shader.
                VGen shapeTime = use(t.time, Rate::kShape, {1});
                VGen pixelTime = use(t.time, Rate::kPixel, {1});
                VGen sum = use(t.add4, Rate::kPixel, {1});
                sum.addVGenInput(0, 0, 1);
                sum.addVGenInput(1, 0, 1);
                sum.addConstantInput(0.25f);
                sum.addConstantInput(2.0f);
                VGen color = use(t.toColor, Rate::kPixel);
                color.addVGenInput(2, 0, 1);
                return makeDef("timeInBothStages", {shapeTime, pixelTime, sum, color});
            }},
        {"shapeToPixelVaryings",
            [] {
                // Computed once per vertex and read at pixel rate, so its output has to cross the
                // stages as a varying. The vertex shader needs normPos as an attribute for it, but
                // the fragment shader receives just the computed result.
                VGen half = use(t.normPos, Rate::kShape, {2});
                VGen color = use(t.vec2ToColor, Rate::kPixel);
                color.addVGenInput(0, 0, 2);
                return makeDef("shapeToPixelVaryings", {half, color});
            }},
        {"normPosAndTexPos", [] { return makeDef("normPosAndTexPos", {use(t.positions, Rate::kPixel)}); }},
        {"imagesUniformsAndCompute",
            [] {
                // The VGen indices are frameTime 0, pos 1, a 2, b 3, c 4, again 5, sum 6, timed 7
                // and total 8. The frame-rate time forces a compute stage, so this one definition
                // has a uniform block, draw images and a compute buffer competing for binding
                // numbers.
                VGen frameTime = use(t.time, Rate::kFrame, {1});
                VGen pos = use(t.texPos, Rate::kPixel, {2});
                // Image 5 comes before image 3 in VGen order, so a test can tell whether bindings
                // follow first use or the sorted set.
                VGen a = samplerUse(Rate::kPixel, 5, VGen::InputType::kConstant, 0x1000, 1);
                VGen b = samplerUse(Rate::kPixel, 3, VGen::InputType::kConstant, 0x1000, 1);
                VGen c = samplerUse(Rate::kPixel, 0, VGen::InputType::kParameter, 0x1, 1);
                // Repeats b's sampler key and image. Both VGens have to share one sampler
                // declaration and one binding.
                VGen again = samplerUse(Rate::kPixel, 3, VGen::InputType::kConstant, 0x1000, 1);
                VGen sum = use(t.add4, Rate::kPixel);
                sum.addVGenInput(2, 0, 4);
                sum.addVGenInput(3, 0, 4);
                sum.addVGenInput(4, 0, 4);
                sum.addVGenInput(5, 0, 4);
                VGen timed = use(t.toColor, Rate::kPixel);
                timed.addVGenInput(0, 0, 1);
                VGen total = use(t.add4, Rate::kPixel);
                total.addVGenInput(6, 0, 4);
                total.addVGenInput(7, 0, 4);
                total.addConstantInput(0.0f);
                total.addConstantInput(0.0f);
                return makeDef("imagesUniformsAndCompute", {frameTime, pos, a, b, c, again, sum, timed, total},
                    {Parameter("image", 2.0f)});
            }},
        {"computeWithoutImages",
            [] {
                // Neither template reads @time, so there is no uniform block. With no images
                // either, the compute buffer takes binding 0, the lowest number it can have. The
                // input is parameter 1, "b", so the push constant block must also reach the
                // compute stage.
                VGen negate = use(t.negate, Rate::kFrame, {1});
                negate.addParameterInput(1);
                VGen color = use(t.toColor, Rate::kPixel);
                color.addVGenInput(0, 0, 1);
                return makeDef("computeWithoutImages", {negate, color}, {Parameter("a", 0.0f), Parameter("b", 1.0f)});
            }},
        {"parameters",
            [] {
                VGen wave = use(t.wave, Rate::kPixel);
                wave.addParameterInput(1);
                return makeDef("parameters", {wave}, {Parameter("speed", 1.0f), Parameter("gain", 0.5f)});
            }},
        {"integralAndNegativeConstants",
            [] {
                // One negation runs in the vertex shader and one in the fragment shader, so the
                // literal rules are exercised in both texts. The value -0.5 has a fraction and
                // -2.0 does not, which matters because integral values need a decimal point added
                // to be float literals.
                VGen vertexNegate = use(t.negate, Rate::kShape, {1});
                vertexNegate.addConstantInput(-0.5f);
                VGen pixelNegate = use(t.negate, Rate::kPixel, {1});
                pixelNegate.addConstantInput(-2.0f);
                VGen sum = use(t.add4, Rate::kPixel, {1});
                sum.addVGenInput(0, 0, 1);
                sum.addVGenInput(1, 0, 1);
                sum.addConstantInput(3.0f);
                // Negative zero keeps its sign but is not less than zero, so a plain "< 0"
                // comparison would miss that it prints with a minus.
                sum.addConstantInput(-0.0f);
                VGen color = use(t.toColor, Rate::kPixel);
                color.addVGenInput(2, 0, 1);
                return makeDef("integralAndNegativeConstants", {vertexNegate, pixelNegate, sum, color});
            }},
        {"vec3ComputeOutputs",
            [] {
                VGen triple = use(t.triple, Rate::kFrame, {2, 3, 3});
                // Small enough to print in exponent form, which has to come out as a literal GLSL
                // accepts.
                triple.addConstantInput(1e-7f);
                VGen combine = use(t.combine, Rate::kPixel);
                // All three inputs come from VGen 0, selected by output index 0, 1 and 2. Each
                // output must travel through its own compute buffer member.
                combine.addVGenInput(0, 0, 2);
                combine.addVGenInput(0, 1, 3);
                combine.addVGenInput(0, 2, 3);
                return makeDef("vec3ComputeOutputs", {triple, combine});
            }},
        {"computeStageSamplers",
            [] {
                // Built here with rate mask 1 because a frame-rate position can't come from
                // @vTexPos, which needs vertex data.
                auto center = makeTemplate("Center", 1, false, {}, {"out"}, "@out = vec2(0.5, 0.5);");
                VGen pos = use(center, Rate::kFrame, {2});
                // Image 4 with key 0x20 is sampled both here and in drawSample. The two uses land
                // in different sets, one for the compute stage and one for the draw stages, and so
                // get separate bindings.
                VGen frameSample = samplerUse(Rate::kFrame, 4, VGen::InputType::kConstant, 0x20, 0);
                VGen frameParam = samplerUse(Rate::kFrame, 0, VGen::InputType::kParameter, 0x20, 0);
                VGen pixelPos = use(t.texPos, Rate::kPixel, {2});
                VGen drawSample = samplerUse(Rate::kPixel, 4, VGen::InputType::kConstant, 0x20, 3);
                VGen sum = use(t.add4, Rate::kPixel);
                sum.addVGenInput(1, 0, 4);
                sum.addVGenInput(2, 0, 4);
                sum.addVGenInput(4, 0, 4);
                sum.addConstantInput(0.0f);
                return makeDef("computeStageSamplers", {pos, frameSample, frameParam, pixelPos, drawSample, sum},
                    {Parameter("image", 1.0f)});
            }},
    };
    return definitions;
}

// Replaces the random prefix by "P" so that exact texts can be compared. The search resumes at at
// + 1, just past the single character written, so replaced text is not scanned again.
std::string replacePrefix(std::string text, const std::string& prefix) {
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        text.replace(at, prefix.size(), "P");
    }
    return text;
}

// Binding, location and offset decorations of every compiled text agree with
// the binding contract and the manifests.
void expectContract(const AbstractVynthDef& def, const test::SpirvDecorations& decorations, Rate stage) {
    const std::string& p = def.prefix();
    std::map<std::string, uint32_t> bindings;
    const bool hasUniforms = def.uniformManifest().numberOfElements() > 0;
    if (hasUniforms) {
        bindings[p + "_ubo"] = 0;
    }
    // Without uniforms, binding 0 is not reserved and the first draw image takes it.
    uint32_t binding = hasUniforms ? 1 : 0;
    EXPECT_EQ(def.firstDrawImageBinding(), binding);
    // The vertex and fragment texts are both expected to declare all draw images, even those a
    // stage doesn't sample. The iteration order of each set decides the binding numbers, so fixed
    // images come first and each set is walked in its own order.
    if (stage != Rate::kFrame) {
        for (const auto& [key, image] : def.drawFixedImages()) {
            bindings[fmt::format("{}_sampler_{:08x}_fixed_{}", p, key, image)] = binding++;
        }
        for (const auto& [key, parameter] : def.drawParameterizedImages()) {
            bindings[fmt::format("{}_sampler_{:08x}_param_{}", p, key, parameter)] = binding++;
        }
    } else {
        // The compute text does not declare the draw images, but their numbers stay taken. With a
        // uniform block and three draw images the buffer is at 1 + 3 = 4 in every stage.
        binding += static_cast<uint32_t>(def.drawFixedImages().size() + def.drawParameterizedImages().size());
    }
    EXPECT_EQ(def.computeBufferBinding(), binding);
    // The compute shader has to declare the buffer it writes. The draw stages declare it only when
    // there are elements to read.
    if (stage == Rate::kFrame || def.computeManifest().numberOfElements() > 0) {
        bindings[p + "_compute_buffer"] = binding;
    }
    // The buffer's number is used up even when no compute stage exists, so the first compute image
    // binding is one above the buffer binding in either case.
    ++binding;
    EXPECT_EQ(def.firstComputeImageBinding(), binding);
    if (stage == Rate::kFrame) {
        for (const auto& [key, image] : def.computeFixedImages()) {
            bindings[fmt::format("{}_sampler_{:08x}_fixed_{}", p, key, image)] = binding++;
        }
        for (const auto& [key, parameter] : def.computeParameterizedImages()) {
            bindings[fmt::format("{}_sampler_{:08x}_param_{}", p, key, parameter)] = binding++;
        }
    }
    // Whole-map equality fails on an unexpected binding as well as on a missing or wrongly
    // numbered one.
    EXPECT_EQ(decorations.bindings, bindings);
    for (const auto& [name, set] : decorations.descriptorSets) {
        EXPECT_EQ(set, 0u) << name;
    }

    std::map<std::string, uint32_t> locations;
    // A varying's location is its element index in fragmentManifest, used for the vertex output
    // and the fragment input alike. That shared index links the two stages, since their variable
    // names differ in "_out_" and "_in_".
    if (stage == Rate::kShape) {
        for (int i = 0; i < def.vertexManifest().numberOfElements(); ++i) {
            locations[p + "_in_" + def.vertexManifest().nameForElement(i)] = static_cast<uint32_t>(i);
        }
        for (int i = 0; i < def.fragmentManifest().numberOfElements(); ++i) {
            locations[p + "_out_" + def.fragmentManifest().nameForElement(i)] = static_cast<uint32_t>(i);
        }
    } else if (stage == Rate::kPixel) {
        for (int i = 0; i < def.fragmentManifest().numberOfElements(); ++i) {
            locations[p + "_in_" + def.fragmentManifest().nameForElement(i)] = static_cast<uint32_t>(i);
        }
        // Location 0 may also belong to an input; shader inputs and outputs have separate location
        // spaces, and the map is keyed by name.
        locations[def.fragmentOutputName()] = 0;
    }
    EXPECT_EQ(decorations.locations, locations);

    // Compares member names, offsets and order for one block. When the manifest is empty the block
    // must be absent altogether. The ASSERT leaves just this lambda, so the checks after it still
    // run.
    auto expectMembers = [&](const std::string& block, const Manifest& manifest) {
        std::vector<std::pair<std::string, uint32_t>> members;
        for (int i = 0; i < manifest.numberOfElements(); ++i) {
            members.emplace_back(manifest.nameForElement(i), manifest.std430OffsetForElement(i));
        }
        auto it = decorations.memberOffsets.find(block);
        if (members.empty()) {
            EXPECT_TRUE(it == decorations.memberOffsets.end()) << block;
        } else {
            ASSERT_TRUE(it != decorations.memberOffsets.end()) << block;
            EXPECT_EQ(it->second, members) << block;
        }
    };
    expectMembers("UBO", def.uniformManifest());
    if (stage == Rate::kFrame || def.computeManifest().numberOfElements() > 0) {
        expectMembers("computeBuffer", def.computeManifest());
    }
    std::vector<std::pair<std::string, uint32_t>> pushConstants;
    for (size_t i = 0; i < def.parameters().size(); ++i) {
        // Parameters are single floats packed in declaration order: index 0 at offset 0, index 1
        // at 4, index 2 at 8. Code that fills the push constants can then copy the values as a
        // plain float array.
        pushConstants.emplace_back(def.parameters()[i].name(), static_cast<uint32_t>(4 * i));
    }
    if (!pushConstants.empty()) {
        EXPECT_EQ(decorations.memberOffsets.at("parametersBlock"), pushConstants);
    }
}

// Every accepted definition yields texts that compile for Vulkan 1.0, pass
// the validator and declare exactly the contract's bindings and locations.
TEST(AbstractVynthDefTest, AcceptedDefinitionsCompileAndMatchTheBindingContract) {
    for (const auto& [name, make] : acceptedDefinitions()) {
        SCOPED_TRACE(name);
        auto def = make();
        // Created after make() so that it covers the build alone. The build must succeed and also
        // log no errors.
        LogCapture log;
        ASSERT_TRUE(def->buildShaders());
        EXPECT_TRUE(log.errors().empty()) << fmt::format("{}", fmt::join(log.errors(), "\n"));
        const std::pair<Rate, shaderc_shader_kind> stages[] = {
            {Rate::kShape, shaderc_vertex_shader},
            {Rate::kPixel, shaderc_fragment_shader},
            {Rate::kFrame, shaderc_compute_shader},
        };
        for (const auto& [stage, kind] : stages) {
            const std::string& text = stage == Rate::kShape   ? def->vertexShader()
                                      : stage == Rate::kPixel ? def->fragmentShader()
                                                              : def->computeShader();
            // A definition without frame-rate VGens leaves the compute text empty, and an empty
            // text can't be compiled, so the stage is skipped once that has been checked.
            if (stage == Rate::kFrame && !def->hasComputeStage()) {
                EXPECT_TRUE(text.empty());
                continue;
            }
            const char* suffix = stage == Rate::kShape   ? "_vertexShader"
                                 : stage == Rate::kPixel ? "_fragmentShader"
                                                         : "_computeShader";
            SCOPED_TRACE(suffix);
            test::CompiledShader shader = test::compileGlsl(text, kind, def->prefix() + suffix);
            // The message includes the full generated text, as compiler messages refer to its
            // lines. A failure here ends the whole test, so later definitions are not tried.
            ASSERT_TRUE(shader.ok) << shader.messages << "\n" << text;
            expectContract(*def, test::readDecorations(shader.words), stage);
        }
    }
}

TEST(AbstractVynthDefTest, GroupsImagesAndManifests) {
    LogCapture log;
    auto def = acceptedDefinitions().at("imagesUniformsAndCompute")();
    ASSERT_TRUE(def->buildShaders());
    // Each pair is sampler key, then image index. Three fixed-image VGens give two entries,
    // because one pair occurs twice.
    EXPECT_EQ(def->drawFixedImages(), (AbstractVynthDef::ImageSet{{0x1000, 3}, {0x1000, 5}}));
    EXPECT_EQ(def->drawParameterizedImages(), (AbstractVynthDef::ImageSet{{0x1, 0}}));
    EXPECT_TRUE(def->computeFixedImages().empty());
    EXPECT_TRUE(def->hasComputeStage());
    // Two fixed images and one parameterized image after the uniform block.
    EXPECT_EQ(def->firstDrawImageBinding(), 1u);
    EXPECT_EQ(def->computeBufferBinding(), 4u);
    // Image 3 gets binding 1 and image 5 gets binding 2, although the VGen reading image 5 comes
    // first. The order comes from the set and not from the VGen list.
    EXPECT_NE(def->fragmentShader().find(fmt::format(
                  "layout(binding = 1) uniform sampler2D {0}_sampler_00001000_fixed_3;\n"
                  "layout(binding = 2) uniform sampler2D {0}_sampler_00001000_fixed_5;\n",
                  def->prefix())),
        std::string::npos);
    // Time is the sole frame-rate VGen, so the buffer has one float. Its member is named for VGen
    // 0, output 0, and carries no prefix, unlike the variables in the shader body.
    EXPECT_NE(def->computeShader().find("layout(binding = 4) buffer computeBuffer {\n    float out_0_0;\n}"),
        std::string::npos);

    auto samplers = acceptedDefinitions().at("computeStageSamplers")();
    ASSERT_TRUE(samplers->buildShaders());
    EXPECT_EQ(samplers->computeFixedImages(), (AbstractVynthDef::ImageSet{{0x20, 4}}));
    EXPECT_EQ(samplers->computeParameterizedImages(), (AbstractVynthDef::ImageSet{{0x20, 0}}));
    EXPECT_EQ(samplers->drawFixedImages(), (AbstractVynthDef::ImageSet{{0x20, 4}}));
    // There is no uniform block here, so the single draw image has binding 0, the buffer 1, and
    // the compute images start at 2. The image shared by both stages counts once on each side.
    EXPECT_EQ(samplers->computeBufferBinding(), 1u);
    EXPECT_EQ(samplers->firstComputeImageBinding(), 2u);

    auto vec3 = acceptedDefinitions().at("vec3ComputeOutputs")();
    ASSERT_TRUE(vec3->buildShaders());
    const Manifest& compute = vec3->computeManifest();
    ASSERT_EQ(compute.numberOfElements(), 3);
    // The first element is output 1, a vec3, although output 0 is a vec2: the manifest does not
    // keep output order.
    EXPECT_EQ(compute.nameForElement(0), "out_0_1");
    EXPECT_EQ(compute.typeForElement(0), Manifest::ElementType::kVec3);
    // Packed, the elements take 12 + 12 + 8 = 32 bytes. In std430 a vec3 starts on a multiple of
    // 16, so the offsets are 0 and 16 for the vec3s and 32 for the vec2, which ends at 40. Putting
    // the vec2 between them would push the second vec3 to 32 and the end to 44.
    EXPECT_EQ(compute.sizeInBytes(), 32u);
    EXPECT_EQ(compute.std430SizeInBytes(), 40u);

    auto varyings = acceptedDefinitions().at("shapeToPixelVaryings")();
    ASSERT_TRUE(varyings->buildShaders());
    ASSERT_EQ(varyings->fragmentManifest().numberOfElements(), 1);
    // The element name already contains the prefix and "_out_". The stage declarations add their
    // own "_in_" or "_out_" in front, so the prefix appears twice in a computed varying's declared
    // name.
    EXPECT_EQ(varyings->fragmentManifest().nameForElement(0), varyings->prefix() + "_out_0_0");
    EXPECT_EQ(varyings->vertexManifest().numberOfElements(), 2);  // normPos, position
}

TEST(AbstractVynthDefTest, ConstantsAreValidLiteralsThatNeverMergeWithAMinus) {
    LogCapture log;
    auto def = acceptedDefinitions().at("integralAndNegativeConstants")();
    ASSERT_TRUE(def->buildShaders());
    const std::string& p = def->prefix();
    // The parentheses keep the two minus signs apart. A value with a fraction prints without the f
    // suffix, while an integral one prints as "2.0f"; both are float literals in GLSL.
    EXPECT_NE(def->vertexShader().find(fmt::format("float {}_out_0_0 = -(-0.5);", p)), std::string::npos);
    EXPECT_NE(def->fragmentShader().find(fmt::format("float {}_out_1_0 = -(-2.0f);", p)), std::string::npos);
    // A positive constant gets no parentheses, and negative zero does, so the choice rests on the
    // sign and not on the value being below zero.
    EXPECT_NE(def->fragmentShader().find("+ 3.0f + (-0.0f);"), std::string::npos);
    auto vec3 = acceptedDefinitions().at("vec3ComputeOutputs")();
    ASSERT_TRUE(vec3->buildShaders());
    EXPECT_NE(vec3->computeShader().find("vec2(" + vec3->prefix() + "_ubo.time, 1.e-07f)"), std::string::npos);
}

TEST(AbstractVynthDefTest, ExactTextOfThePixelOnlyDefinition) {
    auto def = acceptedDefinitions().at("pixelOnly")();
    LogCapture log;
    ASSERT_TRUE(def->buildShaders());
    // regex_match must match the whole string: the definition's name, an underscore and exactly
    // eight lowercase hex digits, nothing more.
    EXPECT_TRUE(std::regex_match(def->prefix(), std::regex("pixelOnly_[0-9a-f]{8}")));
    EXPECT_EQ(def->fragmentOutputName(), def->prefix() + "_outColor");
    // With no varyings, uniforms or parameters, those sections vanish along with their heading
    // comments. The position attribute remains because gl_Position needs it in each vertex shader.
    EXPECT_EQ(replacePrefix(def->vertexShader(), def->prefix()),
        "#version 450\n"
        "#extension GL_ARB_separate_shader_objects : enable\n"
        "\n"
        "// --- vertex shader inputs from vertex format\n"
        "layout(location = 0) in vec2 P_in_position;\n"
        "\n"
        "void main() {\n"
        "    // --- hard-coded vertex position output.\n"
        "    gl_Position = vec4(P_in_position, 0.0f, 1.0f);\n"
        "}\n");
    // The last VGen writes straight to the output color and needs no local variable of its own.
    // The constant 1.0 appears as "1.0f" inside the template's own text.
    EXPECT_EQ(replacePrefix(def->fragmentShader(), def->prefix()),
        "#version 450\n"
        "#extension GL_ARB_separate_shader_objects : enable\n"
        "\n"
        "// --- fragment output color\n"
        "layout(location = 0) out vec4 P_outColor;\n"
        "\n"
        "void main() {\n"
        "    // --- Const\n"
        "    P_outColor = vec4(1.0f);\n"
        "}\n");
    EXPECT_TRUE(def->computeShader().empty());
    EXPECT_FALSE(def->hasComputeStage());
    const auto info = log.at(spdlog::level::info);
    // An ASSERT because the lines below index into the list. Exactly two entries also shows that
    // no compute shader is logged when there is none.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], "pixelOnly vertex shader:\n" + def->vertexShader());
    EXPECT_EQ(info[1], "pixelOnly fragment shader:\n" + def->fragmentShader());
}

TEST(AbstractVynthDefTest, ExactTextWithTimeParametersAndNormPos) {
    LogCapture log;
    auto def = acceptedDefinitions().at("parameters")();
    ASSERT_TRUE(def->buildShaders());
    // The uniform block and push constants appear although main() uses neither, since both draw
    // stages declare the same shared resources. The pixel-rate VGen's @vNormPos is what brings in
    // the normPos attribute, its varying and the copy between them.
    EXPECT_EQ(replacePrefix(def->vertexShader(), def->prefix()),
        "#version 450\n"
        "#extension GL_ARB_separate_shader_objects : enable\n"
        "\n"
        "// --- vertex shader inputs from vertex format\n"
        "layout(location = 0) in vec2 P_in_normPos;\n"
        "layout(location = 1) in vec2 P_in_position;\n"
        "\n"
        "// -- vertex shader outputs to fragment shader\n"
        "layout(location = 0) out vec2 P_out_normPos;\n"
        "\n"
        "// -- vertex shader uniform buffer\n"
        "layout(binding = 0) uniform UBO {\n"
        "    float time;\n"
        "} P_ubo;\n"
        "\n"
        "// --- vertex shader parameter push constants\n"
        "layout(push_constant) uniform parametersBlock {\n"
        "  float speed;\n"
        "  float gain;\n"
        "} P_parameters;\n"
        "\n"
        "void main() {\n"
        "    // --- copy vertex format element to fragment shader\n"
        "    P_out_normPos = P_in_normPos;\n"
        "\n"
        "    // --- hard-coded vertex position output.\n"
        "    gl_Position = vec4(P_in_position, 0.0f, 1.0f);\n"
        "}\n");
    // Wave reads parameter 1, so "gain" is used and "speed" is not, yet both are declared. Leaving
    // out "speed" would move "gain" from offset 4 to 0 and break the layout shared with the vertex
    // shader.
    EXPECT_EQ(replacePrefix(def->fragmentShader(), def->prefix()),
        "#version 450\n"
        "#extension GL_ARB_separate_shader_objects : enable\n"
        "\n"
        "// --- fragment shader inputs from vertex shader\n"
        "layout(location = 0) in vec2 P_in_normPos;\n"
        "\n"
        "// --- fragment shader uniform buffer\n"
        "layout(binding = 0) uniform UBO {\n"
        "    float time;\n"
        "} P_ubo;\n"
        "\n"
        "// --- fragment shader parameter push constants\n"
        "layout(push_constant) uniform parametersBlock {\n"
        "  float speed;\n"
        "  float gain;\n"
        "} P_parameters;\n"
        "\n"
        "// --- fragment output color\n"
        "layout(location = 0) out vec4 P_outColor;\n"
        "\n"
        "void main() {\n"
        "    // --- Wave\n"
        "    P_outColor = vec4(P_in_normPos, sin(P_ubo.time), P_parameters.gain);\n"
        "}\n");
}

TEST(AbstractVynthDefTest, ExactTextOfAComputeStage) {
    LogCapture log;
    VGen frameTime = use(t.time, Rate::kFrame, {1});
    VGen color = use(t.toColor, Rate::kPixel);
    color.addVGenInput(0, 0, 1);
    auto def = makeDef("compute", {frameTime, color});
    ASSERT_TRUE(def->buildShaders());
    // The result is first computed into a prefixed local, then stored into the buffer member. No
    // local size is declared, so GLSL's default of 1 x 1 x 1 applies and each work group runs
    // main() once. The buffer is at binding 1 because the uniform block has 0 and there are no
    // draw images.
    EXPECT_EQ(replacePrefix(def->computeShader(), def->prefix()),
        "#version 450\n"
        "\n"
        "// -- compute shader uniform buffer\n"
        "layout(binding = 0) uniform UBO {\n"
        "    float time;\n"
        "} P_ubo;\n"
        "\n"
        "// --- buffer for compute shader outputs\n"
        "layout(binding = 1) buffer computeBuffer {\n"
        "    float out_0_0;\n"
        "} P_compute_buffer;\n"
        "\n"
        "void main() {\n"
        "    // --- Time\n"
        "    float P_out_0_0 = sin(P_ubo.time);\n"
        "\n"
        "    // -- export compute VGen output to uniform buffer\n"
        "    P_compute_buffer.out_0_0 = P_out_0_0;\n"
        "}\n");
    // The draw side sees the same block at the same binding with the same member, but marked
    // readonly. Any difference in layout would make it read other bytes than the compute stage
    // wrote.
    EXPECT_NE(replacePrefix(def->fragmentShader(), def->prefix())
                  .find("\n// --- buffer for compute shader outputs\n"
                        "layout(binding = 1) readonly buffer computeBuffer {\n"
                        "    float out_0_0;\n"
                        "} P_compute_buffer;\n"),
        std::string::npos);
    // Each use of @x becomes a direct read of the buffer member. The "1.0" here belongs to the
    // template and stays as written, without the f suffix that generated integral constants get.
    EXPECT_NE(replacePrefix(def->fragmentShader(), def->prefix())
                  .find("    P_outColor = vec4(P_compute_buffer.out_0_0, P_compute_buffer.out_0_0, "
                        "P_compute_buffer.out_0_0, 1.0);\n"),
        std::string::npos);
}

TEST(AbstractVynthDefTest, PrefixesAreDrawnPerBuildAndParametersIndexByName) {
    LogCapture log;
    // Two definitions with identical content, so different prefixes after building show that the
    // prefix isn't derived from the content.
    auto first = acceptedDefinitions().at("parameters")();
    auto second = acceptedDefinitions().at("parameters")();
    EXPECT_EQ(first->indexForParameterName("gain"), 1);  // before the build too
    ASSERT_TRUE(first->buildShaders());
    ASSERT_TRUE(second->buildShaders());
    EXPECT_NE(first->prefix(), second->prefix());  // equal once in 2^32
    EXPECT_EQ(first->indexForParameterName("speed"), 0);
    EXPECT_EQ(first->indexForParameterName("missing"), -1);

    VGen color = use(t.constant, Rate::kPixel);
    color.addParameterInput(0);
    auto duplicate = makeDef("duplicate", {color}, {Parameter("x", 0.0f), Parameter("x", 1.0f)});
    // With a repeated name the last parameter wins: "x" maps to 1, not 0. This definition is never
    // built, so the lookup doesn't depend on buildShaders().
    EXPECT_EQ(duplicate->indexForParameterName("x"), 1);
}

// A VGen that the last one does not reach generates nothing and adds nothing,
// even an invalid one.
TEST(AbstractVynthDefTest, UnreachedVGensAreIgnored) {
    LogCapture log;
    VGen pos = use(t.texPos, Rate::kPixel, {2});
    // Image index -4 would fail the build if this VGen were reached. It reads pos, but color reads
    // neither, so both stay out of the walk that starts at the last VGen.
    VGen unreached = samplerUse(Rate::kPixel, -4, VGen::InputType::kConstant, 0, 0);
    VGen color = use(t.constant, Rate::kPixel);
    color.addConstantInput(0.5f);
    auto def = makeDef("unreached", {pos, unreached, color});
    ASSERT_TRUE(def->buildShaders());
    EXPECT_TRUE(def->drawFixedImages().empty());
    // A reached texPos would have added a varying, so zero elements shows that pos was skipped
    // too.
    EXPECT_EQ(def->fragmentManifest().numberOfElements(), 0);
    // Each generated VGen is headed by a comment with its template name. The search is
    // case-sensitive, so the "sampler2D" keyword could not match it.
    EXPECT_EQ(def->fragmentShader().find("Sample"), std::string::npos);
}

// Shared inputs are walked once per VGen, so a deep diamond graph builds at once.
TEST(AbstractVynthDefTest, DeepSharedGraphsBuildInLinearTime) {
    LogCapture log;
    std::vector<VGen> vgens;
    VGen first = use(t.time, Rate::kPixel, {1});
    vgens.push_back(first);
    // Each layer reads the previous one four times, which gives 4^199 paths from the last sum back
    // to the time VGen. A walk that followed paths instead of marking visited VGens would never
    // finish, so completing the build is itself the check.
    for (int i = 1; i < 200; ++i) {
        VGen sum = use(t.add4, Rate::kPixel, {1});
        for (int input = 0; input < 4; ++input) {
            sum.addVGenInput(i - 1, 0, 1);
        }
        vgens.push_back(sum);
    }
    VGen color = use(t.toColor, Rate::kPixel);
    // The loop ends at i = 199, so 199 is the last sum and color itself has index 200.
    color.addVGenInput(199, 0, 1);
    vgens.push_back(color);
    auto def = makeDef("deep", vgens);
    ASSERT_TRUE(def->buildShaders());
}

// The walk keeps its own stack: a very long chain does not exhaust the thread's.
TEST(AbstractVynthDefTest, LongChainsBuild) {
    LogCapture log;
    std::vector<VGen> vgens;
    vgens.push_back(use(t.time, Rate::kPixel, {1}));
    // The chain is 100000 VGens deep, each reading the one before. One recursive call per VGen
    // would need that many stack frames.
    for (int i = 1; i < 100000; ++i) {
        VGen negate = use(t.negate, Rate::kPixel, {1});
        negate.addVGenInput(i - 1, 0, 1);
        vgens.push_back(negate);
    }
    auto def = makeDef("long", vgens);
    ASSERT_TRUE(def->buildShaders());
    // Negate's minus is followed directly by the prefixed name of the previous output. Names need
    // no parentheses; those are for negative constants.
    EXPECT_NE(def->fragmentShader().find("-long_"), std::string::npos);
}

// Every rejection fails the build with exactly one error line.
TEST(AbstractVynthDefTest, Rejections) {
    // The definition is made on demand by make, and error is the complete expected message,
    // compared as a whole string.
    struct Case {
        const char* what;
        std::function<std::unique_ptr<AbstractVynthDef>()> make;
        std::string error;
    };
    const Case cases[] = {
        {"no VGens", [] { return makeDef("empty", {}); }, "VynthDef empty has no VGens."},
        {"shape reads pixel",
            [] {
                // The order of the list is fine, but a shape-rate VGen can't use a value that
                // exists only later, in the fragment shader. The reported index 0 is the source
                // being read, not the reader at index 1.
                VGen pixel = use(t.time, Rate::kPixel, {1});
                VGen shape = use(t.toColor, Rate::kShape);
                shape.addVGenInput(0, 0, 1);
                VGen color = use(t.toColor, Rate::kPixel);
                color.addVGenInput(1, 0, 4);
                return makeDef("rates", {pixel, shape, color});
            },
            "Invalid rate change on VynthDef rates at VGen index 0."},
        {"frame reads shape",
            [] {
                // The compute stage runs apart from the vertex shader, so a frame-rate VGen can't
                // read a shape-rate result. Again the message names the source, index 0.
                VGen shape = use(t.time, Rate::kShape, {1});
                VGen frame = use(t.toColor, Rate::kFrame);
                frame.addVGenInput(0, 0, 1);
                VGen color = use(t.add4, Rate::kPixel);
                color.addVGenInput(1, 0, 4);
                color.addConstantInput(0.0f);
                color.addConstantInput(0.0f);
                color.addConstantInput(0.0f);
                return makeDef("rates", {shape, frame, color});
            },
            "Invalid rate change on VynthDef rates at VGen index 0."},
        {"absent rate",
            [] { return makeDef("rates", {use(t.time, static_cast<Rate>(3), {1})}); },
            "Invalid or absent VGen rate on VynthDef rates at index 0."},
        {"parameter index at the count",
            [] {
                VGen color = use(t.constant, Rate::kPixel);
                // With one parameter the only valid index is 0, so 1 is the first value past the
                // end.
                color.addParameterInput(1);
                return makeDef("params", {color}, {Parameter("a", 0.0f)});
            },
            "VynthDef params VGen 0 input 0 reads parameter index 1 of 1 parameters."},
        {"negative parameter index",
            [] {
                VGen color = use(t.constant, Rate::kPixel);
                color.addParameterInput(-1);
                return makeDef("params", {color}, {Parameter("a", 0.0f)});
            },
            "VynthDef params VGen 0 input 0 reads parameter index -1 of 1 parameters."},
        {"negative fixed image",
            [] {
                VGen pos = use(t.texPos, Rate::kPixel, {2});
                // For a fixed image the number can be checked only for being negative against the
                // definition alone; the message names the sampler VGen, index 1, and not its
                // position source.
                return makeDef("images", {pos, samplerUse(Rate::kPixel, -1, VGen::InputType::kConstant, 0, 0)});
            },
            "AbstractVynthDef images has VGen 1 with bad image index."},
        {"image parameter at the count",
            [] {
                VGen pos = use(t.texPos, Rate::kPixel, {2});
                // Here 1 indexes the parameter list, which has one entry. The same number with
                // kConstant would name a fixed image and pass.
                return makeDef("images", {pos, samplerUse(Rate::kPixel, 1, VGen::InputType::kParameter, 0, 0)},
                    {Parameter("image", 0.0f)});
            },
            "AbstractVynthDef images has VGen 1 with bad image index."},
        {"negative image parameter",
            [] {
                // @vTexPos at kFrame is also an error in its own right, yet the expected line is
                // the image one. The image check therefore has to come before the intrinsic check,
                // and the build has to stop at the first error.
                VGen pos = use(t.texPos, Rate::kFrame, {2});
                return makeDef("images", {pos, samplerUse(Rate::kFrame, -2, VGen::InputType::kParameter, 0, 0)},
                    {Parameter("image", 0.0f)});
            },
            "AbstractVynthDef images has VGen 1 with bad image index."},
        {"image argument type vgen",
            [] {
                VGen pos = use(t.texPos, Rate::kPixel, {2});
                // An image index can be fixed or come from a parameter. It can't be the output of
                // another VGen, so kVGen is refused whatever the number is.
                return makeDef("images", {pos, samplerUse(Rate::kPixel, 0, VGen::InputType::kVGen, 0, 0)});
            },
            "AbstractVynthDef images has unknown VGen 1 with sampler image argument type."},
        {"output index beyond the source's outputs",
            [] {
                VGen time = use(t.time, Rate::kPixel, {1});
                VGen color = use(t.toColor, Rate::kPixel);
                // Output indices start at 0, so index 1 is one past the single output of Time.
                color.addVGenInput(0, 1, 1);
                return makeDef("outputs", {time, color});
            },
            "VynthDef outputs VGen 1 input 0 reads output 1 of VGen 0, which has 1 outputs."},
        {"input from a later VGen",
            [] {
                VGen color = use(t.toColor, Rate::kPixel);
                // The VGen reads itself. Requiring each source to have a strictly lower index
                // rules out cycles of any length, since a cycle would need at least one step to an
                // equal or higher index.
                color.addVGenInput(0, 0, 1);
                return makeDef("order", {color});
            },
            "VynthDef order VGen 0 input 0 reads VGen 0, which is not an earlier VGen."},
        {"fewer outputs than the template",
            [] { return makeDef("outputs", {use(t.time, Rate::kPixel, {})}); },
            "VynthDef outputs VGen 0 has 0 outputs where its template Time has 1."},
        {"output dimension 5",
            [] { return makeDef("outputs", {use(t.time, Rate::kPixel, {5})}); },
            "VynthDef outputs VGen 0 output 0 has unsupported dimension 5."},
        {"output dimension 0",
            [] { return makeDef("outputs", {use(t.time, Rate::kPixel, {0})}); },
            "VynthDef outputs VGen 0 output 0 has unsupported dimension 0."},
        {"non-finite constant",
            [] {
                VGen color = use(t.constant, Rate::kPixel);
                // GLSL has no literal for infinity or NaN, so such a constant could not be written
                // into the text.
                color.addConstantInput(std::numeric_limits<float>::infinity());
                return makeDef("constants", {color});
            },
            "VynthDef constants VGen 0 input 0 is a constant that is not finite."},
        {"position intrinsic", [] { return makeDef("position", {use(t.position, Rate::kPixel, {2})}); },
            "VynthDef position VGen 0 uses the reserved intrinsic position, which no stage supplies."},
        {"texPos at frame rate",
            [] {
                // The template's mask allows kFrame, so the refusal comes from the intrinsic:
                // texture positions arrive per vertex and a compute stage has none.
                VGen pos = use(t.texPos, Rate::kFrame, {2});
                VGen color = use(t.vec2ToColor, Rate::kPixel);
                color.addVGenInput(0, 0, 2);
                return makeDef("frame", {pos, color});
            },
            "VynthDef Unsupported intrinsics in frame-rate VGen index 0."},
        {"fragCoord at shape rate",
            [] {
                // The fragment coordinate exists only once a primitive is being rasterized, which
                // is after the vertex shader has run.
                VGen coord = use(t.fragCoord, Rate::kShape);
                VGen color = use(t.toColor, Rate::kPixel);
                color.addVGenInput(0, 0, 1);
                return makeDef("shape", {coord, color});
            },
            "@fragCoord intrinsic not supported in shape-rate VGen index 0"},
        {"sampler intrinsic without a sampler template",
            [] {
                // Preparing the template succeeds although it uses @sampler with the sampler flag
                // off. The mismatch is found at build time, where there would be no image or key
                // to form a sampler name from.
                auto fake = makeTemplate("Fake", kAllRates, false, {}, {"out"}, "@out = texture(@sampler, vec2(0));");
                return makeDef("fake", {use(fake, Rate::kPixel)});
            },
            "VynthDef fake VGen 0 uses the sampler intrinsic but Fake is not a sampler VGen."},
        {"degenerate quad",
            [] {
                VGen color = use(t.constant, Rate::kPixel);
                color.addConstantInput(1.0f);
                // Built by hand because makeDef fixes the shape at Quad(1, 1). The VGens are
                // valid, so the shape is the sole reason to fail.
                return std::make_unique<AbstractVynthDef>("quad", std::make_unique<Quad>(0, 4), RenderOptions(),
                    std::vector<Parameter>{}, std::vector<VGen>{color});
            },
            "VynthDef quad has a shape of 0 vertices and 0 indices; it needs 1 to 65536 vertices."},
        {"quad beyond 16-bit indices",
            [] {
                VGen color = use(t.constant, Rate::kPixel);
                color.addConstantInput(1.0f);
                // A grid of 256 by 255 cells has 257 x 256 = 65792 vertices. A 16-bit index
                // reaches 0 to 65535, so 65536 vertices is the limit and this grid is just above
                // it.
                return std::make_unique<AbstractVynthDef>("quad", std::make_unique<Quad>(256, 255), RenderOptions(),
                    std::vector<Parameter>{}, std::vector<VGen>{color});
            },
            "VynthDef quad has a shape of 65792 vertices and 131578 indices; it needs 1 to 65536 vertices."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto def = c.make();
        // Starts after make() so that only lines logged by buildShaders() are counted. Comparing
        // with a one-element vector fails on a second error as well as on a different one.
        LogCapture log;
        EXPECT_FALSE(def->buildShaders());
        EXPECT_EQ(log.errors(), std::vector<std::string>{c.error});
    }
}

}  // namespace
}  // namespace vyn::base
