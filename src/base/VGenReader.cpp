/*
 * Parses one template definition key by key and gives it up at the first fault that rules it out.
 * The read method wraps readChecked, which does the work, and turns a std::exception thrown on the
 * way into an error line and null. The two share the name string: readChecked fills it as soon as
 * it is known, so that the handler can name the template. Input and output names are read before
 * the dimension variants, as their counts decide how long each row must be.
 */
#include "base/VGenReader.h"

#include "base/AbstractVGen.h"
#include "base/Rate.h"
#include "base/YamlValue.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace vyn::base {

namespace {

// Gives the rate's bit, or 0 for an unknown word; the caller depends on no rate having the value
// 0.
int32_t rateNamed(const std::string& word) {
    if (word == "frame") {
        return static_cast<int32_t>(Rate::kFrame);
    }
    if (word == "shape") {
        return static_cast<int32_t>(Rate::kShape);
    }
    if (word == "pixel") {
        return static_cast<int32_t>(Rate::kPixel);
    }
    return 0;
}

// One row of a dimension variant: a scalar repeats its integer once per name,
// a sequence gives its integers in order. False for any other form.
bool readDimensionRow(const YAML::Node& node, size_t names, std::vector<int>& row) {
    if (YamlValue::isScalar(node)) {
        // With three names, the scalar 2 gives {2, 2, 2}; with no names it gives an empty row.
        row.assign(names, YamlValue::toInt(node));
        return true;
    }
    if (YamlValue::isSequence(node)) {
        row.clear();
        row.reserve(node.size());
        // The length is not compared with names here; readChecked does that for the rows once the
        // list has been read.
        for (const YAML::Node& element : node) {
            row.push_back(YamlValue::toInt(element));
        }
        return true;
    }
    return false;
}

std::shared_ptr<AbstractVGen> readChecked(const YAML::Node& document, std::string& name) {
    if (!YamlValue::isMap(document)) {
        spdlog::error("Top-level abstract VGen yaml node is not a map.");
        return nullptr;
    }

    const YAML::Node nameNode = document["name"];
    if (!YamlValue::isScalar(nameNode)) {
        spdlog::error("VGen name tag either absent or not a scalar.");
        return nullptr;
    }
    name = YamlValue::toString(nameNode);

    const YAML::Node ratesNode = document["rates"];
    if (!YamlValue::isSequence(ratesNode)) {
        spdlog::error("VGen rates tag either absent or not a list.");
        return nullptr;
    }
    // Stays 0 for an empty list, which the check after the loop then refuses.
    int32_t rates = 0;
    for (const YAML::Node& element : ratesNode) {
        const std::string word = YamlValue::toString(element);
        const int32_t rate = rateNamed(word);
        if (rate == 0) {
            spdlog::error("VGen {} has unsupported rate tag {}.", name, word);
            // Drops the rates gathered so far, so that one unknown word refuses the template
            // instead of leaving it with part of its rates.
            rates = 0;
            break;
        }
        rates |= rate;
    }
    if (rates == 0) {
        spdlog::error("VGen {} has problem with rate configuration.", name);
        return nullptr;
    }

    const YAML::Node samplerNode = document["sampler"];
    // An absent or non-scalar key means an ordinary, non-sampler template.
    const bool isSampler = YamlValue::isScalar(samplerNode) && YamlValue::toBool(samplerNode);

    const YAML::Node outputsNode = document["outputs"];
    if (!YamlValue::isSequence(outputsNode)) {
        spdlog::error("VGen {} output tag either absent or not a sequence.", name);
        return nullptr;
    }
    std::vector<std::string> outputs;
    for (const YAML::Node& element : outputsNode) {
        outputs.push_back(YamlValue::toString(element));
    }
    if (outputs.empty()) {
        spdlog::error("VGen {} has no outputs.", name);
        return nullptr;
    }

    const YAML::Node shaderNode = document["shader"];
    if (!YamlValue::isScalar(shaderNode)) {
        spdlog::error("VGen {} shader tag absent or not a scalar.", name);
        return nullptr;
    }
    std::string shader = YamlValue::toString(shaderNode);

    // Inputs are optional: without a sequence the list stays empty, and each variant's input row
    // must then be empty too.
    std::vector<std::string> inputs;
    const YAML::Node inputsNode = document["inputs"];
    if (YamlValue::isSequence(inputsNode)) {
        for (const YAML::Node& element : inputsNode) {
            inputs.push_back(YamlValue::toString(element));
        }
    }

    const YAML::Node dimensionsNode = document["dimensions"];
    if (!YamlValue::isSequence(dimensionsNode)) {
        spdlog::error("VGen {} dimensions tag absent or not a sequence.", name);
        return nullptr;
    }
    // A faulty element ends the list: the variants read before it stand, and
    // the checks below decide whether they make a template.
    std::vector<std::vector<int>> inputDimensions;
    std::vector<std::vector<int>> outputDimensions;
    for (const YAML::Node& element : dimensionsNode) {
        if (!YamlValue::isMap(element)) {
            spdlog::error("VGen {} has dimensions list element that is not a map.", name);
            break;
        }
        std::vector<int> inputRow;
        const YAML::Node inputRowNode = element["inputs"];
        // A missing inputs key is accepted and leaves the row empty, which passes the length check
        // below only when the template has no inputs.
        if (inputRowNode && !readDimensionRow(inputRowNode, inputs.size(), inputRow)) {
            spdlog::error("VGen {} has malformed inputs tag inside of dimension list.", name);
            break;
        }
        // Stored before the outputs are looked at, so an element that fails there leaves
        // inputDimensions one longer than outputDimensions. If the third element lacks outputs,
        // the counts are 3 and 2 and the template is refused; if it is not a map, they are 2 and 2
        // and the first two variants stand.
        inputDimensions.push_back(std::move(inputRow));

        const YAML::Node outputRowNode = element["outputs"];
        if (!outputRowNode) {
            spdlog::error("VGen {} missing output tag inside of dimension list.", name);
            break;
        }
        std::vector<int> outputRow;
        if (!readDimensionRow(outputRowNode, outputs.size(), outputRow)) {
            spdlog::error("VGen {} has malformed outputs tag inside of dimension list.", name);
            break;
        }
        outputDimensions.push_back(std::move(outputRow));
    }
    if (inputDimensions.size() != outputDimensions.size() || outputDimensions.empty()) {
        spdlog::error("VGen {} has mismatched or empty dimensions lists.", name);
        return nullptr;
    }
    // The check above has made both lists equally long, so one index serves both.
    for (size_t i = 0; i < outputDimensions.size(); ++i) {
        if (outputDimensions[i].size() != outputs.size()) {
            spdlog::error("VGen {} has output dimensions list of unequal size to the number of outputs.", name);
            return nullptr;
        }
        if (inputDimensions[i].size() != inputs.size()) {
            spdlog::error("VGen {} has input dimensions list of unequal size to the number of inputs.", name);
            return nullptr;
        }
    }

    // name is copied, not moved, because the message below and the caller's handler still use it.
    auto abstractVGen = std::make_shared<AbstractVGen>(name, rates, isSampler, std::move(inputs), std::move(outputs),
        std::move(inputDimensions), std::move(outputDimensions), std::move(shader));
    if (!abstractVGen->prepareTemplate()) {
        spdlog::error("VGen {} failed template preparation.", name);
        return nullptr;
    }
    return abstractVGen;
}

}  // namespace

std::shared_ptr<AbstractVGen> VGenReader::read(const YAML::Node& document) {
    // Appears in the message when the exception comes before the name has been read.
    std::string name = "(unnamed)";
    try {
        return readChecked(document, name);
    } catch (const std::exception& exception) {
        // A value of the wrong type (yaml-cpp's conversion or subscript
        // errors, YamlValue::Error), or running out of memory on a huge one.
        spdlog::error("VGen {} has a value that cannot be read: {}", name, exception.what());
        return nullptr;
    }
}

}  // namespace vyn::base
