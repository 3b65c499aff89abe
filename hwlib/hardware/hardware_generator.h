// Interface of every signal generator. The front object keeps a settings record, verifies
// every change with the twin and hands the whole record to the hook of the setting that
// changed; start and stop take the record as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "hardware/generator_records.h"
#include "hardware/hardware.h"

namespace Morvak {

class AbstractHardwareGenerator : public virtual AbstractHardware {
public:
    static constexpr uint32_t STATUS_NONE = 4;

    ~AbstractHardwareGenerator() override;

    // A burst has ended; called on the instrument's event loop.
    virtual void eventBurstCompleted();
    // The amplitude range in use, for instruments that choose it themselves.
    virtual uint64_t getAmplitudeRangeIndex();
    // A status index 0 to 3, or STATUS_NONE for an instrument without status reporting.
    virtual uint32_t getStatus();
    // Failures are exceptions.
    virtual void start(const GeneratorSettings& settings) = 0;
    virtual void stop(const GeneratorSettings& settings) = 0;
    // Each hook gets the complete record and applies the setting it is named after.
    virtual void setOutputEnable(const GeneratorSettings& settings);
    virtual void setOutputInvert(const GeneratorSettings& settings);
    virtual void setSignalType(const GeneratorSettings& settings);
    virtual void setAmplitude(const GeneratorSettings& settings);
    virtual void setFrequency(const GeneratorSettings& settings);
    virtual void setOffset(const GeneratorSettings& settings);
    virtual void setPhase(const GeneratorSettings& settings);
    virtual void setSymmetry(const GeneratorSettings& settings);
    virtual void setWidth(const GeneratorSettings& settings);
    virtual void setLeadingEdgeTime(const GeneratorSettings& settings);
    virtual void setTrailingEdgeTime(const GeneratorSettings& settings);
    virtual void setData(const GeneratorSettings& settings);
    virtual void setTriggerOutput(uint32_t id, const TriggerOutputSettings& settings);
    // Fires the trigger output now; true when done.
    virtual bool triggerOutput(uint32_t id);

    GeneratorCapabilities& capabilities() { return m_capabilities; }
    const GeneratorCapabilities& capabilities() const { return m_capabilities; }
    // The installed twin as a generator twin (null if another kind was installed).
    std::shared_ptr<AbstractHardwareGeneratorVerify> generatorVerify() const;

    // Whether this library may control the generator; the front reads it from any thread.
    bool isControllable() const { return m_controllable.load(); }
    // Stores a changed flag and tells the front (GENERATOR_CONTROLLABLE_CHANGED) unless the
    // event signal is blocked; an unchanged flag does nothing.
    void setControllable(bool controllable);

protected:
    // Controllable, a zeroed capability record and the default twin over it.
    AbstractHardwareGenerator();

private:
    std::atomic<bool> m_controllable {true};
    GeneratorCapabilities m_capabilities;
};

} // namespace Morvak
