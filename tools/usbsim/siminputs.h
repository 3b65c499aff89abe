// The signal a simulated instrument's input channel sees, as set from the device grammar
// ("ch1=sine:1000:2.0") or through the drop-in's C control. The store lives with the instrument
// across its re-enumerations; a board reads it when it fills its sample memory.
#pragma once

#include "annotated_mutex.h"
#include "kit/signal.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

namespace UsbSim {

struct InputSignal {
    Waveform waveform = Waveform::Sine;
    double frequency = 1000.0; // Hz (not used by dc)
    double amplitude = 1.0;    // V peak
    double offset = 0.0;       // V
    bool operator==(const InputSignal&) const = default;

    // What the channel sees as the kit renders it (phase, symmetry and seed at their defaults).
    SignalSpec spec() const
    {
        SignalSpec s;
        s.shape = waveform;
        s.frequency = frequency;
        s.amplitude = amplitude;
        s.offset = offset;
        return s;
    }
};

// Channels are numbered from 1, as in the grammar; at most kMaxChannels.
class InputSignals {
public:
    static constexpr unsigned kMaxChannels = 8;
    // False (nothing stored) for a channel out of range.
    bool set(unsigned channel, const InputSignal& signal)
    {
        if (channel < 1 || channel > kMaxChannels)
            return false;
        Morvak::MutexLock lock(m_mutex);
        m_signals[channel] = signal;
        ++m_changes;
        return true;
    }
    // Nothing for a channel that was never set (the board's own default applies).
    std::optional<InputSignal> get(unsigned channel) const
    {
        Morvak::MutexLock lock(m_mutex);
        auto it = m_signals.find(channel);
        if (it == m_signals.end())
            return std::nullopt;
        return it->second;
    }
    // Grows with every set, so that a board sees a change without comparing.
    uint64_t changes() const { return m_changes.load(); }

private:
    mutable Morvak::Mutex m_mutex;
    std::map<unsigned, InputSignal> m_signals GUARDED_BY(m_mutex);
    std::atomic<uint64_t> m_changes {0};
};

} // namespace UsbSim
