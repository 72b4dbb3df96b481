#ifndef TESTS_BASE_SPIRVTOOLS_H_
#define TESTS_BASE_SPIRVTOOLS_H_

#include <shaderc/shaderc.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vyn::base::test {

// The outcome of compiling one GLSL text to SPIR-V.
struct CompiledShader {
    bool ok = false;
    std::string messages;  // compiler errors and warnings, or the validator's verdict
    std::vector<uint32_t> words;
};

// Compiles like the renderer does (target environment Vulkan 1.0, entry point
// "main", no other option), then runs the SPIR-V validator for Vulkan 1.0 on
// the result; ok only when both succeed.
CompiledShader compileGlsl(const std::string& text, shaderc_shader_kind kind, const std::string& sourceName);

// The decorations a descriptor layout and a vertex input description must
// agree with, keyed by the names the SPIR-V module carries.
struct SpirvDecorations {
    std::map<std::string, uint32_t> bindings;        // variable -> Binding
    std::map<std::string, uint32_t> descriptorSets;  // variable -> DescriptorSet
    std::map<std::string, uint32_t> locations;       // variable -> Location
    // block type name -> (member name, Offset) in member order
    std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> memberOffsets;
};

// Walks the module's debug names and decorations.
SpirvDecorations readDecorations(const std::vector<uint32_t>& words);

}  // namespace vyn::base::test

#endif  // TESTS_BASE_SPIRVTOOLS_H_
