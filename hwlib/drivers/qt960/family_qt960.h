// The QT960 family as the lists above the families read it: its product rows, twin kinds,
// capability builders, twin creators and images.
#pragma once

#include "drivers/common/family_declaration.h"
#include "drivers/qt960/product_qt960.h"

namespace Morvak::QT960 {

inline constexpr HardwareVerifyKind OSCILLOSCOPE_KIND_QT960 {4103};

void buildCapabilitiesQT960(OscilloscopeCapabilities& capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQT960(const OscilloscopeCapabilities* capabilities, uint32_t productId);

// The twins in their default state, for a twin rebuilt by kind (family_qt960.cpp).
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQT960(const OscilloscopeCapabilities* capabilities);

// clang-format off
inline constexpr FamilyProductRow PRODUCTS_QT960[] {
    {14, "getDeviceInfoQT960", getDeviceInfoQT960},
};
// clang-format on

inline constexpr EmbeddedImage IMAGES_QT960[] {
    EmbeddedImage::Qt960Fx2Firmware,
    EmbeddedImage::Qt960Fpga,
};

inline constexpr FamilyDeclaration FAMILY_QT960 {
    .name = "QT960",
    .products = PRODUCTS_QT960,
    .buildCapabilities = buildCapabilitiesQT960,
    .createVerify = createVerifyQT960,
    .buildGeneratorCapabilities = nullptr,
    .createGeneratorVerify = nullptr,
    .oscilloscopeKind = OSCILLOSCOPE_KIND_QT960,
    .makeOscilloscopeTwin = makeOscilloscopeTwinQT960,
    .generatorKind = HardwareVerifyKind::ABSTRACT,
    .makeGeneratorTwin = nullptr,
    .loadTwinState = nullptr,
    .images = IMAGES_QT960,
};

} // namespace Morvak::QT960
