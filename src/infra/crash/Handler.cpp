/*
 * Writes crash and dump reports about another process from outside it. create opens the database
 * and metrics, starts the uploader and then tells the client it is ready; run takes one request at
 * a time from the channel socket until the client is gone. For a valid request serveRequest has
 * composeReport read the sender's memory map and stack through the kernel, stores the text and
 * answers on the descriptor that came with the request. run needs a create that returned true,
 * because serveRequest uses the database and metrics without a null check.
 */
#include "infra/crash/Handler.h"

#include "infra/crash/Metrics.h"
#include "infra/crash/ReportDatabase.h"
#include "infra/crash/Uploader.h"
#include "infra/crash/Uuid.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vyn::infra::crash {

namespace {

// How often the handler checks that its client still exists while idle.
constexpr int kIdlePollMs = 1000;
// How much of the thread's stack, from its stack pointer up, is scanned.
constexpr size_t kStackScanBytes = 64 * 1024;
// Counts only the lines found by scanning; the instruction pointer's line, number 0, comes on top,
// so a stack section has at most 65 entries.
constexpr size_t kMaxScannedFrames = 64;

#if defined(__x86_64__)
// Indexed by position in the kernel's general register array, so the order must stay that of the
// REG_ constants: REG_R8 is 0 and REG_CR2 is 22.
constexpr const char* kRegisterNames[NGREG] = {"r8",  "r9",  "r10", "r11", "r12", "r13",    "r14", "r15",
                                               "rdi", "rsi", "rbp", "rbx", "rdx", "rax",    "rcx", "rsp",
                                               "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
constexpr int kInstructionPointer = REG_RIP;
constexpr int kStackPointer = REG_RSP;
#else
#error "The crash handler reads x86-64 registers only."
#endif

// One line of /proc/<pid>/maps. The range is half-open: end is the first address past the mapping.
struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    bool executable = false;
    std::string path;
};

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, which leaves the report without
// mappings but does not stop it.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<Mapping> parseMaps(const std::string& maps) {
    std::vector<Mapping> mappings;
    std::istringstream in(maps);
    std::string line;
    while (std::getline(in, line)) {
        // start-end perms offset dev inode [path]
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        if (!(fields >> range >> perms >> offset >> device >> inode)) {
            continue;
        }
        Mapping mapping;
        size_t dash = range.find('-');
        if (dash == std::string::npos) {
            continue;
        }
        mapping.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
        mapping.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
        mapping.offset = std::strtoull(offset.c_str(), nullptr, 16);
        mapping.executable = perms.size() >= 3 && perms[2] == 'x';
        // Takes the rest of the line, so a path with spaces stays whole; an anonymous mapping has
        // nothing left here and keeps its empty path.
        std::getline(fields >> std::ws, mapping.path);
        mappings.push_back(mapping);
    }
    return mappings;
}

// The result points into mappings and is valid only while that vector is unchanged. Null means
// that the address falls in a gap.
const Mapping* findMapping(const std::vector<Mapping>& mappings, uint64_t address) {
    for (const Mapping& mapping : mappings) {
        if (address >= mapping.start && address < mapping.end) {
            return &mapping;
        }
    }
    return nullptr;
}

// "<module>+0x<offset>" relative to the module's load address (the start of
// its mapping at file offset 0), which is what a symbolizer takes.
std::string describeAddress(const std::vector<Mapping>& mappings, uint64_t address) {
    const Mapping* mapping = findMapping(mappings, address);
    if (mapping == nullptr) {
        return "?";
    }
    if (mapping->path.empty()) {
        return fmt::format("[anonymous]+0x{:x}", address - mapping->start);
    }
    // Used only when no mapping of the same path starts at file offset 0. Normally the loop finds
    // one: for an address 0x7f0000029abc in a mapping at 0x7f0000028000 with offset 0x28000, whose
    // module begins at 0x7f0000000000, the result is +0x29abc.
    uint64_t base = mapping->start - mapping->offset;
    for (const Mapping& other : mappings) {
        if (other.path == mapping->path && other.offset == 0) {
            base = other.start;
            break;
        }
    }
    return fmt::format("{}+0x{:x}", mapping->path, address - base);
}

// A line break inside an annotation would start a line of its own.
std::string oneLine(std::string text) {
    for (char& c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and compare
        // below the space, so UTF-8 text would be blanked out.
        if (static_cast<unsigned char>(c) < ' ') {
            c = ' ';
        }
    }
    return text;
}

std::string signalName(int number) {
    if (number == 0) {
        return "none";
    }
    // The abbreviation comes without its prefix: 11 gives "SEGV" and so "SIGSEGV". A number the C
    // library does not know gives null.
    const char* abbreviation = sigabbrev_np(number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "unknown";
}

}  // namespace

Handler::Handler(Options options) : options(std::move(options)) {}

Handler::~Handler() {
    // Null when create failed before making the uploader. After a finished run this is the second
    // stop, so stop has to tolerate being called again.
    if (uploader) {
        uploader->stop();
    }
}

bool Handler::create() {
    database = ReportDatabase::initialize(options.database);
    if (!database) {
        spdlog::error("Crash handler cannot open or create the database at {}.", options.database.string());
        return false;
    }
    metrics = std::make_shared<Metrics>(options.metrics);
    if (!metrics->create()) {
        spdlog::error("Crash handler cannot use the metrics directory {}.", options.metrics.string());
        return false;
    }
    // Have the kernel attach each sender's credentials to its requests.
    int on = 1;
    // Must come before the ready message: the client sends no request until it has read that, and
    // a request without credentials is refused in run.
    if (setsockopt(options.channelFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        spdlog::error("Crash handler cannot set up its channel: {}.", std::strerror(errno));
        return false;
    }
    uploader = std::make_unique<Uploader>(options.database, options.url, metrics);
    // Without a usable endpoint reports are still written.
    uploader->start();

    // Sent last, because the client takes it as proof that reports can be stored, and only then
    // installs its signal handlers.
    HandlerReady ready;
    ready.pid = getpid();
    if (send(options.channelFd, &ready, sizeof(ready), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(ready))) {
        spdlog::error("Crash handler cannot reach its client: {}.", std::strerror(errno));
        return false;
    }
    return true;
}

void Handler::run() {
    for (;;) {
        pollfd waiting = {options.channelFd, POLLIN, 0};
        int ready = poll(&waiting, 1, kIdlePollMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            break;
        }
        if (ready == 0) {
            // Normally the socket's closing says the client is gone, but a
            // process it forked may still hold its end.
            if (!clientAlive()) {
                break;
            }
            continue;
        }

        ReportRequest request;
        iovec data = {&request, sizeof(request)};
        // Room for both the answer descriptor and the credentials; with less, the kernel would cut
        // the control data and set MSG_CTRUNC, and the request would be refused.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
        msghdr message = {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(options.channelFd, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the channel: every copy of the client's end has been closed.
        if (got <= 0) {
            break;
        }
        int answerFd = -1;
        // The process that actually sent the request, as the kernel names it. A process forked
        // from the client can share the channel, so the report follows this id and not
        // options.clientPid.
        pid_t senderPid = -1;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                header->cmsg_len == CMSG_LEN(sizeof(int))) {
                std::memcpy(&answerFd, CMSG_DATA(header), sizeof(int));
            } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
                       header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
                senderPid = credentials.pid;
            }
        }
        // A shorter message fails the size check and a longer one sets MSG_TRUNC, so only a
        // request of exactly this layout is served. A missing answer descriptor is no reason to
        // refuse; the report is then written without a reply.
        if (got == static_cast<ssize_t>(sizeof(request)) && request.magic == kReportRequestMagic && senderPid > 0 &&
            !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
            serveRequest(request, senderPid, answerFd);
        } else {
            spdlog::error("Crash handler ignored a malformed request.");
        }
        // Also releases a client whose request was ignored: its poll wakes on the closed socket,
        // recv returns 0, and it counts the report as not stored instead of waiting out its 30
        // seconds.
        if (answerFd >= 0) {
            close(answerFd);
        }
    }
    if (uploader) {
        uploader->stop();
    }
}

void Handler::serveRequest(const ReportRequest& request, pid_t senderPid, int answerFd) {
    // Identifier and time are fixed before composing, since the report text carries both and the
    // database must file it under the same values.
    Uuid uuid = Uuid::generate();
    std::time_t created = std::time(nullptr);
    std::string text = composeReport(request, senderPid, uuid.toString(), created);
    ReportDone done;
    if (database->writeReport(uuid, text, created) == ReportDatabase::OperationStatus::kNoError) {
        done.stored = 1;
        std::snprintf(done.uuid, sizeof(done.uuid), "%s", uuid.toString().c_str());
        metrics->reportWritten();
        spdlog::info("Crash handler wrote {} report {} for process {}.",
                     request.kind == RequestKind::kCrash ? "crash" : "dump", uuid.toString(), senderPid);
    } else {
        spdlog::error("Crash handler failed to write report {} into {}.", uuid.toString(), options.database.string());
    }
    // Answers after a failed write too. A crashing client re-raises its signal once it has this,
    // so everything needed from its memory must have been read by now.
    if (answerFd >= 0) {
        send(answerFd, &done, sizeof(done), MSG_NOSIGNAL);
    }
}

std::string Handler::composeReport(const ReportRequest& request, pid_t pid, const std::string& uuid,
                                   std::time_t created) const {
    // This single snapshot resolves every address below and is also appended to the report, so the
    // offsets can be checked against the modules section.
    std::string maps = readWholeFile(fmt::format("/proc/{}/maps", pid));
    std::vector<Mapping> mappings = parseMaps(maps);

    fmt::memory_buffer out;
    auto line = [&out](const std::string& text) {
        out.append(text);
        out.push_back('\n');
    };
    line("[report]");
    line("format: 1");
    line("uuid: " + uuid);
    line(fmt::format("created: {}", static_cast<long long>(created)));
    line(std::string("kind: ") + (request.kind == RequestKind::kCrash ? "crash" : "dump"));
    line(fmt::format("pid: {}", pid));
    line(fmt::format("tid: {}", request.threadId));
    line(fmt::format("signal: {} {}", request.signal, signalName(request.signal)));
    line(fmt::format("code: {}", request.code));
    line(fmt::format("address: 0x{:016x}", request.faultAddress));

    line("[annotations]");
    for (const auto& [key, value] : options.annotations) {
        line(oneLine(key) + ": " + oneLine(value));
    }

    line("[registers]");
    for (int index = 0; index < NGREG; ++index) {
        line(fmt::format("{}: 0x{:016x}", kRegisterNames[index], static_cast<uint64_t>(request.registers[index])));
    }

    line("[stack]");
    // Frame 0 is exact, taken from the saved registers; the numbered entries after it are found by
    // scanning.
    uint64_t pc = static_cast<uint64_t>(request.registers[kInstructionPointer]);
    line(fmt::format("0 0x{:016x} {}", pc, describeAddress(mappings, pc)));
    uint64_t sp = static_cast<uint64_t>(request.registers[kStackPointer]);
    const Mapping* stack = findMapping(mappings, sp);
    if (stack == nullptr) {
        line(fmt::format("# the stack pointer 0x{:x} is outside every mapping", sp));
    } else {
        // The thread waits in its signal handler (or in the dump call) until
        // we answer, so the words above its stack pointer hold still.
        size_t length = static_cast<size_t>(std::min<uint64_t>(stack->end - sp, kStackScanBytes)) & ~size_t{7};
        // Whole words only: with 20 bytes left above the stack pointer, length is 16 and two words
        // are read.
        std::vector<uint64_t> words(length / 8);
        iovec local = {words.data(), length};
        iovec remote = {reinterpret_cast<void*>(sp), length};
        ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (got < 0) {
            line(fmt::format("# the stack cannot be read: {}", std::strerror(errno)));
        } else {
            size_t frame = 1;
            // The kernel may copy less than was asked, so the loop goes by got and not by the size
            // of words, whose tail would still be zero.
            for (size_t index = 0; index < static_cast<size_t>(got) / 8 && frame <= kMaxScannedFrames; ++index) {
                const Mapping* target = findMapping(mappings, words[index]);
                // A word that points into executable memory may be a return address. This needs no
                // frame pointers or unwind tables, but stale return addresses and stored function
                // pointers are listed as well, so the entries are candidates and not a proven call
                // chain.
                if (target != nullptr && target->executable) {
                    uint64_t word = words[index];
                    line(fmt::format("{} 0x{:016x} {}", frame++, word, describeAddress(mappings, word)));
                }
            }
        }
    }

    line("[modules]");
    // Appended without the line helper because the text already ends each entry with its own line
    // break.
    out.append(maps);
    return fmt::to_string(out);
}

// Signal 0 delivers nothing and only tests that the process exists. Any error but ESRCH, such as
// EPERM, still means that it does.
bool Handler::clientAlive() const { return kill(options.clientPid, 0) == 0 || errno != ESRCH; }

}  // namespace vyn::infra::crash
