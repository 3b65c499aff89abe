// The instrument models a host can create as demo devices, and the static table of them that
// the library hands out before and after initialisation.
#pragma once

#include <cstdint>
#include <span>

#include "drivers/common/family_declaration.h"
#include "libmorvakhw.h"

namespace Morvak::Demo {

struct DemoModel {
    uint32_t productId;
    const char* modelName;      // without the "Demo " prefix
    const char* modelShortName; // without the "DI " prefix
    const char* nameSuffix;
    uint16_t channelCount;
    OscilloscopeCapabilityBuilder builder;
    OscilloscopeVerifyCreator verifyCreator;
    GeneratorCapabilityBuilder generatorBuilder;   // null: no generator
    GeneratorVerifyCreator generatorVerifyCreator; // null: no generator
    bool battery;
    bool channelFlag;

    bool hasGenerator() const { return generatorBuilder != nullptr; }
    // The oscilloscope's construction flags: battery in the low byte, channel flag in the high.
    uint16_t oscilloscopeFlags() const
    {
        return static_cast<uint16_t>((battery ? 1 : 0) | (channelFlag ? 0x100 : 0));
    }
};

// One record of the table a host reads, as the C header declares it.
using DemoDeviceInfo = morvak_hw_demo_device_info;

// Every creatable model, by ascending product id.
std::span<const DemoModel> demoModels();
// The model of a product id, null when it has no demo.
const DemoModel* findDemoModel(uint32_t productId);
// The host's table: every model once, closed by a record of product id 0 and null names.
// Constant-initialised, so it answers before the library starts.
const DemoDeviceInfo* demoDeviceInfoTable();

// Extra value of every demo identity record.
inline constexpr uint32_t DEMO_EXTRA_VALUE = 2;

} // namespace Morvak::Demo
