/*
 * Simulates a generator by its timing alone: starting a counted burst computes how long it lasts
 * and arms a delayed callback, whose expiry posts the completion event to the event loop. Start,
 * stop and the destructor share the timer pointer under a small mutex and do the slow work on the
 * timer after leaving it.
 */
#include "drivers/demo/hardware_generator_demo.h"

#include <utility>

namespace Morvak::Demo {

namespace {
constexpr int32_t GENERATOR_MODE_BURST_COUNT = 1;
constexpr int32_t FREQUENCY_MODE_SAMPLE = 1;
} // namespace

BatteryState demoBatteryState()
{
    BatteryState state;
    state.present = true;
    state.charge = 75;
    state.charging = true;
    state.timeToFull = 30;
    state.chargerConnected = true;
    return state;
}

HardwareGeneratorDemo::HardwareGeneratorDemo(const HardwareInfo& info, GeneratorCapabilityBuilder builder,
                                             GeneratorVerifyCreator verifyCreator, bool battery)
    : AbstractHardware(info), m_battery(battery)
{
    builder(capabilities());
    setVerify(verifyCreator(&capabilities()));
    if (battery)
        setBatteryState(demoBatteryState());
    startEventLoop();
}

HardwareGeneratorDemo::~HardwareGeneratorDemo()
{
    // With the slots gone first, an event raised during the teardown reaches no listener.
    eventSignal().disconnect_all_slots();
    stopEventLoop();
    std::shared_ptr<DelayedCallback> timer;
    {
        MutexLock lock(m_timerMutex);
        timer = std::move(m_burstTimer);
    }
    // Cancels and joins: the timer's function uses this object.
    timer.reset();
}

double HardwareGeneratorDemo::burstDuration(const GeneratorSettings& settings)
{
    if (settings.generatorMode != GENERATOR_MODE_BURST_COUNT)
        return -1.0;
    for (const auto& input : settings.triggerInputs)
        if (input.enabled)
            return -1.0;
    // In sample mode one period is the whole pattern: 1000 samples at 1 MHz take 1 ms, so a burst
    // count of 5 lasts 5 ms.
    double period = 0.0;
    if (settings.frequencyMode == FREQUENCY_MODE_SAMPLE)
        period = static_cast<double>(settings.dataLength) / settings.frequency[FREQUENCY_MODE_SAMPLE];
    else {
        // A frequency mode outside the array falls back to entry 0.
        const std::size_t mode = settings.frequencyMode >= 0
                && static_cast<std::size_t>(settings.frequencyMode) < settings.frequency.size()
            ? static_cast<std::size_t>(settings.frequencyMode)
            : 0;
        period = 1.0 / settings.frequency[mode];
    }
    return period * static_cast<double>(settings.burstCount);
}

void HardwareGeneratorDemo::start(const GeneratorSettings& settings)
{
    const double delay = burstDuration(settings);
    // The negated test also turns NaN away, which 0 samples at frequency 0 would give. A duration
    // of 0 still arms the timer.
    if (!(delay >= 0.0))
        return;
    // The timer only posts: the event reaches the front on the hardware's event loop, where
    // a host may start this generator again from its callback.
    auto timer = std::make_shared<DelayedCallback>(
        [this] { eventLoop().post([this] { eventBurstCompleted(); }); }, delay);
    {
        MutexLock lock(m_timerMutex);
        std::swap(timer, m_burstTimer);
    }
    // The previous timer is cancelled and joined here, outside the lock.
    timer.reset();
}

void HardwareGeneratorDemo::stop(const GeneratorSettings&)
{
    std::shared_ptr<DelayedCallback> timer;
    {
        MutexLock lock(m_timerMutex);
        // Copied, not moved: this share keeps the timer alive through cancel even if a concurrent
        // start swaps it out of the member.
        timer = m_burstTimer;
    }
    if (timer)
        timer->cancel();
}

} // namespace Morvak::Demo
