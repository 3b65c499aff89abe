// The QP2 family as the lists above the families read it: its product rows, twin kinds,
// capability builders, twin creators and images.
#pragma once

#include "drivers/common/family_declaration.h"
#include "drivers/qp2/product_qp2.h"

namespace Morvak::QP2 {

inline constexpr HardwareVerifyKind OSCILLOSCOPE_KIND_QP2 {4099};

void buildCapabilitiesQP2(OscilloscopeCapabilities& capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQP2(const OscilloscopeCapabilities* capabilities, uint32_t productId);

// The twins in their default state, for a twin rebuilt by kind (family_qp2.cpp).
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
makeOscilloscopeTwinQP2(const OscilloscopeCapabilities* capabilities);

// clang-format off
inline constexpr FamilyProductRow PRODUCTS_QP2[] {
    {0, "getDeviceInfoQP2", getDeviceInfoQP2},
    {1, "getDeviceInfoQP2Alt", getDeviceInfoQP2Alt},
};
// clang-format on

inline constexpr EmbeddedImage IMAGES_QP2[] {
    EmbeddedImage::Qp2Fx2Firmware,
    EmbeddedImage::Qp2Fpga,
};

inline constexpr FamilyDeclaration FAMILY_QP2 {
    .name = "QP2",
    .products = PRODUCTS_QP2,
    .buildCapabilities = buildCapabilitiesQP2,
    .createVerify = createVerifyQP2,
    .buildGeneratorCapabilities = nullptr,
    .createGeneratorVerify = nullptr,
    .oscilloscopeKind = OSCILLOSCOPE_KIND_QP2,
    .makeOscilloscopeTwin = makeOscilloscopeTwinQP2,
    .generatorKind = HardwareVerifyKind::ABSTRACT,
    .makeGeneratorTwin = nullptr,
    .loadTwinState = nullptr,
    .images = IMAGES_QP2,
};

} // namespace Morvak::QP2
