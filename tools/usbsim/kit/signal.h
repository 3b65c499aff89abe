// Signal sources and the generator model of the acquisition kit. Times are seconds of the bus
// clock; values are volts.
#pragma once

#include "network.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace UsbSim {

enum class Waveform { Sine, Triangle, Square, Dc, Noise, Arbitrary };

// One periodic (or noise) signal. The phase of the period at time t is
//     p(t) = frac(frequency * t + phase / (2 pi))
// and p = 0 is where a period starts: a sine crosses zero rising, a triangle is at its
// minimum, a square rises. The shapes (amplitude 1):
// - Sine: sin(2 pi p).
// - Triangle: rises from -1 at p = 0 to +1 at p = symmetry, falls back to -1 at p = 1.
// - Square: +1 while p < symmetry (the duty), else -1.
// - Dc: 0 (the level is the offset).
// - Noise: uniform in [-1, +1], seeded (the same seed gives the same noise).
// - Arbitrary: table[k] for p in [k / n, (k + 1) / n) (held as a DAC holds it), the table
//   played at tableRate samples per second (frequency is then tableRate / n).
// value = offset + amplitude * shape.
struct SignalSpec {
    Waveform shape = Waveform::Sine;
    double frequency = 1000.0;
    double amplitude = 1.0;
    double offset = 0.0;
    double phase = 0.0;    // radians
    double symmetry = 0.5; // triangle: rising fraction of the period; square: duty
    uint64_t seed = 1;
    std::vector<float> table;
    double tableRate = 0.0;

    // The repetition frequency (Arbitrary: tableRate / table size); 0 when there is none.
    double periodHz() const;
};

// Renders a signal, optionally through a network under test. Through a network every
// harmonic of the periodic shapes is scaled and shifted by the network's response at its
// frequency (steady state; a sine directly, the other shapes from a period table of 2,048
// points filtered in the frequency domain). Noise passes with the network's flat gain only.
class SignalSource {
public:
    SignalSource() = default;
    explicit SignalSource(SignalSpec spec) { setSpec(std::move(spec)); }
    void setSpec(SignalSpec spec) { swapSpec(spec); }
    // As setSpec, handing the signal it replaced back through its argument: a board that makes a
    // new table for each change reuses the old one's storage.
    void swapSpec(SignalSpec& spec);
    const SignalSpec& spec() const { return m_spec; }
    // As setSpec with these values new, keeping the current shape and table (a board that changes
    // its output level or rate does not copy its table).
    void setLevels(double tableRate, double amplitude, double offset, double phase);

    // out[i] = the signal at t0 + i * dt, through network when given. The network's noise and
    // distortion are added too.
    void render(const NetworkModel* network, double t0, double dt, float* out, size_t count);
    // One value (tests, slow paths).
    double valueAt(double t, const NetworkModel* network = nullptr);
    // The least and the greatest value the signal takes without a network (noise within its
    // amplitude too), a little wider than what rendering in floats gives.
    std::pair<double, double> span() const;

private:
    void renderShape(double amplitude, double centre, double t0, double dt, float* out, size_t count);
    void renderFiltered(const NetworkModel& network, double t0, double dt, float* out, size_t count);

    SignalSpec m_spec;
    uint64_t m_noiseState = 1;
    // The filtered period table and the network it was made for.
    std::vector<float> m_filtered;
    std::optional<NetworkModel> m_filteredFor;
    std::vector<float> m_scratch;
};

// A notice of the generator at a time: a period starts, or a burst has ended.
struct GeneratorNotice {
    enum Kind { NewPeriod, BurstEnd } kind;
    double time;
    bool operator==(const GeneratorNotice&) const = default;
};

// The generator a board drives from its decoded registers or uploaded table: run, stop, a
// burst of N periods. While it plays, its output is the signal with the phase reference at
// the start (time start + t plays the signal's time t); stopped, its output is 0 V. Every
// period start is a "new period" notice (the trigger input the sweep application uses); a
// burst ends with a notice after its N periods.
class Generator {
public:
    void setSignal(SignalSpec spec) { m_source.setSpec(std::move(spec)); }
    void swapSignal(SignalSpec& spec) { m_source.swapSpec(spec); }
    void setLevels(double tableRate, double amplitude, double offset, double phase)
    {
        m_source.setLevels(tableRate, amplitude, offset, phase);
    }
    const SignalSpec& signal() const { return m_source.spec(); }
    void run(double now);
    void burst(uint64_t periods, double now);
    void stop() { m_playing = false; }
    // Playing at time t (a burst plays from its start until its end).
    bool playing(double t) const;
    std::optional<double> burstEnd() const;

    // The notices in [from, to) in time order, at most max.
    std::vector<GeneratorNotice> notices(double from, double to, size_t max = 1u << 20) const;
    // The first period start at or after t; nothing when none comes.
    std::optional<double> nextPeriodStart(double t) const;

    // The output at t0 + i * dt, through network when given.
    void render(const NetworkModel* network, double t0, double dt, float* out, size_t count);

private:
    SignalSource m_source;
    bool m_playing = false;
    double m_start = 0.0;
    std::optional<uint64_t> m_burstPeriods;
};

} // namespace UsbSim
