/*
 * Stands up the server's parts in the test's own process and drives them over OSC. Setup writes
 * the test images, then builds from the renderer outwards: canvas, compositor, definitions, job
 * runner and, last, the dispatcher that clients reach through the chosen port. The render loop is
 * started separately on its own thread, and teardown stops it before taking the objects apart in
 * reverse. The request helpers each send one message and check the next reply on the same client,
 * so replies have to be collected in the order they arrive.
 */
#include "osc/commands/SnapshotServerFixture.h"

#include "av/ImageEncoder.h"
#include "av/TestImages.h"
#include "base/AbstractVynthDef.h"
#include "base/Archetypes.h"
#include "comp/Async.h"
#include "comp/Compositor.h"
#include "comp/Offscreen.h"
#include "infra/Logger.h"
#include "osc/Dispatcher.h"
#include "osc/commands/CommandTestHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>

namespace vyn::osc {
namespace {

// Blue is the only channel that depends on time: 0.5 at time 0, 0.75 at time 1, and 1.0 from time
// 2 on, where the clamp holds it. Frames later than that can't be told apart by colour.
const char* const kClockShadeVGen = R"(
name: ClockShade
rates: [pixel]
outputs: [out]
dimensions: [{outputs: 4}]
shader: "@out = vec4(0.25, 0.0, clamp(0.5 + @time * 0.25, 0.0, 1.0), 1.0);"
)";

const char* const kClockShade = R"(
name: clockShade
shape: {name: Quad, widthEdges: 1, heightEdges: 1}
vgens:
  - {className: ClockShade, rate: pixel, outputs: [{dimension: 4}]}
)";

}  // namespace

// An ASSERT that fails here only returns from this function, leaving the later members null, which
// TearDown allows for. With withOffscreen false the renderer is still created, and still supplies
// the canvas, the frame timer and the stop callback; only the dispatcher's renderer argument
// becomes null.
void SnapshotServerTest::startServer(int frameRate, bool withOffscreen) {
    std::vector<uint8_t> pixels = test::quadrantPixels(kWidth, kHeight);
    std::vector<uint8_t> rgba(pixels);
    png = files.path() / "quadrants.png";
    test::writePng(png, kWidth, kHeight, 6, rgba);
    jpeg = files.path() / "quadrants.jpg";
    ASSERT_TRUE(test::encodeImage(jpeg, "", kWidth, kHeight, pixels).valid);

    // The compositor is constructed from this renderer's canvas, so create has to succeed first.
    offscreen = std::make_shared<comp::Offscreen>(device, kWidth, kHeight, frameRate);
    ASSERT_TRUE(offscreen->create(3));
    compositor = std::make_shared<comp::Compositor>(device, offscreen->canvas());
    ASSERT_TRUE(compositor->create());

    archetypes = std::make_shared<base::Archetypes>();
    // Each directory entry must yield at least one VGen, so a stray file in vgens fails the setup.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VYN_SOURCE_DIR) / "vgens")) {
        ASSERT_GT(archetypes->loadAbstractVGensFromFile(entry.path().string()), 0) << entry.path().string();
    }
    // Parsed ahead of the definition below, which refers to ClockShade by its className.
    ASSERT_EQ(archetypes->parseAbstractVGensFromString(kClockShadeVGen), 1);
    std::vector<std::shared_ptr<base::AbstractVynthDef>> defs = archetypes->parseFromString(kClockShade);
    std::vector<std::shared_ptr<base::AbstractVynthDef>> viewer =
        archetypes->loadFromFile((std::filesystem::path(VYN_SOURCE_DIR) / "vynthdefs" / "imageViewer.yaml").string());
    defs.insert(defs.end(), viewer.begin(), viewer.end());
    // One definition from the string and one from imageViewer.yaml; a parse that yields nothing
    // shows up here.
    ASSERT_EQ(defs.size(), 2u);
    for (const auto& def : defs) {
        ASSERT_TRUE(compositor->buildVynthDef(def)) << def->name();
    }

    async = std::make_shared<comp::Async>(archetypes, compositor, device);
    async->run(2);

    port = test::OscClient::freePort();
    ASSERT_GT(port, 0);
    // The logger is left uninitialised: the test's log capture stays the
    // default logger, and none of these commands reads it.
    dispatcher = std::make_unique<Dispatcher>(std::make_shared<infra::Logger>(), async, archetypes, compositor,
                                              withOffscreen ? offscreen : nullptr, offscreen->frameTimer(),
                                              [this] { offscreen->stop(); }, nullptr);
    ASSERT_TRUE(dispatcher->create(std::to_string(port), false));
    ASSERT_TRUE(dispatcher->run());
}

void SnapshotServerTest::runLoop() {
    // Until the loop has taken its own request for frame 0, an advance
    // request would be dropped as pending; waiting for frame 0 to be written
    // keeps the tests' first request from racing the loop's start.
    auto written = std::make_shared<std::promise<bool>>();
    // The callback shares ownership of the promise, so one that fires after the wait below has
    // timed out still finds it alive.
    std::future<bool> frameZero = written->get_future();
    auto encoder =
        std::make_shared<av::ImageEncoder>(kWidth, kHeight, [written](bool valid) { written->set_value(valid); });
    ASSERT_TRUE(encoder->createFile(files.path() / "frame0.png", ""));
    offscreen->addEncoder(encoder);
    encoder.reset();
    // loopResult is written on this thread and read only after the join in TearDown, so it needs
    // no lock.
    loop = std::thread([this] { loopResult = offscreen->runThreadMain(compositor); });
    // The bounded wait comes first because get alone would block for good if the frame were never
    // written.
    ASSERT_EQ(frameZero.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(frameZero.get());
}

void SnapshotServerTest::TearDown() {
    // main's order: the loop has ended, then the dispatcher, the job runner,
    // the compositor and the renderer go.
    if (offscreen) {
        // Has to precede the join, which otherwise waits on a loop nobody has told to end.
        offscreen->stop();
    }
    if (loop.joinable()) {
        // Destroying a std::thread that is still joinable terminates the process, so this must
        // also happen after a failed test.
        loop.join();
        EXPECT_TRUE(loopResult);
    }
    if (dispatcher) {
        dispatcher->stop();
        dispatcher->destroy();
        dispatcher.reset();
    }
    if (async) {
        async->stop();
        async.reset();
    }
    if (compositor) {
        compositor->destroy();
        compositor.reset();
    }
    if (offscreen) {
        offscreen->destroy();
        offscreen.reset();
    }
    archetypes.reset();
    // Runs last because the objects released above were made with the base fixture's device.
    GpuTest::TearDown();
}

// Uses EXPECT because ASSERT can't return from a non-void function; the caller gets a non-null
// client even when connecting failed.
std::unique_ptr<test::OscClient> SnapshotServerTest::connect(Transport transport) {
    auto client = std::make_unique<test::OscClient>(transport);
    EXPECT_TRUE(client->connect(port));
    return client;
}

void SnapshotServerTest::readImage(test::OscClient& client, int32_t imageID, const std::filesystem::path& file,
                                   int32_t width, int32_t height) {
    ASSERT_TRUE(client.send(
        test::OscMessage("/vyn_ib_allocRead").addInt(imageID).addString(file.string()).addInt(width).addInt(height)));
    // The completion names /vyn_ib_readImage, not the command that was sent.
    std::optional<test::OscMessage> reply = client.receive(std::chrono::seconds(20));
    ASSERT_TRUE(reply.has_value()) << "no reply to ib_allocRead";
    EXPECT_EQ(reply->path, "/vyn_done");
    ASSERT_EQ(reply->types(), "si");
    EXPECT_EQ(reply->arguments[0].s, "/vyn_ib_readImage");
    EXPECT_EQ(reply->arguments[1].i, imageID);
}

void SnapshotServerTest::advance(test::OscClient& client, int32_t numerator, int32_t denominator) {
    ASSERT_TRUE(client.send(test::OscMessage("/vyn_nrt_advanceFrame").addInt(numerator).addInt(denominator)));
    commands::expectDoneWith(client, "/vyn_nrt_advanceFrame");
}

// Consumes only the ready reply. The completion is a separate message, to be collected with
// expectScreenShotDone.
void SnapshotServerTest::requestScreenShot(test::OscClient& client, const std::filesystem::path& file,
                                           const std::string& mime) {
    test::OscMessage request("/vyn_nrt_screenShot");
    request.addString(file.string());
    // An empty mime is left out altogether, so the request carries one string argument instead of
    // two.
    if (!mime.empty()) {
        request.addString(mime);
    }
    ASSERT_TRUE(client.send(request));
    std::optional<test::OscMessage> reply = client.receive();
    ASSERT_TRUE(reply.has_value()) << "no ready reply";
    EXPECT_EQ(reply->path, "/vyn_nrt_screenShot.ready");
    // T carries no data in OSC, so success is checked through the type string itself.
    ASSERT_EQ(reply->types(), "sT");
    EXPECT_EQ(reply->arguments[0].s, file.string());
}

void SnapshotServerTest::expectScreenShotDone(test::OscClient& client, const std::filesystem::path& file) {
    std::optional<test::OscMessage> reply = client.receive(std::chrono::seconds(20));
    ASSERT_TRUE(reply.has_value()) << "no screenshot completion";
    EXPECT_EQ(reply->path, "/vyn_done");
    ASSERT_EQ(reply->types(), "ssT");
    EXPECT_EQ(reply->arguments[0].s, "/vyn_nrt_screenShot");
    EXPECT_EQ(reply->arguments[1].s, file.string());
}

std::vector<SnapshotServerTest::Pixel> SnapshotServerTest::decode(const std::filesystem::path& file, int& width,
                                                                  int& height) {
    test::DecodeResult result = test::decodeImage(file);
    width = result.imageWidth;
    height = result.imageHeight;
    std::vector<Pixel> pixels;
    if (!result.extracted) {
        return pixels;
    }
    // Four bytes make a pixel: a 32 x 24 image gives 3072 bytes and so 768 pixels.
    pixels.resize(result.pixels.size() / 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        std::copy_n(result.pixels.begin() + i * 4, 4, pixels[i].begin());
    }
    return pixels;
}

// Repeats the shader's blue formula in 8 bits and must change along with it. Time 0 gives 127.5,
// rounded to 128; time 1 gives 191.25, rounded to 191; time 2 and later give 255.
uint8_t SnapshotServerTest::clockBlue(double time) {
    return static_cast<uint8_t>(std::lround(std::clamp(0.5 + time * 0.25, 0.0, 1.0) * 255.0));
}

}  // namespace vyn::osc
