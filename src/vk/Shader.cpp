#include "vk/Shader.h"

#include "vk/Device.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace vyn::vk {

Shader::Shader(Kind kind, std::shared_ptr<Device> device, std::string entryPoint)
    : shaderKind(kind), device(std::move(device)), entry(std::move(entryPoint)) {}

Shader::~Shader() { destroy(); }

bool Shader::create(const void* bytes, uint64_t count) {
    if (!bytes || count == 0) {
        spdlog::error("Failed to create empty shader.");
        return false;
    }
    // SPIR-V is a sequence of 32-bit words; a partial word would be read past.
    if (count % 4 != 0) {
        spdlog::error("Shader refused SPIR-V of {} bytes: not a whole number of 32-bit words.", count);
        return false;
    }
    // Runs only after the checks, so refused input leaves an earlier module in place.
    destroy();
    // 20 bytes give 5 words; the copy also gives pCode its 32-bit alignment, whatever the
    // alignment of the input.
    spirv.assign(count / 4, 0);
    std::memcpy(spirv.data(), bytes, count);

    VkShaderModuleCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = count;
    info.pCode = spirv.data();
    if (vkCreateShaderModule(device->device(), &info, nullptr, &module) != VK_SUCCESS) {
        module = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

void Shader::destroy() {
    if (module != VK_NULL_HANDLE) {
        // A module outliving its device died with it.
        if (device->device() != VK_NULL_HANDLE) {
            vkDestroyShaderModule(device->device(), module, nullptr);
        }
        module = VK_NULL_HANDLE;
    }
}

}  // namespace vyn::vk
