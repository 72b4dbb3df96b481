#ifndef SRC_INFRA_CRASH_PROTOCOL_H_
#define SRC_INFRA_CRASH_PROTOCOL_H_

#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstdint>

namespace vyn::infra::crash {

// Messages between a client process and its crash handler over one
// SOCK_SEQPACKET socket pair (one message per packet). The layouts are plain
// structs: both ends are built from the same source.
//
// Start-up: the handler sends HandlerReady once its database is open.
// Each report: the client sends a ReportRequest carrying, as SCM_RIGHTS, one
// end of a fresh socket pair; the handler writes the report while the client
// waits on the other end, then answers a ReportDone there. The per-request
// pair keeps answers to concurrent requests apart.
// The handler exits when the client's end of the socket closes, that is
// when the client process is gone.

constexpr uint32_t kHandlerReadyMagic = 0x72647963;  // "cydr"
constexpr uint32_t kReportRequestMagic = 0x71727963;  // "cyrq"
constexpr uint32_t kReportDoneMagic = 0x6e647963;  // "cydn"

struct HandlerReady {
    uint32_t magic = kHandlerReadyMagic;
    int32_t pid = 0;
};

enum class RequestKind : uint32_t {
    // A fatal signal; the client dies once the report is written.
    kCrash = 1,
    // A report of the running client, which goes on afterwards.
    kDump = 2,
};

struct ReportRequest {
    uint32_t magic = kReportRequestMagic;
    RequestKind kind = RequestKind::kCrash;
    // Signal number and si_code; 0 for a dump.
    int32_t signal = 0;
    int32_t code = 0;
    // si_addr for fault signals.
    uint64_t faultAddress = 0;
    // Kernel thread id of the crashing or dumping thread.
    int32_t threadId = 0;
    int32_t reserved = 0;
    // The thread's general registers at the fault (or the dump call), in the
    // kernel's gregset order.
    greg_t registers[NGREG] = {};
};

struct ReportDone {
    uint32_t magic = kReportDoneMagic;
    // 1 when the report was stored.
    uint32_t stored = 0;
    // The report's UUID text, NUL-terminated.
    char uuid[40] = {};
};

}  // namespace vyn::infra::crash

#endif  // SRC_INFRA_CRASH_PROTOCOL_H_
