#include "osc/TcpListener.h"

#include "infra/Descriptors.h"
#include "infra/ThreadSignalStack.h"
#include "osc/Address.h"
#include "osc/TcpConnection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace vyn::osc {
namespace {

// How long stop waits for clients to take the replies still queued (the
// quit reply among them).
constexpr std::chrono::milliseconds kDrainTime{500};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Connections taken per turn, so that a burst of them does not hold up
// those already open.
constexpr int kAcceptsPerTurn = 64;

void keepAlive(int socket) {
    const int on = 1;
    const auto idle = static_cast<int>(TcpListener::kKeepaliveIdle.count());
    const auto interval = static_cast<int>(TcpListener::kKeepaliveInterval.count());
    const int probes = TcpListener::kKeepaliveProbes;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
}

}  // namespace

TcpListener::Client::Client(std::shared_ptr<TcpConnection> connection, lo_address address, Clock::time_point now)
    : connection(std::move(connection)), address(address), framing(this->connection->name()), lastReceived(now) {}

TcpListener::TcpListener(PacketReader::MessageHandler handler, lo_err_handler errorHandler)
    : errorHandler(errorHandler), reader(std::move(handler), errorHandler) {}

TcpListener::~TcpListener() {
    destroy();
}

bool TcpListener::create(uint16_t port) {
    auto fail = [this]() {
        int error = errno;
        errorHandler(error, std::strerror(error), nullptr);
        destroy();
        return false;
    };
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        return fail();
    }
    // A server started again right after another one stopped can take the
    // port while the old connections linger; a port with a listener on it
    // still fails to bind.
    int reuse = 1;
    setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
        ::listen(listenSocket, SOMAXCONN) != 0) {
        return fail();
    }
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        return fail();
    }
    if (!reader.create()) {
        destroy();  // the reader has reported why
        return false;
    }
    return true;
}

bool TcpListener::run() {
    if (listenSocket < 0 || thread.joinable()) {
        return false;
    }
    stopping = false;
    thread = std::thread(&TcpListener::threadMain, this);
    return true;
}

void TcpListener::stop() {
    if (!thread.joinable()) {
        return;
    }
    stopping = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof(one));
    (void)ignored;
    thread.join();
}

void TcpListener::destroy() {
    stop();
    for (auto& client : clients) {
        drop(*client);
    }
    clients.clear();
    if (listenSocket >= 0) {
        ::close(listenSocket);
        listenSocket = -1;
    }
    // Last: every open connection may write to it until it is closed above.
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
    reader.destroy();
}

void TcpListener::threadMain() {
    infra::ThreadSignalStack::install();
    Clock::time_point acceptResumes;
    std::vector<size_t> ended;
    while (!stopping) {
        if (acceptPaused && Clock::now() >= acceptResumes) {
            acceptPaused = false;
        }
        pollSet.clear();
        pollSet.push_back({wakeFd, POLLIN, 0});
        const bool listening = !acceptPaused;
        if (listening) {
            pollSet.push_back({listenSocket, POLLIN, 0});
        }
        const size_t firstClient = pollSet.size();
        const size_t polledClients = clients.size();
        for (const auto& client : clients) {
            short events = client->finishedSending ? 0 : POLLIN;
            if (client->connection->wantsToWrite()) {
                events |= POLLOUT;
            }
            pollSet.push_back({client->connection->socket(), events, 0});
        }
        int timeout = -1;
        if (acceptPaused) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(acceptResumes - Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 1));
        }
        if (::poll(pollSet.data(), pollSet.size(), timeout) < 0) {
            if (errno != EINTR) {
                spdlog::error("OSC TCP listener poll failed: {}", std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        if (pollSet[0].revents != 0) {
            drainWakeups();
        }

        ended.clear();
        for (size_t i = 0; i < polledClients; ++i) {
            Client& client = *clients[i];
            const short revents = pollSet[firstClient + i].revents;
            bool open = !client.connection->isShutDown();
            if (open && (revents & POLLOUT) != 0) {
                open = client.connection->flush();
            }
            if (open && !client.finishedSending && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                open = readFrom(client);
            } else if (open && client.finishedSending && (revents & (POLLHUP | POLLERR)) != 0) {
                open = false;  // gone both ways: nothing more can reach it
            }
            if (open && client.finishedSending && !client.connection->isHeld() &&
                !client.connection->wantsToWrite()) {
                open = false;  // no reply to come
            }
            if (!open) {
                ended.push_back(i);
            }
        }
        // From the back, so that the indices left to remove stay valid.
        for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
            drop(*clients[*it]);
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(*it));
        }

        if (listening && (pollSet[1].revents & POLLIN) != 0) {
            acceptConnections();
            if (acceptPaused) {
                acceptResumes = Clock::now() + kAcceptPause;
            }
        }
    }
    drainQueues();
}

void TcpListener::acceptConnections() {
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        int socket = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog; taking it again at
                // once would only spin.
                spdlog::error("OSC TCP listener cannot take connections for now: {}", std::strerror(errno));
                acceptPaused = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                spdlog::warn("OSC TCP listener failed to accept a connection: {}", std::strerror(errno));
            }
            return;
        }

        char host[NI_MAXHOST] = "?";
        char port[NI_MAXSERV] = "?";
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof(host), port, sizeof(port),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        std::string name = std::string(host) + ":" + port;
        int64_t left = infra::Descriptors::remaining();
        if (left <= infra::Descriptors::kReserve) {
            spdlog::warn("OSC TCP connection from {} closed: only {} file descriptors left, {} are kept in reserve.",
                         name, left, infra::Descriptors::kReserve);
            ::close(socket);
            continue;
        }
        if (clients.size() >= kMaxConnections && !makeRoomFor(name)) {
            spdlog::warn("OSC TCP connection from {} closed: {} connections are open, the most the server takes.",
                         name, kMaxConnections);
            ::close(socket);
            continue;
        }
        // Replies are small and often follow each other: without this, each
        // one after the first waits for the client's delayed acknowledgement.
        int noDelay = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        keepAlive(socket);

        auto connection = std::make_shared<TcpConnection>(socket, wakeFd, name);
        // Only names the sender: liblo never sends through this address,
        // replies go to the connection it is attached to.
        lo_address address = lo_address_new_with_proto(LO_TCP, host, port);
        if (address == nullptr) {
            spdlog::error("OSC TCP listener could not make an address for {}.", name);
            continue;  // the connection closes with its last reference
        }
        Address::attach(address, connection);
        clients.push_back(std::make_unique<Client>(std::move(connection), address, Clock::now()));
    }
}

bool TcpListener::makeRoomFor(const std::string& newcomer) {
    // Only a connection owed nothing may go: no reply to come and none
    // queued. One owed a reply keeps its slot, even if its client has
    // finished sending, since that reply is all it waits for.
    Client* victim = nullptr;
    for (const auto& client : clients) {
        if (!client->connection->isHeld() && !client->connection->wantsToWrite() &&
            (victim == nullptr || client->lastReceived < victim->lastReceived)) {
            victim = client.get();
        }
    }
    if (victim == nullptr) {
        return false;
    }
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - victim->lastReceived);
    spdlog::warn("OSC TCP connection from {} closed after {} s idle, to make room for a connection from {}: {} "
                 "connections are open, the most the server takes.",
                 victim->connection->name(), idle.count(), newcomer, kMaxConnections);
    drop(*victim);
    clients.erase(std::find_if(clients.begin(), clients.end(),
                               [victim](const auto& client) { return client.get() == victim; }));
    return true;
}

bool TcpListener::readFrom(Client& client) {
    ssize_t received = ::recv(client.connection->socket(), readBuffer.data(), readBuffer.size(), MSG_DONTWAIT);
    if (received == 0) {
        client.finishedSending = true;
        return true;
    }
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    client.lastReceived = Clock::now();
    if (client.framing.kind() == TcpFraming::Kind::kUndecided) {
        // Before the first message is handed on, so that its replies are
        // framed like it.
        client.connection->useFraming(TcpFraming::kindOf(readBuffer[0]));
    }
    return client.framing.feed(readBuffer.data(), static_cast<size_t>(received), [&](uint8_t* packet, size_t size) {
        reader.read(packet, size, client.address);
        // A command may have found the connection failing (its reply queue
        // full): the rest of the stream is not worth handling.
        return !client.connection->isShutDown();
    });
}

void TcpListener::drop(Client& client) {
    if (client.address != nullptr) {
        Address::detach(client.address);
        lo_address_free(client.address);
        client.address = nullptr;
    }
    client.connection->close();
}

void TcpListener::drainQueues() {
    auto deadline = Clock::now() + kDrainTime;
    std::vector<TcpConnection*> writing;
    while (Clock::now() < deadline) {
        pollSet.clear();
        writing.clear();
        for (const auto& client : clients) {
            if (client->connection->wantsToWrite()) {
                pollSet.push_back({client->connection->socket(), POLLOUT, 0});
                writing.push_back(client->connection.get());
            }
        }
        if (writing.empty()) {
            return;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(pollSet.data(), pollSet.size(), static_cast<int>(std::max<int64_t>(left.count(), 1))) < 0 &&
            errno != EINTR) {
            return;
        }
        for (size_t i = 0; i < writing.size(); ++i) {
            if (pollSet[i].revents != 0) {
                writing[i]->flush();
            }
        }
    }
}

void TcpListener::drainWakeups() {
    uint64_t count = 0;
    ssize_t ignored = ::read(wakeFd, &count, sizeof(count));
    (void)ignored;
}

}  // namespace vyn::osc
