#include "drivers/common/timeout_samples.h"

#include "core/samples/saturate.h"

namespace Morvak::Drivers {

double timeoutInSamples(double fx2Timeout, double rate)
{
    if (!(fx2Timeout > 0.0) || !(rate > 0.0))
        return fx2Timeout; // zero, negative, wait for ever; or no rate to count with
    return timeoutToSamples(fx2Timeout, rate) / rate;
}

} // namespace Morvak::Drivers
