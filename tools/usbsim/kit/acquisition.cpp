#include "acquisition.h"

#include <algorithm>
#include <cmath>
#include <functional>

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

std::optional<std::pair<double, double>> AcquisitionKit::span(size_t channel) const
{
    if (channel < m_inputs.size() && m_inputs[channel])
        return m_inputs[channel]->span();
    if (channel >= 2)
        return std::pair {0.0, 0.0};
    return std::nullopt;
}

namespace {

constexpr size_t kSearchChunk = 4096;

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

bool TriggerEngine::searches() const
{
    return m_settings.kind == TriggerKind::Edge || m_settings.kind == TriggerKind::Window;
}

bool TriggerEngine::eventPossible(const AcquisitionKit& kit) const
{
    const TriggerSettings& ts = m_settings;
    const auto span = kit.span(ts.channel);
    if (!searches() || !span)
        return true;
    const auto [low, high] = *span;
    if (ts.kind == TriggerKind::Window) // some values inside the window and some outside
        return high >= ts.windowLow && low <= ts.windowHigh && (low < ts.windowLow || high > ts.windowHigh);
    // An edge is armed beyond the hysteresis and crosses the level.
    const bool rise = low < ts.level - ts.hysteresis && high >= ts.level;
    const bool fall = high > ts.level + ts.hysteresis && low <= ts.level;
    return (ts.edge != TriggerEdge::Falling && rise) || (ts.edge != TriggerEdge::Rising && fall);
}

bool TriggerEngine::arm(const AcquisitionKit& kit, const SampleMemory* memory, double start,
                        double sampleRate)
{
    const TriggerSettings& ts = m_settings;
    m_armed = false;
    m_result = {};
    m_triggers.clear();
    m_forceAt = std::numeric_limits<double>::infinity();
    m_forcedFrom = kNoEarlierForce;
    const size_t channels = memory ? std::min(kit.channels(), memory->channels()) : kit.channels();
    const uint64_t length = ts.recordLength;
    if (length == 0 || ts.preSamples >= length || ts.segments == 0
        || (memory && memory->depth() / ts.segments < length) || !(sampleRate > 0)
        || !std::isfinite(sampleRate) || !std::isfinite(start) || (searches() && ts.channel >= channels))
        return false;
    m_armed = true;
    m_start = start;
    m_rate = sampleRate;
    m_channels = channels;
    m_possible = eventPossible(kit);
    m_chunk.resize(kSearchChunk);
    if (memory) {
        m_record.resize(length);
        m_ring.resize(searches() ? length + kSearchChunk : 0);
    }
    startSegment(start);
    return true;
}

void TriggerEngine::startSegment(double armed)
{
    m_search = Search {};
    m_search.armed = armed;
}

TriggerEngine::Bound TriggerEngine::boundOf(double armed) const
{
    const TriggerSettings& ts = m_settings;
    Bound bound;
    const auto take = [&](double t, TriggerSegment::How how, uint64_t earliest) {
        const uint64_t at = std::max(earliest, gridIndexAt(t, armed, m_rate, UINT64_MAX / 2));
        if (!bound.bounded || at < bound.limit)
            bound = {true, at, how};
    };
    if (std::isfinite(m_forceAt))
        take(m_forceAt, TriggerSegment::Forced, std::min({ts.preSamples, ts.forcedFrom, m_forcedFrom}));
    if (ts.autoTrigger && std::isfinite(ts.timeoutSeconds))
        take(armed + ts.timeoutSeconds, TriggerSegment::TimedOut, ts.preSamples);
    return bound;
}

bool TriggerEngine::force(double t, uint64_t forcedFrom)
{
    if (!m_armed || std::isnan(t) || !(t < m_forceAt))
        return false;
    m_forceAt = t;
    m_forcedFrom = forcedFrom;
    // A segment found ahead of the bus time whose trigger lies after the force ends at the force
    // instead (every sample before its trigger held no event); those after it are searched anew.
    auto& segments = m_result.segments;
    for (size_t k = 0; k < segments.size(); ++k) {
        if (segments[k].triggerTime <= t)
            continue;
        const double armed = k == 0 ? m_start : segments[k - 1].endTime;
        const Bound bound = boundOf(armed);
        if (!bound.bounded || bound.limit >= m_triggers[k])
            continue;
        segments.resize(k);
        m_triggers.resize(k);
        m_result.complete = false;
        startSegment(armed);
        m_search.scanned = bound.limit; // nothing to look at before the bound
        m_search.contiguous = bound.limit;
        break;
    }
    return true;
}

std::optional<double> TriggerEngine::nextLook() const
{
    if (!m_armed || m_result.complete || !searches() || !m_possible)
        return std::nullopt;
    return m_search.armed + double(m_search.scanned) / m_rate;
}

uint64_t TriggerEngine::budgetAt(double now) const
{
    if (!m_armed || m_result.complete)
        return kLookSamples;
    // The samples at or before now (saturated: a far later time is a search to the bound at most).
    const double taken = std::floor((now - m_search.armed) * m_rate) + 1.0;
    const double behind = taken - double(m_search.scanned);
    if (!(behind > double(kLookSamples)))
        return kLookSamples;
    return behind >= 0x1p63 ? uint64_t(1) << 63 : static_cast<uint64_t>(behind);
}

const Acquisition& TriggerEngine::look(AcquisitionKit& kit, SampleMemory* memory, uint64_t budget)
{
    while (m_armed && !m_result.complete) {
        const Bound bound = boundOf(m_search.armed);
        if (m_settings.kind == TriggerKind::External && external(kit, memory, bound))
            continue;
        if (searches() && m_possible) {
            if (const auto found = scan(kit, bound, memory != nullptr, budget)) {
                finish(kit, memory, *found, TriggerSegment::Triggered);
                continue;
            }
            // The budget is spent, or nothing but an event ends the wait.
            if (!bound.bounded || m_search.scanned <= bound.limit)
                break;
        } else if (!bound.bounded) {
            break; // only a force ends the wait
        }
        finish(kit, memory, bound.limit, bound.how);
    }
    return m_result;
}

namespace {

// Whether any of v[0, n) compares true with t: one compare per sample, OR-reduced without an early
// exit, so that the vectoriser takes it at the full vector width.
template <class Compare>
bool any(const float* v, size_t n, float t, Compare compare)
{
    uint32_t found = 0;
    for (size_t i = 0; i < n; ++i)
        found |= static_cast<uint32_t>(compare(v[i], t));
    return found != 0;
}

// A threshold as a float on the side that keeps a compare with it true wherever the compare with
// the double is (up: for "below", down: for "at or above").
float floatUp(double t)
{
    const auto f = static_cast<float>(t);
    return double(f) < t ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

float floatDown(double t)
{
    const auto f = static_cast<float>(t);
    return double(f) > t ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

// The first rising (Rise) or falling (Fall) crossing of an edge detector over v[0, n) that counts
// (at or after index `from`), or n; the detector's armed states carried in and out. A crossing
// before `from` disarms the detector as any other does. A stretch that cannot change the detector
// (armed, nothing reaching the level; not armed, nothing beyond the hysteresis) is passed over in
// one vectorised test: a slow edge's long flat runs cost little more than their rendering.
template <bool Rise, bool Fall>
size_t edgeCrossing(const float* v, size_t n, size_t from, double level, double hysteresis, bool& armedRise,
                    bool& armedFall)
{
    constexpr size_t kStretch = 256;
    const double low = level - hysteresis;
    const double high = level + hysteresis;
    // A sample at or above this (at or below, falling) may be the event; below it (above) may arm.
    const float riseEvent = floatDown(level), riseArm = floatUp(low);
    const float fallEvent = floatUp(level), fallArm = floatDown(high);
    bool rise = armedRise;
    bool fall = armedFall;
    size_t found = n;
    for (size_t start = 0; start < n && found == n; start += kStretch) {
        const size_t end = std::min(n, start + kStretch);
        const float* w = v + start;
        const size_t m = end - start;
        bool quiet = true;
        if constexpr (Rise)
            quiet = rise ? !any(w, m, riseEvent, std::greater_equal<float>())
                         : !any(w, m, riseArm, std::less<float>());
        if constexpr (Fall)
            quiet = quiet
                && (fall ? !any(w, m, fallEvent, std::less_equal<float>())
                         : !any(w, m, fallArm, std::greater<float>()));
        if (quiet)
            continue;
        for (size_t i = start; i < end; ++i) {
            const double x = v[i];
            bool event = false;
            if constexpr (Rise) {
                if (x < low) {
                    rise = true;
                } else if (rise && x >= level) {
                    rise = false;
                    event = true;
                }
            }
            if constexpr (Fall) {
                if (x > high) {
                    fall = true;
                } else if (fall && x <= level) {
                    fall = false;
                    event = true;
                }
            }
            if (event && i >= from) {
                found = i;
                break;
            }
        }
    }
    armedRise = rise;
    armedFall = fall;
    return found;
}

} // namespace

size_t TriggerEngine::detect(const float* v, size_t n, size_t from)
{
    const TriggerSettings& ts = m_settings;
    Search& s = m_search;
    if (ts.kind == TriggerKind::Window) {
        for (size_t i = 0; i < n; ++i) {
            const int now = v[i] >= ts.windowLow && v[i] <= ts.windowHigh ? 1 : 0;
            const bool event = s.inside >= 0 && now != s.inside && (now == 1) == ts.windowEnter;
            s.inside = now;
            if (event && i >= from)
                return i;
        }
        return n;
    }
    switch (ts.edge) {
    case TriggerEdge::Rising:
        return edgeCrossing<true, false>(v, n, from, ts.level, ts.hysteresis, s.armedRise, s.armedFall);
    case TriggerEdge::Falling:
        return edgeCrossing<false, true>(v, n, from, ts.level, ts.hysteresis, s.armedRise, s.armedFall);
    case TriggerEdge::Either:
        break;
    }
    return edgeCrossing<true, true>(v, n, from, ts.level, ts.hysteresis, s.armedRise, s.armedFall);
}

std::optional<uint64_t> TriggerEngine::scan(AcquisitionKit& kit, const Bound& bound, bool keep,
                                            uint64_t& budget)
{
    const TriggerSettings& ts = m_settings;
    Search& s = m_search;
    // A bound's own sample is looked at too: an event there is the trigger.
    const uint64_t end = bound.bounded ? bound.limit + 1 : std::numeric_limits<uint64_t>::max();
    const double dt = 1.0 / m_rate;
    while (s.scanned < end && budget > 0) {
        const auto n = static_cast<size_t>(std::min<uint64_t>({kSearchChunk, end - s.scanned, budget}));
        kit.render(ts.channel, s.armed + double(s.scanned) * dt, dt, m_chunk.data(), n);
        // A trigger counts once the pre-trigger samples are there.
        const uint64_t from = ts.preSamples > s.scanned ? ts.preSamples - s.scanned : 0;
        const size_t at = detect(m_chunk.data(), n, static_cast<size_t>(std::min<uint64_t>(from, n)));
        const std::optional<uint64_t> found = at < n ? std::optional<uint64_t>(s.scanned + at) : std::nullopt;
        if (keep) {
            // Into the ring in at most two pieces, for the record.
            const uint64_t ringSize = m_ring.size();
            const auto at = static_cast<size_t>(s.scanned % ringSize);
            const size_t head = std::min<size_t>(n, ringSize - at);
            std::copy_n(m_chunk.begin(), head, m_ring.begin() + static_cast<ptrdiff_t>(at));
            std::copy_n(m_chunk.begin() + static_cast<ptrdiff_t>(head), n - head, m_ring.begin());
        }
        s.scanned += n;
        budget -= n;
        if (found)
            return found;
    }
    return std::nullopt;
}

bool TriggerEngine::external(AcquisitionKit& kit, SampleMemory* memory, const Bound& bound)
{
    const TriggerSettings& ts = m_settings;
    const double dt = 1.0 / m_rate;
    const double armed = m_search.armed;
    const uint64_t pre = ts.preSamples;
    const uint64_t length = ts.recordLength;
    const auto notice = kit.generator().nextPeriodStart(armed + double(pre) * dt);
    if (!notice || (bound.bounded && *notice > armed + double(bound.limit) * dt))
        return false;
    // Timed from the notice: the trigger sample is the period's start.
    const uint64_t position = std::max(pre, gridIndexAt(*notice, armed, m_rate, UINT64_MAX / 2));
    const uint64_t first = (position - pre) % length;
    const uint64_t base = uint64_t(m_result.segments.size()) * length;
    if (memory)
        for (size_t c = 0; c < m_channels; ++c) {
            kit.render(c, *notice - double(pre) * dt, dt, m_record.data(), length);
            storeRecord(kit.frontEnd(c), m_record.data(), length, dt, memory->data(c) + base, first);
        }
    m_result.segments.push_back({TriggerSegment::Triggered, base + first, base + position % length, *notice,
                                 *notice + double(length - pre) * dt, position});
    m_triggers.push_back(position);
    next();
    return true;
}

void TriggerEngine::finish(AcquisitionKit& kit, SampleMemory* memory, uint64_t trigger,
                           TriggerSegment::How how)
{
    const TriggerSettings& ts = m_settings;
    const uint64_t length = ts.recordLength;
    const uint64_t pre = ts.preSamples;
    const double dt = 1.0 / m_rate;
    const double armed = m_search.armed;
    const uint64_t base = uint64_t(m_result.segments.size()) * length;
    TriggerSegment segment;
    segment.how = how;
    segment.start = base + (trigger + length - pre) % length;
    segment.trigger = base + trigger % length;
    segment.triggerTime = armed + double(trigger) * dt;
    segment.endTime = armed + double(trigger + length - pre) * dt;
    segment.fromArming = trigger;
    if (memory)
        store(kit, *memory, segment, trigger);
    m_result.segments.push_back(segment);
    m_triggers.push_back(trigger);
    next();
}

void TriggerEngine::next()
{
    const double end = m_result.segments.back().endTime;
    if (m_result.segments.size() < m_settings.segments) {
        startSegment(end);
        return;
    }
    m_result.complete = true;
    m_result.endTime = end;
}

void TriggerEngine::store(AcquisitionKit& kit, SampleMemory& memory, const TriggerSegment& segment,
                          uint64_t trigger)
{
    const TriggerSettings& ts = m_settings;
    const uint64_t length = ts.recordLength;
    const uint64_t pre = ts.preSamples;
    const double dt = 1.0 / m_rate;
    const Search& s = m_search;
    const uint64_t base = segment.start - segment.start % length;
    const uint64_t position = segment.start - base;
    // Record samples before the arming (a trigger forced early) are none the memory holds.
    const uint64_t missing = trigger < pre ? pre - trigger : 0;
    const uint64_t first = trigger + missing - pre; // the first recorded grid sample
    // The trigger channel's samples the search saw, as it saw them, then what comes after them.
    const uint64_t ringSize = m_ring.size();
    const bool inRing
        = ringSize > 0 && s.scanned > first && first >= s.contiguous && first + ringSize >= s.scanned;
    const uint64_t fromRing = inRing ? std::min(length - missing, s.scanned - first) : 0;
    for (size_t c = 0; c < m_channels; ++c) {
        float* record = m_record.data();
        std::fill(record, record + missing, 0.0f);
        const uint64_t seen = c == ts.channel ? fromRing : 0;
        for (uint64_t i = 0; i < seen; ++i)
            record[missing + i] = m_ring[(first + i) % ringSize];
        kit.render(c, s.armed + double(first + seen) * dt, dt, record + missing + seen,
                   length - missing - seen);
        uint16_t* window = memory.data(c) + base;
        storeRecord(kit.frontEnd(c), record, length, dt, window, position);
        for (uint64_t i = 0; i < missing; ++i)
            window[(position + i) % length] = 0;
    }
}

Acquisition TriggerEngine::acquire(AcquisitionKit& kit, SampleMemory& memory, double start, double sampleRate,
                                   double forceAt, uint64_t searchLimit)
{
    if (std::isnan(forceAt) || !arm(kit, &memory, start, sampleRate)) {
        m_armed = false;
        return {};
    }
    force(forceAt);
    while (!m_result.complete && nextLook()) {
        // Without a bound a segment waits searchLimit samples at most.
        uint64_t budget = kLookSamples;
        if (!boundOf(m_search.armed).bounded) {
            if (m_search.scanned >= searchLimit)
                break;
            budget = std::min(budget, searchLimit - m_search.scanned);
        }
        look(kit, &memory, budget);
    }
    if (!m_result.complete)
        look(kit, &memory, 0); // a bound that needs no search
    return m_result;
}

} // namespace UsbSim
