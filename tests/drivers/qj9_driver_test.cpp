// The QJ9 family's driver on the simulated boards (qj9 and its siblings): the firmware loader,
// opening with the FPGA's magic value, names, the SPI frames and their caches, the 50-byte
// packet as the board decodes it, the trigger status, raw limits, the clock source, a stream
// that fails to start, the Tenaxil test one channel at a time, the resistance conversion against
// the formula, and host calls racing the event handlers.
#include "drivers/qj9/hardware_oscilloscope_qj9.h"
#include "drivers/qj9/product_qj9.h"

#include "boards/qj9.h"
#include "eventually.h"
#include "qj9.h"
#include "release_hardware.h"
#include "scope_events.h"
#include "simfixture.h"

#include "core/runtime/exceptions.h"
#include "core/runtime/handoff.h"
#include "drivers/producttable.h"
#include "usb/fx2.h"
#include "usb/usbio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Morvak;
using namespace Morvak::QJ9;
using Morvak::Fixtures::defaultQj9EepromFields;
using Morvak::Fixtures::Qj9EepromFields;

TEST(NamesQJ9, ProductNamesAndSuffixes)
{
    struct Case {
        uint32_t productId;
        uint32_t variant;
        double rate;
        const char* name;
        const char* shortName;
        const char* suffix;
    };
    const Case cases[] = {
        {15, 1, 5e7, "RQB6009", "RQB6009", ""},
        {15, 2, 2.5e7, "Vantiqor QJ9", "QJ9", "-86"},
        {20, 2, 5e7, "Vantiqor QJ9 DIFF", "QJ9D", "-60"},
        {20, 1, 5e7, "RQB6009D", "RQB6009D", ""},
        {39, 2, 1e7, "Aerolanth QW9D", "QW9D", "-70"},
        {40, 3, 5e6, "RQB6009DW", "RQB6009DW", "-6"},
        {40, 3, 5e6 * (1 + 1e-17), "RQB6009DW", "RQB6009DW", "-6"},
        {15, 2, 3e7, "Vantiqor QJ9", "QJ9", ""},
        {15, 2, NAN, "Vantiqor QJ9", "QJ9", ""},
        {15, 2, INFINITY, "Vantiqor QJ9", "QJ9", ""},
        {99, 2, 5e7, "", "", "-60"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(productNameQJ9(c.productId, c.variant, false), c.name) << c.productId << " " << c.variant;
        EXPECT_EQ(productNameQJ9(c.productId, c.variant, true), c.shortName) << c.productId;
        EXPECT_EQ(nameSuffixQJ9(c.productId, c.variant, c.rate), c.suffix) << c.rate;
    }
}

TEST(ResistanceQJ9, CodesBecomeOhmsByTheFormulaFromTheLastToTheFirst)
{
    ResistanceConversion c;
    c.a = {1.0, 1000.0, 1e6, 100.0};
    c.zero = 2048;
    c.voltsPerCode = 4.0 / (4000.0 - 2048.0);
    c.resistanceRange = 10'000;
    const std::vector<uint16_t> codes {2048, 2100, 2300, 2600, 3000, 4000, 1000};
    std::vector<uint8_t> buffer(codes.size() * 4);
    std::memcpy(buffer.data(), codes.data(), codes.size() * 2);
    convertResistanceQJ9(buffer.data(), static_cast<uint32_t>(codes.size()), c);
    const auto [a0, a1, a2, a3] = c.a;
    const double vTop = (2 * a2 * a3 + a3 * c.resistanceRange) * a0
        / ((a1 * a2 + a1 * a3 + a2 * a3) * 2 + c.resistanceRange * (a1 + a3));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const double t = std::min((codes[i] - c.zero) * c.voltsPerCode, vTop);
        double r
            = -2 * (a2 * a3 * t + a1 * a3 * t + a1 * a2 * t - a0 * a2 * a3) / (a3 * t + a1 * t - a0 * a3);
        if (r < 0)
            r = 0;
        float got;
        std::memcpy(&got, buffer.data() + 4 * i, 4);
        EXPECT_FLOAT_EQ(got, static_cast<float>(r)) << i;
    }
}

class QJ9Sim : public SimUsbTest, protected Testing::ScopeEvents {
protected:
    void SetUp() override
    {
        SimUsbTest::SetUp();
        setUsbSleeper([this](std::chrono::microseconds) { ++sleeps; });
    }
    void TearDown() override
    {
        Testing::releaseHardware(scope);
        setUsbSleeper(nullptr);
        SimUsbTest::TearDown();
    }

    // Plugs the board and loads its firmware; the id of the device running it.
    uint64_t boot(const std::string& board = "qj9", uint32_t serial = 91)
    {
        UsbSim::BoardOptions options;
        options.serial = serial;
        options.inputs = inputs;
        const uint64_t plugged = bus->plug((*UsbSim::BoardRegistry::instance().find(board))(options));
        bus->drain();
        {
            const auto usb = USBIO::open(entryOf(plugged));
            EXPECT_TRUE(loadFirmwareQJ9(usb));
        }
        bus->drain();
        id = bus->devices().back().device_id;
        return id;
    }

    UsbSim::Qj9Board& board()
    {
        UsbSim::Qj9Board* found = nullptr;
        bus->find(id)->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& firmware) {
            found = dynamic_cast<UsbSim::Qj9Board*>(&firmware.board());
        });
        return *found;
    }
    UsbSim::Fx2Firmware& firmware()
    {
        UsbSim::Fx2Firmware* found = nullptr;
        bus->find(id)->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& f) { found = &f; });
        return *found;
    }

    // Gives the board the EEPROM of these fields (four copies), which its front ends follow.
    void writeEeprom(const Qj9EepromFields& fields)
    {
        board().calibration = fields;
        const auto image
            = Fixtures::makeQj9EepromImage(Fixtures::encodeQj9Block(Fixtures::makeQj9RecordTree(fields)), 4);
        auto& bytes = board().eeprom().bytes();
        std::copy(image.begin(), image.end(), bytes.begin());
    }

    HardwarePair openPair()
    {
        const auto usb = USBIO::open(entryOf(id));
        const DeviceInfo* info = findDeviceInfoUSB(usb->productId());
        EXPECT_NE(info, nullptr);
        HardwarePair pair;
        info->usb->open(usb, *info, pair);
        return pair;
    }

    std::shared_ptr<HardwareOscilloscopeQJ9> open(const std::string& name = "qj9")
    {
        boot(name);
        return openBooted();
    }
    std::shared_ptr<HardwareOscilloscopeQJ9> openBooted()
    {
        scope = std::dynamic_pointer_cast<HardwareOscilloscopeQJ9>(openPair().oscilloscope);
        if (scope)
            watch(*scope);
        return scope;
    }

    static OscilloscopeSettings blockSettings(std::initializer_list<int> enabled, double timeout = 0.0)
    {
        OscilloscopeSettings s;
        s.measureMode = MeasureMode::BLOCK;
        s.resolution = 12;
        s.clockSource = 1;
        s.sampleRate = 1e6;
        s.recordLength = 1000;
        s.triggerTimeout = timeout;
        s.channels.resize(4);
        for (int ch : enabled) {
            s.channels[ch].enabled = 1;
            s.channels[ch].coupling = 0;
            s.channels[ch].rangeIndex = 4;
            s.channels[ch].triggerEnabled = 1;
            s.channels[ch].triggerKind = 0;
            s.channels[ch].levels = {0.5, 0.5};
            s.channels[ch].hystereses = {0.05, 0.05};
        }
        return s;
    }

    bool noticesHandled()
    {
        return overflowHandled([&] { bus->find(id)->raiseEvent(MORVAK_USB_EVENT_DATA_OVERFLOW); });
    }
    bool waitForTenaxilEnd()
    {
        return Morvak::Testing::eventually([&] { return !scope->tenaxilRunning(); });
    }

    std::atomic<int> sleeps {0};
    std::shared_ptr<UsbSim::InputSignals> inputs = std::make_shared<UsbSim::InputSignals>();
    uint64_t id = 0;
    std::shared_ptr<HardwareOscilloscopeQJ9> scope;
};

// The longest stream record is the link's stream memory (256 MiB on the simulated bus) for four
// channels of two bytes, whatever the family's builder says without a link; the twin keeps it for
// one channel.
TEST_F(QJ9Sim, TheStreamRecordLengthMaximumIsTheLinksStreamMemoryOverEightBytes)
{
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(scope->capabilities().recordLengthMax[0], 33'554'432u);
    EXPECT_EQ(scope->oscilloscopeVerify()->verifyRecordLength(50'000'000, 0, 12, {true, false, false, false}),
              33'554'432u);
}

TEST_F(QJ9Sim, TheMagicValueOnRead10001Opens)
{
    boot();
    board().magicFromRead = FPGA_MAGIC_READS;
    ASSERT_NE(openBooted(), nullptr);
    EXPECT_EQ(board().magicReads, FPGA_MAGIC_READS);
    EXPECT_EQ(scope->info().name, "Vantiqor QJ9");
    EXPECT_EQ(scope->info().nameSuffix, "-60");
    EXPECT_EQ(scope->info().serialNumber, 91u);
    EXPECT_EQ(scope->clockSource(), 1);
}

TEST_F(QJ9Sim, NoMagicValueFailsWith10006After10002Reads)
{
    boot();
    board().magicFromRead = 0;
    try {
        openPair();
        ADD_FAILURE() << "opened";
    } catch (const EInitializationError& e) {
        EXPECT_EQ(e.getCode(), 10006);
    }
    EXPECT_EQ(board().magicReads, FPGA_MAGIC_READS + 1);
}

TEST_F(QJ9Sim, ClockSource2IsRefusedAndLoadsNothing)
{
    boot();
    FX2 fx2(USBIO::open(entryOf(id)));
    const int loads = board().fpgaLoads;
    try {
        loadFpgaQJ9(fx2, 2);
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid clock source");
    }
    EXPECT_EQ(board().fpgaLoads, loads);
    EXPECT_EQ(board().magicReads, 0u);
}

TEST_F(QJ9Sim, EveryCopyDamagedFailsWithEepromReadBeforeTheEventPipe)
{
    boot();
    auto& bytes = board().eeprom().bytes();
    for (unsigned copy = 0; copy < 8; ++copy)
        Fixtures::setQj9Flag(bytes, copy, 1);
    try {
        openPair();
        ADD_FAILURE() << "opened";
    } catch (const EInvalidEeprom& e) {
        EXPECT_STREQ(e.what(), "Eeprom read");
    }
    EXPECT_FALSE(firmware().eventPipeOn());
}

TEST_F(QJ9Sim, AnUnchangedRestartSendsNoFrameAndDoesNotSleepAndAFailedFrameIsSentAgain)
{
    ASSERT_NE(open(), nullptr);
    const auto fields = defaultQj9EepromFields();
    // The constructor's frames: range 8, DC.
    EXPECT_EQ(board().decoded().relay[3], 0x48);
    EXPECT_EQ(board().decoded().offset[3], fields.channels[3].offsets[8 + 3]);
    OscilloscopeSettings s = blockSettings({0, 2});
    sleeps = 0;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(sleeps.load(), 1);
    EXPECT_EQ(board().decoded().relay[0], 0x24 | 0x40);
    EXPECT_EQ(board().decoded().offset[2], fields.channels[2].offsets[4 + 3]);
    const auto frames = board().decoded().relayFrames;
    ASSERT_TRUE(waitForData(1));
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(board().decoded().relayFrames, frames);
    EXPECT_EQ(sleeps.load(), 1);

    // A relay frame that does not go out fails the start (a block taken with the old front end
    // would be wrong data) and leaves the cache: the next start sends it again. The fault is armed
    // once the last block's notices are handled: the loop's own commands for them would otherwise
    // be the transfer that fails.
    ASSERT_TRUE(waitForData(2));
    ASSERT_TRUE(noticesHandled());
    s.channels[0].rangeIndex = 5;
    bus->find(id)->faults(
        [](UsbSim::DeviceFaults& f) { f.failNext[UsbSim::TransferKind::BulkOut] = MORVAK_USB_STATUS_IO; });
    EXPECT_FALSE(scope->start(s, false));
    EXPECT_EQ(board().decoded().relayFrames[0], frames[0]);
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(board().decoded().relayFrames[0], frames[0] + 1);
    EXPECT_EQ(board().decoded().relay[0], 0x04 | 0x40);
}

TEST_F(QJ9Sim, PacketFieldsAsTheBoardDecodesThem)
{
    ASSERT_NE(open(), nullptr);
    const auto& packet = [&] { return board().decoded().packet; };
    // A time-out of 0: no armed trigger.
    ASSERT_TRUE(scope->start(blockSettings({0}, 0.0), false));
    EXPECT_EQ(packet()[22], 2);
    EXPECT_EQ(packet()[1] & 0x02, 0);
    EXPECT_EQ(packet()[12], 7);
    // Waiting for ever: bit 3 clear, no time-out value.
    ASSERT_TRUE(scope->start(blockSettings({0}, -1.0), false));
    EXPECT_EQ(packet()[1], 0x02);
    EXPECT_EQ(packet()[22], 0);
    EXPECT_EQ(packet()[16] | packet()[17] | packet()[18] | packet()[19], 0);
    EXPECT_EQ(packet()[23], 0x01);
    scope->stop();
    // 1 ms: 1000 sample periods at 1 MS/s, byte 2 bit 5.
    ASSERT_TRUE(scope->start(blockSettings({0, 3}, 1e-3), false));
    EXPECT_EQ(packet()[1], 0x0A);
    EXPECT_EQ(packet()[2], 0x21);
    EXPECT_EQ(packet()[16] | packet()[17] << 8, 1000);
    EXPECT_EQ(packet()[23], 0x09);
    EXPECT_EQ(packet()[4], 99); // the divider code of 1 MS/s at 12 bits
    ASSERT_TRUE(waitForData(1));
    // Stream with channels 1 and 3: the lanes and their count.
    OscilloscopeSettings s = blockSettings({1, 3});
    s.measureMode = MeasureMode::STREAM;
    s.sampleRate = 1e5;
    s.recordLength = 4096;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(packet()[1] & 1, 1);
    EXPECT_EQ(packet()[2], 0x07);
    EXPECT_EQ(packet()[45], 0x32);
    EXPECT_EQ(packet()[46], 0x76);
    EXPECT_EQ(packet()[49], 3);
    EXPECT_TRUE(scope->stop());
    // A trigger kind the family has not: start fails.
    s = blockSettings({0}, 1e-3);
    s.channels[0].triggerKind = 7;
    EXPECT_FALSE(scope->start(s, false));
    // In a cable combination the block record is 20 samples shorter.
    scope->setCombineMode(1);
    EXPECT_EQ(scope->capabilities().recordLengthMax[1], 131'052u);
    scope->setCombineMode(0);
    EXPECT_EQ(scope->capabilities().recordLengthMax[1], 131'072u);
}

TEST_F(QJ9Sim, ATriggerStatusThatCannotBeReadCountsAsNoFlags)
{
    ASSERT_NE(open(), nullptr);
    board().registers().readMap[2] = 0x41;
    scope->dispatchDeviceEvent(MORVAK_USB_EVENT_TRIGGERED);
    EXPECT_TRUE(scope->isChannelTriggered(0));
    EXPECT_TRUE(scope->isTimeoutTriggered());
    firmware().faults().replyStatus[17] = 1;
    scope->dispatchDeviceEvent(MORVAK_USB_EVENT_TRIGGERED);
    EXPECT_FALSE(scope->isChannelTriggered(0));
    EXPECT_FALSE(scope->isTimeoutTriggered());
}

// A data ready whose block position cannot be read is not reported: the record read from a
// guessed place (position 0) would hand out samples the block never took. The next block measures.
TEST_F(QJ9Sim, ADataReadyWhosePositionCannotBeReadIsNotReported)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(blockSettings({0}), false));
    ASSERT_TRUE(waitForData(1));
    firmware().faults().replyStatus[17] = 1;
    bus->find(id)->raiseEvent(MORVAK_USB_EVENT_DATA_READY);
    ASSERT_TRUE(noticesHandled());
    EXPECT_EQ(firmware().faults().replyStatus.count(17), 0u) << "the position was not asked for";
    EXPECT_EQ(readyCount(), 1);
    ASSERT_TRUE(scope->start(blockSettings({0}), false));
    ASSERT_TRUE(waitForData(2));
}

TEST_F(QJ9Sim, RawLimitsPerResolution)
{
    ASSERT_NE(open(), nullptr);
    struct Case {
        uint8_t bits;
        double rate;
    };
    for (const Case c : {Case {12, 1e6}, Case {14, 1e6}, Case {16, 1e5}}) {
        OscilloscopeSettings s = blockSettings({0});
        s.resolution = c.bits;
        s.sampleRate = c.rate;
        const int before = readyCount();
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(waitForData(before + 1));
        const unsigned shift = 16 - c.bits;
        const uint64_t g = scope->calibration().channels[0].gains[4];
        const uint64_t d = (g >> shift) + (shift > 0 ? (g >> (shift - 1)) & 1 : 0);
        const uint64_t zero = 0x8000u >> shift;
        EXPECT_EQ(scope->getDataRawZero(0), zero) << int(c.bits);
        EXPECT_EQ(scope->getDataRawMin(0), zero - d) << int(c.bits);
        EXPECT_EQ(scope->getDataRawMax(0), std::min<uint64_t>(zero + d, 0xFFFFu >> shift)) << int(c.bits);
    }
    // At 16 bits there is no rounding bit: d is the gain word itself.
    EXPECT_EQ(scope->getDataRawMin(0), 0x8000u - scope->calibration().channels[0].gains[4]);
}

TEST_F(QJ9Sim, AClockSourceIsTakenOnlyOnceItsImageLoaded)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0});
    s.clockSource = 0;
    board().magicFromRead = 0;
    EXPECT_FALSE(scope->start(s, false));
    EXPECT_EQ(scope->clockSource(), -1);
    // The same source again: reloaded, since the failed load left it unknown.
    board().magicFromRead = board().magicReads + 1;
    const int loads = board().fpgaLoads;
    EXPECT_TRUE(scope->start(s, false));
    EXPECT_EQ(board().fpgaLoads, loads + 1);
    EXPECT_EQ(scope->clockSource(), 0);
    ASSERT_TRUE(waitForData(1));
    EXPECT_TRUE(scope->start(s, false));
    EXPECT_EQ(board().fpgaLoads, loads + 1);
}

TEST_F(QJ9Sim, ABlockOfFourChannelsFromTheBoard)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(blockSettings({0, 1, 2, 3}), false));
    ASSERT_TRUE(waitForData(1));
    std::vector<std::vector<uint16_t>> data(4, std::vector<uint16_t>(1000));
    void* buffers[4] = {data[0].data(), data[1].data(), data[2].data(), data[3].data()};
    ASSERT_EQ(scope->getData(buffers, 4, 0, 1000), 1000u);
    for (const auto& samples : data) {
        const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
        // A sine of a quarter of the range around the zero code (2048 at 12 bits).
        EXPECT_LT(*lo, 2048 - 300);
        EXPECT_GT(*hi, 2048 + 300);
        EXPECT_GT(*lo, 2048 - 700);
        EXPECT_LT(*hi, 2048 + 700);
    }
}

// The board's converters span the gain the EEPROM states, so the driver's correction by the same
// word is needed: 16-bit codes are 0x8000 + input / range x 32768 / (G / 65536 + 1), with G the
// gain word of the channel's range entry (range index + 3), whose words differ per channel.
TEST_F(QJ9Sim, EachChannelsCodesFollowTheGainWordOfItsRange)
{
    const std::array<double, 4> levels {0.7, 0.25, -0.2, -0.65};
    for (unsigned c = 0; c < 4; ++c)
        inputs->set(c + 1, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, levels[c]});
    ASSERT_NE(open(), nullptr);
    const Qj9EepromFields fields = defaultQj9EepromFields();
    for (const uint8_t rangeIndex : {3, 6}) {
        SCOPED_TRACE(int(rangeIndex));
        OscilloscopeSettings s = blockSettings({0, 1, 2, 3}, 0.0);
        s.resolution = 16;
        s.sampleRate = 1e5;
        for (auto& ch : s.channels)
            ch.rangeIndex = rangeIndex;
        const int before = readyCount();
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(waitForData(before + 1));
        std::vector<std::vector<uint16_t>> data(4, std::vector<uint16_t>(1000));
        void* buffers[4] = {data[0].data(), data[1].data(), data[2].data(), data[3].data()};
        ASSERT_EQ(scope->getData(buffers, 4, 0, 1000), 1000u);
        const double range = std::array {0.2, 0.4, 0.8, 2.0, 4.0, 8.0, 20.0, 40.0, 80.0}[rangeIndex];
        for (unsigned c = 0; c < 4; ++c) {
            const double g = 32768.0 / (fields.channels[c].gains[rangeIndex + 3] / 65536.0 + 1.0);
            EXPECT_NEAR(data[c][500], 32768.0 + levels[c] / range * g, 1.0) << "channel " << c;
        }
    }
}

// The offset value of a range's entry cancels the channel's own offset: a unit whose offset has
// moved by 0x100 steps since (the board's calibration changed after the EEPROM was read) reads its
// input 0x100 / 32768 of the range higher.
TEST_F(QJ9Sim, AnOffsetValueOffTheCalibratedOneMovesTheInput)
{
    inputs->set(1, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, 0.5});
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 0.0);
    s.resolution = 16;
    s.sampleRate = 1e5;
    s.channels[0].rangeIndex = 3;
    board().calibration.channels[0].offsets[3 + 3] -= 0x100;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(waitForData(1));
    std::vector<uint16_t> data(1000);
    void* buffers[4] = {data.data(), nullptr, nullptr, nullptr};
    ASSERT_EQ(scope->getData(buffers, 4, 0, 1000), 1000u);
    const double g = 32768.0 / (defaultQj9EepromFields().channels[0].gains[3 + 3] / 65536.0 + 1.0);
    EXPECT_NEAR(data[500], 32768.0 + (0.5 / 2.0 + 0x100 / 32768.0) * g, 1.0);
}

// The FPGA compares codes, and the driver makes a level's code with the range's gain: the record
// triggers where the input crosses the level the host asked for (a rising edge at 0.75 of the
// 2 V range: +1 V), read in volts with the raw limits the driver reports.
TEST_F(QJ9Sim, ARisingEdgeTriggersWhereTheInputCrossesTheRequestedLevel)
{
    inputs->set(1, UsbSim::InputSignal {UsbSim::Waveform::Sine, 1000.0, 1.5, 0.0});
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 1.0);
    s.channels[0].rangeIndex = 3;
    s.channels[0].levels = {0.75, 0.75};
    s.preSampleRatio = 0.5;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(waitForData(1));
    ASSERT_TRUE(scope->isChannelTriggered(0));
    std::vector<uint16_t> data(1000);
    void* buffers[4] = {data.data(), nullptr, nullptr, nullptr};
    ASSERT_EQ(scope->getData(buffers, 4, 0, 1000), 1000u);
    const double zero = double(scope->getDataRawZero(0));
    const auto volts
        = [&](uint16_t c) { return (c - zero) / (double(scope->getDataRawMax(0)) - zero) * 2.0; };
    // The sine rises by about 7 mV per sample there.
    EXPECT_LT(volts(data[498]), 1.0);
    EXPECT_NEAR(volts(data[500]), 1.0, 0.012);
}

// The block memory counts its addresses in samples from the arming, and register 3 is the
// trigger's: a trigger counts once packet bytes 12..15 of them (the valid pre-samples asked for
// and the 7 the unit needs) are recorded, so the valid count never covers a sample the unit has
// not taken, and every sample it covers holds the input. An armed block asking for 5,000 valid
// pre-samples gets them all; an unarmed one records as soon as it may, and the addresses from
// before its arming read code 0.
TEST_F(QJ9Sim, TheMemoryCountsTheSamplesFromTheArming)
{
    struct Case {
        const char* name;
        bool armed;
        uint32_t length;
        double ratio;
        bool presamplesValid;
        uint64_t valid;         // the valid pre-samples
        uint64_t lowestCounter; // register 3 at least (armed) or exactly (unarmed)
    };
    const Case cases[] = {
        {"armed, 5,000 pre-samples valid", true, 10000, 0.5, true, 5000, 5007},
        {"unarmed, 300 pre-samples valid", false, 1000, 0.3, true, 300, 307},
        {"unarmed, no valid pre-samples asked", false, 1000, 0.5, false, 0, 7},
        {"armed, every sample before the trigger", true, 1000, 1.0, true, 1000, 1007},
    };
    inputs->set(1, UsbSim::InputSignal {UsbSim::Waveform::Sine, 1000.0, 1.5, 0.0});
    ASSERT_NE(open(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OscilloscopeSettings s = blockSettings({0}, c.armed ? 1.0 : 0.0);
        s.recordLength = c.length;
        s.preSampleRatio = c.ratio;
        s.presamplesValid = c.presamplesValid;
        s.channels[0].rangeIndex = 3; // 2 V
        s.channels[0].levels = {0.5, 0.5};
        const int before = readyCount();
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(waitForData(before + 1));
        const uint64_t counter = scope->getSampleCounter();
        if (c.armed)
            EXPECT_GE(counter, c.lowestCounter);
        else
            EXPECT_EQ(counter, c.lowestCounter);
        EXPECT_EQ(scope->getValidPreSampleCount(), c.valid);
        const uint32_t pre = uint32_t(std::lround(c.length * c.ratio));
        std::vector<uint16_t> data(c.length);
        void* buffers[4] = {data.data(), nullptr, nullptr, nullptr};
        ASSERT_EQ(scope->getData(buffers, 4, 0, c.length), c.length);
        // Record sample i lies at address counter - pre + i: those below address 0 were never
        // taken and read code 0 (the range's bottom once clipped). Every 250 samples the unit
        // took span a good part of the sine.
        const uint64_t taken = counter >= pre ? 0 : pre - counter;
        for (uint64_t i = 0; i < taken; ++i)
            ASSERT_LE(data[i], scope->getDataRawMin(0)) << "sample " << i << " from before the arming";
        for (uint64_t from = taken; from + 250 <= c.length; from += 250) {
            const auto [lo, hi]
                = std::minmax_element(data.begin() + long(from), data.begin() + long(from) + 250);
            EXPECT_GT(*hi - *lo, 300) << "samples " << from << " to " << from + 250;
        }
    }
}

// A block waiting for a channel trigger that never comes (no time-out) records at once when the
// host forces the trigger, and says it was forced.
TEST_F(QJ9Sim, AForcedTriggerEndsTheWaitAtOnce)
{
    inputs->set(1, UsbSim::InputSignal {UsbSim::Waveform::Sine, 1000.0, 1.0, 0.0});
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, -1.0);
    s.channels[0].levels = {0.95, 0.95}; // above the sine's peak
    ASSERT_TRUE(scope->start(s, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(readyCount(), 0) << "no trigger, no time-out";
    ASSERT_TRUE(scope->forceTrigger());
    ASSERT_TRUE(waitForData(1));
    EXPECT_TRUE(scope->isForceTriggered());
    EXPECT_FALSE(scope->isChannelTriggered(0));
    EXPECT_FALSE(scope->isTimeoutTriggered());
    std::vector<uint16_t> data(1000);
    void* buffers[4] = {data.data(), nullptr, nullptr, nullptr};
    ASSERT_EQ(scope->getData(buffers, 4, 0, 1000), 1000u);
    const auto [low, high] = std::minmax_element(data.begin(), data.end());
    EXPECT_GT(int {*high} - int {*low}, 500) << "a full period of the sine";
}

// A data ready that reaches the driver while its block still acquires was sent for a run before it
// (one stopped, or the last of a combination that handed the unit back): the host never hears of
// it, and the block's own still comes when it ends.
TEST_F(QJ9Sim, ALateDataReadyIsNotTakenForABlockThatStillAcquires)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, -1.0);
    s.channels[0].levels = {0.95, 0.95}; // above the input's peak
    ASSERT_TRUE(scope->start(s, false));
    bus->find(id)->raiseEvent(MORVAK_USB_EVENT_DATA_READY);
    ASSERT_TRUE(noticesHandled());
    EXPECT_EQ(readyCount(), 0);
    ASSERT_TRUE(scope->forceTrigger());
    ASSERT_TRUE(waitForData(1));
}

// The triggered twin: the board sends a block's triggered while the block still records, so the
// question whether it acquires cannot tell a late one. A triggered notice that reaches the driver
// after the next block was armed (run A's, a block triggered by CH1) is not taken: the status the
// instrument gives for the armed block names no cause yet. The block is not triggered, no triggered
// event goes out, and a force ends it, with its own cause.
TEST_F(QJ9Sim, ALateTriggeredIsNotTakenForAnArmedBlockThatHasNotTriggered)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, -1.0);
    ASSERT_TRUE(scope->start(s, false)); // the default sine crosses half the range at once
    ASSERT_TRUE(waitForData(1));
    ASSERT_TRUE(scope->isChannelTriggered(0));
    ASSERT_TRUE(noticesHandled());
    const int triggeredBefore = triggeredCount();
    s.channels[0].levels = {0.95, 0.95}; // above the input's peak
    ASSERT_TRUE(scope->start(s, false));
    bus->find(id)->raiseEvent(MORVAK_USB_EVENT_TRIGGERED);
    ASSERT_TRUE(noticesHandled());
    EXPECT_FALSE(scope->m_triggered);
    EXPECT_FALSE(scope->isChannelTriggered(0));
    EXPECT_EQ(triggeredCount(), triggeredBefore);
    ASSERT_TRUE(scope->forceTrigger());
    ASSERT_TRUE(waitForData(2));
    EXPECT_TRUE(scope->m_triggered);
    EXPECT_TRUE(scope->isForceTriggered());
    EXPECT_FALSE(scope->isChannelTriggered(0));
    EXPECT_EQ(triggeredCount(), triggeredBefore + 1);
}

// In a block whose trigger is armed, a triggered notice whose status read (register 2) names no
// cause leaves the block untriggered; one naming a channel, the trigger input, a force or the
// time-out triggers it, and so does one whose status cannot be read (the instrument sets the cause
// before it sends the notice; a failed read is ignored, the flags as they were).
TEST_F(QJ9Sim, AnArmedBlockDropsATriggeredNoticeOnlyWhenItsStatusNamesNoCause)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0, 3}, -1.0);
    s.channels[0].levels = {0.95, 0.95};
    s.channels[3].levels = {0.95, 0.95};
    const struct {
        uint8_t status;
        bool readFails;
        bool taken;
    } rows[] = {
        {0x00, false, false}, {0x01, false, true}, {0x08, false, true}, {0x10, false, true},
        {0x20, false, true},  {0x40, false, true}, {0x01, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "status " << int {row.status} << (row.readFails ? ", unread" : ""));
        ASSERT_TRUE(scope->start(s, false));
        board().registers().readMap[2] = row.status;
        if (row.readFails)
            firmware().faults().replyStatus[17] = 1;
        scope->dispatchDeviceEvent(MORVAK_USB_EVENT_TRIGGERED);
        EXPECT_EQ(scope->m_triggered.load(), row.taken);
        const bool flags = row.taken && !row.readFails;
        EXPECT_EQ(scope->isChannelTriggered(0), flags && (row.status & 0x01) != 0);
        EXPECT_EQ(scope->isChannelTriggered(3), flags && (row.status & 0x08) != 0);
        EXPECT_EQ(scope->isTriggerInputTriggered(0x300100), flags && (row.status & 0x10) != 0);
        EXPECT_EQ(scope->isForceTriggered(), flags && (row.status & 0x20) != 0);
        EXPECT_EQ(scope->isTimeoutTriggered(), flags && (row.status & 0x40) != 0);
        firmware().faults().replyStatus.clear();
    }
}

// A failed pipe transfer may have carried an armed block's triggered notice, which the instrument
// does not send again: the block reads its trigger status (register 2) back as the notice would
// have, so a block triggered by any cause (the trigger input among them: a cable combination's
// slave, whose record is placed by that flag) says so, and the host hears of the trigger once,
// also when the notice itself comes after all. A status naming no cause, or one that cannot be
// read, leaves the block untriggered: the lost message may have been another.
TEST_F(QJ9Sim, AFailedPipeTransferReadsALostTriggerBackFromTheStatus)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0, 3}, -1.0);
    s.channels[0].levels = {0.95, 0.95};
    s.channels[3].levels = {0.95, 0.95};
    struct Row {
        uint8_t status;
        bool readFails;
    };
    std::vector<Row> rows {{0x00, false}, {0x10, true}};
    for (uint8_t cause = 0x01; cause <= 0x40; cause = static_cast<uint8_t>(cause << 1))
        rows.push_back({cause, false});
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "status " << int {row.status} << (row.readFails ? ", unread" : ""));
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(noticesHandled());
        const int before = triggeredCount();
        board().registers().readMap[2] = row.status;
        if (row.readFails)
            firmware().faults().replyStatus[17] = 1;
        scope->dispatchDeviceEvent(MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED);
        firmware().faults().replyStatus.clear();
        const bool taken = row.status != 0 && !row.readFails;
        EXPECT_EQ(scope->m_triggered.load(), taken);
        for (uint16_t ch = 0; ch < 4; ++ch)
            EXPECT_EQ(scope->isChannelTriggered(ch), taken && (row.status >> ch & 1) != 0) << "CH" << ch + 1;
        EXPECT_EQ(scope->getCombineTriggerFlag(), taken && (row.status & 0x10) != 0);
        EXPECT_EQ(scope->isForceTriggered(), taken && (row.status & 0x20) != 0);
        EXPECT_EQ(scope->isTimeoutTriggered(), taken && (row.status & 0x40) != 0);
        ASSERT_TRUE(noticesHandled());
        EXPECT_EQ(triggeredCount(), before + (taken ? 1 : 0));
        // The notice itself, after all: taken where the status names a cause, heard of once.
        scope->dispatchDeviceEvent(MORVAK_USB_EVENT_TRIGGERED);
        ASSERT_TRUE(noticesHandled());
        EXPECT_EQ(triggeredCount(), before + (row.status != 0 ? 1 : 0));
        EXPECT_EQ(scope->getCombineTriggerFlag(), (row.status & 0x10) != 0);
        ASSERT_TRUE(scope->stop().ended);
    }
}

// Copy k of the calibration block (k-th address of the read order) carries serial 300 + k; the
// first `failures` EEPROM reads fail as the firmware reports them (data phase, failing reply).
TEST_F(QJ9Sim, UnreadableCopiesAreSkippedForTheNextOne)
{
    for (int failures = 0; failures <= 4; ++failures) {
        SCOPED_TRACE(failures);
        boot("qj9", 91 + uint32_t(failures));
        auto& bytes = board().eeprom().bytes();
        for (unsigned k = 0; k < 4; ++k) {
            Qj9EepromFields f = board().calibration;
            f.serialNumber = 300 + k;
            const auto block = Fixtures::encodeQj9Block(Fixtures::makeQj9RecordTree(f));
            std::copy(block.begin(), block.end(), bytes.begin() + EepromAddressesQJ9[k]);
        }
        firmware().faults().eepromReadFailures = failures;
        if (failures == 4) {
            EXPECT_THROW(openPair(), EInvalidEeprom) << "the other four addresses hold no copy";
            continue;
        }
        ASSERT_NE(openBooted(), nullptr);
        EXPECT_EQ(scope->info().serialNumber, 300u + uint32_t(failures));
        Testing::releaseHardware(scope);
    }
}

// A stream whose configuration the instrument refuses, or that never reaches it, is stopped
// again: the next start can start the stream, which then delivers its blocks.
TEST_F(QJ9Sim, AStreamThatFailsToStartIsStoppedAgain)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0, 2});
    s.measureMode = MeasureMode::STREAM;
    s.sampleRate = 1e5;
    s.recordLength = 1000;
    const struct {
        const char* what;
        std::function<void()> fault;
    } rows[] = {
        {"the configuration refused", [&] { board().failConfigure = 1; }},
        {"the configuration not sent",
         [&] {
             bus->find(id)->faults([](UsbSim::DeviceFaults& f) {
                 f.failNext[UsbSim::TransferKind::BulkOut] = MORVAK_USB_STATUS_IO;
             });
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const int ready = readyCount();
        const int packets = board().decoded().packets;
        row.fault();
        EXPECT_FALSE(scope->start(s, false));
        EXPECT_EQ(board().decoded().packets, packets);
        // Had the stream stayed on, this start could not start it again.
        ASSERT_TRUE(scope->start(s, false));
        EXPECT_TRUE(waitForData(ready + 2)) << "stream blocks";
        EXPECT_TRUE(scope->stop());
    }
}

class QJ9Tenaxil : public QJ9Sim {
protected:
    void SetUp() override
    {
        QJ9Sim::SetUp();
        boot();
        Qj9EepromFields f = defaultQj9EepromFields();
        for (auto& ch : f.channels)
            ch.resistance = std::array<uint32_t, 4> {256'000u, 256'000'000u, 2'560'000u, 65'536u}; // a0 = 1 V
        writeEeprom(f);
        ASSERT_NE(openBooted(), nullptr);
        ASSERT_TRUE(scope->calibration().resistanceCalibrated);
    }
};

TEST_F(QJ9Tenaxil, ChannelsZeroAndTwoAreMeasuredInTurnAndDataReadyComesOnce)
{
    OscilloscopeSettings s = blockSettings({0, 2});
    s.tenaxil = 1;
    board().tenaxilVolts = {1.0, 1.0, 3.0, 1.0};
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(waitForData(1));
    ASSERT_TRUE(waitForTenaxilEnd());
    const auto relays = board().decoded().tenaxilRelays;
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_EQ(relays[0][0], 0xE4);
    EXPECT_EQ(relays[1][2], 0xE4);
    EXPECT_NE(relays[1][0], 0xE4) << "channel 0's relay restored";
    EXPECT_EQ(*scope->getTenaxilData(), (std::vector<uint8_t> {1, 0, 2, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readyCount(), 1);
}

TEST_F(QJ9Tenaxil, AFailingSecondStartEndsTheTestAndDataReadyStillComes)
{
    OscilloscopeSettings s = blockSettings({0, 2});
    s.tenaxil = 1;
    board().failConfigure = 2;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(waitForData(1));
    ASSERT_TRUE(waitForTenaxilEnd());
    EXPECT_EQ(*scope->getTenaxilData(), (std::vector<uint8_t> {1, 0, 0, 0}));
    EXPECT_EQ(readyCount(), 1);
}

TEST_F(QJ9Tenaxil, AResistanceChannelOnItsLargestRangeUsesTheRelayAndOffsetOfVoltageRange4)
{
    EXPECT_EQ(scope->capabilities().channels[0].ranges[4].back(), 1e6);
    OscilloscopeSettings s = blockSettings({1});
    s.channels[1].coupling = 4;
    s.channels[1].rangeIndex = 8;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(board().decoded().relay[1], 0xE4);
    EXPECT_EQ(board().decoded().offset[1], defaultQj9EepromFields().channels[1].offsets[4 + 3]);
    ASSERT_TRUE(waitForData(1));
    std::vector<float> ohms(1000, -1.0f);
    void* buffers[4] = {nullptr, ohms.data(), nullptr, nullptr};
    ASSERT_EQ(scope->getData(buffers, 4, 0, 1000), 1000u);
    EXPECT_TRUE(std::all_of(ohms.begin(), ohms.end(), [](float r) { return r >= 0.0f && std::isfinite(r); }))
        << ohms[0] << " " << ohms[999];
}

// Host calls one after another, as a front object makes them (block, stream and Tenaxil starts,
// data reads after data ready, raw limits, io, stop), while the instrument's loop runs the
// data-ready handlers of the board's blocks (a stream's keep coming while the host reads; the
// Tenaxil handler restarts the measurement under the driver mutex that start and stop take)
// between the handlers of a flood of triggered and overflow events. No data race (this program
// runs under TSan too) and no deadlock: every call returns.
TEST_F(QJ9Tenaxil, HostCallsRaceTheEventHandlers)
{
    const auto device = bus->find(id);
    ASSERT_NE(device, nullptr);
    OscilloscopeSettings block = blockSettings({0, 1, 2, 3});
    OscilloscopeSettings stream = blockSettings({0, 2});
    stream.measureMode = MeasureMode::STREAM;
    stream.sampleRate = 1e5;
    stream.recordLength = 1000;
    OscilloscopeSettings tenaxil = blockSettings({0, 2, 3});
    tenaxil.tenaxil = 1;
    std::vector<std::vector<uint16_t>> data(4, std::vector<uint16_t>(1000));
    void* buffers[4] = {data[0].data(), data[1].data(), data[2].data(), data[3].data()};
    int fullReads = 0;
    uint64_t limits = 0;
    // The flood keeps a few triggered events on their way at any time (a flood without bound
    // would only queue the board's data ready behind it).
    struct Flood {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t handled = 0;
        bool on = true;
    };
    const auto state = std::make_shared<Flood>();
    const boost::signals2::scoped_connection handled
        = scope->eventSignal().connect([state](Event event, uint32_t) {
              if (event != Event::TRIGGERED)
                  return;
              std::lock_guard lock(state->mutex);
              ++state->handled;
              state->changed.notify_all();
          });
    std::thread flood([state, device] {
        for (uint64_t raised = 0;; ++raised) {
            {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return !state->on || raised < state->handled + 4; });
                if (!state->on)
                    return;
            }
            device->raiseEvent(MORVAK_USB_EVENT_TRIGGERED);
            device->raiseEvent(MORVAK_USB_EVENT_DATA_OVERFLOW);
        }
    });
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const int kind = round % 3; // block, stream, Tenaxil
        const int before = readyCount();
        EXPECT_TRUE(scope->start(kind == 0 ? block : (kind == 1 ? stream : tenaxil), false));
        // A block is read once; a stream three blocks, while the next ones come in.
        const int reads = kind == 0 ? 1 : (kind == 1 ? 3 : 0);
        for (int k = 0; k < reads && waitForData(before + k + 1); ++k)
            fullReads += scope->getData(buffers, 4, 0, 1000) == 1000u ? 1 : 0;
        // Every other Tenaxil test runs to its end; the others are stopped on the way.
        if (kind == 2 && round % 2 == 0) {
            EXPECT_TRUE(waitForData(before + 1));
        }
        for (uint16_t ch = 0; ch < 4; ++ch)
            limits += scope->getDataRawMax(ch) - scope->getDataRawMin(ch) + scope->isRangeMaxReachable(ch);
        uint64_t word = 0;
        uint32_t length = sizeof word;
        EXPECT_EQ(scope->io(Fx2Io::FIRMWARE_VERSION, nullptr, 0, &word, &length), IoResult::DONE);
        scope->stop();
    }
    {
        std::lock_guard lock(state->mutex);
        state->on = false;
        state->changed.notify_all();
    }
    flood.join();
    EXPECT_GT(fullReads, 20);
    EXPECT_GT(limits, 0u);
    EXPECT_FALSE(scope->tenaxilRunning());
    // The driver still measures after the flood.
    const int before = readyCount();
    ASSERT_TRUE(scope->start(block, false));
    EXPECT_TRUE(waitForData(before + 1));
}

} // namespace
