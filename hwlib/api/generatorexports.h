// What the files of the generator exports share. Most exports follow one of seven patterns
// (get, has, has_ex, min_max_ex, verify, verify_ex, set), each written once here; an export
// names its setting's gate and operations. Doubles from the host must be finite; bools arrive
// as bytes.
#pragma once

#include "api/exportframe.h"
#include "instruments/generator.h"

#include <cmath>
#include <cstdint>

namespace Morvak::GeneratorExports {

// ---- frame ----

// Context, handle and cast to Generator; the body runs with the generator, else the failure value.
template <class R, class Body>
R withGenerator(uint32_t handle, R failure, Body&& body) noexcept
{
    return withObject<Generator>(handle, failure, std::forward<Body>(body));
}

template <class Body>
void withGenerator(uint32_t handle, Body&& body) noexcept
{
    withObject<Generator>(handle, std::forward<Body>(body));
}

// ---- argument checks ----

inline bool isFinite(double x)
{
    return std::isfinite(x);
}

// Exactly one of bits 0..6.
inline bool typeMaskInRange(uint32_t mask, int32_t& type)
{
    if (!isSingleBitMask(mask, 6))
        return false;
    type = int32_t(maskToIndex(mask));
    return true;
}

// In range and offered by the instrument.
inline bool typeMaskValid(const Generator& g, uint32_t mask, int32_t& type)
{
    return typeMaskInRange(mask, type) && g.isSignalTypeSupported(type);
}

inline bool frequencyModeMaskValid(uint32_t mask, int32_t& mode)
{
    if (!isSingleBitMask(mask, 1))
        return false;
    mode = int32_t(maskToIndex(mask));
    return true;
}

inline bool modeMaskValid(uint64_t mask, int32_t& mode)
{
    if (!isSingleBitMask(mask, 11))
        return false;
    mode = int32_t(maskToIndex(mask));
    return true;
}

// 0 < f <= the signal-frequency maximum of the type.
inline bool frequencyValid(const Generator& g, double f, int32_t type)
{
    return isFinite(f) && f > 0 && f <= g.getFrequencyMax(0, type);
}

// ---- gates: whether a signal type has the setting ----

inline constexpr auto AMPLITUDE = [](const Generator&, int32_t t) { return Generator::hasAmplitude(t); };
inline constexpr auto OFFSET = [](const Generator&, int32_t t) { return Generator::hasOffset(t); };
inline constexpr auto PHASE = [](const Generator& g, int32_t t) { return g.hasPhase(t); };
inline constexpr auto SYMMETRY = [](const Generator&, int32_t t) { return Generator::hasSymmetry(t); };
inline constexpr auto WIDTH = [](const Generator&, int32_t t) { return Generator::hasWidth(t); };
inline constexpr auto EDGE = [](const Generator& g, int32_t t) { return g.hasEdgeTime(t); };
inline constexpr auto DATA = [](const Generator&, int32_t t) { return Generator::hasData(t); };

// Whether the current mode has the burst count (in bursts, in samples); whether the instrument has
// burst segments.
inline constexpr auto BURST_COUNT = [](const Generator& g) { return g.hasBurstCount(g.getMode()); };
inline constexpr auto BURST_SAMPLE_COUNT
    = [](const Generator& g) { return g.hasBurstSampleCount(g.getMode()); };
inline constexpr auto BURST_SEGMENT_COUNT = [](const Generator& g) { return g.hasBurstSegmentCount(); };

inline constexpr auto NO_CHECK = [](const Generator&, int32_t) { return true; };
inline constexpr auto NEVER_INVALID = [](double) { return false; };
inline constexpr auto NEGATIVE = [](double x) { return x < 0; };
inline constexpr auto NOT_POSITIVE = [](double x) { return !(x > 0); };

// ---- the seven patterns ----

// get_X: the gate for the current type, else NOT_SUPPORTED and the failure value.
template <class R, class Gate, class Get>
R getValue(uint32_t handle, R failure, Gate gate, Get get)
{
    return withGenerator(handle, failure, [&](Generator& g) -> R {
        if (!gate(g, g.getSignalType()))
            return fail(Status::NOT_SUPPORTED, failure);
        return get(g);
    });
}

// has_X: the gate for the current type.
template <class Gate>
bool has(uint32_t handle, Gate gate)
{
    return withGenerator(handle, false, [&](Generator& g) { return bool(gate(g, g.getSignalType())); });
}

// has_X_ex: a valid type mask, then the gate for that type.
template <class Gate>
bool hasEx(uint32_t handle, uint32_t typeMask, Gate gate)
{
    return withGenerator(handle, false, [&](Generator& g) {
        int32_t type;
        if (!typeMaskValid(g, typeMask, type))
            return fail(Status::INVALID_VALUE, false);
        return bool(gate(g, type));
    });
}

// get_X_min_max_ex: a valid type mask and the family's own checks (INVALID_VALUE), the gate for
// the type (NOT_SUPPORTED); then min and max for the arguments into the pointers that are given.
template <class T, class Check, class Gate, class Min, class Max>
void minMaxEx(uint32_t handle, uint32_t typeMask, T* min, T* max, Check check, Gate gate, Min getMin,
              Max getMax)
{
    withGenerator(handle, [&](Generator& g) {
        int32_t type;
        if (!typeMaskValid(g, typeMask, type) || !check(g, type))
            return setStatus(Status::INVALID_VALUE);
        if (!gate(g, type))
            return setStatus(Status::NOT_SUPPORTED);
        if (min)
            *min = getMin(g, type);
        if (max)
            *max = getMax(g, type);
    });
}

// verify_X: gate and value check; the current-settings verify; the value rule with the current
// min and max. valueFirst: the value is checked before the gate.
template <class Gate, class Invalid, class Verify, class Min, class Max>
double verify(uint32_t handle, double failure, double x, Gate gate, Invalid invalid, Verify doVerify,
              Min getMin, Max getMax, bool valueFirst = false)
{
    return withGenerator(handle, failure, [&](Generator& g) -> double {
        const bool bad = !isFinite(x) || invalid(x);
        if (valueFirst && bad)
            return fail(Status::INVALID_VALUE, failure);
        if (!gate(g, g.getSignalType()))
            return fail(Status::NOT_SUPPORTED, failure);
        if (bad)
            return fail(Status::INVALID_VALUE, failure);
        const double result = doVerify(g, x);
        setValueStatus(result, x, getMin(g), getMax(g));
        return result;
    });
}

// verify_X_ex: the value and argument checks (INVALID_VALUE), the gate for the given type
// (NOT_SUPPORTED); the explicit verify with the value rule against the explicit min and max.
template <class Check, class Gate, class Verify, class Min, class Max>
double verifyEx(uint32_t handle, double failure, double x, uint32_t typeMask, Check check, Gate gate,
                Verify doVerify, Min getMin, Max getMax)
{
    return withGenerator(handle, failure, [&](Generator& g) -> double {
        int32_t type;
        if (!isFinite(x) || !typeMaskValid(g, typeMask, type) || !check(g, type))
            return fail(Status::INVALID_VALUE, failure);
        if (!gate(g, type))
            return fail(Status::NOT_SUPPORTED, failure);
        const double result = doVerify(g, type);
        setValueStatus(result, x, getMin(g, type), getMax(g, type));
        return result;
    });
}

// set_X: the gate (NOT_SUPPORTED, failure value), the value check (INVALID_VALUE, the current
// value), then the setter; a stored value that is not the request gives NOT_CONTROLLABLE when
// the instrument is not controllable, else the value rule with the limits after the change.
template <class Gate, class Invalid, class Set, class Get, class Min, class Max>
double setValue(uint32_t handle, double failure, double x, Gate gate, Invalid invalid, Set doSet, Get get,
                Min getMin, Max getMax)
{
    return withGenerator(handle, failure, [&](Generator& g) -> double {
        if (!gate(g, g.getSignalType()))
            return fail(Status::NOT_SUPPORTED, failure);
        if (!isFinite(x) || invalid(x))
            return fail(Status::INVALID_VALUE, get(g));
        doSet(g, x);
        const double stored = get(g);
        if (!nearlyEqual(stored, x)) {
            if (!g.isControllable())
                setStatus(Status::NOT_CONTROLLABLE);
            else
                setValueStatus(stored, x, getMin(g), getMax(g));
        }
        return stored;
    });
}

// A flag setter's status when the flag did not take.
inline void flagStatus(const Generator& g, bool stillDifferent)
{
    if (stillDifferent)
        setStatus(g.isControllable() ? Status::UNSUCCESSFUL : Status::NOT_CONTROLLABLE);
}

} // namespace Morvak::GeneratorExports
