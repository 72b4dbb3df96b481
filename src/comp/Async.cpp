#include "comp/Async.h"

#include "av/ImageDecoder.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/Compositor.h"
#include "infra/Logger.h"
#include "infra/ThreadSignalStack.h"
#include "vk/Buffer.h"
#include "vk/Device.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace vyn::comp {

namespace {

// The build step of a VynthDef load: the compositor builds and files each
// definition under the load's ticket, before the registry counts it; filed
// counts the definitions filed.
base::Archetypes::Build buildInCompositor(Compositor& compositor, const base::DefinitionOrder::Ticket& ticket,
                                          int32_t& filed) {
    return [&compositor, &ticket, &filed](const std::shared_ptr<const base::AbstractVynthDef>& vynthDef) {
        const bool built = compositor.buildVynthDef(vynthDef, &ticket);
        filed += built ? 1 : 0;
        return built;
    };
}

// The ".yaml" regular files (status followed through symbolic links) directly
// in directory, in listing order; false on any file-system error, so that a
// directory that cannot be read whole loads nothing.
bool listYamlFiles(const std::string& directory, std::vector<fs::path>& files) {
    std::error_code error;
    if (!fs::is_directory(fs::status(directory, error)) || error) {
        return false;
    }
    fs::directory_iterator it(directory, error);
    if (error) {
        return false;
    }
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            return false;
        }
        const fs::path& entry = it->path();
        std::error_code statusError;
        if (entry.extension() == ".yaml" && fs::is_regular_file(it->status(statusError)) && !statusError) {
            files.push_back(entry);
        }
    }
    return !error;
}

// The size to decode to: -1 derives that dimension from the image's aspect,
// in 64 bits, truncated. False when a derivation would divide by 0.
bool imageSize(int32_t requestedWidth, int32_t requestedHeight, int imageWidth, int imageHeight, int64_t& width,
               int64_t& height) {
    width = requestedWidth;
    height = requestedHeight;
    if (requestedWidth == -1 && requestedHeight == -1) {
        width = imageWidth;
        height = imageHeight;
    } else if (requestedWidth == -1) {
        if (imageHeight == 0) {
            return false;
        }
        width = static_cast<int64_t>(imageWidth) * requestedHeight / imageHeight;
    } else if (requestedHeight == -1) {
        if (imageWidth == 0) {
            return false;
        }
        height = static_cast<int64_t>(imageHeight) * requestedWidth / imageWidth;
    }
    return true;
}

}  // namespace

Async::State::State(std::shared_ptr<base::Archetypes> archetypes, std::shared_ptr<Compositor> compositor,
                    std::shared_ptr<vk::Device> device)
    : archetypes(std::move(archetypes)), compositor(std::move(compositor)), device(std::move(device)) {}

Async::Async(std::shared_ptr<base::Archetypes> archetypes, std::shared_ptr<Compositor> compositor,
             std::shared_ptr<vk::Device> device)
    : state(std::make_shared<State>(std::move(archetypes), std::move(compositor), std::move(device))) {}

Async::~Async() { stop(); }

void Async::run(int64_t numberOfWorkers) {
    assert(workers.empty() && !syncWatcher.joinable() && "Async::run called twice");
    const int64_t count = std::max<int64_t>(numberOfWorkers, 1);
    spdlog::info("Async starting {} worker threads.", count);
    workers.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        workers.emplace_back(workerThreadMain, state, fmt::format("async_{}", i));
    }
    syncWatcher = std::thread(syncThreadMain, state);
}

void Async::stop() {
    if (state->quit.exchange(true)) {
        return;
    }
    // Passing through each mutex after setting the flag means no thread is
    // between testing the flag and waiting, so none misses the wake-up.
    { std::lock_guard<std::mutex> lock(state->jobMutex); }
    { std::lock_guard<std::mutex> lock(state->syncMutex); }
    { std::lock_guard<std::mutex> lock(state->staging->stagingMutex); }
    { std::lock_guard<std::mutex> lock(state->sleepMutex); }
    state->jobCondition.notify_all();
    state->idleCondition.notify_all();
    state->syncCondition.notify_all();
    state->staging->stagingCondition.notify_all();
    state->sleepCondition.notify_all();

    // When the last reference went in a completion, this runs on one of our
    // own threads: that thread cannot join itself, so it is detached and ends
    // on its own once its job or callback returns (it holds the State).
    const std::thread::id self = std::this_thread::get_id();
    auto finish = [self](std::thread& thread) {
        if (!thread.joinable()) {
            return;
        }
        if (thread.get_id() == self) {
            thread.detach();
        } else {
            thread.join();
        }
    };
    for (std::thread& worker : workers) {
        finish(worker);
    }
    workers.clear();
    finish(syncWatcher);

    // The dropped jobs and callbacks are destroyed outside the locks: their
    // completions may hold anything.
    std::deque<Job> droppedJobs;
    {
        std::lock_guard<std::mutex> lock(state->jobMutex);
        droppedJobs.swap(state->jobs);
    }
    std::deque<Completion> droppedSyncs;
    {
        std::lock_guard<std::mutex> lock(state->syncMutex);
        droppedSyncs.swap(state->syncCallbacks);
    }
    spdlog::debug("Async terminated with {} jobs left in queue.", droppedJobs.size());
}

std::shared_ptr<const base::DefinitionOrder::Ticket> Async::takeTicket() {
    return state->archetypes->vynthDefOrder().take();
}

void Async::queueJob(Job job) {
    {
        std::lock_guard<std::mutex> lock(state->jobMutex);
        if (state->quit) {
            // Destroyed on return with its completion, which is never called.
            spdlog::debug("Async dropped a job queued after stop.");
        } else {
            state->jobs.push_back(std::move(job));
        }
    }
    state->jobCondition.notify_one();
}

void Async::vgenLoadDirectory(const std::string& path, LoadCompletion completion) {
    assert(completion);
    queueJob([path, completion = std::move(completion)](const std::shared_ptr<State>& state) {
        asyncVGenLoadDirectory(*state, path, completion);
    });
}

void Async::vynthDefLoadDirectory(const std::string& path, LoadCompletion completion) {
    assert(completion);
    queueJob([path, completion = std::move(completion), ticket = takeTicket()](const std::shared_ptr<State>& state) {
        asyncVynthDefLoadDirectory(*state, path, completion, *ticket);
    });
}

void Async::vynthDefLoadFile(const std::string& path, LoadCompletion completion) {
    assert(completion);
    queueJob([path, completion = std::move(completion), ticket = takeTicket()](const std::shared_ptr<State>& state) {
        asyncVynthDefLoadFile(*state, path, completion, *ticket);
    });
}

void Async::vynthDefParseString(const std::string& yaml, LoadCompletion completion) {
    assert(completion);
    queueJob([yaml, completion = std::move(completion), ticket = takeTicket()](const std::shared_ptr<State>& state) {
        asyncVynthDefParseString(*state, yaml, completion, *ticket);
    });
}

void Async::sleepFor(int32_t seconds, Completion completion) {
    assert(completion);
    queueJob([seconds, completion = std::move(completion)](const std::shared_ptr<State>& state) {
        asyncSleepFor(*state, seconds, completion);
    });
}

void Async::readImageIntoNewBuffer(int32_t imageID, const std::string& path, int32_t width, int32_t height,
                                   Completion completion) {
    assert(completion);
    queueJob([imageID, path, width, height, completion = std::move(completion)](
                 const std::shared_ptr<State>& state) mutable {
        asyncReadImageIntoNewBuffer(*state, imageID, path, width, height, std::move(completion));
    });
}

void Async::sync(Completion completion) {
    assert(completion);
    {
        std::lock_guard<std::mutex> lock(state->syncMutex);
        if (state->quit) {
            return;
        }
        state->syncCallbacks.push_back(std::move(completion));
    }
    state->syncCondition.notify_one();
}

void Async::workerThreadMain(std::shared_ptr<State> state, std::string name) {
    infra::ThreadSignalStack::install();
    infra::Logger::logThreadName(name);
    while (!state->quit) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(state->jobMutex);
            state->jobCondition.wait(lock, [&state] { return state->quit || !state->jobs.empty(); });
            if (state->quit) {
                break;
            }
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
            ++state->activeWorkers;
        }
        // Keep taking jobs without waiting while the queue holds any; the
        // worker counts as active until it finds the queue empty, so a sync
        // never sees it idle between two jobs.
        while (job) {
            job(state);
            // Destroyed outside the lock: the job's completion may hold the
            // last reference to the runner, whose stop takes the job mutex.
            job = nullptr;
            std::lock_guard<std::mutex> lock(state->jobMutex);
            // After stop the queue is left whole, so it counts what was dropped.
            if (state->quit || state->jobs.empty()) {
                --state->activeWorkers;
            } else {
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
        }
        state->idleCondition.notify_one();
    }
    spdlog::debug("Async worker {} got termination signal, exiting.", name);
}

void Async::syncThreadMain(std::shared_ptr<State> state) {
    infra::ThreadSignalStack::install();
    infra::Logger::logThreadName("Async sync watcher");
    while (!state->quit) {
        // The callbacks to fire are taken before the idle test, so that each
        // one fires only after every job queued before it has ended; one that
        // arrives meanwhile waits for the next idle point.
        std::deque<Completion> callbacks;
        {
            std::unique_lock<std::mutex> lock(state->syncMutex);
            state->syncCondition.wait(lock, [&state] { return state->quit || !state->syncCallbacks.empty(); });
            if (state->quit) {
                break;
            }
            callbacks.swap(state->syncCallbacks);
        }
        spdlog::debug("Async has sync callback, sync watcher thread waiting for idle workers.");
        {
            std::unique_lock<std::mutex> lock(state->jobMutex);
            state->idleCondition.wait(
                lock, [&state] { return state->quit || (state->jobs.empty() && state->activeWorkers == 0); });
            if (state->quit) {
                break;
            }
        }
        spdlog::debug("Async sync watcher threads idle, waiting for all staging completed.");
        {
            Staging& staging = *state->staging;
            std::unique_lock<std::mutex> lock(staging.stagingMutex);
            staging.stagingCondition.wait(
                lock, [&state, &staging] { return state->quit || staging.pendingStagingSerials.empty(); });
            if (state->quit) {
                break;
            }
        }
        spdlog::debug("Async sync watcher true idle, firing callbacks.");
        while (!callbacks.empty()) {
            Completion callback = std::move(callbacks.front());
            callbacks.pop_front();
            callback();
        }
        spdlog::debug("Async sync watcher exhausted callbacks.");
    }
    spdlog::debug("Async sync watcher thread exiting.");
}

void Async::asyncVGenLoadDirectory(State& state, const std::string& path, const LoadCompletion& completion) {
    std::vector<fs::path> files;
    if (!listYamlFiles(path, files)) {
        spdlog::error("nonexistent or not directory path {} for VGens.", path);
        completion(-1);
        return;
    }
    spdlog::debug("Parsing yaml files in {} for AbstractVGens.", path);
    int32_t count = 0;
    for (const fs::path& file : files) {
        spdlog::debug("Parsing AbstractVGen yaml file {}.", file.string());
        count += state.archetypes->loadAbstractVGensFromFile(file.string());
    }
    spdlog::debug("Parsed {} unique VGens.", count);
    completion(count);
}

void Async::asyncVynthDefLoadDirectory(State& state, const std::string& path, const LoadCompletion& completion,
                                       const Ticket& ticket) {
    std::vector<fs::path> files;
    if (!listYamlFiles(path, files)) {
        spdlog::error("nonexistent or not directory path '{}' for VynthDefs.", path);
        completion(-1);
        return;
    }
    assert(state.compositor);
    spdlog::debug("Parsing yaml files in directory {} for VynthDefs.", path);
    int32_t count = 0;
    const base::Archetypes::Build build = buildInCompositor(*state.compositor, ticket, count);
    for (const fs::path& file : files) {
        spdlog::debug("Parsing VynthDef yaml file {}.", file.string());
        state.archetypes->loadFromFile(file.string(), &ticket, build);
    }
    spdlog::debug("Parsed {} unique VynthDefs from directory {}.", count, path);
    completion(count);
}

void Async::asyncVynthDefLoadFile(State& state, const std::string& path, const LoadCompletion& completion,
                                  const Ticket& ticket) {
    std::error_code error;
    if (!fs::is_regular_file(fs::status(path, error)) || error) {
        spdlog::error("nonexistent or nonfile path '{}' for VynthDefs.", path);
        completion(-1);
        return;
    }
    assert(state.compositor);
    spdlog::debug("Loading VynthDefs from file {}.", path);
    int32_t count = 0;
    state.archetypes->loadFromFile(path, &ticket, buildInCompositor(*state.compositor, ticket, count));
    spdlog::debug("Parsed {} unique VynthDefs from file {}.", count, path);
    completion(count);
}

void Async::asyncVynthDefParseString(State& state, const std::string& yaml, const LoadCompletion& completion,
                                     const Ticket& ticket) {
    assert(state.compositor);
    int32_t filed = 0;
    const auto vynthDefs =
        state.archetypes->parseFromString(yaml, &ticket, buildInCompositor(*state.compositor, ticket, filed));
    // Counts what the text yielded, built or not.
    completion(static_cast<int32_t>(vynthDefs.size()));
}

void Async::asyncSleepFor(State& state, int32_t seconds, const Completion& completion) {
    spdlog::info("worker thread sleeping for {} seconds", seconds);
    if (seconds > kMaxSleepSeconds) {
        spdlog::warn("Async clamping sleep of {} seconds to {} seconds.", seconds, kMaxSleepSeconds);
        seconds = kMaxSleepSeconds;
    }
    if (seconds > 0) {
        // A wait on the steady clock, not a plain sleep: stop wakes it, and
        // spurious or signal wake-ups resume with the time that remains.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::unique_lock<std::mutex> lock(state.sleepMutex);
        if (state.sleepCondition.wait_until(lock, deadline, [&state] { return state.quit.load(); })) {
            spdlog::debug("Async sleep of {} seconds cut short by stop.", seconds);
            return;
        }
    }
    completion();
}

void Async::asyncReadImageIntoNewBuffer(State& state, int32_t imageID, const std::string& path, int32_t requestedWidth,
                                        int32_t requestedHeight, Completion completion) {
    assert(state.device && state.compositor);
    av::ImageDecoder decoder;
    if (!decoder.openFile(path)) {
        completion();
        return;
    }
    spdlog::info("Async ImageDecoder opened image at {} with dimensions {}x{}", path, decoder.width(),
                 decoder.height());

    int64_t width = 0;
    int64_t height = 0;
    const bool derived = imageSize(requestedWidth, requestedHeight, decoder.width(), decoder.height(), width, height);
    // Checked before anything is allocated: a client's size may be anything,
    // and an image beyond the device's limit could not be made anyway.
    const int64_t largest = std::min<int64_t>(std::numeric_limits<int32_t>::max(),
                                              state.device->deviceLimits().maxImageDimension2D);
    std::shared_ptr<vk::HostBuffer> buffer;
    if (derived && width >= 1 && height >= 1 && width <= largest && height <= largest) {
        buffer = std::make_shared<vk::HostBuffer>(state.device, vk::Buffer::Kind::kStaging,
                                                  static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4);
        if (!buffer->create()) {
            buffer.reset();
        }
    }
    if (!buffer) {
        spdlog::error("Async failed to create image buffer with dimensions {}x{}", width, height);
        completion();
        return;
    }

    if (!decoder.extractImageTo(static_cast<uint8_t*>(buffer->mappedAddress()), static_cast<int>(width),
                                static_cast<int>(height))) {
        spdlog::error("Async failed to extract image at {} to dimension {}x{}", path, width, height);
        completion();
        return;
    }

    // Registered before the job ends, so the worker never counts as idle
    // while this upload is neither pending nor finished.
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(state.staging->stagingMutex);
        serial = state.staging->nextStagingSerial++;
        state.staging->pendingStagingSerials.insert(serial);
    }
    // Runs on the staging thread (or at once here when staging fails). It
    // holds only the pending-upload block: the compositor may keep an upload
    // that never completes, and that must not keep the runner alive. The
    // caller's completion runs before the serial is released, so its reply
    // precedes the reply of any sync that waited for this read.
    auto staged = [staging = state.staging, serial, completion = std::move(completion)] {
        completion();
        {
            std::lock_guard<std::mutex> lock(staging->stagingMutex);
            staging->pendingStagingSerials.erase(serial);
        }
        staging->stagingCondition.notify_one();
    };
    state.compositor->stageImage(imageID, static_cast<int32_t>(width), static_cast<int32_t>(height), std::move(buffer),
                                 std::move(staged));
}

}  // namespace vyn::comp
