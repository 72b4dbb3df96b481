#ifndef SRC_BASE_YAMLDOCUMENTS_H_
#define SRC_BASE_YAMLDOCUMENTS_H_

#include <string>
#include <vector>

namespace YAML {
class Node;
}  // namespace YAML

namespace vyn::base {

// Reads YAML into documents for the definition readers. Every text the
// registry reads, from a file or a string, goes through fromText, which holds
// the one guard against yaml-cpp's endless empty documents. Keeps no state;
// any thread.
class YamlDocuments {
public:
    // Every document of the text, in order. Throws yaml-cpp's parser error on
    // a syntax error, and in place of the documents yaml-cpp would make
    // without end when a document starts with a stray ','.
    static std::vector<YAML::Node> fromText(const std::string& text);

    // Every document of the file, in order. Throws yaml-cpp's bad-file error
    // when it cannot be opened, a std::runtime_error when it cannot be read
    // (a directory), or what fromText throws.
    static std::vector<YAML::Node> fromFile(const std::string& path);
};

}  // namespace vyn::base

#endif  // SRC_BASE_YAMLDOCUMENTS_H_
