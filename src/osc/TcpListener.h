#ifndef SRC_OSC_TCPLISTENER_H_
#define SRC_OSC_TCPLISTENER_H_

#include "osc/PacketReader.h"
#include "osc/TcpFraming.h"

#include <lo/lo.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vyn::osc {

class TcpConnection;

// The dispatcher's OSC listener for TCP: one thread that accepts
// connections, reads the OSC packets of each, framed by length or by SLIP
// (TcpFraming), hands every message in them to the handler with a liblo
// address that names its sender (PacketReader, so the same bytes are handled
// as over UDP), and writes the replies that wait in the connections' queues.
//
// It exists instead of liblo's own TCP listener, which does not survive
// running out of descriptors (it registers a connection whose accept has
// failed) and leaves replies to blocking writes. Here a slow client never
// blocks the thread: sockets are non-blocking, and a client that does not
// read has its replies queued, up to a bound (TcpConnection).
//
// Slots come back: every connection is probed by TCP keepalive, so a peer
// that has vanished without closing is found out and closed. While
// kMaxConnections are open a new connection takes the slot of the one idle
// longest among those owed nothing (no reply to come, none queued); that one
// is closed with a warning. A connection owed a reply keeps its slot, whether
// or not its client has finished sending: a client that closed looks the same
// until the reply is written. Only when none is owed nothing, or no more than
// the descriptor reserve is left (infra::Descriptors), is the new connection
// closed at once, with a warning. A packet longer than
// TcpFraming::kMaxPacketSize ends its connection with an error line.
class TcpListener {
public:
    static constexpr size_t kMaxConnections = 256;
    // Keepalive on every connection: after kKeepaliveIdle without traffic a
    // probe every kKeepaliveInterval; a peer that answers none of
    // kKeepaliveProbes is closed, some 90 seconds after it went.
    static constexpr std::chrono::seconds kKeepaliveIdle{60};
    static constexpr std::chrono::seconds kKeepaliveInterval{10};
    static constexpr int kKeepaliveProbes = 3;

    TcpListener(PacketReader::MessageHandler handler, lo_err_handler errorHandler);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on port of every IPv4 interface. False after reporting the
    // failure to the error handler (the error number and its text, no path).
    bool create(uint16_t port);
    // Starts the listener thread.
    bool run();
    // Writes what the connections still have queued (for a short while at
    // most), then ends and joins the thread. Safe twice.
    void stop();
    // Closes every connection and the listening socket; later replies to
    // them are dropped. Safe twice or before create.
    void destroy();

private:
    using Clock = std::chrono::steady_clock;

    // An open connection as the listener thread sees it: its reply side
    // (shared with the Address copies of its sender, which outlive it), the
    // liblo address the commands see as its sender, and the framing of its
    // stream with the packet being received.
    struct Client {
        Client(std::shared_ptr<TcpConnection> connection, lo_address address, Clock::time_point now);

        std::shared_ptr<TcpConnection> connection;
        lo_address address = nullptr;
        TcpFraming framing;
        // When the client last sent anything (or connected): how long it has
        // been idle when a slot is wanted.
        Clock::time_point lastReceived;
        // The client has ended its sending half. The connection stays open
        // for the replies still to come while an Address copy holds it.
        bool finishedSending = false;
    };

    void threadMain();
    void acceptConnections();
    // Takes what the socket has, and handles each whole packet in it. False
    // when the connection has failed or its stream cannot go on; at
    // end-of-stream it marks the client finished sending.
    bool readFrom(Client& client);
    // With every slot taken: closes the connection that has been idle
    // longest of those that may give up their slot, with a warning naming
    // newcomer. False when none may.
    bool makeRoomFor(const std::string& newcomer);
    void drop(Client& client);
    // Writes what is queued until all is written or the time is up.
    void drainQueues();
    void drainWakeups();

    const lo_err_handler errorHandler;
    PacketReader reader;
    int listenSocket = -1;
    int wakeFd = -1;  // eventfd: replies queued, connections shut down, stop
    std::thread thread;
    std::atomic<bool> stopping{false};

    // The listener thread's own state, and destroy's once it has ended.
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<pollfd> pollSet;  // rebuilt every turn, its capacity kept
    // One read per connection and turn, and the packets it completes handled
    // at once: a client that floods the server gets no more than this much
    // of its work done before the others are served again.
    std::array<uint8_t, 8 * 1024> readBuffer{};
    bool acceptPaused = false;  // accept failed for lack of descriptors
};

}  // namespace vyn::osc

#endif  // SRC_OSC_TCPLISTENER_H_
