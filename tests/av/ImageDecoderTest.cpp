#include "av/ImageDecoder.h"

#include "av/LogRecorder.h"
#include "av/TestImages.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vyn::av {
namespace {

using test::decodeImage;
using test::LogRecorder;
using test::TempDir;

// 3 x 2 pixels: red, green, blue / white, black, grey, with four alphas.
const std::vector<uint8_t> kRgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
                                    255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 64};

std::vector<uint8_t> opaque(std::vector<uint8_t> pixels) {
    for (size_t i = 3; i < pixels.size(); i += 4) {
        pixels[i] = 255;
    }
    return pixels;
}

// Files not written by this system's encoder, in the layouts a decoder
// produces (RGBA, RGB, grey, palette), all arrive as exact RGBA.
TEST(ImageDecoderTest, EverySourceLayoutArrivesAsRgba) {
    TempDir dir;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> grey;
    for (size_t i = 0; i < kRgba.size(); i += 4) {
        rgb.insert(rgb.end(), {kRgba[i], kRgba[i + 1], kRgba[i + 2]});
        grey.push_back(kRgba[i]);
    }
    std::vector<uint8_t> greyRgba;
    for (uint8_t value : grey) {
        greyRgba.insert(greyRgba.end(), {value, value, value, 255});
    }
    // The palette holds the six colours in order; the indices pick them.
    std::vector<uint8_t> indices = {0, 1, 2, 3, 4, 5};

    test::writePng(dir.path() / "rgba.png", 3, 2, 6, kRgba);
    test::writePng(dir.path() / "rgb.png", 3, 2, 2, rgb);
    test::writePng(dir.path() / "grey.png", 3, 2, 0, grey);
    test::writePng(dir.path() / "palette.png", 3, 2, 3, indices, rgb);
    test::writePnm(dir.path() / "rgb.ppm", "P6", 3, 2, rgb);
    test::writePnm(dir.path() / "grey.pgm", "P5", 3, 2, grey);

    struct Case {
        const char* name;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"rgba.png", kRgba},         {"rgb.png", opaque(kRgba)}, {"grey.png", greyRgba},
        {"palette.png", opaque(kRgba)}, {"rgb.ppm", opaque(kRgba)}, {"grey.pgm", greyRgba},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        test::DecodeResult decoded = decodeImage(dir.path() / c.name);
        ASSERT_TRUE(decoded.opened) << log.dump();
        ASSERT_TRUE(decoded.extracted) << log.dump();
        EXPECT_EQ(decoded.imageWidth, 3);
        EXPECT_EQ(decoded.imageHeight, 2);
        EXPECT_EQ(decoded.pixels, c.expected);
        EXPECT_EQ(log.countAtLeast(spdlog::level::warn), 0u) << log.dump();
    }
}

// A 640 x 480 image extracted at 320 x 240 fills exactly 307,200 bytes and
// leaves the rest of the destination alone; a left/right split stays split.
TEST(ImageDecoderTest, ScalesToTheRequestedSize) {
    TempDir dir;
    constexpr int kWidth = 640;
    constexpr int kHeight = 480;
    std::vector<uint8_t> pixels(kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* pixel = &pixels[(y * kWidth + x) * 4];
            pixel[0] = x < kWidth / 2 ? 250 : 10;
            pixel[1] = 100;
            pixel[2] = x < kWidth / 2 ? 10 : 250;
            pixel[3] = 255;
        }
    }
    test::writePng(dir.path() / "split.png", kWidth, kHeight, 6, pixels);

    LogRecorder log;
    ImageDecoder decoder;
    ASSERT_TRUE(decoder.openFile(dir.path() / "split.png")) << log.dump();
    EXPECT_EQ(decoder.width(), kWidth);
    EXPECT_EQ(decoder.height(), kHeight);
    std::vector<uint8_t> destination(320 * 240 * 4 + 64, 0xee);
    ASSERT_TRUE(decoder.extractImageTo(destination.data(), 320, 240)) << log.dump();
    for (size_t i = 320 * 240 * 4; i < destination.size(); ++i) {
        ASSERT_EQ(destination[i], 0xee) << "written past the image at " << i;
    }
    for (int y : {0, 120, 239}) {
        const uint8_t* left = &destination[(y * 320 + 10) * 4];
        const uint8_t* right = &destination[(y * 320 + 310) * 4];
        EXPECT_EQ(left[0], 250);
        EXPECT_EQ(left[2], 10);
        EXPECT_EQ(right[0], 10);
        EXPECT_EQ(right[2], 250);
        EXPECT_EQ(left[3], 255);
    }
    EXPECT_EQ(log.countAtLeast(spdlog::level::warn), 0u) << log.dump();
}

// Whatever is not a readable image fails in openFile with the path in its
// line and the size left at 0, or, for a file that only looks like an image
// to the probe, in extractImageTo; never as an image of 0 x 0.
TEST(ImageDecoderTest, WhatIsNotAnImageFailsCleanly) {
    TempDir dir;
    dir.write("junk.png", "this is a text file, not a picture\n");
    dir.write("empty.png", "");
    dir.write("junk.jpg", "still not a picture");
    dir.makeDir("folder.png");
    // A real PNG cut after its header chunk: the probe sees a size, the
    // pixels are missing.
    test::writePng(dir.path() / "whole.png", 4, 4, 6, std::vector<uint8_t>(64, 9));
    std::string whole = test::readFile(dir.path() / "whole.png");
    dir.write("truncated.png", whole.substr(0, 33));
    // A FIFO would block a reader until someone writes to it.
    ASSERT_EQ(mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);

    for (const char* name : {"missing.png", "junk.png", "empty.png", "junk.jpg", "folder.png", "truncated.png", "fifo.png"}) {
        SCOPED_TRACE(name);
        std::filesystem::path file = dir.path() / name;
        LogRecorder log;
        test::DecodeResult decoded = decodeImage(file);
        EXPECT_FALSE(decoded.opened && decoded.extracted);
        if (!decoded.opened) {
            EXPECT_EQ(decoded.imageWidth, 0);
            EXPECT_EQ(decoded.imageHeight, 0);
            bool named = false;
            for (const LogRecorder::Line& line : log.lines()) {
                named |= line.level == spdlog::level::err && line.text.rfind("ImageDecoder ", 0) == 0 &&
                         line.text.size() > file.string().size() &&
                         line.text.compare(line.text.size() - file.string().size(), std::string::npos,
                                           file.string()) == 0;
            }
            EXPECT_TRUE(named) << log.dump();
        } else {
            EXPECT_GT(decoded.imageWidth, 0);
            EXPECT_GT(log.countAtLeast(spdlog::level::err), 0u) << log.dump();
        }
    }
    for (const char* name : {"missing.png", "folder.png", "fifo.png"}) {
        LogRecorder log;
        EXPECT_FALSE(decodeImage(dir.path() / name).opened);
        EXPECT_EQ(log.count(spdlog::level::err, "ImageDecoder failed to open file " + (dir.path() / name).string()), 1u)
            << log.dump();
    }
}

// The number of descriptors this process has open.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Reads that fail, many times over, leave nothing behind: FFmpeg's image
// demuxer, probing an empty file whose name has no image extension, fails
// inside avformat_find_stream_info with the file still open (a descriptor
// and 33 KB a read); the decoder closes it. The other unreadable kinds (junk
// bytes, a directory, a FIFO, refused before FFmpeg sees it) and a real image
// under a name without an extension, which the demuxer opens and closes
// itself, go through the same paths. LeakSanitizer checks the memory; the
// descriptor count shows the leak in any build.
TEST(ImageDecoderTest, ReadsLeaveNoFileOpen) {
    TempDir dir;
    dir.write("empty", "");
    dir.write("junk", "\x89PNG not really, just bytes\n");
    dir.makeDir("folder");
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    dir.write("empty.png", "");
    test::writePng(dir.path() / "picture", 3, 2, 6, kRgba);
    LogRecorder log;
    const size_t before = openDescriptors();
    for (int round = 0; round < 200; ++round) {
        for (const char* name : {"empty", "junk", "folder", "fifo", "empty.png"}) {
            EXPECT_FALSE(decodeImage(dir.path() / name).opened) << name;
        }
        test::DecodeResult picture = decodeImage(dir.path() / "picture");
        ASSERT_TRUE(picture.extracted);
        EXPECT_EQ(picture.pixels, kRgba);
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Sizes are checked before anything is decoded: nothing is written.
TEST(ImageDecoderTest, UnusableTargetSizesWriteNothing) {
    TempDir dir;
    test::writePng(dir.path() / "rgba.png", 3, 2, 6, kRgba);
    struct Size {
        int width;
        int height;
    };
    for (Size size : {Size{0, 2}, Size{3, 0}, Size{-1, -1}, Size{2147483647, 1}, Size{70000, 70000}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        LogRecorder log;
        ImageDecoder decoder;
        ASSERT_TRUE(decoder.openFile(dir.path() / "rgba.png"));
        std::vector<uint8_t> destination(64, 0xee);
        EXPECT_FALSE(decoder.extractImageTo(destination.data(), size.width, size.height));
        EXPECT_EQ(destination, std::vector<uint8_t>(64, 0xee));
        EXPECT_EQ(log.countAtLeast(spdlog::level::err), 1u) << log.dump();
    }
}

// The file named is the file read: "%d" is not expanded to a sibling that
// matches it as a pattern.
TEST(ImageDecoderTest, ReadsTheFileNamedNotAPatternMatch) {
    TempDir dir;
    test::writePng(dir.path() / "img%d.png", 3, 2, 6, kRgba);
    test::writePng(dir.path() / "img1.png", 1, 1, 6, {1, 2, 3, 4});
    test::writePng(dir.path() / "img0.png", 1, 1, 6, {5, 6, 7, 8});
    test::writePng(dir.path() / "shot*.png", 3, 2, 6, kRgba);
    test::writePng(dir.path() / "shot1.png", 1, 1, 6, {1, 2, 3, 4});
    for (const char* name : {"img%d.png", "shot*.png"}) {
        SCOPED_TRACE(name);
        LogRecorder log;
        test::DecodeResult decoded = decodeImage(dir.path() / name);
        ASSERT_TRUE(decoded.extracted) << log.dump();
        EXPECT_EQ(decoded.imageWidth, 3);
        EXPECT_EQ(decoded.pixels, kRgba);
    }
    // A pattern that matches nothing but its own name's sibling is no file.
    LogRecorder log;
    EXPECT_FALSE(decodeImage(dir.path() / "img%03d.png").opened);
}

}  // namespace
}  // namespace vyn::av
