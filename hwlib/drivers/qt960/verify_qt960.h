// QT960 oscilloscope twin: rates are a 200 kHz or a 250 kHz clock divided by an integer,
// whichever comes closer.
#pragma once

#include <cstdint>

#include "drivers/qt960/family_qt960.h"
#include "hardware/hardware_verify.h"

namespace Morvak::QT960 {

// The divider of the clock that comes closest to rate; base200k tells which clock (false:
// 250 kHz, also on a tie). Dividers are limited to [1, 4294967294].
uint32_t snapSampleRateQT960(double rate, bool& base200k);

class HardwareOscilloscopeVerifyQT960 : public AbstractHardwareOscilloscopeVerifyFX2 {
public:
    explicit HardwareOscilloscopeVerifyQT960(const OscilloscopeCapabilities* capabilities)
        : AbstractHardwareOscilloscopeVerifyFX2(capabilities, OSCILLOSCOPE_KIND_QT960)
    {
    }
    uint32_t version() const override { return 7; }
    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const override;
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override;
};

} // namespace Morvak::QT960
