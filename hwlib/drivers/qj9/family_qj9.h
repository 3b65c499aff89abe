// The QJ9 family as the lists above the families read it: its product rows, twin kinds,
// capability builders, twin creators and images.
#pragma once

#include "drivers/common/family_declaration.h"
#include "drivers/qj9/product_qj9.h"

namespace Morvak::QJ9 {

inline constexpr HardwareVerifyKind OSCILLOSCOPE_KIND_QJ9 {4101};

void buildCapabilitiesQJ9(OscilloscopeCapabilities& capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ9(const OscilloscopeCapabilities* capabilities, uint32_t productId);

// The twins in their default state, for a twin rebuilt by kind (family_qj9.cpp).
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQJ9(const OscilloscopeCapabilities* capabilities);

// clang-format off
inline constexpr FamilyProductRow PRODUCTS_QJ9[] {
    {3, "getDeviceInfoQJ9", getDeviceInfoQJ9},
    {4, "getDeviceInfoQJ9D", getDeviceInfoQJ9D},
    {5, "getDeviceInfoQW9D", getDeviceInfoQW9D},
    {6, "getDeviceInfoRQB6009DW", getDeviceInfoRQB6009DW},
};
// clang-format on

inline constexpr EmbeddedImage IMAGES_QJ9[] {
    EmbeddedImage::Qj9Fx2Firmware,
    EmbeddedImage::Qj9FpgaClock0,
    EmbeddedImage::Qj9FpgaClock1,
};

inline constexpr FamilyDeclaration FAMILY_QJ9 {
    .name = "QJ9",
    .products = PRODUCTS_QJ9,
    .buildCapabilities = buildCapabilitiesQJ9,
    .createVerify = createVerifyQJ9,
    .buildGeneratorCapabilities = nullptr,
    .createGeneratorVerify = nullptr,
    .oscilloscopeKind = OSCILLOSCOPE_KIND_QJ9,
    .makeOscilloscopeTwin = makeOscilloscopeTwinQJ9,
    .generatorKind = HardwareVerifyKind::ABSTRACT,
    .makeGeneratorTwin = nullptr,
    .loadTwinState = nullptr,
    .images = IMAGES_QJ9,
};

} // namespace Morvak::QJ9
