// The QP2: its calibration in both formats (fixture trees), the SPI command of its DACs, and
// the driver on the simulated probe (qp2 / qp2alt boards): the records, the firmware loader,
// the front-end cache, the acquisition packet and block reads from the board's memory.
#include "drivers/qp2/calibration_qp2.h"
#include "drivers/qp2/hardware_oscilloscope_qp2.h"
#include "drivers/qp2/product_qp2.h"

#include "boards/qp2.h"
#include "fixtures/qp2.h"
#include "release_hardware.h"
#include "scope_events.h"
#include "simfixture.h"

#include "core/runtime/exceptions.h"
#include "core/runtime/handoff.h"
#include "drivers/producttable.h"
#include "usb/usbio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Morvak;
using namespace Morvak::QP2;
using Morvak::Fixtures::defaultQp2EepromFields;
using Morvak::Fixtures::makeQp2CalibrationTree;
using Morvak::Fixtures::Qp2EepromFields;

CalibrationQP2 parsed(const Qp2EepromFields& fields, uint16_t usbProductId)
{
    const auto tree = makeQp2CalibrationTree(fields);
    return parseCalibrationQP2(tree.get(), usbProductId);
}

std::string failureOf(const Qp2EepromFields& fields, uint16_t usbProductId)
{
    try {
        parsed(fields, usbProductId);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(CalibrationQP2, TheProductId65FormatNamesTheProbeAndCarriesItsLimitsAndWords)
{
    Qp2EepromFields f = defaultQp2EepromFields(65);
    f.modelName = "-50ZQ";
    f.sampleRateMaxBlock = 5e7;
    f.recordLengthMaxBlock = 262'144;
    const CalibrationQP2 c = parsed(f, 65);
    EXPECT_EQ(c.serialNumber, f.serialNumber);
    EXPECT_EQ(c.calibrationDate, f.calibrationDate);
    EXPECT_EQ(c.extraValue, f.extraValue);
    EXPECT_EQ(c.nameSuffix, "-50ZQ");
    EXPECT_EQ(c.pcbVersionMajor, 1);
    EXPECT_EQ(c.pcbVersionMinor, 2);
    EXPECT_EQ(c.sampleRateMaxBlock, 5e7);
    EXPECT_EQ(c.sampleRateMaxStream, 1e7);
    EXPECT_EQ(c.recordLengthMaxBlock, 262'144u);
    EXPECT_EQ(c.gains, f.gains);
    EXPECT_EQ(c.offsets, f.offsets);
    EXPECT_TRUE(c.identity.empty());
}

TEST(CalibrationQP2, TheProductId19FormatWithoutRatesTakesItsDefaultsAndNamesTheSuffixFromTheRate)
{
    Qp2EepromFields f = defaultQp2EepromFields(19);
    f.sampleRateMaxBlock.reset();
    f.sampleRateMaxStream.reset();
    const CalibrationQP2 c = parsed(f, 19);
    EXPECT_EQ(c.sampleRateMaxBlock, 1e8);
    EXPECT_EQ(c.sampleRateMaxStream, 1e7);
    EXPECT_EQ(c.recordLengthMaxBlock, 1'048'576u);
    EXPECT_EQ(c.nameSuffix, "-100ZQ");
    EXPECT_EQ(c.identity.size(), 20u);
    EXPECT_EQ(c.gains, f.gains);

    f.sampleRateMaxBlock = 2.5e7;
    EXPECT_EQ(parsed(f, 19).nameSuffix, "-25ZQ");
}

TEST(CalibrationQP2, AnotherProductIdDecodesNothing)
{
    const CalibrationQP2 c = parsed(defaultQp2EepromFields(65), 11);
    EXPECT_EQ(c.sampleRateMaxBlock, 0.0);
    EXPECT_EQ(c.serialNumber, 0u);
    EXPECT_EQ(c.gains[0], 0);
}

TEST(CalibrationQP2, MalformedTreesFailWithTheirTexts)
{
    struct Case {
        const char* what;
        uint16_t usbProductId;
        void (*change)(Qp2EepromFields&);
        const char* failure;
    };
    const Case cases[] = {
        {"empty model name", 65, [](Qp2EepromFields& f) { f.modelName.clear(); }, "Invalid model name"},
        {"PCB version 0", 65, [](Qp2EepromFields& f) { f.pcbVersion = 0; }, "Invalid pcbVersion"},
        {"gain words short", 65, [](Qp2EepromFields& f) { f.gainBytes = 22; }, "Invalid channel gain"},
        {"gain words long", 19, [](Qp2EepromFields& f) { f.gainBytes = 26; }, "Invalid channel gain"},
        {"offset words short", 19, [](Qp2EepromFields& f) { f.offsetBytes = 0; }, "Invalid channel offset"},
        {"fine", 65, [](Qp2EepromFields&) {}, ""},
    };
    for (const Case& c : cases) {
        Qp2EepromFields f = defaultQp2EepromFields(c.usbProductId);
        c.change(f);
        EXPECT_EQ(failureOf(f, c.usbProductId), c.failure) << c.what;
    }
    IffChunk wrongForm(IffChunk::RIFF, IffChunk::makeId("ESCP"));
    EXPECT_THROW(parseCalibrationQP2(&wrongForm, 65), std::runtime_error);
    EXPECT_THROW(parseCalibrationQP2(nullptr, 19), std::runtime_error);
}

TEST(DacCommandQP2, SixWritesToTarget4WithTheValuesBitReversed)
{
    const auto cmd = dacCommandQP2(0x1234, 0xA5C3);
    const std::array<uint8_t, 25> expected {36, 4, 2,    0x80, 0xC8, // 0x13 reversed
                                            4,  2, 0xA0, 0x88,       // 0x11
                                            4,  2, 0xC0, 0xD3,       // ~0x34 = 0xCB
                                            4,  2, 0x00, 0x65,       // 0xA6
                                            4,  2, 0x20, 0x25,       // 0xA4
                                            4,  2, 0x40, 0xC3};      // 0xC3 reversed is 0xC3
    EXPECT_EQ(cmd, expected);
    // High bytes at the ends of the DAC keep both writes inside 0..255.
    const auto ends = dacCommandQP2(0x00FF, 0xFF00);
    EXPECT_EQ(ends[4], 0x40); // 2 reversed
    EXPECT_EQ(ends[8], 0x00);
    EXPECT_EQ(ends[16], 0xFF);
    EXPECT_EQ(ends[20], 0xBF); // 253 reversed
}

// ---- the driver on the simulated probe ----

class QP2Sim : public SimUsbTest, protected Testing::ScopeEvents {
protected:
    void TearDown() override
    {
        setUsbSleeper(nullptr);
        Testing::releaseHardware(scope);
        SimUsbTest::TearDown();
    }

    // Plugs the board, loads the firmware, opens the probe; the board as the device sees it.
    std::shared_ptr<HardwareOscilloscopeQP2> open(const std::string& board, uint32_t serial = 77)
    {
        UsbSim::BoardOptions options;
        options.serial = serial;
        options.inputs = inputs;
        const uint64_t boot = bus->plug((*UsbSim::BoardRegistry::instance().find(board))(options));
        bus->drain();
        {
            const auto usb = USBIO::open(entryOf(boot));
            EXPECT_FALSE(isFirmwareRunningFX2(usb));
            EXPECT_TRUE(loadFirmwareQP2(usb));
        }
        bus->drain();
        id = bus->devices().back().device_id;
        const auto usb = USBIO::open(entryOf(id));
        const DeviceInfo* info = findDeviceInfoUSB(usb->productId());
        EXPECT_NE(info, nullptr);
        HardwarePair pair;
        info->usb->open(usb, *info, pair);
        scope = std::dynamic_pointer_cast<HardwareOscilloscopeQP2>(pair.oscilloscope);
        if (scope)
            watch(*scope);
        return scope;
    }

    UsbSim::Qp2Board& board()
    {
        UsbSim::Qp2Board* found = nullptr;
        bus->find(id)->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& firmware) {
            found = dynamic_cast<UsbSim::Qp2Board*>(&firmware.board());
        });
        return *found;
    }

    static OscilloscopeSettings blockSettings(double timeout)
    {
        OscilloscopeSettings s;
        s.measureMode = MeasureMode::BLOCK;
        s.resolution = 10;
        s.sampleRate = 1e6;
        s.recordLength = 1000;
        s.triggerTimeout = timeout;
        s.channels.resize(1);
        s.channels[0].enabled = 1;
        s.channels[0].coupling = 0;
        s.channels[0].rangeIndex = 3;
        s.channels[0].triggerEnabled = 1;
        s.channels[0].triggerKind = 0;
        s.channels[0].levels = {0.5, 0.5};
        s.channels[0].hystereses = {0.05, 0.05};
        return s;
    }

    bool noticesHandled()
    {
        return overflowHandled([&] { bus->find(id)->raiseEvent(MORVAK_USB_EVENT_DATA_OVERFLOW); });
    }

    std::shared_ptr<UsbSim::InputSignals> inputs = std::make_shared<UsbSim::InputSignals>();
    uint64_t id = 0;
    std::shared_ptr<HardwareOscilloscopeQP2> scope;
};

TEST_F(QP2Sim, BothRecordsOpenTheSameDriver)
{
    ASSERT_NE(open("qp2alt", 31), nullptr);
    EXPECT_EQ(scope->info().name, "Ostravel QP2");
    EXPECT_EQ(scope->info().nameSuffix, "-100ZQ");
    EXPECT_EQ(scope->info().serialNumber, 31u);
    EXPECT_EQ(scope->info().productId, 18u);
    scope.reset();

    ASSERT_NE(open("qp2", 32), nullptr);
    EXPECT_EQ(scope->info().name, "Ostravel QP2");
    EXPECT_EQ(scope->info().nameSuffix, "-100ZQ");
    EXPECT_EQ(scope->info().serialNumber, 32u);
    EXPECT_EQ(scope->capabilities().sampleRateMaxBlock.front(), 1e8);
    EXPECT_EQ(&getDeviceInfoQP2().usb->open.target_type(), &getDeviceInfoQP2Alt().usb->open.target_type());
}

// The longest stream record is the link's stream memory (256 MiB on the simulated bus) for four
// samples of two bytes, whatever the family's builder says without a link.
TEST_F(QP2Sim, TheStreamRecordLengthMaximumIsTheLinksStreamMemoryOverEightBytes)
{
    uint32_t serial = 40;
    for (const char* name : {"qp2alt", "qp2"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(open(name, ++serial), nullptr);
        EXPECT_EQ(scope->capabilities().recordLengthMax[0], 33'554'432u);
        EXPECT_EQ(scope->oscilloscopeVerify()->verifyRecordLength(50'000'000, 0, 10, {true}), 33'554'432u);
        Testing::releaseHardware(scope);
    }
}

TEST_F(QP2Sim, TheSameRangeTwiceSendsNoFrontEndTrafficAndDoesNotPause)
{
    // The front end's one settle, whatever the slices it is slept in.
    std::atomic<int64_t> slept {0};
    setUsbSleeper([&](std::chrono::microseconds d) { slept += d.count(); });
    ASSERT_NE(open("qp2alt"), nullptr);
    const OscilloscopeSettings s = blockSettings(0.0);
    ASSERT_TRUE(scope->start(s, false));
    const auto fields = defaultQp2EepromFields(65);
    EXPECT_EQ(board().decoded().dacCommands, 1);
    EXPECT_EQ(board().decoded().gainCode, 0xC6 | 1);
    EXPECT_EQ(board().decoded().offsetWord, fields.offsets[3]);
    EXPECT_EQ(board().decoded().gainWord, fields.gains[3]);
    EXPECT_EQ(slept.load(), 100'000);
    ASSERT_TRUE(waitForData(1));
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(board().decoded().dacCommands, 1);
    EXPECT_EQ(slept.load(), 100'000);
    EXPECT_EQ(board().decoded().packets, 2);
}

TEST_F(QP2Sim, AcquisitionPacketFields)
{
    setUsbSleeper([](std::chrono::microseconds) {});
    ASSERT_NE(open("qp2alt"), nullptr);
    const auto& packet = [&] { return board().decoded().packet; };

    // Time-out 0: no block trigger (bit 1 clear), byte 20 = 3.
    ASSERT_TRUE(scope->start(blockSettings(0.0), false));
    EXPECT_EQ(packet()[0], 5);
    EXPECT_EQ(packet()[1], 0x08);
    EXPECT_EQ(packet()[20], 3);
    EXPECT_EQ(packet()[26], 34);
    EXPECT_EQ(packet()[2] | packet()[3] << 8, 99); // 1e8 / 1e6 - 1

    // Waiting for ever: bit 3 clear, the block trigger set, byte 26 = 2, no time-out samples.
    ASSERT_TRUE(scope->start(blockSettings(-1.0), false));
    EXPECT_EQ(packet()[1], 0x02);
    EXPECT_EQ(packet()[20], 1);
    EXPECT_EQ(packet()[26], 2);
    EXPECT_EQ(packet()[14] | packet()[15] << 8, 0);
    scope->stop();

    // 1 ms at 1 MS/s: 1000 samples; post-trigger count 1000 + 1 - 4.
    ASSERT_TRUE(scope->start(blockSettings(1e-3), false));
    EXPECT_EQ(packet()[1], 0x0A);
    EXPECT_EQ(packet()[14] | packet()[15] << 8, 1000);
    EXPECT_EQ(packet()[10] | packet()[11] << 8, 997);
    EXPECT_EQ(packet()[18] | packet()[19] << 8, 256);
}

TEST_F(QP2Sim, TriggerLevelsAreCodesOf65535AndTheRisingEdgeClampsItsLowerLevel)
{
    setUsbSleeper([](std::chrono::microseconds) {});
    ASSERT_NE(open("qp2alt"), nullptr);
    const auto levels = [&] {
        const auto& p = board().decoded().packet;
        return std::array<int, 3> {p[21], p[22] | p[23] << 8, p[24] | p[25] << 8};
    };
    struct Case {
        uint32_t kind;
        double level0, level1, hysteresis;
        std::array<int, 3> expected; // kind, B, A
    };
    const Case cases[] = {
        {0, 1.0, 0.0, 0.0, {0, 65535, 65535}},   {0, 0.5, 0.0, 0.1, {0, 26214, 32768}},
        {0, 0.02, 0.0, 0.1, {0, 0, 1311}}, // below 0 before the clamp
        {1, 0.98, 0.0, 0.1, {1, 65535, 64224}},  {2, 0.25, 0.75, 0.0, {2, 16384, 49151}},
        {3, 0.75, 0.25, 0.0, {3, 16384, 49151}},
    };
    for (const Case& c : cases) {
        OscilloscopeSettings s = blockSettings(0.0);
        s.channels[0].triggerKind = c.kind;
        s.channels[0].levels = {c.level0, c.level1};
        s.channels[0].hystereses = {c.hysteresis, c.hysteresis};
        ASSERT_TRUE(scope->start(s, false));
        EXPECT_EQ(levels(), c.expected) << c.kind << " " << c.level0;
    }
    OscilloscopeSettings s = blockSettings(0.0);
    s.channels[0].triggerKind = 4;
    try {
        scope->start(s, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trigger kind not supported!");
    }
}

TEST_F(QP2Sim, ABlockComesFromTheBoardsMemory)
{
    setUsbSleeper([](std::chrono::microseconds) {});
    ASSERT_NE(open("qp2alt"), nullptr);
    ASSERT_TRUE(scope->start(blockSettings(0.0), false));
    ASSERT_TRUE(waitForData(1));
    const int readDones = board().decoded().readDones;
    std::vector<uint16_t> samples(1000, 0xFFFF);
    void* buffers[1] = {samples.data()};
    ASSERT_EQ(scope->getData(buffers, 1, 0, 1000), 1000u);
    EXPECT_EQ(board().decoded().readDones, readDones + 1);
    // A 1 kHz sine of a quarter of the range around code 512, over a whole period.
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    EXPECT_GE(*lo, 512 - 140);
    EXPECT_LE(*hi, 512 + 140);
    EXPECT_LT(*lo, 512 - 100);
    EXPECT_GT(*hi, 512 + 100);
}

// The block memory counts its addresses in samples from the arming, and register 5 is the
// trigger's: a trigger counts once packet bytes 6..9 of them (the valid pre-samples asked for and
// the 4 the probe needs) are recorded, so the valid count never covers a sample the probe has not
// taken, and every sample it covers holds the input. An armed block asking for 5,000 valid
// pre-samples gets them all; an unarmed one records as soon as it may, and the addresses from
// before its arming read code 0.
TEST_F(QP2Sim, TheMemoryCountsTheSamplesFromTheArming)
{
    struct Case {
        const char* name;
        bool armed;
        uint32_t length;
        bool presamplesValid;
        uint64_t valid;         // the valid pre-samples
        uint64_t lowestCounter; // register 5 at least (armed) or exactly (unarmed)
    };
    const Case cases[] = {
        {"armed, 5,000 pre-samples valid", true, 10000, true, 5000, 5004},
        {"unarmed, 500 pre-samples valid", false, 1000, true, 500, 504},
        {"unarmed, no valid pre-samples asked", false, 1000, false, 0, 4},
    };
    setUsbSleeper([](std::chrono::microseconds) {});
    ASSERT_NE(open("qp2"), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OscilloscopeSettings s = blockSettings(c.armed ? 1.0 : 0.0);
        s.recordLength = c.length;
        s.preSampleRatio = 0.5;
        s.presamplesValid = c.presamplesValid;
        int before = 0;
        {
            std::lock_guard lock(counter->mutex);
            before = counter->ready;
        }
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(waitForData(before + 1));
        const uint64_t position = scope->getSampleCounter();
        if (c.armed)
            EXPECT_GE(position, c.lowestCounter);
        else
            EXPECT_EQ(position, c.lowestCounter);
        EXPECT_EQ(scope->getValidPreSampleCount(), c.valid);
        const uint32_t pre = c.length / 2;
        std::vector<uint16_t> data(c.length);
        void* buffers[1] = {data.data()};
        ASSERT_EQ(scope->getData(buffers, 1, 0, c.length), c.length);
        // Record sample i lies at address position - pre + i: those below address 0 were never
        // taken and read code 0. Every half period the probe took spans most of the sine (a
        // quarter of the range: 128 codes each side of 512).
        const uint64_t taken = position >= pre ? 0 : pre - position;
        for (uint64_t i = 0; i < taken; ++i)
            ASSERT_EQ(data[i], 0) << "sample " << i << " from before the arming";
        for (uint64_t from = taken; from + 500 <= c.length; from += 500) {
            const auto [lo, hi]
                = std::minmax_element(data.begin() + long(from), data.begin() + long(from) + 500);
            EXPECT_GT(*hi - *lo, 100) << "samples " << from << " to " << from + 500;
        }
    }
}

// A data ready that reaches the driver while its block still acquires was sent for a run before it
// (one stopped, or the last of a unit reopened at once): the host never hears of it, and the
// block's own still comes when it ends.
TEST_F(QP2Sim, ALateDataReadyIsNotTakenForABlockThatStillAcquires)
{
    ASSERT_NE(open("qp2"), nullptr);
    OscilloscopeSettings s = blockSettings(-1.0);
    s.channels[0].levels = {0.95, 0.95}; // above the input's peak
    ASSERT_TRUE(scope->start(s, false));
    bus->find(id)->raiseEvent(MORVAK_USB_EVENT_DATA_READY);
    ASSERT_TRUE(noticesHandled());
    {
        std::lock_guard lock(counter->mutex);
        EXPECT_EQ(counter->ready, 0);
    }
    ASSERT_TRUE(scope->forceTrigger());
    ASSERT_TRUE(waitForData(1));
}

// The triggered twin: the probe sends a block's triggered while the block still records, so the
// question whether it acquires cannot tell a late one. A triggered notice that reaches the driver
// after the next block was armed (run A's, a block triggered by the channel) is not taken: the
// status the probe gives for the armed block names no cause yet. The block is not triggered, no
// triggered event goes out, and a force ends it, with its own cause.
TEST_F(QP2Sim, ALateTriggeredIsNotTakenForAnArmedBlockThatHasNotTriggered)
{
    setUsbSleeper([](std::chrono::microseconds) {});
    ASSERT_NE(open("qp2"), nullptr);
    OscilloscopeSettings s = blockSettings(-1.0);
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

// In a block whose trigger is armed, a triggered notice whose status read (register 4) names no
// cause leaves the block untriggered; one naming the channel, a force or the time-out triggers it,
// and so does one whose status cannot be read (the instrument sets the cause before it sends the
// notice; a failed read leaves the flags and is ignored).
TEST_F(QP2Sim, AnArmedBlockDropsATriggeredNoticeOnlyWhenItsStatusNamesNoCause)
{
    setUsbSleeper([](std::chrono::microseconds) {});
    ASSERT_NE(open("qp2"), nullptr);
    OscilloscopeSettings s = blockSettings(-1.0);
    s.channels[0].levels = {0.95, 0.95};
    const struct {
        uint8_t status;
        bool readFails;
        bool taken;
    } rows[] = {
        {0x00, false, false}, {0x01, false, true}, {0x20, false, true},
        {0x40, false, true},  {0x01, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "status " << int {row.status} << (row.readFails ? ", unread" : ""));
        ASSERT_TRUE(scope->start(s, false));
        UsbSim::Fx2Firmware* firmware = nullptr;
        bus->find(id)->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& f) { firmware = &f; });
        board().registers().readMap[4] = row.status;
        if (row.readFails)
            firmware->faults().replyStatus[17] = 1;
        scope->dispatchDeviceEvent(MORVAK_USB_EVENT_TRIGGERED);
        EXPECT_EQ(scope->m_triggered.load(), row.taken);
        const bool flags = row.taken && !row.readFails;
        EXPECT_EQ(scope->isChannelTriggered(0), flags && (row.status & 0x01) != 0);
        EXPECT_EQ(scope->isForceTriggered(), flags && (row.status & 0x20) != 0);
        EXPECT_EQ(scope->isTimeoutTriggered(), flags && (row.status & 0x40) != 0);
        firmware->faults().replyStatus.clear();
    }
}

// The probe reads its input true only with the offset and gain words its calibration lists for
// the range: a unit whose offset or gain has moved since its EEPROM was written (the board's
// calibration changed after the driver read it) reads off by what moved. 0.7 V on the 2 V range.
TEST_F(QP2Sim, TheFrontEndIsTrueOnlyWithTheCalibrationWordsOfItsRange)
{
    setUsbSleeper([](std::chrono::microseconds) {});
    inputs->set(1, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, 0.7});
    ASSERT_NE(open("qp2alt"), nullptr);
    const Qp2EepromFields sent = defaultQp2EepromFields(65);
    const struct {
        const char* what;
        uint16_t offset; // the board's own offset word for range 3
        uint16_t gain;   // and gain word
        double volts;    // what its converter sees
    } rows[] = {
        {"as calibrated", sent.offsets[3], sent.gains[3], 0.7},
        {"offset moved", uint16_t(sent.offsets[3] - 0x200), sent.gains[3], 0.7 + 0x200 * 2.0 / 32768},
        {"gain moved", sent.offsets[3], uint16_t(sent.gains[3] * 0.8),
         0.7 * sent.gains[3] / uint16_t(sent.gains[3] * 0.8)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        board().calibration.offsets[3] = row.offset;
        board().calibration.gains[3] = row.gain;
        int before = 0;
        {
            std::lock_guard lock(counter->mutex);
            before = counter->ready;
        }
        ASSERT_TRUE(scope->start(blockSettings(0.0), false));
        ASSERT_TRUE(waitForData(before + 1));
        std::vector<uint16_t> samples(1000);
        void* buffers[1] = {samples.data()};
        ASSERT_EQ(scope->getData(buffers, 1, 0, 1000), 1000u);
        EXPECT_NEAR(samples[500], 512 + row.volts / 2.0 * 512, 1.0);
    }
}

TEST_F(QP2Sim, AStreamThatFailsToStartIsStoppedAgain)
{
    setUsbSleeper([](std::chrono::microseconds) {});
    ASSERT_NE(open("qp2alt"), nullptr);
    OscilloscopeSettings s = blockSettings(0.0);
    s.measureMode = MeasureMode::STREAM;
    s.sampleRate = 1e5;
    s.recordLength = 4096;
    bus->find(id)->withModel<UsbSim::Fx2Firmware>(
        [](UsbSim::Fx2Firmware& firmware) { firmware.faults().replyStatus[5] = 1; });
    EXPECT_FALSE(scope->start(s, false));
    // Had the stream stayed on, this start could not start it again.
    EXPECT_TRUE(scope->start(s, false));
    EXPECT_TRUE(scope->stop());
}

TEST_F(QP2Sim, ABadEepromIsAnEepromReadFailure)
{
    const uint64_t boot = plug("qp2alt", 5);
    bus->drain();
    {
        const auto usb = USBIO::open(entryOf(boot));
        ASSERT_TRUE(loadFirmwareQP2(usb));
    }
    bus->drain();
    id = bus->devices().back().device_id;
    bus->find(id)->withModel<UsbSim::Fx2Firmware>(
        [](UsbSim::Fx2Firmware& firmware) { firmware.board().eeprom().bytes()[20] ^= 0x55; });
    const auto usb = USBIO::open(entryOf(id));
    HardwarePair pair;
    try {
        openQP2(usb, getDeviceInfoQP2Alt(), pair);
        ADD_FAILURE() << "opened";
    } catch (const EInvalidEeprom& e) {
        EXPECT_STREQ(e.what(), "Eeprom read");
    }
    EXPECT_EQ(pair.oscilloscope, nullptr);
}

} // namespace
