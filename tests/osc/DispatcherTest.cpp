#include "osc/Dispatcher.h"

#include "osc/Address.h"
#include "osc/Arguments.h"
#include "osc/BlobMessage.h"
#include "osc/commands/Command.h"
#include "osc/DispatcherFixture.h"
#include "support/SignalStack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vyn::osc {
namespace {

using test::OscClient;
using test::OscMessage;

// Hands a copy of every sender to the test, which answers it later from its
// own threads, as the job runner's completions do.
class KeepSender : public commands::Command {
public:
    KeepSender(Dispatcher* dispatcher, std::mutex& lock, std::condition_variable& changed,
               std::deque<std::shared_ptr<Address>>& senders)
        : Command(dispatcher), lock(lock), changed(changed), senders(senders) {}

    void processMessage(int32_t, lo_arg**, const char*, lo_address address) override {
        auto copy = std::make_shared<Address>(address);
        std::lock_guard<std::mutex> guard(lock);
        senders.push_back(std::move(copy));
        changed.notify_all();
    }

private:
    std::mutex& lock;
    std::condition_variable& changed;
    std::deque<std::shared_ptr<Address>>& senders;
};

// Notes whether the listener thread that runs it has an alternate signal
// stack, on which a crash of that thread could still be reported.
class RecordSignalStack : public commands::Command {
public:
    RecordSignalStack(Dispatcher* dispatcher, std::promise<bool>& hasStack)
        : Command(dispatcher), hasStack(hasStack) {}

    void processMessage(int32_t, lo_arg**, const char*, lo_address) override {
        hasStack.set_value(test::threadHasSignalStack());
    }

private:
    std::promise<bool>& hasStack;
};

// Like the definition loads: s argument, optional completion blob, work on
// another thread, then the completion message and "/vyn_done".
class LoadLike : public commands::Command {
public:
    LoadLike(Dispatcher* dispatcher, std::mutex& workersLock, std::vector<std::thread>& workers)
        : Command(dispatcher), workersLock(workersLock), workers(workers) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address address) override {
        std::shared_ptr<BlobMessage> blobMessage;
        if (argc >= 2 && types[1] == 'b') {
            blobMessage = std::make_shared<BlobMessage>();
            if (!blobMessage->extract(argumentBlob(argv[1]))) {
                dispatcher->respond(address, "/vyn_done", lo_message_new());
                return;
            }
        }
        auto origin = std::make_shared<Address>(address);
        Dispatcher* owner = dispatcher;
        std::lock_guard<std::mutex> guard(workersLock);
        workers.emplace_back([owner, origin, blobMessage] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (blobMessage) {
                owner->processMessageFrom(origin->get(), blobMessage);
            }
            owner->respond(origin->get(), "/vyn_done", lo_message_new());
        });
    }

private:
    std::mutex& workersLock;  // guards workers
    std::vector<std::thread>& workers;  // joined by the fixture after the dispatcher has stopped
};

// Records the first argument, an int, of every message it gets.
class RecordInts : public commands::Command {
public:
    RecordInts(Dispatcher* dispatcher, std::mutex& lock, std::condition_variable& changed, std::vector<int>& ints)
        : Command(dispatcher), lock(lock), changed(changed), ints(ints) {}

    void processMessage(int32_t argc, lo_arg** argv, const char* types, lo_address) override {
        std::lock_guard<std::mutex> guard(lock);
        ints.push_back(argc >= 1 && types[0] == 'i' ? argumentInt(argv[0]) : -1);
        changed.notify_all();
    }

private:
    std::mutex& lock;
    std::condition_variable& changed;
    std::vector<int>& ints;
};

class DispatcherTest : public DispatcherFixture, public ::testing::WithParamInterface<OscClient::Transport> {
protected:
    void TearDown() override {
        DispatcherFixture::TearDown();
        // The listener threads are joined, but a worker may still be
        // starting another one.
        while (true) {
            std::thread worker;
            {
                std::lock_guard<std::mutex> guard(workersLock);
                if (workers.empty()) {
                    break;
                }
                worker = std::move(workers.back());
                workers.pop_back();
            }
            worker.join();
        }
    }

    // Starts with "/vyn_sync" keeping its senders and "/vyn_d_load" working
    // like a definition load.
    void startWithTestCommands(bool dump = false) {
        start(dump, [this](Dispatcher& created) {
            created.commands[Dispatcher::commandNumber("sync")] =
                std::make_unique<KeepSender>(&created, sendersLock, sendersChanged, senders);
            created.commands[Dispatcher::commandNumber("d_load")] =
                std::make_unique<LoadLike>(&created, workersLock, workers);
        });
    }

    std::shared_ptr<Address> nextSender() {
        std::unique_lock<std::mutex> lock(sendersLock);
        if (!sendersChanged.wait_for(lock, std::chrono::seconds(5), [&] { return !senders.empty(); })) {
            return nullptr;
        }
        std::shared_ptr<Address> sender = senders.front();
        senders.pop_front();
        return sender;
    }

    static lo_message intMessage(int32_t value) {
        lo_message message = lo_message_new();
        lo_message_add_int32(message, value);
        return message;
    }

    std::mutex sendersLock;
    std::condition_variable sendersChanged;
    std::deque<std::shared_ptr<Address>> senders;
    std::mutex workersLock;
    std::vector<std::thread> workers;
};

INSTANTIATE_TEST_SUITE_P(Transports, DispatcherTest, ::testing::Values(OscClient::Transport::kUdp,
                                                                        OscClient::Transport::kTcp),
                         [](const auto& info) {
                             return info.param == OscClient::Transport::kUdp ? std::string("Udp") : std::string("Tcp");
                         });

// Names are matched exactly against the table, so anything else is number 0;
// the length test in front of the lookup keeps the shortest and longest names.
TEST(DispatcherCommandNumber, MatchesNamesExactly) {
    EXPECT_EQ(Dispatcher::commandNumber("quit"), 3);
    EXPECT_EQ(Dispatcher::commandNumber("echo"), 69);
    EXPECT_EQ(Dispatcher::commandNumber("uploadCrashReport"), 74);
    EXPECT_EQ(Dispatcher::commandNumber("nrt_advanceFrame"), 68);
    for (const char* name : {"", "Quit", "qui", "quit ", "uploadCrashReports", "status.reply", "d_loaddir"}) {
        EXPECT_EQ(Dispatcher::commandNumber(name), 0) << name;
    }
}

// An address without the prefix, or whose name is not a command, gets its
// error line and nothing on the wire: the next thing the sender receives is
// the answer to its later quit.
TEST_P(DispatcherTest, UnroutableAddressesLogAnErrorAndGetNoReply) {
    start();
    auto client = connect(GetParam());
    struct Case {
        const char* path;
        std::string line;
    };
    const std::string prefixError = " does not have /vyn_ prefix, is not a ruzorodu command.";
    const std::vector<Case> cases = {
        {"/vyn_", "[error] Received unsupported OSC command /vyn_, number: 0"},
        {"/vyn_Quit", "[error] Received unsupported OSC command /vyn_Quit, number: 0"},
        {"/vyn_status.reply", "[error] Received unsupported OSC command /vyn_status.reply, number: 0"},
        {"/vyn_qui", "[error] Received unsupported OSC command /vyn_qui, number: 0"},
        {"/xyz_quit", "[error] OSC command /xyz_quit" + prefixError},
        {"/quit", "[error] OSC command /quit" + prefixError},
        {"/VYN_quit", "[error] OSC command /VYN_quit" + prefixError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(client->send(OscMessage(c.path).addInt(1)));
        EXPECT_TRUE(waitForLog(c.line));
    }
    EXPECT_EQ(quitCount(), 0);

    ASSERT_TRUE(client->send(OscMessage("/vyn_quit")));
    ASSERT_TRUE(waitForQuits(1));
    dispatcher->stop();
    expectDone(*client);
    expectNoReply(*client);
}

// A packet that is no OSC message is logged by the error handler and the
// listener goes on serving, over TCP on the same connection.
TEST_P(DispatcherTest, BadPacketIsLoggedAndTheListenerGoesOn) {
    start();
    auto client = connect(GetParam());
    ASSERT_TRUE(client->sendPacket({'/', 'v', 'y', 'n', '_', 'q', 'u', 'i', 't', 0, 0, 0, 'x', 'y', 0, 0}));
    EXPECT_TRUE(waitForLog("[error] lo error number: "));
    ASSERT_TRUE(client->send(OscMessage("/vyn_quit")));
    ASSERT_TRUE(waitForQuits(1));
    dispatcher->stop();
    expectDone(*client);
}

// Dumping logs every message before any check, with each tag in its form.
TEST_P(DispatcherTest, DumpLogsEveryMessageWithEveryTag) {
    start(true);
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_n_set").addInt(1000).addString("amp").addFloat(0.5f)));
    EXPECT_TRUE(waitForLog("[info] OSC: [ /vyn_n_set, 1000, amp, 0.5 ]\n"));

    OscMessage everyTag("/nope");
    everyTag.addInt(-7).addFloat(1.25f).addDouble(2.5).addString("text").addBlob({1, 2, 3});
    everyTag.addBool(true).addBool(false);
    ASSERT_TRUE(client->send(everyTag));
    EXPECT_TRUE(waitForLog("[info] OSC: [ /nope, -7, 1.25, <unrecognized type d>, text, <binary blob>, "
                           "<unrecognized type T>, <unrecognized type F> ]\n"));
    EXPECT_TRUE(waitForLog("OSC command /nope does not have /vyn_ prefix"));

    ASSERT_TRUE(client->send(OscMessage("/vyn_status")));
    EXPECT_TRUE(waitForLog("[info] OSC: [ /vyn_status ]\n"));

    dispatcher->dumpOSC = false;
    ASSERT_TRUE(client->send(OscMessage("/vyn_quiet")));
    EXPECT_TRUE(waitForLog("unsupported OSC command /vyn_quiet"));
    EXPECT_EQ(log().find("OSC: [ /vyn_quiet"), std::string::npos);
}

TEST_P(DispatcherTest, NothingIsDumpedWhenDumpingIsOff) {
    start(false);
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_nothing").addInt(1)));
    EXPECT_TRUE(waitForLog("unsupported OSC command /vyn_nothing"));
    EXPECT_EQ(log().find("OSC: ["), std::string::npos);
}

// A completion message runs as if the request's sender had sent it: a quit
// inside one stores that sender, which then gets the load's "/vyn_done" from
// the worker and the quit's "/vyn_done" at stop, on its own transport.
TEST_P(DispatcherTest, CompletionMessageRunsAsIfTheSenderSentIt) {
    startWithTestCommands();
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_d_load").addString("file.yaml").addBlob(OscMessage("/vyn_quit"))));
    ASSERT_TRUE(waitForQuits(1));
    expectDone(*client);
    dispatcher->stop();
    expectDone(*client);
    expectNoReply(*client);
}

// A completion message can carry a further completion message.
TEST_P(DispatcherTest, NestedCompletionMessagesRunInOrder) {
    startWithTestCommands();
    auto client = connect(GetParam());
    OscMessage inner = OscMessage("/vyn_d_load").addString("inner.yaml").addBlob(OscMessage("/vyn_quit"));
    ASSERT_TRUE(client->send(OscMessage("/vyn_d_load").addString("outer.yaml").addBlob(inner)));
    ASSERT_TRUE(waitForQuits(1));
    expectDone(*client);  // the outer request's, once its completion has queued the inner one
    expectDone(*client);  // the inner request's, after the quit it carried
    dispatcher->stop();
    expectDone(*client);
}

TEST_P(DispatcherTest, CompletionMessageWithoutThePrefixIsRejectedAndTheRequestStillAnswered) {
    startWithTestCommands();
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_d_load").addString("file.yaml").addBlob(OscMessage("/xyz_quit"))));
    expectDone(*client);
    EXPECT_TRUE(waitForLog("[error] OSC command /xyz_quit does not have /vyn_ prefix, is not a ruzorodu command."));
    EXPECT_EQ(quitCount(), 0);
}

TEST_P(DispatcherTest, CompletionBlobThatIsNoMessageIsRefused) {
    startWithTestCommands();
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_d_load").addString("file.yaml").addBlob({0xde, 0xad, 0xbe, 0xef})));
    expectDone(*client);
    ASSERT_TRUE(client->send(OscMessage("/vyn_d_load").addString("file.yaml").addBlob(std::vector<uint8_t>{})));
    expectDone(*client);
    EXPECT_EQ(quitCount(), 0);
}

// A reply sent later, from another thread, reaches the sender; over TCP on
// the connection it sent from.
TEST_P(DispatcherTest, DelayedReplyFromAnotherThreadReachesTheSender) {
    startWithTestCommands();
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_sync").addInt(5)));
    std::shared_ptr<Address> sender = nextSender();
    ASSERT_TRUE(sender);
    EXPECT_EQ(lo_address_get_port(sender->get()), std::to_string(client->localPort()));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        dispatcher->respond(sender->get(), "/vyn_synced", intMessage(5));
    });
    std::optional<OscMessage> reply = client->receive();
    later.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->path, "/vyn_synced");
    ASSERT_EQ(reply->types(), "i");
    EXPECT_EQ(reply->arguments[0].i, 5);
}

// TCP replies to one sender from many threads at once arrive whole: each
// frame holds exactly one message. (A UDP reply is one datagram anyway.)
TEST_F(DispatcherTest, TcpRepliesFromManyThreadsArriveWhole) {
    startWithTestCommands();
    auto client = connect(OscClient::Transport::kTcp);
    ASSERT_TRUE(client->send(OscMessage("/vyn_sync").addInt(1)));
    std::shared_ptr<Address> sender = nextSender();
    ASSERT_TRUE(sender);
    constexpr size_t largest = 60000;
    constexpr int kThreads = 8;
    constexpr int kReplies = 25;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int k = 0; k < kReplies; ++k) {
                lo_message message = lo_message_new();
                lo_message_add_int32(message, t * kReplies + k);
                size_t length = 1 + (static_cast<size_t>(t) * 7919 + k * 104729) % largest;
                lo_message_add_string(message, std::string(length, static_cast<char>('a' + t)).c_str());
                dispatcher->respond(sender->get(), "/vyn_piece", message);
            }
        });
    }
    // Reading late lets the socket buffers fill, so that sends are cut short
    // and each sender has to go on with the rest of its frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<bool> seen(kThreads * kReplies, false);
    int received = 0;
    for (; received < kThreads * kReplies; ++received) {
        std::optional<OscMessage> reply = client->receive();
        if (!reply) {
            break;
        }
        ASSERT_EQ(reply->types(), "is");
        int id = reply->arguments[0].i;
        ASSERT_GE(id, 0);
        ASSERT_LT(id, kThreads * kReplies);
        int t = id / kReplies;
        int k = id % kReplies;
        size_t length = 1 + (static_cast<size_t>(t) * 7919 + k * 104729) % largest;
        EXPECT_EQ(reply->arguments[1].s, std::string(length, static_cast<char>('a' + t)));
        EXPECT_FALSE(seen[id]) << id;
        seen[id] = true;
    }
    for (std::thread& thread : senders) {
        thread.join();
    }
    EXPECT_EQ(received, kThreads * kReplies);
}

// Replies to a TCP client that has gone are dropped with a warning (the
// first may still be written before the client's reset arrives); no SIGPIPE
// ends the process.
TEST_F(DispatcherFixture, ReplyToAClosedTcpConnectionRaisesNoSignal) {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Address>> senders;
    start(false, [&](Dispatcher& created) {
        created.commands[Dispatcher::commandNumber("sync")] =
            std::make_unique<KeepSender>(&created, lock, changed, senders);
    });
    auto client = connect(Transport::kTcp);
    int clientPort = client->localPort();
    ASSERT_TRUE(client->send(OscMessage("/vyn_sync").addInt(1)));
    std::shared_ptr<Address> sender;
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return !senders.empty(); }));
        sender = senders.front();
    }
    client->close();
    for (int k = 0; k < 5; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dispatcher->respond(sender->get(), "/vyn_synced", lo_message_new());
    }
    EXPECT_TRUE(waitForLog("[warning] OSC reply /vyn_synced to 127.0.0.1:" + std::to_string(clientPort) +
                           " dropped: the sender's TCP connection is gone."));
    // The command refers to this test's locals.
    dispatcher->stop();
    dispatcher->destroy();
}

// Both listener threads run commands on an alternate signal stack, so that
// a stack overflow in a command is reported like one on any other thread.
TEST_P(DispatcherTest, CommandsRunWithASignalStack) {
    std::promise<bool> hasStack;
    start(false, [&hasStack](Dispatcher& created) {
        created.commands[Dispatcher::commandNumber("notify")] = std::make_unique<RecordSignalStack>(&created, hasStack);
    });
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_notify")));
    std::future<bool> result = hasStack.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

// Once destroyed, the dispatcher drops replies instead of sending them
// through listeners that are gone.
TEST_P(DispatcherTest, ReplyAfterDestroyIsDropped) {
    startWithTestCommands();
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_sync").addInt(1)));
    std::shared_ptr<Address> sender = nextSender();
    ASSERT_TRUE(sender);
    dispatcher->stop();
    dispatcher->destroy();
    std::thread late([&] { dispatcher->respond(sender->get(), "/vyn_synced", intMessage(1)); });
    late.join();
    dispatcher->destroy();
    expectNoReply(*client);
}

// A second server on a port in use fails to create, with liblo's own error
// (which has no path) and the listener's line; the first keeps serving.
TEST_F(DispatcherFixture, PortInUseFailsCreateAndTheFirstServerGoesOn) {
    start();
    auto second = makeDispatcher();
    EXPECT_FALSE(second->create(std::to_string(port), false));
    EXPECT_TRUE(waitForLog("[error] Unable to create OSC listener on TCP port " + std::to_string(port) + "\n"));
    EXPECT_TRUE(waitForLog(", path: (none)\n"));
    EXPECT_TRUE(waitForLog("[error] lo error number: "));
    second.reset();

    auto client = connect(Transport::kUdp);
    ASSERT_TRUE(client->send(OscMessage("/vyn_quit")));
    ASSERT_TRUE(waitForQuits(1));
    dispatcher->stop();
    expectDone(*client);
}

TEST_F(DispatcherFixture, UdpPortInUseFailsCreate) {
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    dispatcher = makeDispatcher();
    EXPECT_FALSE(dispatcher->create(std::to_string(port), false));
    EXPECT_TRUE(waitForLog("[error] Unable to create OSC listener on UDP port " + std::to_string(port) + "\n"));
    dispatcher->destroy();
    dispatcher->destroy();
    close(udp);
}

// liblo would take any number modulo 65536 ("99999" binds 34463); only the
// decimal numbers of real ports are accepted.
TEST_F(DispatcherFixture, PortTextThatIsNoPortNumberFailsCreate) {
    for (const char* text : {"0", "65536", "99999", "-1", "", "abc", "55 11", "5511x", "+5511", "0x15"}) {
        SCOPED_TRACE(text);
        auto rejected = makeDispatcher();
        EXPECT_FALSE(rejected->create(text, false));
        EXPECT_TRUE(waitForLog(std::string("[error] Dispatcher failed to create: port ") + text +
                               " is not a number from 1 to 65535.\n"));
        EXPECT_EQ(rejected->tcpListener, nullptr);
        EXPECT_EQ(rejected->udpThread, nullptr);
    }
}

TEST_F(DispatcherFixture, StopAndDestroyAreSafeInAnyState) {
    auto idle = makeDispatcher();
    idle->stop();
    idle->destroy();
    idle->destroy();

    start();
    dispatcher->stop();
    dispatcher->stop();
    dispatcher->destroy();
    dispatcher->destroy();
    EXPECT_EQ(log().find("Failed to stop"), std::string::npos);
}

}  // namespace
}  // namespace vyn::osc

namespace vyn::osc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bigEndian32(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// A bundle of elements, each given its true size, then raw bytes.
Bytes bundleOf(const std::vector<Bytes>& elements, const Bytes& raw = {}, uint64_t timetag = 1) {
    Bytes out = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    out = out + bigEndian32(static_cast<uint32_t>(timetag >> 32)) + bigEndian32(static_cast<uint32_t>(timetag));
    for (const Bytes& element : elements) {
        out = out + bigEndian32(static_cast<uint32_t>(element.size())) + element;
    }
    return out + raw;
}

// Whatever the transport, the same bytes dispatch the same messages and give
// the same error lines: bundles are checked whole before anything in them is
// dispatched, an invalid message stops the rest of its bundle, and a nested
// bundle that is broken is skipped and its outer bundle goes on.
TEST_F(DispatcherFixture, TheSameBytesAreHandledAlikeOverUdpAndTcp) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> ints;
    start(false, [&](Dispatcher& created) {
        created.commands[Dispatcher::commandNumber("notify")] =
            std::make_unique<RecordInts>(&created, lock, changed, ints);
    });
    auto notify = [](int id) { return OscMessage("/vyn_notify").addInt(id).serialise(); };
    const Bytes a = notify(1);
    const Bytes c = notify(3);
    const Bytes invalidMessage = {'/', 'v', 'y', 'n', '_', 'x', 0, 0, 'i', 0, 0, 0, 0, 0, 0, 1};
    const Bytes nonZeroPadding = {'/', 'v', 'y', 'n', '_', 'n', 'o', 't', 'i', 'f', 'y', 0, 0, 0, 0, 9,
                                  ',', 'i', 0, 0, 0, 0, 0, 5};
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<int> dispatched;
        bool errors;
    };
    const std::vector<Case> cases = {
        {"a message", notify(7), {7}, false},
        {"a bundle in a bundle", bundleOf({a, bundleOf({notify(2)}), c}), {1, 2, 3}, false},
        {"a bundle for later, at once", bundleOf({a}, {}, 0xfffffff000000000ull), {1}, false},
        {"an element past the end", bundleOf({a}, bigEndian32(100) + c), {}, true},
        {"an element of 0xffffffff bytes", bundleOf({a}, bigEndian32(0xffffffffu) + c), {}, true},
        {"two stray bytes", bundleOf({a}, {0, 1}), {}, true},
        {"an empty element", bundleOf({a, {}, c}), {1}, true},
        {"an invalid message element", bundleOf({a, invalidMessage, c}), {1}, true},
        {"a bare #bundle element", bundleOf({a, Bytes{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0}, c}), {1, 3}, true},
        {"a nested bundle with a bad length", bundleOf({a, bundleOf({notify(2)}, bigEndian32(100)), c}), {1, 3},
         true},
        {"an unknown address in a bundle", bundleOf({a, OscMessage("/vyn_nope").serialise(), c}), {1, 3}, true},
        {"an 8-byte bundle", Bytes{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0}, {}, true},
        {"a 12-byte bundle", Bytes{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0}, {}, true},
        {"non-zero path padding", nonZeroPadding, {}, true},
        {"an invalid message", invalidMessage, {}, true},
        {"no path end", Bytes{'/', 'v', 'y', 'n'}, {}, true},
    };

    constexpr int kMarker = 999;
    struct Outcome {
        std::vector<int> dispatched;
        std::vector<std::string> errors;
    };
    auto run = [&](test::OscClient& client, const Bytes& packet) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ints.clear();
        }
        const size_t logged = log().size();
        // What the packet does is done once the marker after it has come.
        EXPECT_TRUE(client.sendPacket(packet));
        EXPECT_TRUE(client.send(OscMessage("/vyn_notify").addInt(kMarker)));
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(5),
                                     [&] { return !ints.empty() && ints.back() == kMarker; }));
        Outcome outcome;
        outcome.dispatched.assign(ints.begin(), ints.end() - (ints.empty() ? 0 : 1));
        std::string text = log().substr(logged);
        for (size_t at = text.find("[error] "); at != std::string::npos; at = text.find("[error] ", at + 1)) {
            outcome.errors.push_back(text.substr(at, text.find('\n', at) - at));
        }
        return outcome;
    };

    auto udp = connect(Transport::kUdp);
    auto tcp = connect(Transport::kTcp);
    auto slip = connect(Transport::kSlip);
    for (const Case& c : cases) {
        Outcome overUdp = run(*udp, c.packet);
        Outcome overTcp = run(*tcp, c.packet);
        Outcome overSlip = run(*slip, c.packet);
        EXPECT_EQ(overUdp.dispatched, c.dispatched) << c.name;
        EXPECT_EQ(overTcp.dispatched, c.dispatched) << c.name;
        EXPECT_EQ(overSlip.dispatched, c.dispatched) << c.name;
        EXPECT_EQ(overTcp.errors, overUdp.errors) << c.name;
        EXPECT_EQ(overSlip.errors, overUdp.errors) << c.name;
        EXPECT_EQ(!overUdp.errors.empty(), c.errors) << c.name;
    }
}

}  // namespace
}  // namespace vyn::osc
