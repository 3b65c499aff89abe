/*
 * Checks the oscilloscope layer of an instrument through its fake: the default twin, the
 * combination flags and their io ids, event delivery, and the fake's own scripted starts and
 * samples. Combination requests enter through io and end in the virtual setters or in the
 * installed detector, which the tests watch with a counting subclass and a recording detector.
 * Events are raised on the test thread but run their slots on the instrument's loop, so a test has
 * to wait for the loop before it looks at what was received.
 */
#include "hardware/hardware_oscilloscope.h"

#include <gtest/gtest.h>

#include <boost/signals2/shared_connection_block.hpp>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_hardware.h"

using namespace Morvak;
using Fakes::FakeHardwareOscilloscope;

namespace {

// A detector that records what it is asked.
class FakeCombiDetect : public AbstractCombiDetect {
public:
    bool enabled = false;
    std::vector<std::pair<uint32_t, bool>> drives;
    std::vector<uint32_t> detects;

    bool isEnabled() override { return enabled; }
    bool detect(uint32_t index) override
    {
        detects.push_back(index);
        // True for index 1 alone, so the output byte of a detect request shows that the index
        // arrived.
        return index == 1;
    }
    void setEnabled(bool e) override { enabled = e; }
    void drive(uint32_t index, bool level) override { drives.emplace_back(index, level); }
};

// Counts the combination setters so the test sees they run through the virtual slots.
class CountingOscilloscope : public FakeHardwareOscilloscope {
public:
    using FakeHardwareOscilloscope::FakeHardwareOscilloscope;
    std::atomic<int> masterCalls {0};
    std::atomic<int> syncCalls {0};
    // Counts the call, then passes it on so that the flag is still stored and can be read back.
    void setCombineMaster(bool master) override
    {
        ++masterCalls;
        FakeHardwareOscilloscope::setCombineMaster(master);
    }
    void setCombineSyncSignal(bool sync) override
    {
        ++syncCalls;
        FakeHardwareOscilloscope::setCombineSyncSignal(sync);
    }
    // A fixed true that the io test reads back through id 0x50013, proving that the request goes
    // through the virtual call.
    bool getCombineTriggerFlag() override { return true; }
};

// The base builds one empty channel record per channel and a twin over the instrument's own
// record, which the driver fills afterwards: what it writes then rules the twin.
TEST(HardwareOscilloscope, DefaultTwinFollowsTheRecordTheDriverFills)
{
    auto scope = FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(), 4);
    auto& caps = scope->capabilities();
    ASSERT_EQ(caps.channels.size(), 4u);
    const auto twin = scope->oscilloscopeVerify();
    ASSERT_NE(twin, nullptr);
    const std::vector<bool> one {true, false, false, false};
    // Nothing offered yet: no mode, no resolution, so no sample rate.
    EXPECT_EQ(twin->verifySampleRate(1e6, 1, 8, one), 0.0);

    // With measureModes at 2, mode 1 gets clamped values while mode 0 still gets 0.0, as the last
    // check shows.
    caps.measureModes = 2;
    caps.resolutions = {8};
    caps.enhancedResolutions = {false};
    caps.sampleRateMaxBlock = {1e8};
    caps.sampleRateMinBlock = {10};
    caps.recordLengthMax = {0, 5000};
    // The request is pulled into the range from 10 to 1e8: 1e9 comes down to 1e8, and 1 on the
    // next line goes up to 10.
    EXPECT_EQ(twin->verifySampleRate(1e9, 1, 8, one), 1e8);
    EXPECT_EQ(twin->verifySampleRate(1, 1, 8, one), 10.0);
    EXPECT_EQ(twin->verifyRecordLength(10000, 1, 8, one), 5000u);
    EXPECT_EQ(twin->verifySampleRate(1e6, 0, 8, one), 0.0); // stream mode is still not offered
}

// Cable mode must leave all four flags as they were, while mode none clears them. The clearing has
// to go through the virtual setters, because a driver that overrides them would otherwise not
// learn of the change.
TEST(HardwareOscilloscope, CombineModeNoneClearsTheFlagsThroughTheirSlots)
{
    auto scope = makeHardware<CountingOscilloscope>(Fakes::fakeHardwareInfo(), uint16_t {2});
    scope->setCombineMaster(true);
    scope->setCombineClockOutput(true);
    scope->setCombineClockInput(true);
    scope->setCombineSyncSignal(true);

    scope->setCombineMode(COMBINE_MODE_CABLE);
    EXPECT_EQ(scope->combineMode(), COMBINE_MODE_CABLE);
    EXPECT_TRUE(scope->isCombineMaster());
    EXPECT_TRUE(scope->combineClockOutput());
    EXPECT_TRUE(scope->combineClockInput());
    EXPECT_TRUE(scope->combineSyncSignal());

    // The setup above already went through both setters once, so the counts restart to measure the
    // mode change alone.
    scope->masterCalls = 0;
    scope->syncCalls = 0;
    scope->setCombineMode(COMBINE_MODE_NONE);
    EXPECT_FALSE(scope->isCombineMaster());
    EXPECT_FALSE(scope->combineClockOutput());
    EXPECT_FALSE(scope->combineClockInput());
    EXPECT_FALSE(scope->combineSyncSignal());
    EXPECT_EQ(scope->masterCalls, 1);
    EXPECT_EQ(scope->syncCalls, 1);
}

constexpr uint32_t NONE = UINT32_MAX;

// One io request and its expected result code. The detector flag decides whether a detector is
// installed before the call.
struct CombiIoCase {
    const char* name;
    uint32_t id;
    std::vector<uint8_t> in; // empty: in null
    uint64_t inLength;
    uint32_t capacity; // NONE: out and outLength null
    bool detector;
    uint32_t result;
};

void PrintTo(const CombiIoCase& c, std::ostream* os)
{
    *os << c.name;
}

class CombinationIoShapes : public ::testing::TestWithParam<CombiIoCase> { };

// Only the result code is compared here; the values that the requests carry are checked in
// CombinationIoReachesTheDetectorAndTheSlots.
TEST_P(CombinationIoShapes, CheckArgumentsExactly)
{
    const auto& p = GetParam();
    auto scope = FakeHardwareOscilloscope::create();
    if (p.detector)
        scope->combiDetect() = std::make_unique<FakeCombiDetect>();
    // Larger than the biggest capacity in the table, which is 8.
    uint8_t out[16] = {};
    uint32_t length = p.capacity;
    const bool noOut = p.capacity == NONE;
    EXPECT_EQ(scope->io(p.id, p.in.empty() ? nullptr : p.in.data(), p.inLength, noOut ? nullptr : out,
                        noOut ? nullptr : &length),
              p.result);
}

// Sizes must match exactly: 0x50005 refuses a capacity of 2, and 0x50007 refuses two input bytes.
// A wrong or null input, or a missing or wrongly sized output, gives 4; an output buffer passed to
// a request that returns nothing gives 5. The detector requests give 2 when no detector is
// installed, the same code as for 0x50014, which this layer does not take. Asking whether a
// detector exists works either way.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombinationIoShapes,
    ::testing::Values(CombiIoCase {"has_detector", 0x50005, {}, 0, 1, false, 0},
                      CombiIoCase {"has_detector_capacity_2", 0x50005, {}, 0, 2, false, 4},
                      CombiIoCase {"has_detector_with_input", 0x50005, {1}, 1, 1, false, 4},
                      CombiIoCase {"enabled_without_detector", 0x50006, {}, 0, 1, false, 2},
                      CombiIoCase {"enabled_with_detector", 0x50006, {}, 0, 1, true, 0},
                      CombiIoCase {"set_enabled", 0x50007, {1}, 1, NONE, true, 0},
                      CombiIoCase {"set_enabled_without_detector", 0x50007, {1}, 1, NONE, false, 2},
                      CombiIoCase {"set_enabled_input_length_2", 0x50007, {1, 0}, 2, NONE, true, 4},
                      CombiIoCase {"set_enabled_null_input", 0x50007, {}, 1, NONE, true, 4},
                      CombiIoCase {"set_enabled_with_output", 0x50007, {1}, 1, 1, true, 5},
                      CombiIoCase {"detect", 0x50008, {1}, 1, 1, true, 0},
                      CombiIoCase {"drive", 0x50009, {0, 1}, 2, NONE, true, 0},
                      CombiIoCase {"drive_one_byte", 0x50009, {0}, 1, NONE, true, 4},
                      CombiIoCase {"mode_none", 0x5000c, {}, 0, NONE, false, 0},
                      CombiIoCase {"mode_none_with_output", 0x5000c, {}, 0, 1, false, 5},
                      CombiIoCase {"modulus", 0x5000f, {}, 0, 8, false, 0},
                      CombiIoCase {"modulus_capacity_4", 0x5000f, {}, 0, 4, false, 4},
                      CombiIoCase {"counter_no_output", 0x50010, {}, 0, NONE, false, 4},
                      CombiIoCase {"set_counter", 0x50011, {1, 2, 3, 4, 5, 6, 7, 8}, 8, NONE, false, 0},
                      CombiIoCase {"set_counter_short", 0x50011, {1, 2, 3, 4}, 4, NONE, false, 4},
                      CombiIoCase {"trigger_flag", 0x50013, {}, 0, 1, false, 0},
                      CombiIoCase {"master", 0x50015, {1}, 1, NONE, false, 0},
                      CombiIoCase {"not_a_combination_id", 0x50014, {}, 0, 1, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HardwareOscilloscope, CombinationIoReachesTheDetectorAndTheSlots)
{
    auto scope = makeHardware<CountingOscilloscope>(Fakes::fakeHardwareInfo(), uint16_t {2});
    auto detector = std::make_unique<FakeCombiDetect>();
    // Ownership moves to the scope on the next line; this pointer stays valid as long as the scope
    // keeps that detector.
    auto* det = detector.get();
    scope->combiDetect() = std::move(detector);

    uint8_t byte = 0;
    // The one-byte reads below reuse this without a reset, since a successful one leaves it at 1.
    uint32_t length = 1;
    ASSERT_EQ(scope->io(0x50005, nullptr, 0, &byte, &length), 0u);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(length, 1u);

    const uint8_t on = 1;
    ASSERT_EQ(scope->io(0x50007, &on, 1, nullptr, nullptr), 0u);
    EXPECT_TRUE(det->enabled);
    ASSERT_EQ(scope->io(0x50006, nullptr, 0, &byte, &length), 0u);
    EXPECT_EQ(byte, 1);

    const uint8_t port = 1;
    ASSERT_EQ(scope->io(0x50008, &port, 1, &byte, &length), 0u);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(det->detects, std::vector<uint32_t> {1});

    // The first byte is the index, the second the level. Any nonzero level counts as high, so 7
    // reaches the detector as true.
    const uint8_t driveArgs[2] = {0, 7};
    ASSERT_EQ(scope->io(0x50009, driveArgs, 2, nullptr, nullptr), 0u);
    ASSERT_EQ(det->drives.size(), 1u);
    EXPECT_EQ(det->drives[0], std::make_pair(0u, true));

    // Flags set through io, then mode 1 keeps them and mode 0 clears them.
    for (uint32_t id : {0x50015u, 0x50016u, 0x50017u, 0x5000eu})
        ASSERT_EQ(scope->io(id, &on, 1, nullptr, nullptr), 0u) << id;
    // Takes no input and no output: the id itself names the mode, here cable, with 0x5001a for
    // wireless and 0x5000c for none.
    ASSERT_EQ(scope->io(0x50019, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(scope->combineMode(), COMBINE_MODE_CABLE);
    EXPECT_TRUE(scope->isCombineMaster() && scope->combineClockOutput() && scope->combineClockInput()
                && scope->combineSyncSignal());
    ASSERT_EQ(scope->io(0x5001a, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(scope->combineMode(), COMBINE_MODE_WIRELESS);
    ASSERT_EQ(scope->io(0x5000c, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(scope->combineMode(), COMBINE_MODE_NONE);
    EXPECT_FALSE(scope->isCombineMaster() || scope->combineClockOutput() || scope->combineClockInput()
                 || scope->combineSyncSignal());

    // The sample counter travels as a native 64-bit word.
    scope->setSampleCounterModulus(1000);
    uint64_t word = 0;
    uint32_t wordLength = 8;
    ASSERT_EQ(scope->io(0x5000f, nullptr, 0, &word, &wordLength), 0u);
    EXPECT_EQ(word, 1000u);
    // Eight different bytes, so a lost or swapped one would show. The value is far above the
    // modulus of 1000 set earlier and still reads back whole: storing the counter does not reduce
    // it.
    const uint64_t counter = 0x0102030405060708;
    ASSERT_EQ(scope->io(0x50011, reinterpret_cast<const uint8_t*>(&counter), 8, nullptr, nullptr), 0u);
    ASSERT_EQ(scope->io(0x50010, nullptr, 0, &word, &wordLength), 0u);
    EXPECT_EQ(word, counter);
    EXPECT_EQ(wordLength, 8u);

    ASSERT_EQ(scope->io(0x50013, nullptr, 0, &byte, &length), 0u);
    EXPECT_EQ(byte, 1); // the override's flag
}

// The thread is the one the slot ran on, kept so that a test can compare it with the loop's
// thread.
struct EventRecord {
    Event event;
    uint32_t value;
    std::thread::id thread;
};

// Slots write to the list on the loop thread, hence the mutex. Members are destroyed in reverse
// order, so the list and the mutex go before the scope; a test therefore ends with events(), which
// drains the loop while both still exist.
class OscilloscopeEvents : public ::testing::Test {
protected:
    std::shared_ptr<FakeHardwareOscilloscope> scope = FakeHardwareOscilloscope::create();
    std::mutex mutex;
    std::vector<EventRecord> received;

    // Dropping the returned connection does not disconnect the slot. Each call adds another slot,
    // so two calls record every event twice.
    boost::signals2::connection listen()
    {
        return scope->eventSignal().connect([this](Event e, uint32_t v) {
            std::lock_guard lock(mutex);
            received.push_back({e, v, std::this_thread::get_id()});
        });
    }
    std::vector<EventRecord> events()
    {
        // The wait has to come before the lock: a slot needs the same mutex, so waiting with it
        // held would block the loop and this thread on each other.
        scope->waitForEventLoop();
        std::lock_guard lock(mutex);
        return received;
    }
};

TEST_F(OscilloscopeEvents, EachEmitterRaisesItsEventOnTheInstrumentsLoop)
{
    listen();
    scope->raiseDataReady();
    scope->raiseDataOverflow();
    scope->raiseTriggered();
    scope->raiseTerrabelError(3);
    scope->raiseMeasurementAborted();
    const auto got = events();
    const std::pair<Event, uint32_t> expected[] = {{Event::DATA_READY, 0},
                                                   {Event::DATA_OVERFLOW, 0},
                                                   {Event::TRIGGERED, 0},
                                                   {Event::OSCILLOSCOPE_TERRABEL_ERROR, 3},
                                                   {Event::MEASUREMENT_ABORTED, 0}};
    // Stops the test on a wrong count, as the loop below indexes the expected array by the
    // received events.
    ASSERT_EQ(got.size(), std::size(expected));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event, expected[i].first);
        EXPECT_EQ(got[i].value, expected[i].second);
        EXPECT_EQ(got[i].thread, scope->eventLoop().threadId());
    }
}

TEST_F(OscilloscopeEvents, BlockedSignalReachesNobody)
{
    listen();
    scope->setEventSignalBlocked(true);
    scope->raiseDataReady();
    // Waiting here, before the signal is unblocked, makes sure the first event is dealt with while
    // the block is in force. It is dropped and not kept for later, so the final count is 1 and not
    // 2.
    EXPECT_TRUE(events().empty());
    scope->setEventSignalBlocked(false);
    scope->raiseDataReady();
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(OscilloscopeEvents, BlockedConnectionIsSkippedOthersStillCalled)
{
    auto first = listen();
    listen();
    {
        // Blocks the first connection until the end of this scope. The events() call has to stay
        // inside, because the slots run later on the loop and might otherwise find the block
        // already lifted.
        boost::signals2::shared_connection_block block(first);
        scope->raiseTriggered();
        EXPECT_EQ(events().size(), 1u);
    }
    scope->raiseTriggered();
    // One record from the blocked round plus one from each of the two slots in this round.
    EXPECT_EQ(events().size(), 3u);
}

// A slot that disconnects a later slot stops it from being called; a slot connected during
// an emission is first called by the next one.
TEST_F(OscilloscopeEvents, SlotsChangedDuringEmission)
{
    // Declared before the first slot, which captures it by reference, and assigned before anything
    // is raised, so the slot finds a live connection to cut.
    boost::signals2::connection second;
    int firstCalls = 0;
    scope->eventSignal().connect([&](Event, uint32_t) {
        // Only the first call changes the slots; without this test each emission would add one
        // more listener.
        if (++firstCalls == 1) {
            second.disconnect();
            listen();
        }
    });
    second
        = scope->eventSignal().connect([&](Event, uint32_t) { ADD_FAILURE() << "disconnected slot called"; });
    scope->raiseDataReady();
    EXPECT_TRUE(events().empty());
    scope->raiseDataReady();
    // The listener added during the first emission records the second one only, hence 1.
    EXPECT_EQ(events().size(), 1u);
    // A plain int written on the loop thread; the wait inside events() comes before this read.
    EXPECT_EQ(firstCalls, 2);
}

// The fake's scripted behaviour that the front-object suites rely on.
TEST(FakeOscilloscope, ScriptedStartsAndData)
{
    auto scope = FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(), 2);
    scope->scriptStartResults({false, true});
    OscilloscopeSettings settings;
    settings.recordLength = 5;
    EXPECT_FALSE(scope->start(settings, false));
    EXPECT_TRUE(scope->start(settings, true));
    EXPECT_TRUE(scope->start(settings, false)); // the default once the script is used up
    // The refused start is recorded too, so three calls leave three entries.
    EXPECT_EQ(scope->startedSettings().size(), 3u);
    EXPECT_EQ(scope->startedInitOnly(), (std::vector<bool> {false, true, false}));

    scope->setChannelSamples<uint16_t>(0, DataRawType::UINT16, {10, 11, 12, 13, 14});
    scope->setChannelSamples<uint16_t>(1, DataRawType::UINT16, {20, 21, 22});
    uint16_t ch0[4] = {};
    uint16_t ch1[4] = {};
    void* both[2] = {ch0, ch1};
    // Channel 1 has only one sample from index 2 on, so one sample per channel.
    EXPECT_EQ(scope->getData(both, 2, 2, 4), 1u);
    EXPECT_EQ(ch0[0], 12);
    EXPECT_EQ(ch1[0], 22);
    void* first[2] = {ch0, nullptr};
    // A null buffer leaves its channel out, so channel 1 no longer limits the count and channel 0
    // delivers 11 to 14 from index 1.
    EXPECT_EQ(scope->getData(first, 2, 1, 4), 4u);
    EXPECT_EQ(ch0[3], 14);
    EXPECT_EQ(scope->getDataRawType(1), DataRawType::UINT16);
    void* none[2] = {nullptr, nullptr};
    // With no channel asked for there is nothing to count, and the result is 0.
    EXPECT_EQ(scope->getData(none, 2, 0, 4), 0u);
}

} // namespace
