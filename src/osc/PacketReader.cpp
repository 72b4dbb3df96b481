#include "osc/PacketReader.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <utility>

namespace vyn::osc {
namespace {

// Connects a UDP socket to its own port on loopback, so that no datagram
// from anywhere else waits in it. The kernel then also moves the socket's
// local address from the wildcard to loopback: datagrams sent to the port
// on another interface do not reach it, and other sockets may bind the port
// there, though not on the wildcard or on 127.0.0.1.
void connectToSelf(int fd) {
    sockaddr_storage self{};
    socklen_t length = sizeof(self);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
        return;
    }
    if (self.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&self)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (self.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&self)->sin6_addr = in6addr_loopback;
    } else {
        return;
    }
    connect(fd, reinterpret_cast<sockaddr*>(&self), length);
}

// liblo dispatches only through a server, and a server has a socket. This
// one's is never used: lo_server_dispatch_data does not touch it, and
// lo_server_free only closes it. So the server's port (the kernel's choice)
// is let go at once by putting an unbound, unnamed local socket in its
// place under the same descriptor: the server holds no port that a user
// could ask for, and nothing can send to it. Should no descriptor be left
// for that, the server's own socket stays: bound by liblo to its port on
// every interface, then connected to itself (below).
void deafen(lo_server server) {
    int fd = lo_server_get_socket_fd(server);
    if (fd < 0) {
        return;
    }
    int unnamed = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (unnamed >= 0) {
        int replaced = dup3(unnamed, fd, O_CLOEXEC);
        close(unnamed);
        if (replaced == fd) {
            return;
        }
    }
    connectToSelf(fd);
}

}  // namespace

PacketReader::PacketReader(MessageHandler handler, lo_err_handler errorHandler)
    : handler(std::move(handler)), errorHandler(errorHandler) {}

PacketReader::~PacketReader() {
    destroy();
}

bool PacketReader::create() {
    assert(server == nullptr && "PacketReader::create called twice");
    // Port "0" leaves the choice to the kernel, from its ephemeral range;
    // with no port, liblo picks one from the range users choose theirs from.
    server = lo_server_new_with_proto("0", LO_UDP, errorHandler);
    if (server == nullptr) {
        return false;
    }
    deafen(server);
    // As on the UDP listener: bundled messages are dispatched on arrival, not
    // held until their time tag.
    lo_server_enable_queue(server, 0, 1);
    lo_server_add_method(server, nullptr, nullptr, handleMessage, this);
    return true;
}

void PacketReader::destroy() {
    if (server != nullptr) {
        lo_server_free(server);
        server = nullptr;
    }
}

void PacketReader::read(uint8_t* packet, size_t size, lo_address sender) {
    assert(server != nullptr && "PacketReader::read before create");
    source = sender;
    // liblo only reads the packet; it reports what it refuses itself.
    lo_server_dispatch_data(server, packet, size);
    source = nullptr;
}

int PacketReader::handleMessage(const char* path, const char* types, lo_arg** argv, int argc, lo_message,
                                void* userData) {
    // The message's own source names this server's socket, not the sender.
    auto* reader = static_cast<PacketReader*>(userData);
    reader->handler(path, argc, argv, types, reader->source);
    return 0;
}

}  // namespace vyn::osc
