/*
 * Collects the physical devices of an instance that pass DeviceInfo::build and picks the one with
 * the lowest type rank. enumerateAllDevices fills the device list and hands the matching ranks to
 * bestOf, whose answer is an index into that list. listText formats the list as it stands, so it
 * reports 0 devices until enumeration has run.
 */
#include "vk/DeviceChooser.h"

#include "vk/Instance.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vyn::vk {

DeviceChooser::DeviceChooser(std::shared_ptr<Instance> instance) : instance(std::move(instance)) {}

int32_t DeviceChooser::bestOf(const std::vector<int32_t>& ranks) {
    // Worse than every real rank; among equal ranks the first one stays best.
    int32_t bestRank = 4;
    int32_t best = -1;
    for (size_t i = 0; i < ranks.size(); ++i) {
        if (ranks[i] < bestRank) {
            bestRank = ranks[i];
            best = static_cast<int32_t>(i);
        }
    }
    return best;
}

void DeviceChooser::enumerateAllDevices() {
    deviceList.clear();
    bestIndex = -1;
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance->instance(), &count, nullptr);
    if (count == 0) {
        spdlog::error("no Vulkan devices found.");
        return;
    }
    std::vector<VkPhysicalDevice> physicalDevices(count);
    vkEnumeratePhysicalDevices(instance->instance(), &count, physicalDevices.data());
    // The second call writes back how many handles it filled, so a smaller count drops the
    // unfilled null handles.
    physicalDevices.resize(count);

    std::vector<int32_t> ranks;
    for (VkPhysicalDevice physicalDevice : physicalDevices) {
        DeviceInfo info(instance, physicalDevice);
        if (!info.build()) {
            continue;
        }
        // Rank and device are pushed together and only after build succeeds, which keeps bestIndex
        // valid for deviceList: if the first of three devices is skipped, the second one gets
        // index 0 in both.
        ranks.push_back(info.typeRank());
        deviceList.push_back(info);
    }
    bestIndex = bestOf(ranks);
}

std::string DeviceChooser::listText() const {
    std::string text = fmt::format("found {} Vulkan devices:\n", deviceList.size());
    for (const DeviceInfo& info : deviceList) {
        text += fmt::format("  name: {}, type: {}, vendorID: {:x}, deviceID: {:x}\n", info.name(), info.typeName(),
                            info.vendorID(), info.deviceID());
    }
    return text;
}

}  // namespace vyn::vk
