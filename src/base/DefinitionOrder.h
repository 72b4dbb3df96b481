#ifndef SRC_BASE_DEFINITIONORDER_H_
#define SRC_BASE_DEFINITIONORDER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vyn::base {

// The order in which the server took the loads and frees of VynthDefs, so
// that they take effect in that order however long each load's build takes.
// Each load or free gets a ticket when it is taken. The registry and the
// compositor's table of built definitions each file (a load) or erase (a
// free) a name only when the ticket can claim the name in that table, that
// is when no ticket taken later has claimed it there yet. Whatever order the
// jobs end in, each table is then left with what the last ticket taken of
// each name asked for.
//
// A load files its build in the compositor's table first and registers it
// only once it is filed there, so that the registry never counts a name that
// cannot be started; a load that fails to build claims nothing and leaves
// both tables as they were, and one turned away by the compositor's table
// does not register.
//
// The record: every name claimed while a ticket older than the claim was
// under way, with the stamps of its newest claims. A name stays recorded
// until every ticket older than its newest claim has ended, since until
// then such a ticket may still be turned away; so it holds every name loaded
// or freed since the oldest ticket under way was taken (a load that waits
// long in the queue keeps it growing). When the oldest ticket ends, the
// names that no ticket left under way is older than are dropped; they are
// kept apart from the rest, so that a prune costs what it drops and never a
// walk over what stays.
//
// Locks: orderMutex guards everything here. It is taken inside the tables'
// own locks, as the innermost lock, and nothing is called while it is held.
class DefinitionOrder : public std::enable_shared_from_this<DefinitionOrder> {
public:
    using Stamp = uint64_t;

    // The tables that file VynthDefs by name.
    enum class Table { kRegistry, kCompositor };
    static constexpr size_t kTables = 2;

    // One load or free as the server took it. It is under way until the last
    // reference to it goes: when its job has ended, or been dropped.
    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // Under the lock of the table about to file or erase name for this
        // ticket: true when no later ticket has claimed name in that table,
        // and name is then this ticket's there; false when the table must
        // leave name as it is. Any thread.
        bool claim(Table table, const std::string& name) const;

    private:
        friend class DefinitionOrder;
        Ticket(std::shared_ptr<DefinitionOrder> order, Stamp stamp);

        // Shared: a ticket may outlive whoever made it (a job dropped late).
        std::shared_ptr<DefinitionOrder> order;
        Stamp stamp;
    };

    DefinitionOrder() = default;
    DefinitionOrder(const DefinitionOrder&) = delete;
    DefinitionOrder& operator=(const DefinitionOrder&) = delete;

    // The thread that takes the command (an OSC listener, a completion), at
    // the moment it takes it: the ticket orders it after everything taken
    // before. The order must be held by a shared_ptr.
    std::shared_ptr<const Ticket> take();

    // The number of names recorded now, for tests. Any thread.
    size_t recordedNames() const;

private:
    // Per table, the stamp of the newest claim; 0 for none.
    using Claims = std::array<Stamp, kTables>;
    // The recorded names, cut into runs, one per ticket under way and in
    // the tickets' order. A ticket's run starts with its marker (null) and
    // holds the names whose newest claim is newer than that ticket but not
    // newer than the next one under way, so that the front run holds the
    // names that only the oldest ticket can still be turned away by. When a
    // ticket ends, its run joins the one before; when the oldest ends, its
    // run is dropped. A name points to the key of its record, which outlives
    // the entry.
    using Runs = std::list<const std::string*>;
    struct Record {
        Claims stamps{};
        Runs::iterator place;
    };

    bool claim(Table table, const std::string& name, Stamp stamp);
    void release(Stamp stamp);

    mutable std::mutex orderMutex;
    Stamp nextStamp = 1;
    // The tickets under way, oldest first, each with its marker in runs.
    std::map<Stamp, Runs::iterator> underWay;
    std::unordered_map<std::string, Record> records;
    Runs runs;
};

}  // namespace vyn::base

#endif  // SRC_BASE_DEFINITIONORDER_H_
