// What the dispatcher and a command add to liblo's own work per message, in
// process, so that the machine's socket wake-ups do not drown it:
// - BM_DispatchStatus: Dispatcher::processMessage of "/vyn_status" with the
//   server's status sources (logger, registry, compositor on a real device,
//   frame timer), including the reply's lo_send_message_from;
// - BM_BareStatusReply: only building and sending the same ten-argument
//   reply with liblo, which a bare liblo server answering from its handler
//   does too;
// - BM_DispatchUnsupported: an address that is no command (lookup and the
//   error line, logged into a null sink);
// - BM_TcpRead: what the TCP listener adds before dispatch, per message: a
//   read of 64 "/vyn_status" requests cut into packets (by length, or by
//   SLIP) and unpacked by liblo, handed to a handler that does nothing.
// The difference of the first two is the dispatch cost over liblo. Replies
// go to a UDP socket of this process that is never read (the kernel drops
// what does not fit).

#include "BenchGpu.h"

#include "base/Archetypes.h"
#include "comp/Compositor.h"
#include "comp/FrameTimer.h"
#include "infra/Logger.h"
#include "osc/Dispatcher.h"
#include "osc/PacketReader.h"
#include "osc/TcpFraming.h"
#include "vk/Device.h"
#include "vk/Framebuffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <lo/lo.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace vyn::osc {
namespace {

int freePort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    socklen_t length = sizeof(any);
    getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    close(fd);
    return ntohs(any.sin_port);
}

// One device, compositor and dispatcher (listeners open, threads not
// started: messages are dispatched by the benchmark thread) for the run.
struct Setup : bench::BenchGpu {
    std::unique_ptr<vk::Framebuffer> framebuffer;
    std::shared_ptr<comp::Compositor> compositor;
    std::unique_ptr<Dispatcher> dispatcher;
    int sink = -1;
    lo_address sender = nullptr;

    bool create() {
        bench::silenceLogging();
        if (!BenchGpu::create(/*preferLavapipe=*/false)) {
            return false;
        }
        framebuffer = std::make_unique<vk::Framebuffer>(device);
        if (!framebuffer->create(800, 600, 3)) {
            return false;
        }
        compositor = std::make_shared<comp::Compositor>(device, framebuffer->canvas());
        if (!compositor->create()) {
            return false;
        }
        dispatcher = std::make_unique<Dispatcher>(std::make_shared<infra::Logger>(), nullptr,
                                                  std::make_shared<base::Archetypes>(), compositor, nullptr,
                                                  std::make_shared<comp::FrameTimer>(0), [] {}, nullptr);
        if (!dispatcher->create(std::to_string(freePort()), false)) {
            return false;
        }
        sink = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(local);
        if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            getsockname(sink, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return false;
        }
        sender = lo_address_new_with_proto(LO_UDP, "127.0.0.1", std::to_string(ntohs(local.sin_port)).c_str());
        return sender != nullptr;
    }
};

Setup* setup() {
    return bench::sharedSetup<Setup>();
}

void BM_DispatchStatus(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("no Vulkan device or no dispatcher");
        return;
    }
    for (auto _ : state) {
        setup()->dispatcher->processMessage("/vyn_status", 0, nullptr, "", setup()->sender);
    }
}
BENCHMARK(BM_DispatchStatus)->Unit(benchmark::kMicrosecond);

void BM_BareStatusReply(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("no Vulkan device or no dispatcher");
        return;
    }
    lo_server server = lo_server_new_with_proto(std::to_string(freePort()).c_str(), LO_UDP, nullptr);
    for (auto _ : state) {
        lo_message reply = lo_message_new();
        for (int i = 0; i < 5; ++i) {
            lo_message_add_int32(reply, i);
        }
        lo_message_add_double(reply, 1.0);
        lo_message_add_double(reply, 2.0);
        lo_message_add_int32(reply, 0);
        lo_message_add_double(reply, 0.0);
        lo_message_add_int32(reply, 0);
        lo_send_message_from(setup()->sender, server, "/vyn_status.reply", reply);
        lo_message_free(reply);
    }
    lo_server_free(server);
}
BENCHMARK(BM_BareStatusReply)->Unit(benchmark::kMicrosecond);

void BM_DispatchUnsupported(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("no Vulkan device or no dispatcher");
        return;
    }
    for (auto _ : state) {
        setup()->dispatcher->processMessage("/vyn_nosuchcommand", 0, nullptr, "", setup()->sender);
    }
}
BENCHMARK(BM_DispatchUnsupported)->Unit(benchmark::kMicrosecond);

void BM_TcpRead(benchmark::State& state) {
    constexpr int kMessages = 64;
    const auto kind = static_cast<TcpFraming::Kind>(state.range(0));
    lo_message status = lo_message_new();
    size_t size = 0;
    void* serialised = lo_message_serialise(status, "/vyn_status", nullptr, &size);
    const std::vector<uint8_t> one(static_cast<uint8_t*>(serialised), static_cast<uint8_t*>(serialised) + size);
    std::free(serialised);
    lo_message_free(status);
    std::vector<uint8_t> read;
    for (int i = 0; i < kMessages; ++i) {
        std::vector<uint8_t> framed = TcpFraming::frame(kind, one);
        read.insert(read.end(), framed.begin(), framed.end());
    }
    lo_address source = lo_address_new_with_proto(LO_TCP, "127.0.0.1", "9");
    int64_t handled = 0;
    PacketReader reader([&handled](const char*, int32_t, lo_arg**, const char*, lo_address) { ++handled; }, nullptr);
    if (!reader.create()) {
        state.SkipWithError("no liblo server");
        return;
    }
    TcpFraming framing("127.0.0.1:9");
    std::vector<uint8_t> buffer = read;
    for (auto _ : state) {
        buffer = read;
        framing.feed(buffer.data(), buffer.size(), [&](uint8_t* packet, size_t packetSize) {
            reader.read(packet, packetSize, source);
            return true;
        });
    }
    state.SetItemsProcessed(handled);
    lo_address_free(source);
}
BENCHMARK(BM_TcpRead)
    ->Arg(static_cast<int>(TcpFraming::Kind::kLength))
    ->Arg(static_cast<int>(TcpFraming::Kind::kSlip))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vyn::osc
