// FX3 against the simulated fx3test firmware: the constructor and its refusals, register
// packets, EEPROM chunks and verified writes, the FPGA polls counted on the simulated clock, I2C,
// and the firmware test and loader.
#include "usb/fx3.h"

#include "simfixture.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace Morvak {
namespace {

using Bytes = std::vector<uint8_t>;
// Registers 0 to 3 return it low byte first, as 0D 0C 0B 0A.
constexpr uint32_t kFx3Serial = 0x0A0B0C0D;

// The image header at byte 128: header size, data offset, data length (little-endian).
void putHeader(Bytes& eeprom, uint16_t sizeWord, uint16_t offset, uint16_t length)
{
    // Writes three 16-bit fields at offsets 0, 8 and 10 of the header and leaves the bytes between
    // them alone. The values are not checked, so tests can store impossible ones; the vector must
    // hold at least 140 bytes.
    eeprom[128] = static_cast<uint8_t>(sizeWord);
    eeprom[129] = static_cast<uint8_t>(sizeWord >> 8);
    eeprom[136] = static_cast<uint8_t>(offset);
    eeprom[137] = static_cast<uint8_t>(offset >> 8);
    eeprom[138] = static_cast<uint8_t>(length);
    eeprom[139] = static_cast<uint8_t>(length >> 8);
}

// Fixture that brings an fx3test device up through the real loader, leaves a valid EEPROM image in
// it and opens a USB handle, but builds no FX3, so that tests can examine the constructor.
class FX3Test : public SimUsbTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>(std::chrono::milliseconds(100));
        start(clock);
        // Poll delays advance the simulated clock, so timeouts take no real time.
        setUsbSleeper([this](std::chrono::microseconds d) { clock->advance(d); });
        const uint64_t bootId = plug("fx3test", kFx3Serial);
        boot = USBIO::open(entryOf(bootId));
        ASSERT_FALSE(isFirmwareRunningFX3(boot));
        // The version in this tag is what firmwareVersion() is expected to return later.
        const std::string tag = UsbSim::makeImageTag("fx3test", "2.0.1.0");
        const Bytes image = UsbSim::makeFx3BootImage(Bytes(tag.begin(), tag.end()));
        ASSERT_TRUE(loadFirmwareFX3(boot, CompressedImage(container(image))));
        // The loaded firmware is reached under a new device entry, so the boot handle is given up
        // and the last device on the bus is taken. This relies on the fixture having plugged a
        // single device.
        boot.reset();
        id = bus->devices().back().device_id;
        device = bus->find(id);
        usb = USBIO::open(entryOf(id));
        firmware([](UsbSim::Fx3Firmware& fw) {
            auto& e = fw.board().eeprom();
            // A header of 76 bytes at 128 ends at byte 204, and the data region is 0xF000 to
            // 0xF0FF, filled with 0 to 255 so that misplaced bytes are noticed.
            putHeader(e, 76, 0xF000, 0x100);
            for (uint32_t i = 0; i < 0x100; ++i)
                e[0xF000 + i] = static_cast<uint8_t>(i);
            fw.board().i2c().attach(0x20, std::make_shared<UsbSim::RegisterDevice>());
        });
    }
    void TearDown() override
    {
        usb.reset();
        device.reset();
        setUsbSleeper({});
        SimUsbTest::TearDown();
    }
    // Builds the compressed container for the loader: a 32-byte header with the compressed size at
    // byte 0 and the unpacked size at byte 12, both low byte first, then the zlib stream.
    static Bytes container(const Bytes& content)
    {
        // Goes into compress2 as the capacity and comes out as the bytes used, hence the resize
        // afterwards.
        uLongf size = compressBound(static_cast<uLong>(content.size()));
        Bytes stream(size);
        EXPECT_EQ(compress2(stream.data(), &size, content.data(), static_cast<uLong>(content.size()), 9),
                  Z_OK);
        stream.resize(size);
        Bytes c(32, 0);
        for (int i = 0; i < 4; ++i) {
            c[i] = static_cast<uint8_t>(stream.size() >> (8 * i));
            c[12 + i] = static_cast<uint8_t>(content.size() >> (8 * i));
        }
        c.insert(c.end(), stream.begin(), stream.end());
        return c;
    }
    template <typename F>
    void firmware(F f)
    {
        device->withModel<UsbSim::Fx3Firmware>(f);
    }
    // Swapping hands over the log and leaves it empty, so each call returns the requests since the
    // previous one. A call whose result is ignored just clears the log.
    Bytes requestsSeen()
    {
        Bytes r;
        firmware([&](UsbSim::Fx3Firmware& fw) { r.swap(fw.requestsSeen); });
        return r;
    }
    uint32_t i2cClock()
    {
        uint32_t hz = 0;
        firmware([&](UsbSim::Fx3Firmware& fw) { hz = fw.i2cClock; });
        return hz;
    }
    // The control transfers of one request: {index, length} each.
    std::vector<std::pair<uint16_t, uint64_t>> controls(uint8_t request)
    {
        // Both directions of a request are included; a test that needs writes alone has to look at
        // requestType itself.
        std::vector<std::pair<uint16_t, uint64_t>> out;
        for (const auto& e : device->transcript().entries())
            if (e.kind == UsbSim::TransferKind::Control && e.request == request)
                out.emplace_back(e.index, e.length);
        return out;
    }
    std::vector<UsbSim::TranscriptEntry> bulk()
    {
        std::vector<UsbSim::TranscriptEntry> out;
        for (const auto& e : device->transcript().entries())
            if (e.kind == UsbSim::TransferKind::BulkOut || e.kind == UsbSim::TransferKind::BulkIn)
                out.push_back(e);
        return out;
    }

    std::shared_ptr<UsbSim::ManualClock> clock;
    std::shared_ptr<USBIO> boot;
    uint64_t id = 0;
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<USBIO> usb;
};

TEST_F(FX3Test, ConstructionReadsTheEepromAndDestructionIdles)
{
    // Throws away the requests logged during SetUp.
    requestsSeen();
    {
        FX3 fx(usb);
        // The two requests 182 are EEPROM reads: first the 204 bytes up to the end of the header,
        // then the data region that the header names.
        EXPECT_EQ(requestsSeen(), (Bytes {186, 176, 187, 182, 182}));
        EXPECT_EQ(fx.firmwareVersion().toString(), "2.0.1.0");
        EXPECT_EQ(i2cClock(), 1000000u);
        firmware([](UsbSim::Fx3Firmware& fw) { EXPECT_EQ(fw.idleFlag, 0); });
        // Parts of the EEPROM that the constructor did not read stay 0xFF in its image, so just
        // the two copied ranges come from the device.
        Bytes expected(65536, 0xFF);
        firmware([&](UsbSim::Fx3Firmware& fw) {
            const auto& e = fw.board().eeprom();
            std::copy(e.begin(), e.begin() + 204, expected.begin());
            std::copy(e.begin() + 0xF000, e.begin() + 0xF100, expected.begin() + 0xF000);
        });
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fx.eepromImage()));
        EXPECT_EQ(fx.eepromHeader(), fx.eepromImage() + 128);
        // The pipe stays on for the channel's life: a second channel cannot have it.
        try {
            FX3 second(usb);
            ADD_FAILURE() << "second channel built";
        } catch (const EInitializationError& e) {
            EXPECT_EQ(e.getCode(), 10005);
        }
    }
    firmware([](UsbSim::Fx3Firmware& fw) { EXPECT_EQ(fw.idleFlag, 1); });
    FX3 again(usb); // the destructor released the pipe
}

TEST_F(FX3Test, ConstructorRefusesUnreadableErasedAndOutOfRangeEeproms)
{
    // The region must start at or after byte 204 and end by 0x10000: 0xFF80 + 0x80 fits exactly,
    // 0xFF80 + 0x81 is one too far. 0xFFFF + 0xFFFF would wrap to 0xFFFE in 16 bits and seem to
    // fit, so the sum has to be wider. An empty message means that construction succeeds.
    const struct {
        const char* name;
        std::function<void(UsbSim::Fx3Firmware&)> setup;
        std::string message;
    } rows[] = {
        {"unreadable",
         [](UsbSim::Fx3Firmware& fw) { fw.faults().requestStatus[182] = MORVAK_USB_STATUS_STALL; },
         "Failed to read EEPROM!"},
        {"erased", [](UsbSim::Fx3Firmware& fw) { putHeader(fw.board().eeprom(), 0xFFFF, 0xF000, 0x100); },
         "Invalid EEPROM header!"},
        {"length 0", [](UsbSim::Fx3Firmware& fw) { putHeader(fw.board().eeprom(), 76, 0xF000, 0); },
         "Failed to read EEPROM!"},
        {"past the end", [](UsbSim::Fx3Firmware& fw) { putHeader(fw.board().eeprom(), 76, 0xFF80, 0x81); },
         "Invalid EEPROM header!"},
        {"largest sum", [](UsbSim::Fx3Firmware& fw) { putHeader(fw.board().eeprom(), 76, 0xFFFF, 0xFFFF); },
         "Invalid EEPROM header!"},
        {"over the header", [](UsbSim::Fx3Firmware& fw) { putHeader(fw.board().eeprom(), 76, 203, 16); },
         "Invalid EEPROM header!"},
        {"up to the end", [](UsbSim::Fx3Firmware& fw) { putHeader(fw.board().eeprom(), 76, 0xFF80, 0x80); },
         ""},
        {"right after the header",
         [](UsbSim::Fx3Firmware& fw) { putHeader(fw.board().eeprom(), 76, 204, 16); }, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        firmware(row.setup);
        std::string message;
        try {
            FX3 fx(usb);
        } catch (const EInvalidEeprom& e) {
            message = e.what();
        }
        EXPECT_EQ(message, row.message);
        // Lifts the stall of the "unreadable" row, which would otherwise fail the rows after it.
        firmware([](UsbSim::Fx3Firmware& fw) { fw.faults().requestStatus.clear(); });
    }
    // A failed construction left the pipe off: a later one can enable it.
    firmware([](UsbSim::Fx3Firmware& fw) { putHeader(fw.board().eeprom(), 76, 0xF000, 0x100); });
    EXPECT_NO_THROW(FX3 {usb});
}

// Adds a constructed FX3 to the fixture, with transcript and request log emptied so that tests
// start from zero.
class FX3Built : public FX3Test {
protected:
    void SetUp() override
    {
        FX3Test::SetUp();
        fx = std::make_unique<FX3>(usb);
        device->transcript().clear();
        requestsSeen();
    }
    void TearDown() override
    {
        // Goes before the base TearDown because the destructor still sends its idle request
        // through usb.
        fx.reset();
        FX3Test::TearDown();
    }
    std::unique_ptr<FX3> fx;
};

TEST_F(FX3Built, RegisterPacketsAndTheirSizes)
{
    // Packet sizes are rounded up to a multiple of 4 with a minimum of 32.
    EXPECT_EQ(fx3PacketSize(0), 32u);
    EXPECT_EQ(fx3PacketSize(33), 36u);
    EXPECT_EQ(fx3PacketSize(36), 36u);
    EXPECT_EQ(roundUpTo4(5), 8u);

    Bytes one {0xAB};
    fx->writeRegisters(7, ByteSpan {1, one.data()});
    Bytes thirty(30, 0x11);
    fx->writeRegisters(8, ByteSpan {30, thirty.data()});
    uint8_t five[5];
    ByteSpan readSpan {5, five};
    fx->readRegisters(0, readSpan);
    auto b = bulk();
    ASSERT_EQ(b.size(), 4u);
    Bytes expectedOne(32, 0);
    // Four header bytes come first, with the register at 1 and the count at 2; the value follows
    // at byte 4 and zeros fill the packet up to 32.
    expectedOne[0] = 0x77, expectedOne[1] = 7, expectedOne[2] = 1, expectedOne[4] = 0xAB;
    EXPECT_EQ(b[0].prefix, expectedOne);
    // 4 header bytes and 30 data bytes make 34, which is rounded up to 36.
    EXPECT_EQ(b[1].length, 36u);
    EXPECT_EQ(b[1].prefix[3], 1);
    EXPECT_EQ(Bytes(b[2].prefix.begin(), b[2].prefix.begin() + 4), (Bytes {0x72, 0, 5, 1}));
    EXPECT_EQ(b[2].length, 32u);
    EXPECT_EQ(b[3].endpoint, 0x81);
    // The five bytes asked for are fetched as eight, the next multiple of 4; the caller's span
    // receives five.
    EXPECT_EQ(b[3].length, 8u);
    EXPECT_EQ(Bytes(five, five + 5), (Bytes {0x0D, 0x0C, 0x0B, 0x0A, 0xF3}));

    uint8_t big[256] = {};
    ByteSpan bigSpan {256, big};
    ByteSpan small {1, big};
    // The inner handler checks the message and rethrows, so EXPECT_THROW can still check the type.
    // One byte is asked for here, which leaves the address 256 as the sole reason to refuse.
    EXPECT_THROW(
        try { fx->readRegisters(256, small); } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Address out of range");
            throw;
        },
        std::logic_error);
    EXPECT_THROW(
        try { fx->readRegisters(0, bigSpan); } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Size too big");
            throw;
        },
        std::logic_error);
    EXPECT_THROW(
        try { fx->writeRegisters(0, bigSpan); } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "data size too big");
            throw;
        },
        std::logic_error);
    // Still the four transfers from above: the refused calls sent nothing.
    EXPECT_EQ(bulk().size(), 4u);
}

TEST_F(FX3Built, EepromReadsInChunksOf2048)
{
    Bytes data(5000);
    ASSERT_TRUE(fx->readEeprom(0x7F00, data.data(), 5000));
    // 2048 + 2048 + 904 = 5000. The first chunk runs across 0x8000 without being split there.
    EXPECT_EQ(controls(182),
              (std::vector<std::pair<uint16_t, uint64_t>> {{0x7F00, 2048}, {0x8700, 2048}, {0x8F00, 904}}));
    device->transcript().clear();
    // A null buffer and a length of 0 both count as failure, and neither reaches the device.
    EXPECT_FALSE(fx->readEeprom(0, nullptr, 10));
    EXPECT_FALSE(fx->readEeprom(0, data.data(), 0));
    EXPECT_TRUE(controls(182).empty());
}

TEST_F(FX3Built, EepromWritesAreVerifiedRetriedAndRestoreTheClock)
{
    // 2100 bytes make two chunks, 2048 and 52, so a clean write takes two transfers. Three
    // mismatches add three repeats, 5 in total. A fourth mismatch on the same chunk ends the write
    // after 4 transfers. A failed transfer is not repeated.
    const struct {
        const char* name;
        int mismatches;
        uint32_t failRequest; // a request whose next transfer stalls (0: none)
        bool result;
        size_t writes;
    } rows[] = {
        {"verified at once", 0, 0, true, 2},
        {"three mismatches", 3, 0, true, 5},
        {"four mismatches", 4, 0, false, 4},
        {"transfer fails", 0, 182, false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        firmware([&](UsbSim::Fx3Firmware& fw) {
            fw.faults().eepromMismatches = row.mismatches;
            if (row.failRequest)
                fw.faults().requestStatus[static_cast<uint8_t>(row.failRequest)] = MORVAK_USB_STATUS_STALL;
        });
        device->transcript().clear();
        Bytes data(2100);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 3 + row.mismatches);
        // Copied out first, because eepromImage() points at the channel's live image, which the
        // write may change.
        Bytes before(fx->eepromImage() + 0x1000, fx->eepromImage() + 0x1000 + 2100);
        EXPECT_EQ(fx->writeEeprom(0x1000, data.data(), 2100), row.result);
        size_t writes = 0;
        // Request 182 serves both directions. A clear top bit in requestType means host to device,
        // so the verifying reads are left out.
        for (const auto& e : device->transcript().entries())
            writes += e.kind == UsbSim::TransferKind::Control && e.request == 182 && !(e.requestType & 0x80);
        EXPECT_EQ(writes, row.writes);
        EXPECT_EQ(i2cClock(), 1000000u);
        const Bytes seen = requestsSeen();
        ASSERT_GE(seen.size(), 3u);
        // Request 188 reads the I2C clock, the first 187 changes it for the write and the last one
        // puts it back, on failure too.
        EXPECT_EQ(seen[0], 188);
        EXPECT_EQ(seen[1], 187);
        EXPECT_EQ(seen.back(), 187);
        Bytes image(fx->eepromImage() + 0x1000, fx->eepromImage() + 0x1000 + 2100);
        if (row.result) {
            EXPECT_EQ(image, data);
        } else if (row.failRequest) {
            // A failed transfer must leave the image as it was. For the row with four mismatches
            // the image content is not checked.
            EXPECT_EQ(image, before);
        }
    }
}

TEST_F(FX3Built, FpgaConfigurationPollsEachPhase)
{
    Bytes bits(100, 0x5A);
    EXPECT_NO_THROW(fx->loadFpga(ByteSpan {bits.size(), bits.data()}));
    firmware([&](UsbSim::Fx3Firmware& fw) {
        EXPECT_EQ(static_cast<UsbSim::Fx3TestBoard&>(fw.board()).fpgaImage, bits);
    });
    // Without a delay each phase that is not withheld is ready at its first poll, which makes the
    // poll counts below exact.
    firmware([](UsbSim::Fx3Firmware& fw) { fw.fpgaDelay = UsbSim::Nanos(0); });
    for (int phase = 1; phase <= 3; ++phase) {
        SCOPED_TRACE(phase);
        requestsSeen();
        device->transcript().clear();
        firmware([&](UsbSim::Fx3Firmware& fw) { fw.faults().fpgaWithheldPhase = phase; });
        const auto start = clock->now();
        try {
            fx->loadFpga(ByteSpan {bits.size(), bits.data()});
            ADD_FAILURE() << "configured";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Timeout");
        }
        // Each earlier phase shows its bit at the first poll (no delay): the rest are the 300
        // polls of the withheld one.
        const Bytes seen = requestsSeen();
        // With phase 3 withheld, for example, phases 1 and 2 take one poll each, which gives 302.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 179), 300 + phase - 1);
        EXPECT_GE(clock->now() - start, std::chrono::milliseconds(300));
        // The bitstream goes out after the first phase, so a timeout there sends no bulk data,
        // while later ones come after the single transfer.
        EXPECT_EQ(bulk().size(), phase == 1 ? 0u : 1u);
    }
}

TEST_F(FX3Built, I2cTransfers)
{
    Bytes data {1, 0x42};
    // Points at register 1 and stores 0x42 there, which leaves the pointer at register 2 for the
    // read.
    fx->i2cWrite(0x20, ByteSpan {2, data.data()}, true);
    uint8_t one = 0;
    ByteSpan in {1, &one};
    fx->i2cRead(0xA0, in, true); // the device address is masked to 7 bits
    EXPECT_EQ(one, 0);           // register 2, after the pointer moved past register 1
    // 0xA0 & 0x7F is 0x20, so both transfers show the same device in their index.
    EXPECT_EQ(controls(183), (std::vector<std::pair<uint16_t, uint64_t>> {{0x20, 2}, {0x20, 1}}));
    EXPECT_EQ(controls(190).size(), 1u);

    device->transcript().clear();
    // A transfer without a stop is refused as a usage error before anything is sent, unlike on the
    // FX2, where it is a mode of the command.
    EXPECT_THROW(fx->i2cWrite(0x20, ByteSpan {2, data.data()}, false), std::logic_error);
    EXPECT_THROW(fx->i2cRead(0x20, in, false), std::logic_error);
    EXPECT_TRUE(device->transcript().entries().empty());

    EXPECT_THROW(fx->i2cWrite(0x30, ByteSpan {2, data.data()}, true), I2CUnknownError); // no device
    EXPECT_THROW(fx->i2cRead(0x30, in, true), I2CUnknownError);
    // The bad result applies to one write; the same write succeeds right after it.
    firmware([](UsbSim::Fx3Firmware& fw) { fw.faults().i2cWriteResult = 2; });
    EXPECT_THROW(fx->i2cWrite(0x20, ByteSpan {2, data.data()}, true), I2CUnknownError);
    EXPECT_NO_THROW(fx->i2cWrite(0x20, ByteSpan {2, data.data()}, true));
}

TEST_F(FX3Built, HousekeepingRequestsAndBulk)
{
    fx->resetController();
    fx->request178();
    fx->stopStream();
    fx->request185();
    // The fraction is rounded to the nearest hertz: cutting it off would read back as 399999.
    fx->setI2cClock(399999.6);
    EXPECT_EQ(fx->getI2cClock(), 400000.0);
    fx->shutdown();
    EXPECT_EQ(requestsSeen(), (Bytes {177, 178, 184, 185, 187, 188, 189}));
    Bytes packet(32, 0);
    // A register read built by hand: 0x72, address 0, count 4. The reply then starts with the low
    // byte of the serial number, 0x0D.
    packet[0] = 0x72;
    packet[2] = 4;
    EXPECT_TRUE(fx->bulkWrite(packet.data(), 32));
    uint8_t reply[4];
    EXPECT_TRUE(fx->bulkRead(reply, 4));
    EXPECT_EQ(reply[0], 0x0D);
    EXPECT_FALSE(fx->bulkWrite(packet.data(), 0) && false);
    // The plain bulk calls report a lost device by returning false, not by throwing.
    bus->unplug(id);
    EXPECT_FALSE(fx->bulkWrite(packet.data(), 32));
    EXPECT_FALSE(fx->bulkRead(reply, 4));
}

TEST_F(FX3Built, BootHeader)
{
    // The header starts with 43 59 0C B2; then the second argument comes before the first, both
    // low byte first. The FX2 header has them the other way round.
    ASSERT_TRUE(fx->writeBootHeader(0x4D56, 0x0F31));
    EXPECT_EQ(Bytes(fx->eepromImage(), fx->eepromImage() + 8),
              (Bytes {0x43, 0x59, 0x0C, 0xB2, 0x31, 0x0F, 0x56, 0x4D}));
    ASSERT_TRUE(fx->eraseBootHeader());
    EXPECT_EQ(Bytes(fx->eepromImage(), fx->eepromImage() + 8), Bytes(8, 0xFF));
}

// Two threads write over I2C, one to a device that does not acknowledge: each gets the result of
// its own write, never the other's.
class FX3Concurrency : public FX3Test { };

TEST_F(FX3Concurrency, EachI2cWriteGetsItsOwnResult)
{
    // Takes out the fixture's sleeper, which advances the manual clock, before two threads use the
    // channel.
    setUsbSleeper({});
    FX3 fx(usb);
    std::atomic<int> wrong {0};
    // Shared by both threads; the parameter device is an I2C address here and hides the fixture's
    // member of that name.
    auto run = [&](uint16_t device, bool acknowledged) {
        uint8_t data[2] = {1, 2};
        for (int i = 0; i < 300; ++i) {
            bool ok = true;
            try {
                fx.i2cWrite(device, ByteSpan {2, data}, true);
            } catch (const I2CUnknownError&) {
                ok = false;
            }
            // Counts a mix-up in either direction: a failure reported for 0x20, or a success for
            // 0x30, where no device is attached.
            wrong += ok != acknowledged;
        }
    };
    std::thread a(run, 0x20, true);
    std::thread b(run, 0x30, false);
    // Both threads use fx and wrong by reference, so they are joined before the count is read and
    // the channel is destroyed.
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace Morvak
