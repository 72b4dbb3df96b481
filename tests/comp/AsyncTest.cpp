#include "comp/Async.h"

#include "base/Archetypes.h"
#include "comp/AsyncEvents.h"
#include "infra/CrashTestHelpers.h"
#include "infra/crash/ReportDatabase.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::comp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AsyncEvents;

std::string vgenYaml(const std::string& name) {
    return fmt::format(R"(name: {}
rates: [pixel]
inputs: [value]
outputs: [out]
dimensions: [{{inputs: 1, outputs: 1}}]
shader: "@out = @value;"
)",
                       name);
}

// A gate that a completion waits on, so that a test can hold a job running.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// The runner without a GPU: definition loads of VGens, sleeps, syncs and
// stop. The VynthDef and image jobs are tested on the device.
class AsyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = std::make_unique<vyn::test::LogCapture>();
        archetypes = std::make_shared<base::Archetypes>();
        runner = std::make_shared<Async>(archetypes, nullptr, nullptr);
    }
    void TearDown() override {
        runner.reset();
        log.reset();
    }

    // Waits until a line containing the fragment has been logged.
    bool waitForLog(const std::string& fragment, std::chrono::milliseconds timeout = 10s) {
        return log->waitFor(fragment, timeout);
    }

    // A load completion that records "name count".
    Async::LoadCompletion recordCount(const std::string& name) {
        return [this, name](int32_t count) { events.record(fmt::format("{} {}", name, count)); };
    }
    Async::Completion recordDone(const std::string& name) {
        return [this, name] { events.record(name); };
    }

    std::unique_ptr<vyn::test::LogCapture> log;
    std::shared_ptr<base::Archetypes> archetypes;
    std::shared_ptr<Async> runner;
    AsyncEvents events;
};

// At least one worker runs, each announced under its number, and the sync
// watcher under its own name.
TEST_F(AsyncTest, RunStartsNamedWorkersAndTheSyncWatcher) {
    struct Case {
        int64_t requested;
        int started;
    };
    for (const Case& c : {Case{0, 1}, Case{-4, 1}, Case{1, 1}, Case{3, 3}}) {
        SCOPED_TRACE(c.requested);
        log->clear();
        Async async(archetypes, nullptr, nullptr);
        async.run(c.requested);
        async.stop();
        EXPECT_EQ(log->count(spdlog::level::info, fmt::format("Async starting {} worker threads.", c.started)), 1u);
        for (int i = 0; i < c.started; ++i) {
            EXPECT_EQ(log->count(spdlog::level::info, fmt::format("Thread name: async_{},", i)), 1u);
            EXPECT_TRUE(log->contains(fmt::format("Async worker async_{} got termination signal, exiting.", i)));
        }
        EXPECT_FALSE(log->contains(fmt::format("Thread name: async_{},", c.started)));
        EXPECT_EQ(log->count(spdlog::level::info, "Thread name: Async sync watcher,"), 1u);
        EXPECT_TRUE(log->contains("Async sync watcher thread exiting."));
    }
}

// A directory is read one level deep, and only its regular files whose
// extension is exactly ".yaml"; the count is the registry's.
TEST_F(AsyncTest, VGenDirectoryReadsOnlyYamlRegularFiles) {
    vyn::test::TempDir dir;
    dir.write("a.yaml", vgenYaml("A"));
    dir.write("b.yml", vgenYaml("B"));
    dir.write("upper.YAML", vgenYaml("C"));
    dir.write("d.yaml/e.yaml", vgenYaml("D"));
    runner->run(2);
    runner->vgenLoadDirectory(dir.path().string(), recordCount("vgens"));
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.names(), std::vector<std::string>{"vgens 1"});
    EXPECT_NE(archetypes->getAbstractVGenNamed("A"), nullptr);
    for (const char* skipped : {"B", "C", "D"}) {
        EXPECT_EQ(archetypes->getAbstractVGenNamed(skipped), nullptr) << skipped;
    }
}

// The repository's own VGens all load, on a worker, counted in the completion.
TEST_F(AsyncTest, RepositoryVGensLoadOnAWorker) {
    runner->run(2);
    runner->vgenLoadDirectory(std::string(VYN_SOURCE_DIR) + "/vgens", recordCount("vgens"));
    ASSERT_TRUE(events.waitFor(1));
    const auto recorded = events.all();
    EXPECT_NE(recorded[0].thread, std::this_thread::get_id());
    EXPECT_GT(archetypes->numberOfAbstractVGens(), 0u);
    EXPECT_EQ(recorded[0].name, fmt::format("vgens {}", archetypes->numberOfAbstractVGens()));
    EXPECT_EQ(log->count(spdlog::level::err, ""), 0u);
}

// A path that cannot be used for the job completes with -1 after its error
// line; the compositor is never reached.
TEST_F(AsyncTest, UnusablePathsCompleteWithMinusOne) {
    vyn::test::TempDir dir;
    const std::string file = dir.write("file.yaml", vgenYaml("F")).string();
    const std::string missing = (dir.path() / "missing").string();
    const std::string directory = dir.path().string();
    struct Case {
        std::function<void(Async&, const std::string&, Async::LoadCompletion)> queue;
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {&Async::vgenLoadDirectory, missing, fmt::format("nonexistent or not directory path {} for VGens.", missing)},
        {&Async::vgenLoadDirectory, file, fmt::format("nonexistent or not directory path {} for VGens.", file)},
        {&Async::vynthDefLoadDirectory, file,
         fmt::format("nonexistent or not directory path '{}' for VynthDefs.", file)},
        {&Async::vynthDefLoadDirectory, missing,
         fmt::format("nonexistent or not directory path '{}' for VynthDefs.", missing)},
        {&Async::vynthDefLoadFile, directory, fmt::format("nonexistent or nonfile path '{}' for VynthDefs.", directory)},
        {&Async::vynthDefLoadFile, missing, fmt::format("nonexistent or nonfile path '{}' for VynthDefs.", missing)},
        {&Async::vynthDefLoadFile, "", "nonexistent or nonfile path '' for VynthDefs."},
    };
    runner->run(1);
    for (size_t i = 0; i < cases.size(); ++i) {
        cases[i].queue(*runner, cases[i].path, recordCount(std::to_string(i)));
    }
    ASSERT_TRUE(events.waitFor(cases.size()));
    const auto names = events.names();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].message);
        EXPECT_EQ(names[i], fmt::format("{} -1", i));
        EXPECT_EQ(log->count(spdlog::level::err, cases[i].message), 1u);
    }
    EXPECT_EQ(archetypes->numberOfAbstractVGens(), 0u);
}

// Syncs fire on the watcher once every earlier job has ended, in the order
// they were asked for; a sync on an idle runner fires at once.
TEST_F(AsyncTest, SleepsAndSyncsFireInOrder) {
    runner->run(1);
    const auto idleStart = Clock::now();
    runner->sync(recordDone("idle sync"));
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_LT(Clock::now() - idleStart, 500ms);

    const auto start = Clock::now();
    runner->sleepFor(1, recordDone("sleep"));
    runner->sync(recordDone("sync 1"));
    runner->sync(recordDone("sync 2"));
    ASSERT_TRUE(events.waitFor(4));
    EXPECT_GE(Clock::now() - start, 1s);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"idle sync", "sleep", "sync 1", "sync 2"}));
    const auto recorded = events.all();
    EXPECT_NE(recorded[1].thread, recorded[2].thread) << "the sleep completes on its worker, syncs on the watcher";
    EXPECT_EQ(recorded[0].thread, recorded[2].thread);
    EXPECT_EQ(recorded[2].thread, recorded[3].thread);
    EXPECT_EQ(log->count(spdlog::level::info, "worker thread sleeping for 1 seconds"), 1u);
}

// A sleep of 0 or less completes without sleeping.
TEST_F(AsyncTest, SleepOfZeroOrLessCompletesAtOnce) {
    runner->run(1);
    const auto start = Clock::now();
    for (int32_t seconds : {0, -1, INT32_MIN}) {
        runner->sleepFor(seconds, recordDone(std::to_string(seconds)));
    }
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"0", "-1", std::to_string(INT32_MIN)}));
}

// Other workers go on while one sleeps.
TEST_F(AsyncTest, ASleepingWorkerDoesNotBlockTheOthers) {
    runner->run(2);
    runner->sleepFor(2, recordDone("sleep"));
    ASSERT_TRUE(waitForLog("worker thread sleeping for 2 seconds"));
    runner->sleepFor(0, recordDone("quick"));
    ASSERT_TRUE(events.waitFor(1, 1500ms));
    EXPECT_EQ(events.names(), std::vector<std::string>{"quick"});
    ASSERT_TRUE(events.waitFor(2));
}

// A client's long sleep can neither block shutdown nor hold a worker beyond
// the bound: it is clamped with a warning, and stop wakes it without its
// completion, as it drops the sync that waits behind it.
TEST_F(AsyncTest, StopDuringALongSleepReturnsPromptly) {
    runner->run(1);
    runner->sleepFor(INT32_MAX, recordDone("sleep"));
    runner->sync(recordDone("sync"));
    ASSERT_TRUE(waitForLog(fmt::format("worker thread sleeping for {} seconds", INT32_MAX)));
    ASSERT_TRUE(waitForLog(
        fmt::format("Async clamping sleep of {} seconds to {} seconds.", INT32_MAX, Async::kMaxSleepSeconds)));
    // Past the warning the worker is about to wait or waiting; stop wakes it either way.
    const auto start = Clock::now();
    runner->stop();
    EXPECT_LT(Clock::now() - start, 1s);
    runner->stop();
    EXPECT_EQ(events.size(), 0u);
    EXPECT_TRUE(log->contains("Async terminated with 0 jobs left in queue."));
}

// Jobs still queued at stop, and jobs and syncs asked for after it, are
// dropped without their completions.
TEST_F(AsyncTest, JobsQueuedAtStopAreDropped) {
    runner->run(1);
    runner->sleepFor(60, recordDone("sleep"));
    ASSERT_TRUE(waitForLog("worker thread sleeping for 60 seconds"));
    vyn::test::TempDir dir;
    dir.write("a.yaml", vgenYaml("A"));
    for (int i = 0; i < 5; ++i) {
        runner->sleepFor(0, recordDone("queued sleep"));
    }
    runner->vgenLoadDirectory(dir.path().string(), recordCount("queued load"));
    runner->vynthDefParseString("name: x", recordCount("queued parse"));
    runner->sync(recordDone("queued sync"));
    runner->stop();
    EXPECT_TRUE(log->contains("Async terminated with 7 jobs left in queue."));
    runner->sleepFor(0, recordDone("late sleep"));
    runner->vgenLoadDirectory(dir.path().string(), recordCount("late load"));
    runner->sync(recordDone("late sync"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.size(), 0u);
    EXPECT_EQ(archetypes->numberOfAbstractVGens(), 0u);
}

// Stop lets a running job end (its completion included) and then runs no
// other job.
TEST_F(AsyncTest, StopWaitsForTheRunningJobAndRunsNoOther) {
    runner->run(1);
    Gate gate;
    runner->sleepFor(0, [&] {
        events.record("running");
        gate.pass();
        events.record("ended");
    });
    runner->sleepFor(0, recordDone("next"));
    ASSERT_TRUE(events.waitFor(1));
    auto stopped = std::async(std::launch::async, [&] { runner->stop(); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    gate.open();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"running", "ended"}));
    EXPECT_TRUE(log->contains("Async terminated with 1 jobs left in queue."));
}

// A sync waits for jobs that a completion queued while its job was running,
// as main's VGen load queues the VynthDef load.
TEST_F(AsyncTest, SyncWaitsForJobsQueuedByCompletions) {
    vyn::test::TempDir dir;
    dir.write("a.yaml", vgenYaml("A"));
    runner->run(2);
    std::weak_ptr<Async> weakRunner = runner;
    runner->sleepFor(1, [this, weakRunner] {
        events.record("first");
        if (auto async = weakRunner.lock()) {
            async->sleepFor(1, recordDone("second"));
        }
    });
    runner->sync(recordDone("sync"));
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"first", "second", "sync"}));
}

// A sync asked for while the watcher fires others (here: by one of them)
// waits for the jobs queued before it, instead of firing at the same idle
// point.
TEST_F(AsyncTest, SyncAskedForWhileFiringWaitsForEarlierJobs) {
    runner->run(1);
    std::weak_ptr<Async> weakRunner = runner;
    runner->sync([this, weakRunner] {
        events.record("sync 1");
        if (auto async = weakRunner.lock()) {
            async->sleepFor(1, recordDone("sleep"));
            async->sync(recordDone("sync 2"));
        }
    });
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"sync 1", "sleep", "sync 2"}));
}

// The last reference to the runner may go in a completion on one of its own
// threads (a worker's job, or a sync callback on the watcher): stop then
// neither deadlocks nor joins the calling thread, and every thread ends.
TEST_F(AsyncTest, LastReferenceDroppedOnTheRunnersOwnThread) {
    struct Case {
        const char* name;
        std::function<void(Async&, std::function<void()>)> queue;
        const char* lastThreadLine;
    };
    const std::vector<Case> cases = {
        {"worker", [](Async& async, std::function<void()> done) { async.sleepFor(0, std::move(done)); },
         "Async worker async_0 got termination signal, exiting."},
        {"sync watcher", [](Async& async, std::function<void()> done) { async.sync(std::move(done)); },
         "Async sync watcher thread exiting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        auto async = std::make_shared<Async>(archetypes, nullptr, nullptr);
        std::weak_ptr<Async> weak = async;
        async->run(2);
        Gate gate;
        // The completion holds the runner strongly, as main's first load
        // completion does; the test lets go of its own reference first.
        c.queue(*async, [&gate, keep = async] { gate.pass(); });
        async.reset();
        gate.open();
        const auto deadline = Clock::now() + 10s;
        while (!weak.expired() && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(weak.expired());
        ASSERT_TRUE(waitForLog(c.lastThreadLine));
        ASSERT_TRUE(waitForLog("Async worker async_1 got termination signal, exiting."));
        ASSERT_TRUE(waitForLog("Async sync watcher thread exiting."));
        ASSERT_TRUE(waitForLog("Async terminated with 0 jobs left in queue."));
    }
    // The detached thread's last line is logged; give it a moment to return.
    std::this_thread::sleep_for(50ms);
}

// Many jobs and syncs from several threads: every completion is called
// exactly once, and each sync only after every job its thread queued before
// it has completed. A second round is stopped while jobs are queued: nothing
// completes twice, and nothing completes after stop has returned.
TEST_F(AsyncTest, StressCompletionsExactlyOnce) {
    constexpr int kThreads = 4;
    constexpr int kJobsPerThread = 150;
    vyn::test::TempDir dir;
    dir.write("a.yaml", vgenYaml("A"));
    const std::string vgenDir = dir.path().string();
    const std::string missing = (dir.path() / "missing").string();

    auto round = [&](Async& async, std::vector<std::atomic<int>>& calls, std::vector<std::atomic<int>>& early) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int j = 0; j < kJobsPerThread; ++j) {
                    const int slot = t * kJobsPerThread + j;
                    auto count = [&calls, slot] { calls[slot].fetch_add(1); };
                    switch (j % 5) {
                    case 0:
                        async.sleepFor(0, count);
                        break;
                    case 1:
                        async.vgenLoadDirectory(vgenDir, [count](int32_t n) {
                            EXPECT_EQ(n, 1);
                            count();
                        });
                        break;
                    case 2:
                        async.vgenLoadDirectory(missing, [count](int32_t n) {
                            EXPECT_EQ(n, -1);
                            count();
                        });
                        break;
                    case 3:
                        async.sleepFor(-1, count);
                        break;
                    default:
                        // Every job this thread queued before the sync must
                        // have completed when it fires.
                        async.sync([&calls, &early, slot, first = t * kJobsPerThread, count] {
                            for (int k = first; k < slot; ++k) {
                                if (calls[k].load() != 1) {
                                    early[slot].fetch_add(1);
                                }
                            }
                            count();
                        });
                        break;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    };

    {
        std::vector<std::atomic<int>> calls(kThreads * kJobsPerThread);
        std::vector<std::atomic<int>> early(kThreads * kJobsPerThread);
        runner->run(3);
        round(*runner, calls, early);
        std::promise<void> done;
        runner->sync([&done] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
        for (size_t i = 0; i < calls.size(); ++i) {
            ASSERT_EQ(calls[i].load(), 1) << "job " << i;
            ASSERT_EQ(early[i].load(), 0) << "sync " << i << " fired before earlier jobs completed";
        }
        runner->stop();
    }
    {
        std::vector<std::atomic<int>> calls(kThreads * kJobsPerThread);
        std::vector<std::atomic<int>> early(kThreads * kJobsPerThread);
        auto async = std::make_shared<Async>(archetypes, nullptr, nullptr);
        async->run(3);
        round(*async, calls, early);
        async->stop();
        std::vector<int> atStop;
        for (const auto& call : calls) {
            ASSERT_LE(call.load(), 1);
            atStop.push_back(call.load());
        }
        std::this_thread::sleep_for(50ms);
        for (size_t i = 0; i < calls.size(); ++i) {
            ASSERT_EQ(calls[i].load(), atStop[i]) << "job " << i << " completed after stop";
        }
    }
}

// A worker or the sync watcher that overflows its stack is still reported
// (each starts with an alternate signal stack): the client dies of the
// SIGSEGV and the crash handler leaves one report, naming that thread.
TEST(AsyncCrashTest, ThreadThatOverflowsItsStackLeavesOneReport) {
    for (const std::string mode : {"worker", "watcher"}) {
        SCOPED_TRACE(mode);
        vyn::test::TempDir root;
        const std::filesystem::path database = root.path() / ".crash_reports";
        vyn::test::Process client;
        ASSERT_TRUE(client.start(VYN_ASYNC_CRASH_CLIENT_PATH, {VYN_CRASH_HANDLER_PATH, database.string(),
                                                               (root.path() / ".crash_metrics").string(), mode}));
        EXPECT_EQ(client.wait(), 128 + SIGSEGV) << client.output() << client.errorOutput();
        const std::string output = client.output();
        const std::string announced = "crashing on thread ";
        const size_t at = output.find(announced);
        ASSERT_NE(at, std::string::npos) << output;
        const std::string thread = output.substr(at + announced.size(), output.find('\n', at) - at - announced.size());
        EXPECT_NE(thread, std::to_string(client.pid()));

        auto opened = infra::crash::ReportDatabase::initialize(database);
        ASSERT_TRUE(opened);
        std::vector<infra::crash::Report> reports;
        ASSERT_EQ(opened->getPendingReports(reports), infra::crash::ReportDatabase::OperationStatus::kNoError);
        ASSERT_EQ(reports.size(), 1u) << client.errorOutput();
        auto header = vyn::test::readSection(vyn::test::readText(reports[0].path), "report");
        EXPECT_EQ(header["kind"], "crash");
        EXPECT_EQ(header["signal"], "11 SIGSEGV");
        EXPECT_EQ(header["tid"], thread);
    }
}

}  // namespace
}  // namespace vyn::comp
