// The QJ2 family as the lists above the families read it: its product rows, twin kinds,
// capability builders, twin creators and images.
#pragma once

#include "drivers/common/family_declaration.h"
#include "drivers/qj2/product_qj2.h"

namespace Morvak::QJ2 {

inline constexpr HardwareVerifyKind OSCILLOSCOPE_KIND_QJ2 {4100};
inline constexpr HardwareVerifyKind GENERATOR_KIND_QJ2 {8193};

void buildCapabilitiesQJ2(OscilloscopeCapabilities& capabilities, uint32_t productId);
void buildGeneratorCapabilitiesQJ2(GeneratorCapabilities& capabilities);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ2(const OscilloscopeCapabilities* capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyQJ2(const GeneratorCapabilities* capabilities);

// The twins in their default state, for a twin rebuilt by kind (family_qj2.cpp).
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQJ2(const OscilloscopeCapabilities* capabilities);
std::shared_ptr<AbstractHardwareGeneratorVerify>
makeGeneratorTwinQJ2(const GeneratorCapabilities* capabilities);

// clang-format off
inline constexpr FamilyProductRow PRODUCTS_QJ2[] {
    {2, "getDeviceInfoQJ2", getDeviceInfoQJ2},
};
// clang-format on

inline constexpr EmbeddedImage IMAGES_QJ2[] {
    EmbeddedImage::Qj2Fx2Firmware, EmbeddedImage::Qj2Fpga8Bit,  EmbeddedImage::Qj2Fpga12Bit,
    EmbeddedImage::Qj2Fpga14Bit,   EmbeddedImage::Qj2Fpga16Bit,
};

inline constexpr FamilyDeclaration FAMILY_QJ2 {
    .name = "QJ2",
    .products = PRODUCTS_QJ2,
    .buildCapabilities = buildCapabilitiesQJ2,
    .createVerify = createVerifyQJ2,
    .buildGeneratorCapabilities = buildGeneratorCapabilitiesQJ2,
    .createGeneratorVerify = createGeneratorVerifyQJ2,
    .oscilloscopeKind = OSCILLOSCOPE_KIND_QJ2,
    .makeOscilloscopeTwin = makeOscilloscopeTwinQJ2,
    .generatorKind = GENERATOR_KIND_QJ2,
    .makeGeneratorTwin = makeGeneratorTwinQJ2,
    .loadTwinState = nullptr,
    .images = IMAGES_QJ2,
};

} // namespace Morvak::QJ2
