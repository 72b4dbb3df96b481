#ifndef SRC_COMP_SHADERCOMPILER_H_
#define SRC_COMP_SHADERCOMPILER_H_

#include "vk/Shader.h"

#include <memory>
#include <mutex>
#include <string>

struct shaderc_compiler;

namespace vyn::vk {
class Device;
}  // namespace vyn::vk

namespace vyn::comp {

// Turns generated GLSL into shader modules through shaderc: one compiler
// handle, made on first use, and per compilation the options with the target
// environment Vulkan 1.0 and nothing else. The compositor owns the only one.
//
// compile runs on job-runner workers, several at once on the one handle
// (shaderc allows concurrent compiles on a compiler); the handle itself is
// made and released under a lock. loadCompiler: main thread at start-up;
// releaseCompiler: only when no compile runs.
class ShaderCompiler {
public:
    ShaderCompiler() = default;
    ~ShaderCompiler();
    ShaderCompiler(const ShaderCompiler&) = delete;
    ShaderCompiler& operator=(const ShaderCompiler&) = delete;

    // Makes the handle when there is none; true when one exists afterwards.
    bool loadCompiler();
    // Releases the handle; a later compile makes a new one.
    void releaseCompiler();

    // The source compiled into a created shader of the kind, named name in
    // shaderc's messages; null after an error line (shaderc's text for a
    // failed compile), or silently when no handle or options can be made.
    std::unique_ptr<vk::Shader> compile(std::shared_ptr<vk::Device> device, const std::string& source,
                                        const std::string& name, const std::string& entryPoint,
                                        vk::Shader::Kind kind);

private:
    // The handle, made when first needed.
    shaderc_compiler* handle();

    // Guards compiler (not the compiles that use it).
    std::mutex compilerMutex;
    shaderc_compiler* compiler = nullptr;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_SHADERCOMPILER_H_
