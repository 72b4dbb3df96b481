#ifndef SRC_BASE_ARCHETYPES_H_
#define SRC_BASE_ARCHETYPES_H_

#include "base/AbstractSampler.h"
#include "base/DefinitionOrder.h"
#include "base/VGen.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace YAML {
class Node;
}  // namespace YAML

namespace vyn::base {

class AbstractVGen;
class AbstractVynthDef;

// The server's one registry of definitions: every VGen template that was read
// and prepared, and every VynthDef that was read and given its shaders, held
// by name (a definition loaded under a registered name replaces the entry;
// whoever holds the old one keeps it alive). It also reads files and texts
// into YAML documents for the two readers and holds the tables that turn the
// YAML words of input types and sampler settings into their values.
//
// It keeps the order in which the loads and frees of VynthDefs were taken
// (vynthDefOrder): a load or free that brings its ticket files or erases a
// VynthDef only where the ticket can claim the name, and the compositor's
// table follows the same tickets, so that both end with what the last load
// or free taken of each name asked for. A load registers a definition only
// after the compositor has filed its build.
//
// The two maps have a mutex each. They are never held together, nor while
// YAML is read, a document is checked or shaders are generated: each is held
// for one lookup, one count, one insertion or replacement, or one free list
// (and takes the order's lock inside, to claim).
class Archetypes {
public:
    // Empty maps, filled value tables. Main thread.
    Archetypes();
    // Drops the registry's references. Main thread, after the job runner and
    // the OSC server have stopped.
    ~Archetypes();
    Archetypes(const Archetypes&) = delete;
    Archetypes& operator=(const Archetypes&) = delete;

    // VGen definitions. Each reads every document, registers the templates
    // that pass (a replacement counts) and returns how many were registered.
    // A bad document is skipped after its error line. Job-runner workers.
    int loadAbstractVGensFromFile(const std::string& path);
    int parseAbstractVGensFromString(const std::string& yaml);
    int extractAbstractVGensFromNodes(const std::vector<YAML::Node>& nodes);

    // Makes a VynthDef whose shaders were built usable where it is drawn (the
    // compositor builds and files its pipelines): true when it can now be
    // started there. Called outside the registry's locks.
    using Build = std::function<bool(const std::shared_ptr<const AbstractVynthDef>&)>;

    // VynthDef definitions. Each reads every document, builds the shaders of
    // each good one and registers it, and returns every definition whose
    // shaders were built, in document order. A bad document, or one whose
    // shaders fail to build, is skipped after its error lines. With build, a
    // definition is registered only once build returned true for it, so that
    // the registry counts only what can be started: one that fails to build
    // (or is turned away by a later load or free there) leaves the registry
    // as it was. With the load's ticket, a definition whose name a later
    // load or free has claimed in the registry is not registered (an info
    // line). Job-runner workers.
    using Ticket = DefinitionOrder::Ticket;
    std::vector<std::shared_ptr<AbstractVynthDef>> loadFromFile(const std::string& path, const Ticket* ticket = nullptr,
                                                                const Build& build = {});
    std::vector<std::shared_ptr<AbstractVynthDef>> parseFromString(const std::string& yaml,
                                                                   const Ticket* ticket = nullptr,
                                                                   const Build& build = {});
    std::vector<std::shared_ptr<AbstractVynthDef>> extractAbstractVynthDefs(const std::vector<YAML::Node>& nodes,
                                                                            const Ticket* ticket = nullptr,
                                                                            const Build& build = {});

    // Reads exactly one document into a VynthDef without building its shaders
    // or registering it; null after an error line. Any thread.
    std::shared_ptr<AbstractVynthDef> parseOnlyAbstractVynthDef(const std::string& yaml);
    // Reads one document into a VynthDef (shaders not built, not registered);
    // null after its error line. Never throws. Any thread.
    std::shared_ptr<AbstractVynthDef> extractVynthDefFromNode(const YAML::Node& node);

    // Lookups and counts take the map's lock for that one operation; what
    // they return stays valid however the registry changes. Any thread.
    std::shared_ptr<const AbstractVGen> getAbstractVGenNamed(const std::string& name) const;
    std::shared_ptr<AbstractVynthDef> getAbstractVynthDefNamed(const std::string& name) const;
    size_t numberOfAbstractVGens() const;
    size_t numberOfAbstractVynthDefs() const;

    // Erases each named VynthDef under one lock; a name that is not
    // registered gets a warning and does not affect the others. With the
    // free's ticket, a name that a later load has claimed is left alone.
    // OSC threads.
    void freeAbstractVynthDefs(const std::vector<std::string>& names, const Ticket* ticket = nullptr);

    // Insert or replace one entry under its map's lock. The template must be
    // prepared and the VynthDef's shaders built. Job-runner workers.
    void registerAbstractVGen(std::shared_ptr<const AbstractVGen> abstractVGen);
    // False, nothing changed, when the load's ticket cannot claim the name.
    bool registerAbstractVynthDef(std::shared_ptr<AbstractVynthDef> abstractVynthDef, const Ticket* ticket = nullptr);

    // The order of VynthDef loads and frees; loads and frees take their
    // tickets from it when they are taken. Any thread.
    DefinitionOrder& vynthDefOrder() { return *vynthDefOrder_; }

    // The value tables, read without a lock: they are filled by the
    // constructor and never change. Words compare exactly.
    std::optional<VGen::InputType> inputTypeNamed(const std::string& word) const;
    std::optional<AbstractSampler::FilterMode> filterModeNamed(const std::string& word) const;
    std::optional<AbstractSampler::AddressMode> addressModeNamed(const std::string& word) const;
    std::optional<AbstractSampler::ClampBorderColor> clampBorderColorNamed(const std::string& word) const;

    // Every document of a file, in file order, or none after one error line
    // (parser error, unreadable file, or any other error). Any thread.
    static std::vector<YAML::Node> loadYAMLFile(const std::string& path);
    // Every document of a text, or none after one error line. Any thread.
    static std::vector<YAML::Node> parseYAMLString(const std::string& yaml);

private:
    mutable std::mutex abstractVGensMutex;
    std::unordered_map<std::string, std::shared_ptr<const AbstractVGen>> abstractVGens;
    mutable std::mutex abstractVynthDefsMutex;
    std::unordered_map<std::string, std::shared_ptr<AbstractVynthDef>> abstractVynthDefs;
    // Shared with the tickets it hands out, which may outlive the registry
    // in a job dropped late.
    std::shared_ptr<DefinitionOrder> vynthDefOrder_ = std::make_shared<DefinitionOrder>();
    std::unordered_map<std::string, VGen::InputType> inputTypeNames;
    std::unordered_map<std::string, AbstractSampler::FilterMode> filterModeNames;
    std::unordered_map<std::string, AbstractSampler::AddressMode> addressModeNames;
    std::unordered_map<std::string, AbstractSampler::ClampBorderColor> clampBorderColorNames;
};

}  // namespace vyn::base

#endif  // SRC_BASE_ARCHETYPES_H_
