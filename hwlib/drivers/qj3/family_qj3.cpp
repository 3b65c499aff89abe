#include "drivers/qj3/family_qj3.h"

#include "drivers/qj3/verify_qj3.h"

namespace Morvak::QJ3 {

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQJ3(const OscilloscopeCapabilities* capabilities)
{
    return std::make_shared<HardwareOscilloscopeVerifyQJ3>(capabilities);
}

bool loadTwinStateQJ3(AbstractHardwareVerify& twin, std::span<const uint8_t> state)
{
    // The oscilloscope twin carries the state; the others take any block of their size.
    if (auto* oscilloscope = dynamic_cast<HardwareOscilloscopeVerifyQJ3*>(&twin))
        return oscilloscope->loadState(state);
    return true;
}

} // namespace Morvak::QJ3
