// The simulated signal behind one channel of the demo oscilloscope: keeps the channel's demo
// signal settings, learns the raw sample format at each measurement start, and fills raw
// sample buffers with the next samples of its signal through libmorvak-m. A running sample
// position makes every fill continue where the previous one ended.
#pragma once

#include <cstdint>

#include "core/runtime/annotatedmutex.h"

namespace Morvak::Demo {

// Signal numbers; the recorded signals (100, 101, 200, 201, 300, 301, 400, 401, 500..502,
// 600..602, 700, 800) have no names. Any int32 is stored; unknown numbers fill nothing.
namespace DemoSignalType {
inline constexpr int32_t NONE = 0;
inline constexpr int32_t SINE = 1;
inline constexpr int32_t TRIANGLE = 2;
inline constexpr int32_t SQUARE = 3;
inline constexpr int32_t DC = 4;
inline constexpr int32_t PATTERN = 5;
} // namespace DemoSignalType

// Thread safety: every setter, getter and the position calls take the generator's mutex;
// generate takes a copy of all settings and the position under it, fills without it, and
// then moves the position on (unless a setPosition or seek came in between, which wins).
// So a host thread may change settings while the measurement thread fills: the change
// applies from the next fill on. One generator is filled by one thread at a time.
class DemoSignalGenerator {
public:
    struct ValueRange {
        double minimum;
        double maximum;
        bool operator==(const ValueRange&) const = default;
    };

    DemoSignalGenerator() = default;
    virtual ~DemoSignalGenerator() = default;
    DemoSignalGenerator(const DemoSignalGenerator&) = delete;
    DemoSignalGenerator& operator=(const DemoSignalGenerator&) = delete;

    // Settings. A setter that refuses its value returns false and keeps the old one:
    // amplitude must be finite and not negative, frequency finite and above 0, offset
    // finite, symmetry and phase within [0, 1]. setSymmetry on a SQUARE rounds the value to a
    // multiple of 0.00001 (halves away from zero).
    int32_t getSignal() const;
    void setSignal(int32_t signal);
    double getAmplitude() const;
    bool setAmplitude(double volts);
    double getFrequency() const;
    bool setFrequency(double hertz);
    double getOffset() const;
    bool setOffset(double volts);
    double getSymmetry() const;
    bool setSymmetry(double symmetry);
    double getPhase() const;
    bool setPhase(double phase);
    bool getNoiseEnabled() const;
    void setNoiseEnabled(bool enabled);

    // Which settings apply to the current signal, and to any signal number.
    bool hasAmplitude() const { return hasAmplitude(getSignal()); }
    bool hasFrequency() const { return hasFrequency(getSignal()); }
    bool hasOffset() const { return hasOffset(getSignal()); }
    bool hasSymmetry() const { return hasSymmetry(getSignal()); }
    bool hasPhase() const { return hasPhase(getSignal()); }
    bool hasNoiseEnabled() const { return hasNoiseEnabled(getSignal()); }
    static bool hasAmplitude(int32_t signal);
    static bool hasFrequency(int32_t signal);
    static bool hasOffset(int32_t signal);
    static bool hasSymmetry(int32_t signal);
    static bool hasPhase(int32_t signal);
    static bool hasNoiseEnabled(int32_t signal);

    // Raw format of the channel, set at each measurement start. rawType is a DataRawType
    // number: UINT8, UINT16 and FLOAT32 are filled, any other fills nothing. Codes outside
    // the sample width are limited to it when used. setSampleRate refuses a rate that is not
    // finite and above 0, setValueRange a range that is not finite or whose minimum lies
    // above its maximum (both return false and keep the old values).
    void setRawFormat(int32_t rawType, int64_t codeMinimum, int64_t codeZero, int64_t codeMaximum);
    bool setSampleRate(double samplesPerSecond);
    void setCoupling(int32_t coupling);
    bool setValueRange(double minimumVolts, double maximumVolts);

    uint64_t position() const;
    void setPosition(uint64_t position);
    // Position := periods x sample rate x the current signal's period in seconds (limited to
    // 0 .. 2^64 - 1); NONE and DC go to 0, unknown signals stay where they are.
    void seek(double periods);

    // Writes count samples of the raw type at the position, moves the position on by count,
    // and returns the lowest and highest value the signal can take in this fill (codes for
    // integer types, volts for FLOAT32), noise included. A null buffer writes nothing and
    // does not move. A signal that needs time (all but NONE and DC) fills nothing while the
    // sample rate is not set, like an unknown signal.
    ValueRange generate(void* buffer, uint64_t count);
    // generate without a buffer: the range alone; nothing is written, the position stays.
    ValueRange valueRange() { return generate(nullptr, 0); }

    // A copy of every setting, taken by generate (defined with it).
    struct Settings;

private:
    Settings snapshot(uint64_t& position) const;

    // Guards every setting and the position: the owner sets them while a fill may run on a
    // pool thread. A leaf: nothing else is taken under it.
    mutable Mutex m_mutex;
    int32_t m_signal GUARDED_BY(m_mutex) = DemoSignalType::NONE;
    double m_amplitude GUARDED_BY(m_mutex) = 1.0;
    double m_frequency GUARDED_BY(m_mutex) = 1000.0;
    double m_offset GUARDED_BY(m_mutex) = 0.0;
    // The owner sets both right after construction; these are only safe starting values.
    double m_symmetry GUARDED_BY(m_mutex) = 0.5;
    double m_phase GUARDED_BY(m_mutex) = 0.0;
    bool m_noiseEnabled GUARDED_BY(m_mutex) = true;
    uint64_t m_position GUARDED_BY(m_mutex) = 0;
    int32_t m_rawType GUARDED_BY(m_mutex) = 0;
    int64_t m_codeMinimum GUARDED_BY(m_mutex) = 0;
    int64_t m_codeZero GUARDED_BY(m_mutex) = 0;
    int64_t m_codeMaximum GUARDED_BY(m_mutex) = 0;
    double m_sampleRate GUARDED_BY(m_mutex) = 0.0;
    int32_t m_coupling GUARDED_BY(m_mutex) = 0;
    double m_valueMinimum GUARDED_BY(m_mutex) = 0.0;
    double m_valueMaximum GUARDED_BY(m_mutex) = 0.0;
};

} // namespace Morvak::Demo
