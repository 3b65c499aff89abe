// The controller models answer the FX2 command packets and the FX3 requests byte for byte.
#include "simfixture.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace {

using Bytes = std::vector<uint8_t>;

// Talks to simulated FX2 and FX3 devices through the public USB calls, comparing their answers
// byte for byte, and reaches into the models mainly to plant faults and to check state that no
// reply shows. On the FX2 a command goes to endpoint 0x01 and its reply comes from 0x81, while
// bulk data uses endpoints of its own before or after that reply. The FX3 takes vendor control
// requests and runs on a hand-moved clock, so its FPGA phases pass only when a test advances it.
// The last tests use the network, memory and stream classes directly, without a bus.
class Fx2Model : public SimUsbTest {
protected:
    void SetUp() override
    {
        SimUsbTest::SetUp();
        // The 7 given here is the serial that the EEPROM tests later read back at byte 8.
        entry = entryOf(bootFx2(plug("fx2test", 7)));
        device = bus->find(entry.device_id);
        ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the handle goes first, then this fixture's share of the device,
        // then the bus in the base class.
        morvak_usb_close(h);
        device.reset();
        SimUsbTest::TearDown();
    }
    // Returns what arrived by stripping the 0xEE filler from the end, so an untouched buffer comes
    // back empty. Expected data must not end in 0xEE, since such a byte would be stripped along
    // with the filler.
    Bytes read(uint8_t endpoint, size_t size = 256)
    {
        Bytes buffer(size);
        // A short transfer leaves the rest alone: mark it to find the end.
        std::memset(buffer.data(), 0xEE, size);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(morvak_usb_bulk_read(h, endpoint, buffer.data(), size), MORVAK_USB_SUCCESS);
        while (!buffer.empty() && buffer.back() == 0xEE)
            buffer.pop_back();
        return buffer;
    }
    // Sends one command and takes its reply from 0x81. It fits commands that reply before any data
    // phase; where the data comes first, the test has to write the command and read the endpoints
    // itself.
    Bytes exchange(const Bytes& cmd, size_t replySize = 256)
    {
        EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, cmd.data(), cmd.size()), MORVAK_USB_SUCCESS);
        return read(0x81, replySize);
    }
    // Runs f on the firmware model and its board, for state that no reply carries. The cast is
    // unchecked, so the device has to be one whose board is an Fx2TestBoard.
    template <typename F>
    void board(F f)
    {
        device->withModel<UsbSim::Fx2Firmware>(
            [&](UsbSim::Fx2Firmware& fw) { f(static_cast<UsbSim::Fx2TestBoard&>(fw.board()), fw); });
    }

    morvak_usb_device_list_entry entry {};
    std::shared_ptr<UsbSim::SimDevice> device;
    morvak_usb_device_handle h = nullptr;
};

TEST_F(Fx2Model, OpcodesWithoutDataPhase)
{
    // The rows run in order on one device and build on each other. The I2C write sends 5, 0x77,
    // 0x78: the 5 sets the address and the other two bytes are stored from there. A later row
    // sends only the 5, without a stop, and the read after it gets 0x77, 0x78. The clock code read
    // by 33 is likewise the one the row before it set.
    const struct {
        Bytes cmd;
        // A reply repeats the opcode and follows it with a status, 0 when the command was taken;
        // results come after that.
        Bytes reply;
    } table[] = {
        {{0}, {0, 0, 11, 0, 0, 0, 1, 0, 0, 0, 1}},           // build 0, release 1, minor 0, major 1
        {{6}, {6, 0}},                                       // stop
        {{8}, {8, 0}},                                       // end of upload without upload
        {{10}, {10, 0}},                                     // force trigger
        {{11}, {11, 0, 0}},                                  // not acquiring
        {{17, 0, 2, 3}, {17, 0, 0, 0, 0xF2}},                // registers 2..4
        {{18, 0x01, 0x10, 2, 0xAB, 0xCD}, {18, 0}},          // register write
        {{34, 4}, {34, 0}},                                  // 400 kHz
        {{33}, {33, 0, 4}},                                  // code 4 = 400 kHz
        {{34, 1}, {34, 0}},                                  // 100 kHz
        {{33}, {33, 0, 1}},                                  //
        {{49}, {49, 0}},                                     // event pipe on
        {{48}, {48, 0}},                                     // and off
        {{65, 1}, {65, 0}},                                  // generator state
        {{32, 0, 0x20, 0, 0, 3, 5, 0x77, 0x78}, {32, 0, 0}}, // I2C write with stop to the register device
        {{32, 0, 0x20, 2, 0, 1, 5}, {32, 0, 0}},             // address pointer, no stop
        {{32, 0, 0x20, 4, 0, 2}, {32, 0, 0, 0x77, 0x78}},    // read with stop
        {{32, 0, 0x70, 4, 0, 1}, {32, 0, 1, 0}},             // nobody at 0x70: no ack
        {{36, 0x12, 3, 1, 2, 3}, {36, 0, 0}},                // SPI to target 0x12
        {{36, 0x21, 1, 9}, {36, 0, 0}},                      // SPI to another group
        {{36, 0x08, 2, 1, 2, 0x04, 1, 3}, {36, 0, 0, 0}},    // two groups, a status each
        {{36, 0x08, 2, 1, 2, 0x04, 3, 3}, {36, 1}},          // second group cut short: nothing sent
        {{99}, {99, 1}},                                     // unknown command
        {{18, 0, 0, 5, 1}, {18, 1}},                         // register write shorter than announced
    };
    for (const auto& row : table)
        EXPECT_EQ(exchange(row.cmd), row.reply) << "opcode " << int(row.cmd[0]);
    board([](UsbSim::Fx2TestBoard& b, UsbSim::Fx2Firmware& fw) {
        // The write row carried the address high byte first, 0x01 0x10, and its two data bytes
        // land in consecutive registers.
        EXPECT_EQ(b.registers().writeMap[0x0110], 0xAB);
        EXPECT_EQ(b.registers().writeMap[0x0111], 0xCD);
        EXPECT_EQ(b.registers().readMap[0x0110], 0); // separate maps
        EXPECT_EQ(b.spi().received(0x12), (std::vector<Bytes> {{1, 2, 3}}));
        EXPECT_EQ(b.spi().received(0x21), (std::vector<Bytes> {{9}}));
        // Two rows name target 0x08, yet it holds one message: the command with the short second
        // group was checked as a whole before its first group could go out.
        EXPECT_EQ(b.spi().received(0x08), (std::vector<Bytes> {{1, 2}}));
        EXPECT_EQ(b.spi().received(0x04), (std::vector<Bytes> {{3}}));
        EXPECT_EQ(fw.generatorStateValue(), 1);
    });
}

TEST_F(Fx2Model, EepromReadGoesTo0x88AndIsRefusedWhileTheFirmwarePipeIsOn)
{
    // Opcode 1 takes the address and then the length, both high byte first: 4 bytes from address
    // 8. The reply comes before the data here.
    EXPECT_EQ(exchange({1, 0, 8, 0, 4}), (Bytes {1, 0}));
    // The serial 7 from SetUp, stored as four bytes with the low byte first.
    EXPECT_EQ(read(0x88), (Bytes {7, 0, 0, 0})); // the serial at byte 8
    EXPECT_EQ(exchange({49}), (Bytes {49, 0}));
    // The same command as before, now answered with status 1 because opcode 49 switched the pipe
    // on.
    EXPECT_EQ(exchange({1, 0, 8, 0, 4}), (Bytes {1, 1}));
}

// A read the EEPROM does not answer still sends the bytes it announced, then its failing reply:
// a host reading data, then reply, stays in step with the firmware.
TEST_F(Fx2Model, AFailingEepromReadSendsItsDataPhaseBeforeTheFailingReply)
{
    // One planted failure: the first read uses it up, so the identical read at the end of the test
    // succeeds.
    board([](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) { fw.faults().eepromReadFailures = 1; });
    // Written directly and not through exchange(), which would ask 0x81 for the reply before the
    // data phase on 0x88 had been read.
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, Bytes {1, 0, 8, 0, 4}.data(), 5), MORVAK_USB_SUCCESS);
    // All four announced bytes arrive, as 0xFF, even though the EEPROM gave none.
    EXPECT_EQ(read(0x88), (Bytes {0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(read(0x81), (Bytes {1, 1}));
    EXPECT_EQ(exchange({1, 0, 8, 0, 4}), (Bytes {1, 0}));
    EXPECT_EQ(read(0x88), (Bytes {7, 0, 0, 0}));
}

TEST_F(Fx2Model, EepromWriteDirectAndThroughI2cPages)
{
    // Opcode 2 replies twice: once to accept the command, and again after the three announced
    // bytes have arrived on endpoint 0x02.
    EXPECT_EQ(exchange({2, 0x00, 0x40, 0, 3}), (Bytes {2, 0}));
    const uint8_t data[3] = {0xA1, 0xA2, 0xA3};
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x02, data, 3), MORVAK_USB_SUCCESS);
    EXPECT_EQ(read(0x81), (Bytes {2, 0}));
    // Reading the same address back shows that the bytes reached the EEPROM and not just that the
    // command was acknowledged.
    EXPECT_EQ(exchange({1, 0x00, 0x40, 0, 3}), (Bytes {1, 0}));
    EXPECT_EQ(read(0x88), (Bytes {0xA1, 0xA2, 0xA3}));

    board([](UsbSim::Fx2TestBoard& b, UsbSim::Fx2Firmware&) { b.writeViaI2c = true; });
    // Status 2 in place of 0 tells the host that this board wants its EEPROM written through I2C,
    // so no data phase follows.
    EXPECT_EQ(exchange({2, 0x00, 0x40, 0, 3}), (Bytes {2, 2}));
    // The host then writes pages through I2C: {address BE, data} to 0x51; a write crossing the
    // 32-byte page end wraps inside the page.
    EXPECT_EQ(exchange({32, 0, 0x51, 0, 0, 4, 0x00, 0x5F, 0xB1, 0xB2}), (Bytes {32, 0, 0}));
    board([](UsbSim::Fx2TestBoard& b, UsbSim::Fx2Firmware&) {
        // 0x5F is the last byte of the page 0x40 to 0x5F, so 0xB1 fits there and 0xB2 wraps to
        // 0x40, replacing the 0xA1 written earlier.
        EXPECT_EQ(b.eeprom().bytes()[0x5F], 0xB1);
        EXPECT_EQ(b.eeprom().bytes()[0x40], 0xB2);
    });
}

TEST_F(Fx2Model, FpgaLoadUploadAndReadData)
{
    EXPECT_EQ(exchange({16, 0, 0, 0, 4}), (Bytes {16, 0}));
    const uint8_t bitstream[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // The announced four bytes are sent as two transfers of two. The load ends by byte count and
    // not by transfer, so the second reply is due only after both.
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x02, bitstream, 2), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x02, bitstream + 2, 2), MORVAK_USB_SUCCESS);
    EXPECT_EQ(read(0x81), (Bytes {16, 0}));
    board([](UsbSim::Fx2TestBoard& b, UsbSim::Fx2Firmware& fw) {
        EXPECT_EQ(b.fpgaImage, (Bytes {0xDE, 0xAD, 0xBE, 0xEF}));
        EXPECT_TRUE(fw.fpgaConfigured());
    });

    // Opcode 9 is acknowledged before the data goes to endpoint 0x04, and opcode 8 closes the
    // upload afterwards.
    EXPECT_EQ(exchange({9, 1, 2, 3, 4, 5, 6, 0, 0}), (Bytes {9, 0}));
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x04, bitstream, 4), MORVAK_USB_SUCCESS);
    EXPECT_EQ(exchange({8}), (Bytes {8, 0}));

    // Opcode 3: channel 1 from sample 10, 3 samples of 2 bytes, little-endian fields.
    EXPECT_EQ(exchange({3, 1, 10, 0, 0, 0, 3, 0, 0, 0, 2}), (Bytes {3, 0}));
    // Each sample comes low byte first: 0x100A, 0x100B and 0x100C for samples 10, 11 and 12 of
    // channel 1.
    EXPECT_EQ(read(0x86), (Bytes {0x0A, 0x10, 0x0B, 0x10, 0x0C, 0x10}));
}

TEST_F(Fx2Model, Faults)
{
    // Four independent faults, each aimed at another command, so they can be planted together and
    // met one by one below.
    board([](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) {
        fw.faults().replyStatus[6] = 3;
        fw.faults().shortReply[0] = 5;
        fw.faults().i2cStatus = UsbSim::kI2cBitError;
        fw.faults().spiStatus = 1;
    });
    EXPECT_EQ(exchange({6}), (Bytes {6, 3}));
    EXPECT_EQ(exchange({6}), (Bytes {6, 0})); // once only
    // The full reply has 11 bytes; the fault cuts it after the fifth.
    EXPECT_EQ(exchange({0}), (Bytes {0, 0, 11, 0, 0}));
    // The opcode's own status stays 0 and the I2C result follows as 2. The one requested byte is
    // still sent, so the reply keeps its length.
    EXPECT_EQ(exchange({32, 0, 0x20, 4, 0, 1}), (Bytes {32, 0, 2, 0}));
    EXPECT_EQ(exchange({36, 1, 1, 0}), (Bytes {36, 0, 1}));

    device->faults(
        [](UsbSim::DeviceFaults& f) { f.failNext[UsbSim::TransferKind::BulkOut] = MORVAK_USB_STATUS_STALL; });
    const uint8_t cmd = 6;
    EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, &cmd, 1), MORVAK_USB_STATUS_STALL);
    // The stall halted the endpoint until the host clears it.
    EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, &cmd, 1), MORVAK_USB_STATUS_STALL);
    // The standard CLEAR_FEATURE request for ENDPOINT_HALT, addressed to endpoint 0x01. Without it
    // the next write would stall as the one before did.
    EXPECT_EQ(morvak_usb_control_transfer(h, 0, 0, 2, 1, 0, 0x01, nullptr, 0), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, &cmd, 1), MORVAK_USB_SUCCESS);
    // Takes the reply of the write that got through, so that none is left over for the removal
    // check below.
    EXPECT_EQ(read(0x81), (Bytes {6, 0}));

    // Removal when the third transfer from now starts.
    const auto seen = device->transcript().size();
    device->faults([&](UsbSim::DeviceFaults& f) { f.removeAtTransfer = seen + 3; });
    EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, &cmd, 1), MORVAK_USB_SUCCESS);
    EXPECT_EQ(read(0x81), (Bytes {6, 0}));
    EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, &cmd, 1), MORVAK_USB_STATUS_NO_DEVICE);
    EXPECT_TRUE(device->gone());
}

TEST_F(Fx2Model, TranscriptKeepsShortTransfersWholeAndLongOnesAsPrefixAndCrc)
{
    // Drops whatever set-up recorded, so the entries below can be addressed from 0.
    device->transcript().clear();
    exchange({3, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1}, 1024); // 256 one-byte samples
    read(0x86, 1024);
    const auto entries = device->transcript().entries();
    // One entry for each transfer: the command, its reply and the data read.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, UsbSim::TransferKind::BulkOut);
    EXPECT_EQ(entries[0].prefix, (Bytes {3, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1}));
    EXPECT_TRUE(entries[0].whole());
    EXPECT_EQ(entries[2].endpoint, 0x86);
    // The number of bytes that arrived, not the 1024 the host had room for.
    EXPECT_EQ(entries[2].actual, 256u);
    EXPECT_FALSE(entries[2].whole());
    EXPECT_EQ(entries[2].prefix.size(), UsbSim::TranscriptEntry::kPrefix);
    // Rebuilds the expected data in full, as the entry keeps only a prefix and the CRC has to
    // cover all 256 bytes.
    Bytes all(256);
    for (size_t i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(UsbSim::testSample(0, i, 1));
    EXPECT_EQ(entries[2].crc, UsbSim::crc32(all.data(), all.size()));
}

TEST_F(Fx2Model, BootRomTakesTheRamDownloadThroughVendorRequests)
{
    // A second device, left in its boot ROM; the fixture's own one is already running firmware.
    const uint64_t bootId = plug("fx2test", 9);
    auto boot = entryOf(bootId);
    morvak_usb_device_handle b = nullptr;
    ASSERT_EQ(morvak_usb_open(&boot, nullptr, nullptr, &b), MORVAK_USB_SUCCESS);
    // The values for the CPU control register at 0xE600: 1 holds the CPU and 0 lets it run.
    uint8_t hold = 1, run = 0;
    auto image = fx2Image();
    EXPECT_EQ(morvak_usb_control_transfer(b, 0, 2, 0, 0xA0, 0x0000, 0, image.data(), 64),
              MORVAK_USB_STATUS_STALL)
        << "RAM is written only while the CPU is held";
    ASSERT_EQ(morvak_usb_control_transfer(b, 0, 2, 0, 0xA0, 0xE600, 0, &hold, 1), MORVAK_USB_SUCCESS);
    // Sends the image in pieces of at most 512 bytes, with the offset as the RAM address. An image
    // of 1300 bytes would go as 512, 512 and 276.
    for (size_t at = 0; at < image.size(); at += 512) {
        const uint16_t n = static_cast<uint16_t>(std::min<size_t>(512, image.size() - at));
        ASSERT_EQ(
            morvak_usb_control_transfer(b, 0, 2, 0, 0xA0, static_cast<uint16_t>(at), 0, image.data() + at, n),
            MORVAK_USB_SUCCESS);
    }
    // Letting the CPU run starts the downloaded image, and the boot device leaves the bus under
    // its old id. The handle opened on it still has to be closed.
    ASSERT_EQ(morvak_usb_control_transfer(b, 0, 2, 0, 0xA0, 0xE600, 0, &run, 1), MORVAK_USB_SUCCESS);
    EXPECT_EQ(bus->find(bootId), nullptr);
    morvak_usb_close(b);
}

// Brings an FX3 up through its boot loader, so each test begins with a firmware download, and
// keeps the clock that the tests move by hand.
class Fx3Model : public SimUsbTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>();
        // Starts the simulation on the manual clock in place of calling the base SetUp. This has
        // to come before the plug, so that the device lives on that clock.
        start(clock);
        const uint64_t bootId = plug("fx3test", 8);
        auto boot = entryOf(bootId);
        ASSERT_EQ(morvak_usb_open(&boot, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
        uint8_t d[16];
        ASSERT_EQ(morvak_usb_get_device_descriptor(h, d, 16), MORVAK_USB_SUCCESS);
        EXPECT_NE(d[10] | d[11] << 8, 0) << "boot loader: bcdDevice != 0";
        const std::string tag = UsbSim::makeImageTag("fx3test", "2.0.1.0");
        auto image = UsbSim::makeFx3BootImage(Bytes(tag.begin(), tag.end()));
        // A copy with one bit flipped in its last byte must be refused, and the refusal must leave
        // the loader able to take the good image on the same handle.
        auto bad = image;
        bad.back() ^= 1;
        EXPECT_EQ(morvak_usb_fx3_load_firmware(h, bad.data(), bad.size()),
                  MORVAK_USB_STATUS_INVALID_ARGUMENT);
        ASSERT_EQ(morvak_usb_fx3_load_firmware(h, image.data(), image.size()), MORVAK_USB_SUCCESS);
        // The handle belongs to the boot loader device; the firmware appears as a new device,
        // taken here as the last in the bus's list and opened afresh.
        morvak_usb_close(h);
        entry = entryOf(bus->devices().back().device_id);
        device = bus->find(entry.device_id);
        ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
        ASSERT_EQ(morvak_usb_get_device_descriptor(h, d, 16), MORVAK_USB_SUCCESS);
        EXPECT_EQ(d[10] | d[11] << 8, 0) << "firmware: bcdDevice 0";
    }
    void TearDown() override
    {
        morvak_usb_close(h);
        device.reset();
        SimUsbTest::TearDown();
    }
    // The vector's size is the length requested, so the caller sizes it beforehand. It is not
    // shortened when fewer bytes arrive.
    uint32_t in(uint8_t request, Bytes& data, uint16_t value = 0, uint16_t index = 0)
    {
        return morvak_usb_control_transfer(h, 1, 2, 0, request, value, index, data.data(), data.size());
    }
    // Vendor request to the device; with no data given it is a transfer of length 0.
    uint32_t out(uint8_t request, Bytes data = {}, uint16_t value = 0, uint16_t index = 0)
    {
        return morvak_usb_control_transfer(h, 0, 2, 0, request, value, index, data.data(), data.size());
    }
    // Reads the one status byte of request 179. The tests see 0x02 when the FPGA is ready for its
    // bitstream, 0x04 after the load, 0x20 after request 181, and 0 in between.
    uint8_t fpgaStatus()
    {
        Bytes s(1);
        EXPECT_EQ(in(179, s), MORVAK_USB_SUCCESS);
        return s[0];
    }
    template <typename F>
    void firmware(F f)
    {
        device->withModel<UsbSim::Fx3Firmware>(f);
    }

    std::shared_ptr<UsbSim::ManualClock> clock;
    morvak_usb_device_list_entry entry {};
    std::shared_ptr<UsbSim::SimDevice> device;
    morvak_usb_device_handle h = nullptr;
};

TEST_F(Fx3Model, RequestsAndRegisterPackets)
{
    Bytes info(8);
    ASSERT_EQ(in(176, info), MORVAK_USB_SUCCESS);
    EXPECT_EQ(info, (Bytes {0, 0, 1, 0, 0, 0, 2, 0})); // build 0, release 1, minor 0, major 2
    for (uint8_t request : {177, 178, 184, 185, 189})
        EXPECT_EQ(out(request), MORVAK_USB_SUCCESS) << int(request);
    EXPECT_EQ(out(186, {}, 1), MORVAK_USB_SUCCESS);
    // The bytes are 1,000,000 with the low byte first (0x000F4240); request 188 has to give the
    // same four back.
    EXPECT_EQ(out(187, {0x40, 0x42, 0x0F, 0x00}), MORVAK_USB_SUCCESS);
    Bytes clockHz(4);
    ASSERT_EQ(in(188, clockHz), MORVAK_USB_SUCCESS);
    EXPECT_EQ(clockHz, (Bytes {0x40, 0x42, 0x0F, 0x00}));
    firmware([](UsbSim::Fx3Firmware& fw) { EXPECT_EQ(fw.idleFlag, 1); });

    Bytes write(32, 0);
    write[0] = 0x77;
    write[1] = 0x05;
    write[2] = 1;
    write[4] = 0xAA;
    // A register write has no reply, so the first packet read from 0x81 below belongs to the
    // register read.
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, write.data(), write.size()), MORVAK_USB_SUCCESS);
    Bytes read(32, 0);
    read[0] = 0x72;
    read[1] = 0;
    read[2] = 5;
    read[3] = 1;
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, read.data(), read.size()), MORVAK_USB_SUCCESS);
    Bytes reply(16, 0xEE);
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, reply.data(), reply.size()), MORVAK_USB_SUCCESS);
    // Nine bytes are compared on purpose: the ninth still holds the 0xEE filler, which shows that
    // the transfer ended after eight.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 9), (Bytes {8, 0, 0, 0, 0xF3, 0, 0, 0, 0xEE}))
        << "5 rounded to 8";
    firmware([](UsbSim::Fx3Firmware& fw) { EXPECT_EQ(fw.board().registers().writeMap[5], 0xAA); });

    // Request 182 carries the I2C address in value and the memory address in index, and works in
    // both directions.
    EXPECT_EQ(out(182, {1, 2, 3}, 0x50, 0x7FFF), MORVAK_USB_SUCCESS);
    Bytes back(3);
    ASSERT_EQ(in(182, back, 0x50, 0x7FFF), MORVAK_USB_SUCCESS);
    EXPECT_EQ(back, (Bytes {1, 2, 3}));
    // One byte more than 2048 is stalled as a whole and not shortened.
    Bytes tooLong(2049);
    EXPECT_EQ(in(182, tooLong, 0x50, 0), MORVAK_USB_STATUS_STALL);
}

TEST_F(Fx3Model, EepromMismatchesAndI2cResultFaults)
{
    firmware([](UsbSim::Fx3Firmware& fw) {
        fw.faults().eepromMismatches = 2;
        fw.faults().i2cWriteResult = 5;
    });
    // The write itself succeeds despite the planted result 5, which shows only when request 190
    // asks for it.
    ASSERT_EQ(out(182, {9}, 0x50, 0x100), MORVAK_USB_SUCCESS);
    Bytes back(1);
    // Two mismatches were planted, so two reads come back altered and the third shows that the
    // stored 9 was right all along.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(in(182, back, 0x50, 0x100), MORVAK_USB_SUCCESS);
        EXPECT_NE(back[0], 9);
    }
    ASSERT_EQ(in(182, back, 0x50, 0x100), MORVAK_USB_SUCCESS);
    EXPECT_EQ(back[0], 9);
    Bytes result(4);
    ASSERT_EQ(in(190, result), MORVAK_USB_SUCCESS);
    EXPECT_EQ(result, (Bytes {5, 0, 0, 0}));
    // Reading the result also clears it: 5 is reported once, then 0.
    ASSERT_EQ(in(190, result), MORVAK_USB_SUCCESS);
    EXPECT_EQ(result, (Bytes {0, 0, 0, 0}));
}

TEST_F(Fx3Model, FpgaStatusBitsShowOnlyAsTheClockAdvances)
{
    // Announces a bitstream of 4 bytes, low byte first; the next phase begins when that many have
    // arrived.
    ASSERT_EQ(out(180, {4, 0, 0, 0}), MORVAK_USB_SUCCESS);
    EXPECT_EQ(fpgaStatus(), 0);
    const uint8_t bitstream[4] = {1, 2, 3, 4};
    EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, bitstream, 4), MORVAK_USB_STATUS_STALL) << "not ready yet";
    clock->advance(std::chrono::milliseconds(5));
    EXPECT_EQ(fpgaStatus(), 0x02);
    // The early write's stall did not halt the endpoint: this one succeeds without a clear, the
    // only change being that the clock moved on.
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, bitstream, 4), MORVAK_USB_SUCCESS);
    EXPECT_EQ(fpgaStatus(), 0);
    clock->advance(std::chrono::milliseconds(5));
    EXPECT_EQ(fpgaStatus(), 0x04);
    ASSERT_EQ(out(181), MORVAK_USB_SUCCESS);
    EXPECT_EQ(fpgaStatus(), 0);
    clock->advance(std::chrono::milliseconds(5));
    EXPECT_EQ(fpgaStatus(), 0x20);
}

TEST_F(Fx3Model, EachFpgaPhaseCanBeWithheld)
{
    const uint8_t bits[] = {0x02, 0x04, 0x20};
    // Every phase up to the withheld one must still show its bit. With phase 2 withheld, step 1
    // reads 0x02 and sends the byte, step 2 reads 0 and the inner loop ends.
    for (int phase = 1; phase <= 3; ++phase) {
        firmware([&](UsbSim::Fx3Firmware& fw) { fw.faults().fpgaWithheldPhase = phase; });
        ASSERT_EQ(out(180, {1, 0, 0, 0}), MORVAK_USB_SUCCESS);
        for (int step = 1; step <= 3; ++step) {
            // A full second is far beyond the 5 ms that suffice in the test above, so a 0
            // afterwards means withheld and not merely early.
            clock->advance(std::chrono::seconds(1));
            const uint8_t status = fpgaStatus();
            if (step == phase) {
                EXPECT_EQ(status, 0) << "phase " << phase;
                break;
            }
            EXPECT_EQ(status, bits[step - 1]);
            // Moves the device to its next phase: the one announced byte after step 1, request 181
            // after step 2.
            if (step == 1) {
                const uint8_t byte = 0;
                ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, &byte, 1), MORVAK_USB_SUCCESS);
            } else {
                ASSERT_EQ(out(181), MORVAK_USB_SUCCESS);
            }
        }
    }
}

} // namespace

namespace {

TEST(SimEnvironment, NetworkGainAndPhaseAtTheCorner)
{
    UsbSim::NetworkModel low {UsbSim::NetworkModel::LowPass, 10000.0};
    EXPECT_NEAR(low.magnitude(10000.0), 1 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(low.phase(10000.0), -std::numbers::pi / 4, 1e-12);
    UsbSim::NetworkModel high {UsbSim::NetworkModel::HighPass, 10000.0};
    EXPECT_NEAR(high.magnitude(10000.0), 1 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(high.phase(10000.0), std::numbers::pi / 4, 1e-12);
    // Far below the corner the gain is close to the frequency ratio, 100 / 10000 = 0.01. The exact
    // value is about 0.0099995, within the tolerance.
    EXPECT_NEAR(high.magnitude(100.0), 0.01, 1e-4);
}

} // namespace

namespace {

TEST(SimMemory, PagesAreAllocatedOnFirstWriteAndReadAsFillUntilThen)
{
    UsbSim::LazyBytes bytes(65536, 0x5A);
    // Reading through a const reference picks the const operator, which leaves the page
    // unallocated; the next check relies on that.
    const auto& view = bytes;
    EXPECT_EQ(view[0x1234], 0x5A);
    EXPECT_EQ(bytes.allocated(), 0u);
    bytes[0x1234] = 7;
    const uint8_t run[3] = {1, 2, 3};
    bytes.write(0x12FF, run, 3); // across a page end
    EXPECT_EQ(view[0x1234], 7);
    uint8_t back[3] = {};
    bytes.read(0x12FF, back, 3);
    EXPECT_EQ(std::memcmp(back, run, 3), 0);
    // This byte shares a page with the end of the run but was not written, so it must still hold
    // the fill value.
    EXPECT_EQ(view[0x1300 + 5], 0x5A);
    // Two pages and the page table, not the whole 64 KiB.
    EXPECT_LT(bytes.allocated(), 4096u);
    // The copy must own its pages: a later write to the original must not show in it.
    UsbSim::LazyBytes copy = bytes;
    bytes[0x1234] = 8;
    EXPECT_EQ(std::as_const(copy)[0x1234], 7);
}

TEST(SimMemory, AnEepromTakesItsFirstContentsWhenFirstUsed)
{
    UsbSim::PagedEeprom eeprom(4096, 32);
    eeprom.setInit([](std::vector<uint8_t>& b) { b[8] = 0x42; });
    uint8_t address[2] = {0, 8};
    // Only the two address bytes are sent, high byte first, so nothing is stored and the read
    // pointer moves to 8.
    EXPECT_EQ(eeprom.write(address, 2, true), UsbSim::kI2cOk);
    uint8_t value = 0;
    eeprom.read(&value, 1);
    EXPECT_EQ(value, 0x42);
    // The callback set byte 8 alone; the byte next to it reads as blank, 0xFF.
    EXPECT_EQ(eeprom.bytes()[9], 0xFF);
}

// A streaming board commits whole packets: what is due but short of a packet waits for the
// rest, and only a read shorter than a packet takes a part packet.
TEST(TaggedStreamPackets, OnlyWholePacketsLeaveTheBoard)
{
    UsbSim::TaggedStream stream;
    // Channels 0 and 1, 1 byte each, 1 MS/s: two bytes due every microsecond.
    const uint8_t configure[8] = {5, 3, 1, 1, 0x40, 0x42, 0x0F, 0x00};
    ASSERT_TRUE(stream.configure(configure, sizeof configure, UsbSim::Nanos(0)));
    // The rows share one stream, and their times count from its start. By 700 us 1400 bytes have
    // come due and 612 have left (512 + 0 + 100), which leaves 788: one packet of 512, then the
    // remaining 276.
    const struct {
        uint64_t atMicros;
        uint64_t max;
        uint64_t packet;
        uint64_t produced;
    } table[] = {
        {446, 1024, 512, 512}, // 892 due: one packet, 380 wait
        {446, 1024, 512, 0},   // 380 due: not a packet yet
        {446, 100, 512, 100},  // a read shorter than a packet takes part of one
        {700, 1024, 512, 512}, // 1120 due
        {700, 1024, 1, 276},   // no packet size: whatever is due
    };
    // Counts across the rows, so a byte lost or repeated between two calls would shift all later
    // comparisons.
    uint64_t sent = 0;
    for (const auto& row : table) {
        // Names the row in a failure message: 446 us with a limit of 1024 reads as 4461024.
        SCOPED_TRACE(row.atMicros * 10000 + row.max);
        std::vector<uint8_t> data(row.max);
        const uint64_t n
            = stream.produce(std::chrono::microseconds(row.atMicros), data.data(), row.max, row.packet);
        EXPECT_EQ(n, row.produced);
        // Channels alternate byte by byte, so byte 513 of the stream is channel 1, sample 256.
        for (uint64_t i = 0; i < n; ++i, ++sent)
            ASSERT_EQ(data[i], UsbSim::testSample(static_cast<uint8_t>(sent % 2), sent / 2, 1)) << i;
    }
}

} // namespace
