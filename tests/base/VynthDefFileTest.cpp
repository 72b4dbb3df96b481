#include "base/AbstractVGen.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "base/Quad.h"
#include "base/RenderOptions.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include "DefinitionFixtures.h"
#include "SpirvTools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vyn::base::test {
namespace {

// Ends in a newline, so a row can append further top-level keys such as options or parameters
// before the builders add vgens.
const std::string kHead = "name: d\nshape: {name: Quad}\n";
// In the builders below this use comes first and has one output, which makes vgenIndex 0 with
// outputIndex 0 the one valid source for the use after it.
const std::string kConstUse =
    "{className: Const, rate: pixel, inputs: [{type: constant, dimension: 1, value: 0.5}], outputs: [{dimension: 1}]}";
// Reads output 0 of use 0, so it is valid only when another use stands before it in the list.
const std::string kPaintUse =
    "{className: Paint, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, "
    "dimension: 1}], outputs: [{dimension: 1}]}";

// A good definition: Const feeding Paint, under the given head lines.
std::string def(const std::string& head = kHead) {
    // The head goes in unchanged and must end in a newline, or the vgens key would run into its
    // last line. A caller's head replaces kHead completely: passing only a shape line gives a
    // definition without a name.
    return head + "vgens:\n  - " + kConstUse + "\n  - " + kPaintUse + "\n";
}

// The head and Const, then one use under test (VGen index 1).
std::string withUse(const std::string& use, const std::string& head = kHead) {
    // Being at index 1, the use under test can read only use 0. A vgenIndex of 1 means the use
    // itself, and a higher one a use that does not come before it.
    return head + "vgens:\n  - " + kConstUse + "\n  - " + use + "\n";
}

// A Picture use with the given sampler map.
std::string pictureUse(const std::string& sampler) {
    // The sampler text is pasted in as a YAML flow map. The input names vgenIndex 2, so this use
    // fits only a list with a two-component source at that place, as withPicture builds it.
    return "{className: Picture, rate: pixel, sampler: " + sampler +
           ", inputs: [{type: vgen, vgenIndex: 2, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}";
}
// Lists Const at 0, Paint at 1, Where at 2 and Picture at 3. Tests rely on this order: they read
// the sampler from vgens()[3], and an expected error names VGen 3. Adding or moving a use here
// means changing those numbers too.
std::string withPicture(const std::string& sampler, const std::string& head = kHead) {
    return head + "vgens:\n  - " + kConstUse + "\n  - " + kPaintUse +
           "\n  - {className: Where, rate: pixel, outputs: [{dimension: 2}]}\n  - " + pictureUse(sampler) + "\n";
}

// One table entry: the text to read and everything it should cause. The registered count is
// compared both with the number of definitions returned and with the registry's own count, so it
// is 1 for a good text and 0 for a refused one. Rows without warnings leave the last member out
// and get an empty list, which is why it must stay last and keep its default.
struct Row {
    const char* label;
    std::string yaml;
    std::vector<std::string> errors;
    size_t registered;
    std::vector<std::string> warnings = {};
};

// GoogleTest builds a new fixture for each test, so definitions registered in one test are not
// seen by the next.
class VynthDefFile : public ::testing::Test {
protected:
    void SetUp() override {
        // This capture lasts only until SetUp returns; a test that checks log lines opens its own
        // afterwards. If the load below fails, GoogleTest skips the test body.
        vyn::test::LogCapture quiet;
        ASSERT_EQ(archetypes.parseAbstractVGensFromString(kTestVGens), 7);
    }

    // Each row reads its text into a fresh registry holding the test VGens.
    static void runRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            // Nearly all rows name their definition d, and a repeated name replaces the earlier
            // entry. With one shared registry, a refused row after a good one would still find one
            // registered definition, and the count would prove nothing.
            Archetypes archetypes;
            // Opened before the templates load, so an error or warning from loading them would
            // also show up in the row's comparison.
            vyn::test::LogCapture log;
            // A failure here returns from runRows and leaves the remaining rows unread; the checks
            // below record a failure and go on to the next row.
            ASSERT_EQ(archetypes.parseAbstractVGensFromString(kTestVGens), 7);
            const auto defs = archetypes.parseFromString(row.yaml);
            // The returned list and the registry are checked separately, as a definition could be
            // returned without being stored, or stored without being returned.
            EXPECT_EQ(defs.size(), row.registered) << row.label;
            EXPECT_EQ(archetypes.numberOfAbstractVynthDefs(), row.registered) << row.label;
            expectLines(linesAt(log, spdlog::level::err), row.errors, row.label);
            expectLines(linesAt(log, spdlog::level::warn), row.warnings, std::string(row.label) + " (warnings)");
        }
    }

    Archetypes archetypes;
};

// Every check of the document's top level, shape, options and parameters,
// with the mends: names that are not plain identifiers, quad sizes beyond the
// 16-bit index range, and non-finite defaults are refused while reading.
TEST_F(VynthDefFile, TopLevelShapeAndParameterFaults) {
    runRows({
        {"good", def(), {}, 1},
        {"not a map", "- a\n- b\n", {"Top-level yaml node is not a map."}, 0},
        {"no name", def("shape: {name: Quad}\n"), {"Missing VynthDef name tag."}, 0},
        {"name starts with a digit", def("name: 9lives\nshape: {name: Quad}\n"),
            {"VynthDef 9lives has a name that is not a plain identifier (up to 255 letters, digits and underscores, "
             "not starting with a digit or gl_)."},
            0},
        {"name starts with gl_", def("name: gl_Position\nshape: {name: Quad}\n"),
            {"VynthDef gl_Position has a name that is not a plain identifier*"}, 0},
        {"name with a brace", def("name: \"a}b\"\nshape: {name: Quad}\n"),
            {"VynthDef a}b has a name that is not a plain identifier*"}, 0},
        {"name with a newline", def("name: \"a\\nvoid main() {}\"\nshape: {name: Quad}\n"),
            {"VynthDef a\nvoid main() {} has a name that is not a plain identifier*"}, 0},
        {"name not ASCII", def("name: n\xc3\xa4me\nshape: {name: Quad}\n"),
            {"VynthDef n\xc3\xa4me has a name that is not a plain identifier*"}, 0},
        {"empty name", def("name: ''\nshape: {name: Quad}\n"), {"VynthDef  has a name that is not a plain identifier*"},
            0},
        {"underscores and digits are fine", def("name: _d_2\nshape: {name: Quad}\n"), {}, 1},
        // GLSL only reserves identifiers holding "__" (the compiler warns), so
        // names that put one into the generated identifiers still load.
        {"name with a double underscore", def("name: a__b\nshape: {name: Quad}\n"), {}, 1},
        {"name ending with an underscore", def("name: trailing_\nshape: {name: Quad}\n"), {}, 1},
        {"255 characters", def("name: " + std::string(255, 'n') + "\nshape: {name: Quad}\n"), {}, 1},
        {"256 characters", def("name: " + std::string(256, 'n') + "\nshape: {name: Quad}\n"),
            {"VynthDef " + std::string(256, 'n') + " has a name that is not a plain identifier*"}, 0},
        {"shape absent", def("name: d\n"), {"VynthDef d absent or malformed shape tag."}, 0},
        {"shape a scalar", def("name: d\nshape: Quad\n"), {"VynthDef d absent or malformed shape tag."}, 0},
        {"shape without name", def("name: d\nshape: {widthEdges: 2}\n"), {"VynthDef d shape map missing name."}, 0},
        {"shape not a quad", def("name: d\nshape: {name: Circle}\n"), {"VynthDef d has unsupported shape name Circle"},
            0},
        {"widthEdges 0", def("name: d\nshape: {name: Quad, widthEdges: 0}\n"),
            {"VynthDef d has unsupported Quad size 0 by 1: each must be at least 1 and the grid may have at most "
             "65536 vertices."},
            0},
        {"heightEdges negative", def("name: d\nshape: {name: Quad, heightEdges: -1}\n"),
            {"VynthDef d has unsupported Quad size 1 by -1*"}, 0},
        {"largest grid: 256 by 256 vertices", def("name: d\nshape: {name: Quad, widthEdges: 255, heightEdges: 255}\n"),
            {}, 1},
        {"one column too many", def("name: d\nshape: {name: Quad, widthEdges: 256, heightEdges: 255}\n"),
            {"VynthDef d has unsupported Quad size 256 by 255*"}, 0},
        {"sizes whose product overflows 32 bits",
            def("name: d\nshape: {name: Quad, widthEdges: 2147483647, heightEdges: 2147483647}\n"),
            {"VynthDef d has unsupported Quad size 2147483647 by 2147483647*"}, 0},
        {"a long thin grid", def("name: d\nshape: {name: Quad, widthEdges: 32767, heightEdges: 1}\n"), {}, 1},
        {"edges as a sequence count as 1", def("name: d\nshape: {name: Quad, widthEdges: [4]}\n"), {}, 1},
        {"options a scalar is ignored", def(kHead + "options: line\n"), {}, 1},
        {"unsupported polygon mode", def(kHead + "options: {polygonMode: wire}\n"), {}, 1,
            {"Ignoring unsupported RenderOptions PolygonMode wire"}},
        {"parameters a map", def(kHead + "parameters: {a: 1}\n"), {"VynthDef named d got non-sequence parameters key"},
            0},
        {"parameter entry a scalar", def(kHead + "parameters: [a]\n"),
            {"VynthDef d got non-dictionary parameters entry."}, 0},
        {"parameter without default", def(kHead + "parameters: [{name: a}]\n"),
            {"VynthDef d has parameters entry missing requires key."}, 0},
        {"parameter without name", def(kHead + "parameters: [{defaultValue: 1}]\n"),
            {"VynthDef d has parameters entry missing requires key."}, 0},
        {"parameter name not an identifier", def(kHead + "parameters: [{name: 'a b', defaultValue: 1}]\n"),
            {"VynthDef d has parameter name a b that is not a plain identifier (up to 255 letters, digits and "
             "underscores, not starting with a digit or gl_)."},
            0},
        {"parameter name of 256 characters",
            def(kHead + "parameters: [{name: " + std::string(256, 'p') + ", defaultValue: 1}]\n"),
            {"VynthDef d has parameter name " + std::string(256, 'p') + " that is not a plain identifier*"}, 0},
        {"parameter name starts with gl_", def(kHead + "parameters: [{name: gl_x, defaultValue: 1}]\n"),
            {"VynthDef d has parameter name gl_x that is not a plain identifier*"}, 0},
        {"parameter names with a double underscore",
            def(kHead + "parameters: [{name: a__b, defaultValue: 1}, {name: __, defaultValue: 2}]\n"), {}, 1},
        {"parameter names may start and end with an underscore",
            def(kHead + "parameters: [{name: _p_, defaultValue: 1}, {name: _, defaultValue: 2}]\n"), {}, 1},
        {"parameter name repeated",
            def(kHead + "parameters: [{name: a, defaultValue: 1}, {name: a, defaultValue: 2}]\n"),
            {"VynthDef d has more than one parameter named a."}, 0},
        {"default NaN", def(kHead + "parameters: [{name: a, defaultValue: .nan}]\n"),
            {"VynthDef d has parameter a with non-finite default value .nan."}, 0},
        {"default infinite", def(kHead + "parameters: [{name: a, defaultValue: -.inf}]\n"),
            {"VynthDef d has parameter a with non-finite default value -.inf."}, 0},
        {"vgens absent", kHead, {"VynthDef named d missing or not sequence vgens key"}, 0},
        {"vgens a map", kHead + "vgens: {a: 1}\n", {"VynthDef named d missing or not sequence vgens key"}, 0},
    });
}

// Every check of a VGen use, in the order the reader meets them.
TEST_F(VynthDefFile, UseFaults) {
    // Well formed in every key, so the reader gets as far as checking the use against its
    // template. FrameOnly takes no inputs, so the input count matches and the refusal comes from
    // the rate.
    const std::string frameOnlyPixel = "{className: FrameOnly, rate: pixel, outputs: [{dimension: 1}]}";
    // A row may break several rules, and the expected line shows which is met first. Paint with
    // only a className and rate also lacks its input, but the absent outputs are reported. For
    // source indexes, the use under test is number 1 and Const has one output, so only vgenIndex 0
    // with outputIndex 0 is valid; 1, 7 and -1 fail as VGen indexes, 1 and -2 as output indexes.
    // The last three rows expect two lines, one from the VGen's own validation and one from the
    // reader naming the definition.
    runRows({
        {"use not a map", withUse("Paint"), {"VynthDef d has vgen that is not a map."}, 0},
        {"no className", withUse("{rate: pixel}"), {"VynthDef d has vgen with no className key."}, 0},
        {"className not loaded", withUse("{className: Nope, rate: pixel}"),
            {"VynthDef d has vgen with className Nope not defined."}, 0},
        {"rate absent", withUse("{className: Paint}"),
            {"VynthDef d has VGen with className Paint absent or malformed rate key."}, 0},
        {"rate a sequence", withUse("{className: Paint, rate: [pixel]}"),
            {"VynthDef d has VGen with className Paint absent or malformed rate key."}, 0},
        {"rate unknown", withUse("{className: Paint, rate: vertex}"),
            {"VynthDef d has VGen with className Paint with unsupported rate value vertex."}, 0},
        {"sampler map on a non-sampler", withUse("{className: Paint, rate: pixel, sampler: {image: 1}}"),
            {"VynthDef d has non-sampler VGen Paint with sampler dictionary"}, 0},
        {"sampler absent", withUse("{className: Picture, rate: pixel}"),
            {"VynthDef d has sampler VGen Picture with no sampler dictionary"}, 0},
        {"sampler a scalar", withUse("{className: Picture, rate: pixel, sampler: 1}"),
            {"VynthDef d has sampler VGen Picture with no sampler dictionary"}, 0},
        {"sampler without image", withPicture("{imageArgType: constant}"),
            {"VynthDef d has sampler VGen Picture missing image or imageArgType keys."}, 0},
        {"sampler without imageArgType", withPicture("{image: 2}"),
            {"VynthDef d has sampler VGen Picture missing image or imageArgType keys."}, 0},
        {"imageArgType vgen", withPicture("{image: 2, imageArgType: vgen}"),
            {"VynthDef d has sampler VGen Picture with VGen input type."}, 0},
        {"imageArgType unknown", withPicture("{image: 2, imageArgType: file}"),
            {"VynthDef d has sampler VGen Picture with invalid image arg type string file."}, 0},
        {"minFilterMode unknown", withPicture("{image: 2, imageArgType: constant, minFilterMode: cubic}"),
            {"VynthDef d has sampler VGen Picture with unsupported minFilterMode cubic"}, 0},
        {"magFilterMode unknown", withPicture("{image: 2, imageArgType: constant, magFilterMode: Linear}"),
            {"VynthDef d has sampler VGen Picture with unsupported magFilterMode Linear"}, 0},
        {"addressModeU unknown", withPicture("{image: 2, imageArgType: constant, addressModeU: wrap}"),
            {"VynthDef d has sampler VGen Picture with unsupported addressModeU wrap"}, 0},
        {"addressModeV unknown", withPicture("{image: 2, imageArgType: constant, addressModeV: clamp}"),
            {"VynthDef d has sampler VGen Picture with unsupported addressModeV clamp"}, 0},
        {"border colour unknown", withPicture("{image: 2, imageArgType: constant, clampBorderColor: red}"),
            {"VynthDef d has sampler VGen Picture with unsupported clampBorderColor red"}, 0},
        {"outputs absent", withUse("{className: Paint, rate: pixel}"),
            {"VynthDef d has vgen with className Paint with absent or malformed outputs key"}, 0},
        {"output not a map", withUse("{className: Paint, rate: pixel, outputs: [4]}"),
            {"VynthDef d has VGen Paint with non-map output."}, 0},
        {"output without dimension", withUse("{className: Paint, rate: pixel, outputs: [{size: 4}]}"),
            {"VynthDef d has VGen Paint with absent or malformed dimension key."}, 0},
        {"input not a map", withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], inputs: [1]}"),
            {"VynthDef d has VGen Paint with non-map input."}, 0},
        {"inputs a map", withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], inputs: {type: vgen}}"),
            {"VynthDef d has VGen Paint with non-map input."}, 0},
        {"input without type",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], inputs: [{dimension: 1}]}"),
            {"VynthDef d has VGen Paint input with absent or malformed type key."}, 0},
        {"input type unknown",
            withUse(
                "{className: Paint, rate: pixel, outputs: [{dimension: 4}], inputs: [{type: uniform, dimension: 1}]}"),
            {"VynthDef d has VGen Paint with undefined input type uniform."}, 0},
        {"input without dimension",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], inputs: [{type: constant, value: 1}]}"),
            {"VynthDef d has VGen Paint input with absent or malformed dimension key."}, 0},
        {"constant without value",
            withUse(
                "{className: Paint, rate: pixel, outputs: [{dimension: 4}], inputs: [{type: constant, dimension: 1}]}"),
            {"VynthDef d has VGen Paint constant input with no value key."}, 0},
        {"constant NaN",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: constant, dimension: 1, value: .NaN}]}"),
            {"VynthDef d has VGen Paint constant input with non-finite value .NaN."}, 0},
        {"constant infinite",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: constant, dimension: 1, value: .inf}]}"),
            {"VynthDef d has VGen Paint constant input with non-finite value .inf."}, 0},
        {"vgen input without outputIndex",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: vgen, dimension: 1, vgenIndex: 0}]}"),
            {"VynthDef d has VGen Paint vgen input with no vgenIndex or outputIndex key."}, 0},
        {"vgen input reads itself",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: vgen, dimension: 1, vgenIndex: 1, outputIndex: 0}]}"),
            {"VynthDef d has VGen Paint vgen input with invalid index 1."}, 0},
        {"vgen input reads a later use",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: vgen, dimension: 1, vgenIndex: 7, outputIndex: 0}]}"),
            {"VynthDef d has VGen Paint vgen input with invalid index 7."}, 0},
        {"vgen input index negative",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: vgen, dimension: 1, vgenIndex: -1, outputIndex: 0}]}"),
            {"VynthDef d has VGen Paint vgen input with invalid index -1."}, 0},
        {"output index = the source's output count",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: vgen, dimension: 1, vgenIndex: 0, outputIndex: 1}]}"),
            {"VynthDef d has VGen Paint vgen input with invalid output index 1."}, 0},
        {"output index negative",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: vgen, dimension: 1, vgenIndex: 0, outputIndex: -2}]}"),
            {"VynthDef d has VGen Paint vgen input with invalid output index -2."}, 0},
        {"parameter input without index",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], inputs: [{type: parameter, dimension: "
                    "1}]}"),
            {"VynthDef d has VGen Paint parameter input with no index key."}, 0},
        {"too few inputs",
            withUse("{className: Add2, rate: pixel, outputs: [{dimension: 1}], "
                    "inputs: [{type: constant, dimension: 1, value: 1}]}"),
            {"input size mismatch for VGen Add2, expected 2, got 1", "VynthDef d has invalid VGen Add2."}, 0},
        {"no inputs at all", withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}]}"),
            {"input size mismatch for VGen Paint, expected 1, got 0", "VynthDef d has invalid VGen Paint."}, 0},
        {"rate the template lacks", withUse(frameOnlyPixel),
            {"Unsupported rate for VGen FrameOnly", "VynthDef d has invalid VGen FrameOnly."}, 0},
    });
}

// What the reader accepts but shader generation refuses: the definition is
// dropped after generation's line, before it is registered or counted.
TEST_F(VynthDefFile, DefinitionsThatCannotBuildAreNeverRegistered) {
    // Each row is sound in form, and its fault shows only when shaders are generated. Indexes are
    // the main case: with one parameter declared, index 0 would be valid, while 1 and -1 are
    // refused, for an input as well as for an image chosen by parameter. Generation logs its own
    // line first, given as a bare * except in the last row, which spells it out; the reader then
    // adds the line saying the build failed.
    runRows({
        {"no VGens", kHead + "vgens: []\n", {"*", "VynthDef d failed to build shaders."}, 0},
        {"parameter index out of range",
            withUse(
                "{className: Paint, rate: pixel, outputs: [{dimension: 4}], inputs: [{type: parameter, dimension: 1, "
                "index: 1}]}",
                kHead + "parameters: [{name: a, defaultValue: 1}]\n"),
            {"*", "VynthDef d failed to build shaders."}, 0},
        {"negative parameter index",
            withUse(
                "{className: Paint, rate: pixel, outputs: [{dimension: 4}], inputs: [{type: parameter, dimension: 1, "
                "index: -1}]}",
                kHead + "parameters: [{name: a, defaultValue: 1}]\n"),
            {"*", "VynthDef d failed to build shaders."}, 0},
        {"image parameter out of range",
            withPicture("{image: 1, imageArgType: parameter}", kHead + "parameters: [{name: a, defaultValue: 1}]\n"),
            {"*", "VynthDef d failed to build shaders."}, 0},
        {"negative fixed image", withPicture("{image: -1, imageArgType: constant}"),
            {"AbstractVynthDef d has VGen 3 with bad image index.", "VynthDef d failed to build shaders."}, 0},
    });
}

// Values that pass the presence and form checks but cannot be converted, and
// other hostile input: one error line naming the definition, nothing thrown,
// nothing registered.
TEST_F(VynthDefFile, HostileInputIsRejectedWithOneLineAndNothingEscapes) {
    const std::string unreadable = "VynthDef d has a value that cannot be read: *";
    // Its row also asks for an unsupported shape, yet only the name line is expected, so the name
    // is checked first. The message repeats the whole name.
    const std::string longName(200000, 'x');
    std::string deep = "name: d\nshape: {name: Quad}\nvgens: ";
    // None of the 3000 brackets is closed, so the text cannot be parsed; it must end in an error
    // line and not in a crash.
    deep += std::string(3000, '[');
    std::string manyUses = kHead + "vgens:\n";
    for (int i = 0; i < 2000; ++i) {
        manyUses += "  - " + kConstUse + "\n";
    }
    // The Const uses take indexes 0 to 1999, so this Paint is number 2000 and reads the one just
    // before it, the highest index it may name.
    manyUses +=
        "  - {className: Paint, rate: pixel, inputs: [{type: vgen, vgenIndex: 1999, outputIndex: 0, "
        "dimension: 1}], outputs: [{dimension: 4}]}\n";
    // A name that cannot be converted leaves nothing to call the definition, so those rows expect
    // (unnamed). The large integers are chosen for what a cut to 32 bits would give: 4294967297
    // would become 1, a valid heightEdges, and 4294967296 would become 0, a valid vgenIndex, so
    // both would pass unnoticed. The default 1e39 is above the largest float, about 3.4e38. Three
    // rows must succeed: a null polygonMode, which is passed over without a warning, the two
    // thousand uses, and an alias whose anchor sits under a top-level key the reader does not use.
    runRows({
        {"name a sequence", def("name: [d]\nshape: {name: Quad}\n"),
            {"VynthDef (unnamed) has a value that cannot be read: *"}, 0},
        {"name a map", def("name: {a: b}\nshape: {name: Quad}\n"),
            {"VynthDef (unnamed) has a value that cannot be read: *"}, 0},
        {"name null", def("name: ~\nshape: {name: Quad}\n"), {"VynthDef (unnamed) has a value that cannot be read: *"},
            0},
        {"shape name a sequence", def("name: d\nshape: {name: [Quad]}\n"), {unreadable}, 0},
        {"widthEdges a word", def("name: d\nshape: {name: Quad, widthEdges: wide}\n"),
            {"VynthDef d has a value that cannot be read: yaml-cpp: error at line 2, column 33: bad conversion"}, 0},
        {"widthEdges a fraction", def("name: d\nshape: {name: Quad, widthEdges: 1.5}\n"), {unreadable}, 0},
        {"heightEdges beyond 32 bits", def("name: d\nshape: {name: Quad, heightEdges: 4294967297}\n"), {unreadable}, 0},
        {"polygonMode null is ignored", def(kHead + "options: {polygonMode: ~}\n"), {}, 1},
        {"parameter name a map", def(kHead + "parameters: [{name: {a: b}, defaultValue: 1}]\n"), {unreadable}, 0},
        {"default a word", def(kHead + "parameters: [{name: a, defaultValue: one}]\n"), {unreadable}, 0},
        {"default beyond float", def(kHead + "parameters: [{name: a, defaultValue: 1e39}]\n"), {unreadable}, 0},
        {"className a sequence", withUse("{className: [Paint], rate: pixel}"), {unreadable}, 0},
        {"className null", withUse("{className: ~, rate: pixel}"), {unreadable}, 0},
        {"image a word", withPicture("{image: two, imageArgType: constant}"), {unreadable}, 0},
        {"imageArgType a sequence", withPicture("{image: 2, imageArgType: [constant]}"), {unreadable}, 0},
        {"anisotropy not a boolean",
            withPicture("{image: 2, imageArgType: constant, enableAnisotropicFiltering: maybe}"), {unreadable}, 0},
        {"filter mode a map", withPicture("{image: 2, imageArgType: constant, minFilterMode: {a: 1}}"), {unreadable},
            0},
        {"output dimension a word", withUse("{className: Paint, rate: pixel, outputs: [{dimension: four}]}"),
            {unreadable}, 0},
        {"input dimension a fraction",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: vgen, dimension: 0.5, vgenIndex: 0, outputIndex: 0}]}"),
            {unreadable}, 0},
        {"constant value a sequence",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: constant, dimension: 1, value: [1, 2]}]}"),
            {unreadable}, 0},
        {"vgenIndex beyond 32 bits",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: vgen, dimension: 1, vgenIndex: 4294967296, outputIndex: 0}]}"),
            {unreadable}, 0},
        {"outputIndex a word",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: vgen, dimension: 1, vgenIndex: 0, outputIndex: first}]}"),
            {unreadable}, 0},
        {"parameter index a word",
            withUse("{className: Paint, rate: pixel, outputs: [{dimension: 4}], "
                    "inputs: [{type: parameter, dimension: 1, index: a}]}"),
            {unreadable}, 0},
        {"syntax error", "name: d\nshape: {name: Quad\n",
            {"error parsing yaml string name: d\nshape: {name: Quad\n: *"}, 0},
        {"deep nesting", deep, {"error parsing yaml string *"}, 0},
        {"very long name", def("name: " + longName + "\nshape: {name: Circle}\n"),
            {"VynthDef " + longName + " has a name that is not a plain identifier*"}, 0},
        {"two thousand uses", manyUses, {}, 1},
        {"alias to an earlier node", "base: &use " + kConstUse + "\n" + kHead + "vgens: [*use, " + kPaintUse + "]\n",
            {}, 1},
    });
}

// A definition that puts its name and its parameter's name in every place a
// name reaches: the prefix (twice in a value passed from the vertex to the
// fragment shader), the compute buffer, a sampler chosen by a parameter and
// the parameter block.
std::string everyNamePlacement(const std::string& name, const std::string& parameter) {
    return "name: " + name + "\nshape: {name: Quad}\nparameters: [{name: " + parameter + R"(, defaultValue: 2}]
vgens:
  - {className: FrameOnly, rate: frame, outputs: [{dimension: 1}]}
  - {className: Where, rate: shape, outputs: [{dimension: 2}]}
  - {className: Picture, rate: pixel, sampler: {image: 0, imageArgType: parameter},
     inputs: [{type: vgen, vgenIndex: 1, outputIndex: 0, dimension: 2}], outputs: [{dimension: 4}]}
  - {className: Add2, rate: pixel, inputs: [{type: vgen, vgenIndex: 0, outputIndex: 0, dimension: 1},
     {type: parameter, dimension: 1, index: 0}], outputs: [{dimension: 1}]}
  - {className: Add2, rate: pixel, inputs: [{type: vgen, vgenIndex: 2, outputIndex: 0, dimension: 4},
     {type: vgen, vgenIndex: 3, outputIndex: 0, dimension: 1}], outputs: [{dimension: 4}]}
)";
}

// The longest names the reader accepts still give identifiers the compiler
// takes, in every place a name reaches.
TEST_F(VynthDefFile, TheLongestAcceptedNamesCompile) {
    const std::string name(255, 'n');
    const std::string parameter(255, 'p');
    vyn::test::LogCapture log;
    const auto defs = archetypes.parseFromString(everyNamePlacement(name, parameter));
    ASSERT_EQ(defs.size(), 1u);
    const AbstractVynthDef& d = *defs[0];
    ASSERT_TRUE(d.hasComputeStage());
    for (const auto& [text, kind] :
        {std::pair{&d.vertexShader(), shaderc_vertex_shader}, std::pair{&d.fragmentShader(), shaderc_fragment_shader},
            std::pair{&d.computeShader(), shaderc_compute_shader}}) {
        const CompiledShader compiled = compileGlsl(*text, kind, d.prefix());
        EXPECT_TRUE(compiled.ok) << compiled.messages;
    }
    EXPECT_TRUE(linesAt(log, spdlog::level::err).empty());
}

// Names whose underscores never meet another one in a generated identifier
// give shaders that compile without a single warning: "__", which GLSL
// reserves, is what the compiler warns about.
TEST_F(VynthDefFile, AcceptedNamesCompileWithoutWarnings) {
    const std::pair<std::string, std::string> names[] = {
        {"d_2_x", "_p_"},
        {"D", "_"},
        {"a_b", "p_"},
        {std::string(254, 'n') + "9", "_" + std::string(254, 'p')},
    };
    for (const auto& [name, parameter] : names) {
        SCOPED_TRACE(name.substr(0, 20) + " / " + parameter.substr(0, 20));
        vyn::test::LogCapture log;
        const auto defs = archetypes.parseFromString(everyNamePlacement(name, parameter));
        ASSERT_EQ(defs.size(), 1u);
        const AbstractVynthDef& d = *defs[0];
        for (const auto& [text, kind] : {std::pair{&d.vertexShader(), shaderc_vertex_shader},
                 std::pair{&d.fragmentShader(), shaderc_fragment_shader},
                 std::pair{&d.computeShader(), shaderc_compute_shader}}) {
            const CompiledShader compiled = compileGlsl(*text, kind, d.prefix());
            EXPECT_TRUE(compiled.ok) << compiled.messages;
            EXPECT_EQ(compiled.messages, "");
        }
        EXPECT_TRUE(linesAt(log, spdlog::level::err).empty());
    }
}

// Names that put "__" into the generated identifiers (a VynthDef name that
// starts or ends with an underscore, or holds two, a parameter name holding
// two) still give shaders that compile: GLSL only reserves such identifiers,
// and the compiler says so in a warning, not an error.
TEST_F(VynthDefFile, NamesWithDoubleUnderscoresCompileWithWarnings) {
    const std::pair<std::string, std::string> names[] = {
        {"_shapeToPixel", "p"},
        {"trailing_", "p"},
        {"a__b", "p"},
        {"d", "a__b"},
    };
    for (const auto& [name, parameter] : names) {
        SCOPED_TRACE(name + " / " + parameter);
        vyn::test::LogCapture log;
        const auto defs = archetypes.parseFromString(everyNamePlacement(name, parameter));
        ASSERT_EQ(defs.size(), 1u);
        const AbstractVynthDef& d = *defs[0];
        std::string messages;
        for (const auto& [text, kind] : {std::pair{&d.vertexShader(), shaderc_vertex_shader},
                 std::pair{&d.fragmentShader(), shaderc_fragment_shader},
                 std::pair{&d.computeShader(), shaderc_compute_shader}}) {
            const CompiledShader compiled = compileGlsl(*text, kind, d.prefix());
            EXPECT_TRUE(compiled.ok) << compiled.messages;
            messages += compiled.messages;
        }
        EXPECT_NE(messages.find("warning"), std::string::npos) << messages;
        EXPECT_TRUE(linesAt(log, spdlog::level::err).empty());
    }
}

TEST_F(VynthDefFile, ReadsShapeOptionsParametersAndSamplerKeys) {
    vyn::test::LogCapture log;
    // Sets some keys and omits others, so both given values and defaults are seen: heightEdges is
    // 3 while the missing widthEdges becomes 1. The picture again stands at index 3.
    const auto defs = archetypes.parseFromString(
        withPicture("{image: 3, imageArgType: constant, minFilterMode: nearest, addressModeV: repeat}",
            "name: d\nshape: {name: Quad, heightEdges: 3}\noptions: {polygonMode: point}\n"
            "parameters: [{name: speed, defaultValue: 0.25}, {name: level, defaultValue: -2}]\n"));
    ASSERT_EQ(defs.size(), 1u);
    const AbstractVynthDef& d = *defs[0];
    // A cast to a reference throws std::bad_cast if the shape is not a Quad, which fails the test
    // at this point.
    const auto& quad = dynamic_cast<const Quad&>(d.shape());
    EXPECT_EQ(quad.widthEdges(), 1);
    EXPECT_EQ(quad.heightEdges(), 3);
    EXPECT_EQ(d.renderOptions().polygonMode(), RenderOptions::PolygonMode::kPoint);
    ASSERT_EQ(d.parameters().size(), 2u);
    EXPECT_EQ(d.parameters()[1].name(), "level");
    EXPECT_FLOAT_EQ(d.parameters()[1].defaultValue(), -2.0f);
    ASSERT_EQ(d.vgens().size(), 4u);
    const VGen& picture = d.vgens()[3];
    // Two settings make this key, nearest minification and repeat in V. The image number 3 is not
    // part of it and is kept separately.
    EXPECT_EQ(picture.abstractSampler().key(), 0x20001u);
    EXPECT_EQ(picture.imageIndex(), 3);
    EXPECT_EQ(picture.imageArgType(), VGen::InputType::kConstant);
    // The set pairs a sampler key with an image number. Picture is the only sampler use here and
    // its image is constant, so exactly one pair is expected.
    EXPECT_EQ(d.drawFixedImages(), (AbstractVynthDef::ImageSet{{0x20001u, 3}}));

    // A constant keeps one component whatever its dimension says; a vgen
    // input keeps its dimension.
    const auto reread = archetypes.parseOnlyAbstractVynthDef(
        "name: e\nshape: {name: Quad}\nvgens:\n  - {className: Add2, rate: pixel, outputs: [{dimension: 1}], inputs: "
        "[{type: constant, dimension: 3, value: 2}, {type: constant, dimension: 1, value: 1}]}\n  - {className: Paint, "
        "rate: pixel, outputs: [{dimension: 4}], inputs: [{type: vgen, dimension: 3, vgenIndex: 0, outputIndex: "
        "0}]}\n");
    ASSERT_TRUE(reread);
    float value = 0.0f;
    // The getter with one float answers only for a constant of one component, so its success shows
    // that the stated dimension 3 was dropped.
    EXPECT_TRUE(reread->vgens()[0].getInputConstantValue(0, value));
    EXPECT_EQ(value, 2.0f);
    // The source's output has dimension 1 and the input says 3; reading keeps the 3 and does not
    // compare them.
    EXPECT_EQ(reread->vgens()[1].inputs()[0].dimension, 3);
    EXPECT_TRUE(linesAt(log, spdlog::level::err).empty());
}

TEST_F(VynthDefFile, SamplerSettingsFillTheKey) {
    struct KeyRow {
        const char* sampler;
        uint32_t key;
    };
    // Leaving out the anisotropy flag gives the same key as setting it to true; only false sets a
    // bit, 0x100. The fourth row combines settings: the white border gives 0x200000 and the
    // nearest magnification and two address modes the remaining 0x13010, together 0x213010. The
    // last row names three settings but has a single bit set, so spelling out a setting need not
    // change the key.
    const std::vector<KeyRow> rows = {
        {"{image: 2, imageArgType: constant}", 0u},
        {"{image: 2, imageArgType: constant, enableAnisotropicFiltering: false}", 0x100u},
        {"{image: 2, imageArgType: constant, enableAnisotropicFiltering: true}", 0u},
        {"{image: 2, imageArgType: constant, magFilterMode: nearest, addressModeU: mirroredRepeat, addressModeV: "
         "clampToEdge, clampBorderColor: white}",
            0x213010u},
        {"{image: 2, imageArgType: constant, minFilterMode: linear, addressModeU: clampToBorder, clampBorderColor: "
         "black}",
            0x100000u},
    };
    for (const KeyRow& row : rows) {
        vyn::test::LogCapture log;
        // Reading alone fills the key, so no shaders need to be built. The sampler belongs to the
        // Picture use at index 3.
        const auto parsed = archetypes.parseOnlyAbstractVynthDef(withPicture(row.sampler));
        ASSERT_TRUE(parsed) << row.sampler;
        EXPECT_EQ(parsed->vgens()[3].abstractSampler().key(), row.key) << row.sampler;
    }
}

// Three documents, the second bad: the first and third register and return
// in order, one error line names the second's fault.
TEST_F(VynthDefFile, MultiDocumentSourcesSkipOnlyTheBadDocument) {
    // The faulty document placed between two good ones, with the error lines it should cause.
    struct Middle {
        std::string document;
        std::vector<std::string> errors;
    };
    // A checked fault, a value that cannot be converted, and a definition
    // that fails shader generation.
    const std::vector<Middle> middles = {
        {def("name: b\nshape: {name: Cube}\n"), {"VynthDef b has unsupported shape name Cube"}},
        {def("name: b\nshape: {name: Quad, widthEdges: wide}\n"), {"VynthDef b has a value that cannot be read: *"}},
        {"name: b\nshape: {name: Quad}\nvgens: []\n", {"*", "VynthDef b failed to build shaders."}},
    };
    vyn::test::TempDir dir;
    for (const Middle& middle : middles) {
        // Each document ends in a newline, so every --- separator starts on a line of its own.
        const std::string text = def("name: a\nshape: {name: Quad}\n") + "---\n" + middle.document + "---\n" +
            def("name: c\nshape: {name: Quad}\n");
        const auto path = dir.write("defs.yaml", text);
        // Runs each text twice, first as a string and then from the file, so both ways in must
        // give the same definitions, count and log lines.
        for (int fromFile = 0; fromFile < 2; ++fromFile) {
            // Without a new registry, a and c from the previous pass would already be there and
            // the count of 2 would hold even if nothing was added.
            Archetypes fresh;
            vyn::test::LogCapture log;
            ASSERT_EQ(fresh.parseAbstractVGensFromString(kTestVGens), 7);
            const auto defs = fromFile ? fresh.loadFromFile(path.string()) : fresh.parseFromString(text);
            ASSERT_EQ(defs.size(), 2u) << text;
            EXPECT_EQ(defs[0]->name(), "a");
            EXPECT_EQ(defs[1]->name(), "c");
            EXPECT_EQ(fresh.numberOfAbstractVynthDefs(), 2u);
            // The good documents add no error lines. The middle one that fails in generation
            // accounts for two, the generator's and the reader's.
            expectLines(linesAt(log, spdlog::level::err), middle.errors, text);
            // The success line is written once per registered definition, so a and c give 2 and
            // the bad document none.
            EXPECT_EQ(log.count(spdlog::level::info, "parsed, validated, and added to Archetypes."), 2u);
        }
    }
}

// A name loaded again replaces the registered definition (the count stays);
// whoever held the old one keeps it. Two documents of one name both return,
// the later one stays registered. A failed build keeps the old entry.
TEST_F(VynthDefFile, ReplacementByNameKeepsHoldersAlive) {
    vyn::test::LogCapture log;
    const auto first = archetypes.parseFromString(def());
    ASSERT_EQ(first.size(), 1u);
    // A second owner beside the registry. When the name is loaded again the registry lets go of
    // its pointer, and this one must still lead to a complete definition, with its name and
    // generated shader text.
    std::shared_ptr<AbstractVynthDef> held = first[0];
    const auto twice = archetypes.parseFromString(def() + "---\n" + def());
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(archetypes.numberOfAbstractVynthDefs(), 1u);
    EXPECT_EQ(archetypes.getAbstractVynthDefNamed("d"), twice[1]);
    EXPECT_NE(held, twice[1]);
    EXPECT_EQ(held->name(), "d");
    EXPECT_FALSE(held->fragmentShader().empty());

    // The failing text also uses the name d, so this shows that an entry is replaced only after a
    // successful build.
    EXPECT_TRUE(archetypes.parseFromString(kHead + "vgens: []\n").empty());
    EXPECT_EQ(archetypes.getAbstractVynthDefNamed("d"), twice[1]);

    // A use keeps its template after the VGen registry replaces the name.
    const auto oldPaint = archetypes.getAbstractVGenNamed("Paint");
    // The new Paint differs in its input name and output size, so a use that looked its template
    // up again by name would get other shader code.
    ASSERT_EQ(archetypes.parseAbstractVGensFromString(
                  "name: Paint\nrates: [pixel]\ninputs: [level]\noutputs: [out]\ndimensions: [{inputs: 1, outputs: "
                  "4}]\nshader: \"@out = vec4(@level, 0.0, 0.0, 1.0);\"\n"),
        1);
    // The registry now answers with the new template, while the definition built earlier still
    // holds the old one through its own pointer.
    EXPECT_NE(archetypes.getAbstractVGenNamed("Paint"), oldPaint);
    EXPECT_EQ(twice[1]->vgens()[1].abstractVGen(), oldPaint);
}

// Covers the entry point that returns one definition or a null pointer. It needs the test VGens
// loaded like the others, but leaves the registry of definitions as it was.
TEST_F(VynthDefFile, ParseOnlyReadsOneDocumentWithoutBuildingOrRegistering) {
    vyn::test::LogCapture log;
    const auto parsed = archetypes.parseOnlyAbstractVynthDef(def());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name(), "d");
    // Empty shader text is the sign that generation has not run, in contrast to the definitions
    // returned by parseFromString.
    EXPECT_TRUE(parsed->fragmentShader().empty());
    EXPECT_EQ(archetypes.numberOfAbstractVynthDefs(), 0u);

    // Exactly one document is required: two are refused even though both are good, and an empty
    // string counts as none. Broken syntax and a missing name also give a null result instead of
    // an exception. The expected lines below follow the order of these four calls, and the
    // successful parse above must add none.
    EXPECT_FALSE(archetypes.parseOnlyAbstractVynthDef(def() + "---\n" + def()));
    EXPECT_FALSE(archetypes.parseOnlyAbstractVynthDef(""));
    EXPECT_FALSE(archetypes.parseOnlyAbstractVynthDef("name: [d\n"));
    EXPECT_FALSE(archetypes.parseOnlyAbstractVynthDef("shape: {name: Quad}\n"));
    expectLines(linesAt(log, spdlog::level::err),
        {"expected 1 node in AbstractVynthDef yaml, got 2", "expected 1 node in AbstractVynthDef yaml, got 0",
            "error parsing yaml string name: [d\n: *", "Missing VynthDef name tag."},
        "parse only");
}

}  // namespace
}  // namespace vyn::base::test
