#include "drivers/qj6/family_qj6.h"

#include "drivers/qj6/verify_generator_qj6.h"
#include "drivers/qj6/verify_qj6.h"

namespace Morvak::QJ6 {

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQJ6(const OscilloscopeCapabilities* capabilities)
{
    return std::make_shared<HardwareOscilloscopeVerifyQJ6>(capabilities);
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
makeGeneratorTwinQJ6(const GeneratorCapabilities* capabilities)
{
    return std::make_shared<HardwareGeneratorVerifyQJ6>(capabilities);
}

bool loadTwinStateQJ6(AbstractHardwareVerify& twin, std::span<const uint8_t> state)
{
    // The oscilloscope twin carries the state; the others take any block of their size.
    if (auto* oscilloscope = dynamic_cast<HardwareOscilloscopeVerifyQJ6*>(&twin))
        return oscilloscope->loadState(state);
    return true;
}

} // namespace Morvak::QJ6
