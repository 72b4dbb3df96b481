#ifndef TESTS_COMP_ASYNCEVENTS_H_
#define TESTS_COMP_ASYNCEVENTS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::comp::test {

// What the job runner's completions did, in the order they did it, with the
// thread each ran on; tests wait for a number of events to have happened.
class AsyncEvents {
public:
    struct Event {
        std::string name;
        std::thread::id thread;
    };

    void record(const std::string& name) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({name, std::this_thread::get_id()});
        }
        changed.notify_all();
    }

    // Whether count events have happened within the timeout.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return events.size() >= count; });
    }

    std::vector<Event> all() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::vector<std::string> names() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> result;
        for (const Event& event : events) {
            result.push_back(event.name);
        }
        return result;
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
};

}  // namespace vyn::comp::test

#endif  // TESTS_COMP_ASYNCEVENTS_H_
