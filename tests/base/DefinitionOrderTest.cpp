#include "base/DefinitionOrder.h"

#include <gtest/gtest.h>

#include <memory>

namespace vyn::base::test {
namespace {

using Table = DefinitionOrder::Table;

// Tickets claim names in the order they were taken, whatever order they
// claim in: a claim turns away every older ticket, never a newer one, and
// only in its own table; a ticket may claim a name again.
TEST(DefinitionOrder, AClaimTurnsAwayOlderTicketsInItsTableOnly) {
    auto order = std::make_shared<DefinitionOrder>();
    const auto first = order->take();
    const auto second = order->take();
    const auto third = order->take();

    EXPECT_TRUE(second->claim(Table::kRegistry, "x"));
    EXPECT_TRUE(second->claim(Table::kRegistry, "x")) << "the same ticket again";
    EXPECT_FALSE(first->claim(Table::kRegistry, "x")) << "older than the claim";
    EXPECT_TRUE(first->claim(Table::kCompositor, "x")) << "the other table";
    EXPECT_TRUE(first->claim(Table::kRegistry, "y")) << "another name";
    EXPECT_TRUE(third->claim(Table::kRegistry, "x")) << "newer than the claim";
    EXPECT_FALSE(second->claim(Table::kRegistry, "x")) << "turned away in its turn";
    EXPECT_TRUE(second->claim(Table::kCompositor, "x"));
    EXPECT_FALSE(first->claim(Table::kCompositor, "x"));
    EXPECT_TRUE(third->claim(Table::kRegistry, "y"));
    EXPECT_FALSE(first->claim(Table::kRegistry, "y"));
}

// A claim holds as long as an older ticket is under way, also after the
// ticket that made it has ended (a free that came and went while a load
// still builds); once no ticket is left, the record is empty and a newer
// ticket finds every name free.
TEST(DefinitionOrder, AClaimOutlivesItsTicketWhileAnOlderOneIsUnderWay) {
    auto order = std::make_shared<DefinitionOrder>();
    auto load = order->take();
    auto middle = order->take();
    {
        const auto free = order->take();
        EXPECT_TRUE(free->claim(Table::kCompositor, "x"));
        EXPECT_TRUE(middle->claim(Table::kRegistry, "y"));
    }
    middle.reset();
    EXPECT_FALSE(load->claim(Table::kCompositor, "x")) << "the free came after it";
    EXPECT_FALSE(load->claim(Table::kRegistry, "y")) << "the middle load came after it";
    EXPECT_TRUE(load->claim(Table::kCompositor, "y"));
    EXPECT_EQ(order->recordedNames(), 2u);
    load.reset();
    EXPECT_EQ(order->recordedNames(), 0u);

    const auto later = order->take();
    EXPECT_TRUE(later->claim(Table::kCompositor, "x"));
    EXPECT_TRUE(later->claim(Table::kRegistry, "y"));
    EXPECT_EQ(order->recordedNames(), 0u) << "the oldest ticket under way turns no one away";
}

// When the oldest ticket ends, the record forgets only the names whose
// newest claim no ticket still under way is older than: here a load of y
// ends while a load of x, taken before a free of x, still waits, and a
// load of z taken after the free is still under way too. The free must
// still turn the load of x away; the free of m, taken before the load of
// x, turns no one away any more and is forgotten.
TEST(DefinitionOrder, EndingTheOldestTicketForgetsOnlyWhatNoTicketUnderWayCanMeet) {
    auto order = std::make_shared<DefinitionOrder>();
    auto loadY = order->take();
    {
        const auto freeM = order->take();
        EXPECT_TRUE(freeM->claim(Table::kRegistry, "m"));
        EXPECT_TRUE(freeM->claim(Table::kCompositor, "m"));
    }
    auto loadX = order->take();
    {
        const auto freeX = order->take();
        EXPECT_TRUE(freeX->claim(Table::kRegistry, "x"));
        EXPECT_TRUE(freeX->claim(Table::kCompositor, "x"));
    }
    auto loadZ = order->take();
    EXPECT_TRUE(loadZ->claim(Table::kCompositor, "z"));
    EXPECT_TRUE(loadY->claim(Table::kCompositor, "y"));
    EXPECT_EQ(order->recordedNames(), 3u) << "m, x and z";

    loadY.reset();
    EXPECT_EQ(order->recordedNames(), 2u) << "m forgotten, x and z kept";
    EXPECT_FALSE(loadX->claim(Table::kCompositor, "x")) << "the free of x came after it";
    EXPECT_FALSE(loadX->claim(Table::kRegistry, "x"));
    EXPECT_FALSE(loadX->claim(Table::kCompositor, "z"));

    loadZ.reset();
    EXPECT_EQ(order->recordedNames(), 2u) << "not the oldest: nothing is forgotten";
    EXPECT_FALSE(loadX->claim(Table::kCompositor, "x"));
    loadX.reset();
    EXPECT_EQ(order->recordedNames(), 0u);
}

// A name claimed again by a newer ticket is kept for as long as a ticket
// older than that newest claim is under way, not only the first claim's.
TEST(DefinitionOrder, ANameClaimedAgainIsKeptForItsNewestClaim) {
    auto order = std::make_shared<DefinitionOrder>();
    auto first = order->take();
    {
        const auto free = order->take();
        EXPECT_TRUE(free->claim(Table::kRegistry, "x"));
    }
    auto second = order->take();
    {
        const auto reload = order->take();
        EXPECT_TRUE(reload->claim(Table::kRegistry, "x"));
    }
    first.reset();
    EXPECT_EQ(order->recordedNames(), 1u);
    EXPECT_FALSE(second->claim(Table::kRegistry, "x")) << "the reload came after it";
}

}  // namespace
}  // namespace vyn::base::test
