// Carrying a trigger from one simulated board to others: the seam every medium between boards
// uses (the combining cable, kit/cable.h; a radio may use it the same way).
//
// A board that can be triggered from outside hands its medium a TriggerSink. When a board
// triggers, it asks its medium whom the trigger reaches (a TriggerReach per board: its sink, how
// many hops away it is and the delay there) and calls carryTrigger, which gives every reached
// sink a CarriedTrigger: when the sender triggered and when the trigger arrives at that board
// (the sender's time plus the delay). The sink decides what the trigger does there (a board
// waiting for it records from the arrival; one not armed for it ignores it).
//
// Locking: carryTrigger runs on the sender's thread inside the sender's device lock, so a sink
// must not take its own device's lock in carriedTrigger; it schedules its work on the bus clock
// (SimClock::schedule), as the boards do with their own events.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace UsbSim {

struct CarriedTrigger {
    uint32_t from = 0;   // the sender's serial
    double sentAt = 0.0; // bus seconds at which the sender triggered
    double at = 0.0;     // bus seconds at which the trigger arrives at this board
    unsigned hops = 0;   // how far the sender is (1: the next board)
};

class TriggerSink {
public:
    virtual ~TriggerSink() = default;
    virtual void carriedTrigger(const CarriedTrigger& trigger) = 0;
};

struct TriggerReach {
    std::shared_ptr<TriggerSink> sink;
    unsigned hops = 1;
    double delaySeconds = 0.0;
};

// Gives every reached sink the trigger the sender `from` sent at bus time sentAt.
inline void carryTrigger(uint32_t from, double sentAt, const std::vector<TriggerReach>& reach)
{
    for (const auto& target : reach)
        if (target.sink)
            target.sink->carriedTrigger({from, sentAt, sentAt + target.delaySeconds, target.hops});
}

} // namespace UsbSim
