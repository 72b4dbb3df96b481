#include "base/Archetypes.h"

#include "base/AbstractVGen.h"
#include "base/AbstractVynthDef.h"
#include "base/VGenReader.h"
#include "base/VynthDefReader.h"
#include "base/YamlDocuments.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <stdexcept>
#include <utility>

namespace vyn::base {

namespace {

// Matching is exact and case-sensitive: "linear" finds an entry in the filter table, "Linear"
// gives an empty optional. The value is copied out, so the result does not depend on the table
// afterwards.
template <typename Value>
std::optional<Value> lookUp(const std::unordered_map<std::string, Value>& table, const std::string& word) {
    const auto found = table.find(word);
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Every document of a text, or none after one error line. Every text read
// as a string comes here, so that each path reports alike.
std::optional<std::vector<YAML::Node>> documentsOfText(const std::string& yaml) {
    try {
        return YamlDocuments::fromText(yaml);
    } catch (const YAML::ParserException& exception) {
        spdlog::error("error parsing yaml string {}: {}", yaml, exception.what());
    } catch (const std::exception& exception) {
        spdlog::error("stdlib exception during YAML parsing of string {}: {}", yaml, exception.what());
    }
    return std::nullopt;
}

}  // namespace

// The methods below only read these four tables, which is why the word lookups take no lock,
// unlike the registry methods.
Archetypes::Archetypes() {
    inputTypeNames = {
        {"constant", VGen::InputType::kConstant},
        {"vgen", VGen::InputType::kVGen},
        {"parameter", VGen::InputType::kParameter},
    };
    filterModeNames = {
        {"linear", AbstractSampler::FilterMode::kLinear},
        {"nearest", AbstractSampler::FilterMode::kNearest},
    };
    addressModeNames = {
        {"clampToBorder", AbstractSampler::AddressMode::kClampToBorder},
        {"clampToEdge", AbstractSampler::AddressMode::kClampToEdge},
        {"repeat", AbstractSampler::AddressMode::kRepeat},
        {"mirroredRepeat", AbstractSampler::AddressMode::kMirroredRepeat},
    };
    clampBorderColorNames = {
        {"transparentBlack", AbstractSampler::ClampBorderColor::kTransparentBlack},
        {"black", AbstractSampler::ClampBorderColor::kBlack},
        {"white", AbstractSampler::ClampBorderColor::kWhite},
    };
}

// The inner block releases the first mutex before the second is taken. Clearing drops only the
// registry's references; objects held elsewhere survive.
Archetypes::~Archetypes() {
    inputTypeNames.clear();
    filterModeNames.clear();
    addressModeNames.clear();
    clampBorderColorNames.clear();
    {
        std::lock_guard<std::mutex> lock(abstractVGensMutex);
        abstractVGens.clear();
    }
    std::lock_guard<std::mutex> lock(abstractVynthDefsMutex);
    abstractVynthDefs.clear();
}

int Archetypes::loadAbstractVGensFromFile(const std::string& path) {
    return extractAbstractVGensFromNodes(loadYAMLFile(path));
}

int Archetypes::parseAbstractVGensFromString(const std::string& yaml) {
    return extractAbstractVGensFromNodes(parseYAMLString(yaml));
}

// Returns the number of registrations, not of distinct names: two documents with the same name
// count as 2 but leave one entry, the later one. A node the reader rejects is skipped, and a
// failed load arrives as an empty list and gives 0.
int Archetypes::extractAbstractVGensFromNodes(const std::vector<YAML::Node>& nodes) {
    int registered = 0;
    for (const YAML::Node& node : nodes) {
        std::shared_ptr<AbstractVGen> abstractVGen = VGenReader::read(node);
        if (!abstractVGen) {
            continue;
        }
        registerAbstractVGen(std::move(abstractVGen));
        ++registered;
    }
    return registered;
}

std::vector<std::shared_ptr<AbstractVynthDef>> Archetypes::loadFromFile(const std::string& path, const Ticket* ticket,
                                                                        const Build& build) {
    return extractAbstractVynthDefs(loadYAMLFile(path), ticket, build);
}

std::vector<std::shared_ptr<AbstractVynthDef>> Archetypes::parseFromString(const std::string& yaml,
                                                                           const Ticket* ticket, const Build& build) {
    return extractAbstractVynthDefs(parseYAMLString(yaml), ticket, build);
}

std::vector<std::shared_ptr<AbstractVynthDef>> Archetypes::extractAbstractVynthDefs(
    const std::vector<YAML::Node>& nodes, const Ticket* ticket, const Build& build) {
    std::vector<std::shared_ptr<AbstractVynthDef>> result;
    for (const YAML::Node& node : nodes) {
        std::shared_ptr<AbstractVynthDef> abstractVynthDef = extractVynthDefFromNode(node);
        if (!abstractVynthDef) {
            continue;
        }
        // Built before it is registered, so nothing else can see it yet; no
        // registry lock is held meanwhile.
        bool built = false;
        try {
            built = abstractVynthDef->buildShaders();
        } catch (const std::exception& exception) {
            spdlog::error(
                "VynthDef {} shader generation raised an error: {}", abstractVynthDef->name(), exception.what());
        }
        if (!built) {
            spdlog::error("VynthDef {} failed to build shaders.", abstractVynthDef->name());
            continue;
        }
        // Whoever builds it has logged why it could not; a name that held a
        // definition keeps it, counted and startable.
        if (build && !build(abstractVynthDef)) {
            result.push_back(std::move(abstractVynthDef));
            continue;
        }
        if (registerAbstractVynthDef(abstractVynthDef, ticket)) {
            spdlog::info("VynthDef {} parsed, validated, and added to Archetypes.", abstractVynthDef->name());
        } else {
            spdlog::info("VynthDef {} not added to Archetypes: a later load or free of that name came first.",
                         abstractVynthDef->name());
        }
        result.push_back(std::move(abstractVynthDef));
    }
    return result;
}

std::shared_ptr<AbstractVynthDef> Archetypes::parseOnlyAbstractVynthDef(const std::string& yaml) {
    const std::optional<std::vector<YAML::Node>> nodes = documentsOfText(yaml);
    if (!nodes) {
        return nullptr;
    }
    if (nodes->size() != 1) {
        spdlog::error("expected 1 node in AbstractVynthDef yaml, got {}", nodes->size());
        return nullptr;
    }
    return extractVynthDefFromNode(nodes->front());
}

// The reader receives this registry. The callers here hold no registry lock at this point, which
// matters because the mutexes are not recursive and the lookup methods lock them.
std::shared_ptr<AbstractVynthDef> Archetypes::extractVynthDefFromNode(const YAML::Node& node) {
    return VynthDefReader(*this).read(node);
}

// The shared pointer is copied while the lock is held, so the result stays valid even if another
// thread replaces the entry right after. Null for an unknown name.
std::shared_ptr<const AbstractVGen> Archetypes::getAbstractVGenNamed(const std::string& name) const {
    std::lock_guard<std::mutex> lock(abstractVGensMutex);
    const auto found = abstractVGens.find(name);
    return found == abstractVGens.end() ? nullptr : found->second;
}

std::shared_ptr<AbstractVynthDef> Archetypes::getAbstractVynthDefNamed(const std::string& name) const {
    std::lock_guard<std::mutex> lock(abstractVynthDefsMutex);
    const auto found = abstractVynthDefs.find(name);
    return found == abstractVynthDefs.end() ? nullptr : found->second;
}

// A snapshot: another thread may change the count as soon as the lock is released.
size_t Archetypes::numberOfAbstractVGens() const {
    std::lock_guard<std::mutex> lock(abstractVGensMutex);
    return abstractVGens.size();
}

size_t Archetypes::numberOfAbstractVynthDefs() const {
    std::lock_guard<std::mutex> lock(abstractVynthDefsMutex);
    return abstractVynthDefs.size();
}

void Archetypes::freeAbstractVynthDefs(const std::vector<std::string>& names, const Ticket* ticket) {
    // The whole list under one lock. The erased definitions live on while the
    // compositor or a Vynth holds them; those that were held only here are
    // destroyed after the lock is released, declared before it.
    std::vector<std::shared_ptr<AbstractVynthDef>> erased;
    std::lock_guard<std::mutex> lock(abstractVynthDefsMutex);
    for (const std::string& name : names) {
        if (ticket && !ticket->claim(DefinitionOrder::Table::kRegistry, name)) {
            // Loaded again by a load taken after this free.
            continue;
        }
        const auto found = abstractVynthDefs.find(name);
        if (found == abstractVynthDefs.end()) {
            spdlog::warn("failed to free AbstractVynthDef {}, name not found", name);
            continue;
        }
        erased.push_back(std::move(found->second));
        abstractVynthDefs.erase(found);
    }
}

// The argument must not be null. An entry of the same name is overwritten, so the latest
// registration wins.
void Archetypes::registerAbstractVGen(std::shared_ptr<const AbstractVGen> abstractVGen) {
    std::string name = abstractVGen->name();
    std::shared_ptr<const AbstractVGen> replaced;
    {
        std::lock_guard<std::mutex> lock(abstractVGensMutex);
        // For a new name, operator[] inserts a null pointer, so replaced stays null and nothing is
        // destroyed afterwards.
        std::shared_ptr<const AbstractVGen>& entry = abstractVGens[std::move(name)];
        replaced = std::move(entry);
        entry = std::move(abstractVGen);
    }
    // replaced, if it was the last reference, is destroyed here, outside the lock.
}

bool Archetypes::registerAbstractVynthDef(std::shared_ptr<AbstractVynthDef> abstractVynthDef, const Ticket* ticket) {
    std::string name = abstractVynthDef->name();
    std::shared_ptr<AbstractVynthDef> replaced;
    {
        std::lock_guard<std::mutex> lock(abstractVynthDefsMutex);
        if (ticket && !ticket->claim(DefinitionOrder::Table::kRegistry, name)) {
            return false;
        }
        std::shared_ptr<AbstractVynthDef>& entry = abstractVynthDefs[std::move(name)];
        replaced = std::move(entry);
        entry = std::move(abstractVynthDef);
    }
    // A replaced definition that nobody else holds is destroyed (and logs its
    // destructor line) here, outside the lock.
    return true;
}

std::optional<VGen::InputType> Archetypes::inputTypeNamed(const std::string& word) const {
    return lookUp(inputTypeNames, word);
}

std::optional<AbstractSampler::FilterMode> Archetypes::filterModeNamed(const std::string& word) const {
    return lookUp(filterModeNames, word);
}

std::optional<AbstractSampler::AddressMode> Archetypes::addressModeNamed(const std::string& word) const {
    return lookUp(addressModeNames, word);
}

std::optional<AbstractSampler::ClampBorderColor> Archetypes::clampBorderColorNamed(const std::string& word) const {
    return lookUp(clampBorderColorNames, word);
}

std::vector<YAML::Node> Archetypes::loadYAMLFile(const std::string& path) {
    // yaml-cpp's parser and bad-file errors are run-time errors themselves,
    // so the order of the handlers matters.
    try {
        return YamlDocuments::fromFile(path);
    } catch (const YAML::ParserException& exception) {
        spdlog::error("error parsing yaml file {}: {}", path, exception.what());
    } catch (const YAML::BadFile& exception) {
        spdlog::error("bad yaml file {}: {}", path, exception.what());
    } catch (const std::exception& exception) {
        // A directory, a read error, or running out of memory.
        spdlog::error("stdlib exception during YAML parsing of {}: {}", path, exception.what());
    }
    return {};
}

std::vector<YAML::Node> Archetypes::parseYAMLString(const std::string& yaml) {
    std::optional<std::vector<YAML::Node>> nodes = documentsOfText(yaml);
    return nodes ? std::move(*nodes) : std::vector<YAML::Node>{};
}

}  // namespace vyn::base
