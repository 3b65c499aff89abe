#include "acquisition.h"

#include <algorithm>
#include <cmath>

namespace UsbSim {

AcquisitionKit::AcquisitionKit(size_t channels) : m_frontEnds(channels), m_inputs(channels) { }

void AcquisitionKit::setInput(size_t channel, std::optional<SignalSpec> signal)
{
    if (channel >= m_inputs.size())
        return;
    if (signal)
        m_inputs[channel].emplace(std::move(*signal));
    else
        m_inputs[channel].reset();
}

void AcquisitionKit::render(size_t channel, double t0, double dt, float* out, size_t count)
{
    if (channel < m_inputs.size() && m_inputs[channel])
        m_inputs[channel]->render(nullptr, t0, dt, out, count);
    else if (channel == 0)
        m_generator.render(nullptr, t0, dt, out, count);
    else if (channel == 1)
        m_generator.render(&m_network, t0, dt, out, count);
    else
        std::fill(out, out + count, 0.0f);
}

namespace {

constexpr size_t kSearchChunk = 1024;

// The first sample index s >= 0 of the grid start + s / rate at or after t.
uint64_t gridIndexAt(double t, double start, double rate, uint64_t cap)
{
    const double s = std::ceil((t - start) * rate - 1e-9);
    if (!(s > 0))
        return 0;
    return s >= double(cap) ? cap : static_cast<uint64_t>(s);
}

// Converts record samples of one channel (record sample i at volts[i]) into the memory window
// base .. base + length, record sample 0 landing at window position first.
void storeRecord(FrontEnd& frontEnd, const float* volts, uint64_t length, double dt, uint16_t* window,
                 uint64_t first)
{
    const uint64_t head = std::min(length, length - first);
    frontEnd.convert(volts, head, dt, window + first);
    frontEnd.convert(volts + head, length - head, dt, window);
}

} // namespace

uint64_t TriggerEngine::recordIndex(const TriggerSegment& segment, uint64_t i) const
{
    const uint64_t length = m_settings.recordLength;
    const uint64_t base = segment.start - segment.start % length;
    return base + (segment.start - base + i) % length;
}

Acquisition TriggerEngine::acquire(AcquisitionKit& kit, SampleMemory& memory, double start, double sampleRate,
                                   double forceAt, uint64_t searchLimit)
{
    const TriggerSettings& ts = m_settings;
    Acquisition result;
    const size_t channels = std::min(kit.channels(), memory.channels());
    const uint64_t length = ts.recordLength;
    const bool searches = ts.kind == TriggerKind::Edge || ts.kind == TriggerKind::Window;
    if (length == 0 || ts.preSamples >= length || ts.segments == 0 || memory.depth() / ts.segments < length
        || !(sampleRate > 0) || !std::isfinite(sampleRate) || !std::isfinite(start) || std::isnan(forceAt)
        || (searches && ts.channel >= channels))
        return result;
    const double dt = 1.0 / sampleRate;
    const uint64_t pre = ts.preSamples;
    std::vector<float> record(length);
    // The samples seen while searching: a ring that holds a record and a chunk.
    const uint64_t ringSize = searches ? length + kSearchChunk : 0;
    std::vector<std::vector<float>> ring(searches ? channels : 0, std::vector<float>(ringSize));
    std::vector<float> triggerChannel(searches ? kSearchChunk : 0);

    double armed = start;
    for (unsigned k = 0; k < ts.segments; ++k) {
        const uint64_t base = uint64_t(k) * length;
        // The grid sample where a forced trigger or the time-out takes over (at least pre),
        // however far beyond the search limit it lies.
        uint64_t limit = searchLimit;
        TriggerSegment::How how = TriggerSegment::Triggered;
        bool bounded = false;
        const auto bound = [&](double t, TriggerSegment::How kind) {
            const uint64_t earliest = kind == TriggerSegment::Forced ? std::min(pre, ts.forcedFrom) : pre;
            const uint64_t at = std::max(earliest, gridIndexAt(t, armed, sampleRate, UINT64_MAX / 2));
            if (!bounded || at < limit) {
                limit = at;
                how = kind;
                bounded = true;
            }
        };
        if (std::isfinite(forceAt))
            bound(forceAt, TriggerSegment::Forced);
        if (ts.autoTrigger && std::isfinite(ts.timeoutSeconds))
            bound(armed + ts.timeoutSeconds, TriggerSegment::TimedOut);

        TriggerSegment segment;
        if (ts.kind == TriggerKind::External) {
            const auto notice = kit.generator().nextPeriodStart(armed + double(pre) * dt);
            const double limitTime = armed + double(limit) * dt;
            if (notice && (!bounded || *notice <= limitTime)) {
                // Timed from the notice: the trigger sample is the period's start.
                const uint64_t position
                    = std::max(pre, gridIndexAt(*notice, armed, sampleRate, UINT64_MAX / 2));
                const uint64_t first = (position - pre) % length;
                for (size_t c = 0; c < channels; ++c) {
                    kit.render(c, *notice - double(pre) * dt, dt, record.data(), length);
                    storeRecord(kit.frontEnd(c), record.data(), length, dt, memory.data(c) + base, first);
                }
                segment = {TriggerSegment::Triggered, base + first, base + position % length, *notice,
                           *notice + double(length - pre) * dt};
                result.segments.push_back(segment);
                armed = segment.endTime;
                continue;
            }
        }
        if (!searches && !bounded)
            return result; // nothing will come within the limit

        // Search the grid for the trigger sample (without a search: wait for the limit).
        uint64_t trigger = limit;
        bool found = false;
        bool armedRise = false, armedFall = false;
        int inside = -1; // window: unknown, 0 outside, 1 inside
        uint64_t s = 0;
        const uint64_t end = bounded ? limit + 1 : limit;
        // The search looks searchLimit samples on from the arming. A bound beyond them is looked
        // for in the last searchLimit samples before it, where the record's pre-trigger samples
        // lie; the stretch between is skipped (a trigger there is not modelled), so a force or
        // time-out ends the wait however long it lasted, at the cost of one more search.
        const uint64_t gapFrom = std::min(searchLimit, end);
        const uint64_t gapTo = std::max(gapFrom, end - gapFrom);
        uint64_t contiguous = 0; // the ring holds samples rendered without a gap from here on
        while (searches && !found && s < end) {
            if (s == gapFrom && gapTo > gapFrom) {
                s = gapTo;
                contiguous = s;
                armedRise = armedFall = false;
                inside = -1;
            }
            const uint64_t stop = s < gapFrom ? gapFrom : end;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kSearchChunk, stop - s));
            const double t0 = armed + double(s) * dt;
            for (size_t c = 0; c < channels; ++c) {
                // Into the ring in at most two pieces.
                const uint64_t at = s % ringSize;
                const size_t head = static_cast<size_t>(std::min<uint64_t>(n, ringSize - at));
                kit.render(c, t0, dt, ring[c].data() + at, head);
                kit.render(c, t0 + double(head) * dt, dt, ring[c].data(), n - head);
            }
            for (size_t i = 0; i < n && !found; ++i) {
                const double v = ring[ts.channel][(s + i) % ringSize];
                bool event = false;
                if (ts.kind == TriggerKind::Edge) {
                    const bool rise = ts.edge != TriggerEdge::Falling;
                    const bool fall = ts.edge != TriggerEdge::Rising;
                    if (rise && v < ts.level - ts.hysteresis) {
                        armedRise = true;
                    } else if (rise && armedRise && v >= ts.level) {
                        armedRise = false;
                        event = true;
                    }
                    if (fall && v > ts.level + ts.hysteresis) {
                        armedFall = true;
                    } else if (fall && armedFall && v <= ts.level) {
                        armedFall = false;
                        event = true;
                    }
                } else {
                    const int now = v >= ts.windowLow && v <= ts.windowHigh ? 1 : 0;
                    event = inside >= 0 && now != inside && (now == 1) == ts.windowEnter;
                    inside = now;
                }
                // A trigger counts once the pre-trigger samples are there.
                if (event && s + i >= pre) {
                    trigger = s + i;
                    found = true;
                }
            }
            s += n;
        }
        if (!found && !bounded)
            return result; // waited searchLimit samples: still armed
        segment.how = found ? TriggerSegment::Triggered : how;
        // Record samples before the arming (a trigger forced early) are none the memory holds.
        const uint64_t missing = trigger < pre ? pre - trigger : 0;
        const uint64_t first = trigger + missing - pre; // the first recorded grid sample
        const uint64_t position = (trigger + length - pre) % length;
        // The record: what the ring holds, then what comes after the search.
        const uint64_t fromRing
            = s > first && first >= contiguous ? std::min(length - missing, s - first) : 0;
        std::fill(record.begin(), record.begin() + static_cast<ptrdiff_t>(missing), 0.0f);
        for (size_t c = 0; c < channels; ++c) {
            for (uint64_t i = 0; i < fromRing; ++i)
                record[missing + i] = ring[c][(first + i) % ringSize];
            kit.render(c, armed + double(first + fromRing) * dt, dt, record.data() + missing + fromRing,
                       length - missing - fromRing);
            uint16_t* window = memory.data(c) + base;
            storeRecord(kit.frontEnd(c), record.data(), length, dt, window, position);
            for (uint64_t i = 0; i < missing; ++i)
                window[(position + i) % length] = 0;
        }
        segment.start = base + position;
        segment.trigger = base + trigger % length;
        segment.triggerTime = armed + double(trigger) * dt;
        segment.endTime = armed + double(trigger + length - pre) * dt;
        result.segments.push_back(segment);
        armed = segment.endTime;
    }
    result.complete = true;
    result.endTime = armed;
    return result;
}

} // namespace UsbSim
