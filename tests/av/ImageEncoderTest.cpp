#include "av/ImageEncoder.h"

#include "av/Buffer.h"
#include "av/BufferPool.h"
#include "av/LogRecorder.h"
#include "av/TestImages.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

namespace vyn::av {
namespace {

using test::encodeImage;
using test::LogRecorder;
using test::patternRgba;
using test::readFile;
using test::TempDir;

// The extension chooses the format; the mime type chooses it when the name
// has no extension that names an image format.
TEST(ImageEncoderTest, ExtensionOrMimeTypeChoosesTheFormat) {
    struct Case {
        const char* name;
        const char* mimeType;
        const char* codec;
        const char* magic;
    };
    const Case cases[] = {
        {"shot.png", "", "png", "\x89PNG"},
        {"SHOT.PNG", "", "png", "\x89PNG"},
        {"shot.jpg", "", "mjpeg", "\xff\xd8"},
        {"shot", "image/png", "png", "\x89PNG"},
        {"shot", "image/jpeg", "mjpeg", "\xff\xd8"},
        {"shot.data", "image/bmp", "", ""},  // not a registered mime type: fails below
        {"shot.data", "image/x-ms-bmp", "bmp", "BM"},
        {"shot.data", "IMAGE/TIFF", "tiff", "II*"},
        // A name that names a format keeps it whatever the mime type says.
        {"shot.png", "image/jpeg", "png", "\x89PNG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.mimeType);
        TempDir dir;
        LogRecorder log;
        std::filesystem::path file = dir.path() / c.name;
        test::EncodeResult result = encodeImage(file, c.mimeType, 8, 4, patternRgba(8, 4));
        if (std::string(c.codec).empty()) {
            EXPECT_FALSE(result.created);
            continue;
        }
        ASSERT_TRUE(result.created) << log.dump();
        EXPECT_TRUE(result.valid) << log.dump();
        EXPECT_EQ(log.count(spdlog::level::info, "Encoder chose output format name 'image2', codec name '" +
                                                     std::string(c.codec) + "' for file '" + file.string() +
                                                     "', mime type '" + c.mimeType + "'"),
                  1u)
            << log.dump();
        EXPECT_EQ(readFile(file).rfind(c.magic, 0), 0u);
    }
}

// Whatever cannot become an image file fails in createFile with its line,
// before a completion could ever run, and leaves no file behind where none
// could be opened.
TEST(ImageEncoderTest, UnusableTargetsFailInCreateFile) {
    TempDir dir;
    dir.write("plainfile", "not a directory");
    dir.makeDir("existing.png");
    struct Case {
        std::string name;
        std::string mimeType;
        int width;
        int height;
        std::string line;
    };
    const std::string root = dir.path().string();
    const Case cases[] = {
        {"shot.xyz", "", 8, 8,
         "Encoder unable to guess codec for file '" + root + "/shot.xyz', mime type '', output format name 'image2'"},
        {"shot", "", 8, 8,
         "Encoder unable to guess codec for file '" + root + "/shot', mime type '', output format name 'image2'"},
        {"shot.xyz", "image/nonsense", 8, 8,
         "Encoder unable to guess codec for file '" + root +
             "/shot.xyz', mime type 'image/nonsense', output format name 'image2'"},
        // A format FFmpeg knows but cannot write.
        {"shot.gif", "", 8, 8,
         "Encoder unable to guess codec for file '" + root + "/shot.gif', mime type '', output format name 'image2'"},
        {"missing/shot.png", "", 8, 8, "Encoder failed to open file '" + root + "/missing/shot.png'"},
        {"plainfile/shot.png", "", 8, 8, "Encoder failed to open file '" + root + "/plainfile/shot.png'"},
        {"existing.png", "", 8, 8, "Encoder failed to open file '" + root + "/existing.png'"},
        {"zero.png", "", 0, 8, "ImageEncoder frame size 0x8 is not usable for file '" + root + "/zero.png'"},
        {"negative.png", "", 8, -3, "ImageEncoder frame size 8x-3 is not usable for file '" + root + "/negative.png'"},
        {"huge.png", "", 2147483647, 2147483647,
         "ImageEncoder frame size 2147483647x2147483647 is not usable for file '" + root + "/huge.png'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        int completions = 0;
        auto encoder = std::make_shared<ImageEncoder>(c.width, c.height, [&completions](bool) { ++completions; });
        EXPECT_FALSE(encoder->createFile(dir.path() / c.name, c.mimeType));
        EXPECT_EQ(log.count(spdlog::level::err, c.line), 1u) << log.dump();
        // One line of ours; FFmpeg may add its own below.
        size_t ours = 0;
        for (const LogRecorder::Line& line : log.lines()) {
            ours += line.level >= spdlog::level::err && line.text.rfind("libav: ", 0) != 0;
        }
        EXPECT_EQ(ours, 1u) << log.dump();
        encoder.reset();
        EXPECT_EQ(completions, 0);
    }
    for (const char* name : {"shot.xyz", "shot", "shot.gif", "zero.png", "negative.png", "huge.png"}) {
        EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
    }
}

// Names are names: "%d" and the other characters FFmpeg would read as
// sequence or glob patterns are written literally, and only that file is
// written.
TEST(ImageEncoderTest, PatternCharactersInNamesAreWrittenLiterally) {
    for (const char* name : {"frame%d.png", "frame%03d.jpg", "100%.bmp", "%%.tiff", "a*b?[c]{d}.png"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        LogRecorder log;
        std::filesystem::path file = dir.path() / name;
        test::EncodeResult result = encodeImage(file, "", 8, 4, patternRgba(8, 4));
        ASSERT_TRUE(result.created) << log.dump();
        EXPECT_TRUE(result.valid) << log.dump();
        std::vector<std::string> written;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            written.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(written, std::vector<std::string>{name});
        // And it reads back under the same name, not as a pattern.
        test::DecodeResult decoded = test::decodeImage(file);
        EXPECT_TRUE(decoded.extracted) << log.dump();
        EXPECT_EQ(decoded.imageWidth, 8);
    }
}

// A relative name that begins like a protocol ("pipe:", "http:") is a file
// in the current directory, never a protocol.
TEST(ImageEncoderTest, NamesThatLookLikeProtocolsAreFiles) {
    TempDir dir;
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    LogRecorder log;
    for (const char* name : {"pipe:1.png", "http:shot.png", "data:image.png"}) {
        SCOPED_TRACE(name);
        test::EncodeResult result = encodeImage(name, "", 8, 4, patternRgba(8, 4));
        EXPECT_TRUE(result.valid) << log.dump();
        EXPECT_EQ(readFile(dir.path() / name).rfind("\x89PNG", 0), 0u);
        test::DecodeResult decoded = test::decodeImage(name);
        EXPECT_TRUE(decoded.extracted) << log.dump();
    }
    std::filesystem::current_path(previous);
}

// queueEncode hands out the function that takes the frame and always asks to
// leave the renderer's list: an image encoder takes one frame. The function
// keeps the encoder alive, so the completion may drop every other reference.
TEST(ImageEncoderTest, SendBufferFunctionKeepsTheEncoderAliveThroughItsCompletion) {
    TempDir dir;
    LogRecorder log;
    std::weak_ptr<ImageEncoder> watched;
    std::shared_ptr<ImageEncoder> creatorsReference;
    int completions = 0;
    bool aliveInCompletion = false;
    creatorsReference = std::make_shared<ImageEncoder>(16, 8, [&](bool valid) {
        ++completions;
        EXPECT_TRUE(valid);
        // The snapshot command drops its reference here.
        creatorsReference.reset();
        aliveInCompletion = !watched.expired();
    });
    watched = creatorsReference;
    ASSERT_TRUE(creatorsReference->createFile(dir.path() / "shot.png", ""));

    Encoder::SendBuffer sendBuffer;
    EXPECT_FALSE(creatorsReference->queueEncode(1.5, 42, sendBuffer));
    ASSERT_TRUE(sendBuffer);
    EXPECT_EQ(log.count(spdlog::level::debug, "ImageEncoder queuing buffer for render at time 1.5, frame Number 42"),
              1u);

    BufferPool pool(16, 8);
    std::shared_ptr<Buffer> buffer = pool.getBuffer();
    std::vector<uint8_t> pixels = patternRgba(16, 8);
    std::memcpy(buffer->data(), pixels.data(), pixels.size());
    sendBuffer(buffer);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(aliveInCompletion);
    // Alive until the renderer drops the function.
    EXPECT_FALSE(watched.expired());
    sendBuffer = nullptr;
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(log.count(spdlog::level::debug, "Encoder finishing encode, valid: true"), 1u);
    EXPECT_EQ(test::decodeImage(dir.path() / "shot.png").pixels, pixels);
}

// An 800 x 600 encoder given one 1,920,000-byte pooled buffer writes its image.
TEST(ImageEncoderTest, EncodesAFullFrame) {
    TempDir dir;
    LogRecorder log;
    std::vector<uint8_t> pixels = patternRgba(800, 600);
    test::EncodeResult result = encodeImage(dir.path() / "frame.png", "", 800, 600, pixels);
    EXPECT_TRUE(result.valid) << log.dump();
    EXPECT_EQ(result.completions, 1);
    EXPECT_EQ(test::decodeImage(dir.path() / "frame.png").pixels, pixels);
}

// PNG and TIFF screenshots are compressed faster than FFmpeg's defaults
// would: PNG rows are predicted from the row above and deflated at a fast
// zlib level (the stream's header says which), TIFF is left uncompressed.
// Each row of the frame adds one to the row above it: noise to an encoder
// that does not predict rows, a run of ones to one that does. The pixels
// read back exactly either way.
TEST(ImageEncoderTest, PngAndTiffAreWrittenWithTheFastCompression) {
    constexpr int kSize = 64;
    std::vector<uint8_t> pixels(kSize * kSize * 4);
    uint32_t noise = 12345;
    for (int i = 0; i < kSize * 4; ++i) {
        noise = noise * 1103515245u + 12345u;
        pixels[i] = static_cast<uint8_t>(noise >> 24);
    }
    for (size_t i = kSize * 4; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(pixels[i - kSize * 4] + 1);
    }
    TempDir dir;
    LogRecorder log;
    auto bigEndian = [](const std::string& bytes, size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
    };
    auto littleEndian = [](const std::string& bytes, size_t at, int count) {
        uint32_t value = 0;
        for (int i = count - 1; i >= 0; --i) {
            value = value << 8 | uint8_t(bytes[at + i]);
        }
        return value;
    };

    const std::filesystem::path png = dir.path() / "shot.png";
    ASSERT_TRUE(encodeImage(png, "", kSize, kSize, pixels).valid) << log.dump();
    const std::string pngBytes = readFile(png);
    std::string deflated;
    for (size_t at = 8; at + 12 <= pngBytes.size();) {
        const uint32_t length = bigEndian(pngBytes, at);
        ASSERT_LE(at + 12 + length, pngBytes.size());
        if (pngBytes.compare(at + 4, 4, "IDAT") == 0) {
            deflated += pngBytes.substr(at + 8, length);
        }
        at += 12 + length;
    }
    ASSERT_GE(deflated.size(), 2u);
    // zlib's level field: 0 for level 1, 1 for levels 2 to 5, 2 for the
    // default 6, 3 above.
    EXPECT_EQ(uint8_t(deflated[1]) >> 6, 1);
    EXPECT_LT(deflated.size(), pixels.size() / 8) << "rows are not predicted from the row above";
    EXPECT_EQ(test::decodeImage(png).pixels, pixels);

    const std::filesystem::path tiff = dir.path() / "shot.tiff";
    ASSERT_TRUE(encodeImage(tiff, "", kSize, kSize, pixels).valid) << log.dump();
    const std::string tiffBytes = readFile(tiff);
    ASSERT_EQ(tiffBytes.rfind("II*", 0), 0u);
    const size_t directory = littleEndian(tiffBytes, 4, 4);
    ASSERT_LE(directory + 2, tiffBytes.size());
    const uint32_t entries = littleEndian(tiffBytes, directory, 2);
    ASSERT_LE(directory + 2 + entries * 12, tiffBytes.size());
    uint32_t compression = 0;
    for (uint32_t entry = 0; entry < entries; ++entry) {
        const size_t at = directory + 2 + entry * 12;
        if (littleEndian(tiffBytes, at, 2) == 259) {
            compression = littleEndian(tiffBytes, at + 8, 2);
        }
    }
    EXPECT_EQ(compression, 1u) << "1: no compression; FFmpeg's default is PackBits (32773)";
    EXPECT_EQ(test::decodeImage(tiff).pixels, pixels);
    EXPECT_EQ(log.countAtLeast(spdlog::level::warn), 0u) << log.dump();
}

// Every failure after the file was opened ends in exactly one completion
// with false.
TEST(ImageEncoderTest, FailuresWhileEncodingCompleteOnceWithFalse) {
    struct Case {
        const char* label;
        int bufferWidth;  // 0: no buffer at all
        int bufferHeight;
        bool removeDirectory;  // the file's directory goes before the frame comes
        const char* line;
    };
    const Case cases[] = {
        {"no buffer", 0, 0, false, "ImageEncoder failed creating frame."},
        {"smaller buffer", 8, 8, false, "ImageEncoder failed creating frame."},
        {"larger buffer", 32, 16, false, "ImageEncoder failed creating frame."},
        {"write error", 16, 8, true, "ImageEncoder failed writing frame data."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        dir.makeDir("out");
        LogRecorder log;
        int completions = 0;
        bool valid = true;
        auto encoder = std::make_shared<ImageEncoder>(16, 8, [&](bool flag) {
            ++completions;
            valid = flag;
        });
        ASSERT_TRUE(encoder->createFile(dir.path() / "out" / "shot.jpg", ""));
        if (c.removeDirectory) {
            std::filesystem::remove_all(dir.path() / "out");
        }
        Encoder::SendBuffer sendBuffer;
        EXPECT_FALSE(encoder->queueEncode(0.0, 0, sendBuffer));
        std::shared_ptr<Buffer> buffer;
        std::unique_ptr<BufferPool> pool;
        if (c.bufferWidth > 0) {
            pool = std::make_unique<BufferPool>(c.bufferWidth, c.bufferHeight);
            buffer = pool->getBuffer();
            std::memset(buffer->data(), 0x80, buffer->size());
        }
        sendBuffer(buffer);
        EXPECT_EQ(completions, 1);
        EXPECT_FALSE(valid);
        EXPECT_EQ(log.count(spdlog::level::err, c.line), 1u) << log.dump();
        EXPECT_EQ(log.count(spdlog::level::debug, "Encoder finishing encode, valid: false"), 1u) << log.dump();
    }
}

// An encoder whose file could not be created writes nothing even when it is
// driven anyway, and still completes once, with false.
TEST(ImageEncoderTest, EncoderWithoutItsFileCompletesWithFalse) {
    TempDir dir;
    LogRecorder log;
    int completions = 0;
    bool valid = true;
    auto encoder = std::make_shared<ImageEncoder>(8, 4, [&](bool flag) {
        ++completions;
        valid = flag;
    });
    dir.write("blocker", "a file where a directory should be");
    ASSERT_FALSE(encoder->createFile(dir.path() / "blocker" / "shot.png", ""));
    Encoder::SendBuffer sendBuffer;
    encoder->queueEncode(0.0, 0, sendBuffer);
    BufferPool pool(8, 4);
    sendBuffer(pool.getBuffer());
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(valid);
    EXPECT_EQ(log.count(spdlog::level::err, "ImageEncoder failed creating frame."), 1u) << log.dump();
}

// Destroying an encoder that never got its frame closes the file and never
// runs the completion.
TEST(ImageEncoderTest, EncoderDroppedBeforeItsFrameNeverCompletes) {
    TempDir dir;
    int completions = 0;
    {
        auto encoder = std::make_shared<ImageEncoder>(16, 8, [&completions](bool) { ++completions; });
        ASSERT_TRUE(encoder->createFile(dir.path() / "shot.png", ""));
        Encoder::SendBuffer sendBuffer;
        encoder->queueEncode(0.0, 0, sendBuffer);
    }
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "shot.png"));
}

}  // namespace
}  // namespace vyn::av
