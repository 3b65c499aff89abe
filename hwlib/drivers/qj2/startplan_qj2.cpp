// The start's pure arithmetic: see startplan_qj2.h.
#include "drivers/qj2/startplan_qj2.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Morvak::QJ2 {

namespace {

double clamp01(double x)
{
    // NaN has to be caught first: its comparisons are all false, so std::clamp would hand it back
    // unchanged.
    if (std::isnan(x))
        return 0.0;
    return std::clamp(x, 0.0, 1.0);
}

} // namespace

ConfigurePacketFieldsQJ2 packetHeaderQJ2(const RecordWindowQJ2& w, bool clockSource0, bool highSpeed)
{
    ConfigurePacketFieldsQJ2 f;
    // A Tenaxil run sets neither the stream nor the triggered flag; it always sets the time-out
    // flag and starts at once.
    f.stream = !w.tenaxil && !w.block;
    f.triggered = !w.tenaxil && w.block;
    f.timeout = w.tenaxil || (w.block && w.timeout);
    f.rateCode = w.rateCode;
    f.clockSource0 = clockSource0;
    f.streamLayout = !w.block;
    if (w.tenaxil)
        f.trigger.sources = START_AT_ONCE_QJ2;
    if (w.block && w.tenaxil) {
        f.samples = static_cast<uint32_t>(w.length);
    } else if (!w.block) {
        f.streamTransfer = static_cast<uint8_t>(highSpeed ? (w.bits <= 8 ? 8 : 7) : (w.bits <= 8 ? 5 : 4));
        f.trigger.mode = 2;
        f.trigger.sources = START_AT_ONCE_QJ2;
    } else {
        // A triggered block sends only its post-trigger count, at least 1: length 1000 with 400
        // before the trigger sends 600. preSamples must not exceed length, because the subtraction
        // is unsigned.
        const uint64_t post = std::max<uint64_t>(w.length - w.preSamples, 1);
        f.samples = static_cast<uint32_t>(std::min<uint64_t>(post, UINT32_MAX));
    }
    return f;
}

TriggerLevelsQJ2 triggerLevelsQJ2(const OscilloscopeChannelSettings& cs)
{
    const double level0 = cs.levels[0];
    switch (cs.triggerKind) {
    case 0:
        // Level 0.5 with hysteresis 0.1 gives the codes' levels 0.4 and 0.5; kind 1 mirrors this
        // with 0.6 and 0.5.
        return {clamp01(level0 - cs.hystereses[0]), level0, 1};
    case 1:
        return {clamp01(level0 + cs.hystereses[0]), level0, 2};
    case 2:
        return {level0, cs.levels[1], 9};
    case 3:
        // Sorted, so the caller may give the two levels in either order; kind 2 above passes them
        // on as given.
        return {std::min(level0, cs.levels[1]), std::max(level0, cs.levels[1]), 5};
    default:
        throw std::runtime_error("Trigger kind not supported!");
    }
}

} // namespace Morvak::QJ2
