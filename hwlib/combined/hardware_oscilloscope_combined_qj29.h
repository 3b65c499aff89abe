// QJ2 and QJ9 instruments joined by the combining cable, measuring as one. The host chooses the
// members (ascending serial numbers), so the master, which supplies the clock over the cable, is
// the middle instrument. Every member's input 0x300100 is the cable's trigger line: kept out of
// the combined inputs and armed for falling edges at each start. After a block measurement the
// members that saw the cable trigger (their combine status flag) have their sample counters moved
// by a fixed shift, by their own model and the reference's, so that the records line up.
//
// One measurement: the line is an edge input, and the slaves are armed before the master, so a
// slave's own trigger that comes before the master's arming (a slow host) never reaches the
// master, and one that comes while a member lacks the samples it waits for never reaches that
// member. A block whose trigger can only come from a slave (no channel or input of the master's
// own is a trigger source, and no time-out) arms its master first, so that a slave's edge always
// finds it armed; otherwise the master is armed last, as in every combination. No order closes
// the window for both at once (a time-out shorter than the slaves' arming is the master's own
// edge too). So a block is one measurement only when at most one
// member triggered by itself (its own channel or input, a time-out, a force) and every other took
// the line: a member that triggered by itself forces every other member (one that took the line
// keeps its record; one that lost the edge ends its wait by itself, not by the line), and a block
// with more than one member not flagged is armed again instead of delivered.
#pragma once

#include "combined/factories_combined.h"
#include "combined/hardware_oscilloscope_combined.h"

#include <cstdint>
#include <memory>

namespace Morvak {

class AbstractHardwareOscilloscopeFX2;

// The member models the counter correction tells apart.
enum class QJ29Model { NONE, QJ2, QJ9 };

// The shift of a flagged member's sample counter, by the member's model.
struct QJ29Shifts {
    int32_t qj2 = 0;
    int32_t qj9 = 0;
};

// The shifts for a reference of that model at that sample rate (50 MHz and 25 MHz within 1 Hz;
// every other rate alike); no reference: none.
QJ29Shifts qj29Shifts(QJ29Model reference, double sampleRate);

// The position handed to updateValidSampleCount for a counter moved by shift: the counter's low
// 32 bits (the instrument's position register) + shift, 0 where that goes below 0, less the start
// offset (modulo 2^64: the update adds it back). A counter the shift takes below 0 holds no valid
// pre-sample; wrapped at 2^32 it would read as a record that ran round, every pre-sample valid,
// where the member alone counts none.
uint64_t qj29ShiftedPosition(uint64_t counter, int32_t shift, uint64_t startOffset);

// The model of an instrument, by run-time type.
QJ29Model qj29ModelOf(const AbstractHardwareOscilloscope& member);

class HardwareOscilloscopeCombinedQJ29 : public AbstractHardwareOscilloscopeCombined {
public:
    static constexpr uint32_t CABLE_TRIGGER_INPUT = 0x300100;

    // makeHardware, then afterConstruction; the factory of a host-made QJ2/QJ9 combination.
    static std::shared_ptr<AbstractHardwareOscilloscope> create(const CombinedMembers& members);

    // Use create(); public only for makeHardware.
    explicit HardwareOscilloscopeCombinedQJ29(Members members);
    ~HardwareOscilloscopeCombinedQJ29() override;

    // Block mode: more than one member not flagged: armed again (rearm); else the flagged
    // members' counters moved (see above), then DATA_READY.
    void eventDataReady() override;
    // A member that triggered by itself (not flagged): every member forced, on this object's loop
    // (see above).
    void memberBlockReady(AbstractHardwareOscilloscope& member) override;
    // True when no channel or input (the cable's aside) of the master's is a trigger source and
    // the block waits for ever (no time-out).
    bool armMasterFirst(const OscilloscopeSettings& masterSettings) override;
    bool isInternalTriggerInput(const AbstractHardwareOscilloscope& member, uint16_t index) override;
    TriggerInputSettings internalTriggerInputSettings(const AbstractHardwareOscilloscope& member,
                                                      const OscilloscopeSettings& memberSettings,
                                                      uint16_t index) override;
    // The base, then the cable roles (prepareMembers).
    void afterConstruction() override;
    // Every member in cable mode: the master supplies the clock, the others take it.
    void prepareMembers() override;

    // Moves one member's counter by shift (its valid pre-samples follow).
    static void applyShift(AbstractHardwareOscilloscopeFX2& member, int32_t shift);

private:
    const TriggerInputSettings m_cableTrigger {true, 1}; // enabled, falling edge
};

} // namespace Morvak
