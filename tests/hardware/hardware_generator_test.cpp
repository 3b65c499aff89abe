#include "hardware/hardware_generator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fake_hardware.h"
#include "instruments/generator.h"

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

// What a driver that adds nothing of its own gets from the base, seen where it matters.
TEST(HardwareGenerator, BaseAnswersLeaveTheFrontWithoutStatusAndManualTrigger)
{
    auto hardware = makeHardware<PlainGenerator>();
    const auto twin = hardware->generatorVerify();
    ASSERT_NE(twin, nullptr);
    // Before the driver fills the record every rule clamps to zero...
    EXPECT_EQ(twin->verifyAmplitude(5.0, 0, true, 0, 0.0, false), 0.0);
    // ...and the twin the base installed follows what the driver writes afterwards.
    hardware->capabilities() = Fakes::fakeGeneratorCapabilities();
    EXPECT_EQ(twin->verifyAmplitude(100.0, 0, true, 0, 0.0, false), 12.0);

    auto generator = Generator::create(hardware);
    // A new instrument is controllable: the front starts it.
    ASSERT_TRUE(generator->start());
    // A running generator whose instrument reports no status of its own names no state.
    EXPECT_EQ(generator->getStatus(), 0u);
    // Nor does it fire a trigger output by hand.
    EXPECT_FALSE(generator->trigger(0x300300));
    EXPECT_TRUE(generator->stop());
    EXPECT_EQ(generator->getStatus(), 1u);
}

// What a driver's hooks receive from the front, seen in the fake's log of every call that
// reached the hardware interface: the hook named after the change gets the whole record as
// verified (not the value asked for), start gets the same record, and a start the driver
// refuses by throwing is a failed start that leaves the generator stopped.
TEST(FakeGenerator, RecordsHooksAndScriptedFailures)
{
    auto hardware = FakeHardwareGenerator::create(Fakes::fakeGeneratorCapabilities());
    auto generator = Generator::create(hardware);
    generator->setOutputEnable(true);
    generator->setFrequency(5000);
    hardware->clearCalls();

    generator->setAmplitude(100.0); // above the 12 V maximum: 12 V, in the 12 V range
    hardware->failNextStart("no output");
    EXPECT_FALSE(generator->start());
    EXPECT_FALSE(generator->isRunning());
    EXPECT_TRUE(generator->start());
    EXPECT_TRUE(generator->isRunning());

    ASSERT_EQ(hardware->callNames(), (std::vector<std::string> {"setAmplitude", "start", "start"}));
    for (const auto& call : hardware->calls()) {
        EXPECT_EQ(call.settings.amplitude, 12.0) << call.name;
        EXPECT_EQ(call.settings.amplitudeRangeIndex, 2u) << call.name;
        EXPECT_EQ(call.settings.frequency[0], 5000.0) << call.name;
        EXPECT_TRUE(call.settings.outputEnable) << call.name;
    }
}

} // namespace
