// The QJ6 generator on the simulated board: the waveforms in generator memory, amplitude and
// offset as the board decodes its DACs, the order of the DAC and relay writes, the played
// frequency against the twin's, run control, bursts, routing, status, io, the clock
// resynchronisation after an oscilloscope start, and the two drivers' synthesizer sequences
// under threads.
#include "qj6_sim_fixture.h"

#include "drivers/qj6/hardware_generator_qj6.h"
#include "drivers/qj6/verify_generator_qj6.h"
#include "morvak_usb.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

using namespace Morvak;
using namespace Morvak::QJ6;

namespace {

constexpr int32_t SINE = 0;
constexpr int32_t TRIANGLE = 1;
constexpr int32_t SQUARE = 2;
constexpr int32_t NOISE = 4;
constexpr int32_t ARBITRARY = 5;
constexpr int32_t PULSE = 6;

GeneratorSettings signalOf(int32_t type, double frequency, double amplitude)
{
    GeneratorSettings s;
    s.outputEnable = 1;
    s.signalType = type;
    s.frequencyMode = type == NOISE ? 1 : 0;
    s.frequency = {frequency, frequency};
    s.amplitude = amplitude;
    s.amplitudeRangeIndex = 2;
    s.symmetry = 0.5;
    s.width = 0.5 / frequency;
    s.generatorMode = 0;
    return s;
}

void setData(GeneratorSettings& s, const std::vector<uint16_t>& samples, uint64_t claimed)
{
    s.data.clear();
    for (uint16_t v : samples) {
        s.data.push_back(static_cast<uint8_t>(v));
        s.data.push_back(static_cast<uint8_t>(v >> 8));
    }
    s.dataLength = claimed;
}

OscilloscopeSettings scopeSettings(double rate)
{
    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 12;
    s.clockSource = QJ6_CLOCK_SOURCE_INTERNAL;
    s.clockOutput = OscilloscopeSettings::CLOCK_OUTPUT_NONE;
    s.recordLength = 1000;
    s.sampleRate = rate;
    s.segmentCount = 1;
    s.channels.resize(2);
    for (auto& c : s.channels) {
        c.enabled = true;
        c.coupling = 0;
        c.rangeIndex = 3;
    }
    s.channels[1].enabled = false;
    return s;
}

} // namespace

class QJ6Generator : public QJ6Sim {
protected:
    void TearDown() override
    {
        Morvak::Testing::releaseHardware(generator);
        QJ6Sim::TearDown();
    }
    void openBoth()
    {
        board = makeBoard();
        bringUp(board);
        HardwarePair pair;
        openQJ6(usb, infoOf(27), pair);
        scope = std::dynamic_pointer_cast<HardwareOscilloscopeQJ6>(pair.oscilloscope);
        generator = std::dynamic_pointer_cast<HardwareGeneratorQJ6>(pair.generator);
        ASSERT_NE(generator, nullptr);
    }
    // Output on with s (the whole output sequence).
    void turnOn(const GeneratorSettings& s) { generator->setOutputEnable(s); }
    // Opens both with a 10 kHz sine on; the settings of a burst of three of its periods.
    GeneratorSettings openWithABurstOfThree()
    {
        openBoth();
        turnOn(signalOf(SINE, 10000, 1.0));
        GeneratorSettings s = signalOf(SINE, 10000, 1.0);
        s.generatorMode = 1;
        s.burstCount = 3;
        return s;
    }
    UsbSim::Qj6Generator& sim() { return *board->generator; }
    uint8_t fpga(uint16_t reg) { return board->registers().writeMap[reg]; }
    const HardwareGeneratorVerifyQJ6& twin()
    {
        return dynamic_cast<const HardwareGeneratorVerifyQJ6&>(*generator->generatorVerify());
    }

    std::shared_ptr<UsbSim::Qj6Board> board;
    std::shared_ptr<HardwareGeneratorQJ6> generator;
};

TEST_F(QJ6Generator, OpenedWithTheFixturesLimitsAndTheOutputSequence)
{
    openBoth();
    EXPECT_EQ(generator->info().name, "Vantiqor QJ6");
    EXPECT_EQ(generator->info().serialNumber, 60007u);
    EXPECT_EQ(generator->capabilities().frequencyMax[0][SINE], 3e7);
    EXPECT_EQ(generator->capabilities().frequencyMax[1][NOISE], 2.4e8);
    EXPECT_EQ(fpga(87), 0);
    EXPECT_EQ(fpga(89), 0);

    const auto before = slept;
    turnOn(signalOf(SINE, 1000, 1.0));
    using namespace std::chrono_literals;
    EXPECT_EQ(slept - before, 260ms); // 150, 50, 50 and 10 ms through the sleeper
    std::vector<uint8_t> relay3;
    for (const auto& [reg, value] : sim().relayWrites)
        if (reg == 3)
            relay3.push_back(value);
    EXPECT_EQ(relay3, (std::vector<uint8_t> {6, 4, 0, 128}));
    EXPECT_EQ(fpga(70), 1);
    EXPECT_TRUE(sim().outputConnected());

    GeneratorSettings off = signalOf(SINE, 1000, 1.0);
    off.outputEnable = 0;
    generator->setOutputEnable(off);
    relay3.clear();
    for (const auto& [reg, value] : sim().relayWrites)
        if (reg == 3)
            relay3.push_back(value);
    EXPECT_EQ(relay3, (std::vector<uint8_t> {6, 4, 0, 128, 0, 15}));
    EXPECT_EQ(fpga(70), 0);
}

// Each row: the settings, the waveform length and copies the memory must hold, and samples of
// the played table as the synthesis rules give them (after the 0xFFFC mask).
TEST_F(QJ6Generator, WaveformsInGeneratorMemory)
{
    struct Row {
        const char* name;
        GeneratorSettings settings;
        uint64_t length;
        uint64_t copies;
        std::vector<std::pair<uint64_t, uint16_t>> samples;
    };
    GeneratorSettings asymmetric = signalOf(SINE, 1000, 1.0);
    asymmetric.symmetry = 0.25;
    GeneratorSettings shortSine = signalOf(SINE, 3.5e7, 1.0);
    GeneratorSettings pulse = signalOf(PULSE, 1e5, 1.0);
    pulse.width = 5e-6;
    pulse.leadingEdgeTime = 1e-6;
    pulse.trailingEdgeTime = 1e-6;
    GeneratorSettings arbitrary = signalOf(ARBITRARY, 1000, 1.0);
    std::vector<uint16_t> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint16_t>(i * 65 + 1); // low bits set: the data is not masked
    setData(arbitrary, ramp, 1000);
    GeneratorSettings ten = signalOf(ARBITRARY, 1e6, 1.0);
    ten.frequencyMode = 1;
    setData(ten, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10);
    const std::vector<Row> rows {
        {"sine 1 kHz", signalOf(SINE, 1000, 1.0), 240000, 1, {{0, 32768}, {60000, 65532}, {180000, 0}}},
        {"sine of 6 samples (cosine)", shortSine, 6, 172, {{0, 65532}, {3, 0}}},
        {"asymmetric sine", asymmetric, 240000, 1, {{0, 32768}, {30000, 65532}}},
        {"square 20 kHz 5 V with emphasis",
         signalOf(SQUARE, 20000, 5.0),
         12000,
         1,
         {{0, 65532}, {1, 56360}, {5999, 56360}, {6000, 984}, {6001, 9176}, {11999, 9176}}},
        {"square 1 kHz",
         signalOf(SQUARE, 1000, 5.0),
         240000,
         1,
         {{0, 0xFFFC}, {119999, 0xFFFC}, {120000, 0}}},
        {"pulse ramps",
         pulse,
         2398,
         2,
         {{0, 32876},
          {298, 65452},
          {299, 0xFFFC},
          {1000, 0xFFFC},
          {1498, 32876},
          {1499, 0x8000},
          {2397, 0x8000}}},
        {"arbitrary unchanged", arbitrary, 1000, 2, {{0, 1}, {1, 66}, {999, 64936}}},
        {"arbitrary of 10 samples", ten, 10, 104, {{0, 1}, {9, 10}}},
    };
    openBoth();
    turnOn(signalOf(SINE, 1000, 1.0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        generator->setSignalType(row.settings);
        if (row.settings.signalType == ARBITRARY)
            generator->setData(row.settings);
        const auto table = sim().table();
        ASSERT_EQ(table.size(), row.length);
        EXPECT_EQ(sim().memory.size(), row.length * row.copies);
        EXPECT_EQ(board->registers().written32(77), row.length * row.copies);
        for (uint64_t copy = 1; copy < row.copies; ++copy)
            EXPECT_TRUE(
                std::equal(table.begin(), table.end(), sim().memory.begin() + ptrdiff_t(copy * row.length)));
        for (const auto& [index, value] : row.samples)
            EXPECT_EQ(table[index], value) << "sample " << index;
    }
}

TEST_F(QJ6Generator, AmplitudeAndOffsetDecodeWithinOneDacStep)
{
    struct Row {
        uint64_t range;
        double amplitude;
        double offset;
    };
    openBoth();
    turnOn(signalOf(SINE, 1000, 1.0));
    for (const Row& row : {Row {2, 5.0, 0.0}, Row {2, 1.234, -3.3}, Row {1, 0.5, 2.0}, Row {0, 0.05, 0.7},
                           Row {2, 11.9, -0.1}, Row {2, 0.7, 11.5}}) {
        SCOPED_TRACE(testing::Message() << row.range << " " << row.amplitude << " V " << row.offset << " V");
        GeneratorSettings s = signalOf(SINE, 1000, row.amplitude);
        s.amplitudeRangeIndex = row.range;
        s.offset = row.offset;
        generator->setAmplitude(s);
        generator->setOffset(s);
        const double step = 12.6 * std::array<double, 3> {0.01, 0.1, 1.0}[row.range] / 4000.0;
        EXPECT_NEAR(sim().amplitude(), row.amplitude, step);
        EXPECT_NEAR(generator->appliedAmplitude(), row.amplitude, step);
        EXPECT_NEAR(sim().offset(), row.offset, 1.0 / 150.0 / 2000.0);
        EXPECT_EQ(generator->getAmplitudeRangeIndex(), row.range);
        EXPECT_EQ(sim().relay(2), 6 - row.range);
    }
}

TEST_F(QJ6Generator, AmplitudeWritesFollowTheDirectionAndOffsetChangesTouchOnlyTheOffset)
{
    openBoth();
    GeneratorSettings s = signalOf(SINE, 1000, 0.3);
    s.amplitudeRangeIndex = 1;
    turnOn(s);
    const auto firstOf = [&](std::size_t from, uint8_t device, uint8_t reg) {
        const auto& order = sim().writeOrder;
        const auto at = std::find(order.begin() + ptrdiff_t(from), order.end(),
                                  std::pair<uint8_t, uint8_t> {device, reg});
        return at - order.begin();
    };
    // Up (0.3 V in range 1, then 9 V in range 2): the relay first.
    std::size_t from = sim().writeOrder.size();
    s.amplitude = 9.0;
    s.amplitudeRangeIndex = 2;
    generator->setAmplitude(s);
    EXPECT_LT(firstOf(from, 32, 2), firstOf(from, 31, 1));
    // Down (0.1 V in range 1): the amplitude first.
    from = sim().writeOrder.size();
    s.amplitude = 0.1;
    s.amplitudeRangeIndex = 1;
    generator->setAmplitude(s);
    EXPECT_LT(firstOf(from, 31, 1), firstOf(from, 32, 2));
    EXPECT_LT(firstOf(from, 32, 2), std::ptrdiff_t(sim().writeOrder.size()));

    // Amplitude 0: DAC 0, fine 0, relay 7.
    s.amplitude = 0.0;
    generator->setAmplitude(s);
    EXPECT_EQ(sim().dac(1), 0);
    EXPECT_EQ(sim().dac(3), 0);
    EXPECT_EQ(sim().relay(2), 7);
    EXPECT_EQ(sim().amplitude(), 0.0);

    // Only the offset: no upload, no amplitude or relay write.
    s.amplitude = 2.0;
    generator->setAmplitude(s);
    const int uploads = sim().uploads;
    from = sim().writeOrder.size();
    s.offset = 1.5;
    generator->setOffset(s);
    EXPECT_EQ(sim().uploads, uploads);
    const std::vector<std::pair<uint8_t, uint8_t>> written(sim().writeOrder.begin() + ptrdiff_t(from),
                                                           sim().writeOrder.end());
    EXPECT_FALSE(written.empty());
    for (const auto& w : written)
        EXPECT_TRUE(w == (std::pair<uint8_t, uint8_t> {31, 0}) || w == (std::pair<uint8_t, uint8_t> {31, 2}));
    EXPECT_NEAR(sim().offset(), 1.5, 1e-5);
}

// The frequency the board plays (its decoded sample clock, divider and table length) is the
// frequency the twin verifies, for every shape across the range.
// The board hands the kit a new table only for an upload or a change of length; every other write
// changes the rate and levels alone. After each change the kit plays exactly the table, rate and
// levels the registers and DACs say.
TEST_F(QJ6Generator, TheKitPlaysTheTableAndLevelsTheRegistersSay)
{
    openBoth();
    auto expectPlayed = [&](const char* step) {
        SCOPED_TRACE(step);
        const UsbSim::SignalSpec& spec = sim().kit().generator().signal();
        const auto table = sim().table();
        ASSERT_EQ(spec.table.size(), table.size());
        const double sign = fpga(118) ? -1.0 : 1.0;
        size_t differing = 0;
        for (size_t i = 0; i < table.size(); ++i)
            differing += spec.table[i] != static_cast<float>(sign * (double(table[i]) - 32768.0) / 32767.0);
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(spec.tableRate, sim().tableRate());
        const bool connected = sim().outputConnected();
        EXPECT_EQ(spec.amplitude, connected ? sim().amplitude() : 0.0);
        EXPECT_EQ(spec.offset, connected ? sim().offset() : 0.0);
    };
    GeneratorSettings s = signalOf(SINE, 1000, 1.0);
    turnOn(s);
    expectPlayed("on");
    for (double f : {1000.5, 2e6, 2.5e6}) {
        s.frequency[0] = f;
        generator->setFrequency(s);
        expectPlayed("frequency");
    }
    s.amplitude = 3.0;
    generator->setAmplitude(s);
    expectPlayed("amplitude");
    s.offset = 0.5;
    generator->setOffset(s);
    expectPlayed("offset");
    s = signalOf(SQUARE, 2.5e6, 3.0);
    generator->setSignalType(s);
    expectPlayed("square");
    GeneratorSettings arbitrary = signalOf(ARBITRARY, 1000, 1.0);
    setData(arbitrary, {1, 2000, 40000, 65000}, 4);
    generator->setSignalType(arbitrary);
    generator->setData(arbitrary);
    expectPlayed("arbitrary");
}

TEST_F(QJ6Generator, PlayedFrequencyIsTheTwinsVerifiedFrequency)
{
    openBoth();
    turnOn(signalOf(SINE, 1000, 1.0));
    std::vector<uint16_t> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint16_t>(i * 64);
    for (int32_t type : {SINE, TRIANGLE, SQUARE, PULSE, ARBITRARY}) {
        for (double f : {1.0, 997.0, 123456.7, 2.5e6, 1e7, 3e7}) {
            if (f > generator->capabilities().frequencyMax[0][std::size_t(type)])
                continue;
            SCOPED_TRACE(testing::Message() << "type " << type << " at " << f << " Hz");
            GeneratorSettings s = signalOf(type, f, 1.0);
            if (type == ARBITRARY)
                setData(s, ramp, ramp.size());
            generator->setSignalType(s);
            generator->setFrequency(s);
            const double expected = twin().verifyFrequency(f, 0, type, s.dataLength, s.width);
            ASSERT_GT(expected, 0.0);
            EXPECT_NEAR(sim().frequency() / expected, 1.0, 1e-7);
        }
    }
    for (double rate : {1e3, 1e6, 2.4e8}) {
        SCOPED_TRACE(testing::Message() << "noise at " << rate << " samples/s");
        GeneratorSettings s = signalOf(NOISE, rate, 1.0);
        generator->setSignalType(s);
        generator->setFrequency(s);
        uint64_t length = 0;
        const double expected = twin().calcFrequency(rate, 1, NOISE, length, nullptr, nullptr);
        EXPECT_NEAR(sim().tableRate() / expected, 1.0, 1e-7);
        EXPECT_EQ(sim().table().size(), 0x80000u);
    }
}

TEST_F(QJ6Generator, RunCodesByGeneratorMode)
{
    struct Row {
        const char* name;
        int32_t mode;
        uint64_t count;
        bool input;
        uint8_t run;
        uint8_t gated;
        std::vector<std::pair<uint16_t, uint32_t>> registers; // 32-bit reads of the write map
    };
    const std::vector<Row> rows {
        {"continuous", 0, 0, false, 128, 0, {{88, 0}, {90, 0}}},
        {"continuous, input of kind 0", 0, 0, true, 160, 0, {{88, 1}, {90, 1}}},
        {"burst of 0x12345", 1, 0x12345, true, 224, 0, {{85, 0x2345}, {121, 1}}},
        {"burst of 0", 1, 0, false, 128, 0, {}},
        {"gated 2", 2, 0, false, 128, 5, {}},
        {"gated 5", 5, 0, false, 128, 6, {}},
        {"gated 7", 7, 0, false, 128, 3, {}},
        {"burst samples", 8, 100, false, 132, 0, {{113, 98}}},
        {"burst samples, variant", 9, 100, true, 172, 0, {{113, 98}}},
        {"burst segments, variant", 11, 4, false, 140, 0, {{113, 240000 / 4 - 2}}},
    };
    openBoth();
    turnOn(signalOf(SINE, 1000, 1.0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GeneratorSettings s = signalOf(SINE, 1000, 1.0);
        s.generatorMode = row.mode;
        s.burstCount = row.count;
        s.burstSampleCount = row.count;
        s.burstSegmentCount = row.count;
        if (row.input)
            s.triggerInputs = {{true, 0}, {false, TriggerInputSettings::KIND_NONE}};
        generator->start(s);
        EXPECT_EQ(fpga(71), row.run);
        EXPECT_EQ(fpga(117), row.gated);
        for (const auto& [reg, value] : row.registers)
            EXPECT_EQ(reg == 88 || reg == 90 ? fpga(reg)
                          : reg == 113       ? board->registers().written32(reg)
                                             : fpga(reg) | fpga(uint16_t(reg + 1)) << 8,
                      value)
                << "register " << reg;
        generator->stop(s);
        EXPECT_EQ(fpga(71), 1);
        EXPECT_TRUE(sim().status() == 1);
    }
}

TEST_F(QJ6Generator, ABurstEndsWithTheCompletedEventAndAStopClearsAPendingOne)
{
    GeneratorSettings s = openWithABurstOfThree();
    QJ6Events events(*generator);
    generator->start(s);
    EXPECT_EQ(fpga(71), 192);
    ASSERT_TRUE(events.waitFor(Event::GENERATOR_BURST_COMPLETED));

    // A long burst stopped before it ends: while the controller refuses the state change the
    // burst stays pending (its end would still be reported); once it accepts, nothing is.
    s.burstCount = 1'000'000'000;
    generator->start(s);
    withBoard([](UsbSim::Fx2Firmware& fw) { EXPECT_EQ(fw.generatorStateValue(), 1); });
    withBoard([](UsbSim::Fx2Firmware& fw) { fw.faults().replyStatus[65] = 1; });
    generator->stop(s);
    events.clear();
    generator->eventBurstCompleted();
    EXPECT_TRUE(events.waitFor(Event::GENERATOR_BURST_COMPLETED));

    generator->start(s);
    generator->stop(s);
    withBoard([](UsbSim::Fx2Firmware& fw) { EXPECT_EQ(fw.generatorStateValue(), 0); });
    events.clear();
    generator->eventBurstCompleted();
    EXPECT_FALSE(events.waitFor(Event::GENERATOR_BURST_COMPLETED, std::chrono::milliseconds(50)));
}

// The burst's end notice is lost to a failed pipe transfer: the generator learns of the end from
// its status all the same, as the notice would have told it (before, it stayed running for good).
TEST_F(QJ6Generator, ABurstWhoseEndNoticeWasLostEndsAllTheSame)
{
    const GeneratorSettings s = openWithABurstOfThree();
    QJ6Events events(*generator);
    for (uint32_t status : {MORVAK_USB_STATUS_IO, MORVAK_USB_STATUS_STALL}) {
        // A burst whose notice arrives first: the pipe's run of failures (one report) is over.
        events.clear();
        generator->start(s);
        ASSERT_TRUE(events.waitFor(Event::GENERATOR_BURST_COMPLETED));
        events.clear();
        device->addFault({UsbSim::FaultSpec::FailTransfer, UsbSim::TransferKind::InterruptIn, 1, status});
        generator->start(s);
        EXPECT_TRUE(events.waitFor(Event::GENERATOR_BURST_COMPLETED)) << status;
        EXPECT_EQ(device->unmetTransferFaults(), 0u) << "the end notice was not sent";
    }
}

TEST_F(QJ6Generator, TriggerOutputRoutingStatusAndIo)
{
    openBoth();
    struct Routing {
        uint32_t id;
        bool enabled;
        int32_t event;
        uint8_t byte;
    };
    for (const Routing& r : {Routing {0x300300, true, 5, 0x40}, Routing {0x300300, false, 5, 0x00},
                             Routing {0x300100, true, 1, 0x02}, Routing {0x300200, true, 2, 0x0E},
                             Routing {0x300100, true, 5, 0x0C}, Routing {0x300400, true, 0, 0x0C}}) {
        SCOPED_TRACE(testing::Message() << std::hex << r.id << " event " << r.event);
        generator->setTriggerOutput(r.id, {r.enabled, r.event});
        EXPECT_EQ(fpga(89), r.byte);
    }
    EXPECT_EQ(fpga(87), 0);
    const std::size_t writes = board->registerWrites.size();
    EXPECT_FALSE(generator->triggerOutput(0x300301));
    EXPECT_EQ(board->registerWrites.size(), writes);
    EXPECT_TRUE(generator->triggerOutput(0x300300));
    EXPECT_EQ(
        std::vector<uint16_t>(board->registerWrites.begin() + ptrdiff_t(writes), board->registerWrites.end()),
        (std::vector<uint16_t> {124, 124}));
    EXPECT_EQ(fpga(124), 0);

    for (const auto& [value, status] :
         std::vector<std::pair<uint8_t, uint32_t>> {{0, 3}, {1, 1}, {2, 0}, {9, 4}}) {
        board->registers().readMap[18] = value;
        EXPECT_EQ(generator->getStatus(), status) << int(value);
    }
    QJ6Events events(*generator);
    device->withModel<UsbSim::Fx2Firmware>(
        [&](UsbSim::Fx2Firmware&) { sim().sendControllable(*device, false); });
    ASSERT_TRUE(events.waitFor(Event::GENERATOR_CONTROLLABLE_CHANGED));
    board->registers().readMap[18] = 0;
    EXPECT_EQ(generator->getStatus(), 4u);

    struct Io {
        const char* name;
        uint32_t id;
        std::vector<uint8_t> in;
        uint32_t outSize;
        uint32_t result;
        double value; // the first double out, when DONE
    };
    const auto doubleIn = [](double v) {
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Io& io :
         {Io {"factor 1.5", 9, doubleIn(1.5), 8, 0, 1.5}, Io {"factor read", 8, {}, 8, 0, 1.5},
          Io {"NaN factor", 9, doubleIn(nan), 8, 4, 0}, Io {"infinite factor", 9, doubleIn(inf), 8, 4, 0},
          Io {"factor read after refusals", 8, {}, 8, 0, 1.5},
          Io {"factor 3 clamps", 9, doubleIn(3.0), 8, 0, 2.0},
          Io {"factor 0.5 clamps", 9, doubleIn(0.5), 8, 0, 1.0},
          Io {"factor of 4 bytes", 9, {1, 2, 3, 4}, 8, 4, 0}, Io {"bandwidths", 7, {}, 24, 0, 0.0},
          Io {"bandwidths, short", 7, {}, 16, 5, 0}, Io {"full scale", 10, {}, 8, 0, 12.6},
          Io {"full scale, short", 10, {}, 4, 5, 0}, Io {"factor read with input", 8, {1}, 8, 4, 0}}) {
        SCOPED_TRACE(io.name);
        std::vector<uint8_t> out(io.outSize);
        uint32_t length = io.outSize;
        EXPECT_EQ(
            generator->io(io.id, io.in.empty() ? nullptr : io.in.data(), io.in.size(), out.data(), &length),
            io.result);
        if (io.result == 0) {
            double first;
            std::memcpy(&first, out.data(), 8);
            EXPECT_EQ(first, io.value);
        }
    }
    EXPECT_EQ(generator->ioFactor(), 1.0);
}

// The faults: an upload the controller refuses, and data that claims more samples than it has.
TEST_F(QJ6Generator, ARefusedUploadIsRepeatedByTheNextChange)
{
    openBoth();
    turnOn(signalOf(SINE, 1000, 1.0));
    GeneratorSettings s = signalOf(SINE, 2000, 1.0);
    withBoard([](UsbSim::Fx2Firmware& fw) { fw.faults().replyStatus[9] = 1; });
    EXPECT_THROW(generator->setFrequency(s), std::runtime_error);
    EXPECT_EQ(generator->waveLength(), 0u);
    const int uploads = sim().uploads;
    generator->setFrequency(s);
    EXPECT_EQ(sim().uploads, uploads + 1);
    EXPECT_EQ(generator->waveLength(), 120000u);
    EXPECT_NEAR(sim().frequency(), 2000.0, 1e-3);
}

// One failed bulk transfer (IO or a stall, out or in) at every position a running generator's
// frequency change makes (its halt, the new table, its clock, the restart): that change may fail,
// but the run the host started stays in force, and the next change plays its frequency.
TEST_F(QJ6Generator, AFailedFrequencyChangeCostsThatCallAndTheNextChangePlays)
{
    openBoth();
    const GeneratorSettings low = signalOf(SINE, 1000, 1.0);
    const GeneratorSettings high = signalOf(SINE, 2000, 1.0);
    turnOn(low);
    generator->start(low);
    for (UsbSim::TransferKind kind : {UsbSim::TransferKind::BulkOut, UsbSim::TransferKind::BulkIn})
        for (uint32_t status : {MORVAK_USB_STATUS_IO, MORVAK_USB_STATUS_STALL}) {
            uint64_t walked = 0;
            for (uint64_t n = 1;; ++n) {
                SCOPED_TRACE(testing::Message()
                             << (kind == UsbSim::TransferKind::BulkOut ? "bulk-out " : "bulk-in ") << n
                             << " status " << status);
                device->faults([&](UsbSim::DeviceFaults& f) { f.failAt = {{kind, n, status}}; });
                try {
                    generator->setFrequency(high);
                } catch (const std::exception&) {
                }
                bool met = false;
                device->faults([&](UsbSim::DeviceFaults& f) {
                    met = f.failAt.empty();
                    f.failAt.clear();
                });
                EXPECT_NO_THROW(generator->setFrequency(low));
                if (!met)
                    break;
                ++walked;
                EXPECT_TRUE(sim().running());
                EXPECT_NEAR(sim().frequency(), 1000.0, 1e-3);
            }
            // The change's own transfers: its halt, upload, length registers, clock and restart.
            EXPECT_GT(walked, 15u);
        }
}

TEST_F(QJ6Generator, DataUploadsOnlyTheSamplesItCarries)
{
    openBoth();
    turnOn(signalOf(SINE, 1000, 1.0));
    GeneratorSettings s = signalOf(ARBITRARY, 1e6, 1.0);
    s.frequencyMode = 1;
    std::vector<uint16_t> samples(50);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint16_t>(1000 * i);
    setData(s, samples, 100); // claims 100
    generator->setData(s);
    EXPECT_EQ(sim().table(), samples);
    EXPECT_EQ(board->registers().written32(81), 49u);
    EXPECT_EQ(generator->waveLength(), 50u);
}

namespace {

// The sample clock programmings (the 23-byte block at register 152) in the synthesizer's
// transcript from a given write on.
int clockProgrammings(const UsbSim::Qj6Synthesizer& synthesizer, std::size_t from)
{
    const auto& w = synthesizer.writes;
    return static_cast<int>(
        std::count_if(w.begin() + ptrdiff_t(from), w.end(),
                      [](const std::vector<uint8_t>& x) { return x.size() == 23 && x[0] == 152; }));
}

} // namespace

// A frequency change programs the sample clock once when the clock changes, whether the new
// frequency needs a new waveform length (the table is rebuilt, then re-clocked) or only a new
// clock, and not at all when the clock stays (many lengths play at the highest clock). Each row
// states whether its change keeps the waveform length and the clock, and the twin confirms it,
// so every road is covered.
TEST_F(QJ6Generator, AFrequencyChangeProgramsTheSampleClockOnce)
{
    struct Row {
        const char* what;
        int32_t type;
        double from, to;
        bool sameLength, sameClock;
        int programmings;
    };
    const Row rows[] = {
        {"sine, new length and clock", SINE, 1e5, 1.001e5, false, false, 1},
        {"sine, new length, same clock", SINE, 1000.0, 2000.0, false, true, 0},
        {"sine, same length, new clock", SINE, 1.001e6, 1.002e6, true, false, 1},
        {"sine, unchanged", SINE, 1.001e6, 1.001e6, true, true, 0},
        {"triangle, new length and clock", TRIANGLE, 5000.0, 7000.0, false, false, 1},
        {"square above 10 kHz, new length and clock", SQUARE, 30000.0, 31000.0, false, false, 1},
        {"pulse, new length and clock", PULSE, 1000.0, 3000.0, false, false, 1},
    };
    openBoth();
    turnOn(signalOf(SINE, 1000, 1.0));
    const auto clockOf = [this](const GeneratorSettings& s) {
        uint64_t length = s.signalType == PULSE ? pulseLengthQJ6(s.frequency[0], s.width) : 0;
        double clock = 0.0;
        twin().calcFrequency(s.frequency[0], 0, s.signalType, length, &clock, nullptr);
        return clock;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GeneratorSettings s = signalOf(row.type, row.from, 1.0);
        generator->setSignalType(s);
        generator->setFrequency(s);
        const uint64_t lengthBefore = generator->waveLength();
        ASSERT_GT(lengthBefore, 0u);
        const double clockBefore = clockOf(s);
        s = signalOf(row.type, row.to, 1.0);
        const std::size_t from = board->synthesizer->writes.size();
        generator->setFrequency(s);
        EXPECT_EQ(generator->waveLength() == lengthBefore, row.sameLength);
        EXPECT_EQ(clockOf(s) == clockBefore, row.sameClock);
        EXPECT_EQ(clockProgrammings(*board->synthesizer, from), row.programmings);
        const double expected = twin().verifyFrequency(row.to, 0, row.type, s.dataLength, s.width);
        EXPECT_NEAR(sim().frequency() / expected, 1.0, 1e-7);
    }
}

// The clock shadow stands only while nobody else wrote the shared synthesizer: after the
// oscilloscope reprogrammed it with the output off (no resynchronisation then), turning the
// output on at the same frequency programs the clock again.
TEST_F(QJ6Generator, TheClockIsProgrammedAgainAfterTheScopeReprogrammedTheSynthesizer)
{
    openBoth();
    GeneratorSettings s = signalOf(SINE, 12345, 1.0);
    turnOn(s);
    GeneratorSettings off = s;
    off.outputEnable = 0;
    generator->setOutputEnable(off);
    const std::size_t scopeFrom = board->synthesizer->writes.size();
    ASSERT_TRUE(scope->start(scopeSettings(1e6), true));
    ASSERT_GT(board->synthesizer->writes.size(), scopeFrom + 10); // a whole programming
    EXPECT_EQ(clockProgrammings(*board->synthesizer, scopeFrom), 0);
    const std::size_t from = board->synthesizer->writes.size();
    turnOn(s);
    EXPECT_EQ(clockProgrammings(*board->synthesizer, from), 1);
    EXPECT_NEAR(sim().frequency() / twin().verifyFrequency(12345, 0, SINE, 0, s.width), 1.0, 1e-7);
}

// An oscilloscope start that reprograms the synthesizer makes a running generator halt, take
// its sample clock again and run on with the same run code and frequency.
TEST_F(QJ6Generator, AScopeClockChangeResynchronisesARunningGenerator)
{
    openBoth();
    GeneratorSettings s = signalOf(SINE, 12345, 1.0);
    turnOn(s);
    generator->start(s);
    const double frequency = sim().frequency();
    const std::size_t writes = board->registerWrites.size();
    const std::size_t synthWrites = board->synthesizer->writes.size();
    ASSERT_TRUE(scope->start(scopeSettings(1e6), true));
    const std::vector<uint16_t> after(board->registerWrites.begin() + ptrdiff_t(writes),
                                      board->registerWrites.end());
    const auto scopeDone = std::find(after.rbegin(), after.rend(), uint16_t {1});
    ASSERT_NE(scopeDone, after.rend());
    // After the scope's register 1 := 2: halt, idle, the run code, each on register 71.
    std::vector<uint16_t> tail(scopeDone.base(), after.end());
    tail.erase(std::remove_if(tail.begin(), tail.end(), [](uint16_t r) { return r != 71; }), tail.end());
    EXPECT_EQ(tail, (std::vector<uint16_t> {71, 71, 71}));
    EXPECT_EQ(fpga(71), 128);
    const auto& sw = board->synthesizer->writes;
    const auto block
        = std::find_if(sw.begin() + ptrdiff_t(synthWrites), sw.end(),
                       [](const std::vector<uint8_t>& w) { return w.size() == 23 && w[0] == 152; });
    ASSERT_NE(block, sw.end());
    EXPECT_EQ(sim().frequency(), frequency);
    EXPECT_TRUE(sim().running());
}

// The oscilloscope's synthesizer programming and the generator's sample clock sequence, from
// two threads: neither ever lands inside the other.
TEST_F(QJ6Generator, SynthesizerSequencesOfBothDriversNeverInterleave)
{
    openBoth();
    turnOn(signalOf(SINE, 1000, 1.0));
    const std::size_t from = board->synthesizer->writes.size();
    std::atomic<bool> failed {false};
    std::thread scopeThread([&] {
        for (int i = 0; i < 6; ++i)
            if (!scope->start(scopeSettings(i % 2 ? 5e8 : 1e6), true))
                failed = true;
    });
    for (int i = 0; i < 30; ++i) {
        GeneratorSettings s = signalOf(SINE, 1000.0 + 100.0 * i, 1.0);
        generator->setFrequency(s);
    }
    scopeThread.join();
    EXPECT_FALSE(failed);

    const auto& w = board->synthesizer->writes;
    int programmings = 0;
    int clocks = 0;
    bool insideProgramming = false;
    for (std::size_t i = from; i < w.size(); ++i) {
        const auto& write = w[i];
        if (write.size() == 2 && write[0] == 230 && write[1] == 0x10) {
            insideProgramming = true;
            ++programmings;
        } else if (write.size() == 2 && write[0] == 230 && write[1] == 0) {
            insideProgramming = false;
        } else if (write.size() == 23 && write[0] == 152) {
            ++clocks;
            EXPECT_FALSE(insideProgramming) << "write " << i;
            ASSERT_LT(i + 3, w.size());
            EXPECT_EQ(w[i + 1], (std::vector<uint8_t> {63, 0x10}));
            EXPECT_EQ(w[i + 2], (std::vector<uint8_t> {63, 0x00}));
            EXPECT_EQ(w[i + 3], (std::vector<uint8_t> {63, 0x60}));
        }
    }
    EXPECT_GE(programmings, 1);
    EXPECT_GE(clocks, 30);
}
