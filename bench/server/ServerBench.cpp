// End-to-end figures of the real server binary over real sockets on
// 127.0.0.1, headless in snapshot mode at 800x600 (--createWindow=false
// --frameRate=0) on the repository's quark root:
// - "/vyn_status" round trips per second over UDP and TCP, 1 and 8 clients;
// - the same round trip against a bare liblo server in this process that
//   answers from its handler: the difference is what the dispatcher and the
//   status command add to liblo's own receive and reply;
// - "/vyn_d_recv" of the bundled "plasma" text to its "/vyn_done", and 8 of
//   it under other names sent back to back, to the last "/vyn_done";
// - "/vyn_nrt_advanceFrame" to its "/vyn_done" with 1, 10 and 100 running
//   Vynths, and with a "/vyn_nrt_screenShot" in the same frame;
// - start-up to the first status reply, and peak memory (VmHWM) with 100
//   running Vynths.
//
// Usage: server_bench SERVER QUARK_ROOT. Prints one row per figure,
// tab-separated: name, median, low, high, unit, runs (low and high: the
// smallest and largest run). Our own client (plain sockets, messages made and
// read by liblo), so that nothing but the server is measured.

#include <lo/lo.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Every figure is gathered over kRuns runs, each run adding one rate, median or reading to a
// vector that print turns into a row. main first starts and stops a server per run for start-up
// time and peak memory, then keeps one server for round trips, definition loads and snapshots.
// Server owns the process and its port, while Client exchanges OSC messages with that port over a
// plain socket. The order is fixed: awaitStatus shows that the server answers, awaitDefinitions
// that its definitions have settled, and only then can cue create plasma nodes. Most missing
// replies end the program through fail.
extern char** environ;

namespace {

// The last column of a row shows this number of runs. Being odd, it makes the printed median a run
// that really happened (the third smallest of five), not an interpolated value.
constexpr int kRuns = 5;
using Clock = std::chrono::steady_clock;

// Seconds as a double; callers multiply by 1e3 or 1e6 for ms or us. The clock is steady, so a
// change of the system time cannot distort a figure.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy to sort, so the caller's vector keeps its order. q runs from 0 to 1.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    // Interpolates between the two nearest ranks: for 10, 20, 30, 40 and q = 0.5 the position is
    // 1.5, below is 1, above is 2, and the result is 20 + 10 * 0.5 = 25.
    const double position = q * static_cast<double>(values.size() - 1);
    const size_t below = static_cast<size_t>(position);
    // At q = 1, or with a single value, below is already the last index; the limit keeps above
    // inside the vector.
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

void print(const std::string& name, const std::vector<double>& values, const std::string& unit) {
    // On an empty vector both iterators equal end(), hence the empty() checks before they are
    // dereferenced below.
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("%s\t%.6g\t%.6g\t%.6g\t%s\t%zu\n", name.c_str(), quantile(values, 0.5), values.empty() ? 0.0 : *low,
                values.empty() ? 0.0 : *high, unit.c_str(), values.size());
    // When stdout is a pipe or a file it is block-buffered; flushing makes each row visible as
    // soon as its figure is done.
    std::fflush(stdout);
}

// Being noreturn lets awaitStatus end in this call without returning a value. It may also be
// called from a client thread and still ends the whole process.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "server_bench: %s\n", what.c_str());
    std::exit(1);
}

// Port and address are stored in network byte order. Port 0 makes a later bind pick a free port.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds to port 0, asks the kernel which number it chose, and closes the socket so that the server
// can bind that number itself.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    socklen_t length = sizeof(any);
    getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    close(fd);
    return ntohs(any.sin_port);
}

// One OSC peer: a UDP socket, or a TCP connection framed by a 4-byte
// big-endian length. Replies come back to the same socket.
class Client {
public:
    // Owns message and frees it on destruction. Pass it by reference: a copy would hold the same
    // pointer and free it a second time.
    struct Reply {
        std::string path;
        lo_message message = nullptr;
        ~Reply() {
            if (message) {
                lo_message_free(message);
            }
        }
    };

    // Makes no socket yet; open() must succeed before send or receive. Until then fd is -1 and the
    // destructor has nothing to close.
    Client(bool tcp, int port) : tcp(tcp), port(port) {}
    ~Client() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // A copy would close the same descriptor twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // UDP stays unconnected, so open succeeds even when no server is listening yet, which
    // awaitStatus relies on. TCP needs a listening server at this point.
    bool open() {
        fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in local = loopback(0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            return false;
        }
        if (tcp) {
            sockaddr_in server = loopback(port);
            return connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0;
        }
        return true;
    }

    // Sends and frees message.
    bool send(const char* path, lo_message message) {
        size_t size = 0;
        // With no target buffer given, liblo allocates one of the right size, which is freed
        // below. The message itself is no longer needed after this, whether or not the send
        // succeeds.
        void* data = lo_message_serialise(message, path, nullptr, &size);
        lo_message_free(message);
        bool sent = false;
        if (tcp) {
            // Length and payload go out in one call. The length counts the payload only:
            // "/vyn_status" without arguments serialises to 16 bytes (12 for the path, 4 for the
            // type tags), so the frame has 20 bytes and starts with 0, 0, 0, 16.
            std::vector<uint8_t> frame(4 + size);
            const uint32_t length = htonl(static_cast<uint32_t>(size));
            std::memcpy(frame.data(), &length, 4);
            std::memcpy(frame.data() + 4, data, size);
            // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of
            // SIGPIPE. A partial send counts as a failure.
            sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
        } else {
            sockaddr_in server = loopback(port);
            sent = sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&server), sizeof(server)) ==
                   static_cast<ssize_t>(size);
        }
        std::free(data);
        return sent;
    }

    bool send(const char* path) { return send(path, lo_message_new()); }

    // The next reply within timeoutMs; false when none came.
    bool receive(Reply& reply, int timeoutMs = 30000) {
        // One Reply can serve many calls, since the message of the previous one is freed here.
        // Pointers into its arguments are invalid from then on.
        if (reply.message) {
            lo_message_free(reply.message);
            reply.message = nullptr;
        }
        // A fixed deadline, so that a TCP reply arriving in several pieces does not restart the
        // timeout with each piece.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            // Looks at buffered bytes before the socket: one recv may have delivered several
            // frames, and waiting in poll for data that is already here could time out.
            if (tcp && stream.size() >= 4) {
                uint32_t length = 0;
                std::memcpy(&length, stream.data(), 4);
                length = ntohl(length);
                // With a length of 16 the frame is complete at 20 buffered bytes; with fewer,
                // control falls through to poll and recv and comes back here.
                if (stream.size() >= 4 + length) {
                    // Parsing comes before the erase, which moves the following bytes to the front
                    // and so overwrites this frame.
                    const bool parsed = parse(stream.data() + 4, length, reply);
                    stream.erase(stream.begin(), stream.begin() + 4 + length);
                    return parsed;
                }
            }
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd readable = {fd, POLLIN, 0};
            // A negative timeout would make poll wait without limit, so an expired deadline is
            // caught first. With left at 0, poll still picks up data that has already arrived.
            if (left < 0 || poll(&readable, 1, left) <= 0) {
                return false;
            }
            // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not
            // cut off.
            uint8_t buffer[65536];
            const ssize_t size = recv(fd, buffer, sizeof(buffer), 0);
            // Zero means that the TCP peer has closed the connection.
            if (size <= 0) {
                return false;
            }
            // A datagram is one whole message and needs no framing; TCP bytes are appended to
            // stream and examined on the next pass.
            if (!tcp) {
                return parse(buffer, static_cast<size_t>(size), reply);
            }
            stream.insert(stream.end(), buffer, buffer + size);
        }
    }

    // Receives until a reply with path arrives.
    bool await(const std::string& path, Reply& reply, int timeoutMs = 30000) {
        // Replies with other paths are dropped, so replies with different paths must be awaited in
        // the order they arrive. The timeout applies to each receive, so unrelated replies can
        // lengthen the total wait. A closed connection or an unreadable message ends it too.
        while (receive(reply, timeoutMs)) {
            if (reply.path == path) {
                return true;
            }
        }
        return false;
    }

private:
    static bool parse(const uint8_t* data, size_t size, Reply& reply) {
        // An OSC message begins with its NUL-terminated path; strnlen keeps the search within size
        // if the NUL is missing.
        reply.path.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
        int result = 0;
        reply.message = lo_message_deserialise(const_cast<uint8_t*>(data), size, &result);
        return reply.message != nullptr;
    }

    bool tcp;
    int port;
    int fd = -1;
    // TCP bytes received but not yet returned. It starts at a frame's length field, because frames
    // are removed only as a whole.
    std::vector<uint8_t> stream;
};

// The caller owns the result and normally hands it to Client::send, which frees it.
lo_message strings(std::initializer_list<const char*> texts) {
    lo_message message = lo_message_new();
    for (const char* text : texts) {
        lo_message_add_string(message, text);
    }
    return message;
}

// The server process, stopped by its PID.
class Server {
public:
    Server(std::string program, std::string quarkRoot) : program(std::move(program)), root(std::move(quarkRoot)) {}
    // Leaving the scope ends the process, so in main's first loop one server is gone before the
    // next starts.
    ~Server() { stop(); }

    void start() {
        port = freePort();
        const std::string portArgument = "--portNumber=" + std::to_string(port);
        const std::string rootArgument = "--quarkDir=" + root;
        // Points into program and the two local strings, which must stay alive until posix_spawn
        // returns. The null pointer ends the list.
        std::vector<const char*> argv = {program.c_str(), "--createWindow=false", "--frameRate=0",
                                         "--crashReporting=false", portArgument.c_str(), rootArgument.c_str(),
                                         nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server's own output would otherwise mix with the result rows on stdout.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Taken before the spawn, so that creating the process counts as start-up time.
        started = Clock::now();
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
            fail("cannot start " + program);
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    // Seconds from the spawn to the first status reply over UDP.
    double awaitStatus() {
        // UDP because requests can be sent before the server listens: those are lost and simply
        // repeated.
        Client client(false, port);
        client.open();
        Client::Reply reply;
        while (since(started) < 30.0) {
            client.send("/vyn_status");
            // The short wait sets the resolution, about 2 ms. A reply that takes longer is not
            // lost: it stays in the socket and is picked up in a later round.
            if (client.receive(reply, 2) && reply.path == "/vyn_status.reply") {
                return since(started);
            }
        }
        fail("no status reply from the server");
    }

    // Waits until the number of VynthDefs has stopped growing (the bundled
    // definitions are loaded at start-up in the background).
    void awaitDefinitions() {
        Client client(false, port);
        client.open();
        Client::Reply reply;
        int last = -1;
        int stable = 0;
        while (stable < 5) {
            client.send("/vyn_status");
            if (!client.await("/vyn_status.reply", reply)) {
                fail("no status reply");
            }
            // Argument 2 of the status reply is the definition count.
            const int defs = lo_message_get_argv(reply.message)[2]->i;
            // Five repeats in a row are needed, and zero does not count as settled. Readings of 0,
            // 3, 7, 7, 7, 7, 7, 7 give stable 0, 0, 0, 1, 2, 3, 4, 5, so the loop ends at the
            // sixth 7, roughly half a second after the first.
            stable = defs > 0 && defs == last ? stable + 1 : 0;
            last = defs;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Peak resident memory so far, in MiB.
    double peakMemory() const {
        // Has to be read while the server runs, since its /proc entry disappears with it.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                // Skips the six characters of "VmHWM:"; strtod passes over the blanks and stops at
                // the unit. The kernel reports kB, so 204800 becomes 200 MiB.
                return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
            }
        }
        return 0.0;
    }

    // "/vyn_quit", then waits for the exit; SIGKILL after 20 seconds.
    void stop() {
        // Makes the call harmless for a server that was not started or is already stopped.
        if (pid <= 0) {
            return;
        }
        Client client(false, port);
        client.open();
        client.send("/vyn_quit");
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            // WNOHANG returns 0 while the process is still running, so each pass only looks and
            // then sleeps: 2000 passes of 10 ms make the 20 seconds.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        // Reaps the killed process. Setting pid to -1 then keeps a later stop from signalling a
        // number the system may have reused.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // Chosen anew by start(); clients read it, so they are made after that call.
    int port = 0;

private:
    std::string program;
    std::string root;
    pid_t pid = -1;
    Clock::time_point started;
};

// Round trips per second of path with clients concurrent clients, each
// sending its next request when its reply has come, for a second.
double roundTrips(bool tcp, int port, int clients, const char* path, const char* replyPath) {
    // go holds all clients back until the timing starts, and done ends their loops. Both are
    // atomic because this thread writes them while the clients read them.
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    // Each thread writes only its own element and the sum is taken after the joins, so no lock is
    // needed.
    std::vector<long> counts(static_cast<size_t>(clients), 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Client client(tcp, port);
            if (!client.open()) {
                fail("client cannot connect");
            }
            Client::Reply reply;
            while (!go) {
                std::this_thread::yield();
            }
            // done is checked between trips only, so a request already under way is still answered
            // and counted.
            while (!done) {
                client.send(path);
                if (!client.await(replyPath, reply, 5000)) {
                    fail(std::string("no reply to ") + path);
                }
                ++counts[static_cast<size_t>(c)];
            }
        });
    }
    // Connections first, then the timed second.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    done = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // Measured after the joins so that those last trips are covered by the time as well: 8000
    // trips in 1.25 s give 6400 per second, not 8000.
    const double seconds = since(start);
    long total = 0;
    for (long count : counts) {
        total += count;
    }
    return static_cast<double>(total) / seconds;
}

// The user data is the liblo server itself, so that the answer leaves from the socket that
// received the ping. Returning 0 tells liblo that the message is handled.
int pingHandler(const char*, const char*, lo_arg**, int, lo_message message, void* server) {
    lo_send_message_from(lo_message_get_source(message), static_cast<lo_server>(server), "/pong", lo_message_new());
    return 0;
}

void statusRoundTrips(Server& server) {
    for (bool tcp : {false, true}) {
        for (int clients : {1, 8}) {
            std::vector<double> rates;
            for (int run = 0; run < kRuns; ++run) {
                rates.push_back(roundTrips(tcp, server.port, clients, "/vyn_status", "/vyn_status.reply"));
            }
            print(std::string("/vyn_status round trips, ") + (tcp ? "TCP, " : "UDP, ") + std::to_string(clients) +
                      (clients == 1 ? " client" : " clients"),
                  rates, "1/s");
        }
    }

    // The same single-client UDP round trip against liblo alone, compared by
    // the median round-trip time: blocks of both alternate, so that both see
    // the same machine load.
    const int port = freePort();
    lo_server_thread echo = lo_server_thread_new_with_proto(std::to_string(port).c_str(), LO_UDP, nullptr);
    // The null type string accepts any arguments.
    lo_server_thread_add_method(echo, "/ping", nullptr, pingHandler, lo_server_thread_get_server(echo));
    lo_server_thread_start(echo);
    // Both sockets are opened once, outside the timed section, and reused for every trip.
    Client bareClient(false, port);
    Client serverClient(false, server.port);
    if (!bareClient.open() || !serverClient.open()) {
        fail("client cannot open");
    }
    auto roundTrip = [](Client& client, const char* path, const char* replyPath) {
        Client::Reply reply;
        const auto start = Clock::now();
        client.send(path);
        if (!client.await(replyPath, reply, 5000)) {
            fail(std::string("no reply to ") + path);
        }
        return since(start) * 1e6;
    };
    std::vector<double> overhead;
    std::vector<double> bare;
    for (int run = 0; run < kRuns; ++run) {
        std::vector<double> liblo;
        std::vector<double> ours;
        // Each run collects 10 * 200 = 2000 trips per side.
        for (int block = 0; block < 10; ++block) {
            for (int i = 0; i < 200; ++i) {
                liblo.push_back(roundTrip(bareClient, "/ping", "/pong"));
            }
            for (int i = 0; i < 200; ++i) {
                ours.push_back(roundTrip(serverClient, "/vyn_status", "/vyn_status.reply"));
            }
        }
        bare.push_back(quantile(liblo, 0.5));
        // The difference is taken within a run, so that both medians saw the same load: 40 us
        // against 25 us records 15 us. The printed value is the median of these differences.
        overhead.push_back(quantile(ours, 0.5) - quantile(liblo, 0.5));
    }
    lo_server_thread_stop(echo);
    lo_server_thread_free(echo);
    print("bare liblo UDP round trip (reference), median", bare, "us");
    print("dispatch + status over liblo's receive and reply", overhead, "us");
}

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void definitionLoads(Server& server, const std::string& root) {
    const std::string plasma = readFile(root + "/vynthdefs/plasma.yaml");
    Client client(false, server.port);
    client.open();
    Client::Reply reply;
    std::vector<double> medians;
    std::vector<double> p99s;
    for (int run = 0; run < kRuns; ++run) {
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
            const auto start = Clock::now();
            client.send("/vyn_d_recv", strings({plasma.c_str()}));
            if (!client.await("/vyn_done", reply)) {
                fail("no reply to /vyn_d_recv");
            }
            times.push_back(since(start) * 1e3);
        }
        medians.push_back(quantile(times, 0.5));
        p99s.push_back(quantile(times, 0.99));
    }
    print("/vyn_d_recv plasma to /vyn_done, median", medians, "ms");
    print("/vyn_d_recv plasma to /vyn_done, p99", p99s, "ms");

    // Loads of different names sent back to back build side by side on the
    // workers: from the first send to the last "/vyn_done".
    constexpr int kLoads = 8;
    std::vector<std::string> texts;
    for (int i = 0; i < kLoads; ++i) {
        std::string text = plasma;
        const std::string name = "name: plasma";
        text.replace(text.find(name), name.size(), name + "Copy" + std::to_string(i));
        texts.push_back(std::move(text));
    }
    std::vector<double> batches;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        for (const std::string& text : texts) {
            client.send("/vyn_d_recv", strings({text.c_str()}));
        }
        for (int i = 0; i < kLoads; ++i) {
            if (!client.await("/vyn_done", reply)) {
                fail("no reply to a pipelined /vyn_d_recv");
            }
        }
        batches.push_back(since(start) * 1e3);
    }
    print("8 /vyn_d_recv of other names pipelined, to the last /vyn_done", batches, "ms");
}

// Builds a new message for each call, because Client::send frees the one it is given.
lo_message advance() {
    lo_message message = lo_message_new();
    lo_message_add_int32(message, 1);
    lo_message_add_int32(message, 30);
    return message;
}

// Cues exactly count plasma Vynths with node IDs 0 to count - 1.
void cue(Client& client, int count) {
    lo_message free = lo_message_new();
    // Clears whatever an earlier cue left behind, whatever its count. The bound must be at least
    // the largest count passed to cue, which is 100.
    for (int32_t id = 0; id < 100; ++id) {
        lo_message_add_int32(free, id);
    }
    client.send("/vyn_n_free", free);
    for (int32_t id = 0; id < count; ++id) {
        lo_message message = lo_message_new();
        lo_message_add_string(message, "plasma");
        lo_message_add_int32(message, id);
        lo_message_add_int32(message, 0);
        lo_message_add_int32(message, 0);
        client.send("/vyn_s_new", message);
    }
    // Commands on one socket run in order: once the status reply is back
    // every node exists.
    Client::Reply reply;
    client.send("/vyn_status");
    // Argument 0 of the status reply is the number of running Vynths. It is read only if a reply
    // came, thanks to the order of the two conditions.
    if (!client.await("/vyn_status.reply", reply) || lo_message_get_argv(reply.message)[0]->i != count) {
        fail("plasma Vynths not running");
    }
}

void snapshots(Server& server) {
    Client client(false, server.port);
    client.open();
    Client::Reply reply;
    for (int count : {1, 10, 100}) {
        cue(client, count);
        std::vector<double> medians;
        for (int run = 0; run < kRuns; ++run) {
            std::vector<double> times;
            // With 100 Vynths a run has only 6 frames; its median is then the mean of the third
            // and fourth fastest.
            for (int i = 0; i < (count == 100 ? 6 : 20); ++i) {
                const auto start = Clock::now();
                client.send("/vyn_nrt_advanceFrame", advance());
                if (!client.await("/vyn_done", reply)) {
                    fail("no reply to /vyn_nrt_advanceFrame");
                }
                times.push_back(since(start) * 1e3);
            }
            medians.push_back(quantile(times, 0.5));
        }
        const std::string vynths = std::to_string(count) + (count == 1 ? " Vynth" : " Vynths");
        print("snapshot advanceFrame to /vyn_done, " + vynths, medians, "ms");
    }

    // The loop above ended with 100 Vynths; the screenshot figure is for one.
    cue(client, 1);
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char directory[] = "/tmp/vyn_bench_XXXXXX";
    if (!mkdtemp(directory)) {
        fail("no temporary directory");
    }
    const std::string shot = std::string(directory) + "/shot.png";
    std::vector<double> medians;
    for (int run = 0; run < kRuns; ++run) {
        std::vector<double> times;
        for (int i = 0; i < 10; ++i) {
            const auto start = Clock::now();
            client.send("/vyn_nrt_screenShot", strings({shot.c_str()}));
            // The frame is advanced only after this reply, so that the screenshot request is in
            // place when the frame is drawn.
            if (!client.await("/vyn_nrt_screenShot.ready", reply)) {
                fail("no reply to /vyn_nrt_screenShot");
            }
            client.send("/vyn_nrt_advanceFrame", advance());
            // One "/vyn_done" for the frame, one for the written file.
            for (int done = 0; done < 2; ++done) {
                if (!client.await("/vyn_done", reply)) {
                    fail("no reply to the screenshot frame");
                }
            }
            times.push_back(since(start) * 1e3);
        }
        medians.push_back(quantile(times, 0.5));
    }
    // rmdir removes only an empty directory, so the picture goes first.
    std::remove(shot.c_str());
    rmdir(directory);
    print("screenShot + advanceFrame to both /vyn_done, 1 Vynth (PNG)", medians, "ms");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: server_bench SERVER QUARK_ROOT\n");
        return 2;
    }
    // Writing to a closed connection then returns an error instead of ending the benchmark. An
    // ignored signal stays ignored across exec, so the spawned servers inherit this.
    signal(SIGPIPE, SIG_IGN);
    const std::string program = argv[1];
    const std::string root = argv[2];

    std::vector<double> startups;
    std::vector<double> peaks;
    for (int run = 0; run < kRuns; ++run) {
        // A new process per run: start-up happens once per process, and VmHWM is a high-water mark
        // that would carry over from the previous run.
        Server server(program, root);
        server.start();
        startups.push_back(server.awaitStatus() * 1e3);
        server.awaitDefinitions();
        Client client(false, server.port);
        client.open();
        cue(client, 100);
        Client::Reply reply;
        // Renders frames with all 100 Vynths before the peak is read, so that it includes the
        // memory drawing needs.
        for (int i = 0; i < 3; ++i) {
            client.send("/vyn_nrt_advanceFrame", advance());
            client.await("/vyn_done", reply);
        }
        peaks.push_back(server.peakMemory());
    }
    print("start-up to first /vyn_status.reply", startups, "ms");
    print("peak memory (VmHWM), 100 Vynths", peaks, "MiB");

    // Shared by the remaining figures, so start-up and definition loading stay out of their times.
    Server server(program, root);
    server.start();
    server.awaitStatus();
    server.awaitDefinitions();
    statusRoundTrips(server);
    definitionLoads(server, root);
    snapshots(server);
    return 0;
}
