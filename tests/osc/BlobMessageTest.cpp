/*
 * Tests how a BlobMessage takes an OSC message out of a blob argument. The helper wraps the given
 * bytes in an outer request, parses that with liblo and passes its blob to extract, and the tests
 * then look at the result and at message(). A successful extract gives a readable message, while a
 * refused one must leave message() null.
 */
#include "osc/BlobMessage.h"

#include "osc/Arguments.h"
#include "support/OscMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vyn::osc {
namespace {

using test::OscMessage;

// Extracts from the blob argument of a received message, as commands do.
bool extractFrom(BlobMessage& blobMessage, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> packet = OscMessage("/vyn_d_recv").addBlob(bytes).serialise();
    lo_message received = lo_message_deserialise(packet.data(), packet.size(), nullptr);
    if (received == nullptr || lo_message_get_argc(received) != 1) {
        // Records a failure of its own, because the false returned here would otherwise satisfy
        // the tests that expect a refusal.
        ADD_FAILURE() << "the request itself did not parse";
        return false;
    }
    // The blob points into the received message, so extract has to run before the message is
    // freed.
    bool extracted = blobMessage.extract(argumentBlob(lo_message_get_argv(received)[0]));
    lo_message_free(received);
    return extracted;
}

// The bytes are copied: the message and its path outlive the blob.
TEST(BlobMessageTest, ExtractsAWholeMessage) {
    BlobMessage blobMessage;
    OscMessage inner("/vyn_s_new");
    inner.addString("def").addInt(1000).addFloat(0.25f).addBool(true);
    ASSERT_TRUE(extractFrom(blobMessage, inner.serialise()));
    EXPECT_STREQ(blobMessage.data(), "/vyn_s_new");
    lo_message message = blobMessage.message();
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(lo_message_get_argc(message), 4);
    // A true value travels as the tag T alone, without data bytes, yet still counts as the fourth
    // argument.
    EXPECT_STREQ(lo_message_get_types(message), "sifT");
    lo_arg** argv = lo_message_get_argv(message);
    EXPECT_STREQ(argumentString(argv[0]), "def");
    EXPECT_EQ(argumentInt(argv[1]), 1000);
    EXPECT_EQ(argumentFloat(argv[2]), 0.25f);
}

TEST(BlobMessageTest, RefusesEmptyAndGarbageBytes) {
    EXPECT_FALSE(BlobMessage().extract(nullptr));

    OscMessage valid("/vyn_quit");
    std::vector<uint8_t> truncated = valid.serialise();
    // OSC message sizes are multiples of four, so cutting two bytes leaves a length no whole
    // message can have.
    truncated.resize(truncated.size() - 2);
    // The unterminated address is four bytes long, so its size alone does not give it away.
    const std::vector<std::vector<uint8_t>> cases = {
        {},
        {0xde, 0xad, 0xbe, 0xef},
        {'/', 'v', 'y', 'n'},  // an address without its terminator
        truncated,
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        BlobMessage blobMessage;
        EXPECT_FALSE(extractFrom(blobMessage, cases[k]));
        EXPECT_EQ(blobMessage.message(), nullptr);
    }
}

// A failed extract after a good one leaves no stale message behind.
TEST(BlobMessageTest, ExtractReplacesAnEarlierMessage) {
    BlobMessage blobMessage;
    ASSERT_TRUE(extractFrom(blobMessage, OscMessage("/vyn_quit").serialise()));
    EXPECT_FALSE(extractFrom(blobMessage, {1, 2, 3, 4}));
    EXPECT_EQ(blobMessage.message(), nullptr);
}

}  // namespace
}  // namespace vyn::osc
