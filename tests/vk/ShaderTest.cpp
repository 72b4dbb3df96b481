#include "vk/Shader.h"

#include "vk/Device.h"

#include "support/GpuTest.h"

#include <gtest/gtest.h>
#include <shaderc/shaderc.h>

#include <cstring>
#include <string>
#include <vector>

namespace vyn::vk {
namespace {

using ShaderTest = test::GpuTest;

// Compiles GLSL for Vulkan 1.0 with libshaderc, as the server does.
std::vector<char> compile(const std::string& source, shaderc_shader_kind kind) {
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_0);
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler, source.data(), source.size(), kind, "test", "main", options);
    std::vector<char> bytes;
    if (shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success) {
        const char* data = shaderc_result_get_bytes(result);
        bytes.assign(data, data + shaderc_result_get_length(result));
    } else {
        ADD_FAILURE() << shaderc_result_get_error_message(result);
    }
    shaderc_result_release(result);
    shaderc_compile_options_release(options);
    shaderc_compiler_release(compiler);
    return bytes;
}

TEST_F(ShaderTest, ModulesFromCompiledStages) {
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
        std::vector<char> spirv = compile(c.source, c.shadercKind);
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

TEST_F(ShaderTest, EntryPointIsKeptAsGiven) {
    Shader shader(Shader::Kind::kFragment, device, "vyn_main_0");
    EXPECT_EQ(shader.entryPoint(), "vyn_main_0");
}

// Refused before Vulkan sees them: nothing, and partial 32-bit words.
TEST_F(ShaderTest, RefusesEmptyAndPartialWords) {
    std::vector<char> spirv = compile("#version 450\nvoid main() {}\n", shaderc_compute_shader);
    ASSERT_FALSE(spirv.empty());
    Shader shader(Shader::Kind::kCompute, device, "main");
    EXPECT_FALSE(shader.create(nullptr, 16));
    EXPECT_FALSE(shader.create(spirv.data(), 0));
    EXPECT_EQ(log->count(spdlog::level::err, "Failed to create empty shader."), 2u);
    EXPECT_FALSE(shader.create(spirv.data(), spirv.size() - 1));
    EXPECT_EQ(log->count(spdlog::level::err, "not a whole number of 32-bit words"), 1u);
    EXPECT_EQ(shader.shaderModule(), VK_NULL_HANDLE);
}

}  // namespace
}  // namespace vyn::vk
