#include "osc/Address.h"

#include "osc/TcpConnection.h"

#include <cassert>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vyn::osc {
namespace {

// The connections of the attached TCP addresses, by their liblo address, so
// that an address handed on as a completion message's origin still leads to
// its sender's connection.
struct ConnectionRegistry {
    std::mutex lock;  // guards byAddress
    std::unordered_map<lo_address, std::shared_ptr<TcpConnection>> byAddress;
};

ConnectionRegistry& registry() {
    static ConnectionRegistry instance;
    return instance;
}

}  // namespace

Address::Address(lo_address source) {
    assert(source != nullptr && "an Address copies a sender");
    int protocol = lo_address_get_protocol(source);
    address = lo_address_new_with_proto(protocol, lo_address_get_hostname(source), lo_address_get_port(source));
    if (protocol == LO_TCP && address != nullptr) {
        connection = findConnection(source);
        if (connection) {
            attach(address, connection);
            connection->hold();
        }
    }
}

Address::~Address() {
    if (connection) {
        detach(address);
        connection->release();
    }
    connection.reset();
    if (address) {
        lo_address_free(address);
        address = nullptr;
    }
}

std::shared_ptr<TcpConnection> Address::findConnection(lo_address address) {
    if (address == nullptr || lo_address_get_protocol(address) != LO_TCP) {
        return nullptr;
    }
    ConnectionRegistry& connections = registry();
    std::lock_guard<std::mutex> guard(connections.lock);
    auto held = connections.byAddress.find(address);
    return held != connections.byAddress.end() ? held->second : nullptr;
}

void Address::attach(lo_address address, std::shared_ptr<TcpConnection> connection) {
    ConnectionRegistry& connections = registry();
    std::lock_guard<std::mutex> guard(connections.lock);
    connections.byAddress[address] = std::move(connection);
}

void Address::detach(lo_address address) {
    ConnectionRegistry& connections = registry();
    std::lock_guard<std::mutex> guard(connections.lock);
    connections.byAddress.erase(address);
}

}  // namespace vyn::osc
