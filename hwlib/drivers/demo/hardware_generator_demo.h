// The simulated generator of a demo instrument: accepts every setting, produces no signal and
// only plays the end of a counted burst, through a timer.
#pragma once

#include <memory>

#include "core/runtime/annotatedmutex.h"
#include "core/runtime/delayedcallback.h"
#include "drivers/common/family_declaration.h"
#include "hardware/hardware_generator.h"

namespace Morvak::Demo {

class HardwareGeneratorDemo : public AbstractHardwareGenerator {
public:
    HardwareGeneratorDemo(const HardwareInfo& info, GeneratorCapabilityBuilder builder,
                          GeneratorVerifyCreator verifyCreator, bool battery);
    ~HardwareGeneratorDemo() override;

    // A burst-count start without trigger inputs arms a timer for burst count periods; its
    // end is reported as the burst-completed event on the hardware's event loop. A new start
    // replaces the timer of the previous one.
    void start(const GeneratorSettings& settings) override;
    // Cancels the burst timer; no burst-completed event follows.
    void stop(const GeneratorSettings& settings) override;

    bool hasBattery() const { return m_battery; }

    // The seconds a burst of these settings lasts; negative when the start arms no timer.
    static double burstDuration(const GeneratorSettings& settings);

private:
    const bool m_battery;
    // Guards only the pointer: timers are cancelled and destroyed (joined) outside it, so
    // neither a host callback nor another start waits on a thread under a lock.
    Mutex m_timerMutex;
    std::shared_ptr<DelayedCallback> m_burstTimer GUARDED_BY(m_timerMutex);
};

// The simulated battery of the demo instruments.
BatteryState demoBatteryState();

} // namespace Morvak::Demo
