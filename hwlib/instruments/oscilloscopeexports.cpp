// The oscilloscope family of the C interface: settings, measurement control, state and data.
// Doubles from the host must be finite; positive checks are written so that NaN fails them.
#include "core/api/exportframe.h"
#include "core/runtime/exceptions.h"
#include "instruments/oscilloscope.h"

#include "libmorvakhw.h"

#include <cmath>
#include <exception>

using namespace Morvak;

namespace {

// Context, handle and cast to Oscilloscope; the body runs with the oscilloscope, else the
// failure value.
template <class R, class Body>
R withOscilloscope(uint32_t handle, R failure, Body&& body)
{
    // The explicit return type converts whatever the body returns to R, so a body may simply
    // return the getter's result.
    return withObject<Oscilloscope>(handle, failure,
                                    [&](Oscilloscope& oscilloscope) -> R { return body(oscilloscope); });
}

// Block-mode settings: "no trigger" gives NOT_SUPPORTED and the failure value.
template <class R, class Body>
R withTrigger(uint32_t handle, R failure, Body&& body)
{
    // The trigger check runs on the same oscilloscope that the body then receives, so each trigger
    // export needs just its own value checks.
    return withOscilloscope(handle, failure, [&](Oscilloscope& o) -> R {
        if (!o.hasTrigger())
            return fail(Status::NOT_SUPPORTED, failure);
        return body(o);
    });
}

// The data getters: a null buffer array, no channel, a start past the record or nothing to read
// are refused before a data-ready count is taken.
template <class T>
uint64_t getDataCommon(uint32_t handle, T** buffers, uint16_t channelCount, uint64_t start, uint64_t length)
{
    return withOscilloscope(handle, uint64_t {0}, [&](Oscilloscope& o) -> uint64_t {
        // Only the start must lie within the record: with length 1000, start 999 passes and 1000
        // is refused. A request running past the end is allowed and may return fewer samples.
        if (!buffers || channelCount == 0 || start >= o.getRecordLength())
            return fail(Status::INVALID_VALUE, uint64_t {0});
        if (length == 0)
            return fail(Status::UNSUCCESSFUL, uint64_t {0});
        uint64_t n;
        // The buffer type picks the getter at compile time: float buffers go to getData, other
        // types to getDataRaw.
        if constexpr (std::is_same_v<T, float>)
            n = o.getData(buffers, channelCount, start, length);
        else
            n = o.getDataRaw(buffers, channelCount, start, length);
        // A short read still counts as a result: asking for 500 and getting 200 returns 200 with
        // VALUE_CLIPPED. Only a count of 0 is reported as UNSUCCESSFUL, and a full read sets no
        // status here.
        if (n == 0)
            setStatus(Status::UNSUCCESSFUL);
        else if (n < length)
            setStatus(Status::VALUE_CLIPPED);
        return n;
    });
}

} // namespace

// ---- record length, sample rate ----

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_record_length_max(uint32_t handle)
{
    return withOscilloscope(handle, uint64_t {0}, [](Oscilloscope& o) { return o.getRecordLengthMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_record_length(uint32_t handle)
{
    return withOscilloscope(handle, uint64_t {0}, [](Oscilloscope& o) { return o.getRecordLength(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_set_record_length(uint32_t handle, uint64_t length)
{
    return withOscilloscope(handle, uint64_t {0}, [&](Oscilloscope& o) -> uint64_t {
        // A refused length returns the one in effect, so the host learns the current setting
        // either way.
        if (length == 0)
            return fail(Status::INVALID_VALUE, o.getRecordLength());
        o.setRecordLength(length);
        // Read back because the oscilloscope may store another length than the one requested.
        const uint64_t stored = o.getRecordLength();
        // Above the maximum counts as clipped, another difference as modified. With a maximum of
        // 1000, asking for 5000 gives VALUE_CLIPPED, while 900 stored as 896 gives VALUE_MODIFIED.
        if (stored != length)
            setStatus(length > o.getRecordLengthMax() ? Status::VALUE_CLIPPED : Status::VALUE_MODIFIED);
        return stored;
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_get_sample_rate_max(uint32_t handle)
{
    return withOscilloscope(handle, 0.0, [](Oscilloscope& o) { return o.getSampleRateMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_get_sample_rate(uint32_t handle)
{
    return withOscilloscope(handle, 0.0, [](Oscilloscope& o) { return o.getSampleRate(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_set_sample_rate(uint32_t handle, double hz)
{
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        // The negated comparison catches NaN, zero and negative rates; infinity passes it and
        // needs the second test.
        if (!(hz > 0) || !std::isfinite(hz))
            return fail(Status::INVALID_VALUE, o.getSampleRate());
        o.setSampleRate(hz);
        const double stored = o.getSampleRate();
        // Tested against the maximum first, so a rate that is too high reports clipping rather
        // than a plain modification. The other comparison uses nearlyEqual so that rounding alone
        // is not reported.
        if (hz > o.getSampleRateMax())
            setStatus(Status::VALUE_CLIPPED);
        else if (!nearlyEqual(stored, hz))
            setStatus(Status::VALUE_MODIFIED);
        return stored;
    });
}

// ---- trigger ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_has_trigger(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) { return o.hasTrigger(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_get_pre_sample_ratio(uint32_t handle)
{
    return withTrigger(handle, 0.0, [](Oscilloscope& o) { return o.getPreSampleRatio(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_set_pre_sample_ratio(uint32_t handle, double ratio)
{
    return withTrigger(handle, 0.0, [&](Oscilloscope& o) -> double {
        // NaN fails both comparisons and infinity lies outside the bounds, so no separate finite
        // check is needed.
        if (!(ratio >= 0 && ratio <= 1))
            return fail(Status::INVALID_VALUE, o.getPreSampleRatio());
        o.setPreSampleRatio(ratio);
        if (!nearlyEqual(o.getPreSampleRatio(), ratio))
            setStatus(Status::INVALID_VALUE);
        return o.getPreSampleRatio();
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_get_timeout(uint32_t handle)
{
    return withTrigger(handle, 0.0, [](Oscilloscope& o) { return o.getTriggerTimeout(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_set_timeout(uint32_t handle, double seconds)
{
    return withTrigger(handle, 0.0, [&](Oscilloscope& o) -> double {
        // Exactly -1 is the one negative value accepted; -0.5, NaN and infinity are refused and
        // the timeout in effect is returned.
        if (seconds != -1 && !(seconds >= 0 && std::isfinite(seconds)))
            return fail(Status::INVALID_VALUE, o.getTriggerTimeout());
        // A timeout that is already in effect is not set again.
        if (nearlyEqual(o.getTriggerTimeout(), seconds))
            return o.getTriggerTimeout();
        o.setTriggerTimeout(seconds);
        // The tolerance is absolute, in seconds: a request of 0.001 stored as 0.00100001 differs
        // by 1e-8 and is reported as modified.
        if (std::fabs(o.getTriggerTimeout() - seconds) > 1e-12)
            setStatus(Status::VALUE_MODIFIED);
        return o.getTriggerTimeout();
    });
}

// ---- measurement control and state ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_start(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) -> bool {
        // Exceptions must not reach a C caller, so they become a status here. Handlers are tried
        // in order, so the specific types have to come before std::exception, which would also
        // catch those derived from it.
        try {
            o.start();
            return true;
        } catch (const ECombiSyncMeasurementFailed&) {
            return fail(Status::SYNCHRONIZATION_FAILED, false);
        } catch (const Oscilloscope::EMeasurementRunning&) {
            return fail(Status::MEASUREMENT_RUNNING, false);
        } catch (const std::exception&) {
            return fail(Status::UNSUCCESSFUL, false);
        }
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_stop(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) {
        const bool stopped = o.stop();
        // A false result alone does not tell the host why, so the status is set with it.
        if (!stopped)
            setStatus(Status::UNSUCCESSFUL);
        return stopped;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_running(uint32_t handle)
{
    // False is also the failure value, so only the status separates "not running" from a handle
    // that could not be used. The same holds for the state queries below.
    return withOscilloscope(handle, false, [](Oscilloscope& o) { return o.isRunning(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_triggered(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) { return o.isTriggered(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_data_ready(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) { return o.isDataReady(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_data_overflow(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) { return o.isDataOverflow(); });
}

// ---- data ----

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data(uint32_t handle, float** buffers,
                                                                  uint16_t channelCount, uint64_t start,
                                                                  uint64_t length)
{
    return getDataCommon(handle, buffers, channelCount, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_1ch(uint32_t handle, float* ch1,
                                                                      uint64_t start, uint64_t length)
{
    // The array needs to live only for this call. It is never null itself, so the null check in
    // getDataCommon does not look at ch1, which is passed on as given.
    float* buffers[] = {ch1};
    return getDataCommon(handle, buffers, 1, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_2ch(uint32_t handle, float* ch1, float* ch2,
                                                                      uint64_t start, uint64_t length)
{
    // The position in the array sets the channel: ch1 is entry 0 and ch2 entry 1, matching the
    // count of 2 below.
    float* buffers[] = {ch1, ch2};
    return getDataCommon(handle, buffers, 2, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_valid_pre_sample_count(uint32_t handle)
{
    return withOscilloscope(handle, uint64_t {0}, [](Oscilloscope& o) { return o.getValidPreSampleCount(); });
}
