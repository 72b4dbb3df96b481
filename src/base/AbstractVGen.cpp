#include "base/AbstractVGen.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace vyn::base {

namespace {

// The trailing space separates the word from the output name appended right after it. A dimension
// outside 1 to 4 gives nullptr, which parameterize turns into a failure.
const char* typeWordForDimension(int dimension) {
    switch (dimension) {
    case 1:
        return "float ";
    case 2:
        return "vec2 ";
    case 3:
        return "vec3 ";
    case 4:
        return "vec4 ";
    default:
        return nullptr;
    }
}

// ASCII letters, digits and underscore; any other byte, including every byte
// of a multi-byte character, ends a name.
bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

AbstractVGen::AbstractVGen(std::string name, int32_t rates, bool isSampler, std::vector<std::string> inputs,
    std::vector<std::string> outputs, std::vector<std::vector<int>> inputDimensions,
    std::vector<std::vector<int>> outputDimensions, std::string shader)
    : name_(std::move(name)),
      rates_(rates),
      isSampler_(isSampler),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      inputDimensions_(std::move(inputDimensions)),
      outputDimensions_(std::move(outputDimensions)),
      shader_(std::move(shader)) {}

bool AbstractVGen::prepareTemplate() {
    using Kind = TemplateParameter::Kind;
    std::unordered_map<std::string, std::pair<Kind, int32_t>> names;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const std::string& input = inputs_[i];
        if (names.count(input)) {
            spdlog::error("VGen {} has a duplicate parameter name {}", name_, input);
            return false;
        }
        if (getIntrinsicNamed(input) != Intrinsic::kNotFound) {
            spdlog::error("VGen {} has reserved intrinsic name {} as input", name_, input);
            return false;
        }
        names.emplace(input, std::make_pair(Kind::kInput, static_cast<int32_t>(i)));
    }
    for (size_t i = 0; i < outputs_.size(); ++i) {
        const std::string& output = outputs_[i];
        if (names.count(output)) {
            spdlog::error("VGen {} has a duplicate parameter name {}", name_, output);
            return false;
        }
        if (getIntrinsicNamed(output) != Intrinsic::kNotFound) {
            spdlog::error("VGen {} has reserved intrinsic name {} as output", name_, output);
            return false;
        }
        names.emplace(output, std::make_pair(Kind::kOutput, static_cast<int32_t>(i)));
    }

    // An occurrence is one at-sign and the longest run of word characters
    // after it, taken left to right without overlap: "@@time" is a literal
    // at-sign followed by the time intrinsic, and an at-sign with no word
    // character after it is plain text. One pass with no recursion, so a
    // name of any length costs only its length.
    std::vector<TemplateParameter> found;
    std::unordered_set<Intrinsic> usedIntrinsics;
    bool outputAppeared = false;
    size_t offset = shader_.find('@');
    while (offset != std::string::npos) {
        size_t end = offset + 1;
        while (end < shader_.size() && isWordCharacter(shader_[end])) {
            ++end;
        }
        if (end == offset + 1) {
            offset = shader_.find('@', end);
            continue;
        }
        const size_t length = end - offset;
        const std::string parameterName = shader_.substr(offset + 1, length - 1);
        auto named = names.find(parameterName);
        if (named != names.end()) {
            found.push_back({offset, length, named->second.first, named->second.second});
            outputAppeared |= named->second.first == Kind::kOutput;
        } else {
            const Intrinsic intrinsic = getIntrinsicNamed(parameterName);
            if (intrinsic == Intrinsic::kNotFound) {
                spdlog::error("VGen {} parsed unidentified parameter @{} at position {} in shader '{}'", name_,
                    parameterName, offset, shader_);
                return false;
            }
            found.push_back({offset, length, Kind::kIntrinsic, static_cast<int32_t>(intrinsic)});
            usedIntrinsics.insert(intrinsic);
        }
        offset = shader_.find('@', end);
    }
    if (!outputAppeared) {
        spdlog::error("VGen {}: some out parameter must appear at least once in shader '{}'", name_, shader_);
        return false;
    }
    parameters_ = std::move(found);
    intrinsics_ = std::move(usedIntrinsics);
    valid_ = true;
    return true;
}

// With input "a", output "b" of dimension 1 and nothing declared before, "@out = @in * 2.0;"
// becomes "float b = a * 2.0;". All working state is local and the template is only read, which is
// what lets several threads share it.
std::string AbstractVGen::parameterize(const std::vector<std::string>& inputs,
    const std::unordered_map<Intrinsic, std::string>& intrinsics, const std::vector<std::string>& outputNames,
    const std::vector<int>& outputDimensions, const std::unordered_set<std::string>& alreadyDeclared) const {
    if (!valid_) {
        spdlog::error("VGen {} parameterized but invalid.", name_);
        return std::string();
    }
    if (inputs.size() != inputs_.size() || outputNames.size() != outputs_.size()) {
        spdlog::error("VGen {} parameter count mismatch, expecting {} inputs got {}, expecting {} outputs got {}.",
            name_, inputs_.size(), inputs.size(), outputs_.size(), outputNames.size());
        return std::string();
    }

    std::string result;
    result.reserve(shader_.size() * 2);
    // Tracks, per output, whether its declaration has been dealt with, so that a second occurrence
    // in the text assigns to the variable instead of declaring it again.
    std::vector<bool> declared(outputs_.size(), false);
    size_t cursor = 0;
    for (const TemplateParameter& parameter : parameters_) {
        // Copies the literal text between the previous occurrence and this one; this relies on the
        // records being in text order.
        result.append(shader_, cursor, parameter.offset - cursor);
        const size_t index = static_cast<size_t>(parameter.index);
        switch (parameter.kind) {
        case TemplateParameter::Kind::kInput:
            result.append(inputs[index]);
            break;
        case TemplateParameter::Kind::kIntrinsic: {
            auto text = intrinsics.find(static_cast<Intrinsic>(parameter.index));
            // The caller guarantees a text for every intrinsic of the template;
            // a missing one is a programming error, answered like a failure.
            if (text == intrinsics.end()) {
                spdlog::error("VGen {} parameterized without a text for intrinsic {}.", name_, parameter.index);
                return std::string();
            }
            result.append(text->second);
            break;
        }
        case TemplateParameter::Kind::kOutput:
            if (!declared[index]) {
                if (!alreadyDeclared.count(outputNames[index])) {
                    // A missing dimension counts as 0, which has no type word and so ends in the
                    // error below.
                    const int dimension = index < outputDimensions.size() ? outputDimensions[index] : 0;
                    const char* typeWord = typeWordForDimension(dimension);
                    if (typeWord == nullptr) {
                        spdlog::error("unsupported dimension {} for output {} in VGen {}", dimension, index, name_);
                        return std::string();
                    }
                    result.append(typeWord);
                }
                declared[index] = true;
            }
            result.append(outputNames[index]);
            break;
        }
        cursor = parameter.offset + parameter.length;
    }
    // Appends what follows the last occurrence. When the text ends with an occurrence, the cursor
    // equals its length and nothing is added.
    result.append(shader_, cursor, std::string::npos);
    return result;
}

}  // namespace vyn::base
