#ifndef SRC_OSC_COMMANDS_CONTROLPAIRS_H_
#define SRC_OSC_COMMANDS_CONTROLPAIRS_H_

#include "comp/Compositor.h"

#include <lo/lo.h>

#include <cstdint>

namespace vyn::osc::commands {

// The parameter pairs of s_new and n_set: from argument first up to end (the
// caller has already dropped an incomplete last pair), each pair a control ID
// (s name or i index) and a value (f, or i converted to float). A pair whose
// value is not numeric, or whose ID is neither a name nor an index, is skipped
// with a warning that names commandName and the pair's index. Pairs keep their
// message order; duplicates are kept.
struct ControlPairs {
    comp::Compositor::NamedParameters named;
    comp::Compositor::IndexedParameters indexed;

    static ControlPairs collect(const char* commandName, int32_t first, int32_t end, lo_arg** argv,
                                const char* types);
};

}  // namespace vyn::osc::commands

#endif  // SRC_OSC_COMMANDS_CONTROLPAIRS_H_
