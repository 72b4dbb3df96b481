#ifndef TESTS_AV_TESTIMAGES_H_
#define TESTS_AV_TESTIMAGES_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vyn::test {

// width x height RGBA pixels, rows packed, in which neighbouring pixels and
// all four channels differ, with alpha from 0 to 255.
std::vector<uint8_t> patternRgba(int width, int height);

// width x height RGBA pixels of one colour.
std::vector<uint8_t> solidRgba(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// Writes a PNG of 8-bit samples by hand, independently of FFmpeg's encoder:
// colourType 0 (grey), 2 (RGB), 3 (palette, with palette as RGB triples) or 6
// (RGBA); samples are the rows packed, without filter bytes.
void writePng(const std::filesystem::path& file, int width, int height, int colourType,
              const std::vector<uint8_t>& samples, const std::vector<uint8_t>& palette = {});

// Writes a binary PGM ("P5", grey) or PPM ("P6", RGB) with maximum 255.
void writePnm(const std::filesystem::path& file, const std::string& magic, int width, int height,
              const std::vector<uint8_t>& samples);

std::string readFile(const std::filesystem::path& file);

// What happened to one encode through ImageEncoder.
struct EncodeResult {
    bool created = false;  // createFile returned true
    int completions = 0;   // calls of the completion
    bool valid = false;    // the last completion's flag
};

// Encodes pixels (width x height RGBA) to file the way the offscreen renderer
// and the screenshot command drive an ImageEncoder: a pooled Buffer, the
// function from queueEncode, then the completion.
EncodeResult encodeImage(const std::filesystem::path& file, const std::string& mimeType, int width, int height,
                         const std::vector<uint8_t>& pixels);

// What happened to one decode through ImageDecoder.
struct DecodeResult {
    bool opened = false;     // openFile returned true
    bool extracted = false;  // extractImageTo returned true
    int imageWidth = 0;      // the decoder's own size after openFile
    int imageHeight = 0;
    std::vector<uint8_t> pixels;  // width x height RGBA
};

// Opens file and extracts it at width x height, or at its own size when both
// are -1.
DecodeResult decodeImage(const std::filesystem::path& file, int width = -1, int height = -1);

// The largest difference of any channel between two pixel arrays of one size.
int maxChannelDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool withAlpha = true);

}  // namespace vyn::test

#endif  // TESTS_AV_TESTIMAGES_H_
