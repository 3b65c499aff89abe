// The transcript decoders read the byte layouts of the FX2 command packets, the FX3 vendor
// requests and register packets, and bit-reversed SPI frames.
#include "decoders.h"

#include "simfixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using UsbSim::TranscriptEntry;
using UsbSim::TransferKind;

// An entry as the simulated device records it: the bytes moved kept whole up to the prefix
// length, with the CRC of all of them.
TranscriptEntry moved(TransferKind kind, uint8_t endpoint, const Bytes& bytes, uint32_t status = 0)
{
    // Fields not set here keep the defaults of TranscriptEntry; vendor() fills the request fields
    // on top of what this returns.
    TranscriptEntry e;
    e.kind = kind;
    e.endpoint = endpoint;
    e.length = bytes.size();
    // A failed transfer keeps its requested length but moves nothing, so prefix and crc stay at
    // their defaults. The stalled {6} command in the FX2 table has length 1 and actual 0, and is
    // expected to read "0 bytes -> status 6".
    e.actual = status == 0 ? bytes.size() : 0;
    e.status = status;
    if (e.actual > 0) {
        // The cap keeps the end iterator inside short buffers and cuts long ones. The CRC on the
        // next line still covers the whole buffer, so two long transfers that share a prefix can
        // be told apart.
        e.prefix.assign(bytes.begin(), bytes.begin() + std::min(bytes.size(), TranscriptEntry::kPrefix));
        e.crc = UsbSim::crc32(bytes.data(), bytes.size());
    }
    return e;
}
TranscriptEntry out(uint8_t endpoint, const Bytes& bytes, uint32_t status = 0)
{
    return moved(TransferKind::BulkOut, endpoint, bytes, status);
}
TranscriptEntry in(uint8_t endpoint, const Bytes& bytes)
{
    return moved(TransferKind::BulkIn, endpoint, bytes);
}
// A vendor request; for IN the bytes are what the device answered.
TranscriptEntry vendor(bool isIn, uint8_t request, uint16_t value, uint16_t index, const Bytes& bytes,
                       uint32_t status = 0, uint8_t type = 2)
{
    TranscriptEntry e = moved(TransferKind::Control, 0, bytes, status);
    // Bit 7 is the direction and the type sits from bit 5 up; the recipient bits stay 0. A vendor
    // IN gives 0x80 | 2 << 5 = 0xC0, and type 0 gives 0x80, which the FX3 table uses for its one
    // request that is not a vendor request.
    e.requestType = static_cast<uint8_t>((isIn ? 0x80 : 0) | type << 5);
    e.request = request;
    e.value = value;
    e.index = index;
    return e;
}
TranscriptEntry operation(TransferKind kind, uint64_t length = 0)
{
    TranscriptEntry e;
    e.kind = kind;
    // Loads and resets move no recorded bytes here, so a length alone describes them; both fields
    // get it because the entry counts as fully done.
    e.length = e.actual = length;
    return e;
}

std::string crcOf(const Bytes& bytes)
{
    // "0x", eight digits and the terminator take 11 of the 16 characters.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", UsbSim::crc32(bytes.data(), bytes.size()));
    return text;
}

// One transfer and the single line it must decode to. The order of rows matters, since a decoder
// may read a transfer in the light of those before it.
struct Row {
    TranscriptEntry entry;
    std::string line;
};

void expectLines(const std::vector<Row>& table,
                 std::vector<std::string> (*decode)(const std::vector<TranscriptEntry>&))
{
    // The whole table goes through one decode call instead of one call a row, because the meaning
    // of bulk data depends on the command before it: bytes on endpoint 0x02 are EEPROM data after
    // writeEeprom and FPGA data after loadFpga.
    std::vector<TranscriptEntry> transcript;
    for (const auto& row : table)
        transcript.push_back(row.entry);
    const auto lines = decode(transcript);
    // This has to stop the test: with fewer lines than rows the loop below would index past the
    // end of lines.
    ASSERT_EQ(lines.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(lines[i], table[i].line) << "row " << i;
}

TEST(UsbSimDecoders, Fx2CommandsRepliesAndDataPhases)
{
    Bytes samples(100000);
    // The value wraps at 256, which gives a repeating but not constant pattern. The size of
    // 100,000 matches the count in the readData row, whose bytes A0 86 01 00 read low byte first
    // are 0x000186A0.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint8_t>(i * 7);
    // The rows form one conversation. Opcode 3 and uploadDataAt hold their fields low byte first
    // (01 02 03 is 0x030201), while the EEPROM, register, I2C and FPGA fields are high byte first
    // (00 01 00 00 is 65536). Opcode 9 is uploadData when alone and uploadDataAt with its fields,
    // and a reply to opcode 32 takes its name from the I2C command before it. The last rows cover
    // an unknown opcode, cut-off commands, a failed transfer and a firmware load.
    const std::vector<Row> table = {
        {operation(TransferKind::Fx2Reset), "fx2 reset"},
        {out(0x01, {0}), "getInfo"},
        {in(0x81, {0, 0, 13, 0, 5, 0, 1, 0, 2, 0, 3, 0xAA, 0xBB}),
         "reply getInfo length=13 build=5 release=1 minor=2 major=3 extra=AA BB"},
        {out(0x01, {1, 0x00, 0x08, 0x00, 0x04}), "readEeprom address=0x0008 length=4"},
        {in(0x88, {7, 0, 0, 0}), "eeprom data 4 bytes: 07 00 00 00"},
        {in(0x81, {1, 0}), "reply readEeprom status=0"},
        {out(0x01, {2, 0x01, 0x40, 0x00, 0x03}), "writeEeprom address=0x0140 length=3"},
        {in(0x81, {2, 0}), "reply writeEeprom status=0"},
        {out(0x02, {0xA1, 0xA2, 0xA3}), "eeprom data 3 bytes: A1 A2 A3"},
        {in(0x81, {2, 2}), "reply writeEeprom status=2"},
        // Opcode 3 carries little-endian fields.
        {out(0x01, {3, 1, 0x10, 0x27, 0, 0, 0xA0, 0x86, 0x01, 0, 1}),
         "readData channel=1 start=10000 count=100000 bytesPerSample=1"},
        {in(0x86, samples), "samples 100000 bytes, crc32 " + crcOf(samples)},
        {in(0x81, {3, 0}), "reply readData status=0"},
        {out(0x01, {5, 1, 1, 0, 0x10, 0x27, 0, 0}), "configure 8 bytes: 05 01 01 00 10 27 00 00"},
        {out(0x01, {6}), "stopAcquisition"},
        {in(0x81, {6}), "reply stopAcquisition (short): 06"},
        {out(0x01, {9}), "uploadData"},
        {out(0x04, {1, 2, 3, 4}), "upload data 4 bytes: 01 02 03 04"},
        {out(0x01, {8}), "endUpload"},
        {out(0x01, {9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0, 0}), "uploadDataAt a=0x030201 b=0x060504"},
        {out(0x01, {10}), "forceTrigger"},
        {out(0x01, {11}), "isAcquisitionActive"},
        {in(0x81, {11, 0, 1}), "reply isAcquisitionActive status=0 active=1"},
        {out(0x01, {16, 0x00, 0x01, 0x00, 0x00}), "loadFpga length=65536"},
        {out(0x02, {0xDE, 0xAD}), "fpga data 2 bytes: DE AD"},
        {out(0x01, {17, 0x01, 0x10, 4}), "readRegisters address=0x0110 length=4"},
        {in(0x81, {17, 0, 7, 0, 0, 0}), "reply readRegisters status=0 data=07 00 00 00"},
        {out(0x01, {18, 0x01, 0x10, 2, 0xAB, 0xCD}), "writeRegisters address=0x0110 data=AB CD"},
        // The EEPROM's address pointer set through I2C without a stop, then a read with stop.
        {out(0x01, {32, 0x00, 0x51, 0x02, 0x00, 0x02, 0x0F, 0xF6}),
         "i2cWrite device=0x0051 nostop length=2 data=0F F6"},
        {in(0x81, {32, 0, 1}), "reply i2cWrite status=0 i2c=1"},
        {out(0x01, {32, 0x00, 0x51, 0x04, 0x00, 0x03}), "i2cRead device=0x0051 stop length=3"},
        {in(0x81, {32, 0, 0, 0xC0, 0x56, 0x4D}), "reply i2cRead status=0 i2c=0 data=C0 56 4D"},
        {out(0x01, {33}), "getI2cClock"},
        {in(0x81, {33, 0, 4}), "reply getI2cClock status=0 code=4"},
        {out(0x01, {34, 1}), "setI2cClock code=1"},
        {out(0x01, {36, 0x02, 3, 0x00, 0x00, 0x80}), "spiTransfer target=0x02 data=00 00 80"},
        {in(0x81, {36, 0, 0}), "reply spiTransfer status=0 spi=00"},
        {out(0x01, {49}), "enableEventEndpoint"},
        {out(0x01, {48}), "disableEventEndpoint"},
        {out(0x01, {65, 1}), "setGeneratorState value=1"},
        {out(0x01, {99, 1}), "command opcode=99: 63 01"},
        {out(0x01, {17, 0x01}), "readRegisters (short): 11 01"},
        {out(0x01, {18, 0, 0, 3, 1}), "writeRegisters address=0x0000 data=01 (short of 3)"},
        {out(0x01, {6}, MORVAK_USB_STATUS_STALL), "bulk out 0x01: 0 bytes -> status 6"},
        {operation(TransferKind::Fx2Load, 1000), "fx2 load 1000 bytes"},
    };
    expectLines(table, UsbSim::decodeFx2);
}

TEST(UsbSimDecoders, Fx3RequestsRegisterPacketsAndBitstream)
{
    // The size equals the length that the fpgaStart row announces: 00 10 00 00, low byte first, is
    // 0x1000 = 4096.
    Bytes bitstream(4096, 0x5A);
    Bytes eeprom(2048);
    for (size_t i = 0; i < eeprom.size(); ++i)
        eeprom[i] = static_cast<uint8_t>(i);
    // Four header bytes (opcode, address, count, 1) and 30 data bytes make 34, which the resize
    // below pads to 36, the next multiple of 4. The decoder must print 30 data bytes and leave out
    // the two of padding.
    Bytes write30 = {0x77, 0x00, 30, 1};
    for (uint8_t i = 0; i < 30; ++i)
        write30.push_back(i);
    write30.resize(36, 0);
    // Five bytes of header and data are padded to the minimum packet of 32, so the count byte, not
    // the packet's size, tells how much is data.
    Bytes write1 = {0x77, 0x10, 1, 0, 0xAB};
    write1.resize(32, 0);
    // A read is a header alone, padded to 32 bytes. Its count of 5 is also what cuts the 8-byte
    // reply in the table down to 07 00 00 00 F3.
    Bytes read5 = {0x72, 0x00, 5, 1};
    read5.resize(32, 0);
    // Order carries meaning here too: bulk data on endpoint 0x01 after fpgaStart is the bitstream,
    // and after fpgaEnd the same endpoint carries register packets. The boot address joins index
    // as its high half with value as its low half, so index 0x4000 and value 0 give 0x40000000. A
    // boot write without data is the jump.
    const std::vector<Row> table = {
        {vendor(false, 0xA0, 0x0000, 0x4000, Bytes(16, 1)), "boot write address=0x40000000 length=16"},
        {vendor(false, 0xA0, 0x0000, 0x4000, {}), "boot jump entry=0x40000000"},
        {vendor(false, 186, 0, 0, {}), "setIdle flag=0"},
        {vendor(true, 176, 0, 0, {5, 0, 1, 0, 2, 0, 3, 0}), "getInfo build=5 release=1 minor=2 major=3"},
        {vendor(false, 187, 0, 0, {0x40, 0x42, 0x0F, 0x00}), "setI2cClock hz=1000000"},
        {vendor(true, 188, 0, 0, {0x80, 0x1A, 0x06, 0x00}), "getI2cClock hz=400000"},
        {vendor(true, 182, 0x50, 0x7F00, eeprom),
         "eepromRead address=0x7F00 length=2048 data=2048 bytes, crc32 " + crcOf(eeprom)},
        {vendor(false, 182, 0x50, 0x0000, {0x43, 0x59, 0x0C, 0xB2, 0x31, 0x0F, 0x56, 0x4D}),
         "eepromWrite address=0x0000 length=8 data=43 59 0C B2 31 0F 56 4D"},
        // FPGA: length, ready, bitstream in one bulk transfer, taken, end, done.
        {vendor(false, 180, 0, 0, {0x00, 0x10, 0x00, 0x00}), "fpgaStart length=4096"},
        {vendor(true, 179, 0, 0, {0x00}), "fpgaStatus 0x00"},
        {vendor(true, 179, 0, 0, {0x02}), "fpgaStatus 0x02 ready"},
        {out(0x01, bitstream), "fpga bitstream 4096 bytes, crc32 " + crcOf(bitstream)},
        {vendor(true, 179, 0, 0, {0x04}), "fpgaStatus 0x04 taken"},
        {vendor(false, 181, 0, 0, {}), "fpgaEnd"},
        {vendor(true, 179, 0, 0, {0x20}), "fpgaStatus 0x20 done"},
        {vendor(true, 179, 0, 0, {}, MORVAK_USB_STATUS_STALL), "fpgaStatus -> status 6"},
        // Register packets: at least 32 bytes, a multiple of 4; a 5-byte read answers 8 bytes.
        {out(0x01, write1), "registerWrite address=0x10 count=1 data=AB (32 bytes)"},
        {out(0x01, write30),
         "registerWrite address=0x00 count=30 data=00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 "
         "13 "
         "14 15 16 17 18 19 1A 1B 1C 1D (36 bytes)"},
        {out(0x01, read5), "registerRead address=0x00 count=5 (32 bytes)"},
        {in(0x81, {7, 0, 0, 0, 0xF3, 0, 0, 0}), "registerRead reply data=07 00 00 00 F3 (8 bytes)"},
        {out(0x01, {0x11, 0x22, 0x33, 0x44}), "packet 4 bytes: 11 22 33 44"},
        // I2C: the device address is the index's low 7 bits; a write's result comes from 190.
        {vendor(false, 183, 0, 0x20, {0x05, 0x77}), "i2cWrite device=0x20 length=2 data=05 77"},
        {vendor(true, 190, 0, 0, {0, 0, 0, 0}), "i2cWriteResult value=0"},
        {vendor(true, 183, 0, 0xA0, {0x77, 0x78}), "i2cRead device=0x20 length=2 data=77 78"},
        {vendor(false, 177, 0, 0, {}), "resetController"},
        {vendor(false, 178, 0, 0, {}), "request178"},
        {vendor(false, 184, 0, 0, {}), "stopStream"},
        {vendor(false, 185, 0, 0, {}), "request185"},
        {vendor(false, 189, 0, 0, {}), "shutdown"},
        {vendor(true, 6, 0x0100, 0, {18, 1}, 0, 0),
         "control in type=0 recipient=0 request=0x06 value=0x0100 index=0x0000: 2 bytes: 12 01"},
        {in(0x83, {1, 2}), "bulk in 0x83: 2 bytes: 01 02"},
        {operation(TransferKind::Fx3Load, 5000), "fx3 load 5000 bytes"},
    };
    expectLines(table, UsbSim::decodeFx3);
}

TEST(UsbSimDecoders, SpiBytesTravelBitReversed)
{
    // Pairs of a byte and its mirror image. 0x31 is 0011 0001, which read backwards is 1000 1100 =
    // 0x8C; 0x00 and 0xFF are their own mirrors.
    const struct {
        uint8_t byte, wire;
    } bits[]
        = {{0x00, 0x00}, {0x01, 0x80}, {0x80, 0x01}, {0x31, 0x8C}, {0x48, 0x12}, {0xF0, 0x0F}, {0xFF, 0xFF}};
    // Reversing twice gives the byte back, so one function serves both directions and each pair is
    // checked both ways.
    for (const auto& b : bits) {
        EXPECT_EQ(UsbSim::reverseBits(b.byte), b.wire);
        EXPECT_EQ(UsbSim::reverseBits(b.wire), b.byte);
    }
}

TEST(UsbSimDecoders, SpiFramesOfFx2Commands)
{
    using UsbSim::SpiLayout;
    // A command is opcode 36 followed by groups of target, count and that many reversed bytes. In
    // the first row the wire bytes 8C 00 40 turn into 31 00 02, register 0x31 with value 0x0002.
    // In the third, 20 C2 turns into the word 0x0443. The layout must be given by the caller,
    // because the bytes do not show whether they are registers, words or single bytes.
    const struct {
        Bytes command;
        SpiLayout layout;
        std::vector<std::string> lines;
    } table[] = {
        // ADC writes {register, value high byte first}: 0x00 := 0x0001, 0x31 := 0x0002.
        {{36, 0x02, 6, 0x00, 0x00, 0x80, 0x8C, 0x00, 0x40},
         SpiLayout::RegisterWrites,
         {"spi target=0x02 00=0001 31=0002"}},
        // A relay code alone.
        {{36, 0x80, 1, 0x12}, SpiLayout::Bytes, {"spi target=0x80 48"}},
        // Three DAC words in one command, one group each: 0x0041, 0x0443, 0x02CD.
        {{36, 0x08, 2, 0x00, 0x82, 0x08, 2, 0x20, 0xC2, 0x04, 2, 0x40, 0xB3},
         SpiLayout::Words,
         {"spi target=0x08 0041", "spi target=0x08 0443", "spi target=0x04 02CD"}},
        // A byte short of a whole write, and a group shorter than announced.
        {{36, 0x02, 4, 0x00, 0x00, 0x80, 0xFF},
         SpiLayout::RegisterWrites,
         {"spi target=0x02 00=0001 rest=FF"}},
        {{36, 0x02, 4, 0x00, 0x80}, SpiLayout::Words, {"spi target=0x02 0001 (short of 4)"}},
        // Not an SPI command.
        {{17, 0, 0, 4}, SpiLayout::Bytes, {}},
    };
    for (const auto& row : table) {
        // Each command is decoded as a transcript of its own, so no line can come from a
        // neighbouring row; the readRegisters command expects an empty list.
        EXPECT_EQ(UsbSim::decodeFx2Spi({out(0x01, row.command)}, row.layout), row.lines)
            << "command of " << row.command.size() << " bytes";
    }
    // Replies and data phases carry no frames.
    EXPECT_TRUE(
        UsbSim::decodeFx2Spi({in(0x81, {36, 0, 0}), out(0x02, {36, 2, 1, 0})}, SpiLayout::Bytes).empty());
}

// The decoders read what a simulated device actually recorded.
class UsbSimDecodersOnTheBus : public SimUsbTest { };

// Here the entries come from real calls through the USB interface, which ties the hand-made
// layouts of the tests above to what the simulated device writes down.
TEST_F(UsbSimDecodersOnTheBus, Fx2TranscriptOfACommandExchange)
{
    const auto entry = entryOf(bootFx2(plug("fx2test", 7)));
    auto device = bus->find(entry.device_id);
    // The pointer is used further down without another check, so a device that is not found must
    // end the test here.
    ASSERT_TRUE(device);
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    // Whatever the boot and the open have recorded is dropped, since the expectation lists just
    // the two lines of this exchange.
    device->transcript().clear();
    const Bytes command = {17, 0x00, 0x00, 5};
    // The buffer is larger than the 7 bytes that come back. The expected line shows five data
    // bytes after opcode and status, so the entry has to hold the bytes moved and not the size
    // asked for.
    Bytes reply(64);
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, command.data(), command.size()), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, reply.data(), reply.size()), MORVAK_USB_SUCCESS);
    morvak_usb_close(h);
    // The transcript belongs to the device, not to the handle, so it can still be read after the
    // close.
    EXPECT_EQ(UsbSim::decodeFx2(device->transcript().entries()),
              (std::vector<std::string> {"readRegisters address=0x0000 length=5",
                                         "reply readRegisters status=0 data=07 00 00 00 F2"}));
}

} // namespace
