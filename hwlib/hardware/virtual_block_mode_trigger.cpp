// Every phase of these state machines waits for one kind of sample with the block scan
// findFirst (blockscan.h, shared with the math stand-in's searches), so a chunk without a
// trigger costs one vectorised pass.
#include "hardware/virtual_block_mode_trigger.h"

#include "blockscan.h"
#include "core/samples/saturate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Morvak {

namespace {

using MorvakPlatform::findFirst;

// Samples in [i, n) that continue a run: the run ends at the first sample for which ends
// holds. The run count grows by one per sample; the trigger is the sample at which it
// passes time. Returns true with *hit set, or false with the run count and *stop (the end
// of the run, n when it goes on past the chunk) updated.
template <typename T, typename Ends>
bool continueRun(const T* samples, uint32_t i, uint32_t n, Ends ends, uint32_t& run, uint32_t time,
                 uint32_t* hit, uint32_t* stop)
{
    const uint32_t end = findFirst(samples, i, n, ends);
    const uint64_t length = end - i;
    // run <= time always holds here: the sample that took it past time was a trigger.
    if (run + length > time) {
        *hit = i + (time - run);
        return true;
    }
    run += static_cast<uint32_t>(length);
    *stop = end;
    return false;
}

} // namespace

// The two edges: phase 1 waits for an arming sample, phase 2 for the signal to come back
// to the arm level, phase 3 for the trigger level. State 0 (fresh) is phase 1.
template <typename T, typename Arms, typename Returns, typename Fires>
bool edgeSearch(uint32_t& state, const T* s, uint32_t n, int32_t* index, Arms arms, Returns returns,
                Fires fires)
{
    uint32_t phase = state == 0 ? 1 : state;
    if (n == 0 || phase > 3)
        return false;
    uint32_t i = 0;
    for (;;) {
        if (phase == 1) {
            i = findFirst(s, i, n, arms);
            if (i == n)
                break;
            phase = 2;
        } else if (phase == 2) {
            i = findFirst(s, i, n, returns);
            if (i == n)
                break;
            phase = 3;
        } else {
            i = findFirst(s, i, n, fires);
            if (i == n)
                break;
            *index = static_cast<int32_t>(i);
            return true;
        }
    }
    state = phase;
    return false;
}

template <typename T>
bool VirtualBlockModeTriggerRisingEdge<T>::search(const T* s, uint32_t n, int32_t* index)
{
    const T a = m_arm;
    const T t = m_level;
    return edgeSearch(
        m_state, s, n, index, [a](T x) { return x <= a; }, [a](T x) { return x >= a; },
        [t](T x) { return x >= t; });
}

template <typename T>
bool VirtualBlockModeTriggerFallingEdge<T>::search(const T* s, uint32_t n, int32_t* index)
{
    const T a = m_arm;
    const T t = m_level;
    return edgeSearch(
        m_state, s, n, index, [a](T x) { return x >= a; }, [a](T x) { return x <= a; },
        [t](T x) { return x <= t; });
}

template <typename T>
bool VirtualBlockModeTriggerInsideWindow<T>::search(const T* s, uint32_t n, int32_t* index)
{
    if (n == 0 || m_state > 2)
        return false;
    const T lo = m_low;
    const T hi = m_high;
    uint32_t phase = m_state;
    if (phase == 0) {
        const T x = s[0];
        if (x >= lo && x <= hi) {
            *index = 0;
            return true;
        }
        phase = x > hi ? 2 : 1;
    }
    const uint32_t i = phase == 1 ? findFirst(s, 0, n, [lo](T x) { return x >= lo; })
                                  : findFirst(s, 0, n, [hi](T x) { return x <= hi; });
    if (i < n) {
        *index = static_cast<int32_t>(i);
        return true;
    }
    m_state = phase;
    return false;
}

template <typename T>
bool VirtualBlockModeTriggerOutsideWindow<T>::search(const T* s, uint32_t n, int32_t* index)
{
    const T lo = m_low;
    const T hi = m_high;
    const uint32_t i = findFirst(s, 0, n, [lo, hi](T x) { return (x < lo) | (x > hi); });
    if (i == n)
        return false;
    *index = static_cast<int32_t>(i);
    return true;
}

// Longer-than: phase 1 waits outside (inside) the window, the later phases count the run.
// Nothing is written to the object until the chunk has run out without a trigger.
template <typename T>
bool VirtualBlockModeTriggerInsideWindowLongerThan<T>::search(const T* s, uint32_t n, int32_t* index)
{
    if (n == 0 || m_state > 2)
        return false;
    const T lo = m_low;
    const T hi = m_high;
    const auto time = static_cast<uint32_t>(m_time);
    uint32_t phase = m_state == 2 ? 2 : 1;
    uint32_t run = phase == 2 ? m_run : 0;
    uint32_t i = 0;
    while (i < n) {
        if (phase == 1) {
            i = findFirst(s, i, n, [lo, hi](T x) { return (x >= lo) & (x <= hi); });
            phase = i < n ? 2 : 1;
            continue;
        }
        uint32_t hit = 0;
        if (continueRun(
                s, i, n, [lo, hi](T x) { return (x < lo) | (x > hi); }, run, time, &hit, &i)) {
            *index = static_cast<int32_t>(hit);
            return true;
        }
        if (i < n) {
            run = 0;
            phase = 1;
        }
    }
    m_state = phase;
    m_run = run;
    return false;
}

template <typename T>
bool VirtualBlockModeTriggerOutsideWindowLongerThan<T>::search(const T* s, uint32_t n, int32_t* index)
{
    if (n == 0 || m_state > 3)
        return false;
    const T lo = m_low;
    const T hi = m_high;
    const auto time = static_cast<uint32_t>(m_time);
    uint32_t phase = m_state >= 2 ? m_state : 1;
    uint32_t run = phase >= 2 ? m_run : 0;
    uint32_t i = 0;
    while (i < n) {
        if (phase == 1) {
            i = findFirst(s, i, n, [lo, hi](T x) { return (x < lo) | (x > hi); });
            if (i < n)
                phase = s[i] < lo ? 2 : 3;
            continue;
        }
        uint32_t hit = 0;
        const bool found = phase == 2 ? continueRun(
                               s, i, n, [lo](T x) { return x >= lo; }, run, time, &hit, &i)
                                      : continueRun(
                                          s, i, n, [hi](T x) { return x <= hi; }, run, time, &hit, &i);
        if (found) {
            *index = static_cast<int32_t>(hit);
            return true;
        }
        if (i < n) {
            run = 0;
            phase = 1;
        }
    }
    m_state = phase;
    m_run = run;
    return false;
}

template class VirtualBlockModeTriggerRisingEdge<short>;
template class VirtualBlockModeTriggerFallingEdge<short>;
template class VirtualBlockModeTriggerInsideWindow<short>;
template class VirtualBlockModeTriggerOutsideWindow<short>;
template class VirtualBlockModeTriggerInsideWindowLongerThan<short>;
template class VirtualBlockModeTriggerOutsideWindowLongerThan<short>;

bool isVirtualBlockModeTriggerSupported(uint32_t kind, DataRawType rawType)
{
    return kind <= 3 && rawType == DataRawType::INT16;
}

std::unique_ptr<AbstractVirtualBlockModeTrigger<short>>
createVirtualBlockModeTrigger(const VirtualBlockModeTriggerSettings& settings, DataRawType rawType,
                              int64_t rawMin, int64_t rawMax, double sampleRate)
{
    if (rawType != DataRawType::INT16)
        throw std::runtime_error("Unknown DataType!");
    const uint32_t kind = settings.kind;
    if (kind > 3)
        throw std::runtime_error("Trigger kind not supported!");

    const double lo = static_cast<double>(rawMin);
    const double hi = static_cast<double>(rawMax);
    const double span = hi - lo;
    const bool edge = kind <= 1;
    if (!std::isfinite(settings.levels[0]) || (edge && !std::isfinite(settings.hystereses[0]))
        || (!edge && !std::isfinite(settings.levels[1])))
        return nullptr;

    // round() rounds halves away from zero.
    const int16_t t = saturate<int16_t>(lo + std::round(settings.levels[0] * span));
    if (kind == 0 || kind == 1) {
        const double h = std::round(settings.hystereses[0] * span);
        const double arm = kind == 0 ? t - h : t + h;
        const auto a = saturate<int16_t>(std::clamp(arm, std::min(lo, hi), std::max(lo, hi)));
        if (kind == 0)
            return std::make_unique<VirtualBlockModeTriggerRisingEdge<short>>(a, t);
        return std::make_unique<VirtualBlockModeTriggerFallingEdge<short>>(a, t);
    }

    const int16_t o = saturate<int16_t>(lo + std::round(settings.levels[1] * span));
    const int16_t low = std::min(t, o);
    const int16_t high = std::max(t, o);
    if (settings.condition == 2) {
        const double samples = settings.times[0] * sampleRate;
        const auto time = std::isnan(samples)
            ? 0
            : static_cast<int32_t>(std::round(
                std::clamp(samples, 0.0, static_cast<double>(std::numeric_limits<int32_t>::max()))));
        if (kind == 2)
            return std::make_unique<VirtualBlockModeTriggerInsideWindowLongerThan<short>>(low, high, time);
        return std::make_unique<VirtualBlockModeTriggerOutsideWindowLongerThan<short>>(low, high, time);
    }
    if (kind == 2)
        return std::make_unique<VirtualBlockModeTriggerInsideWindow<short>>(low, high);
    return std::make_unique<VirtualBlockModeTriggerOutsideWindow<short>>(low, high);
}

} // namespace Morvak
