// Carrying a trigger from one simulated board to others: the one seam every medium between
// boards uses (the combining cable, kit/cable.h; the wireless modules' radio, kit/wireless.h).
//
// A board that can be triggered from outside hands each medium it has a TriggerSink (the same
// sink for every medium). When a board triggers, it asks each medium whom the trigger reaches (a
// TriggerReach per board: its sink, the medium, how many hops away it is and the delay there)
// and calls carryTrigger, which gives every reached sink a CarriedTrigger: when the sender sent
// it and when it arrives at that board (the sender's time plus the delay). The sink decides what
// the trigger does there, by the medium it came over: the cable's trigger is the combination's
// own, a line its sender holds active until its run ends (kit/cable.h), so a board that was not
// yet waiting for it takes it once it arms, and one waiting takes it from the arrival; the radio's
// is a pulse that fires the board's trigger input at the arrival, like any other input edge, so
// the board takes it at that bus time and only when it has not triggered earlier; a board not
// armed for a pulse (or without the samples it waits for) loses it.
//
// Locking: carryTrigger runs on the sender's thread inside the sender's device lock, so a sink
// must not take its own device's lock in carriedTrigger; it schedules its work on the bus clock
// (SimClock::schedule), as the boards do with their own events.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace UsbSim {

enum class TriggerMedium { Cable, Radio };

struct CarriedTrigger {
    TriggerMedium medium = TriggerMedium::Cable;
    uint32_t from = 0;   // the sender's serial
    double sentAt = 0.0; // bus seconds at which the sender triggered
    double at = 0.0;     // bus seconds at which the trigger arrives at this board
    unsigned hops = 0;   // how far the sender is (1: the next board)
};

class TriggerSink {
public:
    virtual ~TriggerSink() = default;
    virtual void carriedTrigger(const CarriedTrigger& trigger) = 0;
    // The cable only (kit/cable.h): the chain's sample clock started at bus time `at` (its
    // master's arming). Like carriedTrigger, called inside the sender's device lock.
    virtual void chainStarted(double /*at*/) { }
};

struct TriggerReach {
    std::shared_ptr<TriggerSink> sink;
    TriggerMedium medium = TriggerMedium::Cable;
    unsigned hops = 1;
    double delaySeconds = 0.0;
};

// Gives every reached sink the trigger the sender `from` sent at bus time sentAt.
inline void carryTrigger(uint32_t from, double sentAt, const std::vector<TriggerReach>& reach)
{
    for (const auto& target : reach)
        if (target.sink)
            target.sink->carriedTrigger(
                {target.medium, from, sentAt, sentAt + target.delaySeconds, target.hops});
}

} // namespace UsbSim
