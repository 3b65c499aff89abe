// The measurement state machine of the oscilloscope front object on the fake instrument:
// start, stop, force trigger, the instrument's events as the host hears them (on the
// instrument's loop thread), the software trigger time-out and its races.
#include "eventually.h"
#include "oscilloscope_fixture.h"

#include <atomic>
#include <cstring>
#include <future>
#include <random>

using namespace Morvak;
using namespace Morvak::Testing;
using namespace std::chrono_literals;

namespace {

using State = OscilloscopeTest;

// Checks the condition before it looks at the clock, so one that already holds passes even with a
// zero timeout. It runs on the test's thread while the instrument's loop thread may be changing
// the state, so the condition should read only what may be read from another thread.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = Morvak::Testing::HANG_GUARD)
{
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST_F(State, OpensIdleWithEveryChannelEnabledAndTheFirstTriggering)
{
    auto& s = make();
    EXPECT_FALSE(s.isRunning());
    EXPECT_FALSE(s.isDataReady());
    EXPECT_FALSE(s.isTriggered());
    EXPECT_EQ(s.getMeasureMode(), 1);
    EXPECT_EQ(s.getRecordLength(), 5000u);
    EXPECT_EQ(s.getAutoResolutionMode(), 1);
    // With auto resolution on, the sample rate decides the resolution, so this value and the 1 GHz
    // below belong together: a lower default rate could give a different one.
    EXPECT_EQ(s.getResolution(), 8); // the 12-bit rate does not reach the default 1 GHz
    EXPECT_DOUBLE_EQ(s.getSampleRate(), 1e9);
    EXPECT_EQ(s.getSegmentCount(), 1u);
    EXPECT_DOUBLE_EQ(s.getTriggerTimeout(), 0.1);
    EXPECT_TRUE(channel(0).getEnabled());
    EXPECT_TRUE(channel(1).getEnabled());
    EXPECT_TRUE(channel(0).getTriggerEnabled());
    EXPECT_FALSE(channel(1).getTriggerEnabled());
    EXPECT_DOUBLE_EQ(channel(0).getRange(), 4.0);
    EXPECT_DOUBLE_EQ(channel(0).getBandwidth(), 100e6);
    // Index 2 is one past the last of the two channels; the answer is a null pointer, not an
    // exception.
    EXPECT_EQ(s.getChannel(2), nullptr);
}

TEST_F(State, SecondStartThrowsAndLeavesTheFirstRunning)
{
    auto& s = make();
    s.start();
    // EXPECT_THROW looks only at the type of the exception. The inner catch therefore checks the
    // text and throws again, so that the macro still sees the exception leave the block.
    EXPECT_THROW(
        {
            try {
                s.start();
            } catch (const Oscilloscope::EMeasurementRunning& e) {
                EXPECT_STREQ(e.what(), "Measurement running");
                throw;
            }
        },
        Oscilloscope::EMeasurementRunning);
    EXPECT_TRUE(s.isRunning());
    // One entry means that the second start was refused before any settings went to the
    // instrument.
    EXPECT_EQ(hardware->startedSettings().size(), 1u);
}

TEST_F(State, StartWithoutEnabledChannelsThrowsUnlessTheCheckIsSkipped)
{
    auto& s = make();
    channel(0).setEnabled(false);
    channel(1).setEnabled(false);
    EXPECT_THROW(s.start(), Oscilloscope::ENoActiveChannels);
    EXPECT_FALSE(s.isRunning());
    EXPECT_TRUE(hardware->startedSettings().empty());

    // The byte is 2 rather than 1, so the call has to accept a value other than 1 as turning the
    // check off.
    const uint8_t skip = 2;
    EXPECT_EQ(s.io(OscilloscopeFrontIo::SKIP_ACTIVE_CHANNEL_CHECK, &skip, 1, nullptr, nullptr), 0);
    s.start();
    EXPECT_TRUE(s.isRunning());
}

// A start can fail in two ways, by the instrument answering false or by an error with a message.
// After either one the object must accept another start, which the last lines prove by starting
// for real.
TEST_F(State, HardwareStartFailureLeavesTheObjectIdle)
{
    auto& s = make();
    // The script holds one result, so it is used up by the start below and does not affect the
    // later ones.
    hardware->scriptStartResults({false});
    EXPECT_THROW(
        {
            try {
                s.start();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Hardware start failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(s.isRunning());
    EXPECT_FALSE(s.isDataReady());

    hardware->failNextStart("cable pulled");
    EXPECT_THROW(s.start(), std::runtime_error);
    EXPECT_FALSE(s.isRunning());
    s.start();
    EXPECT_TRUE(s.isRunning());
}

TEST_F(State, RangeIndexPastItsListFailsBeforeAnythingStarts)
{
    auto& s = make();
    // Writes the index straight into the settings, past the channel's own setter. Looking up the
    // range is then left to start(), which has to do it before it calls the instrument.
    s.editSettings([](OscilloscopeSettings& settings) { settings.channels[1].rangeIndex = 99; });
    EXPECT_THROW(s.start(), std::out_of_range);
    EXPECT_FALSE(s.isRunning());
    EXPECT_TRUE(hardware->startedSettings().empty());
}

TEST_F(State, StopWithNothingRunningAsksNothingOfTheInstrument)
{
    auto& s = make();
    EXPECT_FALSE(s.stop());
    // The count matters as much as the return value: false alone could also come from a stop the
    // instrument was asked for and failed.
    EXPECT_EQ(hardware->stopCount(), 0);
}

// The front's run follows what the instrument's stop says it did, whatever the stop returns: a
// stop that failed but ended the run leaves nothing that refuses the next start, a record the stop
// found complete stays readable (once: its notice, coming after, finds the run over), and only a
// run that goes on stays running.
TEST_F(State, TheRunFollowsWhatTheStopDid)
{
    // One stop result of the instrument and what the front must make of it: the value stop()
    // returns and whether the run is still on right after it.
    struct Row {
        const char* name;
        StopResult result;
        bool returns;
        bool running;
        uint64_t readable; // data-ready count after the stop and the run's late notice
    };
    const Row rows[] = {
        {"stopped", StopResult::stopped(), true, false, 0},
        {"failed, run over", StopResult::failed(), false, false, 0},
        {"record complete", StopResult::completed(), false, false, 1},
        {"its notice ends it", StopResult::endsWithItsNotice(), false, true, 1},
        {"instrument runs on", StopResult {false, false, false}, false, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& s = make();
        s.start();
        hardware->setStopResult(row.result);
        EXPECT_EQ(s.stop(), row.returns);
        EXPECT_EQ(s.isRunning(), row.running);
        // A run that is over proves it by accepting a new start. The result is then set back to
        // stopped() so that the stop which cleans up succeeds, and the row ends here without
        // comparing its count.
        if (!row.running) {
            EXPECT_NO_THROW(s.start()) << "a start after the stop is refused";
            hardware->setStopResult(StopResult::stopped());
            ASSERT_TRUE(s.stop());
            continue;
        }
        // The run's own notice (raised by the instrument) is what ends it.
        hardware->raiseDataReady();
        // The notice is handled on the loop thread, so the end of the run has to be waited for.
        // The count is read as soon as isRunning() turns false, which means the front must have
        // set it by then; setting it later would make this row fail now and then.
        EXPECT_TRUE(waitUntil([&] { return !s.isRunning(); }));
        EXPECT_EQ(s.getDataReadyCount(), row.readable);
    }
}

// Here stop() returns false and yet leaves a readable record: the count goes to 1 inside the stop
// itself. The late notice finds no run, so it neither raises the count to 2 nor reaches the host
// as DATA_READY.
TEST_F(State, ARecordTheStopFoundCompleteIsCountedOnceThoughItsNoticeComesAfter)
{
    auto& s = make();
    s.start();
    hardware->setStopResult(StopResult::completed());
    EXPECT_FALSE(s.stop());
    EXPECT_EQ(s.getDataReadyCount(), 1u);
    hardware->raiseDataReady(); // the notice, late
    // Without waiting for the loop thread, the unchanged count and the empty event list would
    // prove nothing, since the notice might not have been handled yet.
    drain();
    EXPECT_EQ(s.getDataReadyCount(), 1u);
    EXPECT_TRUE(recorder.events().empty()) << "the late notice reached the host";
}

// Of 5 segments asked for, 3 are complete when the run is stopped. The count becomes 3, neither 5
// nor a single 1 for the whole block, and no data-ready notice is needed for it.
TEST_F(State, StoppedSegmentedMeasurementMakesItsCompletedSegmentsReadable)
{
    auto& s = make();
    s.setSegmentCount(5);
    ASSERT_EQ(s.getSegmentCount(), 5u);
    s.start();
    hardware->setCompletedSegmentCount(3);
    EXPECT_TRUE(s.stop());
    EXPECT_EQ(s.getDataReadyCount(), 3u);
    EXPECT_FALSE(s.isRunning());
}

// Takes away one condition at a time: a run, a time-out other than 0, no trigger so far, and block
// mode. The instrument's counter stays at 1 to the end, so the refused calls are turned down in
// the front and do not reach it.
TEST_F(State, ForceTriggerOnlyForAnUntriggeredBlockRunWithATimeout)
{
    auto& s = make();
    EXPECT_FALSE(s.forceTrigger()); // not running
    s.setTriggerTimeout(0);
    s.start();
    EXPECT_FALSE(s.forceTrigger()); // time-out 0
    s.stop();
    s.setTriggerTimeout(1.0);
    s.start();
    EXPECT_TRUE(s.forceTrigger());
    EXPECT_EQ(hardware->forceTriggerCount(), 1);
    hardware->raiseTriggered();
    // The triggered flag is set on the loop thread; without this wait the next call could still
    // find the run untriggered and be accepted.
    drain();
    EXPECT_FALSE(s.forceTrigger()); // already triggered
    s.stop();
    s.setMeasureMode(0);
    s.start();
    EXPECT_FALSE(s.forceTrigger()); // stream
    EXPECT_EQ(hardware->forceTriggerCount(), 1);
}

TEST_F(State, EventsReachTheHostInOrderOnTheInstrumentsLoopThread)
{
    auto& s = make();
    s.start();
    hardware->raiseTriggered();
    hardware->raiseDataOverflow();
    hardware->raiseDataReady();
    // Asserted, because the comparison of the order below makes sense only when three events have
    // arrived.
    ASSERT_TRUE(recorder.waitFor(3));
    const auto heard = recorder.heard();
    EXPECT_EQ(recorder.events(),
              (std::vector<Event> {Event::TRIGGERED, Event::DATA_OVERFLOW, Event::DATA_READY}));
    for (const auto& h : heard)
        EXPECT_EQ(h.thread, hardware->eventLoop().threadId());
    // The flags outlive the run: data ready has ended it, and triggered and overflow can still be
    // read afterwards.
    EXPECT_TRUE(s.isTriggered());
    EXPECT_TRUE(s.isDataOverflow());
    EXPECT_TRUE(s.isDataReady());
    EXPECT_FALSE(s.isRunning());
}

// Each run raises three triggers, three overflows and two aborts, and the host hears one of each.
// The second run hears them again, so start() has to clear what the first one marked as already
// reported.
TEST_F(State, TriggeredOverflowAndAbortedReachTheHostOncePerRun)
{
    auto& s = make();
    for (int run = 0; run < 2; ++run) {
        s.start();
        for (int i = 0; i < 3; ++i) {
            hardware->raiseTriggered();
            hardware->raiseDataOverflow();
        }
        hardware->raiseMeasurementAborted();
        hardware->raiseMeasurementAborted();
        drain();
        EXPECT_FALSE(s.isRunning());
    }
    EXPECT_EQ(recorder.events(),
              (std::vector<Event> {Event::TRIGGERED, Event::DATA_OVERFLOW, Event::MEASUREMENT_ABORTED,
                                   Event::TRIGGERED, Event::DATA_OVERFLOW, Event::MEASUREMENT_ABORTED}));
    // The test does not call stop() itself. The two stops come from the aborts, one for each run;
    // the second abort of a run finds nothing left to stop.
    EXPECT_EQ(hardware->stopCount(), 2);
}

TEST_F(State, DataReadyWithoutARunChangesNothingAndIsNotPassedOn)
{
    auto& s = make();
    hardware->raiseDataReady();
    s.start();
    hardware->raiseDataReady();
    hardware->raiseDataReady(); // the same block again
    drain();
    // The count is 1 whichever of the three notices the run takes: the first one accepted ends a
    // block run, and the others find none.
    EXPECT_EQ(s.getDataReadyCount(), 1u);
    EXPECT_EQ(recorder.events(), (std::vector<Event> {Event::DATA_READY}));
}

// One notice stands for the whole block, so the count is what the instrument reports as completed,
// 4, and not the number of notices.
TEST_F(State, BlockDataReadyCountsTheCompletedSegments)
{
    auto& s = make();
    s.setSegmentCount(4);
    hardware->setCompletedSegmentCount(4);
    s.start();
    hardware->raiseDataReady();
    drain();
    EXPECT_EQ(s.getDataReadyCount(), 4u);
}

// In stream mode a notice adds to the count instead of ending the run. Three notices allow three
// reads, and the fourth read returns 0 samples.
TEST_F(State, StreamDataReadyAddsOneChunkEachAndKeepsRunning)
{
    auto& s = make();
    s.setMeasureMode(0);
    hardware->setChannelSamples<uint8_t>(0, DataRawType::UINT8, std::vector<uint8_t>(5000, 128));
    hardware->setChannelSamples<uint8_t>(1, DataRawType::UINT8, std::vector<uint8_t>(5000, 128));
    s.start();
    for (int i = 0; i < 3; ++i)
        hardware->raiseDataReady();
    drain();
    EXPECT_TRUE(s.isRunning());
    std::vector<float> a(10), b(10);
    float* buffers[] = {a.data(), b.data()};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(s.isDataReady());
        // Reading 10 samples is enough to use up a chunk; what was not read of it is not offered
        // by the next call.
        EXPECT_EQ(s.getData(buffers, 2, 0, 10), 10u);
    }
    EXPECT_FALSE(s.isDataReady());
    EXPECT_EQ(s.getData(buffers, 2, 0, 10), 0u);
}

TEST_F(State, TerrabelErrorClearsTheChannelFlagAndReachesTheHostWithItsChannel)
{
    auto& s = make();
    channel(1).setTerrabelEnabled(true);
    // Makes sure the flag was really set, as otherwise finding it cleared below would show
    // nothing.
    ASSERT_TRUE(channel(1).getTerrabelEnabled());
    hardware->raiseTerrabelError(1);
    // A channel the object does not have: nothing to clear, the host still hears it.
    hardware->raiseTerrabelError(7);
    drain();
    EXPECT_FALSE(channel(1).getTerrabelEnabled());
    EXPECT_EQ(recorder.heard(),
              (std::vector<HeardEvent> {{Event::OSCILLOSCOPE_TERRABEL_ERROR, 1, {}},
                                        {Event::OSCILLOSCOPE_TERRABEL_ERROR, 7, {}}}));
    (void)s;
}

// Made with true, the front takes no notice of the instrument's events at all. Even the abort
// leaves the run on, so a host that uses this mode cannot rely on events to end it.
TEST_F(State, IgnoringEventsKeepsTheStateAndTheHostQuiet)
{
    auto& s = make(true);
    s.start();
    hardware->raiseTriggered();
    hardware->raiseDataReady();
    hardware->raiseMeasurementAborted();
    drain();
    EXPECT_TRUE(s.isRunning());
    EXPECT_FALSE(s.isTriggered());
    EXPECT_FALSE(s.isDataReady());
    EXPECT_TRUE(recorder.heard().empty());
}

// The reference from make() is not kept, because it would dangle once the fixture's pointer is
// reset. The single stop comes from the destructor, which has to end a run that is still on.
TEST_F(State, DestroyingARunningObjectStopsTheInstrument)
{
    make().start();
    scope.reset();
    EXPECT_EQ(hardware->stopCount(), 1);
}

TEST_F(State, TriggerInputsAreAvailableInBlockModeAndReportTheirTrigger)
{
    // Set before make(), so that the object is created with this input among the instrument's
    // capabilities.
    hardware->capabilities().triggerInputs = {{0x300100, "EXT 1", 3}};
    auto& s = make();
    ASSERT_EQ(s.TriggerInputs::getCount(), 1u);
    const TriggerInput& input = *s.TriggerInputs::get(0);
    EXPECT_TRUE(input.isAvailable());
    EXPECT_FALSE(input.isTriggered());
    s.setMeasureMode(0);
    // isAvailable() follows the current mode, here stream, while isAvailableEx(1) answers for the
    // mode it is given and so still says yes.
    EXPECT_FALSE(input.isAvailable());
    EXPECT_TRUE(input.isAvailableEx(1));
}

// ---- io ----

TEST_F(State, IoAppliesSettingsWithoutMeasuring)
{
    auto& s = make();
    EXPECT_EQ(s.io(OscilloscopeFrontIo::APPLY_SETTINGS, nullptr, 0, nullptr, nullptr), 0);
    // The instrument does get a start, but one marked as initialising only. That is why the front
    // must not count it as a run.
    EXPECT_EQ(hardware->startedInitOnly(), std::vector<bool> {true});
    EXPECT_FALSE(s.isRunning());
    hardware->scriptStartResults({false});
    // Both kinds of failed start come back as status 1. The second has to be turned into a status
    // inside io(), since an exception leaving it would fail this test.
    EXPECT_EQ(s.io(OscilloscopeFrontIo::APPLY_SETTINGS, nullptr, 0, nullptr, nullptr), 1);
    hardware->failNextStart("gone");
    EXPECT_EQ(s.io(OscilloscopeFrontIo::APPLY_SETTINGS, nullptr, 0, nullptr, nullptr), 1);
}

// One call of io() and the status it must return. Without withIn or withOut a null pointer is
// passed, while inLength is passed as it stands.
struct IoCase {
    uint32_t id;
    bool withIn;
    uint64_t inLength;
    bool withOut;
    uint32_t outLength;
    int32_t expected;
};

class IoArguments : public OscilloscopeTest, public ::testing::WithParamInterface<IoCase> { };

TEST_P(IoArguments, AreCheckedBeforeAnythingHappens)
{
    auto& s = make();
    const auto& c = GetParam();
    // Both buffers are at least as large as the lengths in the cases. What varies is the length
    // the call is told, so a wrong length does not make the test itself read or write outside its
    // arrays.
    uint8_t in[8] = {1};
    uint8_t out[16] = {};
    uint32_t outLength = c.outLength;
    EXPECT_EQ(s.io(c.id, c.withIn ? in : nullptr, c.inLength, c.withOut ? out : nullptr,
                   c.withOut ? &outLength : nullptr),
              c.expected);
    if (c.expected == 0 && c.id == OscilloscopeFrontIo::STREAM_DATA_RATE_MAX) {
        double rate = 0;
        // Copied byte by byte because a byte array need not be aligned for a double.
        std::memcpy(&rate, out, 8);
        EXPECT_DOUBLE_EQ(rate, 250e6);
        EXPECT_EQ(outLength, 8u);
    }
}

// The statuses follow a pattern: 4 for an input or output that is missing, unwanted or of the
// wrong length, as with 7 bytes where a double needs 8, and 5 for an output buffer given to an id
// that returns nothing. An id that is not handled gives 2. An unwanted input to the rate query
// counts as 4 as well.
INSTANTIATE_TEST_SUITE_P(
    Ids, IoArguments,
    ::testing::Values(IoCase {OscilloscopeFrontIo::APPLY_SETTINGS, true, 1, false, 0, 4},
                      IoCase {OscilloscopeFrontIo::APPLY_SETTINGS, false, 0, true, 8, 5},
                      IoCase {OscilloscopeFrontIo::SKIP_ACTIVE_CHANNEL_CHECK, false, 0, false, 0, 4},
                      IoCase {OscilloscopeFrontIo::SKIP_ACTIVE_CHANNEL_CHECK, true, 2, false, 0, 4},
                      IoCase {OscilloscopeFrontIo::SKIP_ACTIVE_CHANNEL_CHECK, true, 1, true, 8, 5},
                      IoCase {OscilloscopeFrontIo::STREAM_DATA_RATE_MAX, false, 0, true, 8, 0},
                      IoCase {OscilloscopeFrontIo::STREAM_DATA_RATE_MAX, false, 0, true, 7, 4},
                      IoCase {OscilloscopeFrontIo::STREAM_DATA_RATE_MAX, true, 1, true, 8, 4},
                      IoCase {OscilloscopeFrontIo::STREAM_DATA_RATE_MAX, false, 0, false, 0, 4},
                      IoCase {0x7777777, false, 0, false, 0, 2}));

// ---- software trigger time-out ----

class SoftwareTimeout : public OscilloscopeTest {
protected:
    // The verify object is exchanged before a test calls make(), so the front is created with the
    // short limit in place. The tests that keep this limit of 0.05 s use time-outs of 0.06 s or
    // more, which therefore run in software.
    SoftwareTimeout()
    {
        hardware->setVerify(std::make_shared<ShortTimeoutVerify>(&hardware->capabilities(), 0.05));
    }
};

TEST_F(SoftwareTimeout, LongerThanTheInstrumentKeepsRunsInSoftwareAndForcesTheTrigger)
{
    auto& s = make();
    s.setTriggerTimeout(0.123);
    // 0.123 s is 12.3 hundredths, which becomes 12 and so 0.12 s.
    EXPECT_NEAR(s.getTriggerTimeout(), 0.12, 1e-12); // whole hundredths
    EXPECT_TRUE(s.isSoftwareTimeout());
    // The settings carry -1 in place of the time-out, so the instrument does not count one of its
    // own beside the front's timer. The getter above still gives the host the 0.12 s.
    EXPECT_DOUBLE_EQ(s.settings().triggerTimeout, -1.0);
    s.start();
    EXPECT_DOUBLE_EQ(hardware->startedSettings().back().triggerTimeout, -1.0);
    EXPECT_TRUE(waitUntil([&] { return hardware->forceTriggerCount() == 1; }));
}

// 1000 samples at 1000 per second last 1 s, and a ratio of 0.5 puts 0.5 s of them before the
// trigger. With the 0.1 s time-out the trigger may be forced after 0.6 s at the earliest, or the
// pre-samples would not all have been recorded.
TEST_F(SoftwareTimeout, IsLengthenedByThePreTriggerTimeWhenPreSamplesAreValid)
{
    auto& s = make();
    s.setSampleRate(1000);
    s.setRecordLength(1000);
    s.setPreSampleRatio(0.5);
    ASSERT_TRUE(s.setPresamplesValid(true));
    s.setTriggerTimeout(0.1);
    // Taken before start(), so the measured time cannot come out shorter than the timer's own.
    // Only the lower bound is checked, since a busy machine may fire late.
    const auto begin = std::chrono::steady_clock::now();
    s.start();
    ASSERT_TRUE(waitUntil([&] { return hardware->forceTriggerCount() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 600ms);
}

TEST_F(SoftwareTimeout, IsDisarmedByDataReadyAndByStop)
{
    // Each disarm must come before its timer's deadline, which a loaded machine running a
    // sanitizer can delay by far more than a few milliseconds; the test then waits until past
    // the later deadline rather than for a fixed time.
    auto& s = make();
    s.setTriggerTimeout(1.0);
    s.start();
    hardware->raiseDataReady();
    // Data ready has to be handled before the second start, as it would otherwise find the new run
    // and end that one.
    drain();
    const auto secondStart = std::chrono::steady_clock::now();
    s.start();
    EXPECT_TRUE(s.stop());
    // The second timer would be due about 1000 ms after secondStart and the first one earlier, so
    // 1200 ms is past both. A timer left armed by either run would show in the counter.
    std::this_thread::sleep_until(secondStart + 1200ms);
    EXPECT_EQ(hardware->forceTriggerCount(), 0);
}

// 400 days are 34,560,000 s and are cut to 365 days, 31,536,000 s. A deadline that overflowed on
// conversion to the clock's units could lie in the past and fire immediately, which the 200 ms of
// waiting would reveal.
TEST_F(SoftwareTimeout, OfAYearHasADeadlineFarAwayAndNeverFiresAtOnce)
{
    auto& s = make();
    s.setTriggerTimeout(400.0 * 86400.0);
    EXPECT_DOUBLE_EQ(s.getTriggerTimeout(), 31'536'000.0);
    EXPECT_DOUBLE_EQ(s.settings().triggerTimeout, -1.0);
    // Has the pre-trigger time added to a time-out that is already at its maximum, so the sum must
    // not overflow either.
    s.setPresamplesValid(true);
    s.setPreSampleRatio(1.0);
    s.start();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(hardware->forceTriggerCount(), 0);
    EXPECT_TRUE(s.stop());
}

// The forced trigger makes the instrument report data ready, which ends the run and disarms the
// timer while its own callback may still be at work. A disarm that waited for that callback while
// the callback waited for the front would hang here.
TEST_F(SoftwareTimeout, InstrumentThatFinishesInsideTheForcedTriggerDoesNotDeadlock)
{
    auto& s = make();
    hardware->setForceTriggerRaisesDataReady(true);
    s.setTriggerTimeout(0.06);
    s.start();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.events(), std::vector<Event> {Event::DATA_READY});
    EXPECT_EQ(s.getDataReadyCount(), 1u);
    scope.reset(); // waits for the callback that ended its own timer
}

TEST_F(SoftwareTimeout, ObjectWhoseLastReferenceGoesInsideTheForcedTriggerIsDestroyedThere)
{
    // The host lets go of the object while the time-out's own callback is forcing the trigger
    // (in a running program: a slot called from the forced trigger held the last reference).
    auto& s = make();
    s.setTriggerTimeout(0.06);
    // Ownership moves from the fixture to this pointer, so the reference s stays valid until the
    // hook resets it. The fixture no longer keeps the object alive.
    std::shared_ptr<Oscilloscope> last = std::move(scope);
    std::promise<void> started;
    std::promise<void> destroyed;
    // A shared future can be copied, and so the lambda that captures it can be copied too. The
    // other locals are captured by reference.
    hardware->setForceTriggerHook([&, startReturned = started.get_future().share()] {
        // The hook may be called again after the object is gone; without this check a second
        // set_value() would throw.
        if (last) {
            startReturned.wait(); // the host is done with its own call first
            last.reset();
            destroyed.set_value();
        }
    });
    s.start();
    // Lets the hook go on only after start() has returned. Otherwise the object could be destroyed
    // while this thread is still inside one of its methods; s must not be used from here on.
    started.set_value();
    // A limited wait, so that a destructor which waits for the callback it is running in shows up
    // as a failed expectation.
    EXPECT_EQ(destroyed.get_future().wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    // The hook refers to locals of this test, so it has to be removed before they go out of scope.
    hardware->setForceTriggerHook(nullptr);
}

TEST_F(SoftwareTimeout, RacesWithStopDataReadyAndDestruction)
{
    // With the limit lowered to 0.001 s, the 0.01 s set below is still a software time-out.
    hardware->setVerify(std::make_shared<ShortTimeoutVerify>(&hardware->capabilities(), 0.001));
    // A fixed seed gives the same sequence of delays in each run of the test, though the threads
    // may still meet differently.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        auto& s = make();
        hardware->setForceTriggerRaisesDataReady(round % 2 == 0);
        s.setTriggerTimeout(0.01);
        s.start();
        // Sleeps from 0 to just under 15 ms, on both sides of the 10 ms time-out, so the steps
        // below come before, during or after the timer's callback.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
        // The remainders by 2, 3 and 4 repeat together after 12 rounds, so 40 rounds go through
        // each combination at least three times. Round 0, for instance, stops and restarts; round
        // 11 does neither and goes straight to destruction.
        switch (round % 3) {
        case 0:
            s.stop();
            break;
        case 1:
            hardware->raiseDataReady();
            break;
        default:
            break;
        }
        if (round % 4 == 0) {
            std::thread restart([&] {
                // The run may still be on, for example when its data ready has not been handled
                // yet, and then the refusal is expected. It must be caught here, because an
                // exception leaving a thread's function ends the program.
                try {
                    s.start();
                } catch (const Oscilloscope::EMeasurementRunning&) {
                }
            });
            restart.join();
        }
        // The events raised above are handled before the object goes: a device destroyed
        // while its instrument emits is the object model's own concern.
        drain();
        scope.reset();
        // A time-out armed by this round dies with its object: past its deadline, nothing
        // forces a trigger on the instrument any more.
        const int forced = hardware->forceTriggerCount();
        // 25 ms is well beyond the 10 ms time-out, even for a timer armed by the restart just
        // before the object went.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(hardware->forceTriggerCount(), forced) << "round " << round;
    }
    drain();
}

// ---- Tenaxil ----

class Tenaxil : public OscilloscopeTest {
protected:
    Tenaxil() : OscilloscopeTest(4)
    {
        auto& caps = hardware->capabilities();
        // Channel 2 is left out on purpose, so that the tests can name a channel which exists but
        // has no Tenaxil.
        caps.channels[0].tenaxil = caps.channels[1].tenaxil = caps.channels[3].tenaxil = 1;
    }
};

TEST_F(Tenaxil, RunEndsWithItsOwnEventAndItsResultIsTakenOnce)
{
    auto& s = make();
    hardware->setTenaxilData(std::vector<uint8_t> {1, 2, 7, 0});
    s.startTenaxil();
    EXPECT_EQ(hardware->startedSettings().back().tenaxil, 1);
    EXPECT_FALSE(s.getTenaxilData().has_value()); // not completed yet
    hardware->raiseDataReady();
    drain();
    EXPECT_TRUE(s.isTenaxilCompleted());
    EXPECT_FALSE(s.isRunning());
    EXPECT_FALSE(s.isDataReady()); // a test makes no measurement data readable
    EXPECT_EQ(recorder.events(), std::vector<Event> {Event::OSCILLOSCOPE_TENAXIL_COMPLETED});
    EXPECT_EQ(s.getTenaxilData(), (std::vector<uint8_t> {1, 2, 7, 0}));
    // The first call hands the result over, so a second one finds nothing. A caller has to keep
    // what it got.
    EXPECT_FALSE(s.getTenaxilData().has_value());

    // A measurement start clears the flag: its data ready is a data ready again.
    s.start();
    EXPECT_EQ(hardware->startedSettings().back().tenaxil, 0);
    hardware->raiseDataReady();
    drain();
    EXPECT_EQ(recorder.events().back(), Event::DATA_READY);
}

// The choice goes into the settings sent to the instrument, not into the host's own request:
// channel 1 is sent as disabled and still reads enabled, and channel 3 stays disabled as the host
// left it.
TEST_F(Tenaxil, ChosenChannelsRunOnlyWhereTheTestExistsAndLeaveTheRequestAlone)
{
    auto& s = make();
    channel(3).setEnabled(false);
    s.startTenaxil({true, false, true});
    const auto sent = hardware->startedSettings().back();
    EXPECT_EQ(sent.channels[0].enabled, 1);
    EXPECT_EQ(sent.channels[1].enabled, 0);
    EXPECT_EQ(sent.channels[2].enabled, 0); // no Tenaxil on channel 2
    EXPECT_EQ(sent.channels[3].enabled, 0);
    EXPECT_TRUE(channel(1).getEnabled());
    EXPECT_FALSE(channel(3).getEnabled());
}

// A list shorter than the number of channels leaves the rest unchosen: {false, false, true} says
// nothing of channel 3, which has a Tenaxil, and the start is still refused.
TEST_F(Tenaxil, StartsThatWouldTestNothingAreRefused)
{
    auto& s = make();
    EXPECT_THROW(s.startTenaxil({false, false, false, false}), Oscilloscope::ENoActiveChannels);
    // Only channel 2 named, and it has no Tenaxil: nothing would be tested.
    EXPECT_THROW(s.startTenaxil({false, false, true}), Oscilloscope::ENoActiveChannels);
    for (uint16_t i = 0; i < 4; ++i)
        channel(i).setEnabled(false);
    const uint8_t skip = 1;
    s.io(OscilloscopeFrontIo::SKIP_ACTIVE_CHANNEL_CHECK, &skip, 1, nullptr, nullptr);
    EXPECT_THROW(s.startTenaxil(), Oscilloscope::ENoActiveChannels); // the skip does not apply
    // None of the refusals above may have reached the instrument.
    EXPECT_TRUE(hardware->startedSettings().empty());
    channel(0).setEnabled(true);
    s.start();
    EXPECT_THROW(s.startTenaxil(), Oscilloscope::EMeasurementRunning);
}

// The plain fixture gives its channels no Tenaxil. Both forms of the call must name that as the
// reason, even where a channel is chosen.
TEST_F(State, TenaxilOnAnInstrumentWithoutItIsRefused)
{
    auto& s = make();
    EXPECT_FALSE(s.hasTenaxil());
    EXPECT_THROW(s.startTenaxil(), Oscilloscope::ENoTenaxilSupport);
    EXPECT_THROW(s.startTenaxil({true}), Oscilloscope::ENoTenaxilSupport);
}

} // namespace
