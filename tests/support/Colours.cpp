/*
 * Builds the text that colour tests share: a pixel printed as decimal numbers, and a YAML
 * definition put together from raw string pieces, whose line breaks and indents belong to the
 * result.
 */
#include "support/Colours.h"

namespace vyn::test {

std::string describe(const Pixel& pixel) {
    // std::to_string widens each uint8_t to int, so kRed gives "255,0,0,255".
    return std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[2]) + "," +
           std::to_string(pixel[3]);
}

std::string colourDef(const std::string& name, const std::string& vgenClass) {
    return "name: " + name + R"(
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
parameters: [{name: r, defaultValue: 0.0}, {name: g, defaultValue: 0.0}, {name: b, defaultValue: 0.0},
             {name: a, defaultValue: 1.0}]
vgens:
  - {className: )" + vgenClass + R"(, rate: pixel, inputs: [{type: parameter, dimension: 1, index: 0},
     {type: parameter, dimension: 1, index: 1}, {type: parameter, dimension: 1, index: 2},
     {type: parameter, dimension: 1, index: 3}], outputs: [{dimension: 4}]}
)";
}

}  // namespace vyn::test
