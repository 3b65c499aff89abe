/*
 * Creates the oscilloscope and generator twins of the QJ2 from nothing but the capability record
 * passed in, which lets a twin be made without an open instrument.
 */
#include "drivers/qj2/family_qj2.h"

#include "drivers/qj2/verify_generator_qj2.h"
#include "drivers/qj2/verify_qj2.h"

namespace Morvak::QJ2 {

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQJ2(const OscilloscopeCapabilities* capabilities)
{
    return std::make_shared<HardwareOscilloscopeVerifyQJ2>(capabilities);
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
makeGeneratorTwinQJ2(const GeneratorCapabilities* capabilities)
{
    return std::make_shared<HardwareGeneratorVerifyQJ2>(capabilities);
}

} // namespace Morvak::QJ2
