#ifndef TESTS_SUPPORT_COLOURS_H_
#define TESTS_SUPPORT_COLOURS_H_

#include <array>
#include <cstdint>
#include <string>

namespace vyn::test {

// An RGBA8 pixel as frames are read back.
using Pixel = std::array<uint8_t, 4>;

inline constexpr Pixel kBlack = {0, 0, 0, 255};
inline constexpr Pixel kRed = {255, 0, 0, 255};
inline constexpr Pixel kGreen = {0, 255, 0, 255};
inline constexpr Pixel kBlue = {0, 0, 255, 255};
inline constexpr Pixel kYellow = {255, 255, 0, 255};
inline constexpr Pixel kMagenta = {255, 0, 255, 255};

// "r,g,b,a", for failure messages.
std::string describe(const Pixel& pixel);

// A VynthDef of the name: a whole-canvas colour from parameters r, g, b
// (indices 0 to 2) and a, made by one pixel-rate node of vgenClass (four
// inputs of one dimension, an output of four).
std::string colourDef(const std::string& name, const std::string& vgenClass);

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_COLOURS_H_
