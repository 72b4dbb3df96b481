/*
 * Keeps each crash report as a text file plus a small state file, and moves the state between
 * pending and completed as uploads are requested and tried. Methods that change a state take a
 * MetaLock, and both requestUpload and recordUploadAttempt read the state, alter it and write it
 * back under that one lock. Listing and lookup take no lock: writeAtomically swaps in whole files
 * by rename, so a reader finds either the old state or the new one. readMeta and writeMeta are the
 * two ends of the state format and have to change together.
 */
#include "infra/crash/ReportDatabase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace vyn::infra::crash {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReportsDir = "reports";
constexpr const char* kNewDir = "new";
constexpr const char* kLockFile = "lock";
// The dot belongs to the suffix, because getReports compares it with path::extension(), which
// returns the dot too.
constexpr const char* kMetaSuffix = ".meta";
constexpr const char* kReportSuffix = ".crash";

// Makes a private directory, or accepts an existing directory as it is.
bool makePrivateDirectory(const fs::path& path) {
    if (mkdir(path.c_str(), 0700) == 0) {
        // mkdir's mode passes through the umask, which may only take bits away.
        return chmod(path.c_str(), 0700) == 0;
    }
    // The errno test has to come before stat, which may overwrite mkdir's error. stat follows
    // symbolic links, so a link to a directory is accepted.
    struct stat status;
    return errno == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Holds an exclusive flock on the database's lock file while it lives.
class MetaLock {
public:
    // Blocks until the current holder lets go. A signal can interrupt the wait, which is then
    // started again.
    explicit MetaLock(const fs::path& path) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor is what releases the flock. The lock file itself stays for the next
    // user.
    ~MetaLock() {
        if (fd >= 0) {
            close(fd);
        }
    }
    MetaLock(const MetaLock&) = delete;
    MetaLock& operator=(const MetaLock&) = delete;
    bool locked() const { return fd >= 0; }

private:
    int fd = -1;
};

// write may take only part of the text, so the loop goes on from the first byte not yet written.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as a failure too; otherwise the loop could go round forever without
        // progress.
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// Accepts a number only when it fills the whole text: "12" passes, while "12x" stops after 2 of 3
// characters and is refused. stoll throws on text without digits and on values out of range, and
// both come back as false.
bool parseNumber(const std::string& text, long long& value) {
    if (text.empty()) {
        return false;
    }
    size_t used = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size();
}

}  // namespace

ReportDatabase::ReportDatabase(fs::path root) : root(std::move(root)) {}

std::unique_ptr<ReportDatabase> ReportDatabase::initialize(const fs::path& path) {
    if (path.empty()) {
        return nullptr;
    }
    std::error_code error;
    // Missing parents are made with ordinary permissions; only the database directory and those
    // inside it are made private. An error here is not looked at, because the mkdir that follows
    // fails if the parent is still missing.
    if (path.has_parent_path() && !path.parent_path().empty()) {
        fs::create_directories(path.parent_path(), error);
    }
    if (!makePrivateDirectory(path) || !makePrivateDirectory(path / kReportsDir) ||
        !makePrivateDirectory(path / kNewDir)) {
        return nullptr;
    }
    // Creates the lock file now, so that a database in which it cannot be opened is refused at the
    // start and not at the first change.
    int lock = open((path / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        return nullptr;
    }
    close(lock);
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<ReportDatabase>(new ReportDatabase(path));
}

ReportDatabase::OperationStatus ReportDatabase::getPendingReports(std::vector<Report>& reports) {
    return getReports(false, reports);
}

ReportDatabase::OperationStatus ReportDatabase::getCompletedReports(std::vector<Report>& reports) {
    return getReports(true, reports);
}

// Common part of the two listings. The caller's vector is emptied first, so it is empty after an
// error as well.
ReportDatabase::OperationStatus ReportDatabase::getReports(bool completed, std::vector<Report>& reports) {
    reports.clear();
    std::error_code error;
    fs::directory_iterator entries(root / kReportsDir, error);
    if (error) {
        return OperationStatus::kFileSystemError;
    }
    for (const fs::directory_entry& entry : entries) {
        // The directory also holds the .crash texts. Going by .meta files alone leaves out a text
        // whose state has not been written yet.
        if (entry.path().extension() != kMetaSuffix) {
            continue;
        }
        Report report;
        bool reportCompleted = false;
        if (readMeta(entry.path(), report, reportCompleted) && reportCompleted == completed) {
            reports.push_back(report);
        }
    }
    std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
        if (a.creationTime != b.creationTime) {
            return a.creationTime < b.creationTime;
        }
        return a.uuid.toString() < b.uuid.toString();
    });
    return OperationStatus::kNoError;
}

ReportDatabase::OperationStatus ReportDatabase::lookUpReport(const Uuid& uuid, Report& report) {
    bool completed = false;
    std::error_code error;
    // Checked first so that an unusable store is reported as a file system error and not as a
    // report that does not exist.
    if (!fs::is_directory(root / kReportsDir, error)) {
        return OperationStatus::kFileSystemError;
    }
    if (!readMeta(metaPath(uuid), report, completed)) {
        return OperationStatus::kReportNotFound;
    }
    return OperationStatus::kNoError;
}

ReportDatabase::OperationStatus ReportDatabase::requestUpload(const Uuid& uuid) {
    // Taken before the read: a result recorded by the other process between the read and the write
    // would otherwise be lost.
    MetaLock lock(root / kLockFile);
    if (!lock.locked()) {
        return OperationStatus::kFileSystemError;
    }
    Report report;
    bool completed = false;
    if (!readMeta(metaPath(uuid), report, completed)) {
        return OperationStatus::kReportNotFound;
    }
    // The uploaded flag is left as read, so a report sent earlier becomes pending again and still
    // says it was uploaded once. With the attempts at 0, the uploader applies no retry pause.
    report.uploadExplicitlyRequested = true;
    report.uploadAttempts = 0;
    report.lastUploadAttemptTime = 0;
    return writeMeta(report, false) ? OperationStatus::kNoError : OperationStatus::kFileSystemError;
}

ReportDatabase::OperationStatus ReportDatabase::writeReport(const Uuid& uuid, const std::string& text,
                                                            std::time_t creationTime) {
    // The text goes in place first: the .meta file is what makes the report
    // exist, so a report is never listed before its text is complete.
    if (!writeAtomically(uuid.toString() + kReportSuffix, text)) {
        return OperationStatus::kFileSystemError;
    }
    // The other fields keep their defaults: no upload is requested, so the uploader passes this
    // report over until requestUpload is called.
    Report report;
    report.uuid = uuid;
    report.creationTime = creationTime;
    MetaLock lock(root / kLockFile);
    return lock.locked() && writeMeta(report, false) ? OperationStatus::kNoError : OperationStatus::kFileSystemError;
}

ReportDatabase::OperationStatus ReportDatabase::recordUploadAttempt(const Uuid& uuid, bool accepted, std::time_t when) {
    MetaLock lock(root / kLockFile);
    if (!lock.locked()) {
        return OperationStatus::kFileSystemError;
    }
    Report report;
    bool completed = false;
    if (!readMeta(metaPath(uuid), report, completed)) {
        return OperationStatus::kReportNotFound;
    }
    report.lastUploadAttemptTime = when;
    if (accepted) {
        report.uploaded = true;
        report.uploadExplicitlyRequested = false;
        report.uploadAttempts = 0;
        completed = true;
    } else {
        // The request flag and the state stay as read, which is what makes the uploader try again
        // after its pause.
        ++report.uploadAttempts;
    }
    return writeMeta(report, completed) ? OperationStatus::kNoError : OperationStatus::kFileSystemError;
}

// Fills report and completed only on success; on false the caller's values are untouched.
bool ReportDatabase::readMeta(const fs::path& path, Report& report, bool& completed) const {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first ": ", so "state: pending" gives "state" and "pending". When a key
        // occurs twice, the later line wins.
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            values[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    Report parsed;
    long long created = 0;
    long long attempts = 0;
    long long lastAttempt = 0;
    // This reference stays valid although the lookups below may insert keys, since std::map does
    // not move its elements. A missing key yields an empty string, which fails the checks on uuid,
    // created and state.
    const std::string& state = values["state"];
    if (!parsed.uuid.initializeFromString(values["uuid"]) || !parseNumber(values["created"], created) ||
        (state != "pending" && state != "completed")) {
        return false;
    }
    // The file name must agree with its contents: a renamed or copied .meta
    // would otherwise stand for a report whose text is elsewhere.
    if (path.stem() != parsed.uuid.toString()) {
        return false;
    }
    // These two are optional: when the line is missing, the value stays 0, meaning no failed
    // attempt.
    parseNumber(values["upload-attempts"], attempts);
    parseNumber(values["last-upload-attempt"], lastAttempt);
    parsed.creationTime = static_cast<std::time_t>(created);
    parsed.uploaded = values["uploaded"] == "yes";
    parsed.uploadExplicitlyRequested = values["upload-requested"] == "yes";
    parsed.uploadAttempts = static_cast<int>(attempts);
    parsed.lastUploadAttemptTime = static_cast<std::time_t>(lastAttempt);
    parsed.path = root / kReportsDir / (parsed.uuid.toString() + kReportSuffix);
    report = parsed;
    completed = state == "completed";
    return true;
}

// Writes every field afresh, so the caller has to pass a complete Report and hold the MetaLock.
bool ReportDatabase::writeMeta(const Report& report, bool completed) const {
    std::ostringstream text;
    text << "uuid: " << report.uuid.toString() << "\n"
         << "created: " << static_cast<long long>(report.creationTime) << "\n"
         << "state: " << (completed ? "completed" : "pending") << "\n"
         << "uploaded: " << (report.uploaded ? "yes" : "no") << "\n"
         << "upload-requested: " << (report.uploadExplicitlyRequested ? "yes" : "no") << "\n"
         << "upload-attempts: " << report.uploadAttempts << "\n"
         << "last-upload-attempt: " << static_cast<long long>(report.lastUploadAttemptTime) << "\n";
    return writeAtomically(report.uuid.toString() + kMetaSuffix, text.str());
}

bool ReportDatabase::writeAtomically(const std::string& name, const std::string& text) const {
    // The name is fixed for each target, for example new/<uuid>.meta.tmp, so two writers of one
    // file must not overlap. O_TRUNC clears whatever an interrupted write left there.
    fs::path temporary = root / kNewDir / (name + ".tmp");
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // Flushed before the rename so that a power loss leaves the old file or
    // the whole new one.
    bool written = fchmod(fd, 0600) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    // close stands on the left of && so that it runs even after a failed write; its own error also
    // makes the write fail.
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), (root / kReportsDir / name).c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

fs::path ReportDatabase::metaPath(const Uuid& uuid) const {
    return root / kReportsDir / (uuid.toString() + kMetaSuffix);
}

}  // namespace vyn::infra::crash
