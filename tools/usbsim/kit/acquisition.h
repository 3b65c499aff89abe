// The acquisition kit a board configures: the generator, the network under test, what each
// channel sees, the channels' front ends and the trigger engine that fills the board's
// circular SampleMemory. A family board only decodes its registers into these settings.
#pragma once

#include "frontend.h"
#include "network.h"
#include "parts.h"
#include "signal.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace UsbSim {

// The signals of the channels: CH1 (index 0) sees the generator's output directly, CH2
// (index 1) the generator's output through the network under test, other channels nothing;
// an input signal set on a channel replaces that (what a scope-only family measures).
class AcquisitionKit {
public:
    explicit AcquisitionKit(size_t channels = 2);
    size_t channels() const { return m_frontEnds.size(); }
    Generator& generator() { return m_generator; }
    NetworkModel& network() { return m_network; }
    FrontEnd& frontEnd(size_t channel) { return m_frontEnds.at(channel); }
    void setInput(size_t channel, std::optional<SignalSpec> signal);

    // The input volts of a channel at t0 + i * dt.
    void render(size_t channel, double t0, double dt, float* out, size_t count);

private:
    Generator m_generator;
    NetworkModel m_network {NetworkModel::LowPass, 10000.0};
    std::vector<FrontEnd> m_frontEnds;
    std::vector<std::optional<SignalSource>> m_inputs;
};

enum class TriggerKind {
    Edge,     // the source channel crosses level in the direction of edge
    Window,   // the source channel enters (or leaves) [windowLow, windowHigh]
    External, // the generator's new period notice
    None,     // only a forced trigger or the time-out ends the wait
};
enum class TriggerEdge { Rising, Falling, Either };

// Time-out: with autoTrigger the record triggers by itself timeoutSeconds after arming (the
// "auto" mode of a scope), otherwise the wait ends only with a trigger or a forced trigger.
// Hysteresis: a rising edge is armed once the signal was below level - hysteresis, a falling
// one once it was above level + hysteresis; so noise around the level triggers once.
struct TriggerSettings {
    TriggerKind kind = TriggerKind::Edge;
    size_t channel = 0;
    TriggerEdge edge = TriggerEdge::Rising;
    double level = 0.0;
    double hysteresis = 0.0;
    double windowLow = -0.5;
    double windowHigh = 0.5;
    bool windowEnter = true;
    bool autoTrigger = false;
    double timeoutSeconds = 0.1;
    uint64_t recordLength = 1000;
    uint64_t preSamples = 0; // samples before the trigger in each record (< recordLength)
    // A forced trigger counts from this many samples after the arming on (never later than
    // preSamples): a record forced before the memory holds its pre-trigger samples starts with
    // samples from before the arming, which the memory does not hold and which read code 0.
    uint64_t forcedFrom = std::numeric_limits<uint64_t>::max();
    unsigned segments = 1;
};

struct TriggerSegment {
    enum How { Triggered, Forced, TimedOut } how = Triggered;
    uint64_t start = 0;       // the memory index of the record's first (oldest) sample
    uint64_t trigger = 0;     // the memory index of the trigger sample
    double triggerTime = 0.0; // the bus time of the trigger sample
    double endTime = 0.0;     // the bus time after the record's last sample
};

struct Acquisition {
    std::vector<TriggerSegment> segments; // those finished, in order
    bool complete = false;                // every segment finished
    double endTime = 0.0;                 // data ready: the end of the last finished segment
};

// Fills segment k of the records into the memory window [k * recordLength, (k + 1) *
// recordLength) of every channel, circularly while it waits for the trigger (the samples before
// the trigger are the ones it saw last), and reports where each trigger landed. Samples are
// taken at sampleRate from the arming time on; a record triggered by the generator's new
// period is timed from the notice itself, so its trigger sample is phase 0 of CH1.
class TriggerEngine {
public:
    void configure(const TriggerSettings& settings) { m_settings = settings; }
    const TriggerSettings& settings() const { return m_settings; }

    // Arms at start and acquires every segment. forceAt: a forced trigger at that bus time
    // (the first sample then). A forced trigger or the time-out ends a segment's wait however
    // far off it lies: the trigger is searched in the first searchLimit samples and in the last
    // searchLimit before the bound. Without either a segment waits at most searchLimit samples;
    // the result is then not complete. Nothing is acquired (empty,
    // not complete) when the settings do not fit the memory or the kit (the channels are those
    // both have; the trigger channel must be one of them).
    Acquisition acquire(AcquisitionKit& kit, SampleMemory& memory, double start, double sampleRate,
                        double forceAt = std::numeric_limits<double>::infinity(),
                        uint64_t searchLimit = uint64_t(1) << 26);

    // Record sample i of a segment as its memory index (records wrap inside their window).
    uint64_t recordIndex(const TriggerSegment& segment, uint64_t i) const;

private:
    TriggerSettings m_settings;
};

} // namespace UsbSim
