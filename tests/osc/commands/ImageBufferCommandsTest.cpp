#include "av/TestImages.h"
#include "comp/Compositor.h"
#include "osc/commands/CommandTestHelpers.h"
#include "osc/commands/SnapshotServerFixture.h"
#include "vk/Allocator.h"
#include "vk/Device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vyn::osc {
namespace {

using test::OscMessage;

class ImageBufferCommandsTest : public SnapshotServerTest {
protected:
    // Sends ib_query for ids and returns the reply's int32 values; fails the
    // test when the reply is not "/vyn_ib_info" of int32 only.
    std::vector<int32_t> query(test::OscClient& client, const std::vector<int32_t>& ids) {
        OscMessage request("/vyn_ib_query");
        for (int32_t id : ids) {
            request.addInt(id);
        }
        EXPECT_TRUE(client.send(request));
        std::optional<OscMessage> reply = client.receive();
        std::vector<int32_t> values;
        if (!reply) {
            ADD_FAILURE() << "no ib_query reply";
            return values;
        }
        EXPECT_EQ(reply->path, "/vyn_ib_info");
        EXPECT_EQ(reply->types(), std::string(ids.size() * 4, 'i'));
        for (const auto& argument : reply->arguments) {
            values.push_back(argument.i);
        }
        return values;
    }

    // Expects id, a size of at least the pixels, and the extent, at offset.
    static void expectInfo(const std::vector<int32_t>& values, size_t offset, int32_t id, int32_t width,
                           int32_t height) {
        ASSERT_GE(values.size(), offset + 4);
        EXPECT_EQ(values[offset], id);
        EXPECT_GE(values[offset + 1], width * height * 4) << "size of image " << id;
        EXPECT_EQ(values[offset + 2], width) << "width of image " << id;
        EXPECT_EQ(values[offset + 3], height) << "height of image " << id;
    }

    // Shows image imageID with the bundled viewer over the whole canvas in
    // the next frame, writes that frame to file and returns its pixels.
    std::vector<Pixel> view(test::OscClient& client, int32_t imageID, const std::string& name) {
        EXPECT_TRUE(compositor->cue("imageViewer", 1000, {{"image", float(imageID)}}, {}));
        std::filesystem::path shot = files.path() / name;
        requestScreenShot(client, shot);
        EXPECT_TRUE(client.send(OscMessage("/vyn_nrt_advanceFrame").addInt(1).addInt(30)));
        // The encode ends before the frame's snapshot callback runs.
        expectScreenShotDone(client, shot);
        commands::expectDoneWith(client, "/vyn_nrt_advanceFrame");
        int width = 0;
        int height = 0;
        std::vector<Pixel> pixels = decode(shot, width, height);
        EXPECT_EQ(width, kWidth);
        EXPECT_EQ(height, kHeight);
        return pixels;
    }

    // The quadrant colours at the centres of the quadrants of a frame.
    static void expectQuadrants(const std::vector<Pixel>& frame, int tolerance) {
        test::expectQuadrants(frame, kWidth, kHeight, tolerance);
    }
};

class ImageBufferTransportTest : public ImageBufferCommandsTest,
                                 public ::testing::WithParamInterface<test::OscClient::Transport> {};

// A PNG and a JPEG are read at their own size and scaled with a derived side;
// each read is answered with "/vyn_ib_readImage" and its ID once the image is
// in the table, and ib_query reports each, with 0, -1, -1 for an unknown ID.
TEST_P(ImageBufferTransportTest, ReadsAtOwnAndScaledSizesAndQueries) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(GetParam());
    readImage(*client, 10, png, -1, -1);
    readImage(*client, 11, jpeg, 16, -1);
    readImage(*client, 12, png, -1, 6);
    readImage(*client, 13, jpeg, 20, 10);

    std::vector<int32_t> info = query(*client, {10, 11, 12, 13, 99});
    ASSERT_EQ(info.size(), 20u);
    expectInfo(info, 0, 10, kWidth, kHeight);
    expectInfo(info, 4, 11, 16, 12);
    expectInfo(info, 8, 12, 8, 6);
    expectInfo(info, 12, 13, 20, 10);
    EXPECT_EQ(std::vector<int32_t>(info.begin() + 16, info.end()), (std::vector<int32_t>{99, 0, -1, -1}));
    EXPECT_EQ(log->count(spdlog::level::warn, "OSC imageBufferQuery got query for unknown imageID 99."), 1u);
}

// The completion message runs once the image is in place, before the
// request's own "/vyn_done": a query carried in the blob already sees it.
TEST_P(ImageBufferTransportTest, CompletionMessageRunsFirst) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(GetParam());
    ASSERT_TRUE(client->send(OscMessage("/vyn_ib_allocRead")
                                 .addInt(20)
                                 .addString(png.string())
                                 .addInt(-1)
                                 .addInt(-1)
                                 .addBlob(OscMessage("/vyn_ib_query").addInt(20))));
    std::optional<OscMessage> first = client->receive(std::chrono::seconds(20));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path, "/vyn_ib_info");
    ASSERT_EQ(first->types(), "iiii");
    EXPECT_EQ(first->arguments[0].i, 20);
    EXPECT_EQ(first->arguments[2].i, kWidth);
    EXPECT_EQ(first->arguments[3].i, kHeight);
    std::optional<OscMessage> done = client->receive();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->path, "/vyn_done");
    ASSERT_EQ(done->types(), "si");
    EXPECT_EQ(done->arguments[0].s, "/vyn_ib_readImage");
    EXPECT_EQ(done->arguments[1].i, 20);
}

INSTANTIATE_TEST_SUITE_P(Transports, ImageBufferTransportTest,
                         ::testing::Values(test::OscClient::Transport::kUdp, test::OscClient::Transport::kTcp),
                         commands::transportName);

// The bundled image viewer samples what was read: the PNG at its own size
// exactly, the JPEG scaled down and stretched back within JPEG's error.
TEST_F(ImageBufferCommandsTest, ViewerSamplesTheImage) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(Transport::kUdp);
    readImage(*client, 5, png, -1, -1);
    readImage(*client, 6, jpeg, 16, -1);

    std::vector<Pixel> frame = view(*client, 5, "png.png");
    expectQuadrants(frame, 0);
    // Every pixel of the own-size PNG comes back exactly, but for the two
    // rows and columns next to the quadrant borders, where the sampler's
    // filtering may blend neighbours.
    EXPECT_EQ(test::wrongAwayFromBorders(frame, kWidth, kHeight, 1), 0u);

    expectQuadrants(view(*client, 6, "jpeg.png"), 24);
}

// The bundled image viewer shows an image of the canvas's size texel for
// texel: stripes one pixel wide, dark and light in turn along x (red), along
// y (green) and both (blue, a checkerboard), come back exact, with no texel
// blended into its neighbours.
TEST_F(ImageBufferCommandsTest, ViewerShowsAnImageOfTheCanvasSizeExactly) {
    std::vector<uint8_t> stripes(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* pixel = &stripes[(size_t(y) * kWidth + x) * 4];
            pixel[0] = x % 2 ? 255 : 0;
            pixel[1] = y % 2 ? 255 : 0;
            pixel[2] = (x + y) % 2 ? 255 : 0;
            pixel[3] = 255;
        }
    }
    const std::filesystem::path file = files.path() / "stripes.png";
    test::writePng(file, kWidth, kHeight, 6, stripes);
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(Transport::kUdp);
    readImage(*client, 7, file, -1, -1);

    std::vector<Pixel> frame = view(*client, 7, "stripes-shown.png");
    ASSERT_EQ(frame.size(), size_t(kWidth) * kHeight);
    size_t wrong = 0;
    std::string first;
    for (size_t i = 0; i < frame.size(); ++i) {
        const Pixel expected = {stripes[i * 4], stripes[i * 4 + 1], stripes[i * 4 + 2], stripes[i * 4 + 3]};
        if (frame[i] != expected && wrong++ == 0) {
            first = "pixel " + std::to_string(i % kWidth) + "," + std::to_string(i / kWidth) + " is " +
                    test::describe(frame[i]) + ", expected " + test::describe(expected);
        }
    }
    EXPECT_EQ(wrong, 0u) << first;
}

// Malformed reads: missing or mistyped arguments get an error line and no
// reply; a completion blob that holds no message is answered at once with
// nothing read; a fifth argument of another type is ignored; a missing file
// is still answered, and the ID then names no image.
TEST_F(ImageBufferCommandsTest, MalformedReads) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(Transport::kTcp);

    const OscMessage unanswered[] = {
        OscMessage("/vyn_ib_allocRead"),
        OscMessage("/vyn_ib_allocRead").addInt(30).addString(png.string()).addInt(-1),
        OscMessage("/vyn_ib_allocRead").addInt(30).addString(png.string()).addFloat(-1.0f).addInt(-1),
        OscMessage("/vyn_ib_allocRead").addString(png.string()).addInt(30).addInt(-1).addInt(-1),
    };
    for (const OscMessage& request : unanswered) {
        SCOPED_TRACE(request.types());
        ASSERT_TRUE(client->send(request));
        commands::roundTrip(*client);
    }
    EXPECT_EQ(log->count(spdlog::level::err, "OSC ImageBufferAllocRead missing/incorrect arguments."), 4u);

    // Garbage bytes in the blob: answered at once, nothing queued.
    ASSERT_TRUE(client->send(OscMessage("/vyn_ib_allocRead")
                                 .addInt(31)
                                 .addString(png.string())
                                 .addInt(-1)
                                 .addInt(-1)
                                 .addBlob(std::vector<uint8_t>{1, 2, 3, 4})));
    std::optional<OscMessage> done = client->receive();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->path, "/vyn_done");
    ASSERT_EQ(done->types(), "si");
    EXPECT_EQ(done->arguments[1].i, 31);
    EXPECT_EQ(log->count(spdlog::level::err, "OSC ImageBufferAllocRead failed to extract blob message argument."), 1u);

    // A fifth argument that is no blob is ignored.
    ASSERT_TRUE(client->send(
        OscMessage("/vyn_ib_allocRead").addInt(32).addString(png.string()).addInt(-1).addInt(-1).addInt(7)));
    done = client->receive(std::chrono::seconds(20));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->path, "/vyn_done");
    ASSERT_EQ(done->types(), "si");
    EXPECT_EQ(done->arguments[1].i, 32);

    readImage(*client, 33, files.path() / "missing.png", -1, -1);
    std::vector<int32_t> info = query(*client, {31, 32, 33});
    // 32 was read whole: the reply carries the allocation size the image
    // table holds for it, which has room for every pixel.
    int32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_TRUE(compositor->queryImage(32, size, width, height));
    EXPECT_GE(size, kWidth * kHeight * 4);
    EXPECT_EQ(info, (std::vector<int32_t>{31, 0, -1, -1, 32, size, kWidth, kHeight, 33, 0, -1, -1}));
}

// The device's heap bounds the images read (lavapipe reports 2 GiB and would
// serve more from host memory): 8192 x 8192 images under new IDs stay until
// the heap is full, then each further read is refused by the allocator with
// a line naming the heap, and still answered, its ID keeping what it had.
// Status, frames and screenshots go on, and an image replaced by a small one
// makes room for the next large read.
TEST_F(ImageBufferCommandsTest, HeapBoundsTheImagesReadAndFreeingMakesRoom) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(runLoop());
    auto client = connect(Transport::kTcp);
    constexpr int32_t kSide = 8192;
    constexpr int32_t kSmall = 50;
    // Answered as any read is; whether the image stayed is for ib_query.
    auto readLarge = [&](int32_t imageID) {
        ASSERT_TRUE(client->send(
            OscMessage("/vyn_ib_allocRead").addInt(imageID).addString(png.string()).addInt(kSide).addInt(kSide)));
        // Scaling to 64 MPixel takes seconds in the instrumented builds.
        std::optional<OscMessage> done = client->receive(std::chrono::seconds(120));
        ASSERT_TRUE(done.has_value()) << "no reply to the read of " << imageID;
        EXPECT_EQ(done->path, "/vyn_done");
        ASSERT_EQ(done->types(), "si");
        EXPECT_EQ(done->arguments[0].s, "/vyn_ib_readImage");
        EXPECT_EQ(done->arguments[1].i, imageID);
    };
    auto stayed = [&](int32_t imageID) { return query(*client, {imageID})[2] == kSide; };

    readImage(*client, kSmall, png, -1, -1);
    // 2 GiB hold 8 such images at most, and each read needs a staging buffer
    // of the same size besides: fewer than 8 stay.
    std::vector<int32_t> large;
    for (int32_t imageID = 100; imageID < 110; ++imageID) {
        ASSERT_NO_FATAL_FAILURE(readLarge(imageID));
        if (!stayed(imageID)) {
            EXPECT_EQ(query(*client, {imageID}), (std::vector<int32_t>{imageID, 0, -1, -1}));
            break;
        }
        large.push_back(imageID);
    }
    ASSERT_GE(large.size(), 4u);
    ASSERT_LT(large.size(), 8u);
    // Here 7 stay, and the 8th read's staging buffer is what no longer fits
    // beside the canvas's few KiB; with less in use it would be the image.
    const std::string heapFull =
        fmt::format(" bytes: heap 0 of {} bytes has ", device->allocator()->properties().memoryHeaps[0].size);
    EXPECT_EQ(log->count(spdlog::level::err, heapFull), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "Allocator refused a"), 1u);
    // The next is refused too, and an ID that had an image keeps it.
    ASSERT_NO_FATAL_FAILURE(readLarge(kSmall));
    std::vector<int32_t> kept = query(*client, {kSmall});
    EXPECT_EQ(std::vector<int32_t>(kept.begin() + 2, kept.end()), (std::vector<int32_t>{kWidth, kHeight}));
    EXPECT_EQ(log->count(spdlog::level::err, heapFull), 2u);
    for (int32_t imageID : large) {
        EXPECT_TRUE(stayed(imageID)) << imageID;
    }

    // Status reports what the images hold, within the heap.
    ASSERT_TRUE(client->send(OscMessage("/vyn_status")));
    std::optional<OscMessage> status = client->receive();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->path, "/vyn_status.reply");
    ASSERT_EQ(status->types(), "iiiiiddidi");
    EXPECT_GE(status->arguments[5].d, static_cast<double>(large.size()) * kSide * kSide * 4);
    EXPECT_LE(status->arguments[5].d,
              static_cast<double>(device->allocator()->properties().memoryHeaps[0].size));
    // Frames and screenshots go on: the first large image, viewed whole.
    expectQuadrants(view(*client, large.front(), "full.png"), 8);
    expectQuadrants(view(*client, kSmall, "small.png"), 0);

    // A large image replaced by a small one makes room for another.
    readImage(*client, large.back(), png, -1, -1);
    ASSERT_NO_FATAL_FAILURE(readLarge(200));
    EXPECT_TRUE(stayed(200));
    EXPECT_EQ(log->count(spdlog::level::err, heapFull), 2u);
}

// ib_query without arguments gets an empty reply; a non-integer argument
// voids the whole reply after one error line.
TEST_F(ImageBufferCommandsTest, QueryWithoutIdsAndWithAWrongType) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    auto client = connect(Transport::kUdp);
    EXPECT_TRUE(query(*client, {}).empty());

    ASSERT_TRUE(client->send(OscMessage("/vyn_ib_query").addInt(1).addFloat(2.0f)));
    commands::roundTrip(*client);
    EXPECT_EQ(log->count(spdlog::level::err, "OSC ImageBufferQuery expecting all integer imageID arguments."), 1u);
    EXPECT_EQ(log->count(spdlog::level::warn, "OSC imageBufferQuery got query for unknown imageID 1."), 1u);
}

}  // namespace
}  // namespace vyn::osc
