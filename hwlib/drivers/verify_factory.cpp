/*
 * Builds verify twins from a numeric kind, either fresh or restored from a saved state block. A
 * kind is first looked up among the declared families, whose own maker then builds the twin; the
 * layers' general kinds are the fallback. A restore makes the twin, compares its version and only
 * then loads the state through the same family that made it. An unknown kind or a differing
 * version comes back as null, while a state block of the wrong size or with refused content
 * throws.
 */
#include <stdexcept>

#include "drivers/families.h"

namespace Morvak {

namespace {

// The family that declares a twin kind; null for the layers' own kinds.
const FamilyDeclaration* familyOfOscilloscopeKind(uint32_t kind)
{
    for (const FamilyDeclaration* family : FAMILIES)
        if (static_cast<uint32_t>(family->oscilloscopeKind) == kind)
            return family;
    return nullptr;
}

const FamilyDeclaration* familyOfGeneratorKind(uint32_t kind)
{
    // A family whose generatorKind is ABSTRACT is passed over. Without that test a request for the
    // ABSTRACT value would match it and go on to call its generator maker.
    for (const FamilyDeclaration* family : FAMILIES)
        if (family->generatorKind != HardwareVerifyKind::ABSTRACT
            && static_cast<uint32_t>(family->generatorKind) == kind)
            return family;
    return nullptr;
}

// Copies a checked state block into a freshly made twin (by its kind).
void loadState(AbstractHardwareVerify& twin, std::span<const uint8_t> state, const FamilyDeclaration* family)
{
    // The size is compared before the family's loader sees the block, so a loader may count on
    // exactly stateSize() bytes.
    if (state.size() != twin.stateSize())
        throw std::runtime_error("Verify data size doesn't match!!!");
    // The loader is reached only when there is a family and it has one; otherwise the short
    // circuit leaves accepted true.
    const bool accepted = !family || !family->loadTwinState || family->loadTwinState(twin, state);
    if (!accepted)
        throw std::runtime_error("Verify data out of range");
}

} // namespace

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createOscilloscopeVerifyByKind(uint32_t kind, const OscilloscopeCapabilities* capabilities)
{
    if (const FamilyDeclaration* family = familyOfOscilloscopeKind(kind))
        return family->makeOscilloscopeTwin(capabilities);
    switch (static_cast<HardwareVerifyKind>(kind)) {
    case HardwareVerifyKind::COMBINED:
        return std::make_shared<AbstractHardwareOscilloscopeVerifyCombined>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_FX2:
        return std::make_shared<AbstractHardwareOscilloscopeVerifyFX2>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_FX3:
        return std::make_shared<AbstractHardwareOscilloscopeVerifyFX3>(capabilities);
    default:
        return nullptr;
    }
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyByKind(uint32_t kind, const GeneratorCapabilities* capabilities)
{
    if (const FamilyDeclaration* family = familyOfGeneratorKind(kind))
        return family->makeGeneratorTwin(capabilities);
    if (static_cast<HardwareVerifyKind>(kind) == HardwareVerifyKind::GENERATOR_FX2)
        return std::make_shared<AbstractHardwareGeneratorVerifyFX2>(capabilities);
    return nullptr;
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
restoreOscilloscopeVerify(uint32_t kind, uint32_t version, std::span<const uint8_t> state,
                          const OscilloscopeCapabilities* capabilities)
{
    auto twin = createOscilloscopeVerifyByKind(kind, capabilities);
    // The version is compared before the state is looked at, so a block from another version gives
    // null even when its size differs too, and does not throw.
    if (!twin || twin->version() != version)
        return nullptr;
    loadState(*twin, state, familyOfOscilloscopeKind(kind));
    return twin;
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
restoreGeneratorVerify(uint32_t kind, uint32_t version, std::span<const uint8_t> state,
                       const GeneratorCapabilities* capabilities)
{
    auto twin = createGeneratorVerifyByKind(kind, capabilities);
    if (!twin || twin->version() != version)
        return nullptr;
    loadState(*twin, state, familyOfGeneratorKind(kind));
    return twin;
}

} // namespace Morvak
