/*
 * Sends crash reports whose upload was requested to an HTTP endpoint, from a background thread
 * that scans the database about once a second. Each round takes upload.lock without waiting, lists
 * the pending reports, skips those not requested or still in their retry pause, and posts the rest
 * one by one as multipart forms. Every result goes to the shared Metrics and back into the
 * database, where the attempt count and time decide when the next try is due. The socket helpers
 * work on non-blocking sockets and bound each wait with poll. start() launches the thread; stop(),
 * which the destructor also calls, ends it.
 */
#include "infra/crash/Uploader.h"

#include "infra/crash/Metrics.h"
#include "infra/crash/ReportDatabase.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vyn::infra::crash {

namespace {

// Applies to each address tried, not to the whole connection attempt.
constexpr int kConnectTimeoutMs = 5000;
// Limits a single wait for the socket, in sending as well as in reading; a transfer that keeps
// moving may take longer in total.
constexpr int kAnswerTimeoutMs = 15000;
constexpr std::time_t kFirstRetrySeconds = 60;
constexpr std::time_t kLongestRetrySeconds = 3600;
constexpr auto kScanInterval = std::chrono::seconds(1);

// The host is kept without IPv6 brackets, as getaddrinfo wants it, and the port stays text for the
// same reason. The target always begins with a slash.
struct Endpoint {
    std::string host;
    std::string port;
    std::string target;
};

bool parseUrl(const std::string& url, Endpoint& endpoint) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    endpoint.target = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = authority.rfind(':');
    // A bracketed IPv6 address has colons of its own, so this case must come before the plain
    // split at the last colon.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        endpoint.host = authority.substr(1, close - 1);
        bool hasPort = close + 1 < authority.size() && authority[close + 1] == ':';
        endpoint.port = hasPort ? authority.substr(close + 2) : "80";
    } else if (colon != std::string::npos) {
        endpoint.host = authority.substr(0, colon);
        endpoint.port = authority.substr(colon + 1);
    } else {
        endpoint.host = authority;
        endpoint.port = "80";
    }
    // Control characters or blanks would break the request line or headers.
    for (char c : endpoint.target + endpoint.host) {
        if (static_cast<unsigned char>(c) <= ' ') {
            return false;
        }
    }
    return !endpoint.host.empty() && !endpoint.port.empty();
}

// True means that poll reported something, which may be an error or a hang-up and not the wanted
// event; the caller learns which from its next socket call. An interrupted wait starts again with
// the full timeout.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd waiting = {fd, events, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready == 1;
}

// A socket connected to the endpoint within the timeout, or -1.
int connectTo(const Endpoint& endpoint, std::string& error) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int resolved = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
    if (resolved != 0) {
        error = std::string("cannot resolve the host: ") + gai_strerror(resolved);
        return -1;
    }
    int fd = -1;
    // Stands if the list has no usable entry; otherwise each failed address replaces it, so the
    // caller sees the last failure. The text means nothing when a descriptor is returned.
    error = "no address";
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        int result = connect(fd, address->ai_addr, address->ai_addrlen);
        // A non-blocking connect normally ends in EINPROGRESS. Becoming writable only says that
        // the attempt is over, so SO_ERROR has to tell whether it succeeded.
        if (result != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, kConnectTimeoutMs)) {
            int failure = 0;
            socklen_t length = sizeof(failure);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
            result = failure == 0 ? 0 : -1;
            // Puts the outcome where the shared error path below reads it with strerror.
            errno = failure;
        } else if (result != 0 && errno == EINPROGRESS) {
            errno = ETIMEDOUT;
        }
        if (result == 0) {
            break;
        }
        error = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

bool sendAll(int fd, const std::string& data, std::string& error) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error in place of a
        // SIGPIPE.
        ssize_t sent = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        // The send buffer is full: wait until the socket takes more, then send again from the same
        // position.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, kAnswerTimeoutMs)) {
                error = "timed out sending";
                return false;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            error = std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Reads until the status line is complete; returns its status code or -1.
int readStatus(int fd, std::string& error) {
    std::string answer;
    char buffer[512];
    // The status line may arrive in pieces, so the buffer is searched after every read. The size
    // limit stops a peer that never ends its line.
    while (answer.find("\r\n") == std::string::npos && answer.size() < 8192) {
        if (!waitFor(fd, POLLIN, kAnswerTimeoutMs)) {
            error = "no answer";
            return -1;
        }
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            error = got == 0 ? "connection closed before an answer" : std::strerror(errno);
            return -1;
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
    std::istringstream line(answer.substr(0, answer.find("\r\n")));
    std::string version;
    int status = -1;
    // "HTTP/1.1 200 OK" gives version "HTTP/1.1" and status 200; the words after the number are
    // not read.
    if (!(line >> version >> status) || version.compare(0, 5, "HTTP/") != 0) {
        error = "not an HTTP answer";
        return -1;
    }
    return status;
}

// The "key: value" lines of the report's [annotations] section.
std::vector<std::pair<std::string, std::string>> readAnnotations(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> annotations;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // Any line starting with a bracket opens a new section, so collecting begins after
        // "[annotations]" and ends at the next heading.
        if (!line.empty() && line.front() == '[') {
            inside = line == "[annotations]";
            continue;
        }
        size_t colon = line.find(": ");
        if (inside && colon != std::string::npos) {
            annotations.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    return annotations;
}

}  // namespace

Uploader::Uploader(std::filesystem::path databasePath, std::string url, std::shared_ptr<Metrics> metrics)
    : databasePath(std::move(databasePath)), url(std::move(url)), metrics(std::move(metrics)) {}

Uploader::~Uploader() { stop(); }

// Checks the URL before starting the thread, so a bad one is logged once and not on every upload.
// After false there is no thread, and stop() has nothing to join. Must not be called while the
// thread runs: assigning to a joinable std::thread ends the process.
bool Uploader::start() {
    Endpoint endpoint;
    if (!parseUrl(url, endpoint)) {
        spdlog::error("Crash report upload endpoint {} is not an http:// URL; uploads are off.", url);
        return false;
    }
    thread = std::thread([this] { threadMain(); });
    return true;
}

void Uploader::stop() {
    {
        // quit is set under the mutex so that the thread cannot test it, miss the notification and
        // then sleep through its interval.
        std::lock_guard<std::mutex> lock(quitMutex);
        quit = true;
    }
    quitCondition.notify_all();
    // Makes a second stop() harmless, as when the destructor follows an explicit call. The thread
    // looks at quit only between rounds, so the join lasts until the current round is over.
    if (thread.joinable()) {
        thread.join();
    }
}

void Uploader::threadMain() {
    // The thread opens its own ReportDatabase, because one object may not be used from two
    // threads.
    std::unique_ptr<ReportDatabase> database = ReportDatabase::initialize(databasePath);
    if (!database) {
        spdlog::error("Crash report uploader cannot open the database at {}.", databasePath.string());
        return;
    }
    std::unique_lock<std::mutex> lock(quitMutex);
    while (!quit) {
        // Uploads take seconds: never hold the quit lock across them.
        lock.unlock();
        uploadPending(*database);
        lock.lock();
        // Sleeps until the next scan but returns at once when stop() sets quit.
        quitCondition.wait_for(lock, kScanInterval, [this] { return quit; });
    }
}

void Uploader::uploadPending(ReportDatabase& database) {
    // Handlers of several servers may share one database: one uploads at a
    // time, the others skip the round, so no report is sent twice.
    int lock = open((databasePath / "upload.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        return;
    }
    // This lock is separate from the one around .meta changes, so new uploads can be requested
    // while a slow one is under way. Closing the descriptor releases it.
    if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
        uploadPendingLocked(database);
    }
    close(lock);
}

void Uploader::uploadPendingLocked(ReportDatabase& database) {
    std::vector<Report> pending;
    if (database.getPendingReports(pending) != ReportDatabase::OperationStatus::kNoError) {
        return;
    }
    std::time_t now = std::time(nullptr);
    for (const Report& report : pending) {
        // Pending alone is not enough: a newly written report is pending too, but nobody has asked
        // to send it.
        if (!report.uploadExplicitlyRequested) {
            continue;
        }
        if (report.uploadAttempts > 0) {
            // The pause doubles with each failure: 60 s after the first, 120 s after the second,
            // 1920 s after the sixth. The seventh gives 60 << 6 = 3840, which the limit below cuts
            // to 3600. Holding the shift at 6 keeps it from overflowing however many attempts
            // there are.
            std::time_t pause = kFirstRetrySeconds << std::min(report.uploadAttempts - 1, 6);
            if (now - report.lastUploadAttemptTime < std::min(pause, kLongestRetrySeconds)) {
                continue;
            }
        }
        std::string error;
        bool accepted = uploadReport(report, error);
        std::string uuid = report.uuid.toString();
        if (accepted) {
            spdlog::info("Uploaded crash report {} to {}.", uuid, url);
            metrics->uploadAccepted();
        } else {
            spdlog::error("Upload of crash report {} to {} failed: {}.", uuid, url, error);
            metrics->uploadFailed();
        }
        // The time is taken anew, since the upload may have lasted a while and the pause should
        // count from its end.
        database.recordUploadAttempt(report.uuid, accepted, std::time(nullptr));
    }
}

bool Uploader::uploadReport(const Report& report, std::string& error) {
    std::ifstream in(report.path, std::ios::binary);
    if (!in) {
        error = "the report file cannot be read";
        return false;
    }
    // The whole report is held in memory, because Content-Length is sent ahead of the body and
    // needs its final size.
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();

    std::string uuid = report.uuid.toString();
    // A newly generated UUID goes into each boundary, as the separator must not turn up inside the
    // report text.
    std::string boundary = "----crash-report-" + Uuid::generate().toString();
    std::string body;
    // Each part starts with "--" and the boundary, while the header names the boundary without
    // those two dashes. The closing separator has two more at its end.
    auto field = [&](const std::string& name, const std::string& value) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    field("uuid", uuid);
    // Annotations are sent as form fields of their own, so the endpoint can read them without
    // parsing the report.
    for (const auto& [key, value] : readAnnotations(text)) {
        field(key, value);
    }
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"report\"; filename=\"" + uuid +
            ".crash\"\r\nContent-Type: text/plain\r\n\r\n" + text + "\r\n--" + boundary + "--\r\n";
    return post(url, "multipart/form-data; boundary=" + boundary, body, error);
}

bool Uploader::post(const std::string& url, const std::string& contentType, const std::string& body,
                    std::string& error) {
    Endpoint endpoint;
    if (!parseUrl(url, endpoint)) {
        error = "not an http:// URL";
        return false;
    }
    int fd = connectTo(endpoint, error);
    if (fd < 0) {
        return false;
    }
    // Gives an IPv6 address back the brackets that parseUrl removed; without them its colons would
    // run into the port.
    std::string hostHeader = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    std::string request = "POST " + endpoint.target + " HTTP/1.1\r\nHost: " + hostHeader + ":" + endpoint.port +
                          "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n";
    bool sent = sendAll(fd, request, error) && sendAll(fd, body, error);
    int status = sent ? readStatus(fd, error) : -1;
    close(fd);
    if (status < 0) {
        return false;
    }
    // Only a 2xx answer counts as accepted. Redirects are not followed: a 301 is a failed attempt
    // like a 500.
    if (status < 200 || status > 299) {
        error = "the endpoint answered " + std::to_string(status);
        return false;
    }
    return true;
}

}  // namespace vyn::infra::crash
