// Software trigger detectors: one object per channel and measurement that runs one trigger
// search of the math library over consecutive chunks of the channel's raw samples. The
// search state lives in the detector, so a trigger whose conditions straddle two chunks is
// still found. Used by instruments that search triggers in software (the demo oscilloscope).
//
// Typical use, per channel before the first chunk:
//     auto detector = Trigger::createTrigger(channelSettings, scale, sampleRate);
// then per chunk (samples of detector->sampleType()):
//     const uint64_t at = detector->search(chunk, count); // below count: trigger sample
// A null detector means the channel cannot trigger (kind 9, a kind above 14, a raw type
// other than uint8, uint16 and float32, or a level that is not a finite number).
#pragma once

#include <cstdint>
#include <memory>

#include "core/samples/rawtypes.h"
#include "hardware/oscilloscope_records.h"

namespace Morvak::Trigger {

// Polymorphic base of all detectors: owns the math library's search state.
class Trigger {
public:
    Trigger() = default;
    Trigger(const Trigger&) = delete;
    Trigger& operator=(const Trigger&) = delete;
    virtual ~Trigger();

    // The raw type the samples passed to search must have.
    virtual DataRawType sampleType() const = 0;
    // Continues the search over the next count samples of the stream. Below count: the index
    // (within these samples) of the trigger sample; count: no trigger here. After a trigger
    // a search over the samples that follow it looks for the next one.
    virtual uint64_t search(const void* samples, uint64_t count) = 0;

protected:
    void* m_state = nullptr; // made by the first search, freed by the destructor
};

// Base of the detectors for sample type T (uint8_t, uint16_t or float).
template <typename T>
class TypedTrigger : public Trigger {
public:
    DataRawType sampleType() const override;
    uint64_t search(const void* samples, uint64_t count) final
    {
        return searchSamples(static_cast<const T*>(samples), count);
    }
    virtual uint64_t searchSamples(const T* samples, uint64_t count) = 0;
};

// Timing of the pulse-width, runt and interval detectors: the channel's condition index
// and its two times in samples.
struct TriggerTiming {
    uint32_t condition = 0;
    int32_t time0 = 0;
    int32_t time1 = 0;
};

#define MORVAK_TWO_LEVEL_TRIGGER(NAME)                                                                       \
    template <typename T>                                                                                    \
    class NAME final : public TypedTrigger<T> {                                                              \
    public:                                                                                                  \
        NAME(T first, T second) : m_first(first), m_second(second) { }                                       \
        uint64_t searchSamples(const T* samples, uint64_t count) override;                                   \
        T first() const { return m_first; }                                                                  \
        T second() const { return m_second; }                                                                \
                                                                                                             \
    private:                                                                                                 \
        T m_first;                                                                                           \
        T m_second;                                                                                          \
    };

#define MORVAK_FOUR_LEVEL_TRIGGER(NAME)                                                                      \
    template <typename T>                                                                                    \
    class NAME final : public TypedTrigger<T> {                                                              \
    public:                                                                                                  \
        NAME(T highArm, T high, T lowArm, T low)                                                             \
            : m_highArm(highArm), m_high(high), m_lowArm(lowArm), m_low(low)                                 \
        {                                                                                                    \
        }                                                                                                    \
        uint64_t searchSamples(const T* samples, uint64_t count) override;                                   \
        T highArm() const { return m_highArm; }                                                              \
        T high() const { return m_high; }                                                                    \
        T lowArm() const { return m_lowArm; }                                                                \
        T low() const { return m_low; }                                                                      \
                                                                                                             \
    private:                                                                                                 \
        T m_highArm;                                                                                         \
        T m_high;                                                                                            \
        T m_lowArm;                                                                                          \
        T m_low;                                                                                             \
    };

#define MORVAK_TIMED_TRIGGER(NAME)                                                                           \
    template <typename T>                                                                                    \
    class NAME final : public TypedTrigger<T> {                                                              \
    public:                                                                                                  \
        NAME(T first, T second, TriggerTiming timing)                                                        \
            : m_first(first), m_second(second), m_timing(timing) { }                                         \
        uint64_t searchSamples(const T* samples, uint64_t count) override;                                   \
        T first() const { return m_first; }                                                                  \
        T second() const { return m_second; }                                                                \
        const TriggerTiming& timing() const { return m_timing; }                                             \
                                                                                                             \
    private:                                                                                                 \
        T m_first;                                                                                           \
        T m_second;                                                                                          \
        TriggerTiming m_timing;                                                                              \
    };

// The thresholds of each detector in the order the math library takes them (see
// morvak_m.h for what each search finds):
MORVAK_TWO_LEVEL_TRIGGER(RisingEdge)     // H-, H
MORVAK_TWO_LEVEL_TRIGGER(FallingEdge)    // H+, H
MORVAK_TWO_LEVEL_TRIGGER(InsideWindow)   // H, L
MORVAK_TWO_LEVEL_TRIGGER(OutsideWindow)  // H, L (no search state)
MORVAK_FOUR_LEVEL_TRIGGER(EnterWindow)   // H+, H, L-, L
MORVAK_FOUR_LEVEL_TRIGGER(ExitWindow)    // H-, H, L+, L
MORVAK_TIMED_TRIGGER(PulseWidthPositive) // H+, H
MORVAK_TIMED_TRIGGER(PulseWidthNegative) // H, H-
MORVAK_TIMED_TRIGGER(RuntPulsePositive)  // H, L
MORVAK_TIMED_TRIGGER(RuntPulseNegative)  // H, L
MORVAK_TIMED_TRIGGER(RuntPulseEither)    // H, L
MORVAK_TIMED_TRIGGER(IntervalRising)     // H, H-
MORVAK_TIMED_TRIGGER(IntervalFalling)    // H+, H

#undef MORVAK_TWO_LEVEL_TRIGGER
#undef MORVAK_FOUR_LEVEL_TRIGGER
#undef MORVAK_TIMED_TRIGGER

// What the thresholds of a channel are computed from.
struct ChannelScale {
    double range = 0.0;                       // full-scale value of the channel's range
    uint32_t coupling = 0;                    // coupling index; 4 (ohm) is unipolar
    DataRawType rawType = DataRawType::UINT8; // of the channel's samples
    double rawMin = 0.0;                      // raw code of the bottom of the range
    double rawMax = 0.0;                      // raw code of the top of the range
};

// The six thresholds H, H+, H-, L, L+, L- of a channel trigger. For integer samples they
// are raw codes, for float samples (or when volts is asked for) volts. H+ and H- lie
// H's hysteresis above and below H, L+ and L- L's hysteresis (hysteresis 1) around L, each
// clamped to the channel's limits: the raw codes [rawMin, rawMax] for integer data; for
// float data the range itself, [-range, +range] ([0, range] with the ohm coupling), since
// float channels need not report raw limits. H and L are not clamped. The kinds that use
// two levels (2, 3, 5, 6, 10, 11, 12) get the higher level as H; kind 4 (any edge) has
// H = L = level 0. Non-finite results stay as they come (createTrigger refuses them).
struct TriggerLevels {
    double high = 0.0;      // H
    double highPlus = 0.0;  // H+
    double highMinus = 0.0; // H-
    double low = 0.0;       // L
    double lowPlus = 0.0;   // L+
    double lowMinus = 0.0;  // L-
};

TriggerLevels triggerLevels(const OscilloscopeChannelSettings& channel, const ChannelScale& scale,
                            bool volts);

// The detector for the channel's trigger kind and raw type, with the thresholds of
// triggerLevels (volts false) and the times converted to samples at sampleRate (rounded
// half away from zero, saturated to the int32 range; NaN gives 0). Thresholds are
// saturated to the sample type's range (float: rounded to single precision). None for
// kind 9, a kind above 14, a raw type other than UINT8, UINT16 and FLOAT32, or any needed
// threshold that is not finite.
std::unique_ptr<Trigger> createTrigger(const OscilloscopeChannelSettings& channel, const ChannelScale& scale,
                                       double sampleRate);

} // namespace Morvak::Trigger
