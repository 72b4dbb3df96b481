#ifndef SRC_BASE_PARAMETER_H_
#define SRC_BASE_PARAMETER_H_

#include <string>
#include <utility>

namespace vyn::base {

// A VynthDef parameter. Its index is its position in the definition's
// parameter list; inputs and images given by parameter refer to that index,
// and the renderer passes it as the float push constant at 4 x index.
class Parameter {
public:
    Parameter(std::string name, float defaultValue) : name_(std::move(name)), defaultValue_(defaultValue) {}

    const std::string& name() const { return name_; }
    // The value a new Vynth starts with.
    float defaultValue() const { return defaultValue_; }

private:
    std::string name_;
    float defaultValue_;
};

}  // namespace vyn::base

#endif  // SRC_BASE_PARAMETER_H_
