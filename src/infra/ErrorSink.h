#ifndef SRC_INFRA_ERRORSINK_H_
#define SRC_INFRA_ERRORSINK_H_

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <mutex>

namespace spdlog::sinks {

// A sink that prints nothing and counts the warnings and errors it receives,
// from every thread and from start-up on, for the status reply. Its level is
// set to warn by the logger, so only warn, err and critical lines arrive here.
class ErrorSink : public base_sink<std::mutex> {
public:
    ErrorSink() = default;
    ~ErrorSink() override = default;

    // Copies both counters under the sink's mutex, as one consistent pair.
    // Any thread.
    void getCounts(size_t& warnings, size_t& errors);

protected:
    void sink_it_(const details::log_msg& message) override;
    void flush_() override {}

private:
    size_t errors = 0;
    size_t warnings = 0;
};

}  // namespace spdlog::sinks

#endif  // SRC_INFRA_ERRORSINK_H_
