#ifndef TESTS_OSC_DISPATCHERFIXTURE_H_
#define TESTS_OSC_DISPATCHERFIXTURE_H_

#include "infra/Logger.h"
#include "osc/Address.h"
#include "osc/Dispatcher.h"
#include "support/OscClient.h"
#include "support/StdoutCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vyn::osc {

// An in-process dispatcher on a free port of its own, with the server objects
// it would hand to commands left empty, a quit handler that counts, and the
// log read back from standard output.
class DispatcherFixture : public ::testing::Test {
protected:
    using Transport = test::OscClient::Transport;

    void SetUp() override {
        logger->initLogging(2);
        port = test::OscClient::freePort();
        ASSERT_GT(port, 0);
    }

    void TearDown() override {
        if (dispatcher) {
            dispatcher->stop();
            dispatcher->destroy();
        }
    }

    std::unique_ptr<Dispatcher> makeDispatcher() {
        return std::make_unique<Dispatcher>(logger, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            [this] { countQuit(); }, nullptr);
    }

    // Creates the dispatcher; install may put test commands into its table
    // before the listeners start.
    template <typename Install>
    void start(bool dump, Install install) {
        dispatcher = makeDispatcher();
        ASSERT_TRUE(dispatcher->create(std::to_string(port), dump));
        install(*dispatcher);
        ASSERT_TRUE(dispatcher->run());
    }
    void start(bool dump = false) {
        start(dump, [](Dispatcher&) {});
    }

    std::unique_ptr<test::OscClient> connect(Transport transport) {
        auto client = std::make_unique<test::OscClient>(transport);
        EXPECT_TRUE(client->connect(port));
        return client;
    }

    // Waits until the quit handler has run count times in all.
    bool waitForQuits(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(quitLock);
        return quitChanged.wait_for(lock, timeout, [&] { return quits >= count; });
    }
    int quitCount() {
        std::lock_guard<std::mutex> guard(quitLock);
        return quits;
    }

    // Waits until the log holds text.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string log() { return capture.text(); }

    // Expects that the client gets nothing (more) for a while.
    static void expectNoReply(test::OscClient& client,
                              std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
        std::optional<test::OscMessage> reply = client.receive(wait);
        EXPECT_FALSE(reply.has_value()) << "unexpected reply " << reply->path;
    }

    static void expectDone(test::OscClient& client) {
        std::optional<test::OscMessage> reply = client.receive();
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(reply->path, "/vyn_done");
        EXPECT_EQ(reply->types(), "");
    }

    test::StdoutCapture capture;
    std::shared_ptr<infra::Logger> logger = std::make_shared<infra::Logger>();
    int port = 0;
    std::unique_ptr<Dispatcher> dispatcher;

private:
    void countQuit() {
        std::lock_guard<std::mutex> guard(quitLock);
        ++quits;
        quitChanged.notify_all();
    }

    std::mutex quitLock;
    std::condition_variable quitChanged;
    int quits = 0;
};

}  // namespace vyn::osc

#endif  // TESTS_OSC_DISPATCHERFIXTURE_H_
