/*
 * Feeds short GLSL strings to a ShaderCompiler on the fixture's device and checks the two things a
 * caller gets back: the returned shader, null on an error, and the lines written to the fixture's
 * log. The source name passed to compile turns up in those lines, so the tests find their own
 * messages by it.
 */
#include "comp/ShaderCompiler.h"

#include "vk/Shader.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>

namespace vyn::comp {
namespace {

using ShaderCompilerTest = test::GpuTest;

// The handle is made on first use and again after a release; each kind
// compiles into a module of that kind with its entry point.
TEST_F(ShaderCompilerTest, CompilesEveryKindWithAHandleMadeOnFirstUse) {
    ShaderCompiler compiler;
    struct Case {
        vk::Shader::Kind kind;
        const char* source;
    };
    const Case cases[] = {
        {vk::Shader::Kind::kVertex, "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n"},
        {vk::Shader::Kind::kFragment,
         "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n"},
        {vk::Shader::Kind::kCompute, "#version 450\nvoid main() {}\n"},
    };
    for (const Case& c : cases) {
        // The three passes share the name "unit", so the success line is counted once, after the
        // loop, and must appear three times.
        std::unique_ptr<vk::Shader> shader = compiler.compile(device, c.source, "unit", "main", c.kind);
        ASSERT_NE(shader, nullptr);
        EXPECT_EQ(shader->kind(), c.kind);
        EXPECT_EQ(shader->entryPoint(), "main");
        EXPECT_NE(shader->shaderModule(), VK_NULL_HANDLE);
        // Dropping the handle here makes the next pass start without one. The shader is still
        // alive at this point and is destroyed only at the end of the pass.
        compiler.releaseCompiler();
    }
    EXPECT_EQ(log->count(spdlog::level::info, "successfully compiled shader source unit."), 3u);
    // The last pass released the handle, so the first call has to make one and the second finds it
    // in place; both report success.
    EXPECT_TRUE(compiler.loadCompiler());
    EXPECT_TRUE(compiler.loadCompiler());
}

// The kind decides the stage: a fragment-only built-in fails as a vertex
// shader.
TEST_F(ShaderCompilerTest, ReportsErrorsWithShadercsText) {
    ShaderCompiler compiler;
    std::unique_ptr<vk::Shader> shader = compiler.compile(
        device, "#version 450\nvoid main() { vec4 p = gl_FragCoord; }\n", "wrongStage", "main",
        vk::Shader::Kind::kVertex);
    EXPECT_EQ(shader, nullptr);
    EXPECT_EQ(log->count(spdlog::level::err, "error compiling shader wrongStage: wrongStage:2:"), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "gl_FragCoord"), 1u);
}

TEST_F(ShaderCompilerTest, WarningsStillYieldAShader) {
    ShaderCompiler compiler;
    // An unknown extension with the behaviour "warn" only draws a warning in GLSL; with "require"
    // it would be an error and no shader would come back.
    std::unique_ptr<vk::Shader> shader =
        compiler.compile(device, "#version 450\n#extension GL_NOT_AN_EXTENSION : warn\nvoid main() {}\n", "warned",
                         "main", vk::Shader::Kind::kCompute);
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(log->count(spdlog::level::warn, "shaderc compiled but returned some warnings for source warned: "), 1u);
    EXPECT_EQ(log->count(spdlog::level::warn, "GL_NOT_AN_EXTENSION"), 1u);
    // The warning line takes the place of the success line, so a compile with warnings is not
    // reported twice.
    EXPECT_FALSE(log->contains("successfully compiled shader source warned."));
}

}  // namespace
}  // namespace vyn::comp
