#include "osc/Address.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// liblo keeps the accepted socket of a TCP sender inside its address and has
// no accessor for it, so the socket is found as the one stream socket of this
// process whose peer is the sender's host and port (liblo names both in
// numeric form). Only the listener thread closes liblo's connection sockets,
// so the descriptor found there stays valid until it is duplicated.
std::shared_ptr<Address::Connection> findListenerSocket(const char* host, const char* port) {
    if (host == nullptr || port == nullptr) {
        return nullptr;
    }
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
        if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
            continue;
        }
        int type = 0;
        socklen_t typeLength = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
            continue;
        }
        sockaddr_storage peer;
        socklen_t peerLength = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        char peerHost[NI_MAXHOST];
        char peerPort[NI_MAXSERV];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, peerHost, sizeof(peerHost), peerPort,
                        sizeof(peerPort), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            continue;
        }
        if (std::strcmp(peerHost, host) == 0 && std::strcmp(peerPort, port) == 0) {
            int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) {
                found = std::make_shared<Address::Connection>(copy);
            }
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
    return findListenerSocket(lo_address_get_hostname(address), lo_address_get_port(address));
}

}  // namespace vyn::osc
