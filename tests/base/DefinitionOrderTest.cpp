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
// still builds); once no older ticket is left, it is forgotten and a newer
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
    load.reset();

    const auto later = order->take();
    EXPECT_TRUE(later->claim(Table::kCompositor, "x"));
    EXPECT_TRUE(later->claim(Table::kRegistry, "y"));
}

}  // namespace
}  // namespace vyn::base::test
