// The QJ6 oscilloscope's measurements as the simulated board makes them: stream blocks of one
// and two channels, the trigger sample at the level for each kind and clock path, the status of
// time-out, forced and trigger-input triggers, the fixture's raw-code columns and the input
// DACs, the offset DAC writer, and block reads: segments in order and read as often as asked,
// the read-ahead, each channel's own memory, and the last samples of an input-triggered record.
#include "qj6_sim_fixture.h"

#include "decoders.h"
#include "fixtures/qj6.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace Morvak::QJ6;

namespace {

// Both inputs at `rangeIndex`, 2000 samples, and records for the six trigger inputs.
OscilloscopeSettings settingsOf(double rate, uint8_t bits, uint8_t enabled, uint32_t rangeIndex = 3)
{
    OscilloscopeSettings s = blockSettings(2, rate, bits, enabled);
    s.recordLength = 2000;
    for (auto& channel : s.channels)
        channel.rangeIndex = rangeIndex;
    s.triggerInputs.resize(6);
    return s;
}

UsbSim::InputSignal dc(double volts)
{
    UsbSim::InputSignal s;
    s.waveform = UsbSim::Waveform::Dc;
    s.offset = volts;
    return s;
}

UsbSim::InputSignal sine(double frequency, double amplitude)
{
    UsbSim::InputSignal s;
    s.frequency = frequency;
    s.amplitude = amplitude;
    return s;
}

} // namespace

class QJ6Acquisition : public QJ6Sim {
protected:
    void TearDown() override
    {
        board.reset();
        QJ6Sim::TearDown();
    }
    // Opens a board whose inputs carry the two signals; prepare runs before the EEPROM is read.
    void openWith(const UsbSim::InputSignal& ch1, const UsbSim::InputSignal& ch2,
                  const std::function<void(UsbSim::Qj6Board&)>& prepare = {})
    {
        if (scope) {
            Morvak::Testing::releaseHardware(scope);
            Morvak::joinHandOffs();
        }
        UsbSim::BoardOptions options;
        options.serial = 60007;
        inputs = options.inputs;
        inputs->set(1, ch1);
        inputs->set(2, ch2);
        board = std::make_shared<UsbSim::Qj6Board>(options, 27);
        if (prepare)
            prepare(*board);
        ASSERT_NE(open(board), nullptr);
    }
    uint8_t packetFlags()
    {
        uint8_t flags = 0;
        withBoard([&](UsbSim::Fx2Firmware&) { flags = board->lastPacket.at(1); });
        return flags;
    }
    // Waits until the instrument raised data ready count times.
    bool waitForDataReady(QJ6Events& events, size_t count)
    {
        std::unique_lock hold(events.mutex);
        return events.changed.wait_for(hold, std::chrono::seconds(5), [&] {
            return size_t(std::count(events.events.begin(), events.events.end(), Event::DATA_READY)) >= count;
        });
    }
    // The samples of both channels as volts by the driver's raw limits (an empty vector for a
    // channel that is off); empty when the read failed.
    std::array<std::vector<double>, 2> read(const OscilloscopeSettings& s, uint32_t count)
    {
        std::array<std::vector<double>, 2> volts;
        const bool eight = scope->getDataRawType(0) == DataRawType::UINT8;
        std::array<std::vector<uint16_t>, 2> words;
        std::array<std::vector<uint8_t>, 2> bytes;
        void* buffers[2] = {};
        for (uint16_t c = 0; c < 2; ++c) {
            if (!s.channels[c].enabled)
                continue;
            words[c].resize(count);
            bytes[c].resize(count);
            buffers[c] = eight ? static_cast<void*>(bytes[c].data()) : static_cast<void*>(words[c].data());
        }
        if (scope->getData(buffers, 2, 0, count) != count)
            return {};
        for (uint16_t c = 0; c < 2; ++c) {
            if (!buffers[c])
                continue;
            const double zero = double(scope->getDataRawZero(c));
            const double top = double(scope->getDataRawMax(c)) + 1.0;
            const double range = scope->capabilities().channels[c].ranges[0][s.channels[c].rangeIndex];
            for (uint32_t i = 0; i < count; ++i)
                volts[c].push_back(((eight ? bytes[c][i] : words[c][i]) - zero) / (top - zero) * range);
        }
        return volts;
    }
    // One code of the channel's range at the resolution in use, in volts.
    double codeVolts(const OscilloscopeSettings& s, uint16_t c)
    {
        const double range = scope->capabilities().channels[c].ranges[0][s.channels[c].rangeIndex];
        return range / double(scope->getDataRawMax(c) + 1 - scope->getDataRawZero(c));
    }

    std::shared_ptr<UsbSim::Qj6Board> board;
    std::shared_ptr<UsbSim::InputSignals> inputs; // read by the board at each start
};

TEST_F(QJ6Acquisition, StreamBlocksCarryTheEnabledChannelsInterleaved)
{
    struct Row {
        const char* name;
        uint8_t enabled;
        uint8_t bits;
    };
    const Row rows[] = {
        {"channel 1, 12 bits", 1, 12},
        {"channel 2, 12 bits", 2, 12},
        {"both channels, 12 bits", 3, 12},
        {"both channels, 8 bits", 3, 8},
    };
    openWith(dc(0.5), dc(-1.25));
    // The board's data-ready notice and the stream's full block travel apart, as on the
    // hardware, and the driver waits for the block in real milliseconds: the fixture's sleeper
    // that only counts would make that wait vanish and fail the read on a busy machine.
    Morvak::setUsbSleeper({});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QJ6Events events(*scope);
        auto s = settingsOf(1e6, row.bits, row.enabled);
        s.measureMode = MeasureMode::STREAM;
        s.recordLength = 1000;
        ASSERT_TRUE(scope->start(s, false));
        EXPECT_EQ(packetFlags() & 1, 1);
        // Every block the stream fills is a data-ready event.
        ASSERT_TRUE(waitForDataReady(events, 2));
        const auto volts = read(s, 1000);
        ASSERT_FALSE(volts[0].empty() && volts[1].empty());
        const double expected[2] = {0.5, -1.25};
        for (uint16_t c = 0; c < 2; ++c) {
            ASSERT_EQ(volts[c].size(), (row.enabled >> c) & 1 ? 1000u : 0u);
            for (double v : volts[c])
                ASSERT_NEAR(v, expected[c], 1.01 * codeVolts(s, c)) << "channel " << c;
        }
        EXPECT_TRUE(scope->stop());
        int blocks = 0;
        withBoard([&](UsbSim::Fx2Firmware&) { blocks = board->streamBlocks; });
        EXPECT_GE(blocks, 2);
    }
}

TEST_F(QJ6Acquisition, AStartRefusedAfterTheStreamStartedStopsTheStream)
{
    openWith(dc(0.5), dc(0.5));
    withBoard([&](UsbSim::Fx2Firmware&) { board->configureStatus = 1; });
    auto s = settingsOf(1e6, 12, 3);
    s.measureMode = MeasureMode::STREAM;
    s.recordLength = 1000;
    EXPECT_FALSE(scope->start(s, false));
    // No stream is left running: stopping one finds none.
    EXPECT_EQ(device->streamStop(), MORVAK_USB_STATUS_WRONG_STATE);
    withBoard([&](UsbSim::Fx2Firmware&) { board->configureStatus = 0; });
    EXPECT_TRUE(scope->start(s, false));
    EXPECT_EQ(device->streamStop(), MORVAK_USB_SUCCESS);
}

TEST_F(QJ6Acquisition, TheTriggerSampleLiesAtTheLevelOnEveryClockPath)
{
    // Levels are fractions of the range span: on the 2 V range 0.625 is +0.5 V, 0.375 -0.5 V.
    struct Row {
        const char* name;
        double rate;
        uint8_t bits;
        uint8_t enabled;
        uint16_t channel;
        uint32_t kind;
        std::array<double, 2> levels;
        int32_t clockMode;
    };
    const Row rows[] = {
        {"rising, clock mode 3", 1e6, 12, 1, 0, 0, {0.625, 0.0}, 3},
        {"falling, clock mode 3", 1e6, 12, 1, 0, 1, {0.375, 0.0}, 3},
        {"any edge, clock mode 3", 1e6, 14, 1, 0, 4, {0.625, 0.0}, 3},
        {"rising, clock mode 1, both channels", 2e8, 12, 3, 0, 0, {0.625, 0.0}, 1},
        {"rising on channel 2, clock mode 1", 2e8, 12, 3, 1, 0, {0.6, 0.0}, 1},
        {"falling, clock mode 0", 4e8, 8, 1, 0, 1, {0.375, 0.0}, 0},
        {"entering a window, clock mode 1", 1.5e8, 12, 1, 0, 5, {0.6, 0.7}, 1},
    };
    openWith(sine(1000, 1.0), sine(1000, 0.6));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 400 samples a period; channel 2 a smaller sine.
        inputs->set(1, sine(row.rate / 400, 1.0));
        inputs->set(2, sine(row.rate / 400, 0.6));
        QJ6Events events(*scope);
        auto s = settingsOf(row.rate, row.bits, row.enabled);
        s.preSampleRatio = 0.5;
        s.triggerTimeout = 1.0;
        auto& ch = s.channels[row.channel];
        ch.triggerEnabled = 1;
        ch.triggerKind = row.kind;
        ch.triggerCondition = 0;
        ch.levels = row.levels;
        ch.hystereses = {0.01, 0.01};
        ASSERT_TRUE(scope->start(s, false));
        EXPECT_EQ(scope->clockMode(), row.clockMode);
        ASSERT_TRUE(waitForDataReady(events, 1));
        EXPECT_TRUE(scope->isChannelTriggered(row.channel));
        EXPECT_FALSE(scope->isChannelTriggered(1 - row.channel));
        EXPECT_FALSE(scope->isTimeoutTriggered());
        EXPECT_FALSE(scope->isForceTriggered());
        const auto volts = read(s, 2000);
        ASSERT_FALSE(volts[row.channel].empty());
        const auto& v = volts[row.channel];
        const double code = codeVolts(s, row.channel);
        const double lo
            = (std::min(row.levels[0], row.kind == 5 ? row.levels[1] : row.levels[0]) * 2 - 1) * 2;
        const double hi = (std::max(row.levels[0], row.levels[1]) * 2 - 1) * 2;
        // The trigger sample is the first at or past the level; the one before it is not. At 8
        // bits the sine moves about one code a sample here, so the two can share a code.
        const double before = v[999], at = v[1000];
        switch (row.kind) {
        case 0:
            EXPECT_LT(before, lo + code);
            EXPECT_GE(at, lo - code);
            EXPECT_GE(at, before);
            break;
        case 1:
            EXPECT_GT(before, lo - code);
            EXPECT_LE(at, lo + code);
            EXPECT_LE(at, before);
            break;
        case 4:
            EXPECT_NEAR(at, lo, std::fabs(at - before) + code);
            break;
        case 5:
            EXPECT_TRUE(before < lo + code || before > hi - code) << before;
            EXPECT_GE(at, lo - code);
            EXPECT_LE(at, hi + code);
            break;
        default:
            FAIL();
        }
    }
}

TEST_F(QJ6Acquisition, TimeOutForcedAndTriggerInputTriggersAreReportedAsSuch)
{
    struct Row {
        const char* name;
        double timeout;
        int input; // the trigger input that fires 2 ms after the start; -1 none
        bool force;
        bool timedOut, forced;
        uint32_t inputId;
    };
    const Row rows[] = {
        {"time-out", 1e-3, -1, false, true, false, 0},
        {"forced", -1.0, -1, true, false, true, 0},
        {"EXT 2", 1.0, 1, false, false, false, 0x300200},
        {"generator new period", 1.0, 5, false, false, false, 0x200002},
    };
    openWith(sine(1000, 1.0), sine(1000, 1.0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QJ6Events events(*scope);
        withBoard([&](UsbSim::Fx2Firmware&) {
            board->firingInput = row.input;
            board->firingDelaySeconds = 2e-3;
        });
        auto s = settingsOf(1e6, 12, 1);
        s.triggerTimeout = row.timeout;
        // A level the 1 V sine never reaches on the 2 V range.
        s.channels[0].triggerEnabled = 1;
        s.channels[0].triggerKind = 0;
        s.channels[0].triggerCondition = 0;
        s.channels[0].levels = {0.95, 0.0};
        if (row.input >= 0) {
            s.triggerInputs[size_t(row.input)].enabled = true;
            s.triggerInputs[size_t(row.input)].kind = 0;
        }
        ASSERT_TRUE(scope->start(s, false));
        if (row.force) {
            // Nothing comes by itself: the board waits for the forced trigger.
            {
                std::lock_guard hold(events.mutex);
                EXPECT_TRUE(events.events.empty());
            }
            EXPECT_TRUE(scope->forceTrigger());
        }
        ASSERT_TRUE(waitForDataReady(events, 1));
        EXPECT_EQ(scope->isTimeoutTriggered(), row.timedOut);
        EXPECT_EQ(scope->isForceTriggered(), row.forced);
        EXPECT_FALSE(scope->isChannelTriggered(0));
        for (const auto& input : scope->capabilities().triggerInputs)
            EXPECT_EQ(scope->isTriggerInputTriggered(input.id), input.id == row.inputId) << input.name;
        const auto volts = read(s, 2000);
        EXPECT_EQ(volts[0].size(), 2000u);
    }
}

// A start writes its trigger inputs (register 68: the enabled ones, 69: those of kind 0): inputs
// 2 (kind 0) and 5 (kind 1) are bits 0x02 and 0x40.
TEST_F(QJ6Acquisition, AStartWritesItsTriggerInputRegisters)
{
    openWith(dc(0.0), dc(0.0));
    withBoard([&](UsbSim::Fx2Firmware&) {
        board->registers().writeMap[68] = 0x55;
        board->registers().writeMap[69] = 0x55;
    });
    auto s = settingsOf(1e6, 12, 1);
    s.triggerInputs[1].enabled = true;
    s.triggerInputs[1].kind = 0;
    s.triggerInputs[4].enabled = true;
    s.triggerInputs[4].kind = 1;
    ASSERT_TRUE(scope->start(s, false));
    withBoard([&](UsbSim::Fx2Firmware&) {
        EXPECT_EQ(board->registers().writeMap[68], 0x42);
        EXPECT_EQ(board->registers().writeMap[69], 0x02);
    });
    EXPECT_TRUE(scope->stop());
}

TEST_F(QJ6Acquisition, RawCodeColumnsAndInputDacsGiveTheInputBack)
{
    struct Row {
        const char* name;
        double rate;
        uint8_t bits;
        uint32_t rangeIndex;
        size_t column;   // the raw-code column narrowed, 3 none
        uint16_t top;    // its maximum code
        int drift;       // input DAC codes by which the unit drifted after its calibration
        double input;    // volts
        double expected; // volts read
    };
    const Row rows[] = {
        {"12 bits on the 100 MHz path take the 14-bit column", 1e6, 12, 3, 1, 15000, 0, 1.0, 1.0},
        {"12 bits on the 200 MHz path take the 12-bit column", 2e8, 12, 3, 0, 3800, 0, -1.5, -1.5},
        {"14 bits", 1e6, 14, 3, 1, 15000, 0, -0.75, -0.75},
        {"16 bits", 1e6, 16, 3, 2, 60000, 0, 0.7, 0.7},
        {"8 bits", 4e8, 8, 3, 3, 0, 0, 1.2, 1.2},
        {"the 4 V range", 1e6, 12, 4, 3, 0, 0, 3.0, 3.0},
        {"0 V on the 0.4 V range", 1e6, 12, 1, 3, 0, 0, 0.0, 0.0},
        // The DAC value the driver writes is off by one code: a 128th of the range.
        {"a drifted input DAC", 1e6, 12, 3, 3, 0, 1, 0.5, 0.5 - 2.0 / 128},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        openWith(dc(row.input), dc(0.0), [&](UsbSim::Qj6Board& b) {
            if (row.column < 3)
                b.calibration.dataMax[row.column] = row.top;
        });
        if (row.drift != 0)
            withBoard([&](UsbSim::Fx2Firmware&) {
                for (auto& mode : board->calibration.channels[0].offsetDac)
                    mode[row.rangeIndex] = static_cast<int16_t>(mode[row.rangeIndex] + 16 * row.drift);
            });
        QJ6Events events(*scope);
        const auto s = settingsOf(row.rate, row.bits, 1, row.rangeIndex);
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(waitForDataReady(events, 1));
        const auto volts = read(s, 2000);
        ASSERT_EQ(volts[0].size(), 2000u);
        const double mean = std::accumulate(volts[0].begin(), volts[0].end(), 0.0) / 2000.0;
        EXPECT_NEAR(mean, row.expected, 1.01 * codeVolts(s, 0));
    }
}

TEST_F(QJ6Acquisition, TheOffsetDacFollowsTheCalibratedSpans)
{
    // The fixture's spans: codes 100 .. 60000 for 0.01 V.
    openWith(dc(0.0), dc(0.0));
    const double step = double(0.01f) / 59900;
    struct Row {
        uint16_t channel;
        double volts;
        uint16_t code;
    };
    const Row rows[] = {
        {0, 0.0, 100},  {0, 0.005, 30050},      {1, 0.0025, 15075},   {0, 1.0, 60000},
        {0, -1.0, 100}, {0, std::nan(""), 100}, {1, INFINITY, 60000}, {1, 29950.4 * step, 30050},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.channel) + " at " + std::to_string(row.volts));
        const double set = scope->setChannelOffset(row.channel, row.volts);
        EXPECT_NEAR(set, (row.code - 100) * step, 1e-12);
        withBoard([&](UsbSim::Fx2Firmware&) {
            const auto& r = board->devices[0x0F]->registers();
            const uint8_t reg = row.channel == 0 ? 0x31 : 0x38;
            EXPECT_EQ(r[reg] << 8 | r[reg + 1], row.code);
        });
    }
    EXPECT_THROW(scope->setChannelOffset(2, 0.0), std::out_of_range);
}

namespace {

UsbSim::InputSignal noise(double amplitude)
{
    UsbSim::InputSignal s;
    s.waveform = UsbSim::Waveform::Noise;
    s.amplitude = amplitude;
    return s;
}

// The raw codes of the wanted channels (bit c of wanted), 8-bit codes widened; empty when the
// read delivered less than asked.
std::array<std::vector<uint16_t>, 2> rawCodes(AbstractHardwareOscilloscope& scope, uint8_t wanted,
                                              uint32_t start, uint32_t count)
{
    const bool eight = scope.getDataRawType(0) == DataRawType::UINT8;
    std::array<std::vector<uint16_t>, 2> words;
    std::array<std::vector<uint8_t>, 2> bytes;
    void* buffers[2] = {};
    for (uint16_t c = 0; c < 2; ++c) {
        if (!((wanted >> c) & 1))
            continue;
        words[c].resize(count);
        bytes[c].resize(count);
        buffers[c] = eight ? static_cast<void*>(bytes[c].data()) : static_cast<void*>(words[c].data());
    }
    if (scope.getData(buffers, 2, start, count) != count)
        return {};
    if (eight)
        for (uint16_t c = 0; c < 2; ++c)
            words[c].assign(bytes[c].begin(), bytes[c].end());
    return words;
}

// Whether codes are a run of the ring's words (shifted right by shift), wrapping at its end.
bool isRunOf(const std::vector<uint16_t>& ring, const std::vector<uint16_t>& codes, unsigned shift)
{
    if (ring.empty() || codes.empty() || codes.size() > ring.size())
        return false;
    for (std::size_t o = 0; o < ring.size(); ++o) {
        std::size_t i = 0;
        while (i < codes.size() && (ring[(o + i) % ring.size()] >> shift) == codes[i])
            ++i;
        if (i == codes.size())
            return true;
    }
    return false;
}

} // namespace

// Each segment is read from its own part of the memory, in the order recorded, and any range of
// it as often as asked until it is released.
TEST_F(QJ6Acquisition, SegmentsComeInTheirOrderAndReadTheSameUntilReleased)
{
    openWith(noise(0.8), noise(0.8));
    QJ6Events events(*scope);
    auto s = settingsOf(1e6, 12, 3);
    s.segmentCount = 3;
    s.recordLength = 2100;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(waitForDataReady(events, 1));
    ASSERT_EQ(scope->getCompletedSegmentCount(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto whole = rawCodes(*scope, 3, 0, 2100);
        ASSERT_EQ(whole[0].size(), 2100u);
        EXPECT_EQ(rawCodes(*scope, 3, 0, 2100), whole);
        // Pieces, one channel alone among them, give the same samples.
        const auto head = rawCodes(*scope, 3, 0, 1049);
        const auto tail = rawCodes(*scope, 2, 1049, 1051);
        ASSERT_EQ(tail[1].size(), 1051u);
        EXPECT_TRUE(std::equal(head[0].begin(), head[0].end(), whole[0].begin()));
        EXPECT_TRUE(std::equal(head[1].begin(), head[1].end(), whole[1].begin()));
        EXPECT_TRUE(std::equal(tail[1].begin(), tail[1].end(), whole[1].begin() + 1049));
        withBoard([&](UsbSim::Fx2Firmware&) {
            for (uint16_t c = 0; c < 2; ++c) {
                EXPECT_TRUE(isRunOf(board->segmentWords(c, k), whole[c], 4)) << c;
                EXPECT_FALSE(isRunOf(board->segmentWords(c, (k + 1) % 3), whole[c], 4)) << c;
            }
        });
        EXPECT_EQ(scope->getCompletedSegmentCount(), 3u - k);
        scope->releaseRecord();
    }
    EXPECT_EQ(scope->getCompletedSegmentCount(), 0u);
    EXPECT_TRUE(rawCodes(*scope, 3, 0, 2100)[0].empty());
}

// The memory of the waiting segments is read ahead: all of them while they make at most two
// mebisamples, else about one mebisample (at least two segments) at a time, one segment at a
// time when a segment's memory exceeds 0xFFFFF samples.
TEST_F(QJ6Acquisition, TheReadAheadTakesTheWaitingSegmentsInSteps)
{
    struct Row {
        const char* name;
        uint64_t recordLength;
        uint32_t segments;
        uint8_t enabled;
        int reads; // of sample memory, all channels together
    };
    const Row rows[] = {
        {"one segment", 2100, 1, 1, 1},
        {"three small segments at once", 100000, 3, 1, 1},
        {"twelve segments six at a time", 100000, 12, 1, 2},
        {"two channels, twelve segments six at a time each", 100000, 12, 3, 4},
        {"two channels, twelve smaller segments at once each", 50000, 12, 3, 2},
        {"segments above a mebisample of memory one by one", 530000, 2, 1, 2},
    };
    openWith(noise(0.8), noise(0.8));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QJ6Events events(*scope);
        withBoard([&](UsbSim::Fx2Firmware&) { board->dataReads = 0; });
        auto s = settingsOf(1e8, 12, row.enabled);
        s.segmentCount = row.segments;
        s.recordLength = row.recordLength;
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(waitForDataReady(events, 1));
        ASSERT_EQ(scope->getCompletedSegmentCount(), row.segments);
        const auto length = static_cast<uint32_t>(row.recordLength);
        for (uint32_t k = 0; k < row.segments; ++k) {
            const auto codes = rawCodes(*scope, row.enabled, 0, length);
            withBoard([&](UsbSim::Fx2Firmware&) {
                for (uint16_t c = 0; c < 2; ++c) {
                    if ((row.enabled >> c) & 1) {
                        EXPECT_TRUE(isRunOf(board->segmentWords(c, k), codes[c], 4)) << "segment " << k;
                    }
                }
            });
            scope->releaseRecord();
        }
        withBoard([&](UsbSim::Fx2Firmware&) { EXPECT_EQ(board->dataReads, row.reads); });
    }
}

// A channel asked for alone, or read while the other is off, gets its own input's samples, at
// 8 bits as at 12.
TEST_F(QJ6Acquisition, EachChannelIsReadFromItsOwnMemory)
{
    struct Row {
        uint8_t enabled;
        uint8_t wanted;
        uint8_t bits;
    };
    const Row rows[] = {{1, 1, 12}, {2, 2, 12}, {3, 1, 12}, {3, 2, 12}, {3, 3, 12},
                        {1, 1, 8},  {2, 2, 8},  {3, 2, 8},  {3, 3, 8}};
    openWith(dc(0.5), dc(-0.5));
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "enabled " << int(row.enabled) << ", wanted " << int(row.wanted)
                                        << ", " << int(row.bits) << " bits");
        QJ6Events events(*scope);
        const auto s = settingsOf(1e6, row.bits, row.enabled);
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(waitForDataReady(events, 1));
        const auto codes = rawCodes(*scope, row.wanted, 0, 2000);
        for (uint16_t c = 0; c < 2; ++c) {
            if (!((row.wanted >> c) & 1))
                continue;
            ASSERT_EQ(codes[c].size(), 2000u) << c;
            const double zero = double(scope->getDataRawZero(c));
            const double mean = std::accumulate(codes[c].begin(), codes[c].end(), 0.0) / 2000.0;
            EXPECT_NEAR((mean - zero) * codeVolts(s, c), c == 0 ? 0.5 : -0.5, 0.05) << c;
        }
    }
}

// A record that a trigger input (or a forced or timed-out trigger) ends is read from the word
// that holds the trigger: its last samples are the ones measured after it, never older memory,
// wherever inside a word the trigger fell. The signal moves little from sample to sample, so a
// sample from elsewhere in the memory shows as a jump.
TEST_F(QJ6Acquisition, ARecordEndedByATriggerInputEndsWithItsOwnSamples)
{
    struct Row {
        const char* name;
        double rate;
        uint8_t bits;
        uint8_t enabled;
        int32_t clockMode;
    };
    const Row rows[] = {
        {"clock mode 0, one channel", 4e8, 8, 1, 0},
        {"clock mode 1, both channels", 2e8, 12, 3, 1},
    };
    openWith(sine(1000, 1.0), sine(1000, 1.0));
    for (const Row& row : rows) {
        inputs->set(1, sine(row.rate / 400, 1.0));
        inputs->set(2, sine(row.rate / 400, 0.8));
        for (int shift = 0; shift < 8; ++shift) {
            SCOPED_TRACE(testing::Message() << row.name << ", trigger " << shift << " samples later");
            QJ6Events events(*scope);
            withBoard([&](UsbSim::Fx2Firmware&) {
                board->firingInput = 1;
                board->firingDelaySeconds = 20e-6 + shift / row.rate;
            });
            auto s = settingsOf(row.rate, row.bits, row.enabled);
            s.recordLength = 2100;
            s.triggerTimeout = 1.0;
            s.triggerInputs[1].enabled = true;
            s.triggerInputs[1].kind = 0;
            ASSERT_TRUE(scope->start(s, false));
            EXPECT_EQ(scope->clockMode(), row.clockMode);
            ASSERT_TRUE(waitForDataReady(events, 1));
            const auto volts = read(s, 2100);
            for (uint16_t c = 0; c < 2; ++c) {
                if (!((row.enabled >> c) & 1))
                    continue;
                ASSERT_EQ(volts[c].size(), 2100u);
                double step = 0.0;
                for (std::size_t i = 1; i < volts[c].size(); ++i)
                    step = std::max(step, std::fabs(volts[c][i] - volts[c][i - 1]));
                // A full sine of 1 V moves at most 2 pi / 400 V a sample.
                EXPECT_LE(step, 2 * M_PI / 400 * 1.2 + 2 * codeVolts(s, c)) << c;
            }
        }
    }
    withBoard([&](UsbSim::Fx2Firmware&) { board->firingInput = -1; });
}

// The notices of a block (triggered, data ready) can still be on their way from the instrument
// when the host has stopped that block and asked for the next start, so they arrive carrying the
// new start's tag. Neither may be taken for the new block: not before its packet is sent, nor
// while it is still acquiring; it ends by its own (here forced) trigger, with that status.
TEST_F(QJ6Acquisition, NoticesOfAStoppedBlockAreNeverTakenForTheNextStart)
{
    struct Row {
        const char* name;
        bool arriveAfterTheNextPacket;
    };
    const Row rows[] = {
        {"arriving before the next start's packet", false},
        {"arriving while the next block acquires", true},
    };
    openWith(sine(1000, 1.0), sine(1000, 1.0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QJ6Events events(*scope);
        auto first = settingsOf(1e6, 12, 1);
        first.triggerTimeout = 1.0;
        first.channels[0].triggerEnabled = 1;
        first.channels[0].triggerKind = 0;
        first.channels[0].triggerCondition = 0;
        first.channels[0].levels = {0.5, 0.0};
        // The next block waits for a level the 1 V sine never reaches on the 2 V range.
        auto next = first;
        next.triggerTimeout = -1.0;
        next.channels[0].levels = {0.95, 0.0};

        // The bus holds the instrument's notices back until the test lets them go.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        bus->post([released] { released.wait(); });
        scope->startRequested();
        ASSERT_TRUE(scope->start(first, false));
        bool ended = false;
        for (int i = 0; i < 5000 && !ended; ++i) {
            withBoard([&](UsbSim::Fx2Firmware&) { ended = !board->acquisitionActive(*device); });
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(ended) << "the first block never ended on the board";
        EXPECT_TRUE(scope->stop());
        scope->startRequested();
        if (row.arriveAfterTheNextPacket) {
            ASSERT_TRUE(scope->start(next, false));
        }
        release.set_value();
        bus->drain();
        std::promise<void> looped;
        scope->eventLoop().post([&looped] { looped.set_value(); });
        looped.get_future().wait();
        if (!row.arriveAfterTheNextPacket) {
            ASSERT_TRUE(scope->start(next, false));
        }
        {
            std::lock_guard hold(events.mutex);
            EXPECT_EQ(std::count(events.events.begin(), events.events.end(), Event::TRIGGERED), 0);
            EXPECT_EQ(std::count(events.events.begin(), events.events.end(), Event::DATA_READY), 0);
        }
        EXPECT_EQ(scope->getCompletedSegmentCount(), 0u);

        EXPECT_TRUE(scope->forceTrigger());
        ASSERT_TRUE(waitForDataReady(events, 1));
        EXPECT_EQ(scope->getCompletedSegmentCount(), 1u);
        EXPECT_TRUE(scope->isForceTriggered());
        EXPECT_FALSE(scope->isChannelTriggered(0));
        EXPECT_EQ(read(next, 2000)[0].size(), 2000u);
    }
}

// A late data ready of an untriggered block that is handled only once the next, triggered block
// has ended stands for that block (its data is there); its own triggered notice, still queued
// behind, comes too late to read the status. The data ready reads it and reports the trigger.
TEST_F(QJ6Acquisition, ALateDataReadyTakenForTheNextBlockStillReadsItsTriggerStatus)
{
    openWith(sine(1000, 1.0), sine(1000, 1.0));
    QJ6Events events(*scope);
    const auto first = settingsOf(1e6, 12, 1); // no trigger: records at once
    auto next = first;
    next.triggerTimeout = -1.0;
    next.channels[0].triggerEnabled = 1;
    next.channels[0].triggerKind = 0;
    next.channels[0].triggerCondition = 0;
    next.channels[0].levels = {0.95, 0.0}; // never reached: the block ends by the forced trigger
    const auto boardIdle = [&] {
        bool idle = false;
        for (int i = 0; i < 5000 && !idle; ++i) {
            withBoard([&](UsbSim::Fx2Firmware&) { idle = !board->acquisitionActive(*device); });
            if (!idle)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return idle;
    };

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bus->post([released] { released.wait(); });
    scope->startRequested();
    ASSERT_TRUE(scope->start(first, false));
    ASSERT_TRUE(boardIdle());
    EXPECT_TRUE(scope->stop());
    scope->startRequested();
    ASSERT_TRUE(scope->start(next, false));
    EXPECT_TRUE(scope->forceTrigger());
    ASSERT_TRUE(boardIdle());
    release.set_value(); // the first block's data ready, then the second's triggered and data ready
    ASSERT_TRUE(waitForDataReady(events, 1));
    bus->drain();
    std::promise<void> looped;
    scope->eventLoop().post([&looped] { looped.set_value(); });
    looped.get_future().wait();
    {
        std::lock_guard hold(events.mutex);
        EXPECT_EQ(events.events, (std::vector<Event> {Event::TRIGGERED, Event::DATA_READY}));
    }
    EXPECT_EQ(scope->getCompletedSegmentCount(), 1u);
    EXPECT_TRUE(scope->isForceTriggered());
    EXPECT_EQ(read(next, 2000)[0].size(), 2000u);
}

// Asking the instrument whether it still acquires costs every notice a command exchange; only
// runs that can meet a late notice ask: the two starts after a run that did not end with its
// block's data ready taken (stopped, or started over while it ran), none after a completed block.
TEST_F(QJ6Acquisition, OnlyTheTwoStartsAfterAnUnfinishedRunAskWhetherTheBlockStillAcquires)
{
    struct Row {
        const char* name;
        bool stopFirstBlock;
        std::array<bool, 3> asks; // per block after the first
    };
    const Row rows[] = {
        {"after a completed block", false, {false, false, false}},
        {"after a stopped block", true, {true, true, false}},
    };
    openWith(sine(1000, 1.0), sine(1000, 1.0));
    const auto plain = settingsOf(1e6, 12, 1); // no trigger: records at once
    auto waiting = plain;
    waiting.triggerTimeout = -1.0;
    waiting.channels[0].triggerEnabled = 1;
    waiting.channels[0].triggerKind = 0;
    waiting.channels[0].triggerCondition = 0;
    waiting.channels[0].levels = {0.95, 0.0}; // never reached on the 2 V range
    const auto queries = [&] {
        size_t n = 0;
        for (const std::string& line : UsbSim::decodeFx2(device->transcript().entries()))
            n += line.find("isAcquisitionActive") != std::string::npos;
        return n;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QJ6Events events(*scope);
        scope->startRequested();
        if (row.stopFirstBlock) {
            ASSERT_TRUE(scope->start(waiting, false));
            EXPECT_TRUE(scope->stop());
        } else {
            ASSERT_TRUE(scope->start(plain, false));
            ASSERT_TRUE(waitForDataReady(events, 1));
        }
        for (std::size_t i = 0; i < row.asks.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i + 2));
            events.clear();
            device->transcript().clear();
            scope->startRequested();
            ASSERT_TRUE(scope->start(plain, false));
            ASSERT_TRUE(waitForDataReady(events, 1));
            EXPECT_EQ(queries() > 0, row.asks[i]);
            EXPECT_EQ(read(plain, 2000)[0].size(), 2000u);
        }
    }
}
