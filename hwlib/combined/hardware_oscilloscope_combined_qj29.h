// QJ2 and QJ9 instruments joined by the combining cable, measuring as one. The host chooses the
// members (ascending serial numbers), so the master, which supplies the clock over the cable, is
// the middle instrument. Every member's input 0x300100 is the cable's trigger line: kept out of
// the combined inputs and armed for falling edges at each start. After a block measurement the
// members that saw the cable trigger (their combine status flag) have their sample counters moved
// by a fixed shift, by their own model and the reference's, so that the records line up.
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

// The position handed to updateValidSampleCount for a counter moved by shift: counter + shift -
// start offset in 32-bit unsigned arithmetic, so a counter below the shift wraps at 2^32 as the
// instrument's own position register does.
uint32_t qj29ShiftedPosition(uint64_t counter, int32_t shift, uint64_t startOffset);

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

    // Block mode: the flagged members' counters moved (see above), then DATA_READY.
    void eventDataReady() override;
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
