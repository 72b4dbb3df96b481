/*
 * Turns GLSL text into validated SPIR-V and reads names and decorations back out of such a module.
 * Compilation passes the words from shaderc to the SPIRV-Tools validator and gathers the messages
 * of both. The reader first collects names and decorations by numeric id, then joins them after
 * the walk, so their order in the module does not matter.
 */
#include "SpirvTools.h"

#include <spirv-tools/libspirv.h>

#include <cstring>
#include <memory>

namespace vyn::base::test {

namespace {

// These numbers come from the SPIR-V specification and are compared with raw module words.
constexpr uint32_t kOpName = 5;
constexpr uint32_t kOpMemberName = 6;
constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kOpMemberDecorate = 72;
constexpr uint32_t kDecorationLocation = 30;
constexpr uint32_t kDecorationBinding = 33;
constexpr uint32_t kDecorationDescriptorSet = 34;
constexpr uint32_t kDecorationOffset = 35;

// SPIR-V packs four characters into a word, lowest byte first, and ends the text with a zero byte.
// The word 0x00736F70 yields "pos". Without a terminator the text ends after count words.
std::string literalString(const uint32_t* words, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        for (int byte = 0; byte < 4; ++byte) {
            char c = static_cast<char>((words[i] >> (8 * byte)) & 0xFF);
            if (c == '\0') {
                return text;
            }
            text.push_back(c);
        }
    }
    return text;
}

}  // namespace

CompiledShader compileGlsl(const std::string& text, shaderc_shader_kind kind, const std::string& sourceName) {
    CompiledShader shader;
    // One compiler serves all calls, while the options and the result belong to a single call and
    // are released by their deleters.
    static shaderc_compiler_t compiler = shaderc_compiler_initialize();
    std::unique_ptr<shaderc_compile_options, void (*)(shaderc_compile_options_t)> options(
        shaderc_compile_options_initialize(), shaderc_compile_options_release);
    shaderc_compile_options_set_target_env(options.get(), shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_0);
    std::unique_ptr<shaderc_compilation_result, void (*)(shaderc_compilation_result_t)> result(
        shaderc_compile_into_spv(compiler, text.data(), text.size(), kind, sourceName.c_str(), "main", options.get()),
        shaderc_result_release);
    // Copied before the status check, so a failed compilation still returns its text after the
    // result is released.
    shader.messages = shaderc_result_get_error_message(result.get());
    if (shaderc_result_get_compilation_status(result.get()) != shaderc_compilation_status_success) {
        return shader;
    }
    const size_t bytes = shaderc_result_get_length(result.get());
    shader.words.resize(bytes / 4);
    std::memcpy(shader.words.data(), shaderc_result_get_bytes(result.get()), bytes);

    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_0);
    // The binary only points into shader.words, so the vector must not be resized until validation
    // is over.
    spv_const_binary_t binary = {shader.words.data(), shader.words.size()};
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t valid = spvValidate(context, &binary, &diagnostic);
    // The validator may leave this null; otherwise its text follows any compiler warnings.
    if (diagnostic != nullptr) {
        shader.messages += diagnostic->error;
        spvDiagnosticDestroy(diagnostic);
    }
    spvContextDestroy(context);
    shader.ok = valid == SPV_SUCCESS;
    return shader;
}

SpirvDecorations readDecorations(const std::vector<uint32_t>& words) {
    std::map<uint32_t, std::string> names;
    std::map<std::pair<uint32_t, uint32_t>, std::string> memberNames;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> offsets;  // struct -> member -> offset
    std::map<uint32_t, uint32_t> bindings, sets, locations;
    // The header takes five words; every instruction then starts with its
    // word count in the high half and its opcode in the low half.
    for (size_t at = 5; at < words.size();) {
        // For example, 0x00040047 is an instruction of 4 words with opcode 71, a decoration.
        const uint32_t count = words[at] >> 16;
        const uint32_t opcode = words[at] & 0xFFFF;
        // A zero count would never advance, and a count beyond the end would read outside the
        // vector. Either one stops the walk and keeps what was gathered so far.
        if (count == 0 || at + count > words.size()) {
            break;
        }
        const uint32_t* operands = &words[at + 1];
        // The count includes the instruction word and the id, leaving count - 2 words of text.
        // Member names also carry a member index, hence count - 3 there.
        if (opcode == kOpName && count >= 3) {
            names[operands[0]] = literalString(operands + 1, count - 2);
        } else if (opcode == kOpMemberName && count >= 4) {
            memberNames[{operands[0], operands[1]}] = literalString(operands + 2, count - 3);
        } else if (opcode == kOpDecorate && count >= 4) {
            if (operands[1] == kDecorationBinding) {
                bindings[operands[0]] = operands[2];
            } else if (operands[1] == kDecorationDescriptorSet) {
                sets[operands[0]] = operands[2];
            } else if (operands[1] == kDecorationLocation) {
                locations[operands[0]] = operands[2];
            }
        } else if (opcode == kOpMemberDecorate && count >= 5 && operands[2] == kDecorationOffset) {
            offsets[operands[0]][operands[1]] = operands[3];
        }
        at += count;
    }
    SpirvDecorations decorations;
    // An id without a debug name is filed under the empty string, and ids sharing a name share one
    // entry, where the highest id wins.
    for (const auto& [id, binding] : bindings) {
        decorations.bindings[names[id]] = binding;
    }
    for (const auto& [id, set] : sets) {
        decorations.descriptorSets[names[id]] = set;
    }
    for (const auto& [id, location] : locations) {
        decorations.locations[names[id]] = location;
    }
    for (const auto& [id, members] : offsets) {
        auto& list = decorations.memberOffsets[names[id]];
        // The inner map is sorted by member index, which gives the list its member order.
        for (const auto& [member, offset] : members) {
            list.emplace_back(memberNames[{id, member}], offset);
        }
    }
    return decorations;
}

}  // namespace vyn::base::test
