#include "base/DefinitionOrder.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

namespace vyn::base {

DefinitionOrder::Ticket::Ticket(std::shared_ptr<DefinitionOrder> order, Stamp stamp)
    : order(std::move(order)), stamp(stamp) {}

DefinitionOrder::Ticket::~Ticket() { order->release(stamp); }

bool DefinitionOrder::Ticket::claim(Table table, const std::string& name) const {
    return order->claim(table, name, stamp);
}

std::shared_ptr<const DefinitionOrder::Ticket> DefinitionOrder::take() {
    std::lock_guard<std::mutex> lock(orderMutex);
    const Stamp stamp = nextStamp++;
    underWay.insert(underWay.end(), stamp);
    return std::shared_ptr<const Ticket>(new Ticket(shared_from_this(), stamp));
}

bool DefinitionOrder::claim(Table table, const std::string& name, Stamp stamp) {
    std::lock_guard<std::mutex> lock(orderMutex);
    assert(underWay.count(stamp) == 1 && "a ticket claims only while it is under way");
    const size_t slot = static_cast<size_t>(table);
    auto it = claims.find(name);
    if (it != claims.end() && it->second[slot] > stamp) {
        return false;
    }
    // Only an older ticket under way can find the name taken.
    if (*underWay.begin() < stamp) {
        if (it == claims.end()) {
            it = claims.emplace(name, Claims{}).first;
        }
        it->second[slot] = stamp;
    }
    return true;
}

void DefinitionOrder::release(Stamp stamp) {
    std::lock_guard<std::mutex> lock(orderMutex);
    const bool oldest = *underWay.begin() == stamp;
    underWay.erase(stamp);
    if (underWay.empty()) {
        claims.clear();
        return;
    }
    if (!oldest) {
        return;
    }
    // A claim no newer than the oldest ticket left under way turns no one away.
    const Stamp horizon = *underWay.begin();
    for (auto it = claims.begin(); it != claims.end();) {
        const Claims& stamps = it->second;
        it = *std::max_element(stamps.begin(), stamps.end()) <= horizon ? claims.erase(it) : std::next(it);
    }
}

}  // namespace vyn::base
