/*
 * Keeps the graph of simulated units joined by cables and works out when a trigger sent by one
 * unit takes effect at another. Joins and pulls take the file-wide mutex first and then one unit's
 * own mutex at a time. Everything that travels along cables walks the graph through chain(), which
 * gives the hop counts that delays are built from. A sent trigger is both pushed to the sinks of
 * the chain and kept in the sender, where another unit can fetch it later.
 */
#include "kit/cable.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace UsbSim {

namespace {

// One cable changes at a time, so that a check of two ports and the joining of both are one step.
Morvak::Mutex g_cablesMutex;

std::string pinName(const CablePorts& unit, size_t port)
{
    return "port " + std::to_string(port) + " of " + std::to_string(unit.serial());
}

} // namespace

std::optional<double> cableTriggerAt(const CarriedTrigger& held, double rate, double earliest,
                                     std::optional<double> first, double inputLatencyClocks, CableInput input)
{
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones, before anything is divided by it.
    if (!(rate > 0.0))
        return std::nullopt;
    // The arrival is rounded to a whole sample before the latency is added. At 1 MHz, 12.4 us with
    // a latency of 1 becomes sample 13, or 13 us. With earliest at 20 us, a held line then gives
    // 20 us, while an edge is lost because 13 is below 19.5.
    const double arrival = (std::round(held.at * rate) + inputLatencyClocks) / rate;
    // Half a sample of slack: an arrival on the grid sample of the arming is not early.
    if (input == CableInput::Edge && arrival < earliest - 0.5 / rate)
        return std::nullopt;
    const double at = std::max(arrival, earliest);
    if (first && *first <= at)
        return std::nullopt;
    return at;
}

int64_t stampLatencySamples(StampFamily family, double rate, unsigned step)
{
    // Both limits are inclusive. At 20 MS/s with a step of 4, a QJ6 board gets 4 + 12 = 16 and a
    // QJ3 board gets 4.
    const int64_t pipeline = family == StampFamily::QJ6 ? (rate <= 10e6 ? 13 : rate <= 50e6 ? 12 : 10) : 0;
    return int64_t {step} + pipeline;
}

void CablePorts::setDrive(size_t port, std::optional<bool> level)
{
    if (port >= kPorts)
        return;
    Morvak::MutexLock lock(m_mutex);
    m_drive[port] = level;
}

std::optional<bool> CablePorts::drive(size_t port) const
{
    if (port >= kPorts)
        return std::nullopt;
    Morvak::MutexLock lock(m_mutex);
    return m_drive[port];
}

std::optional<CablePorts::End> CablePorts::peer(size_t port) const
{
    if (port >= kPorts)
        return std::nullopt;
    Morvak::MutexLock lock(m_mutex);
    // The link is weak, so joined units do not keep each other alive, and a port whose peer is
    // gone counts as free. The returned End holds a strong reference, which keeps the peer alive
    // while the caller uses it.
    auto unit = m_peer[port].lock();
    if (!unit)
        return std::nullopt;
    return End {std::move(unit), m_peerPort[port]};
}

bool CablePorts::sensedHigh(size_t port) const
{
    // This unit's own drive is not included, and a released peer pin reads low.
    const auto other = peer(port);
    return other && other->unit->drive(other->port).value_or(false);
}

bool CablePorts::cable(const std::shared_ptr<CablePorts>& a, size_t pa, const std::shared_ptr<CablePorts>& b,
                       size_t pb, bool joined, std::string& error)
{
    if (!a || !b) {
        error = "no combination ports";
        return false;
    }
    if (pa >= kPorts || pb >= kPorts) {
        error = "port " + std::to_string(pa >= kPorts ? pa : pb) + " is not 0 or 1";
        return false;
    }
    if (a->ends() != b->ends()) {
        error = pinName(*a, pa) + " and " + pinName(*b, pb) + " are not ends of one kind of cable";
        return false;
    }
    if (a == b && pa == pb) {
        error = "a cable cannot join " + pinName(*a, pa) + " to itself";
        return false;
    }
    // Held from here to the end, so no other join or pull can change either port between the
    // checks and the two writes.
    Morvak::MutexLock cables(g_cablesMutex);
    const auto fromA = a->peer(pa);
    const auto fromB = b->peer(pb);
    const bool present = fromA && fromA->unit == b && fromA->port == pb;
    if (joined) {
        for (const auto& [unit, port, end] :
             {std::tuple {a.get(), pa, fromA}, std::tuple {b.get(), pb, fromB}})
            if (end) {
                error = pinName(*unit, port) + " is already joined to " + pinName(*end->unit, end->port);
                return false;
            }
    } else if (!present) {
        error = "no cable joins " + pinName(*a, pa) + " to " + pinName(*b, pb);
        return false;
    }
    // Each end is written under its own unit's lock, never both at once, so no lock order between
    // units is needed and two ports of one unit can be joined. A concurrent reader may briefly see
    // only one end joined.
    const auto set = [joined](CablePorts& unit, size_t port, const std::shared_ptr<CablePorts>& other,
                              size_t otherPort) {
        Morvak::MutexLock lock(unit.m_mutex);
        unit.m_peer[port] = joined ? other : std::weak_ptr<CablePorts> {};
        unit.m_peerPort[port] = joined ? otherPort : 0;
    };
    set(*a, pa, b, pb);
    set(*b, pb, a, pa);
    return true;
}

void CablePorts::setTriggerSink(std::weak_ptr<TriggerSink> sink)
{
    Morvak::MutexLock lock(m_mutex);
    m_sink = std::move(sink);
}

std::vector<TriggerReach> CablePorts::triggerReach(double hopSeconds)
{
    std::vector<TriggerReach> reach;
    for (const auto& [unit, hops] : chain()) {
        if (hops == 0)
            continue;
        std::shared_ptr<TriggerSink> sink;
        {
            Morvak::MutexLock lock(unit->m_mutex);
            sink = unit->m_sink.lock();
        }
        // A unit without a sink is left out, but it still passes the trigger on: units behind it
        // keep their full hop count.
        if (sink)
            reach.push_back({std::move(sink), TriggerMedium::Cable, hops, delayOf(hops, hopSeconds)});
    }
    return reach;
}

void CablePorts::sendTrigger(double sentAt, double hopSeconds)
{
    std::vector<uint32_t> reached;
    for (const auto& entry : chain())
        if (entry.second > 0)
            reached.push_back(entry.first->serial());
    {
        // The line is held before the sinks are told, so a sink that looks for the trigger at once
        // finds it. The lock is dropped first because triggerReach locks the units of the chain,
        // this one included.
        Morvak::MutexLock lock(m_mutex);
        m_held = HeldLine {sentAt, hopSeconds, std::move(reached)};
    }
    carryTrigger(m_serial, sentAt, triggerReach(hopSeconds));
}

void CablePorts::releaseTrigger()
{
    Morvak::MutexLock lock(m_mutex);
    m_held.reset();
}

std::optional<CarriedTrigger> CablePorts::takeHeldTrigger()
{
    // Every trigger held now that reached this unit.
    std::vector<CarriedTrigger> held;
    for (const auto& [unit, hops] : chain()) {
        if (hops == 0)
            continue;
        Morvak::MutexLock lock(unit->m_mutex);
        if (!unit->m_held
            || std::find(unit->m_held->reached.begin(), unit->m_held->reached.end(), m_serial)
                == unit->m_held->reached.end())
            continue;
        // The hop count is the one at the time of asking. Sent at 10 us with 2 us per hop, the
        // trigger arrives two hops away at 14 us.
        const double at = unit->m_held->sentAt + delayOf(hops, unit->m_held->hopSeconds);
        held.push_back(CarriedTrigger {TriggerMedium::Cable, unit->m_serial, unit->m_held->sentAt, at, hops});
    }
    // The earliest not answered yet; each is answered now, so that none is taken twice, not even
    // one its sender still holds into this unit's next run. A sender's trigger is told apart by
    // when it was sent: one that replaced a trigger taken back (a force before an edge found
    // ahead) is a new one.
    Morvak::MutexLock lock(m_mutex);
    std::optional<CarriedTrigger> first;
    for (const CarriedTrigger& trigger : held) {
        const auto answered = std::find_if(m_answered.begin(), m_answered.end(),
                                           [&](const auto& entry) { return entry.first == trigger.from; });
        // Exact comparison works because the stored time is a copy of the sender's own value.
        if (answered != m_answered.end() && answered->second == trigger.sentAt)
            continue;
        // On a tie the nearer sender wins, since chain() lists units nearest first.
        if (!first || trigger.at < first->at)
            first = trigger;
        if (answered != m_answered.end())
            answered->second = trigger.sentAt;
        else
            m_answered.emplace_back(trigger.from, trigger.sentAt);
    }
    return first;
}

void CablePorts::resetTimestamps(double at)
{
    // Sinks are gathered first and told only after every counter in the chain has restarted, with
    // no unit lock held.
    std::vector<std::shared_ptr<TriggerSink>> sinks;
    for (const auto& entry : chain()) {
        if (entry.second > 0) {
            Morvak::MutexLock lock(entry.first->m_mutex);
            if (auto sink = entry.first->m_sink.lock())
                sinks.push_back(std::move(sink));
        }
        Morvak::MutexLock lock(entry.first->m_mutex);
        auto& epochs = entry.first->m_epochs;
        // A few starts back are enough: a trigger is stamped within its block's run.
        constexpr size_t kKept = 8;
        // Dropping starts at or after the new one keeps the list strictly ascending: {0, 3, 7}
        // restarted at 5 becomes {0, 3, 5}.
        while (!epochs.empty() && epochs.back() >= at)
            epochs.pop_back();
        if (epochs.size() >= kKept)
            epochs.erase(epochs.begin());
        epochs.push_back(at);
    }
    for (const auto& sink : sinks)
        sink->chainStarted(at);
}

double CablePorts::timestampEpoch(double t) const
{
    Morvak::MutexLock lock(m_mutex);
    // Searches from the newest start: with {0, 3, 7}, a time of 5 gives 3. A time before every
    // start still kept gets the oldest one.
    for (auto it = m_epochs.rbegin(); it != m_epochs.rend(); ++it)
        if (*it <= t)
            return *it;
    return m_epochs.empty() ? 0.0 : m_epochs.front();
}

void CablePorts::pullAll()
{
    Morvak::MutexLock cables(g_cablesMutex);
    for (size_t port = 0; port < kPorts; ++port) {
        const auto other = peer(port);
        if (other) {
            Morvak::MutexLock lock(other->unit->m_mutex);
            // The stored port number may stay behind, because peer() ignores it once the link is
            // empty.
            other->unit->m_peer[other->port].reset();
        }
        Morvak::MutexLock lock(m_mutex);
        m_peer[port].reset();
    }
}

std::vector<std::pair<std::shared_ptr<CablePorts>, unsigned>> CablePorts::chain()
{
    // The unit must already be owned by a shared_ptr, or shared_from_this throws.
    std::vector<std::pair<std::shared_ptr<CablePorts>, unsigned>> found {{shared_from_this(), 0}};
    for (size_t next = 0; next < found.size(); ++next) {
        // Copied, not referenced, because adding to the list below may move its elements.
        const auto [unit, hops] = found[next];
        for (size_t port = 0; port < kPorts; ++port) {
            const auto other = unit->peer(port);
            if (!other)
                continue;
            // Skipping known units ends the walk on a ring. In a ring of three, both other units
            // are found at one hop.
            const bool known = std::any_of(found.begin(), found.end(),
                                           [&](const auto& entry) { return entry.first == other->unit; });
            if (!known)
                found.emplace_back(other->unit, hops + 1);
        }
    }
    return found;
}

} // namespace UsbSim
