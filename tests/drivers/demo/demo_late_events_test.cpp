// Events of a stopped measurement that are still queued when the next start comes: the front
// object must not count them for the new measurement, whenever they are delivered.
#include "demo_oscilloscope.h"
#include "eventually.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace Morvak;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t STREAM = 0;
constexpr int32_t BLOCK = 1;

// A demo oscilloscope whose event loop can be held, so that its events queue up, and whose next
// start delivers what is queued just before the instrument takes the start: after the front
// object counted itself running, the moment a late event could slip in.
class HeldDemo : public Demo::HardwareOscilloscopeDemo {
public:
    using Demo::HardwareOscilloscopeDemo::HardwareOscilloscopeDemo;
    ~HeldDemo() override
    {
        // A test that failed early must not leave the loop held: the destructor joins it.
        try {
            m_held.set_value();
        } catch (const std::future_error&) {
        }
    }

    void holdLoop()
    {
        m_held = std::promise<void>();
        auto released = m_held.get_future().share();
        eventLoop().post([released] { released.wait(); });
    }
    void deliverQueuedOnNextStart() { m_deliverOnStart = true; }

    bool start(const OscilloscopeSettings& settings, bool initOnly) override
    {
        if (!initOnly && m_deliverOnStart.exchange(false)) {
            m_held.set_value();
            std::promise<void> drained;
            auto done = drained.get_future();
            eventLoop().post([&drained] { drained.set_value(); });
            done.wait();
        }
        return Demo::HardwareOscilloscopeDemo::start(settings, initOnly);
    }

private:
    std::promise<void> m_held;
    std::atomic<bool> m_deliverOnStart {false};
};

std::shared_ptr<HeldDemo> makeHeldDemo()
{
    const Demo::DemoModel& model = *Demo::findDemoModel(13);
    return makeHardware<HeldDemo>(HardwareInfo(1, model.productId, Demo::DEMO_EXTRA_VALUE, "Demo", "DI", ""),
                                  model.channelCount, model.builder, model.verifyCreator,
                                  model.oscilloscopeFlags());
}

TEST(DemoLateEvents, AStoppedStreamsEventsNeverCountForTheNextBlock)
{
    const auto hardware = makeHeldDemo();
    const auto scope = Oscilloscope::create(hardware);
    scope->setMeasureMode(STREAM);
    scope->setRecordLength(1000);
    scope->setSampleRate(scope->getSampleRateMax());

    hardware->holdLoop();
    scope->start();
    // The stream's first chunks are done: their data-ready events wait behind the held loop.
    Morvak::Testing::eventually([&] { return hardware->producedChunks() >= 2; });
    ASSERT_GE(hardware->producedChunks(), 2u);
    ASSERT_TRUE(scope->stop());

    scope->setMeasureMode(BLOCK);
    scope->setSampleRate(1e6);
    scope->setRecordLength(100000); // 0.1 s
    scope->setTriggerTimeout(0.0);
    hardware->deliverQueuedOnNextStart();
    const auto started = Clock::now();
    scope->start();
    EXPECT_FALSE(scope->isDataReady()) << "a late stream event counted for the block";
    while (!scope->isDataReady() && Clock::now() < started + 5s)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(scope->isDataReady()) << "the block's own data ready never came";
    EXPECT_GE(Clock::now() - started, 90ms) << "ready before the block's record time";
    EXPECT_EQ(scope->getDataReadyCount(), 1u);
}

} // namespace
