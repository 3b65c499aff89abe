// One input of an oscilloscope: what it can do (its capability record), what the host asked
// for (its entry of the oscilloscope's settings record) and the snapshot taken at each start.
// Setters refuse silently and keep the old value; the exports read the value back.
//
// The channel trigger: kind, levels (fractions of the range, read and written relative or
// in range units), hystereses (fractions of the span), condition and times. It exists only
// in block mode on an instrument that lists trigger kinds.
#pragma once

#include "core/runtime/object.h"
#include "hardware/oscilloscope_records.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Morvak {

class Oscilloscope;
enum class DataRawType : uint32_t;

namespace Coupling {
inline constexpr uint32_t DCV = 0;
inline constexpr uint32_t ACV = 1;
inline constexpr uint32_t DCA = 2;
inline constexpr uint32_t ACA = 3;
inline constexpr uint32_t OHM = 4;
} // namespace Coupling

namespace TriggerLevelMode {
inline constexpr uint32_t RELATIVE = 0;
inline constexpr uint32_t ABSOLUTE = 1;
} // namespace TriggerLevelMode

// Fixed tables of the trigger kinds (0..14) and conditions (0..4); 0 for any other index.
uint32_t triggerKindLevelCount(uint32_t kind);
uint32_t triggerKindHysteresisCount(uint32_t kind);
uint32_t triggerConditionTimeCount(uint32_t condition);

class OscilloscopeChannel : public AbstractChannel {
public:
    // The channel's settings are entry `index` of the owner's record.
    OscilloscopeChannel(Oscilloscope* owner, uint16_t index,
                        const OscilloscopeChannelCapabilities* capabilities);

    // ---- capability record ----
    uint32_t getConnectorType() const { return m_caps->connectorType; }
    uint64_t getCouplings() const { return m_caps->couplings; }
    bool isDifferential() const { return m_caps->differential != 0; }
    bool isIsolated() const { return m_caps->isolated != 0; }
    double getImpedance() const { return m_caps->impedance; }
    const std::vector<double>& getBandwidths() const { return m_caps->bandwidths; }
    // The stored coupling's list; empty for the "none" coupling.
    const std::vector<double>& getRanges() const;
    const std::vector<double>& getRangesEx(uint32_t coupling) const;
    bool hasTenaxil() const { return m_caps->tenaxil != 0; }
    bool hasTerrabel() const { return m_caps->terrabel != 0; }
    double getTerrabelThresholdMin() const;
    double getTerrabelThresholdMax() const;

    // ---- stored state ----
    // (Out of line: they take the oscilloscope's call lock, and Oscilloscope is incomplete here.)
    bool getEnabled() const;
    uint32_t getCoupling() const;
    uint64_t getRangeIndex() const;
    // The range value; 0 when the stored coupling has no range at the stored index (no
    // range list), so that a caller can report it instead of the channel throwing.
    double getRange() const;
    bool hasRange() const { return getRange() > 0.0; }
    double getBandwidth() const;
    bool getAutoRanging() const;
    bool getTerrabelEnabled() const;
    double getTerrabelThreshold() const;
    double getDataValueMin() const { return m_dataValueMin; }
    double getDataValueMax() const { return m_dataValueMax; }

    // ---- setters ----
    void setEnabled(bool on);
    void setCoupling(uint32_t coupling);
    void setRange(double value, bool switchOffAutoRanging);
    void setRangeIndex(uint64_t index);
    void setBandwidth(double frequency);
    void setAutoRanging(bool on);
    void setTerrabelEnabled(bool on);
    // A Terrabel error switched the protection off (the instrument's event loop).
    void terrabelTripped() { m_terrabelEnabled.store(false); }
    void setTerrabelThreshold(double threshold);

    // ---- the twin and the hardware ----
    bool isAvailable() const;
    bool isAvailableEx(int32_t mode, double rate, uint8_t resolution,
                       const std::vector<bool>& channels) const;
    bool mayBeEnabled() const;
    double verifyTerrabelThreshold(double threshold) const;
    uint64_t getDataRawValueMin() const;
    uint64_t getDataRawValueZero() const;
    uint64_t getDataRawValueMax() const;
    DataRawType getDataRawType() const;
    bool isRangeMaxReachable() const;

    // ---- the start snapshot (written by the oscilloscope's start) ----
    bool getAutoRangingAtStart() const { return m_autoRangingAtStart; }
    bool getEnabledAtStart() const { return m_enabledAtStart; }
    void takeStartSnapshot(bool enabled, double range, uint32_t coupling);

    // ---- trigger ----
    bool hasTrigger() const;
    bool hasTriggerEx(int32_t mode) const;
    bool isTriggerAvailable() const;
    bool isTriggerAvailableEx(int32_t mode, double rate, uint8_t resolution,
                              const std::vector<bool>& channels,
                              const std::vector<bool>& triggerChannels) const;
    bool isTriggered() const;

    bool getTriggerEnabled() const;
    uint64_t getTriggerKinds() const;
    uint64_t getTriggerKindsEx(int32_t mode) const;
    uint32_t getTriggerKind() const;
    uint32_t getTriggerLevelModes() const;
    uint32_t getTriggerLevelMode() const { return m_levelMode; }
    uint32_t getTriggerLevelCount() const;
    double getTriggerLevel(uint32_t i) const;
    double getTriggerLevelMin() const;
    double getTriggerLevelMax() const;
    uint32_t getTriggerHysteresisCount() const;
    double getTriggerHysteresis(uint32_t i) const;
    uint32_t getTriggerConditions() const;
    uint32_t getTriggerConditionsEx(int32_t mode, uint32_t kind) const;
    uint32_t getTriggerCondition() const;
    uint32_t getTriggerTimeCount() const;
    uint32_t getTriggerTimeCountEx(int32_t mode, uint32_t kind, uint32_t condition) const;
    double getTriggerTime(uint32_t i) const;

    // Values that are not finite are refused (nothing stored).
    void setTriggerEnabled(bool on);
    void setTriggerKind(uint32_t kind);
    void setTriggerLevelMode(uint32_t mode);
    void setTriggerLevel(uint32_t i, double value);
    void setTriggerHysteresis(uint32_t i, double value);
    void setTriggerCondition(uint32_t condition);
    void setTriggerTime(uint32_t i, double seconds);
    double verifyTriggerTime(uint32_t i, double seconds) const;
    double verifyTriggerTimeEx(uint32_t i, double seconds, int32_t mode, double rate, uint32_t kind,
                               uint32_t condition) const;

    void updateTriggerEnabled();
    void updateTriggerCondition();
    void updateTriggerTimes();
    double computeTriggerRangeMin() const;
    double getTriggerRangeMin() const;
    void ensureTriggerRange();

    // The range against which the stored levels were last expressed.
    double getLevelRange() const { return m_levelRange; }

private:
    // This channel's entry of the owner's settings record, reached through the owner.
    OscilloscopeChannelSettings& record() REQUIRES(m_owner->m_callMutex);
    const OscilloscopeChannelSettings& record() const REQUIRES(m_owner->m_callMutex);
    bool isBlockMode() const;
    bool isBipolar() const REQUIRES(m_owner->m_callMutex) { return record().coupling < Coupling::OHM; }
    // Block mode, kind supported, condition in its mask and not "none".
    bool timesApply(int32_t mode, uint32_t kind, uint32_t condition) const;
    bool kindSupported(uint32_t kind) const;
    void applyTriggerRangeRule();

    Oscilloscope* m_owner;
    const OscilloscopeChannelCapabilities* m_caps;
    bool m_autoRanging = true;
    double m_levelRange = 0.0;
    uint32_t m_levelMode = TriggerLevelMode::RELATIVE;
    bool m_autoRangingAtStart = false;
    bool m_enabledAtStart = false;
    double m_dataValueMin = 0.0;
    // Kept here, not in the settings record: the event loop clears it while calls run.
    std::atomic<bool> m_terrabelEnabled {false};
    double m_dataValueMax = 0.0;
};

} // namespace Morvak
