#include "base/AbstractVGen.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace vyn::base {
namespace {

using test::LogCapture;
using Kind = AbstractVGen::TemplateParameter::Kind;

// Most of the names that must fail are near misses: "tim" and "timer" lie on either side of
// "time", "xi" is as long as "pi", and "vNormPoz" differs only in its last letter. A lookup that
// compared only length, or only the first letters, would accept some of them.
TEST(IntrinsicTest, NamesAreExactAndCaseSensitive) {
    const std::pair<const char*, Intrinsic> cases[] = {
        {"vFragCoord", Intrinsic::kFragCoord}, {"vNormPos", Intrinsic::kNormPos}, {"pi", Intrinsic::kPi},
        {"position", Intrinsic::kPosition}, {"sampler", Intrinsic::kSampler}, {"time", Intrinsic::kTime},
        {"vTexPos", Intrinsic::kTexPos}, {"", Intrinsic::kNotFound}, {"p", Intrinsic::kNotFound},
        {"Time", Intrinsic::kNotFound}, {"vfragcoord", Intrinsic::kNotFound}, {"fragCoord", Intrinsic::kNotFound},
        {"timer", Intrinsic::kNotFound}, {"tim", Intrinsic::kNotFound}, {"vTexPos_", Intrinsic::kNotFound},
        {"samplers", Intrinsic::kNotFound}, {"vFragCoordX", Intrinsic::kNotFound}, {"xi", Intrinsic::kNotFound},
        {"vvvv", Intrinsic::kNotFound}, {"vNormPoz", Intrinsic::kNotFound}, {"ti", Intrinsic::kNotFound},
    };
    for (const auto& [name, intrinsic] : cases) {
        EXPECT_EQ(getIntrinsicNamed(name), intrinsic) << '"' << name << '"';
    }
    // Pins the numbering: the seven real intrinsics take 0 to 6 and kNotFound follows them.
    // Occurrences store these numbers as their index.
    EXPECT_EQ(static_cast<int>(Intrinsic::kFragCoord), 0);
    EXPECT_EQ(static_cast<int>(Intrinsic::kNotFound), 7);
}

// Every template gets the name TestVGen, which the expected error lines below repeat.
std::shared_ptr<AbstractVGen> makeTemplate(std::vector<std::string> inputs, std::vector<std::string> outputs,
    std::string shader) {
    return std::make_shared<AbstractVGen>("TestVGen", 7, false, std::move(inputs), std::move(outputs),
        std::vector<std::vector<int>>{}, std::vector<std::vector<int>>{}, std::move(shader));
}

// Every rejection of prepareTemplate logs exactly one line and leaves the
// template invalid.
TEST(AbstractVGenTest, PrepareTemplateRejections) {
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        std::string shader;
        std::string error;
    };
    // Inputs and outputs share one set of names, so a name may not appear twice in one list nor
    // once in both. Reserved names are refused even when the shader does not use them. The scan
    // takes the longest identifier, so @timer is not read as @time followed by an r; its position
    // 7 is the offset of the at-sign. In the last two cases no output occurs with an at-sign, and
    // a bare "out" does not count.
    const Case cases[] = {
        {{"a", "a"}, {"out"}, "@out = @a;", "VGen TestVGen has a duplicate parameter name a"},
        {{"a"}, {"a"}, "@a = 1.0;", "VGen TestVGen has a duplicate parameter name a"},
        {{"a"}, {"out", "out"}, "@out = @a;", "VGen TestVGen has a duplicate parameter name out"},
        {{"time"}, {"out"}, "@out = 1.0;", "VGen TestVGen has reserved intrinsic name time as input"},
        {{"pi"}, {"out"}, "@out = 1.0;", "VGen TestVGen has reserved intrinsic name pi as input"},
        {{"sampler"}, {"out"}, "@out = 1.0;", "VGen TestVGen has reserved intrinsic name sampler as input"},
        {{}, {"vTexPos"}, "@vTexPos = 1.0;", "VGen TestVGen has reserved intrinsic name vTexPos as output"},
        {{"in"}, {"out"}, "@out = @timer;",
            "VGen TestVGen parsed unidentified parameter @timer at position 7 in shader '@out = @timer;'"},
        {{"in"}, {"out"}, "@out = @time_;",
            "VGen TestVGen parsed unidentified parameter @time_ at position 7 in shader '@out = @time_;'"},
        {{"in"}, {"out"}, "@out = @Time;",
            "VGen TestVGen parsed unidentified parameter @Time at position 7 in shader '@out = @Time;'"},
        {{"in"}, {"out"}, "float x = @in;",
            "VGen TestVGen: some out parameter must appear at least once in shader 'float x = @in;'"},
        {{"in"}, {"out"}, "out = @in;",
            "VGen TestVGen: some out parameter must appear at least once in shader 'out = @in;'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shader);
        LogCapture log;
        auto vgen = makeTemplate(c.inputs, c.outputs, c.shader);
        EXPECT_FALSE(vgen->prepareTemplate());
        EXPECT_FALSE(vgen->valid());
        EXPECT_EQ(log.errors(), std::vector<std::string>{c.error});
    }
}

// The scan records one entry per at-sign occurrence, in text order, with its
// offset, length, kind and index; a doubled at-sign leaves the first one as text.
TEST(AbstractVGenTest, PrepareTemplateRecordsOccurrences) {
    // The input fragCoord and the output timer resemble the intrinsics vFragCoord and time, but
    // they are different names and must be told apart.
    LogCapture log;
    auto vgen = makeTemplate({"fragCoord", "b"}, {"out", "timer"},
        "@out = @@time + @fragCoord; // @timer\n@out += @pi * @b + @vFragCoord.x; @out;");
    ASSERT_TRUE(vgen->prepareTemplate());
    EXPECT_TRUE(vgen->valid());
    EXPECT_TRUE(log.errors().empty());
    struct Expected {
        size_t offset;
        size_t length;
        Kind kind;
        int index;
    };
    // Offset and length include the at-sign. In "@out = @@time" the at-sign at 7 stays text and
    // the occurrence starts at 8 with length 5. The name ends at the first character that cannot
    // belong to an identifier, so @vFragCoord.x has length 11. Comments are scanned too, which is
    // why @timer at 31 is listed. The index is the place in the input or output list, or the
    // number of the intrinsic.
    const Expected expected[] = {
        {0, 4, Kind::kOutput, 0},
        {8, 5, Kind::kIntrinsic, static_cast<int>(Intrinsic::kTime)},
        {16, 10, Kind::kInput, 0},
        {31, 6, Kind::kOutput, 1},
        {38, 4, Kind::kOutput, 0},
        {46, 3, Kind::kIntrinsic, static_cast<int>(Intrinsic::kPi)},
        {52, 2, Kind::kInput, 1},
        {57, 11, Kind::kIntrinsic, static_cast<int>(Intrinsic::kFragCoord)},
        {72, 4, Kind::kOutput, 0},
    };
    const auto& parameters = vgen->parameters();
    // Stops the test on a mismatch, because the loop below indexes both lists by the same number.
    ASSERT_EQ(parameters.size(), std::size(expected));
    for (size_t i = 0; i < parameters.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parameters[i].offset, expected[i].offset);
        EXPECT_EQ(parameters[i].length, expected[i].length);
        EXPECT_EQ(parameters[i].kind, expected[i].kind);
        EXPECT_EQ(parameters[i].index, expected[i].index);
    }
    EXPECT_EQ(vgen->intrinsics(),
        (std::unordered_set<Intrinsic>{Intrinsic::kTime, Intrinsic::kPi, Intrinsic::kFragCoord}));
}

// What counts as an occurrence: one at-sign and the longest run of ASCII
// letters, digits and underscores after it, left to right without overlap.
// Each case lists the (offset, length) of every occurrence it must find.
TEST(AbstractVGenTest, PrepareTemplateScansAtSignsAndWordRuns) {
    struct Case {
        const char* what;
        std::string shader;
        std::vector<std::pair<size_t, size_t>> occurrences;
    };
    const Case cases[] = {
        {"adjacent names", "@out@a", {{0, 4}, {4, 2}}},
        {"three at-signs, then a name", "@out=@@@a;", {{0, 4}, {7, 2}}},
        {"lone at-signs are text", "@out = @ @a @;@", {{0, 4}, {9, 2}}},
        {"digits and underscores belong to the name", "@out = @a_1 + @9z;", {{0, 4}, {7, 4}, {14, 3}}},
        {"punctuation ends a name", "@out.x=@a.y;@out[0]", {{0, 4}, {7, 2}, {12, 4}}},
        {"a non-ASCII byte ends a name", "@out = @a\xc3\xa9 + @a\x7f;", {{0, 4}, {7, 2}, {14, 2}}},
        {"names across lines and tabs", "@out =\t@a\n@out += @a;", {{0, 4}, {7, 2}, {10, 4}, {18, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto vgen = makeTemplate({"a", "a_1", "9z"}, {"out"}, c.shader);
        ASSERT_TRUE(vgen->prepareTemplate());
        EXPECT_TRUE(log.errors().empty());
        std::vector<std::pair<size_t, size_t>> found;
        for (const auto& parameter : vgen->parameters()) {
            found.emplace_back(parameter.offset, parameter.length);
        }
        EXPECT_EQ(found, c.occurrences);
    }
}

// Each case prepares a template and parameterizes it once; an empty
// expectation means failure with the given error line.
TEST(AbstractVGenTest, Parameterize) {
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        std::string shader;
        std::vector<std::string> inputTexts;
        std::vector<std::string> outputNames;
        std::vector<int> outputDimensions;
        // Holds final output names such as "color", not the template's own. An output listed here
        // gets no type word, and its dimension is not checked: dimension 5 with "o" listed still
        // gives "o = 1.0;".
        std::unordered_set<std::string> alreadyDeclared;
        std::string expected;
        std::string error;
    };
    // Dimensions 1 to 4 give float, vec2, vec3 and vec4, written before the first occurrence of an
    // output only: "@out = @in; @out *= @in;" with dimension 3 becomes "vec3 r = ...; r *= ...;".
    // Input texts are pasted as they stand, so an expression like "(q + 1.0)" has to bring its own
    // parentheses. Of a doubled at-sign one remains, so "@@time" becomes "@T". An unused input is
    // accepted, but the number of texts must still match the template's.
    const Case cases[] = {
        {"doubling", {"in"}, {"out"}, "@out = @in * 2.0;", {"a"}, {"b"}, {4}, {}, "vec4 b = a * 2.0;", ""},
        {"every type word", {}, {"w", "x", "y", "z"}, "@w=1;@x=2;@y=3;@z=4;", {}, {"w", "x", "y", "z"},
            {1, 2, 3, 4}, {}, "float w=1;vec2 x=2;vec3 y=3;vec4 z=4;", ""},
        {"three occurrences, one type word", {"in"}, {"out"}, "@out = @in; @out *= @in; @out += 1.0;",
            {"(q + 1.0)"}, {"r"}, {3}, {}, "vec3 r = (q + 1.0); r *= (q + 1.0); r += 1.0;", ""},
        {"already declared", {}, {"out"}, "@out = vec4(1.0); @out.a = 0.5;", {}, {"color"}, {4}, {"color"},
            "color = vec4(1.0); color.a = 0.5;", ""},
        {"declared only in a comment", {}, {"out"}, "// @out\n@out = 1.0;", {}, {"o"}, {1}, {},
            "// float o\no = 1.0;", ""},
        {"doubled at-sign", {}, {"out"}, "@out = @@time;", {}, {"o"}, {1}, {}, "float o = @T;", ""},
        {"input only in text, not all inputs used", {"a", "b"}, {"out"}, "@out = @b;", {"A", "B"}, {"o"}, {2},
            {}, "vec2 o = B;", ""},
        {"bad dimension", {}, {"out"}, "@out = 1.0;", {}, {"o"}, {5}, {}, "",
            "unsupported dimension 5 for output 0 in VGen TestVGen"},
        {"zero dimension", {}, {"out"}, "@out = 1.0;", {}, {"o"}, {0}, {}, "",
            "unsupported dimension 0 for output 0 in VGen TestVGen"},
        {"bad dimension but declared elsewhere", {}, {"out"}, "@out = 1.0;", {}, {"o"}, {5}, {"o"}, "o = 1.0;", ""},
        {"input count mismatch", {"a"}, {"out"}, "@out = @a;", {}, {"o"}, {1}, {}, "",
            "VGen TestVGen parameter count mismatch, expecting 1 inputs got 0, expecting 1 outputs got 1."},
        {"output count mismatch", {"a"}, {"out"}, "@out = @a;", {"x"}, {"o", "p"}, {1, 1}, {}, "",
            "VGen TestVGen parameter count mismatch, expecting 1 inputs got 1, expecting 1 outputs got 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto vgen = makeTemplate(c.inputs, c.outputs, c.shader);
        // Every template in the table is valid in itself, so a failing case fails in parameterize.
        // The capture starts after this step and holds only the lines of that call.
        ASSERT_TRUE(vgen->prepareTemplate());
        LogCapture log;
        // Only time gets a text, as no shader in the table uses another intrinsic.
        const std::string result =
            vgen->parameterize(c.inputTexts, {{Intrinsic::kTime, "T"}}, c.outputNames, c.outputDimensions,
                c.alreadyDeclared);
        EXPECT_EQ(result, c.expected);
        // The error decides which outcome is expected; an empty one also requires that nothing was
        // logged as an error.
        if (c.error.empty()) {
            EXPECT_TRUE(log.errors().empty());
        } else {
            EXPECT_EQ(log.errors(), std::vector<std::string>{c.error});
        }
    }
}

// The same names and shader prepare without trouble in the table above, so the failure here comes
// only from leaving out prepareTemplate.
TEST(AbstractVGenTest, ParameterizeBeforePreparationFails) {
    auto vgen = makeTemplate({}, {"out"}, "@out = 1.0;");
    LogCapture log;
    EXPECT_EQ(vgen->parameterize({}, {}, {"o"}, {1}, {}), "");
    EXPECT_EQ(log.errors(), std::vector<std::string>{"VGen TestVGen parameterized but invalid."});
}

}  // namespace
}  // namespace vyn::base
