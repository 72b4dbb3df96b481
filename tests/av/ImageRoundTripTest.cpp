#include "av/ImageDecoder.h"
#include "av/ImageEncoder.h"
#include "av/LogRecorder.h"
#include "av/TestImages.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>


namespace vyn::av {
namespace {

using test::decodeImage;
using test::encodeImage;
using test::LogRecorder;
using test::maxChannelDifference;
using test::patternRgba;
using test::TempDir;

struct Format {
    const char* extension;
    const char* codec;     // the encoder's name in the info line
    int colourTolerance;   // largest difference of R, G and B after the round trip
    bool keepsAlpha;       // alpha survives exactly (else it reads back opaque)
    const char* magic;     // the file's first bytes
};

const Format kFormats[] = {
    {"png", "png", 0, true, "\x89PNG"},
    {"bmp", "bmp", 0, true, "BM"},
    {"tiff", "tiff", 0, true, "II*"},
    {"tif", "tiff", 0, true, "II*"},
    {"tga", "targa", 0, true, ""},
    {"qoi", "qoi", 0, true, "qoif"},
    {"ppm", "ppm", 0, false, "P6"},
    // A pattern this busy is JPEG's worst case; flat areas are checked closely
    // below.
    {"jpg", "mjpeg", 24, false, "\xff\xd8"},
    {"jpeg", "mjpeg", 24, false, "\xff\xd8"},
};

class ImageRoundTripTest : public testing::TestWithParam<Format> {};

// An odd, non-square size catches row strides that are not width x 4.
constexpr int kWidth = 37;
constexpr int kHeight = 23;

// A frame written by the encoder reads back at its own size; lossless formats
// give back every pixel as it was, and a successful round trip logs no
// warning or error (neither ours nor FFmpeg's).
TEST_P(ImageRoundTripTest, ReadsBackWhatWasWritten) {
    const Format& format = GetParam();
    TempDir dir;
    std::filesystem::path file = dir.path() / (std::string("shot.") + format.extension);
    LogRecorder log;

    std::vector<uint8_t> pixels = patternRgba(kWidth, kHeight);
    test::EncodeResult encoded = encodeImage(file, "", kWidth, kHeight, pixels);
    ASSERT_TRUE(encoded.created) << log.dump();
    EXPECT_EQ(encoded.completions, 1);
    EXPECT_TRUE(encoded.valid) << log.dump();
    EXPECT_EQ(log.count(spdlog::level::info, "Encoder chose output format name 'image2', codec name '" +
                                                 std::string(format.codec) + "' for file '" + file.string() +
                                                 "', mime type ''"),
              1u)
        << log.dump();
    EXPECT_EQ(test::readFile(file).rfind(format.magic, 0), 0u);

    test::DecodeResult decoded = decodeImage(file);
    ASSERT_TRUE(decoded.opened) << log.dump();
    ASSERT_TRUE(decoded.extracted) << log.dump();
    EXPECT_EQ(decoded.imageWidth, kWidth);
    EXPECT_EQ(decoded.imageHeight, kHeight);

    EXPECT_LE(maxChannelDifference(decoded.pixels, pixels, false), format.colourTolerance);
    for (size_t i = 3; i < pixels.size(); i += 4) {
        ASSERT_EQ(decoded.pixels[i], format.keepsAlpha ? pixels[i] : 255) << "pixel " << i / 4;
    }
    EXPECT_EQ(log.countAtLeast(spdlog::level::warn), 0u) << log.dump();
}

// The same file read at its own size and scaled: a frame of four flat
// quadrants keeps each quadrant's colour away from the edges between them,
// also through JPEG, whose colours must keep their full range.
TEST_P(ImageRoundTripTest, ReadsBackScaledAndKeepsFlatColours) {
    const Format& format = GetParam();
    TempDir dir;
    std::filesystem::path file = dir.path() / (std::string("quadrants.") + format.extension);
    LogRecorder log;

    constexpr int kSize = 64;
    const uint8_t colours[4][4] = {{255, 255, 255, 255}, {0, 0, 0, 255}, {200, 40, 30, 255}, {20, 90, 220, 255}};
    std::vector<uint8_t> pixels(kSize * kSize * 4);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const uint8_t* colour = colours[(y >= kSize / 2) * 2 + (x >= kSize / 2)];
            std::copy(colour, colour + 4, &pixels[(y * kSize + x) * 4]);
        }
    }
    ASSERT_TRUE(encodeImage(file, "", kSize, kSize, pixels).valid) << log.dump();

    struct Size {
        int width;
        int height;
    };
    for (Size size : {Size{kSize, kSize}, Size{16, 16}, Size{100, 40}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        test::DecodeResult decoded = decodeImage(file, size.width, size.height);
        ASSERT_TRUE(decoded.extracted) << log.dump();
        EXPECT_EQ(decoded.imageWidth, kSize);
        EXPECT_EQ(decoded.imageHeight, kSize);
        ASSERT_EQ(decoded.pixels.size(), static_cast<size_t>(size.width) * size.height * 4);
        // The middle of each quadrant, far from the edges the filter blends.
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            int x = (quadrant % 2) * size.width / 2 + size.width / 4;
            int y = (quadrant / 2) * size.height / 2 + size.height / 4;
            const uint8_t* pixel = &decoded.pixels[(static_cast<size_t>(y) * size.width + x) * 4];
            for (int channel = 0; channel < 4; ++channel) {
                EXPECT_NEAR(pixel[channel], colours[quadrant][channel], format.colourTolerance ? 4 : 0)
                    << "quadrant " << quadrant << " channel " << channel;
            }
        }
    }
    EXPECT_EQ(log.countAtLeast(spdlog::level::warn), 0u) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageRoundTripTest, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& info) { return std::string(info.param.extension); });

}  // namespace
}  // namespace vyn::av
