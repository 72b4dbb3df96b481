/*
 * Adds up report and upload counts in memory and puts them on disk through save(), which each
 * counting method calls while it holds countersMutex. create() comes first: it makes the directory
 * and loads the old totals without taking the lock, so no other thread may be counting yet.
 */
#include "infra/crash/Metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace vyn::infra::crash {

namespace {

constexpr const char* kFileName = "handler.metrics";

}  // namespace

Metrics::Metrics(std::filesystem::path directory) : directory(std::move(directory)) {}

bool Metrics::create() {
    if (mkdir(directory.c_str(), 0700) == 0) {
        chmod(directory.c_str(), 0700);
    } else {
        struct stat status;
        // errno still comes from mkdir here, so it has to be tested before stat can overwrite it.
        if (errno != EEXIST || stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return false;
        }
    }
    std::ifstream in(directory / kFileName);
    std::string key;
    long long value = 0;
    // Keys keep their colon because >> splits at blanks only. A missing file ends the loop at once
    // and leaves the counters at 0.
    while (in >> key >> value) {
        if (key == "reports-written:") {
            reportsWritten = value;
        } else if (key == "uploads-accepted:") {
            uploadsAccepted = value;
        } else if (key == "uploads-failed:") {
            uploadsFailed = value;
        }
    }
    return true;
}

void Metrics::reportWritten() {
    std::lock_guard<std::mutex> lock(countersMutex);
    ++reportsWritten;
    save();
}

void Metrics::uploadAccepted() {
    std::lock_guard<std::mutex> lock(countersMutex);
    ++uploadsAccepted;
    save();
}

void Metrics::uploadFailed() {
    std::lock_guard<std::mutex> lock(countersMutex);
    ++uploadsFailed;
    save();
}

// Call with countersMutex held, since two writers would share one temporary file. A failed save
// leaves the old file in place, and the next one writes the totals in full.
void Metrics::save() {
    std::ostringstream text;
    text << "reports-written: " << reportsWritten << "\n"
         << "uploads-accepted: " << uploadsAccepted << "\n"
         << "uploads-failed: " << uploadsFailed << "\n";
    std::string content = text.str();
    std::filesystem::path temporary = directory / (std::string(kFileName) + ".tmp");
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), (directory / kFileName).c_str()) != 0) {
        unlink(temporary.c_str());
    }
}

}  // namespace vyn::infra::crash
