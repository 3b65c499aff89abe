// The QJ6 family as the lists above the families read it: its product rows, twin kinds,
// capability builders, twin creators and images.
#pragma once

#include "drivers/common/family_declaration.h"
#include "drivers/qj6/product_qj6.h"

namespace Morvak::QJ6 {

inline constexpr HardwareVerifyKind OSCILLOSCOPE_KIND_QJ6 {4102};
inline constexpr HardwareVerifyKind GENERATOR_KIND_QJ6 {8194};

void buildCapabilitiesQJ6(OscilloscopeCapabilities& capabilities, uint32_t productId);
void buildGeneratorCapabilitiesQJ6(GeneratorCapabilities& capabilities);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ6(const OscilloscopeCapabilities* capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyQJ6(const GeneratorCapabilities* capabilities);

// The twins in their default state, for a twin rebuilt by kind (family_qj6.cpp).
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQJ6(const OscilloscopeCapabilities* capabilities);
std::shared_ptr<AbstractHardwareGeneratorVerify>
makeGeneratorTwinQJ6(const GeneratorCapabilities* capabilities);
bool loadTwinStateQJ6(AbstractHardwareVerify& twin, std::span<const uint8_t> state);

// clang-format off
inline constexpr FamilyProductRow PRODUCTS_QJ6[] {
    {7, "getDeviceInfoQJ6", getDeviceInfoQJ6},
    {8, "getDeviceInfoQW6", getDeviceInfoQW6},
    {9, "getDeviceInfoVirtualInstrument", getDeviceInfoVirtualInstrument},
};
// clang-format on

inline constexpr EmbeddedImage IMAGES_QJ6[] {
    EmbeddedImage::Qj6Fx2Firmware,
    EmbeddedImage::Qj6Fpga,
};

inline constexpr FamilyDeclaration FAMILY_QJ6 {
    .name = "QJ6",
    .products = PRODUCTS_QJ6,
    .buildCapabilities = buildCapabilitiesQJ6,
    .createVerify = createVerifyQJ6,
    .buildGeneratorCapabilities = buildGeneratorCapabilitiesQJ6,
    .createGeneratorVerify = createGeneratorVerifyQJ6,
    .oscilloscopeKind = OSCILLOSCOPE_KIND_QJ6,
    .makeOscilloscopeTwin = makeOscilloscopeTwinQJ6,
    .generatorKind = GENERATOR_KIND_QJ6,
    .makeGeneratorTwin = makeGeneratorTwinQJ6,
    .loadTwinState = loadTwinStateQJ6,
    .images = IMAGES_QJ6,
};

} // namespace Morvak::QJ6
