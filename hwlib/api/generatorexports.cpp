// The generator family of the C interface. Most exports follow one of seven patterns (get, has,
// has_ex, min_max_ex, verify, verify_ex, set), each written once below; an export names its
// setting's gate and operations. Doubles from the host must be finite; bools arrive as bytes.
#include "api/exportframe.h"
#include "instruments/generator.h"

#include "libmorvakhw.h"

#include <cmath>
#include <cstring>

using namespace Morvak;

namespace {

// ---- frame ----

// Context, handle and cast to Generator; the body runs with the generator, else the failure value.
template <class R, class Body>
R withGenerator(uint32_t handle, R failure, Body&& body) noexcept
{
    // R is deduced from the failure argument, which is why callers write uint32_t(0) or
    // uint64_t(0): a plain 0 would make the whole export work in int.
    return withObject<Generator>(handle, failure, std::forward<Body>(body));
}

// Form for exports without a return value, where a failure shows in the status alone. Both forms
// are noexcept, so an exception that got past withObject would end the process instead of
// unwinding into the C caller.
template <class Body>
void withGenerator(uint32_t handle, Body&& body) noexcept
{
    withObject<Generator>(handle, std::forward<Body>(body));
}

// ---- argument checks ----

bool isFinite(double x)
{
    // Range tests alone do not keep NaN out, since a comparison such as x < 0 is false for it. The
    // patterns therefore call this next to their own value rule.
    return std::isfinite(x);
}

// Exactly one of bits 0..6.
bool typeMaskInRange(uint32_t mask, int32_t& type)
{
    // The second argument is the highest bit allowed. Mask 0x04 passes and becomes type 2; 0, 0x06
    // (two bits) and 0x80 (bit 7) are refused, and type is then left unwritten.
    if (!isSingleBitMask(mask, 6))
        return false;
    // The host speaks in masks and Generator in indices, so the conversion happens here, once the
    // mask is known to hold a single bit.
    type = int32_t(maskToIndex(mask));
    return true;
}

// In range and offered by the instrument.
bool typeMaskValid(const Generator& g, uint32_t mask, int32_t& type)
{
    // The left test must come first because it assigns the type that the right one reads. After a
    // false result type may or may not have been assigned, so callers return without using it.
    return typeMaskInRange(mask, type) && g.isSignalTypeSupported(type);
}

// Admits bits 0 and 1: mask 1 gives mode 0, mask 2 gives mode 1, and 0 or 3 are refused. It does
// not ask whether the generator offers the mode; callers compare the mask with getFrequencyModes
// for that.
bool frequencyModeMaskValid(uint32_t mask, int32_t& mode)
{
    if (!isSingleBitMask(mask, 1))
        return false;
    mode = int32_t(maskToIndex(mask));
    return true;
}

// Admits bits 0 to 11, so 0x800 gives mode 11 and 0x1000 is refused. Whether the mode is offered
// is left to the caller: burstMinMaxEx looks at the native modes, SegmentArguments::check at the
// modes of the given type, and set_mode reads the mode back.
bool modeMaskValid(uint64_t mask, int32_t& mode)
{
    if (!isSingleBitMask(mask, 11))
        return false;
    mode = int32_t(maskToIndex(mask));
    return true;
}

// 0 < f <= the signal-frequency maximum of the type.
bool frequencyValid(const Generator& g, double f, int32_t type)
{
    // A true result also guarantees that 1 / f can be computed, which edgeArgumentsValid relies
    // on. Frequency mode index 0 is passed explicitly, so the limit does not follow the mode the
    // generator happens to be in.
    return isFinite(f) && f > 0 && f <= g.getFrequencyMax(0, type);
}

// ---- gates: whether a signal type has the setting ----

const auto AMPLITUDE = [](const Generator&, int32_t t) { return Generator::hasAmplitude(t); };
const auto OFFSET = [](const Generator&, int32_t t) { return Generator::hasOffset(t); };
// hasPhase and hasEdgeTime are asked of the instance, while the other gates call static functions
// that see only the type. All gates share one signature so that each pattern can take any of them.
const auto PHASE = [](const Generator& g, int32_t t) { return g.hasPhase(t); };
const auto SYMMETRY = [](const Generator&, int32_t t) { return Generator::hasSymmetry(t); };
const auto WIDTH = [](const Generator&, int32_t t) { return Generator::hasWidth(t); };
const auto EDGE = [](const Generator& g, int32_t t) { return g.hasEdgeTime(t); };
const auto DATA = [](const Generator&, int32_t t) { return Generator::hasData(t); };

// Stands in for the family's own check in minMaxEx and verifyEx when there is no further argument
// to test besides the type mask and the value.
const auto NO_CHECK = [](const Generator&, int32_t) { return true; };
// Used for offset, phase and symmetry: any finite number goes through to the verify or the setter,
// and an out-of-range one is reported by the value rule instead of INVALID_VALUE. NaN and
// infinities are still refused by the isFinite test in the patterns.
const auto NEVER_INVALID = [](double) { return false; };
// Zero passes. NaN passes too, so this rule depends on the isFinite test made beside it.
const auto NEGATIVE = [](double x) { return x < 0; };
// Refuses zero as well as negative numbers. Written as a negated comparison, it also counts NaN as
// invalid.
const auto NOT_POSITIVE = [](double x) { return !(x > 0); };

// ---- the seven patterns ----

// get_X: the gate for the current type, else NOT_SUPPORTED and the failure value.
template <class R, class Gate, class Get>
R getValue(uint32_t handle, R failure, Gate gate, Get get)
{
    // The return type is spelled out so that the result of get is converted to R. With a deduced
    // type, the two return statements would have to agree exactly.
    return withGenerator(handle, failure, [&](Generator& g) -> R {
        // The gate is asked about the signal type that is set now, so the same getter can succeed
        // before a change of signal type and give NOT_SUPPORTED after it.
        if (!gate(g, g.getSignalType()))
            return fail(Status::NOT_SUPPORTED, failure);
        return get(g);
    });
}

// has_X: the gate for the current type.
template <class Gate>
bool has(uint32_t handle, Gate gate)
{
    // A gate that says no is a normal answer here and sets no error status, unlike in getValue,
    // where the same answer is NOT_SUPPORTED.
    return withGenerator(handle, false, [&](Generator& g) { return bool(gate(g, g.getSignalType())); });
}

// has_X_ex: a valid type mask, then the gate for that type.
template <class Gate>
bool hasEx(uint32_t handle, uint32_t typeMask, Gate gate)
{
    return withGenerator(handle, false, [&](Generator& g) {
        int32_t type;
        // Both outcomes return false, and the status tells them apart: a type the instrument does
        // not offer gives INVALID_VALUE, while an offered type without the setting gives a plain
        // false.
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
        // typeMaskValid has to run before check, which receives the type it assigns. Because both
        // come before the gate, a bad argument is reported as INVALID_VALUE even for a type that
        // lacks the setting.
        if (!typeMaskValid(g, typeMask, type) || !check(g, type))
            return setStatus(Status::INVALID_VALUE);
        if (!gate(g, type))
            return setStatus(Status::NOT_SUPPORTED);
        // Either pointer may be null when the host wants one limit only. On the early returns
        // above neither is written, so the host's variables keep their former contents.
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
        // The value is judged once, up front, and valueFirst merely decides which error wins when
        // both apply. For a type without the setting, a width of -1 (valueFirst) gives
        // INVALID_VALUE, while an amplitude of -1 gives NOT_SUPPORTED.
        const bool bad = !isFinite(x) || invalid(x);
        if (valueFirst && bad)
            return fail(Status::INVALID_VALUE, failure);
        if (!gate(g, g.getSignalType()))
            return fail(Status::NOT_SUPPORTED, failure);
        if (bad)
            return fail(Status::INVALID_VALUE, failure);
        // The verify answers with the value that would result for x under the current settings.
        // Result, request and limits then go to setValueStatus together, so the status can tell
        // the host how the two values relate.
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
        // The finite test on x is made here for all explicit verifies, so the check callbacks add
        // only their own sign and range rules. The order matters again: check needs the type that
        // typeMaskValid assigns.
        if (!isFinite(x) || !typeMaskValid(g, typeMask, type) || !check(g, type))
            return fail(Status::INVALID_VALUE, failure);
        // Unlike verify, the gate looks at the type from the mask, not at the current one, so the
        // host can ask about a type without switching to it.
        if (!gate(g, type))
            return fail(Status::NOT_SUPPORTED, failure);
        // x is not passed on: the callers' lambdas capture it along with their other explicit
        // arguments. A new caller must capture the same x it hands to verifyEx, or the status
        // would compare unrelated numbers.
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
        // Without the setting there is no current value worth returning, so this path gives the
        // failure value. The next one has a current value and returns it, which lets a host show
        // the returned number in both the good and the refused case.
        if (!gate(g, g.getSignalType()))
            return fail(Status::NOT_SUPPORTED, failure);
        if (!isFinite(x) || invalid(x))
            return fail(Status::INVALID_VALUE, get(g));
        doSet(g, x);
        // The setter's effect is read back instead of assumed, because it may adjust or ignore the
        // request. This number, not x, is what the host receives.
        const double stored = get(g);
        // A difference within the tolerance of nearlyEqual counts as success, so rounding in the
        // setter does not raise a status.
        if (!nearlyEqual(stored, x)) {
            // Controllability is asked only after a mismatch. Setting a value that is already
            // stored therefore reports no error here, even on an instrument that is not
            // controllable.
            if (!g.isControllable())
                setStatus(Status::NOT_CONTROLLABLE);
            else
                setValueStatus(stored, x, getMin(g), getMax(g));
        }
        return stored;
    });
}

// A flag setter's status when the flag did not take.
void flagStatus(const Generator& g, bool stillDifferent)
{
    // Callers read the flag back after the setter and pass the comparison in. When the flag took,
    // nothing is set and the status stays as it was.
    if (stillDifferent)
        setStatus(g.isControllable() ? Status::UNSUCCESSFUL : Status::NOT_CONTROLLABLE);
}

// ---- burst counts ----

template <class Exists, class Min, class Max>
void burstMinMaxEx(uint32_t handle, uint64_t modeMask, uint64_t* min, uint64_t* max, Exists exists,
                   Min getMin, Max getMax)
{
    withGenerator(handle, [&](Generator& g) {
        int32_t mode;
        // The mode is tested against the native modes, not against getModes as in
        // SegmentArguments::check. modeMaskValid runs first so that the bitwise test is made with
        // a single-bit mask.
        if (!modeMaskValid(modeMask, mode) || !(g.getModesNative() & modeMask))
            return setStatus(Status::INVALID_VALUE);
        // The question is about the mode in the argument. The generator may be in a different
        // mode, which is what separates this pattern from burstGet and burstSet.
        if (!exists(g, mode))
            return setStatus(Status::NOT_SUPPORTED);
        if (min)
            *min = getMin(g, mode);
        if (max)
            *max = getMax(g, mode);
    });
}

// Getter pattern for the counts and their current limits. Here exists sees the generator alone, so
// the answer follows its present settings.
template <class Exists, class Get>
uint64_t burstGet(uint32_t handle, Exists exists, Get get)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        if (!exists(g))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        // The cast makes this return agree with the uint64_t failure above, as the lambda's return
        // type is deduced from both.
        return uint64_t(get(g));
    });
}

// Count version of setValue: gate first, then the value check, then set and read back. It differs
// in calling setCountStatus on every completed set, equal or not, and in having no controllability
// test of its own.
template <class Exists, class Set, class Get, class Min, class Max>
uint64_t burstSet(uint32_t handle, uint64_t n, Exists exists, Set doSet, Get get, Min getMin, Max getMax)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        if (!exists(g))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        // Zero never reaches the setter. The host gets INVALID_VALUE together with the count that
        // is still in force.
        if (n == 0)
            return fail(Status::INVALID_VALUE, uint64_t(get(g)));
        doSet(g, n);
        const uint64_t stored = get(g);
        // The limits are fetched after the set, so they belong to the settings as they are now.
        setCountStatus(stored, n, getMin(g), getMax(g));
        return stored;
    });
}

// These two gates depend on the current mode, so a call of set_mode can turn the related exports
// from working to NOT_SUPPORTED and back.
const auto BURST_COUNT = [](const Generator& g) { return g.hasBurstCount(g.getMode()); };
const auto BURST_SAMPLE_COUNT = [](const Generator& g) { return g.hasBurstSampleCount(g.getMode()); };
// Takes no mode here: the generator answers from its current settings. The explicit forms ask the
// overload with mode, type and frequency mode through SegmentArguments::exists instead.
const auto BURST_SEGMENT_COUNT = [](const Generator& g) { return g.hasBurstSegmentCount(); };

// The arguments of the explicit burst segment forms, checked in order (each INVALID_VALUE).
struct SegmentArguments {
    // Written by check and read by exists and verify, so those two may be called only after check
    // returned true. frequencyMode keeps its NONE default when the type has no frequency modes.
    int32_t mode = 0, type = 0, frequencyMode = GeneratorSettings::FREQUENCY_MODE_NONE;
    // Stays 0 unless the type has both frequency modes and a frequency; the host's argument is
    // then ignored apart from having to be finite.
    double frequency = 0;
    // Stays 0 for every type except ARBITRARY, whatever length the host passed.
    uint64_t dataLength = 0;

    // Each step uses what an earlier one stored: the type selects the frequency modes, and type
    // and frequency mode together select the modes. After a false result the members may be partly
    // filled, so the object must not be used further.
    bool check(const Generator& g, uint64_t modeMask, uint32_t typeMask, uint32_t frequencyModeMask, double f,
               uint64_t length)
    {
        // The type mask is tested for its bit range only, without isSignalTypeSupported. The later
        // test against getModes is what ties the type to this generator.
        if (!modeMaskValid(modeMask, mode) || !typeMaskInRange(typeMask, type) || !isFinite(f))
            return false;
        const uint32_t modes = g.getFrequencyModes(type);
        // A type without frequency modes skips this test, so its mask argument is not looked at.
        // Otherwise the mask must be a single bit that the type offers: with modes 0b10, mask 0b10
        // passes and 0b01 is refused.
        if (modes != 0
            && !(frequencyModeMaskValid(frequencyModeMask, frequencyMode) && (modes & frequencyModeMask)))
            return false;
        // Must follow the frequency mode test, since the modes on offer are asked for that
        // combination of type and frequency mode.
        if (!(g.getModes(type, frequencyMode) & modeMask))
            return false;
        if (modes != 0 && Generator::hasFrequency(type)) {
            // The limit is taken for the chosen frequency mode, whereas frequencyValid uses mode
            // index 0 throughout.
            if (!(f > 0 && f <= g.getFrequencyMax(frequencyMode, type)))
                return false;
            frequency = f;
        }
        if (type == SignalType::ARBITRARY) {
            // The length matters for arbitrary waveforms alone: 1 up to the type's maximum is
            // accepted, and 0 is refused.
            if (length == 0 || length > g.getDataLengthMax(type))
                return false;
            dataLength = length;
        }
        return true;
    }
    bool exists(const Generator& g) const { return g.hasBurstSegmentCount(mode, type, frequencyMode); }
    // Gives the segment count that would result from requesting n with the stored arguments. The
    // exports also call it with the largest uint64_t to find the upper limit.
    uint64_t verify(const Generator& g, uint64_t n) const
    {
        return g.verifyBurstSegmentCount(n, type, frequencyMode, frequency, dataLength);
    }
};

// ---- edge times ----

// The explicit edge arguments: frequency, then symmetry of a square wave or width of a pulse,
// then the other edge within what it may be with its own other edge 0.
template <class OtherMax>
bool edgeArgumentsValid(const Generator& g, int32_t type, double f, double symmetry, double width,
                        double other, OtherMax otherMax)
{
    // All the doubles must be finite, even those the type does not use, so a host passes some
    // ordinary number such as 0 for them. A valid frequency is above zero, which makes the
    // division below possible.
    if (!frequencyValid(g, f, type) || !isFinite(symmetry) || !isFinite(width) || !isFinite(other))
        return false;
    // Symmetry is a fraction from 0 to 1. For other types it is not range-checked.
    if (type == SignalType::SQUARE && !(symmetry >= 0 && symmetry <= 1))
        return false;
    // A pulse may be at most one period wide. With f = 1000 the period is 0.001, and the added
    // 1e-12 keeps a width equal to the period from failing through rounding in 1 / f.
    if (type == SignalType::PULSE && !(width >= 0 && width <= 1 / f + 1e-12))
        return false;
    // Tested last because otherMax computes its limit from the frequency, symmetry and width that
    // have just been accepted.
    return other >= 0 && other <= otherMax(g, type);
}

// ---- waveform upload ----

template <class Upload>
void setDataCommon(uint32_t handle, const void* data, uint64_t count, const uint32_t* typeMask, Upload upload)
{
    withGenerator(handle, [&](Generator& g) {
        // The current type is the default and stays in use when no type mask is given. With a
        // mask, typeMaskValid overwrites it.
        int32_t type = g.getSignalType();
        // Pointer and count must agree: null with 0 and a buffer with a positive count are both
        // accepted, while null with 5 or a buffer with 0 is refused.
        const bool pairValid = (data == nullptr) == (count == 0);
        // A null typeMask means the plain export, which works on the current type. In both
        // branches an argument error is reported ahead of NOT_SUPPORTED.
        if (typeMask) {
            if (!typeMaskValid(g, *typeMask, type) || !pairValid)
                return setStatus(Status::INVALID_VALUE);
            if (!Generator::hasData(type))
                return setStatus(Status::NOT_SUPPORTED);
        } else {
            if (!pairValid)
                return setStatus(Status::INVALID_VALUE);
            if (!Generator::hasData(type))
                return setStatus(Status::NOT_SUPPORTED);
        }
        // The upload runs only after all argument checks, with the resolved type, and its three
        // outcomes are turned into statuses here for float and raw data alike.
        switch (upload(g, type)) {
        case Generator::Upload::STORED:
            // The settings record read below belongs to the state guarded by the call lock, and
            // the assertion records that the lock must be held at this point.
            g.assertCallLockHeld();
            // The stored length may differ from the one requested. If 1000 samples were sent and
            // the record says 512, the host sees VALUE_MODIFIED. The null form has no length to
            // compare and is left out.
            if (data != nullptr && count != g.settingsRecord().dataLength)
                setStatus(Status::VALUE_MODIFIED);
            break;
        // Can come from float uploads only, because rawResult yields just STORED or REFUSED.
        case Generator::Upload::NON_FINITE:
            setStatus(Status::INVALID_VALUE);
            break;
        case Generator::Upload::REFUSED:
            setStatus(g.isControllable() ? Status::UNSUCCESSFUL : Status::NOT_CONTROLLABLE);
            break;
        }
    });
}

// setDataRaw reports success as a bool, so this maps it onto the result type that setData returns
// and setDataCommon switches on.
Generator::Upload rawResult(bool stored)
{
    return stored ? Generator::Upload::STORED : Generator::Upload::REFUSED;
}

} // namespace

// =============================================================================================
// Amplitude

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_amplitude(uint32_t h)
{
    return has(h, AMPLITUDE);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_amplitude_ex(uint32_t h, uint32_t type)
{
    // Asks about the given type, so the answer does not depend on which type is currently set.
    return hasEx(h, type, AMPLITUDE);
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_amplitude_min_max_ex(uint32_t h, uint32_t type,
                                                                           double* min, double* max)
{
    // NO_CHECK is enough, as the limits depend on the type alone and there is no other argument to
    // judge.
    minMaxEx(
        h, type, min, max, NO_CHECK, AMPLITUDE,
        [](const Generator& g, int32_t t) { return g.getAmplitudeMin(t); },
        [](const Generator& g, int32_t t) { return g.getAmplitudeMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_amplitude_min(uint32_t h)
{
    return getValue(h, 0.0, AMPLITUDE, [](const Generator& g) { return g.getAmplitudeMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_amplitude_max(uint32_t h)
{
    return getValue(h, 0.0, AMPLITUDE, [](const Generator& g) { return g.getAmplitudeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_amplitude(uint32_t h)
{
    return getValue(h, 0.0, AMPLITUDE, [](const Generator& g) { return g.getAmplitude(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_amplitude(uint32_t h, double x)
{
    // Zero is a valid amplitude and a negative one is refused. valueFirst is left at its default,
    // so a type without amplitude reports NOT_SUPPORTED even for a negative x.
    return verify(
        h, 0.0, x, AMPLITUDE, NEGATIVE, [](const Generator& g, double v) { return g.verifyAmplitude(v); },
        [](const Generator& g) { return g.getAmplitudeMin(); },
        [](const Generator& g) { return g.getAmplitudeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_amplitude_ex(uint32_t h, double x, uint32_t type,
                                                                        uint32_t rangeIndex, double offset,
                                                                        uint8_t outputInvert)
{
    // The all-ones index is the host's way to ask for auto ranging; any other value is passed on
    // as a range index.
    const bool autoRanging = rangeIndex == 0xFFFFFFFF;
    // verifyEx hands its callbacks the generator and type only, so the value, range, offset and
    // invert flag reach them by capture. The offset must be finite and within the offset limits
    // before the verify sees it.
    return verifyEx(
        h, 0.0, x, type,
        [&](const Generator& g, int32_t) {
            return x >= 0 && isFinite(offset) && offset >= g.getOffsetMin() && offset <= g.getOffsetMax();
        },
        AMPLITUDE,
        [&](const Generator& g, int32_t t) {
            return g.verifyAmplitude(x, t, autoRanging, rangeIndex, offset, outputInvert != 0);
        },
        [](const Generator& g, int32_t t) { return g.getAmplitudeMin(t); },
        [](const Generator& g, int32_t t) { return g.getAmplitudeMax(t); });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_get_amplitude_auto_ranging(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) {
        // With no range or a single one there is nothing to choose between, so auto ranging counts
        // as unsupported.
        if (g.getAmplitudeRanges().size() <= 1)
            return fail(Status::NOT_SUPPORTED, false);
        return g.getAmplitudeAutoRanging();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_set_amplitude_auto_ranging(uint32_t h, uint8_t value)
{
    const bool on = value != 0;
    return withGenerator(h, false, [&](Generator& g) {
        if (g.getAmplitudeRanges().size() <= 1)
            return fail(Status::NOT_SUPPORTED, false);
        // A request that matches the current state skips the setter and leaves the status alone,
        // also on an instrument that is not controllable.
        if (g.getAmplitudeAutoRanging() != on) {
            g.setAmplitudeAutoRanging(on);
            if (!g.isControllable())
                setStatus(Status::NOT_CONTROLLABLE);
            else if (g.getAmplitudeAutoRanging() != on)
                setStatus(Status::NOT_SUPPORTED);
        }
        // The flag is read back, so the host learns the state in force and not what it asked for.
        return g.getAmplitudeAutoRanging();
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_amplitude_ranges(uint32_t h, double* list,
                                                                           uint32_t length)
{
    return withGenerator(h, uint32_t(0), [&](Generator& g) {
        const auto& ranges = g.getAmplitudeRanges();
        if (ranges.empty())
            return fail(Status::NOT_SUPPORTED, uint32_t(0));
        return copyListOut(ranges, list, length);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_amplitude_range(uint32_t h)
{
    return withGenerator(h, 0.0, [](Generator& g) {
        // One range is enough for this query, while the auto ranging exports need at least two.
        if (g.getAmplitudeRanges().empty())
            return fail(Status::NOT_SUPPORTED, 0.0);
        return g.getAmplitudeRange();
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_amplitude(uint32_t h, double x)
{
    return setValue(
        h, 0.0, x, AMPLITUDE, NEGATIVE, [](Generator& g, double v) { g.setAmplitude(v); },
        [](const Generator& g) { return g.getAmplitude(); },
        [](const Generator& g) { return g.getAmplitudeMin(); },
        [](const Generator& g) { return g.getAmplitudeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_amplitude_range(uint32_t h, double x)
{
    return withGenerator(h, 0.0, [&](Generator& g) {
        const auto& ranges = g.getAmplitudeRanges();
        if (ranges.empty())
            return fail(Status::NOT_SUPPORTED, 0.0);
        // A range must be above zero, though an amplitude may be zero. A refused value returns the
        // range still in use.
        if (!isFinite(x) || !(x > 0))
            return fail(Status::INVALID_VALUE, g.getAmplitudeRange());
        // Controllability is asked before the setter here, in contrast to setValue. Even a request
        // for the range already in use gives NOT_CONTROLLABLE on such an instrument.
        if (!g.isControllable())
            return fail(Status::NOT_CONTROLLABLE, g.getAmplitudeRange());
        g.setAmplitudeRange(x);
        const double range = g.getAmplitudeRange();
        // The last entry is treated as the largest, so this depends on the list being in ascending
        // order. If the list ends in 12, a request of 20 is reported as clipped, and a request of
        // 5 that lands on another range as modified.
        if (!nearlyEqual(range, x))
            setStatus(x > ranges.back() ? Status::VALUE_CLIPPED : Status::VALUE_MODIFIED);
        return range;
    });
}

// =============================================================================================
// Frequency

namespace {

// The frequency mode and type masks of the _ex forms: both valid and the mode offered by the type.
bool frequencyMasksValid(const Generator& g, uint32_t fmMask, uint32_t typeMask, int32_t& fm, int32_t& type)
{
    // The first two tests assign fm and type; the third needs the type and compares the host's
    // mask directly with the modes of that type. A mode valid in itself but not offered by the
    // type fails here.
    return frequencyModeMaskValid(fmMask, fm) && typeMaskValid(g, typeMask, type)
        && (g.getFrequencyModes(type) & fmMask) != 0;
}

} // namespace

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_frequency(uint32_t h)
{
    return has(h, AMPLITUDE);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_frequency_ex(uint32_t h, uint32_t frequencyMode,
                                                                   uint32_t type)
{
    return withGenerator(h, false, [&](Generator& g) {
        int32_t fm, t;
        // An unsuitable pair of mode and type is an error with INVALID_VALUE, so a plain false
        // from this export means that the type has no frequency.
        if (!frequencyMasksValid(g, frequencyMode, type, fm, t))
            return fail(Status::INVALID_VALUE, false);
        return Generator::hasFrequency(t);
    });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_frequency_min_max_ex(uint32_t h, uint32_t frequencyMode,
                                                                           uint32_t type, double* min,
                                                                           double* max)
{
    withGenerator(h, [&](Generator& g) {
        int32_t fm, t;
        // Covers both masks and their combination, after which fm and t are set and the limits can
        // be asked for that pair.
        if (!frequencyMasksValid(g, frequencyMode, type, fm, t))
            return setStatus(Status::INVALID_VALUE);
        if (!Generator::hasFrequency(t))
            return setStatus(Status::NOT_SUPPORTED);
        if (min)
            *min = g.getFrequencyMin(fm, t);
        if (max)
            *max = g.getFrequencyMax(fm, t);
    });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_frequency_min_max(uint32_t h, uint32_t frequencyMode,
                                                                        double* min, double* max)
{
    withGenerator(h, [&](Generator& g) {
        int32_t fm;
        if (!frequencyModeMaskValid(frequencyMode, fm))
            return setStatus(Status::INVALID_VALUE);
        const int32_t t = g.getSignalType();
        // The type is the current one here, so a mode it does not offer is a matter of state and
        // gives NOT_SUPPORTED. The explicit form, where the host chose both, answers
        // INVALID_VALUE.
        if (!(g.getFrequencyModes() & frequencyMode) || !Generator::hasFrequency(t))
            return setStatus(Status::NOT_SUPPORTED);
        if (min)
            *min = g.getFrequencyMin(fm, t);
        if (max)
            *max = g.getFrequencyMax(fm, t);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_frequency_min(uint32_t h)
{
    return getValue(h, 0.0, AMPLITUDE, [](const Generator& g) { return g.getFrequencyMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_frequency_max(uint32_t h)
{
    return getValue(h, 0.0, AMPLITUDE, [](const Generator& g) { return g.getFrequencyMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_frequency(uint32_t h)
{
    return getValue(h, 0.0, AMPLITUDE, [](const Generator& g) { return g.getFrequency(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_frequency(uint32_t h, double x)
{
    return verify(
        h, 0.0, x, AMPLITUDE, NOT_POSITIVE, [](const Generator& g, double v) { return g.verifyFrequency(v); },
        [](const Generator& g) { return g.getFrequencyMin(); },
        [](const Generator& g) { return g.getFrequencyMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_frequency_ex(uint32_t h, double x,
                                                                        uint32_t frequencyMode, uint32_t type,
                                                                        uint64_t dataLength, double width)
{
    return withGenerator(h, 0.0, [&](Generator& g) {
        int32_t fm, t;
        // x is required to be above zero before the division in the pulse check below. The width
        // must be finite for every type, even though only a pulse uses its range.
        if (!frequencyMasksValid(g, frequencyMode, type, fm, t) || !isFinite(x) || !(x > 0)
            || !isFinite(width))
            return fail(Status::INVALID_VALUE, 0.0);
        // The pulse must fit into one period of the requested frequency. For x = 1e6 the period is
        // 1e-6, so a width of 5e-7 passes and 2e-6 is refused.
        if (t == SignalType::PULSE && !(width >= 0 && width <= 1 / x + 1e-12))
            return fail(Status::INVALID_VALUE, 0.0);
        if (!Generator::hasFrequency(t))
            return fail(Status::NOT_SUPPORTED, 0.0);
        // The data length and width go in as given, so the result describes the hypothetical
        // settings and not the current ones.
        const double result = g.verifyFrequency(x, fm, t, dataLength, width);
        setValueStatus(result, x, g.getFrequencyMin(fm, t), g.getFrequencyMax(fm, t));
        return result;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_frequency_modes(uint32_t h)
{
    return withGenerator(h, uint32_t(0), [](Generator& g) {
        const uint32_t modes = g.getFrequencyModes();
        // No modes at all is reported as NOT_SUPPORTED for the current type.
        return modes == 0 ? fail(Status::NOT_SUPPORTED, uint32_t(0)) : modes;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_frequency_modes_ex(uint32_t h, uint32_t type)
{
    return withGenerator(h, uint32_t(0), [&](Generator& g) {
        int32_t t;
        if (!typeMaskValid(g, type, t))
            return fail(Status::INVALID_VALUE, uint32_t(0));
        // For an explicit type, 0 is a normal answer that means no frequency modes, and no error
        // status is set here.
        return g.getFrequencyModes(t);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_frequency_mode(uint32_t h)
{
    return withGenerator(h, uint32_t(0), [](Generator& g) {
        const int32_t fm = g.getFrequencyMode();
        // NONE stands for the absence of a mode and has no mask bit, so it must be caught before
        // the index is turned into a mask.
        if (fm == GeneratorSettings::FREQUENCY_MODE_NONE)
            return fail(Status::NOT_SUPPORTED, uint32_t(0));
        return indexToMask<uint32_t>(fm);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_frequency(uint32_t h, double x)
{
    return setValue(
        h, 0.0, x, AMPLITUDE, NOT_POSITIVE, [](Generator& g, double v) { g.setFrequency(v); },
        [](const Generator& g) { return g.getFrequency(); },
        [](const Generator& g) { return g.getFrequencyMin(); },
        [](const Generator& g) { return g.getFrequencyMax(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_set_frequency_mode(uint32_t h, uint32_t frequencyMode)
{
    return withGenerator(h, uint32_t(0), [&](Generator& g) {
        // Evaluated afresh at each return, so the last one reports the mode after the change and
        // the early ones the mode that remains.
        const auto current = [&] { return indexToMask<uint32_t>(g.getFrequencyMode()); };
        int32_t fm;
        if (!frequencyModeMaskValid(frequencyMode, fm))
            return fail(Status::INVALID_VALUE, current());
        if (g.getFrequencyModes() == 0)
            return fail(Status::NOT_SUPPORTED, current());
        if (fm != g.getFrequencyMode()) {
            g.setFrequencyMode(fm);
            // Whether the change took is seen by reading back. On a controllable instrument a
            // refusal is blamed on the value, otherwise on the lack of control.
            if (fm != g.getFrequencyMode())
                setStatus(g.isControllable() ? Status::INVALID_VALUE : Status::NOT_CONTROLLABLE);
        }
        return current();
    });
}

// =============================================================================================
// Offset, phase, symmetry

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_offset(uint32_t h)
{
    // Answers for the current signal type, so a host has to ask again after changing it.
    return has(h, OFFSET);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_phase(uint32_t h)
{
    return has(h, PHASE);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_symmetry(uint32_t h)
{
    return has(h, SYMMETRY);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_offset_ex(uint32_t h, uint32_t type)
{
    // Lets a host examine the types on offer one by one without changing the signal type.
    return hasEx(h, type, OFFSET);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_phase_ex(uint32_t h, uint32_t type)
{
    return hasEx(h, type, PHASE);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_symmetry_ex(uint32_t h, uint32_t type)
{
    return hasEx(h, type, SYMMETRY);
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_offset_min_max_ex(uint32_t h, uint32_t type,
                                                                        double* min, double* max)
{
    minMaxEx(
        h, type, min, max, NO_CHECK, OFFSET, [](const Generator& g, int32_t t) { return g.getOffsetMin(t); },
        [](const Generator& g, int32_t t) { return g.getOffsetMax(t); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_phase_min_max_ex(uint32_t h, uint32_t type, double* min,
                                                                       double* max)
{
    minMaxEx(
        h, type, min, max, NO_CHECK, PHASE, [](const Generator& g, int32_t t) { return g.getPhaseMin(t); },
        [](const Generator& g, int32_t t) { return g.getPhaseMax(t); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_symmetry_min_max_ex(uint32_t h, uint32_t type,
                                                                          double* min, double* max)
{
    minMaxEx(
        h, type, min, max, NO_CHECK, SYMMETRY,
        [](const Generator& g, int32_t t) { return g.getSymmetryMin(t); },
        [](const Generator& g, int32_t t) { return g.getSymmetryMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_offset_min(uint32_t h)
{
    return getValue(h, 0.0, OFFSET, [](const Generator& g) { return g.getOffsetMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_offset_max(uint32_t h)
{
    return getValue(h, 0.0, OFFSET, [](const Generator& g) { return g.getOffsetMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_offset(uint32_t h)
{
    return getValue(h, 0.0, OFFSET, [](const Generator& g) { return g.getOffset(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_phase_min(uint32_t h)
{
    return getValue(h, 0.0, PHASE, [](const Generator& g) { return g.getPhaseMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_phase_max(uint32_t h)
{
    return getValue(h, 0.0, PHASE, [](const Generator& g) { return g.getPhaseMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_phase(uint32_t h)
{
    return getValue(h, 0.0, PHASE, [](const Generator& g) { return g.getPhase(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_symmetry_min(uint32_t h)
{
    // The symmetry exports fail with 0.5, the middle of the 0 to 1 scale, where the other settings
    // fail with 0. A host therefore has to look at the status to tell a failure from a real 0.5.
    return getValue(h, 0.5, SYMMETRY, [](const Generator& g) { return g.getSymmetryMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_symmetry_max(uint32_t h)
{
    return getValue(h, 0.5, SYMMETRY, [](const Generator& g) { return g.getSymmetryMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_symmetry(uint32_t h)
{
    return getValue(h, 0.5, SYMMETRY, [](const Generator& g) { return g.getSymmetry(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_offset(uint32_t h, double x)
{
    // Offsets may be negative, so no finite value is invalid in itself. One beyond the limits is
    // judged by the verify and reported through the value rule.
    return verify(
        h, 0.0, x, OFFSET, NEVER_INVALID, [](const Generator& g, double v) { return g.verifyOffset(v); },
        [](const Generator& g) { return g.getOffsetMin(); },
        [](const Generator& g) { return g.getOffsetMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_phase(uint32_t h, double x)
{
    return verify(
        h, 0.0, x, PHASE, NEVER_INVALID, [](const Generator& g, double v) { return g.verifyPhase(v); },
        [](const Generator& g) { return g.getPhaseMin(); },
        [](const Generator& g) { return g.getPhaseMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_symmetry(uint32_t h, double x)
{
    return verify(
        h, 0.5, x, SYMMETRY, NEVER_INVALID, [](const Generator& g, double v) { return g.verifySymmetry(v); },
        [](const Generator& g) { return g.getSymmetryMin(); },
        [](const Generator& g) { return g.getSymmetryMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_offset_ex(uint32_t h, double x, uint32_t type,
                                                                     double amplitude, uint8_t outputInvert)
{
    // The amplitude limits how much offset is possible, so it is checked first. It has to be
    // finite for every type, but its range from 0 to the type's maximum matters only when the type
    // has an amplitude.
    return verifyEx(
        h, 0.0, x, type,
        [&](const Generator& g, int32_t t) {
            return isFinite(amplitude)
                && (!Generator::hasAmplitude(t) || (amplitude >= 0 && amplitude <= g.getAmplitudeMax(t)));
        },
        OFFSET,
        [&](const Generator& g, int32_t t) { return g.verifyOffset(x, t, amplitude, outputInvert != 0); },
        [](const Generator& g, int32_t t) { return g.getOffsetMin(t); },
        [](const Generator& g, int32_t t) { return g.getOffsetMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_phase_ex(uint32_t h, double x, uint32_t type)
{
    // Phase depends on nothing but the type, so no extra check is needed. The value itself is
    // captured for the verify.
    return verifyEx(
        h, 0.0, x, type, NO_CHECK, PHASE, [&](const Generator& g, int32_t t) { return g.verifyPhase(x, t); },
        [](const Generator& g, int32_t t) { return g.getPhaseMin(t); },
        [](const Generator& g, int32_t t) { return g.getPhaseMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_symmetry_ex(uint32_t h, double x, uint32_t type)
{
    return verifyEx(
        h, 0.5, x, type, NO_CHECK, SYMMETRY,
        [&](const Generator& g, int32_t t) { return g.verifySymmetry(x, t); },
        [](const Generator& g, int32_t t) { return g.getSymmetryMin(t); },
        [](const Generator& g, int32_t t) { return g.getSymmetryMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_offset(uint32_t h, double x)
{
    return setValue(
        h, 0.0, x, OFFSET, NEVER_INVALID, [](Generator& g, double v) { g.setOffset(v); },
        [](const Generator& g) { return g.getOffset(); }, [](const Generator& g) { return g.getOffsetMin(); },
        [](const Generator& g) { return g.getOffsetMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_phase(uint32_t h, double x)
{
    return setValue(
        h, 0.0, x, PHASE, NEVER_INVALID, [](Generator& g, double v) { g.setPhase(v); },
        [](const Generator& g) { return g.getPhase(); }, [](const Generator& g) { return g.getPhaseMin(); },
        [](const Generator& g) { return g.getPhaseMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_symmetry(uint32_t h, double x)
{
    // An out-of-range symmetry is not refused up front: the setter receives it, and the stored
    // value is compared with the request afterwards.
    return setValue(
        h, 0.5, x, SYMMETRY, NEVER_INVALID, [](Generator& g, double v) { g.setSymmetry(v); },
        [](const Generator& g) { return g.getSymmetry(); },
        [](const Generator& g) { return g.getSymmetryMin(); },
        [](const Generator& g) { return g.getSymmetryMax(); });
}

// =============================================================================================
// Pulse width

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_width(uint32_t h)
{
    return has(h, WIDTH);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_width_ex(uint32_t h, uint32_t type)
{
    return hasEx(h, type, WIDTH);
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_width_min_max_ex(uint32_t h, uint32_t type,
                                                                       double frequency, double* min,
                                                                       double* max)
{
    // The width limits depend on the frequency, so the lambdas capture it. As the check precedes
    // the gate, a frequency of 0 gives INVALID_VALUE even for a type without a pulse width.
    minMaxEx(
        h, type, min, max, [&](const Generator& g, int32_t t) { return frequencyValid(g, frequency, t); },
        WIDTH, [&](const Generator& g, int32_t t) { return g.getWidthMin(t, frequency); },
        [&](const Generator& g, int32_t t) { return g.getWidthMax(t, frequency); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_width_min(uint32_t h)
{
    return getValue(h, 0.0, WIDTH, [](const Generator& g) { return g.getWidthMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_width_max(uint32_t h)
{
    return getValue(h, 0.0, WIDTH, [](const Generator& g) { return g.getWidthMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_width(uint32_t h)
{
    return getValue(h, 0.0, WIDTH, [](const Generator& g) { return g.getWidth(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_width(uint32_t h, double x)
{
    // The closing true is valueFirst: a negative or non-finite width is reported as INVALID_VALUE
    // even when the current type has no width. set_width uses setValue and reports NOT_SUPPORTED
    // in that case.
    return verify(
        h, 0.0, x, WIDTH, NEGATIVE, [](const Generator& g, double v) { return g.verifyWidth(v); },
        [](const Generator& g) { return g.getWidthMin(); },
        [](const Generator& g) { return g.getWidthMax(); }, true);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_width_ex(uint32_t h, double x, uint32_t type,
                                                                    double frequency)
{
    // The width must not be negative and the frequency must be valid for the type. The same
    // frequency then feeds the verify and both limits, so result and status refer to one set of
    // arguments.
    return verifyEx(
        h, 0.0, x, type,
        [&](const Generator& g, int32_t t) { return x >= 0 && frequencyValid(g, frequency, t); }, WIDTH,
        [&](const Generator& g, int32_t t) { return g.verifyWidth(x, t, frequency); },
        [&](const Generator& g, int32_t t) { return g.getWidthMin(t, frequency); },
        [&](const Generator& g, int32_t t) { return g.getWidthMax(t, frequency); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_width(uint32_t h, double x)
{
    // A width of zero is let through to the setter; if something else ends up stored, the value
    // rule reports it against the limits after the change.
    return setValue(
        h, 0.0, x, WIDTH, NEGATIVE, [](Generator& g, double v) { g.setWidth(v); },
        [](const Generator& g) { return g.getWidth(); }, [](const Generator& g) { return g.getWidthMin(); },
        [](const Generator& g) { return g.getWidthMax(); });
}

// =============================================================================================
// Edge times

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_edge_time(uint32_t h)
{
    return has(h, EDGE);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_edge_time_ex(uint32_t h, uint32_t type)
{
    // The edge gate is asked of the instance, so the answer for one type can differ between
    // generators.
    return hasEx(h, type, EDGE);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_leading_edge_time_min(uint32_t h)
{
    return getValue(h, 0.0, EDGE, [](const Generator& g) { return g.getLeadingEdgeTimeMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_leading_edge_time_max(uint32_t h)
{
    return getValue(h, 0.0, EDGE, [](const Generator& g) { return g.getLeadingEdgeTimeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_leading_edge_time(uint32_t h)
{
    return getValue(h, 0.0, EDGE, [](const Generator& g) { return g.getLeadingEdgeTime(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_trailing_edge_time_min(uint32_t h)
{
    return getValue(h, 0.0, EDGE, [](const Generator& g) { return g.getTrailingEdgeTimeMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_trailing_edge_time_max(uint32_t h)
{
    return getValue(h, 0.0, EDGE, [](const Generator& g) { return g.getTrailingEdgeTimeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_trailing_edge_time(uint32_t h)
{
    return getValue(h, 0.0, EDGE, [](const Generator& g) { return g.getTrailingEdgeTime(); });
}

namespace {

// Leading and trailing edge exports differ only in which edge is which.
struct LeadingEdge {
    // The struct is a compile-time choice for the templates below and holds no state. For this
    // edge, other is the trailing edge time.
    static double min(const Generator& g, int32_t t, double f, double s, double w, double other)
    {
        return g.getLeadingEdgeTimeMin(t, f, s, w, other);
    }
    static double max(const Generator& g, int32_t t, double f, double s, double w, double other)
    {
        return g.getLeadingEdgeTimeMax(t, f, s, w, other);
    }
    static double verify(const Generator& g, double x, int32_t t, double f, double s, double w, double other)
    {
        return g.verifyLeadingEdgeTime(x, t, f, s, w, other);
    }
    // Upper limit for the other argument: the longest trailing edge possible when the leading edge
    // is 0. It bounds the input before the real limits are computed with it.
    static double otherMax(const Generator& g, int32_t t, double f, double s, double w)
    {
        return g.getTrailingEdgeTimeMax(t, f, s, w, 0.0);
    }
};

// Mirror image of LeadingEdge: other is now the leading edge time, and the same argument order is
// kept so that the templates need not know which edge they serve.
struct TrailingEdge {
    static double min(const Generator& g, int32_t t, double f, double s, double w, double other)
    {
        return g.getTrailingEdgeTimeMin(t, f, s, w, other);
    }
    static double max(const Generator& g, int32_t t, double f, double s, double w, double other)
    {
        return g.getTrailingEdgeTimeMax(t, f, s, w, other);
    }
    static double verify(const Generator& g, double x, int32_t t, double f, double s, double w, double other)
    {
        return g.verifyTrailingEdgeTime(x, t, f, s, w, other);
    }
    // Here the bound is the longest leading edge with a trailing edge of 0.
    static double otherMax(const Generator& g, int32_t t, double f, double s, double w)
    {
        return g.getLeadingEdgeTimeMax(t, f, s, w, 0.0);
    }
};

// Binds the four explicit arguments to the minMaxEx pattern for either edge. Invalid arguments win
// over the gate, and the null rules for min and max are those of minMaxEx.
template <class Edge>
void edgeMinMaxEx(uint32_t h, uint32_t type, double f, double s, double w, double other, double* min,
                  double* max)
{
    minMaxEx(
        h, type, min, max,
        [&](const Generator& g, int32_t t) {
            // edgeArgumentsValid calls its limit with generator and type only, so frequency,
            // symmetry and width are supplied by capture. It does so after those have been
            // checked.
            return edgeArgumentsValid(g, t, f, s, w, other, [&](const Generator& gg, int32_t tt) {
                return Edge::otherMax(gg, tt, f, s, w);
            });
        },
        EDGE, [&](const Generator& g, int32_t t) { return Edge::min(g, t, f, s, w, other); },
        [&](const Generator& g, int32_t t) { return Edge::max(g, t, f, s, w, other); });
}

// Counterpart of edgeMinMaxEx for a verify. Limits and verify use identical arguments, which keeps
// the status consistent with the returned time.
template <class Edge>
double edgeVerifyEx(uint32_t h, double x, uint32_t type, double f, double s, double w, double other)
{
    return verifyEx(
        h, 0.0, x, type,
        [&](const Generator& g, int32_t t) {
            // x is the edge being verified and only has to be non-negative here; its upper limit
            // is left to the verify. The other edge is an input and must lie within its bound
            // already.
            return x >= 0 && edgeArgumentsValid(g, t, f, s, w, other, [&](const Generator& gg, int32_t tt) {
                       return Edge::otherMax(gg, tt, f, s, w);
                   });
        },
        EDGE, [&](const Generator& g, int32_t t) { return Edge::verify(g, x, t, f, s, w, other); },
        [&](const Generator& g, int32_t t) { return Edge::min(g, t, f, s, w, other); },
        [&](const Generator& g, int32_t t) { return Edge::max(g, t, f, s, w, other); });
}

} // namespace

extern "C" MORVAK_HW_API void
morvak_hw_generator_get_leading_edge_time_min_max_ex(uint32_t h, uint32_t type, double frequency,
                                                     double symmetry, double width, double trailingEdgeTime,
                                                     double* min, double* max)
{
    // The other-edge argument changes meaning with the template argument: the trailing time goes
    // with LeadingEdge. Both are plain doubles, so the compiler would not notice a swap.
    edgeMinMaxEx<LeadingEdge>(h, type, frequency, symmetry, width, trailingEdgeTime, min, max);
}

extern "C" MORVAK_HW_API void
morvak_hw_generator_get_trailing_edge_time_min_max_ex(uint32_t h, uint32_t type, double frequency,
                                                      double symmetry, double width, double leadingEdgeTime,
                                                      double* min, double* max)
{
    edgeMinMaxEx<TrailingEdge>(h, type, frequency, symmetry, width, leadingEdgeTime, min, max);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_leading_edge_time(uint32_t h, double x)
{
    // As with the pulse width, the final true lets a bad value take precedence over an unsupported
    // type.
    return verify(
        h, 0.0, x, EDGE, NEGATIVE, [](const Generator& g, double v) { return g.verifyLeadingEdgeTime(v); },
        [](const Generator& g) { return g.getLeadingEdgeTimeMin(); },
        [](const Generator& g) { return g.getLeadingEdgeTimeMax(); }, true);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_trailing_edge_time(uint32_t h, double x)
{
    return verify(
        h, 0.0, x, EDGE, NEGATIVE, [](const Generator& g, double v) { return g.verifyTrailingEdgeTime(v); },
        [](const Generator& g) { return g.getTrailingEdgeTimeMin(); },
        [](const Generator& g) { return g.getTrailingEdgeTimeMax(); }, true);
}

extern "C" MORVAK_HW_API double
morvak_hw_generator_verify_leading_edge_time_ex(uint32_t h, double x, uint32_t type, double frequency,
                                                double symmetry, double width, double trailingEdgeTime)
{
    return edgeVerifyEx<LeadingEdge>(h, x, type, frequency, symmetry, width, trailingEdgeTime);
}

extern "C" MORVAK_HW_API double
morvak_hw_generator_verify_trailing_edge_time_ex(uint32_t h, double x, uint32_t type, double frequency,
                                                 double symmetry, double width, double leadingEdgeTime)
{
    return edgeVerifyEx<TrailingEdge>(h, x, type, frequency, symmetry, width, leadingEdgeTime);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_leading_edge_time(uint32_t h, double x)
{
    // Reads back the edge that was set. The limits for the status are taken afterwards and so
    // reflect the settings in force after the change.
    return setValue(
        h, 0.0, x, EDGE, NEGATIVE, [](Generator& g, double v) { g.setLeadingEdgeTime(v); },
        [](const Generator& g) { return g.getLeadingEdgeTime(); },
        [](const Generator& g) { return g.getLeadingEdgeTimeMin(); },
        [](const Generator& g) { return g.getLeadingEdgeTimeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_trailing_edge_time(uint32_t h, double x)
{
    return setValue(
        h, 0.0, x, EDGE, NEGATIVE, [](Generator& g, double v) { g.setTrailingEdgeTime(v); },
        [](const Generator& g) { return g.getTrailingEdgeTime(); },
        [](const Generator& g) { return g.getTrailingEdgeTimeMin(); },
        [](const Generator& g) { return g.getTrailingEdgeTimeMax(); });
}

// =============================================================================================
// Signal type, modes, output and state

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_signal_types(uint32_t h)
{
    return withGenerator(h, uint32_t(0), [](Generator& g) { return g.getSignalTypes(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_signal_type(uint32_t h)
{
    return withGenerator(h, uint32_t(0),
                         [](Generator& g) { return indexToMask<uint32_t>(g.getSignalType()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_set_signal_type(uint32_t h, uint32_t type)
{
    return withGenerator(h, uint32_t(0), [&](Generator& g) {
        int32_t t;
        // The three outcomes exclude each other, with a bad mask reported before missing control.
        // None returns early, so the host receives the type in force in each case.
        if (!typeMaskValid(g, type, t))
            setStatus(Status::INVALID_VALUE);
        else if (!g.isControllable())
            setStatus(Status::NOT_CONTROLLABLE);
        else
            g.setSignalType(t);
        return indexToMask<uint32_t>(g.getSignalType());
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_modes(uint32_t h)
{
    return withGenerator(h, uint64_t(0), [](Generator& g) { return g.getModes(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_modes_ex(uint32_t h, uint32_t type,
                                                                   uint32_t frequencyMode)
{
    return withGenerator(h, uint64_t(0), [&](Generator& g) {
        // NONE is what getModes receives for a type without frequency modes; the host's frequency
        // mode is then ignored.
        int32_t t, fm = GeneratorSettings::FREQUENCY_MODE_NONE;
        if (!typeMaskValid(g, type, t))
            return fail(Status::INVALID_VALUE, uint64_t(0));
        const uint32_t modes = g.getFrequencyModes(t);
        // Where the type does have frequency modes, the mask must be a single bit among them. A
        // successful test has also set fm for the call below.
        if (modes != 0 && !(frequencyModeMaskValid(frequencyMode, fm) && (modes & frequencyMode)))
            return fail(Status::INVALID_VALUE, uint64_t(0));
        return g.getModes(t, fm);
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_modes_native(uint32_t h)
{
    // This is the set burstMinMaxEx accepts modes from, so a host can use it to find valid masks
    // for the explicit burst count limits.
    return withGenerator(h, uint64_t(0), [](Generator& g) { return g.getModesNative(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_mode(uint32_t h)
{
    return withGenerator(h, uint64_t(0), [](Generator& g) { return indexToMask<uint64_t>(g.getMode()); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_set_mode(uint32_t h, uint64_t mode)
{
    return withGenerator(h, uint64_t(0), [&](Generator& g) {
        int32_t m;
        // Only the form of the mask is judged here. A well-formed mode that the generator does not
        // take is found after the attempt, by reading back.
        if (!modeMaskValid(mode, m))
            setStatus(Status::INVALID_VALUE);
        else if (g.getModes() == 0)
            setStatus(Status::NOT_SUPPORTED);
        else {
            g.setMode(m);
            // A mode that did not take is reported as INVALID_VALUE, and the return below shows
            // the mode that is still active.
            if (g.getMode() != m)
                setStatus(Status::INVALID_VALUE);
        }
        return indexToMask<uint64_t>(g.getMode());
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_is_controllable(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) { return g.isControllable(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_is_running(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) { return g.isRunning(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_status(uint32_t h)
{
    return withGenerator(h, uint32_t(0), [](Generator& g) {
        const uint32_t status = g.getStatus();
        // The status value is returned unchanged in every case; the call status merely adds that
        // there is none or that the instrument is not controllable.
        if (status == 0)
            setStatus(Status::NOT_SUPPORTED);
        else if (status == 4 && !g.isControllable())
            setStatus(Status::NOT_CONTROLLABLE);
        return status;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_start(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) {
        if (g.start())
            return true;
        // The reasons are tried from general to specific after a failed start. A missing trigger
        // input is named only when the current mode needs one and none is enabled; whatever
        // remains is UNSUCCESSFUL.
        if (!g.isControllable())
            setStatus(Status::NOT_CONTROLLABLE);
        else if ((indexToMask<uint64_t>(g.getMode()) & GeneratorModeMask::NEEDS_TRIGGER_INPUT)
                 && !g.hasEnabledTriggerInput())
            setStatus(Status::NO_TRIGGER_ENABLED);
        else
            setStatus(Status::UNSUCCESSFUL);
        return false;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_stop(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) {
        if (g.stop())
            return true;
        // There is no trigger case as in start: a failed stop is put down to missing control or
        // reported as UNSUCCESSFUL.
        setStatus(g.isControllable() ? Status::UNSUCCESSFUL : Status::NOT_CONTROLLABLE);
        return false;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_get_output_enable(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) { return g.getOutputEnable(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_set_output_enable(uint32_t h, uint8_t value)
{
    // The flag arrives as a byte, so any non-zero value means true. Converting it first makes the
    // comparisons with the generator's bool reliable.
    const bool on = value != 0;
    return withGenerator(h, false, [&](Generator& g) {
        // An unchanged flag skips the setter and can raise no error. After a real change the flag
        // is read back for flagStatus.
        if (g.getOutputEnable() != on) {
            g.setOutputEnable(on);
            flagStatus(g, g.getOutputEnable() != on);
        }
        return g.getOutputEnable();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_output_invert(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) { return g.hasOutputInvert(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_get_output_invert(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) {
        if (!g.hasOutputInvert())
            return fail(Status::NOT_SUPPORTED, false);
        return g.getOutputInvert();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_set_output_invert(uint32_t h, uint8_t value)
{
    const bool on = value != 0;
    return withGenerator(h, false, [&](Generator& g) {
        // Without an invertible output the request fails before any comparison, so even asking for
        // false gives NOT_SUPPORTED.
        if (!g.hasOutputInvert())
            return fail(Status::NOT_SUPPORTED, false);
        if (g.getOutputInvert() != on) {
            g.setOutputInvert(on);
            flagStatus(g, g.getOutputInvert() != on);
        }
        return g.getOutputInvert();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_is_burst_active(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) {
        // Uses the burst count gate for the current mode, so outside such modes the false comes
        // with NOT_SUPPORTED. Inside them, false simply means that no burst is active.
        if (!BURST_COUNT(g))
            return fail(Status::NOT_SUPPORTED, false);
        return g.isBurstActive();
    });
}

// =============================================================================================
// Output facts

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_connector_type(uint32_t h)
{
    return withGenerator(h, uint32_t(0), [](Generator& g) {
        const auto mask = uint32_t(connectorTypeToMask(g.getConnectorType()));
        // An empty mask means that there is no connector type to report; it is returned as the
        // failure value itself.
        return mask == 0 ? fail(Status::NOT_SUPPORTED, mask) : mask;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_is_differential(uint32_t h)
{
    return withGenerator(h, false, [](Generator& g) { return g.isDifferential(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_impedance(uint32_t h)
{
    return withGenerator(h, 0.0, [](Generator& g) {
        const double impedance = g.getImpedance();
        // An impedance that is not above zero counts as absent. The value is still returned, with
        // NOT_SUPPORTED beside it.
        return impedance > 0 ? impedance : fail(Status::NOT_SUPPORTED, impedance);
    });
}

extern "C" MORVAK_HW_API uint8_t morvak_hw_generator_get_resolution(uint32_t h)
{
    return withGenerator(h, uint8_t(0), [](Generator& g) {
        const uint8_t resolution = g.getResolution();
        return resolution == 0 ? fail(Status::NOT_SUPPORTED, resolution) : resolution;
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_output_value_min(uint32_t h)
{
    return withGenerator(h, 0.0, [](Generator& g) { return g.getOutputValueMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_output_value_max(uint32_t h)
{
    return withGenerator(h, 0.0, [](Generator& g) { return g.getOutputValueMax(); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_output_value_min_max(uint32_t h, double* min,
                                                                           double* max)
{
    withGenerator(h, [&](Generator& g) {
        // Each pointer may be null. There is no gate, because these limits are asked of the output
        // without regard to the signal type.
        if (min)
            *min = g.getOutputValueMin();
        if (max)
            *max = g.getOutputValueMax();
    });
}

// =============================================================================================
// Burst counts

extern "C" MORVAK_HW_API void morvak_hw_generator_get_burst_count_min_max_ex(uint32_t h, uint64_t mode,
                                                                             uint64_t* min, uint64_t* max)
{
    // All three lambdas use the mode from the argument, so the limits can be read for a native
    // mode that is not the current one.
    burstMinMaxEx(
        h, mode, min, max, [](const Generator& g, int32_t m) { return g.hasBurstCount(m); },
        [](const Generator& g, int32_t m) { return g.getBurstCountMin(m); },
        [](const Generator& g, int32_t m) { return g.getBurstCountMax(m); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_count(uint32_t h)
{
    return burstGet(h, BURST_COUNT, [](const Generator& g) { return g.getBurstCount(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_count_max(uint32_t h)
{
    return burstGet(h, BURST_COUNT, [](const Generator& g) { return g.getBurstCountMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_count_min(uint32_t h)
{
    return burstGet(h, BURST_COUNT, [](const Generator& g) { return g.getBurstCountMin(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_set_burst_count(uint32_t h, uint64_t n)
{
    // A count above the maximum is passed to the setter as it is; the count read back is returned,
    // with a status derived from it, the request and the limits.
    return burstSet(
        h, n, BURST_COUNT, [](Generator& g, uint64_t v) { g.setBurstCount(v); },
        [](const Generator& g) { return g.getBurstCount(); },
        [](const Generator& g) { return g.getBurstCountMin(); },
        [](const Generator& g) { return g.getBurstCountMax(); });
}

extern "C" MORVAK_HW_API void
morvak_hw_generator_get_burst_sample_count_min_max_ex(uint32_t h, uint64_t mode, uint64_t* min, uint64_t* max)
{
    burstMinMaxEx(
        h, mode, min, max, [](const Generator& g, int32_t m) { return g.hasBurstSampleCount(m); },
        [](const Generator& g, int32_t m) { return g.getBurstSampleCountMin(m); },
        [](const Generator& g, int32_t m) { return g.getBurstSampleCountMax(m); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_sample_count(uint32_t h)
{
    // The sample count has its own gate, so a mode can offer it without offering the plain burst
    // count, or the other way round.
    return burstGet(h, BURST_SAMPLE_COUNT, [](const Generator& g) { return g.getBurstSampleCount(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_sample_count_max(uint32_t h)
{
    return burstGet(h, BURST_SAMPLE_COUNT, [](const Generator& g) { return g.getBurstSampleCountMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_sample_count_min(uint32_t h)
{
    return burstGet(h, BURST_SAMPLE_COUNT, [](const Generator& g) { return g.getBurstSampleCountMin(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_set_burst_sample_count(uint32_t h, uint64_t n)
{
    return burstSet(
        h, n, BURST_SAMPLE_COUNT, [](Generator& g, uint64_t v) { g.setBurstSampleCount(v); },
        [](const Generator& g) { return g.getBurstSampleCount(); },
        [](const Generator& g) { return g.getBurstSampleCountMin(); },
        [](const Generator& g) { return g.getBurstSampleCountMax(); });
}

extern "C" MORVAK_HW_API void
morvak_hw_generator_get_burst_segment_count_min_max_ex(uint32_t h, uint64_t mode, uint32_t type,
                                                       uint32_t frequencyMode, double frequency,
                                                       uint64_t dataLength, uint64_t* min, uint64_t* max)
{
    withGenerator(h, [&](Generator& g) {
        // A fresh object for each call, so the defaults for unused arguments hold and nothing
        // carries over from an earlier check.
        SegmentArguments a;
        if (!a.check(g, mode, type, frequencyMode, frequency, dataLength))
            return setStatus(Status::INVALID_VALUE);
        if (!a.exists(g))
            return setStatus(Status::NOT_SUPPORTED);
        // The lower limit of a segment count is fixed at 1, in line with 0 being refused by the
        // verify and set exports.
        if (min)
            *min = 1;
        // The upper limit is found by verifying the largest possible request and taking what comes
        // back. It therefore follows the given type, frequency and data length.
        if (max)
            *max = a.verify(g, UINT64_MAX);
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_segment_count(uint32_t h)
{
    return burstGet(h, BURST_SEGMENT_COUNT, [](const Generator& g) { return g.getBurstSegmentCount(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_segment_count_max(uint32_t h)
{
    return burstGet(h, BURST_SEGMENT_COUNT, [](const Generator& g) { return g.getBurstSegmentCountMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_segment_count_min(uint32_t h)
{
    return burstGet(h, BURST_SEGMENT_COUNT, [](const Generator& g) { return g.getBurstSegmentCountMin(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_verify_burst_segment_count(uint32_t h, uint64_t n)
{
    return withGenerator(h, uint64_t(0), [&](Generator& g) {
        // The value is judged before the gate here, while burstSet does it the other way round: a
        // count of 0 without segment support is INVALID_VALUE here and NOT_SUPPORTED there.
        if (n == 0)
            return fail(Status::INVALID_VALUE, uint64_t(0));
        if (!g.hasBurstSegmentCount())
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        const uint64_t result = g.verifyBurstSegmentCount(n);
        setCountStatus(result, n, 1, g.getBurstSegmentCountMax());
        return result;
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_verify_burst_segment_count_ex(
    uint32_t h, uint64_t n, uint64_t mode, uint32_t type, uint32_t frequencyMode, double frequency,
    uint64_t dataLength)
{
    return withGenerator(h, uint64_t(0), [&](Generator& g) {
        SegmentArguments a;
        // The test for 0 comes first and skips check altogether; both failures give the same
        // status, so the order is not visible to the host.
        if (n == 0 || !a.check(g, mode, type, frequencyMode, frequency, dataLength))
            return fail(Status::INVALID_VALUE, uint64_t(0));
        if (!a.exists(g))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        const uint64_t result = a.verify(g, n);
        // The second verify supplies the maximum for the same arguments, so the status can be
        // judged against the limit that applied to n.
        setCountStatus(result, n, 1, a.verify(g, UINT64_MAX));
        return result;
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_set_burst_segment_count(uint32_t h, uint64_t n)
{
    // Gate, zero check and read-back come from burstSet; unlike the explicit forms, everything
    // refers to the generator's current settings.
    return burstSet(
        h, n, BURST_SEGMENT_COUNT, [](Generator& g, uint64_t v) { g.setBurstSegmentCount(v); },
        [](const Generator& g) { return g.getBurstSegmentCount(); },
        [](const Generator& g) { return g.getBurstSegmentCountMin(); },
        [](const Generator& g) { return g.getBurstSegmentCountMax(); });
}

// =============================================================================================
// Arbitrary waveform data

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_data(uint32_t h)
{
    // A true answer is what the plain upload and length exports require of the current type; the
    // _ex forms need it of the type they are given.
    return has(h, DATA);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_data_ex(uint32_t h, uint32_t type)
{
    return hasEx(h, type, DATA);
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_data_raw_type(uint32_t h)
{
    return withGenerator(h, uint32_t(0), [](Generator& g) {
        const auto mask = uint32_t(dataRawTypeToMask(g.getDataRawType()));
        // A raw type without a mask bit is reported as NOT_SUPPORTED, in the same way as the
        // connector type.
        return mask == 0 ? fail(Status::NOT_SUPPORTED, mask) : mask;
    });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_data_raw_value_range(uint32_t h, uint64_t* min,
                                                                           uint64_t* zero, uint64_t* max)
{
    withGenerator(h, [&](Generator& g) {
        // The three pointers are independent and each may be null. No gate is applied, so the
        // range can be read with any signal type set.
        if (min)
            *min = g.getDataRawValueMin();
        if (zero)
            *zero = g.getDataRawValueZero();
        if (max)
            *max = g.getDataRawValueMax();
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_raw_value_min(uint32_t h)
{
    return withGenerator(h, uint64_t(0), [](Generator& g) { return g.getDataRawValueMin(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_raw_value_zero(uint32_t h)
{
    return withGenerator(h, uint64_t(0), [](Generator& g) { return g.getDataRawValueZero(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_raw_value_max(uint32_t h)
{
    return withGenerator(h, uint64_t(0), [](Generator& g) { return g.getDataRawValueMax(); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_data_length_min_max_ex(uint32_t h, uint32_t type,
                                                                             uint64_t* min, uint64_t* max)
{
    // Here the pattern's value type is deduced as uint64_t from the pointers; the double settings
    // go through the same template.
    minMaxEx(
        h, type, min, max, NO_CHECK, DATA,
        [](const Generator& g, int32_t t) { return g.getDataLengthMin(t); },
        [](const Generator& g, int32_t t) { return g.getDataLengthMax(t); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_length_min(uint32_t h)
{
    // The explicit uint64_t(0) makes the pattern return 64 bits, so a long waveform limit is not
    // cut down to int.
    return getValue(h, uint64_t(0), DATA, [](const Generator& g) { return g.getDataLengthMin(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_length_max(uint32_t h)
{
    return getValue(h, uint64_t(0), DATA, [](const Generator& g) { return g.getDataLengthMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_length(uint32_t h)
{
    return getValue(h, uint64_t(0), DATA, [](const Generator& g) { return g.getDataLength(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_verify_data_length(uint32_t h, uint64_t n)
{
    return withGenerator(h, uint64_t(0), [&](Generator& g) {
        // A length of 0 is refused before the gate is asked, although set_data accepts a count of
        // 0 together with a null pointer.
        if (n == 0)
            return fail(Status::INVALID_VALUE, uint64_t(0));
        if (!Generator::hasData(g.getSignalType()))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        const uint64_t result = g.verifyDataLength(n);
        setCountStatus(result, n, g.getDataLengthMin(), g.getDataLengthMax());
        return result;
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_verify_data_length_ex(uint32_t h, uint64_t n,
                                                                            uint32_t type)
{
    return withGenerator(h, uint64_t(0), [&](Generator& g) {
        int32_t t;
        // Type and length share INVALID_VALUE, and both come before the question whether the type
        // has data at all.
        if (!typeMaskValid(g, type, t) || n == 0)
            return fail(Status::INVALID_VALUE, uint64_t(0));
        if (!Generator::hasData(t))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        const uint64_t result = g.verifyDataLength(n, t);
        // The limits are those of the given type, matching the verify above. The forms without an
        // argument would describe the current type instead.
        setCountStatus(result, n, g.getDataLengthMin(t), g.getDataLengthMax(t));
        return result;
    });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_set_data(uint32_t h, const float* data, uint64_t count)
{
    // The null mask selects the current type, which setDataCommon hands back to the lambda as t.
    // data and count are captured, so the pair that was checked is the pair that is uploaded.
    setDataCommon(h, data, count, nullptr,
                  [&](Generator& g, int32_t t) { return g.setData(data, count, t); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_set_data_ex(uint32_t h, const float* data, uint64_t count,
                                                              uint32_t type)
{
    // The address of the parameter is enough, because setDataCommon reads the mask during the call
    // and does not keep the pointer.
    setDataCommon(h, data, count, &type, [&](Generator& g, int32_t t) { return g.setData(data, count, t); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_set_data_raw(uint32_t h, const void* data, uint64_t count)
{
    // Raw samples have no float type for the compiler to check, so the buffer must be in the
    // format given by get_data_raw_type. count is compared with the stored data length, as for
    // float data.
    setDataCommon(h, data, count, nullptr,
                  [&](Generator& g, int32_t t) { return rawResult(g.setDataRaw(data, count, t)); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_set_data_raw_ex(uint32_t h, const void* data,
                                                                  uint64_t count, uint32_t type)
{
    // Same checks and statuses as the float form with a type, except that the outcome is either
    // stored or refused.
    setDataCommon(h, data, count, &type,
                  [&](Generator& g, int32_t t) { return rawResult(g.setDataRaw(data, count, t)); });
}
