#include <stdexcept>

#include "drivers/families.h"
#include "drivers/qj2/verify_generator_qj2.h"
#include "drivers/qj2/verify_qj2.h"
#include "drivers/qj3/verify_qj3.h"
#include "drivers/qj6/verify_generator_qj6.h"
#include "drivers/qj6/verify_qj6.h"
#include "drivers/qj9/verify_qj9.h"
#include "drivers/qp2/verify_qp2.h"
#include "drivers/qt960/verify_qt960.h"

namespace Morvak {

namespace {

// Copies a checked state block into a freshly made twin (by its kind).
void loadState(AbstractHardwareVerify& twin, std::span<const uint8_t> state)
{
    if (state.size() != twin.stateSize())
        throw std::runtime_error("Verify data size doesn't match!!!");
    bool accepted = true;
    if (auto* qj6 = dynamic_cast<QJ6::HardwareOscilloscopeVerifyQJ6*>(&twin))
        accepted = qj6->loadState(state);
    else if (auto* qj3 = dynamic_cast<QJ3::HardwareOscilloscopeVerifyQJ3*>(&twin))
        accepted = qj3->loadState(state);
    if (!accepted)
        throw std::runtime_error("Verify data out of range");
}

} // namespace

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createOscilloscopeVerifyByKind(uint32_t kind, const OscilloscopeCapabilities* capabilities)
{
    switch (static_cast<HardwareVerifyKind>(kind)) {
    case HardwareVerifyKind::COMBINED:
        return std::make_shared<AbstractHardwareOscilloscopeVerifyCombined>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_FX2:
        return std::make_shared<AbstractHardwareOscilloscopeVerifyFX2>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_QP2:
        return std::make_shared<QP2::HardwareOscilloscopeVerifyQP2>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_QJ2:
        return std::make_shared<QJ2::HardwareOscilloscopeVerifyQJ2>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_QJ9:
        return std::make_shared<QJ9::HardwareOscilloscopeVerifyQJ9>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_QJ6:
        return std::make_shared<QJ6::HardwareOscilloscopeVerifyQJ6>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_QT960:
        return std::make_shared<QT960::HardwareOscilloscopeVerifyQT960>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_FX3:
        return std::make_shared<AbstractHardwareOscilloscopeVerifyFX3>(capabilities);
    case HardwareVerifyKind::OSCILLOSCOPE_QJ3:
        return std::make_shared<QJ3::HardwareOscilloscopeVerifyQJ3>(capabilities);
    default:
        return nullptr;
    }
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyByKind(uint32_t kind, const GeneratorCapabilities* capabilities)
{
    switch (static_cast<HardwareVerifyKind>(kind)) {
    case HardwareVerifyKind::GENERATOR_FX2:
        return std::make_shared<AbstractHardwareGeneratorVerifyFX2>(capabilities);
    case HardwareVerifyKind::GENERATOR_QJ2:
        return std::make_shared<QJ2::HardwareGeneratorVerifyQJ2>(capabilities);
    case HardwareVerifyKind::GENERATOR_QJ6:
        return std::make_shared<QJ6::HardwareGeneratorVerifyQJ6>(capabilities);
    default:
        return nullptr;
    }
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
restoreOscilloscopeVerify(uint32_t kind, uint32_t version, std::span<const uint8_t> state,
                          const OscilloscopeCapabilities* capabilities)
{
    auto twin = createOscilloscopeVerifyByKind(kind, capabilities);
    if (!twin || twin->version() != version)
        return nullptr;
    loadState(*twin, state);
    return twin;
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
restoreGeneratorVerify(uint32_t kind, uint32_t version, std::span<const uint8_t> state,
                       const GeneratorCapabilities* capabilities)
{
    auto twin = createGeneratorVerifyByKind(kind, capabilities);
    if (!twin || twin->version() != version)
        return nullptr;
    loadState(*twin, state);
    return twin;
}

} // namespace Morvak
