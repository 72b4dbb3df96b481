/*
 * Thin wrappers over yaml-cpp: form tests and the string reader check definedness first, while the
 * number and bool readers leave every refusal to yaml-cpp's own exceptions.
 */
#include "base/YamlValue.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace vyn::base {

namespace {

// yaml-cpp's marks count from 0; people count lines from 1.
std::string where(const YAML::Node& node) {
    // Tested first because Mark() itself throws on the node of an absent key.
    if (!node.IsDefined()) {
        return "in a missing value";
    }
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) {
        return "in a missing value";
    }
    return fmt::format("at line {}, column {}", mark.line + 1, mark.column + 1);
}

}  // namespace

bool YamlValue::isScalar(const YAML::Node& node) { return node.IsDefined() && node.IsScalar(); }

bool YamlValue::isSequence(const YAML::Node& node) { return node.IsDefined() && node.IsSequence(); }

bool YamlValue::isMap(const YAML::Node& node) { return node.IsDefined() && node.IsMap(); }

std::string YamlValue::toString(const YAML::Node& node) {
    if (!isScalar(node)) {
        throw Error(fmt::format("expected a scalar {}", where(node)));
    }
    return node.Scalar();
}

// Text such as "2.5" throws here instead of being truncated.
int32_t YamlValue::toInt(const YAML::Node& node) { return node.as<int32_t>(); }

float YamlValue::toFloat(const YAML::Node& node) { return node.as<float>(); }

bool YamlValue::toBool(const YAML::Node& node) { return node.as<bool>(); }

}  // namespace vyn::base
