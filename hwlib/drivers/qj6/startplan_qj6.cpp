// The start's pure arithmetic: see startplan_qj6.h.
#include "drivers/qj6/startplan_qj6.h"

#include "core/samples/saturate.h"
#include "drivers/qj6/verify_qj6.h"

#include <algorithm>

namespace Morvak::QJ6 {

// The branches are tested in order: a probe test picks its mode without looking at the resolution
// or rate asked for, and more than 12 bits wins over the mode 0 case. Mask 0x6 tests bits 1 and 2,
// which are channels 2 and 3.
ClockPathQJ6 clockPathQJ6(const OscilloscopeSettings& settings, uint16_t channelCount, bool tenaxil,
                          int ohmKind, int32_t currentClockMode)
{
    ClockPathQJ6 clock;
    clock.mode = 3;
    clock.rate = settings.sampleRate;
    clock.length = settings.recordLength;
    for (std::size_t i = 0; i < settings.channels.size() && i < channelCount; ++i)
        if (settings.channels[i].enabled)
            clock.enabledSet |= static_cast<uint8_t>(1u << i);
    if (tenaxil) {
        if (currentClockMode == 1) {
            clock.mode = 1, clock.rate = 4e7, clock.length = ohmKind == 3 ? 600000 : 4000;
        } else {
            clock.mode = 3, clock.rate = 1e7, clock.length = ohmKind == 3 ? 150000 : 1000;
        }
        // Replaces the mask built from the settings: a channelCount of 1 gives 0x1, 2 or more give
        // 0x3.
        clock.enabledSet = 0x3 & static_cast<uint8_t>((1u << std::min<uint16_t>(channelCount, 2)) - 1);
    } else if (settings.resolution > 12) {
        clock.mode = 3;
    } else if ((clock.enabledSet & 0x6) == 0 && clock.rate > 2e8) {
        clock.mode = 0;
    } else if (clock.rate <= 1e8) {
        // Only the mode is taken: the rate stays as asked.
        double rate = clock.rate;
        snapSampleRateQJ6Low(rate, clock.mode);
    } else {
        clock.mode = 1;
    }
    clock.bits = settings.resolution;
    if (tenaxil && (clock.bits == 8 || clock.bits == 0))
        clock.bits = 12;
    return clock;
}

RecordWindowQJ6 recordWindowQJ6(const OscilloscopeSettings& settings, bool tenaxil, uint64_t tenaxilLength)
{
    RecordWindowQJ6 window;
    if (tenaxil) {
        window.length = tenaxilLength;
        return window;
    }
    window.length = settings.recordLength;
    // The limit at 0 comes before the cast, since a negative ratio would otherwise turn into a
    // huge unsigned count.
    window.preSamples = static_cast<uint64_t>(
        std::max<int64_t>(0, Morvak::nearest(static_cast<double>(window.length) * settings.preSampleRatio)));
    window.validPreSamples = settings.presamplesValid ? window.preSamples : 0;
    window.delay = static_cast<uint64_t>(
        std::max<int64_t>(0, Morvak::nearest(settings.sampleRate * settings.triggerDelay)));
    // The delay uses up valid pre-samples: 300 with a delay of 100 leave 200. With a delay of 400
    // the comparison gives 0, where a plain unsigned subtraction would wrap around.
    if (window.delay != 0 && settings.presamplesValid)
        window.validPreSamples
            = window.validPreSamples > window.delay ? window.validPreSamples - window.delay : 0;
    return window;
}

} // namespace Morvak::QJ6
