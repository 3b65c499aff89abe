#include "admission.h"

#include <algorithm>
#include <unordered_map>

namespace Nvsrv::Admission {

std::optional<std::size_t> waitingToEnd(std::span<const WaitingRecord> waiting,
                                        const std::function<bool(const WaitingRecord&)>& within,
                                        const std::function<bool(std::size_t)>& hasUnread,
                                        Clock::time_point now)
{
    // One that has sent nothing: no byte read. Whether bytes arrived unread is asked only of the
    // one that would be chosen, and one that has them is passed over.
    const auto isSilent = [&](const WaitingRecord& w) {
        return within(w) && !w.underWay && now - w.since >= FIRST_BYTE_GRACE;
    };
    std::unordered_map<std::string, std::size_t> silent;
    for (const WaitingRecord& w : waiting)
        if (isSilent(w))
            ++silent[w.address];
    std::vector<bool> passed(waiting.size(), false);
    for (;;) {
        std::optional<std::size_t> pick;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const WaitingRecord& w = waiting[i];
            if (passed[i] || !isSilent(w))
                continue;
            // The address holding most first; a tie goes against the newest (the later).
            if (!pick || silent[w.address] >= silent[waiting[*pick].address])
                pick = i;
        }
        if (!pick)
            break;
        if (!hasUnread(*pick))
            return pick;
        passed[*pick] = true;
        --silent[waiting[*pick].address];
    }
    // Then the one whose last sign of life (its last byte, or its accepting when it sent none
    // yet) is oldest, so a request arriving steadily goes after every one that stalled, and a
    // connection just accepted after those that came before it. One whose bytes wait unread in
    // its socket has shown life the last pass did not see yet: it is passed over, unless every
    // one has such bytes.
    const auto lastSign = [](const WaitingRecord& w) { return w.underWay ? w.lastByte : w.since; };
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < waiting.size(); ++i)
        if (within(waiting[i]))
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return lastSign(waiting[a]) < lastSign(waiting[b]);
    });
    for (std::size_t i : order)
        if (!passed[i] && !hasUnread(i))
            return i;
    if (!order.empty())
        return order.front();
    return std::nullopt;
}

std::vector<std::size_t> possibleOwners(std::span<const SessionRecord> sessions, const std::string& address)
{
    std::vector<std::size_t> owners;
    for (std::size_t i = sessions.size(); i-- > 0;)
        if (sessions[i].control && sessions[i].address == address)
            owners.push_back(i);
    return owners;
}

std::vector<bool> keptSessions(std::span<const SessionRecord> sessions)
{
    // In the order the device connections came, each keeps the newest of its possible owners
    // that none before it keeps: one control connection per instrument, never more.
    std::vector<bool> kept(sessions.size(), false);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (!sessions[i].holdsInstrument)
            continue;
        kept[i] = true;
        for (std::size_t owner : sessions[i].owners)
            if (owner < sessions.size() && sessions[owner].control && !kept[owner]) {
                kept[owner] = true;
                break;
            }
    }
    return kept;
}

bool openRefused(std::span<const SessionRecord> sessions, const std::string& address, const Limits& limits)
{
    std::size_t ofAddress = 0;
    std::size_t inAll = 0;
    for (const SessionRecord& s : sessions)
        if (!s.control && !s.holdsInstrument) {
            ++inAll;
            ofAddress += s.address == address ? 1 : 0;
        }
    return ofAddress >= limits.opening || inAll >= limits.openingInAll;
}

Verdict admit(std::span<const SessionRecord> sessions, const std::string& address, bool counts,
              Clock::time_point now, const Limits& limits)
{
    if (!counts)
        return {};
    // The client sessions: every control connection, and a device connection without a possible
    // owner. A device connection with owners is not one: what it costs is bounded by the
    // instruments, one connection each.
    std::vector<std::size_t> clients;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (sessions[i].control || sessions[i].owners.empty())
            clients.push_back(i);
    if (clients.size() < limits.sessions)
        return {};
    const std::vector<bool> kept = keptSessions(sessions);
    // A request arriving is activity as much as one that came whole.
    const auto lastActive
        = [&](std::size_t i) { return std::max(sessions[i].lastActive, sessions[i].lastByte); };
    std::unordered_map<std::string, std::size_t> held;
    for (std::size_t i : clients)
        ++held[sessions[i].address];
    std::vector<bool> ending(sessions.size(), false);
    Verdict verdict;
    for (std::size_t count = clients.size(); count >= limits.sessions; --count) {
        // The session idle longest (no instrument, no recent activity), of the newcomer's own
        // address or of one holding more sessions than it (so an address holding many cannot
        // end the idle clients of the others one by one); a tie goes to the one listed first
        // (the older).
        const std::size_t own = held.count(address) ? held.at(address) : 0;
        std::optional<std::size_t> pick;
        for (std::size_t i : clients)
            if (!kept[i] && !ending[i] && now - lastActive(i) >= limits.recent
                && (sessions[i].address == address || held.at(sessions[i].address) > own)
                && (!pick || lastActive(i) < lastActive(*pick)))
                pick = i;
        // Else the fair share: an address holding at least two more sessions than the newcomer's
        // gives up its session active least recently (of those holding no instrument); of several,
        // the one holding most, a tie going against the session active least recently. An
        // address never loses a session to one that would then hold more than it.
        if (!pick) {
            for (std::size_t i : clients) {
                const std::size_t holds = held.at(sessions[i].address);
                if (kept[i] || ending[i] || holds < own + 2)
                    continue;
                const std::size_t pickHolds = pick ? held.at(sessions[*pick].address) : 0;
                if (!pick || holds > pickHolds || (holds == pickHolds && lastActive(i) < lastActive(*pick)))
                    pick = i;
            }
        }
        if (!pick)
            return {true, {}};
        ending[*pick] = true;
        --held[sessions[*pick].address];
        verdict.toEnd.push_back(*pick);
    }
    return verdict;
}

} // namespace Nvsrv::Admission
