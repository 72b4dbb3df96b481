#ifndef TESTS_SUPPORT_QUADRANTS_H_
#define TESTS_SUPPORT_QUADRANTS_H_

#include "support/Colours.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyn::test {

// The colours of an image in four solid quadrants, clockwise from the top
// left: red, green (top right), blue (bottom right), white (bottom left).
inline constexpr std::array<Pixel, 4> kQuadrants = {{
    {255, 0, 0, 255},
    {0, 255, 0, 255},
    {0, 0, 255, 255},
    {255, 255, 255, 255},
}};

// The RGBA8 bytes of a width x height image in the quadrants, rows top down.
std::vector<uint8_t> quadrantPixels(int width, int height);

// Whether every channel of a is within tolerance of b.
bool near(const Pixel& a, const Pixel& b, int tolerance);

// Expects the quadrant colours, within tolerance, at the centres of the
// quadrants of a width x height frame.
void expectQuadrants(const std::vector<Pixel>& frame, int width, int height, int tolerance);

// The pixels of a width x height frame that differ from the quadrant image by
// more than tolerance in a channel, leaving out the two rows and columns next
// to the quadrant borders, where a sampler's filtering may blend neighbours.
size_t wrongAwayFromBorders(const std::vector<Pixel>& frame, int width, int height, int tolerance);

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_QUADRANTS_H_
