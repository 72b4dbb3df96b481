#ifndef TESTS_BASE_DEFINITIONFIXTURES_H_
#define TESTS_BASE_DEFINITIONFIXTURES_H_

#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <spdlog/common.h>

#include <string>
#include <vector>

namespace vyn::base::test {

// Small VGen templates the reader tests build their VynthDefs from, so that
// those tests do not depend on the bundled library.
inline const char* const kTestVGens = R"(
name: Const
rates: [frame, shape, pixel]
inputs: [value]
outputs: [out]
dimensions: [{inputs: 1, outputs: 1}]
shader: "@out = @value;"
---
name: Paint
rates: [pixel]
inputs: [level]
outputs: [out]
dimensions: [{inputs: 1, outputs: 4}]
shader: "@out = vec4(@level);"
---
name: Add2
rates: [frame, shape, pixel]
inputs: [a, b]
outputs: [out]
dimensions: [{inputs: 1, outputs: 1}]
shader: "@out = @a + @b;"
---
name: Split
rates: [shape, pixel]
outputs: [x, y]
dimensions: [{outputs: 1}]
shader: "@x = 0.25; @y = 0.75;"
---
name: FrameOnly
rates: [frame]
outputs: [out]
dimensions: [{outputs: 1}]
shader: "@out = @time;"
---
name: Picture
rates: [pixel]
sampler: true
inputs: [pos]
outputs: [out]
dimensions: [{inputs: 2, outputs: 4}]
shader: "@out = texture(@sampler, @pos);"
---
name: Where
rates: [shape, pixel]
outputs: [out]
dimensions: [{outputs: 2}]
shader: "@out = @vTexPos;"
)";

// The texts of the captured lines at exactly that level, in order.
inline std::vector<std::string> linesAt(const vyn::test::LogCapture& log, spdlog::level::level_enum level) {
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) {
        if (line.level == level) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

// Compares log lines with expected ones: an expected text ending in '*'
// matches any line that starts with the text before it ("*" alone matches
// any line); every other text must match exactly.
inline void expectLines(
    const std::vector<std::string>& actual, const std::vector<std::string>& expected, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(actual.size(), expected.size()) << [&actual] {
        std::string all;
        for (const std::string& line : actual) {
            all += "\n  " + line.substr(0, 300);
        }
        return "lines were:" + all;
    }();
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& want = expected[i];
        if (!want.empty() && want.back() == '*') {
            EXPECT_EQ(actual[i].compare(0, want.size() - 1, want, 0, want.size() - 1), 0)
                << "line " << i << ": " << actual[i].substr(0, 300);
        } else {
            EXPECT_EQ(actual[i], want) << "line " << i;
        }
    }
}

}  // namespace vyn::base::test

#endif  // TESTS_BASE_DEFINITIONFIXTURES_H_
