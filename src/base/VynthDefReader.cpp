/*
 * Turns a parsed definition document into an AbstractVynthDef, refusing it at the first fault in a
 * required part. Control runs from read through readChecked to readUse for each entry of the vgens
 * list, and from there to the sampler, output and input steps. A step that finds a fault writes
 * the error line itself and returns false, so its callers just pass the failure up. The growing
 * list of accepted uses ties the entries together: an input may name only a use already in it.
 * Exceptions from value conversions are caught in read alone.
 */
#include "base/VynthDefReader.h"

#include "base/AbstractSampler.h"
#include "base/AbstractVGen.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "base/Parameter.h"
#include "base/Quad.h"
#include "base/Rate.h"
#include "base/RenderOptions.h"
#include "base/VGen.h"
#include "base/YamlValue.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vyn::base {

namespace {

// Indices are 16-bit, so a grid may have at most this many vertices.
constexpr int64_t kMaxQuadVertices = 65536;

// The compiler refuses identifiers beyond 1024 characters, and the longest
// generated identifier (a vertex-to-fragment value read in the fragment
// shader) holds the name prefix twice plus about 40 characters.
constexpr size_t kMaxNameLength = 255;

// An unknown word gives an empty optional, so that the caller can report it together with the
// use's class name.
std::optional<Rate> rateNamed(const std::string& word) {
    if (word == "pixel") {
        return Rate::kPixel;
    }
    if (word == "shape") {
        return Rate::kShape;
    }
    if (word == "frame") {
        return Rate::kFrame;
    }
    return std::nullopt;
}

// "widthEdges" or "heightEdges": 1 when absent or not a scalar.
int32_t readEdges(const YAML::Node& shape, const char* key) {
    // A scalar is passed on without a range check, 0 and negative numbers included; readChecked
    // refuses those before a Quad is made.
    const YAML::Node node = shape[key];
    return YamlValue::isScalar(node) ? YamlValue::toInt(node) : 1;
}

// The context the per-use steps report with.
struct UseContext {
    // These are references, so a context must not outlive the registry and strings it was built
    // from. readUse makes one on its stack and passes it down to the steps.
    const Archetypes& archetypes;
    const std::string& name;
    const std::string& className;
};

// Reads one optional sampler setting through its value table; false after
// the setting's error line when the word is not in the table.
template <typename Value, typename Lookup, typename Set>
bool readSamplerSetting(const UseContext& context, const YAML::Node& sampler, const char* key, Lookup lookup, Set set) {
    const YAML::Node node = sampler[key];
    // An absent key is not an error: set is not called, and the sampler key keeps the value it
    // had.
    if (!node) {
        return true;
    }
    const std::string word = YamlValue::toString(node);
    // Value cannot be deduced from lookup or set, so each call has to name it explicitly.
    const std::optional<Value> value = lookup(word);
    if (!value) {
        spdlog::error(
            "VynthDef {} has sampler VGen {} with unsupported {} {}", context.name, context.className, key, word);
        return false;
    }
    set(*value);
    return true;
}

// Collects the settings in a local key and stores them in use only at the end, so a refused
// sampler leaves the use unchanged.
bool readSampler(const UseContext& context, const YAML::Node& sampler, VGen& use) {
    if (!use.abstractVGen()->isSampler()) {
        spdlog::error("VynthDef {} has non-sampler VGen {} with sampler dictionary", context.name, context.className);
        return false;
    }
    // Both keys are needed, since the type decides whether the number is an image ID or a
    // parameter index.
    const YAML::Node imageNode = sampler["image"];
    const YAML::Node imageArgTypeNode = sampler["imageArgType"];
    if (!imageNode || !imageArgTypeNode) {
        spdlog::error(
            "VynthDef {} has sampler VGen {} missing image or imageArgType keys.", context.name, context.className);
        return false;
    }
    const int32_t image = YamlValue::toInt(imageNode);
    const std::string imageArgTypeWord = YamlValue::toString(imageArgTypeNode);
    const std::optional<VGen::InputType> imageArgType = context.archetypes.inputTypeNamed(imageArgTypeWord);
    if (!imageArgType) {
        spdlog::error("VynthDef {} has sampler VGen {} with invalid image arg type string {}.", context.name,
            context.className, imageArgTypeWord);
        return false;
    }
    // The word table is shared with ordinary inputs and so also knows the VGen type, but an image
    // can be named only by a constant ID or a parameter.
    if (*imageArgType == VGen::InputType::kVGen) {
        spdlog::error("VynthDef {} has sampler VGen {} with VGen input type.", context.name, context.className);
        return false;
    }

    using FilterMode = AbstractSampler::FilterMode;
    using AddressMode = AbstractSampler::AddressMode;
    using ClampBorderColor = AbstractSampler::ClampBorderColor;
    const Archetypes& archetypes = context.archetypes;
    // Starts from AbstractSampler's defaults, which stand for the settings the document leaves
    // out.
    AbstractSampler key;
    // These wrap the registry's lookups as callables of one form, so that a single template serves
    // the three word tables. They capture by reference and are used only within this call.
    const auto filterMode = [&archetypes](const std::string& word) { return archetypes.filterModeNamed(word); };
    const auto addressMode = [&archetypes](const std::string& word) { return archetypes.addressModeNamed(word); };
    const auto borderColor = [&archetypes](const std::string& word) { return archetypes.clampBorderColorNamed(word); };
    if (!readSamplerSetting<FilterMode>(
            context, sampler, "minFilterMode", filterMode, [&key](FilterMode mode) { key.setMinFilterMode(mode); }) ||
        !readSamplerSetting<FilterMode>(
            context, sampler, "magFilterMode", filterMode, [&key](FilterMode mode) { key.setMagFilterMode(mode); })) {
        return false;
    }
    // This setting is a boolean with no word table, so it does not go through readSamplerSetting.
    // The condition is false for an absent key, which leaves the default in place.
    if (const YAML::Node anisotropy = sampler["enableAnisotropicFiltering"]) {
        key.setEnableAnisotropicFiltering(YamlValue::toBool(anisotropy));
    }
    if (!readSamplerSetting<AddressMode>(
            context, sampler, "addressModeU", addressMode, [&key](AddressMode mode) { key.setAddressModeU(mode); }) ||
        !readSamplerSetting<AddressMode>(
            context, sampler, "addressModeV", addressMode, [&key](AddressMode mode) { key.setAddressModeV(mode); }) ||
        !readSamplerSetting<ClampBorderColor>(context, sampler, "clampBorderColor", borderColor,
            [&key](ClampBorderColor color) { key.setClampBorderColor(color); })) {
        return false;
    }
    use.setSamplerParameters(image, *imageArgType, key);
    return true;
}

bool readOutputs(const UseContext& context, const YAML::Node& outputs, VGen& use) {
    // An absent key fails this test as well, so outputs is required. An empty sequence passes and
    // adds no dimension.
    if (!YamlValue::isSequence(outputs)) {
        spdlog::error("VynthDef {} has vgen with className {} with absent or malformed outputs key", context.name,
            context.className);
        return false;
    }
    for (const YAML::Node& output : outputs) {
        if (!YamlValue::isMap(output)) {
            spdlog::error("VynthDef {} has VGen {} with non-map output.", context.name, context.className);
            return false;
        }
        const YAML::Node dimension = output["dimension"];
        if (!YamlValue::isScalar(dimension)) {
            spdlog::error(
                "VynthDef {} has VGen {} with absent or malformed dimension key.", context.name, context.className);
            return false;
        }
        // Appended in document order, so a position in outputDimensions matches the place in the
        // outputs list.
        use.addOutput(YamlValue::toInt(dimension));
    }
    return true;
}

// One entry of a use's "inputs"; uses holds the uses accepted so far, whose
// number is this use's VGen index.
bool readInput(const UseContext& context, const YAML::Node& input, const std::vector<VGen>& uses, VGen& use) {
    if (!YamlValue::isMap(input)) {
        spdlog::error("VynthDef {} has VGen {} with non-map input.", context.name, context.className);
        return false;
    }
    const YAML::Node typeNode = input["type"];
    if (!YamlValue::isScalar(typeNode)) {
        spdlog::error(
            "VynthDef {} has VGen {} input with absent or malformed type key.", context.name, context.className);
        return false;
    }
    // The word is kept in a variable because the error lines here and after the switch print it.
    const std::string typeWord = YamlValue::toString(typeNode);
    const std::optional<VGen::InputType> type = context.archetypes.inputTypeNamed(typeWord);
    if (!type) {
        spdlog::error(
            "VynthDef {} has VGen {} with undefined input type {}.", context.name, context.className, typeWord);
        return false;
    }
    // Required for each input type, but only the kVGen case hands it on: a constant is read here
    // as one float, and addParameterInput sets its own dimension of 1.
    const YAML::Node dimensionNode = input["dimension"];
    if (!YamlValue::isScalar(dimensionNode)) {
        spdlog::error(
            "VynthDef {} has VGen {} input with absent or malformed dimension key.", context.name, context.className);
        return false;
    }
    const int32_t dimension = YamlValue::toInt(dimensionNode);

    switch (*type) {
        case VGen::InputType::kConstant: {
            const YAML::Node valueNode = input["value"];
            if (!valueNode) {
                spdlog::error(
                    "VynthDef {} has VGen {} constant input with no value key.", context.name, context.className);
                return false;
            }
            // A constant becomes a GLSL literal, which has no spelling for these.
            const float value = YamlValue::toFloat(valueNode);
            if (!std::isfinite(value)) {
                spdlog::error("VynthDef {} has VGen {} constant input with non-finite value {}.", context.name,
                    context.className, valueNode.Scalar());
                return false;
            }
            use.addConstantInput(value);
            return true;
        }
        case VGen::InputType::kVGen: {
            const YAML::Node vgenIndexNode = input["vgenIndex"];
            const YAML::Node outputIndexNode = input["outputIndex"];
            if (!vgenIndexNode || !outputIndexNode) {
                spdlog::error("VynthDef {} has VGen {} vgen input with no vgenIndex or outputIndex key.", context.name,
                    context.className);
                return false;
            }
            const int32_t vgenIndex = YamlValue::toInt(vgenIndexNode);
            // uses holds just the entries before this one, so a use can read neither itself nor a
            // later one, and the references cannot form a cycle. For the third entry uses.size()
            // is 2, which leaves 0 and 1 as valid indices. The sign is tested before the cast, as
            // -1 cast to size_t would become a huge number.
            if (vgenIndex < 0 || static_cast<size_t>(vgenIndex) >= uses.size()) {
                spdlog::error("VynthDef {} has VGen {} vgen input with invalid index {}.", context.name,
                    context.className, vgenIndex);
                return false;
            }
            const int32_t outputIndex = YamlValue::toInt(outputIndexNode);
            // The bound comes from the source use's template: with two outputs, 0 and 1 are valid.
            // The subscript relies on the check of vgenIndex above, so the two must stay in this
            // order.
            const size_t sourceOutputs = uses[static_cast<size_t>(vgenIndex)].abstractVGen()->outputs().size();
            if (outputIndex < 0 || static_cast<size_t>(outputIndex) >= sourceOutputs) {
                spdlog::error("VynthDef {} has VGen {} vgen input with invalid output index {}.", context.name,
                    context.className, outputIndex);
                return false;
            }
            use.addVGenInput(vgenIndex, outputIndex, dimension);
            return true;
        }
        case VGen::InputType::kParameter: {
            const YAML::Node indexNode = input["index"];
            if (!indexNode) {
                spdlog::error(
                    "VynthDef {} has VGen {} parameter input with no index key.", context.name, context.className);
                return false;
            }
            use.addParameterInput(YamlValue::toInt(indexNode));
            return true;
        }
        // Listed so that the switch names every enumerator; control then reaches the error line
        // below.
        case VGen::InputType::kInvalid:
            break;
    }
    // The input-type table holds only the three words above.
    spdlog::error("VynthDef {} has VGen {} with undefined input type {}.", context.name, context.className, typeWord);
    return false;
}

// One entry of "vgens"; appends the accepted use to uses.
bool readUse(const Archetypes& archetypes, const std::string& name, const YAML::Node& entry, std::vector<VGen>& uses) {
    if (!YamlValue::isMap(entry)) {
        spdlog::error("VynthDef {} has vgen that is not a map.", name);
        return false;
    }
    const YAML::Node classNameNode = entry["className"];
    if (!classNameNode) {
        spdlog::error("VynthDef {} has vgen with no className key.", name);
        return false;
    }
    const std::string className = YamlValue::toString(classNameNode);
    // The shared pointer keeps the template alive for the use, even if the registry later replaces
    // the name.
    std::shared_ptr<const AbstractVGen> abstractVGen = archetypes.getAbstractVGenNamed(className);
    if (!abstractVGen) {
        spdlog::error("VynthDef {} has vgen with className {} not defined.", name, className);
        return false;
    }
    const UseContext context{archetypes, name, className};

    const YAML::Node rateNode = entry["rate"];
    if (!YamlValue::isScalar(rateNode)) {
        spdlog::error("VynthDef {} has VGen with className {} absent or malformed rate key.", name, className);
        return false;
    }
    const std::string rateWord = YamlValue::toString(rateNode);
    const std::optional<Rate> rate = rateNamed(rateWord);
    if (!rate) {
        spdlog::error(
            "VynthDef {} has VGen with className {} with unsupported rate value {}.", name, className, rateWord);
        return false;
    }
    // The template is moved into the use, so abstractVGen is null from here on and the code below
    // has to go through use.abstractVGen().
    VGen use(std::move(abstractVGen), *rate);

    const YAML::Node sampler = entry["sampler"];
    // A sampler map and a sampler template have to go together: readSampler refuses a map on an
    // ordinary template, and the else branch refuses a sampler template without one. On an
    // ordinary template, a sampler key that is not a map is passed over.
    if (YamlValue::isMap(sampler)) {
        if (!readSampler(context, sampler, use)) {
            return false;
        }
    } else if (use.abstractVGen()->isSampler()) {
        spdlog::error("VynthDef {} has sampler VGen {} with no sampler dictionary", name, className);
        return false;
    }

    if (!readOutputs(context, entry["outputs"], use)) {
        return false;
    }

    // Inputs may be left out; the count check in validate then accepts the use only if its
    // template has no inputs.
    if (const YAML::Node inputs = entry["inputs"]) {
        if (YamlValue::isSequence(inputs)) {
            for (const YAML::Node& input : inputs) {
                // uses serves the index checks of VGen inputs. The use being built is not in it
                // yet, which is what keeps it from naming itself.
                if (!readInput(context, input, uses, use)) {
                    return false;
                }
            }
        } else if (YamlValue::isMap(inputs) && inputs.size() > 0) {
            // Walked as a sequence, a map's entries are not maps.
            spdlog::error("VynthDef {} has VGen {} with non-map input.", name, className);
            return false;
        }
    }

    // Has to follow the input loop, as it compares the number of inputs gathered there with the
    // template's.
    if (!use.validate()) {
        spdlog::error("VynthDef {} has invalid VGen {}.", name, className);
        return false;
    }
    // The position taken here is the use's VGen index, by which later entries refer to it. use is
    // moved from and must not be read afterwards.
    uses.push_back(std::move(use));
    return true;
}

}  // namespace

bool VynthDefReader::isPlainIdentifier(const std::string& name) {
    // compare looks at no more than the first three characters, so a shorter name such as gl is
    // compared whole and does not match. A name of exactly 255 characters passes.
    if (name.empty() || name.size() > kMaxNameLength || name.compare(0, 3, "gl_") == 0) {
        return false;
    }
    // Explicit ranges keep the answer independent of the locale. The bytes of a non-ASCII UTF-8
    // character fall outside them, so such names are refused.
    const auto isAsciiLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto isAsciiDigit = [](char c) { return c >= '0' && c <= '9'; };
    // name[0] exists because the empty name was refused above. For example, _a1 passes, 1a fails
    // here, and a-b fails in the loop at the hyphen.
    if (!isAsciiLetter(name[0]) && name[0] != '_') {
        return false;
    }
    for (const char c : name) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') {
            return false;
        }
    }
    return true;
}

std::shared_ptr<AbstractVynthDef> VynthDefReader::read(const YAML::Node& document) const {
    // Passed to readChecked by reference, so the handler below reports the real name once it has
    // been read and this placeholder before that.
    std::string name = "(unnamed)";
    try {
        return readChecked(document, name);
    } catch (const std::exception& exception) {
        // A value of the wrong type (yaml-cpp's conversion or subscript
        // errors, YamlValue::Error), or running out of memory on a huge one.
        spdlog::error("VynthDef {} has a value that cannot be read: {}", name, exception.what());
        return nullptr;
    }
}

// Works through the name, shape, options, parameters and vgens in that order. The results sit in
// locals until the last statement, so an early return or an exception frees them and leaves no
// partial definition behind.
std::shared_ptr<AbstractVynthDef> VynthDefReader::readChecked(const YAML::Node& document, std::string& name) const {
    if (!YamlValue::isMap(document)) {
        spdlog::error("Top-level yaml node is not a map.");
        return nullptr;
    }
    const YAML::Node nameNode = document["name"];
    if (!nameNode) {
        spdlog::error("Missing VynthDef name tag.");
        return nullptr;
    }
    // Assigned before the identifier check, so the error line below can show the name that was
    // refused.
    name = YamlValue::toString(nameNode);
    // The name starts every identifier of the generated shaders.
    if (!isPlainIdentifier(name)) {
        spdlog::error(
            "VynthDef {} has a name that is not a plain identifier (up to 255 letters, digits and "
            "underscores, not starting with a digit or gl_).",
            name);
        return nullptr;
    }

    const YAML::Node shape = document["shape"];
    if (!YamlValue::isMap(shape)) {
        spdlog::error("VynthDef {} absent or malformed shape tag.", name);
        return nullptr;
    }
    const YAML::Node shapeNameNode = shape["name"];
    if (!shapeNameNode) {
        spdlog::error("VynthDef {} shape map missing name.", name);
        return nullptr;
    }
    const std::string shapeName = YamlValue::toString(shapeNameNode);
    // The match is exact, so a lower-case quad is refused as well.
    if (shapeName != "Quad") {
        spdlog::error("VynthDef {} has unsupported shape name {}", name, shapeName);
        return nullptr;
    }
    // The vertex limit applies to edges plus one each way: 255 by 255 edges give 256 * 256 = 65536
    // vertices and pass, while 256 by 255 give 257 * 256 = 65792 and are refused. The largest
    // 32-bit sizes give 2^31 * 2^31 = 2^62, which still fits in 64 bits.
    const int32_t widthEdges = readEdges(shape, "widthEdges");
    const int32_t heightEdges = readEdges(shape, "heightEdges");
    // A grid needs at least one cell each way, and its vertex indices are
    // 16-bit. The product is formed in 64 bits and only for sizes of at least
    // 1, so it cannot overflow.
    if (widthEdges < 1 || heightEdges < 1 ||
        (int64_t{widthEdges} + 1) * (int64_t{heightEdges} + 1) > kMaxQuadVertices) {
        spdlog::error(
            "VynthDef {} has unsupported Quad size {} by {}: each must be at least 1 and the grid may have "
            "at most {} vertices.",
            name, widthEdges, heightEdges, kMaxQuadVertices);
        return nullptr;
    }
    // Made only after the size check. The quad is owned here until the last statement, so the
    // early returns below release it.
    auto quad = std::make_unique<Quad>(widthEdges, heightEdges);

    // Keeps its default polygon mode when options is not a map, polygonMode is not a scalar or the
    // word is unknown. The unknown word alone is logged, as a warning, and the definition is still
    // accepted.
    RenderOptions renderOptions;
    const YAML::Node options = document["options"];
    if (YamlValue::isMap(options)) {
        const YAML::Node polygonMode = options["polygonMode"];
        if (YamlValue::isScalar(polygonMode)) {
            const std::string word = YamlValue::toString(polygonMode);
            if (word == "fill") {
                renderOptions.setPolygonMode(RenderOptions::PolygonMode::kFill);
            } else if (word == "line") {
                renderOptions.setPolygonMode(RenderOptions::PolygonMode::kLine);
            } else if (word == "point") {
                renderOptions.setPolygonMode(RenderOptions::PolygonMode::kPoint);
            } else {
                spdlog::warn("Ignoring unsupported RenderOptions PolygonMode {}", word);
            }
        }
    }

    std::vector<Parameter> parameters;
    // An absent key gives an empty parameter list, but a key that is present must hold a sequence:
    // one written with no value is a defined null node and is refused.
    if (const YAML::Node parametersNode = document["parameters"]) {
        if (!YamlValue::isSequence(parametersNode)) {
            spdlog::error("VynthDef named {} got non-sequence parameters key", name);
            return nullptr;
        }
        // Parameter names become members of the push-constant block.
        std::unordered_set<std::string> parameterNames;
        for (const YAML::Node& entry : parametersNode) {
            if (!YamlValue::isMap(entry)) {
                spdlog::error("VynthDef {} got non-dictionary parameters entry.", name);
                return nullptr;
            }
            const YAML::Node parameterName = entry["name"];
            const YAML::Node defaultValueNode = entry["defaultValue"];
            if (!parameterName || !defaultValueNode) {
                spdlog::error("VynthDef {} has parameters entry missing requires key.", name);
                return nullptr;
            }
            std::string parameter = YamlValue::toString(parameterName);
            if (!isPlainIdentifier(parameter)) {
                spdlog::error(
                    "VynthDef {} has parameter name {} that is not a plain identifier (up to 255 letters, "
                    "digits and underscores, not starting with a digit or gl_).",
                    name, parameter);
                return nullptr;
            }
            // insert copies the string, so parameter is still whole for the messages and the move
            // below. Names are compared exactly: gain and Gain count as two.
            if (!parameterNames.insert(parameter).second) {
                spdlog::error("VynthDef {} has more than one parameter named {}.", name, parameter);
                return nullptr;
            }
            const float defaultValue = YamlValue::toFloat(defaultValueNode);
            if (!std::isfinite(defaultValue)) {
                // Prints the node's own text, which shows what the document held rather than the
                // converted number.
                spdlog::error("VynthDef {} has parameter {} with non-finite default value {}.", name, parameter,
                    defaultValueNode.Scalar());
                return nullptr;
            }
            // Appended in document order, so a parameter's position here is its place in the
            // document's list. The string is moved from and must not be read afterwards.
            parameters.emplace_back(std::move(parameter), defaultValue);
        }
    }

    const YAML::Node vgens = document["vgens"];
    // Unlike parameters, this key is required: an absent one fails the test too.
    if (!YamlValue::isSequence(vgens)) {
        spdlog::error("VynthDef named {} missing or not sequence vgens key", name);
        return nullptr;
    }
    std::vector<VGen> uses;
    // Takes room for the whole list at once, so the appends in readUse cause no reallocation.
    uses.reserve(vgens.size());
    for (const YAML::Node& entry : vgens) {
        // One refused use refuses the whole definition. Skipping it instead would shift the VGen
        // indices of the entries after it, and their inputs would then name the wrong uses.
        if (!readUse(archetypes, name, entry, uses)) {
            return nullptr;
        }
    }

    // name is copied because it belongs to the caller, whose handler may still print it if this
    // allocation throws. The quad, parameters and uses are moved, so nothing may use them after
    // this.
    return std::make_shared<AbstractVynthDef>(
        name, std::move(quad), renderOptions, std::move(parameters), std::move(uses));
}

}  // namespace vyn::base
