/*
 * Defines the twin creator that FAMILY_QJ9 points to, which unlike createVerifyQJ9 takes no
 * product id.
 */
#include "drivers/qj9/family_qj9.h"

#include "drivers/qj9/verify_qj9.h"

namespace Morvak::QJ9 {

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQJ9(const OscilloscopeCapabilities* capabilities)
{
    return std::make_shared<HardwareOscilloscopeVerifyQJ9>(capabilities);
}

} // namespace Morvak::QJ9
