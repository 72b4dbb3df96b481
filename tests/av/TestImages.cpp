/*
 * Makes pixel arrays and hand-built PNG and PNM files for tests, and takes ImageEncoder and
 * ImageDecoder through one operation each, reporting the outcome in a plain struct. A PNG is built
 * from the inside out: rows with their filter bytes go into a stored zlib stream, that goes into a
 * chunk, and the chunks are joined in memory before the file is written. FFmpeg supplies only the
 * checksums for it. The encode and decode helpers and the pixel generators share one layout, four
 * bytes a pixel with no padding between rows.
 */
#include "av/TestImages.h"

#include "av/Buffer.h"
#include "av/BufferPool.h"
#include "av/ImageDecoder.h"
#include "av/ImageEncoder.h"

extern "C" {
#include <libavutil/adler32.h>
#include <libavutil/crc.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vyn::test {

namespace {

void appendBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// The length counts the data alone, while the checksum covers type and data, so those two are
// joined first. An empty chunk such as IEND still gets a checksum, over its four type letters.
void appendChunk(std::string& out, const char* type, const std::string& data) {
    appendBigEndian(out, static_cast<uint32_t>(data.size()));
    std::string typed = std::string(type, 4) + data;
    out += typed;
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
    // av_crc neither presets nor inverts the value, so the all-ones start and the final inversion
    // that PNG asks for are done here.
    uint32_t crc = av_crc(table, 0xffffffffu, reinterpret_cast<const uint8_t*>(typed.data()), typed.size());
    appendBigEndian(out, crc ^ 0xffffffffu);
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string storedZlib(const std::string& raw) {
    std::string out = "\x78\x01";
    size_t offset = 0;
    // A stored block has a 16-bit length, so 70000 bytes become a block of 65535 marked 0 and a
    // final one of 4465 marked 1. The test comes at the end so that empty input still yields one
    // final block.
    do {
        size_t length = std::min<size_t>(raw.size() - offset, 65535);
        bool last = offset + length == raw.size();
        out.push_back(last ? 1 : 0);
        // The length goes low byte first, followed by its complement: 300 is written as 2c 01 d3
        // fe.
        out.push_back(static_cast<char>(length & 0xff));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(~length & 0xff));
        out.push_back(static_cast<char>((~length >> 8) & 0xff));
        out.append(raw, offset, length);
        offset += length;
    } while (offset < raw.size());
    // The checksum starts at 1 and covers the raw bytes without the block headers; unlike the
    // block lengths it is big-endian.
    appendBigEndian(out, av_adler32_update(1, reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    return out;
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace

std::vector<uint8_t> patternRgba(int width, int height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* pixel = &pixels[(static_cast<size_t>(y) * width + x) * 4];
            // The casts wrap modulo 256: at x = 36, y = 2 red is 258 and is stored as 2.
            pixel[0] = static_cast<uint8_t>(x * 7 + y * 3);
            pixel[1] = static_cast<uint8_t>(x * 13 + y * 29 + 5);
            pixel[2] = static_cast<uint8_t>(255 - x * 3 - y * 11);
            pixel[3] = static_cast<uint8_t>(x * 31 + y * 17 + 1);
        }
    }
    return pixels;
}

std::vector<uint8_t> solidRgba(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
        pixels[i + 3] = a;
    }
    return pixels;
}

void writePng(const std::filesystem::path& file, int width, int height, int colourType,
              const std::vector<uint8_t>& samples, const std::vector<uint8_t>& palette) {
    // Grey and palette images both take one byte a pixel; for a palette it is the index of the
    // colour.
    int channels = colourType == 6 ? 4 : colourType == 2 ? 3 : 1;
    size_t rowBytes = static_cast<size_t>(width) * channels;
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');  // filter type none
        raw.append(reinterpret_cast<const char*>(samples.data()) + y * rowBytes, rowBytes);
    }
    std::string header;
    appendBigEndian(header, static_cast<uint32_t>(width));
    appendBigEndian(header, static_cast<uint32_t>(height));
    // The braces list single characters, so the zero bytes stay in the string; a plain literal
    // would end at the first of them.
    header += std::string{8, static_cast<char>(colourType), 0, 0, 0};

    std::string png = "\x89PNG\r\n\x1a\n";
    appendChunk(png, "IHDR", header);
    // The palette has to stand before the image data that refers to it.
    if (colourType == 3) {
        appendChunk(png, "PLTE", std::string(palette.begin(), palette.end()));
    }
    appendChunk(png, "IDAT", storedZlib(raw));
    appendChunk(png, "IEND", "");
    writeFile(file, png);
}

void writePnm(const std::filesystem::path& file, const std::string& magic, int width, int height,
              const std::vector<uint8_t>& samples) {
    std::ostringstream header;
    header << magic << "\n" << width << " " << height << "\n255\n";
    writeFile(file, header.str() + std::string(samples.begin(), samples.end()));
}

// A file that cannot be opened gives an empty string, not an exception.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The completion writes to the local result by reference, so it has to run before this function
// returns.
EncodeResult encodeImage(const std::filesystem::path& file, const std::string& mimeType, int width, int height,
                         const std::vector<uint8_t>& pixels) {
    EncodeResult result;
    auto encoder = std::make_shared<av::ImageEncoder>(width, height, [&result](bool valid) {
        ++result.completions;
        result.valid = valid;
    });
    result.created = encoder->createFile(file, mimeType);
    if (!result.created) {
        return result;
    }
    av::Encoder::SendBuffer sendBuffer;
    // queueEncode fills in sendBuffer, so it must come before the buffer is handed over.
    encoder->queueEncode(0.0, 0, sendBuffer);
    av::BufferPool pool(width, height);
    std::shared_ptr<av::Buffer> buffer = pool.getBuffer();
    // The length comes from the buffer, so pixels must hold at least that many bytes.
    std::memcpy(buffer->data(), pixels.data(), buffer->size());
    sendBuffer(buffer);
    return result;
}

DecodeResult decodeImage(const std::filesystem::path& file, int width, int height) {
    DecodeResult result;
    av::ImageDecoder decoder;
    result.opened = decoder.openFile(file);
    result.imageWidth = decoder.width();
    result.imageHeight = decoder.height();
    if (!result.opened) {
        return result;
    }
    if (width == -1 && height == -1) {
        width = decoder.width();
        height = decoder.height();
    }
    // Only -1 for both means the decoder's own size. Any other negative size is passed on as it
    // is, with an empty array instead of a huge allocation.
    result.pixels.assign(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0) * 4, 0);
    result.extracted = decoder.extractImageTo(result.pixels.data(), width, height);
    return result;
}

int maxChannelDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool withAlpha) {
    if (a.size() != b.size()) {
        // Two bytes differ by at most 255, so 256 exceeds every tolerance and a size mismatch
        // cannot pass as a close match.
        return 256;
    }
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!withAlpha && i % 4 == 3) {
            continue;
        }
        most = std::max(most, std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])));
    }
    return most;
}

}  // namespace vyn::test
