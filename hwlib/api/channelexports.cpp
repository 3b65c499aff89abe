// The channel family of the C interface: a handle and a channel number (0 = channel 1) name an
// OscilloscopeChannel. Bools arrive as bytes; doubles must be finite. The channel trigger is in
// channeltriggerexports.cpp.
#include "api/channelexports.h"

#include "core/samples/rawtypes.h"

#include "libmorvakhw.h"

#include <algorithm>
#include <cmath>

using namespace Morvak;
using namespace Morvak::ChannelExports;

namespace {

// Values this small are no value: the instrument does not know it.
constexpr double UNKNOWN_BELOW = 1e-12;

// Passes the number through unchanged and only adds a status, so a getter can wrap its result in
// one call. The test is on the magnitude: 0.0 or -1e-13 comes back as it is with NOT_SUPPORTED,
// while 1e6 comes back with no status set here. A NaN fails the comparison and so counts as known.
double unknownIsUnsupported(double value)
{
    if (std::fabs(value) < UNKNOWN_BELOW)
        setStatus(Status::NOT_SUPPORTED);
    return value;
}

} // namespace

extern "C" MORVAK_HW_API uint16_t morvak_hw_oscilloscope_get_channel_count(uint32_t handle)
{
    return withObject<Oscilloscope>(handle, uint16_t {0},
                                    [](Oscilloscope& o) { return o.getChannelCount(); });
}

// ---- fixed facts and availability ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_is_available(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.isAvailable(); });
}

// Asks about a set-up that the caller describes in full, where the plain query above takes no
// configuration. No setter is called, so the question leaves the channel's own settings alone.
extern "C" MORVAK_HW_API bool
morvak_hw_oscilloscope_channel_is_available_ex(uint32_t handle, uint16_t ch, uint32_t measure_mode,
                                               double sample_rate, uint8_t resolution,
                                               const uint8_t* channel_enabled, uint16_t channel_count)
{
    // The callback takes the oscilloscope next to the channel because the enabled bytes can only
    // be turned into a channel set against a particular instrument.
    return withChannel(handle, ch, false, [&](OscilloscopeChannel& c, Oscilloscope& o) -> bool {
        const auto mode = measureModeOf(measure_mode);
        // The mode has to be tested first, since it is dereferenced below and is empty when the
        // number names no measure mode. A NaN or infinite rate is refused here too; the resolution
        // goes on to the channel unchecked.
        if (!mode || !std::isfinite(sample_rate))
            return fail(Status::INVALID_VALUE, false);
        return c.isAvailableEx(*mode, sample_rate, resolution,
                               channelSetOf(o, channel_enabled, channel_count));
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_connector_type(uint32_t handle,
                                                                                    uint16_t ch)
{
    return withChannel(handle, ch, uint32_t {0}, [](OscilloscopeChannel& c) -> uint32_t {
        // The connector type leaves as a mask, and a zero mask means that there is no type to
        // name. The caller still receives that 0, with NOT_SUPPORTED to explain it.
        const auto mask = uint32_t(connectorTypeToMask(c.getConnectorType()));
        if (mask == 0)
            setStatus(Status::NOT_SUPPORTED);
        return mask;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_is_differential(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.isDifferential(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_is_isolated(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.isIsolated(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_impedance(uint32_t handle, uint16_t ch)
{
    // An impedance of 0 comes back as 0 together with NOT_SUPPORTED, so the status, not the
    // number, tells a caller that the value is unknown.
    return withChannel(handle, ch, 0.0,
                       [](OscilloscopeChannel& c) { return unknownIsUnsupported(c.getImpedance()); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_has_tenaxil(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.hasTenaxil(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_is_range_max_reachable(uint32_t handle,
                                                                                    uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.isRangeMaxReachable(); });
}

// ---- enable, coupling, range, auto-ranging, bandwidth ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_get_enabled(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.getEnabled(); });
}

// Returns the state the channel ends up in, not the one requested, so a refused change shows in
// the result as well as in the status.
extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_enabled(uint32_t handle, uint16_t ch,
                                                                         uint8_t value)
{
    return withChannel(handle, ch, false, [&](OscilloscopeChannel& c) {
        const bool on = hostBool(value);
        c.setEnabled(on);
        // setEnabled reports nothing that is used here, so success is judged by reading the state
        // back. On a mismatch mayBeEnabled picks the reason: a channel that may be enabled gives
        // UNSUCCESSFUL, one that may not gives NOT_AVAILABLE. For example, value 1 on a channel
        // that may not be enabled returns false with NOT_AVAILABLE.
        if (c.getEnabled() != on)
            setStatus(c.mayBeEnabled() ? Status::UNSUCCESSFUL : Status::NOT_AVAILABLE);
        return c.getEnabled();
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_couplings(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, uint64_t {0}, [](OscilloscopeChannel& c) { return c.getCouplings(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_coupling(uint32_t handle, uint16_t ch)
{
    // The channel holds its coupling as an index while this interface speaks in masks, so the
    // index is converted on the way out and the setter below converts the other way.
    return withChannel(handle, ch, uint64_t {0},
                       [](OscilloscopeChannel& c) { return indexToMask<uint64_t>(c.getCoupling()); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_set_coupling(uint32_t handle, uint16_t ch,
                                                                              uint64_t coupling)
{
    return withChannel(handle, ch, uint64_t {0}, [&](OscilloscopeChannel& c) {
        // The helper receives the mask, Coupling::OHM as the limit, and two callbacks: one applies
        // the index taken from the mask, the other reads the coupling back. The result is
        // therefore a mask again, like the getter's.
        return setIndexFromMask<uint64_t>(
            coupling, Coupling::OHM, [&](uint32_t index) { c.setCoupling(index); },
            [&] { return c.getCoupling(); });
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_ranges(uint32_t handle, uint16_t ch,
                                                                            double* list, uint32_t length)
{
    return withChannel(handle, ch, uint32_t {0}, [&](OscilloscopeChannel& c) -> uint32_t {
        const auto& ranges = c.getRanges();
        // An empty list is UNSUCCESSFUL here because the caller supplied nothing that could be
        // wrong. The variant below answers INVALID_VALUE instead, since there the coupling came
        // from the caller.
        if (ranges.empty())
            return fail(Status::UNSUCCESSFUL, uint32_t {0});
        return copyListOut(ranges, list, length);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_ranges_ex(uint32_t handle, uint16_t ch,
                                                                               uint64_t coupling,
                                                                               double* list, uint32_t length)
{
    return withChannel(handle, ch, uint32_t {0}, [&](OscilloscopeChannel& c) -> uint32_t {
        // This must come before maskToIndex: a mask with no bit or with several bits set does not
        // stand for one index.
        if (!isSingleBitMask(coupling, Coupling::OHM))
            return fail(Status::INVALID_VALUE, uint32_t {0});
        // An unsupported coupling has an empty list.
        const auto& ranges = c.getRangesEx(maskToIndex(coupling));
        if (ranges.empty())
            return fail(Status::INVALID_VALUE, uint32_t {0});
        return copyListOut(ranges, list, length);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_range(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, 0.0, [](OscilloscopeChannel& c) { return c.getRange(); });
}

// Picks a listed range for the request and returns the range in force afterwards. With ranges 0.2,
// 0.4 and 0.8, a request for 0.3 selects 0.4 with VALUE_MODIFIED, 0.4 selects 0.4 with no status
// set here, and 5 selects 0.8 with VALUE_CLIPPED. Zero, negative and non-finite requests change
// nothing and return the current range with INVALID_VALUE.
extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_set_range(uint32_t handle, uint16_t ch,
                                                                         double range)
{
    return withChannel(handle, ch, 0.0, [&](OscilloscopeChannel& c) -> double {
        const auto& ranges = c.getRanges();
        // The last entry is taken as the highest, so the list must be in rising order; the search
        // below relies on the same order to find the nearest range upwards.
        const double highest = ranges.at(ranges.size() - 1);
        // Tested before the clipping, otherwise positive infinity would count as a request above
        // the highest range and select it.
        if (!std::isfinite(range))
            return fail(Status::INVALID_VALUE, c.getRange());
        if (range > highest) {
            c.setRange(highest, true);
            setStatus(Status::VALUE_CLIPPED);
            return c.getRange();
        }
        if (!(range > 0))
            return fail(Status::INVALID_VALUE, c.getRange());
        // Within 1e-9 of a listed range takes it; anything else rounds up to the next one.
        const auto it
            = std::find_if(ranges.begin(), ranges.end(), [&](double r) { return r >= range - 1e-9; });
        // The iterator always points at an entry: requests above the last range have already
        // returned, so at least the last one satisfies the search. Moving or loosening the
        // clipping step would break this.
        const double chosen = *it;
        // The same 1e-9 tolerance as in the search, so a request that differs from a listed range
        // only by rounding is not reported as modified.
        if (std::fabs(chosen - range) > 1e-9)
            setStatus(Status::VALUE_MODIFIED);
        c.setRange(chosen, true);
        return c.getRange();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_get_auto_ranging(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.getAutoRanging(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_auto_ranging(uint32_t handle, uint16_t ch,
                                                                              uint8_t value)
{
    return withChannel(handle, ch, false, [&](OscilloscopeChannel& c) {
        const bool on = hostBool(value);
        // The setter is called only for a real change. Switching auto-ranging off where it is
        // already off therefore succeeds without a status, even on a channel that cannot do it;
        // NOT_SUPPORTED appears only when a change does not take hold.
        if (c.getAutoRanging() != on) {
            c.setAutoRanging(on);
            if (c.getAutoRanging() != on)
                setStatus(Status::NOT_SUPPORTED);
        }
        return c.getAutoRanging();
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_bandwidths(uint32_t handle, uint16_t ch,
                                                                                double* list, uint32_t length)
{
    return withChannel(handle, ch, uint32_t {0},
                       [&](OscilloscopeChannel& c) { return copyListOut(c.getBandwidths(), list, length); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_bandwidth(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, 0.0,
                       [](OscilloscopeChannel& c) { return unknownIsUnsupported(c.getBandwidth()); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_set_bandwidth(uint32_t handle, uint16_t ch,
                                                                             double hz)
{
    return withChannel(handle, ch, 0.0, [&](OscilloscopeChannel& c) -> double {
        const auto& list = c.getBandwidths();
        // Besides giving the right status, this guards front() and back() below, which need at
        // least one entry. The result is 0 here, as there is no bandwidth to report.
        if (list.empty())
            return fail(Status::NOT_SUPPORTED, 0.0);
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // values; the second test is left to catch positive infinity.
        if (!(hz > 0) || !std::isfinite(hz))
            return fail(Status::INVALID_VALUE, c.getBandwidth());
        c.setBandwidth(hz);
        // The status comes from comparing the bandwidth actually in force with the request, with
        // the first and last list entries as the limits. It has to follow setBandwidth, or it
        // would judge the old value.
        setValueStatus(c.getBandwidth(), hz, list.front(), list.back());
        return c.getBandwidth();
    });
}

// ---- Terrabel ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_has_terrabel(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.hasTerrabel(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_get_terrabel_enabled(uint32_t handle,
                                                                                  uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) -> bool {
        if (!c.hasTerrabel())
            return fail(Status::NOT_SUPPORTED, false);
        return c.getTerrabelEnabled();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_terrabel_enabled(uint32_t handle,
                                                                                  uint16_t ch, uint8_t value)
{
    return withChannel(handle, ch, false, [&](OscilloscopeChannel& c, Oscilloscope& o) -> bool {
        if (!c.hasTerrabel())
            return fail(Status::NOT_SUPPORTED, false);
        // The setting is not touched during a measurement, not even to the value it already has.
        // The caller gets the current state back with UNSUCCESSFUL.
        if (o.isRunning())
            return fail(Status::UNSUCCESSFUL, c.getTerrabelEnabled());
        const bool on = hostBool(value);
        c.setTerrabelEnabled(on);
        if (c.getTerrabelEnabled() != on)
            setStatus(Status::UNSUCCESSFUL);
        return c.getTerrabelEnabled();
    });
}

namespace {

// Shared body of the three threshold getters below: each passes a pointer to its member function,
// and the support check is made here before that function is called.
template <class Getter>
double terrabelValue(uint32_t handle, uint16_t ch, Getter getter)
{
    return withChannel(handle, ch, 0.0, [&](OscilloscopeChannel& c) -> double {
        if (!c.hasTerrabel())
            return fail(Status::NOT_SUPPORTED, 0.0);
        return (c.*getter)();
    });
}

} // namespace

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_terrabel_threshold_min(uint32_t handle,
                                                                                          uint16_t ch)
{
    return terrabelValue(handle, ch, &OscilloscopeChannel::getTerrabelThresholdMin);
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_terrabel_threshold_max(uint32_t handle,
                                                                                          uint16_t ch)
{
    return terrabelValue(handle, ch, &OscilloscopeChannel::getTerrabelThresholdMax);
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_terrabel_threshold(uint32_t handle,
                                                                                      uint16_t ch)
{
    return terrabelValue(handle, ch, &OscilloscopeChannel::getTerrabelThreshold);
}

extern "C" MORVAK_HW_API double
morvak_hw_oscilloscope_channel_set_terrabel_threshold(uint32_t handle, uint16_t ch, double threshold)
{
    return withChannel(handle, ch, 0.0, [&](OscilloscopeChannel& c, Oscilloscope& o) -> double {
        if (!c.hasTerrabel())
            return fail(Status::NOT_SUPPORTED, 0.0);
        if (o.isRunning())
            return fail(Status::UNSUCCESSFUL, c.getTerrabelThreshold());
        if (!(threshold > 0) || !std::isfinite(threshold))
            return fail(Status::INVALID_VALUE, c.getTerrabelThreshold());
        // The channel may settle on another threshold than the one asked for, so it is read back
        // both for the status and for the result.
        c.setTerrabelThreshold(threshold);
        setValueStatus(c.getTerrabelThreshold(), threshold, c.getTerrabelThresholdMin(),
                       c.getTerrabelThresholdMax());
        return c.getTerrabelThreshold();
    });
}

extern "C" MORVAK_HW_API double
morvak_hw_oscilloscope_channel_verify_terrabel_threshold(uint32_t handle, uint16_t ch, double threshold)
{
    // Needs no oscilloscope and no running check, unlike the setter: it only asks which threshold
    // the channel would use and does not call setTerrabelThreshold. It can therefore be used
    // during a measurement.
    return withChannel(handle, ch, 0.0, [&](OscilloscopeChannel& c) -> double {
        if (!c.hasTerrabel())
            return fail(Status::NOT_SUPPORTED, 0.0);
        // A bad request returns the channel's current threshold, not a verified one, so the result
        // means something only together with the status.
        if (!(threshold > 0) || !std::isfinite(threshold))
            return fail(Status::INVALID_VALUE, c.getTerrabelThreshold());
        const double verified = c.verifyTerrabelThreshold(threshold);
        setValueStatus(verified, threshold, c.getTerrabelThresholdMin(), c.getTerrabelThresholdMax());
        return verified;
    });
}

// ---- data ranges ----

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_data_value_min(uint32_t handle,
                                                                                  uint16_t ch)
{
    return withChannel(handle, ch, 0.0, [](OscilloscopeChannel& c) { return c.getDataValueMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_data_value_max(uint32_t handle,
                                                                                  uint16_t ch)
{
    return withChannel(handle, ch, 0.0, [](OscilloscopeChannel& c) { return c.getDataValueMax(); });
}

extern "C" MORVAK_HW_API void
morvak_hw_oscilloscope_channel_get_data_value_range(uint32_t handle, uint16_t ch, double* min, double* max)
{
    // The callback has to return a value, so a dummy 0 is passed and returned, then dropped.
    // Either pointer may be null, and the limit it stands for is then not read.
    withChannel(handle, ch, 0, [&](OscilloscopeChannel& c) {
        if (min)
            *min = c.getDataValueMin();
        if (max)
            *max = c.getDataValueMax();
        return 0;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_data_raw_type(uint32_t handle,
                                                                                   uint16_t ch)
{
    return withChannel(handle, ch, uint32_t {0}, [](OscilloscopeChannel& c) {
        // The raw type is turned into a mask for the caller, as the connector type is above.
        return uint32_t(dataRawTypeToMask(uint32_t(c.getDataRawType())));
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_data_raw_value_min(uint32_t handle,
                                                                                        uint16_t ch)
{
    return withChannel(handle, ch, uint64_t {0},
                       [](OscilloscopeChannel& c) { return c.getDataRawValueMin(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_data_raw_value_zero(uint32_t handle,
                                                                                         uint16_t ch)
{
    return withChannel(handle, ch, uint64_t {0},
                       [](OscilloscopeChannel& c) { return c.getDataRawValueZero(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_data_raw_value_max(uint32_t handle,
                                                                                        uint16_t ch)
{
    return withChannel(handle, ch, uint64_t {0},
                       [](OscilloscopeChannel& c) { return c.getDataRawValueMax(); });
}

extern "C" MORVAK_HW_API void
morvak_hw_oscilloscope_channel_get_data_raw_value_range(uint32_t handle, uint16_t ch, uint64_t* min,
                                                        uint64_t* zero, uint64_t* max)
{
    // As with the value range above, the 0 is only a placeholder result, and each of the three
    // pointers may be null on its own.
    withChannel(handle, ch, 0, [&](OscilloscopeChannel& c) {
        if (min)
            *min = c.getDataRawValueMin();
        if (zero)
            *zero = c.getDataRawValueZero();
        if (max)
            *max = c.getDataRawValueMax();
        return 0;
    });
}
