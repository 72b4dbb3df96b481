#ifndef SRC_BASE_VGENREADER_H_
#define SRC_BASE_VGENREADER_H_

#include <memory>

namespace YAML {
class Node;
}  // namespace YAML

namespace vyn::base {

class AbstractVGen;

// Turns one VGen definition document into a prepared template: checks its
// keys, reads its rates, names, dimension variants and shader text, and runs
// the template's preparation. Keeps no state; any thread.
class VGenReader {
public:
    // The prepared template, or null after the document's error lines (one,
    // or two when a second line explains the first). Never throws.
    static std::shared_ptr<AbstractVGen> read(const YAML::Node& document);
};

}  // namespace vyn::base

#endif  // SRC_BASE_VGENREADER_H_
