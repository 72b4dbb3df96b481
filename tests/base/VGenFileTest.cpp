#include "base/AbstractVGen.h"
#include "base/Archetypes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include "DefinitionFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::base::test {
namespace {

// A good VGen document with one line replaced: each row of the tables below
// names the line it changes (or adds lines) so that the fault is obvious.
std::string vgen(const std::string& name = "name: v", const std::string& rates = "rates: [pixel]",
    const std::string& inputs = "inputs: [a, b]", const std::string& outputs = "outputs: [out]",
    const std::string& dimensions = "dimensions: [{inputs: 1, outputs: 1}]",
    const std::string& shader = "shader: \"@out = @a + @b;\"", const std::string& extra = "") {
    return name + "\n" + rates + "\n" + inputs + "\n" + outputs + "\n" + dimensions + "\n" + shader + "\n" + extra +
           "\n";
}

// An empty errors list means that no error line may appear. The registered number serves both as
// the expected return value and as the expected number of stored templates.
struct Row {
    const char* label;
    std::string yaml;
    std::vector<std::string> errors;
    int registered;
};

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        // A fresh instance per row lets the stored number equal the returned one. That equality
        // would not hold for a text that registers one name twice.
        Archetypes archetypes;
        // Created before parsing so that it catches the lines, and gone at the end of the
        // iteration so that the next row starts with an empty log.
        vyn::test::LogCapture log;
        const int registered = archetypes.parseAbstractVGensFromString(row.yaml);
        EXPECT_EQ(registered, row.registered) << row.label;
        EXPECT_EQ(archetypes.numberOfAbstractVGens(), static_cast<size_t>(row.registered)) << row.label;
        expectLines(linesAt(log, spdlog::level::err), row.errors, row.label);
        // Faults have to be logged as errors; a warning fails the row even when its error lines
        // are right.
        EXPECT_TRUE(linesAt(log, spdlog::level::warn).empty()) << row.label;
    }
}

// Every check of a VGen document, each fault with its error lines (one, or two
// where a second line follows from the first) and nothing registered.
TEST(VGenFile, EachFaultGivesItsErrorLinesAndSkipsTheDocument) {
    // Default arguments can only be left out from the right, so a row that changes a late key
    // repeats the good values before it. The good row passes with inputs: 1 for two names because
    // a scalar is repeated to [1, 1], while a variant without inputs gives a row of length 0
    // against 2 names and is rejected. Positions in shader messages count from zero: in '@out =
    // @c;' the unknown name starts at 7.
    runRows({
        {"good", vgen(), {}, 1},
        {"not a map", "just a word", {"Top-level abstract VGen yaml node is not a map."}, 0},
        {"a sequence document", "[1, 2]", {"Top-level abstract VGen yaml node is not a map."}, 0},
        {"no name", vgen("comment: x"), {"VGen name tag either absent or not a scalar."}, 0},
        {"name is a sequence", vgen("name: [v]"), {"VGen name tag either absent or not a scalar."}, 0},
        {"name is null", vgen("name: ~"), {"VGen name tag either absent or not a scalar."}, 0},
        {"rates a scalar word", vgen("name: v", "rates: pixel"), {"VGen rates tag either absent or not a list."}, 0},
        {"rates absent", vgen("name: v", ""), {"VGen rates tag either absent or not a list."}, 0},
        {"bad rate word", vgen("name: v", "rates: [pixel, vertex]"),
            {"VGen v has unsupported rate tag vertex.", "VGen v has problem with rate configuration."}, 0},
        {"rate words are case-sensitive", vgen("name: v", "rates: [Pixel]"),
            {"VGen v has unsupported rate tag Pixel.", "VGen v has problem with rate configuration."}, 0},
        {"empty rates", vgen("name: v", "rates: []"), {"VGen v has problem with rate configuration."}, 0},
        {"outputs absent", vgen("name: v", "rates: [pixel]", "inputs: [a, b]", ""),
            {"VGen v output tag either absent or not a sequence."}, 0},
        {"outputs a scalar", vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: out"),
            {"VGen v output tag either absent or not a sequence."}, 0},
        {"no outputs", vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: []"), {"VGen v has no outputs."},
            0},
        {"shader absent",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: 1}]", ""),
            {"VGen v shader tag absent or not a scalar."}, 0},
        {"shader a map",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: 1}]", "shader: {a: b}"),
            {"VGen v shader tag absent or not a scalar."}, 0},
        {"dimensions absent", vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]", ""),
            {"VGen v dimensions tag absent or not a sequence."}, 0},
        {"empty dimensions", vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]", "dimensions: []"),
            {"VGen v has mismatched or empty dimensions lists."}, 0},
        {"two inputs, variant without inputs",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]", "dimensions: [{outputs: 1}]"),
            {"VGen v has input dimensions list of unequal size to the number of inputs."}, 0},
        {"input row too long",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: [1, 1, 1], outputs: 1}]"),
            {"VGen v has input dimensions list of unequal size to the number of inputs."}, 0},
        {"both rows wrong: only the output line",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: [1], outputs: [1, 1]}]"),
            {"VGen v has output dimensions list of unequal size to the number of outputs."}, 0},
        {"second variant lacks outputs",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: 1}, {inputs: 2}]"),
            {"VGen v missing output tag inside of dimension list.", "VGen v has mismatched or empty dimensions lists."},
            0},
        {"variant outputs a map",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: {a: 1}}]"),
            {"VGen v has malformed outputs tag inside of dimension list.",
                "VGen v has mismatched or empty dimensions lists."},
            0},
        {"first variant not a map",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]", "dimensions: [1]"),
            {"VGen v has dimensions list element that is not a map.",
                "VGen v has mismatched or empty dimensions lists."},
            0},
        {"unknown at-sign name",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: 1}]", "shader: \"@out = @c;\""),
            {"VGen v parsed unidentified parameter @c at position 7 in shader '@out = @c;'",
                "VGen v failed template preparation."},
            0},
        {"output never written",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: 1}]", "shader: \"@a;\""),
            {"VGen v: some out parameter must appear at least once in shader '@a;'",
                "VGen v failed template preparation."},
            0},
        {"input named like an intrinsic",
            vgen("name: v", "rates: [pixel]", "inputs: [a, time]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: 1}]", "shader: \"@out = @a;\""),
            {"VGen v has reserved intrinsic name time as input", "VGen v failed template preparation."}, 0},
    });
}

// Values that pass the presence and form checks but cannot be read as the
// type their key needs, and other hostile input: one error line each, the
// document skipped, nothing thrown.
TEST(VGenFile, HostileInputIsRejectedWithOneLineAndNothingEscapes) {
    // The name has to come back whole in both error lines, so shortening long names in messages
    // would fail this row.
    const std::string longName(100000, 'n');
    // Five thousand brackets are opened and none is closed, so the parser has to report an error
    // instead of running out of stack.
    std::string deep(5000, '[');
    runRows({
        {"rate element a map", vgen("name: v", "rates: [{pixel: 1}]"), {"VGen v has a value that cannot be read: *"},
            0},
        {"output element a sequence", vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [[out]]"),
            {"VGen v has a value that cannot be read: *"}, 0},
        {"input element null", vgen("name: v", "rates: [pixel]", "inputs: [a, ~]"),
            {"VGen v has a value that cannot be read: *"}, 0},
        {"dimension a word",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: four}]"),
            {"VGen v has a value that cannot be read: yaml-cpp: error at line 5, column 35: bad conversion"}, 0},
        {"dimension row holds a sequence",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: [[1], 1], outputs: 1}]"),
            {"VGen v has a value that cannot be read: *"}, 0},
        {"dimension beyond 32 bits",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: 99999999999}]"),
            {"VGen v has a value that cannot be read: *"}, 0},
        {"sampler flag not a boolean",
            vgen("name: v", "rates: [pixel]", "inputs: [a, b]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: 1}]", "shader: \"@out = @a;\"", "sampler: maybe"),
            {"VGen v has a value that cannot be read: *"}, 0},
        {"syntax error", "name: v\nrates: [pixel\n", {"error parsing yaml string name: v\nrates: [pixel\n: *"}, 0},
        {"deep nesting", deep, {"error parsing yaml string *"}, 0},
        {"very long name", vgen("name: " + longName, "rates: [nope]"),
            {"VGen " + longName + " has unsupported rate tag nope.",
                "VGen " + longName + " has problem with rate configuration."},
            0},
        {"binary junk", std::string("\x01\x02\xff\xfe", 4), {"*"}, 0},
    });
}

// The forms the Part lets through: inputs in any non-sequence form mean no
// inputs, a scalar row repeats once per name, repeated rate words are one
// rate, and a faulty later variant keeps the earlier ones.
TEST(VGenFile, AcceptedFormsBuildTheExpectedTemplate) {
    Archetypes archetypes;
    vyn::test::LogCapture log;
    // All four documents register, although two of them also log an error: a fault in a later
    // variant does not reject its document.
    ASSERT_EQ(archetypes.parseAbstractVGensFromString(R"(
name: scalarInputs
rates: [frame, frame]
inputs: a
outputs: [x, y]
dimensions: [{inputs: 3, outputs: 4}]
shader: "@x = 1.0; @y = 2.0;"
---
name: mapInputs
rates: [pixel, shape, frame]
inputs: {a: 1}
outputs: [out]
dimensions: [{outputs: [2]}]
shader: "@out = vec2(1.0);"
---
name: firstVariantOnly
rates: [shape]
inputs: [a]
outputs: [out]
dimensions: [{inputs: [1], outputs: 1}, 7, {inputs: 2, outputs: 2}]
shader: "@out = @a;"
---
name: mapInsideVariant
rates: [shape]
inputs: [a]
outputs: [out]
dimensions: [{inputs: 1, outputs: 1}, {inputs: {a: 1}, outputs: 1}]
shader: "@out = @a;"
)"),
        4);
    // The lines are expected in document order, one for each of the two documents with a faulty
    // later variant.
    expectLines(linesAt(log, spdlog::level::err),
        {"VGen firstVariantOnly has dimensions list element that is not a map.",
            "VGen mapInsideVariant has malformed inputs tag inside of dimension list."},
        "accepted forms");

    const auto scalarInputs = archetypes.getAbstractVGenNamed("scalarInputs");
    // Asserted rather than expected, since the lines below dereference the result.
    ASSERT_TRUE(scalarInputs);
    // Naming frame twice gives 1 and not 2, so the words are combined as flags rather than added
    // up.
    EXPECT_EQ(scalarInputs->rates(), 1);
    EXPECT_TRUE(scalarInputs->inputs().empty());
    // There is one variant, and its row is empty: the scalar 3 is repeated once per input name,
    // and there are none. In the same way the output scalar 4 becomes {4, 4} for x and y.
    EXPECT_EQ(scalarInputs->inputDimensions(), (std::vector<std::vector<int>>{{}}));
    EXPECT_EQ(scalarInputs->outputDimensions(), (std::vector<std::vector<int>>{{4, 4}}));
    // The document has no sampler key, and leaving it out means false.
    EXPECT_FALSE(scalarInputs->isSampler());
    // Pixel, shape and frame together set all three flags, which makes 7.
    EXPECT_EQ(archetypes.getAbstractVGenNamed("mapInputs")->rates(), 7);
    // The map form counts as no inputs, so the variant may leave out its inputs: a row of length 0
    // matches 0 names.
    EXPECT_TRUE(archetypes.getAbstractVGenNamed("mapInputs")->inputs().empty());
    // The list holds a good variant, then 7, then another good one. A size of 1 shows that reading
    // stops at the faulty element instead of skipping it, so the third variant is lost too.
    EXPECT_EQ(archetypes.getAbstractVGenNamed("firstVariantOnly")->outputDimensions().size(), 1u);
    // Here the second variant is a map, but its inputs are a map as well, and this form is refused
    // inside a variant even though it is accepted at the top level.
    EXPECT_EQ(archetypes.getAbstractVGenNamed("mapInsideVariant")->inputDimensions().size(), 1u);
}

// Several documents: a bad one is skipped and the others register in order;
// a name loaded again replaces the template, and the count counts both.
TEST(VGenFile, MultiDocumentFilesSkipOnlyTheBadDocumentAndReplaceByName) {
    vyn::test::TempDir dir;
    // None of these documents has an inputs key, which is allowed and means no inputs.
    const auto path = dir.write("vgens.yaml", R"(
name: first
rates: [pixel]
outputs: [out]
dimensions: [{outputs: 1}]
shader: "@out = 1.0;"
---
name: broken
rates: []
---
name: first
rates: [shape]
outputs: [out]
dimensions: [{outputs: 1}]
shader: "@out = 2.0;"
---
name: third
rates: [frame]
outputs: [out]
dimensions: [{outputs: 1}]
shader: "@out = 3.0;"
)");
    Archetypes archetypes;
    vyn::test::LogCapture log;
    // The return value counts registrations: first, first again and third make 3, while broken
    // adds nothing.
    EXPECT_EQ(archetypes.loadAbstractVGensFromFile(path.string()), 3);
    // The broken document also lacks outputs, dimensions and shader, yet only the rates line is
    // logged, so checking ends at the first failed step.
    expectLines(linesAt(log, spdlog::level::err), {"VGen broken has problem with rate configuration."}, "file");
    // Two distinct names remain, because the second document called first took the place of the
    // earlier one.
    EXPECT_EQ(archetypes.numberOfAbstractVGens(), 2u);
    // The later shader has to win; 1.0 here would mean that the first registration was kept.
    EXPECT_EQ(archetypes.getAbstractVGenNamed("first")->shader(), "@out = 2.0;");
    EXPECT_TRUE(archetypes.getAbstractVGenNamed("third"));
    EXPECT_FALSE(archetypes.getAbstractVGenNamed("broken"));
}

// A long at-sign name is scanned like any other: start-up reads the file, an
// unknown long name rejects only its own VGen with the usual template lines,
// and a long input name that the text uses is found in full.
TEST(VGenFile, LongTemplateNamesRejectOnlyTheirOwnDocument) {
    const std::string longName(100000, 'n');
    const std::string unknown = "shader: \"@out = @" + longName + ";\"";
    vyn::test::TempDir dir;
    const auto path = dir.write("long.yaml",
        vgen("name: before", "rates: [pixel]", "inputs: []", "outputs: [out]", "dimensions: [{outputs: 1}]",
            "shader: \"@out = 1.0;\"") +
            "---\n" +
            vgen("name: unknown", "rates: [pixel]", "inputs: []", "outputs: [out]", "dimensions: [{outputs: 1}]",
                unknown) +
            "---\n" +
            vgen("name: longInput", "rates: [pixel]", "inputs: [" + longName + "]", "outputs: [out]",
                "dimensions: [{inputs: 1, outputs: 1}]", "shader: \"@out = @" + longName + " * 2.0;\""));
    Archetypes archetypes;
    vyn::test::LogCapture log;
    EXPECT_EQ(archetypes.loadAbstractVGensFromFile(path.string()), 2);
    expectLines(linesAt(log, spdlog::level::err),
        {"VGen unknown parsed unidentified parameter @" + longName + " at position 7 in shader '@out = @" + longName +
                ";'",
            "VGen unknown failed template preparation."},
        "long names");
    EXPECT_TRUE(archetypes.getAbstractVGenNamed("before"));
    EXPECT_FALSE(archetypes.getAbstractVGenNamed("unknown"));
    const auto longInput = archetypes.getAbstractVGenNamed("longInput");
    ASSERT_TRUE(longInput);
    ASSERT_EQ(longInput->parameters().size(), 2u);
    EXPECT_EQ(longInput->parameters()[1].offset, 7u);
    EXPECT_EQ(longInput->parameters()[1].length, longName.size() + 1);
    EXPECT_EQ(longInput->parameterize({"x"}, {}, {"y"}, {1}, {}), "float y = x * 2.0;");
}

TEST(VGenFile, FailedPreparationLeavesTheRegisteredTemplate) {
    Archetypes archetypes;
    vyn::test::LogCapture log;
    // The fixture has to register completely, or the comparison at the end could pass with two
    // empty results.
    ASSERT_EQ(archetypes.parseAbstractVGensFromString(kTestVGens), 7);
    const auto before = archetypes.getAbstractVGenNamed("Const");
    // Everything in this document is well formed except @nothing, which names no parameter. It
    // therefore fails only in template preparation, the last step, so a template must not be
    // stored before that step has succeeded.
    EXPECT_EQ(archetypes.parseAbstractVGensFromString(R"(
name: Const
rates: [pixel]
outputs: [out]
dimensions: [{outputs: 1}]
shader: "@out = @nothing;"
)"),
        0);
    // Compares the returned handles, so the earlier object itself must still be registered, not a
    // rebuilt copy of it.
    EXPECT_EQ(archetypes.getAbstractVGenNamed("Const"), before);
}

TEST(VGenFile, MissingFileAndSyntaxErrorRegisterNothing) {
    vyn::test::TempDir dir;
    Archetypes archetypes;
    // One capture spans both loads, so the lines expected at the end are in the order of the
    // calls.
    vyn::test::LogCapture log;
    EXPECT_EQ(archetypes.loadAbstractVGensFromFile((dir.path() / "absent.yaml").string()), 0);
    // The first document is good and the second has an unclosed bracket. Nothing may register from
    // such a file, so all of its text has to parse before any document is stored. This differs
    // from a document that parses but fails a check, which is skipped alone.
    const auto bad = dir.write("bad.yaml",
        "name: a\nrates: [pixel]\noutputs: [out]\ndimensions: [{outputs: 1}]\n"
        "shader: \"@out = 1.0;\"\n---\nname: [unclosed\n");
    EXPECT_EQ(archetypes.loadAbstractVGensFromFile(bad.string()), 0);
    EXPECT_EQ(archetypes.numberOfAbstractVGens(), 0u);
    // The two failures start differently: a file that cannot be opened is reported as a bad file,
    // one with broken syntax as a parsing error. Both lines name the path.
    expectLines(linesAt(log, spdlog::level::err),
        {"bad yaml file " + (dir.path() / "absent.yaml").string() + ": *",
            "error parsing yaml file " + bad.string() + ": *"},
        "files");
}

}  // namespace
}  // namespace vyn::base::test
