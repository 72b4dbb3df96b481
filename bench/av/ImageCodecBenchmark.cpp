// Timings of the image codecs on the sizes they meet: screenshots of an
// 800 x 600 canvas, and a 1920 x 1080 PNG read into an 800 x 600 image buffer.
// Part of scripts/bench (target av_bench).
//
// The screenshots are real frames, rendered once at start with the project's
// own offscreen renderer (lavapipe, no validation) from three bundled
// definitions at time 0: "gradient" (smooth), "plasma" (busy: nearly every
// pixel differs from its neighbours) and "testPattern" (flat bars, a grey
// ramp and a checkerboard).
//
// BM_Screenshot/FRAME/FORMAT: the whole screenshot path through ImageEncoder,
// file written, with the bytes of the file.
// BM_PngSettings/FRAME/PREDICTION/LEVEL, BM_TiffSettings/FRAME/COMPRESSION and
// BM_TgaSettings/FRAME/RLE: the codec alone, into memory, opened with each of
// the settings it offers for how it compresses; "none/6", "packbits" and
// "rle:1" are what each does when opened without options. These rows are how
// ImageEncoder's settings were chosen: faster than the default on every frame
// and no larger on the busy one.

#include "BenchGpu.h"

#include "av/Buffer.h"
#include "av/BufferPool.h"
#include "av/Encoder.h"
#include "av/ImageDecoder.h"
#include "av/ImageEncoder.h"
#include "av/TestImages.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/Compositor.h"
#include "comp/Offscreen.h"
#include "vk/Device.h"

#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vyn::av {
namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// Takes the pixels of the first frame it is offered.
class FrameGrab : public Encoder {
public:
    FrameGrab() : Encoder(kWidth, kHeight, [](bool) {}) {}

    bool createFile(const std::filesystem::path&, const std::string&) override { return true; }

    bool queueEncode(double, size_t, SendBuffer& sendBuffer) override {
        sendBuffer = [this](std::shared_ptr<Buffer> buffer) {
            std::lock_guard<std::mutex> lock(pixelsMutex);
            pixels.assign(buffer->data(), buffer->data() + buffer->size());
            grabbed = true;
            grabbedCondition.notify_one();
        };
        return false;
    }

    // The frame's RGBA pixels once it has been read back.
    std::vector<uint8_t> wait() {
        std::unique_lock<std::mutex> lock(pixelsMutex);
        grabbedCondition.wait(lock, [this] { return grabbed; });
        return pixels;
    }

private:
    std::mutex pixelsMutex;
    std::condition_variable grabbedCondition;
    bool grabbed = false;
    std::vector<uint8_t> pixels;
};

// Frame 0 (time 0) of the bundled definition, rendered offscreen; empty when
// anything on the way fails.
std::vector<uint8_t> renderBundled(const std::shared_ptr<vk::Device>& device, const std::string& name) {
    auto offscreen = std::make_shared<comp::Offscreen>(device, kWidth, kHeight, 0);
    if (!offscreen->create(3)) {
        return {};
    }
    auto compositor = std::make_shared<comp::Compositor>(device, offscreen->canvas());
    base::Archetypes archetypes;
    bool ready = compositor->create();
    const std::filesystem::path root(VYN_SOURCE_DIR);
    for (const auto& entry : std::filesystem::directory_iterator(root / "vgens")) {
        archetypes.loadAbstractVGensFromFile(entry.path().string());
    }
    for (const auto& def : archetypes.loadFromFile((root / "vynthdefs" / (name + ".yaml")).string())) {
        ready = ready && compositor->buildVynthDef(def);
    }
    ready = ready && compositor->cue(name, 0, {}, {});
    std::vector<uint8_t> pixels;
    if (ready) {
        auto grab = std::make_shared<FrameGrab>();
        offscreen->addEncoder(grab);
        std::thread loop([&] { offscreen->runThreadMain(compositor); });
        pixels = grab->wait();
        offscreen->stop();
        loop.join();
    }
    compositor->destroy();
    offscreen->destroy();
    return pixels;
}

const char* const kFrameNames[] = {"gradient", "plasma", "testPattern"};

// The three frames by name, rendered on first use; a frame is missing when
// there is no device or its rendering failed.
const std::map<std::string, std::vector<uint8_t>>& frames() {
    static const auto* rendered = [] {
        auto* made = new std::map<std::string, std::vector<uint8_t>>();
        bench::BenchGpu gpu;
        if (gpu.create()) {
            for (const char* name : kFrameNames) {
                std::vector<uint8_t> pixels = renderBundled(gpu.device, name);
                if (pixels.size() == static_cast<size_t>(kWidth) * kHeight * 4) {
                    (*made)[name] = std::move(pixels);
                }
            }
        }
        return made;
    }();
    return *rendered;
}

const std::vector<uint8_t>* frameNamed(benchmark::State& state, const std::string& name) {
    auto found = frames().find(name);
    if (found == frames().end()) {
        state.SkipWithError("the frame could not be rendered");
        return nullptr;
    }
    return &found->second;
}

void screenshot(benchmark::State& state, const std::string& frameName, const std::string& extension) {
    const std::vector<uint8_t>* pixels = frameNamed(state, frameName);
    if (!pixels) {
        return;
    }
    test::TempDir dir;
    BufferPool pool(kWidth, kHeight);
    std::filesystem::path file = dir.path() / ("frame." + extension);
    for (auto _ : state) {
        bool valid = false;
        auto encoder = std::make_shared<ImageEncoder>(kWidth, kHeight, [&valid](bool flag) { valid = flag; });
        if (!encoder->createFile(file, "")) {
            state.SkipWithError("createFile failed");
            return;
        }
        Encoder::SendBuffer sendBuffer;
        encoder->queueEncode(0.0, 0, sendBuffer);
        std::shared_ptr<Buffer> buffer = pool.getBuffer();
        std::memcpy(buffer->data(), pixels->data(), buffer->size());
        sendBuffer(std::move(buffer));
        if (!valid) {
            state.SkipWithError("encode failed");
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
}

// The bytes of the frame encoded by the codec opened with option set to value
// and the compression level (FF_COMPRESSION_DEFAULT: the codec's own); 0 when
// FFmpeg refuses, also when it does not know the option.
size_t encodeInMemory(const AVFrame* frame, AVCodecID codecId, const char* option, const char* value, int level) {
    const AVCodec* codec = avcodec_find_encoder(codecId);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context) {
        return 0;
    }
    context->width = kWidth;
    context->height = kHeight;
    context->pix_fmt = static_cast<AVPixelFormat>(frame->format);
    context->time_base = AVRational{1, 1};
    context->compression_level = level;
    AVDictionary* options = nullptr;
    av_dict_set(&options, option, value, 0);
    size_t bytes = 0;
    AVPacket* packet = av_packet_alloc();
    // An option the codec does not know is left in the dictionary.
    if (packet && avcodec_open2(context, codec, &options) >= 0 && av_dict_count(options) == 0 &&
        avcodec_send_frame(context, frame) >= 0 && avcodec_send_frame(context, nullptr) >= 0) {
        while (avcodec_receive_packet(context, packet) >= 0) {
            bytes += static_cast<size_t>(packet->size);
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    av_dict_free(&options);
    avcodec_free_context(&context);
    return bytes;
}

// The codec's settings row: the frame in format (RGBA, or BGRA for codecs
// that take no RGBA), encoded each iteration.
void codecSettings(benchmark::State& state, const std::string& frameName, AVCodecID codec, AVPixelFormat format,
                   const char* option, const char* value, int level) {
    const std::vector<uint8_t>* pixels = frameNamed(state, frameName);
    if (!pixels) {
        return;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = kWidth;
    frame->height = kHeight;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        state.SkipWithError("no frame");
        return;
    }
    const bool swapRedBlue = format == AV_PIX_FMT_BGRA;
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = frame->data[0] + static_cast<size_t>(y) * frame->linesize[0];
        std::memcpy(row, pixels->data() + static_cast<size_t>(y) * kWidth * 4, kWidth * 4);
        for (int x = 0; swapRedBlue && x < kWidth; ++x) {
            std::swap(row[x * 4], row[x * 4 + 2]);
        }
    }
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = encodeInMemory(frame, codec, option, value, level);
        if (bytes == 0) {
            state.SkipWithError("encode failed");
            break;
        }
    }
    av_frame_free(&frame);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DecodePng1920x1080To800x600(benchmark::State& state) {
    test::TempDir dir;
    std::filesystem::path file = dir.path() / "source.png";
    if (!test::encodeImage(file, "", 1920, 1080, test::patternRgba(1920, 1080)).valid) {
        state.SkipWithError("could not write the source image");
        return;
    }
    std::vector<uint8_t> destination(kWidth * kHeight * 4);
    for (auto _ : state) {
        ImageDecoder decoder;
        if (!decoder.openFile(file) || !decoder.extractImageTo(destination.data(), kWidth, kHeight)) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(destination.data());
    }
}

BENCHMARK(BM_DecodePng1920x1080To800x600)->Unit(benchmark::kMillisecond);

void registerEncodes() {
    struct PngSetting {
        const char* prediction;
        int level;
    };
    // Every row filter at the fast levels and at the default one, and "up" at
    // the levels between.
    std::vector<PngSetting> pngSettings;
    for (const char* prediction : {"none", "sub", "up", "avg", "paeth", "mixed"}) {
        for (int level : {1, 2, 6}) {
            pngSettings.push_back({prediction, level});
        }
    }
    for (int level : {3, 4, 5}) {
        pngSettings.push_back({"up", level});
    }
    auto add = [](const std::string& name, auto function) {
        return benchmark::RegisterBenchmark(name.c_str(), function)->Unit(benchmark::kMillisecond);
    };
    for (const char* frame : kFrameNames) {
        for (const char* format : {"png", "bmp", "jpg", "tiff", "tga", "qoi"}) {
            add(fmt::format("BM_Screenshot/{}/{}", frame, format),
                [frame, format](benchmark::State& state) { screenshot(state, frame, format); });
        }
    }
    for (const char* frame : kFrameNames) {
        for (const PngSetting& setting : pngSettings) {
            add(fmt::format("BM_PngSettings/{}/{}/{}", frame, setting.prediction, setting.level),
                [frame, setting](benchmark::State& state) {
                    codecSettings(state, frame, AV_CODEC_ID_PNG, AV_PIX_FMT_RGBA, "pred", setting.prediction,
                                  setting.level);
                })
                // Many rows, each steady within a fraction of a second.
                ->MinTime(0.2)
                ->Repetitions(3);
        }
        for (const char* compression : {"packbits", "raw", "lzw", "deflate"}) {
            add(fmt::format("BM_TiffSettings/{}/{}", frame, compression),
                [frame, compression](benchmark::State& state) {
                    codecSettings(state, frame, AV_CODEC_ID_TIFF, AV_PIX_FMT_RGBA, "compression_algo", compression,
                                  FF_COMPRESSION_DEFAULT);
                })
                ->MinTime(0.2)
                ->Repetitions(3);
        }
        for (const char* rle : {"1", "0"}) {
            add(fmt::format("BM_TgaSettings/{}/rle:{}", frame, rle),
                [frame, rle](benchmark::State& state) {
                    codecSettings(state, frame, AV_CODEC_ID_TARGA, AV_PIX_FMT_BGRA, "rle", rle, FF_COMPRESSION_DEFAULT);
                })
                ->MinTime(0.2)
                ->Repetitions(3);
        }
    }
}

}  // namespace
}  // namespace vyn::av

int main(int argc, char** argv) {
    // Only problems reach the console while timing.
    spdlog::set_level(spdlog::level::warn);
    av_log_set_level(AV_LOG_WARNING);
    vyn::av::registerEncodes();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
