#include "base/YamlDocuments.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace vyn::base {

namespace {

// yaml-cpp's document loop never ends on some texts (a document that starts
// with a stray ',', as in "," or "--- ,"): each round yields an empty document
// without consuming the token, until memory runs out. A first pass with no
// node building sees such a parser stall (two documents starting at one mark)
// and throws a parser error in its place; any other text parses as before.
class StallCheck : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override {
        if (started && mark.pos == lastStart.pos) {
            throw YAML::ParserException(mark, "unexpected ',' where a document should start");
        }
        started = true;
        lastStart = mark;
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

private:
    bool started = false;
    YAML::Mark lastStart;
};

}  // namespace

std::vector<YAML::Node> YamlDocuments::fromText(const std::string& text) {
    {
        std::istringstream input(text);
        YAML::Parser parser(input);
        StallCheck check;
        while (parser.HandleNextDocument(check)) {
        }
    }
    return YAML::LoadAll(text);
}

std::vector<YAML::Node> YamlDocuments::fromFile(const std::string& path) {
    std::ifstream input(path);
    if (!input) {
        throw YAML::BadFile(path);
    }
    // Read once, so that the guard and the parse see the same text. A read
    // error (a directory opens but cannot be read) escapes from the stream
    // buffer as a std::ios_base::failure.
    const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    return fromText(text);
}

}  // namespace vyn::base
