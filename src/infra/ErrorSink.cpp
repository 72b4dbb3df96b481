/*
 * Tallies log messages by severity, with critical counted as an error and lower levels ignored,
 * and hands out both totals under the mutex that guards the counting.
 */
#include "infra/ErrorSink.h"

namespace spdlog::sinks {

void ErrorSink::getCounts(size_t& warningsOut, size_t& errorsOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    warningsOut = warnings;
    errorsOut = errors;
}

// Called by base_sink with mutex_ held.
void ErrorSink::sink_it_(const details::log_msg& message) {
    switch (message.level) {
    case level::warn:
        ++warnings;
        break;
    case level::err:
    case level::critical:
        ++errors;
        break;
    default:
        break;
    }
}

}  // namespace spdlog::sinks
