/*
 * Builds a reference image of four solid colours and compares frames with it. expectQuadrants
 * samples one pixel in the middle of each quadrant, while wrongAwayFromBorders rebuilds the whole
 * image through quadrantPixels and counts the mismatches. Both judge a pixel through near and
 * index frames row by row from the top left.
 */
#include "support/Quadrants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace vyn::test {

std::vector<uint8_t> quadrantPixels(int width, int height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool right = x >= width / 2;
            bool bottom = y >= height / 2;
            // The table runs clockwise, so the bottom row is reversed: right is 2 and left is 3.
            const Pixel& pixel = kQuadrants[!bottom ? (right ? 1 : 0) : (right ? 2 : 3)];
            std::copy(pixel.begin(), pixel.end(), pixels.begin() + (static_cast<size_t>(y) * width + x) * 4);
        }
    }
    return pixels;
}

bool near(const Pixel& a, const Pixel& b, int tolerance) {
    for (size_t c = 0; c < 4; ++c) {
        if (std::abs(int(a[c]) - int(b[c])) > tolerance) {
            return false;
        }
    }
    return true;
}

void expectQuadrants(const std::vector<Pixel>& frame, int width, int height, int tolerance) {
    ASSERT_EQ(frame.size(), size_t(width * height));
    auto at = [&](int x, int y) { return frame[size_t(y) * width + x]; };
    const int left = width / 4;
    const int right = width * 3 / 4;
    const int top = height / 4;
    const int bottom = height * 3 / 4;
    EXPECT_TRUE(near(at(left, top), kQuadrants[0], tolerance));
    EXPECT_TRUE(near(at(right, top), kQuadrants[1], tolerance));
    EXPECT_TRUE(near(at(right, bottom), kQuadrants[2], tolerance));
    EXPECT_TRUE(near(at(left, bottom), kQuadrants[3], tolerance));
}

size_t wrongAwayFromBorders(const std::vector<Pixel>& frame, int width, int height, int tolerance) {
    std::vector<uint8_t> expected = quadrantPixels(width, height);
    size_t wrong = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        int x = int(i % width);
        int y = int(i / width);
        // Twice the distance from the pixel's centre to the midline, which keeps it an integer. At
        // width 8, columns 3 and 4 give 1 and are skipped, while 2 and 5 give 3 and count. An odd
        // width skips three columns.
        if (std::abs(2 * x + 1 - width) <= 2 || std::abs(2 * y + 1 - height) <= 2) {
            continue;
        }
        wrong += !near(frame[i], Pixel{expected[i * 4], expected[i * 4 + 1], expected[i * 4 + 2], 255}, tolerance);
    }
    return wrong;
}

}  // namespace vyn::test
