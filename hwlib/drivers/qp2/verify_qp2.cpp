/*
 * Adjusts a requested sample rate and trigger time-out to steps the instrument can run, after the
 * FX2 base has applied its own rules.
 */
#include "drivers/qp2/verify_qp2.h"

#include <algorithm>

#include "drivers/common/rounding.h"
#include "drivers/common/timeout_samples.h"
#include "drivers/qp2/family_qp2.h"

namespace Morvak::QP2 {

using namespace Drivers;

double HardwareOscilloscopeVerifyQP2::verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                                       const Channels& channels) const
{
    const double x
        = AbstractHardwareOscilloscopeVerifyFX2::verifySampleRate(rate, mode, resolution, channels);
    // Written as a negation so that NaN is caught too, before the division.
    if (!(x > 0.0))
        return 0.0;
    // An integer divider of 100 MHz (at least 1).
    const int32_t divider = std::max(nearest32(1e8 / x), 1);
    // The result can exceed the request: 30 MHz gives 3.33, divider 3 and 33.3 MHz, from which the
    // driver derives the same divider.
    return 1e8 / divider;
}

double HardwareOscilloscopeVerifyQP2::verifyTriggerTimeout(double timeout, int32_t mode, double rate) const
{
    return timeoutInSamples(AbstractHardwareOscilloscopeVerifyFX2::verifyTriggerTimeout(timeout, mode, rate),
                            rate);
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQP2(const OscilloscopeCapabilities* capabilities, uint32_t)
{
    return std::make_shared<HardwareOscilloscopeVerifyQP2>(capabilities);
}

} // namespace Morvak::QP2
