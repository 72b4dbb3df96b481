#include "osc/TcpConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vyn::osc {

TcpConnection::TcpConnection(int socket, int wakeFd, std::string name)
    : peerName(std::move(name)), wakeFd(wakeFd), descriptor(socket) {}

TcpConnection::~TcpConnection() {
    close();
}

int TcpConnection::send(std::vector<uint8_t> message) {
    std::vector<uint8_t> frame = TcpFraming::frame(framing, std::move(message));
    std::lock_guard<std::mutex> guard(lock);
    if (descriptor < 0 || shutDown) {
        return ENOTCONN;
    }
    size_t written = 0;
    if (queue.empty()) {
        ssize_t result = writeSome(frame.data(), frame.size());
        if (result < 0) {
            int error = errno;
            shutDownLocked();
            return error;
        }
        written = static_cast<size_t>(result);
        if (written == frame.size()) {
            return 0;
        }
    }
    size_t left = frame.size() - written;
    if (queuedBytes + left > kMaxQueuedBytes) {
        spdlog::warn("OSC TCP client {} does not read its replies: more than {} bytes wait for it, closing the "
                     "connection.",
                     peerName, kMaxQueuedBytes);
        shutDownLocked();
        return ENOBUFS;
    }
    if (queue.empty()) {
        sentOfFront = written;
    }
    queue.push_back(std::move(frame));
    queuedBytes += left;
    if (queue.size() == 1) {
        // The listener now polls this socket for room to write.
        wakeListener();
    }
    return 0;
}

void TcpConnection::hold() {
    std::lock_guard<std::mutex> guard(lock);
    ++holders;
}

void TcpConnection::release() {
    std::lock_guard<std::mutex> guard(lock);
    if (--holders == 0 && descriptor >= 0) {
        wakeListener();
    }
}

bool TcpConnection::isHeld() {
    std::lock_guard<std::mutex> guard(lock);
    return holders > 0;
}

bool TcpConnection::wantsToWrite() {
    std::lock_guard<std::mutex> guard(lock);
    return !queue.empty();
}

bool TcpConnection::isShutDown() {
    std::lock_guard<std::mutex> guard(lock);
    return shutDown;
}

bool TcpConnection::flush() {
    std::lock_guard<std::mutex> guard(lock);
    if (descriptor < 0 || shutDown) {
        return false;
    }
    while (!queue.empty()) {
        const std::vector<uint8_t>& front = queue.front();
        ssize_t result = writeSome(front.data() + sentOfFront, front.size() - sentOfFront);
        if (result < 0) {
            spdlog::warn("OSC TCP client {}: writing its replies failed: {}", peerName, std::strerror(errno));
            shutDownLocked();
            return false;
        }
        sentOfFront += static_cast<size_t>(result);
        queuedBytes -= static_cast<size_t>(result);
        if (sentOfFront < front.size()) {
            break;  // the socket takes no more for now
        }
        queue.pop_front();
        sentOfFront = 0;
    }
    return true;
}

void TcpConnection::close() {
    std::lock_guard<std::mutex> guard(lock);
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    queue.clear();
    sentOfFront = 0;
    queuedBytes = 0;
}

ssize_t TcpConnection::writeSome(const uint8_t* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        // MSG_NOSIGNAL: a client that has gone is EPIPE, not SIGPIPE.
        ssize_t result = ::send(descriptor, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) {
            written += static_cast<size_t>(result);
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            if (result == 0) {
                errno = EPIPE;
            }
            return -1;
        }
    }
    return static_cast<ssize_t>(written);
}

void TcpConnection::shutDownLocked() {
    if (!shutDown && descriptor >= 0) {
        // A frame may be half written: nothing after it could be read, so the
        // connection ends for both sides.
        ::shutdown(descriptor, SHUT_RDWR);
    }
    shutDown = true;
    queue.clear();
    sentOfFront = 0;
    queuedBytes = 0;
    wakeListener();
}

void TcpConnection::wakeListener() {
    uint64_t one = 1;
    // An eventfd write fails only when its counter would overflow, when the
    // listener has many wake-ups pending anyway.
    ssize_t ignored = ::write(wakeFd, &one, sizeof(one));
    (void)ignored;
}

}  // namespace vyn::osc
