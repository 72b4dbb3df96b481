#ifndef TESTS_INFRA_HTTPRECEIVER_H_
#define TESTS_INFRA_HTTPRECEIVER_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {

// A small HTTP server on 127.0.0.1 for upload tests: it reads each request
// whole (headers and a Content-Length body), keeps it, and answers with a
// fixed status.
class HttpReceiver {
public:
    struct Request {
        std::string requestLine;
        std::string headers;
        std::string body;
    };

    explicit HttpReceiver(int status) : status(status) {}
    ~HttpReceiver();

    // Listens on a free loopback port; false when it cannot.
    bool start();
    void stop();

    int port() const { return boundPort; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(boundPort) + "/api/dump"; }
    std::vector<Request> requests();

private:
    void threadMain();
    void serve(int fd);

    int status;
    int listenFd = -1;
    int boundPort = 0;
    std::atomic<bool> quit{false};
    std::thread thread;
    // Guards received.
    std::mutex receivedMutex;
    std::vector<Request> received;
};

}  // namespace vyn::test

#endif  // TESTS_INFRA_HTTPRECEIVER_H_
