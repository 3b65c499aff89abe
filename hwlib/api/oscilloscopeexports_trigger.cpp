// The oscilloscope family of the C interface, trigger part: trigger presence, pre-sample ratio,
// time-out, delay and the presamples-valid option. A trigger exists in block mode only.
#include "api/oscilloscopeexports.h"

#include "libmorvakhw.h"

using namespace Morvak;
using namespace Morvak::OscilloscopeExports;

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_has_trigger(uint32_t handle)
{
    // Does not use withTrigger, because the absence of a trigger is an answer here and not a
    // refusal: false comes without NOT_SUPPORTED.
    return withOscilloscope(handle, false, [](Oscilloscope& o) { return o.hasTrigger(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_has_trigger_ex(uint32_t handle, uint32_t modeMask)
{
    return withOscilloscope(handle, false, [&](Oscilloscope& o) -> bool {
        // The mask must name one offered mode. Mask 3 has two bits and is INVALID_VALUE; mask 2
        // gives index 1 if the instrument offers it.
        const auto mode = supportedMeasureModeOf(o, modeMask);
        if (!mode)
            return fail(Status::INVALID_VALUE, false);
        return o.hasTrigger(*mode);
    });
}

// ---- pre-sample ratio ----

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_get_pre_sample_ratio(uint32_t handle)
{
    // 0.0 is a legal ratio and also the failure value, so only the status tells them apart.
    return withTrigger(handle, 0.0, [](Oscilloscope& o) { return o.getPreSampleRatio(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_set_pre_sample_ratio(uint32_t handle, double ratio)
{
    return withTrigger(handle, 0.0, [&](Oscilloscope& o) -> double {
        // NaN fails both comparisons and infinity the upper one, so no separate finite test is
        // needed. The refusal returns the ratio still in force, not 0.
        if (!(ratio >= 0 && ratio <= 1))
            return fail(Status::INVALID_VALUE, o.getPreSampleRatio());
        o.setPreSampleRatio(ratio);
        // The stored ratio is read back to find a setting that was not accepted as asked. That is
        // INVALID_VALUE here, where the time-out and delay setters have VALUE_MODIFIED.
        if (!nearlyEqual(o.getPreSampleRatio(), ratio))
            setStatus(Status::INVALID_VALUE);
        return o.getPreSampleRatio();
    });
}

// ---- time-out (seconds; -1 waits for ever) ----

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_get_timeout(uint32_t handle)
{
    return withTrigger(handle, 0.0, [](Oscilloscope& o) { return o.getTriggerTimeout(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_verify_timeout(uint32_t handle, double seconds)
{
    // Uses withOscilloscope so that the argument is judged before the trigger: a bad time-out
    // without a trigger is INVALID_VALUE here, but NOT_SUPPORTED in the setter, where withTrigger
    // comes first.
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        if (!isTimeout(seconds))
            return fail(Status::INVALID_VALUE, 0.0);
        if (!o.hasTrigger())
            return fail(Status::NOT_SUPPORTED, 0.0);
        // Nothing is set by this function. If 5 s is asked and 4 s is what the instrument can do,
        // it returns 4 with VALUE_MODIFIED.
        return reportModified(o.verifyTriggerTimeout(seconds), seconds);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_verify_timeout_ex(uint32_t handle,
                                                                                 double seconds,
                                                                                 uint32_t modeMask,
                                                                                 double sampleRate)
{
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        const auto mode = supportedMeasureModeOf(o, modeMask);
        // Mode and sample rate come from the caller, not from the current settings. The mode must
        // be tested here, before the first *mode below, which needs a value.
        if (!mode || !isPositive(sampleRate) || !isTimeout(seconds))
            return fail(Status::INVALID_VALUE, 0.0);
        if (!o.hasTrigger(*mode))
            return fail(Status::NOT_SUPPORTED, 0.0);
        return reportModified(o.verifyTriggerTimeout(seconds, *mode, sampleRate), seconds);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_set_timeout(uint32_t handle, double seconds)
{
    return withTrigger(handle, 0.0, [&](Oscilloscope& o) -> double {
        // As in the ratio setter, a refusal returns the value still in force, so the host can show
        // the result directly.
        if (!isTimeout(seconds))
            return fail(Status::INVALID_VALUE, o.getTriggerTimeout());
        // A request that matches the present time-out returns early without a status, and
        // setTriggerTimeout is not called.
        if (nearlyEqual(o.getTriggerTimeout(), seconds))
            return o.getTriggerTimeout();
        o.setTriggerTimeout(seconds);
        // An absolute tolerance of 1e-12 s instead of nearlyEqual: 1e-9 asked and 1.5e-9 stored
        // differ by 5e-10 and count as modified. A request of -1 stored as -1 differs by 0.
        if (std::fabs(o.getTriggerTimeout() - seconds) > 1e-12)
            setStatus(Status::VALUE_MODIFIED);
        return o.getTriggerTimeout();
    });
}

// ---- delay (seconds after the trigger) ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_trigger_has_delay(uint32_t handle)
{
    // Two kinds of false: without a trigger it comes with NOT_SUPPORTED, with a trigger but no
    // delay it is the plain answer.
    return withTrigger(handle, false, [](Oscilloscope& o) { return o.hasTriggerDelay(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_trigger_has_delay_ex(uint32_t handle, uint32_t modeMask)
{
    return withOscilloscope(handle, false, [&](Oscilloscope& o) -> bool {
        const auto mode = supportedMeasureModeOf(o, modeMask);
        if (!mode)
            return fail(Status::INVALID_VALUE, false);
        // Keeps the same split as the form without a mode: a missing trigger is a refusal, a
        // missing delay is the answer returned below.
        if (!o.hasTrigger(*mode))
            return fail(Status::NOT_SUPPORTED, false);
        return o.hasTriggerDelay(*mode);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_get_delay_max(uint32_t handle)
{
    return withTriggerDelay(handle, 0.0, [](Oscilloscope& o) { return o.getTriggerDelayMax(); });
}

extern "C" MORVAK_HW_API double
morvak_hw_oscilloscope_trigger_get_delay_max_ex(uint32_t handle, uint32_t modeMask, double sampleRate)
{
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        const auto mode = supportedMeasureModeOf(o, modeMask);
        // The mode is tested first and the rate must be finite and above 0, so the calls below get
        // a valid index and a usable rate.
        if (!mode || !isPositive(sampleRate))
            return fail(Status::INVALID_VALUE, 0.0);
        // The delay is asked for directly, without a trigger test of its own; a mode without a
        // delay is NOT_SUPPORTED.
        if (!o.hasTriggerDelay(*mode))
            return fail(Status::NOT_SUPPORTED, 0.0);
        return o.getTriggerDelayMax(*mode, sampleRate);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_get_delay(uint32_t handle)
{
    return withTriggerDelay(handle, 0.0, [](Oscilloscope& o) { return o.getTriggerDelay(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_verify_delay(uint32_t handle, double seconds)
{
    // Support is judged before the value here, unlike in trigger_verify_timeout: without a delay
    // even a negative request gives NOT_SUPPORTED.
    return withTriggerDelay(handle, 0.0, [&](Oscilloscope& o) -> double {
        // The -1 that a time-out accepts has no meaning for a delay and is refused.
        if (!isNonNegative(seconds))
            return fail(Status::INVALID_VALUE, 0.0);
        return reportModified(o.verifyTriggerDelay(seconds), seconds);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_verify_delay_ex(uint32_t handle,
                                                                               double seconds,
                                                                               uint32_t modeMask,
                                                                               double sampleRate)
{
    return withOscilloscope(handle, 0.0, [&](Oscilloscope& o) -> double {
        const auto mode = supportedMeasureModeOf(o, modeMask);
        // The reverse of the form without a mode: bad arguments win over missing support, because
        // the mode has to be known before support can be asked for.
        if (!mode || !isPositive(sampleRate) || !isNonNegative(seconds))
            return fail(Status::INVALID_VALUE, 0.0);
        if (!o.hasTriggerDelay(*mode))
            return fail(Status::NOT_SUPPORTED, 0.0);
        return reportModified(o.verifyTriggerDelay(seconds, *mode, sampleRate), seconds);
    });
}

// A request that leaves the stored delay where it was (the old delay already at the limit the
// request lies beyond) is INVALID_VALUE rather than a modified value.
extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_trigger_set_delay(uint32_t handle, double seconds)
{
    return withTriggerDelay(handle, 0.0, [&](Oscilloscope& o) -> double {
        if (!isNonNegative(seconds))
            return fail(Status::INVALID_VALUE, o.getTriggerDelay());
        // Read before the write, as it is the yardstick for whether the request had an effect.
        const double old = o.getTriggerDelay();
        // Besides saving the write, this keeps a request for the present delay out of the
        // unchanged test below, which would call it INVALID_VALUE.
        if (nearlyEqual(old, seconds))
            return old;
        o.setTriggerDelay(seconds);
        const double stored = o.getTriggerDelay();
        // The unchanged test must come first. With a limit of 10 and a request of 20, an old delay
        // of 10 stays 10 and is INVALID_VALUE; an old delay of 5 becomes 10 and is VALUE_MODIFIED.
        if (nearlyEqual(stored, old))
            setStatus(Status::INVALID_VALUE);
        else if (!nearlyEqual(stored, seconds))
            setStatus(Status::VALUE_MODIFIED);
        return stored;
    });
}

// ---- presamples valid ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_has_presamples_valid(uint32_t handle)
{
    return withTrigger(handle, false, [](Oscilloscope& o) { return o.hasPresamplesValid(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_has_presamples_valid_ex(uint32_t handle,
                                                                             uint32_t modeMask)
{
    return withOscilloscope(handle, false, [&](Oscilloscope& o) -> bool {
        const auto mode = supportedMeasureModeOf(o, modeMask);
        if (!mode)
            return fail(Status::INVALID_VALUE, false);
        // A valid mode without a trigger is a refusal; only a mode with one gets a real yes or no.
        if (!o.hasTrigger(*mode))
            return fail(Status::NOT_SUPPORTED, false);
        return o.hasPresamplesValid(*mode);
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_get_presamples_valid(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) -> bool {
        // The option itself is the precondition, so one status covers every reason for its
        // absence. False with NOT_SUPPORTED is not the same as an option that is off.
        if (!o.hasPresamplesValid())
            return fail(Status::NOT_SUPPORTED, false);
        return o.getPresamplesValid();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_set_presamples_valid(uint32_t handle, uint8_t value)
{
    return withOscilloscope(handle, false, [&](Oscilloscope& o) -> bool {
        if (!o.hasPresamplesValid())
            return fail(Status::NOT_SUPPORTED, false);
        // The host passes a byte, since a C++ bool holding anything but 0 or 1 would be undefined;
        // hostBool makes the bool. The result is what setPresamplesValid returns, with no status
        // set here.
        return o.setPresamplesValid(hostBool(value));
    });
}
