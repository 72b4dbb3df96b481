// CrashReporter in this process: start-up lines, listing, upload requests and
// real uploads by a real handler to a receiver on the loopback address.

#include "infra/CrashReporter.h"

#include "infra/CrashTestHelpers.h"
#include "infra/HttpReceiver.h"
#include "infra/Logger.h"
#include "infra/crash/Client.h"
#include "infra/crash/ReportDatabase.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace vyn::infra {
namespace {

using crash::Report;
using crash::ReportDatabase;
using crash::Uuid;
using Status = crash::ReportDatabase::OperationStatus;

namespace fs = std::filesystem;

// The default endpoint, used by tests that do not expect an upload to arrive.
constexpr const char* kNowhere = "http://127.0.0.1:9/api/dump";

class CrashReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = std::make_unique<test::StdoutCapture>();
        logger.initLogging(2);
    }
    // The test's failure messages went to the capture too: shown when it failed.
    void TearDown() override {
        std::string text = capture->text();
        capture.reset();
        if (HasFailure()) {
            std::fputs(text.c_str(), stdout);
        }
    }

    fs::path databasePath() const { return root.path() / ".crash_reports"; }
    fs::path metricsPath() const { return root.path() / ".crash_metrics"; }

    // This only constructs the reporter. Tests that need a running handler call openDatabase and
    // then startCrashHandler themselves.
    std::unique_ptr<CrashReporter> makeReporter(const std::string& url = kNowhere) {
        return std::make_unique<CrashReporter>(VYN_CRASH_HANDLER_PATH, databasePath(), metricsPath(), url);
    }

    // A report stored straight into the database, as the handler would.
    Uuid addReport(std::time_t created, bool uploaded) {
        // A separate database object on the reporter's directory, open only for the length of this
        // call.
        auto database = ReportDatabase::initialize(databasePath());
        EXPECT_TRUE(database);
        Uuid uuid = Uuid::generate();
        EXPECT_EQ(database->writeReport(uuid, "[report]\nformat: 1\n", created), Status::kNoError);
        if (uploaded) {
            // Recording a successful attempt moves the report from the pending to the completed
            // list. The creation time also serves as the time of the attempt.
            EXPECT_EQ(database->recordUploadAttempt(uuid, true, created), Status::kNoError);
        }
        return uuid;
    }

    // Finds a report in either list. The bool is true when it came from the completed list, false
    // when it is pending; the result is empty when the report is in neither.
    std::optional<std::pair<Report, bool>> lookUp(const Uuid& uuid) {
        auto database = ReportDatabase::initialize(databasePath());
        std::vector<Report> reports;
        // Pending reports are searched first and a match returns at once, so a report that is seen
        // in the second pass was not pending and the flag is right.
        for (bool completed : {false, true}) {
            completed ? database->getCompletedReports(reports) : database->getPendingReports(reports);
            for (const Report& report : reports) {
                if (report.uuid == uuid) {
                    return std::make_pair(report, completed);
                }
            }
        }
        return std::nullopt;
    }

    std::string log() { return capture->text(); }
    // The message must fill the line from the level to the line break, so a longer message that
    // merely starts the same way does not match.
    bool logged(const std::string& level, const std::string& message) {
        return log().find("[" + level + "] " + message + "\n") != std::string::npos;
    }

    test::TempDir root;
    std::unique_ptr<test::StdoutCapture> capture;
    Logger logger;
};

// Every crash-reporting problem at start-up is one warning, and start-up goes
// on with a reporter in every case.
TEST_F(CrashReporterTest, StartUpLogsEachProblemAndGoesOn) {
    struct Case {
        std::string name;
        std::string handler;
        bool databaseIsAFile;
        int reportsWaiting;
        std::vector<std::pair<std::string, std::string>> lines;
        std::vector<std::string> absent;
    };
    // Builds the level and text expected for an unusable handler path, with the path quoted as it
    // was given.
    auto invalidFor = [&](const std::string& path) {
        return std::make_pair(std::string("warning"), "Invalid path '" + path + "' to Crashpad handler executable, "
                                                                            "disabling crash reporting.");
    };
    // In each case the lines must appear in the order given, and none of the absent texts may
    // appear anywhere. "{db}" stands for the database path, which is not known until the case
    // runs.
    std::vector<Case> cases = {
        {"empty path", "", false, 0, {invalidFor("")}, {"Opened crash report database"}},
        {"missing path", "/nonexistent/handler", false, 0, {invalidFor("/nonexistent/handler")}, {"Opened crash"}},
        {"handler exits at once",
         "/bin/false",
         false,
         0,
         {{"info", "Opened crash report database at {db}."},
          {"warning", "Failed to start crash handler, continuing without crash telemetry."}},
         {"Crash report"}},
        {"handler is a directory",
         "/tmp",
         false,
         0,
         {{"warning", "Failed to start crash handler, continuing without crash telemetry."}},
         {"Crash report"}},
        {"database path is a regular file",
         VYN_CRASH_HANDLER_PATH,
         true,
         0,
         {{"error", "CrashReporter failed to open or create crash database."},
          {"warning", "Failed to open crash database, continuing without crash telemetry."}},
         {"Opened crash", "Failed to start"}},
        {"working, no reports",
         VYN_CRASH_HANDLER_PATH,
         false,
         0,
         {{"info", "Opened crash report database at {db}."}, {"info", "Crash reports database contains no reports."}},
         {"warning"}},
        {"working, two reports",
         VYN_CRASH_HANDLER_PATH,
         false,
         2,
         {{"info", "Crash report database contains 2 reports:"},
          {"warning", "There are 2 Vynalux Server crash reports available for upload."}},
         {"Failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps reports and databases from one case out of the
        // counts of the next.
        test::TempDir quark;
        fs::path database = quark.path() / ".crash_reports";
        if (c.databaseIsAFile) {
            // A regular file in the place of the database directory makes opening fail.
            quark.write(".crash_reports", "not a directory");
        }
        for (int index = 0; index < c.reportsWaiting; ++index) {
            // The reports are stored before start-up, since the summary being tested is logged
            // during start-up.
            auto opened = ReportDatabase::initialize(database);
            ASSERT_TRUE(opened);
            opened->writeReport(Uuid::generate(), "[report]\n", 1000 + index);
        }
        // A capture of its own limits the text to what this case logs, so the absent texts are not
        // found in the output of an earlier case.
        test::StdoutCapture local;
        // Only the parent directory is passed in. The reporter works out the database path itself,
        // which the "{db}" lines then confirm.
        std::shared_ptr<CrashReporter> reporter = CrashReporter::startForServer(c.handler, quark.path());
        ASSERT_TRUE(reporter);
        std::string text = local.text();
        size_t position = 0;
        // The pair is copied, because the placeholder is replaced in message and the case itself
        // is const.
        for (auto [level, message] : c.lines) {
            size_t at = message.find("{db}");
            if (at != std::string::npos) {
                message.replace(at, 4, database.string());
            }
            // The search starts at the previous match, so a line that was logged too early is not
            // found and the order is checked along with the text.
            size_t found = text.find("[" + level + "] " + message + "\n", position);
            EXPECT_NE(found, std::string::npos) << message << "\n" << text;
            // After a missing line the old position is kept, so the remaining lines are still
            // looked for from a valid place.
            position = found == std::string::npos ? position : found;
        }
        for (const std::string& absent : c.absent) {
            EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
        }
        // The reporter still serves the commands afterwards.
        EXPECT_EQ(reporter->logCrashReports(), c.databaseIsAFile ? -1 : c.reportsWaiting);
        reporter->closeDatabase();
    }
}

// A handler that never reports ready, or that hangs up and stays, holds up
// start-up no longer than the ready timeout: it is killed and reaped with the
// process that started it (both gone, not zombies, when start-up goes on),
// a silent one with a warning of its own, and the server goes on without
// crash reporting.
TEST_F(CrashReporterTest, HandlerThatNeverSaysReadyIsStoppedAndReaped) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        // Shell lines run after the handler has written its pids.
        std::string then;
        bool timesOut;
    };
    for (const Case& c : {Case{"silent", "", true}, Case{"hangs up and stays", "exec 3>&-", false}}) {
        SCOPED_TRACE(c.name);
        test::TempDir quark;
        fs::path pids = quark.path() / "pids";
        // The handler's own pid and its parent's, written whole by the rename.
        const std::string target = pids.string();
        std::string script = "#!/bin/sh\necho \"$$ $PPID\" > " + target + ".new\n";
        script += "mv " + target + ".new " + target + "\n" + c.then + "\nexec sleep 600\n";
        fs::path handler = quark.write("handler", script);
        fs::permissions(handler, fs::perms::owner_all);
        std::shared_ptr<CrashReporter> reporter;
        std::string text;
        auto started = std::chrono::steady_clock::now();
        {
            test::StdoutCapture local;
            reporter = CrashReporter::startForServer(handler.string(), quark.path());
            text = local.text();
        }
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(reporter);
        auto limit = c.timesOut ? crash::Client::kReadyTimeout + 2s : crash::Client::kReadyTimeout;
        EXPECT_LT(elapsed.count(), std::chrono::milliseconds(limit).count()) << "ms to start up";

        std::string stopped = "[warning] CrashReporter stopped the crash handler " + handler.string() +
                              ", which did not report ready within 3 seconds.\n";
        std::string failed = "[warning] Failed to start crash handler, continuing without crash telemetry.\n";
        size_t failedAt = text.find(failed);
        EXPECT_NE(failedAt, std::string::npos) << text;
        if (c.timesOut) {
            size_t stoppedAt = text.find(stopped);
            EXPECT_NE(stoppedAt, std::string::npos) << text;
            EXPECT_LT(stoppedAt, failedAt) << text;
        } else {
            EXPECT_EQ(text.find("CrashReporter stopped"), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("Crash report"), std::string::npos) << text;

        std::istringstream written(test::readText(pids));
        pid_t handlerPid = 0;
        pid_t parentPid = 0;
        ASSERT_TRUE(written >> handlerPid >> parentPid) << "the handler never ran";
        EXPECT_NE(parentPid, getpid()) << "the handler is not started detached";
        for (pid_t pid : {handlerPid, parentPid}) {
            // A zombie still answers kill(pid, 0); only a reaped process is gone.
            errno = 0;
            EXPECT_EQ(kill(pid, 0), -1) << pid << " still exists";
            EXPECT_EQ(errno, ESRCH) << pid;
        }
        EXPECT_EQ(reporter->logCrashReports(), 0);
        reporter->closeDatabase();
    }
}

// Pending reports come first, in creation order; the count is of reports
// not uploaded; times are local.
TEST_F(CrashReporterTest, ListsReportsAndCountsThoseWaitingForUpload) {
    auto reporter = makeReporter();
    EXPECT_EQ(reporter->logCrashReports(), 0);
    EXPECT_TRUE(logged("info", "Crash reports database contains no reports."));

    const char* savedZone = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid after setenv.
    std::string saved = savedZone ? savedZone : "";
    // Listed times are local, so the zone is fixed to UTC to make the expected text the same on
    // every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    // The completed report is the oldest of the three, yet it is expected last, which shows that
    // the pending ones come first whatever their age. The second time is 67 seconds after the
    // first, 05:17:13 to 05:18:20, and the third 100 seconds later, 05:20:00.
    Uuid completed = addReport(1797743833, true);
    Uuid first = addReport(1797743900, false);
    Uuid second = addReport(1797744000, false);
    // Three reports are listed but 2 is returned, because the uploaded one is not waiting.
    EXPECT_EQ(reporter->logCrashReports(), 2);
    std::string text = log();
    size_t header = text.find("[info] Crash report database contains 3 reports:\n");
    size_t one = text.find("[info]     id: " + first.toString() + ", on: Sun 20 Dec 05:18:20 2026, uploaded: no\n");
    size_t two = text.find("[info]     id: " + second.toString() + ", on: Sun 20 Dec 05:20:00 2026, uploaded: no\n");
    size_t three =
        text.find("[info]     id: " + completed.toString() + ", on: Sun 20 Dec 05:17:13 2026, uploaded: yes\n");
    // The zone is restored before the ASSERT checks, as a failed ASSERT leaves the function and
    // the later tests would run in UTC.
    if (savedZone) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_NE(header, std::string::npos) << text;
    ASSERT_NE(one, std::string::npos) << text;
    ASSERT_NE(two, std::string::npos) << text;
    ASSERT_NE(three, std::string::npos) << text;
    EXPECT_LT(header, one);
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
}

// A database whose report directory went away cannot be listed: the Part's
// enumeration error, -1 and false.
TEST_F(CrashReporterTest, UnreadableReportListsFailEveryOperation) {
    auto reporter = makeReporter();
    // The database is opened while its layout is intact, so the removal below hits a database that
    // is already open.
    ASSERT_TRUE(reporter->openDatabase());
    Uuid uuid = addReport(1000, false);
    fs::remove_all(databasePath() / "reports");
    EXPECT_EQ(reporter->logCrashReports(), -1);
    EXPECT_FALSE(reporter->uploadCrashReport(uuid.toString()));
    EXPECT_FALSE(reporter->uploadAllCrashReports());
    std::string text = log();
    std::string line = "[error] Failed to enumerate pending reports in the crash database.\n";
    // Each of the three operations must log the error once more, so the line is searched for three
    // times, each time starting one character past the previous match.
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    size_t second = text.find(line, first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_NE(text.find(line, second + 1), std::string::npos) << text;
    // Closing and reopening makes the layout again.
    reporter->closeDatabase();
    // The count is 0 because the stored report was deleted with its directory.
    EXPECT_EQ(reporter->logCrashReports(), 0);
}

// Text that is not a UUID, a UUID that is not stored and a valid request each have their own
// outcome. The order matters: the log keeps growing, so the check that nothing was requested has
// to come before the valid request.
TEST_F(CrashReporterTest, UploadRequestsByUuid) {
    auto reporter = makeReporter();
    Uuid uploaded = addReport(1000, true);

    // The UUID with one character added and with its first one removed show that the whole text
    // must parse. "all" is refused here too; requesting everything is a separate method.
    for (const std::string& text : {std::string("ALL"), std::string("all "), std::string(""),
                                    uploaded.toString() + "0", uploaded.toString().substr(1), std::string("all")}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(reporter->uploadCrashReport(text));
        EXPECT_TRUE(logged("error", "Failed to parse crash report UUID string " + text + "."));
    }

    // A well-formed UUID that was not stored gets past the parser and fails at the lookup, with a
    // different message.
    std::string unknown = Uuid::generate().toString();
    EXPECT_FALSE(reporter->uploadCrashReport(unknown));
    EXPECT_TRUE(logged("error", "Crash report UUID " + unknown + " not found."));
    EXPECT_EQ(log().find("Requesting upload"), std::string::npos);

    // A report is requested whether or not it was uploaded before; the
    // upper-case text form names the same report.
    std::string upper = uploaded.toString();
    for (char& c : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(reporter->uploadCrashReport(upper));
    // The log repeats the text as it was passed in, in upper case, and not the stored lower-case
    // form.
    EXPECT_TRUE(logged("info", "Requesting upload for crash report UUID " + upper + "."));
    auto found = lookUp(uploaded);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->second) << "pending again";
    EXPECT_TRUE(found->first.uploadExplicitlyRequested);
    // The earlier upload is still remembered: the request moves the report back to pending without
    // clearing uploaded.
    EXPECT_TRUE(found->first.uploaded);
}

TEST_F(CrashReporterTest, UploadAllRequestsOnlyReportsNotUploaded) {
    auto reporter = makeReporter();
    Uuid uploaded = addReport(1000, true);
    // With nothing waiting the call still succeeds and simply requests nothing.
    EXPECT_TRUE(reporter->uploadAllCrashReports());
    EXPECT_EQ(log().find("Requesting upload"), std::string::npos);

    Uuid first = addReport(1001, false);
    Uuid second = addReport(1002, false);
    EXPECT_TRUE(reporter->uploadAllCrashReports());
    EXPECT_TRUE(logged("info", "Requesting upload for crash report UUID " + first.toString() + "."));
    EXPECT_TRUE(logged("info", "Requesting upload for crash report UUID " + second.toString() + "."));
    // The uploaded report's id must not appear in the log at all, so it was not requested by
    // either call.
    EXPECT_EQ(log().find(uploaded.toString()), std::string::npos);
    EXPECT_TRUE(lookUp(first)->first.uploadExplicitlyRequested);
    EXPECT_TRUE(lookUp(second)->first.uploadExplicitlyRequested);
    EXPECT_FALSE(lookUp(uploaded)->first.uploadExplicitlyRequested);
}

// Reports made by a real handler from dumps of this process, uploaded on
// request to a receiver on 127.0.0.1 that accepts them.
TEST_F(CrashReporterTest, AcceptedUploadsMarkReportsUploaded) {
    test::HttpReceiver receiver(200);
    // The receiver must be started before its url is used, since the port is chosen in start(). It
    // is declared before the reporter and so outlives it.
    ASSERT_TRUE(receiver.start());
    auto reporter = makeReporter(receiver.url());
    ASSERT_TRUE(reporter->openDatabase());
    ASSERT_TRUE(reporter->startCrashHandler());
    // The reports are read right after these two calls without polling, so the test relies on each
    // call returning only when its report has been stored.
    reporter->dumpWithoutCrash();
    reporter->dumpWithoutCrash();
    EXPECT_TRUE(logged("info", "generating linux minidump without crash."));
    std::vector<Report> reports;
    auto database = ReportDatabase::initialize(databasePath());
    ASSERT_EQ(database->getPendingReports(reports), Status::kNoError);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reporter->logCrashReports(), 2);

    EXPECT_TRUE(reporter->uploadCrashReport(reports[0].uuid.toString()));
    // The request is only recorded by the call above; the upload happens later in the handler
    // process, so the test polls until the report is in the completed list.
    ASSERT_TRUE(test::waitUntil([&] { return lookUp(reports[0].uuid)->second; }));
    EXPECT_TRUE(lookUp(reports[0].uuid)->first.uploaded);
    // Asking for one report must leave the other one pending.
    EXPECT_FALSE(lookUp(reports[1].uuid)->second);
    ASSERT_EQ(receiver.requests().size(), 1u);
    // requests() returns a vector by value, so the entry is copied out of the temporary.
    test::HttpReceiver::Request request = receiver.requests()[0];
    EXPECT_EQ(request.requestLine, "POST /api/dump HTTP/1.1");
    EXPECT_NE(request.headers.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
    // In a multipart body a blank line separates the header of a field from its value, hence the
    // double line break ahead of the UUID and the single one after it.
    EXPECT_NE(request.body.find("name=\"uuid\"\r\n\r\n" + reports[0].uuid.toString() + "\r\n"), std::string::npos);
    EXPECT_NE(request.body.find("name=\"program\"\r\n\r\nruzorodu\r\n"), std::string::npos);
    EXPECT_NE(request.body.find("name=\"version\"\r\n\r\n0.0.7\r\n"), std::string::npos);
    // The complete text of the report file must be in the body, unchanged.
    EXPECT_NE(request.body.find(test::readText(reports[0].path)), std::string::npos);

    EXPECT_TRUE(reporter->uploadAllCrashReports());
    ASSERT_TRUE(test::waitUntil([&] { return lookUp(reports[1].uuid)->second; }));
    // The total is 2 and not 3, so the report that was already uploaded was not sent again.
    EXPECT_EQ(receiver.requests().size(), 2u);
    EXPECT_EQ(reporter->logCrashReports(), 0);
    EXPECT_EQ(test::readSection(test::readText(metricsPath() / "handler.metrics"), "")["uploads-accepted"], "2");
}

// Nothing listening, or an endpoint that refuses: the report stays pending,
// not uploaded, with the failed attempt recorded.
TEST_F(CrashReporterTest, RefusedUploadsStayPending) {
    // A bound socket that does not listen: connections to its port are
    // refused, and no one else can take the port meanwhile.
    int closedPort = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
    // below reads back which it was.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(closedPort, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(closedPort, reinterpret_cast<sockaddr*>(&address), &length), 0);
    test::HttpReceiver refusing(500);
    ASSERT_TRUE(refusing.start());

    // The first URL fails on connecting, the second reaches a receiver that answers 500. Both must
    // end in the same state.
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/dump", refusing.url()}) {
        SCOPED_TRACE(url);
        // Each URL has its own database and metrics, so the failed count is 1 in both rounds.
        test::TempDir quark;
        CrashReporter reporter(VYN_CRASH_HANDLER_PATH, quark.path() / ".crash_reports",
                               quark.path() / ".crash_metrics", url);
        ASSERT_TRUE(reporter.openDatabase());
        ASSERT_TRUE(reporter.startCrashHandler());
        reporter.dumpWithoutCrash();
        auto database = ReportDatabase::initialize(quark.path() / ".crash_reports");
        std::vector<Report> reports;
        ASSERT_EQ(database->getPendingReports(reports), Status::kNoError);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reporter.uploadAllCrashReports());
        Report report;
        // The report is pending before the attempt as well as after it, so the list cannot show
        // that the attempt is over. The attempt counter can, and the lookup also fills report for
        // the checks that follow.
        ASSERT_TRUE(test::waitUntil([&] {
            return database->lookUpReport(reports[0].uuid, report) == Status::kNoError && report.uploadAttempts > 0;
        }));
        EXPECT_FALSE(report.uploaded);
        // A failed attempt leaves the request flag set.
        EXPECT_TRUE(report.uploadExplicitlyRequested);
        ASSERT_EQ(database->getPendingReports(reports), Status::kNoError);
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_EQ(reporter.logCrashReports(), 1);
        EXPECT_EQ(test::readSection(test::readText(quark.path() / ".crash_metrics" / "handler.metrics"),
                                    "")["uploads-failed"],
                  "1");
    }
    // The first URL does not lead to this receiver, so one request in total means the second round
    // sent its report once.
    EXPECT_EQ(refusing.requests().size(), 1u);
    close(closedPort);
}

// Operations that open the database themselves, called from several threads
// at once, neither deadlock nor trip over each other.
TEST_F(CrashReporterTest, ConcurrentOperationsDoNotDeadlock) {
    auto reporter = makeReporter();
    addReport(1000, false);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // Capturing the reporter by reference is valid because all threads are joined before it
        // goes out of scope.
        threads.emplace_back([&reporter] {
            for (int round = 0; round < 25; ++round) {
                // The count stays at 1 throughout: the test starts no handler, so requests are
                // recorded but the report is not uploaded.
                EXPECT_EQ(reporter->logCrashReports(), 1);
                EXPECT_TRUE(reporter->uploadAllCrashReports());
                EXPECT_FALSE(reporter->uploadCrashReport("not a uuid"));
                // Closing here can fall between or during the calls of the other threads, which
                // must then open the database again by themselves. With 4 threads and 25 rounds
                // that happens 100 times.
                reporter->closeDatabase();
                // Opening must also succeed when another thread has already done it.
                EXPECT_TRUE(reporter->openDatabase());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The database lists a report only once both its text and its state are in
// place; files being written are never listed.
TEST(ReportDatabaseTest, ListsOnlyCompleteReports) {
    test::TempDir root;
    auto database = ReportDatabase::initialize(root.path() / "db");
    ASSERT_TRUE(database);
    Uuid stored = Uuid::generate();
    ASSERT_EQ(database->writeReport(stored, "text\n", 5), Status::kNoError);
    EXPECT_TRUE(fs::is_empty(root.path() / "db" / "new"));
    // A report whose state file never arrived, a half-written temporary, and
    // a state file under the wrong name.
    std::string orphan = Uuid::generate().toString();
    root.write("db/reports/" + orphan + ".crash", "orphan");
    root.write("db/new/" + Uuid::generate().toString() + ".meta.tmp", "uuid: ");
    std::string meta = test::readText(root.path() / "db" / "reports" / (stored.toString() + ".meta"));
    // The orphan now has both files, but the state inside belongs to the stored report. Listing it
    // would give two entries, so the single one expected below shows that name and content must
    // agree.
    root.write("db/reports/" + orphan + ".meta", meta);

    std::vector<Report> reports;
    ASSERT_EQ(database->getPendingReports(reports), Status::kNoError);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].uuid, stored);
    // The creation time is the value handed to writeReport, not the time of writing.
    EXPECT_EQ(reports[0].creationTime, 5);
    EXPECT_EQ(test::readText(reports[0].path), "text\n");

    // A regular file where the directory belongs.
    root.write("file", "x");
    EXPECT_FALSE(ReportDatabase::initialize(root.path() / "file"));
}

}  // namespace
}  // namespace vyn::infra
