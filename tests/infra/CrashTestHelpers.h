/*
 * Helpers shared by the crash tests to read report and state files, check permission bits and wait
 * for other processes. They report failure through their results, so callers do the asserting.
 */
#ifndef TESTS_INFRA_CRASHTESTHELPERS_H_
#define TESTS_INFRA_CRASHTESTHELPERS_H_

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace vyn::test {

// A file that cannot be opened gives empty text, the same as an empty file.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The permission bits of path, -1 when it does not exist.
inline int modeBits(const std::filesystem::path& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts and a zero timeout still tests once.
    return condition();
}

// The "key: value" lines of one [section] of a report or of a whole .meta file
// (section empty).
inline std::map<std::string, std::string> readSection(const std::string& text, const std::string& section) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    // With no section name the lines before the first heading are taken.
    bool inside = section.empty();
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            inside = line == "[" + section + "]";
            continue;
        }
        size_t colon = line.find(": ");
        if (inside && colon != std::string::npos) {
            // Only the first ": " splits, so "a: b: c" gives key "a" and value "b: c". A repeated
            // key keeps its last value.
            values[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return values;
}

}  // namespace vyn::test

#endif  // TESTS_INFRA_CRASHTESTHELPERS_H_
