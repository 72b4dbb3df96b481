// The crash handler as a real process watching a real client process.

#include "infra/CrashTestHelpers.h"
#include "infra/Version.h"
#include "infra/crash/ReportDatabase.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <regex>

namespace vyn::infra {
namespace {

using crash::Report;
using crash::ReportDatabase;
using test::Process;
using test::TempDir;

namespace fs = std::filesystem;

// The pid of the handler whose client is clientPid, -1 when there is none.
pid_t findHandler(pid_t clientPid) {
    // The option is built in full, so the search below can compare a whole argument and not just
    // the digits of a pid.
    std::string wanted = "--client-pid=" + std::to_string(clientPid);
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    // When /proc cannot be opened the condition yields nullptr at once, readdir is not called on a
    // null handle, and the result stays -1.
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may exit between the directory listing and these reads. readText then gives
        // empty text, which matches nothing, so the entry is passed over.
        std::string commandLine = test::readText("/proc/" + name + "/cmdline");
        std::string state = test::readText("/proc/" + name + "/stat");
        // The process name stands in parentheses and may itself contain a ')' or spaces, so the
        // last ')' is taken. In "42 (a) b) Z 1" the state letter is two characters after it.
        size_t close = state.rfind(')');
        bool zombie = close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
        // Arguments in cmdline are separated by NUL bytes. With a NUL required on both sides, a
        // search for client 12 does not match the handler of client 123.
        if (!zombie && commandLine.find(std::string(1, '\0') + wanted + std::string(1, '\0')) != std::string::npos) {
            found = std::stoi(name);
        }
    }
    if (proc) {
        closedir(proc);
    }
    return found;
}

// Gone, or a zombie that nobody reaps here.
bool processGone(pid_t pid) {
    std::string state = test::readText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = state.rfind(')');
    return state.empty() || (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z');
}

// One client run with its own directories. Members are initialised in this order, so root must
// stay ahead of the two paths made from it. Destruction runs backwards, so client goes before
// root.
struct ClientRun {
    TempDir root;
    fs::path database = root.path() / ".crash_reports";
    fs::path metrics = root.path() / ".crash_metrics";
    Process client;

    bool start(const std::string& mode) {
        return client.start(VYN_CRASH_CLIENT_PATH, {VYN_CRASH_HANDLER_PATH, database.string(), metrics.string(),
                                                    "http://127.0.0.1:9/api/dump", mode});
    }
    // The marker's name is the database path with ".go" added, so it lies beside the database and
    // not inside it. The crash tests write it after they have seen the client's start-up line; the
    // dump tests do without it.
    void go() { root.write(".crash_reports.go", ""); }

    std::vector<Report> pendingReports() {
        // The test opens the database itself, from the files on disk. EXPECT is used because
        // ASSERT cannot return from a function with a result. After a failed open the vector is
        // empty, and the size check in the caller stops the test.
        auto opened = ReportDatabase::initialize(database);
        std::vector<Report> reports;
        EXPECT_TRUE(opened);
        if (opened) {
            EXPECT_EQ(opened->getPendingReports(reports), ReportDatabase::OperationStatus::kNoError);
        }
        return reports;
    }
};

void expectAnnotations(const std::string& report) {
    auto annotations = test::readSection(report, "annotations");
    // The size is checked before the lookups, because operator[] on the map adds an empty entry
    // for a missing key and would change the count.
    EXPECT_EQ(annotations.size(), 4u) << report;
    EXPECT_EQ(annotations["program"], "ruzorodu");
    EXPECT_EQ(annotations["version"], "0.0.7");
    EXPECT_EQ(annotations["commit"], Version::kRevision);
    EXPECT_TRUE(std::regex_match(annotations["commit"], std::regex("[0-9a-f]{40}")));
    EXPECT_EQ(annotations["branch"], "HEAD");
}

// A client killed by a fatal signal leaves exactly one report, written by the
// handler while the client waited, naming the thread that crashed, and the
// handler then goes away. A thread that overflowed its stack is reported
// from its alternate signal stack.
TEST(CrashHandlerTest, FatalSignalLeavesOneReportAndTheHandlerLeaves) {
    struct Case {
        std::string mode;
        int signal;
        std::string signalText;
        // The fault address, when the case knows it.
        std::string address;
        bool onMainThread;
    };
    const std::vector<Case> cases = {
        {"segv", SIGSEGV, "11 SIGSEGV", "0x0000000000000000", true},
        {"abort", SIGABRT, "6 SIGABRT", "", true},
        {"thread-overflow", SIGSEGV, "11 SIGSEGV", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ClientRun run;
        ASSERT_TRUE(run.start(c.mode));
        ASSERT_TRUE(run.client.waitForOutput("crash handler started\n")) << run.client.output();
        pid_t clientPid = run.client.pid();
        pid_t handler = findHandler(clientPid);
        ASSERT_GT(handler, 0);
        EXPECT_NE(handler, clientPid);

        run.go();
        EXPECT_EQ(run.client.wait(), 128 + c.signal) << run.client.errorOutput();
        EXPECT_TRUE(test::waitUntil([&] { return processGone(handler); }, std::chrono::seconds(5)));
        std::smatch crashing;
        std::string output = run.client.output();
        ASSERT_TRUE(std::regex_search(output, crashing, std::regex(R"(crashing on thread (\d+)\n)"))) << output;
        EXPECT_EQ(crashing[1].str() == std::to_string(clientPid), c.onMainThread) << output;

        std::vector<Report> reports = run.pendingReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].uploaded);
        EXPECT_FALSE(reports[0].uploadExplicitlyRequested);
        EXPECT_LE(std::abs(reports[0].creationTime - std::time(nullptr)), 60);
        std::string text = test::readText(reports[0].path);
        expectAnnotations(text);
        auto header = test::readSection(text, "report");
        EXPECT_EQ(header["uuid"], reports[0].uuid.toString());
        EXPECT_EQ(header["kind"], "crash");
        EXPECT_EQ(header["pid"], std::to_string(clientPid));
        EXPECT_EQ(header["signal"], c.signalText);
        EXPECT_EQ(header["tid"], crashing[1].str());
        if (!c.address.empty()) {
            EXPECT_EQ(header["address"], c.address);
        }
        if (c.signal == SIGSEGV) {
            // The faulting instruction is in the client's own code.
            EXPECT_NE(text.find("[stack]\n0 0x"), std::string::npos);
            std::string stack = text.substr(text.find("[stack]"), text.find("[modules]") - text.find("[stack]"));
            std::string firstFrame = stack.substr(0, stack.find('\n', 8));
            EXPECT_NE(firstFrame.find(fs::path(VYN_CRASH_CLIENT_PATH).filename().string() + "+0x"), std::string::npos)
                << stack;
        }
        EXPECT_EQ(test::readSection(text, "registers").size(), static_cast<size_t>(NGREG));
        EXPECT_NE(text.find("[modules]\n"), std::string::npos);
        EXPECT_NE(run.client.errorOutput().find("[crash handler] [info] Crash handler wrote crash report"),
                  std::string::npos)
            << run.client.errorOutput();
    }
}

// A child that the client forked without exec is reported as itself, and the
// handler stays with the client.
TEST(CrashHandlerTest, CrashOfAForkedChildReportsTheChild) {
    ClientRun run;
    ASSERT_TRUE(run.start("child-segv"));
    ASSERT_TRUE(run.client.waitForOutput("crash handler started\n")) << run.client.output();
    run.go();
    // The client itself must exit normally although its child crashed.
    ASSERT_EQ(run.client.wait(), 0) << run.client.errorOutput();
    std::smatch match;
    // The output is kept in a named string because match holds iterators into it and is read again
    // further down.
    std::string output = run.client.output();
    ASSERT_TRUE(std::regex_search(output, match, std::regex(R"(child (\d+) crashed\n)"))) << output;

    std::vector<Report> reports = run.pendingReports();
    ASSERT_EQ(reports.size(), 1u);
    auto header = test::readSection(test::readText(reports[0].path), "report");
    // The pid the client printed for its child must be the one in the report, not the pid of the
    // client.
    EXPECT_EQ(header["pid"], match[1].str());
    EXPECT_EQ(header["signal"], "11 SIGSEGV");
}

// A dump is written while the client waits, and the client then goes on.
TEST(CrashHandlerTest, DumpWithoutCrashLeavesAReportAndTheClientGoesOn) {
    ClientRun run;
    ASSERT_TRUE(run.start("dump"));
    EXPECT_EQ(run.client.wait(), 0) << run.client.errorOutput();
    std::string output = run.client.output();
    size_t logged = output.find("[info] generating linux minidump without crash.\n");
    size_t after = output.find("still running after the dump\n");
    ASSERT_NE(logged, std::string::npos) << output;
    EXPECT_GT(after, logged);

    std::vector<Report> reports = run.pendingReports();
    ASSERT_EQ(reports.size(), 1u);
    std::string text = test::readText(reports[0].path);
    expectAnnotations(text);
    auto header = test::readSection(text, "report");
    EXPECT_EQ(header["kind"], "dump");
    EXPECT_EQ(header["signal"], "0 none");
    // The stack scan finds return addresses in the client's own code.
    EXPECT_NE(text.find(fs::path(VYN_CRASH_CLIENT_PATH).filename().string() + "+0x"), std::string::npos) << text;
}

// Everything the kit creates is private to the user (tests run as root, so
// the mode bits are checked rather than access).
TEST(CrashHandlerTest, DatabaseAndMetricsArePrivate) {
    ClientRun run;
    ASSERT_TRUE(run.start("dump"));
    ASSERT_EQ(run.client.wait(), 0) << run.client.errorOutput();
    std::vector<Report> reports = run.pendingReports();
    ASSERT_EQ(reports.size(), 1u);
    for (const fs::path& directory :
         {run.database, run.database / "reports", run.database / "new", run.metrics}) {
        // modeBits gives -1 for a missing path, so this also fails when the directory was not
        // created.
        EXPECT_EQ(test::modeBits(directory), 0700) << directory;
    }
    fs::path meta = reports[0].path;
    // The state file lies beside the report text under the same name, with the extension .meta.
    meta.replace_extension(".meta");
    for (const fs::path& file : {reports[0].path, meta, run.database / "lock", run.metrics / "handler.metrics"}) {
        EXPECT_EQ(test::modeBits(file), 0600) << file;
    }
    // The metrics are read with an empty section name, which takes the lines ahead of any heading.
    EXPECT_EQ(test::readSection(test::readText(run.metrics / "handler.metrics"), "")["reports-written"], "1");
    // Nothing is left behind in the staging directory.
    EXPECT_TRUE(fs::is_empty(run.database / "new"));
}

}  // namespace
}  // namespace vyn::infra
