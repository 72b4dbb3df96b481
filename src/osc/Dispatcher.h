#ifndef SRC_OSC_DISPATCHER_H_
#define SRC_OSC_DISPATCHER_H_

#include <lo/lo.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vyn::base {
class Archetypes;
}  // namespace vyn::base
namespace vyn::comp {
class Async;
class Compositor;
class FrameTimer;
class Offscreen;
}  // namespace vyn::comp
namespace vyn::infra {
class CrashReporter;
class Logger;
}  // namespace vyn::infra
namespace vyn::osc::commands {
class Command;
}  // namespace vyn::osc::commands

namespace vyn::osc {

class Address;
class BlobMessage;
class TcpListener;

// The server's control interface: OSC listeners for TCP and UDP on one port,
// each on its own liblo thread, and one handler that routes every "/vyn_"
// address to the command of that name. Commands answer over the transport
// the request came on, possibly later and from other threads (job workers,
// the sync watcher, the staging thread, the offscreen render thread, and the
// main thread for the quit reply at stop).
//
// The commands read the fields directly through their dispatcher pointer.
// The dispatcher must outlive every job that holds one of its commands;
// replies sent once destroy has run are dropped.
class Dispatcher {
public:
    static constexpr size_t kNumberOfCommands = 75;
    static constexpr std::string_view kPrefix = "/vyn_";

    Dispatcher(std::shared_ptr<infra::Logger> logger, std::shared_ptr<comp::Async> async,
               std::shared_ptr<base::Archetypes> archetypes, std::shared_ptr<comp::Compositor> compositor,
               std::shared_ptr<comp::Offscreen> offscreen, std::shared_ptr<comp::FrameTimer> frameTimer,
               std::function<void()> quitHandler, std::shared_ptr<infra::CrashReporter> crashReporter);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Opens both listeners on port (decimal text, 1 to 65535) and fills the
    // command table. False after an error line. Main thread, before run.
    bool create(const std::string& port, bool dumpOSC);
    // Starts the TCP, then the UDP listener thread. Main thread.
    bool run();
    // Answers a pending quit request, then stops and joins both listener
    // threads. Main thread, after the frame loop has ended.
    void stop();
    // Frees both listeners; from then on replies are dropped. Safe twice or
    // before create. Main thread.
    void destroy();

    // Keeps origin as the one sender to answer at stop (replacing an earlier
    // one), then calls the quit handler. Any thread that runs commands.
    void quit(std::shared_ptr<Address> origin);

    // Dispatches one message: dump, prefix test, lookup, command. address is
    // the sender. Any thread that runs commands.
    void processMessage(const char* path, int32_t argc, lo_arg** argv, const char* types, lo_address address);

    // Runs a completion message as if origin had sent it. Any thread.
    void processMessageFrom(lo_address origin, const std::shared_ptr<BlobMessage>& blobMessage);

    // Sends message under path to address over the address's transport and
    // frees the message, also when it cannot be sent. TCP replies go out on
    // the sender's own connection, whole and in order, never blocking: what
    // the client does not take at once waits in the connection's queue.
    // Any thread, also after destroy (the reply is then dropped).
    void respond(lo_address address, const char* path, lo_message message);

    // The number of a command name (the address after the prefix), 0 for a
    // name that is not a command. Exact match, case included; constant time.
    static int commandNumber(std::string_view name);

    // The shared owners below are kept for the commands, which reach the rest
    // of the server through them; main and the job runner hold them too.
    std::shared_ptr<infra::Logger> logger;
    std::shared_ptr<comp::Async> async;
    std::shared_ptr<base::Archetypes> archetypes;
    std::shared_ptr<comp::Compositor> compositor;
    std::shared_ptr<comp::Offscreen> offscreen;  // empty when frames render directly into the window
    std::shared_ptr<comp::FrameTimer> frameTimer;
    std::function<void()> quitHandler;
    std::shared_ptr<infra::CrashReporter> crashReporter;  // empty when crash reporting is off
    // Indexed by command number; slot 0 and the numbers without a name stay
    // empty. Filled by create before the listener threads start, then fixed.
    std::array<std::unique_ptr<commands::Command>, kNumberOfCommands> commands;
    std::unique_ptr<TcpListener> tcpListener;  // null until create, and once destroyed
    lo_server_thread udpThread = nullptr;
    lo_server udpServer = nullptr;  // null once destroy has begun: UDP replies are dropped
    std::shared_ptr<Address> quitOrigin;  // sender of the last quit request
    std::atomic<bool> dumpOSC{false};

private:
    // Installs a new command of class C in the slot of name.
    template <typename C>
    void install(std::string_view name);

    void sendTcp(lo_address address, const char* path, lo_message message);

    // Quit requests on both listeners and stop on the main thread; the last
    // store wins.
    std::mutex quitOriginLock;  // guards quitOrigin
    // False once destroy has begun: late TCP replies are dropped quietly.
    std::atomic<bool> tcpOpen{false};
    // liblo's send resolves and updates the destination address; destroy
    // takes it to null udpServer.
    std::mutex udpSendLock;  // guards udpServer against destroy, and liblo's UDP send
};

// liblo's method handler for every message on the UDP listener; user data is
// the dispatcher. Returns 0: the message is handled. UDP listener thread.
int loMethodHandler(const char* path, const char* types, lo_arg** argv, int argc, lo_message message, void* userData);

// The listeners' error handler (liblo's, and the TCP listener's, which
// reports in the same form); path and message may be null. Listener threads
// and the thread that creates a listener.
void loErrorHandler(int number, const char* message, const char* path);

}  // namespace vyn::osc

#endif  // SRC_OSC_DISPATCHER_H_
