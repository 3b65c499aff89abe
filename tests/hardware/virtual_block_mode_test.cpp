// Virtual block mode over a fake stream-only instrument: the record getData returns against
// the linear record around the trigger, however the stream is cut into chunks; forced and
// timed-out triggers; stop; the capability record and the twin; and a host that restarts
// from its event callback.
#include "hardware/virtual_block_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "fake_streaming_oscilloscope.h"

namespace Morvak {
namespace {

using Fakes::FakeStreamingOscilloscope;

// Channel 0 is low (-10000) before the edge and high (+10000) from it on; channel 1 counts
// the stream index, so every sample of a record tells where it came from.
FakeStreamingOscilloscope::Signal edgeAt(uint64_t edge)
{
    return [edge](uint16_t channel, uint64_t index) -> int16_t {
        if (channel == 0)
            return index < edge ? -10000 : 10000;
        return static_cast<int16_t>(index % 30000);
    };
}

OscilloscopeSettings blockSettings(uint64_t recordLength, double ratio, bool presamplesValid, bool trigger,
                                   double timeout = -1.0, double rate = 1e5)
{
    OscilloscopeSettings s;
    s.measureMode = 1;
    s.resolution = 16;
    s.recordLength = recordLength;
    s.sampleRate = rate;
    s.segmentCount = 1;
    s.presamplesValid = presamplesValid ? 1 : 0;
    s.preSampleRatio = ratio;
    s.triggerTimeout = timeout;
    s.channels.resize(2);
    for (auto& ch : s.channels) {
        ch.enabled = 1;
        ch.coupling = 0;
    }
    auto& t = s.channels[0];
    t.triggerEnabled = trigger ? 1 : 0;
    t.triggerKind = 0; // rising edge at 0, armed at -6554
    t.levels = {0.5, 0.5};
    t.hystereses = {0.1, 0.1};
    t.triggerCondition = 0;
    return s;
}

struct Harness {
    std::shared_ptr<FakeStreamingOscilloscope> fake = FakeStreamingOscilloscope::create(2);
    std::shared_ptr<HardwareOscilloscopeVirtualBlockMode> vbm
        = HardwareOscilloscopeVirtualBlockMode::create(std::shared_ptr<AbstractHardwareOscilloscope>(fake));
    std::atomic<int> dataReady {0};
    std::atomic<int> overflows {0};
    boost::signals2::scoped_connection connection = vbm->eventSignal().connect([this](Event e, uint32_t) {
        if (e == Event::DATA_READY)
            ++dataReady;
        if (e == Event::DATA_OVERFLOW)
            ++overflows;
    });

    // Serves the pattern of chunk sizes again and again until count samples were offered.
    void serveStream(const std::vector<uint32_t>& pattern, uint64_t count)
    {
        std::vector<uint32_t> sizes;
        uint64_t offered = 0;
        for (std::size_t i = 0; offered < count; ++i) {
            sizes.push_back(pattern[i % pattern.size()]);
            offered += sizes.back();
        }
        fake->serveChunks(sizes);
        fake->waitForEventLoop();
    }

    std::vector<int16_t> read(uint16_t channel, uint64_t length)
    {
        std::vector<int16_t> a(length, 0x5555), b(length, 0x5555);
        void* buffers[2] = {a.data(), b.data()};
        EXPECT_EQ(vbm->getData(buffers, 2, 0, static_cast<uint32_t>(length)), length);
        return channel == 0 ? a : b;
    }
};

// The record as it should be: the stream from trigger - pre on; samples before the stream's
// start were never measured and read as 0.
std::vector<int16_t> oracle(const FakeStreamingOscilloscope::Signal& signal, uint16_t channel,
                            uint64_t trigger, uint64_t pre, uint64_t length)
{
    std::vector<int16_t> r(length);
    for (uint64_t k = 0; k < length; ++k) {
        const int64_t index
            = static_cast<int64_t>(trigger) - static_cast<int64_t>(pre) + static_cast<int64_t>(k);
        r[k] = index < 0 ? 0 : signal(channel, static_cast<uint64_t>(index));
    }
    return r;
}

struct RecordCase {
    const char* name;
    uint64_t recordLength;
    double ratio;
    uint64_t edge;
    std::vector<uint32_t> chunks; // sizes served, repeated
};

class VirtualBlockModeRecord : public testing::TestWithParam<RecordCase> { };

TEST_P(VirtualBlockModeRecord, GetDataIsTheLinearRecordAroundTheTrigger)
{
    const auto& c = GetParam();
    Harness h;
    const auto signal = edgeAt(c.edge);
    h.fake->setSignal(signal);
    ASSERT_TRUE(h.vbm->start(blockSettings(c.recordLength, c.ratio, false, true), false));
    ASSERT_EQ(h.fake->startedSettings().back().recordLength, 10000u); // 100 ms at 100 kS/s
    ASSERT_EQ(h.fake->startedSettings().back().measureMode, 0);

    h.serveStream(c.chunks, c.edge + c.recordLength + 20000);
    ASSERT_EQ(h.dataReady.load(), 1);
    const uint64_t pre = static_cast<uint64_t>(std::llround(c.recordLength * c.ratio));
    EXPECT_EQ(h.read(0, c.recordLength), oracle(signal, 0, c.edge, pre, c.recordLength));
    EXPECT_EQ(h.read(1, c.recordLength), oracle(signal, 1, c.edge, pre, c.recordLength));
    EXPECT_EQ(h.vbm->getValidPreSampleCount(), std::min(pre, c.edge));
    EXPECT_FALSE(h.fake->isStreaming());
    EXPECT_EQ(h.fake->stopCount(), 1);
    EXPECT_FALSE(h.vbm->stop()); // the record completed; the instrument is stopped already
    EXPECT_EQ(h.fake->stopCount(), 1);
}

const std::vector<uint32_t> kWhole {10000};
const std::vector<uint32_t> kOdd {997};
// Short reads, reads of nothing and single samples.
const std::vector<uint32_t> kMixed {3000, 0, 1, 7, 5000, 250, 0, 249, 1234, 10000, 2};

INSTANTIATE_TEST_SUITE_P(Cuts, VirtualBlockModeRecord,
                         testing::Values(RecordCase {"EdgeInFirstChunk", 1000, 0.25, 600, kWhole},
                                         RecordCase {"EdgeLater", 1000, 0.25, 25000, kWhole},
                                         RecordCase {"EdgeLaterOddChunks", 1000, 0.25, 25000, kOdd},
                                         RecordCase {"EdgeLaterMixedChunks", 1000, 0.25, 25000, kMixed},
                                         RecordCase {"EdgeBeforePreSamples", 1000, 0.25, 100, kMixed},
                                         RecordCase {"AllPreSamples", 1000, 1.0, 3000, kOdd},
                                         RecordCase {"NoPreSamples", 1000, 0.0, 2500, kMixed},
                                         RecordCase {"RecordOverManyChunks", 50000, 0.5, 30001, kMixed},
                                         RecordCase {"RecordOverManyOddChunks", 50000, 0.3, 70000, kOdd}),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(VirtualBlockMode, PresamplesValidIgnoresATriggerBeforeThem)
{
    Harness h;
    h.fake->setSignal(edgeAt(100));
    ASSERT_TRUE(h.vbm->start(blockSettings(1000, 0.25, true, true), false));
    h.serveStream(kWhole, 100000);
    // The only edge lay at 100, before the 250 pre-samples were in: never seen.
    EXPECT_EQ(h.dataReady.load(), 0);
    EXPECT_TRUE(h.vbm->stop());
    EXPECT_FALSE(h.vbm->stop());
    EXPECT_EQ(h.fake->stopCount(), 1);
}

TEST(VirtualBlockMode, ForceIsRefusedUntilThePreSamplesAreIn)
{
    Harness h;
    const auto signal = edgeAt(0); // high from the start: never arms
    h.fake->setSignal(signal);
    ASSERT_TRUE(h.vbm->start(blockSettings(1000, 0.25, true, true), false));
    EXPECT_FALSE(h.vbm->forceTrigger());
    h.serveStream({100}, 100);
    EXPECT_FALSE(h.vbm->forceTrigger()); // 150 still needed
    h.serveStream({200}, 200);
    EXPECT_TRUE(h.vbm->forceTrigger());
    // Taken at the start of the next chunk's searchable part: stream index 300.
    h.serveStream({500}, 1000);
    ASSERT_EQ(h.dataReady.load(), 1);
    EXPECT_EQ(h.read(1, 1000), oracle(signal, 1, 300, 250, 1000));
    EXPECT_FALSE(h.vbm->forceTrigger()); // triggered already
}

struct TimeoutCase {
    const char* name;
    double timeout;
    bool presamplesValid;
    int64_t expectedTrigger; // -1: never
};

class VirtualBlockModeTimeout : public testing::TestWithParam<TimeoutCase> { };

TEST_P(VirtualBlockModeTimeout, FiresWithoutAnyChannelTrigger)
{
    const auto& c = GetParam();
    Harness h;
    const auto signal = edgeAt(0);
    h.fake->setSignal(signal);
    ASSERT_TRUE(h.vbm->start(blockSettings(1000, 0.25, c.presamplesValid, false, c.timeout, 1e6), false));
    h.serveStream({4000}, 200000);
    if (c.expectedTrigger < 0) {
        EXPECT_EQ(h.dataReady.load(), 0);
        return;
    }
    ASSERT_EQ(h.dataReady.load(), 1);
    EXPECT_EQ(h.read(1, 1000), oracle(signal, 1, static_cast<uint64_t>(c.expectedTrigger), 250, 1000));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, VirtualBlockModeTimeout,
                         testing::Values(TimeoutCase {"TenMillisecondsAtOneMegahertz", 0.01, false, 10000},
                                         TimeoutCase {"TenMillisecondsAfterThePreSamples", 0.01, true, 10250},
                                         TimeoutCase {"ZeroAsSoonAsThePreSamplesAreIn", 0.0, true, 250},
                                         TimeoutCase {"MinusOneWaitsForEver", -1.0, false, -1}),
                         [](const testing::TestParamInfo<TimeoutCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(VirtualBlockMode, AStoppedRunLeavesNoTriggerForTheNext)
{
    Harness h;
    h.fake->setSignal(edgeAt(50000));
    ASSERT_TRUE(h.vbm->start(blockSettings(1000, 0.25, false, true), false));
    h.serveStream(kWhole, 20000); // armed, no edge yet
    EXPECT_TRUE(h.vbm->stop());
    auto settings = blockSettings(1000, 0.25, false, false);
    ASSERT_TRUE(h.vbm->start(settings, false));
    h.serveStream(kWhole, 100000);
    EXPECT_EQ(h.dataReady.load(), 0);
}

// A stop whose transfer failed leaves the instrument streaming: the next stop tries again and
// ends the run, where one counted as done would leave it running, refusing every start.
TEST(VirtualBlockMode, AFailedStopIsTriedAgainByTheNext)
{
    Harness h;
    h.fake->setSignal(edgeAt(50000));
    ASSERT_TRUE(h.vbm->start(blockSettings(1000, 0.25, false, true), false));
    h.serveStream(kWhole, 20000); // armed, no edge yet
    h.fake->failStops(1);
    EXPECT_FALSE(h.vbm->stop());
    EXPECT_TRUE(h.fake->isStreaming());
    EXPECT_TRUE(h.vbm->stop());
    EXPECT_EQ(h.fake->stopCount(), 2);
    EXPECT_FALSE(h.fake->isStreaming());
    // Stopped for good: a third stop has nothing left to stop.
    EXPECT_FALSE(h.vbm->stop());
    EXPECT_EQ(h.fake->stopCount(), 2);
}

// A block completes, but its data-ready notice is held up on the way (a busy event thread)
// while the host, tired of waiting, stops (the block is taken by that stop) and starts again.
// The notice that finally comes must carry the earlier run's tag, or the front counts it as the
// new run's data, ready before anything was measured.
TEST(VirtualBlockMode, ANoticeHeldUpPastTheNextStartCarriesItsOwnRunsTag)
{
    Harness h;
    h.fake->setSignal(edgeAt(5000));
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<uint64_t> tag {~uint64_t {0}};
    std::atomic<bool> held {false};
    boost::signals2::scoped_connection holder = h.vbm->eventSignal().connect([&](Event e, uint32_t) {
        if (e != Event::DATA_READY || held.exchange(true))
            return;
        tag = h.vbm->eventStartTag();
        entered.set_value();
        released.wait();
    });
    h.vbm->startRequested();
    ASSERT_TRUE(h.vbm->start(blockSettings(1000, 0.25, false, true), false));
    h.fake->serveChunks(std::vector<uint32_t>(10, 1000));
    ASSERT_EQ(entered.get_future().wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    const StopResult stopped = h.vbm->stop();
    EXPECT_TRUE(stopped.ended);
    EXPECT_TRUE(stopped.recordReady) << "the completed block is the stop's to hand over";
    const uint64_t stale = h.vbm->startTag();
    h.vbm->startRequested();
    EXPECT_TRUE(h.vbm->start(blockSettings(1000, 0.25, false, true), false));
    release.set_value();
    h.fake->waitForEventLoop();
    EXPECT_NE(tag.load(), 0u) << "the notice is untagged: it counts for whatever run is current";
    EXPECT_LE(tag.load(), stale) << "the notice counts for the run started after it";
    EXPECT_TRUE(h.vbm->stop());
}

// The notices a clean block takes: chunks of `chunk` samples served one at a time until its data
// ready, the edge of `signal` at the trigger.
int noticesOfACleanBlock(const FakeStreamingOscilloscope::Signal& signal,
                         const OscilloscopeSettings& settings, uint32_t chunk)
{
    Harness h;
    h.fake->setSignal(signal);
    EXPECT_TRUE(h.vbm->start(settings, false));
    int notices = 0;
    while (h.dataReady.load() == 0 && notices < 1000) {
        h.fake->serveChunks({chunk});
        h.fake->waitForEventLoop();
        ++notices;
    }
    return notices;
}

// A data ready whose chunk never reaches the stream (the block lost on its way, or a notice
// counted against a stream it does not belong to): its read waits for the chunk as a stream
// read waits, up to the stream's hang guard. At every notice position of a recorded block, the
// host's stop must end that block at once (never wait behind the read), no data ready may
// follow for it, and the next block must measure its own record.
TEST(VirtualBlockModeLostChunk, ANoticeWhoseChunkNeverComesCostsOnlyItsBlock)
{
    const auto signal = edgeAt(25000);
    const auto settings = blockSettings(1000, 0.25, false, true);
    constexpr uint32_t kChunk = 10000;
    const int notices = noticesOfACleanBlock(signal, settings, kChunk);
    ASSERT_GE(notices, 2);
    ASSERT_LT(notices, 1000);
    // Longer than any stop may take, shorter than the test's own bound: a read the stop did not
    // end is seen ended by its guard.
    const auto readGuard = Morvak::Testing::HANG_GUARD / 2;
    for (int position = 1; position <= notices; ++position) {
        SCOPED_TRACE("notice " + std::to_string(position) + " of " + std::to_string(notices));
        Harness h;
        h.fake->setSignal(signal);
        h.fake->setReadsWaitForChunks(readGuard);
        ASSERT_TRUE(h.vbm->start(settings, false));
        for (int k = 1; k < position; ++k)
            h.serveStream({kChunk}, kChunk);
        h.fake->raiseNoticeAhead();
        ASSERT_TRUE(Morvak::Testing::eventually([&] { return h.fake->waitingReads() == 1; }));
        auto stopping = std::async(std::launch::async, [&] { return h.vbm->stop(); });
        ASSERT_EQ(stopping.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
        const StopResult stopped = stopping.get();
        h.fake->waitForEventLoop();
        EXPECT_EQ(h.fake->readsEndedByGuard(), 0) << "the stop waited for the pending read";
        EXPECT_TRUE(stopped.ended);
        EXPECT_FALSE(stopped.recordReady);
        EXPECT_EQ(h.dataReady.load(), 0);
        EXPECT_FALSE(h.fake->isStreaming());
        EXPECT_EQ(h.fake->waitingReads(), 0);

        // The next block measures its own record, whatever the lost one left behind.
        ASSERT_TRUE(h.vbm->start(settings, false));
        h.serveStream({kChunk}, 40000);
        ASSERT_EQ(h.dataReady.load(), 1);
        EXPECT_EQ(h.read(1, 1000), oracle(signal, 1, 25000, 250, 1000));
        EXPECT_EQ(h.read(0, 1000), oracle(signal, 0, 25000, 250, 1000));
        if (HasFailure())
            break; // the first position that fails tells; each later one would wait its guard too
    }
}

// A completed block leaves data-ready notices of its stream queued; one may be handled at any
// point of the next start, before that start's stream runs. Its read finds nothing, and it must
// not set the new run up from the instrument as the previous run left it: here the new run's
// range halves the raw span, so a trigger built from the old raw limits never fires.
TEST(VirtualBlockModeLateNotice, AtEveryPointOfTheNextStartTheNewRunKeepsItsOwnSettings)
{
    const auto signal = edgeAt(25000);
    const auto rawLimits = [](const OscilloscopeSettings& s) -> std::pair<int64_t, int64_t> {
        return s.channels[0].rangeIndex == 0 ? std::pair<int64_t, int64_t> {-32768, 32767}
                                             : std::pair<int64_t, int64_t> {-16384, 16383};
    };
    // The previous block: the wide range, no trigger, ready at its first chunk.
    const auto previous = blockSettings(1000, 0.0, false, false, 0.0);
    // The next: the half range, a rising edge at 3/4 of it, which the signal reaches only there.
    auto next = blockSettings(1000, 0.25, false, true);
    for (auto& ch : next.channels)
        ch.rangeIndex = 1;
    next.channels[0].levels = {0.75, 0.75};

    // The points of a start at which another thread's notice can be handled, and after it.
    int points = 0;
    {
        Harness probe;
        probe.fake->setSignal(signal);
        probe.vbm->setBetweenStartHoldsForTesting([&] { ++points; });
        ASSERT_TRUE(probe.vbm->start(next, false));
    }
    ASSERT_GE(points, 1);
    for (int point = 0; point <= points; ++point) {
        SCOPED_TRACE("late notice at point " + std::to_string(point) + " of " + std::to_string(points));
        Harness h;
        h.fake->setSignal(signal);
        h.fake->setRawLimitsRule(rawLimits);
        ASSERT_TRUE(h.vbm->start(previous, false));
        h.serveStream({1000}, 1000);
        ASSERT_EQ(h.dataReady.load(), 1);
        ASSERT_FALSE(h.fake->isStreaming());

        int reached = 0;
        const auto handleLateNotice = [&] {
            h.fake->raiseLateNotice();
            h.fake->waitForEventLoop();
        };
        h.vbm->setBetweenStartHoldsForTesting([&] {
            if (reached++ == point)
                handleLateNotice();
        });
        ASSERT_TRUE(h.vbm->start(next, false));
        ASSERT_EQ(reached, points);
        if (point == points)
            handleLateNotice();
        EXPECT_EQ(h.dataReady.load(), 1) << "the late notice completed a block";

        h.serveStream({1000}, 40000);
        ASSERT_EQ(h.dataReady.load(), 2) << "the next block never triggered";
        EXPECT_EQ(h.read(0, 1000), oracle(signal, 0, 25000, 250, 1000));
        EXPECT_EQ(h.read(1, 1000), oracle(signal, 1, 25000, 250, 1000));
    }
}

TEST(VirtualBlockMode, StartRefusesWhatTheChunkHandlerCouldNotServe)
{
    Harness h;
    h.fake->setRawType(DataRawType::UINT8);
    EXPECT_FALSE(h.vbm->start(blockSettings(1000, 0.25, false, true), false));
    EXPECT_TRUE(h.fake->startedSettings().empty());
    h.fake->setRawType(DataRawType::INT16);
    auto settings = blockSettings(1000, 0.25, false, true);
    settings.channels[0].triggerKind = 5;
    EXPECT_FALSE(h.vbm->start(settings, false));
    EXPECT_FALSE(h.vbm->start(blockSettings(0, 0.25, false, true), false));
    EXPECT_FALSE(h.vbm->start(blockSettings(1000, 0.25, false, true, -1.0, std::nan("")), false));
    EXPECT_TRUE(h.fake->startedSettings().empty());
}

TEST(VirtualBlockMode, DisabledChannelIsLeftAlone)
{
    Harness h;
    h.fake->setSignal(edgeAt(600));
    auto settings = blockSettings(1000, 0.25, false, true);
    settings.channels[1].enabled = 0;
    ASSERT_TRUE(h.vbm->start(settings, false));
    h.serveStream(kWhole, 20000);
    ASSERT_EQ(h.dataReady.load(), 1);
    std::vector<int16_t> a(1000), b(1000, 0x5555);
    void* buffers[2] = {a.data(), b.data()};
    EXPECT_EQ(h.vbm->getData(buffers, 2, 0, 1000), 1000u);
    EXPECT_EQ(b, std::vector<int16_t>(1000, 0x5555));
}

TEST(VirtualBlockMode, OverflowPassesOnlyWhileTheRecordIsIncomplete)
{
    Harness h;
    h.fake->setSignal(edgeAt(600));
    ASSERT_TRUE(h.vbm->start(blockSettings(1000, 0.25, false, true), false));
    h.fake->raiseDataOverflow();
    h.fake->waitForEventLoop();
    EXPECT_EQ(h.overflows.load(), 1);
    h.serveStream(kWhole, 10000);
    ASSERT_EQ(h.dataReady.load(), 1);
    h.fake->raiseDataOverflow();
    h.fake->waitForEventLoop();
    EXPECT_EQ(h.overflows.load(), 1);
}

TEST(VirtualBlockMode, StreamModePassesThrough)
{
    Harness h;
    auto settings = blockSettings(5000, 0.0, false, false);
    settings.measureMode = 0;
    ASSERT_TRUE(h.vbm->start(settings, false));
    EXPECT_EQ(h.fake->startedSettings().back().recordLength, 5000u);
    h.serveStream({300}, 300);
    EXPECT_EQ(h.dataReady.load(), 1);
}

TEST(VirtualBlockMode, CapabilitiesAndTwin)
{
    Harness h;
    const auto& caps = h.vbm->capabilities();
    EXPECT_EQ(caps.measureModes, 3u);
    EXPECT_EQ(caps.recordLengthMax[1], HardwareOscilloscopeVirtualBlockMode::RECORD_LENGTH_MAX);
    EXPECT_EQ(caps.sampleRateMaxBlock, caps.sampleRateMaxStream);
    ASSERT_EQ(caps.channels.size(), 2u);
    EXPECT_EQ(caps.channels[0].triggerKinds, 0xFu);
    EXPECT_EQ(caps.channels[0].triggerConditions[0], 0u);
    EXPECT_EQ(caps.channels[0].triggerConditions[2], 0x5u);
    EXPECT_EQ(caps.channels[0].triggerConditions[4], 0u);
    EXPECT_EQ(h.vbm->info().serialNumber, h.fake->info().serialNumber);

    // Every trigger kind the record offers starts; every other is refused, so a host that
    // keeps to the record never meets a refused start.
    for (uint32_t kind = 0; kind < 16; ++kind) {
        auto settings = blockSettings(1000, 0.25, false, true);
        settings.channels[0].triggerKind = kind;
        const bool offered = ((caps.channels[0].triggerKinds >> kind) & 1) != 0;
        EXPECT_EQ(h.vbm->start(settings, false), offered) << "kind " << kind;
        EXPECT_EQ(h.vbm->stop().succeeded, offered) << "kind " << kind;
    }

    const auto twin = h.vbm->oscilloscopeVerify();
    ASSERT_NE(twin, nullptr);
    EXPECT_DOUBLE_EQ(twin->verifyTriggerTimeout(-1.0, 1, 1e6), -1.0);
    EXPECT_DOUBLE_EQ(twin->verifyTriggerTimeout(0.0100000004, 1, 1e6), 0.01);
    EXPECT_DOUBLE_EQ(twin->verifyTriggerTimeout(std::numeric_limits<double>::max(), 1, 1e6),
                     18446744073709551615.0 / 1e6);
    EXPECT_EQ(twin->verifyTriggerTimeout(std::nan(""), 1, 1e6), 0.0);
    EXPECT_DOUBLE_EQ(twin->verifyChannelTriggerTime(0, 0, 2.6e-6, 1, 1e6, 2, 2), 3e-6);
    EXPECT_DOUBLE_EQ(twin->verifyChannelTriggerTime(0, 0, 1e9, 1, 1e6, 2, 2), 4294967294.0 / 1e6);
    EXPECT_THROW(twin->verifyChannelTriggerTime(0, 0, 1e-6, 1, 1e6, 2, 1), std::runtime_error);
    EXPECT_EQ(twin->verifyRecordLength(5'000'000, 1, 16, {true, true}), 1048576u);

    // io reaches the wrapped instrument: its twin answers.
    uint32_t kind = 0;
    uint32_t length = sizeof kind;
    EXPECT_EQ(h.vbm->io(79, nullptr, 0, &kind, &length), IoResult::DONE);
    EXPECT_EQ(kind, 0u);
}

TEST(VirtualBlockMode, OnlyStreamOnlyInstrumentsAreWrapped)
{
    auto stream = FakeStreamingOscilloscope::create(1);
    const auto wrapped = wrapStreamOnlyOscilloscope(stream);
    ASSERT_NE(dynamic_cast<HardwareOscilloscopeVirtualBlockMode*>(wrapped.get()), nullptr);
    EXPECT_EQ(wrapped->capabilities().measureModes, 3u);

    auto both = FakeStreamingOscilloscope::create(1);
    both->capabilities().measureModes = 3;
    EXPECT_EQ(wrapStreamOnlyOscilloscope(both), both);
    EXPECT_EQ(wrapStreamOnlyOscilloscope(nullptr), nullptr);
}

// The host starts the next measurement from its data-ready callback, while chunks keep coming.
TEST(VirtualBlockModeConcurrency, HostRestartsFromItsCallback)
{
    Harness h;
    const auto signal = edgeAt(5000);
    h.fake->setSignal(signal);
    const auto settings = blockSettings(1000, 0.25, false, true);
    constexpr int kRuns = 20;
    std::mutex mutex;
    std::condition_variable done;
    int completed = 0;
    bool allGood = true;
    boost::signals2::scoped_connection restart = h.vbm->eventSignal().connect([&](Event e, uint32_t) {
        if (e != Event::DATA_READY)
            return;
        std::vector<int16_t> a(1000), b(1000);
        void* buffers[2] = {a.data(), b.data()};
        h.vbm->getData(buffers, 2, 0, 1000);
        const bool good = b == oracle(signal, 1, 5000, 250, 1000);
        std::lock_guard lock(mutex);
        allGood = allGood && good;
        if (++completed < kRuns)
            h.vbm->start(settings, false);
        done.notify_all();
    });
    ASSERT_TRUE(h.vbm->start(settings, false));
    std::thread server([&] {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (completed >= kRuns)
                    return;
            }
            h.fake->serveChunks({3000, 3000, 3000});
            h.fake->waitForEventLoop();
        }
    });
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return completed >= kRuns; });
    }
    server.join();
    EXPECT_TRUE(allGood);
    EXPECT_EQ(h.dataReady.load(), kRuns);
    EXPECT_FALSE(h.vbm->stop());
}

} // namespace
} // namespace Morvak
