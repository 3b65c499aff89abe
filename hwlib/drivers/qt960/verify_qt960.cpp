/*
 * Limits requested sample rates and record lengths to what the QT960 can do. Both verify methods
 * let the FX2 base decide first and then correct its result. snapSampleRateQT960 is shared with
 * the hardware's start, so the verified rate and the divider sent follow the same rule.
 */
#include "drivers/qt960/verify_qt960.h"

#include <cmath>

#include "drivers/common/rounding.h"
#include "drivers/qt960/family_qt960.h"

namespace Morvak::QT960 {

using namespace Drivers;

namespace {
constexpr double CLOCK_200K = 200'000;
constexpr double CLOCK_250K = 250'000;
constexpr double DIVIDER_MAX = 4294967294.0;

uint32_t divider(double clock, double rate)
{
    // A zero, negative or NaN rate fails the comparison and gets the largest divider, the slowest
    // rate.
    const double quotient = rate > 0.0 ? clock / rate : DIVIDER_MAX;
    return static_cast<uint32_t>(nearestClamped(clampValue(quotient, 1.0, DIVIDER_MAX), 1, 4294967294u));
}
} // namespace

uint32_t snapSampleRateQT960(double rate, bool& base200k)
{
    const uint32_t d250 = divider(CLOCK_250K, rate);
    const uint32_t d200 = divider(CLOCK_200K, rate);
    // For 40 kHz the candidates are 250000 / 6 = 41667 and 200000 / 5 = 40000, so the 200 kHz
    // clock wins. At 50 kHz both are exact, and the strict comparison keeps 250 kHz.
    base200k = std::fabs(CLOCK_200K / d200 - rate) < std::fabs(CLOCK_250K / d250 - rate);
    return base200k ? d200 : d250;
}

uint64_t HardwareOscilloscopeVerifyQT960::verifyRecordLength(uint64_t length, int32_t mode,
                                                             uint8_t resolution,
                                                             const Channels& channels) const
{
    const uint64_t r
        = AbstractHardwareOscilloscopeVerifyFX2::verifyRecordLength(length, mode, resolution, channels);
    // A stream length of 0 is raised to one sample; in other modes 0 is passed on.
    if (r == 0 && mode == MeasureMode::STREAM)
        return 1;
    return r;
}

double HardwareOscilloscopeVerifyQT960::verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                                         const Channels& channels) const
{
    const double x
        = AbstractHardwareOscilloscopeVerifyFX2::verifySampleRate(rate, mode, resolution, channels);
    // Written as a negation so that NaN also ends here.
    if (!(x > 0.0))
        return 0.0;
    bool base200k = false;
    const uint32_t d = snapSampleRateQT960(x, base200k);
    return (base200k ? CLOCK_200K : CLOCK_250K) / d;
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQT960(const OscilloscopeCapabilities* capabilities, uint32_t)
{
    return std::make_shared<HardwareOscilloscopeVerifyQT960>(capabilities);
}

} // namespace Morvak::QT960
