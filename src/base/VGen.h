#ifndef SRC_BASE_VGEN_H_
#define SRC_BASE_VGEN_H_

#include "base/AbstractSampler.h"
#include "base/Rate.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyn::base {

class AbstractVGen;

// One use of a VGen template inside a VynthDef: its rate, its inputs
// (constant, parameter, or an output of an earlier use), its output
// dimensions and, for sampler templates, its image and sampler key. A value
// kept in the definition's list of VGens; its index there is its VGen index.
class VGen {
public:
    // The kind of an input, and the image argument type of a sampler use. The
    // numbers equal those of the registry's "constant", "vgen", "parameter".
    enum class InputType : int32_t {
        kConstant = 0,
        kVGen = 1,
        kParameter = 2,
        kInvalid = 3,  // only as the answer for an index out of range
    };

    struct VGenInput {
        InputType type;
        int32_t dimension;
        // kConstant: the first `dimension` components.
        std::array<float, 4> constantValue;
        // kVGen: an earlier use's index and an output of its template.
        int32_t vgenIndex;
        int32_t outputIndex;
        // kParameter.
        int32_t parameterIndex;
    };

    // abstractVGen must not be null; the use keeps the template alive after
    // the registry replaces its name.
    VGen(std::shared_ptr<const AbstractVGen> abstractVGen, Rate rate);

    void setSamplerParameters(int32_t imageIndex, InputType imageArgType, AbstractSampler abstractSampler);
    void addOutput(int32_t dimension);
    void addConstantInput(float x);
    void addConstantInput(float x, float y);
    void addConstantInput(float x, float y, float z);
    void addConstantInput(float x, float y, float z, float w);
    void addParameterInput(int32_t parameterIndex);
    void addVGenInput(int32_t vgenIndex, int32_t outputIndex, int32_t dimension);

    // kInvalid when i is negative or not below numberOfInputs().
    InputType getInputType(int i) const;
    // True, with the value, only when input i is a constant of the overload's
    // dimension.
    bool getInputConstantValue(int i, float& x) const;
    bool getInputConstantValue(int i, float& x, float& y) const;
    bool getInputConstantValue(int i, float& x, float& y, float& z) const;
    bool getInputConstantValue(int i, float& x, float& y, float& z, float& w) const;
    bool getInputParameterIndex(int i, int& parameterIndex) const;
    bool getInputVGenIndex(int i, int& vgenIndex, int& outputIndex) const;

    // Compares the input count with the template's and the rate with its
    // rates; false after one error line. The output count is not compared.
    bool validate() const;

    const std::shared_ptr<const AbstractVGen>& abstractVGen() const { return abstractVGen_; }
    Rate rate() const { return rate_; }
    // An image ID when imageArgType() is kConstant, a parameter index when it
    // is kParameter. Meaningful only for sampler templates.
    int32_t imageIndex() const { return imageIndex_; }
    InputType imageArgType() const { return imageArgType_; }
    const AbstractSampler& abstractSampler() const { return abstractSampler_; }
    int numberOfInputs() const { return static_cast<int>(inputs_.size()); }
    const std::vector<VGenInput>& inputs() const { return inputs_; }
    const std::vector<int32_t>& outputDimensions() const { return outputDimensions_; }

private:
    bool constantOfDimension(int i, int dimension) const;

    std::shared_ptr<const AbstractVGen> abstractVGen_;
    Rate rate_;
    int32_t imageIndex_ = -1;
    InputType imageArgType_ = InputType::kInvalid;
    AbstractSampler abstractSampler_;
    std::vector<VGenInput> inputs_;
    std::vector<int32_t> outputDimensions_;
};

}  // namespace vyn::base

#endif  // SRC_BASE_VGEN_H_
