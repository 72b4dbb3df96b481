#ifndef TESTS_VK_COMPILEGLSL_H_
#define TESTS_VK_COMPILEGLSL_H_

#include <shaderc/shaderc.h>

#include <string>
#include <vector>

namespace vyn::test {

// SPIR-V of the GLSL source for Vulkan 1.0, compiled with libshaderc as the
// server does; empty after a test failure naming the compiler's error.
std::vector<char> compileGlsl(const std::string& source, shaderc_shader_kind kind);

}  // namespace vyn::test

#endif  // TESTS_VK_COMPILEGLSL_H_
