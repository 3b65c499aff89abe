/*
 * Makes the QT960 twin from the capabilities alone, without the product id that createVerifyQT960
 * takes.
 */
#include "drivers/qt960/family_qt960.h"

#include "drivers/qt960/verify_qt960.h"

namespace Morvak::QT960 {

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQT960(const OscilloscopeCapabilities* capabilities)
{
    return std::make_shared<HardwareOscilloscopeVerifyQT960>(capabilities);
}

} // namespace Morvak::QT960
