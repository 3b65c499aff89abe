// The demo oscilloscope's measurement thread at the hardware interface: block turns with the
// software trigger, time-outs and force, stream chunks through the double buffer, Tenaxil turns,
// abort emulation, and the hardening of its edges (short buffer arrays, rates below 10 S/s,
// failing turns, a platform that reports no hardware threads).
#include "demo_oscilloscope.h"
#include "eventually.h"
#include "morvak_tp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace Morvak;
using Morvak::Test::makeDemoOscilloscope;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t RISING_EDGE = 0;
constexpr uint32_t RUNT_PULSE_POSITIVE = 10;

// Events of one instrument in arrival order, with their times.
class EventLog {
public:
    void attach(Demo::HardwareOscilloscopeDemo& scope)
    {
        scope.eventSignal().connect([this](Event event, uint32_t) {
            {
                std::lock_guard lock(m_mutex);
                m_events.push_back(event);
                m_times.push_back(Clock::now());
            }
            m_changed.notify_all();
        });
    }
    // Waits until `count` events of this kind arrived; false only when they hang (no test waits
    // for an event that must not come).
    bool waitFor(Event event, std::size_t count = 1, std::chrono::milliseconds limit = Testing::HANG_GUARD)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return countLocked(event) >= count; });
    }
    std::size_t count(Event event)
    {
        std::lock_guard lock(m_mutex);
        return countLocked(event);
    }
    std::vector<Event> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    Clock::time_point lastTime()
    {
        std::lock_guard lock(m_mutex);
        return m_times.empty() ? Clock::time_point {} : m_times.back();
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
        m_times.clear();
    }

private:
    std::size_t countLocked(Event event) const { return std::count(m_events.begin(), m_events.end(), event); }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<Clock::time_point> m_times;
};

class DemoMeasurement : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvak_tp_init();
        scope = makeDemoOscilloscope(13);
        log.attach(*scope);
    }
    void TearDown() override
    {
        scope.reset();
        morvak_tp_fini();
    }

    // Block mode, 8 bits, channel 1 on the 8 V range with a rising-edge trigger at half the
    // range; every other channel off.
    OscilloscopeSettings blockSettings(uint64_t length = 1000, double rate = 1e6) const
    {
        const OscilloscopeCapabilities& caps = scope->capabilities();
        OscilloscopeSettings s;
        s.measureMode = 1;
        s.resolution = 8;
        s.recordLength = length;
        s.sampleRate = rate;
        s.segmentCount = 1;
        s.preSampleRatio = 0.0;
        s.triggerTimeout = 1.0;
        s.triggerInputs.resize(caps.triggerInputs.size());
        for (std::size_t c = 0; c < caps.channels.size(); ++c) {
            OscilloscopeChannelSettings cs;
            cs.coupling = 0;
            const auto& ranges = caps.channels[c].ranges[0];
            cs.rangeIndex = std::find_if(ranges.begin(), ranges.end(), [](double r) { return r >= 8.0; })
                - ranges.begin();
            cs.enabled = c == 0;
            cs.triggerEnabled = c == 0;
            cs.triggerKind = RISING_EDGE;
            cs.levels = {0.5, 0.5};
            cs.hystereses = {0.05, 0.05};
            cs.triggerCondition = 0;
            cs.times = {0.001, 0.002};
            s.channels.push_back(cs);
        }
        return s;
    }

    // A clean sine of 1 V around 0 at `frequency` on channel c.
    void cleanSine(uint16_t c, double frequency)
    {
        Demo::DemoSignalGenerator& source = scope->source(c);
        source.setSignal(Demo::DemoSignalType::SINE);
        source.setAmplitude(1.0);
        source.setOffset(0.0);
        source.setFrequency(frequency);
        source.setPhase(0.0);
        source.setSymmetry(0.5);
        source.setNoiseEnabled(false);
    }

    // A flat level: a "feasible" runt trigger on it never fires.
    void flatLevel(uint16_t c)
    {
        Demo::DemoSignalGenerator& source = scope->source(c);
        source.setSignal(Demo::DemoSignalType::DC);
        source.setOffset(0.0);
        source.setNoiseEnabled(false);
    }

    std::vector<uint8_t> read8(uint16_t channel, uint32_t start, uint32_t count)
    {
        std::vector<uint8_t> data(count, 0);
        std::vector<void*> buffers(scope->channelCount(), nullptr);
        buffers[channel] = data.data();
        EXPECT_EQ(scope->getData(buffers.data(), scope->channelCount(), start, count), count);
        return data;
    }

    EventLog log;
    std::shared_ptr<Demo::HardwareOscilloscopeDemo> scope;
};

TEST_F(DemoMeasurement, RisingEdgeFiresInTheFirstChunkWithValidPreSamples)
{
    cleanSine(0, 10e3);
    OscilloscopeSettings s = blockSettings(1000);
    s.preSampleRatio = 0.5;
    s.presamplesValid = 1;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(log.waitFor(Event::DATA_READY));
    EXPECT_EQ(log.events(), (std::vector<Event> {Event::TRIGGERED, Event::DATA_READY}));
    EXPECT_EQ(scope->getValidPreSampleCount(), 500u);
    EXPECT_TRUE(scope->isChannelTriggered(0));
    EXPECT_FALSE(scope->isChannelTriggered(1));
    EXPECT_FALSE(scope->isTimeoutTriggered());
    EXPECT_FALSE(scope->isForceTriggered());
    EXPECT_EQ(scope->getDataRawType(0), DataRawType::UINT8);
    EXPECT_EQ(scope->getDataRawZero(0), 128u);
    EXPECT_EQ(scope->getDataRawMax(0), 255u);

    // The trigger sample sits at the pre-sample count: the signal rises through the level there.
    const std::vector<uint8_t> data = read8(0, 0, 1000);
    const double range = scope->capabilities().channels[0].ranges[0][s.channels[0].rangeIndex];
    const double codesPerVolt = 128.0 / range;
    EXPECT_NEAR(data[500], 128.0, 3.0 * 2 * M_PI * 10e3 / 1e6 * codesPerVolt + 1.0);
    EXPECT_LT(data[495], data[505]);
    // 1 V amplitude on the range: the record's extremes.
    const auto [lo, hi] = std::minmax_element(data.begin(), data.end());
    EXPECT_NEAR(*hi - 128.0, codesPerVolt, 1.5);
    EXPECT_NEAR(128.0 - *lo, codesPerVolt, 1.5);
}

TEST_F(DemoMeasurement, LevelOutOfReachWithTimeOutCompletesAfterItWithoutTimeOutFlag)
{
    cleanSine(0, 10e3);
    OscilloscopeSettings s = blockSettings(1000);
    s.channels[0].levels = {1.0, 1.0};
    s.triggerTimeout = 0.1;
    const auto began = Clock::now();
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(log.waitFor(Event::DATA_READY));
    EXPECT_GE(log.lastTime() - began, 100ms);
    EXPECT_EQ(log.events(), (std::vector<Event> {Event::TRIGGERED, Event::DATA_READY}));
    EXPECT_FALSE(scope->isTimeoutTriggered());
    EXPECT_FALSE(scope->isChannelTriggered(0));
}

TEST_F(DemoMeasurement, NoTriggerNoTimeOutRecordsAtOnce)
{
    cleanSine(0, 10e3);
    OscilloscopeSettings s = blockSettings(20000);
    s.channels[0].levels = {1.0, 1.0};
    s.triggerTimeout = 0.0;
    s.preSampleRatio = 0.25;
    const auto began = Clock::now();
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(log.waitFor(Event::DATA_READY));
    // The post-trigger part, 15000 samples at 1 MS/s, in whole milliseconds.
    EXPECT_GE(log.lastTime() - began, 14ms);
    EXPECT_EQ(log.events(), (std::vector<Event> {Event::DATA_READY}));
    EXPECT_EQ(scope->getValidPreSampleCount(), 0u);
}

TEST_F(DemoMeasurement, SearchTimeOutSetsTheTimeOutFlag)
{
    flatLevel(0);
    OscilloscopeSettings s = blockSettings(1000, 1e4);
    s.channels[0].triggerKind = RUNT_PULSE_POSITIVE;
    s.triggerTimeout = 0.15;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(log.waitFor(Event::DATA_READY));
    EXPECT_TRUE(scope->isTimeoutTriggered());
    EXPECT_FALSE(scope->isChannelTriggered(0));
}

// Below 10 S/s a tenth of a second holds no whole sample: the search still moves on.
TEST_F(DemoMeasurement, SearchAtNineSamplesPerSecondStillTimesOut)
{
    flatLevel(0);
    OscilloscopeSettings s = blockSettings(1, 9.0);
    s.channels[0].triggerKind = RUNT_PULSE_POSITIVE;
    s.triggerTimeout = 0.2;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(log.waitFor(Event::DATA_READY));
    EXPECT_TRUE(scope->isTimeoutTriggered());
}

TEST_F(DemoMeasurement, ForceEndsASearchAndAForEverWait)
{
    for (const bool search : {true, false}) {
        SCOPED_TRACE(search ? "search" : "no feasible channel");
        log.clear();
        flatLevel(0);
        OscilloscopeSettings s = blockSettings(1000, 1e5);
        s.triggerTimeout = -1.0;
        if (search) {
            s.channels[0].triggerKind = RUNT_PULSE_POSITIVE;
        } else {
            s.channels[0].triggerEnabled = 0;
            s.triggerInputs.at(3).enabled = true; // "Generator new period", as the sweep sets it
        }
        ASSERT_TRUE(scope->start(s, false));
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(log.events(), std::vector<Event> {});
        EXPECT_TRUE(scope->forceTrigger());
        ASSERT_TRUE(log.waitFor(Event::DATA_READY));
        EXPECT_EQ(log.events(), (std::vector<Event> {Event::TRIGGERED, Event::DATA_READY}));
        EXPECT_TRUE(scope->isForceTriggered());
        EXPECT_FALSE(scope->isTimeoutTriggered());
        EXPECT_FALSE(scope->forceTrigger());
    }
}

TEST_F(DemoMeasurement, StopEndsAForEverWaitAndTheNextStartRuns)
{
    OscilloscopeSettings s = blockSettings(1000);
    s.channels[0].triggerEnabled = 0;
    s.triggerInputs.at(3).enabled = true;
    s.triggerTimeout = -1.0;
    ASSERT_TRUE(scope->start(s, false));
    std::this_thread::sleep_for(20ms);
    // Without the stop the wait never ends: a stop that returns at all ended it (only a hang is
    // judged; a loaded machine can stretch a prompt stop to seconds).
    const auto began = Clock::now();
    EXPECT_TRUE(scope->stop());
    EXPECT_LT(Clock::now() - began, Testing::HANG_GUARD);
    EXPECT_FALSE(scope->stop());
    EXPECT_FALSE(scope->forceTrigger());
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log.events(), std::vector<Event> {});

    cleanSine(0, 10e3);
    ASSERT_TRUE(scope->start(blockSettings(1000), false));
    EXPECT_TRUE(log.waitFor(Event::DATA_READY));
}

// A stop that comes before the thread took the request up withdraws it: nothing is left
// running that a later start would have to wait for.
TEST_F(DemoMeasurement, StopRightAfterStartWithdrawsTheRequest)
{
    OscilloscopeSettings s = blockSettings(1000);
    s.channels[0].triggerEnabled = 0;
    s.triggerInputs.at(3).enabled = true;
    s.triggerTimeout = -1.0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(scope->start(s, false));
        EXPECT_TRUE(scope->stop());
    }
    // A request left running waits for ever, so the start would never return: one that returns
    // at all found nothing left running (only a hang is judged).
    const auto began = Clock::now();
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_LT(Clock::now() - began, Testing::HANG_GUARD);
    EXPECT_TRUE(scope->stop());
    EXPECT_EQ(log.count(Event::DATA_READY), 0u);
}

TEST_F(DemoMeasurement, AbortEmulationAbortsTheFourthTurn)
{
    const uint8_t on = 1;
    ASSERT_EQ(scope->io(Demo::DemoIo::ABORT_EMULATION, &on, 1, nullptr, nullptr), IoResult::DONE);
    cleanSine(0, 10e3);
    for (int turn = 1; turn <= 5; ++turn) {
        SCOPED_TRACE(turn);
        log.clear();
        ASSERT_TRUE(scope->start(blockSettings(1000), false));
        if (turn == 4) {
            ASSERT_TRUE(log.waitFor(Event::MEASUREMENT_ABORTED));
            std::this_thread::sleep_for(10ms);
            EXPECT_EQ(log.events(), std::vector<Event> {Event::MEASUREMENT_ABORTED});
        } else {
            ASSERT_TRUE(log.waitFor(Event::DATA_READY));
            EXPECT_EQ(log.events(), (std::vector<Event> {Event::TRIGGERED, Event::DATA_READY}));
        }
    }
    EXPECT_EQ(scope->measurementCount(), 5);
}

// A combination stopping its members waits for one data-ready notice per stop that returned
// false, so the first stop after a start answers false exactly when the measurement's notice
// came: true for one that ended aborted (the emulated abort of the fourth turn, a turn the thread
// refuses), false after data ready, and a second stop with no start between answers false.
TEST_F(DemoMeasurement, StopAnswersFalseExactlyWhenTheDataReadyNoticeCame)
{
    const uint8_t on = 1;
    ASSERT_EQ(scope->io(Demo::DemoIo::ABORT_EMULATION, &on, 1, nullptr, nullptr), IoResult::DONE);
    cleanSine(0, 10e3);
    for (int turn = 1; turn <= 4; ++turn) {
        SCOPED_TRACE(turn);
        log.clear();
        ASSERT_TRUE(scope->start(blockSettings(1000), false));
        const bool aborted = turn == 4;
        ASSERT_TRUE(log.waitFor(aborted ? Event::MEASUREMENT_ABORTED : Event::DATA_READY));
        EXPECT_EQ(scope->stop().succeeded, aborted);
        EXPECT_FALSE(scope->stop());
    }
    OscilloscopeSettings bad = blockSettings(100);
    bad.measureMode = 5; // no such mode: the thread refuses the turn
    log.clear();
    ASSERT_TRUE(scope->start(bad, false));
    ASSERT_TRUE(log.waitFor(Event::MEASUREMENT_ABORTED));
    EXPECT_TRUE(scope->stop());
    EXPECT_FALSE(scope->stop());
}

TEST_F(DemoMeasurement, StreamKeepsTwoChunksAheadOfAReaderThatDoesNotRead)
{
    OscilloscopeSettings s = blockSettings(200, 1e5);
    s.measureMode = 0;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(log.waitFor(Event::DATA_READY, 2));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(scope->producedChunks(), 2u);
    EXPECT_EQ(log.count(Event::DATA_READY), 2u);
    read8(0, 0, 200);
    scope->releaseRecord();
    ASSERT_TRUE(log.waitFor(Event::DATA_READY, 3));
    EXPECT_TRUE(scope->stop());
}

// Consecutive chunks continue the signal without a seam, also when a chunk is read in pieces;
// a chunk reads the same as often as asked until it is released.
TEST_F(DemoMeasurement, StreamChunksJoinWithoutSeamWhenReadInPieces)
{
    cleanSine(0, 1e3);
    OscilloscopeSettings s = blockSettings(500, 1e5);
    s.measureMode = 0;
    ASSERT_TRUE(scope->start(s, false));
    std::vector<uint8_t> all;
    for (std::size_t chunk = 0; chunk < 6; ++chunk) {
        ASSERT_TRUE(log.waitFor(Event::DATA_READY, chunk + 1));
        for (uint32_t start : {0u, 100u, 350u}) {
            const uint32_t count = start == 0 ? 100 : start == 100 ? 250 : 150;
            const auto piece = read8(0, start, count);
            all.insert(all.end(), piece.begin(), piece.end());
        }
        // The chunk reads the same until it is released.
        EXPECT_EQ(read8(0, 100, 250), std::vector<uint8_t>(all.end() - 400, all.end() - 150));
        scope->releaseRecord();
    }
    EXPECT_TRUE(scope->stop());
    // 100 samples per period, 1 V on the 8 V range: neighbours differ by at most ~1 code.
    int worst = 0;
    for (std::size_t i = 1; i < all.size(); ++i)
        worst = std::max(worst, std::abs(int(all[i]) - int(all[i - 1])));
    EXPECT_LE(worst, 2);
    EXPECT_EQ(all.size(), 3000u);
}

TEST_F(DemoMeasurement, GetDataWritesOnlyThroughTheCallersEntries)
{
    EventLog log4;                          // outlives the instrument that reports to it
    auto scope4 = makeDemoOscilloscope(15); // four channels
    log4.attach(*scope4);
    OscilloscopeSettings s;
    {
        std::swap(scope, scope4);
        s = blockSettings(100);
        std::swap(scope, scope4);
    }
    for (auto& cs : s.channels)
        cs.enabled = 1;
    s.triggerTimeout = 0.0;
    ASSERT_TRUE(scope4->start(s, false));
    ASSERT_TRUE(log4.waitFor(Event::DATA_READY));
    // The array holds four entries, but the caller names only the first: the other three
    // point at memory that must stay untouched.
    std::vector<uint8_t> mine(100, 0xAA);
    std::vector<std::vector<uint8_t>> guards(3, std::vector<uint8_t>(100, 0x5C));
    void* buffers[4] = {mine.data(), guards[0].data(), guards[1].data(), guards[2].data()};
    EXPECT_EQ(scope4->getData(buffers, 1, 0, 100), 100u);
    EXPECT_NE(std::count(mine.begin(), mine.end(), 0xAA), 100);
    for (const auto& guard : guards)
        EXPECT_EQ(std::count(guard.begin(), guard.end(), 0x5C), 100);
    // Past the record: clipped, and nothing beyond it.
    EXPECT_EQ(scope4->getData(buffers, 1, 90, 50), 10u);
    EXPECT_EQ(scope4->getData(buffers, 1, 100, 5), 0u);
    EXPECT_EQ(scope4->getData(nullptr, 4, 0, 5), 0u);
}

TEST_F(DemoMeasurement, FailingTurnEndsItsMeasurementOnly)
{
    OscilloscopeSettings bad = blockSettings(100);
    bad.measureMode = 5; // no such mode: the thread refuses the turn
    ASSERT_TRUE(scope->start(bad, false));
    ASSERT_TRUE(log.waitFor(Event::MEASUREMENT_ABORTED));
    EXPECT_EQ(log.count(Event::DATA_READY), 0u);
    cleanSine(0, 10e3);
    ASSERT_TRUE(scope->start(blockSettings(1000), false));
    EXPECT_TRUE(log.waitFor(Event::DATA_READY));
}

TEST_F(DemoMeasurement, StartRefusesWhatItCannotMeasureBeforeArming)
{
    OscilloscopeSettings s = blockSettings(100);
    s.resolution = 24;
    EXPECT_THROW(scope->start(s, false), std::runtime_error);
    s = blockSettings(100);
    s.channels[1].rangeIndex = 99;
    EXPECT_THROW(scope->start(s, false), std::out_of_range);
    EXPECT_FALSE(scope->stop());
    EXPECT_TRUE(scope->start(s, true)); // settings only
    EXPECT_FALSE(scope->stop());
}

TEST_F(DemoMeasurement, TenaxilTurnJudgesEachEnabledChannel)
{
    OscilloscopeSettings s = blockSettings(100);
    s.tenaxil = 1;
    s.channels[1].enabled = 1;
    scope->source(1).setSignal(Demo::DemoSignalType::NONE);
    auto fourChannels = makeDemoOscilloscope(15);
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(log.waitFor(Event::DATA_READY));
    EXPECT_EQ(*scope->getTenaxilData(), (std::vector<uint8_t> {2, 1}));
    EXPECT_EQ(log.events(), std::vector<Event> {Event::DATA_READY});
}

TEST(DemoMeasurementOhm, OhmChannelDeliversFloatVolts)
{
    EventLog log;
    auto scope = makeDemoOscilloscope(24);
    log.attach(*scope);
    const OscilloscopeCapabilities& caps = scope->capabilities();
    ASSERT_FALSE(caps.channels[0].ranges[4].empty());
    OscilloscopeSettings s;
    s.measureMode = 1;
    s.resolution = caps.resolutions.front();
    s.recordLength = 100;
    s.sampleRate = 1e6;
    s.segmentCount = 1;
    s.triggerTimeout = 0.0;
    s.channels.resize(caps.channels.size());
    for (auto& cs : s.channels)
        cs.coupling = 0;
    s.channels[0].coupling = 4;
    s.channels[0].enabled = 1;
    s.channels[0].rangeIndex = caps.channels[0].ranges[4].size() - 1;
    scope->source(0).setSignal(Demo::DemoSignalType::DC);
    scope->source(0).setOffset(0.5);
    scope->source(0).setNoiseEnabled(false);
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(log.waitFor(Event::DATA_READY));
    EXPECT_EQ(scope->getDataRawType(0), DataRawType::FLOAT32);
    EXPECT_EQ(scope->getDataRawMin(0), 0u);
    EXPECT_EQ(scope->getDataRawZero(0), 0u);
    EXPECT_EQ(scope->getDataRawMax(0), 0u);
    std::vector<float> volts(100, -1.0f);
    void* buffers[4] = {volts.data(), nullptr, nullptr, nullptr};
    ASSERT_EQ(scope->getData(buffers, 4, 0, 100), 100u);
    for (float v : volts)
        EXPECT_NEAR(v, 0.5f, 1e-6f);
}

// A platform that reports no hardware threads still fills every channel (one group).
TEST_F(DemoMeasurement, NoReportedHardwareThreadsCountsAsOne)
{
    EventLog log4;
    auto scope4 = makeDemoOscilloscope(15);
    log4.attach(*scope4);
    OscilloscopeSettings s;
    std::swap(scope, scope4);
    s = blockSettings(300);
    for (uint16_t c = 0; c < 4; ++c)
        cleanSine(c, 10e3);
    std::swap(scope, scope4);
    for (auto& cs : s.channels)
        cs.enabled = 1;
    for (const unsigned threads : {0u, 1u, 3u}) {
        SCOPED_TRACE(threads);
        Demo::HardwareOscilloscopeDemo::setHardwareThreadReporterForTesting(
            threads == 0 ? +[]() -> unsigned { return 0; }
                         : threads == 1
            ? +[]() -> unsigned { return 1; }
            : +[]() -> unsigned { return 3; });
        const std::size_t before = log4.count(Event::DATA_READY);
        ASSERT_TRUE(scope4->start(s, false));
        ASSERT_TRUE(log4.waitFor(Event::DATA_READY, before + 1));
        std::vector<std::vector<uint8_t>> data(4, std::vector<uint8_t>(300, 0));
        void* buffers[4] = {data[0].data(), data[1].data(), data[2].data(), data[3].data()};
        ASSERT_EQ(scope4->getData(buffers, 4, 0, 300), 300u);
        // Every channel shows the same sine (all sources start at the same fraction of their period).
        for (uint16_t c = 0; c < 4; ++c) {
            const auto [lo, hi] = std::minmax_element(data[c].begin(), data[c].end());
            EXPECT_GT(*hi - *lo, 20) << c;
            EXPECT_EQ(data[c], data[0]) << c;
        }
    }
    Demo::HardwareOscilloscopeDemo::setHardwareThreadReporterForTesting(nullptr);
}

// Several instruments measure at once, each driven from its own thread.
TEST(DemoMeasurementThreads, SeveralInstrumentsMeasureAtOnce)
{
    morvak_tp_init();
    constexpr int INSTRUMENTS = 4;
    constexpr int TURNS = 5;
    std::vector<std::thread> threads;
    std::vector<int> completed(INSTRUMENTS, 0);
    for (int i = 0; i < INSTRUMENTS; ++i) {
        threads.emplace_back([i, &completed] {
            EventLog log;
            auto scope = makeDemoOscilloscope(i % 2 == 0 ? 13 : 22);
            log.attach(*scope);
            OscilloscopeSettings s;
            s.measureMode = 1;
            s.resolution = 8;
            s.recordLength = 2000;
            s.sampleRate = 1e6;
            s.segmentCount = 1;
            s.preSampleRatio = 0.5;
            s.triggerTimeout = 0.5;
            s.channels.resize(scope->channelCount());
            for (auto& cs : s.channels) {
                cs.coupling = 0;
                cs.enabled = 1;
                const auto& ranges = scope->capabilities().channels[0].ranges[0];
                cs.rangeIndex = std::find_if(ranges.begin(), ranges.end(), [](double r) { return r >= 4.0; })
                    - ranges.begin();
                cs.triggerKind = RISING_EDGE;
                cs.levels = {0.5, 0.5};
                cs.hystereses = {0.05, 0.05};
            }
            s.channels[0].triggerEnabled = 1;
            for (int turn = 0; turn < TURNS; ++turn) {
                if (!scope->start(s, false))
                    return;
                if (!log.waitFor(Event::DATA_READY, turn + 1))
                    return;
                std::vector<uint8_t> a(2000), b(2000);
                void* buffers[2] = {a.data(), b.data()};
                if (scope->getData(buffers, 2, 0, 2000) != 2000)
                    return;
                ++completed[i];
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < INSTRUMENTS; ++i)
        EXPECT_EQ(completed[i], TURNS) << i;
    morvak_tp_fini();
}

// Destroying an instrument in the middle of any wait of a turn ends its thread.
TEST(DemoMeasurementLifetime, DestroyedWhileMeasuring)
{
    // The finite time-out lasts beyond the hang guard: a destruction that returns before the guard
    // ended the thread's wait, however long a loaded machine took over it.
    const double guard = std::chrono::duration<double>(Testing::HANG_GUARD).count();
    for (const double timeout : {-1.0, 2 * guard}) {
        auto scope = makeDemoOscilloscope(13);
        OscilloscopeSettings s;
        s.measureMode = 1;
        s.resolution = 8;
        s.recordLength = 1000;
        s.sampleRate = 1e4;
        s.segmentCount = 1;
        s.triggerTimeout = timeout;
        s.channels.resize(2);
        for (auto& cs : s.channels)
            cs.coupling = 0;
        s.channels[0].enabled = 1;
        s.channels[0].triggerEnabled = 1;
        s.channels[0].triggerKind = RUNT_PULSE_POSITIVE;
        scope->source(0).setSignal(Demo::DemoSignalType::DC);
        scope->source(0).setNoiseEnabled(false);
        ASSERT_TRUE(scope->start(s, false));
        std::this_thread::sleep_for(20ms);
        const auto began = Clock::now();
        scope.reset();
        EXPECT_LT(Clock::now() - began, Testing::HANG_GUARD);
    }
}

} // namespace
