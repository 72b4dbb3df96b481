#ifndef SRC_BASE_YAMLVALUE_H_
#define SRC_BASE_YAMLVALUE_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace YAML {
class Node;
}  // namespace YAML

namespace vyn::base {

// Reads one YAML value as the type its key needs. The definition readers test
// presence and form themselves; what passes those tests may still not convert
// (a sequence where a name is expected, a word where a number is expected),
// and then these throw a std::runtime_error (yaml-cpp's conversion error or
// YamlValue::Error) whose text says where in the document the value stands.
// The readers catch it around each document.
class YamlValue {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Form tests that answer false for a key the map does not hold (yaml-cpp's
    // own tests throw on such a node).
    static bool isScalar(const YAML::Node& node);
    static bool isSequence(const YAML::Node& node);
    static bool isMap(const YAML::Node& node);

    // Only a scalar is a string: a null, a sequence or a map is refused
    // (yaml-cpp would turn a null into the word "null").
    static std::string toString(const YAML::Node& node);
    static int32_t toInt(const YAML::Node& node);
    // May be infinite or NaN (".inf", ".nan"): the callers decide.
    static float toFloat(const YAML::Node& node);
    static bool toBool(const YAML::Node& node);
};

}  // namespace vyn::base

#endif  // SRC_BASE_YAMLVALUE_H_
