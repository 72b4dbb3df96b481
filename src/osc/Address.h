#ifndef SRC_OSC_ADDRESS_H_
#define SRC_OSC_ADDRESS_H_

#include <lo/lo.h>

#include <memory>

namespace vyn::osc {

// An owned copy of an OSC sender's address, kept by commands that answer after
// the received message is gone (completions, the quit origin).
//
// A copy of a UDP sender is a plain liblo address of the same host and port.
// A TCP sender can only be answered on the connection it sent from: a liblo
// address rebuilt from its host and port would make liblo open a new
// connection to the client's source port, which nobody listens on. So a copy
// of a TCP sender also holds its own descriptor of the sender's connection
// (a dup, so liblo closing its descriptor neither ends ours nor lets the
// number be reused under us), and copies made from the liblo address of such
// a copy (a completion message's origin) share that connection.
class Address {
public:
    // One accepted TCP connection of the listener, held open by the Address
    // copies of its sender. Replies are written to fd by the dispatcher.
    struct Connection {
        explicit Connection(int fd) : fd(fd) {}
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        const int fd;
    };

    // source is a received message's source (valid only during its handler,
    // which runs on the listener thread of its transport) or the liblo address
    // of another live Address.
    explicit Address(lo_address source);
    ~Address();
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;

    lo_address get() const { return address; }

    // The TCP connection that replies to address must be written to: the one
    // held by the Address whose liblo address this is, else, for a received
    // TCP message's source, a new descriptor of the listener's connection to
    // that sender. Null when there is none (a UDP address, or a TCP address
    // whose connection cannot be found). Any thread; a received source only on
    // its listener thread, during the handler.
    static std::shared_ptr<Connection> findConnection(lo_address address);

private:
    lo_address address = nullptr;
    std::shared_ptr<Connection> connection;
};

}  // namespace vyn::osc

#endif  // SRC_OSC_ADDRESS_H_
