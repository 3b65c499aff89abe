// The QJ3 oscilloscope on the simulated board: product records and opening, construction and
// destruction, the calibration's effect, the io table, the start's acquisition block and
// programming, the events, the block read, stop, force and Terrabel.
#include "drivers/qj3/combidetect_qj3.h"
#include "morvak_usb.h"
#include "qj3.h"
#include "qj3_driver_fixture.h"

#include "core/formats/byteorder.h"
#include "core/runtime/exceptions.h"
#include "core/runtime/ioresult.h"
#include "eventually.h"

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <set>
#include <thread>

namespace Morvak {
namespace {

using namespace Morvak::QJ3;

// ---- product records and opening ----

struct RecordRow {
    const DeviceInfo& (*getter)();
    const char* name;
    const char* shortName;
    uint32_t productId;
    uint16_t usbProductId;
};

TEST(QJ3Products, EightRecordsWithTheirNamesIdsAndTheFamilysUsbPart)
{
    const RecordRow rows[] = {
        {getDeviceInfoQJ3, "Vantiqor QJ3", "QJ3", 24, 32},
        {getDeviceInfoQW3, "Aerolanth QW3", "QW3", 34, 37},
        {getDeviceInfoQJ3D, "Vantiqor QJ3 DIFF", "QJ3D", 25, 33},
        {getDeviceInfoQW3D, "Aerolanth QW3 DIFF", "QW3D", 36, 38},
        {getDeviceInfoRQB370009D, "RQB370009D", "RQB370009D", 31, 35},
        {getDeviceInfoRQB370009DW, "RQB370009DW", "RQB370009DW", 37, 39},
        {getDeviceInfoRQB306009D, "RQB306009D", "RQB306009D", 32, 36},
        {getDeviceInfoRQB306009DW, "RQB306009DW", "RQB306009DW", 38, 40},
    };
    for (const RecordRow& row : rows) {
        SCOPED_TRACE(row.name);
        const DeviceInfo& info = row.getter();
        EXPECT_EQ(&info, &row.getter());
        EXPECT_STREQ(info.name, row.name);
        EXPECT_STREQ(info.nameShort, row.shortName);
        EXPECT_EQ(info.productId, row.productId);
        EXPECT_EQ(info.one, 1u);
        ASSERT_NE(info.usb, nullptr);
        EXPECT_EQ(info.usb->usbProductId, row.usbProductId);
        EXPECT_EQ(info.usb->firmwareVersion.toString(), Version(1, 1, 8, 0, std::string()).toString());
        EXPECT_TRUE(info.usb->isFirmwareRunning && info.usb->loadFirmware && info.usb->open);
        EXPECT_EQ(productNameQJ3(row.productId, false), row.name);
        EXPECT_EQ(productNameQJ3(row.productId, true), row.shortName);
    }
    EXPECT_EQ(productNameQJ3(26, false), "");
}

struct PcbRow {
    uint16_t major, minor;
    bool opens;
};

class QJ3PcbTest : public QJ3DriverTest, public ::testing::WithParamInterface<PcbRow> { };

TEST_P(QJ3PcbTest, PcbOneZeroIsRefusedAfterTheOscilloscopeExists)
{
    Fixtures::Qj3EepromFields fields = Fixtures::defaultQj3EepromFields();
    fields.pcbMajor = GetParam().major;
    fields.pcbMinor = GetParam().minor;
    const auto image = Fixtures::makeQj3EepromImage(fields, MORVAK_USB_VENDOR_ID, 32);
    board([&](UsbSim::Qj3Board& b) { std::copy(image.begin(), image.end(), b.eeprom().begin()); });
    HardwarePair pair;
    if (GetParam().opens) {
        QJ3::openQJ3(USBIO::open(entryOf(id)), getDeviceInfoQJ3(), pair);
    } else {
        try {
            QJ3::openQJ3(USBIO::open(entryOf(id)), getDeviceInfoQJ3(), pair);
            ADD_FAILURE() << "opened";
        } catch (const EInitializationErrorInvalidPCBVersion& e) {
            EXPECT_EQ(e.getCode(), 10003);
        }
    }
    ASSERT_NE(pair.oscilloscope, nullptr) << "the oscilloscope is stored before the check";
    EXPECT_EQ(pair.oscilloscope->info().pcbVersionMajor, GetParam().major);
    Testing::releaseHardware(pair.oscilloscope);
}

INSTANTIATE_TEST_SUITE_P(Rows, QJ3PcbTest,
                         ::testing::Values(PcbRow {1, 0, false}, PcbRow {1, 1, true}, PcbRow {2, 0, true}));

// ---- construction and destruction ----

TEST_F(QJ3DriverTest, ConstructionPowersTheQorbitsAndProgramsClockAndAdc)
{
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(scope->info().serialNumber, 30001u);
    EXPECT_EQ(scope->info().name, "Vantiqor QJ3");
    EXPECT_EQ(scope->info().componentVersions.size(), 5u);
    EXPECT_TRUE(scope->isRangeMaxReachable(0));
    EXPECT_TRUE(scope->hasCombiDetect());
    board([](UsbSim::Qj3Board& b) {
        const auto& common = b.qorbit(4).i2cRegisters();
        EXPECT_EQ(common.at(30), (std::vector<uint8_t> {1, 0}));
        EXPECT_EQ(common.at(28), (std::vector<uint8_t> {1}));
        for (size_t c = 0; c < 4; ++c) {
            const auto& regs = b.qorbit(c).i2cRegisters();
            EXPECT_EQ(regs.at(30), (std::vector<uint8_t> {1}));
            EXPECT_EQ(regs.at(32), (std::vector<uint8_t> {170, 0}));
        }
        // The synthesizer's fourteen records in one transfer, the ADC's twenty in another.
        bool clockList = false, adcList = false;
        for (const auto& t : b.serialTransfers) {
            if (t.size() == 14 && t.front() == UsbSim::Qj3Board::SerialRecord {'C', 0x0005, 0x01}
                && t.back() == UsbSim::Qj3Board::SerialRecord {'C', 0x0005, 0x01})
                clockList = true;
            if (t.size() == 20 && t[7] == UsbSim::Qj3Board::SerialRecord {'A', 0x26, 0xFFD0})
                adcList = true;
        }
        EXPECT_TRUE(clockList);
        EXPECT_TRUE(adcList);
        EXPECT_EQ(b.adcRegisters.at(0x31), 0x0008) << "mode 5";
    });
    EXPECT_EQ(scope->programming().adcMode(), 5u);
}

TEST_F(QJ3DriverTest, DestructionPowersDownResetsAndShutsDown)
{
    ASSERT_NE(open(), nullptr);
    int resetsBefore = 0;
    board([&](UsbSim::Qj3Board& b) { resetsBefore = b.qorbit(0).resets; });
    events.reset();
    Testing::releaseHardware(scope);
    board([&](UsbSim::Qj3Board& b) {
        for (size_t c = 0; c < 4; ++c) {
            EXPECT_EQ(b.qorbit(c).i2cRegisters().at(30), (std::vector<uint8_t> {0}));
            EXPECT_EQ(b.qorbit(c).i2cRegisters().at(29), (std::vector<uint8_t> {0}));
        }
        EXPECT_EQ(b.qorbit(4).i2cRegisters().at(28), (std::vector<uint8_t> {0}));
        EXPECT_EQ(b.qorbit(0).resets, resetsBefore + 1);
        ASSERT_GE(b.serialTransfers.size(), 2u);
        const auto& adc = b.serialTransfers[b.serialTransfers.size() - 2];
        const auto& clock = b.serialTransfers.back();
        EXPECT_EQ(adc, (std::vector<UsbSim::Qj3Board::SerialRecord> {{'A', 0x0F, 0x0200}}));
        EXPECT_EQ(clock,
                  (std::vector<UsbSim::Qj3Board::SerialRecord> {{'C', 0x0032, 0x40}, {'C', 0x0034, 0x40}}));
    });
    device->withModel<UsbSim::Fx3Firmware>([](UsbSim::Fx3Firmware& fw) {
        EXPECT_EQ(std::count(fw.requestsSeen.begin(), fw.requestsSeen.end(), 189), 1);
    });
}

TEST_F(QJ3DriverTest, DestructionAfterAUsbFailureMidwayStopsTheDevicePartAndFinishes)
{
    ASSERT_NE(open(), nullptr);
    size_t transfersBefore = 0;
    board([&](UsbSim::Qj3Board& b) {
        transfersBefore = b.serialTransfers.size();
        b.qorbit(1).i2cSilent = true; // the second power-down write fails
    });
    events.reset();
    Testing::releaseHardware(scope);
    board([&](UsbSim::Qj3Board& b) {
        EXPECT_EQ(b.qorbit(0).i2cRegisters().at(30), (std::vector<uint8_t> {0}));
        EXPECT_EQ(b.qorbit(2).i2cRegisters().at(30), (std::vector<uint8_t> {1}))
            << "nothing after the failure";
        EXPECT_EQ(b.serialTransfers.size(), transfersBefore);
    });
    device->withModel<UsbSim::Fx3Firmware>([](UsbSim::Fx3Firmware& fw) {
        EXPECT_EQ(std::count(fw.requestsSeen.begin(), fw.requestsSeen.end(), 189), 0);
    });
}

// ---- calibration ----

TEST_F(QJ3DriverTest, CalibrationShapesTheRecordAndTheInitialRawCodes)
{
    Fixtures::Qj3EepromFields fields = Fixtures::defaultQj3EepromFields();
    fields.resolutions = {12, 14};
    fields.maxStreamDataRate = 1e7;
    const auto image = Fixtures::makeQj3EepromImage(fields, MORVAK_USB_VENDOR_ID, 32);
    board([&](UsbSim::Qj3Board& b) { std::copy(image.begin(), image.end(), b.eeprom().begin()); });
    ASSERT_NE(open(), nullptr);
    const OscilloscopeCapabilities& caps = scope->capabilities();
    EXPECT_EQ(caps.resolutions, (std::vector<uint8_t> {12, 14}));
    EXPECT_EQ(caps.enhancedResolutions, (std::vector<bool> {false, false}));
    EXPECT_EQ(caps.sampleRateMaxBlock, (std::vector<double> {5e8, 1e8}));
    EXPECT_EQ(caps.sampleRateMaxStream, (std::vector<double> {5e6, 5e6}));
    EXPECT_EQ(caps.sampleRateMinBlock.size(), 2u);
    EXPECT_EQ(caps.streamDataRateMax, 1e7);
    for (uint16_t c = 0; c < 4; ++c) {
        const uint64_t d = fields.edra[36 * c + 35];
        EXPECT_EQ(scope->getDataRawZero(c), 128u);
        EXPECT_EQ(scope->getDataRawMax(c), 128u + d);
        EXPECT_EQ(scope->getDataRawMin(c), 128u - d);
    }
}

// ---- io ----

uint32_t ioCall(AbstractHardware& h, uint32_t id, const std::vector<uint8_t>& in, void* out = nullptr,
                uint32_t outLength = 0)
{
    uint32_t length = outLength;
    return h.io(id, in.empty() ? nullptr : in.data(), in.size(), out, out ? &length : nullptr);
}

class QJ3IoTest : public QJ3DriverTest {
protected:
    std::vector<uint8_t> image(uint32_t serial, uint32_t extraValue = 2)
    {
        Fixtures::Qj3EepromFields fields = Fixtures::defaultQj3EepromFields();
        fields.serialNumber = serial;
        fields.extraValue = extraValue;
        return Fixtures::makeQj3EepromImage(fields, MORVAK_USB_VENDOR_ID, 32, 7);
    }
    std::vector<uint8_t> eeprom()
    {
        std::vector<uint8_t> bytes;
        board([&](UsbSim::Qj3Board& b) { bytes = b.eeprom(); });
        return bytes;
    }
};

struct FlaggedWriteRow {
    const char* what;
    uint8_t flag;
    uint32_t boardSerial;
    uint32_t imageSerial;
    uint32_t status;
    bool written;
};

class QJ3FlaggedWriteTest : public QJ3IoTest, public ::testing::WithParamInterface<FlaggedWriteRow> {
protected:
    void SetUp() override
    {
        options.serial = GetParam().boardSerial;
        QJ3IoTest::SetUp();
    }
};

// The flag byte and the serial number 12345 no longer bypass the image's checks.
TEST_P(QJ3FlaggedWriteTest, WritesOnlyThisUnitsSignedImage)
{
    ASSERT_NE(open(), nullptr);
    const FlaggedWriteRow& row = GetParam();
    const std::vector<uint8_t> before = eeprom();
    const std::vector<uint8_t> img = image(row.imageSerial, 9);
    std::vector<uint8_t> in(65541, 0);
    in[0] = row.flag;
    std::copy(img.begin(), img.end(), in.begin() + 1);
    EXPECT_EQ(ioCall(*scope, QJ3Io::EEPROM_WRITE_FLAGGED, in), row.status);
    const std::vector<uint8_t> after = eeprom();
    if (row.written)
        EXPECT_TRUE(std::equal(after.begin() + 128, after.end(), img.begin() + 128));
    else
        EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Rows, QJ3FlaggedWriteTest,
                         ::testing::Values(FlaggedWriteRow {"flag set, another unit's image", 1, 30001, 777,
                                                            IoResult::NOT_AVAILABLE, false},
                                           FlaggedWriteRow {"serial 12345, another unit's image", 0, 12345,
                                                            777, IoResult::NOT_AVAILABLE, false},
                                           FlaggedWriteRow {"this unit's image", 0, 30001, 30001,
                                                            IoResult::DONE, true}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(QJ3IoTest, CompareAndWriteCheckTheImagesOwner)
{
    ASSERT_NE(open(), nullptr);
    uint8_t differs = 0xAA;
    EXPECT_EQ(ioCall(*scope, QJ3Io::EEPROM_COMPARE, image(777), &differs, 1), IoResult::NOT_AVAILABLE);
    EXPECT_EQ(ioCall(*scope, QJ3Io::EEPROM_COMPARE, image(30001, 9), &differs, 1), IoResult::DONE);
    EXPECT_EQ(differs, 1);
    EXPECT_EQ(ioCall(*scope, QJ3Io::EEPROM_WRITE, image(777)), IoResult::NOT_AVAILABLE);
    const std::vector<uint8_t> img = image(30001, 9);
    EXPECT_EQ(ioCall(*scope, QJ3Io::EEPROM_WRITE, img), IoResult::DONE);
    const std::vector<uint8_t> after = eeprom();
    EXPECT_TRUE(std::equal(after.begin() + 128, after.end(), img.begin() + 128));
    EXPECT_EQ(ioCall(*scope, QJ3Io::EEPROM_COMPARE, img, &differs, 1), IoResult::DONE);
    EXPECT_EQ(differs, 0);
    EXPECT_EQ(ioCall(*scope, QJ3Io::EEPROM_WRITE, std::vector<uint8_t>(100, 0)), IoResult::BAD_ARGUMENTS);
}

TEST_F(QJ3IoTest, ClockTrimMustBeFiniteAndWithinAThousandPpm)
{
    ASSERT_NE(open(), nullptr);
    const struct {
        double ppm;
        uint32_t status;
    } rows[] = {{std::numeric_limits<double>::quiet_NaN(), IoResult::BAD_ARGUMENTS},
                {std::numeric_limits<double>::infinity(), IoResult::BAD_ARGUMENTS},
                {1000.5, IoResult::BAD_ARGUMENTS},
                {-1000.5, IoResult::BAD_ARGUMENTS},
                {999.0, IoResult::DONE},
                {-3.5, IoResult::DONE}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ppm);
        std::vector<uint8_t> in(8);
        std::memcpy(in.data(), &row.ppm, 8);
        const double before = scope->programming().clockTrim;
        EXPECT_EQ(ioCall(*scope, QJ3Io::CLOCK_TRIM_PPM, in), row.status);
        EXPECT_EQ(scope->programming().clockTrim, row.status == IoResult::DONE ? row.ppm : before);
    }
    EXPECT_EQ(ioCall(*scope, QJ3Io::CLOCK_TRIM_PPM, std::vector<uint8_t>(4)), IoResult::BAD_ARGUMENTS);
}

TEST_F(QJ3IoTest, SmallIdsAnswerWithTheirSizes)
{
    ASSERT_NE(open(), nullptr);
    board([](UsbSim::Qj3Board& b) {
        b.qorbit(4).write(std::array<uint8_t, 3> {26, 0xE8, 0x03}.data(), 3, true);
    });
    float celsius = 0;
    EXPECT_EQ(ioCall(*scope, QJ3Io::TEMPERATURE, {}, &celsius, 4), IoResult::DONE);
    EXPECT_NEAR(celsius, (1000 * 2.4 / 4095 - 0.5) / 0.01, 1e-3);
    uint8_t byte = 0;
    EXPECT_EQ(ioCall(*scope, QJ3Io::FULL_SPEED_MODEL, {}, &byte, 1), IoResult::DONE);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(ioCall(*scope, QJ3Io::CHANNEL_FLAG, {5, 0}, &byte, 1), IoResult::BAD_ARGUMENTS);
    EXPECT_EQ(ioCall(*scope, QJ3Io::CHANNEL_FLAG, {1, 0}, &byte, 1), IoResult::DONE);
    EXPECT_EQ(ioCall(*scope, QJ3Io::TIMESTAMP_STEP, {}, &byte, 2), IoResult::BAD_ARGUMENTS);
    ASSERT_TRUE(scope->start(blockSettings({0, 2}), false));
    EXPECT_EQ(ioCall(*scope, QJ3Io::TIMESTAMP_STEP, {}, &byte, 1), IoResult::DONE);
    EXPECT_EQ(byte, 4);
}

// The time-stamp words of io 0x50003 and 0x50004 by the ADC mode of the last start: 16 and 8 in
// modes 0 and 3, 8 and 4 in modes 1 and 4, none in modes 2 and 5.
TEST_F(QJ3IoTest, TimestampWordsFollowTheAdcModeOfTheStart)
{
    ASSERT_NE(open(), nullptr);
    const std::array<std::array<uint16_t, 2>, 6> words {{{16, 8}, {8, 4}, {0, 0}, {16, 8}, {8, 4}, {0, 0}}};
    const struct {
        uint8_t bits;
        double rate;
        std::initializer_list<uint16_t> channels;
    } rows[] = {{8, 1e9, {0}},  {8, 3e8, {0}},     {8, 1e6, {0, 1, 2, 3}},
                {12, 1e6, {0}}, {12, 1e6, {0, 1}}, {14, 1e6, {0}}};
    std::set<uint32_t> modes;
    for (const auto& row : rows) {
        ASSERT_TRUE(scope->start(blockSettings(row.channels, row.rate, row.bits), false));
        const uint32_t mode = scope->adcModeOfStart();
        ASSERT_LT(mode, 6u);
        modes.insert(mode);
        uint16_t first = 0xFFFF, second = 0xFFFF;
        EXPECT_EQ(ioCall(*scope, QJ3Io::TIMESTAMP_WORD_1, {}, &first, 2), IoResult::DONE);
        EXPECT_EQ(ioCall(*scope, QJ3Io::TIMESTAMP_WORD_2, {}, &second, 2), IoResult::DONE);
        EXPECT_EQ((std::array<uint16_t, 2> {first, second}), words[mode]) << "mode " << mode;
        ASSERT_TRUE(scope->stop());
    }
    EXPECT_GE(modes.size(), 3u) << "modes of every timing row";
}

// ---- start ----

TEST(QJ3Decimation, RowsOfRateModeAndChannels)
{
    const struct {
        uint32_t mode;
        double rate;
        uint32_t n;
        uint64_t h;
        uint32_t w;
        uint64_t g;
        uint8_t flags;
    } rows[] = {
        {1, 3e8, 1, 2, 4, 1, 0},       // 5e8 / 3e8 rounds to 2; one channel doubles w
        {0, 1e9, 1, 1, 1, 1, 0},       // full rate
        {2, 1e5, 1, 2000, 8, 1000, 0}, // w 2 widened four times for one channel
        {5, 1e8, 4, 2, 2, 1, 0},       // all four channels: no widening
        {5, 3e7, 4, 7, 2, 3, 0x0A},    // 7 over 2: steps 3, 4, 3, 4
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode * 1000 + row.n);
        const DecimationQJ3 d = decimationQJ3(row.mode, row.rate, row.n);
        EXPECT_EQ(d.clocksPerSample, row.h);
        EXPECT_EQ(d.factor, row.w);
        EXPECT_EQ(d.phaseStep, row.g);
        EXPECT_EQ(d.phaseFlags, row.flags);
    }
    EXPECT_THROW(decimationQJ3(6, 1e6, 1), std::runtime_error);
}

TEST(QJ3RecordWindow, PreSamplesValidPreSamplesAndDelayFromTheSettings)
{
    const struct {
        const char* name;
        uint64_t length;
        double ratio;
        bool presamplesValid;
        double delay; // seconds
        bool tenaxil;
        RecordWindowQJ3 want;
    } rows[] = {
        {"no pre-samples", 1000, 0.0, true, 0.0, false, {1000, 0, 0, 0}},
        {"a quarter before, valid", 1000, 0.25, true, 0.0, false, {1000, 250, 250, 0}},
        {"pre-samples not required valid", 1000, 0.25, false, 0.0, false, {1000, 250, 0, 0}},
        {"a delay shortens the valid part", 1000, 0.25, true, 1e-4, false, {1000, 250, 150, 100}},
        {"a delay past the pre-samples", 1000, 0.25, true, 1e-3, false, {1000, 250, 0, 1000}},
        {"a negative delay counts as none", 1000, 0.5, true, -1e-4, false, {1000, 500, 500, 0}},
        {"half a sample rounds away from zero", 3, 0.5, true, 0.0, false, {3, 2, 2, 0}},
        {"the probe test's own length", 1000, 0.25, true, 1e-4, true, {TENAXIL_RECORD_LENGTH, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OscilloscopeSettings s;
        s.recordLength = row.length;
        s.preSampleRatio = row.ratio;
        s.presamplesValid = row.presamplesValid;
        s.triggerDelay = row.delay;
        const RecordWindowQJ3 w = recordWindowQJ3(s, 1e6, row.tenaxil);
        EXPECT_EQ(w.length, row.want.length);
        EXPECT_EQ(w.pre, row.want.pre);
        EXPECT_EQ(w.valid, row.want.valid);
        EXPECT_EQ(w.delay, row.want.delay);
    }
}

// Only a Tenaxil-free block with a time-out other than 0 arms the channels' triggers: a block
// with time-out 0 and a stream carry all-zero trigger records, whatever the channels ask for.
TEST_F(QJ3DriverTest, OnlyABlockWithATimeOutArmsTheChannelTriggers)
{
    ASSERT_NE(open(), nullptr);
    const auto records = [this] {
        const auto& blk = scope->lastBlock();
        return std::vector<uint8_t>(blk.begin() + 52, blk.begin() + 96);
    };
    OscilloscopeSettings s = blockSettings({0}, 1e6);
    s.channels[0].triggerEnabled = 1;
    s.channels[0].triggerKind = 0;
    s.channels[0].levels = {0.5, 0};
    s.triggerTimeout = 1e-3;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_NE(records(), std::vector<uint8_t>(44, 0)) << "armed";
    ASSERT_TRUE(scope->stop());
    s.triggerTimeout = 0;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(records(), std::vector<uint8_t>(44, 0)) << "time-out 0";
    ASSERT_TRUE(scope->stop());
    s.triggerTimeout = 1e-3;
    s.sampleRate = 1e5;
    s.measureMode = MeasureMode::STREAM;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(records(), std::vector<uint8_t>(44, 0)) << "stream";
    ASSERT_TRUE(scope->stop());
}

// Register 134 routes a stream through the wireless combination: 1 only for a stream in combine
// mode 2, 0 for a block there and for a stream outside it.
TEST_F(QJ3DriverTest, OnlyAStreamOfTheWirelessCombinationIsRoutedThroughIt)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings stream = blockSettings({0}, 1e5);
    stream.measureMode = MeasureMode::STREAM;
    const OscilloscopeSettings block = blockSettings({0}, 1e5);
    const auto route = [this](const OscilloscopeSettings& s) {
        board([](UsbSim::Qj3Board& b) { b.registers().writeMap[134] = 0x55; });
        EXPECT_TRUE(scope->start(s, false));
        EXPECT_TRUE(scope->stop());
        uint8_t value = 0;
        board([&](UsbSim::Qj3Board& b) { value = b.registers().writeMap[134]; });
        return value;
    };
    EXPECT_EQ(route(stream), 0) << "stream, no combination";
    EXPECT_EQ(route(block), 0) << "block, no combination";
    scope->setCombineMode(2);
    EXPECT_EQ(route(stream), 1) << "stream, wireless combination";
    EXPECT_EQ(route(block), 0) << "block, wireless combination";
}

// Channel records beyond the instrument's four are not its channels.
TEST_F(QJ3DriverTest, ChannelRecordsBeyondTheFourthAreIgnored)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 1e6);
    s.channels.resize(6);
    s.channels[4].enabled = 1;
    s.channels[5].enabled = 1;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(scope->lastBlock()[10], 1) << "one enabled channel";
    ASSERT_TRUE(scope->stop());
}

TEST_F(QJ3DriverTest, ThreeHundredMegasamplesAtEightBitsOnOneChannelIsModeOne)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(blockSettings({0}, 3e8), false));
    EXPECT_EQ(scope->adcModeOfStart(), 1u);
    EXPECT_EQ(scope->decimation().clocksPerSample, 2u);
    EXPECT_EQ(scope->decimation().phaseStep, 1u);
    EXPECT_EQ(scope->decimation().factor, 4u);
    EXPECT_EQ(scope->lastBlock()[20], 3);
    EXPECT_EQ(scope->lastBlock()[21], 0);
    EXPECT_EQ(scope->lastBlock()[10], 1);
    EXPECT_EQ(scope->lastBlock()[14], 8);
}

TEST_F(QJ3DriverTest, AnIdenticalStartWritesOnlyTheStartCommands)
{
    ASSERT_NE(open(), nullptr);
    const OscilloscopeSettings s = blockSettings({0, 1});
    ASSERT_TRUE(scope->start(s, false));
    int blocks = 0, starts = 0;
    size_t serial = 0;
    board([&](UsbSim::Qj3Board& b) {
        blocks = b.blockWrites;
        starts = b.blockStarts;
        serial = b.serialTransfers.size();
    });
    ASSERT_TRUE(scope->start(s, false));
    board([&](UsbSim::Qj3Board& b) {
        EXPECT_EQ(b.blockWrites, blocks);
        EXPECT_EQ(b.blockStarts, starts + 1);
        EXPECT_EQ(b.serialTransfers.size(), serial) << "no ADC or clock record";
    });
}

TEST_F(QJ3DriverTest, ATenaxilStartRunsTwoMegasamplesAndSeventyFiveThousandSamples)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 1e9, 8, 1000);
    s.tenaxil = 1;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(scope->adcModeOfStart(), 5u) << "8 bits become 14";
    EXPECT_EQ(scope->decimation().clocksPerSample, 100u);
    const auto& blk = scope->lastBlock();
    EXPECT_EQ(Morvak::readLE32(blk.data() + 38), 75000u / 8 + 26);
    EXPECT_EQ(blk[51], 13) << "no trigger armed, the Tenaxil form";
    board([](UsbSim::Qj3Board& b) {
        EXPECT_EQ(b.qorbit(0).i2cRegisters().at(31), (std::vector<uint8_t> {1}));
    });
    // The data-ready handler judges the enabled channel's record; the others stay unmeasured.
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    const std::vector<uint8_t>* results = scope->getTenaxilData();
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->size(), 4u);
    EXPECT_TRUE((*results)[0] == 1 || (*results)[0] == 2);
    EXPECT_EQ((*results)[1], 0);
    EXPECT_EQ((*results)[3], 0);
}

TEST_F(QJ3DriverTest, SyncSignalGivesEvenChannelsOffsetZeroAndOddOnes4095)
{
    ASSERT_NE(open(), nullptr);
    scope->setCombineSyncSignal(true);
    ASSERT_TRUE(scope->start(blockSettings({0, 1}), false));
    board([](UsbSim::Qj3Board& b) {
        const uint16_t expected[4] = {0, 4095, 0, 4095};
        for (size_t c = 0; c < 4; ++c) {
            const auto& v = b.qorbit(c).i2cRegisters().at(22);
            EXPECT_EQ(v[3] | v[4] << 8, expected[c]) << c;
            const uint32_t control = v[0] | v[1] << 8 | v[2] << 16;
            EXPECT_EQ(control, c < 2 ? 0x182600u : 0x82400u) << c;
        }
    });
    EXPECT_EQ(scope->lastBlock()[111], 1);
}

struct TriggerRow {
    uint32_t kind;
    uint32_t condition;
    uint8_t u, v, s;
    uint8_t p;  // block[96]
    uint16_t z; // block[97..98]
    uint8_t t;  // block[51]
};

class QJ3TriggerTest : public QJ3DriverTest, public ::testing::WithParamInterface<TriggerRow> { };

TEST_P(QJ3TriggerTest, RecordAndCombinationFieldsOfEachKind)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0});
    s.triggerTimeout = -1;
    auto& ch = s.channels[0];
    ch.triggerEnabled = 1;
    ch.triggerKind = GetParam().kind;
    ch.triggerCondition = GetParam().condition;
    ch.levels = {0.5, 0.7};
    ch.hystereses = {0.05, 0.05};
    ch.times = {1e-6, 2e-6};
    ASSERT_TRUE(scope->start(s, false));
    const auto& blk = scope->lastBlock();
    EXPECT_EQ(blk[52], GetParam().u | 1);
    EXPECT_EQ(blk[53], GetParam().v);
    EXPECT_EQ(blk[54], GetParam().s);
    EXPECT_TRUE(std::equal(blk.begin() + 52, blk.begin() + 63, blk.begin() + 63))
        << "one channel: every slot";
    EXPECT_EQ(blk[96], GetParam().p);
    EXPECT_EQ(Morvak::readLE16(blk.data() + 97), GetParam().z);
    EXPECT_EQ(blk[51], GetParam().t);
}

INSTANTIATE_TEST_SUITE_P(Kinds, QJ3TriggerTest,
                         ::testing::Values(TriggerRow {0, 5, 12, 160, 33, 0, 0, 9},
                                           TriggerRow {1, 5, 12, 5, 33, 0, 0, 9},
                                           TriggerRow {2, 2, 8, 32, 0, 0x28 | 1, 34, (9 & 0xD7) | 0x20},
                                           TriggerRow {3, 2, 4, 128, 0, 0x48 | 1, 136, (9 & 0xD7) | 0x20},
                                           TriggerRow {4, 5, 12, 36, 33, 0, 0, 9},
                                           TriggerRow {5, 1, 12, 36, 33, 64 | 1, 137, (9 & 0xD7) | 0x20},
                                           TriggerRow {6, 2, 12, 129, 51, 40 | 1, 34, (9 & 0xD7) | 0x20},
                                           TriggerRow {7, 3, 0, 1, 1, 8 | 1, 648, 9 | 0x28},
                                           TriggerRow {13, 4, 0, 34, 1, 16 | 1, 648, (9 & 0xD7) | 0x20}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(QJ3DriverTest, TriggerThresholdsAreClampedAndBadKindsRefused)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0});
    s.triggerTimeout = -1;
    auto& ch = s.channels[0];
    ch.triggerEnabled = 1;
    ch.triggerKind = 0;
    ch.levels = {40.0, 0};
    ch.hystereses = {0, 0};
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(Morvak::readLE16(scope->lastBlock().data() + 52 + 3), 65535u);
    ch.levels = {-40.0, 0};
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(Morvak::readLE16(scope->lastBlock().data() + 52 + 3), 0u);
    ch.triggerKind = 9;
    EXPECT_THROW(scope->start(s, false), std::runtime_error);
    ch.triggerKind = 2;
    ch.triggerCondition = 1;
    EXPECT_THROW(scope->start(s, false), std::runtime_error);
}

// ---- events and data ----

TEST_F(QJ3DriverTest, UntriggeredBlockReadsEachEnabledChannelsInput)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(blockSettings({0, 1, 2, 3}), false));
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    for (uint16_t c = 0; c < 4; ++c) {
        const auto samples = read<uint8_t>(c, 1000);
        ASSERT_EQ(samples.size(), 1000u);
        const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
        EXPECT_GT(*hi - *lo, 20) << c;
        EXPECT_GE(*lo, scope->getDataRawMin(c) - 1) << c;
        EXPECT_LE(*hi, scope->getDataRawMax(c) + 1) << c;
    }
}

// A channel's offset word (the calibration's EOFF value of its mode and range) cancels the
// channel's own offset: a unit whose offsets moved by 256 steps since its EEPROM was written reads
// 0 V an eighth of its half span higher.
TEST_F(QJ3DriverTest, ZeroVoltsReadsZeroOnlyWithTheCalibratedOffsetWord)
{
    options.inputs->set(1, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, 0.0});
    ASSERT_NE(open(), nullptr);
    const auto mean = [&] {
        EXPECT_TRUE(scope->start(blockSettings({0}, 1e6, 16), false));
        EXPECT_TRUE(advanceUntil(Event::DATA_READY));
        const auto samples = read<uint16_t>(0, 1000);
        double sum = 0;
        for (uint16_t v : samples)
            sum += v;
        return samples.empty() ? 0.0 : sum / double(samples.size());
    };
    const double calibrated = mean();
    const double zero = double(scope->getDataRawZero(0));
    EXPECT_NEAR(calibrated, zero, 1.0) << "as calibrated";
    board([](UsbSim::Qj3Board& b) {
        for (int16_t& word : b.fields().eoff)
            word = static_cast<int16_t>(word - 256);
    });
    const double halfSpan = double(scope->getDataRawMax(0)) - zero;
    EXPECT_NEAR(mean(), zero + halfSpan / 8, 1.0) << "offsets moved";
}

TEST_F(QJ3DriverTest, ATriggeredBlockHasTheEdgeAtItsPreSamples)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 1e6, 8, 1000);
    s.triggerTimeout = -1;
    s.preSampleRatio = 0.5;
    auto& ch = s.channels[0];
    ch.triggerEnabled = 1;
    ch.triggerKind = 0;
    ch.levels = {0.5, 0};
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    EXPECT_TRUE(scope->isChannelTriggered(0));
    EXPECT_FALSE(scope->isTimeoutTriggered());
    const auto samples = read<uint8_t>(0, 1000);
    ASSERT_EQ(samples.size(), 1000u);
    const double zero = static_cast<double>(scope->getDataRawZero(0));
    EXPECT_LT(samples[495], zero);
    EXPECT_GE(samples[505], zero);
}

TEST_F(QJ3DriverTest, AStatusEventInStreamModeIsAnOverflowNeverDataReady)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0, 1}, 1e5);
    s.measureMode = MeasureMode::STREAM;
    ASSERT_TRUE(scope->start(s, false));
    events->clear();
    scope->dispatchDeviceEvent(1);
    EXPECT_TRUE(events->has(Event::DATA_OVERFLOW));
    EXPECT_FALSE(events->has(Event::DATA_READY));
    EXPECT_TRUE(scope->stop());
}

TEST_F(QJ3DriverTest, AStreamOnTwoChannelsDeliversBothInputs)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0, 2}, 1e5, 8, 1000);
    s.measureMode = MeasureMode::STREAM;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    std::vector<uint8_t> a(1000), b(1000);
    std::vector<void*> buffers {a.data(), nullptr, b.data(), nullptr};
    // The stream's reader may take the block a moment after the board announced it.
    uint32_t got = 0;
    for (const auto begun = std::chrono::steady_clock::now();
         got == 0 && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;) {
        got = scope->getData(buffers.data(), 4, 0, 1000);
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got, 1000u);
    EXPECT_GT(*std::max_element(a.begin(), a.end()) - *std::min_element(a.begin(), a.end()), 20);
    EXPECT_GT(*std::max_element(b.begin(), b.end()) - *std::min_element(b.begin(), b.end()), 10);
    EXPECT_TRUE(scope->stop());
}

// Drives the handlers through the registers the board reads back: the test sets them, then
// raises the status event on the calling thread.
class QJ3HandlerTest : public QJ3DriverTest {
protected:
    void SetUp() override
    {
        QJ3DriverTest::SetUp();
        board([](UsbSim::Qj3Board& b) { b.holdAcquisition = true; });
    }
    void status(uint8_t bits, uint8_t channelBits, uint8_t sourceBits, uint16_t fine, uint32_t address = 1014,
                uint8_t input0 = 0)
    {
        board([&](UsbSim::Qj3Board& b) {
            auto& r = b.registers().readMap;
            r[8] = bits;
            r[13] = channelBits;
            r[14] = sourceBits;
            r[15] = static_cast<uint8_t>(fine);
            r[16] = static_cast<uint8_t>(fine >> 8);
            r[24] = input0;
            b.registers().setRead32(9, address);
        });
        scope->dispatchDeviceEvent(1);
    }
    uint32_t timestamp()
    {
        uint32_t v = 0;
        EXPECT_EQ(ioCall(*scope, QJ3Io::TRIGGER_TIMESTAMP, {}, &v, 4), IoResult::DONE);
        return v;
    }
    // A short record (acquisition kind 1): one status event carries trigger and data.
    OscilloscopeSettings armed(std::initializer_list<uint16_t> channels, double rate = 1e6)
    {
        OscilloscopeSettings s = blockSettings(channels, rate, 8, 100);
        s.triggerTimeout = 1e-3;
        s.preSampleRatio = 0.5;
        for (uint16_t c : channels) {
            s.channels[c].triggerEnabled = 1;
            s.channels[c].triggerKind = 0;
            s.channels[c].levels = {0.99, 0};
        }
        return s;
    }
};

TEST_F(QJ3HandlerTest, TwoChannelsWithTriggerBits0x30MarkTheSecondWithCorrectionZero)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(armed({0, 2}), false));
    status(0x06, 0x30, 0x00, 56);
    EXPECT_FALSE(scope->isChannelTriggered(0));
    EXPECT_TRUE(scope->isChannelTriggered(2));
    EXPECT_EQ(timestamp(), 0u);
    EXPECT_TRUE(events->has(Event::TRIGGERED));
    EXPECT_TRUE(events->has(Event::DATA_READY));
}

TEST_F(QJ3HandlerTest, ATimeoutWithOneChannelAddsForty)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(armed({1}), false));
    status(0x06, 0x00, 0x02, 112);
    EXPECT_TRUE(scope->isTimeoutTriggered());
    EXPECT_EQ(timestamp(), 40u);
    // (A - 14) x 8 + l.
    EXPECT_EQ(scope->getSampleCounter(), 1000u * 8 + 40);
    EXPECT_EQ(scope->getValidPreSampleCount(), 50u) << "never above the pre-samples";
}

struct InputRow {
    double rate;
    uint8_t resolution;
    std::initializer_list<uint16_t> channels;
    uint8_t event;
    int32_t kind;
    uint32_t l;
};

TEST_F(QJ3HandlerTest, TriggerInputCorrectionRows)
{
    ASSERT_NE(open(), nullptr);
    // Mode 2, one channel at 1e6: h 200, w 8, g 100, W = (8 / 4) x 100 = 200: q = floor(36 / 200) = 0.
    // Mode 1, one channel at 3e8: h 2, w 4, g 1, W = 2: q = ceil(75 / 2) = 38.
    // Mode 5 (12 bits), four channels at 1e8: h 2, w 2, g 1, W = 1: q = ceil(17 / 1) = 17.
    const InputRow rows[] = {
        {1e6, 8, {0}, 0x04, 1, 0 + 72 + 2},            // lowest set bit of e for a kind other than 0
        {1e6, 8, {0}, 0x06, 0, 0 + 72 + 2},            // highest set bit for kind 0
        {3e8, 8, {0}, 0x00, 1, 38 + 72},               // no bits: nothing added
        {1e8, 12, {0, 1, 2, 3}, 0xF2, 1, 17 + 18 + 1}, // the pair of e
    };
    for (const InputRow& row : rows) {
        SCOPED_TRACE(row.rate);
        OscilloscopeSettings s = armed(row.channels, row.rate);
        s.resolution = row.resolution;
        s.triggerInputs.resize(2);
        s.triggerInputs[0] = {true, row.kind};
        ASSERT_TRUE(scope->start(s, false));
        const uint32_t n = static_cast<uint32_t>(row.channels.size());
        const uint16_t m = n < 2 ? 112 : n == 2 ? 56 : 28;
        status(0x06, 0x00, 0x08, m, 1014, row.event);
        EXPECT_TRUE(scope->isTriggerInputTriggered(scope->capabilities().triggerInputs[0].id));
        EXPECT_EQ(timestamp(), row.l);
    }
}

TEST_F(QJ3HandlerTest, AcquisitionKindThreeTakesTriggerAndDataFromTwoEvents)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = armed({0}, 1e6);
    s.recordLength = 100000; // 50 ms after the trigger
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(scope->lastBlock()[11], 3);
    status(0x06, 0x01, 0x00, 112);
    EXPECT_TRUE(events->has(Event::TRIGGERED));
    EXPECT_FALSE(events->has(Event::DATA_READY)) << "the first event takes only the trigger";
    status(0x06, 0x01, 0x00, 112);
    EXPECT_TRUE(events->has(Event::DATA_READY));
    EXPECT_EQ(events->count(Event::TRIGGERED), 1u);
}

TEST_F(QJ3HandlerTest, AHandlerThatCannotReadEndsTheMeasurement)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(armed({0}), false));
    device->faults([](UsbSim::DeviceFaults& f) { f.failNext[UsbSim::TransferKind::BulkOut] = 1; });
    scope->dispatchDeviceEvent(1);
    EXPECT_TRUE(events->has(Event::MEASUREMENT_ABORTED));
    EXPECT_FALSE(events->has(Event::DATA_READY));
}

// A combination asks every member for its next run before it arms them one after the other, so a
// member's notice of its last run may arrive once the next run was asked for and be handled before
// that run is armed: the status it reads then is the last run's (a record that run left ready),
// and taken as the new run's it put a record of the run before into the next combined block (a
// member a few samples off the others). A notice belongs to a run only once that run is armed:
// before, it is dropped; after, it reads the new run's status. Every point of the window: asked
// for, the master's part armed alone (init only), armed.
TEST_F(QJ3HandlerTest, ANoticeHandledBeforeItsRunIsArmedIsNotThatRunsData)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(armed({0}), false));
    status(0x06, 0x01, 0x00, 112);
    ASSERT_TRUE(events->has(Event::DATA_READY));
    // The last run's record stays ready on the board; its notice is handled under the next tag.
    board([](UsbSim::Qj3Board& b) { b.registers().readMap[8] = 0x06; });
    events->clear();
    scope->startRequested();
    scope->dispatchDeviceEvent(1, scope->startTag());
    EXPECT_FALSE(events->has(Event::DATA_READY)) << "a notice handled before its run was armed";
    ASSERT_TRUE(scope->start(armed({0}), true));
    events->clear();
    scope->dispatchDeviceEvent(1, scope->startTag());
    EXPECT_FALSE(events->has(Event::DATA_READY)) << "a notice handled while only initialised";
    ASSERT_TRUE(scope->start(armed({0}), false));
    // Armed: the notice reads this run's own status, and its record once ready.
    board([](UsbSim::Qj3Board& b) { b.registers().readMap[8] = 0x00; });
    events->clear();
    scope->dispatchDeviceEvent(1, scope->startTag());
    EXPECT_FALSE(events->has(Event::DATA_READY));
    board([](UsbSim::Qj3Board& b) { b.registers().readMap[8] = 0x06; });
    scope->dispatchDeviceEvent(1, scope->startTag());
    EXPECT_TRUE(events->has(Event::DATA_READY)) << "the armed run's own notice";
}

// A run whose status notice could not be handled (the exchange failed) was ended by that
// failure: its trigger notice never comes, so a stop, wherever it is called from, waits for none.
// The stop before waited a second of the bus clock for it, and a combination whose member failed
// so ended its block only after that second. Every status the failed notice may have left the
// board in: triggered, triggered and ready, neither.
TEST_F(QJ3HandlerTest, AStopAfterANoticeThatFailedWaitsForNoTrigger)
{
    ASSERT_NE(open(), nullptr);
    for (const uint8_t bits : {uint8_t {0x02}, uint8_t {0x06}, uint8_t {0x00}}) {
        SCOPED_TRACE(static_cast<int>(bits));
        events->clear();
        OscilloscopeSettings s = armed({0}, 1e6);
        s.recordLength = 100000; // acquisition kind 3: the trigger comes with a notice of its own
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_EQ(scope->lastBlock()[11], 3);
        board([&](UsbSim::Qj3Board& b) { b.registers().readMap[8] = bits; });
        device->faults([](UsbSim::DeviceFaults& f) { f.failNext[UsbSim::TransferKind::BulkOut] = 1; });
        scope->dispatchDeviceEvent(1);
        ASSERT_TRUE(events->has(Event::MEASUREMENT_ABORTED));
        const auto before = clock->now();
        const StopResult stopped = scope->stop();
        EXPECT_TRUE(stopped.ended);
        EXPECT_LT(clock->now() - before, std::chrono::milliseconds(10))
            << "the stop waited for a trigger notice of a run a failure ended";
        EXPECT_FALSE(events->has(Event::DATA_READY));
    }
}

// A block whose record is ready but whose status notice was not handled (lost on the way) is
// ended by the stop like one still recording: a run left waiting for the notice would refuse
// every later start.
// After the data is ready the stop fails (it stopped nothing), writes register 24 := 0 and ends
// the run with its record readable.
TEST_F(QJ3HandlerTest, StopAfterTheDataIsReadyFailsClearsTheControlAndKeepsTheRecord)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(armed({0}), false));
    status(0x06, 0x01, 0x00, 112);
    board([](UsbSim::Qj3Board& b) { b.registers().writeMap[24] = 0x55; });
    const StopResult ready = scope->stop();
    EXPECT_FALSE(ready.succeeded);
    EXPECT_TRUE(ready.ended);
    EXPECT_TRUE(ready.recordReady);
    board([](UsbSim::Qj3Board& b) { EXPECT_EQ(b.registers().writeMap[24], 0); });
    // Before the data: true.
    ASSERT_TRUE(scope->start(armed({0}), false));
    board([](UsbSim::Qj3Board& b) { b.registers().readMap[8] = 0; });
    EXPECT_TRUE(scope->stop());
}

// Only the loop thread sets the triggered flag: a stop there must not wait for it.
TEST_F(QJ3HandlerTest, StopOnTheInstrumentsOwnLoopDoesNotWaitForTheTriggeredFlag)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = armed({0}, 1e6);
    s.recordLength = 100000;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_EQ(scope->lastBlock()[11], 3);
    board([](UsbSim::Qj3Board& b) { b.registers().readMap[8] = 0x02; });
    std::promise<std::pair<bool, UsbSim::Nanos>> result;
    const auto before = clock->now();
    scope->eventLoop().post([&] {
        const bool stopped = scope->stop().succeeded;
        result.set_value({stopped, clock->now() - before});
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    const auto [stopped, waited] = future.get();
    EXPECT_TRUE(stopped);
    EXPECT_LT(waited, std::chrono::milliseconds(100)) << "it waited for its own thread";
}

// A stop off the loop waits up to a second of bus time for the triggered flag; the unit
// removed meanwhile ends the wait (and the call, with false) at once, so a removal does not
// hold the caller for the rest of that second.
TEST_F(QJ3HandlerTest, ARemovalEndsTheStopsWaitForTheTriggeredFlag)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = armed({0}, 1e6);
    s.recordLength = 100000;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_EQ(scope->lastBlock()[11], 3);
    board([](UsbSim::Qj3Board& b) { b.registers().readMap[8] = 0x02; });
    // The third sleep of the wait brings the removal; the sleeps go on advancing the bus clock.
    int sleeps = 0;
    int sleepsAfterRemoval = 0;
    setUsbSleeper([&](std::chrono::microseconds d) {
        if (scope->isRemoved())
            ++sleepsAfterRemoval;
        else if (++sleeps == 3)
            scope->markRemoved();
        clock->advance(d);
    });
    const auto before = clock->now();
    const bool stopped = scope->stop().succeeded;
    const auto waited = clock->now() - before;
    setUsbSleeper([this](std::chrono::microseconds d) { clock->advance(d); });
    EXPECT_FALSE(stopped);
    EXPECT_EQ(sleeps, 3);
    EXPECT_LE(sleepsAfterRemoval, 1);
    EXPECT_LT(waited, std::chrono::milliseconds(60)) << "the wait went on after the removal";
}

TEST_F(QJ3HandlerTest, SetSampleCounterMovesTheValidCountWithIt)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = armed({0}, 1e8);
    s.recordLength = 10000;
    s.presamplesValid = 1;
    ASSERT_TRUE(scope->start(s, false));
    status(0x06, 0x01, 0x00, 112, 14 + 100); // sampleCounter 800, valid count 800 - 48
    EXPECT_EQ(scope->getSampleCounter(), 800u);
    EXPECT_EQ(scope->getValidPreSampleCount(), 752u);
    scope->setSampleCounter(700);
    EXPECT_EQ(scope->getSampleCounter(), 700u);
    EXPECT_EQ(scope->getValidPreSampleCount(), 652u);
    const uint64_t period = scope->getSampleCounterModulus();
    EXPECT_EQ(period, 0x10000000u);
    // Steps count modulo the period, the short way round, in both directions.
    scope->setSampleCounter(700 + period - 100); // a period less 100 forward: 100 back
    EXPECT_EQ(scope->getValidPreSampleCount(), 552u);
    scope->setSampleCounter(650); // from 600 + period: 50 forward across the wrap
    EXPECT_EQ(scope->getValidPreSampleCount(), 602u);
    // A record moved back further than it has samples before its trigger holds none of them
    // valid; it never counts as holding all.
    scope->setSampleCounter(650 - 700 + period);
    EXPECT_EQ(scope->getValidPreSampleCount(), 0u);
    scope->setSampleCounter(650 - 700 + period + 30); // 30 forward again: still none before 0
    EXPECT_EQ(scope->getValidPreSampleCount(), 0u);
}

TEST_F(QJ3HandlerTest, BlockReadAddressWrapsAroundTheRing)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(armed({0}), false));
    status(0x06, 0x01, 0x00, 112);
    const uint64_t ring = 0x10000000;
    scope->setSampleCounter(ring - 16);
    std::vector<uint8_t> samples(64);
    std::vector<void*> buffers {samples.data(), nullptr, nullptr, nullptr};
    // Pre-samples 50: the record starts 50 before the counter; sample 82 lies past the wrap.
    ASSERT_EQ(scope->readData(buffers.data(), 4, 82, 64), 64u);
    board([&](UsbSim::Qj3Board& b) { EXPECT_EQ(b.registers().written32(25), (82 - 50 - 16) / 16 * 16); });
    ASSERT_EQ(scope->readData(buffers.data(), 4, 0, 64), 64u);
    board([&](UsbSim::Qj3Board& b) { EXPECT_EQ(b.registers().written32(25), (ring - 66) / 16 * 16); });
}

TEST_F(QJ3DriverTest, ReadDataWithoutAnEnabledChannelReadsNothing)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(blockSettings({}), false));
    int reads = 0;
    board([&](UsbSim::Qj3Board& b) { reads = b.reads; });
    std::vector<uint8_t> samples(100);
    std::vector<void*> buffers {samples.data(), nullptr, nullptr, nullptr};
    EXPECT_EQ(scope->readData(buffers.data(), 4, 0, 100), 0u);
    board([&](UsbSim::Qj3Board& b) { EXPECT_EQ(b.reads, reads); });
}

TEST_F(QJ3DriverTest, AStartFailingAfterTheStreamStartedStopsTheStream)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 1e5);
    s.measureMode = MeasureMode::STREAM;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(scope->stop());
    // The same start again: registers 134, 35 and 15, then the refused start command.
    device->faults([](UsbSim::DeviceFaults& f) {
        f.failAt.push_back({UsbSim::TransferKind::BulkOut, 4, MORVAK_USB_STATUS_STALL});
    });
    EXPECT_THROW(scope->start(s, false), std::exception);
    // The failed start's stream is gone: the next one starts its own.
    EXPECT_TRUE(scope->start(s, false));
    EXPECT_TRUE(scope->stop());
}

TEST_F(QJ3DriverTest, ForceTriggerEndsAWaitThatNoEdgeEnds)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 1e6);
    s.triggerTimeout = -1;
    s.channels[0].triggerEnabled = 1;
    s.channels[0].triggerKind = 0;
    s.channels[0].levels = {0.99, 0}; // above the default input's peak
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_FALSE(
        advanceUntil(Event::DATA_READY, std::chrono::milliseconds(20), std::chrono::milliseconds(50)));
    EXPECT_TRUE(scope->forceTrigger());
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    EXPECT_TRUE(scope->isForceTriggered());
}

// A stop disarms the pending block: neither its trigger nor its data-ready event comes after the
// stop (they would be taken for the next block's), and the next block is reported once.
TEST_F(QJ3DriverTest, AStoppedBlockRaisesNoEventsAfterTheStop)
{
    ASSERT_NE(open(), nullptr);
    const auto settings = [this](bool edge) {
        OscilloscopeSettings s = blockSettings({0}, 1e6);
        s.triggerTimeout = 1e-3;
        if (edge) {
            s.channels[0].triggerEnabled = 1;
            s.channels[0].triggerKind = 0;
            s.channels[0].levels = {0.5, 0};
        }
        return s;
    };
    for (const bool edge : {false, true}) {
        SCOPED_TRACE(edge ? "an edge due" : "a time-out due");
        events->clear();
        ASSERT_TRUE(scope->start(settings(edge), false));
        EXPECT_TRUE(scope->stop());
        EXPECT_FALSE(
            advanceUntil(Event::TRIGGERED, std::chrono::milliseconds(20), std::chrono::milliseconds(50)));
        EXPECT_FALSE(events->has(Event::DATA_READY));
    }
    ASSERT_TRUE(scope->start(settings(false), false));
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    clock->advance(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(events->count(Event::DATA_READY), 1u);
}

// Nothing armed and no time-out: the record waits, and only a forced trigger ends it.
TEST_F(QJ3DriverTest, ABlockWithNoTriggerAndNoTimeOutWaitsForAForcedTrigger)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 1e6);
    s.triggerTimeout = -1;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_FALSE(
        advanceUntil(Event::DATA_READY, std::chrono::milliseconds(20), std::chrono::milliseconds(50)));
    EXPECT_TRUE(scope->forceTrigger());
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    EXPECT_TRUE(scope->isForceTriggered());
}

// Nothing armed but a time-out: the record triggers by its time-out when that has run on the bus
// clock, not at the arming (a time-out of 0 is due at once). A cable master whose slave holds the
// trigger is armed so. The clock stands short of the
// time-out while the notices get real time to come: none may.
TEST_F(QJ3DriverTest, ABlockWithNoTriggerEndsByItsTimeOutWhenItRunsOut)
{
    ASSERT_NE(open(), nullptr);
    for (const int timeoutMs : {0, 30}) {
        SCOPED_TRACE("time-out " + std::to_string(timeoutMs) + " ms");
        events->clear();
        OscilloscopeSettings s = blockSettings({0}, 1e6);
        s.triggerTimeout = timeoutMs / 1000.0;
        ASSERT_TRUE(scope->start(s, false));
        if (timeoutMs > 0) {
            EXPECT_FALSE(advanceUntil(Event::DATA_READY, std::chrono::milliseconds(timeoutMs - 1),
                                      std::chrono::milliseconds(100)))
                << "ended before its time-out";
        }
        ASSERT_TRUE(advanceUntil(Event::DATA_READY));
        // A time-out of 0 arms no trigger, so the driver reads no trigger source for it.
        EXPECT_EQ(scope->isTimeoutTriggered(), timeoutMs > 0);
    }
}

// Pre-trigger samples required valid: no edge is taken before they are recorded (500 at 1 MHz,
// five periods of the default input), so the trigger lies at least that long after the arming.
// The second, identical start arms at once (its programming is done).
TEST_F(QJ3DriverTest, AnEdgeIsTakenOnlyOnceTheValidPreSamplesAreRecorded)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 1e6, 8, 1000);
    s.triggerTimeout = -1;
    s.preSampleRatio = 0.5;
    s.presamplesValid = 1;
    auto& ch = s.channels[0];
    ch.triggerEnabled = 1;
    ch.triggerKind = 0;
    ch.levels = {0.5, 0};
    const auto seconds = [this] { return std::chrono::duration<double>(clock->now()).count(); };
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    events->clear();
    const double startedAt = seconds();
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_LT(seconds() - startedAt, 100e-6);
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    EXPECT_TRUE(scope->isChannelTriggered(0));
    board([&](UsbSim::Qj3Board& b) { EXPECT_GE(b.acquisition().triggerTime, startedAt + 500e-6); });
}

// The driver checks the channels of a Terrabel report in ascending order, so a channel's error
// seen means every lower channel of the same report was checked: a latched channel is shown
// silent by a higher one reported with it, without waiting for a silence.
TEST_F(QJ3DriverTest, TerrabelErrorsAreReportedOncePerChannelUntilReenabled)
{
    constexpr Event TERRABEL = Event::OSCILLOSCOPE_TERRABEL_ERROR;
    ASSERT_NE(open(), nullptr);
    board([&](UsbSim::Qj3Board& b) { b.raiseTerrabel(*device, 0x05); });
    ASSERT_TRUE(advanceUntil([&] { return events->count(TERRABEL, 2) == 1; }));
    EXPECT_EQ(events->count(TERRABEL, 0), 1u);
    EXPECT_EQ(events->count(TERRABEL), 2u);
    board([&](UsbSim::Qj3Board& b) { b.raiseTerrabel(*device, 0x0D); });
    ASSERT_TRUE(advanceUntil([&] { return events->count(TERRABEL, 3) == 1; }));
    EXPECT_EQ(events->count(TERRABEL), 3u) << "channels 0 and 2 latched";
    EXPECT_TRUE(scope->setTerrabelEnabled(2, true));
    board([](UsbSim::Qj3Board& b) {
        EXPECT_EQ(b.qorbit(2).i2cRegisters().at(29), (std::vector<uint8_t> {1}));
    });
    board([&](UsbSim::Qj3Board& b) { b.raiseTerrabel(*device, 0x05); });
    ASSERT_TRUE(advanceUntil([&] { return events->count(TERRABEL, 2) == 2; }));
    EXPECT_EQ(events->count(TERRABEL), 4u) << "channel 2 again, channel 0 still latched";
}

TEST_F(QJ3DriverTest, TerrabelThresholdWritesOnlyWhatTheShadowLacks)
{
    ASSERT_NE(open(), nullptr);
    size_t writes = 0;
    board([&](UsbSim::Qj3Board& b) { writes = b.qorbit(1).i2cWrites.size(); });
    EXPECT_TRUE(scope->setTerrabelThreshold(1, 0.03)); // 170, written at construction
    board([&](UsbSim::Qj3Board& b) { EXPECT_EQ(b.qorbit(1).i2cWrites.size(), writes); });
    EXPECT_TRUE(scope->setTerrabelThreshold(1, 0.05));
    board([&](UsbSim::Qj3Board& b) {
        EXPECT_EQ(b.qorbit(1).i2cRegisters().at(32), (std::vector<uint8_t> {28, 1}));
    });
    EXPECT_TRUE(scope->setTerrabelThreshold(1, 0.03));
    board([&](UsbSim::Qj3Board& b) {
        EXPECT_EQ(b.qorbit(1).i2cRegisters().at(32), (std::vector<uint8_t> {170, 0}));
        EXPECT_EQ(b.qorbit(1).i2cWrites.size(), writes + 2);
    });
}

TEST_F(QJ3DriverTest, ResistanceCouplingDeliversOhmsWithinTheRange)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0}, 1e6, 12);
    s.channels[0].coupling = 4;
    s.channels[0].rangeIndex = 3;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(scope->getDataRawType(0), DataRawType::FLOAT32);
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    const auto ohms = read<float>(0, 500);
    ASSERT_EQ(ohms.size(), 500u);
    const double rn = scope->capabilities().channels[0].ranges[4][3];
    for (float r : ohms) {
        ASSERT_TRUE(std::isfinite(r));
        ASSERT_GE(r, 0.0f);
        ASSERT_LE(r, rn);
    }
    board([](UsbSim::Qj3Board& b) {
        EXPECT_EQ(b.qorbit(0).i2cRegisters().count(27), 1u) << "the current code";
    });
}

// A channel asked for ohms without a usable record of its own is read in volts, never as
// unconverted codes labelled as floats.
TEST_F(QJ3DriverTest, ResistanceCouplingWithoutTheChannelsRecordStaysInVolts)
{
    Fixtures::Qj3EepromFields fields = Fixtures::defaultQj3EepromFields();
    fields.channels[0].resistanceKind = 0;
    const auto image = Fixtures::makeQj3EepromImage(fields, MORVAK_USB_VENDOR_ID, 32);
    board([&](UsbSim::Qj3Board& b) { std::copy(image.begin(), image.end(), b.eeprom().begin()); });
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0, 1}, 1e6, 12);
    s.channels[0].coupling = 4;
    s.channels[1].coupling = 4;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(scope->getDataRawType(0), DataRawType::UINT16);
    EXPECT_EQ(scope->getDataRawType(1), DataRawType::FLOAT32);
}

// ---- the port detector ----

TEST_F(QJ3DriverTest, PortDetectorSetsItsLinesThroughTheCommonQorbit)
{
    // The enable line found high (interface off).
    board([](UsbSim::Qj3Board& b) {
        b.qorbit(4).write(std::array<uint8_t, 3> {22, 0x08, 0x00}.data(), 3, true);
    });
    ASSERT_NE(open(), nullptr);
    auto* detector = scope->combineDetector();
    ASSERT_NE(detector, nullptr);
    const auto latch = [&] {
        std::vector<uint8_t> v;
        board([&](UsbSim::Qj3Board& b) { v = b.qorbit(4).i2cRegisters().at(22); });
        return static_cast<uint16_t>(v[0] | v[1] << 8);
    };
    const auto enable = [&] {
        std::vector<uint8_t> v;
        board([&](UsbSim::Qj3Board& b) { v = b.qorbit(4).i2cRegisters().at(24); });
        return static_cast<uint16_t>(v[0] | v[1] << 8);
    };
    EXPECT_EQ(enable(), 0x3808);
    EXPECT_EQ(latch(), 0x08C8);
    EXPECT_FALSE(detector->isEnabled()) << "the enable bit was found high";
    detector->setEnabled(true);
    EXPECT_TRUE(detector->isEnabled());
    EXPECT_EQ(latch() & 0x0008, 0);
    detector->drive(0, true);
    EXPECT_EQ(enable() & 0x0020, 0x0020);
    EXPECT_EQ(latch() & 0x0020, 0x0020);
    EXPECT_FALSE(detector->detect(0)) << "released, latched high, nobody drives it: pulled down";
    EXPECT_EQ(enable() & 0x0020, 0) << "released to sense";
    detector->setMasterLine(true);
    EXPECT_EQ(latch() & 0x0800, 0);
    scope->setCombineMode(2);
    EXPECT_EQ(latch() & 0x1000, 0x1000) << "aux line 1 held for the wireless mode";
    board([](UsbSim::Qj3Board& b) { EXPECT_EQ(b.registers().writeMap[133], 2); });
    EXPECT_FALSE(detector->detect(2));
}

} // namespace
} // namespace Morvak

namespace Morvak {
namespace {

// The host reads, queries and stops while the board keeps raising status events whose handlers
// read the trigger registers and move the record's counters (also run under TSan).
TEST_F(QJ3DriverTest, HostReadsAndStopsRacingStatusEvents)
{
    ASSERT_NE(open(), nullptr);
    OscilloscopeSettings s = blockSettings({0, 1}, 1e6, 8, 100);
    s.triggerTimeout = 1e-3;
    s.channels[0].triggerEnabled = 1;
    s.channels[0].triggerKind = 0;
    s.channels[0].levels = {0.99, 0};
    ASSERT_TRUE(scope->start(s, false));
    board([](UsbSim::Qj3Board& b) {
        b.registers().readMap[8] = 0x06;
        b.registers().readMap[13] = 0x01;
        b.registers().setRead32(9, 200);
    });
    std::atomic<bool> done {false};
    std::thread raiser([&] {
        for (int i = 0; i < 300; ++i) {
            board([&](UsbSim::Qj3Board& b) { b.event(*device, i % 10 == 0 ? 8 : 1); });
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        done = true;
    });
    std::vector<uint8_t> samples(100);
    std::vector<void*> buffers {samples.data(), nullptr, nullptr, nullptr};
    int reads = 0;
    while (!done) {
        if (scope->readData(buffers.data(), 4, 0, 100) == 100)
            ++reads;
        (void)scope->getValidPreSampleCount();
        (void)scope->getSampleCounter();
        (void)scope->isChannelTriggered(0);
        scope->stop();
    }
    raiser.join();
    EXPECT_GT(reads, 0);
    for (const auto begun = std::chrono::steady_clock::now(); events->count(Event::DATA_READY) == 0
         && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(events->count(Event::DATA_READY), 0u);
}

} // namespace
} // namespace Morvak
