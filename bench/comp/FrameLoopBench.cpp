// The offscreen renderer's fixed-rate loop at 800x600, in process, with 1, 10
// and 100 running Vynths of the bundled "plasma" definition:
// - frames per second of the running loop;
// - CPU time per frame of the render thread (our frame code plus the
//   driver's submission entry points; the device's own rendering runs on the
//   driver's threads), against the frame time;
// - CPU time of Compositor::prepareFrame alone (the per-frame work that is
//   all our own code), timed on its own over the same Vynths;
// - operator new calls on the render thread per steady-state frame;
// - prepareFrame's longest call and the frame thread's blocking waits while
//   20 definitions build on 2 threads;
// - the frame-interval 99th percentile while 20 definition loads run on the
//   job runner (2 workers, as the server's default), against the idle one.
//
// Prints one row per figure, tab-separated: name, median, low, high, unit,
// runs (low and high: the smallest and largest run). scripts/bench collects
// the rows into its table. Runs on the first device whose name starts with
// "llvmpipe" (else the first device), without validation.

#include "BenchGpu.h"

#include "av/Buffer.h"
#include "av/Encoder.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/Async.h"
#include "comp/Compositor.h"
#include "comp/Offscreen.h"
#include "vk/Device.h"
#include "vk/Framebuffer.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Counts operator new on threads that opted in (the render thread).
namespace {
thread_local bool countAllocations = false;
std::atomic<uint64_t> allocations{0};

void* countedAllocate(size_t size) {
    if (countAllocations) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) {
    return countedAllocate(size);
}
void* operator new[](size_t size) {
    return countedAllocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    std::free(memory);
}

namespace vyn::comp {
namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kFrameRate = 60;
constexpr size_t kImages = 3;
constexpr int kRuns = 5;
constexpr int kLoads = 20;

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Offered every frame on the render thread and never leaving; asks for no
// pixels. Records, per frame, the wall time, the render thread's CPU time and
// its allocation count into arrays sized up front (no allocation here).
class FrameProbe : public av::Encoder {
public:
    struct Sample {
        double wall;
        double cpu;
        uint64_t allocations;
    };

    FrameProbe() : Encoder(kWidth, kHeight, [](bool) {}), samples(200000) {}

    bool createFile(const std::filesystem::path&, const std::string&) override { return true; }

    bool queueEncode(double, size_t, SendBuffer&) override {
        const size_t index = count.load(std::memory_order_relaxed);
        if (index < samples.size()) {
            samples[index] = {wallSeconds(), threadCpuSeconds(), allocations.load(std::memory_order_relaxed)};
            count.store(index + 1, std::memory_order_release);
        }
        return true;
    }

    size_t frames() const { return count.load(std::memory_order_acquire); }
    const Sample& sample(size_t index) const { return samples[index]; }

    // Waits until at least target frames were offered.
    void waitFor(size_t target) const {
        while (frames() < target) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::vector<Sample> samples;
    std::atomic<size_t> count{0};
};

std::string vynths(int count) {
    return std::to_string(count) + (count == 1 ? " Vynth" : " Vynths");
}

struct Row {
    std::string name;
    std::vector<double> values;
    std::string unit;
};

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const size_t below = static_cast<size_t>(position);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

void print(const Row& row) {
    auto [low, high] = std::minmax_element(row.values.begin(), row.values.end());
    std::printf("%s\t%.6g\t%.6g\t%.6g\t%s\t%zu\n", row.name.c_str(), quantile(row.values, 0.5),
                row.values.empty() ? 0.0 : *low, row.values.empty() ? 0.0 : *high, row.unit.c_str(),
                row.values.size());
    std::fflush(stdout);
}

using Gpu = bench::BenchGpu;

const std::filesystem::path kRoot(VYN_SOURCE_DIR);

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool loadPlasma(base::Archetypes& archetypes, Compositor& compositor) {
    for (const auto& entry : std::filesystem::directory_iterator(kRoot / "vgens")) {
        archetypes.loadAbstractVGensFromFile(entry.path().string());
    }
    bool built = false;
    for (const auto& def : archetypes.loadFromFile((kRoot / "vynthdefs" / "plasma.yaml").string())) {
        built = compositor.buildVynthDef(def);
    }
    return built;
}

// Creates the compositor, builds plasma into it and starts count Vynths of
// it, nodes 0 to count - 1.
bool runPlasma(Compositor& compositor, base::Archetypes& archetypes, int count) {
    if (!compositor.create() || !loadPlasma(archetypes, compositor)) {
        return false;
    }
    for (int32_t node = 0; node < count; ++node) {
        if (!compositor.cue("plasma", node, {}, {})) {
            return false;
        }
    }
    return true;
}

// The running loop over count plasma Vynths: fps, CPU and allocations per
// frame, each over kRuns segments of about a second (at least 8 frames).
void frameLoop(Gpu& gpu, int count) {
    auto offscreen = std::make_shared<Offscreen>(gpu.device, kWidth, kHeight, kFrameRate);
    auto archetypes = std::make_shared<base::Archetypes>();
    if (!offscreen->create(kImages)) {
        std::fprintf(stderr, "offscreen renderer not created\n");
        std::exit(1);
    }
    auto compositor = std::make_shared<Compositor>(gpu.device, offscreen->canvas());
    if (!runPlasma(*compositor, *archetypes, count)) {
        std::fprintf(stderr, "plasma Vynths not running\n");
        std::exit(1);
    }
    auto probe = std::make_shared<FrameProbe>();
    offscreen->addEncoder(probe);
    std::thread loop([&] {
        countAllocations = true;
        offscreen->runThreadMain(compositor);
    });

    Row fps{"offscreen fixed-rate fps, " + vynths(count), {}, "frames/s"};
    Row cpu{"render-thread CPU per frame, " + vynths(count), {}, "us"};
    Row share{"render-thread CPU share of frame time, " + vynths(count), {}, "%"};
    Row allocs{"operator new per steady frame, " + vynths(count), {}, "calls"};
    size_t begin = 12;  // past the first frames' recording and pipeline warm-up
    probe->waitFor(begin + 1);
    for (int run = 0; run < kRuns; ++run) {
        const double start = wallSeconds();
        size_t end = begin + 8;
        probe->waitFor(end + 1);
        while (wallSeconds() - start < 1.0) {
            end = probe->frames() - 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const FrameProbe::Sample& first = probe->sample(begin);
        const FrameProbe::Sample& last = probe->sample(end);
        const double frames = static_cast<double>(end - begin);
        const double frameTime = (last.wall - first.wall) / frames;
        const double cpuTime = (last.cpu - first.cpu) / frames;
        fps.values.push_back(1.0 / frameTime);
        cpu.values.push_back(cpuTime * 1e6);
        share.values.push_back(100.0 * cpuTime / frameTime);
        allocs.values.push_back(static_cast<double>(last.allocations - first.allocations) / frames);
        begin = end + 1;
    }
    offscreen->stop();
    loop.join();
    compositor->destroy();
    offscreen->destroy();
    print(fps);
    print(cpu);
    print(share);
    print(allocs);
}

// Compositor::prepareFrame alone over count plasma Vynths (no submission),
// thread CPU time per call, kRuns runs of 200 frames.
void prepareFrame(Gpu& gpu, int count) {
    vk::Framebuffer framebuffer(gpu.device);
    if (!framebuffer.create(kWidth, kHeight, kImages)) {
        std::exit(1);
    }
    auto compositor = std::make_shared<Compositor>(gpu.device, framebuffer.canvas());
    base::Archetypes archetypes;
    if (!runPlasma(*compositor, archetypes, count)) {
        std::exit(1);
    }
    uint64_t frame = 0;
    for (; frame < kImages * 2; ++frame) {
        compositor->prepareFrame(static_cast<uint32_t>(frame % kImages), static_cast<double>(frame) / kFrameRate);
    }
    Row row{"prepareFrame CPU per frame, " + vynths(count), {}, "us"};
    Row allocs{"operator new per prepareFrame, " + vynths(count), {}, "calls"};
    countAllocations = true;
    for (int run = 0; run < kRuns; ++run) {
        constexpr int kFrames = 200;
        const uint64_t allocationsBefore = allocations.load();
        const double start = threadCpuSeconds();
        for (int i = 0; i < kFrames; ++i, ++frame) {
            compositor->prepareFrame(static_cast<uint32_t>(frame % kImages), static_cast<double>(frame) / kFrameRate);
        }
        const double cpuTime = threadCpuSeconds() - start;
        const uint64_t made = allocations.load() - allocationsBefore;
        row.values.push_back(cpuTime / kFrames * 1e6);
        allocs.values.push_back(static_cast<double>(made) / kFrames);
    }
    countAllocations = false;
    compositor->destroy();
    framebuffer.destroy();
    print(row);
    print(allocs);
}

// Compositor::prepareFrame's wall time over 10 plasma Vynths, idle and while
// 2 threads build 20 definitions (compile and pipelines), and the frame
// thread's voluntary context switches meanwhile: shows whether a build ever
// holds a lock that the frame path waits for. No submission.
void prepareDuringBuilds(Gpu& gpu) {
    constexpr int kVynths = 10;
    vk::Framebuffer framebuffer(gpu.device);
    if (!framebuffer.create(kWidth, kHeight, kImages)) {
        std::exit(1);
    }
    auto compositor = std::make_shared<Compositor>(gpu.device, framebuffer.canvas());
    base::Archetypes archetypes;
    if (!runPlasma(*compositor, archetypes, kVynths)) {
        std::exit(1);
    }
    const std::string plasma = readFile(kRoot / "vynthdefs" / "plasma.yaml");
    uint64_t frame = 0;
    auto prepare = [&] {
        const auto start = std::chrono::steady_clock::now();
        compositor->prepareFrame(static_cast<uint32_t>(frame % kImages), static_cast<double>(frame) / kFrameRate);
        ++frame;
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    };
    for (int i = 0; i < 10; ++i) {
        prepare();
    }
    Row idleMax{"prepareFrame wall max idle, " + vynths(kVynths), {}, "us"};
    Row busyMax{"prepareFrame wall max during 20 definition builds", {}, "us"};
    Row blocked{"frame thread blocking waits during 20 definition builds", {}, "waits"};
    Row preempted{"frame thread preemptions during 20 definition builds", {}, "times"};
    for (int run = 0; run < kRuns; ++run) {
        std::vector<std::shared_ptr<base::AbstractVynthDef>> defs;
        for (int i = 0; i < kLoads; ++i) {
            std::string yaml = plasma;
            yaml.replace(yaml.find("name: plasma"), 12, "name: plasmaBuild" + std::to_string(run) + "_" +
                                                             std::to_string(i));
            for (auto& def : archetypes.parseFromString(yaml)) {
                defs.push_back(def);
            }
        }
        std::vector<double> idle;
        for (int i = 0; i < 2000; ++i) {
            idle.push_back(prepare());
        }
        std::atomic<int> next{0};
        std::atomic<int> running{2};
        std::vector<std::thread> builders;
        for (int b = 0; b < 2; ++b) {
            builders.emplace_back([&] {
                for (int i = next++; i < static_cast<int>(defs.size()); i = next++) {
                    compositor->buildVynthDef(defs[static_cast<size_t>(i)]);
                }
                --running;
            });
        }
        std::vector<double> busy;
        busy.reserve(1000000);
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        while (running > 0 && busy.size() < busy.capacity()) {
            busy.push_back(prepare());
        }
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        // A wait for a lock that a build holds blocks this thread: a
        // voluntary context switch. Preemption by other threads is not one.
        blocked.values.push_back(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw));
        preempted.values.push_back(static_cast<double>(after.ru_nivcsw - before.ru_nivcsw));
        for (auto& builder : builders) {
            builder.join();
        }
        idleMax.values.push_back(*std::max_element(idle.begin(), idle.end()));
        busyMax.values.push_back(busy.empty() ? 0.0 : *std::max_element(busy.begin(), busy.end()));
    }
    compositor->destroy();
    framebuffer.destroy();
    print(idleMax);
    print(busyMax);
    print(blocked);
    print(preempted);
}

// Frame-interval p99 over 1 plasma Vynth (short frames, so that a stall
// shows): idle for a second, then while 20 definition loads (each a new name,
// so each compiles and builds its pipelines) run on 2 workers.
void loadStall(Gpu& gpu) {
    constexpr int kVynths = 1;
    auto offscreen = std::make_shared<Offscreen>(gpu.device, kWidth, kHeight, kFrameRate);
    auto archetypes = std::make_shared<base::Archetypes>();
    if (!offscreen->create(kImages)) {
        std::exit(1);
    }
    auto compositor = std::make_shared<Compositor>(gpu.device, offscreen->canvas());
    if (!runPlasma(*compositor, *archetypes, kVynths)) {
        std::exit(1);
    }
    auto async = std::make_shared<Async>(archetypes, compositor, gpu.device);
    async->run(2);
    auto probe = std::make_shared<FrameProbe>();
    offscreen->addEncoder(probe);
    std::thread loop([&] { offscreen->runThreadMain(compositor); });

    const std::string plasma = readFile(kRoot / "vynthdefs" / "plasma.yaml");
    auto intervalsMs = [&](size_t from, size_t to) {
        std::vector<double> intervals;
        for (size_t i = from + 1; i <= to; ++i) {
            intervals.push_back((probe->sample(i).wall - probe->sample(i - 1).wall) * 1e3);
        }
        return intervals;
    };

    Row idle{"frame interval p99 idle, " + vynths(kVynths), {}, "ms"};
    Row busy{"frame interval p99 during 20 definition loads", {}, "ms"};
    Row ratio{"busy p99 / idle p99", {}, "x"};
    Row loadTime{"20 definition loads on 2 workers", {}, "s"};
    size_t begin = 12;
    probe->waitFor(begin + 1);
    for (int run = 0; run < kRuns; ++run) {
        const double idleStart = wallSeconds();
        while (wallSeconds() - idleStart < 1.0 || probe->frames() < begin + 30) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const size_t idleEnd = probe->frames() - 1;

        std::mutex doneMutex;
        std::condition_variable doneCondition;
        int done = 0;
        int built = 0;
        const double loadStart = wallSeconds();
        for (int i = 0; i < kLoads; ++i) {
            std::string yaml = plasma;
            const std::string renamed = "plasmaLoad" + std::to_string(run) + "_" + std::to_string(i);
            const size_t at = yaml.find("name: plasma");
            yaml.replace(at, 12, "name: " + renamed);
            async->vynthDefParseString(yaml, [&](int32_t loaded) {
                std::lock_guard<std::mutex> lock(doneMutex);
                ++done;
                built += loaded;
                doneCondition.notify_one();
            });
        }
        const size_t busyBegin = probe->frames() - 1;
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            doneCondition.wait(lock, [&] { return done == kLoads; });
        }
        if (built != kLoads || archetypes->numberOfAbstractVynthDefs() < static_cast<size_t>(kLoads * (run + 1))) {
            std::fprintf(stderr, "only %d of %d definitions loaded\n", built, kLoads);
            std::exit(1);
        }
        loadTime.values.push_back(wallSeconds() - loadStart);
        const size_t busyEnd = probe->frames() - 1;
        const double idleP99 = quantile(intervalsMs(begin, idleEnd), 0.99);
        const double busyP99 = quantile(intervalsMs(busyBegin, busyEnd), 0.99);
        idle.values.push_back(idleP99);
        busy.values.push_back(busyP99);
        ratio.values.push_back(busyP99 / idleP99);
        // The next idle window starts after the last load's frame.
        begin = busyEnd + 2;
        probe->waitFor(begin + 1);
    }
    offscreen->stop();
    loop.join();
    async->stop();
    compositor->destroy();
    offscreen->destroy();
    print(idle);
    print(busy);
    print(ratio);
    print(loadTime);
}

}  // namespace
}  // namespace vyn::comp

int main(int argc, char** argv) {
    vyn::bench::silenceLogging();
    vyn::comp::Gpu gpu;
    if (!gpu.create()) {
        std::fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    const std::string only = argc > 1 ? argv[1] : "";
    for (int count : {1, 10, 100}) {
        if (only.empty() || only == "loop") {
            vyn::comp::frameLoop(gpu, count);
        }
    }
    for (int count : {1, 10, 100}) {
        if (only.empty() || only == "prepare") {
            vyn::comp::prepareFrame(gpu, count);
        }
    }
    if (only.empty() || only == "loads") {
        vyn::comp::prepareDuringBuilds(gpu);
        vyn::comp::loadStall(gpu);
    }
    gpu.device->destroy();
    return 0;
}
