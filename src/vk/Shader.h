#ifndef SRC_VK_SHADER_H_
#define SRC_VK_SHADER_H_

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyn::vk {

class Device;

// One SPIR-V module of one stage with the name of its entry point. Made by
// the shader compiler on a job worker; read-only afterwards, from any thread.
class Shader {
public:
    enum class Kind : int32_t {
        kCompute = 0,
        kVertex = 1,
        kFragment = 2,
    };

    Shader(Kind kind, std::shared_ptr<Device> device, std::string entryPoint);
    ~Shader();
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;

    // Copies the SPIR-V and makes the module. Refuses (error line, false) a
    // null or empty input and a byte count that is not whole 32-bit words;
    // a failing module is false without a line (the compiler logs its own).
    bool create(const void* bytes, uint64_t count);

    // Destroys the module; safe to call twice, and after Device::destroy,
    // when it only forgets it.
    void destroy();

    VkShaderModule shaderModule() const { return module; }
    const std::string& entryPoint() const { return entry; }
    Kind kind() const { return shaderKind; }

private:
    Kind shaderKind;
    std::shared_ptr<Device> device;
    std::string entry;
    std::vector<uint32_t> spirv;
    VkShaderModule module = VK_NULL_HANDLE;
};

}  // namespace vyn::vk

#endif  // SRC_VK_SHADER_H_
