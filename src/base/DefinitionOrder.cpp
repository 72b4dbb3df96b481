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
    // The newest ticket: no name claimed so far is newer, so its run is empty.
    underWay.emplace_hint(underWay.end(), stamp, runs.insert(runs.end(), nullptr));
    return std::shared_ptr<const Ticket>(new Ticket(shared_from_this(), stamp));
}

size_t DefinitionOrder::recordedNames() const {
    std::lock_guard<std::mutex> lock(orderMutex);
    return records.size();
}

bool DefinitionOrder::claim(Table table, const std::string& name, Stamp stamp) {
    std::lock_guard<std::mutex> lock(orderMutex);
    const auto ticket = underWay.find(stamp);
    assert(ticket != underWay.end() && "a ticket claims only while it is under way");
    const size_t slot = static_cast<size_t>(table);
    auto it = records.find(name);
    if (it != records.end() && it->second.stamps[slot] > stamp) {
        return false;
    }
    // Only an older ticket under way can find the name taken.
    if (ticket != underWay.begin()) {
        // The run of the newest ticket under way that is older than this claim.
        const Runs::iterator run = std::next(std::prev(ticket)->second);
        if (it == records.end()) {
            it = records.emplace(name, Record{}).first;
            it->second.place = runs.insert(run, &it->first);
        } else if (*std::max_element(it->second.stamps.begin(), it->second.stamps.end()) < stamp) {
            runs.splice(run, runs, it->second.place);
        }
        it->second.stamps[slot] = stamp;
    }
    return true;
}

void DefinitionOrder::release(Stamp stamp) {
    // With no ticket left the whole record goes, destroyed after the lock.
    std::unordered_map<std::string, Record> forgotten;
    Runs forgottenRuns;
    std::lock_guard<std::mutex> lock(orderMutex);
    const auto ticket = underWay.find(stamp);
    assert(ticket != underWay.end() && "a ticket ends once");
    const Runs::iterator marker = ticket->second;
    const bool oldest = ticket == underWay.begin();
    underWay.erase(ticket);
    if (underWay.empty()) {
        forgotten.swap(records);
        forgottenRuns.swap(runs);
        return;
    }
    if (!oldest) {
        // Its names are newer than the ticket before it: they join its run.
        runs.erase(marker);
        return;
    }
    // The oldest ticket's run holds the names whose newest claim no ticket
    // left under way is older than: none of them can turn anyone away now.
    const Runs::iterator next = underWay.begin()->second;
    for (auto at = std::next(marker); at != next; ++at) {
        records.erase(records.find(**at));
    }
    runs.erase(marker, next);
}

}  // namespace vyn::base
