#include "drivers/qj9/verify_qj9.h"

#include <algorithm>
#include <cmath>

#include "drivers/common/rounding.h"
#include "drivers/common/timeout_samples.h"
#include "drivers/qj9/family_qj9.h"

namespace Morvak::QJ9 {

using namespace Drivers;

uint32_t snapSampleRateQJ9(double& rate, uint8_t resolution)
{
    // The further division as the 16-bit register holds it; a shift beyond it would leave 0,
    // which divides nothing and is taken as 1.
    uint32_t b = 1;
    if (resolution > 12) {
        const uint32_t shift = 2u * resolution - 24u;
        b = shift < 16 ? (uint32_t {1} << shift) : 0;
        if (b == 0)
            b = 1;
    }
    constexpr uint64_t maxDivider = uint64_t {1} << 32;
    const double quotient = rate > 0.0 ? 1e8 / (2.0 * b * rate) : INFINITY;
    // d = 2c, limited to [2, 2^32]; c is limited first so that doubling cannot overflow.
    const uint64_t c = nearestClamped(quotient, 0, maxDivider / 2);
    const uint64_t d = std::clamp<uint64_t>(2 * c, 2, maxDivider);
    rate = 1e8 / (static_cast<double>(b) * static_cast<double>(d));
    return static_cast<uint32_t>(d - 1);
}

double HardwareOscilloscopeVerifyQJ9::verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                                       const Channels& channels) const
{
    double r = AbstractHardwareOscilloscopeVerifyFX2::verifySampleRate(rate, mode, resolution, channels);
    if (!(r > 0.0))
        return 0.0; // mode or resolution not offered
    snapSampleRateQJ9(r, resolution);
    return r;
}

double HardwareOscilloscopeVerifyQJ9::verifyTriggerTimeout(double timeout, int32_t mode, double rate) const
{
    return timeoutInSamples(AbstractHardwareOscilloscopeVerifyFX2::verifyTriggerTimeout(timeout, mode, rate),
                            rate);
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ9(const OscilloscopeCapabilities* capabilities, uint32_t)
{
    return std::make_shared<HardwareOscilloscopeVerifyQJ9>(capabilities);
}

} // namespace Morvak::QJ9
