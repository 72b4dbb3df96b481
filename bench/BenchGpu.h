#ifndef BENCH_BENCHGPU_H_
#define BENCH_BENCHGPU_H_

#include <memory>

namespace vyn::vk {
class Device;
class Instance;
}  // namespace vyn::vk

namespace vyn::bench {

// Replaces the default logger with one that drops every line, so that the
// timings hold no logging.
void silenceLogging();

// The benchmarks' GPU: an instance without validation and a created logical
// device without window support.
struct BenchGpu {
    // On the first device whose name starts with "llvmpipe" when
    // preferLavapipe (else, and when none is, on the first device). False
    // when there is no instance, no device or the device is not created.
    bool create(bool preferLavapipe = true);

    std::shared_ptr<vk::Instance> instance;
    std::shared_ptr<vk::Device> device;
};

// A set-up made by its create() on first use and left for the process's end,
// so that no GPU object outlives its device during static destruction. Null
// when create() fails.
template <typename Setup>
Setup* sharedSetup() {
    static Setup* shared = [] {
        auto* made = new Setup;
        if (!made->create()) {
            delete made;
            return static_cast<Setup*>(nullptr);
        }
        return made;
    }();
    return shared;
}

}  // namespace vyn::bench

#endif  // BENCH_BENCHGPU_H_
