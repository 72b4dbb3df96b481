// Timings of the image codecs on the sizes they meet: a screenshot of an
// 800 x 600 canvas written as PNG and JPEG, and a 1920 x 1080 PNG read into an
// 800 x 600 image buffer. Part of scripts/bench (target av_bench).

#include "av/Buffer.h"
#include "av/BufferPool.h"
#include "av/ImageDecoder.h"
#include "av/ImageEncoder.h"
#include "av/TestImages.h"

#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstring>

namespace vyn::av {
namespace {

// The PNG and JPEG runs differ only in name, so the file's extension is what picks the format. The
// pool and pattern are made before the loop, which keeps them out of the timing.
void encodeFrame(benchmark::State& state, const char* name) {
    test::TempDir dir;
    BufferPool pool(800, 600);
    std::vector<uint8_t> pixels = test::patternRgba(800, 600);
    std::filesystem::path file = dir.path() / name;
    for (auto _ : state) {
        // Starts false in each iteration, so an encoder that never calls back counts as failed.
        // The callback writes to this local by reference, so it must have run before the check
        // below.
        bool valid = false;
        auto encoder = std::make_shared<ImageEncoder>(800, 600, [&valid](bool flag) { valid = flag; });
        if (!encoder->createFile(file, "")) {
            state.SkipWithError("createFile failed");
            return;
        }
        Encoder::SendBuffer sendBuffer;
        encoder->queueEncode(0.0, 0, sendBuffer);
        std::shared_ptr<Buffer> buffer = pool.getBuffer();
        // This copy is timed with the encode. The pattern must hold at least buffer->size() bytes,
        // since memcpy checks nothing.
        std::memcpy(buffer->data(), pixels.data(), buffer->size());
        sendBuffer(std::move(buffer));
        if (!valid) {
            state.SkipWithError("encode failed");
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
}

void BM_EncodePng800x600(benchmark::State& state) { encodeFrame(state, "frame.png"); }
void BM_EncodeJpeg800x600(benchmark::State& state) { encodeFrame(state, "frame.jpg"); }

void BM_DecodePng1920x1080To800x600(benchmark::State& state) {
    test::TempDir dir;
    std::filesystem::path file = dir.path() / "source.png";
    if (!test::encodeImage(file, "", 1920, 1080, test::patternRgba(1920, 1080)).valid) {
        state.SkipWithError("could not write the source image");
        return;
    }
    // Four bytes per pixel give 800 * 600 * 4 = 1,920,000 bytes, allocated once so that the loop
    // does not time it.
    std::vector<uint8_t> destination(800 * 600 * 4);
    for (auto _ : state) {
        // A new decoder each time, so opening the file is timed along with decoding and scaling.
        ImageDecoder decoder;
        if (!decoder.openFile(file) || !decoder.extractImageTo(destination.data(), 800, 600)) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(destination.data());
    }
}

BENCHMARK(BM_EncodePng800x600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpeg800x600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePng1920x1080To800x600)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyn::av

int main(int argc, char** argv) {
    // Only problems reach the console while timing.
    spdlog::set_level(spdlog::level::warn);
    // libav has its own logger, which spdlog's level does not reach.
    av_log_set_level(AV_LOG_WARNING);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
