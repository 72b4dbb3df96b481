// The offscreen renderer's fixed-rate frames per second at 800x600 with 1 and
// 10 running Vynths of the bundled "plasma" definition (each fills the whole
// canvas per pixel), without read-back, and with every frame read back by
// blit or by image copy into pooled pixel buffers. The read-back cost per
// frame is the difference of the per-frame times with and without it.
//
// Each iteration waits for the next frame the render loop offers to a counting
// encoder, so the figures are wall-clock frames of the running loop (up to 3
// frames in flight, never sleeping), as the server renders them. Runs on the
// first device whose name starts with "llvmpipe" (else the first device),
// without validation.

#include "BenchGpu.h"

#include "av/Buffer.h"
#include "av/Encoder.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/Compositor.h"
#include "comp/Offscreen.h"
#include "vk/Device.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace vyn::comp {
namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kFrameRate = 60;
constexpr size_t kImages = 3;

// Offered every frame and never leaving; asks for the frame's pixels only
// when reading back. Each offer wakes the benchmark thread.
class FrameCounter : public av::Encoder {
public:
    FrameCounter(bool readback) : Encoder(kWidth, kHeight, [](bool) {}), readback(readback) {}

    bool createFile(const std::filesystem::path&, const std::string&) override { return true; }

    bool queueEncode(double, size_t, SendBuffer& sendBuffer) override {
        if (readback) {
            // Touches the pixels, as an encoder would.
            sendBuffer = [this](std::shared_ptr<av::Buffer> buffer) { benchmark::DoNotOptimize(buffer->data()[0]); };
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++frames;
        }
        condition.notify_one();
        return true;
    }

    // Waits until the loop has offered a frame after the last call.
    void waitForFrame() {
        std::unique_lock<std::mutex> lock(mutex);
        const uint64_t seen = frames;
        condition.wait(lock, [&] { return frames > seen; });
    }

private:
    bool readback;
    std::mutex mutex;
    std::condition_variable condition;
    uint64_t frames = 0;
};

// Silent, with the device left null when there is none.
bench::BenchGpu& gpu() {
    static bench::BenchGpu* shared = [] {
        bench::silenceLogging();
        auto* made = new bench::BenchGpu();
        if (!made->create()) {
            made->device.reset();
        }
        return made;
    }();
    return *shared;
}

// Arguments: running Vynths, read-back (0 none, 1 blit, 2 image copy).
void BM_OffscreenFixedRate(benchmark::State& state) {
    bench::BenchGpu& shared = gpu();
    if (!shared.device) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const int64_t vynths = state.range(0);
    const int64_t readback = state.range(1);

    auto offscreen = std::make_shared<Offscreen>(shared.device, kWidth, kHeight, kFrameRate);
    if (readback == 2) {
        offscreen->forceCopyReadback();
    }
    if (!offscreen->create(kImages)) {
        state.SkipWithError("offscreen renderer not created");
        return;
    }
    auto compositor = std::make_shared<Compositor>(shared.device, offscreen->canvas());
    base::Archetypes archetypes;
    bool ready = compositor->create();
    const std::filesystem::path root(VYN_SOURCE_DIR);
    for (const auto& entry : std::filesystem::directory_iterator(root / "vgens")) {
        archetypes.loadAbstractVGensFromFile(entry.path().string());
    }
    for (const auto& def : archetypes.loadFromFile((root / "vynthdefs" / "plasma.yaml").string())) {
        ready = ready && compositor->buildVynthDef(def);
    }
    for (int32_t node = 0; ready && node < vynths; ++node) {
        ready = compositor->cue("plasma", node, {}, {});
    }
    if (!ready) {
        state.SkipWithError("plasma Vynths not running");
        compositor->destroy();
        offscreen->destroy();
        return;
    }

    auto counter = std::make_shared<FrameCounter>(readback != 0);
    offscreen->addEncoder(counter);
    std::thread loop([&] { offscreen->runThreadMain(compositor); });
    // Past the first frames, whose recording and pipeline warm-up are not
    // the steady state.
    for (int i = 0; i < 10; ++i) {
        counter->waitForFrame();
    }
    for (auto _ : state) {
        counter->waitForFrame();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    offscreen->stop();
    loop.join();
    compositor->destroy();
    offscreen->destroy();
}

BENCHMARK(BM_OffscreenFixedRate)
    ->ArgNames({"vynths", "readback"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace vyn::comp
