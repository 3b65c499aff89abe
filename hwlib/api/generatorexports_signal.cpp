// The generator family of the C interface, the signal's levels and shape: amplitude and its
// ranges, offset, phase and symmetry.
#include "api/generatorexports.h"

#include "libmorvakhw.h"

using namespace Morvak;
using namespace Morvak::GeneratorExports;

// =============================================================================================
// Amplitude

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_amplitude(uint32_t handle)
{
    // Looks at the signal type selected now; the _ex form answers for another type without
    // selecting it.
    return has(handle, AMPLITUDE);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_amplitude_ex(uint32_t handle, uint32_t type)
{
    // A mask that is malformed or names a type the instrument does not offer gives false with
    // INVALID_VALUE, which sets it apart from a plain no.
    return hasEx(handle, type, AMPLITUDE);
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_amplitude_min_max_ex(uint32_t handle, uint32_t type,
                                                                           double* min, double* max)
{
    // The limits are those of the given type. When a check fails, neither pointer is written.
    minMaxEx(
        handle, type, min, max, NO_CHECK, AMPLITUDE,
        [](const Generator& g, int32_t t) { return g.getAmplitudeMin(t); },
        [](const Generator& g, int32_t t) { return g.getAmplitudeMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_amplitude_min(uint32_t handle)
{
    // The 0.0 for a type without amplitude comes with NOT_SUPPORTED, so the status has to be read
    // to tell it from a real value.
    return getValue(handle, 0.0, AMPLITUDE, [](const Generator& g) { return g.getAmplitudeMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_amplitude_max(uint32_t handle)
{
    return getValue(handle, 0.0, AMPLITUDE, [](const Generator& g) { return g.getAmplitudeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_amplitude(uint32_t handle)
{
    return getValue(handle, 0.0, AMPLITUDE, [](const Generator& g) { return g.getAmplitude(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_amplitude(uint32_t handle, double x)
{
    // NEGATIVE lets 0 through. The gate is tested before the value, so -1 on a type without
    // amplitude gives NOT_SUPPORTED, not INVALID_VALUE.
    return verify(
        handle, 0.0, x, AMPLITUDE, NEGATIVE,
        [](const Generator& g, double v) { return g.verifyAmplitude(v); },
        [](const Generator& g) { return g.getAmplitudeMin(); },
        [](const Generator& g) { return g.getAmplitudeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_amplitude_ex(uint32_t handle, double x,
                                                                        uint32_t type, uint32_t rangeIndex,
                                                                        double offset, uint8_t outputInvert)
{
    // This one index value asks for auto ranging instead of a fixed range. The flag goes to the
    // verify along with the index itself.
    const bool autoRanging = rangeIndex == 0xFFFFFFFF;
    return verifyEx(
        handle, 0.0, x, type,
        [&](const Generator& g, int32_t) {
            // verifyEx tests x only for being finite, so the sign is tested here. The offset may
            // lie on either limit; a NaN or infinite one is refused.
            return x >= 0 && isFinite(offset) && offset >= g.getOffsetMin() && offset <= g.getOffsetMax();
        },
        AMPLITUDE,
        [&](const Generator& g, int32_t t) {
            // verifyEx hands over just the generator and the type, so x and the further arguments
            // come in through the capture. Any nonzero outputInvert byte counts as true.
            return g.verifyAmplitude(x, t, autoRanging, rangeIndex, offset, outputInvert != 0);
        },
        [](const Generator& g, int32_t t) { return g.getAmplitudeMin(t); },
        [](const Generator& g, int32_t t) { return g.getAmplitudeMax(t); });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_get_amplitude_auto_ranging(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) {
        // Auto ranging needs at least two ranges to choose from. With one range or none the false
        // means unsupported, and the status says so.
        if (g.getAmplitudeRanges().size() <= 1)
            return fail(Status::NOT_SUPPORTED, false);
        return g.getAmplitudeAutoRanging();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_set_amplitude_auto_ranging(uint32_t handle, uint8_t value)
{
    const bool on = value != 0;
    return withGenerator(handle, false, [&](Generator& g) {
        if (g.getAmplitudeRanges().size() <= 1)
            return fail(Status::NOT_SUPPORTED, false);
        // A request for the state already set skips the setter and its checks, so it succeeds
        // without a status even when the instrument is not controllable.
        if (g.getAmplitudeAutoRanging() != on) {
            g.setAmplitudeAutoRanging(on);
            // Controllability is tested first, so NOT_SUPPORTED is left for a controllable
            // instrument whose flag still differs after the setter.
            if (!g.isControllable())
                setStatus(Status::NOT_CONTROLLABLE);
            else if (g.getAmplitudeAutoRanging() != on)
                setStatus(Status::NOT_SUPPORTED);
        }
        // Returns the flag as it now is, which can differ from the requested one.
        return g.getAmplitudeAutoRanging();
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_amplitude_ranges(uint32_t handle, double* list,
                                                                           uint32_t length)
{
    return withGenerator(handle, uint32_t(0), [&](Generator& g) {
        const auto& ranges = g.getAmplitudeRanges();
        // One range is enough here, unlike for auto ranging; only an empty list is unsupported.
        if (ranges.empty())
            return fail(Status::NOT_SUPPORTED, uint32_t(0));
        return copyListOut(ranges, list, length);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_amplitude_range(uint32_t handle)
{
    return withGenerator(handle, 0.0, [](Generator& g) {
        // Uses the same empty-list test as the list export, so the two agree on whether ranges
        // exist.
        if (g.getAmplitudeRanges().empty())
            return fail(Status::NOT_SUPPORTED, 0.0);
        return g.getAmplitudeRange();
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_amplitude(uint32_t handle, double x)
{
    // A negative or non-finite x leaves the amplitude alone and returns the current one. After a
    // set, the stored amplitude is returned, and a status is set only if it is not nearly equal to
    // x.
    return setValue(
        handle, 0.0, x, AMPLITUDE, NEGATIVE, [](Generator& g, double v) { g.setAmplitude(v); },
        [](const Generator& g) { return g.getAmplitude(); },
        [](const Generator& g) { return g.getAmplitudeMin(); },
        [](const Generator& g) { return g.getAmplitudeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_amplitude_range(uint32_t handle, double x)
{
    return withGenerator(handle, 0.0, [&](Generator& g) {
        const auto& ranges = g.getAmplitudeRanges();
        if (ranges.empty())
            return fail(Status::NOT_SUPPORTED, 0.0);
        // Zero is refused as well as negatives, unlike for the amplitude itself. The range in use
        // is returned.
        if (!isFinite(x) || !(x > 0))
            return fail(Status::INVALID_VALUE, g.getAmplitudeRange());
        // Tested before the setter, where setValue tests it afterwards: an instrument that is not
        // controllable is not asked to change at all.
        if (!g.isControllable())
            return fail(Status::NOT_CONTROLLABLE, g.getAmplitudeRange());
        g.setAmplitudeRange(x);
        const double range = g.getAmplitudeRange();
        // back() stands for the largest range, which holds only if the list is in ascending order.
        // With a last range of 12, a request of 20 that ends at 12 is VALUE_CLIPPED, while 5 that
        // ends at 8 is VALUE_MODIFIED.
        if (!nearlyEqual(range, x))
            setStatus(x > ranges.back() ? Status::VALUE_CLIPPED : Status::VALUE_MODIFIED);
        return range;
    });
}

// =============================================================================================
// Offset, phase, symmetry

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_offset(uint32_t handle)
{
    return has(handle, OFFSET);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_phase(uint32_t handle)
{
    // This gate asks the generator object, while those for offset and symmetry are static and
    // depend on the type alone. The answer for phase can thus differ between instruments.
    return has(handle, PHASE);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_symmetry(uint32_t handle)
{
    return has(handle, SYMMETRY);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_offset_ex(uint32_t handle, uint32_t type)
{
    return hasEx(handle, type, OFFSET);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_phase_ex(uint32_t handle, uint32_t type)
{
    // The type must be one the instrument offers before its phase is looked at; otherwise the
    // result is false with INVALID_VALUE.
    return hasEx(handle, type, PHASE);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_symmetry_ex(uint32_t handle, uint32_t type)
{
    return hasEx(handle, type, SYMMETRY);
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_offset_min_max_ex(uint32_t handle, uint32_t type,
                                                                        double* min, double* max)
{
    // A valid type without an offset gives NOT_SUPPORTED, an invalid mask INVALID_VALUE; in both
    // cases min and max keep their old contents.
    minMaxEx(
        handle, type, min, max, NO_CHECK, OFFSET,
        [](const Generator& g, int32_t t) { return g.getOffsetMin(t); },
        [](const Generator& g, int32_t t) { return g.getOffsetMax(t); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_phase_min_max_ex(uint32_t handle, uint32_t type,
                                                                       double* min, double* max)
{
    minMaxEx(
        handle, type, min, max, NO_CHECK, PHASE,
        [](const Generator& g, int32_t t) { return g.getPhaseMin(t); },
        [](const Generator& g, int32_t t) { return g.getPhaseMax(t); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_symmetry_min_max_ex(uint32_t handle, uint32_t type,
                                                                          double* min, double* max)
{
    // Either pointer may be null, and then that limit is not queried.
    minMaxEx(
        handle, type, min, max, NO_CHECK, SYMMETRY,
        [](const Generator& g, int32_t t) { return g.getSymmetryMin(t); },
        [](const Generator& g, int32_t t) { return g.getSymmetryMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_offset_min(uint32_t handle)
{
    // An offset limit can be 0 in its own right, so only the status shows that the type has no
    // offset.
    return getValue(handle, 0.0, OFFSET, [](const Generator& g) { return g.getOffsetMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_offset_max(uint32_t handle)
{
    return getValue(handle, 0.0, OFFSET, [](const Generator& g) { return g.getOffsetMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_offset(uint32_t handle)
{
    return getValue(handle, 0.0, OFFSET, [](const Generator& g) { return g.getOffset(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_phase_min(uint32_t handle)
{
    return getValue(handle, 0.0, PHASE, [](const Generator& g) { return g.getPhaseMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_phase_max(uint32_t handle)
{
    return getValue(handle, 0.0, PHASE, [](const Generator& g) { return g.getPhaseMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_phase(uint32_t handle)
{
    return getValue(handle, 0.0, PHASE, [](const Generator& g) { return g.getPhase(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_symmetry_min(uint32_t handle)
{
    // The symmetry exports that return a number use 0.5 as the failure value where the rest of
    // this family uses 0.0; a change has to be made in all of them.
    return getValue(handle, 0.5, SYMMETRY, [](const Generator& g) { return g.getSymmetryMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_symmetry_max(uint32_t handle)
{
    return getValue(handle, 0.5, SYMMETRY, [](const Generator& g) { return g.getSymmetryMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_symmetry(uint32_t handle)
{
    return getValue(handle, 0.5, SYMMETRY, [](const Generator& g) { return g.getSymmetry(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_offset(uint32_t handle, double x)
{
    // NEVER_INVALID leaves the finite test as the only value check, since an offset may be
    // negative. An offset beyond the limits is not refused: it goes to verifyOffset, and the
    // status is set from the result.
    return verify(
        handle, 0.0, x, OFFSET, NEVER_INVALID, [](const Generator& g, double v) { return g.verifyOffset(v); },
        [](const Generator& g) { return g.getOffsetMin(); },
        [](const Generator& g) { return g.getOffsetMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_phase(uint32_t handle, double x)
{
    // A phase outside the limits is passed on to verifyPhase instead of being rejected here; only
    // NaN and infinity give INVALID_VALUE.
    return verify(
        handle, 0.0, x, PHASE, NEVER_INVALID, [](const Generator& g, double v) { return g.verifyPhase(v); },
        [](const Generator& g) { return g.getPhaseMin(); },
        [](const Generator& g) { return g.getPhaseMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_symmetry(uint32_t handle, double x)
{
    // A NaN gives 0.5 with INVALID_VALUE, the same number as for a type without symmetry, so the
    // two cases differ only in their status.
    return verify(
        handle, 0.5, x, SYMMETRY, NEVER_INVALID,
        [](const Generator& g, double v) { return g.verifySymmetry(v); },
        [](const Generator& g) { return g.getSymmetryMin(); },
        [](const Generator& g) { return g.getSymmetryMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_offset_ex(uint32_t handle, double x, uint32_t type,
                                                                     double amplitude, uint8_t outputInvert)
{
    return verifyEx(
        handle, 0.0, x, type,
        [&](const Generator& g, int32_t t) {
            // The amplitude must be finite for every type, but its range counts only where the
            // type has one. For a type without amplitude, -1 passes; for one with it, the value
            // must lie from 0 to that type's maximum, both included.
            return isFinite(amplitude)
                && (!Generator::hasAmplitude(t) || (amplitude >= 0 && amplitude <= g.getAmplitudeMax(t)));
        },
        OFFSET,
        [&](const Generator& g, int32_t t) { return g.verifyOffset(x, t, amplitude, outputInvert != 0); },
        [](const Generator& g, int32_t t) { return g.getOffsetMin(t); },
        [](const Generator& g, int32_t t) { return g.getOffsetMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_phase_ex(uint32_t handle, double x, uint32_t type)
{
    // The type comes from the caller, so the result and both limits are those of t, not of the
    // selected signal type.
    return verifyEx(
        handle, 0.0, x, type, NO_CHECK, PHASE,
        [&](const Generator& g, int32_t t) { return g.verifyPhase(x, t); },
        [](const Generator& g, int32_t t) { return g.getPhaseMin(t); },
        [](const Generator& g, int32_t t) { return g.getPhaseMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_symmetry_ex(uint32_t handle, double x,
                                                                       uint32_t type)
{
    // The argument checks run before the gate, so an infinite x gives INVALID_VALUE even for a
    // type without symmetry.
    return verifyEx(
        handle, 0.5, x, type, NO_CHECK, SYMMETRY,
        [&](const Generator& g, int32_t t) { return g.verifySymmetry(x, t); },
        [](const Generator& g, int32_t t) { return g.getSymmetryMin(t); },
        [](const Generator& g, int32_t t) { return g.getSymmetryMax(t); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_offset(uint32_t handle, double x)
{
    // The two failures return different numbers: 0.0 when the type has no offset, the current
    // offset when x is not finite.
    return setValue(
        handle, 0.0, x, OFFSET, NEVER_INVALID, [](Generator& g, double v) { g.setOffset(v); },
        [](const Generator& g) { return g.getOffset(); }, [](const Generator& g) { return g.getOffsetMin(); },
        [](const Generator& g) { return g.getOffsetMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_phase(uint32_t handle, double x)
{
    // If the stored phase differs from x on an instrument that is not controllable,
    // NOT_CONTROLLABLE is reported in place of the status the limits would give.
    return setValue(
        handle, 0.0, x, PHASE, NEVER_INVALID, [](Generator& g, double v) { g.setPhase(v); },
        [](const Generator& g) { return g.getPhase(); }, [](const Generator& g) { return g.getPhaseMin(); },
        [](const Generator& g) { return g.getPhaseMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_symmetry(uint32_t handle, double x)
{
    // The limits are read after the setter and only when the stored value differs from x, so a
    // request that was met exactly sets no status.
    return setValue(
        handle, 0.5, x, SYMMETRY, NEVER_INVALID, [](Generator& g, double v) { g.setSymmetry(v); },
        [](const Generator& g) { return g.getSymmetry(); },
        [](const Generator& g) { return g.getSymmetryMin(); },
        [](const Generator& g) { return g.getSymmetryMax(); });
}
