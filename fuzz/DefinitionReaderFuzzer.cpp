// Any text as YAML definitions through the registry's readers, as d_recv and
// the definition loads read them. Built twice: as fuzz_vgen_reader (VGen
// templates into an empty registry) and as fuzz_vynthdef_reader (VynthDefs,
// shaders included, against a registry holding the bundled VGens, and the
// same text read once more as a single document without shaders). Each input
// gets a registry of its own, so inputs never see each other's definitions.

#include "base/AbstractVGen.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

#if !defined(VYN_FUZZ_VGENS)
// The bundled VGen templates, read once and looked up by the names their
// documents give.
const std::vector<std::shared_ptr<const vyn::base::AbstractVGen>>& bundledVGens() {
    static const auto* vgens = [] {
        auto* found = new std::vector<std::shared_ptr<const vyn::base::AbstractVGen>>;
        vyn::base::Archetypes reader;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VYN_SOURCE_DIR) / "vgens")) {
            std::string file = entry.path().string();
            reader.loadAbstractVGensFromFile(file);
            for (const YAML::Node& document : vyn::base::Archetypes::loadYAMLFile(file)) {
                if (document["name"]) {
                    if (auto vgen = reader.getAbstractVGenNamed(document["name"].as<std::string>())) {
                        found->push_back(vgen);
                    }
                }
            }
        }
        return found;
    }();
    return *vgens;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Error lines name the faults of every bad input: formatted, then dropped.
    auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vyn::base::Archetypes archetypes;
#if defined(VYN_FUZZ_VGENS)
    archetypes.parseAbstractVGensFromString(text);
#else
    for (const auto& vgen : bundledVGens()) {
        archetypes.registerAbstractVGen(vgen);
    }
    archetypes.parseFromString(text);
    archetypes.parseOnlyAbstractVynthDef(text);
#endif
    return 0;
}
