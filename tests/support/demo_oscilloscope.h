// The demo oscilloscope of a demo model on its own, without a device list or the library
// around it: the hardware object a demo entry would carry (serial number 1).
#pragma once

#include "drivers/demo/hardware_oscilloscope_demo.h"
#include "drivers/demo/models_demo.h"

#include <memory>
#include <string>

namespace Morvak::Test {

inline std::shared_ptr<Demo::HardwareOscilloscopeDemo> makeDemoOscilloscope(const Demo::DemoModel& model)
{
    return makeHardware<Demo::HardwareOscilloscopeDemo>(
        HardwareInfo(1, model.productId, Demo::DEMO_EXTRA_VALUE, std::string("Demo ") + model.modelName,
                     std::string("DI ") + model.modelShortName, model.nameSuffix),
        model.channelCount, model.builder, model.verifyCreator, model.oscilloscopeFlags());
}

// productId must name a demo model.
inline std::shared_ptr<Demo::HardwareOscilloscopeDemo> makeDemoOscilloscope(uint32_t productId)
{
    return makeDemoOscilloscope(*Demo::findDemoModel(productId));
}

} // namespace Morvak::Test
