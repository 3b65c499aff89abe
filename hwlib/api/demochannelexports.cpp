// The demo part of the channel family: whether an oscilloscope is simulated, and the simulated
// signal of each channel of a demo oscilloscope. Setters take effect from the next samples the
// instrument generates; none of them cares whether a measurement runs.
#include "api/exportframe.h"
#include "drivers/demo/hardware_oscilloscope_demo.h"
#include "hardware/virtual_block_mode.h"
#include "instruments/oscilloscope.h"

#include "libmorvakhw.h"

#include <cmath>

using namespace Morvak;

namespace {

// The demo instrument behind an oscilloscope (also through a virtual block mode), or null.
Demo::HardwareOscilloscopeDemo* demoHardware(const Oscilloscope& oscilloscope)
{
    // A borrowed pointer: the oscilloscope's hardware object keeps the ownership, so the result
    // must not be deleted or kept beyond the call.
    AbstractHardwareOscilloscope* hardware = oscilloscope.oscilloscopeHardware().get();
    // dynamic_cast gives null for other hardware, so a real instrument falls through both tests to
    // the final null.
    if (auto* demo = dynamic_cast<Demo::HardwareOscilloscopeDemo*>(hardware))
        return demo;
    // Opens one wrapper only. If the wrapped instrument is not a demo, the inner cast gives null,
    // just as for unwrapped hardware.
    if (auto* wrapper = dynamic_cast<HardwareOscilloscopeVirtualBlockMode*>(hardware))
        return dynamic_cast<Demo::HardwareOscilloscopeDemo*>(wrapper->wrapped().get());
    return nullptr;
}

// Context, handle, channel (INVALID_CHANNEL past the count), then the channel's demo signal
// (NOT_SUPPORTED on an instrument that is not simulated).
template <class R, class Body>
R withDemoSignal(uint32_t handle, uint16_t channel, R failure, Body&& body)
{
    return withObject<Oscilloscope>(handle, failure, [&](Oscilloscope& oscilloscope) -> R {
        // Tested before the demo lookup, so a channel past the end is INVALID_CHANNEL on real
        // instruments too.
        if (channel >= oscilloscope.getChannelCount())
            return fail(Status::INVALID_CHANNEL, failure);
        Demo::HardwareOscilloscopeDemo* demo = demoHardware(oscilloscope);
        // The demo's own channel count is tested as well, because source is indexed on the demo
        // and not on the oscilloscope that was checked above.
        if (!demo || channel >= demo->channelCount())
            return fail(Status::NOT_SUPPORTED, failure);
        return body(demo->source(channel));
    });
}

using Has = bool (Demo::DemoSignalGenerator::*)() const;
using Get = double (Demo::DemoSignalGenerator::*)() const;
using Set = bool (Demo::DemoSignalGenerator::*)(double);

// Amplitude, frequency and offset: a stored value other than the request is INVALID_VALUE.
// Symmetry and phase: the generator may round, which is VALUE_MODIFIED.
double setValue(uint32_t handle, uint16_t ch, double x, bool accepted, Has has, Get get, Set set,
                int32_t differs)
{
    return withDemoSignal(handle, ch, 0.0, [&](Demo::DemoSignalGenerator& g) -> double {
        // The caller works out accepted before the call, but it is judged only here, so a bad
        // handle, a bad channel or a missing demo is reported first. A refused value returns 0.0
        // and not the stored one.
        if (!accepted)
            return fail(Status::INVALID_VALUE, 0.0);
        // Comes after the value test: an unusable value is INVALID_VALUE even when the signal
        // lacks the property.
        if (!(g.*has)())
            return fail(Status::NOT_SUPPORTED, 0.0);
        (g.*set)(x);
        // The outcome is judged by what the generator now holds. If a phase of 0.30 were stored as
        // 0.25, the host would get 0.25 with VALUE_MODIFIED; an amplitude that came back different
        // would return the stored one with INVALID_VALUE.
        const double stored = (g.*get)();
        if (!nearlyEqual(stored, x))
            setStatus(differs);
        return stored;
    });
}

} // namespace

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_demo(uint32_t handle)
{
    // Needs no channel, so it skips withDemoSignal, which would also turn "not a demo" into
    // NOT_SUPPORTED. Here false is a normal answer.
    return withObject<Oscilloscope>(handle, false,
                                    [](Oscilloscope& o) { return demoHardware(o) != nullptr; });
}

extern "C" MORVAK_HW_API int32_t morvak_hw_oscilloscope_channel_demo_get_signal(uint32_t handle, uint16_t ch)
{
    return withDemoSignal(handle, ch, int32_t {0},
                          [](Demo::DemoSignalGenerator& g) { return g.getSignal(); });
}

extern "C" MORVAK_HW_API int32_t morvak_hw_oscilloscope_channel_demo_set_signal(uint32_t handle, uint16_t ch,
                                                                                int32_t signal)
{
    return withDemoSignal(handle, ch, int32_t {0}, [&](Demo::DemoSignalGenerator& g) {
        // The signal number goes to the generator as the host sent it; the value read back tells
        // the host which signal is in force.
        g.setSignal(signal);
        return g.getSignal();
    });
}

// NAME is pasted into the exported symbol and METHOD is the generator call behind it: the pair
// amplitude, hasAmplitude yields the export ending in demo_has_amplitude.
#define MORVAK_DEMO_HAS(NAME, METHOD)                                                                        \
    extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_has_##NAME(uint32_t handle,            \
                                                                                 uint16_t ch)                \
    {                                                                                                        \
        return withDemoSignal(handle, ch, false, [](Demo::DemoSignalGenerator& g) { return g.METHOD(); });   \
    }

// The first argument of each line becomes part of a public symbol, so changing it breaks hosts
// that link to the old name.
MORVAK_DEMO_HAS(amplitude, hasAmplitude)
MORVAK_DEMO_HAS(frequency, hasFrequency)
MORVAK_DEMO_HAS(offset, hasOffset)
MORVAK_DEMO_HAS(symmetry, hasSymmetry)
MORVAK_DEMO_HAS(phase, hasPhase)
MORVAK_DEMO_HAS(noise_enabled, hasNoiseEnabled)
#undef MORVAK_DEMO_HAS

#define MORVAK_DEMO_GET(NAME, METHOD)                                                                        \
    extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_get_##NAME(uint32_t handle,          \
                                                                                   uint16_t ch)              \
    {                                                                                                        \
        return withDemoSignal(handle, ch, 0.0, [](Demo::DemoSignalGenerator& g) { return g.METHOD(); });     \
    }

MORVAK_DEMO_GET(amplitude, getAmplitude)
MORVAK_DEMO_GET(frequency, getFrequency)
MORVAK_DEMO_GET(offset, getOffset)
MORVAK_DEMO_GET(symmetry, getSymmetry)
MORVAK_DEMO_GET(phase, getPhase)
#undef MORVAK_DEMO_GET

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_get_noise_enabled(uint32_t handle,
                                                                                    uint16_t ch)
{
    return withDemoSignal(handle, ch, false,
                          [](Demo::DemoSignalGenerator& g) { return g.getNoiseEnabled(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_amplitude(uint32_t handle,
                                                                                  uint16_t ch, double volts)
{
    // Zero volts is accepted; negative, NaN and infinite amplitudes are not. The finite test is
    // needed because positive infinity passes volts >= 0.0.
    return setValue(handle, ch, volts, std::isfinite(volts) && volts >= 0.0,
                    static_cast<Has>(&Demo::DemoSignalGenerator::hasAmplitude),
                    &Demo::DemoSignalGenerator::getAmplitude, &Demo::DemoSignalGenerator::setAmplitude,
                    Status::INVALID_VALUE);
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_frequency(uint32_t handle,
                                                                                  uint16_t ch, double hertz)
{
    // Unlike the amplitude, zero is refused: the frequency has to be above 0.
    return setValue(handle, ch, hertz, std::isfinite(hertz) && hertz > 0.0,
                    static_cast<Has>(&Demo::DemoSignalGenerator::hasFrequency),
                    &Demo::DemoSignalGenerator::getFrequency, &Demo::DemoSignalGenerator::setFrequency,
                    Status::INVALID_VALUE);
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_offset(uint32_t handle, uint16_t ch,
                                                                               double volts)
{
    // An offset may have either sign, so being finite is the only condition.
    return setValue(
        handle, ch, volts, std::isfinite(volts), static_cast<Has>(&Demo::DemoSignalGenerator::hasOffset),
        &Demo::DemoSignalGenerator::getOffset, &Demo::DemoSignalGenerator::setOffset, Status::INVALID_VALUE);
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_symmetry(uint32_t handle, uint16_t ch,
                                                                                 double symmetry)
{
    // No finite test is needed: NaN fails both comparisons and the infinities lie outside the
    // range. Both ends, 0.0 and 1.0, are accepted.
    return setValue(handle, ch, symmetry, symmetry >= 0.0 && symmetry <= 1.0,
                    static_cast<Has>(&Demo::DemoSignalGenerator::hasSymmetry),
                    &Demo::DemoSignalGenerator::getSymmetry, &Demo::DemoSignalGenerator::setSymmetry,
                    Status::VALUE_MODIFIED);
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_phase(uint32_t handle, uint16_t ch,
                                                                              double phase)
{
    // The phase is a number from 0 to 1 and not an angle in degrees: 0.25 is accepted, 90 is
    // INVALID_VALUE.
    return setValue(handle, ch, phase, phase >= 0.0 && phase <= 1.0,
                    static_cast<Has>(&Demo::DemoSignalGenerator::hasPhase),
                    &Demo::DemoSignalGenerator::getPhase, &Demo::DemoSignalGenerator::setPhase,
                    Status::VALUE_MODIFIED);
}

extern "C" MORVAK_HW_API bool
morvak_hw_oscilloscope_channel_demo_set_noise_enabled(uint32_t handle, uint16_t ch, uint8_t value)
{
    // Follows the steps of setValue for a flag, as that helper handles doubles only. There is no
    // value test, since hostBool makes a usable flag of the byte.
    return withDemoSignal(handle, ch, false, [&](Demo::DemoSignalGenerator& g) -> bool {
        if (!g.hasNoiseEnabled())
            return fail(Status::NOT_SUPPORTED, false);
        const bool on = hostBool(value);
        g.setNoiseEnabled(on);
        // Read back so that the host gets the flag in force; if the generator kept the old one,
        // the status says so.
        const bool stored = g.getNoiseEnabled();
        if (stored != on)
            setStatus(Status::VALUE_MODIFIED);
        return stored;
    });
}
