/*
 * Compiles shader source to SPIR-V with shaderc and wraps the bytes in a vk::Shader. compile
 * fetches the shared handle, then makes its own options and result, so concurrent calls share
 * nothing but the handle. The mutex is held just while the handle is made, fetched or released,
 * not during a compilation.
 */
#include "comp/ShaderCompiler.h"

#include <shaderc/shaderc.h>
#include <spdlog/spdlog.h>

namespace vyn::comp {

namespace {

shaderc_shader_kind shadercKind(vk::Shader::Kind kind) {
    switch (kind) {
    case vk::Shader::Kind::kVertex:
        return shaderc_vertex_shader;
    case vk::Shader::Kind::kFragment:
        return shaderc_fragment_shader;
    case vk::Shader::Kind::kCompute:
        return shaderc_compute_shader;
    }
    // Reached only by a value outside the enumerators; it gives the function a return on every
    // path.
    return shaderc_vertex_shader;
}

}  // namespace

ShaderCompiler::~ShaderCompiler() { releaseCompiler(); }

bool ShaderCompiler::loadCompiler() { return handle() != nullptr; }

// The lock does not protect a compile that already holds the raw pointer. Nulling the member makes
// a second call, such as the destructor's, do nothing.
void ShaderCompiler::releaseCompiler() {
    std::lock_guard<std::mutex> lock(compilerMutex);
    if (compiler) {
        shaderc_compiler_release(compiler);
        compiler = nullptr;
    }
}

// Test and creation share one lock, so two first callers cannot each make a compiler. If
// initialization fails the member stays null and the next call tries again.
shaderc_compiler* ShaderCompiler::handle() {
    std::lock_guard<std::mutex> lock(compilerMutex);
    if (!compiler) {
        compiler = shaderc_compiler_initialize();
    }
    return compiler;
}

std::unique_ptr<vk::Shader> ShaderCompiler::compile(std::shared_ptr<vk::Device> device, const std::string& source,
                                                    const std::string& name, const std::string& entryPoint,
                                                    vk::Shader::Kind kind) {
    shaderc_compiler_t compilerHandle = handle();
    if (!compilerHandle) {
        return nullptr;
    }
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    if (!options) {
        return nullptr;
    }
    shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_0);

    shaderc_compilation_result_t result = shaderc_compile_into_spv(
        compilerHandle, source.data(), source.size(), shadercKind(kind), name.c_str(), entryPoint.c_str(), options);
    std::unique_ptr<vk::Shader> shader;
    if (!result) {
        // shaderc could not even allocate its result.
        spdlog::error("error compiling shader {}: no compilation result.", name);
        shaderc_compile_options_release(options);
        return nullptr;
    }
    // A non-null result can still carry a failed compilation; its message belongs to the result
    // and is logged before the release below.
    if (shaderc_result_get_compilation_status(result) != shaderc_compilation_status_success) {
        spdlog::error("error compiling shader {}: {}", name, shaderc_result_get_error_message(result));
    } else {
        shader = std::make_unique<vk::Shader>(kind, std::move(device), entryPoint);
        // The bytes are owned by the result, so the module is created from them while the result
        // is still alive. The length is in bytes, not 32-bit words.
        if (!shader->create(shaderc_result_get_bytes(result), shaderc_result_get_length(result))) {
            spdlog::error("error creating shader from compiled source {}.", name);
            // Leaves null to return, while control still reaches the two releases at the end.
            shader.reset();
        } else if (shaderc_result_get_num_warnings(result) > 0) {
            spdlog::warn("shaderc compiled but returned some warnings for source {}: {}.", name,
                         shaderc_result_get_error_message(result));
        } else {
            spdlog::info("successfully compiled shader source {}.", name);
        }
    }
    shaderc_result_release(result);
    shaderc_compile_options_release(options);
    return shader;
}

}  // namespace vyn::comp
