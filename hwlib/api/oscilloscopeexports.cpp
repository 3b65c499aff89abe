// The oscilloscope family of the C interface, settings part: measure mode, resolution, clocks,
// record length, sample rate and segments.
#include "api/oscilloscopeexports.h"

#include "libmorvakhw.h"

#include <algorithm>

using namespace Morvak;
using namespace Morvak::OscilloscopeExports;

namespace {

// A clock frequency setter over its list: the status by the value rule with the list's ends
// as limits. A list without entries has nothing to select.
template <class Set, class Get>
double setClockFrequency(double hz, const std::vector<double>& list, Set&& set, Get&& get)
{
    // Refusals return the frequency now in force, so the caller learns what the instrument keeps
    // using.
    if (!isPositive(hz))
        return fail(Status::INVALID_VALUE, get());
    // Must stay ahead of the status call below, since front() and back() of an empty vector are
    // undefined.
    if (list.empty())
        return fail(Status::NOT_SUPPORTED, get());
    set(hz);
    // Read back because the instrument may settle on another frequency than the one asked for. The
    // limits assume a list sorted from low to high: with 10 and 16 MHz listed, a request for 20
    // MHz that stores 16 MHz is judged as 16 against 20 within 10 to 16.
    const double stored = get();
    setValueStatus(stored, hz, list.front(), list.back());
    return stored;
}

// The verified sample rate's status: a rate of (nearly) 0 means no rate is possible.
double sampleRateResult(double result, double requested)
{
    // The absolute value lets a tiny negative result count as zero too. A result of 1e-13 is
    // INVALID_VALUE, while 0.001 Hz is a real rate and goes on to be compared with the request.
    // The result is returned in both cases.
    if (std::fabs(result) < 1e-12)
        return fail(Status::INVALID_VALUE, result);
    return reportModified(result, requested);
}

} // namespace

// ---- measure mode ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_measure_modes(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0}, [](Oscilloscope& o) { return o.getMeasureModes(); });
}

// The interface speaks in single-bit masks while the oscilloscope speaks in indices: index 0 is
// mask 1, index 1 is mask 2 and index 2 is mask 4. The same conversion serves the auto resolution,
// clock source and clock output getters.
extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_measure_mode(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0},
                            [](Oscilloscope& o) { return indexToMask<uint32_t>(o.getMeasureMode()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_measure_mode(uint32_t handle, uint32_t mask)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) {
        // The 1 is the highest index accepted, so masks 1 and 2 can be chosen and 3 or 4 cannot.
        // The getter is passed along so that the answer is the mode in force after the attempt,
        // not an echo of the request.
        return setIndexFromMask<uint32_t>(
            mask, 1, [&](int32_t mode) { o.setMeasureMode(mode); }, [&] { return o.getMeasureMode(); });
    });
}

// ---- auto resolution ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_auto_resolution_modes(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0}, [](Oscilloscope& o) { return o.getAutoResolutionModes(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_auto_resolution_mode(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0}, [](Oscilloscope& o) -> uint32_t {
        // Without this test an instrument that has no auto resolution could answer with index 0
        // turned into mask 1, which looks like a real mode.
        if (o.getAutoResolutionModes() == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return indexToMask<uint32_t>(o.getAutoResolutionMode());
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_auto_resolution_mode(uint32_t handle,
                                                                                  uint32_t mask)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) -> uint32_t {
        // Comes before the mask is examined, so an instrument without auto resolution answers
        // NOT_SUPPORTED even to a malformed mask.
        if (o.getAutoResolutionModes() == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        // Three modes are possible here, indices 0 to 2, so masks 1, 2 and 4 are the candidates.
        return setIndexFromMask<uint32_t>(
            mask, 2, [&](int32_t mode) { o.setAutoResolutionMode(mode); },
            [&] { return o.getAutoResolutionMode(); });
    });
}

// ---- resolution ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_resolutions(uint32_t handle, uint8_t* list,
                                                                         uint32_t length)
{
    return withOscilloscope(handle, uint32_t {0},
                            [&](Oscilloscope& o) { return copyListOut(o.getResolutions(), list, length); });
}

extern "C" MORVAK_HW_API uint8_t morvak_hw_oscilloscope_get_resolution(uint32_t handle)
{
    return withOscilloscope(handle, uint8_t {0}, [](Oscilloscope& o) { return o.getResolution(); });
}

extern "C" MORVAK_HW_API uint8_t morvak_hw_oscilloscope_set_resolution(uint32_t handle, uint8_t bits)
{
    // No check is made beforehand; the resolution read back decides. If 13 bits are requested and
    // the instrument stays at 12, the caller gets 12 with INVALID_VALUE. A resolution is either
    // taken exactly or counted as refused, so there is no "modified" status as there is for rates
    // and lengths.
    return withOscilloscope(handle, uint8_t {0}, [&](Oscilloscope& o) {
        o.setResolution(bits);
        if (o.getResolution() != bits)
            setStatus(Status::INVALID_VALUE);
        return o.getResolution();
    });
}

// An unlisted current resolution throws out of isResolutionEnhanced: the boundary reports it as
// UNSUCCESSFUL.
extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_resolution_enhanced(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) { return o.isResolutionEnhanced(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_resolution_enhanced_ex(uint32_t handle, uint8_t bits)
{
    return withOscilloscope(handle, false, [&](Oscilloscope& o) -> bool {
        const auto& list = o.getResolutions();
        // Looks the value up first so that an unlisted resolution gives INVALID_VALUE here,
        // instead of the general failure that the variant without bits reports when
        // isResolutionEnhanced throws.
        if (std::find(list.begin(), list.end(), bits) == list.end())
            return fail(Status::INVALID_VALUE, false);
        return o.isResolutionEnhanced(bits);
    });
}

// ---- clock source: frequencies belong to source index 0 ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_sources(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0}, [](Oscilloscope& o) { return o.getClockSources(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_source(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0},
                            [](Oscilloscope& o) { return indexToMask<uint32_t>(o.getClockSource()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_clock_source(uint32_t handle, uint32_t mask)
{
    // Only indices 0 and 1 exist for the source. Choosing index 1 makes the frequency functions
    // below that work on the current source answer NOT_SUPPORTED until index 0 is chosen again.
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) {
        return setIndexFromMask<uint32_t>(
            mask, 1, [&](int32_t index) { o.setClockSource(index); }, [&] { return o.getClockSource(); });
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_get_clock_source_frequency(uint32_t handle)
{
    return withOscilloscope(handle, 0.0, [](Oscilloscope& o) -> double {
        if (o.getClockSource() != 0)
            return fail(Status::NOT_SUPPORTED, 0.0);
        return o.getClockSourceFrequency();
    });
}

// The two kinds of refusal return different values: with another source selected the result is 0,
// but a bad frequency or an empty list returns the current frequency, because setClockFrequency
// answers with its getter.
extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_set_clock_source_frequency(uint32_t handle, double hz)
{
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        if (o.getClockSource() != 0)
            return fail(Status::NOT_SUPPORTED, 0.0);
        return setClockFrequency(
            hz, o.getClockSourceFrequencies(), [&](double f) { o.setClockSourceFrequency(f); },
            [&] { return o.getClockSourceFrequency(); });
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_source_frequencies(uint32_t handle,
                                                                                      double* list,
                                                                                      uint32_t length)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) -> uint32_t {
        // Refused before the list is touched, so the caller's array keeps its contents. The _ex
        // variant can read the same list without source index 0 being selected.
        if (o.getClockSource() != 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return copyListOut(o.getClockSourceFrequencies(), list, length);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_source_frequencies_ex(uint32_t handle,
                                                                                         uint32_t sourceMask,
                                                                                         double* list,
                                                                                         uint32_t length)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) -> uint32_t {
        // Separates malformed from unavailable. Mask 0 or 3 is not a single bit and gives
        // INVALID_VALUE; mask 2 is well formed but has no frequencies, so it gives NOT_SUPPORTED,
        // as does mask 1 on an instrument that does not offer that source.
        if (!isSingleBitMask(sourceMask, 1))
            return fail(Status::INVALID_VALUE, uint32_t {0});
        if (sourceMask != 1 || (o.getClockSources() & sourceMask) == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        // Names index 0 explicitly, so the answer does not depend on the source selected now.
        return copyListOut(o.getClockSourceFrequencies(0), list, length);
    });
}

// ---- clock output: frequencies belong to output index 2 ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_outputs(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0}, [](Oscilloscope& o) { return o.getClockOutputs(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_output(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0},
                            [](Oscilloscope& o) { return indexToMask<uint32_t>(o.getClockOutput()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_clock_output(uint32_t handle, uint32_t mask)
{
    // Outputs run from index 0 to 2. Mask 4 selects index 2, the only one for which the frequency
    // functions below answer.
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) {
        return setIndexFromMask<uint32_t>(
            mask, 2, [&](int32_t index) { o.setClockOutput(index); }, [&] { return o.getClockOutput(); });
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_get_clock_output_frequency(uint32_t handle)
{
    return withOscilloscope(handle, 0.0, [](Oscilloscope& o) -> double {
        if (o.getClockOutput() != 2)
            return fail(Status::NOT_SUPPORTED, 0.0);
        return o.getClockOutputFrequency();
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_set_clock_output_frequency(uint32_t handle, double hz)
{
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        // As for the clock source, the output must be selected first: a host that sets the
        // frequency before choosing mask 4 gets 0 and NOT_SUPPORTED, and nothing is stored.
        if (o.getClockOutput() != 2)
            return fail(Status::NOT_SUPPORTED, 0.0);
        return setClockFrequency(
            hz, o.getClockOutputFrequencies(), [&](double f) { o.setClockOutputFrequency(f); },
            [&] { return o.getClockOutputFrequency(); });
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_output_frequencies(uint32_t handle,
                                                                                      double* list,
                                                                                      uint32_t length)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) -> uint32_t {
        if (o.getClockOutput() != 2)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return copyListOut(o.getClockOutputFrequencies(), list, length);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_output_frequencies_ex(uint32_t handle,
                                                                                         uint32_t outputMask,
                                                                                         double* list,
                                                                                         uint32_t length)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) -> uint32_t {
        // Mask 5 or 8 is INVALID_VALUE, being two bits or a bit above index 2. Masks 1 and 2 are
        // valid outputs without a frequency list and give NOT_SUPPORTED. Mask 4 passes only when
        // the instrument offers that output.
        if (!isSingleBitMask(outputMask, 2))
            return fail(Status::INVALID_VALUE, uint32_t {0});
        if (outputMask != 4 || (o.getClockOutputs() & outputMask) == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return copyListOut(o.getClockOutputFrequencies(2), list, length);
    });
}

// ---- record length ----

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_record_length_max(uint32_t handle)
{
    return withOscilloscope(handle, uint64_t {0}, [](Oscilloscope& o) { return o.getRecordLengthMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_record_length_max_ex(uint32_t handle,
                                                                                  uint32_t modeMask,
                                                                                  uint8_t resolution)
{
    return withOscilloscope(handle, uint64_t {0}, [&](Oscilloscope& o) -> uint64_t {
        // Judges the mask alone, without asking the oscilloscope. The verify functions for length
        // and rate use supportedMeasureModeOf instead, which also takes the instrument into
        // account, so a mask accepted here may be refused there.
        const auto mode = measureModeOf(modeMask);
        if (!mode)
            return fail(Status::INVALID_VALUE, uint64_t {0});
        return o.getRecordLengthMax(*mode, resolution);
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_record_length(uint32_t handle)
{
    return withOscilloscope(handle, uint64_t {0}, [](Oscilloscope& o) { return o.getRecordLength(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_verify_record_length(uint32_t handle,
                                                                              uint64_t length)
{
    return withOscilloscope(handle, uint64_t {0}, [&](Oscilloscope& o) -> uint64_t {
        // Zero is refused, not rounded up to a smallest length, and the answer is 0 because
        // verifying has no current value to fall back on. The setter returns the stored length in
        // the same case.
        if (length == 0)
            return fail(Status::INVALID_VALUE, uint64_t {0});
        const uint64_t result = o.verifyRecordLength(length);
        setClipModifyStatus(result, length, o.getRecordLengthMax());
        return result;
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_verify_record_length_ex(
    uint32_t handle, uint64_t length, uint32_t modeMask, uint8_t resolution, const uint8_t* channelEnabled,
    uint16_t count)
{
    return withOscilloscope(handle, uint64_t {0}, [&](Oscilloscope& o) -> uint64_t {
        // The mode is settled before the channel set is built, so a refused call does not read
        // channelEnabled at all.
        const auto mode = supportedMeasureModeOf(o, modeMask);
        if (!mode || length == 0)
            return fail(Status::INVALID_VALUE, uint64_t {0});
        const uint64_t result
            = o.verifyRecordLength(length, *mode, resolution, channelSetOf(o, channelEnabled, count));
        // The maximum has to be asked for the same mode and resolution as the verification. The
        // instrument's current maximum could belong to other settings and would make a clip look
        // like a modification, or the reverse.
        setClipModifyStatus(result, length, o.getRecordLengthMax(*mode, resolution));
        return result;
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_set_record_length(uint32_t handle, uint64_t length)
{
    return withOscilloscope(handle, uint64_t {0}, [&](Oscilloscope& o) -> uint64_t {
        if (length == 0)
            return fail(Status::INVALID_VALUE, o.getRecordLength());
        o.setRecordLength(length);
        // Stored length and maximum are both read after the set, so the status describes the state
        // the caller is left with. With a maximum of 1000, a request for 5000 that stores 1000 is
        // a clip at the maximum.
        const uint64_t stored = o.getRecordLength();
        setClipModifyStatus(stored, length, o.getRecordLengthMax());
        return stored;
    });
}

// ---- sample rate ----

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_get_sample_rate_max(uint32_t handle)
{
    return withOscilloscope(handle, 0.0, [](Oscilloscope& o) { return o.getSampleRateMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_get_sample_rate(uint32_t handle)
{
    return withOscilloscope(handle, 0.0, [](Oscilloscope& o) { return o.getSampleRate(); });
}

// Answers what the instrument would make of the rate under its present settings, without setting
// it. A refused input and an impossible rate both end in INVALID_VALUE.
extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_verify_sample_rate(uint32_t handle, double hz)
{
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        if (!isPositive(hz))
            return fail(Status::INVALID_VALUE, 0.0);
        return sampleRateResult(o.verifySampleRate(hz), hz);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_verify_sample_rate_ex(uint32_t handle, double hz,
                                                                             uint32_t modeMask,
                                                                             uint8_t resolution,
                                                                             const uint8_t* channelEnabled,
                                                                             uint16_t count)
{
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        const auto mode = supportedMeasureModeOf(o, modeMask);
        if (!mode || !isPositive(hz))
            return fail(Status::INVALID_VALUE, 0.0);
        return sampleRateResult(
            o.verifySampleRate(hz, *mode, resolution, channelSetOf(o, channelEnabled, count)), hz);
    });
}

// Rewrites the rates in place. A rate that is not a finite number refuses the whole array
// before any is verified.
extern "C" MORVAK_HW_API void morvak_hw_oscilloscope_verify_sample_rates_ex(
    uint32_t handle, double* rates, uint32_t count, uint32_t modeMask, uint32_t autoResolutionMask,
    uint8_t resolution, const uint8_t* channelEnabled, uint16_t channelCount)
{
    // The export returns nothing, but withOscilloscope needs a result type, so an int that is
    // thrown away stands in. The status is the only sign of failure the host gets.
    withOscilloscope(handle, 0, [&](Oscilloscope& o) -> int {
        const auto mode = supportedMeasureModeOf(o, modeMask);
        // The auto resolution mask must be a single bit that the instrument offers. An instrument
        // without auto resolution offers none, so it refuses any mask here with INVALID_VALUE,
        // where the setter above says NOT_SUPPORTED.
        if (!mode || !isSingleBitMask(autoResolutionMask, 2)
            || (o.getAutoResolutionModes() & autoResolutionMask) == 0)
            return fail(Status::INVALID_VALUE, 0);
        // Nothing to rewrite is not an error, but the test stands after the mask checks, so a bad
        // mode is reported even for an empty array.
        if (rates == nullptr || count == 0)
            return 0;
        // Only NaN and infinities are refused. Zero and negative rates go on to verifySampleRates,
        // unlike in the single-rate functions, which insist on a positive value.
        if (!std::all_of(rates, rates + count, [](double rate) { return std::isfinite(rate); }))
            return fail(Status::INVALID_VALUE, 0);
        o.verifySampleRates(rates, count, *mode, static_cast<int32_t>(maskToIndex(autoResolutionMask)),
                            resolution, channelSetOf(o, channelEnabled, channelCount));
        return 0;
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_set_sample_rate(uint32_t handle, double hz)
{
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        if (!isPositive(hz))
            return fail(Status::INVALID_VALUE, o.getSampleRate());
        o.setSampleRate(hz);
        const double stored = o.getSampleRate();
        // The clip is decided by the request and not by the stored rate. With a maximum of 100
        // MHz, asking for 200 MHz is VALUE_CLIPPED; asking for 30 MHz and getting 25 MHz is
        // VALUE_MODIFIED. The comparison allows a small tolerance, so rounding in the stored
        // double does not count as a change.
        if (hz > o.getSampleRateMax())
            setStatus(Status::VALUE_CLIPPED);
        else if (!nearlyEqual(stored, hz))
            setStatus(Status::VALUE_MODIFIED);
        return stored;
    });
}

// ---- segments (block mode) ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_segment_count_max(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0}, [](Oscilloscope& o) {
        // Only a maximum of 0 is marked as unsupported here. A maximum of 1 is returned without
        // that mark, although the count functions below need at least 2 before they treat segments
        // as available.
        const uint32_t maximum = o.getSegmentCountMax();
        if (maximum == 0)
            setStatus(Status::NOT_SUPPORTED);
        return maximum;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_segment_count_max_ex(uint32_t handle,
                                                                                  uint32_t modeMask)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) -> uint32_t {
        // The question is about the given mode, not the current one, so a host can find out
        // whether block mode has segments before switching to it.
        const auto mode = measureModeOf(modeMask);
        if (!mode)
            return fail(Status::INVALID_VALUE, uint32_t {0});
        const uint32_t maximum = o.getSegmentCountMax(*mode);
        if (maximum == 0)
            setStatus(Status::NOT_SUPPORTED);
        return maximum;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_segment_count(uint32_t handle)
{
    return withOscilloscope(handle, uint32_t {0}, [](Oscilloscope& o) -> uint32_t {
        // Without segments the count is still reported, as the maximum's getter does.
        const uint32_t count = o.getSegmentCount();
        // Below 2 there is nothing to choose, so the status says so while the count is still
        // returned.
        if (o.getSegmentCountMax() < 2)
            setStatus(Status::NOT_SUPPORTED);
        return count;
    });
}

// A request above the maximum is clipped: the status names the clip, as the setter does.
extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_verify_segment_count(uint32_t handle, uint32_t count)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) -> uint32_t {
        const uint32_t maximum = o.getSegmentCountMax();
        // Support is tested before the count, so on an instrument without segments a count of 0
        // gives NOT_SUPPORTED and not INVALID_VALUE.
        if (maximum < 2)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        if (count == 0)
            return fail(Status::INVALID_VALUE, uint32_t {0});
        const uint32_t result = o.verifySegmentCount(count);
        setClipModifyStatus(result, count, maximum);
        return result;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_verify_segment_count_ex(
    uint32_t handle, uint32_t count, uint32_t modeMask, uint64_t recordLength, const uint8_t* channelEnabled,
    uint16_t channelCount)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) -> uint32_t {
        const auto mode = measureModeOf(modeMask);
        if (!mode)
            return fail(Status::INVALID_VALUE, uint32_t {0});
        // This maximum depends on the mode alone, while the verification also weighs record length
        // and channels. With a maximum of 1024, a request for 1000 may come back as 500 because
        // the records are long; that is a change below the maximum, not a clip at it.
        const uint32_t maximum = o.getSegmentCountMax(*mode);
        if (maximum < 2)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        if (count == 0)
            return fail(Status::INVALID_VALUE, uint32_t {0});
        const uint32_t result
            = o.verifySegmentCount(count, *mode, recordLength, channelSetOf(o, channelEnabled, channelCount));
        setClipModifyStatus(result, count, maximum);
        return result;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_segment_count(uint32_t handle, uint32_t count)
{
    return withOscilloscope(handle, uint32_t {0}, [&](Oscilloscope& o) -> uint32_t {
        const uint32_t maximum = o.getSegmentCountMax();
        // Refusals return the count in force, where the verify functions return 0. The getter is
        // therefore still asked on an instrument without segments.
        if (maximum < 2)
            return fail(Status::NOT_SUPPORTED, o.getSegmentCount());
        if (count == 0)
            return fail(Status::INVALID_VALUE, o.getSegmentCount());
        // A request for the present count ends here, so setSegmentCount is not called and the
        // oscilloscope is not set again for no change.
        if (count == o.getSegmentCount())
            return count;
        o.setSegmentCount(count);
        // Compares the count actually stored with the request, using the maximum read before the
        // set. The return value is read back too, so the host can go on with the real number of
        // segments.
        setClipModifyStatus(o.getSegmentCount(), count, maximum);
        return o.getSegmentCount();
    });
}
