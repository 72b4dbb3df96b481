#include "osc/Dispatcher.h"

#include "infra/ThreadSignalStack.h"
#include "osc/Address.h"
#include "osc/Arguments.h"
#include "osc/BlobMessage.h"
#include "osc/TcpConnection.h"
#include "osc/TcpFraming.h"
#include "osc/TcpListener.h"
#include "osc/commands/AdvanceFrame.h"
#include "osc/commands/Command.h"
#include "osc/commands/CreateCrashReport.h"
#include "osc/commands/DefFree.h"
#include "osc/commands/DefLoad.h"
#include "osc/commands/DefLoadDir.h"
#include "osc/commands/DefReceive.h"
#include "osc/commands/DumpOSC.h"
#include "osc/commands/Echo.h"
#include "osc/commands/ImageBufferAllocRead.h"
#include "osc/commands/ImageBufferQuery.h"
#include "osc/commands/LogAppend.h"
#include "osc/commands/LogCrashReports.h"
#include "osc/commands/LogLevel.h"
#include "osc/commands/NodeFree.h"
#include "osc/commands/NodeRun.h"
#include "osc/commands/NodeSet.h"
#include "osc/commands/Notify.h"
#include "osc/commands/Quit.h"
#include "osc/commands/ScreenShot.h"
#include "osc/commands/SleepFor.h"
#include "osc/commands/Status.h"
#include "osc/commands/Sync.h"
#include "osc/commands/UploadCrashReport.h"
#include "osc/commands/VynVersion.h"
#include "osc/commands/VynthNew.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyn::osc {
namespace {

struct CommandName {
    int number;
    std::string_view name;
};

constexpr std::array<CommandName, 25> kCommandNames = {{
    {1, "notify"},
    {2, "status"},
    {3, "quit"},
    {5, "d_recv"},
    {6, "d_load"},
    {7, "d_loadDir"},
    {8, "d_free"},
    {9, "s_new"},
    {11, "n_free"},
    {12, "n_run"},
    {15, "n_set"},
    {29, "ib_allocRead"},
    {39, "dumpOSC"},
    {47, "ib_query"},
    {52, "sync"},
    {58, "logLevel"},
    {64, "version"},
    {67, "nrt_screenShot"},
    {68, "nrt_advanceFrame"},
    {69, "echo"},
    {70, "logAppend"},
    {71, "sleepFor"},
    {72, "createCrashReport"},
    {73, "logCrashReports"},
    {74, "uploadCrashReport"},
}};

constexpr size_t kShortestName = 4;
constexpr size_t kLongestName = 17;

// liblo reads a port text with getaddrinfo and takes the number modulo
// 65536, so only plain decimal numbers of a real port are let through.
bool isPortNumber(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > 65535) {
            return false;
        }
    }
    return value >= 1;
}

const char* orNone(const char* text) {
    return text != nullptr ? text : "(none)";
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<infra::Logger> logger, std::shared_ptr<comp::Async> async,
                       std::shared_ptr<base::Archetypes> archetypes, std::shared_ptr<comp::Compositor> compositor,
                       std::shared_ptr<comp::Offscreen> offscreen, std::shared_ptr<comp::FrameTimer> frameTimer,
                       std::function<void()> quitHandler, std::shared_ptr<infra::CrashReporter> crashReporter)
    : logger(std::move(logger)),
      async(std::move(async)),
      archetypes(std::move(archetypes)),
      compositor(std::move(compositor)),
      offscreen(std::move(offscreen)),
      frameTimer(std::move(frameTimer)),
      quitHandler(std::move(quitHandler)),
      crashReporter(std::move(crashReporter)) {}

Dispatcher::~Dispatcher() {
    destroy();
    {
        std::lock_guard<std::mutex> guard(quitOriginLock);
        quitOrigin.reset();
    }
    for (auto& command : commands) {
        command.reset();
    }
}

int Dispatcher::commandNumber(std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) {
        return 0;
    }
    static const std::unordered_map<std::string_view, int> numbers = [] {
        std::unordered_map<std::string_view, int> table;
        for (const CommandName& command : kCommandNames) {
            table.emplace(command.name, command.number);
        }
        return table;
    }();
    auto found = numbers.find(name);
    return found != numbers.end() ? found->second : 0;
}

template <typename C>
void Dispatcher::install(std::string_view name) {
    int number = commandNumber(name);
    assert(number > 0 && "install takes a name of the command table");
    commands[number] = std::make_unique<C>(this);
}

bool Dispatcher::create(const std::string& port, bool dump) {
    assert(!tcpListener && udpThread == nullptr && "Dispatcher::create called twice");
    dumpOSC = dump;

    if (!isPortNumber(port)) {
        spdlog::error("Dispatcher failed to create: port {} is not a number from 1 to 65535.", port);
        return false;
    }

    tcpListener = std::make_unique<TcpListener>(
        [this](const char* path, int32_t argc, lo_arg** argv, const char* types, lo_address source) {
            processMessage(path, argc, argv, types, source);
        },
        loErrorHandler);
    if (!tcpListener->create(static_cast<uint16_t>(std::stoi(port)))) {
        tcpListener.reset();
        spdlog::error("Unable to create OSC listener on TCP port {}", port);
        return false;
    }
    tcpOpen = true;

    udpThread = lo_server_thread_new_with_proto(port.c_str(), LO_UDP, loErrorHandler);
    if (udpThread == nullptr) {
        spdlog::error("Unable to create OSC listener on UDP port {}", port);
        return false;
    }
    udpServer = lo_server_thread_get_server(udpThread);

    // liblo would hold every bundle stamped for a later time in memory until
    // then, so any client could grow the server without bound (or time a quit
    // for later): bundled messages are dispatched on arrival instead, as the
    // TCP listener does.
    lo_server_enable_queue(udpServer, 0, 1);

    // No path and no type string: the handler sees every message.
    lo_server_thread_add_method(udpThread, nullptr, nullptr, loMethodHandler, this);

    // The command table: one line per command class, in this order: Notify,
    // Status, Quit, DumpOSC, Sync, LogLevel, VynVersion, DefReceive, DefLoad,
    // DefLoadDir, DefFree, NodeFree, NodeRun, NodeSet, VynthNew,
    // ImageBufferAllocRead, ImageBufferQuery, ScreenShot, AdvanceFrame, Echo,
    // LogAppend, SleepFor, CreateCrashReport, LogCrashReports,
    // UploadCrashReport. Names without a class yet answer as unsupported.
    install<commands::Notify>("notify");
    install<commands::Status>("status");
    install<commands::Quit>("quit");
    install<commands::DumpOSC>("dumpOSC");
    install<commands::Sync>("sync");
    install<commands::LogLevel>("logLevel");
    install<commands::VynVersion>("version");
    install<commands::DefReceive>("d_recv");
    install<commands::DefLoad>("d_load");
    install<commands::DefLoadDir>("d_loadDir");
    install<commands::DefFree>("d_free");
    install<commands::NodeFree>("n_free");
    install<commands::NodeRun>("n_run");
    install<commands::NodeSet>("n_set");
    install<commands::VynthNew>("s_new");
    install<commands::ImageBufferAllocRead>("ib_allocRead");
    install<commands::ImageBufferQuery>("ib_query");
    install<commands::ScreenShot>("nrt_screenShot");
    install<commands::AdvanceFrame>("nrt_advanceFrame");
    install<commands::Echo>("echo");
    install<commands::LogAppend>("logAppend");
    install<commands::SleepFor>("sleepFor");
    install<commands::CreateCrashReport>("createCrashReport");
    install<commands::LogCrashReports>("logCrashReports");
    install<commands::UploadCrashReport>("uploadCrashReport");

    return true;
}

bool Dispatcher::run() {
    if (!tcpListener || !tcpListener->run()) {
        spdlog::error("Failed to start OSC dispatcher TCP thread.");
        return false;
    }
    if (udpThread == nullptr || lo_server_thread_start(udpThread) < 0) {
        spdlog::error("Failed to start OSC dispatcher UDP thread.");
        return false;
    }
    return true;
}

void Dispatcher::stop() {
    // Taken, not copied, so that a second stop does not answer again.
    std::shared_ptr<Address> origin;
    {
        std::lock_guard<std::mutex> guard(quitOriginLock);
        origin = std::move(quitOrigin);
    }
    if (origin) {
        respond(origin->get(), "/vyn_done", lo_message_new());
    }
    // Joins the thread once the clients have taken the replies still queued
    // (the quit reply among them), or a short while has passed.
    if (tcpListener) {
        tcpListener->stop();
    }
    if (udpThread != nullptr && lo_server_thread_stop(udpThread) < 0) {
        spdlog::error("Failed to stop OSC dispatcher UDP thread.");
    }
}

void Dispatcher::destroy() {
    // The TCP listener closes its connections, so that every later TCP reply
    // is dropped. The UDP server pointer is nulled under its send lock, so a
    // reply in flight finishes first and every later reply is dropped; the
    // thread is freed outside the lock, since freeing joins a listener thread
    // that may itself be replying.
    tcpOpen = false;
    if (tcpListener) {
        tcpListener->destroy();
        tcpListener.reset();
    }
    lo_server_thread udp = nullptr;
    {
        std::lock_guard<std::mutex> guard(udpSendLock);
        udpServer = nullptr;
        udp = std::exchange(udpThread, nullptr);
    }
    if (udp != nullptr) {
        lo_server_thread_free(udp);
    }
}

void Dispatcher::quit(std::shared_ptr<Address> origin) {
    {
        std::lock_guard<std::mutex> guard(quitOriginLock);
        quitOrigin = std::move(origin);
    }
    if (quitHandler) {
        quitHandler();
    }
}

void Dispatcher::processMessage(const char* path, int32_t argc, lo_arg** argv, const char* types,
                                lo_address address) {
    assert(path != nullptr && types != nullptr);
    // Dumped before any check, so that rejected messages show too.
    if (dumpOSC.load()) {
        std::string line = fmt::format("OSC: [ {}", path);
        auto out = std::back_inserter(line);
        for (int32_t i = 0; i < argc && types[i] != '\0'; ++i) {
            switch (types[i]) {
                case 'i':
                    fmt::format_to(out, ", {}", argumentInt(argv[i]));
                    break;
                case 'f':
                    fmt::format_to(out, ", {}", argumentFloat(argv[i]));
                    break;
                case 's':
                    fmt::format_to(out, ", {}", argumentString(argv[i]));
                    break;
                case 'b':
                    fmt::format_to(out, ", <binary blob>");
                    break;
                default:
                    fmt::format_to(out, ", <unrecognized type {}>", types[i]);
                    break;
            }
        }
        line += " ]";
        spdlog::info("{}", line);
    }

    std::string_view addressPath(path);
    if (addressPath.substr(0, kPrefix.size()) != kPrefix) {
        spdlog::error("OSC command {} does not have {} prefix, is not a ruzorodu command.", path, kPrefix);
        return;
    }
    int number = commandNumber(addressPath.substr(kPrefix.size()));
    commands::Command* command = commands[number].get();
    if (command == nullptr) {
        spdlog::error("Received unsupported OSC command {}, number: {}", path, number);
        return;
    }
    command->processMessage(argc, argv, types, address);
}

void Dispatcher::processMessageFrom(lo_address origin, const std::shared_ptr<BlobMessage>& blobMessage) {
    lo_message message = blobMessage ? blobMessage->message() : nullptr;
    if (message == nullptr) {
        spdlog::error("Dispatcher got a completion message that holds no OSC message.");
        return;
    }
    processMessage(blobMessage->data(), lo_message_get_argc(message), lo_message_get_argv(message),
                   lo_message_get_types(message), origin);
}

void Dispatcher::respond(lo_address address, const char* path, lo_message message) {
    if (message == nullptr) {
        return;
    }
    if (address == nullptr) {
        spdlog::warn("OSC reply {} dropped: no address to send it to.", path);
    } else if (lo_address_get_protocol(address) == LO_TCP) {
        sendTcp(address, path, message);
    } else {
        std::lock_guard<std::mutex> guard(udpSendLock);
        if (udpServer == nullptr) {
            spdlog::debug("OSC reply {} dropped: the listeners are gone.", path);
        } else if (lo_send_message_from(address, udpServer, path, message) < 0) {
            spdlog::warn("OSC reply {} to {}:{} failed: {}", path, orNone(lo_address_get_hostname(address)),
                         orNone(lo_address_get_port(address)), orNone(lo_address_errstr(address)));
        }
    }
    lo_message_free(message);
}

void Dispatcher::sendTcp(lo_address address, const char* path, lo_message message) {
    // The reply is serialised here and framed by its connection, the way its
    // client frames; written whole there, replies from other threads cannot
    // split it. The room reserved lets a length go in front in place.
    size_t length = lo_message_length(message, path);
    std::vector<uint8_t> serialised;
    serialised.reserve(TcpFraming::kLengthSize + length);
    serialised.resize(length);
    size_t written = length;
    if (lo_message_serialise(message, path, serialised.data(), &written) == nullptr || written != length) {
        spdlog::warn("OSC reply {} could not be serialised.", path);
        return;
    }

    if (!tcpOpen) {
        spdlog::debug("OSC reply {} dropped: the listeners are gone.", path);
        return;
    }
    std::shared_ptr<TcpConnection> connection = Address::findConnection(address);
    int error = connection ? connection->send(std::move(serialised)) : ENOTCONN;
    if (error == ENOTCONN) {
        spdlog::warn("OSC reply {} to {}:{} dropped: the sender's TCP connection is gone.", path,
                     orNone(lo_address_get_hostname(address)), orNone(lo_address_get_port(address)));
    } else if (error != 0 && error != ENOBUFS) {
        // ENOBUFS: the connection has said why it was shut down.
        spdlog::warn("OSC reply {} to {}:{} failed: {}", path, orNone(lo_address_get_hostname(address)),
                     orNone(lo_address_get_port(address)), std::system_category().message(error));
    }
}

int loMethodHandler(const char* path, const char* types, lo_arg** argv, int argc, lo_message message,
                    void* userData) {
    // liblo starts the UDP listener thread and offers no hook at its start:
    // the stack is given on its first message (later calls only test a flag).
    infra::ThreadSignalStack::install();
    auto* dispatcher = static_cast<Dispatcher*>(userData);
    dispatcher->processMessage(path, argc, argv, types, lo_message_get_source(message));
    return 0;
}

void loErrorHandler(int number, const char* message, const char* path) {
    spdlog::error("lo error number: {}, message: {}, path: {}", number, orNone(message), orNone(path));
}

}  // namespace vyn::osc
