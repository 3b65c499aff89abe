// The generator family of the C interface: signal type, modes, start and stop, output and
// state, and the output facts. The other settings are in generatorexports_*.cpp.
#include "api/generatorexports.h"

#include "libmorvakhw.h"

using namespace Morvak;
using namespace Morvak::GeneratorExports;

// =============================================================================================
// Signal type, modes, output and state

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_signal_types(uint32_t handle)
{
    return withGenerator(handle, uint32_t(0), [](Generator& g) { return g.getSignalTypes(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_signal_type(uint32_t handle)
{
    return withGenerator(handle, uint32_t(0),
                         [](Generator& g) { return indexToMask<uint32_t>(g.getSignalType()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_set_signal_type(uint32_t handle, uint32_t type)
{
    return withGenerator(handle, uint32_t(0), [&](Generator& g) {
        int32_t t;
        if (!typeMaskValid(g, type, t))
            setStatus(Status::INVALID_VALUE);
        else if (!g.isControllable())
            setStatus(Status::NOT_CONTROLLABLE);
        else
            g.setSignalType(t);
        return indexToMask<uint32_t>(g.getSignalType());
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_modes(uint32_t handle)
{
    return withGenerator(handle, uint64_t(0), [](Generator& g) { return g.getModes(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_modes_ex(uint32_t handle, uint32_t type,
                                                                   uint32_t frequencyMode)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        int32_t t, fm = GeneratorSettings::FREQUENCY_MODE_NONE;
        if (!typeMaskValid(g, type, t))
            return fail(Status::INVALID_VALUE, uint64_t(0));
        const uint32_t modes = g.getFrequencyModes(t);
        if (modes != 0 && !(frequencyModeMaskValid(frequencyMode, fm) && (modes & frequencyMode)))
            return fail(Status::INVALID_VALUE, uint64_t(0));
        return g.getModes(t, fm);
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_modes_native(uint32_t handle)
{
    return withGenerator(handle, uint64_t(0), [](Generator& g) { return g.getModesNative(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_mode(uint32_t handle)
{
    return withGenerator(handle, uint64_t(0),
                         [](Generator& g) { return indexToMask<uint64_t>(g.getMode()); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_set_mode(uint32_t handle, uint64_t mode)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        int32_t m;
        if (!modeMaskValid(mode, m))
            setStatus(Status::INVALID_VALUE);
        else if (g.getModes() == 0)
            setStatus(Status::NOT_SUPPORTED);
        else {
            g.setMode(m);
            if (g.getMode() != m)
                setStatus(Status::INVALID_VALUE);
        }
        return indexToMask<uint64_t>(g.getMode());
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_is_controllable(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) { return g.isControllable(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_is_running(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) { return g.isRunning(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_status(uint32_t handle)
{
    return withGenerator(handle, uint32_t(0), [](Generator& g) {
        const uint32_t status = g.getStatus();
        if (status == 0)
            setStatus(Status::NOT_SUPPORTED);
        else if (status == 4 && !g.isControllable())
            setStatus(Status::NOT_CONTROLLABLE);
        return status;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_start(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) {
        if (g.start())
            return true;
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

extern "C" MORVAK_HW_API bool morvak_hw_generator_stop(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) {
        if (g.stop())
            return true;
        setStatus(g.isControllable() ? Status::UNSUCCESSFUL : Status::NOT_CONTROLLABLE);
        return false;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_get_output_enable(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) { return g.getOutputEnable(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_set_output_enable(uint32_t handle, uint8_t value)
{
    const bool on = value != 0;
    return withGenerator(handle, false, [&](Generator& g) {
        if (g.getOutputEnable() != on) {
            g.setOutputEnable(on);
            flagStatus(g, g.getOutputEnable() != on);
        }
        return g.getOutputEnable();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_output_invert(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) { return g.hasOutputInvert(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_get_output_invert(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) {
        if (!g.hasOutputInvert())
            return fail(Status::NOT_SUPPORTED, false);
        return g.getOutputInvert();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_set_output_invert(uint32_t handle, uint8_t value)
{
    const bool on = value != 0;
    return withGenerator(handle, false, [&](Generator& g) {
        if (!g.hasOutputInvert())
            return fail(Status::NOT_SUPPORTED, false);
        if (g.getOutputInvert() != on) {
            g.setOutputInvert(on);
            flagStatus(g, g.getOutputInvert() != on);
        }
        return g.getOutputInvert();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_is_burst_active(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) {
        if (!BURST_COUNT(g))
            return fail(Status::NOT_SUPPORTED, false);
        return g.isBurstActive();
    });
}

// =============================================================================================
// Output facts

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_connector_type(uint32_t handle)
{
    return withGenerator(handle, uint32_t(0), [](Generator& g) {
        const auto mask = uint32_t(connectorTypeToMask(g.getConnectorType()));
        return mask == 0 ? fail(Status::NOT_SUPPORTED, mask) : mask;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_is_differential(uint32_t handle)
{
    return withGenerator(handle, false, [](Generator& g) { return g.isDifferential(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_impedance(uint32_t handle)
{
    return withGenerator(handle, 0.0, [](Generator& g) {
        const double impedance = g.getImpedance();
        return impedance > 0 ? impedance : fail(Status::NOT_SUPPORTED, impedance);
    });
}

extern "C" MORVAK_HW_API uint8_t morvak_hw_generator_get_resolution(uint32_t handle)
{
    return withGenerator(handle, uint8_t(0), [](Generator& g) {
        const uint8_t resolution = g.getResolution();
        return resolution == 0 ? fail(Status::NOT_SUPPORTED, resolution) : resolution;
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_output_value_min(uint32_t handle)
{
    return withGenerator(handle, 0.0, [](Generator& g) { return g.getOutputValueMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_output_value_max(uint32_t handle)
{
    return withGenerator(handle, 0.0, [](Generator& g) { return g.getOutputValueMax(); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_output_value_min_max(uint32_t handle, double* min,
                                                                           double* max)
{
    withGenerator(handle, [&](Generator& g) {
        if (min)
            *min = g.getOutputValueMin();
        if (max)
            *max = g.getOutputValueMax();
    });
}
