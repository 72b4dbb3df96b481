/*
 * A small HTTP server on the loopback address that records each complete request and answers it
 * with a fixed status. start() binds a port and launches one thread, which accepts connections and
 * serves them one after another. The received list is shared with the test's thread and guarded by
 * a mutex, and stop() ends the thread before the socket is closed.
 */
#include "infra/HttpReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vyn::test {

HttpReceiver::~HttpReceiver() { stop(); }

bool HttpReceiver::start() {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        return false;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then tells which one.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listenFd, 8) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    boundPort = ntohs(address.sin_port);
    thread = std::thread([this] { threadMain(); });
    return true;
}

void HttpReceiver::stop() {
    // The flag comes first so that the join can finish, and the socket is closed after it because
    // the thread still polls it. A second call finds nothing left to do.
    quit = true;
    if (thread.joinable()) {
        thread.join();
    }
    if (listenFd >= 0) {
        close(listenFd);
        listenFd = -1;
    }
}

std::vector<HttpReceiver::Request> HttpReceiver::requests() {
    std::lock_guard<std::mutex> lock(receivedMutex);
    return received;
}

void HttpReceiver::threadMain() {
    while (!quit) {
        pollfd waiting = {listenFd, POLLIN, 0};
        // The 50 ms limit lets the loop look at quit regularly even when nobody connects.
        if (poll(&waiting, 1, 50) != 1) {
            continue;
        }
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
            close(fd);
        }
    }
}

void HttpReceiver::serve(int fd) {
    std::string data;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    for (;;) {
        pollfd waiting = {fd, POLLIN, 0};
        // A client silent for five seconds is dropped without being recorded or answered.
        if (poll(&waiting, 1, 5000) != 1) {
            return;
        }
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return;
        }
        data.append(buffer, static_cast<size_t>(got));
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                size_t field = data.find("Content-Length: ");
                if (field != std::string::npos && field < headerEnd) {
                    // 16 is the length of "Content-Length: ", so parsing starts at the digits.
                    contentLength = std::strtoul(data.c_str() + field + 16, nullptr, 10);
                }
            }
        }
        // With headerEnd 100 and a length of 20, the request is complete at 124 bytes: 100, the
        // 4-byte separator and the body.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength) {
            break;
        }
    }
    Request request;
    size_t lineEnd = data.find("\r\n");
    request.requestLine = data.substr(0, lineEnd);
    request.headers = data.substr(lineEnd + 2, headerEnd - lineEnd - 2);
    request.body = data.substr(headerEnd + 4, contentLength);
    {
        // The request is recorded before the answer is sent, so a client that has its answer can
        // rely on the request being listed.
        std::lock_guard<std::mutex> lock(receivedMutex);
        received.push_back(request);
    }
    std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
    // SIGPIPE.
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace vyn::test
