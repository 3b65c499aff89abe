// The generator family of the C interface, burst counts: bursts, burst samples and burst
// segments.
#include "api/generatorexports.h"

#include "libmorvakhw.h"

using namespace Morvak;
using namespace Morvak::GeneratorExports;

namespace {

// ---- burst counts ----

template <class Exists, class Min, class Max>
void burstMinMaxEx(uint32_t handle, uint64_t modeMask, uint64_t* min, uint64_t* max, Exists exists,
                   Min getMin, Max getMax)
{
    // Answers for the mode in the mask, not for the mode the generator is in. On either failure
    // the caller's min and max are left as they were.
    withGenerator(handle, [&](Generator& g) {
        int32_t mode;
        // modeMaskValid comes first because it turns the mask into the index used below. A mask of
        // 0x3 has two bits and fails there; a single bit that the instrument does not list among
        // its native modes fails on the second test.
        if (!modeMaskValid(modeMask, mode) || !(g.getModesNative() & modeMask))
            return setStatus(Status::INVALID_VALUE);
        if (!exists(g, mode))
            return setStatus(Status::NOT_SUPPORTED);
        // Each pointer is optional on its own, so a caller may ask for one limit and pass null for
        // the other.
        if (min)
            *min = getMin(g, mode);
        if (max)
            *max = getMax(g, mode);
    });
}

// Differs from getValue in its gate: exists takes just the generator, since burst settings hang on
// the mode or the instrument and not on the signal type.
template <class Exists, class Get>
uint64_t burstGet(uint32_t handle, Exists exists, Get get)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        if (!exists(g))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        // The lambda has no declared return type, so both returns must have the same one; the cast
        // keeps them at uint64_t.
        return uint64_t(get(g));
    });
}

// Gate, zero check, setter, read back. The return value is what the generator holds afterwards,
// which need not be n.
template <class Exists, class Set, class Get, class Min, class Max>
uint64_t burstSet(uint32_t handle, uint64_t n, Exists exists, Set doSet, Get get, Min getMin, Max getMax)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        if (!exists(g))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        // Zero is refused before the setter runs, so the setting stays and the caller gets the
        // current count back, not 0.
        if (n == 0)
            return fail(Status::INVALID_VALUE, uint64_t(get(g)));
        doSet(g, n);
        // Read back instead of returning n, so that a count the generator adjusted shows in both
        // the result and the status.
        const uint64_t stored = get(g);
        // The limits are read after the change, so they belong to the state that the stored count
        // is in.
        setCountStatus(stored, n, getMin(g), getMax(g));
        return stored;
    });
}

// The arguments of the explicit burst segment forms, checked in order (each INVALID_VALUE).
struct SegmentArguments {
    // check fills these fields, and exists and verify read them, so both may be used only after
    // check has returned true. frequencyMode keeps its default for a type without frequency modes.
    int32_t mode = 0, type = 0, frequencyMode = GeneratorSettings::FREQUENCY_MODE_NONE;
    // Stays 0 when the frequency does not apply to the type, whatever the host passed.
    double frequency = 0;
    // Stays 0 for types other than ARBITRARY.
    uint64_t dataLength = 0;

    // Each test relies on values that earlier ones resolved, so the order matters. A false return
    // can leave some fields already written.
    bool check(const Generator& g, uint64_t modeMask, uint32_t typeMask, uint32_t frequencyModeMask, double f,
               uint64_t length)
    {
        // The type is only range-checked here; the mode test below decides on the combination. The
        // frequency must be finite even for a type that then ignores it, so a NaN always fails.
        if (!modeMaskValid(modeMask, mode) || !typeMaskInRange(typeMask, type) || !isFinite(f))
            return false;
        // Zero means that the type has no frequency modes; the host's frequency mode mask is then
        // ignored.
        const uint32_t modes = g.getFrequencyModes(type);
        // The mask must be a single valid bit and also one the type offers: with modes 0x1, a mask
        // of 0x2 is well formed but still refused.
        if (modes != 0
            && !(frequencyModeMaskValid(frequencyModeMask, frequencyMode) && (modes & frequencyModeMask)))
            return false;
        // Needs frequencyMode from the step above, because the modes on offer are asked for by
        // type and frequency mode together.
        if (!(g.getModes(type, frequencyMode) & modeMask))
            return false;
        // The upper limit is that of the chosen frequency mode, where the shared frequencyValid
        // uses mode 0. Zero is out, the maximum itself is in.
        if (modes != 0 && Generator::hasFrequency(type)) {
            if (!(f > 0 && f <= g.getFrequencyMax(frequencyMode, type)))
                return false;
            frequency = f;
        }
        // Only arbitrary data has a length that counts here: 1 up to the type's maximum. Other
        // types accept any length and drop it.
        if (type == SignalType::ARBITRARY) {
            if (length == 0 || length > g.getDataLengthMax(type))
                return false;
            dataLength = length;
        }
        return true;
    }
    bool exists(const Generator& g) const { return g.hasBurstSegmentCount(mode, type, frequencyMode); }
    // The mode is not passed on; it has its effect in check and exists alone.
    uint64_t verify(const Generator& g, uint64_t n) const
    {
        return g.verifyBurstSegmentCount(n, type, frequencyMode, frequency, dataLength);
    }
};

} // namespace

// =============================================================================================
// Burst counts

extern "C" MORVAK_HW_API void morvak_hw_generator_get_burst_count_min_max_ex(uint32_t handle, uint64_t mode,
                                                                             uint64_t* min, uint64_t* max)
{
    burstMinMaxEx(
        handle, mode, min, max, [](const Generator& g, int32_t m) { return g.hasBurstCount(m); },
        [](const Generator& g, int32_t m) { return g.getBurstCountMin(m); },
        [](const Generator& g, int32_t m) { return g.getBurstCountMax(m); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_count(uint32_t handle)
{
    return burstGet(handle, BURST_COUNT, [](const Generator& g) { return g.getBurstCount(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_count_max(uint32_t handle)
{
    return burstGet(handle, BURST_COUNT, [](const Generator& g) { return g.getBurstCountMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_count_min(uint32_t handle)
{
    return burstGet(handle, BURST_COUNT, [](const Generator& g) { return g.getBurstCountMin(); });
}

// In a mode without a burst count this returns 0 with NOT_SUPPORTED, even when n is 0, as burstSet
// tests the gate first.
extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_set_burst_count(uint32_t handle, uint64_t n)
{
    return burstSet(
        handle, n, BURST_COUNT, [](Generator& g, uint64_t v) { g.setBurstCount(v); },
        [](const Generator& g) { return g.getBurstCount(); },
        [](const Generator& g) { return g.getBurstCountMin(); },
        [](const Generator& g) { return g.getBurstCountMax(); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_burst_sample_count_min_max_ex(uint32_t handle,
                                                                                    uint64_t mode,
                                                                                    uint64_t* min,
                                                                                    uint64_t* max)
{
    burstMinMaxEx(
        handle, mode, min, max, [](const Generator& g, int32_t m) { return g.hasBurstSampleCount(m); },
        [](const Generator& g, int32_t m) { return g.getBurstSampleCountMin(m); },
        [](const Generator& g, int32_t m) { return g.getBurstSampleCountMax(m); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_sample_count(uint32_t handle)
{
    return burstGet(handle, BURST_SAMPLE_COUNT, [](const Generator& g) { return g.getBurstSampleCount(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_sample_count_max(uint32_t handle)
{
    return burstGet(handle, BURST_SAMPLE_COUNT,
                    [](const Generator& g) { return g.getBurstSampleCountMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_sample_count_min(uint32_t handle)
{
    return burstGet(handle, BURST_SAMPLE_COUNT,
                    [](const Generator& g) { return g.getBurstSampleCountMin(); });
}

// Gated by the current mode's burst sample count, which is a separate test from the one for the
// burst count.
extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_set_burst_sample_count(uint32_t handle, uint64_t n)
{
    return burstSet(
        handle, n, BURST_SAMPLE_COUNT, [](Generator& g, uint64_t v) { g.setBurstSampleCount(v); },
        [](const Generator& g) { return g.getBurstSampleCount(); },
        [](const Generator& g) { return g.getBurstSampleCountMin(); },
        [](const Generator& g) { return g.getBurstSampleCountMax(); });
}

extern "C" MORVAK_HW_API void
morvak_hw_generator_get_burst_segment_count_min_max_ex(uint32_t handle, uint64_t mode, uint32_t type,
                                                       uint32_t frequencyMode, double frequency,
                                                       uint64_t dataLength, uint64_t* min, uint64_t* max)
{
    withGenerator(handle, [&](Generator& g) {
        SegmentArguments a;
        if (!a.check(g, mode, type, frequencyMode, frequency, dataLength))
            return setStatus(Status::INVALID_VALUE);
        if (!a.exists(g))
            return setStatus(Status::NOT_SUPPORTED);
        if (min)
            *min = 1;
        // The maximum is not looked up: it is the answer verify gives when asked for the largest
        // uint64_t under the same arguments.
        if (max)
            *max = a.verify(g, UINT64_MAX);
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_segment_count(uint32_t handle)
{
    return burstGet(handle, BURST_SEGMENT_COUNT, [](const Generator& g) { return g.getBurstSegmentCount(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_segment_count_max(uint32_t handle)
{
    return burstGet(handle, BURST_SEGMENT_COUNT,
                    [](const Generator& g) { return g.getBurstSegmentCountMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_segment_count_min(uint32_t handle)
{
    return burstGet(handle, BURST_SEGMENT_COUNT,
                    [](const Generator& g) { return g.getBurstSegmentCountMin(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_verify_burst_segment_count(uint32_t handle, uint64_t n)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        // Zero is tested before support, the reverse of burstSet, so n == 0 gives INVALID_VALUE
        // even on an instrument without burst segments.
        if (n == 0)
            return fail(Status::INVALID_VALUE, uint64_t(0));
        if (!g.hasBurstSegmentCount())
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        // Works out the count for the current settings and hands it back without calling a setter.
        const uint64_t result = g.verifyBurstSegmentCount(n);
        setCountStatus(result, n, 1, g.getBurstSegmentCountMax());
        return result;
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_verify_burst_segment_count_ex(
    uint32_t handle, uint64_t n, uint64_t mode, uint32_t type, uint32_t frequencyMode, double frequency,
    uint64_t dataLength)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        SegmentArguments a;
        if (n == 0 || !a.check(g, mode, type, frequencyMode, frequency, dataLength))
            return fail(Status::INVALID_VALUE, uint64_t(0));
        if (!a.exists(g))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        const uint64_t result = a.verify(g, n);
        // The second verify supplies the upper limit for these arguments. If the limit were 1000
        // and n 5000, with verify clamping, both calls would give 1000 and the status would be
        // judged against that maximum.
        setCountStatus(result, n, 1, a.verify(g, UINT64_MAX));
        return result;
    });
}

// The lower limit comes from the generator here, while the two verify forms use a fixed 1.
extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_set_burst_segment_count(uint32_t handle, uint64_t n)
{
    return burstSet(
        handle, n, BURST_SEGMENT_COUNT, [](Generator& g, uint64_t v) { g.setBurstSegmentCount(v); },
        [](const Generator& g) { return g.getBurstSegmentCount(); },
        [](const Generator& g) { return g.getBurstSegmentCountMin(); },
        [](const Generator& g) { return g.getBurstSegmentCountMax(); });
}
