#ifndef SRC_BASE_VYNTHDEFREADER_H_
#define SRC_BASE_VYNTHDEFREADER_H_

#include <memory>
#include <string>

namespace YAML {
class Node;
}  // namespace YAML

namespace vyn::base {

class AbstractVynthDef;
class Archetypes;

// Turns one VynthDef document into an AbstractVynthDef (shaders not built,
// not registered): checks its keys, its shape, parameters and VGen uses
// against the registered templates, in an order in which every use reads
// only earlier ones. Names become GLSL identifiers, so the VynthDef name and
// the parameter names must be plain identifiers. Keeps no state; any thread.
class VynthDefReader {
public:
    // Looks templates and words up in archetypes, which must outlive reading.
    explicit VynthDefReader(const Archetypes& archetypes) : archetypes(archetypes) {}

    // The definition, or null after the document's error line (two when a
    // use fails validation). Never throws.
    std::shared_ptr<AbstractVynthDef> read(const YAML::Node& document) const;

    // [A-Za-z_][A-Za-z0-9_]*, at most 255 characters, and not starting with
    // "gl_", which GLSL reserves. VynthDef and parameter names. A "__" is
    // allowed: GLSL only reserves such identifiers, the compiler takes them
    // with a warning, and stored definitions hold them.
    static bool isPlainIdentifier(const std::string& name);

private:
    std::shared_ptr<AbstractVynthDef> readChecked(const YAML::Node& document, std::string& name) const;

    const Archetypes& archetypes;
};

}  // namespace vyn::base

#endif  // SRC_BASE_VYNTHDEFREADER_H_
