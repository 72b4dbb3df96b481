/*
 * Collects the inputs, output dimensions and sampler key of one template use and hands the inputs
 * back by position. Each add call appends, so the order of the calls fixes the index that the
 * getters take. The indexed getters rest on getInputType, which turns a bad index into kInvalid; a
 * failed lookup then returns false and leaves the caller's variables as they were. validate
 * belongs after the last input has been added, since it compares the collected count with the
 * template's.
 */
#include "base/VGen.h"

#include "base/AbstractVGen.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <utility>

namespace vyn::base {

VGen::VGen(std::shared_ptr<const AbstractVGen> abstractVGen, Rate rate)
    : abstractVGen_(std::move(abstractVGen)), rate_(rate) {
    // Tests the member, because the argument has been moved from by now. validate dereferences
    // this pointer without a test of its own, so the caller has to keep the precondition in builds
    // without asserts too.
    assert(abstractVGen_ && "A VGen use needs its template.");
}

void VGen::setSamplerParameters(int32_t imageIndex, InputType imageArgType, AbstractSampler abstractSampler) {
    imageIndex_ = imageIndex;
    imageArgType_ = imageArgType;
    abstractSampler_ = abstractSampler;
}

void VGen::addOutput(int32_t dimension) { outputDimensions_.push_back(dimension); }

void VGen::addConstantInput(float x) {
    // Components past the dimension are zero, and the three indices are -1 because a constant
    // refers to nothing.
    inputs_.push_back({InputType::kConstant, 1, {x, 0.0f, 0.0f, 0.0f}, -1, -1, -1});
}

void VGen::addConstantInput(float x, float y) {
    inputs_.push_back({InputType::kConstant, 2, {x, y, 0.0f, 0.0f}, -1, -1, -1});
}

void VGen::addConstantInput(float x, float y, float z) {
    inputs_.push_back({InputType::kConstant, 3, {x, y, z, 0.0f}, -1, -1, -1});
}

void VGen::addConstantInput(float x, float y, float z, float w) {
    inputs_.push_back({InputType::kConstant, 4, {x, y, z, w}, -1, -1, -1});
}

void VGen::addParameterInput(int32_t parameterIndex) {
    // The dimension is fixed at 1. The three trailing integers share one type, so a swap of them
    // would compile unnoticed.
    inputs_.push_back({InputType::kParameter, 1, {}, -1, -1, parameterIndex});
}

void VGen::addVGenInput(int32_t vgenIndex, int32_t outputIndex, int32_t dimension) {
    inputs_.push_back({InputType::kVGen, dimension, {}, vgenIndex, outputIndex, -1});
}

VGen::InputType VGen::getInputType(int i) const {
    if (i < 0 || i >= numberOfInputs()) {
        return InputType::kInvalid;
    }
    return inputs_[static_cast<size_t>(i)].type;
}

bool VGen::constantOfDimension(int i, int dimension) const {
    // The type test comes first: it also rejects a bad i, so the subscript after it runs only for
    // an index in range.
    return getInputType(i) == InputType::kConstant && inputs_[static_cast<size_t>(i)].dimension == dimension;
}

bool VGen::getInputConstantValue(int i, float& x) const {
    if (!constantOfDimension(i, 1)) {
        return false;
    }
    x = inputs_[static_cast<size_t>(i)].constantValue[0];
    return true;
}

bool VGen::getInputConstantValue(int i, float& x, float& y) const {
    if (!constantOfDimension(i, 2)) {
        return false;
    }
    const auto& value = inputs_[static_cast<size_t>(i)].constantValue;
    x = value[0];
    y = value[1];
    return true;
}

bool VGen::getInputConstantValue(int i, float& x, float& y, float& z) const {
    if (!constantOfDimension(i, 3)) {
        return false;
    }
    const auto& value = inputs_[static_cast<size_t>(i)].constantValue;
    x = value[0];
    y = value[1];
    z = value[2];
    return true;
}

bool VGen::getInputConstantValue(int i, float& x, float& y, float& z, float& w) const {
    if (!constantOfDimension(i, 4)) {
        return false;
    }
    const auto& value = inputs_[static_cast<size_t>(i)].constantValue;
    x = value[0];
    y = value[1];
    z = value[2];
    w = value[3];
    return true;
}

bool VGen::getInputParameterIndex(int i, int& parameterIndex) const {
    if (getInputType(i) != InputType::kParameter) {
        return false;
    }
    parameterIndex = inputs_[static_cast<size_t>(i)].parameterIndex;
    return true;
}

bool VGen::getInputVGenIndex(int i, int& vgenIndex, int& outputIndex) const {
    if (getInputType(i) != InputType::kVGen) {
        return false;
    }
    vgenIndex = inputs_[static_cast<size_t>(i)].vgenIndex;
    outputIndex = inputs_[static_cast<size_t>(i)].outputIndex;
    return true;
}

bool VGen::validate() const {
    if (inputs_.size() != abstractVGen_->inputs().size()) {
        spdlog::error("input size mismatch for VGen {}, expected {}, got {}", abstractVGen_->name(),
            abstractVGen_->inputs().size(), inputs_.size());
        return false;
    }
    // rates() is a set of bits: with frame and pixel allowed, a use at shape rate gives 0 here and
    // is refused.
    if ((static_cast<int32_t>(rate_) & abstractVGen_->rates()) == 0) {
        spdlog::error("Unsupported rate for VGen {}", abstractVGen_->name());
        return false;
    }
    return true;
}

}  // namespace vyn::base
