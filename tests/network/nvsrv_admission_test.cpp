// The instrument server's admission rules over records alone (no socket, no clock): which waiting
// connection makes room for a newcomer, which served session is ended for it or whether it hears
// "busy", and which control connections a device connection may belong to.
#include "admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Nvsrv::Admission;
using namespace std::chrono_literals;

// Every age in the tables is subtracted from this fixed instant, so no test depends on the real
// clock. It lies 1000 s after the clock's epoch, and the largest age used is 60 s, so each
// computed time stays later than a default time point.
const Clock::time_point NOW = Clock::time_point(1000s);
// Four sessions at most, and 10 s of quiet before a session counts as idle. The tables keep clear
// of the edge: 5 s or less is meant as active, 11 s or more as idle. The caps on opens in progress
// are left to their defaults here and are set in the test of those caps.
const Limits LIMITS {4, 10s};

// ---- waiting connections ----

struct Waiter {
    const char* address;
    // An age counted back from NOW, so the larger value is the connection accepted earlier.
    std::chrono::milliseconds acceptedAgo;
    std::optional<std::chrono::milliseconds> lastByteAgo; // none: not a byte read
    bool unread;                                          // bytes arrived that were not read
};

// The expected result is an index into `waiting`, or no value when there is nothing to end. The
// order of the waiters in a case is therefore part of its expectation.
struct WaitingCase {
    const char* name;
    std::vector<Waiter> waiting;
    std::optional<std::size_t> ended;
};

// A connection's sign of life is its last byte read or, when none was read, its accepting. In the
// second case the silent connection's is 500 ms old and the other's 200 ms, so index 0 goes
// although the other was accepted 2.5 s before it.
TEST(AdmissionWaiting, TheConnectionEndedForANewcomer)
{
    // Unread bytes pass a connection over while there is another to pick. In the fifth case the
    // one silent for 2 s has such bytes, so the choice falls between 300 ms and 200 ms and takes
    // the older, index 1. In the sixth both have them, so nothing is left to prefer and the 2 s
    // one goes after all.
    const WaitingCase cases[] = {
        {"a silent one of the address holding most silent ones, the newest of those",
         {{"127.0.0.2", 3s, {}, false}, {"127.0.0.3", 3s, {}, false}, {"127.0.0.3", 2s, {}, false}},
         2},
        {"one just accepted has its moment: the stalest sign of life goes first",
         {{"127.0.0.2", 500ms, {}, false}, {"127.0.0.3", 3s, 200ms, false}},
         0},
        {"a request arriving steadily goes after one that stalled",
         {{"127.0.0.2", 3s, 100ms, false}, {"127.0.0.3", 3s, 2s, false}},
         1},
        {"a silent one whose hello waits unread is passed over",
         {{"127.0.0.2", 3s, {}, true}, {"127.0.0.3", 3s, {}, false}},
         1},
        {"the stalest is passed over while its bytes wait unread",
         {{"127.0.0.1", 2s, {}, true}, {"127.0.0.5", 300ms, {}, false}, {"127.0.0.6", 200ms, {}, false}},
         1},
        {"when every one has bytes waiting the stalest still goes",
         {{"127.0.0.1", 2s, {}, true}, {"127.0.0.5", 300ms, {}, true}},
         0},
        {"none to end", {}, std::nullopt},
    };
    for (const WaitingCase& c : cases) {
        std::vector<WaitingRecord> records;
        // Records are built in the order of the waiters because the unread callback below looks a
        // waiter up by its record's index. With no byte read the last-byte time is a mere default,
        // and the flag before it says that it means nothing.
        for (const Waiter& w : c.waiting)
            records.push_back({w.address, NOW - w.acceptedAgo, w.lastByteAgo.has_value(),
                               w.lastByteAgo ? NOW - *w.lastByteAgo : Clock::time_point {}});
        // The first callback says which records may be ended at all, here all of them. Unread
        // bytes are asked for through a second callback by index, since they are not part of the
        // record.
        const auto ended = waitingToEnd(
            records, [](const WaitingRecord&) { return true; },
            [&](std::size_t i) { return c.waiting[i].unread; }, NOW);
        EXPECT_EQ(ended, c.ended) << c.name;
    }
}

TEST(AdmissionWaiting, OnlyTheConnectionsTheRoomIsMadeAmongAreEnded)
{
    // By age alone the first record would go, being silent for 5 s against 2 s. The expected
    // answer can therefore come only from the filter.
    const std::vector<WaitingRecord> records {{"127.0.0.2", NOW - 5s}, {"127.0.0.3", NOW - 2s}};
    const auto ofSecond = [](const WaitingRecord& w) { return w.address == "127.0.0.3"; };
    // The result is an index into the whole list. The chosen record is the sole one that passes
    // the filter, yet the answer is 1, not 0.
    EXPECT_EQ(waitingToEnd(
                  records, ofSecond, [](std::size_t) { return false; }, NOW),
              1u);
}

// ---- served sessions ----

// A session as a table row: its address, whether it is a control connection, whether it holds
// an instrument, how long ago its last request and its last byte came, and for a device
// connection whether it is looked up among the rows before it (its possible owners).
struct Row {
    const char* address;
    // False means a device connection, for which `recordsOf` also looks up the possible owners.
    bool control;
    bool holds;
    std::chrono::milliseconds requestAgo;
    // Left out in most rows, in which case the record keeps its own default for the last byte and
    // the request time is the only activity the row states.
    std::optional<std::chrono::milliseconds> byteAgo = std::nullopt;
};

// Row order stands for the order of arrival, and a row's position becomes the session index used
// in every expectation. Moving a row can change both the owners and the expected indices.
std::vector<SessionRecord> recordsOf(const std::vector<Row>& rows)
{
    std::vector<SessionRecord> records;
    for (const Row& row : rows) {
        SessionRecord record;
        record.address = row.address;
        record.control = row.control;
        record.holdsInstrument = row.holds;
        record.lastActive = NOW - row.requestAgo;
        if (row.byteAgo)
            record.lastByte = NOW - *row.byteAgo;
        // The owners are looked up before this record is appended, so they can be only rows above
        // it: a control connection listed later is no owner of this one. For two control rows
        // followed by a device row of the same address the owners are {1, 0}.
        if (!row.control)
            record.owners = possibleOwners(records, row.address);
        records.push_back(std::move(record));
    }
    return records;
}

// In every busy case of the table `ended` is empty: a refused newcomer costs nobody a session.
struct AdmitCase {
    const char* name;
    std::vector<Row> sessions;
    const char* newcomer;
    bool busy;
    // Compared as a vector, so the order counts as well as the members: the one to go first is
    // listed first.
    std::vector<std::size_t> ended;
};

// The cap counts sessions, not connections: a device connection with a control connection of its
// address adds none. That is why several cases list five rows and are still exactly at the cap of
// four.
TEST(AdmissionSessions, WhoIsEndedForANewcomerOrWhetherItIsBusy)
{
    // How many must go is the sessions plus the newcomer less the cap: six sessions give 6 + 1 - 4
    // = 3, the ones idle for 60, 50 and 40 s, hence {4, 3, 2}. In the case where the share passes
    // over an instrument's session, row 0 is the quietest at 5 s but is the device row's one
    // possible owner, so it is kept and row 4, at 3 s, goes instead.
    const AdmitCase cases[] = {
        {"below the cap it fits",
         {{"127.0.0.2", true, false, 1s}, {"127.0.0.3", true, false, 1s}},
         "127.0.0.4",
         false,
         {}},
        {"at the cap the session idle longest goes, from whichever address",
         {{"127.0.0.2", true, false, 20s},
          {"127.0.0.3", true, false, 30s},
          {"127.0.0.3", true, false, 1s},
          {"127.0.0.4", true, false, 1s}},
         "127.0.0.5",
         false,
         {1}},
        {"an address holding more sessions does not end another address's idle one",
         {{"127.0.0.1", true, false, 1s},
          {"127.0.0.1", true, false, 1s},
          {"127.0.0.1", true, false, 2s},
          {"127.0.0.3", true, false, 20s}},
         "127.0.0.1",
         true,
         {}},
        {"but its own idle one",
         {{"127.0.0.1", true, false, 20s},
          {"127.0.0.1", true, false, 1s},
          {"127.0.0.2", true, false, 1s},
          {"127.0.0.3", true, false, 30s}},
         "127.0.0.1",
         false,
         {0}},
        {"one address holding every session gives up its least recently active one",
         {{"127.0.0.1", true, false, 1s},
          {"127.0.0.1", true, false, 3s},
          {"127.0.0.1", true, false, 2s},
          {"127.0.0.1", true, false, 4s}},
         "127.0.0.9",
         false,
         {3}},
        {"every address holding one active session: busy",
         {{"127.0.0.2", true, false, 1s},
          {"127.0.0.3", true, false, 2s},
          {"127.0.0.4", true, false, 3s},
          {"127.0.0.5", true, false, 4s}},
         "127.0.0.6",
         true,
         {}},
        {"an address one session short of the most-holding one: busy, no back and forth",
         {{"127.0.0.2", true, false, 1s},
          {"127.0.0.2", true, false, 2s},
          {"127.0.0.3", true, false, 3s},
          {"127.0.0.4", true, false, 4s}},
         "127.0.0.3",
         true,
         {}},
        {"the most-holding address, whatever the order of the addresses' texts",
         {{"127.0.0.9", true, false, 1s},
          {"127.0.0.9", true, false, 3s},
          {"127.0.0.9", true, false, 2s},
          {"127.0.0.1", true, false, 4s}},
         "127.0.0.5",
         false,
         {1}},
        {"a tie between most-holding addresses goes against the session active least recently",
         {{"127.0.0.2", true, false, 1s},
          {"127.0.0.3", true, false, 2s},
          {"127.0.0.2", true, false, 5s},
          {"127.0.0.3", true, false, 3s}},
         "127.0.0.4",
         false,
         {2}},
        {"the share passes over a session that holds an instrument",
         {{"127.0.0.1", true, false, 5s},
          {"127.0.0.1", false, true, 0s},
          {"127.0.0.1", true, false, 1s},
          {"127.0.0.1", true, false, 2s},
          {"127.0.0.1", true, false, 3s}},
         "127.0.0.9",
         false,
         {4}},
        {"a request still arriving counts as activity",
         {{"127.0.0.2", true, false, 12s, 100ms},
          {"127.0.0.3", true, false, 1s},
          {"127.0.0.4", true, false, 1s},
          {"127.0.0.5", true, false, 1s}},
         "127.0.0.6",
         true,
         {}},
        {"one address's instrument keeps one of its control connections, not the whole address",
         {{"127.5.0.1", true, false, 20s},
          {"127.5.0.1", true, false, 20s},
          {"127.5.0.1", true, false, 20s},
          {"127.5.0.1", true, false, 20s},
          {"127.5.0.1", false, true, 20s}},
         "127.0.0.1",
         false,
         {0}},
        {"active, they give up the extra ones to a newcomer from another address at once",
         {{"127.5.0.1", true, false, 1s},
          {"127.5.0.1", true, false, 2s},
          {"127.5.0.1", true, false, 3s},
          {"127.5.0.1", true, false, 4s},
          {"127.5.0.1", false, true, 0s}},
         "127.0.0.1",
         false,
         {2}},
        {"a measuring client's quiet control connection stays while the silent ones before it go",
         {{"127.0.0.1", true, false, 12s},
          {"127.0.0.1", true, false, 12s},
          {"127.0.0.1", true, false, 12s},
          {"127.0.0.1", true, false, 30s},
          {"127.0.0.1", false, true, 0s}},
         "127.0.0.9",
         false,
         {0}},
        {"more sessions than the cap: as many go as make room for the newcomer",
         {{"127.0.0.2", true, false, 20s},
          {"127.0.0.3", true, false, 30s},
          {"127.0.0.4", true, false, 40s},
          {"127.0.0.5", true, false, 50s},
          {"127.0.0.6", true, false, 60s},
          {"127.0.0.7", true, false, 1s}},
         "127.0.0.8",
         false,
         {4, 3, 2}},
        {"more sessions than the cap, too few of them may go: busy, and none is ended",
         {{"127.0.0.2", true, false, 1s},
          {"127.0.0.3", true, false, 1s},
          {"127.0.0.4", true, false, 1s},
          {"127.0.0.5", true, false, 1s},
          {"127.0.0.5", true, false, 1s},
          {"127.0.0.5", true, false, 2s}},
         "127.0.0.6",
         true,
         {}},
        {"more sessions than the cap from one address: its share goes, least recently active first",
         {{"127.0.0.2", true, false, 1s},
          {"127.0.0.2", true, false, 4s},
          {"127.0.0.2", true, false, 2s},
          {"127.0.0.2", true, false, 5s},
          {"127.0.0.2", true, false, 3s}},
         "127.0.0.3",
         false,
         {3, 1}},
        {"a device connection with no control connection of its address is a session of its own",
         {{"127.0.0.2", false, true, 20s},
          {"127.0.0.3", true, false, 1s},
          {"127.0.0.4", true, false, 1s},
          {"127.0.0.5", true, false, 1s}},
         "127.0.0.6",
         true,
         {}},
    };
    for (const AdmitCase& c : cases) {
        const std::vector<SessionRecord> records = recordsOf(c.sessions);
        // The `true` says that the newcomer needs a session of its own. The last test of this file
        // passes `false` for one that joins an existing session.
        const Verdict verdict = admit(records, c.newcomer, true, NOW, LIMITS);
        EXPECT_EQ(verdict.busy, c.busy) << c.name;
        EXPECT_EQ(verdict.toEnd, c.ended) << c.name;
    }
}

// Two clients share 127.0.0.1: A makes requests all the time, B opened an instrument on its device
// connection after both had connected and measures there, its control connection quiet. Whoever
// comes next (from A's address or another, at the cap or not), neither of B's connections is
// ended: B's device connection keeps the newest control connection of its address when it came.
// A is active and goes after every quieter one.
TEST(AdmissionSessions, AClientHoldingAnInstrumentKeepsItsConnectionsWhateverAnotherClientOfItsAddressDoes)
{
    // The device row comes after both control rows, so its possible owners are {1, 0} and it keeps
    // row 1. Without that, row 1 would be the first to go: at 11 s it is the one row past the 10 s
    // limit.
    const std::vector<Row> base {
        {"127.0.0.1", true, false, 5ms},  // A
        {"127.0.0.1", true, false, 11s},  // B's control connection, quiet
        {"127.0.0.1", false, true, 10ms}, // B's device connection
    };
    // The three base rows make two sessions. One filler brings them to three, below the cap, and
    // two fillers to four, at the cap, so both situations are tried with each newcomer.
    for (const char* newcomer : {"127.0.0.1", "127.0.0.2"})
        for (std::size_t fillers : {1u, 2u}) {
            std::vector<Row> rows = base;
            // Fillers are appended after the device row, so they do not become its possible owners
            // and the session it keeps stays row 1.
            for (std::size_t i = 0; i < fillers; ++i)
                rows.push_back({"127.0.0.1", true, false, 1s});
            const std::vector<SessionRecord> records = recordsOf(rows);
            const Verdict verdict = admit(records, newcomer, true, NOW, LIMITS);
            // Only the absence of these three indices is checked. Whether a filler goes or the
            // newcomer hears "busy" differs between the combinations and is left to the table
            // above.
            for (std::size_t kept : {0u, 1u, 2u})
                EXPECT_EQ(std::count(verdict.toEnd.begin(), verdict.toEnd.end(), kept), 0)
                    << "session " << kept << " ended for a newcomer from " << newcomer << " with " << fillers
                    << " more";
        }
}

TEST(AdmissionSessions, ADeviceConnectionMayBelongToTheControlConnectionsOfItsAddressNewestFirst)
{
    // Newest means latest in the list, not most recently active: row 2 was quiet for 11 s and
    // still comes before row 0, active 5 ms ago. Row 1 is left out for its address and row 3 for
    // being a device connection.
    const std::vector<SessionRecord> records = recordsOf({
        {"127.0.0.1", true, false, 5ms},
        {"127.0.0.2", true, false, 1ms},
        {"127.0.0.1", true, false, 11s},
        {"127.0.0.1", false, true, 1ms},
    });
    EXPECT_EQ(possibleOwners(records, "127.0.0.1"), (std::vector<std::size_t> {2, 0}));
    EXPECT_EQ(possibleOwners(records, "127.0.0.3"), std::vector<std::size_t> {});
}

// What an open instrument protects: itself and one control connection of its address, the newest
// it could belong to that no instrument before it keeps; the next one when that one has ended.
TEST(AdmissionSessions, AnInstrumentKeepsOneControlConnectionOfItsAddress)
{
    struct KeptCase {
        const char* name;
        std::vector<Row> sessions;
        std::vector<std::size_t> gone; // possible owners that ended since the open
        // In ascending order, as the loop below collects them.
        std::vector<std::size_t> kept;
    };
    // With two instruments, both device rows have the owners {1, 0}. The first takes 1, the second
    // finds it taken and takes 0, so all four rows are kept. In the first case row 4 came after
    // the device row and is not kept, though it is the newest control connection in the list.
    const KeptCase cases[] = {
        {"one instrument among many control connections: the newest when it came",
         {{"127.5.0.1", true, false, 1s},
          {"127.5.0.1", true, false, 1s},
          {"127.5.0.1", true, false, 1s},
          {"127.5.0.1", false, true, 1s},
          {"127.5.0.1", true, false, 1s}},
         {},
         {2, 3}},
        {"two instruments of two programs that connected in turn: two kept",
         {{"127.0.0.1", true, false, 1s},
          {"127.0.0.1", true, false, 1s},
          {"127.0.0.1", false, true, 1s},
          {"127.0.0.1", false, true, 1s}},
         {},
         {0, 1, 2, 3}},
        {"the kept one ended: the next one it could belong to",
         {{"127.0.0.1", true, false, 1s}, {"127.0.0.1", true, false, 1s}, {"127.0.0.1", false, true, 1s}},
         {1},
         {0, 2}},
        {"a device connection holding nothing keeps nothing",
         {{"127.0.0.1", true, false, 1s}, {"127.0.0.1", false, false, 1s}},
         {},
         {}},
        {"an instrument of another address keeps nothing here",
         {{"127.0.0.1", true, false, 1s}, {"127.0.0.2", false, true, 1s}},
         {},
         {1}},
    };
    for (const KeptCase& c : cases) {
        std::vector<SessionRecord> records = recordsOf(c.sessions);
        // An ended owner is struck from the owner lists while its record stays in place, so the
        // other indices remain valid. With 1 gone, the owners {1, 0} become {0}, and rows 0 and 2
        // are kept.
        for (SessionRecord& record : records)
            std::erase_if(record.owners, [&](std::size_t owner) {
                return std::find(c.gone.begin(), c.gone.end(), owner) != c.gone.end();
            });
        // One flag for each record, in the same order. The flags are turned into indices so that a
        // failure prints which sessions were kept.
        const std::vector<bool> kept = keptSessions(records);
        std::vector<std::size_t> keptIndices;
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (kept[i])
                keptIndices.push_back(i);
        EXPECT_EQ(keptIndices, c.kept) << c.name;
    }
}

// Opens in progress (device connections holding no instrument: being opened, answered, or waiting
// for the holder) are capped per address and in all, whether they belong to a session or not:
// beyond, an open is refused before anything else is asked. Instruments held do not count.
TEST(AdmissionSessions, OpensInProgressAreCappedPerAddressAndInAll)
{
    // The last two values are the caps on opens in progress: two for one address and three in all.
    // The session cap and the idle time before them are the same as in LIMITS.
    const Limits limits {4, 10s, 2, 3};
    struct OpenCase {
        const char* name;
        std::vector<Row> sessions;
        const char* newcomer;
        bool refused;
    };
    const OpenCase cases[] = {
        {"none in progress", {{"127.0.0.1", true, false, 1s}}, "127.0.0.1", false},
        {"one of the address in progress",
         {{"127.0.0.1", true, false, 1s}, {"127.0.0.1", false, false, 1s}},
         "127.0.0.1",
         false},
        {"the address at its cap",
         {{"127.0.0.1", true, false, 1s}, {"127.0.0.1", false, false, 1s}, {"127.0.0.1", false, false, 1s}},
         "127.0.0.1",
         true},
        {"another address at its cap: this one is not",
         {{"127.0.0.1", false, false, 1s}, {"127.0.0.1", false, false, 1s}},
         "127.0.0.2",
         false},
        {"all at their cap",
         {{"127.0.0.1", false, false, 1s}, {"127.0.0.2", false, false, 1s}, {"127.0.0.3", false, false, 1s}},
         "127.0.0.4",
         true},
        {"instruments held are not in progress",
         {{"127.0.0.1", false, true, 1s}, {"127.0.0.1", false, true, 1s}, {"127.0.0.1", false, true, 1s}},
         "127.0.0.1",
         false},
        {"control connections are not opens",
         {{"127.0.0.1", true, false, 1s}, {"127.0.0.1", true, false, 1s}, {"127.0.0.1", true, false, 1s}},
         "127.0.0.1",
         false},
    };
    for (const OpenCase& c : cases)
        EXPECT_EQ(openRefused(recordsOf(c.sessions), c.newcomer, limits), c.refused) << c.name;
}

TEST(AdmissionSessions, ANewcomerThatBelongsToASessionAlwaysFits)
{
    // Four sessions, each active 1 s ago, fill the cap with nothing idle to end. A newcomer
    // needing its own session would hear "busy" here, as the table above has it for the same four
    // addresses.
    const std::vector<SessionRecord> records = recordsOf({{"127.0.0.2", true, false, 1s},
                                                          {"127.0.0.3", true, false, 1s},
                                                          {"127.0.0.4", true, false, 1s},
                                                          {"127.0.0.5", true, false, 1s}});
    // With `false` the newcomer adds no session, so the full table does not matter: it is let in
    // and nothing is ended for it.
    const Verdict verdict = admit(records, "127.0.0.2", false, NOW, LIMITS);
    EXPECT_FALSE(verdict.busy);
    EXPECT_TRUE(verdict.toEnd.empty());
}

} // namespace
