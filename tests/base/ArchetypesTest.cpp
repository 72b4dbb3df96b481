#include "base/Archetypes.h"

#include "base/AbstractVGen.h"
#include "base/AbstractVynthDef.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include "DefinitionFixtures.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vyn::base::test {
namespace {

// The definition chains two VGens: Const at index 0 puts out level, and Paint at index 1 reads
// output 0 of it and widens it to four components. The text ends in a newline, so callers can join
// several definitions with "---\n" into one stream. std::to_string writes six decimals, so the
// default level appears as 0.500000.
std::string paintDef(const std::string& name, float level = 0.5f) {
    return "name: " + name +
           "\nshape: {name: Quad}\nvgens:\n  - {className: Const, rate: pixel, inputs: [{type: constant, dimension: 1, "
           "value: " +
           std::to_string(level) +
           "}], outputs: [{dimension: 1}]}\n  - {className: Paint, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, "
           "outputIndex: 0, dimension: 1}], outputs: [{dimension: 4}]}\n";
}

TEST(Archetypes, ValueTablesHoldExactlyTheirWords) {
    Archetypes archetypes;
    EXPECT_EQ(archetypes.inputTypeNamed("constant"), VGen::InputType::kConstant);
    EXPECT_EQ(archetypes.inputTypeNamed("vgen"), VGen::InputType::kVGen);
    EXPECT_EQ(archetypes.inputTypeNamed("parameter"), VGen::InputType::kParameter);
    EXPECT_EQ(archetypes.filterModeNamed("linear"), AbstractSampler::FilterMode::kLinear);
    EXPECT_EQ(archetypes.filterModeNamed("nearest"), AbstractSampler::FilterMode::kNearest);
    EXPECT_EQ(archetypes.addressModeNamed("clampToBorder"), AbstractSampler::AddressMode::kClampToBorder);
    EXPECT_EQ(archetypes.addressModeNamed("clampToEdge"), AbstractSampler::AddressMode::kClampToEdge);
    EXPECT_EQ(archetypes.addressModeNamed("repeat"), AbstractSampler::AddressMode::kRepeat);
    EXPECT_EQ(archetypes.addressModeNamed("mirroredRepeat"), AbstractSampler::AddressMode::kMirroredRepeat);
    EXPECT_EQ(
        archetypes.clampBorderColorNamed("transparentBlack"), AbstractSampler::ClampBorderColor::kTransparentBlack);
    EXPECT_EQ(archetypes.clampBorderColorNamed("black"), AbstractSampler::ClampBorderColor::kBlack);
    EXPECT_EQ(archetypes.clampBorderColorNamed("white"), AbstractSampler::ClampBorderColor::kWhite);
    // Matching is exact: a capital letter, an unknown word, an empty word or a trailing space must
    // give a result that tests false. "Linear" differs from a known filter mode in case alone,
    // which would expose a lookup that ignores case.
    for (const char* word : {"Constant", "invalid", "", "Linear", "repeat "}) {
        EXPECT_FALSE(archetypes.inputTypeNamed(word)) << word;
        EXPECT_FALSE(archetypes.filterModeNamed(word)) << word;
        EXPECT_FALSE(archetypes.clampBorderColorNamed(word)) << word;
    }
    EXPECT_FALSE(archetypes.addressModeNamed("Repeat"));
}

// A file that cannot be opened, one with a syntax error after good documents,
// a directory and an empty file: every document or none, one error line each.
TEST(Archetypes, LoadYAMLFileReturnsAllDocumentsOrNoneAfterOneLine) {
    vyn::test::TempDir dir;
    // Three documents of different shapes, two maps and a sequence, so the checks below can tell
    // that order and content survive as well as the count.
    const auto good = dir.write("good.yaml", "a: 1\n---\nb: 2\n---\n- c\n");
    const auto broken = dir.write("broken.yaml", "a: 1\n---\nb: 2\n---\nc: [3\n");
    const auto empty = dir.write("empty.yaml", "");
    const auto subdirectory = dir.makeDir("sub.yaml");
    const std::string missing = (dir.path() / "missing.yaml").string();

    vyn::test::LogCapture log;
    const auto documents = Archetypes::loadYAMLFile(good.string());
    ASSERT_EQ(documents.size(), 3u);
    EXPECT_EQ(documents[1]["b"].as<int>(), 2);
    EXPECT_TRUE(documents[2].IsSequence());
    EXPECT_TRUE(Archetypes::loadYAMLFile(empty.string()).empty());
    // The empty file gives an empty result too, but without an error line. The log is what
    // separates it from the failures below, which return the same empty result.
    EXPECT_TRUE(linesAt(log, spdlog::level::err).empty());

    EXPECT_TRUE(Archetypes::loadYAMLFile(broken.string()).empty());
    EXPECT_TRUE(Archetypes::loadYAMLFile(missing).empty());
    EXPECT_TRUE(Archetypes::loadYAMLFile(subdirectory.string()).empty());
    // The capture has run since before the good file was read, so this list also proves that the
    // three failures logged one line each, in call order. The last text ends in '*' because the
    // wording of a standard library exception differs between platforms.
    expectLines(linesAt(log, spdlog::level::err),
        {"error parsing yaml file " + broken.string() +
                ": yaml-cpp: error at line 6, column 1: end of sequence flow not found",
            "bad yaml file " + missing + ": bad file: " + missing,
            "stdlib exception during YAML parsing of " + subdirectory.string() + ": *"},
        "files");
}

TEST(Archetypes, ParseYAMLStringLogsTheWholeTextOnASyntaxError) {
    vyn::test::LogCapture log;
    EXPECT_EQ(Archetypes::parseYAMLString("a: 1\n---\nb: 2\n").size(), 2u);
    EXPECT_TRUE(Archetypes::parseYAMLString("").empty());
    // The error is in the second document, yet the message must carry the text from its very
    // start, newlines included.
    const std::string text = "good: 1\n---\nbad: {unclosed\n";
    EXPECT_TRUE(Archetypes::parseYAMLString(text).empty());
    expectLines(linesAt(log, spdlog::level::err), {"error parsing yaml string " + text + ": yaml-cpp: error at line *"},
        "text");
}

// yaml-cpp alone would loop on these, making empty documents until memory
// runs out; they end as one parser error like any other syntax error.
TEST(Archetypes, DocumentsStartingWithAStrayCommaAreASyntaxError) {
    vyn::test::TempDir dir;
    // The comma comes first in the text, after a space, after a document marker, in a second
    // document and after a comment line.
    for (const std::string text : {",", " ,\n", "--- ,", "a: 1\n--- ,\n", "# c\n,,"}) {
        SCOPED_TRACE(text);
        // A fresh capture for each text keeps the two expected lines, one from the string and one
        // from the file, apart from those of earlier texts.
        vyn::test::LogCapture log;
        EXPECT_TRUE(Archetypes::parseYAMLString(text).empty());
        const auto file = dir.write("comma.yaml", text);
        EXPECT_TRUE(Archetypes::loadYAMLFile(file.string()).empty());
        expectLines(linesAt(log, spdlog::level::err),
            {"error parsing yaml string " + text + ": yaml-cpp: error at line *",
                "error parsing yaml file " + file.string() + ": yaml-cpp: error at line *"},
            "stall");
    }
    // Commas elsewhere must still parse. Here the second line continues the plain scalar begun by
    // "a", and the other comma separates items inside brackets, so the text holds two valid
    // documents.
    EXPECT_EQ(Archetypes::parseYAMLString("a\n,\n---\n[1, 2]\n").size(), 2u);
}

// The same texts through every entry point that reads YAML: each ends at
// once with its path's parser error line and yields nothing.
TEST(Archetypes, EveryEntryPointRefusesADocumentStartingWithAStrayComma) {
    vyn::test::TempDir dir;
    for (const std::string text : {",", " ,\n", "--- ,", "a: 1\n--- ,\n", "# c\n,,", ",a: 1\n"}) {
        SCOPED_TRACE(text);
        const std::string file = dir.write("comma.yaml", text).string();
        const std::string fileError = "error parsing yaml file " + file + ": yaml-cpp: error at line *";
        const std::string textError = "error parsing yaml string " + text + ": yaml-cpp: error at line *";
        Archetypes archetypes;
        vyn::test::LogCapture log;
        EXPECT_EQ(archetypes.loadAbstractVGensFromFile(file), 0);
        EXPECT_EQ(archetypes.parseAbstractVGensFromString(text), 0);
        EXPECT_TRUE(archetypes.loadFromFile(file).empty());
        EXPECT_TRUE(archetypes.parseFromString(text).empty());
        EXPECT_FALSE(archetypes.parseOnlyAbstractVynthDef(text));
        expectLines(linesAt(log, spdlog::level::err), {fileError, textError, fileError, textError, textError},
            "entry points");
        EXPECT_EQ(archetypes.numberOfAbstractVGens(), 0u);
        EXPECT_EQ(archetypes.numberOfAbstractVynthDefs(), 0u);
    }
}

// Freeing erases under one lock; an unknown name warns and does not stop the
// list; an empty list does nothing. Holders keep what was erased.
TEST(Archetypes, FreeErasesNamedDefinitionsAndWarnsForUnknownOnes) {
    Archetypes archetypes;
    vyn::test::LogCapture log;
    ASSERT_EQ(archetypes.parseAbstractVGensFromString(kTestVGens), 7);
    ASSERT_EQ(archetypes.parseFromString(paintDef("a") + "---\n" + paintDef("b") + "---\n" + paintDef("c")).size(), 3u);
    // Taken before the freeing, so that this pointer can show below that the definition outlives
    // its entry in the registry.
    const auto held = archetypes.getAbstractVynthDefNamed("b");
    // Drops the lines written while loading; the check for an empty log after the empty free would
    // otherwise depend on them.
    log.clear();

    archetypes.freeAbstractVynthDefs({});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(archetypes.numberOfAbstractVynthDefs(), 3u);

    // Traced in order: "b" is erased, "nope" warns, the second "b" warns because it is already
    // gone, and "c" is erased. Two of three definitions go, which leaves "a" and two warnings in
    // list order.
    archetypes.freeAbstractVynthDefs({"b", "nope", "b", "c"});
    expectLines(linesAt(log, spdlog::level::warn),
        {"failed to free AbstractVynthDef nope, name not found", "failed to free AbstractVynthDef b, name not found"},
        "free");
    EXPECT_EQ(archetypes.numberOfAbstractVynthDefs(), 1u);
    EXPECT_TRUE(archetypes.getAbstractVynthDefNamed("a"));
    EXPECT_FALSE(archetypes.getAbstractVynthDefNamed("b"));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->name(), "b");

    // Templates and definitions are separate maps: a definition may share a
    // template's name, and freeing it leaves the template.
    ASSERT_EQ(archetypes.parseFromString(paintDef("Paint")).size(), 1u);
    // The count of 7 afterwards matches the number registered at the start, so neither adding nor
    // freeing the definition touched the templates.
    archetypes.freeAbstractVynthDefs({"Paint"});
    EXPECT_TRUE(archetypes.getAbstractVGenNamed("Paint"));
    EXPECT_EQ(archetypes.numberOfAbstractVGens(), 7u);
}

// With their tickets, loads and frees change a name in the order they were
// taken, whichever comes last: a load whose name a later load or free has
// claimed is not registered (an info line says so) but still returned, for
// the compositor's table to decide; a free leaves the definition of a load
// taken after it.
TEST(Archetypes, TicketsFileAndFreeInTheOrderTheyWereTaken) {
    Archetypes archetypes;
    vyn::test::LogCapture log;
    ASSERT_EQ(archetypes.parseAbstractVGensFromString(kTestVGens), 7);
    DefinitionOrder& order = archetypes.vynthDefOrder();

    // Two loads of "x": the one taken second ends first.
    const auto earlier = order.take();
    const auto later = order.take();
    const auto second = archetypes.parseFromString(paintDef("x"), later.get());
    ASSERT_EQ(second.size(), 1u);
    const auto first = archetypes.parseFromString(paintDef("x") + "---\n" + paintDef("y"), earlier.get());
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(archetypes.getAbstractVynthDefNamed("x"), second[0]);
    EXPECT_EQ(archetypes.getAbstractVynthDefNamed("y"), first[1]);
    EXPECT_EQ(log.count(spdlog::level::info,
                        "VynthDef x not added to Archetypes: a later load or free of that name came first."),
              1u);

    // A free taken after a load that has not registered yet; then a free
    // taken before a load that registers first.
    const auto load = order.take();
    {
        const auto free = order.take();
        archetypes.freeAbstractVynthDefs({"x"}, free.get());
    }
    EXPECT_EQ(archetypes.parseFromString(paintDef("x"), load.get()).size(), 1u);
    EXPECT_FALSE(archetypes.getAbstractVynthDefNamed("x"));
    const auto free = order.take();
    const auto reload = order.take();
    const auto reloaded = archetypes.parseFromString(paintDef("y"), reload.get());
    ASSERT_EQ(reloaded.size(), 1u);
    archetypes.freeAbstractVynthDefs({"y"}, free.get());
    EXPECT_EQ(archetypes.getAbstractVynthDefNamed("y"), reloaded[0]);
    EXPECT_EQ(log.count(spdlog::level::warn, ""), 0u);
}

// Several threads load, replace, look up, count and free at once. Every
// lookup gets a whole definition that stays valid, and the counts come out
// as the operations say. Run under ThreadSanitizer with the registry's build
// configured with -DVYN_SANITIZE=thread.
TEST(Archetypes, ConcurrentLoadingReplacingLookingUpAndFreeing) {
    Archetypes archetypes;
    vyn::test::LogCapture log;
    ASSERT_EQ(archetypes.parseAbstractVGensFromString(kTestVGens), 7);

    constexpr int kThreads = 6;
    constexpr int kRounds = 12;
    // Written from several threads, hence atomic. The threads merely note a failure here, and the
    // expectations on both values run once, after the joins.
    std::atomic<int> lookups{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because t changes while the thread runs. The rest
        // is captured by reference and must outlive the threads, which the joins below ensure.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string own = "own_" + std::to_string(t) + "_" + std::to_string(round);
                // Every thread replaces "shared" and a template its uses read.
                if (archetypes.parseFromString(paintDef("shared", static_cast<float>(t)) + "---\n" + paintDef(own))
                        .size() != 2) {
                    failed = true;
                }
                if (archetypes.parseAbstractVGensFromString(
                        "name: Const\nrates: [frame, shape, pixel]\ninputs: [value]\noutputs: [out]\ndimensions: "
                        "[{inputs: 1, outputs: 1}]\nshader: \"@out = @value;\"\n") != 1) {
                    failed = true;
                }
                // The lookup should succeed in every round: this thread has registered "shared"
                // above and no thread frees it. The exact count of lookups after the joins relies
                // on that.
                if (const auto shared = archetypes.getAbstractVynthDefNamed("shared")) {
                    // The template is reached through the definition, because another thread may
                    // have replaced Const since this definition was built.
                    if (shared->name() != "shared" || shared->fragmentShader().empty() ||
                        !shared->vgens()[0].abstractVGen()->valid()) {
                        failed = true;
                    }
                    ++lookups;
                }
                // "shared" keeps the first count at one or more. The second stays at exactly 7
                // because Const is replaced under its own name and never removed in between.
                if (archetypes.numberOfAbstractVynthDefs() < 1 || archetypes.numberOfAbstractVGens() != 7) {
                    failed = true;
                }
                // Free this thread's previous definition, and one that no
                // thread ever registers.
                if (round > 0) {
                    archetypes.freeAbstractVynthDefs({"own_" + std::to_string(t) + "_" + std::to_string(round - 1)});
                }
                archetypes.freeAbstractVynthDefs({"never_" + std::to_string(t)});
            }
        });
    }
    // The joins must come before the checks below, which expect final counts, and before the
    // vector is destroyed, since destroying a joinable thread ends the program.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(failed);
    // 6 threads times 12 rounds makes 72, so a single missed lookup fails here.
    EXPECT_EQ(lookups, kThreads * kRounds);
    // "shared" and the last definition of each thread remain.
    EXPECT_EQ(archetypes.numberOfAbstractVynthDefs(), static_cast<size_t>(kThreads + 1));
    // One warning per thread and round, 72 again. The "own_" names must add none of their own, but
    // this count looks at the "never_" names alone.
    EXPECT_EQ(log.count(spdlog::level::warn, "failed to free AbstractVynthDef never_"),
        static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
}

}  // namespace
}  // namespace vyn::base::test
