// The command-channel base over a recording channel: the typed accessors' bytes and byte order,
// the firmware-version rule, the default I2C write-read and the loading of compressed images.
#include "core/runtime/exceptions.h"
#include "drivers/images/embeddedimages.h"
#include "usb/abstractfx.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace Morvak {
namespace {

using Bytes = std::vector<uint8_t>;

// Records every operation as text and answers reads from a queue of replies.
class RecordingFX final : public AbstractFX {
public:
    // The base gets a null pointer, so these tests run entirely through the overrides below. The
    // version is taken by value and moved on; left out, it reads back as 0.0.0.0.
    explicit RecordingFX(Version version = {}) : AbstractFX(nullptr)
    {
        setFirmwareVersion(std::move(version));
    }

    // Logs the size and keeps the bytes before it can throw, so a test sees the attempt even when
    // failLoad is set.
    void loadFpga(const ByteSpan& bitstream) override
    {
        calls.push_back("loadFpga " + std::to_string(bitstream.size));
        // A copy, so that the bytes can still be compared once the caller's buffer is gone.
        loaded.assign(bitstream.data, bitstream.data + bitstream.size);
        if (failLoad)
            throw std::runtime_error("Timeout");
    }
    // The logged size is the number of bytes the accessor asked for, so the text pins the width of
    // the access as well as its address.
    void readRegisters(uint16_t address, ByteSpan& data) override
    {
        calls.push_back("readRegisters " + std::to_string(address) + " " + std::to_string(data.size));
        fill(data);
    }
    void writeRegisters(uint16_t address, const ByteSpan& data) override
    {
        calls.push_back("writeRegisters " + std::to_string(address) + " " + hex(data));
    }
    // The EEPROM operations leave no entry in calls and take no reply.
    bool readEeprom(uint16_t, void*, uint32_t) override { return false; }
    bool writeEeprom(uint16_t, const void*, uint32_t) override { return false; }
    void i2cRead(uint16_t device, ByteSpan& data, bool stop) override
    {
        calls.push_back("i2cRead " + std::to_string(device) + " " + std::to_string(data.size)
                        + (stop ? " stop" : ""));
        fill(data);
    }
    // Device addresses are logged in decimal and data in hex: writing 0x9C to device 0x20 gives
    // "i2cWrite 32 9C stop". The entry is made before the throw, so a refused write still shows.
    void i2cWrite(uint16_t device, const ByteSpan& data, bool stop) override
    {
        calls.push_back("i2cWrite " + std::to_string(device) + " " + hex(data) + (stop ? " stop" : ""));
        if (failWrite)
            throw I2CNoAckError();
    }

    std::vector<std::string> calls;
    // One entry per read, taken from the front; writes consume none. Each entry must be exactly as
    // long as the read it answers.
    std::deque<Bytes> replies;
    Bytes loaded;
    bool failLoad = false;
    bool failWrite = false;

private:
    // The ASSERT macros return from the function they stand in, which therefore must return void.
    // After a failed check the read itself still returns, with data untouched and the reply left
    // in the queue.
    void fill(ByteSpan& data)
    {
        // Calling front() on an empty deque is undefined, so this check has to come first.
        ASSERT_FALSE(replies.empty());
        // Stops a read of the wrong width before the copy below could overrun the caller's buffer
        // or leave part of it unset.
        ASSERT_EQ(replies.front().size(), data.size);
        std::copy(replies.front().begin(), replies.front().end(), data.data);
        replies.pop_front();
    }
    // Two uppercase digits per byte in sending order, without separators: the bytes 03 and 9C
    // become "039C".
    static std::string hex(const ByteSpan& data)
    {
        std::string s;
        char b[4];
        for (uint64_t i = 0; i < data.size; ++i) {
            std::snprintf(b, sizeof b, "%02X", data.data[i]);
            s += b;
        }
        return s;
    }
};

// The cases pin the rule: the first two numbers must be equal, the third at least the required
// one, and the fourth and the suffix do not count. So 2.2.40 satisfies 2.2.37, while 2.3.37 and
// 3.2.37 are refused although they are newer.
TEST(AbstractFX, FirmwareVersionRuleAndTheCheckAgree)
{
    const Version required(2, 2, 37, 0);
    struct Case {
        Version actual;
        bool compatible;
    };
    const Case cases[] = {
        {Version(2, 2, 37, 0), true},  {Version(2, 2, 40, 0), true},  {Version(2, 2, 37, 99, "-x"), true},
        {Version(2, 2, 36, 0), false}, {Version(2, 3, 37, 0), false}, {Version(3, 2, 37, 0), false},
        {Version(2, 1, 99, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.actual.toString());
        RecordingFX fx(Version(c.actual));
        EXPECT_EQ(fx.isFirmwareVersionCompatible(required), c.compatible);
        if (c.compatible) {
            EXPECT_NO_THROW(fx.checkFirmwareVersion(required));
        } else {
            try {
                fx.checkFirmwareVersion(required);
                // Non-fatal, so the remaining cases still run.
                ADD_FAILURE() << "no exception";
            } catch (const EInvalidFirmwareVersion& e) {
                // Both versions are compared, so an exception that carries them swapped fails too.
                EXPECT_EQ(e.getRequired().toString(), required.toString());
                EXPECT_EQ(e.getFound().toString(), c.actual.toString());
            }
        }
    }
    EXPECT_EQ(RecordingFX().firmwareVersion().toString(), "0.0.0.0");
}

TEST(AbstractFX, ReadAccessorsAssembleTheirBytesInTheirOrder)
{
    // The reply lists the bytes in the order they arrive. The result is widened to 32 bits so that
    // one table holds accessors of every width.
    struct Case {
        const char* name;
        Bytes reply;
        std::function<uint32_t(AbstractFX&)> read;
        uint32_t expected;
        std::vector<std::string> calls;
    };
    // The bytes 12 34 must read as 0x3412 by default and as 0x1234 through the BE accessors.
    // Register address 300 does not fit in one byte; cut to eight bits it would be logged as 44.
    // I2C register numbers are sent as data and so appear in hex: register 16 is "10".
    const std::vector<Case> cases = {
        {"regU8", {0xAB}, [](AbstractFX& f) { return f.readRegisterU8(7); }, 0xAB, {"readRegisters 7 1"}},
        {"regU16",
         {0x12, 0x34},
         [](AbstractFX& f) { return f.readRegisterU16(8); },
         0x3412,
         {"readRegisters 8 2"}},
        {"regU24",
         {0x01, 0x02, 0x03},
         [](AbstractFX& f) { return f.readRegisterU24(9); },
         0x030201,
         {"readRegisters 9 3"}},
        {"regU32",
         {0x01, 0x02, 0x03, 0x84},
         [](AbstractFX& f) { return f.readRegisterU32(300); },
         0x84030201,
         {"readRegisters 300 4"}},
        {"i2cU8", {0x5A}, [](AbstractFX& f) { return f.i2cReadU8(0x51); }, 0x5A, {"i2cRead 81 1 stop"}},
        {"i2cU16BE",
         {0x12, 0x34},
         [](AbstractFX& f) { return f.i2cReadU16BE(0x20); },
         0x1234,
         {"i2cRead 32 2 stop"}},
        {"i2cU16",
         {0x12, 0x34},
         [](AbstractFX& f) { return f.i2cReadU16(0x20); },
         0x3412,
         {"i2cRead 32 2 stop"}},
        {"i2cRegU8",
         {0x77},
         [](AbstractFX& f) { return f.i2cReadRegU8(0x30, 0x10); },
         0x77,
         {"i2cWrite 48 10 stop", "i2cRead 48 1 stop"}},
        {"i2cRegU16BE",
         {0x12, 0x34},
         [](AbstractFX& f) { return f.i2cReadRegU16BE(0x30, 0x11); },
         0x1234,
         {"i2cWrite 48 11 stop", "i2cRead 48 2 stop"}},
        {"i2cRegU16",
         {0x12, 0x34},
         [](AbstractFX& f) { return f.i2cReadRegU16(0x30, 0x12); },
         0x3412,
         {"i2cWrite 48 12 stop", "i2cRead 48 2 stop"}},
        {"i2cRegU32",
         {0x00, 0x02, 0x00, 0x02},
         [](AbstractFX& f) { return f.i2cReadRegU32(0x34, 16); },
         0x02000200,
         {"i2cWrite 52 10 stop", "i2cRead 52 4 stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFX fx;
        // A single reply is enough for the write-read cases as well; a second read would find the
        // queue empty and fail.
        fx.replies.push_back(c.reply);
        EXPECT_EQ(c.read(fx), c.expected);
        // The whole log is compared, so an extra, missing or reordered operation fails even when
        // the value is right.
        EXPECT_EQ(fx.calls, c.calls);
    }
}

TEST(AbstractFX, WriteAccessorsSendTheirBytesInTheirOrder)
{
    struct Case {
        const char* name;
        std::function<void(AbstractFX&)> write;
        std::string call;
    };
    // The register number leads and the value follows in the same write: 0x12345678 to register 5
    // goes out as 05 78 56 34 12, or as 05 12 34 56 78 through the BE accessor. Splitting it into
    // two writes would fail the comparison with one call.
    const std::vector<Case> cases = {
        {"regU8", [](AbstractFX& f) { f.writeRegisterU8(5, 0x9C); }, "writeRegisters 5 9C"},
        {"regU16", [](AbstractFX& f) { f.writeRegisterU16(6, 0x1234); }, "writeRegisters 6 3412"},
        {"regU32", [](AbstractFX& f) { f.writeRegisterU32(7, 0x12345678); }, "writeRegisters 7 78563412"},
        {"i2cU8", [](AbstractFX& f) { f.i2cWriteU8(0x20, 0x9C); }, "i2cWrite 32 9C stop"},
        {"i2cU16BE", [](AbstractFX& f) { f.i2cWriteU16BE(0x20, 0x1234); }, "i2cWrite 32 1234 stop"},
        {"i2cU16", [](AbstractFX& f) { f.i2cWriteU16(0x20, 0x1234); }, "i2cWrite 32 3412 stop"},
        {"i2cRegU8", [](AbstractFX& f) { f.i2cWriteRegU8(0x20, 0x03, 0x9C); }, "i2cWrite 32 039C stop"},
        {"i2cRegU16BE", [](AbstractFX& f) { f.i2cWriteRegU16BE(0x20, 0x05, 0x1234); },
         "i2cWrite 32 051234 stop"},
        {"i2cRegU16", [](AbstractFX& f) { f.i2cWriteRegU16(0x20, 0x05, 0x1234); }, "i2cWrite 32 053412 stop"},
        {"i2cRegU32BE", [](AbstractFX& f) { f.i2cWriteRegU32BE(0x20, 0x05, 0x12345678); },
         "i2cWrite 32 0512345678 stop"},
        {"i2cRegU32", [](AbstractFX& f) { f.i2cWriteRegU32(0x20, 0x05, 0x12345678); },
         "i2cWrite 32 0578563412 stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFX fx;
        c.write(fx);
        EXPECT_EQ(fx.calls, std::vector<std::string> {c.call});
    }
}

TEST(AbstractFX, AFailingWriteOfAWriteReadThrowsBeforeTheRead)
{
    RecordingFX fx;
    fx.failWrite = true;
    EXPECT_THROW(fx.i2cReadRegU16(0x30, 0x10), I2CNoAckError);
    // Only the write is logged: its exception leaves the accessor before any read is tried.
    EXPECT_EQ(fx.calls, std::vector<std::string> {"i2cWrite 48 10 stop"});
}

// A container as the build writes it: header, then the zlib stream.
Bytes container(const Bytes& content, uint32_t statedSize, Bytes stream = {})
{
    if (stream.empty()) {
        // compress2 takes the buffer's capacity in size and returns the length used there. The
        // buffer therefore starts at the worst case and is trimmed afterwards.
        uLongf size = compressBound(static_cast<uLong>(content.size()));
        stream.resize(size);
        EXPECT_EQ(compress2(stream.data(), &size, content.data(), static_cast<uLong>(content.size()), 9),
                  Z_OK);
        stream.resize(size);
    }
    // The header is 32 bytes: the stream length at 0, the inflated size at 12, and zeros from 16
    // on.
    Bytes c(32, 0);
    // Stores the lowest byte first whatever the host's byte order: 5000 is 0x1388 and becomes 88
    // 13 00 00.
    const auto put = [&c](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            c[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, static_cast<uint32_t>(stream.size()));
    // The pointer field holds garbage: it is never read, the stream follows the header.
    for (std::size_t i = 4; i < 12; ++i)
        c[i] = 0xEE;
    // Written as given and not taken from content, so that a test can state a wrong size.
    put(12, statedSize);
    c.insert(c.end(), stream.begin(), stream.end());
    return c;
}

Bytes pattern(std::size_t n)
{
    Bytes b(n);
    // Since 7 * 256 is a multiple of 256, the first term alone would repeat every 256 bytes. The
    // second shifts each block by one: b[0] is 0 and b[256] is 1, so a misplaced block shows in a
    // comparison.
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return b;
}

TEST(AbstractFX, AGoodImageReachesLoadFpgaExactly)
{
    const Bytes content = pattern(5000);
    RecordingFX fx;
    fx.loadFpgaImage(CompressedImage(container(content, 5000)));
    EXPECT_EQ(fx.calls, std::vector<std::string> {"loadFpga 5000"});
    EXPECT_EQ(fx.loaded, content);
}

TEST(AbstractFX, AnImageOfStatedSizeZeroLoadsAnEmptySpan)
{
    RecordingFX fx;
    fx.loadFpgaImage(CompressedImage(container({}, 0)));
    // An empty loaded would also result if loadFpga were never called; this line shows that it
    // was, with size 0. The container still carries a stream, as zlib wraps even empty content in
    // a header and checksum.
    EXPECT_EQ(fx.calls, std::vector<std::string> {"loadFpga 0"});
    EXPECT_TRUE(fx.loaded.empty());
}

// A broken image is refused before loadFpga: it never reaches the FPGA as zeros.
TEST(AbstractFX, TruncatedShortLongAndCorruptImagesThrowBeforeLoadFpga)
{
    const Bytes content = pattern(5000);
    Bytes truncated = container(content, 5000);
    truncated.resize(truncated.size() - 10); // header states more stream than is there
    Bytes corrupt = container(content, 5000);
    // Flips the stream byte at index 20, past the 32-byte header. Both stated sizes stay true, so
    // only inflating can reveal the damage.
    corrupt[32 + 20] ^= 0xFF;
    Bytes cutStream = container(content, 5000);
    cutStream.resize(cutStream.size() - 10);
    // Changing the lowest length byte alone is enough while it is at least 10, as nothing is then
    // borrowed from the next byte.
    cutStream[0] = static_cast<uint8_t>(cutStream[0] - 10); // a consistent header over a cut stream
    const Bytes good = container(content, 5000);
    struct Case {
        const char* name;
        Bytes image;
    };
    // The sizes 5001 and 4999 miss the real 5000 by one in each direction, so the inflated size
    // has to match exactly.
    const std::vector<Case> cases = {
        {"container cut short", truncated},
        {"header only", Bytes(good.begin(), good.begin() + 32)},
        {"shorter than a header", Bytes(20, 0)},
        {"inflates to fewer bytes", container(content, 5001)},
        {"inflates to more bytes", container(content, 4999)},
        {"corrupt stream", corrupt},
        {"stream cut short", cutStream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFX fx;
        EXPECT_THROW(fx.loadFpgaImage(CompressedImage(c.image)), std::runtime_error);
        // An empty log proves that the exception came before loadFpga and not out of it.
        EXPECT_TRUE(fx.calls.empty());
    }
}

TEST(AbstractFX, AnExceptionOfLoadFpgaPassesUnchanged)
{
    RecordingFX fx;
    fx.failLoad = true;
    try {
        fx.loadFpgaImage(CompressedImage(container(pattern(3000), 3000)));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The text is compared so that an exception replaced or reworded on its way out is
        // noticed.
        EXPECT_STREQ(e.what(), "Timeout");
    }
}

TEST(AbstractFX, EveryEmbeddedBitstreamLoadsAtItsInflatedSize)
{
    for (const ImageRow& row : imageRows) {
        // The table also holds images of other kinds, which are not for loadFpga.
        if (row.kind != ImageKind::Fpga)
            continue;
        SCOPED_TRACE(row.name);
        RecordingFX fx;
        fx.loadFpgaImage(CompressedImage(embeddedImageContainer(row.id)));
        // Checks the size listed in the table against the bytes that really arrived; the tag is
        // then looked for in those inflated bytes.
        EXPECT_EQ(fx.loaded.size(), row.inflatedSize);
        EXPECT_TRUE(readImageTag(fx.loaded).has_value());
    }
}

} // namespace
} // namespace Morvak
