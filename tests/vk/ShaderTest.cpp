/*
 * Compiles small GLSL sources to SPIR-V at run time and feeds the bytes to Shader on the fixture's
 * device. One test follows a module from a null handle through create and destroy for three
 * stages, another checks the entry point name, and the last checks that bad input is turned away
 * with a logged error and no module.
 */
#include "vk/Shader.h"

#include "vk/Device.h"

#include "CompileGlsl.h"
#include "support/GpuTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vyn::vk {
namespace {

using ShaderTest = test::GpuTest;

TEST_F(ShaderTest, ModulesFromCompiledStages) {
    // Holds the stage twice, once for Shader and once for the compiler; the two must agree within
    // a row.
    struct Case {
        Shader::Kind kind;
        shaderc_shader_kind shadercKind;
        const char* source;
    };
    const Case cases[] = {
        {Shader::Kind::kVertex, shaderc_vertex_shader,
         "#version 450\nlayout(location = 0) in vec2 position;\n"
         "void main() { gl_Position = vec4(position, 0.0, 1.0); }\n"},
        {Shader::Kind::kFragment, shaderc_fragment_shader,
         "#version 450\nlayout(location = 0) out vec4 color;\nvoid main() { color = vec4(1.0, 0.5, 0.0, 1.0); }\n"},
        {Shader::Kind::kCompute, shaderc_compute_shader,
         "#version 450\nlayout(std430, binding = 0) buffer Out { float value; } result;\n"
         "void main() { result.value = 1.0f; }\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        std::vector<char> spirv = test::compileGlsl(c.source, c.shadercKind);
        // Stops here if compilation gave nothing, since the later steps need real bytes.
        ASSERT_FALSE(spirv.empty());
        Shader shader(c.kind, device, "main");
        EXPECT_EQ(shader.shaderModule(), VK_NULL_HANDLE);
        ASSERT_TRUE(shader.create(spirv.data(), spirv.size()));
        EXPECT_NE(shader.shaderModule(), VK_NULL_HANDLE);
        EXPECT_EQ(shader.kind(), c.kind);
        EXPECT_EQ(shader.entryPoint(), "main");
        // The module was made from a copy: the caller's bytes may go.
        std::memset(spirv.data(), 0, spirv.size());
        shader.destroy();
        EXPECT_EQ(shader.shaderModule(), VK_NULL_HANDLE);
        shader.destroy();
    }
}

// The name is readable without create() having been called.
TEST_F(ShaderTest, EntryPointIsKeptAsGiven) {
    Shader shader(Shader::Kind::kFragment, device, "vyn_main_0");
    EXPECT_EQ(shader.entryPoint(), "vyn_main_0");
}

// Refused before Vulkan sees them: nothing, and partial 32-bit words.
TEST_F(ShaderTest, RefusesEmptyAndPartialWords) {
    std::vector<char> spirv = test::compileGlsl("#version 450\nvoid main() {}\n", shaderc_compute_shader);
    ASSERT_FALSE(spirv.empty());
    Shader shader(Shader::Kind::kCompute, device, "main");
    // Two ways of being empty: a null pointer with a nonzero size, and a valid pointer with size
    // zero. Both log the same line, hence the count of two.
    EXPECT_FALSE(shader.create(nullptr, 16));
    EXPECT_FALSE(shader.create(spirv.data(), 0));
    EXPECT_EQ(log->count(spdlog::level::err, "Failed to create empty shader."), 2u);
    // SPIR-V is made of 4-byte words, so dropping one byte from whole words leaves a remainder of
    // three.
    EXPECT_FALSE(shader.create(spirv.data(), spirv.size() - 1));
    EXPECT_EQ(log->count(spdlog::level::err, "not a whole number of 32-bit words"), 1u);
    // The same object took all three refusals, and none may leave a module behind.
    EXPECT_EQ(shader.shaderModule(), VK_NULL_HANDLE);
}

}  // namespace
}  // namespace vyn::vk
