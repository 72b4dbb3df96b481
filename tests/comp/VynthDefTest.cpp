/*
 * Builds definitions from YAML text into shaders, descriptor layouts and pipelines, and checks
 * them through their getters, the pixels they draw and the lines they log. To draw, a test builds
 * a definition through the fixture, makes a Vynth from it, renders a frame and releases the
 * command buffers before the Vynth goes. The device, compiler and sampler factory belong to the
 * fixture and are shared by the definitions of a test, so sampler and allocation counts show
 * whether a definition gives back what it took.
 */
#include "comp/VynthDef.h"

#include "base/AbstractVynthDef.h"
#include "base/Manifest.h"
#include "base/RenderOptions.h"
#include "base/Shape.h"
#include "comp/Pipeline.h"
#include "comp/Vynth.h"
#include "vk/Allocator.h"
#include "vk/Device.h"
#include "vk/Sampler.h"

#include "GpuDefFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vyn::comp {
namespace {

using test::Pixel;
using VynthDefTest = test::GpuDefTest;

// Yields one input as a YAML flow map, for example {type: constant, dimension: 1, value: 0.2}. The
// doubled braces are fmt's escape for single ones.
std::string constant(float value) { return fmt::format("{{type: constant, dimension: 1, value: {}}}", value); }

// The options text becomes a top-level YAML line of its own, and an empty one just leaves a blank
// line. It is inserted as an argument, so fmt does not read its braces again and they must already
// be single. The colour is fixed at 0.2, 0.4, 0.6, 1.0, which the tests expect back as bytes.
std::string solidDefinition(const std::string& name, int widthEdges, int heightEdges, const std::string& options) {
    return fmt::format(R"(
name: {}
shape: {{name: Quad, widthEdges: {}, heightEdges: {}}}
{}
vgens:
  - {{className: Rgba, rate: pixel, inputs: [{}, {}, {}, {}], outputs: [{{dimension: 4}}]}}
)",
                       name, widthEdges, heightEdges, options, constant(0.2f), constant(0.4f), constant(0.6f),
                       constant(1.0f));
}

// A constant colour over the whole canvas reaches every pixel for grids of
// several sizes: the quad covers the canvas and faces the camera, so back-face
// culling keeps all of its triangles.
TEST_F(VynthDefTest, ConstantColourFillsEveryPixel) {
    const std::pair<int, int> grids[] = {{1, 1}, {3, 2}, {7, 5}};
    for (const auto& [w, h] : grids) {
        SCOPED_TRACE(fmt::format("{}x{}", w, h));
        std::shared_ptr<VynthDef> def = buildDefinition(solidDefinition("solid", w, h, ""));
        ASSERT_NE(def, nullptr);
        // No uniform, image or compute buffer: no layout, no compute stage.
        EXPECT_EQ(def->descriptorSetLayout(), VK_NULL_HANDLE);
        EXPECT_EQ(def->computePipeline(), nullptr);
        EXPECT_EQ(def->computeShader(), nullptr);
        EXPECT_EQ(def->emptyImageSampler(), nullptr);
        ASSERT_NE(def->drawPipeline(), nullptr);
        EXPECT_NE(def->drawPipeline()->pipeline(), VK_NULL_HANDLE);
        std::shared_ptr<Vynth> vynth = createVynth(def);
        ASSERT_NE(vynth, nullptr);
        EXPECT_EQ(vynth->computeCommands(), nullptr);
        std::vector<Pixel> frame = renderFrame(*vynth, 0, 0.0);
        // Each channel is the constant times 255: 0.2 gives 51, 0.4 gives 102, 0.6 gives 153 and
        // 1.0 gives 255. A count of 0 means that no pixel differs.
        EXPECT_EQ(countWrong(frame, [](uint32_t, uint32_t) { return Pixel{51, 102, 153, 255}; }), 0);
        vynth->releaseCommandBuffers();
    }
}

// Line and point modes rasterize only parts of the quad (this device has
// non-solid fill); the clear colour shows between.
TEST_F(VynthDefTest, LineAndPointModesDrawOnlyParts) {
    for (const char* mode : {"line", "point"}) {
        SCOPED_TRACE(mode);
        // The inner format call turns the doubled braces into single ones, giving options:
        // {polygonMode: line} on the first pass.
        std::shared_ptr<VynthDef> def =
            buildDefinition(solidDefinition("outline", 2, 2, fmt::format("options: {{polygonMode: {}}}", mode)));
        ASSERT_NE(def, nullptr);
        std::shared_ptr<Vynth> vynth = createVynth(def);
        ASSERT_NE(vynth, nullptr);
        std::vector<Pixel> frame = renderFrame(*vynth, 0, 0.0);
        // Counts the pixels that lack the solid colour. Zero would mean that the quad was filled
        // after all, and the full canvas size that nothing was drawn, so the count must lie
        // strictly between.
        const int notDrawn = countWrong(frame, [](uint32_t, uint32_t) { return Pixel{51, 102, 153, 255}; });
        EXPECT_GT(notDrawn, 0);
        EXPECT_LT(notDrawn, static_cast<int>(kWidth * kHeight));
        vynth->releaseCommandBuffers();
    }
}

// Uniform block, two fixed and one parameterized draw image, a compute stage
// whose buffer the draw stages read, and one frame-rate sampler: bindings 0,
// 1-2, 3, 4 and 5, as the shaders declare them, and a node renders with them.
TEST_F(VynthDefTest, DescriptorLayoutFollowsTheBindingContract) {
    // Inputs name other vgens by position, counted from 0, and point only to earlier entries. The
    // Combine entries join everything into the last one: 7 takes pictures 2 and 3, 8 takes picture
    // 4 and the frame-rate picture 6, 9 joins 7 and 8, and 11 adds the Rgba made from Seconds.
    // Adding or moving an entry shifts these indices and the expectations below. This string does
    // not go through fmt, so its braces are single.
    const std::string yaml = R"(
name: everything
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: image, defaultValue: 0.0}]
vgens:
  - {className: Seconds, rate: frame, outputs: [{dimension: 1}]}
  - {className: TexCoord, rate: pixel, outputs: [{dimension: 2}]}
  - {className: Picture, rate: pixel, sampler: {image: 4, imageArgType: constant, addressModeU: repeat},
     inputs: [{type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
  - {className: Picture, rate: pixel, sampler: {image: 2, imageArgType: constant},
     inputs: [{type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
  - {className: Picture, rate: pixel, sampler: {image: 0, imageArgType: parameter},
     inputs: [{type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
  - {className: Vec2Of, rate: frame, inputs: [{type: constant, dimension: 1, value: 0.5},
     {type: constant, dimension: 1, value: 0.5}], outputs: [{dimension: 2}]}
  - {className: FramePicture, rate: frame, sampler: {image: 9, imageArgType: constant},
     inputs: [{type: vgen, vgenIndex: 5, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
  - {className: Combine, rate: pixel, inputs: [{type: vgen, vgenIndex: 2, outputIndex: 0, dimension: 4},
     {type: vgen, vgenIndex: 3, outputIndex: 0, dimension: 4}], outputs: [{dimension: 4}]}
  - {className: Combine, rate: pixel, inputs: [{type: vgen, vgenIndex: 4, outputIndex: 0, dimension: 4},
     {type: vgen, vgenIndex: 6, outputIndex: 0, dimension: 4}], outputs: [{dimension: 4}]}
  - {className: Combine, rate: pixel, inputs: [{type: vgen, vgenIndex: 7, outputIndex: 0, dimension: 4},
     {type: vgen, vgenIndex: 8, outputIndex: 0, dimension: 4}], outputs: [{dimension: 4}]}
  - {className: Rgba, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 1},
     {type: constant, dimension: 1, value: 0.0}, {type: constant, dimension: 1, value: 0.0},
     {type: constant, dimension: 1, value: 1.0}], outputs: [{dimension: 4}]}
  - {className: Combine, rate: pixel, inputs: [{type: vgen, vgenIndex: 9, outputIndex: 0, dimension: 4},
     {type: vgen, vgenIndex: 10, outputIndex: 0, dimension: 4}], outputs: [{dimension: 4}]}
)";
    std::shared_ptr<VynthDef> def = buildDefinition(yaml);
    ASSERT_NE(def, nullptr);
    EXPECT_NE(def->descriptorSetLayout(), VK_NULL_HANDLE);
    ASSERT_NE(def->computePipeline(), nullptr);
    EXPECT_NE(def->computePipeline()->pipeline(), VK_NULL_HANDLE);
    // Four bytes is the size of one float. The compute buffer's binding comes after the uniform
    // block at 0 and the three draw images at 1 to 3.
    EXPECT_EQ(def->uniformBufferSize(), 4u);
    EXPECT_EQ(def->computeBufferBinding(), 4u);

    struct Expected {
        uint32_t binding;
        bool parameterized;
        int32_t imageOrParameter;
        uint32_t key;
    };
    // Image 2 gets binding 1 although the vgen with image 4 stands first in the YAML, so bindings
    // do not follow vgen order. In the parameterized row the third value is the parameter's index,
    // not an image number. Key 0x2000 belongs to the one sampler that sets addressModeU to repeat;
    // the others keep the defaults and have key 0.
    const Expected expected[] = {{1, false, 2, 0x0}, {2, false, 4, 0x2000}, {3, true, 0, 0x0}, {5, false, 9, 0x0}};
    const std::vector<VynthDef::ImageBinding>& bindings = def->imageBindings();
    // This must stop the test on a mismatch, because the loop runs to bindings.size() and would
    // read past the end of expected if there were more than four.
    ASSERT_EQ(bindings.size(), 4u);
    for (size_t i = 0; i < bindings.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bindings[i].binding, expected[i].binding);
        EXPECT_EQ(bindings[i].parameterized, expected[i].parameterized);
        EXPECT_EQ(bindings[i].imageOrParameter, expected[i].imageOrParameter);
        EXPECT_EQ(bindings[i].sampler->abstractSampler().key(), expected[i].key);
    }
    // Two fixed and one parameterized sampler for drawing plus one for compute account for the
    // four image bindings.
    EXPECT_EQ(def->fixedImageSamplers().size(), 2u);
    EXPECT_EQ(def->parameterizedImageSamplers().size(), 1u);
    EXPECT_EQ(def->computeFixedImageSamplers().size(), 1u);
    ASSERT_NE(def->emptyImageSampler(), nullptr);
    // Keys 0 and 0x2000, shared across the bindings.
    EXPECT_EQ(samplerFactory->numberOfSamplers(), 2u);
    // Both are the same object, not just equal settings: the sampler for the empty image comes
    // from the shared cache as well, so it adds no third entry.
    EXPECT_EQ(def->fixedImageSamplers()[0], def->emptyImageSampler());

    // These are the three constant image numbers in the YAML. Image 0, the default of the image
    // parameter, is not uploaded here, and the node must still be created and drawn.
    for (int32_t id : {2, 4, 9}) {
        uploadImage(id, 1, 1, {{0, 0, 0, 255}});
    }
    std::shared_ptr<Vynth> vynth = createVynth(def);
    ASSERT_NE(vynth, nullptr);
    ASSERT_NE(vynth->computeCommands(), nullptr);
    renderFrame(*vynth, 0, 1.0);
    vynth->releaseCommandBuffers();
    // The Vynth goes before the definition, so that no share of the definition it may hold keeps
    // the samplers alive when they are counted.
    vynth.reset();
    // Every sampler handed back when the definition goes.
    def.reset();
    EXPECT_EQ(samplerFactory->numberOfSamplers(), 0u);
}

// Job-runner workers build definitions at once on the one compiler (its
// handle made by whichever build comes first) and the one sampler cache:
// every build succeeds and they share one sampler per key.
TEST_F(VynthDefTest, ConcurrentBuildsShareTheCompilerAndTheSamplers) {
    // Starts the workers without a handle, so that making it falls into the concurrent part of the
    // test.
    compiler->releaseCompiler();
    // Parsed once and then only read: every worker builds from this same const object.
    std::shared_ptr<const base::AbstractVynthDef> abstract = parseDefinition(R"(
name: shared
shape: {name: Quad, widthEdges: 2, heightEdges: 2}
vgens:
  - {className: TexCoord, rate: pixel, outputs: [{dimension: 2}]}
  - {className: Picture, rate: pixel, sampler: {image: 3, imageArgType: constant, addressModeU: repeat},
     inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
)");
    ASSERT_NE(abstract, nullptr);
    constexpr int kThreads = 4;
    constexpr int kBuilds = 3;
    // Sized up front so that the workers need no lock: the vector never grows while they run, and
    // each build writes a slot of its own. Worker 2's build 1, for example, writes slot 2 * 3 + 1
    // = 7. A failed build leaves its slot null, which the check after the joins finds.
    std::vector<std::shared_ptr<VynthDef>> defs(kThreads * kBuilds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The worker number is captured by value because the loop changes t while the threads run;
        // everything else is captured by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            for (int b = 0; b < kBuilds; ++b) {
                auto def = std::make_shared<VynthDef>(device, canvas, computePool, drawPool, samplerFactory, abstract);
                if (def->build(*compiler)) {
                    defs[t * kBuilds + b] = def;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::shared_ptr<VynthDef>& def : defs) {
        ASSERT_NE(def, nullptr);
        // Compares pointers, so twelve builds with the same sampler settings must have received
        // one and the same sampler. The null check on the first slot runs before front() is first
        // dereferenced.
        EXPECT_EQ(def->fixedImageSamplers().front(), defs.front()->fixedImageSamplers().front());
    }
    EXPECT_EQ(samplerFactory->numberOfSamplers(), 1u);
    defs.clear();
    // The sampler lasts as long as some definition uses it; clearing the vector drops the last
    // users and the cache entry with them.
    EXPECT_EQ(samplerFactory->numberOfSamplers(), 0u);
}

// Only triangle strips are drawn: any other topology fails before a Vulkan
// object is made.
TEST_F(VynthDefTest, PipelineRefusesOtherTopologies) {
    // A stub shape whose other answers are ordinary, four vec2 vertices and four indices, so that
    // its topology is what gets refused. The store methods write nothing and just report success.
    class Fan : public base::Shape {
    public:
        base::Manifest::ElementType elementType() const override { return base::Manifest::ElementType::kVec2; }
        int32_t numberOfVertices() const override { return 4; }
        int32_t numberOfIndices() const override { return 4; }
        Topology topology() const override { return static_cast<Topology>(1); }
        bool storeVertexData(const base::Manifest&, std::array<float, 2>, float*) const override { return true; }
        bool storeIndices(uint16_t*) const override { return true; }
    };
    // The single vec2 position agrees with the element type the shape reports, so a mismatch
    // between the two cannot be the cause of the failure.
    base::Manifest manifest;
    manifest.addElement("position", base::Manifest::ElementType::kVec2, base::Intrinsic::kPosition);
    manifest.pack();
    Pipeline pipeline(device);
    // Both shaders and the descriptor set layout are null, so the topology has to be refused
    // before any of them is used.
    EXPECT_FALSE(pipeline.create(manifest, Fan(), canvas, nullptr, nullptr, VK_NULL_HANDLE, 0, base::RenderOptions()));
    EXPECT_EQ(log->count(spdlog::level::err, "Unsupported topology in shape."), 1u);
    EXPECT_EQ(pipeline.layout(), VK_NULL_HANDLE);
    EXPECT_EQ(pipeline.pipeline(), VK_NULL_HANDLE);
    // Both handles are null here, so this also runs destroy on a pipeline that was never made.
    pipeline.destroy();
}

// A definition that does not compile reports shaderc's error line and its
// own, and leaves nothing behind: no samplers, no device memory.
TEST_F(VynthDefTest, FailedCompileIsReportedAndBuildsNothing) {
    // The stage selects the shader name expected in the compiler's error line; line is the message
    // the definition logs itself.
    struct Case {
        const char* name;
        const char* vgens;
        const char* stage;
        const char* line;
    };
    // The first case breaks the fragment shader through a pixel-rate vgen. The second puts the
    // broken vgen at frame rate, which moves its code into the compute shader, and adds a
    // pixel-rate Rgba that reads its output to give the definition a colour.
    const Case cases[] = {
        {"brokenPixel", "  - {className: Broken, rate: pixel, outputs: [{dimension: 4}]}\n", "fragment",
         "error compiling fragment shader for VynthDef brokenPixel"},
        {"brokenFrame",
         "  - {className: FrameBroken, rate: frame, outputs: [{dimension: 1}]}\n"
         "  - {className: Rgba, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 1},\n"
         "     {type: constant, dimension: 1, value: 0.0}, {type: constant, dimension: 1, value: 0.0},\n"
         "     {type: constant, dimension: 1, value: 1.0}], outputs: [{dimension: 4}]}\n",
         "compute", "error compiling compute shader for VynthDef brokenFrame."},
    };
    // A baseline, since the fixture may hold allocations of its own; what matters is that the
    // number is unchanged after each failed build.
    const size_t before = device->allocator()->liveAllocations();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case would also count the first one's lines, and the counts of 1
        // below would fail.
        log->clear();
        std::shared_ptr<const base::AbstractVynthDef> abstract = parseDefinition(fmt::format(
            "name: {}\nshape: {{name: Quad, widthEdges: 1, heightEdges: 1}}\nvgens:\n{}", c.name, c.vgens));
        // Parsing has to succeed, so the failure can only come later, in build.
        ASSERT_NE(abstract, nullptr);
        {
            // The inner block destroys the definition before the counts are taken, so they show
            // what remains after a failed build and its destructor.
            VynthDef def(device, canvas, computePool, drawPool, samplerFactory, abstract);
            EXPECT_FALSE(def.build(*compiler));
        }
        // The shader's name is the definition's prefix, an underscore and the stage, so it ends in
        // _fragmentShader or _computeShader.
        const std::string compilerLine =
            fmt::format("error compiling shader {}_{}Shader: ", abstract->prefix(), c.stage);
        EXPECT_EQ(log->count(spdlog::level::err, compilerLine), 1u);
        EXPECT_EQ(log->count(spdlog::level::err, "otAFunction"), 1u);
        EXPECT_EQ(log->count(spdlog::level::err, c.line), 1u);
        EXPECT_EQ(device->allocator()->liveAllocations(), before);
        EXPECT_EQ(samplerFactory->numberOfSamplers(), 0u);
    }
}

// 32 floats fit the device's 128 bytes of push constants; 33 fail the build
// with one error line.
TEST_F(VynthDefTest, ParametersBeyondThePushConstantLimitFailTheBuild) {
    // The counts below rest on this limit: 128 bytes divided by 4 bytes for a float is 32. On a
    // device with another limit the test stops here.
    ASSERT_EQ(device->deviceLimits().maxPushConstantsSize, 128u);
    for (int count : {32, 33}) {
        SCOPED_TRACE(count);
        log->clear();
        std::string parameters;
        // Makes a comma-separated list, {name: p0, defaultValue: 0.5}, {name: p1, defaultValue:
        // 0.5} and so on, with no comma before the first entry.
        for (int i = 0; i < count; ++i) {
            parameters += fmt::format("{}{{name: p{}, defaultValue: 0.5}}", i ? ", " : "", i);
        }
        // Red reads the last parameter, index 31 or 32, so the case that fits also shows that the
        // final float of the push constants reaches the shader.
        std::shared_ptr<VynthDef> def = buildDefinition(fmt::format(R"(
name: wide
shape: {{name: Quad, widthEdges: 1, heightEdges: 1}}
parameters: [{}]
vgens:
  - {{className: Rgba, rate: pixel, inputs: [{{type: parameter, dimension: 1, index: {}}}, {}, {}, {}],
     outputs: [{{dimension: 4}}]}}
)",
                                                                     parameters, count - 1, constant(0.0f),
                                                                     constant(0.0f), constant(1.0f)));
        if (count == 32) {
            ASSERT_NE(def, nullptr);
            std::shared_ptr<Vynth> vynth = createVynth(def);
            ASSERT_NE(vynth, nullptr);
            std::vector<Pixel> frame = renderFrame(*vynth, 0, 0.0);
            // The default of 0.5 times 255 is 127.5, expected as 128 in red; green and blue are
            // constant 0 and alpha is 1.
            EXPECT_EQ(countWrong(frame, [](uint32_t, uint32_t) { return Pixel{128, 0, 0, 255}; }), 0);
            vynth->releaseCommandBuffers();
        } else {
            // 33 floats would take 132 bytes, 4 more than the limit, so the build fails and no
            // definition comes back.
            EXPECT_EQ(def, nullptr);
            EXPECT_EQ(log->count(spdlog::level::err, ""), 1u);
            EXPECT_EQ(log->count(spdlog::level::err,
                                 "VynthDef wide has 33 parameters, more than the 32 floats of push constants the "
                                 "device allows."),
                      1u);
        }
    }
}

}  // namespace
}  // namespace vyn::comp
