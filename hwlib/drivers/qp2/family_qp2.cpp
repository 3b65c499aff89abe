/*
 * Makes the family's default twin, passing the caller's capability pointer to its constructor.
 */
#include "drivers/qp2/family_qp2.h"

#include "drivers/qp2/verify_qp2.h"

namespace Morvak::QP2 {

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQP2(const OscilloscopeCapabilities* capabilities)
{
    return std::make_shared<HardwareOscilloscopeVerifyQP2>(capabilities);
}

} // namespace Morvak::QP2
