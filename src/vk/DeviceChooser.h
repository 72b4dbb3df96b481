#ifndef SRC_VK_DEVICECHOOSER_H_
#define SRC_VK_DEVICECHOOSER_H_

#include "vk/DeviceInfo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyn::vk {

class Instance;

// The usable physical devices of the instance (those with a graphics and a
// compute queue family), in enumeration order, and the best-ranked among
// them. Main thread, during start-up.
class DeviceChooser {
public:
    explicit DeviceChooser(std::shared_ptr<Instance> instance);

    // Fills the list and the best index; an empty list means nothing usable.
    // Called once; a second call starts the list and the best index afresh.
    void enumerateAllDevices();

    const std::vector<DeviceInfo>& devices() const { return deviceList; }
    int32_t bestDeviceIndex() const { return bestIndex; }

    // "found {} Vulkan devices:\n" and one "  name: {}, type: {}, vendorID: {:x},
    // deviceID: {:x}\n" line per device, for printing or logging by main.
    std::string listText() const;

    // The index of the first entry of the lowest rank, -1 for no entries.
    static int32_t bestOf(const std::vector<int32_t>& ranks);

private:
    // Shared with every DeviceInfo it makes and with main.
    std::shared_ptr<Instance> instance;
    std::vector<DeviceInfo> deviceList;
    int32_t bestIndex = -1;
};

}  // namespace vyn::vk

#endif  // SRC_VK_DEVICECHOOSER_H_
