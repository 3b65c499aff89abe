// Who is ended when the server is full: the rules over a small record of the connections waiting
// for their first request and of the sessions being served, apart from any socket, so that they
// can be read in one place and held by tables. The peer fills the records from its connections
// and ends what these functions name.
//
// Nothing here looks at an address's text but to tell addresses apart: no choice depends on the
// order of their texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Nvsrv::Admission {

using Clock = std::chrono::steady_clock;

// How long a connection just accepted may take to send its first byte before it counts as
// having sent nothing.
constexpr std::chrono::milliseconds FIRST_BYTE_GRACE {1000};

// ---- connections waiting for their first request ----

struct WaitingRecord {
    std::string address;
    Clock::time_point since;       // accepted
    bool underWay = false;         // some of its first request has been read
    Clock::time_point lastByte {}; // of that request, when under way
};

// The waiting connection to end for a newcomer, among those `within` takes; nullopt when there is
// none. `hasUnread(i)` says whether bytes arrived for record i that were not read yet (a socket
// question, asked only of the ones that would be chosen). First one that has sent nothing (no
// byte read, none arrived) though accepted FIRST_BYTE_GRACE ago - of the address holding most of
// those, and of those the newest; only then the one whose last sign of life (its last byte, or
// its accepting) is oldest, passing over one whose bytes wait unread unless every one has such.
std::optional<std::size_t> waitingToEnd(std::span<const WaitingRecord> waiting,
                                        const std::function<bool(const WaitingRecord&)>& within,
                                        const std::function<bool(std::size_t)>& hasUnread,
                                        Clock::time_point now);

// ---- sessions being served ----
//
// The whole rule, in one place (the peer only fills the records and ends what `admit` names):
// - Client sessions are counted: every control connection, and a device connection of an
//   address that had no control connection when it came. A device connection with a possible
//   owner is part of a client's session, not one of its own: what it costs is bounded by the
//   instruments, one connection each. At most `sessions` client sessions are served.
// - The protocol carries no link from a device connection to its client's control connection.
//   Its possible owners are the control connections its address had when it came, newest first.
//   A device connection holding an instrument keeps one of them: the newest that no device
//   connection before it keeps (a program connects and then opens, so its own control
//   connection is the newest its address had unless another program of the address connected
//   in between; then each keeps the other's, and both are kept). When the one kept ends, the
//   next of its possible owners is kept instead. So an address keeps at most as many control
//   connections as it holds instruments; its other control connections are ended like any
//   (one open cannot make a whole address untouchable).
// - An open newcomer is refused first when opens in progress are at their cap (openRefused).
// - Never ended for a newcomer: a device connection holding an instrument, and the control
//   connection each keeps.
// - At the cap the newcomer ends the session idle longest (no request and no byte arrived
//   within `recent`) of its own address or of an address holding more sessions than its own;
//   else, from the address holding most if that is at least two more than its own, the session
//   active least recently (of several such addresses the one holding most, a tie going against
//   the session active least recently); else it is busy and nothing is ended. Several sessions
//   are ended when more than the cap are served (a device connection whose possible owners
//   have all ended counts again), each by the same rule; when not all of them may be ended the
//   newcomer is busy and none is.
// - No choice depends on the order of the addresses' texts; ties go to the one listed first
//   (the older).

struct SessionRecord {
    std::string address;
    // A control connection; otherwise a device connection (its first request was an open).
    bool control = true;
    // A device connection with an instrument open.
    bool holdsInstrument = false;
    // When its last request came, and when the last byte arrived for it (read or not; none:
    // the time point's zero).
    Clock::time_point lastActive {};
    Clock::time_point lastByte {};
    // A device connection: the control connections (indices into the same records) it may
    // belong to that are still served, newest first; none: it counts as a client session of
    // its own.
    std::vector<std::size_t> owners;
};

// The control connections a device connection from `address`, arriving now, may belong to
// (indices into `sessions`, which are listed in the order they came): those of its address,
// newest first.
std::vector<std::size_t> possibleOwners(std::span<const SessionRecord> sessions, const std::string& address);

// The sessions that are never ended for a newcomer: each device connection holding an
// instrument, and the one control connection it keeps (see above).
std::vector<bool> keptSessions(std::span<const SessionRecord> sessions);

struct Limits {
    std::size_t sessions = 256;                        // client sessions served at most
    Clock::duration recent = std::chrono::seconds(10); // how long a request keeps its session
    // Opens in progress (device connections holding no instrument): of one address, and of all.
    std::size_t opening = 8;
    std::size_t openingInAll = 64;
};

struct Verdict {
    bool busy = false;              // the newcomer is refused; nothing is ended
    std::vector<std::size_t> toEnd; // the sessions to end for it (indices into `sessions`)
};

// Whether an open from `address` is refused ("busy") before anything else is asked: when its
// address, or all addresses, have as many opens in progress as `opening` (`openingInAll`). An open
// is in progress from its admission until its instrument is open (the library opening it, its
// refusal being answered, or its wait for the instrument's holder to end), so these caps bound
// what opens cost however fast they come, whether they count as client sessions or not; a
// device connection holding an instrument is bounded by the instruments, and keeps its
// instrument until what was queued for it has gone.
bool openRefused(std::span<const SessionRecord> sessions, const std::string& address, const Limits& limits);

// Whether a newcomer from `address` fits among `sessions`, and what is ended for it (see
// above). A newcomer that does not count as a client session (`counts` false: a device
// connection with a possible owner) always fits.
Verdict admit(std::span<const SessionRecord> sessions, const std::string& address, bool counts,
              Clock::time_point now, const Limits& limits);

} // namespace Nvsrv::Admission
