// What a family declares of itself in its own folder (family_<f>.h), so that the lists above
// the families (drivers/families.h, the product table, the twin factory, the demo models) read
// one record per family instead of naming its functions one by one.
//
// A builder fills a capability record (whose channel records the hardware base has already
// created); a creator makes the family's twin over a record that the caller keeps alive for
// as long as the twin. All builders and all creators of one kind share one function type, so
// that a demo model can hold its family's pair as plain function pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "drivers/images/imagetable.h"
#include "hardware/generator_records.h"
#include "hardware/hardware_verify.h"
#include "hardware/oscilloscope_records.h"
#include "usb/deviceinfo.h"

namespace Morvak {

using OscilloscopeCapabilityBuilder = void (*)(OscilloscopeCapabilities& capabilities, uint32_t productId);
using OscilloscopeVerifyCreator
    = std::shared_ptr<AbstractHardwareOscilloscopeVerify> (*)(const OscilloscopeCapabilities* capabilities,
                                                              uint32_t productId);
using GeneratorCapabilityBuilder = void (*)(GeneratorCapabilities& capabilities);
using GeneratorVerifyCreator
    = std::shared_ptr<AbstractHardwareGeneratorVerify> (*)(const GeneratorCapabilities* capabilities);

// A twin by its kind id, in its default state (what another instance's report is loaded into).
using OscilloscopeTwinMaker
    = std::shared_ptr<AbstractHardwareOscilloscopeVerify> (*)(const OscilloscopeCapabilities* capabilities);
using GeneratorTwinMaker
    = std::shared_ptr<AbstractHardwareGeneratorVerify> (*)(const GeneratorCapabilities* capabilities);
// Loads a state block of the twin's own size into a twin the family made; false when a value is
// out of range.
using TwinStateLoader = bool (*)(AbstractHardwareVerify& twin, std::span<const uint8_t> state);

using DeviceInfoGetter = const DeviceInfo& (*)();

// One row of the USB product table: where it stands in the binding order (0 first), the
// getter's name and the getter.
struct FamilyProductRow {
    uint32_t position;
    const char* getterName;
    DeviceInfoGetter getter;
};

struct FamilyDeclaration {
    const char* name; // the family namespace's name
    std::span<const FamilyProductRow> products;
    OscilloscopeCapabilityBuilder buildCapabilities;
    OscilloscopeVerifyCreator createVerify;
    GeneratorCapabilityBuilder buildGeneratorCapabilities; // null: no generator
    GeneratorVerifyCreator createGeneratorVerify;          // null: no generator
    HardwareVerifyKind oscilloscopeKind;
    OscilloscopeTwinMaker makeOscilloscopeTwin;
    HardwareVerifyKind generatorKind;      // ABSTRACT: no generator twin
    GeneratorTwinMaker makeGeneratorTwin;  // null: no generator twin
    TwinStateLoader loadTwinState;         // null: the twins carry no state of their own
    std::span<const EmbeddedImage> images; // the embedded images its loaders send
};

} // namespace Morvak
