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
#include <utility>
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
    // The least and the greatest volts a channel sees, where its signal is fixed (an input signal
    // set on it, or none on a channel beyond the generator's); none while the generator drives it.
    std::optional<std::pair<double, double>> span(size_t channel) const;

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
    uint64_t fromArming = 0;  // samples from the segment's arming to its trigger sample (unwrapped)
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
//
// An armed engine searches like an instrument: the first event after the arming ends a segment's
// wait however far off it lies, unless a forced trigger or the time-out comes first. It searches
// in looks: each looks at the samples after the last one's, at most kLookSamples of them (and
// never one twice), so that a board spreads a long wait over its bus clock, a look due when the
// bus time reaches what the last one saw (nextLook). A segment found ahead of the bus time is
// known before its trigger comes, so its notices are timed exactly.
class TriggerEngine {
public:
    // The samples one look searches at most: a host request or one job of the bus clock.
    static constexpr uint64_t kLookSamples = uint64_t(1) << 20;
    static constexpr uint64_t kNoEarlierForce = std::numeric_limits<uint64_t>::max();

    // Takes effect at the next arming.
    void configure(const TriggerSettings& settings) { m_settings = settings; }
    const TriggerSettings& settings() const { return m_settings; }

    // Arms at start (bus seconds): a new acquisition, nothing searched yet. False, and nothing is
    // ever acquired, when the settings do not fit the memory (none: the search alone, no records)
    // or the kit (the channels are those both have; the trigger channel must be one of them).
    bool arm(const AcquisitionKit& kit, const SampleMemory* memory, double start, double sampleRate);
    // A forced trigger at bus time t, counting from forcedFrom samples after a segment's arming on
    // (see TriggerSettings::forcedFrom, which also holds). The earliest force counts: a later one
    // changes nothing (false). A segment found ahead whose trigger lies after t is taken back and
    // ends at the force, and those after it are searched anew at the next look.
    bool force(double t, uint64_t forcedFrom = kNoEarlierForce);
    // Searches on from where the last look stopped, at most budget samples, and records each
    // segment that finishes into memory (none: the search alone, nothing recorded).
    const Acquisition& look(AcquisitionKit& kit, SampleMemory* memory, uint64_t budget = kLookSamples);
    // The bus time the next look is due: that of the first sample not yet looked at. None once
    // complete, when not armed, or while only a force can end the wait (nothing to search).
    std::optional<double> nextLook() const;
    // The budget of a look made at bus time `now`: every sample taken by then that is not yet
    // looked at, at least kLookSamples. A look that comes late (a host slower than its bus clock)
    // catches up with the bus time at once instead of staying one look behind at every wake-up.
    uint64_t budgetAt(double now) const;
    const Acquisition& acquisition() const { return m_result; }
    // Whether the first segment found triggers after bus time t (the search found it ahead of the
    // bus time, so a force at t still takes it back).
    bool triggersAfter(double t) const
    {
        return !m_result.segments.empty() && m_result.segments.front().triggerTime > t;
    }

    // Arms at start and acquires every segment at once. forceAt: a forced trigger at that bus
    // time. A forced trigger or the time-out ends a segment's wait however far off it lies;
    // without either, a segment waits at most searchLimit samples and the result is then not
    // complete. Nothing is acquired (empty, not complete) when the settings do not fit the memory
    // or the kit, or forceAt is NaN.
    Acquisition acquire(AcquisitionKit& kit, SampleMemory& memory, double start, double sampleRate,
                        double forceAt = std::numeric_limits<double>::infinity(),
                        uint64_t searchLimit = uint64_t(1) << 26);

    // Record sample i of a segment as its memory index (records wrap inside their window).
    uint64_t recordIndex(const TriggerSegment& segment, uint64_t i) const;

private:
    // Where a segment armed at `armed` stops waiting without an event: the grid sample of the
    // earliest of the force and the time-out (at least the pre-trigger samples), and how.
    struct Bound {
        bool bounded = false;
        uint64_t limit = std::numeric_limits<uint64_t>::max();
        TriggerSegment::How how = TriggerSegment::Triggered;
    };
    Bound boundOf(double armed) const;
    bool searches() const;
    // Whether the trigger channel's signal can make the event at all (false: only a force or the
    // time-out ends the wait, and nothing is searched).
    bool eventPossible(const AcquisitionKit& kit) const;
    // The segment in progress: the samples looked at since its arming and the detector's state.
    struct Search {
        double armed = 0.0;
        uint64_t scanned = 0;
        uint64_t contiguous = 0; // the ring holds the trigger channel's samples from here on
        bool armedRise = false;
        bool armedFall = false;
        int inside = -1; // window: unknown, 0 outside, 1 inside
    };
    void startSegment(double armed);
    // Looks on up to the bound (or budget samples); the event's sample when one came.
    std::optional<uint64_t> scan(AcquisitionKit& kit, const Bound& bound, bool keep, uint64_t& budget);
    // The first event the settings look for in v[0, n) at or after index `from` (the detector's
    // state carried on), or n.
    size_t detect(const float* v, size_t n, size_t from);
    // The segment of the generator's new period notice, when it comes before the bound.
    bool external(AcquisitionKit& kit, SampleMemory* memory, const Bound& bound);
    // Ends the segment in progress at grid sample trigger, records it and arms the next.
    void finish(AcquisitionKit& kit, SampleMemory* memory, uint64_t trigger, TriggerSegment::How how);
    // After a segment: the next one is armed at its end, or the acquisition is complete.
    void next();
    void store(AcquisitionKit& kit, SampleMemory& memory, const TriggerSegment& segment, uint64_t trigger);

    TriggerSettings m_settings;
    bool m_armed = false;
    double m_start = 0.0;
    double m_rate = 1.0;
    size_t m_channels = 0;
    bool m_possible = true; // the trigger channel's signal can make the event
    double m_forceAt = std::numeric_limits<double>::infinity();
    uint64_t m_forcedFrom = kNoEarlierForce;
    Acquisition m_result;
    std::vector<uint64_t> m_triggers; // each finished segment's trigger, samples from its arming
    Search m_search;
    std::vector<float> m_chunk; // the trigger channel's samples of one step of a look
    std::vector<float> m_ring;  // its last samples, a record and a step (kept for the record)
    std::vector<float> m_record;
};

} // namespace UsbSim
