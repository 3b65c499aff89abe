// The demo generator's burst timer, at the hardware interface.
#include "core/runtime/object.h"
#include "drivers/demo/hardware_generator_demo.h"
#include "drivers/demo/models_demo.h"
#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace Morvak;
using Clock = std::chrono::steady_clock;

namespace {

// Checks how a burst's settings become a duration, and that the generator reports the burst's end
// once that time has passed. One test calls the static duration function directly. The others
// start a generator whose event handler, running on its event loop, stores times and thread ids
// under the fixture's mutex while the test thread waits on the condition variable. Tests that
// expect silence wait for longer than the burst would have lasted. The final test leaves bursts
// aside and compares battery state and capabilities.
constexpr int32_t BURST_COUNT = 1;
constexpr int32_t CONTINUOUS = 0;
constexpr int32_t SIGNAL_FREQUENCY = 0;
constexpr int32_t SAMPLE_FREQUENCY = 1;

// frequencyMode is stored as the mode and also picks the slot of the frequency array, so it has to
// be one of the two constants above. dataLength matters when the frequency counts samples.
GeneratorSettings burst(uint64_t count, int32_t frequencyMode, double frequency, uint64_t dataLength = 0)
{
    GeneratorSettings settings;
    settings.generatorMode = BURST_COUNT;
    settings.burstCount = count;
    settings.frequencyMode = frequencyMode;
    settings.frequency[frequencyMode] = frequency;
    settings.dataLength = dataLength;
    return settings;
}

// Records burst-completed events with the time and the thread they came on.
class DemoGenerator : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Demo::DemoModel& model = *Demo::findDemoModel(35);
        generator = makeHardware<Demo::HardwareGeneratorDemo>(
            HardwareInfo(7, 35, 2, "Demo Aerolanth QW6", "DI QW6", "-690ZQR"), model.generatorBuilder,
            model.generatorVerifyCreator, true);
        generator->eventSignal().connect([this](Event event, uint32_t value) {
            if (event != Event::GENERATOR_BURST_COMPLETED)
                return;
            EXPECT_EQ(value, 0u);
            // The hook is copied under the lock and called after its release: it may start the
            // generator again, and the test thread needs the mutex meanwhile.
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex);
                times.push_back(Clock::now());
                threads.push_back(std::this_thread::get_id());
                hook = onEvent;
            }
            // Wakes waitForEvents as soon as the event is recorded; the second notice below
            // follows the hook's return and serves waits on handled.
            changed.notify_all();
            if (hook)
                hook();
            {
                std::lock_guard lock(mutex);
                ++handled;
            }
            changed.notify_all();
        });
    }
    // The generator is declared before the mutex and the vectors, so plain member destruction
    // would end it last. Releasing it here keeps everything its handler touches alive until it is
    // gone.
    void TearDown() override { generator.reset(); }

    // Serves both ways: with a long limit it waits for an event, with a short one a false result
    // proves a quiet period. More events than asked for also return true.
    bool waitForEvents(std::size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return times.size() >= count; });
    }
    std::size_t eventCount()
    {
        std::lock_guard lock(mutex);
        return times.size();
    }

    std::shared_ptr<Demo::HardwareGeneratorDemo> generator;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> times;
    std::vector<std::thread::id> threads;
    // Guarded by the mutex, as the event loop reads it while a test may replace it.
    std::function<void()> onEvent;
    std::size_t handled = 0; // events whose handling has ended
    // Atomic because the hook changes it on the event loop without holding the mutex.
    std::atomic<int> restarts {0};
};

struct BurstCase {
    GeneratorSettings settings;
    double seconds;
};

TEST(DemoGeneratorBurst, DurationFromTheFrequencyMode)
{
    // Signal frequency gives count / frequency: 3 / 1000 Hz = 3 ms. Sample frequency gives count *
    // dataLength / frequency: 10 * 1000 / 1e6 = 10 ms. A count of zero is a valid burst of no
    // length, not a negative result.
    const BurstCase cases[] = {
        {burst(3, SIGNAL_FREQUENCY, 1000.0), 0.003},
        {burst(10, SAMPLE_FREQUENCY, 1e6, 1000), 0.010},
        {burst(1, SIGNAL_FREQUENCY, 50.0), 0.020},
        {burst(0, SIGNAL_FREQUENCY, 50.0), 0.0},
    };
    for (const BurstCase& c : cases)
        EXPECT_NEAR(Demo::HardwareGeneratorDemo::burstDuration(c.settings), c.seconds, 1e-12);

    GeneratorSettings continuous = burst(3, SIGNAL_FREQUENCY, 1000.0);
    // The burst count stays at 3, so the mode alone must give the negative result that means no
    // timed end.
    continuous.generatorMode = CONTINUOUS;
    EXPECT_LT(Demo::HardwareGeneratorDemo::burstDuration(continuous), 0.0);
    GeneratorSettings triggered = burst(3, SIGNAL_FREQUENCY, 1000.0);
    triggered.triggerInputs.resize(2);
    // Only the second of two inputs is enabled, so looking at the first one alone would not be
    // enough.
    triggered.triggerInputs[1].enabled = true;
    EXPECT_LT(Demo::HardwareGeneratorDemo::burstDuration(triggered), 0.0);
    GeneratorSettings nan = burst(3, SIGNAL_FREQUENCY, std::nan(""));
    // Comparisons with NaN are false, so a test for "below zero" would miss it; the negated form
    // accepts a negative result as well as NaN.
    EXPECT_FALSE(Demo::HardwareGeneratorDemo::burstDuration(nan) >= 0.0);
}

TEST_F(DemoGenerator, BurstCompletesOnTheEventLoopAfterItsDuration)
{
    // Taken before the start, so the measured span can only be longer than the burst, never
    // shorter.
    const auto started = Clock::now();
    generator->start(burst(10, SAMPLE_FREQUENCY, 1e6, 1000));
    ASSERT_TRUE(waitForEvents(1, std::chrono::seconds(5)));
    std::lock_guard lock(mutex);
    EXPECT_GE(times[0] - started, std::chrono::milliseconds(10));
    EXPECT_EQ(threads[0], generator->eventLoop().threadId());
}

TEST_F(DemoGenerator, StopBeforeTheEndAndTriggeredStartsGiveNoEvent)
{
    generator->start(burst(1, SIGNAL_FREQUENCY, 10.0)); // 100 ms
    generator->stop(GeneratorSettings {});
    // This burst would last 1 ms if it were timed, and the stopped one 100 ms, so the 250 ms of
    // silence below cover both.
    GeneratorSettings triggered = burst(1, SIGNAL_FREQUENCY, 1000.0);
    triggered.triggerInputs.resize(1);
    triggered.triggerInputs[0].enabled = true;
    generator->start(triggered);
    EXPECT_FALSE(waitForEvents(1, std::chrono::milliseconds(250)));
}

TEST_F(DemoGenerator, ASecondStartReplacesTheFirstTimer)
{
    // Half a second per burst: the second start must come before the first timer fires,
    // which a loaded machine running a sanitizer can delay by far more than a few milliseconds.
    generator->start(burst(1, SIGNAL_FREQUENCY, 2.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto second = Clock::now();
    generator->start(burst(1, SIGNAL_FREQUENCY, 2.0));
    ASSERT_TRUE(waitForEvents(1, std::chrono::seconds(5)));
    // A surviving first timer would bring its own event about 1 ms from the second one, well
    // inside this window.
    EXPECT_FALSE(waitForEvents(2, std::chrono::milliseconds(300)));
    std::lock_guard lock(mutex);
    // An event from the first timer would come less than 500 ms after the second start and fail
    // here.
    EXPECT_GE(times[0] - second, std::chrono::milliseconds(500));
}

TEST_F(DemoGenerator, AHostMayRestartFromTheBurstEvent)
{
    {
        std::lock_guard lock(mutex);
        onEvent = [this] {
            // fetch_add returns the old value, so the events see 0, 1 and 2: the first two restart
            // and the third does not, giving three bursts with the initial one.
            if (restarts.fetch_add(1) < 2)
                generator->start(burst(1, SIGNAL_FREQUENCY, 1000.0));
        };
    }
    generator->start(burst(1, SIGNAL_FREQUENCY, 1000.0));
    std::unique_lock lock(mutex);
    // Waits for handled rather than times, so that the third hook call has returned before onEvent
    // is cleared and the test ends.
    EXPECT_TRUE(changed.wait_for(lock, Morvak::Testing::HANG_GUARD, [&] { return handled >= 3; }));
    onEvent = nullptr;
    EXPECT_EQ(times.size(), 3u);
}

TEST_F(DemoGenerator, DestroyedWhileArmed)
{
    generator->start(burst(1, SIGNAL_FREQUENCY, 50.0)); // 20 ms
    generator.reset();
    // Three times the burst's length, enough for a timer that outlived the generator to show
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(eventCount(), 0u);
}

TEST_F(DemoGenerator, TheModelsRecordAndSimulatedBattery)
{
    const BatteryState battery = generator->batteryState();
    EXPECT_TRUE(battery.present);
    EXPECT_EQ(battery.charge, 75);
    EXPECT_TRUE(battery.charging);
    EXPECT_EQ(battery.timeToFull, 30);
    EXPECT_EQ(battery.timeToEmpty, -1);
    EXPECT_TRUE(battery.chargerConnected);
    EXPECT_FALSE(battery.broken);

    GeneratorCapabilities model;
    Demo::findDemoModel(35)->generatorBuilder(model);
    EXPECT_EQ(generator->capabilities().signalTypes, model.signalTypes);
    // Its twin judges against that record: data lengths end at the model's maximum.
    auto twin = generator->generatorVerify();
    ASSERT_TRUE(twin);
    // Compares addresses: the twin must refer to the generator's own record, not to an equal copy.
    EXPECT_EQ(twin->capabilities(), &generator->capabilities());
    constexpr int32_t ARBITRARY = 5;
    EXPECT_EQ(twin->verifyDataLength(uint64_t {1} << 40, ARBITRARY), model.dataLengthMax);
    EXPECT_EQ(generator->getStatus(), AbstractHardwareGenerator::STATUS_NONE);
}

} // namespace
