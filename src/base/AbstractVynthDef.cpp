/*
 * Turns a graph of VGens into GLSL text for a vertex shader, a fragment shader and, when
 * frame-rate VGens are reached, a compute shader. buildShaders walks back from the last VGen,
 * checks what it reaches and sorts it by rate; one body per stage is generated next, and
 * finalizeShaders wraps the bodies in declarations. The manifests collect the values that cross
 * between buffers and stages while the bodies are generated, so the declarations can only be
 * written afterwards. A false return follows an error line and leaves the definition partly built.
 */
#include "base/AbstractVynthDef.h"

#include "base/AbstractVGen.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cassert>
#include <cmath>
#include <random>

namespace vyn::base {

namespace {

// Indices are 16 bits wide.
constexpr int32_t kMaxVertices = 65536;

// A GLSL float literal for any finite value: "{:#}" always carries a decimal
// point or an exponent (1 becomes "1.0", never "1"), and a negative value is
// parenthesized so that it cannot merge with a minus sign before it.
std::string floatLiteral(float value, const char* suffix) {
    // Tests the sign bit rather than comparing with zero, so negative zero is parenthesized as
    // well.
    if (std::signbit(value)) {
        return fmt::format("({:#}{})", value, suffix);
    }
    return fmt::format("{:#}{}", value, suffix);
}

// Constants of dimension 2 to 4 (only built in code; definition files give
// single floats) become vector constructors of such literals.
std::string constantText(const VGen::VGenInput& input, const char* suffix) {
    if (input.dimension == 1) {
        return floatLiteral(input.constantValue[0], suffix);
    }
    // For example, the values 0.5 and -1 with suffix "f" give "vec2(0.5f, (-1.0f))".
    // checkReachedVGen has already limited the dimension to 1 to 4, which keeps the constructor
    // name valid.
    std::string text = fmt::format("vec{}(", input.dimension);
    for (int c = 0; c < input.dimension; ++c) {
        text += fmt::format("{}{}", c ? ", " : "", floatLiteral(input.constantValue[static_cast<size_t>(c)], suffix));
    }
    return text + ")";
}

// Missing components are filled with 0 and the last one with 1, so that the position stays
// unchanged by the division by w; a vec4 shape supplies its own w. The placeholder takes the
// prefix, and the resulting name is that of the "position" element added by buildDrawStage.
const char* positionLineFormat(Manifest::ElementType type) {
    switch (type) {
    case Manifest::ElementType::kFloat:
        return "    gl_Position = vec4({}_in_position, 0.0f, 0.0f, 1.0f);\n";
    case Manifest::ElementType::kVec2:
        return "    gl_Position = vec4({}_in_position, 0.0f, 1.0f);\n";
    case Manifest::ElementType::kVec3:
        return "    gl_Position = vec4({}_in_position, 1.0f);\n";
    case Manifest::ElementType::kVec4:
        return "    gl_Position = {}_in_position;\n";
    }
    return nullptr;
}

// Member lines of a uniform or storage block, in packed order.
std::string memberLines(const Manifest& manifest) {
    std::string lines;
    for (int i = 0; i < manifest.numberOfElements(); ++i) {
        lines += fmt::format("    {} {};\n", manifest.typeNameForElement(i), manifest.nameForElement(i));
    }
    return lines;
}

// Sampler declarations of one image set, numbering bindings up from `binding`.
std::string samplerLines(const AbstractVynthDef::ImageSet& images, const std::string& prefix, const char* kind,
    uint32_t& binding) {
    // The binding is taken by reference and ends one past the last number used, so calls for two
    // sets in a row number them without a gap. The names must match what buildStageBody writes for
    // the sampler intrinsic: key 0x100 with fixed image 3 ends in "_sampler_00000100_fixed_3".
    std::string lines;
    for (const auto& [key, index] : images) {
        lines += fmt::format("layout(binding = {}) uniform sampler2D {}_sampler_{:08x}_{}_{};\n", binding++, prefix,
            key, kind, index);
    }
    return lines;
}

}  // namespace

AbstractVynthDef::AbstractVynthDef(std::string name, std::unique_ptr<Shape> shape, RenderOptions renderOptions,
    std::vector<Parameter> parameters, std::vector<VGen> vgens)
    : name_(std::move(name)),
      shape_(std::move(shape)),
      renderOptions_(renderOptions),
      parameters_(std::move(parameters)),
      vgens_(std::move(vgens)) {
    // Lookups by name work before the build too; a later parameter of the
    // same name wins.
    for (size_t i = 0; i < parameters_.size(); ++i) {
        parameterIndices_[parameters_[i].name()] = static_cast<int>(i);
    }
}

AbstractVynthDef::~AbstractVynthDef() { spdlog::debug("AbstractVynthDef '{}' destructor", name_); }

// An unknown name gives -1, so the result has to be tested before it is used as an index.
int AbstractVynthDef::indexForParameterName(const std::string& name) const {
    auto it = parameterIndices_.find(name);
    return it == parameterIndices_.end() ? -1 : it->second;
}

bool AbstractVynthDef::buildShaders() {
    assert(prefix_.empty() && "buildShaders runs once per definition.");
    std::random_device device("default");
    const uint32_t value = static_cast<uint32_t>(device());
    // Both the stage bodies and the declarations spell their names from this prefix, so it must be
    // set before any text is generated. The name "wave" and the value 0x2a give "wave_0000002a".
    prefix_ = fmt::format("{}_{:08x}", name_, value);
    fragmentOutputName_ = prefix_ + "_outColor";

    parameterIndices_.clear();
    for (size_t i = 0; i < parameters_.size(); ++i) {
        parameterIndices_[parameters_[i].name()] = static_cast<int>(i);
    }

    if (vgens_.empty()) {
        spdlog::error("VynthDef {} has no VGens.", name_);
        return false;
    }
    // Later steps read the shape's element type without testing the pointer, so a missing shape
    // has to stop the build here.
    if (!shape_) {
        spdlog::error("VynthDef {} has no shape.", name_);
        return false;
    }
    // The reader rejects such shapes already; a definition built in code must
    // not reach the renderer with geometry it cannot draw with 16-bit indices.
    const int32_t vertices = shape_->numberOfVertices();
    // The limit itself is allowed: 65536 vertices have indices 0 to 65535, and the last of these
    // still fits 16 bits.
    if (vertices < 1 || vertices > kMaxVertices || shape_->numberOfIndices() < 1) {
        spdlog::error("VynthDef {} has a shape of {} vertices and {} indices; it needs 1 to {} vertices.", name_,
            vertices, shape_->numberOfIndices(), kMaxVertices);
        return false;
    }
    std::set<int> computeSet, vertexSet, fragmentSet;
    reached_.assign(vgens_.size(), false);
    // The last VGen is the root of the graph. A VGen that cannot be reached from it lands in no
    // set, is not checked and adds no code to any shader.
    if (!groupVGensByRate(static_cast<int>(vgens_.size()) - 1, Rate::kPixel, computeSet, vertexSet, fragmentSet)) {
        return false;
    }
    // The order matters. The draw stage records which frame-rate outputs it reads, and
    // finalizeShaders needs that record, along with all the bodies, to declare and fill the
    // compute buffer. The first failure skips the remaining steps.
    return buildDrawStage(vertexSet, fragmentSet) && buildComputeStage(computeSet) && finalizeShaders();
}

bool AbstractVynthDef::groupVGensByRate(int index, Rate maxRate, std::set<int>& computeSet, std::set<int>& vertexSet,
    std::set<int>& fragmentSet) {
    // A depth-first walk in input order from `index`, on an explicit stack so
    // that a long chain of VGens from a client cannot exhaust a worker's
    // thread stack. Each entry is a VGen and the highest rate its reader
    // allows.
    std::vector<std::pair<int, Rate>> pending = {{index, maxRate}};
    while (!pending.empty()) {
        // The entry is copied, not referenced, because the next line removes it from the stack.
        const auto [current, allowed] = pending.back();
        pending.pop_back();
        const VGen& vgen = vgens_[static_cast<size_t>(current)];
        switch (vgen.rate()) {
        case Rate::kShape:
            vertexSet.insert(current);
            break;
        case Rate::kPixel:
            fragmentSet.insert(current);
            break;
        case Rate::kFrame:
            computeSet.insert(current);
            break;
        default:
            spdlog::error("Invalid or absent VGen rate on VynthDef {} at index {}.", name_, current);
            return false;
        }
        // Rates are compared by their enum values and an equal rate passes. This check stands
        // ahead of the early exit for reached VGens because a second reader may allow less than
        // the first one did.
        if (static_cast<int32_t>(vgen.rate()) > static_cast<int32_t>(allowed)) {
            spdlog::error("Invalid rate change on VynthDef {} at VGen index {}.", name_, current);
            return false;
        }
        // Below a VGen the walk depends only on the VGen itself, never on the
        // path that reached it: once it has been walked, a further path only
        // needs the rate check above. This keeps shared inputs from making
        // the walk exponential in the depth of the graph.
        if (reached_[static_cast<size_t>(current)]) {
            continue;
        }
        reached_[static_cast<size_t>(current)] = true;
        // Has to come before the inputs are pushed: their indices are used to address the VGen
        // list as soon as they are popped, and this call is what proves them in range.
        if (!checkReachedVGen(current)) {
            return false;
        }

        if (vgen.abstractVGen()->isSampler()) {
            const bool frameRate = vgen.rate() == Rate::kFrame;
            // A pair of sampler key and image index identifies one sampler declaration. Frame-rate
            // uses are collected apart from the others because the compute shader declares its own
            // samplers, while the vertex and fragment shaders share one list.
            const std::pair<uint32_t, int32_t> image(vgen.abstractSampler().key(), vgen.imageIndex());
            switch (vgen.imageArgType()) {
            case VGen::InputType::kConstant:
                // Only the sign can be checked here. Unlike a parameter index, a fixed image index
                // refers to nothing this definition holds.
                if (vgen.imageIndex() < 0) {
                    spdlog::error("AbstractVynthDef {} has VGen {} with bad image index.", name_, current);
                    return false;
                }
                (frameRate ? computeFixedImages_ : drawFixedImages_).insert(image);
                break;
            case VGen::InputType::kParameter:
                // The renderer reads the image ID from this parameter's value.
                if (vgen.imageIndex() < 0 || vgen.imageIndex() >= static_cast<int32_t>(parameters_.size())) {
                    spdlog::error("AbstractVynthDef {} has VGen {} with bad image index.", name_, current);
                    return false;
                }
                (frameRate ? computeParameterizedImages_ : drawParameterizedImages_).insert(image);
                break;
            default:
                spdlog::error(
                    "AbstractVynthDef {} has unknown VGen {} with sampler image argument type.", name_, current);
                return false;
            }
        }

        // Pushed last to first, so the first input is walked first.
        for (int i = vgen.numberOfInputs() - 1; i >= 0; --i) {
            int source = 0, output = 0;
            if (vgen.getInputVGenIndex(i, source, output)) {
                // An input may run at most at the rate of the VGen that reads it, so that rate
                // becomes the limit for the entry.
                pending.emplace_back(source, vgen.rate());
            }
        }
    }
    return true;
}

// What a reached VGen must hold for its stage to generate valid text: its
// outputs as its template declares them, parameter reads of existing
// parameters, finite constants and reads of existing outputs of earlier VGens
// (which also bounds the walk).
bool AbstractVynthDef::checkReachedVGen(int index) const {
    const VGen& vgen = vgens_[static_cast<size_t>(index)];
    const AbstractVGen& abstractVGen = *vgen.abstractVGen();
    // The two counts must agree because buildStageBody makes one output name per dimension, and
    // parameterize rejects a number of names that differs from the template's outputs.
    if (vgen.outputDimensions().size() != abstractVGen.outputs().size()) {
        spdlog::error("VynthDef {} VGen {} has {} outputs where its template {} has {}.", name_, index,
            vgen.outputDimensions().size(), abstractVGen.name(), abstractVGen.outputs().size());
        return false;
    }
    for (size_t k = 0; k < vgen.outputDimensions().size(); ++k) {
        const int32_t dimension = vgen.outputDimensions()[k];
        if (dimension < 1 || dimension > 4) {
            spdlog::error("VynthDef {} VGen {} output {} has unsupported dimension {}.", name_, index, k, dimension);
            return false;
        }
    }
    for (int i = 0; i < vgen.numberOfInputs(); ++i) {
        const VGen::VGenInput& input = vgen.inputs()[static_cast<size_t>(i)];
        switch (input.type) {
        case VGen::InputType::kConstant:
            if (input.dimension < 1 || input.dimension > 4) {
                spdlog::error("VynthDef {} VGen {} input {} is a constant of unsupported dimension {}.", name_, index,
                    i, input.dimension);
                return false;
            }
            for (int c = 0; c < input.dimension; ++c) {
                // An infinity or a NaN would be printed as a word, which is not a GLSL literal.
                if (!std::isfinite(input.constantValue[static_cast<size_t>(c)])) {
                    spdlog::error("VynthDef {} VGen {} input {} is a constant that is not finite.", name_, index, i);
                    return false;
                }
            }
            break;
        case VGen::InputType::kParameter:
            if (input.parameterIndex < 0 || input.parameterIndex >= static_cast<int32_t>(parameters_.size())) {
                spdlog::error("VynthDef {} VGen {} input {} reads parameter index {} of {} parameters.", name_, index,
                    i, input.parameterIndex, parameters_.size());
                return false;
            }
            break;
        case VGen::InputType::kVGen: {
            // A VGen may read only lower indices: VGen 3 can read 0, 1 and 2, but neither itself
            // nor 4. This rules out cycles, and it means that generating VGens in ascending order
            // declares every variable before it is read.
            if (input.vgenIndex < 0 || input.vgenIndex >= index) {
                spdlog::error("VynthDef {} VGen {} input {} reads VGen {}, which is not an earlier VGen.", name_, index,
                    i, input.vgenIndex);
                return false;
            }
            const VGen& source = vgens_[static_cast<size_t>(input.vgenIndex)];
            // Only the output index is tested here. The source's own dimensions are checked when
            // the walk reaches it.
            if (input.outputIndex < 0 ||
                input.outputIndex >= static_cast<int32_t>(source.outputDimensions().size())) {
                spdlog::error("VynthDef {} VGen {} input {} reads output {} of VGen {}, which has {} outputs.", name_,
                    index, i, input.outputIndex, input.vgenIndex, source.outputDimensions().size());
                return false;
            }
            break;
        }
        default:
            spdlog::error("AbstractVynthDesc {} VGen at index {} has unknown input type at index {}.", name_, index, i);
            return false;
        }
    }
    return true;
}

bool AbstractVynthDef::buildDrawStage(const std::set<int>& vertexSet, const std::set<int>& fragmentSet) {
    fragmentShader_.clear();
    // The set yields indices in ascending order. Since inputs come from earlier VGens, each
    // variable is declared in the body before a later VGen uses it.
    for (int index : fragmentSet) {
        if (!buildStageBody(Rate::kPixel, index, fragmentShader_)) {
            return false;
        }
    }
    // Added even if no VGen mentions the position, because finalizeShaders ends the vertex shader
    // with a line that reads this attribute.
    vertexManifest_.addElement("position", shape_->elementType(), Intrinsic::kPosition);
    vertexShader_.clear();
    for (int index : vertexSet) {
        if (!buildStageBody(Rate::kShape, index, vertexShader_)) {
            return false;
        }
    }
    return true;
}

bool AbstractVynthDef::buildComputeStage(const std::set<int>& computeSet) {
    // Without a reached frame-rate VGen the compute text stays empty and finalizeShaders writes no
    // compute shader.
    hasComputeStage_ = !computeSet.empty();
    computeShader_.clear();
    for (int index : computeSet) {
        if (!buildStageBody(Rate::kFrame, index, computeShader_)) {
            return false;
        }
    }
    return true;
}

// Appends the code of one VGen to a stage's body. It finds the text for each input, intrinsic and
// output, then lets the template put them in place. On the way it records in the manifests the
// attributes, uniforms and cross-stage values that the code reads, and finalizeShaders declares
// exactly those.
bool AbstractVynthDef::buildStageBody(Rate stage, int index, std::string& body) {
    const VGen& vgen = vgens_[static_cast<size_t>(index)];
    const AbstractVGen& abstractVGen = *vgen.abstractVGen();
    const bool fragment = stage == Rate::kPixel;
    const bool vertex = stage == Rate::kShape;
    const bool compute = stage == Rate::kFrame;
    const char* unsupportedRate = vertex ? "Unsupported rate encountered in vertex stage of VynthDef {}"
                                         : "Unsupported rate encountered in fragment stage of VynthDef {}";

    // Filled strictly in input order, because the template replaces its input i with entry i.
    std::vector<std::string> inputs;
    inputs.reserve(static_cast<size_t>(vgen.numberOfInputs()));
    for (int i = 0; i < vgen.numberOfInputs(); ++i) {
        switch (vgen.getInputType(i)) {
        case VGen::InputType::kConstant:
            // The vertex stage writes its constants without the suffix.
            inputs.push_back(constantText(vgen.inputs()[static_cast<size_t>(i)], vertex ? "" : "f"));
            break;
        case VGen::InputType::kParameter: {
            int parameter = -1;
            vgen.getInputParameterIndex(i, parameter);
            if (parameter < 0 || parameter >= static_cast<int>(parameters_.size())) {
                spdlog::error("VynthDef {} VGen {} input {} reads parameter index {} of {} parameters.", name_, index,
                    i, parameter, parameters_.size());
                return false;
            }
            const std::string& parameterName = parameters_[static_cast<size_t>(parameter)].name();
            // Names a member of the push constant block, such as "wave_0000002a_parameters.gain"
            // for a parameter called gain.
            inputs.push_back(fmt::format("{}_parameters.{}", prefix_, parameterName));
            break;
        }
        case VGen::InputType::kVGen: {
            int s = 0, k = 0;
            vgen.getInputVGenIndex(i, s, k);
            const VGen& source = vgens_[static_cast<size_t>(s)];
            // The component count is cast straight to an element type, so the values of
            // ElementType have to equal the number of components.
            const auto dimension =
                static_cast<Manifest::ElementType>(source.outputDimensions()[static_cast<size_t>(k)]);
            switch (source.rate()) {
            case Rate::kFrame:
                // Inside the compute shader the source is a local variable. Any other stage has to
                // read it back from the buffer.
                if (compute) {
                    inputs.push_back(fmt::format("{}_out_{}_{}", prefix_, s, k));
                } else {
                    const std::string element = fmt::format("out_{}_{}", s, k);
                    // A frame-rate output gets a place in the compute buffer only here, when a
                    // draw stage reads it; one read only by other frame-rate VGens stays local to
                    // the compute shader. Output 0 of VGen 2 becomes the member "out_2_0".
                    computeManifest_.addElement(element, dimension);
                    inputs.push_back(fmt::format("{}_compute_buffer.{}", prefix_, element));
                }
                break;
            case Rate::kShape:
                if (compute) {
                    spdlog::error(
                        "Input from non frame-rate VGens not supported in frame-rate VGens at index {}", index);
                    return false;
                }
                if (vertex) {
                    inputs.push_back(fmt::format("{}_out_{}_{}", prefix_, s, k));
                } else {
                    // The element name already holds the prefix, so that finalizeShaders can use
                    // it unchanged as the vertex shader's local variable when it writes the
                    // export. With prefix P, output 0 of VGen 2 is read in the fragment shader as
                    // "P_in_P_out_2_0".
                    const std::string element = fmt::format("{}_out_{}_{}", prefix_, s, k);
                    fragmentManifest_.addElement(element, dimension);
                    inputs.push_back(fmt::format("{}_in_{}", prefix_, element));
                }
                break;
            case Rate::kPixel:
                if (compute) {
                    spdlog::error(
                        "Input from non frame-rate VGens not supported in frame-rate VGens at index {}", index);
                    return false;
                }
                // The vertex shader runs before the fragment shader, so a fragment result cannot
                // reach it.
                if (vertex) {
                    spdlog::error("Shape-rate VGen index {} with fragment-rate input index {}", index, s);
                    return false;
                }
                inputs.push_back(fmt::format("{}_out_{}_{}", prefix_, s, k));
                break;
            default:
                spdlog::error(fmt::runtime(unsupportedRate), name_);
                return false;
            }
            break;
        }
        default:
            spdlog::error("AbstractVynthDesc {} VGen at index {} has unknown input type at index {}.", name_, index, i);
            return false;
        }
    }

    // Must end up with a text for every intrinsic the template uses, as parameterize fails on a
    // missing one. An intrinsic that the stage cannot supply stops the build here.
    std::unordered_map<Intrinsic, std::string> intrinsics;
    for (Intrinsic intrinsic : abstractVGen.intrinsics()) {
        switch (intrinsic) {
        case Intrinsic::kFragCoord:
            if (vertex) {
                spdlog::error("@fragCoord intrinsic not supported in shape-rate VGen index {}", index);
                return false;
            }
            if (compute) {
                spdlog::error("VynthDef Unsupported intrinsics in frame-rate VGen index {}.", index);
                return false;
            }
            intrinsics[intrinsic] = "gl_FragCoord";
            break;
        case Intrinsic::kNormPos:
        case Intrinsic::kTexPos: {
            if (compute) {
                spdlog::error("VynthDef Unsupported intrinsics in frame-rate VGen index {}.", index);
                return false;
            }
            // The quad writes the attribute; the vertex shader hands it on.
            const char* element = intrinsic == Intrinsic::kNormPos ? "normPos" : "texPos";
            // A fragment shader cannot read vertex attributes, so there the element is added to
            // both manifests and travels through the vertex shader. A shape-rate VGen needs the
            // attribute alone.
            if (fragment) {
                fragmentManifest_.addElement(element, Manifest::ElementType::kVec2, intrinsic);
            }
            vertexManifest_.addElement(element, Manifest::ElementType::kVec2, intrinsic);
            // One spelling serves both stages, since each declares its own input under this name.
            intrinsics[intrinsic] = fmt::format("{}_in_{}", prefix_, element);
            break;
        }
        case Intrinsic::kPi:
            intrinsics[intrinsic] = "3.1415926535897932384626433832795f";
            break;
        case Intrinsic::kPosition:
            spdlog::error("VynthDef {} VGen {} uses the reserved intrinsic position, which no stage supplies.", name_,
                index);
            return false;
        case Intrinsic::kSampler:
            // Without a sampler template the use has no image to name.
            if (!abstractVGen.isSampler()) {
                spdlog::error("VynthDef {} VGen {} uses the sampler intrinsic but {} is not a sampler VGen.", name_,
                    index, abstractVGen.name());
                return false;
            }
            // The fixed or param part and the eight-digit key must be spelled as in samplerLines,
            // which declares the sampler this name refers to.
            if (vgen.imageArgType() == VGen::InputType::kConstant) {
                intrinsics[intrinsic] =
                    fmt::format("{}_sampler_{:08x}_fixed_{}", prefix_, vgen.abstractSampler().key(), vgen.imageIndex());
            } else {
                intrinsics[intrinsic] =
                    fmt::format("{}_sampler_{:08x}_param_{}", prefix_, vgen.abstractSampler().key(), vgen.imageIndex());
            }
            break;
        case Intrinsic::kTime:
            // The uniform block exists only if some reached VGen asks for the time. Its presence
            // shifts the sampler bindings up by one.
            uniformManifest_.addElement("time", Manifest::ElementType::kFloat, Intrinsic::kTime);
            intrinsics[intrinsic] = fmt::format("{}_ubo.time", prefix_);
            break;
        default:
            spdlog::error("VynthDef {} has unknown intrinsic.", name_);
            return false;
        }
    }

    // The last VGen's first output is the colour of the pixel, so it is written to the shader's
    // output variable. Its further outputs, like those of all other VGens, get ordinary names made
    // from VGen and output index.
    const bool colourVGen = fragment && index == static_cast<int>(vgens_.size()) - 1;
    std::vector<std::string> outputNames;
    std::vector<int> outputDimensions(vgen.outputDimensions().begin(), vgen.outputDimensions().end());
    for (size_t k = 0; k < vgen.outputDimensions().size(); ++k) {
        outputNames.push_back(
            colourVGen && k == 0 ? fragmentOutputName_ : fmt::format("{}_out_{}_{}", prefix_, index, k));
    }
    std::unordered_set<std::string> alreadyDeclared;
    if (fragment) {
        // finalizeShaders declares this variable outside main. A type word in the body would
        // create a local variable of the same name, and the colour would never reach the shader's
        // output.
        alreadyDeclared.insert(fragmentOutputName_);
    }

    body += fmt::format("\n    // --- {}\n", abstractVGen.name());
    // An empty result was logged by the template; the compiler reports it.
    body += fmt::format(
        "    {}\n", abstractVGen.parameterize(inputs, intrinsics, outputNames, outputDimensions, alreadyDeclared));
    return true;
}

bool AbstractVynthDef::finalizeShaders() {
    // Packing comes before anything is read from the manifests, because the element indices used
    // below as locations, and the order of block members, are those of the packed layout.
    fragmentManifest_.pack();
    uniformManifest_.pack();
    vertexManifest_.pack();
    computeManifest_.pack();

    const char* header = "#version 450\n#extension GL_ARB_separate_shader_objects : enable\n";
    std::string vertex = header;
    std::string fragment = header;
    // Kept apart from the declarations, because the exports and the position line still have to be
    // added after the VGen code.
    std::string vertexBody = vertexShader_;

    vertex += "\n// --- vertex shader inputs from vertex format\n";
    for (int i = 0; i < vertexManifest_.numberOfElements(); ++i) {
        // The location is the element's packed index. This works because no element is larger than
        // a vec4, and each of these types takes one location.
        vertex += fmt::format("layout(location = {}) in {} {}_in_{};\n", i, vertexManifest_.typeNameForElement(i),
            prefix_, vertexManifest_.nameForElement(i));
    }

    if (fragmentManifest_.numberOfElements() > 0) {
        vertex += "\n// -- vertex shader outputs to fragment shader\n";
        fragment += "\n// --- fragment shader inputs from vertex shader\n";
        for (int i = 0; i < fragmentManifest_.numberOfElements(); ++i) {
            const Intrinsic intrinsic = fragmentManifest_.intrinsicForElement(i);
            if (intrinsic == Intrinsic::kPosition) {
                continue;
            }
            const char* type = fragmentManifest_.typeNameForElement(i);
            const std::string& element = fragmentManifest_.nameForElement(i);
            // The vertex output and the fragment input are joined by location and not by name, so
            // both lines must use the same index.
            fragment += fmt::format("layout(location = {}) in {} {}_in_{};\n", i, type, prefix_, element);
            vertex += fmt::format("layout(location = {}) out {} {}_out_{};\n", i, type, prefix_, element);
            // Normalized and texture positions are plain attributes, copied from input to output.
            // An element without an intrinsic is a VGen output, and its name is that of the local
            // variable holding the value.
            if (intrinsic == Intrinsic::kNormPos || intrinsic == Intrinsic::kTexPos) {
                vertexBody += fmt::format(
                    "\n    // --- copy vertex format element to fragment shader\n    {}_out_{} = {}_in_{};\n", prefix_,
                    element, prefix_, element);
            } else if (intrinsic == Intrinsic::kNotFound) {
                vertexBody += fmt::format("\n    // --- export VGen output to fragment shader\n    {}_out_{} = {};\n",
                    prefix_, element, element);
            }
        }
    }

    // A GLSL block needs at least one member, so the uniform block is left out when it would be
    // empty.
    const bool hasUniforms = uniformManifest_.numberOfElements() > 0;
    const std::string uniformMembers = memberLines(uniformManifest_);
    if (hasUniforms) {
        vertex += fmt::format(
            "\n// -- vertex shader uniform buffer\nlayout(binding = {}) uniform UBO {{\n{}}} {}_ubo;\n", 0,
            uniformMembers, prefix_);
        fragment += fmt::format(
            "\n// --- fragment shader uniform buffer\nlayout(binding = {}) uniform UBO {{\n{}}} {}_ubo;\n", 0,
            uniformMembers, prefix_);
    }

    // Bindings are given out in one run. With uniforms, two fixed and one parameterized draw
    // image, the uniforms take 0, the images 1 to 3, the compute buffer 4, and compute images
    // start at 5. Without uniforms each of the later numbers is one lower.
    uint32_t binding = hasUniforms ? 1 : 0;
    firstDrawImageBinding_ = binding;
    if (!drawFixedImages_.empty()) {
        // The same lines go into both draw shaders, so a sampler has one name and one binding
        // whichever of the two stages uses it.
        const std::string lines = samplerLines(drawFixedImages_, prefix_, "fixed", binding);
        vertex += "\n// -- fixed image sampler inputs\n" + lines;
        fragment += "\n// --- fixed image sampler inputs\n" + lines;
    }
    if (!drawParameterizedImages_.empty()) {
        const std::string lines = samplerLines(drawParameterizedImages_, prefix_, "param", binding);
        vertex += "\n// --- parammeterized image sampler inputs\n" + lines;
        fragment += "\n// --- parammeterized image sampler inputs\n" + lines;
    }
    // The one compute output buffer sits after the draw samplers in all three
    // shaders; compute-stage samplers follow it, so that they collide with
    // neither the draw images nor the buffer in the shared descriptor layout.
    computeBufferBinding_ = binding;
    firstComputeImageBinding_ = computeBufferBinding_ + 1;

    // This one text serves the compute shader that writes the buffer and the draw shaders that
    // read it, which keeps the member order the same on both sides.
    const std::string computeMembers = memberLines(computeManifest_);
    if (computeManifest_.numberOfElements() > 0) {
        const std::string block = fmt::format(
            "\n// --- buffer for compute shader outputs\nlayout(binding = {}) readonly buffer computeBuffer {{\n{}}} "
            "{}_compute_buffer;\n",
            computeBufferBinding_, computeMembers, prefix_);
        vertex += block;
        fragment += block;
    }

    std::string parameterMembers;
    // Members follow the order of the parameter list. Each is a 4-byte float with no padding
    // between, so parameter i lies at byte 4 * i, and parameter 3 at byte 12.
    for (const Parameter& parameter : parameters_) {
        parameterMembers += fmt::format("  float {};\n", parameter.name());
    }
    if (!parameters_.empty()) {
        vertex += fmt::format(
            "\n// --- vertex shader parameter push constants\nlayout(push_constant) uniform parametersBlock {{\n{}}} "
            "{}_parameters;\n",
            parameterMembers, prefix_);
        fragment += fmt::format(
            "\n// --- fragment shader parameter push constants\nlayout(push_constant) uniform parametersBlock {{\n{}}} "
            "{}_parameters;\n",
            parameterMembers, prefix_);
    }

    vertexBody += "\n    // --- hard-coded vertex position output.\n";
    if (const char* format = positionLineFormat(shape_->elementType())) {
        vertexBody += fmt::format(fmt::runtime(format), prefix_);
    }
    // Up to this point the member held only the statements of main; from here on it holds the
    // complete shader. The same change happens to the fragment and compute texts below.
    vertexShader_ = vertex + "\nvoid main() {" + vertexBody + "}\n";

    fragment += "\n// --- fragment output color\n";
    // The output is a vec4 at location 0, the variable that the last VGen's first output assigns.
    fragment += fmt::format("layout(location = 0) out vec4 {};\n", fragmentOutputName_);
    fragmentShader_ = fragment + "\nvoid main() {" + fragmentShader_ + "}\n";

    spdlog::info("{} vertex shader:\n{}", name_, vertexShader_);
    spdlog::info("{} fragment shader:\n{}", name_, fragmentShader_);

    if (hasComputeStage_) {
        std::string compute = "#version 450\n";
        if (hasUniforms) {
            compute += fmt::format(
                "\n// -- compute shader uniform buffer\nlayout(binding = {}) uniform UBO {{\n{}}} {}_ubo;\n", 0,
                uniformMembers, prefix_);
        }
        // Counts on a copy, because samplerLines advances its argument and the member must keep
        // the first binding of the compute images.
        uint32_t computeBinding = firstComputeImageBinding_;
        if (!computeFixedImages_.empty()) {
            compute += "\n// -- fixed image sampler inputs\n" +
                       samplerLines(computeFixedImages_, prefix_, "fixed", computeBinding);
        }
        if (!computeParameterizedImages_.empty()) {
            compute += "\n// --- parammeterized image sampler inputs\n" +
                       samplerLines(computeParameterizedImages_, prefix_, "param", computeBinding);
        }
        std::string computeBody = computeShader_;
        // The exports follow all VGen code, when the local variables have their final values. The
        // member "out_2_0" is filled from the local variable of the same name with the prefix in
        // front.
        for (int i = 0; i < computeManifest_.numberOfElements(); ++i) {
            const std::string& element = computeManifest_.nameForElement(i);
            computeBody += fmt::format(
                "\n    // -- export compute VGen output to uniform buffer\n    {}_compute_buffer.{} = {}_{};\n",
                prefix_, element, prefix_, element);
        }
        // Has the same binding and members as the block in the draw shaders, but without readonly,
        // since this shader writes it.
        compute += fmt::format(
            "\n// --- buffer for compute shader outputs\nlayout(binding = {}) buffer computeBuffer {{\n{}}} "
            "{}_compute_buffer;\n",
            computeBufferBinding_, computeMembers, prefix_);
        if (!parameters_.empty()) {
            compute += fmt::format(
                "\n// --- compute shader parameter push constants\nlayout(push_constant) uniform parametersBlock "
                "{{\n{}}} {}_parameters;\n",
                parameterMembers, prefix_);
        }
        computeShader_ = compute + "\nvoid main() {" + computeBody + "}\n";
        spdlog::info("{} compute shader:\n{}", name_, computeShader_);
    }
    return true;
}

}  // namespace vyn::base
