/*
 * Checks the YAML definitions in the source tree's "vgens" and "vynthdefs" directories by loading
 * them into a fresh Archetypes and compiling the shaders that come out. The VGens must be loaded
 * first, since VynthDefs refer to them by class name. Shaders are reached by two routes: from the
 * VynthDefs in the tree, whose SPIR-V also goes through spirv-val, and from small probe
 * definitions written here for each VGen, rate and dimension variant. Captured log lines show
 * whether loading was silent.
 */
#include "base/AbstractVGen.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "base/Intrinsic.h"
#include "base/Rate.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include "DefinitionFixtures.h"
#include "SpirvTools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace vyn::base::test {
namespace {

namespace fs = std::filesystem;

// The quark root's definition files in name order, as the job runner reads
// every ".yaml" entry of the two directories.
std::vector<fs::path> yamlFilesIn(const std::string& directory) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(VYN_SOURCE_DIR) / directory)) {
        if (entry.path().extension() == ".yaml") {
            files.push_back(entry.path());
        }
    }
    // A directory iterator yields entries in no specified order. Sorting makes the load order, and
    // so a failure, repeatable between machines.
    std::sort(files.begin(), files.end());
    return files;
}

// Loads the bundled VGens into archetypes, expecting no warning or error.
void loadBundledVGens(Archetypes& archetypes) {
    // The capture ends with this function, so callers can open their own for what they load next
    // without seeing these lines.
    vyn::test::LogCapture log;
    for (const fs::path& file : yamlFilesIn("vgens")) {
        archetypes.loadAbstractVGensFromFile(file.string());
    }
    EXPECT_TRUE(linesAt(log, spdlog::level::warn).empty());
    EXPECT_TRUE(linesAt(log, spdlog::level::err).empty());
}

// Compiles a shader the way the renderer does and checks the SPIR-V with the
// spirv-val tool for Vulkan 1.0, so the check does not depend on the library
// the compiler was built with.
void expectCompiles(
    const std::string& text, shaderc_shader_kind kind, const std::string& name, const vyn::test::TempDir& dir) {
    SCOPED_TRACE(name);
    const CompiledShader shader = compileGlsl(text, kind, name);
    // A fatal failure returns from this helper alone, so the caller still goes on to its next
    // shader. It also keeps the output of a failed compile from being written and validated.
    ASSERT_TRUE(shader.ok) << shader.messages << "\n" << text;
    const fs::path spirv = dir.path() / (name + ".spv");
    {
        // The inner scope closes the stream before the validator starts. Without it the last bytes
        // could still sit in the buffer and the tool would read a truncated file.
        std::ofstream out(spirv, std::ios::binary);
        // SPIR-V is a sequence of 32-bit words while write counts bytes, so 100 words must be
        // written as 400 bytes.
        out.write(reinterpret_cast<const char*>(shader.words.data()),
            static_cast<std::streamsize>(shader.words.size() * sizeof(uint32_t)));
    }
    vyn::test::Process validator;
    EXPECT_EQ(vyn::test::runToEnd(validator, "/usr/bin/spirv-val", {"--target-env", "vulkan1.0", spirv.string()}), 0)
        << validator.output() << validator.errorOutput();
}

TEST(BundledDefinitions, EveryVGenLoadsAndTheLibraryCoversEveryRateAndIntrinsic) {
    Archetypes archetypes;
    vyn::test::LogCapture log;
    int registered = 0;
    const auto files = yamlFilesIn("vgens");
    // Without this check an empty directory would let the loops below pass without testing
    // anything.
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        const int fromFile = archetypes.loadAbstractVGensFromFile(file.string());
        EXPECT_GT(fromFile, 0) << file.string();
        // The sum is compared with the registry's count below. Two files defining the same name
        // would add 2 here but leave one entry there.
        registered += fromFile;
    }
    EXPECT_TRUE(linesAt(log, spdlog::level::warn).empty());
    // Comparing with an empty list, rather than testing for emptiness, prints the unexpected lines
    // when this fails.
    expectLines(linesAt(log, spdlog::level::err), {}, "bundled VGens");
    // No file replaces another's VGen.
    EXPECT_EQ(archetypes.numberOfAbstractVGens(), static_cast<size_t>(registered));

    // These names are a minimum that must be present; VGens beyond them do not fail the test.
    for (const char* name : {"Constant", "Color", "Add", "Multiply", "Mix", "Clamp", "Step", "SmoothStep", "Fract",
             "Abs", "SinOsc", "SawOsc", "SquareOsc", "TriOsc", "SinWave", "SawWave", "SquareWave", "TriWave", "Polar",
             "Distance", "HSVToRGB", "ImageSampler", "AudioSampler", "VertexNoise", "Time", "TexPos"}) {
        EXPECT_TRUE(archetypes.getAbstractVGenNamed(name)) << name;
    }
    EXPECT_TRUE(archetypes.getAbstractVGenNamed("ImageSampler")->isSampler());
    EXPECT_TRUE(archetypes.getAbstractVGenNamed("AudioSampler")->isSampler());
    // rates() is a bit mask, so equality with the one bit means this VGen offers the shape rate
    // and no other.
    EXPECT_EQ(archetypes.getAbstractVGenNamed("VertexNoise")->rates(), static_cast<int32_t>(Rate::kShape));

    // Every intrinsic but the reserved position, which no stage supplies, is
    // used by some VGen; every rate is offered by some VGen.
    std::set<Intrinsic> intrinsics;
    int32_t rates = 0;
    for (const fs::path& file : files) {
        // The files are read a second time for their names, which are then used to look up the
        // registered templates. The YAML supplies nothing else here.
        for (const YAML::Node& document : Archetypes::loadYAMLFile(file.string())) {
            const auto abstractVGen = archetypes.getAbstractVGenNamed(document["name"].as<std::string>());
            ASSERT_TRUE(abstractVGen);
            intrinsics.insert(abstractVGen->intrinsics().begin(), abstractVGen->intrinsics().end());
            rates |= abstractVGen->rates();
        }
    }
    // The sets must match exactly, so a VGen that starts using a further intrinsic fails here
    // until the list is extended, just as losing the last user of one does.
    EXPECT_EQ(intrinsics, (std::set<Intrinsic>{Intrinsic::kFragCoord, Intrinsic::kNormPos, Intrinsic::kPi,
                              Intrinsic::kSampler, Intrinsic::kTime, Intrinsic::kTexPos}));
    // The rates are the bits 1, 2 and 4, so their union is 7 when each is offered at least once.
    EXPECT_EQ(rates, 7);
}

// Every bundled VynthDef loads with no warning or error, one per file, and
// its shaders compile for Vulkan 1.0 and pass spirv-val.
TEST(BundledDefinitions, EveryVynthDefLoadsAndItsShadersCompileAndValidate) {
    Archetypes archetypes;
    // Loaded before the capture below opens, so the lines checked at the end come from the
    // VynthDefs.
    loadBundledVGens(archetypes);
    vyn::test::TempDir dir;
    vyn::test::LogCapture log;
    std::set<std::string> names;
    const auto files = yamlFilesIn("vynthdefs");
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        const auto defs = archetypes.loadFromFile(file.string());
        // Must be fatal, because the next statement takes the first element.
        ASSERT_EQ(defs.size(), 1u) << file.string();
        const AbstractVynthDef& def = *defs[0];
        // Ties the name of the definition to the name of its file, which also keeps the names
        // distinct, as two files in one directory cannot share a stem.
        EXPECT_EQ(file.stem().string(), def.name());
        names.insert(def.name());
        // The stage suffix becomes part of the file name in the shared directory, so the stages of
        // one definition do not overwrite each other.
        expectCompiles(def.vertexShader(), shaderc_vertex_shader, def.prefix() + "_vertexShader", dir);
        expectCompiles(def.fragmentShader(), shaderc_fragment_shader, def.prefix() + "_fragmentShader", dir);
        if (def.hasComputeStage()) {
            expectCompiles(def.computeShader(), shaderc_compute_shader, def.prefix() + "_computeShader", dir);
        }
    }
    EXPECT_TRUE(linesAt(log, spdlog::level::warn).empty());
    expectLines(linesAt(log, spdlog::level::err), {}, "bundled VynthDefs");
    // Besides the definitions returned above, loading must have registered nothing.
    EXPECT_EQ(archetypes.numberOfAbstractVynthDefs(), names.size());
    for (const char* name : {"testPattern", "gradient", "colorField", "imageViewer", "audioScope"}) {
        EXPECT_TRUE(names.count(name)) << name;
    }

    const auto colorField = archetypes.getAbstractVynthDefNamed("colorField");
    for (const char* parameter : {"red", "green", "blue", "speed"}) {
        // Zero is an accepted index, so a found parameter is recognised by the comparison and not
        // by testing the index as true or false.
        EXPECT_GE(colorField->indexForParameterName(parameter), 0) << parameter;
    }
    EXPECT_TRUE(colorField->hasComputeStage());
    const auto imageViewer = archetypes.getAbstractVynthDefNamed("imageViewer");
    const int image = imageViewer->indexForParameterName("image");
    ASSERT_GE(image, 0);
    // Must be fatal: taking begin() of an empty container and reading it is undefined.
    ASSERT_EQ(imageViewer->drawParameterizedImages().size(), 1u);
    // For an image chosen by a parameter the mapped value is the index of that parameter, here
    // that of "image".
    EXPECT_EQ(imageViewer->drawParameterizedImages().begin()->second, image);
    const auto audioScope = archetypes.getAbstractVynthDefNamed("audioScope");
    ASSERT_EQ(audioScope->drawFixedImages().size(), 1u);
    // For a fixed image the mapped value is compared with a constant, as no parameter takes part.
    EXPECT_EQ(audioScope->drawFixedImages().begin()->second, 1);
}

// Test-only VGens that turn a value of each dimension into the colour.
const char* const kToColor = R"(
name: ToColor1
rates: [pixel]
inputs: [in]
outputs: [out]
dimensions: [{inputs: 1, outputs: 4}]
shader: "@out = vec4(@in);"
---
name: ToColor2
rates: [pixel]
inputs: [in]
outputs: [out]
dimensions: [{inputs: 2, outputs: 4}]
shader: "@out = vec4(@in, 0.0, 1.0);"
---
name: ToColor3
rates: [pixel]
inputs: [in]
outputs: [out]
dimensions: [{inputs: 3, outputs: 4}]
shader: "@out = vec4(@in, 1.0);"
---
name: ToColor4
rates: [pixel]
inputs: [in]
outputs: [out]
dimensions: [{inputs: 4, outputs: 4}]
shader: "@out = @in;"
)";

// Expects a single rate bit. A combined mask such as 3 matches no case and gives "none". Leaving
// out a default label lets compilers that check switches warn when Rate gains an enumerator.
const char* rateWord(int32_t rate) {
    switch (static_cast<Rate>(rate)) {
        case Rate::kFrame:
            return "frame";
        case Rate::kShape:
            return "shape";
        case Rate::kPixel:
            return "pixel";
    }
    return "none";
}

// A VynthDef that runs one VGen at one rate with one of its dimension
// variants: a source VGen of the right dimension for each input (Constant,
// Vec2, Vec3, Vec4 from constants), the VGen under test, and a pixel-rate
// VGen turning its first output into the colour.
std::string probeDefinition(const AbstractVGen& vgen, int32_t rate, size_t variant) {
    // Indexed by dimension minus one, so input dimensions must lie between 1 and 4.
    static const char* const kSources[] = {"Constant", "Vec2", "Vec3", "Vec4"};
    // The two tables are read with the same index: row variant of one belongs to row variant of
    // the other.
    const std::vector<int>& inputRow = vgen.inputDimensions()[variant];
    const std::vector<int>& outputRow = vgen.outputDimensions()[variant];
    std::string text = fmt::format("name: probe\nshape: {{name: Quad, widthEdges: 2, heightEdges: 2}}\nvgens:\n");
    // The sources come first and in input order, so source i has VGen index i. An input row of {1,
    // 3} gives Constant at 0, Vec3 at 1, the VGen under test at 2 and ToColor at 3.
    for (size_t i = 0; i < inputRow.size(); ++i) {
        const int dimension = inputRow[i];
        text += fmt::format("  - {{className: {}, rate: {}, outputs: [{{dimension: {}}}], inputs: [",
            kSources[dimension - 1], rateWord(rate), dimension);
        for (int c = 0; c < dimension; ++c) {
            // Components differ within a source and between sources: input 0 starts at 0.25, and a
            // three-component input 1 gets 1.25, 1.5 and 1.75. Doubled braces come out as single
            // ones in the YAML.
            text += fmt::format("{}{{type: constant, dimension: 1, value: {}}}", c ? ", " : "", 0.25 * (c + 1) + i);
        }
        text += "]}\n";
    }
    text += fmt::format("  - className: {}\n    rate: {}\n", vgen.name(), rateWord(rate));
    if (vgen.isSampler()) {
        text += "    sampler: {image: 2, imageArgType: constant}\n";
    }
    text += "    inputs: [";
    // Input i reads output 0 of VGen i, which works because the sources were written in this same
    // order.
    for (size_t i = 0; i < inputRow.size(); ++i) {
        text += fmt::format(
            "{}{{type: vgen, vgenIndex: {}, outputIndex: 0, dimension: {}}}", i ? ", " : "", i, inputRow[i]);
    }
    text += "]\n    outputs: [";
    for (size_t k = 0; k < outputRow.size(); ++k) {
        text += fmt::format("{}{{dimension: {}}}", k ? ", " : "", outputRow[k]);
    }
    // The VGen under test sits right after its sources, so its index equals the number of inputs.
    // The dimension of its first output picks the ToColor variant; further outputs are declared
    // above but not read.
    text += fmt::format(
        "]\n  - {{className: ToColor{}, rate: pixel, inputs: [{{type: vgen, vgenIndex: {}, outputIndex: 0, "
        "dimension: {}}}], outputs: [{{dimension: 4}}]}}\n",
        outputRow[0], inputRow.size(), outputRow[0]);
    return text;
}

// Every bundled VGen, at every rate it offers and with every dimension
// variant it declares, generates shaders that compile and validate, so the
// library's declared dimensions can be trusted by whoever writes VynthDefs.
TEST(BundledDefinitions, EveryVGenCompilesAtEachRateWithEachDimensionVariant) {
    Archetypes archetypes;
    loadBundledVGens(archetypes);
    {
        vyn::test::LogCapture log;
        ASSERT_EQ(archetypes.parseAbstractVGensFromString(kToColor), 4);
    }
    int probes = 0;
    for (const fs::path& file : yamlFilesIn("vgens")) {
        for (const YAML::Node& document : Archetypes::loadYAMLFile(file.string())) {
            const auto vgen = archetypes.getAbstractVGenNamed(document["name"].as<std::string>());
            ASSERT_TRUE(vgen);
            // The rates as single bits, so each can be tested against the mask and passed on to
            // rateWord.
            for (const int32_t rate : {1, 2, 4}) {
                if ((vgen->rates() & rate) == 0) {
                    continue;
                }
                for (size_t variant = 0; variant < vgen->outputDimensions().size(); ++variant) {
                    const std::string text = probeDefinition(*vgen, rate, variant);
                    SCOPED_TRACE(text);
                    vyn::test::LogCapture log;
                    // Every probe carries the same name and so replaces the one before it in the
                    // registry. The returned vector keeps the current one in reach for the checks
                    // below.
                    const auto defs = archetypes.parseFromString(text);
                    ASSERT_EQ(defs.size(), 1u);
                    expectLines(linesAt(log, spdlog::level::err), {}, vgen->name());
                    const AbstractVynthDef& def = *defs[0];
                    // The pairs hold addresses of the definition's strings instead of copies, so
                    // defs must stay alive throughout this loop.
                    for (const auto& [shader, kind] : {std::pair{&def.vertexShader(), shaderc_vertex_shader},
                             std::pair{&def.fragmentShader(), shaderc_fragment_shader},
                             std::pair{&def.computeShader(), shaderc_compute_shader}}) {
                        if (kind == shaderc_compute_shader && !def.hasComputeStage()) {
                            continue;
                        }
                        const CompiledShader compiled = compileGlsl(*shader, kind, def.prefix());
                        EXPECT_TRUE(compiled.ok)
                            << vgen->name() << " at " << rateWord(rate) << ", variant " << variant << ":\n"
                            << compiled.messages << "\n"
                            << *shader;
                    }
                    ++probes;
                }
            }
        }
    }
    // Guards against a run that passes because the loops found little or nothing to probe.
    EXPECT_GT(probes, 100);
}

}  // namespace
}  // namespace vyn::base::test
