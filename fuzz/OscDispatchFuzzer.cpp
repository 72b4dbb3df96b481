// Any bytes as one TCP client's stream through the server's real command
// table: the first byte says how the rest is cut into reads and whether the
// sender is a TCP or a UDP client; the rest goes, read by read, through the
// TCP listener's framing (by length or by SLIP, as its first byte tells) and
// its packet reader (messages, or bundles of them) to the dispatcher, as the
// listener hands on every packet. A TCP sender's replies go through the
// address registry to a connection of its own whose other end is drained
// after every input, so the framing of replies and their queue are fed too.
//
// The server objects are wired once, as main wires them for an offscreen run
// in snapshot mode: a validated lavapipe device, a small offscreen renderer
// whose loop runs on a thread of its own, the compositor, the registry with
// the bundled VGens and VynthDefs, a job runner with two workers and a
// dispatcher whose listeners are open but not running (the fuzzer is the one
// thread that feeds it). UDP replies go to a local socket that is drained
// after every input. Each input waits until the job runner is idle again, so
// a fault shows under the input that caused it.
//
// The process runs in a scratch directory of its own, so that the screenshot
// and image commands only touch files there as long as inputs name relative
// paths (pass corpus and artifact paths as absolute ones). A Vulkan
// validation error aborts the run like a crash. The quit handler does
// nothing: the loop goes on.
//
// Left out: a sleepFor of more than zero seconds, which only makes a worker
// wait (up to an hour).

#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/Async.h"
#include "comp/Compositor.h"
#include "comp/Offscreen.h"
#include "infra/Logger.h"
#include "osc/Dispatcher.h"
#include "osc/Address.h"
#include "osc/PacketReader.h"
#include "osc/TcpConnection.h"
#include "osc/TcpFraming.h"
#include "vk/Device.h"
#include "vk/DeviceChooser.h"
#include "vk/Instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace vyn;

constexpr int kWidth = 32;
constexpr int kHeight = 24;

// Aborts on a Vulkan validation error, which the GPU tests count as a failure.
class ValidationAbortSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        std::string_view text(message.payload.data(), message.payload.size());
        if (message.level >= spdlog::level::err && text.substr(0, 7) == "Vulkan:") {
            std::fprintf(stderr, "validation error: %.*s\n", static_cast<int>(text.size()), text.data());
            std::abort();
        }
    }
    void flush_() override {}
};

struct Server {
    std::shared_ptr<infra::Logger> logger = std::make_shared<infra::Logger>();
    std::shared_ptr<vk::Instance> instance;
    std::shared_ptr<vk::Device> device;
    std::shared_ptr<comp::Offscreen> offscreen;
    std::shared_ptr<comp::Compositor> compositor;
    std::shared_ptr<base::Archetypes> archetypes;
    std::shared_ptr<comp::Async> async;
    std::unique_ptr<osc::Dispatcher> dispatcher;
    std::thread loop;
    int sink = -1;                 // UDP socket the replies go to
    lo_address replyTo = nullptr;  // its address, as a UDP sender
    int wakeFd = -1;               // stands for the TCP listener's, which is not running
    std::unique_ptr<osc::PacketReader> reader;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_osc_dispatch set-up failed: %s\n", what);
    std::exit(1);
}

// A UDP socket on a free local port, non-blocking; its port in port.
int openSink(int& port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    port = ntohs(address.sin_port);
    return fd;
}

// A port that nothing listens on now, for the dispatcher's listeners.
int freePort() {
    int port = 0;
    int fd = openSink(port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

void drain(int fd) {
    char buffer[65536];
    while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
}

// Waits until the job runner has been idle once after this call.
void waitForIdle(comp::Async& async) {
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto synced = std::make_shared<bool>(false);
    async.sync([state, synced] {
        std::lock_guard<std::mutex> guard(state->first);
        *synced = true;
        state->second.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->first);
    if (!state->second.wait_for(lock, std::chrono::seconds(60), [&] { return *synced; })) {
        fail("the job runner stayed busy for a minute");
    }
}

// The tag first: an argument typed T, F, N or I has no data to read.
bool isLongSleep(const char* path, int32_t argc, lo_arg** argv, const char* types) {
    if (std::strcmp(path, "/vyn_sleepFor") != 0 || argc < 1 || types[0] != 'i') {
        return false;
    }
    int32_t seconds = 0;
    std::memcpy(&seconds, argv[0], sizeof(seconds));
    return seconds > 0;
}

// Malformed packets are expected here: their reports are not findings.
void ignoreError(int, const char*, const char*) {}

void stopServer();

Server& server() {
    static Server* made = [] {
        auto* s = new Server;
        // The log goes nowhere (libFuzzer reports on standard error), but is
        // still formatted, so the logging of client text is exercised too.
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
            fail("no /dev/null");
        }
        close(null);
        s->logger->initLogging(0);
        spdlog::default_logger()->sinks().push_back(std::make_shared<ValidationAbortSink>());

        // Inputs name files relative to the working directory; give the
        // fuzzer its own (scripts/fuzz passes one through VYN_FUZZ_SCRATCH;
        // run by hand it takes a fresh one under the temporary directory).
        const char* given = std::getenv("VYN_FUZZ_SCRATCH");
        fs::path scratch = given != nullptr && given[0] != '\0'
                               ? fs::path(given)
                               : fs::temp_directory_path() / ("vyn_fuzz_osc_" + std::to_string(getpid()));
        std::error_code error;
        fs::create_directories(scratch, error);
        fs::current_path(scratch, error);
        if (error) {
            fail("no scratch directory");
        }

        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        s->instance = std::make_shared<vk::Instance>(true);
        if (!s->instance->create()) {
            fail("no Vulkan instance");
        }
        vk::DeviceChooser chooser(s->instance);
        chooser.enumerateAllDevices();
        const vk::DeviceInfo* lavapipe = nullptr;
        for (const vk::DeviceInfo& info : chooser.devices()) {
            if (info.name().rfind("llvmpipe", 0) == 0) {
                lavapipe = &info;
            }
        }
        if (lavapipe == nullptr) {
            fail("no llvmpipe device");
        }
        s->device = std::make_shared<vk::Device>(s->instance, *lavapipe);
        if (!s->device->create(false)) {
            fail("no device");
        }

        s->offscreen = std::make_shared<comp::Offscreen>(s->device, kWidth, kHeight, 0);
        if (!s->offscreen->create(3)) {
            fail("no offscreen renderer");
        }
        s->compositor = std::make_shared<comp::Compositor>(s->device, s->offscreen->canvas());
        if (!s->compositor->create()) {
            fail("no compositor");
        }

        s->archetypes = std::make_shared<base::Archetypes>();
        fs::path source(VYN_SOURCE_DIR);
        for (const auto& entry : fs::directory_iterator(source / "vgens")) {
            s->archetypes->loadAbstractVGensFromFile(entry.path().string());
        }
        for (const auto& entry : fs::directory_iterator(source / "vynthdefs")) {
            s->archetypes->loadFromFile(entry.path().string(), nullptr,
                                        [s](const std::shared_ptr<const base::AbstractVynthDef>& def) {
                                            return s->compositor->buildVynthDef(def);
                                        });
        }

        s->async = std::make_shared<comp::Async>(s->archetypes, s->compositor, s->device);
        s->async->run(2);

        s->dispatcher = std::make_unique<osc::Dispatcher>(s->logger, s->async, s->archetypes, s->compositor,
                                                          s->offscreen, s->offscreen->frameTimer(), [] {}, nullptr);
        if (!s->dispatcher->create(std::to_string(freePort()), false)) {
            fail("no dispatcher");
        }

        int sinkPort = 0;
        s->sink = openSink(sinkPort);
        if (s->sink < 0) {
            fail("no reply socket");
        }
        s->replyTo = lo_address_new_with_proto(LO_UDP, "127.0.0.1", std::to_string(sinkPort).c_str());
        s->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (s->wakeFd < 0) {
            fail("no eventfd");
        }
        Server* dispatching = s;
        s->reader = std::make_unique<osc::PacketReader>(
            [dispatching](const char* path, int32_t argc, lo_arg** argv, const char* types, lo_address source) {
                if (!isLongSleep(path, argc, argv, types)) {
                    dispatching->dispatcher->processMessage(path, argc, argv, types, source);
                }
            },
            ignoreError);
        if (!s->reader->create()) {
            fail("no packet reader");
        }

        Server* raw = s;
        s->loop = std::thread([raw] { raw->offscreen->runThreadMain(raw->compositor); });
        // libFuzzer ends with exit(): the server's threads must be gone before
        // the static objects of the Vulkan layer and driver (loaded above, so
        // destroyed after this handler) are.
        std::atexit(stopServer);
        return s;
    }();
    return *made;
}

// main's shutdown order: the loop, the listeners, the job runner, the
// compositor, the renderer. The device and instance stay for the process.
void stopServer() {
    Server& s = server();
    s.offscreen->stop();
    if (s.loop.joinable()) {
        s.loop.join();
    }
    s.dispatcher->stop();
    s.dispatcher->destroy();
    s.async->stop();
    s.compositor->destroy();
    s.offscreen->destroy();
    s.reader->destroy();
}

// A TCP client of its own for one input: a connected socket pair, one end
// as the connection the listener would have accepted, attached to the
// client's address, the other end drained as the client would read.
class TcpClient {
public:
    explicit TcpClient(int wakeFd) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
            fail("no socket pair");
        }
        peer = ends[1];
        connection = std::make_shared<osc::TcpConnection>(ends[0], wakeFd, "127.0.0.1:1");
        address = lo_address_new_with_proto(LO_TCP, "127.0.0.1", "1");
        osc::Address::attach(address, connection);
    }
    ~TcpClient() {
        drain();
        osc::Address::detach(address);
        lo_address_free(address);
        connection->close();
        close(peer);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Reads what has come and lets the connection write what it queued.
    void drain() {
        do {
            ::drain(peer);
        } while (connection->wantsToWrite() && connection->flush());
    }

    std::shared_ptr<osc::TcpConnection> connection;
    lo_address address = nullptr;

private:
    int peer = -1;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server& s = server();
    if (size == 0) {
        return 0;
    }
    // The first byte: its low six bits are the size of every read (0: one
    // read of all, as a whole packet arrives), its top bit makes the sender
    // a UDP client.
    const size_t readSize = (data[0] & 0x3f) == 0 ? size : (data[0] & 0x3f);
    const bool overUdp = (data[0] & 0x80) != 0;
    ++data;
    --size;
    TcpClient client(s.wakeFd);
    lo_address sender = overUdp ? s.replyTo : client.address;
    if (!overUdp) {
        client.connection->useFraming(osc::TcpFraming::kindOf(size > 0 ? data[0] : 0));
    }
    osc::TcpFraming framing("127.0.0.1:1");
    for (size_t at = 0; at < size;) {
        // Each read, and each packet, an exactly sized copy, so that the
        // sanitizer sees any read past it.
        const size_t length = std::min(readSize, size - at);
        std::unique_ptr<uint8_t[]> read(new uint8_t[length]);
        std::memcpy(read.get(), data + at, length);
        at += length;
        if (!framing.feed(read.get(), length, [&](uint8_t* packet, size_t packetSize) {
                std::unique_ptr<uint8_t[]> exact(new uint8_t[packetSize]);
                std::memcpy(exact.get(), packet, packetSize);
                s.reader->read(exact.get(), packetSize, sender);
                return !client.connection->isShutDown();
            })) {
            break;
        }
        client.drain();
    }
    waitForIdle(*s.async);
    client.drain();
    drain(s.sink);
    return 0;
}
