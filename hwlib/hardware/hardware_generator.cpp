/*
 * Supplies the defaults a signal generator starts from, so that a driver overrides just the
 * settings its instrument has. The constructor installs a verify twin over the object's own
 * capability record, and generatorVerify() hands that twin back in its generator type. Burst ends
 * and changes of the controllable flag go out through emitEvent.
 */
#include "hardware/hardware_generator.h"

namespace Morvak {

AbstractHardwareGenerator::AbstractHardwareGenerator()
{
    // The twin gets the address of the member record, still zeroed here, so limits written later
    // through capabilities() land in the record it was given.
    setVerify(std::make_shared<AbstractHardwareGeneratorVerify>(&m_capabilities));
}

AbstractHardwareGenerator::~AbstractHardwareGenerator() = default;

void AbstractHardwareGenerator::eventBurstCompleted()
{
    emitEvent(Event::GENERATOR_BURST_COMPLETED, 0);
}

uint64_t AbstractHardwareGenerator::getAmplitudeRangeIndex()
{
    return 0;
}

uint32_t AbstractHardwareGenerator::getStatus()
{
    return STATUS_NONE;
}

// A setting whose hook is not overridden is dropped without an error.
void AbstractHardwareGenerator::setOutputEnable(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setOutputInvert(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setSignalType(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setAmplitude(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setFrequency(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setOffset(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setPhase(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setSymmetry(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setWidth(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setLeadingEdgeTime(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setTrailingEdgeTime(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setData(const GeneratorSettings&) { }
void AbstractHardwareGenerator::setTriggerOutput(uint32_t, const TriggerOutputSettings&) { }

bool AbstractHardwareGenerator::triggerOutput(uint32_t)
{
    return false;
}

std::shared_ptr<AbstractHardwareGeneratorVerify> AbstractHardwareGenerator::generatorVerify() const
{
    return std::dynamic_pointer_cast<AbstractHardwareGeneratorVerify>(verify());
}

void AbstractHardwareGenerator::setControllable(bool controllable)
{
    // Only the exchange that changes the flag emits, so concurrent callers emit once per change.
    if (m_controllable.exchange(controllable) == controllable)
        return;
    // The flag is stored before the event goes out, so a listener that calls isControllable() does
    // not read the value from before this change.
    emitEvent(Event::GENERATOR_CONTROLLABLE_CHANGED, 0);
}

} // namespace Morvak
