// The QJ3 family as the lists above the families read it: its product rows, twin kinds,
// capability builders, twin creators and images.
#pragma once

#include "drivers/common/family_declaration.h"
#include "drivers/qj3/product_qj3.h"

namespace Morvak::QJ3 {

inline constexpr HardwareVerifyKind OSCILLOSCOPE_KIND_QJ3 {4105};

void buildCapabilitiesQJ3(OscilloscopeCapabilities& capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ3(const OscilloscopeCapabilities* capabilities, uint32_t productId);

// The twins in their default state, for a twin rebuilt by kind (family_qj3.cpp).
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQJ3(const OscilloscopeCapabilities* capabilities);
bool loadTwinStateQJ3(AbstractHardwareVerify& twin, std::span<const uint8_t> state);

// clang-format off
inline constexpr FamilyProductRow PRODUCTS_QJ3[] {
    {10, "getDeviceInfoQJ3", getDeviceInfoQJ3},
    {11, "getDeviceInfoQW3", getDeviceInfoQW3},
    {12, "getDeviceInfoQJ3D", getDeviceInfoQJ3D},
    {13, "getDeviceInfoQW3D", getDeviceInfoQW3D},
    {15, "getDeviceInfoRQB370009D", getDeviceInfoRQB370009D},
    {16, "getDeviceInfoRQB370009DW", getDeviceInfoRQB370009DW},
    {17, "getDeviceInfoRQB306009D", getDeviceInfoRQB306009D},
    {18, "getDeviceInfoRQB306009DW", getDeviceInfoRQB306009DW},
};
// clang-format on

inline constexpr EmbeddedImage IMAGES_QJ3[] {
    EmbeddedImage::Qj3Fpga,       EmbeddedImage::Qj3Fx3Firmware1, EmbeddedImage::Qj3Fx3Firmware2,
    EmbeddedImage::QorbitChannel, EmbeddedImage::QorbitCommon,
};

inline constexpr FamilyDeclaration FAMILY_QJ3 {
    .name = "QJ3",
    .products = PRODUCTS_QJ3,
    .buildCapabilities = buildCapabilitiesQJ3,
    .createVerify = createVerifyQJ3,
    .buildGeneratorCapabilities = nullptr,
    .createGeneratorVerify = nullptr,
    .oscilloscopeKind = OSCILLOSCOPE_KIND_QJ3,
    .makeOscilloscopeTwin = makeOscilloscopeTwinQJ3,
    .generatorKind = HardwareVerifyKind::ABSTRACT,
    .makeGeneratorTwin = nullptr,
    .loadTwinState = loadTwinStateQJ3,
    .images = IMAGES_QJ3,
};

} // namespace Morvak::QJ3
