#ifndef SRC_BASE_ABSTRACTVGEN_H_
#define SRC_BASE_ABSTRACTVGEN_H_

#include "base/Intrinsic.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vyn::base {

// A VGen template as its definition file describes it: a name, the rates it
// may run at, whether it samples an image, named inputs and outputs with
// their dimension variants, and GLSL text in which inputs, outputs and
// intrinsics are written as an at-sign and a name. Prepared once after it is
// read, then immutable and shared by the registry and every VynthDef use.
class AbstractVGen {
public:
    // One at-sign occurrence in the template text.
    struct TemplateParameter {
        enum class Kind : int32_t {
            kInput = 0,
            kIntrinsic = 1,
            kOutput = 2,
        };

        size_t offset;  // of the at-sign, in characters from the text's start
        size_t length;  // including the at-sign
        Kind kind;
        // The input's or output's index, or for kIntrinsic the Intrinsic value.
        int32_t index;
    };

    // Stores copies; parses nothing (see prepareTemplate).
    AbstractVGen(std::string name, int32_t rates, bool isSampler, std::vector<std::string> inputs,
        std::vector<std::string> outputs, std::vector<std::vector<int>> inputDimensions,
        std::vector<std::vector<int>> outputDimensions, std::string shader);

    // Checks the input and output names (no duplicates, no intrinsic names)
    // and scans the text for at-sign occurrences. Returns false after one
    // error line naming the VGen. Called once, before the template is shared.
    bool prepareTemplate();

    // The template text with every occurrence replaced: inputs[i] for input
    // i, intrinsics.at(value) for an intrinsic, and outputNames[k] for output
    // k, whose first occurrence also gets the GLSL type word of
    // outputDimensions[k] unless the name is in alreadyDeclared. The
    // intrinsics map must cover intrinsics(). Returns an empty string after
    // an error line on failure. Safe on several threads at once.
    std::string parameterize(const std::vector<std::string>& inputs,
        const std::unordered_map<Intrinsic, std::string>& intrinsics, const std::vector<std::string>& outputNames,
        const std::vector<int>& outputDimensions, const std::unordered_set<std::string>& alreadyDeclared) const;

    const std::string& name() const { return name_; }
    // Bit set of Rate values.
    int32_t rates() const { return rates_; }
    bool isSampler() const { return isSampler_; }
    const std::vector<std::string>& inputs() const { return inputs_; }
    const std::vector<std::string>& outputs() const { return outputs_; }
    const std::vector<std::vector<int>>& inputDimensions() const { return inputDimensions_; }
    const std::vector<std::vector<int>>& outputDimensions() const { return outputDimensions_; }
    const std::string& shader() const { return shader_; }
    bool valid() const { return valid_; }
    // Every intrinsic the text uses; filled by prepareTemplate.
    const std::unordered_set<Intrinsic>& intrinsics() const { return intrinsics_; }
    // The occurrences in text order; filled by prepareTemplate.
    const std::vector<TemplateParameter>& parameters() const { return parameters_; }

private:
    std::string name_;
    int32_t rates_;
    bool isSampler_;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    std::vector<std::vector<int>> inputDimensions_;
    std::vector<std::vector<int>> outputDimensions_;
    std::string shader_;
    bool valid_ = false;
    std::unordered_set<Intrinsic> intrinsics_;
    std::vector<TemplateParameter> parameters_;
};

}  // namespace vyn::base

#endif  // SRC_BASE_ABSTRACTVGEN_H_
