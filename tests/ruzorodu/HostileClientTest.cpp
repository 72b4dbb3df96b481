// Hostile clients against the running server, on loopback only: truncated,
// oversized and garbage packets, wrong type tags on every command, huge blobs
// and strings, floods from several UDP and TCP clients at once, and clients
// that go away in the middle of their replies. Each attack runs three times;
// after the first (which warms up the allocator and liblo's buffers) the
// server's descriptors and resident memory are taken, and after the other two
// they must be where they were. Throughout, the server keeps answering
// "/vyn_status", and it exits 0 on quit after its orderly shutdown.

#include "ruzorodu/ServerFixture.h"
#include "ruzorodu/StartOnFreePort.h"
#include "support/SocketTimeout.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {
namespace {

using Transport = OscClient::Transport;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The command names of the server's table, quit last: every wrong-tag round
// leaves quit out, and the test's own quit carries wrong tags instead.
const std::vector<std::string> kCommands = {
    "notify",   "status",       "d_recv",           "d_load",         "d_loadDir", "d_free",
    "s_new",    "n_free",       "n_run",            "n_set",          "ib_allocRead", "dumpOSC",
    "ib_query", "sync",         "logLevel",         "version",        "nrt_screenShot", "nrt_advanceFrame",
    "echo",     "logAppend",    "sleepFor",         "createCrashReport", "logCrashReports", "uploadCrashReport",
};

// A string no command can use: a path in a directory that does not exist
// (a screenshot, a load or a read of it fails) and no definition's name.
const std::string kNowhere = "/nonexistent-hostile-dir/x.png";

void putPadded(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), 4 - text.size() % 4, 0);
}

void putBigEndian32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void putBigEndian64(Bytes& out, uint64_t value) {
    putBigEndian32(out, static_cast<uint32_t>(value >> 32));
    putBigEndian32(out, static_cast<uint32_t>(value));
}

void putBlob(Bytes& out, const Bytes& blob) {
    putBigEndian32(out, static_cast<uint32_t>(blob.size()));
    out.insert(out.end(), blob.begin(), blob.end());
    out.insert(out.end(), (4 - blob.size() % 4) % 4, 0);
}

// A message with any type tags, OSC's own and unknown ones, each with a
// hostile value: int -1, NaN float, huge double, the extreme int64, a string
// that names nothing, a blob that is no message.
Bytes taggedMessage(const std::string& path, const std::string& tags) {
    Bytes out;
    putPadded(out, path);
    putPadded(out, "," + tags);
    for (char tag : tags) {
        switch (tag) {
            case 'i':
            case 'r':
                putBigEndian32(out, 0xffffffffu);
                break;
            case 'c':
                putBigEndian32(out, 'x');
                break;
            case 'm':
                putBigEndian32(out, 0x90407f00u);
                break;
            case 'f': {
                float nan = std::numeric_limits<float>::quiet_NaN();
                uint32_t bits = 0;
                std::memcpy(&bits, &nan, 4);
                putBigEndian32(out, bits);
                break;
            }
            case 'd': {
                double huge = 1e308;
                uint64_t bits = 0;
                std::memcpy(&bits, &huge, 8);
                putBigEndian64(out, bits);
                break;
            }
            case 'h':
                putBigEndian64(out, 0x8000000000000000ull);
                break;
            case 't':
                putBigEndian64(out, 1);
                break;
            case 's':
            case 'S':
                putPadded(out, kNowhere);
                break;
            case 'b':
                putBlob(out, Bytes{'n', 'o', 't', 0, 'o', 's', 'c'});
                break;
            default:  // T, F, N, I, arrays and unknown tags carry no data
                break;
        }
    }
    return out;
}

// Type strings that no command accepts as they stand, or accepts only to
// fail on the values above.
const std::vector<std::string> kWrongTags = {
    "",     "f",    "d",    "h",     "t",    "c",     "m",     "r",    "S",     "N",    "I",     "T",
    "F",    "b",    "s",    "i",     "[i]",  "[",     "]",     "x",    "Z",     "ff",   "fs",    "sf",
    "sb",   "bs",   "bb",   "ii",    "if",   "fi",    "ib",    "is",   "si",    "iff",  "isf",   "sif",
    "isi",  "isfi", "iisi", "isii",  "ifif", "isis",  "sfsf",  "siii", "siiis", "siiisf", "siiiif",
    "iiis", "ishh", "sTFN", "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii", "ssssssss", "bbbbbbbb",
};

// Whether a wrong-tag message would, with the values above, do something
// that is not wanted here: dumpOSC -1 turns dumping on for all that follows.
bool skipped(const std::string& command, const std::string& tags) {
    return command == "dumpOSC" && !tags.empty() && tags[0] == 'i';
}

// A bundle of the given elements with a timetag (1: at once).
Bytes bundle(uint64_t timetag, const std::vector<Bytes>& elements) {
    Bytes out;
    putPadded(out, "#bundle");
    putBigEndian64(out, timetag);
    for (const Bytes& element : elements) {
        putBigEndian32(out, static_cast<uint32_t>(element.size()));
        out.insert(out.end(), element.begin(), element.end());
    }
    return out;
}

// A TCP connection that writes raw bytes, framing included, as a hostile
// client would.
class RawTcp {
public:
    // receiveBuffer: the kernel buffer asked for replies (0: the default).
    explicit RawTcp(int port, int receiveBuffer = 0) {
        fd = connectTcp(port, receiveBuffer);
        if (fd < 0) {
            ADD_FAILURE() << "RawTcp connect: " << std::strerror(errno);
            return;
        }
        // A server that stops reading must not hang the test.
        if (!setSocketTimeout(fd, SO_SNDTIMEO, 5s)) {
            ADD_FAILURE() << "RawTcp SO_SNDTIMEO: " << std::strerror(errno);
        }
    }
    ~RawTcp() { closeNow(); }
    RawTcp(const RawTcp&) = delete;
    RawTcp& operator=(const RawTcp&) = delete;

    // Writes what the server takes; false once it has ended the connection.
    bool write(const Bytes& bytes) {
        size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            done += static_cast<size_t>(sent);
        }
        return fd >= 0;
    }

    bool frame(uint32_t length, const Bytes& bytes) {
        Bytes out;
        putBigEndian32(out, length);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return write(out);
    }

    // Ends the connection with a reset, discarding whatever the server sent.
    void reset() {
        if (fd >= 0) {
            linger abort = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        }
        closeNow();
    }

    void closeNow() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

private:
    int fd = -1;
};

// A UDP socket that sends raw datagrams to the server.
class RawUdp {
public:
    explicit RawUdp(int port) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    ~RawUdp() { ::close(fd); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    void send(const Bytes& bytes) {
        // Loopback drops nothing at the sender, but a full buffer says
        // EAGAIN or ENOBUFS: wait a moment, then give up on the datagram.
        for (int attempt = 0; attempt < 100; ++attempt) {
            ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                                  sizeof(server));
            if (sent >= 0 || (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)) {
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

private:
    int fd;
    sockaddr_in server{};
};

class HostileClientTest : public ::testing::Test {
protected:
    // Resident memory may grow this much over two rounds of an attack: the
    // allocator's arenas of the listener and worker threads settle in the
    // first rounds; a leak per message grows far beyond it.
    static constexpr long kMemoryToleranceKiB = 8 * 1024;

    void SetUp() override {
        ASSERT_TRUE(startOnFreePort(server, {"--logLevel=2", "--width=64", "--height=48"}))
            << server.process.output();
        ASSERT_TRUE(server.waitUntilAnswering(udp));
        ASSERT_TRUE(server.waitUntilAnswering(tcp));
        // Definitions still loading would grow memory under the measurement.
        udp.send(OscMessage("/vyn_sync").addInt(1));
        ASSERT_TRUE(receiveReply(udp, "/vyn_synced", 60s).has_value()) << server.process.output();
    }

    void TearDown() override {
        if (server.process.running()) {
            // Quit too with tags it ignores and a blob of the largest size a
            // UDP message can hold.
            OscClient quitter(Transport::kUdp);
            quitter.connect(server.port);
            // A sleep of the largest time (on a worker) must not hold it up.
            quitter.send(OscMessage("/vyn_sleepFor").addInt(std::numeric_limits<int32_t>::max()));
            auto asked = Clock::now();
            quitter.send(OscMessage("/vyn_quit").addFloat(1.0f).addBlob(Bytes(60000, 0xab)).addString("now"));
            std::optional<OscMessage> done = receiveReply(quitter, "/vyn_done", 20s);
            EXPECT_TRUE(done.has_value() && done->types().empty()) << "no /vyn_done for quit";
            EXPECT_EQ(server.process.wait(20s), 0) << tail() << server.process.errorOutput();
            EXPECT_LT(Clock::now() - asked, 15s) << "shutdown took too long";
        }
        if (server.process.running()) {
            server.process.stop();
        }
        const std::string log = server.process.output();
        EXPECT_EQ(linesWith(log, "Vulkan:"), std::vector<std::string>{}) << tail();
        EXPECT_EQ(linesWith(log, "[critical]"), std::vector<std::string>{}) << tail();
        EXPECT_EQ(linesWith(log, "ruzorodu exited normally.").size(), 1u) << tail();
    }

    // The end of the log, for failure messages.
    std::string tail() const {
        std::string log = server.process.output();
        return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
    }

    // The server has handled everything sent before and answers a status
    // request, on both transports, within the time. The attacks ask for many
    // replies (status, sync, done) that queue up unread, so a reply alone
    // proves nothing: an echoed marker comes back only once every earlier
    // message on that socket has been handled, and the status reply after it
    // is fresh.
    void expectAnswering(std::chrono::milliseconds within = 20s) {
        ASSERT_TRUE(server.process.running()) << tail();
        for (OscClient* client : {&udp, &tcp}) {
            const bool overUdp = client == &udp;
            const char* transport = overUdp ? "UDP" : "TCP";
            auto asked = Clock::now();
            // A marker of an earlier try that arrives late proves as much.
            const int32_t firstMark = nextMark;
            auto ofThisCall = [firstMark](int32_t mark) { return mark >= firstMark; };
            bool drained = false;
            // UDP may drop a request under load: ask again until the time is up.
            while (!drained && Clock::now() - asked < within) {
                OscMessage mark("/hostile.mark");
                mark.addInt(nextMark++);
                ASSERT_TRUE(client->send(OscMessage("/vyn_echo").addBlob(mark)));
                drained = receiveNumbered(*client, "/hostile.mark", ofThisCall, overUdp ? 500ms : within).has_value();
            }
            ASSERT_TRUE(drained) << "no echoed marker over " << transport << "\n" << tail();
            std::optional<OscMessage> reply;
            while (!reply && Clock::now() - asked < within) {
                ASSERT_TRUE(client->send(OscMessage("/vyn_status")));
                reply = receiveReply(*client, "/vyn_status.reply", overUdp ? 500ms : within);
            }
            ASSERT_TRUE(reply.has_value()) << "no status reply over " << transport << "\n" << tail();
            EXPECT_EQ(reply->types(), "iiiiiddidi");
        }
    }

    // The next reply with that path whose one integer argument is wanted,
    // skipping every other message; nullopt after the timeout.
    static std::optional<OscMessage> receiveNumbered(OscClient& client, const std::string& path,
                                                     const std::function<bool(int32_t)>& wanted,
                                                     std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        for (auto left = timeout; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) {
            std::optional<OscMessage> reply = receiveReply(client, path, left);
            if (!reply || (reply->arguments.size() == 1 && wanted(reply->arguments[0].i))) {
                return reply;
            }
        }
        return std::nullopt;
    }

    // Runs the attack three times and checks that the server answers after
    // each, and that its descriptors and memory after the last two rounds are
    // those after the first.
    void survive(const std::function<void()>& attack) {
        attack();
        expectAnswering();
        settle();
        const int descriptors = openDescriptors(server.process.pid());
        const long memory = residentKiB(server.process.pid());
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round + 2));
            attack();
            expectAnswering();
        }
        settle();
        // Connections the attack made close on the listener thread once it
        // reads their end; give it a moment.
        int now = openDescriptors(server.process.pid());
        for (auto deadline = Clock::now() + 5s; now > descriptors && Clock::now() < deadline;) {
            std::this_thread::sleep_for(100ms);
            now = openDescriptors(server.process.pid());
        }
        EXPECT_LE(now, descriptors) << "descriptors leaked";
        long grown = residentKiB(server.process.pid()) - memory;
        // AddressSanitizer holds freed memory in quarantine, so the figure
        // means nothing there; its leak check at exit stands in for it.
        if (!kSanitizedBuild) {
            EXPECT_LT(grown, kMemoryToleranceKiB) << "resident memory grew by " << grown << " KiB";
        }
        std::printf("hostile rounds: %d descriptors, resident memory %ld KiB, grown by %ld KiB\n", now, memory,
                    grown);
    }

    // Waits until the job runner is idle (loads and reads queued by the
    // attack have ended) and the listeners have caught up.
    void settle() {
        const int32_t id = nextMark++;
        tcp.send(OscMessage("/vyn_sync").addInt(id));
        // The attacks' own syncs answer too: only this one counts.
        std::optional<OscMessage> synced =
            receiveNumbered(tcp, "/vyn_synced", [id](int32_t answered) { return answered == id; }, 30s);
        ASSERT_TRUE(synced.has_value()) << "no /vyn_synced " << id << "\n" << tail();
    }

    // Numbers the markers and syncs of this test, above any the attacks send.
    int32_t nextMark = 1000;
    ServerProcess server;
    OscClient udp{Transport::kUdp};
    OscClient tcp{Transport::kTcp};
};

// The attacks on the TCP listener: broken framing, floods, clients that
// leave mid-reply, stop reading or hold connections.
class HostileTcpClientTest : public HostileClientTest {
protected:
    // Keeps both job workers asleep for the time (over UDP), so that a sync
    // sent now waits that long for its reply.
    void keepWorkersBusy(int seconds) {
        ASSERT_TRUE(sleeper.connect(server.port));
        for (int worker = 0; worker < 2; ++worker) {
            ASSERT_TRUE(sleeper.send(OscMessage("/vyn_sleepFor").addInt(seconds)));
        }
        // Both are taken up before anything else is queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    OscClient sleeper{Transport::kUdp};
};

// Every command with type tags it does not take, over both transports, from
// a client that reads the replies it does get.
TEST_F(HostileClientTest, WrongTypeTagsOnEveryCommand) {
    survive([this] {
        for (const std::string& command : kCommands) {
            for (OscClient* client : {&udp, &tcp}) {
                for (const std::string& tags : kWrongTags) {
                    if (!skipped(command, tags)) {
                        ASSERT_TRUE(client->sendPacket(taggedMessage("/vyn_" + command, tags)));
                    }
                }
                // Also wrong names, near and far from the table's.
                client->sendPacket(taggedMessage("/vyn_" + command + "x", "i"));
                client->sendPacket(taggedMessage("/vyn" + command, ""));
            }
            SCOPED_TRACE(command);
            expectAnswering();
        }
    });
    EXPECT_GT(linesWith(server.process.output(), "[error] ").size(), kCommands.size());
}

// The right type tags with hostile values: node IDs and parameter indices at
// the ends of their range, NaN and infinite values, names and texts of tens
// of kilobytes, many arguments, and VynthDef texts that nest deep or expand
// their aliases exponentially, which the job runner must reject in bounded
// time.
TEST_F(HostileClientTest, HostileValuesWithTheRightTypes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int32_t lowest = std::numeric_limits<int32_t>::min();
    const int32_t highest = std::numeric_limits<int32_t>::max();
    std::string laughs = "name: laughs\nshape: {name: Quad, widthEdges: 1, heightEdges: 1}\n"
                         "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 10; ++level) {
        std::string previous = "*a" + std::to_string(level - 1);
        laughs += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + previous;
        for (int k = 1; k < 9; ++k) {
            laughs += ", " + previous;
        }
        laughs += "]\n";
    }
    laughs += "parameters: *a9\nvgens: *a9\n";
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    const std::string deepMap = "name: deep\nvgens: " + std::string(20000, '{') + std::string(20000, '}');
    survive([&] {
        for (OscClient* client : {&udp, &tcp}) {
            OscMessage cue("/vyn_s_new");
            cue.addString("plasma").addInt(-7).addInt(0).addInt(0);
            cue.addInt(highest).addFloat(nan).addInt(lowest).addFloat(inf).addInt(-1).addFloat(-inf);
            cue.addString("").addFloat(1.0f).addString(std::string(30000, 'p')).addInt(3);
            for (int pair = 0; pair < 100; ++pair) {
                cue.addInt(pair).addFloat(static_cast<float>(pair) * 1e30f);
            }
            client->send(cue);
            client->send(OscMessage("/vyn_s_new").addString("plasma").addInt(lowest).addInt(0).addInt(0));
            client->send(OscMessage("/vyn_s_new").addString("plasma").addInt(highest).addInt(0).addInt(0));
            client->send(OscMessage("/vyn_n_set").addInt(-7).addInt(highest).addFloat(nan).addString("x").addInt(1));
            client->send(OscMessage("/vyn_n_set").addInt(lowest).addInt(0).addFloat(0.0f));
            client->send(OscMessage("/vyn_n_run").addInt(-7).addInt(lowest));
            client->send(OscMessage("/vyn_n_run").addInt(highest).addInt(1));
            OscMessage query("/vyn_ib_query");
            for (int id = 0; id < 1000; ++id) {
                query.addInt(id % 2 == 0 ? id : lowest + id);
            }
            client->send(query);
            OscMessage frees("/vyn_d_free");
            for (int name = 0; name < 300; ++name) {
                frees.addString("nothing" + std::to_string(name));
            }
            client->send(frees);
            client->send(OscMessage("/vyn_logAppend").addInt(3).addString(std::string(30000, 'w')));
            client->send(OscMessage("/vyn_nrt_advanceFrame").addInt(lowest).addInt(-1));
            client->send(OscMessage("/vyn_nrt_advanceFrame").addInt(highest).addInt(1));
            client->send(OscMessage("/vyn_sync").addInt(lowest));
            client->send(OscMessage("/vyn_ib_allocRead").addInt(lowest).addString(kNowhere).addInt(highest).addInt(highest));
            client->send(OscMessage("/vyn_d_recv").addString(laughs));
            client->send(OscMessage("/vyn_d_recv").addString(deep));
            client->send(OscMessage("/vyn_d_recv").addString(deepMap));
            client->send(OscMessage("/vyn_d_recv").addString(std::string("name: \0hidden", 14)));
            client->send(OscMessage("/vyn_n_free").addInt(-7).addInt(lowest).addInt(highest));
            expectAnswering();
        }
    });
}

// Image reads of files that are no image, under names with and without an
// image extension: an empty file (whose read once left the file open inside
// FFmpeg, a descriptor and 33 KB each time), junk bytes, a directory and a
// FIFO. Each is answered, and nothing stays behind.
TEST_F(HostileClientTest, ReadsOfFilesThatAreNoImage) {
    TempDir dir;
    std::vector<std::filesystem::path> files = {dir.write("empty", ""), dir.write("junk", "no picture at all\n"),
                                                dir.makeDir("folder"), dir.write("blank.jpg", "")};
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    files.push_back(dir.path() / "fifo");
    int32_t imageID = 500;
    survive([&] {
        for (int read = 0; read < 100; ++read) {
            for (const std::filesystem::path& file : files) {
                tcp.send(OscMessage("/vyn_ib_allocRead").addInt(imageID++).addString(file.string()).addInt(-1).addInt(-1));
            }
        }
    });
    EXPECT_EQ(linesWith(server.process.output(), "ImageDecoder unable to find decodeable image stream in file " +
                                                      files[0].string())
                  .size(),
              300u);
}

// Truncated and garbage packets and bundles over UDP: every prefix of a
// well-formed message of each command, random bytes, oversized datagrams,
// bundles whose element sizes lie or that nest deep, and bundles stamped for
// the far future.
TEST_F(HostileClientTest, TruncatedOversizedAndGarbageUdpPackets) {
    std::mt19937 random(1234);
    survive([this, &random] {
        RawUdp raw(server.port);
        for (const std::string& command : kCommands) {
            Bytes whole = taggedMessage("/vyn_" + command, "isifsb");
            for (size_t size = 0; size < whole.size(); ++size) {
                raw.send(Bytes(whole.begin(), whole.begin() + size));
            }
        }
        for (int packet = 0; packet < 300; ++packet) {
            Bytes noise(1 + random() % 2000);
            for (uint8_t& byte : noise) {
                byte = static_cast<uint8_t>(random());
            }
            if (packet % 3 == 0) {
                // A valid start followed by noise.
                Bytes start = taggedMessage("/vyn_status", "");
                noise.insert(noise.begin(), start.begin(), start.end() - 4);
            }
            raw.send(noise);
        }
        expectAnswering();

        // The largest datagrams: huge strings, a blob whose size claims more
        // than the packet holds, a string without its terminator.
        Bytes huge;
        putPadded(huge, "/vyn_d_free");
        putPadded(huge, ",s");
        putPadded(huge, std::string(65000, 'n'));
        raw.send(huge);
        Bytes hugeEcho;
        putPadded(hugeEcho, "/vyn_echo");
        putPadded(hugeEcho, ",b");
        Bytes echoed = OscMessage("/vyn_status").addString(std::string(64000, 'e')).serialise();
        putBlob(hugeEcho, echoed);
        raw.send(hugeEcho);
        Bytes lyingBlob;
        putPadded(lyingBlob, "/vyn_echo");
        putPadded(lyingBlob, ",b");
        putBigEndian32(lyingBlob, 0x7ffffff0u);
        lyingBlob.resize(lyingBlob.size() + 64, 0x11);
        raw.send(lyingBlob);
        Bytes unterminated(65507, 'u');
        unterminated[0] = '/';
        raw.send(unterminated);

        // Bundles: sizes past the end, negative, zero; deep nesting; far future.
        Bytes status = OscMessage("/vyn_notify").addInt(1).serialise();
        Bytes lying = bundle(1, {status});
        lying[16] = 0x7f;
        raw.send(lying);
        Bytes negative = bundle(1, {status});
        negative[16] = 0xff;
        negative[17] = 0xff;
        negative[18] = 0xff;
        negative[19] = 0xf0;
        raw.send(negative);
        raw.send(bundle(1, {Bytes{}}));
        Bytes nested = status;
        while (nested.size() < 60000) {
            nested = bundle(1, {nested});
        }
        raw.send(nested);
        // Bundles stamped for the far future (some 136 years from now) and
        // for the past: dispatched on arrival, never held (1000 of 16 KB
        // each would otherwise stay in memory).
        Bytes later = OscMessage("/vyn_notify").addBlob(Bytes(16000, 0x42)).serialise();
        for (int packet = 0; packet < 1000; ++packet) {
            raw.send(bundle(packet % 2 == 0 ? 0xfffffff000000000ull : 0x0000000100000000ull, {later}));
            if (packet % 20 == 19) {
                std::this_thread::sleep_for(1ms);
            }
        }
        udp.sendPacket(bundle(0xfffffff000000000ull, {OscMessage("/vyn_status").serialise()}));
        std::optional<OscMessage> atOnce = receiveReply(udp, "/vyn_status.reply", 2s);
        EXPECT_TRUE(atOnce.has_value()) << "a bundle stamped for later was held";
    });
}

// Broken framing and oversized frames over TCP, each on a connection of its
// own: a length with fewer bytes behind it, a zero length, lengths of 2 and 4
// GiB, frames past the size the server takes, truncated messages in whole
// frames, half a length field.
TEST_F(HostileTcpClientTest, BrokenFramesAndOversizedMessagesOverTcp) {
    survive([this] {
        Bytes status = OscMessage("/vyn_status").serialise();
        {
            RawTcp raw(server.port);
            raw.frame(1000, status);
        }
        {
            RawTcp raw(server.port);
            raw.frame(0, {});
            raw.frame(static_cast<uint32_t>(status.size()), status);
        }
        for (uint32_t length : {0x7fffffffu, 0xffffffffu, 0x80000000u, 70000u, 1u << 20}) {
            RawTcp raw(server.port);
            raw.frame(length, Bytes(4096, 0x5a));
        }
        {
            // A whole frame larger than any message the server takes.
            RawTcp raw(server.port);
            Bytes big;
            putPadded(big, "/vyn_d_recv");
            putPadded(big, ",s");
            putPadded(big, std::string(300000, 'y'));
            raw.frame(static_cast<uint32_t>(big.size()), big);
        }
        {
            // A frame just inside the limit with a huge string and blob.
            RawTcp raw(server.port);
            Bytes big;
            putPadded(big, "/vyn_d_free");
            putPadded(big, ",sb");
            putPadded(big, std::string(32000, 'z'));
            putBlob(big, Bytes(32000, 0x01));
            raw.frame(static_cast<uint32_t>(big.size()), big);
            raw.frame(static_cast<uint32_t>(status.size()), status);
        }
        {
            // Every truncation of a message, each in a frame of its own size.
            RawTcp raw(server.port);
            Bytes whole = taggedMessage("/vyn_ib_allocRead", "isiib");
            for (size_t size = 1; size < whole.size(); ++size) {
                if (!raw.frame(static_cast<uint32_t>(size), Bytes(whole.begin(), whole.begin() + size))) {
                    break;
                }
            }
        }
        {
            RawTcp raw(server.port);
            raw.write(Bytes{0, 0});
        }
        {
            // Many connections left open at once, then dropped with a reset.
            std::vector<std::unique_ptr<RawTcp>> open;
            for (int i = 0; i < 64; ++i) {
                open.push_back(std::make_unique<RawTcp>(server.port));
                open.back()->frame(static_cast<uint32_t>(status.size()), status);
            }
            expectAnswering();
            for (auto& connection : open) {
                connection->reset();
            }
        }
    });
}

// Several UDP and TCP clients at once, each sending a bounded number of
// mixed requests as fast as it can and reading what comes back: every TCP
// request that has a reply gets it, in the thousands of messages a second.
TEST_F(HostileTcpClientTest, FloodFromSeveralClientsOverUdpAndTcp) {
    constexpr int kClients = 4;  // of each transport
    constexpr int kMessages = 1500;
    survive([this] {
        std::atomic<int> repliesMissing{0};
        std::atomic<int> udpReplies{0};
        auto started = Clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < 2 * kClients; ++c) {
            Transport transport = c < kClients ? Transport::kUdp : Transport::kTcp;
            clients.emplace_back([this, transport, c, &repliesMissing, &udpReplies] {
                OscClient client(transport);
                if (!client.connect(server.port)) {
                    return;
                }
                int expected = 0;
                for (int m = 0; m < kMessages; ++m) {
                    switch (m % 5) {
                        case 0:
                            client.send(OscMessage("/vyn_status"));
                            ++expected;
                            break;
                        case 1:
                            client.send(OscMessage("/vyn_version"));
                            ++expected;
                            break;
                        case 2:
                            client.send(OscMessage("/vyn_echo").addBlob(OscMessage("/flood").addInt(c).addInt(m)));
                            ++expected;
                            break;
                        case 3:
                            client.sendPacket(taggedMessage("/vyn_n_set", "fsd"));
                            break;
                        default:
                            client.sendPacket(Bytes{'/', 'v', 'y', 'n', '_', 0xff, 0, 0});
                            break;
                    }
                    if (transport == Transport::kUdp && m % 100 == 99) {
                        // UDP has no flow control: let the listener keep up a
                        // little, so that the replies can be counted.
                        while (client.receive(0ms)) {
                            ++udpReplies;
                            --expected;
                        }
                        std::this_thread::sleep_for(1ms);
                    }
                }
                auto deadline = Clock::now() + 15s;
                while (expected > 0 && Clock::now() < deadline) {
                    std::optional<OscMessage> reply =
                        client.receive(transport == Transport::kTcp ? 5000ms : 300ms);
                    if (!reply) {
                        if (transport == Transport::kUdp) {
                            break;
                        }
                        continue;
                    }
                    --expected;
                    if (transport == Transport::kUdp) {
                        ++udpReplies;
                    }
                }
                if (transport == Transport::kTcp) {
                    repliesMissing += expected;
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        double rate = 2.0 * kClients * kMessages / elapsed;
        std::printf("flood: %d messages in %.2f s, %.0f a second; %d UDP replies\n", 2 * kClients * kMessages,
                    elapsed, rate, udpReplies.load());
        EXPECT_EQ(repliesMissing.load(), 0) << "TCP replies missing";
        EXPECT_GT(udpReplies.load(), 0);
        EXPECT_GT(rate, 1000.0);
    });
}

// Clients that go away while their replies are being written: TCP clients
// that ask for large echoes and reset the connection, clients whose later
// replies (sleep, sync, loads) find them gone, UDP senders that close, and a
// TCP client that stops reading while others are served.
TEST_F(HostileTcpClientTest, ClientsThatDisconnectMidReply) {
    survive([this] {
        const Bytes bigEcho = OscMessage("/vyn_echo")
                                  .addBlob(OscMessage("/big").addBlob(Bytes(20000, 0x33)))
                                  .serialise();
        std::vector<std::thread> leavers;
        for (int c = 0; c < 6; ++c) {
            leavers.emplace_back([this, &bigEcho] {
                RawTcp raw(server.port);
                for (int m = 0; m < 100; ++m) {
                    if (!raw.frame(static_cast<uint32_t>(bigEcho.size()), bigEcho)) {
                        break;
                    }
                }
                raw.reset();
            });
        }
        for (std::thread& leaver : leavers) {
            leaver.join();
        }
        expectAnswering();

        for (Transport transport : {Transport::kTcp, Transport::kUdp}) {
            OscClient client(transport);
            ASSERT_TRUE(client.connect(server.port));
            client.send(OscMessage("/vyn_sleepFor").addInt(1));
            client.send(OscMessage("/vyn_sync").addInt(5));
            client.send(OscMessage("/vyn_d_load").addString(kNowhere));
            client.send(OscMessage("/vyn_ib_allocRead").addInt(7).addString(kNowhere).addInt(4).addInt(4));
            for (int m = 0; m < 50; ++m) {
                client.send(OscMessage("/vyn_status"));
            }
            client.close();
        }

        {
            // A reader that stalls with its connection open: the server may
            // give up on it, but serves the others meanwhile.
            RawTcp stalled(server.port);
            const Bytes hugeEcho = OscMessage("/vyn_echo")
                                       .addBlob(OscMessage("/huge").addBlob(Bytes(60000, 0x44)))
                                       .serialise();
            for (int m = 0; m < 500; ++m) {
                if (!stalled.frame(static_cast<uint32_t>(hugeEcho.size()), hugeEcho)) {
                    break;
                }
            }
            expectAnswering(6s);
            std::this_thread::sleep_for(500ms);
            expectAnswering(6s);
        }
        // The sleeps above have woken and found their clients gone.
        std::this_thread::sleep_for(1200ms);
    });
}

// A client that floods requests and never reads the replies holds up no one:
// another TCP client's round trips stay short while the server queues the
// flooder's replies, and the flooder is shut down once they pass their
// bound. A client that stops reading for a while and then reads gets every
// reply, whole and in order.
TEST_F(HostileTcpClientTest, AClientThatStopsReadingHoldsUpNoOne) {
    constexpr int kIDs = 200;
    auto query = [](int first) {
        OscMessage message("/vyn_ib_query");
        for (int id = first; id < first + kIDs; ++id) {
            message.addInt(id);
        }
        return message;
    };

    std::atomic<bool> flooding{true};
    std::atomic<bool> cutOff{false};
    std::vector<double> trips;
    std::thread flooder([&] {
        RawTcp raw(server.port, 4096);
        const Bytes frame = query(0).serialise();
        for (auto until = Clock::now() + 20s; Clock::now() < until;) {
            if (!raw.frame(static_cast<uint32_t>(frame.size()), frame)) {
                cutOff = true;
                break;
            }
        }
        flooding = false;
    });
    while (flooding || trips.size() < 20) {
        auto asked = Clock::now();
        ASSERT_TRUE(tcp.send(OscMessage("/vyn_status")));
        ASSERT_TRUE(receiveReply(tcp, "/vyn_status.reply", 5s).has_value()) << tail();
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    flooder.join();
    EXPECT_TRUE(cutOff) << "the flooder was never shut down";
    EXPECT_FALSE(linesWith(server.process.output(), "does not read its replies").empty()) << tail();
    std::sort(trips.begin(), trips.end());
    double median = trips[trips.size() / 2];
    double longest = trips.back();
    std::printf("status round trips beside a flooder: %zu, median %.2f ms, longest %.2f ms\n", trips.size(), median,
                longest);
    EXPECT_LT(median, 20.0);
    EXPECT_LT(longest, 100.0);

    // A client that pauses: its replies wait in the server's queue (the
    // kernel holds only a little of them), then all come, in order.
    constexpr int kQueries = 300;
    OscClient pausing(Transport::kTcp);
    pausing.limitReceiveBuffer(4096);
    ASSERT_TRUE(pausing.connect(server.port));
    for (int n = 0; n < kQueries; ++n) {
        ASSERT_TRUE(pausing.send(query(n * kIDs)));
    }
    std::this_thread::sleep_for(300ms);
    auto asked = Clock::now();
    ASSERT_TRUE(tcp.send(OscMessage("/vyn_status")));
    EXPECT_TRUE(receiveReply(tcp, "/vyn_status.reply", 5s).has_value());
    EXPECT_LT(Clock::now() - asked, 100ms);
    for (int n = 0; n < kQueries; ++n) {
        std::optional<OscMessage> reply = pausing.receive(10s);
        ASSERT_TRUE(reply.has_value()) << "reply " << n << " of " << kQueries << " missing\n" << tail();
        ASSERT_EQ(reply->path, "/vyn_ib_info");
        ASSERT_EQ(reply->arguments.size(), 4u * kIDs);
        EXPECT_EQ(reply->arguments[0].i, n * kIDs) << "out of order";
        EXPECT_EQ(reply->arguments[4 * (kIDs - 1)].i, n * kIDs + kIDs - 1);
    }
    expectAnswering();
}

}  // namespace
}  // namespace vyn::test

namespace vyn::test {
namespace {

// Connection slots come back. Connections that send nothing do not lock the
// others out: every newcomer takes the slot of the one idle longest. Clients
// that leave with a reply to come keep their slots only until it is written:
// with both job workers asleep, hundreds of clients that connect, ask for a
// sync and close (to the server no different from clients that only shut
// their sending side) fill every slot, so a newcomer is closed at once; a
// client still open with its sync pending gets its reply, and once the syncs
// are answered the slots are free again.
TEST_F(HostileTcpClientTest, IdleAndDepartedClientsGiveTheirSlotsBack) {
    constexpr size_t kSlots = 256;  // osc::TcpListener::kMaxConnections
    auto servedAtOnce = [this](const char* what) {
        for (int i = 0; i < 3; ++i) {
            OscClient fresh(Transport::kTcp);
            ASSERT_TRUE(fresh.connect(server.port));
            auto asked = Clock::now();
            ASSERT_TRUE(fresh.send(OscMessage("/vyn_status")));
            EXPECT_TRUE(receiveReply(fresh, "/vyn_status.reply", 2s).has_value())
                << what << ": a new client was not served\n"
                << tail();
            EXPECT_LT(Clock::now() - asked, 1s) << what;
        }
    };

    {
        std::vector<int> idle;
        for (size_t i = 0; i < kSlots; ++i) {
            int fd = connectTcp(server.port);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            idle.push_back(fd);
        }
        // The listener takes them in turn; then every slot is held.
        std::this_thread::sleep_for(300ms);
        servedAtOnce("beside idle connections");
        for (int fd : idle) {
            ::close(fd);
        }
    }
    EXPECT_FALSE(linesWith(server.process.output(), "idle, to make room for a connection from 127.0.0.1:").empty())
        << tail();

    ASSERT_NO_FATAL_FAILURE(keepWorkersBusy(3));
    OscClient waiting(Transport::kTcp);
    ASSERT_TRUE(waiting.connect(server.port));
    ASSERT_TRUE(waiting.send(OscMessage("/vyn_sync").addInt(7)));
    // With the one that stays, every slot: the fixture's idle client, if
    // still open, gives its slot to the last of them.
    for (size_t i = 0; i + 1 < kSlots; ++i) {
        OscClient departing(Transport::kTcp);
        ASSERT_TRUE(departing.connect(server.port));
        ASSERT_TRUE(departing.send(OscMessage("/vyn_sync").addInt(static_cast<int32_t>(100 + i))));
    }
    std::this_thread::sleep_for(300ms);
    {
        OscClient refused(Transport::kTcp);
        ASSERT_TRUE(refused.connect(server.port));
        EXPECT_TRUE(server.process.waitForOutput("OSC TCP connection from 127.0.0.1:" +
                                                     std::to_string(refused.localPort()) +
                                                     " closed: 256 connections are open, the most the server takes.",
                                                 2s))
            << "a newcomer took the slot of a client owed a reply\n"
            << tail();
    }
    std::optional<OscMessage> synced = receiveReply(waiting, "/vyn_synced", 15s);
    ASSERT_TRUE(synced.has_value()) << "the client that stayed lost its reply\n" << tail();
    EXPECT_EQ(synced->arguments.at(0).i, 7);
    // The departed clients' syncs are answered in the same turn.
    std::this_thread::sleep_for(300ms);
    servedAtOnce("once the departed clients' replies are out");
    // The fixture's own TCP client, idle all along, gave its slot up first.
    ASSERT_TRUE(server.waitUntilAnswering(tcp));
    expectAnswering();
}

// A client that has finished sending (shut its sending side) while its sync
// waits for the job workers keeps its slot: with every other slot held by an
// idle connection, a newcomer takes the slot of one of those, and the
// half-closed client gets its "/vyn_synced" once the workers are free.
TEST_F(HostileTcpClientTest, AHalfClosedClientOwedAReplyKeepsItsSlot) {
    constexpr size_t kSlots = 256;  // osc::TcpListener::kMaxConnections
    // The fixture's own TCP client is idle too: with these, 255 are.
    std::vector<int> idle;
    for (size_t i = 0; i + 2 < kSlots; ++i) {
        int fd = connectTcp(server.port);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);

    ASSERT_NO_FATAL_FAILURE(keepWorkersBusy(3));
    OscClient waiting(Transport::kTcp);
    ASSERT_TRUE(waiting.connect(server.port));
    const std::string waitingName = "127.0.0.1:" + std::to_string(waiting.localPort());
    ASSERT_TRUE(waiting.send(OscMessage("/vyn_sync").addInt(42)));
    waiting.shutdownSending();
    // The listener reads the end of its stream.
    std::this_thread::sleep_for(300ms);

    OscClient newcomer(Transport::kTcp);
    ASSERT_TRUE(newcomer.connect(server.port));
    ASSERT_TRUE(newcomer.send(OscMessage("/vyn_version")));
    EXPECT_TRUE(receiveReply(newcomer, "/vyn_version.reply", 2s).has_value()) << "the newcomer was not served\n"
                                                                               << tail();
    std::optional<OscMessage> synced = receiveReply(waiting, "/vyn_synced", 10s);
    ASSERT_TRUE(synced.has_value()) << "the half-closed client lost its reply\n" << tail();
    EXPECT_EQ(synced->arguments.at(0).i, 42);
    const std::string log = server.process.output();
    EXPECT_FALSE(linesWith(log, "idle, to make room for a connection from 127.0.0.1:").empty()) << tail();
    EXPECT_EQ(linesWith(log, "OSC TCP connection from " + waitingName + " closed"), std::vector<std::string>{});
    for (int fd : idle) {
        ::close(fd);
    }
    // The fixture's own TCP client, idle longest, gave its slot up.
    ASSERT_TRUE(server.waitUntilAnswering(tcp));
    expectAnswering();
}

}  // namespace
}  // namespace vyn::test
