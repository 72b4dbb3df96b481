/*
 * Turns GLSL text into SPIR-V bytes for the tests, with a shaderc compiler, options and result
 * that live only for one call. A compile error is a non-fatal test failure, so the calling test
 * runs on with an empty vector.
 */
#include "CompileGlsl.h"

#include <gtest/gtest.h>

namespace vyn::test {

std::vector<char> compileGlsl(const std::string& source, shaderc_shader_kind kind) {
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_0);
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler, source.data(), source.size(), kind, "test", "main", options);
    std::vector<char> bytes;
    if (shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success) {
        const char* data = shaderc_result_get_bytes(result);
        // The bytes belong to the result, so they are copied out before it is released.
        bytes.assign(data, data + shaderc_result_get_length(result));
    } else {
        ADD_FAILURE() << shaderc_result_get_error_message(result);
    }
    shaderc_result_release(result);
    shaderc_compile_options_release(options);
    shaderc_compiler_release(compiler);
    return bytes;
}

}  // namespace vyn::test
