#ifndef SRC_BASE_ABSTRACTVYNTHDEF_H_
#define SRC_BASE_ABSTRACTVYNTHDEF_H_

#include "base/Intrinsic.h"
#include "base/Manifest.h"
#include "base/Parameter.h"
#include "base/Rate.h"
#include "base/RenderOptions.h"
#include "base/Shape.h"
#include "base/VGen.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyn::base {

// One parsed VynthDef and everything shader generation derives from it: the
// vertex, fragment and optional compute GLSL texts, four manifests (vertex
// attributes, vertex-to-fragment values, uniform block, compute output
// buffer), the sampled images and the descriptor bindings the texts declare.
// Built once by buildShaders on one thread before it is shared; read-only and
// lock-free for every thread afterwards.
//
// Descriptor bindings, all in set 0 and visible to every stage: 0 is the
// uniform block when the uniform manifest has elements; then one combined
// image sampler per draw-stage fixed image, then per draw-stage
// parameterized image, each in set order; then the compute output buffer
// (at the same number in all three shaders); then, only in the compute
// shader, one sampler per compute-stage fixed image, then per compute-stage
// parameterized image. Push constants: one float per parameter from offset 0.
class AbstractVynthDef {
public:
    // Pairs of (sampler key, image ID) or (sampler key, parameter index),
    // ordered by key, then by the second member.
    using ImageSet = std::set<std::pair<uint32_t, int32_t>>;

    AbstractVynthDef(std::string name, std::unique_ptr<Shape> shape, RenderOptions renderOptions,
        std::vector<Parameter> parameters, std::vector<VGen> vgens);
    ~AbstractVynthDef();
    AbstractVynthDef(const AbstractVynthDef&) = delete;
    AbstractVynthDef& operator=(const AbstractVynthDef&) = delete;

    // Draws the random prefix, groups the VGens reached from the last one
    // into stages, builds the stage bodies and manifests and composes the
    // complete shader texts. False after one error line when the definition
    // cannot yield valid shaders. Called once, before the definition is shared.
    bool buildShaders();

    // The index of the (last) parameter of that name, or -1.
    int indexForParameterName(const std::string& name) const;

    const std::string& name() const { return name_; }
    // name, an underscore and 8 lowercase hex digits of a random value; starts
    // every generated identifier and the names the shaders are compiled under.
    const std::string& prefix() const { return prefix_; }
    const std::string& fragmentOutputName() const { return fragmentOutputName_; }
    const Shape& shape() const { return *shape_; }
    const RenderOptions& renderOptions() const { return renderOptions_; }
    const std::vector<Parameter>& parameters() const { return parameters_; }
    const std::vector<VGen>& vgens() const { return vgens_; }

    const ImageSet& computeFixedImages() const { return computeFixedImages_; }
    const ImageSet& computeParameterizedImages() const { return computeParameterizedImages_; }
    const ImageSet& drawFixedImages() const { return drawFixedImages_; }
    const ImageSet& drawParameterizedImages() const { return drawParameterizedImages_; }

    const Manifest& fragmentManifest() const { return fragmentManifest_; }
    const Manifest& uniformManifest() const { return uniformManifest_; }
    const Manifest& vertexManifest() const { return vertexManifest_; }
    const Manifest& computeManifest() const { return computeManifest_; }

    const std::string& vertexShader() const { return vertexShader_; }
    const std::string& fragmentShader() const { return fragmentShader_; }
    // Empty without a compute stage.
    const std::string& computeShader() const { return computeShader_; }
    bool hasComputeStage() const { return hasComputeStage_; }

    // Binding numbers of the descriptor contract above, valid after a
    // successful buildShaders. The uniform block, when present, is binding 0.
    uint32_t firstDrawImageBinding() const { return firstDrawImageBinding_; }
    // The compute output buffer: declared by the draw shaders when the
    // compute manifest has elements, always by the compute shader.
    uint32_t computeBufferBinding() const { return computeBufferBinding_; }
    // The first compute-stage sampler (computeFixedImages, then
    // computeParameterizedImages, consecutively); the renderer adds these to
    // its descriptor layout and writes when the compute image sets are not
    // empty.
    uint32_t firstComputeImageBinding() const { return firstComputeImageBinding_; }

private:
    bool groupVGensByRate(int index, Rate maxRate, std::set<int>& computeSet, std::set<int>& vertexSet,
        std::set<int>& fragmentSet);
    bool checkReachedVGen(int index) const;
    bool buildDrawStage(const std::set<int>& vertexSet, const std::set<int>& fragmentSet);
    bool buildComputeStage(const std::set<int>& computeSet);
    bool buildStageBody(Rate stage, int index, std::string& body);
    bool finalizeShaders();

    std::string name_;
    std::unique_ptr<Shape> shape_;
    RenderOptions renderOptions_;
    std::vector<Parameter> parameters_;
    std::vector<VGen> vgens_;
    ImageSet computeFixedImages_;
    ImageSet computeParameterizedImages_;
    ImageSet drawFixedImages_;
    ImageSet drawParameterizedImages_;
    std::string prefix_;
    std::string fragmentOutputName_;
    Manifest fragmentManifest_;
    Manifest uniformManifest_;
    Manifest vertexManifest_;
    Manifest computeManifest_;
    std::string fragmentShader_;
    std::string vertexShader_;
    std::string computeShader_;
    bool hasComputeStage_ = false;
    std::unordered_map<std::string, int> parameterIndices_;
    // Per VGen: whether the stage walk has already visited it.
    std::vector<bool> reached_;
    uint32_t firstDrawImageBinding_ = 0;
    uint32_t computeBufferBinding_ = 0;
    uint32_t firstComputeImageBinding_ = 0;
};

}  // namespace vyn::base

#endif  // SRC_BASE_ABSTRACTVYNTHDEF_H_
