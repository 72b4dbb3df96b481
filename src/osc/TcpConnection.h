#ifndef SRC_OSC_TCPCONNECTION_H_
#define SRC_OSC_TCPCONNECTION_H_

#include "osc/TcpFraming.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vyn::osc {

// One accepted TCP connection of the dispatcher's listener, as its replies
// see it: the socket, the framing its client uses, and the reply frames the
// client has not taken yet.
//
// Replies come from many threads and are never written with a blocking
// call: what the socket does not take at once waits in a queue of whole
// frames, in order, which the listener thread drains as the client reads.
// A client that lets more than kMaxQueuedBytes wait is shut down, so a
// client that stops reading costs a bounded amount of memory and never
// holds up another client or the thread that replies.
//
// Only the listener thread closes the socket (under the lock), so no other
// thread can write to a descriptor number that has been reused.
class TcpConnection {
public:
    static constexpr size_t kMaxQueuedBytes = 4 << 20;

    // Takes over the connected, non-blocking socket. wakeFd is the
    // listener's eventfd, written when the queue becomes non-empty or the
    // connection is shut down; it outlives every open connection. name is
    // the sender's host and port for log lines.
    TcpConnection(int socket, int wakeFd, std::string name);
    // Closes the socket if the listener has not.
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Frames one serialised message the way the client frames its own
    // (TcpFraming), and writes the whole frame, or as much as the socket
    // takes and queues the rest. Returns 0 when it was sent or
    // queued, ENOTCONN when the connection is closed or shut down (the
    // frame is dropped), ENOBUFS when the queue would pass its bound (the
    // connection is shut down, with a warning), else the errno of the failed
    // write (the connection is shut down). Any thread.
    int send(std::vector<uint8_t> message);

    // The framing of the client's stream, once its first bytes have told;
    // until then replies are sent lengths. Listener thread, before it hands
    // on the first message, so every reply sees it.
    void useFraming(TcpFraming::Kind kind) { framing = kind; }

    // An Address copy of the sender keeps the connection for a reply to
    // come: a client that has ended its sending half may still read it. The
    // listener is woken when the last one goes. Any thread.
    void hold();
    void release();

    // Listener thread only, from here on.
    // The socket, -1 once closed.
    int socket() const { return descriptor; }
    // Whether frames wait to be written.
    bool wantsToWrite();
    // Whether the connection was shut down and waits for the listener to
    // close it.
    bool isShutDown();
    // Whether an Address copy holds it for a reply to come.
    bool isHeld();
    // Writes queued frames until the socket takes no more. False when the
    // connection has failed or was shut down.
    bool flush();
    // Closes the socket and drops what is queued; later sends are dropped.
    void close();

    const std::string& name() const { return peerName; }

private:
    // Writes from data until the socket would block. Returns the bytes
    // written, or -1 with errno set. Caller holds lock.
    ssize_t writeSome(const uint8_t* data, size_t size);
    // Shuts the socket down for both directions and wakes the listener to
    // close it. Caller holds lock.
    void shutDownLocked();
    void wakeListener();

    const std::string peerName;
    const int wakeFd;
    std::atomic<TcpFraming::Kind> framing{TcpFraming::Kind::kUndecided};

    std::mutex lock;  // guards descriptor, queue, sentOfFront, queuedBytes, shutDown, holders
    int descriptor;
    std::deque<std::vector<uint8_t>> queue;
    size_t sentOfFront = 0;  // bytes of queue.front() already written
    size_t queuedBytes = 0;  // bytes in queue not yet written
    bool shutDown = false;
    int holders = 0;
};

}  // namespace vyn::osc

#endif  // SRC_OSC_TCPCONNECTION_H_
