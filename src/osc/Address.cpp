#include "osc/Address.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vyn::osc {
namespace {

// The connections of the live TCP Address copies, by their liblo address, so
// that an address handed on as a completion message's origin still leads to
// its sender's connection.
struct ConnectionRegistry {
    std::mutex lock;  // guards byAddress
    std::unordered_map<lo_address, std::shared_ptr<Address::Connection>> byAddress;
};

ConnectionRegistry& registry() {
    static ConnectionRegistry instance;
    return instance;
}

// Whether fd is a connected stream socket whose peer is host and port, in
// the numeric form in which liblo names a TCP sender.
bool isConnectionTo(int fd, const char* host, const char* port) {
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
        return false;
    }
    sockaddr_storage peer;
    socklen_t peerLength = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return false;
    }
    char peerHost[NI_MAXHOST];
    char peerPort[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, peerHost, sizeof(peerHost), peerPort,
                    sizeof(peerPort), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    return std::strcmp(peerHost, host) == 0 && std::strcmp(peerPort, port) == 0;
}

std::shared_ptr<Address::Connection> duplicate(int fd) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return nullptr;
    }
    // Replies are small and often follow each other: without this, each one
    // after the first waits for the client's delayed acknowledgement (40 ms).
    int noDelay = 1;
    setsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    return std::make_shared<Address::Connection>(copy);
}

// liblo keeps the accepted socket of a TCP sender inside the sender's address
// and has no accessor for it. liblo 0.31 stores it right after the host
// pointer; that value is only taken as a hint and used once the socket it
// names is verified to be connected to the sender. Only the listener thread
// closes liblo's connection sockets, so during the handler the socket stays
// valid until it is duplicated.
std::shared_ptr<Address::Connection> findSenderSocket(lo_address address, const char* host, const char* port) {
    int hint = -1;
    std::memcpy(&hint, reinterpret_cast<const char*>(address) + sizeof(char*), sizeof(hint));
    if (hint >= 0 && isConnectionTo(hint, host, port)) {
        return duplicate(hint);
    }
    return nullptr;
}

// Without the hint, the socket is the one stream socket of this process whose
// peer is the sender (the 4-tuple makes it unique).
std::shared_ptr<Address::Connection> scanForSocket(const char* host, const char* port) {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return nullptr;
    }
    std::shared_ptr<Address::Connection> found;
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == dirfd(directory)) {
            continue;
        }
        int fd = static_cast<int>(number);
        struct stat status;
        if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) && isConnectionTo(fd, host, port)) {
            found = duplicate(fd);
            break;
        }
    }
    closedir(directory);
    return found;
}

}  // namespace

Address::Connection::~Connection() {
    close(fd);
}

Address::Address(lo_address source) {
    assert(source != nullptr && "an Address copies a sender");
    int protocol = lo_address_get_protocol(source);
    address = lo_address_new_with_proto(protocol, lo_address_get_hostname(source), lo_address_get_port(source));
    if (protocol == LO_TCP && address != nullptr) {
        connection = findConnection(source);
        if (connection) {
            ConnectionRegistry& connections = registry();
            std::lock_guard<std::mutex> guard(connections.lock);
            connections.byAddress.emplace(address, connection);
        }
    }
}

Address::~Address() {
    if (connection) {
        ConnectionRegistry& connections = registry();
        std::lock_guard<std::mutex> guard(connections.lock);
        connections.byAddress.erase(address);
    }
    connection.reset();
    if (address) {
        lo_address_free(address);
        address = nullptr;
    }
}

std::shared_ptr<Address::Connection> Address::findConnection(lo_address address) {
    if (address == nullptr || lo_address_get_protocol(address) != LO_TCP) {
        return nullptr;
    }
    {
        ConnectionRegistry& connections = registry();
        std::lock_guard<std::mutex> guard(connections.lock);
        auto held = connections.byAddress.find(address);
        if (held != connections.byAddress.end()) {
            return held->second;
        }
    }
    const char* host = lo_address_get_hostname(address);
    const char* port = lo_address_get_port(address);
    if (host == nullptr || port == nullptr) {
        return nullptr;
    }
    std::shared_ptr<Connection> found = findSenderSocket(address, host, port);
    return found ? found : scanForSocket(host, port);
}

}  // namespace vyn::osc
