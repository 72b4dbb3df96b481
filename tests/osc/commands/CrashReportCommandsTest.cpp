// The crash-report commands with crash reporting on (a real crash reporter,
// a real handler process and a real upload receiver on the loopback address)
// and off (no reporter: the warning), over UDP and TCP.

#include "infra/CrashReporter.h"
#include "infra/CrashTestHelpers.h"
#include "infra/HttpReceiver.h"
#include "infra/crash/ReportDatabase.h"
#include "osc/DispatcherFixture.h"
#include "osc/commands/CommandTestHelpers.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace vyn::osc::commands {
namespace {

using test::OscClient;
using test::OscMessage;

namespace fs = std::filesystem;

constexpr const char* kNowhere = "http://127.0.0.1:9/api/dump";
constexpr const char* kDisabled = "[warning] Crash reporting disabled.\n";
constexpr const char* kBadArgument = "[error] OSC UploadCrashReport absent or invalid argument in message.\n";

class CrashReportCommandsTest : public DispatcherFixture, public ::testing::WithParamInterface<OscClient::Transport> {
protected:
    size_t occurrences(const std::string& text) { return commands::occurrences(log(), text); }

    std::vector<infra::crash::Report> reports(bool completed) {
        auto database = infra::crash::ReportDatabase::initialize(root.path() / ".crash_reports");
        EXPECT_TRUE(database);
        std::vector<infra::crash::Report> found;
        if (database) {
            completed ? database->getCompletedReports(found) : database->getPendingReports(found);
        }
        return found;
    }

    test::TempDir root;
};

INSTANTIATE_TEST_SUITE_P(Transports, CrashReportCommandsTest,
                         ::testing::Values(OscClient::Transport::kUdp, OscClient::Transport::kTcp), transportName);

// A report made on request, listed, and uploaded by the handler, first by
// its UUID, then with "all".
TEST_P(CrashReportCommandsTest, ReportsAreMadeListedAndUploaded) {
    test::HttpReceiver receiver(200);
    ASSERT_TRUE(receiver.start());
    auto reporter = std::make_shared<infra::CrashReporter>(VYN_CRASH_HANDLER_PATH, root.path() / ".crash_reports",
                                                           root.path() / ".crash_metrics", receiver.url());
    ASSERT_TRUE(reporter->openDatabase());
    ASSERT_TRUE(reporter->startCrashHandler());
    reporter->closeDatabase();
    start(false, [&](Dispatcher& created) { created.crashReporter = reporter; });
    auto client = connect(GetParam());

    // The report is written before the command returns; it sends nothing.
    ASSERT_TRUE(client->send(OscMessage("/vyn_createCrashReport").addInt(1)));
    roundTrip(*client);
    EXPECT_EQ(occurrences("[info] generating linux minidump without crash.\n"), 1u);
    ASSERT_TRUE(client->send(OscMessage("/vyn_createCrashReport")));
    roundTrip(*client);
    std::vector<infra::crash::Report> made = reports(false);
    ASSERT_EQ(made.size(), 2u);
    std::string first = made[0].uuid.toString();
    std::string second = made[1].uuid.toString();

    ASSERT_TRUE(client->send(OscMessage("/vyn_logCrashReports").addString("ignored")));
    expectDoneWith(*client, "/vyn_logCrashReports");
    EXPECT_TRUE(waitForLog("[info] Crash report database contains 2 reports:\n"));
    EXPECT_EQ(occurrences("    id: " + first + ", on: "), 1u);
    EXPECT_EQ(occurrences("    id: " + second + ", on: "), 1u);

    ASSERT_TRUE(client->send(OscMessage("/vyn_uploadCrashReport").addString(first)));
    expectDoneWith(*client, "/vyn_uploadCrashReport");
    EXPECT_EQ(occurrences("[info] Requesting upload for crash report UUID " + first + ".\n"), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return reports(true).size() == 1; }));
    ASSERT_EQ(receiver.requests().size(), 1u);
    EXPECT_NE(receiver.requests()[0].body.find("name=\"uuid\"\r\n\r\n" + first + "\r\n"), std::string::npos);

    // "all" asks only for the report not yet uploaded.
    ASSERT_TRUE(client->send(OscMessage("/vyn_uploadCrashReport").addString("all")));
    expectDoneWith(*client, "/vyn_uploadCrashReport");
    EXPECT_EQ(occurrences("[info] Requesting upload for crash report UUID " + second + ".\n"), 1u);
    EXPECT_EQ(occurrences("[info] Requesting upload for crash report UUID " + first + ".\n"), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return reports(true).size() == 2; }));
    EXPECT_EQ(receiver.requests().size(), 2u);

    // Each listing opens the database anew and sees the uploads.
    ASSERT_TRUE(client->send(OscMessage("/vyn_logCrashReports")));
    expectDoneWith(*client, "/vyn_logCrashReports");
    EXPECT_EQ(occurrences("    id: " + first + ", on: "), 2u);
    EXPECT_EQ(occurrences(", uploaded: yes\n"), 2u);
    expectNoReply(*client);
    EXPECT_EQ(occurrences("Crash reporting disabled."), 0u);
}

// Only the exact word "all" means every report: other texts are UUIDs that
// the crash reporter refuses, and the request is still answered. Without a
// string the request is refused with no reply.
TEST_P(CrashReportCommandsTest, UploadTakesAnyOtherTextAsAUuid) {
    // Nothing listens on the discard port: no upload is asked for here.
    auto reporter = std::make_shared<infra::CrashReporter>(VYN_CRASH_HANDLER_PATH, root.path() / ".crash_reports",
                                                           root.path() / ".crash_metrics", kNowhere);
    start(false, [&](Dispatcher& created) { created.crashReporter = reporter; });
    auto client = connect(GetParam());

    for (const std::string text : {"ALL", "all ", " all", "", "not-a-uuid"}) {
        SCOPED_TRACE("'" + text + "'");
        ASSERT_TRUE(client->send(OscMessage("/vyn_uploadCrashReport").addString(text)));
        expectDoneWith(*client, "/vyn_uploadCrashReport");
        EXPECT_EQ(occurrences("[error] Failed to parse crash report UUID string " + text + ".\n"), 1u);
    }
    EXPECT_EQ(occurrences("Requesting upload"), 0u);

    const std::vector<uint8_t> allBytes = {'a', 'l', 'l', 0};
    for (const OscMessage& message : {OscMessage("/vyn_uploadCrashReport"),
                                      OscMessage("/vyn_uploadCrashReport").addInt(1).addString("all"),
                                      OscMessage("/vyn_uploadCrashReport").addBlob(allBytes)}) {
        SCOPED_TRACE(message.types());
        size_t before = occurrences(kBadArgument);
        ASSERT_TRUE(client->send(message));
        roundTrip(*client);
        EXPECT_EQ(occurrences(kBadArgument), before + 1);
    }
    expectNoReply(*client);
}

// A database that cannot be opened (a file where its directory should be) is
// the crash reporter's error line; the requests are answered all the same.
TEST_P(CrashReportCommandsTest, UnusableDatabaseStillAnswers) {
    fs::path database = root.path() / ".crash_reports";
    { std::ofstream(database) << "not a directory"; }
    auto reporter = std::make_shared<infra::CrashReporter>(VYN_CRASH_HANDLER_PATH, database,
                                                           root.path() / ".crash_metrics", kNowhere);
    start(false, [&](Dispatcher& created) { created.crashReporter = reporter; });
    auto client = connect(GetParam());
    const std::string error = "[error] CrashReporter failed to open or create crash database.\n";

    ASSERT_TRUE(client->send(OscMessage("/vyn_logCrashReports")));
    expectDoneWith(*client, "/vyn_logCrashReports");
    EXPECT_EQ(occurrences(error), 1u);
    ASSERT_TRUE(client->send(OscMessage("/vyn_uploadCrashReport").addString("all")));
    expectDoneWith(*client, "/vyn_uploadCrashReport");
    EXPECT_EQ(occurrences(error), 2u);
    expectNoReply(*client);
}

// With crash reporting off each request logs the warning once; the listing
// and a well-formed upload request are still answered, a malformed upload
// request only logs its error.
TEST_P(CrashReportCommandsTest, WithoutCrashReportingEachRequestWarns) {
    start();
    auto client = connect(GetParam());

    ASSERT_TRUE(client->send(OscMessage("/vyn_createCrashReport")));
    roundTrip(*client);
    EXPECT_EQ(occurrences(kDisabled), 1u);

    ASSERT_TRUE(client->send(OscMessage("/vyn_logCrashReports")));
    expectDoneWith(*client, "/vyn_logCrashReports");
    EXPECT_EQ(occurrences(kDisabled), 2u);

    for (const char* text : {"all", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}) {
        ASSERT_TRUE(client->send(OscMessage("/vyn_uploadCrashReport").addString(text)));
        expectDoneWith(*client, "/vyn_uploadCrashReport");
    }
    EXPECT_EQ(occurrences(kDisabled), 4u);

    ASSERT_TRUE(client->send(OscMessage("/vyn_uploadCrashReport").addInt(3)));
    roundTrip(*client);
    EXPECT_EQ(occurrences(kBadArgument), 1u);
    EXPECT_EQ(occurrences(kDisabled), 4u);
    expectNoReply(*client);
    EXPECT_FALSE(fs::exists(root.path() / ".crash_reports"));
}

}  // namespace
}  // namespace vyn::osc::commands
