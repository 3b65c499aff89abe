#include "hardware/hardware_generator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fake_hardware.h"

using namespace Morvak;
using Fakes::FakeHardwareGenerator;

namespace {

class GeneratorEvents : public ::testing::Test {
protected:
    std::shared_ptr<FakeHardwareGenerator> generator = FakeHardwareGenerator::create();
    std::mutex mutex;
    std::vector<std::pair<Event, uint32_t>> received;

    void SetUp() override
    {
        generator->eventSignal().connect([this](Event e, uint32_t v) {
            std::lock_guard lock(mutex);
            received.emplace_back(e, v);
        });
    }
    std::vector<std::pair<Event, uint32_t>> events()
    {
        generator->waitForEventLoop();
        std::lock_guard lock(mutex);
        return received;
    }
};

TEST_F(GeneratorEvents, ControllableChangedOncePerChange)
{
    EXPECT_TRUE(generator->isControllable());
    generator->changeControllable(true); // no change
    EXPECT_TRUE(events().empty());

    generator->changeControllable(false);
    generator->changeControllable(false);
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(Event::GENERATOR_CONTROLLABLE_CHANGED, 0u));
    EXPECT_FALSE(generator->isControllable());

    generator->changeControllable(true);
    EXPECT_EQ(events().size(), 2u);
    EXPECT_TRUE(generator->isControllable());
}

TEST_F(GeneratorEvents, BlockedSignalStillStoresTheFlag)
{
    generator->setEventSignalBlocked(true);
    generator->changeControllable(false);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(generator->isControllable());
}

TEST_F(GeneratorEvents, BurstCompleted)
{
    generator->raiseBurstCompleted();
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(Event::GENERATOR_BURST_COMPLETED, 0u));
}

// The base answers of a generator that reports nothing of its own.
class PlainGenerator : public AbstractHardwareGenerator {
public:
    PlainGenerator() { startEventLoop(); }
    ~PlainGenerator() override { stopEventLoop(); }
    void start(const GeneratorSettings&) override { }
    void stop(const GeneratorSettings&) override { }
};

TEST(HardwareGenerator, BaseDefaults)
{
    auto generator = makeHardware<PlainGenerator>();
    EXPECT_EQ(generator->getStatus(), AbstractHardwareGenerator::STATUS_NONE);
    EXPECT_EQ(generator->getStatus(), 4u);
    EXPECT_EQ(generator->getAmplitudeRangeIndex(), 0u);
    EXPECT_FALSE(generator->triggerOutput(0x300300));
    EXPECT_TRUE(generator->isControllable());

    const auto twin = generator->generatorVerify();
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->kind(), 0u);
    EXPECT_EQ(twin->capabilities(), &generator->capabilities());
    // Over the zeroed record every rule clamps to zero.
    EXPECT_EQ(twin->verifyAmplitude(5.0, 0, true, 0, 0.0, false), 0.0);
    EXPECT_EQ(twin->verifyFrequency(1e3, 0, 0, 0, 0.0), 0.0);

    const BatteryState battery = generator->batteryState();
    EXPECT_FALSE(battery.present);
    EXPECT_EQ(battery.charge, -1);
    EXPECT_EQ(battery.timeToEmpty, -1);
    EXPECT_EQ(battery.timeToFull, -1);
    EXPECT_FALSE(battery.charging || battery.broken || battery.chargerConnected);
}

TEST(FakeGenerator, RecordsHooksAndScriptedFailures)
{
    auto generator = FakeHardwareGenerator::create();
    GeneratorSettings settings;
    settings.amplitude = 2.5;
    generator->setAmplitude(settings);
    generator->failNextStart("no output");
    EXPECT_THROW(generator->start(settings), std::runtime_error);
    EXPECT_NO_THROW(generator->start(settings));
    EXPECT_EQ(generator->callNames(), (std::vector<std::string> {"setAmplitude", "start", "start"}));
    EXPECT_EQ(generator->calls()[0].settings.amplitude, 2.5);
}

} // namespace
