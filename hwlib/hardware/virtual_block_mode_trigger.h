// Trigger objects of the virtual block mode: small state machines over a channel's signed
// 16-bit raw samples that are fed one chunk after another and keep just enough state to find
// a trigger whose conditions straddle two chunks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/samples/rawtypes.h"

namespace Morvak {

template <typename T>
class AbstractVirtualBlockModeTrigger {
public:
    AbstractVirtualBlockModeTrigger() = default;
    AbstractVirtualBlockModeTrigger(const AbstractVirtualBlockModeTrigger&) = delete;
    AbstractVirtualBlockModeTrigger& operator=(const AbstractVirtualBlockModeTrigger&) = delete;
    virtual ~AbstractVirtualBlockModeTrigger() = default;

    // Looks at samples[0..count) as the next part of the stream. True with *index the
    // position of the trigger sample (the state is then left as it was at the call: the
    // owner discards the object after a hit); false when there is none, with the state
    // recording where the search stands. count 0 gives false and changes nothing; so does
    // a state the class does not define. count must not exceed INT32_MAX.
    virtual bool search(const T* samples, uint32_t count, int32_t* index) = 0;
};

// Kind 0: a sample at or below the arm level arms; the first sample at or above the trigger
// level at or after it triggers.
template <typename T>
class VirtualBlockModeTriggerRisingEdge final : public AbstractVirtualBlockModeTrigger<T> {
public:
    VirtualBlockModeTriggerRisingEdge(T armLevel, T triggerLevel) : m_arm(armLevel), m_level(triggerLevel) { }
    bool search(const T* samples, uint32_t count, int32_t* index) override;
    T armLevel() const { return m_arm; }
    T triggerLevel() const { return m_level; }

private:
    T m_arm;
    T m_level;
    uint32_t m_state = 0;
};

// Kind 1: the mirror image of the rising edge.
template <typename T>
class VirtualBlockModeTriggerFallingEdge final : public AbstractVirtualBlockModeTrigger<T> {
public:
    VirtualBlockModeTriggerFallingEdge(T armLevel, T triggerLevel)
        : m_arm(armLevel), m_level(triggerLevel) { }
    bool search(const T* samples, uint32_t count, int32_t* index) override;
    T armLevel() const { return m_arm; }
    T triggerLevel() const { return m_level; }

private:
    T m_arm;
    T m_level;
    uint32_t m_state = 0;
};

// Kind 2: a first sample inside [low, high] triggers at once; otherwise the first sample
// that reaches the window from the side the signal was on.
template <typename T>
class VirtualBlockModeTriggerInsideWindow final : public AbstractVirtualBlockModeTrigger<T> {
public:
    VirtualBlockModeTriggerInsideWindow(T low, T high) : m_low(low), m_high(high) { }
    bool search(const T* samples, uint32_t count, int32_t* index) override;
    T low() const { return m_low; }
    T high() const { return m_high; }

private:
    T m_low;
    T m_high;
    uint32_t m_state = 0;
};

// Kind 3: the first sample below low or above high.
template <typename T>
class VirtualBlockModeTriggerOutsideWindow final : public AbstractVirtualBlockModeTrigger<T> {
public:
    VirtualBlockModeTriggerOutsideWindow(T low, T high) : m_low(low), m_high(high) { }
    bool search(const T* samples, uint32_t count, int32_t* index) override;
    T low() const { return m_low; }
    T high() const { return m_high; }

private:
    T m_low;
    T m_high;
};

// Kind 2 with condition 2: the (time + 1)-th consecutive sample inside [low, high].
template <typename T>
class VirtualBlockModeTriggerInsideWindowLongerThan final : public AbstractVirtualBlockModeTrigger<T> {
public:
    VirtualBlockModeTriggerInsideWindowLongerThan(T low, T high, int32_t time)
        : m_low(low), m_high(high), m_time(time)
    {
    }
    bool search(const T* samples, uint32_t count, int32_t* index) override;
    T low() const { return m_low; }
    T high() const { return m_high; }
    int32_t time() const { return m_time; }

private:
    T m_low;
    T m_high;
    uint32_t m_state = 0;
    int32_t m_time;
    uint32_t m_run = 0;
};

// Kind 3 with condition 2: the (time + 1)-th consecutive sample on one side of the window; a
// change of side starts the run again.
template <typename T>
class VirtualBlockModeTriggerOutsideWindowLongerThan final : public AbstractVirtualBlockModeTrigger<T> {
public:
    VirtualBlockModeTriggerOutsideWindowLongerThan(T low, T high, int32_t time)
        : m_low(low), m_high(high), m_time(time)
    {
    }
    bool search(const T* samples, uint32_t count, int32_t* index) override;
    T low() const { return m_low; }
    T high() const { return m_high; }
    int32_t time() const { return m_time; }

private:
    T m_low;
    T m_high;
    uint32_t m_state = 0;
    int32_t m_time;
    uint32_t m_run = 0;
};

extern template class VirtualBlockModeTriggerRisingEdge<short>;
extern template class VirtualBlockModeTriggerFallingEdge<short>;
extern template class VirtualBlockModeTriggerInsideWindow<short>;
extern template class VirtualBlockModeTriggerOutsideWindow<short>;
extern template class VirtualBlockModeTriggerInsideWindowLongerThan<short>;
extern template class VirtualBlockModeTriggerOutsideWindowLongerThan<short>;

// A channel's trigger settings as the virtual block mode keeps them.
struct VirtualBlockModeTriggerSettings {
    uint32_t kind = 0;
    std::array<double, 2> levels {};     // fractions of the range
    std::array<double, 2> hystereses {}; // fractions of the range span
    uint32_t condition = 0;
    std::array<double, 2> times {}; // seconds
};

// True when the virtual block mode has a trigger for this kind and raw type (kinds 0 to 3
// on INT16 data).
bool isVirtualBlockModeTriggerSupported(uint32_t kind, DataRawType rawType);

// Makes the trigger object of a channel from its relative levels and its raw limits
// (rawMin, rawMax: the raw codes of the bottom and top of the range, as signed values).
// Levels: lo + round(level x span), hysteresis round(hysteresis x span) with span = rawMax -
// rawMin, halves away from zero, the arm level clamped to [rawMin, rawMax]; every value is
// saturated to int16 before it becomes one, and the time in samples (round(time[0] x
// sampleRate)) to [0, INT32_MAX]. Returns null when a level or the hysteresis the kind uses
// is not a finite number: such a channel cannot trigger. Throws std::runtime_error "Unknown
// DataType!" for a raw type other than INT16 and "Trigger kind not supported!" for a kind
// above 3.
std::unique_ptr<AbstractVirtualBlockModeTrigger<short>>
createVirtualBlockModeTrigger(const VirtualBlockModeTriggerSettings& settings, DataRawType rawType,
                              int64_t rawMin, int64_t rawMax, double sampleRate);

} // namespace Morvak
