// The combining cable between simulated instruments of the QJ6 and QJ3 families.
//
// Every such instrument has two combination ports; a cable joins port p of one unit to port q of
// another (one cable per port). The pins are wired-or: a port reads high when the unit itself
// drives it high or when the joined pin drives it high; a released pin nobody drives reads low
// (the boards' pull-downs). A board publishes what it drives on each port after every register
// write that may change it (setDrive); its expander asks sensedHigh for what the cable brings.
//
// CablePorts is a unit's end of the cables: it outlives the unit's re-enumerations (the SimUnit
// and the board share it) and is joined and pulled by SimBus::cable.
//
// Carried signals. The units of one chain (every unit reachable over cables) also share what
// their drivers set up for a cable combination:
// - the sample clock: the master's clock drives every member, so their samples fall on one time
//   grid and one 16-bit trigger timestamp counter (the samples of that clock since the bus
//   clock's zero) runs alike in all of them;
// - the trigger (kit/carriage.h): a board in cable mode registers its TriggerSink here; the
//   board that triggers by itself (master or slave) reaches every other unit of the chain
//   (triggerReach) with a delay of kTriggerHopClocks of its sample clock per hop (one on trigger
//   lines), the arrival on the shared grid, so the others' records and timestamps start that
//   many samples per hop after the sender's. The trigger
//   is a line its sender holds active (sendTrigger) until its run ends (releaseTrigger: its next
//   packet or its stop); a board waiting for it takes it with takeHeldTrigger, so one that arms
//   while the line is held, or that was not yet listening when the edge came, still takes it (a
//   combination arms its master last, after a slave may have triggered on its own channel), at
//   the first moment it can, never earlier than the samples it has (the QJ2/QJ9 trigger line
//   sockets are edge inputs instead: an edge before that moment is lost). A unit takes only a trigger
//   that reached it (sent while the cable joined it to the sender), and each one once: a board
//   asks for the line whenever a trigger comes while it acquires, so it answers one that came
//   after its own too, which a sender arming after it (a master) still holds into the next run;
//   a trigger sent instead of one taken back (a force before an edge the search found ahead) is
//   a new one, which a board that took the old one takes when it comes earlier;
// - the QJ3 family's synchronisation signal: the master's edge, a fixed time after its trigger,
//   which each QJ3 board sees at its own set index (boards/qj3.h). Every operation is
// thread-safe; its lock is a leaf (taken inside a device's lock and a board part's lock, never
// around them), and a pin only reads its peer after letting go of its own lock.
#pragma once

#include "annotated_mutex.h"
#include "kit/carriage.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace UsbSim {

// The cable rule: where a board records from the trigger its line holds (CablePorts::
// takeHeldTrigger), the one answer every board with cable ends gives, so that the members of a
// chain never disagree on it.
// - The arrival: the sender's trigger plus the hops' delay (CarriedTrigger::at), plus the board's
//   own input latency in sample clocks, on the chain's grid (rate: the shared sample clock).
// - The held line: the line stays active until its sender's next run, so a board takes it at the
//   first moment it can: not before `earliest` (its arming, or the first moment its memory holds
//   the samples a trigger waits for). A board armed after the arrival records from that moment
//   and stamps its trigger there, which its timestamp shows.
// - Whose trigger came first: none (the board keeps what it has) when the trigger it has already
//   (`first`: its own edge, a force, a cable's trigger taken before; none while it waits) lies at
//   or before that moment; a tie keeps the one it has.
// - An edge input (the QJ2/QJ9 trigger line sockets, armed for one edge of the line like any
//   trigger input): only the line's change counts, so a trigger that arrives before `earliest`
//   (the board not armed yet, or without the samples it waits for) is lost, never moved to
//   `earliest`; the board goes on waiting.
enum class CableInput { HeldLine, Edge };

// Where a board's trigger timestamp lies on the chain's counter. A board takes the timestamp of
// its record's trigger one timestamp step (the samples of one word of its memory) after the
// trigger's sample, and a board of the QJ6 family takes it later still than one of the QJ3 family,
// by its longer input pipeline: 13 samples up to 10 MS/s, 12 up to 50 MS/s, 10 above. So two
// members of a mixed chain that record one moment stamp it that many samples apart, less their
// step difference.
enum class StampFamily { QJ3, QJ6 };
int64_t stampLatencySamples(StampFamily family, double rate, unsigned step);
std::optional<double> cableTriggerAt(const CarriedTrigger& held, double rate, double earliest,
                                     std::optional<double> first, double inputLatencyClocks = 0.0,
                                     CableInput input = CableInput::HeldLine);

class CablePorts : public std::enable_shared_from_this<CablePorts> {
public:
    static constexpr size_t kPorts = 2;

    // What a unit's two ends are: the combination ports of the QJ6 and QJ3 families (with their
    // port detectors), or the trigger line sockets of the QJ2 and QJ9 families (port 0 and 1, looped
    // through; no detector, so only a host combines such units). A cable joins ends of one kind.
    enum class Ends { CombinationPorts, TriggerLines };

    explicit CablePorts(uint32_t serial) : m_serial(serial) { }
    uint32_t serial() const { return m_serial; }
    // A board with cable ends marks them fitted when it takes them.
    void markFitted(Ends ends = Ends::CombinationPorts)
    {
        m_ends = ends;
        m_fitted = true;
        releaseTrigger(); // a new board holds no line yet and answered none
        Morvak::MutexLock lock(m_mutex);
        m_answered.clear();
    }
    bool fitted() const { return m_fitted; }
    Ends ends() const { return m_ends; }

    // What the board drives on a port: a level, or none while the line is released. Ports above
    // 1 are ignored (read as released, sense nothing).
    void setDrive(size_t port, std::optional<bool> level);
    std::optional<bool> drive(size_t port) const;
    // Whether the pin joined to this port drives it high.
    bool sensedHigh(size_t port) const;

    struct End {
        std::shared_ptr<CablePorts> unit;
        size_t port = 0;
    };
    // The pin a cable joins to this port, if any (a unit that left the bus joins nothing).
    std::optional<End> peer(size_t port) const;

    // Joins port pa of a to port pb of b (joined true) or pulls that cable (false). Refused, with
    // one line saying why and nothing changed: a port above 1, a cable from a port to itself, a
    // port that already carries a cable (joining), no such cable (pulling).
    static bool cable(const std::shared_ptr<CablePorts>& a, size_t pa, const std::shared_ptr<CablePorts>& b,
                      size_t pb, bool joined, std::string& error);

    // Pulls the cables of both ports (the unit left the bus).
    void pullAll();

    // A fault: the QJ3 synchronisation signal never reaches this unit (its boards' sync records
    // never get ready).
    void setSyncWithheld(bool withheld) { m_syncWithheld = withheld; }
    bool syncWithheld() const { return m_syncWithheld; }

    // ---- the carried trigger ----
    static constexpr unsigned kTriggerHopClocks = 2;
    // A hop of the QJ2/QJ9 trigger line, in sample clocks.
    static constexpr unsigned kTriggerLineHopClocks = 1;
    // The sink this unit's board takes carried triggers with (none: it takes none).
    void setTriggerSink(std::weak_ptr<TriggerSink> sink);
    // Every other unit of the chain whose board takes carried triggers, with the delay of a
    // trigger sent from here: hops x hopSeconds.
    std::vector<TriggerReach> triggerReach(double hopSeconds);

    // This unit's board triggered at bus time sentAt: its line goes active, and every sink of the
    // chain is given the trigger (carryTrigger, hops x hopSeconds later).
    void sendTrigger(double sentAt, double hopSeconds);
    // This unit's board begins a new run or stops: its line goes inactive.
    void releaseTrigger();
    // The earliest trigger another unit of the chain holds active now, as it arrives here, that
    // reached this unit and that it has not answered yet; it answers every one held now. None
    // while the line holds no such trigger. A trigger its sender sent instead of one taken back is
    // a new one: a board whose record started from the one taken back measures anew from it when
    // it comes earlier.
    std::optional<CarriedTrigger> takeHeldTrigger();

    // The chain's start: a master's arming starts the chain's sample clock and restarts its trigger
    // timestamp counter in every unit of its chain at bus time `at`, and every other unit's sink
    // hears it (TriggerSink::chainStarted). A slave samples on that clock: armed before its master
    // (a combination starts its master last), it acquires, searches and takes the cable's trigger
    // only from the chain's start on, so no member triggers before the master records.
    // The counter: each unit reads when the counter that ran at bus time t had started
    // (0: the bus's zero), by default the one running last. A board stamps a trigger found ahead of
    // the bus time on the counter running at the trigger, which a master arming after the search
    // but before the trigger restarted.
    void resetTimestamps(double at);
    double timestampEpoch(double t = std::numeric_limits<double>::infinity()) const;

    // The units reachable from this one over cables, each with its number of hops (this unit
    // first with 0), nearest first.
    std::vector<std::pair<std::shared_ptr<CablePorts>, unsigned>> chain();

private:
    // The delay of a trigger sent `hops` cables away: what every sink is given and what the held
    // line says, alike.
    static double delayOf(unsigned hops, double hopSeconds) { return hops * hopSeconds; }

    const uint32_t m_serial;
    std::atomic<bool> m_fitted {false};
    std::atomic<Ends> m_ends {Ends::CombinationPorts};
    std::atomic<bool> m_syncWithheld {false};
    mutable Morvak::Mutex m_mutex;
    std::array<std::optional<bool>, kPorts> m_drive GUARDED_BY(m_mutex) {};
    std::array<std::weak_ptr<CablePorts>, kPorts> m_peer GUARDED_BY(m_mutex) {};
    std::array<size_t, kPorts> m_peerPort GUARDED_BY(m_mutex) {};
    std::weak_ptr<TriggerSink> m_sink GUARDED_BY(m_mutex);
    std::vector<double> m_epochs GUARDED_BY(m_mutex) {0.0}; // the counter's last starts, in order
    struct HeldLine {
        double sentAt;
        double hopSeconds;
        std::vector<uint32_t> reached; // the units the cable joined to this one then
    };
    std::optional<HeldLine> m_held GUARDED_BY(m_mutex); // this unit's trigger, active on the line
    // Each sender's trigger it answered last: the sender's serial and when it was sent.
    std::vector<std::pair<uint32_t, double>> m_answered GUARDED_BY(m_mutex);
};

} // namespace UsbSim
