// The QT960 on the simulated bus: its firmware loader, the open function's refusals, the
// configuration packet the board decodes (sample clock, divider, high-voltage path, the io
// extension block), the raw limits, a start that fails after its stream started, and the volts
// the exports read from streamed codes.
#include "release_hardware.h"
#include "simfixture.h"

#include "boards/qt960.h"
#include "core/runtime/exceptions.h"
#include "core/runtime/handoff.h"
#include "drivers/producttable.h"
#include "drivers/qt960/hardware_oscilloscope_qt960.h"
#include "drivers/qt960/product_qt960.h"
#include "eventually.h"
#include "fixtures/qt960.h"
#include "libmorvakhw.h"
#include "usb/fx2.h"
#include "usb/usbio.h"

#include "morvak_tp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Morvak;
using namespace Morvak::QT960;
using UsbSim::Qt960Board;
using UsbSim::Qt960Configuration;

// Runs the QT960 driver against a simulated board and compares what the board received with what
// the driver reports. The fixture holds the path the tests share: bringUp plugs a boot device,
// loads its firmware and keeps the device that comes back, open turns that into an oscilloscope,
// and startStream sends a configuration that lastConfiguration reads back from the board. So
// bringUp has to come before open, firmwareFaults and lastConfiguration, and open before
// startStream and io. The last test takes bringUp's device but goes through the exported C
// functions, with no oscilloscope object of its own.
constexpr uint32_t kSerial = 40961;

// Owns one simulated board and the driver objects stacked on it. The handles stay null until
// bringUp and open fill them, and TearDown drops them from the top of the stack down.
class Qt960Test : public SimUsbTest {
protected:
    void SetUp() override
    {
        // Comes before the base class sets up the bus; TearDown mirrors the order and ends it
        // last.
        morvak_tp_init();
        SimUsbTest::SetUp();
    }
    void TearDown() override
    {
        // The oscilloscope goes first because it works through usb, then the USB handle, then the
        // device. The hand-offs are joined once these references are gone and before the base
        // class tears down, so work they left behind does not run into the next test.
        Testing::releaseHardware(scope);
        usb.reset();
        device.reset();
        joinHandOffs();
        SimUsbTest::TearDown();
        morvak_tp_fini();
    }

    // Takes the last entry of the bus list, so it relies on new devices being appended. An empty
    // bus gives 0, and bringUp then fails on the lookup or the null device.
    uint64_t newestDevice() const
    {
        const auto devices = bus->devices();
        return devices.empty() ? 0 : devices.back().device_id;
    }
    // Plugs a QT960 whose board is made by `make` (default fields for the serial), loads its
    // firmware as the product record does and keeps the re-enumerated device; false when the
    // firmware did not start.
    bool bringUp(UsbSim::BoardOptions options = {},
                 const std::function<std::shared_ptr<Qt960Board>(const UsbSim::BoardOptions&)>& make = {})
    {
        // A serial of 0 counts as not set, so a test that fills in other options still gets
        // kSerial.
        options.serial = options.serial == 0 ? kSerial : options.serial;
        // The same board object serves the boot device and the one that returns after the firmware
        // load, and the fixture keeps a reference, so tests can look at what reached it. An empty
        // make selects the default EEPROM fields.
        board = make ? make(options) : std::make_shared<Qt960Board>(options, UsbSim::qt960Fields(options));
        const uint64_t boot = bus->plug(UsbSim::makeQt960(options, board));
        bus->drain();
        {
            // The inner block closes the boot handle before the bus is drained, as that device is
            // replaced by the re-enumerated one.
            const auto bootUsb = USBIO::open(entryOf(boot));
            EXPECT_FALSE(getDeviceInfoQT960().usb->isFirmwareRunning(bootUsb));
            if (!getDeviceInfoQT960().usb->loadFirmware(bootUsb))
                return false;
        }
        bus->drain();
        // Re-enumeration gives the device a new id. If the newest device still has the boot id,
        // the firmware did not bring up a new one and the load counts as failed.
        device = bus->find(newestDevice());
        if (!device || device->id() == boot)
            return false;
        usb = USBIO::open(entryOf(device->id()));
        return getDeviceInfoQT960().usb->isFirmwareRunning(usb);
    }
    // Changes the faults of the running firmware model, so it needs the device kept by bringUp;
    // the firmware load itself is over by then and is not affected.
    void firmwareFaults(const std::function<void(UsbSim::Fx2Faults&)>& f)
    {
        device->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& firmware) { f(firmware.faults()); });
    }
    // What the open function made of the device: "opened" or the failure's kind and text.
    std::string openOutcome(HardwarePair& pair)
    {
        // The specific exception types are caught before std::exception, which would otherwise
        // take them all and lose the kind. Each kind gets its own prefix, so one string comparison
        // checks both type and message.
        try {
            getDeviceInfoQT960().usb->open(usb, getDeviceInfoQT960(), pair);
            return "opened";
        } catch (const EInvalidFirmwareVersion&) {
            return "invalid firmware version";
        } catch (const EInvalidEeprom& e) {
            return std::string("invalid EEPROM: ") + e.what();
        } catch (const EInitializationError& e) {
            return "initialisation " + std::to_string(e.getCode()) + ": " + e.what();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
    // Returns void because the ASSERT macros need that. The local pair ends here, and scope alone
    // carries the oscilloscope on into the test.
    void open()
    {
        HardwarePair pair;
        ASSERT_EQ(openOutcome(pair), "opened");
        scope = std::dynamic_pointer_cast<HardwareOscilloscopeQT960>(pair.oscilloscope);
        ASSERT_NE(scope, nullptr);
    }
    // Starts a 16-bit stream on a single enabled channel, leaving the rate and the range index as
    // the variables under test. Returns the driver's own verdict, so a refused start can be
    // expected as well.
    bool startStream(double rate, uint64_t rangeIndex, uint64_t length = 1024)
    {
        OscilloscopeSettings settings;
        settings.measureMode = MeasureMode::STREAM;
        settings.resolution = 16;
        settings.sampleRate = rate;
        settings.recordLength = length;
        settings.channels.resize(1);
        settings.channels[0].enabled = 1;
        settings.channels[0].coupling = 0;
        settings.channels[0].rangeIndex = rangeIndex;
        return scope->start(settings, false);
    }
    std::optional<Qt960Configuration> lastConfiguration()
    {
        // Copied inside the callback, so the caller compares a snapshot that later starts do not
        // change. It stays empty when the board has recorded no configuration.
        std::optional<Qt960Configuration> c;
        device->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware&) { c = board->lastConfiguration; });
        return c;
    }
    // Passes the result code through unchanged: the tests here expect 0 for accepted, 4 for bad
    // input and 5 when an output buffer is offered to a call that returns no data.
    uint32_t io(uint32_t id, const void* in, uint64_t length, void* out = nullptr,
                uint32_t* outLength = nullptr)
    {
        return scope->io(id, static_cast<const uint8_t*>(in), length, out, outLength);
    }

    std::shared_ptr<Qt960Board> board;
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<USBIO> usb;
    std::shared_ptr<HardwareOscilloscopeQT960> scope;
};

// Builds the version words lowest part first: firmware(2, 2, 38) gives {0, 38, 2, 2}, which prints
// as 2.2.38.0. OpenTable therefore finds the release number at index 1.
std::array<uint16_t, 4> firmware(uint16_t major, uint16_t minor, uint16_t release)
{
    return {0, release, minor, major};
}

TEST_F(Qt960Test, ProductRecord)
{
    const DeviceInfo& info = getDeviceInfoQT960();
    EXPECT_STREQ(info.name, "Vantiqor QT960");
    EXPECT_STREQ(info.nameShort, "QT960");
    EXPECT_EQ(info.productId, 19u);
    EXPECT_EQ(info.one, 1u);
    // The USB product id (64) is a different number from the library's product id (19), and the
    // lookup below goes by the USB one.
    EXPECT_EQ(info.usb->usbProductId, 64);
    EXPECT_EQ(info.usb->firmwareVersion.toString(), "2.2.38.0");
    EXPECT_EQ(findDeviceInfoUSB(64), &info);
    EXPECT_EQ(findDeviceInfoUSB(20), nullptr);
    // Each thread writes only its own slot and both are joined before the reads, so the test adds
    // no race of its own. Equal addresses show that concurrent callers get the one shared record.
    const DeviceInfo* seen[2] = {};
    std::thread a([&] { seen[0] = &getDeviceInfoQT960(); });
    std::thread b([&] { seen[1] = &getDeviceInfoQT960(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], &info);
    EXPECT_EQ(seen[1], &info);
}

// Firmware, EEPROM and event pipe: each refusal with its exception, the pair left empty.
TEST_F(Qt960Test, OpenTable)
{
    using Faults = std::function<void(UsbSim::Fx2Faults&)>;
    // Makes a board factory from a change to the EEPROM fields. The change is applied before the
    // board is built from them, so these rows get past the checksum and fail on the value itself,
    // as their messages differ from "Eeprom read". The lambda copies the change because it
    // outlives this call.
    const auto fieldsWith = [](const std::function<void(Fixtures::Qt960EepromFields&)>& change) {
        return [change](const UsbSim::BoardOptions& options) {
            auto fields = UsbSim::qt960Fields(options);
            change(fields);
            return std::make_shared<Qt960Board>(options, fields);
        };
    };
    // The version rows mark the accepted window: major and minor must match 2.2 and the release
    // must be at least 38. So 2.2.40 opens, while 2.2.37 is too old and 2.3.0 is refused although
    // it is newer.
    const struct {
        const char* what;
        std::array<uint16_t, 4> version;
        std::function<std::shared_ptr<Qt960Board>(const UsbSim::BoardOptions&)> make;
        Faults faults;
        std::string outcome;
    } rows[] = {
        {"firmware 2.2.38", firmware(2, 2, 38), {}, {}, "opened"},
        {"firmware 2.2.40", firmware(2, 2, 40), {}, {}, "opened"},
        {"firmware 2.2.37", firmware(2, 2, 37), {}, {}, "invalid firmware version"},
        {"firmware 2.3.0", firmware(2, 3, 0), {}, {}, "invalid firmware version"},
        {"blank EEPROM",
         firmware(2, 2, 38),
         [](const UsbSim::BoardOptions& options) {
             // The third argument replaces the image that would be built from the fields, here
             // with 4096 erased bytes.
             return std::make_shared<Qt960Board>(options, UsbSim::qt960Fields(options),
                                                 std::vector<uint8_t>(4096, 0xFF));
         },
         {},
         "invalid EEPROM: Eeprom read"},
        {"a block whose checksum fails",
         firmware(2, 2, 38),
         [](const UsbSim::BoardOptions& options) {
             auto image = Fixtures::makeQt960EepromImage(UsbSim::qt960Fields(options));
             // Flips a single bit after the image was built, so the stored checksum no longer fits
             // its block.
             image[40] ^= 0x10;
             return std::make_shared<Qt960Board>(options, UsbSim::qt960Fields(options), image);
         },
         {},
         "invalid EEPROM: Eeprom read"},
        {"event pipe refused (already on)",
         firmware(2, 2, 38),
         {},
         [](UsbSim::Fx2Faults& f) { f.replyStatus[49] = 1; },
         "initialisation 10005: Event pipe enable failed"},
        {"codes that do not rise",
         firmware(2, 2, 38),
         fieldsWith([](Fixtures::Qt960EepromFields& f) { f.dataMax[3] = f.dataMin[3]; }),
         {},
         "error: Invalid data max"},
        {"a model name missing",
         firmware(2, 2, 38),
         fieldsWith([](Fixtures::Qt960EepromFields& f) { f.modelName.clear(); }),
         {},
         "error: Invalid model name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UsbSim::BoardOptions options;
        options.firmware = row.version;
        ASSERT_TRUE(bringUp(options, row.make));
        // Set only after bringUp, since the device does not exist earlier. The fault therefore
        // hits the open function and not the firmware load.
        if (row.faults)
            firmwareFaults(row.faults);
        HardwarePair pair;
        EXPECT_EQ(openOutcome(pair), row.outcome);
        EXPECT_EQ(pair.generator, nullptr);
        if (row.outcome != "opened") {
            // A refusal part of the way through must not hand out a half-opened oscilloscope.
            EXPECT_EQ(pair.oscilloscope, nullptr);
        } else {
            ASSERT_NE(pair.oscilloscope, nullptr);
            const HardwareInfo& info = pair.oscilloscope->info();
            EXPECT_EQ(info.name, "Vantiqor QT960");
            EXPECT_EQ(info.nameSuffix, "-250K");
            EXPECT_EQ(info.serialNumber, kSerial);
            EXPECT_EQ(info.productId, 19u);
            EXPECT_EQ(info.firmwareVersion.toString(), "2.2." + std::to_string(row.version[1]) + ".0");
            EXPECT_EQ(info.hardwareVersionWords,
                      (std::array<uint32_t, 2> {UsbSim::kQt960FpgaVersion, UsbSim::kQt960FpgaRevision}));
            device->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& fw) {
                EXPECT_TRUE(fw.fpgaConfigured());
                EXPECT_TRUE(fw.eventPipeOn());
            });
            // The tag is read from the bytes the board received, which proves that the right FPGA
            // image was uploaded and not merely that some image was.
            const auto tag = UsbSim::readImageTag(board->fpgaImage.data(), board->fpgaImage.size());
            ASSERT_TRUE(tag.has_value());
            EXPECT_EQ(tag->name, "qt960_fpga");
        }
        // Same order as TearDown: driver objects, USB handle, hand-offs, and then the device. The
        // final drain lets the unplug finish before the next row plugs a board with the same
        // serial.
        pair = {};
        usb.reset();
        joinHandOffs();
        bus->unplug(device->id());
        device.reset();
        bus->drain();
    }
}

TEST_F(Qt960Test, StartSendsTheClockDividerAndHighVoltagePath)
{
    ASSERT_TRUE(bringUp());
    open();
    // The divider goes with whichever clock lands nearest the requested rate. For 150 kHz, 250 kHz
    // / 2 = 125 kHz is 25 kHz off, while 200 kHz offers only 200 or 100 kHz, both 50 kHz off. 1
    // kHz is exact on both clocks, as 250 / 250 and 200 / 200.
    const struct {
        double rate;
        uint64_t rangeIndex;
        bool clock200k;
        uint32_t divider;
        bool highVoltage;
        int64_t rawMin, rawMax;
    } rows[] = {
        {150'000, 0, false, 2, false, -750, 750}, // 250 kHz / 2: divider code 1
        {250'000, 5, false, 1, false, -30000, 30000}, {200'000, 0, true, 1, false, -725, 725},
        {100'000, 6, true, 2, true, -13556, 13556},  // 200 kHz / 2 is exact; slot 1 at 200 kHz
        {1'000, 8, false, 250, true, -31000, 31000}, // a tie goes to 250 kHz
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rate);
        ASSERT_TRUE(startStream(row.rate, row.rangeIndex));
        const auto c = lastConfiguration();
        ASSERT_TRUE(c.has_value());
        EXPECT_TRUE(c->stream);
        EXPECT_EQ(c->packetSize, usb->getMaxPacketSize(FX2::epSamples));
        // The clock also selects the calibration behind the raw limits: range index 0 ends at 750
        // codes on the 250 kHz clock and at 725 on the 200 kHz one. A wrong clock bit would thus
        // show up as wrong volts too.
        EXPECT_EQ(c->clock200k, row.clock200k);
        EXPECT_EQ(c->divider, row.divider);
        EXPECT_EQ(c->highVoltage, row.highVoltage);
        EXPECT_EQ(c->extensionMode, 0);
        EXPECT_EQ(c->halfPeriod0, 0) << "no extension: bytes 10 to 28 are zero";
        EXPECT_EQ(static_cast<int64_t>(scope->getDataRawMin(0)), row.rawMin);
        EXPECT_EQ(static_cast<int64_t>(scope->getDataRawMax(0)), row.rawMax);
        EXPECT_EQ(static_cast<int64_t>(scope->getDataRawZero(0)), 0);
        EXPECT_TRUE(scope->stop());
    }
}

TEST_F(Qt960Test, AStartWithoutABlockFactorTouchesNothing)
{
    ASSERT_TRUE(bringUp());
    open();
    // The transcript holds the device's traffic, so an unchanged size means that the refusal came
    // before the first transfer.
    const size_t before = device->transcript().size();
    EXPECT_FALSE(startStream(0.0, 0));
    // NaN needs its own case because ordered comparisons with it are false, so a plain test for
    // rate <= 0 would let it through.
    EXPECT_FALSE(startStream(std::numeric_limits<double>::quiet_NaN(), 0));
    EXPECT_EQ(device->transcript().size(), before);
}

// A configure refused after the stream started stops the stream: the next start can start it.
TEST_F(Qt960Test, AStartThatFailsAfterTheStreamStartedStopsIt)
{
    ASSERT_TRUE(bringUp());
    open();
    // The fault has to be used up by the first refusal, since the second start runs without
    // clearing it and is expected to succeed.
    firmwareFaults([](UsbSim::Fx2Faults& f) { f.replyStatus[5] = 1; });
    EXPECT_FALSE(startStream(150'000, 0));
    EXPECT_TRUE(startStream(150'000, 0)) << "the failed start left its stream running";
    EXPECT_TRUE(scope->stop());
}

namespace {

// Lays out the block as the driver takes it: four float levels at 0, mode at 16, a 16-bit value at
// 18 with its low byte first, two times at 20 and 24, two frequencies at 28 and 32. The last float
// ends at byte 35.
std::array<uint8_t, ExtensionQT960::SIZE> extensionBytes(std::array<float, 4> levels, uint8_t mode,
                                                         uint16_t value, float t0, float t1, float f0,
                                                         float f1)
{
    std::array<uint8_t, ExtensionQT960::SIZE> b {};
    // memcpy stores the float's bytes without needing an aligned address or a pointer cast.
    const auto put = [&b](size_t at, float v) { std::memcpy(&b[at], &v, sizeof v); };
    for (size_t k = 0; k < 4; ++k)
        put(4 * k, levels[k]);
    b[16] = mode;
    b[17] = 0xEE; // not read
    b[18] = static_cast<uint8_t>(value);
    b[19] = static_cast<uint8_t>(value >> 8);
    put(20, t0);
    put(24, t1);
    put(28, f0);
    put(32, f1);
    return b;
}

} // namespace

// The io 0x1060002 block in the packet, with its limits applied before any integer conversion,
// and the blocks refused (result 4, nothing stored).
TEST_F(Qt960Test, ExtensionBlockInThePacket)
{
    ASSERT_TRUE(bringUp());
    open();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const auto valid = extensionBytes({1.0f, -1.0f, 2.5f, -3.0f}, 3, 0xBEEF, 0.001f, 0.0f, 1e-3f, 1000.0f);
    // Range 2 V at 250 kHz: limits -750 / 750, m = 375 codes per volt, u = 0.
    ASSERT_EQ(io(QT960Io::EXTENSION_SET, valid.data(), valid.size()), 0u);
    // The block takes effect through a start: the set call only stores it, and the start converts
    // it with the range and clock then in force.
    ASSERT_TRUE(startStream(250'000, 0));
    auto c = lastConfiguration();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->extensionMode, 3);
    // Levels are volts times 375, held to the raw limits: 1.0 gives 375, 2.5 gives 937.5 and is
    // cut to 750, and -3.0 gives -1125 and is cut to -750.
    EXPECT_EQ(c->levels, (std::array<int16_t, 4> {375, -375, 750, -750}));
    // Times become sample clock ticks: 0.001 s at 250 kHz is 250. The second time is 0 and is
    // raised to the minimum of 1.
    EXPECT_EQ(c->time0, 250);
    EXPECT_EQ(c->value, 0xBEEF);
    EXPECT_EQ(c->time1, 1);
    // A half period is the clock over twice the frequency: 250,000 / (2 * 1000) = 125. For 0.001
    // Hz this would be 125,000,000, so it is held at 32767.
    EXPECT_EQ(c->halfPeriod1, 125);
    EXPECT_EQ(c->halfPeriod0, 32767);
    EXPECT_TRUE(scope->stop());

    // Magnitudes far beyond every field's range.
    const auto huge = extensionBytes({1e30f, -1e30f, 0.0f, 0.0f}, 1, 0, 1e30f, -5.0f, 1e30f, 1e-30f);
    ASSERT_EQ(io(QT960Io::EXTENSION_SET, huge.data(), huge.size()), 0u);
    ASSERT_TRUE(startStream(250'000, 0));
    c = lastConfiguration();
    // Converting 1e30 straight to an integer type is undefined in C++, so these values come out
    // right only if the limits are applied while still in floating point. The negative time ends
    // at 1, like zero.
    EXPECT_EQ(c->levels, (std::array<int16_t, 4> {750, -750, 0, 0}));
    EXPECT_EQ(c->time0, 65535);
    EXPECT_EQ(c->time1, 1);
    EXPECT_EQ(c->halfPeriod0, 1);
    EXPECT_EQ(c->halfPeriod1, 32767);
    EXPECT_TRUE(scope->stop());

    // Stores a known block again, so that the start after the refusals can tell whether one of
    // them overwrote it.
    ASSERT_EQ(io(QT960Io::EXTENSION_SET, valid.data(), valid.size()), 0u);
    const struct {
        const char* what;
        std::array<uint8_t, ExtensionQT960::SIZE> bytes;
    } refused[] = {
        {"NaN level", extensionBytes({0, 0, nan, 0}, 1, 0, 0, 0, 1, 1)},
        {"infinite T0", extensionBytes({0, 0, 0, 0}, 1, 0, inf, 0, 1, 1)},
        {"NaN T1", extensionBytes({0, 0, 0, 0}, 1, 0, 0, nan, 1, 1)},
        {"F0 of 0", extensionBytes({0, 0, 0, 0}, 1, 0, 0, 0, 0, 1)},
        {"negative F1", extensionBytes({0, 0, 0, 0}, 1, 0, 0, 0, 1, -1)},
        {"infinite F0", extensionBytes({0, 0, 0, 0}, 1, 0, 0, 0, inf, 1)},
        {"NaN F1", extensionBytes({0, 0, 0, 0}, 1, 0, 0, 0, 1, nan)},
    };
    // Each row spoils a single field and leaves the rest acceptable, so the refusal can only come
    // from that field. Times of 0 pass, but a frequency must be above 0 because it is divided by.
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(io(QT960Io::EXTENSION_SET, row.bytes.data(), row.bytes.size()), 4u);
    }
    uint8_t out[4] = {};
    uint32_t outLength = sizeof out;
    // One byte short, then a null pointer with the right length: both are bad input. The later
    // calls offer an output buffer, or give input to the off call, which takes none.
    EXPECT_EQ(io(QT960Io::EXTENSION_SET, valid.data(), valid.size() - 1), 4u);
    EXPECT_EQ(io(QT960Io::EXTENSION_SET, nullptr, valid.size()), 4u);
    EXPECT_EQ(io(QT960Io::EXTENSION_SET, valid.data(), valid.size(), out, &outLength), 5u);
    EXPECT_EQ(io(QT960Io::EXTENSION_OFF, valid.data(), 1), 4u);
    EXPECT_EQ(io(QT960Io::EXTENSION_OFF, nullptr, 0, out, &outLength), 5u);
    ASSERT_TRUE(startStream(250'000, 0));
    c = lastConfiguration();
    EXPECT_EQ(c->levels, (std::array<int16_t, 4> {375, -375, 750, -750})) << "the valid block stayed";
    EXPECT_EQ(c->halfPeriod1, 125);
    EXPECT_TRUE(scope->stop());

    // Switching off clears the stored block, but the board learns of it with the next start, whose
    // packet has these fields at zero again.
    EXPECT_EQ(io(QT960Io::EXTENSION_OFF, nullptr, 0), 0u);
    ASSERT_TRUE(startStream(250'000, 0));
    c = lastConfiguration();
    EXPECT_EQ(c->extensionMode, 0);
    EXPECT_EQ(c->levels, (std::array<int16_t, 4> {}));
    EXPECT_EQ(c->value, 0);
    EXPECT_EQ(c->halfPeriod0, 0);
    EXPECT_TRUE(scope->stop());
}

// The raw limits are written by the data-ready handler on the loop while host threads read
// them and change the extension block; under TSan every shared value must be atomic or locked.
TEST_F(Qt960Test, RawLimitsAndExtensionAcrossThreads)
{
    ASSERT_TRUE(bringUp());
    open();
    std::atomic<bool> stop {false};
    // Raises events without pause, also between a stop and the next start, so the handler meets
    // every phase of the main loop below.
    std::thread events([&] {
        while (!stop)
            device->raiseEvent(MORVAK_USB_EVENT_DATA_READY);
    });
    std::thread host([&] {
        const auto valid = extensionBytes({1, 0, 0, 0}, 1, 0, 0, 0, 1, 1);
        // A fixed number of rounds, so this thread ends by itself; its set and off calls overlap
        // the starts that read the block.
        for (int i = 0; i < 200; ++i) {
            io(QT960Io::EXTENSION_SET, valid.data(), valid.size());
            io(QT960Io::EXTENSION_OFF, nullptr, 0);
        }
    });
    int64_t spread = 0;
    for (uint64_t i = 0; i < 20; ++i) {
        // Alternating clocks and cycling through range indices 0 to 8 make the raw limits differ
        // from one start to the next, so the reads below overlap real changes.
        ASSERT_TRUE(startStream(i % 2 ? 200'000 : 250'000, i % 9));
        for (int k = 0; k < 50; ++k)
            spread = std::max<int64_t>(spread,
                                       static_cast<int64_t>(scope->getDataRawMax(0))
                                           - static_cast<int64_t>(scope->getDataRawZero(0)));
        EXPECT_TRUE(scope->stop());
    }
    // The event thread runs until told to stop, so the flag is set before its join. Both threads
    // end before TearDown releases the oscilloscope and device they use.
    host.join();
    stop = true;
    events.join();
    // A modest check that the limits were really set at some point; the main finding of this test
    // comes from running it under TSan.
    EXPECT_GT(spread, 0);
}

// Streamed codes through the exports: the library's block on top of the stream converts them
// with the raw limits into the input's volts (within one code), clipped at the range.
TEST_F(Qt960Test, StreamedCodesReadAsTheInputsVoltsThroughTheExports)
{
    morvak_hw_init();
    // With hotplug detection off, the device list changes when the test calls for an update, not
    // at some moment in the middle of a row.
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    const struct {
        double input;
        double range;
        double expected;
    } rows[] = {
        {1.5, 2.0, 1.5}, {-0.6, 2.0, -0.6}, {3.0, 2.0, 2.0}, {-150.0, 200.0, -150.0}, {300.0, 450.0, 300.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        UsbSim::BoardOptions options;
        options.inputs->set(1, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, row.input});
        ASSERT_TRUE(bringUp(options));
        // Gives up the fixture's USB handle so that the library can open the device itself.
        usb.reset();
        morvak_hw_devicelist_update();
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(kSerial);
        ASSERT_NE(item, 0u);
        const uint32_t handle = morvak_hw_devicelistitem_open_oscilloscope(item);
        // The list item is needed only for opening; the oscilloscope handle goes on without it.
        morvak_hw_object_close(item);
        ASSERT_NE(handle, 0u) << morvak_hw_get_last_status();
        morvak_hw_oscilloscope_set_measure_mode(handle, 2);
        morvak_hw_oscilloscope_set_sample_rate(handle, 1e5);
        morvak_hw_oscilloscope_set_record_length(handle, 500);
        morvak_hw_oscilloscope_channel_set_enabled(handle, 0, 1);
        // A constant input gives no edge to trigger on, so the record must be able to complete
        // without one.
        morvak_hw_oscilloscope_channel_trigger_set_enabled(handle, 0, 0);
        // The call returns the range actually chosen. It must be exactly the requested one, as the
        // code size and the clipping level below are worked out from it.
        EXPECT_DOUBLE_EQ(morvak_hw_oscilloscope_channel_set_range(handle, 0, row.range), row.range);
        ASSERT_TRUE(morvak_hw_oscilloscope_start(handle));
        bool ready = false;
        // Polls with a 1 ms pause on the steady clock, so a stream that delivers nothing fails the
        // test instead of hanging it.
        for (const auto begun = std::chrono::steady_clock::now();
             !ready && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;) {
            ready = morvak_hw_oscilloscope_is_data_ready(handle);
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(ready);
        // Prefilled with NAN, which fails the comparison below, so a sample left unwritten cannot
        // pass as a reading of zero.
        std::vector<float> samples(500, NAN);
        ASSERT_EQ(morvak_hw_oscilloscope_get_data_1ch(handle, samples.data(), 0, samples.size()), 500u);
        // 1e5 S/s runs on the 200 kHz clock: one code is the range over the half span of the
        // slot's codes there (29,000 at 80 V, 30,500 at 450 V) scaled to the range.
        const double code = row.range <= 80 ? 80.0 / 29000.0 : 450.0 / 30500.0;
        // One code is about 2.76 mV up to the 80 V range and 14.75 mV above it, so the tolerance
        // is about 4.1 mV or 22 mV.
        for (float v : samples)
            ASSERT_NEAR(v, row.expected, 1.5 * code) << "one code is " << code << " V";
        // Clipped at the raw maximum, which is the range's end itself (not one code below it).
        if (row.input > row.range) {
            // For 3 V on the 2 V range the maximum is 725 codes, and 725 * 80 / 29,000 is exactly
            // 2 V.
            EXPECT_FLOAT_EQ(samples.front(), static_cast<float>(row.range));
        }
        // The next row plugs a board with the same serial and looks it up by that serial, so this
        // one has to be closed and gone from the bus first.
        morvak_hw_object_close(handle);
        bus->unplug(device->id());
        device.reset();
        bus->drain();
    }
    morvak_hw_fini();
}

} // namespace
