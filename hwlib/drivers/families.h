// The instrument families in one place: every family's declaration (its folder's family_<f>.h:
// product rows, twin kinds, capability builders, twin creators, images), as the product table,
// the twin factory, the demo models and the network client read them.
//
// Each family's builders and twin creators are declared in its own namespace. Only the QJ9 and
// QJ3 builders read the product id; QJ3::buildCapabilitiesQJ3 throws std::runtime_error "unknown
// product id" for an id outside its family (24, 25, 26, 31, 32, 34, 36, 37, 38) and then leaves
// the record untouched. Only QJ3::createVerifyQJ3 reads the product id (32 has slower ADC modes).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "drivers/common/family_declaration.h"
#include "drivers/qj2/family_qj2.h"
#include "drivers/qj3/family_qj3.h"
#include "drivers/qj6/family_qj6.h"
#include "drivers/qj9/family_qj9.h"
#include "drivers/qp2/family_qp2.h"
#include "drivers/qt960/family_qt960.h"

namespace Morvak {

// The one list of the USB families. A new family adds its declaration here and nowhere else
// above its folder.
inline constexpr std::array<const FamilyDeclaration*, 6> FAMILIES {
    &QJ2::FAMILY_QJ2, &QJ9::FAMILY_QJ9, &QP2::FAMILY_QP2,
    &QJ6::FAMILY_QJ6, &QJ3::FAMILY_QJ3, &QT960::FAMILY_QT960,
};

// Every embedded image belongs to one family, and every twin kind to one family (and to none
// of the layers): checked when the list is built.
constexpr bool familiesClaimEveryImageOnce()
{
    for (const ImageRow& image : imageRows) {
        int claims = 0;
        for (const FamilyDeclaration* family : FAMILIES)
            for (EmbeddedImage id : family->images)
                claims += id == image.id ? 1 : 0;
        if (claims != 1)
            return false;
    }
    return true;
}
static_assert(familiesClaimEveryImageOnce(), "an embedded image no family or two families claim");

constexpr bool familyTwinKindsAreDistinct()
{
    constexpr HardwareVerifyKind LAYER_KINDS[] {
        HardwareVerifyKind::COMBINED,           HardwareVerifyKind::VIRTUAL_BLOCK_MODE,
        HardwareVerifyKind::OSCILLOSCOPE_FX2,   HardwareVerifyKind::OSCILLOSCOPE_FX3,
        HardwareVerifyKind::OSCILLOSCOPE_NVSRV, HardwareVerifyKind::GENERATOR_FX2,
        HardwareVerifyKind::GENERATOR_NVSRV,
    };
    for (std::size_t a = 0; a < FAMILIES.size(); ++a) {
        const FamilyDeclaration& family = *FAMILIES[a];
        for (HardwareVerifyKind layer : LAYER_KINDS)
            if (family.oscilloscopeKind == layer || family.generatorKind == layer)
                return false;
        for (std::size_t b = a + 1; b < FAMILIES.size(); ++b)
            if (family.oscilloscopeKind == FAMILIES[b]->oscilloscopeKind
                || (family.generatorKind != HardwareVerifyKind::ABSTRACT
                    && family.generatorKind == FAMILIES[b]->generatorKind))
                return false;
    }
    return true;
}
static_assert(familyTwinKindsAreDistinct(), "a twin kind two families or a family and a layer share");

// Twins by kind id, with their default state: the oscilloscope kinds 4096 and 4098 to 4105
// and the generator kinds 8192 to 8194. Any other kind gives an empty pointer. (The
// network's own twins, 4106 and 8195, are built by the network client.)
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createOscilloscopeVerifyByKind(uint32_t kind, const OscilloscopeCapabilities* capabilities);
std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyByKind(uint32_t kind, const GeneratorCapabilities* capabilities);

// Rebuilds a twin from what another instance reports of it (io 76 to 79, or a network
// peer): the kind id, the version and the state block. The state is outside data and is
// checked before use.
//   - a kind the library has no twin for, or a version other than the local twin's: empty
//     pointer (the caller then has no local twin, which is not an error);
//   - a state block of another size than the twin's: std::runtime_error
//     "Verify data size doesn't match!!!";
//   - a state block whose values are out of range: std::runtime_error
//     "Verify data out of range".
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
restoreOscilloscopeVerify(uint32_t kind, uint32_t version, std::span<const uint8_t> state,
                          const OscilloscopeCapabilities* capabilities);
std::shared_ptr<AbstractHardwareGeneratorVerify>
restoreGeneratorVerify(uint32_t kind, uint32_t version, std::span<const uint8_t> state,
                       const GeneratorCapabilities* capabilities);

} // namespace Morvak
