/*
 * Brings up Vulkan for the benchmarks in dependency order: an instance, then a device picked from
 * those it lists, stopping at the first step that fails.
 */
#include "BenchGpu.h"

#include "vk/Device.h"
#include "vk/DeviceChooser.h"
#include "vk/Instance.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace vyn::bench {

void silenceLogging() {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

bool BenchGpu::create(bool preferLavapipe) {
    instance = std::make_shared<vk::Instance>(false);
    if (!instance->create()) {
        return false;
    }
    vk::DeviceChooser chooser(instance);
    chooser.enumerateAllDevices();
    if (chooser.devices().empty()) {
        return false;
    }
    const vk::DeviceInfo* chosen = &chooser.devices().front();
    for (const vk::DeviceInfo& info : chooser.devices()) {
        if (preferLavapipe && info.name().rfind("llvmpipe", 0) == 0) {
            chosen = &info;
            break;
        }
    }
    // The member is set before the device's own create() runs, so it can be non-null after a
    // failure: go by the returned bool.
    device = std::make_shared<vk::Device>(instance, *chosen);
    return device->create(false);
}

}  // namespace vyn::bench
