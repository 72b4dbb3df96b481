#ifndef SRC_OSC_ADDRESS_H_
#define SRC_OSC_ADDRESS_H_

#include <lo/lo.h>

#include <memory>

namespace vyn::osc {

class TcpConnection;

// An owned copy of an OSC sender's address, kept by commands that answer after
// the received message is gone (completions, the quit origin).
//
// A copy of a UDP sender is a plain liblo address of the same host and port.
// A TCP sender can only be answered on the connection it sent from: a liblo
// address rebuilt from its host and port would make liblo open a new
// connection to the client's source port, which nobody listens on. So the
// liblo address of every TCP sender is attached to its connection: the
// listener attaches the address it hands to the commands, and a copy made of
// an attached address (or of a copy, as a completion message's origin is)
// is attached to the same connection. Every copy shares the one connection
// object; none holds a descriptor of its own.
class Address {
public:
    // source is a received message's source (valid only during its handler)
    // or the liblo address of another live Address.
    explicit Address(lo_address source);
    ~Address();
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;

    lo_address get() const { return address; }

    // The connection that replies to address must be written to; null for a
    // UDP address, or a TCP address attached to none. Any thread.
    static std::shared_ptr<TcpConnection> findConnection(lo_address address);

    // Attaches a TCP sender's liblo address to its connection until
    // detached. The TCP listener, for the address of each connection it
    // accepts.
    static void attach(lo_address address, std::shared_ptr<TcpConnection> connection);
    static void detach(lo_address address);

private:
    lo_address address = nullptr;
    // Shared with the listener, while the connection is open, and with every
    // other copy of the same sender: replies from any of them are written in
    // turn to the one socket.
    std::shared_ptr<TcpConnection> connection;
};

}  // namespace vyn::osc

#endif  // SRC_OSC_ADDRESS_H_
