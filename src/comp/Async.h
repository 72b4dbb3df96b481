#ifndef SRC_COMP_ASYNC_H_
#define SRC_COMP_ASYNC_H_

#include "base/DefinitionOrder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vyn::base {
class Archetypes;
}  // namespace vyn::base

namespace vyn::vk {
class Device;
}  // namespace vyn::vk

namespace vyn::comp {

class Compositor;

// Runs the server's slow work away from the OSC listener threads and the frame
// loop: loading VGens and VynthDefs (directories, files, YAML text), decoding
// an image file into a new image, and sleeping. Every operation queues one job
// and returns at once; the workers take jobs in queue order, and each job
// calls its completion exactly once when it has ended (an image read: once its
// upload has finished and the image is in the compositor's image table). The
// sync watcher fires sync completions once the runner has been idle: no job
// queued, none running and no image upload pending, seen after the sync was
// asked for. Jobs still queued at stop, unfired syncs and sleeps cut short by
// stop are dropped without calling their completions.
//
// The queues and counters live in a State block that the threads share with
// the runner, so the runner may be stopped and destroyed from one of its own
// threads (the last reference dropped in a completion): that thread is then
// left to end on its own instead of joining itself. Staging completions hold
// only the block of pending uploads, so an upload that the compositor keeps
// never keeps the runner alive.
//
// Locks: the job, sync, staging and sleep mutexes are never nested, and
// none is held while a job, a completion or a sync callback runs.
class Async {
public:
    // Definition loads: the count of definitions loaded, or -1 for an unusable
    // path. Callers never pass an empty completion.
    using LoadCompletion = std::function<void(int32_t)>;
    // Sleeps, image reads and syncs.
    using Completion = std::function<void()>;

    // Longer sleeps are clamped to this many seconds (with a warning): a sleep
    // holds a worker for its whole length.
    static constexpr int32_t kMaxSleepSeconds = 3600;

    // Main thread. Stores the three; no thread yet.
    Async(std::shared_ptr<base::Archetypes> archetypes, std::shared_ptr<Compositor> compositor,
          std::shared_ptr<vk::Device> device);
    // Calls stop().
    ~Async();
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;

    // Main thread, once. Starts numberOfWorkers workers (at least one), named
    // "async_0", "async_1", ..., and the sync watcher.
    void run(int64_t numberOfWorkers);
    // Main thread at shutdown (or any thread through the destructor). Wakes
    // sleeping jobs, lets running jobs end, joins every thread (except the
    // calling one when it is one of the runner's own) and drops what is still
    // queued. A second call does nothing.
    void stop();

    // Any thread, completions on the workers included. Each queues one job;
    // its completion runs on the worker that ran it. Paths are read as given.
    // Every ".yaml" regular file of the directory (no recursion) into the
    // registry's VGens; the count is the registry's.
    void vgenLoadDirectory(const std::string& path, LoadCompletion completion);
    // Every ".yaml" regular file of the directory, each VynthDef built in the
    // compositor and then registered; the count is of those built. One that
    // fails to build changes neither table. Loads and frees of one name
    // take effect in the order they were queued or taken, whenever each
    // build ends: a VynthDef whose name a later load or free has claimed by
    // then is dropped (and not counted).
    void vynthDefLoadDirectory(const std::string& path, LoadCompletion completion);
    // The same for one regular file.
    void vynthDefLoadFile(const std::string& path, LoadCompletion completion);
    // The same for YAML text; the count is of the VynthDefs the text yielded,
    // built or not.
    void vynthDefParseString(const std::string& yaml, LoadCompletion completion);
    // Holds a worker for that many whole seconds (none for 0 or less, at most
    // kMaxSleepSeconds), then completes; stop ends the sleep without it.
    void sleepFor(int32_t seconds, Completion completion);
    // Decodes the image file to width x height RGBA pixels (-1 derives that
    // dimension from the image's aspect) and uploads it as image imageID. The
    // completion runs on the worker when the read fails, else on the staging
    // thread once the image is filed.
    void readImageIntoNewBuffer(int32_t imageID, const std::string& path, int32_t width, int32_t height,
                                Completion completion);
    // Any thread. The completion runs on the sync watcher once every job
    // queued before it has ended and no upload is pending.
    void sync(Completion completion);

private:
    struct State;
    // A job gets the State from the worker that runs it (and keeps it alive).
    using Job = std::function<void(const std::shared_ptr<State>&)>;

    // The uploads of image reads still pending, in a block of its own: the
    // staging completions that the compositor keeps hold it, and holding it
    // keeps neither the runner nor the compositor alive.
    struct Staging {
        // stagingMutex guards pendingStagingSerials and nextStagingSerial: one
        // serial per image read whose upload has been handed to the
        // compositor and whose staging completion has not yet ended.
        std::mutex stagingMutex;
        std::unordered_set<uint64_t> pendingStagingSerials;
        uint64_t nextStagingSerial = 0;
        std::condition_variable stagingCondition;
    };

    struct State {
        State(std::shared_ptr<base::Archetypes> archetypes, std::shared_ptr<Compositor> compositor,
              std::shared_ptr<vk::Device> device);

        std::shared_ptr<base::Archetypes> archetypes;
        std::shared_ptr<Compositor> compositor;
        std::shared_ptr<vk::Device> device;
        std::atomic<bool> quit{false};

        // jobMutex guards jobs and activeWorkers; workers wait on jobCondition
        // for jobs, the watcher waits on idleCondition for idleness.
        std::mutex jobMutex;
        std::condition_variable jobCondition;
        std::deque<Job> jobs;
        std::condition_variable idleCondition;
        // Workers that have taken a job and not yet found the queue empty.
        uint64_t activeWorkers = 0;

        std::mutex syncMutex;
        std::condition_variable syncCondition;
        std::deque<Completion> syncCallbacks;

        // Shared with the staging completions of image reads.
        const std::shared_ptr<Staging> staging = std::make_shared<Staging>();

        // Sleeping jobs wait here, so that stop can wake them.
        std::mutex sleepMutex;
        std::condition_variable sleepCondition;
    };

    using Ticket = base::DefinitionOrder::Ticket;

    // The ticket of a VynthDef load, taken as the load is queued: that is
    // when the server takes the command. The job holds it until it ends.
    std::shared_ptr<const Ticket> takeTicket();
    // Appends a job and wakes one worker; a job queued after stop is dropped.
    void queueJob(Job job);

    static void workerThreadMain(std::shared_ptr<State> state, std::string name);
    static void syncThreadMain(std::shared_ptr<State> state);

    // The job bodies, on a worker.
    static void asyncVGenLoadDirectory(State& state, const std::string& path, const LoadCompletion& completion);
    static void asyncVynthDefLoadDirectory(State& state, const std::string& path, const LoadCompletion& completion,
                                           const Ticket& ticket);
    static void asyncVynthDefLoadFile(State& state, const std::string& path, const LoadCompletion& completion,
                                      const Ticket& ticket);
    static void asyncVynthDefParseString(State& state, const std::string& yaml, const LoadCompletion& completion,
                                         const Ticket& ticket);
    static void asyncSleepFor(State& state, int32_t seconds, const Completion& completion);
    static void asyncReadImageIntoNewBuffer(State& state, int32_t imageID, const std::string& path, int32_t width,
                                            int32_t height, Completion completion);

    // Shared with every thread of the runner.
    std::shared_ptr<State> state;
    // Touched only by run and stop.
    std::vector<std::thread> workers;
    std::thread syncWatcher;
};

}  // namespace vyn::comp

#endif  // SRC_COMP_ASYNC_H_
