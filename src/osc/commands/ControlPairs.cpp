/*
 * Sorts the pairs of a message into two lists by the type of their ID, converting each value to
 * float on the way.
 */
#include "osc/commands/ControlPairs.h"

#include "osc/Arguments.h"

#include <spdlog/spdlog.h>

namespace vyn::osc::commands {

ControlPairs ControlPairs::collect(const char* commandName, int32_t first, int32_t end, lo_arg** argv,
                                   const char* types) {
    ControlPairs pairs;
    // With first 1 and end 6 the pairs start at 1 and 3; index 5 has no partner and is left out.
    for (int32_t p = first; p + 1 < end; p += 2) {
        float value = 0.0f;
        if (types[p + 1] == 'f') {
            value = argumentFloat(argv[p + 1]);
        } else if (types[p + 1] == 'i') {
            // Integers beyond 2^24 may be rounded: 16777217 becomes 16777216.
            value = static_cast<float>(argumentInt(argv[p + 1]));
        } else {
            spdlog::warn("OSC {} got non-numeric control value, ignoring pair at index {}", commandName, p);
            continue;
        }
        if (types[p] == 's') {
            pairs.named.emplace_back(argumentString(argv[p]), value);
        } else if (types[p] == 'i') {
            pairs.indexed.emplace_back(argumentInt(argv[p]), value);
        } else {
            spdlog::warn("OSC {} got unsupported type for control ID, ignoring pair at index {}", commandName, p);
        }
    }
    return pairs;
}

}  // namespace vyn::osc::commands
