/*
 * Drives the controller through two paths: vendor requests on the control endpoint, and a
 * command/reply pair of bulk endpoints for FPGA data and register packets. Construction wakes the
 * controller, switches on the event pipe, then reads the EEPROM into m_image. That order matters,
 * because the header read first says where the data range lies. Later, verified EEPROM writes
 * update m_image, so it can be consulted without a transfer. Public operations take
 * m_exchangeMutex themselves, while the Locked and Unlocked helpers expect the caller to hold it.
 */
#include "usb/fx3.h"

#include "core/formats/decompress.h"
#include "core/runtime/exceptions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace Morvak {

namespace {

// kEeprom and kI2c serve both directions: the direction of the control transfer tells a read from
// a write.
enum : uint8_t {
    kGetInfo = 176,
    kResetController = 177,
    kRequest178 = 178,
    kFpgaStatus = 179,
    kFpgaStart = 180,
    kFpgaFinish = 181,
    kEeprom = 182,
    kI2c = 183,
    kStopStream = 184,
    kRequest185 = 185,
    kSetIdle = 186,
    kSetI2cClock = 187,
    kGetI2cClock = 188,
    kShutdown = 189,
    kI2cWriteResult = 190,
};

// Travels in the value field of kEeprom requests, with the byte address in the index field. The
// kI2c requests differ: their device address goes in the index field and value stays 0.
constexpr uint16_t kEepromI2cAddress = 0x50;
// Bits of the kFpgaStatus byte, awaited by loadFpga in the order ready, taken, done.
constexpr uint8_t kFpgaReady = 0x02;
constexpr uint8_t kFpgaTaken = 0x04;
constexpr uint8_t kFpgaDone = 0x20;
constexpr uint32_t kStartClock = 1000000;
constexpr uint32_t kWriteClock = 400000;
constexpr uint64_t kRegisterPacket = 32;

uint32_t fx3LE32(const uint8_t* p)
{
    // Each byte is widened before its shift: p[3] << 24 on a promoted int could reach the sign
    // bit. The result does not depend on the host's byte order.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t fx3LE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void fx3PutLE32(uint8_t* p, uint32_t v)
{
    // Lowest byte first: 1000000 (0x000F4240) becomes 40 42 0F 00.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

uint64_t roundUpTo4(uint64_t n)
{
    // Integer division drops the remainder after 3 is added: 5 gives 8 / 4 * 4 = 8, while 4 stays
    // 4 and 0 stays 0.
    return (n + 3) / 4 * 4;
}

uint64_t fx3PacketSize(uint64_t n)
{
    // The minimum applies before the rounding: 7 gives 32, 33 gives 36 and 259 gives 260.
    return roundUpTo4(std::max<uint64_t>(n, kRegisterPacket));
}

FX3::FX3(std::shared_ptr<USBIO> usb) : AbstractFX(std::move(usb))
{
    setIdle(0);
    try {
        // The parameter usb hides the method of that name and has been moved from, so the pointer
        // must come from this->usb().
        this->usb()->enableEventEndpoint(epEvents);
    } catch (const std::exception&) {
        throw EInitializationErrorEventPipeEnableFailed();
    }
    // From here on a failure leaves the pipe as it found it: the destructor will not run.
    try {
        setFirmwareVersion(getInfo());
        {
            // The scope releases the mutex before the EEPROM reads, since readEeprom takes it
            // itself.
            MutexLock lock(m_exchangeMutex);
            setI2cClockLocked(kStartClock);
        }
        // Covers bytes 0 to 203, which include the header at 128, so the header can be examined in
        // m_image right after.
        readEepromInto(0, bootAreaSize, EInvalidEeprom::READ_FAILED);
        const uint8_t* header = eepromHeader();
        if (fx3LE16(header) == 0xFFFF)
            throw EInvalidEeprom(EInvalidEeprom::INVALID_HEADER);
        // Both fields are 16 bits wide but held in 32, so their sum cannot wrap in the range
        // check: offset 65280 with length 256 ends exactly at 65536 and passes, one byte more is
        // refused.
        const uint32_t offset = fx3LE16(header + 8);
        const uint32_t length = fx3LE16(header + 10);
        // The range comes from the device: it must lie inside the image and leave the boot
        // area and header alone.
        if (length != 0 && (offset + length > eepromSize || offset < bootAreaSize))
            throw EInvalidEeprom(EInvalidEeprom::INVALID_HEADER);
        readEepromInto(offset, length, EInvalidEeprom::READ_FAILED);
    } catch (...) {
        // A failure to switch the pipe off is swallowed so that the caller sees the error that
        // ended construction.
        try {
            this->usb()->disableEventEndpoint();
        } catch (const std::exception&) {
        }
        throw;
    }
}

FX3::~FX3()
{
    // An exception must not leave a destructor, for instance when the device is already unplugged.
    try {
        setIdle(1);
        usb()->disableEventEndpoint();
    } catch (const std::exception&) {
    }
}

void FX3::readEepromInto(uint32_t address, uint32_t length, const char* failure)
{
    // The caller keeps address + length within eepromSize: neither the narrowing cast nor the
    // pointer into m_image is checked here.
    if (!readEeprom(static_cast<uint16_t>(address), m_image.data() + address, length))
        throw EInvalidEeprom(failure);
}

// ---- requests ----

void FX3::requestOut(uint8_t request, uint16_t value, const void* data, uint64_t length)
{
    usb()->vendorRequestOut(request, value, 0, const_cast<void*>(data), length);
}

void FX3::requestIn(uint8_t request, void* data, uint64_t length, uint16_t value, uint16_t index)
{
    usb()->vendorRequestIn(request, value, index, data, length);
}

Version FX3::getInfo()
{
    MutexLock lock(m_exchangeMutex);
    uint8_t reply[8] = {};
    requestIn(kGetInfo, reply, sizeof reply);
    // The reply holds its four 16-bit words in the reverse of the order Version takes them: bytes
    // 6 and 7 come first, bytes 0 and 1 last.
    return Version(fx3LE16(reply + 6), fx3LE16(reply + 4), fx3LE16(reply + 2), fx3LE16(reply));
}

void FX3::resetController()
{
    MutexLock lock(m_exchangeMutex);
    requestOut(kResetController);
}

void FX3::request178()
{
    MutexLock lock(m_exchangeMutex);
    requestOut(kRequest178);
}

void FX3::request185()
{
    MutexLock lock(m_exchangeMutex);
    requestOut(kRequest185);
}

void FX3::setIdle(uint8_t flag)
{
    MutexLock lock(m_exchangeMutex);
    // The flag travels in the value field, with no data bytes.
    requestOut(kSetIdle, flag);
}

void FX3::stopStream()
{
    MutexLock lock(m_exchangeMutex);
    requestOut(kStopStream);
}

void FX3::shutdown()
{
    MutexLock lock(m_exchangeMutex);
    requestOut(kShutdown);
}

void FX3::setI2cClockLocked(uint32_t hz)
{
    uint8_t data[4];
    fx3PutLE32(data, hz);
    requestOut(kSetI2cClock, 0, data, sizeof data);
}

uint32_t FX3::getI2cClockLocked()
{
    uint8_t data[4] = {};
    requestIn(kGetI2cClock, data, sizeof data);
    return fx3LE32(data);
}

void FX3::setI2cClock(double hz)
{
    MutexLock lock(m_exchangeMutex);
    // Clamping comes before the conversion because a double outside the range of uint32_t has no
    // defined result when cast. Fractions round to the nearest hertz.
    setI2cClockLocked(static_cast<uint32_t>(std::llround(std::clamp(hz, 0.0, 4294967295.0))));
}

double FX3::getI2cClock()
{
    MutexLock lock(m_exchangeMutex);
    return getI2cClockLocked();
}

// ---- bulk ----

void FX3::bulkWriteUnlocked(const void* data, uint32_t length)
{
    // Bits 0 to 15 of the mask stand for OUT endpoints and bits 16 to 31 for IN endpoints. The
    // command endpoint 0x01 is bit 1 and the reply endpoint 0x81 is bit 17, so pair is 0x00020002.
    if (const uint32_t outOfStep = usb()->takeEndpointsOutOfStep(); outOfStep != 0) {
        try {
            // A command and its reply are one exchange: either side out of step clears both.
            // Any other endpoint marked is cleared alone.
            constexpr uint32_t pair
                = uint32_t {1} << (epCommand & 0x0F) | uint32_t {1} << (16 + (epReply & 0x0F));
            if (outOfStep & pair) {
                usb()->clearEndpoint(epCommand);
                usb()->clearEndpoint(epReply);
            }
            // Turns a bit back into an endpoint address: bit 18 gives 2 | 0x80 = 0x82. The pair is
            // masked out, having been cleared above.
            for (uint8_t bit = 0; bit < 32; ++bit)
                if ((outOfStep & ~pair) >> bit & 1u)
                    usb()->clearEndpoint(static_cast<uint8_t>((bit & 0x0F) | (bit >= 16 ? 0x80 : 0)));
        } catch (...) {
            // The whole mask goes back, even for endpoints already cleared, so the next write
            // repeats the full clearing before it sends anything.
            usb()->markOutOfStep(outOfStep);
            throw;
        }
    }
    usb()->bulkWrite(epCommand, data, length);
}

void FX3::bulkReadUnlocked(void* data, uint32_t length)
{
    // Does no re-synchronising of its own: that belongs before a command, since clearing here
    // could discard the reply being waited for.
    usb()->bulkRead(epReply, data, length);
}

bool FX3::bulkWrite(const void* data, uint32_t length)
{
    // The lock sits inside the try, so it is released before the handler returns, and a failing
    // lock also ends as false.
    try {
        MutexLock lock(m_exchangeMutex);
        bulkWriteUnlocked(data, length);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX3::bulkRead(void* data, uint32_t length)
{
    try {
        MutexLock lock(m_exchangeMutex);
        bulkReadUnlocked(data, length);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- FPGA and registers ----

void FX3::awaitFpga(uint8_t bit)
{
    // The status is read before the first sleep, so a bit already set costs no delay. Other bits
    // in the status are ignored, and a failing request throws at once instead of being polled
    // again.
    for (int poll = 0; poll < fpgaPolls; ++poll) {
        uint8_t status = 0;
        requestIn(kFpgaStatus, &status, 1);
        if (status & bit)
            return;
        usbSleep(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("Timeout");
}

void FX3::loadFpga(const ByteSpan& bitstream)
{
    // Held across all three waits, so that no register packet can slip onto the command endpoint
    // between the length and the bitstream. Other callers block for as long as the load takes.
    MutexLock lock(m_exchangeMutex);
    uint8_t length[4];
    fx3PutLE32(length, static_cast<uint32_t>(bitstream.size));
    requestOut(kFpgaStart, 0, length, sizeof length);
    awaitFpga(kFpgaReady);
    bulkWriteUnlocked(bitstream.data, static_cast<uint32_t>(bitstream.size));
    awaitFpga(kFpgaTaken);
    requestOut(kFpgaFinish);
    awaitFpga(kFpgaDone);
}

void FX3::readRegisters(uint16_t address, ByteSpan& data)
{
    if (address > 255)
        throw std::logic_error("Address out of range");
    if (data.size > 255)
        throw std::logic_error("Size too big");
    // Command byte, register address, byte count, and a flag that is 1 when more than one byte is
    // asked for. The rest of the 32 bytes stays zero.
    std::array<uint8_t, kRegisterPacket> packet {
        0x72, static_cast<uint8_t>(address), static_cast<uint8_t>(data.size), uint8_t(data.size > 1 ? 1 : 0)};
    // The device's reply is padded to a multiple of 4, so it lands here first: for 5 bytes, 8 are
    // read and 5 copied. The largest request, 255, needs all 256. The caller's buffer stays
    // untouched if a transfer throws.
    std::array<uint8_t, 256> reply {};
    MutexLock lock(m_exchangeMutex);
    bulkWriteUnlocked(packet.data(), static_cast<uint32_t>(packet.size()));
    const uint64_t replySize = roundUpTo4(data.size);
    if (replySize != 0)
        usb()->bulkRead(epReply, reply.data(), replySize);
    std::copy_n(reply.data(), data.size, data.data);
}

void FX3::writeRegisters(uint16_t address, const ByteSpan& data)
{
    if (address > 255)
        throw std::logic_error("Address out of range");
    if (data.size > 255)
        throw std::logic_error("data size too big");
    // Room for the 4-byte head and 255 data bytes after padding: 259 rounds up to 260, the size of
    // the array. Short writes are sent as 32 bytes with zeros after the data.
    std::array<uint8_t, 4 + 256> packet {};
    packet[0] = 0x77;
    packet[1] = static_cast<uint8_t>(address);
    packet[2] = static_cast<uint8_t>(data.size);
    packet[3] = data.size > 1 ? 1 : 0;
    std::copy_n(data.data, data.size, packet.data() + 4);
    MutexLock lock(m_exchangeMutex);
    bulkWriteUnlocked(packet.data(), static_cast<uint32_t>(fx3PacketSize(data.size + 4)));
}

// ---- EEPROM ----

bool FX3::readEeprom(uint16_t address, void* data, uint32_t length)
{
    if (data == nullptr || length == 0)
        return false;
    try {
        auto* bytes = static_cast<uint8_t*>(data);
        MutexLock lock(m_exchangeMutex);
        // 5000 bytes go as 2048, 2048 and 904. When a later chunk fails, the earlier ones are
        // already in the caller's buffer, so its content is only meaningful after true.
        while (length > 0) {
            const uint32_t n = std::min(length, eepromChunk);
            requestIn(kEeprom, bytes, n, kEepromI2cAddress, address);
            address = static_cast<uint16_t>(address + n);
            bytes += n;
            length -= n;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX3::writeChunksLocked(uint16_t address, const uint8_t* data, uint32_t length)
{
    std::vector<uint8_t> readBack(eepromChunk);
    while (length > 0) {
        const uint32_t n = std::min(length, eepromChunk);
        bool verified = false;
        // Only a mismatch leads to another attempt. A transfer that throws leaves the function at
        // once, and writeEeprom turns that into false.
        for (int attempt = 0; attempt < eepromAttempts && !verified; ++attempt) {
            // Calls the USB layer directly because requestOut fixes the index field at 0, and the
            // index carries the EEPROM address here.
            usb()->vendorRequestOut(kEeprom, kEepromI2cAddress, address, const_cast<uint8_t*>(data), n);
            // Wiped so that bytes left by an earlier attempt or chunk cannot pass for what the
            // device returned.
            std::fill_n(readBack.begin(), n, 0);
            requestIn(kEeprom, readBack.data(), n, kEepromI2cAddress, address);
            verified = std::equal(data, data + n, readBack.begin());
        }
        if (!verified)
            return false;
        // The mirror changes only after the comparison succeeded. The index wraps at 65536 like
        // the address does, which keeps it inside m_image.
        for (uint32_t i = 0; i < n; ++i)
            m_image[uint16_t(address + i)] = data[i];
        address = static_cast<uint16_t>(address + n);
        data += n;
        length -= n;
    }
    return true;
}

bool FX3::writeEeprom(uint16_t address, const void* data, uint32_t length)
{
    if (data == nullptr || length == 0)
        return false;
    try {
        MutexLock lock(m_exchangeMutex);
        const uint32_t saved = getI2cClockLocked();
        bool written = false;
        // Failures are caught here so that control reaches the clock restore below. If the restore
        // itself throws, the outer handler returns false although the data may have been written
        // and mirrored.
        try {
            setI2cClockLocked(kWriteClock);
            written = writeChunksLocked(address, static_cast<const uint8_t*>(data), length);
        } catch (const std::exception&) {
        }
        // The saved clock comes back whether the write worked or not.
        setI2cClockLocked(saved);
        return written;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX3::writeBootHeader(uint16_t vendorId, uint16_t productId)
{
    // The product id precedes the vendor id, each low byte first: vendor 0x1234 with product
    // 0x5678 ends in 78 56 34 12.
    const uint8_t header[8] = {0x43,
                               0x59,
                               0x0C,
                               0xB2,
                               static_cast<uint8_t>(productId),
                               static_cast<uint8_t>(productId >> 8),
                               static_cast<uint8_t>(vendorId),
                               static_cast<uint8_t>(vendorId >> 8)};
    return writeEeprom(0, header, sizeof header);
}

bool FX3::eraseBootHeader()
{
    // Only the first 8 bytes are overwritten: the image header at byte 128 and the data range keep
    // their content.
    uint8_t header[8];
    std::memset(header, 0xFF, sizeof header);
    return writeEeprom(0, header, sizeof header);
}

// ---- I2C ----

void FX3::i2cRead(uint16_t device, ByteSpan& data, bool stop)
{
    // Checked outside the try, so the caller gets this logic_error and not I2CUnknownError.
    if (!stop)
        throw std::logic_error("Not supported");
    try {
        MutexLock lock(m_exchangeMutex);
        // The mask keeps the 7 address bits: 0xD0 is sent as 0x50.
        requestIn(kI2c, data.data, data.size, 0, device & 0x7F);
    } catch (const std::exception&) {
        throw I2CUnknownError();
    }
}

void FX3::i2cWrite(uint16_t device, const ByteSpan& data, bool stop)
{
    if (!stop)
        throw std::logic_error("Not supported");
    uint32_t result = 0;
    try {
        // The write and its result request belong together: another thread's write between
        // them would answer for this one.
        MutexLock lock(m_exchangeMutex);
        usb()->vendorRequestOut(kI2c, 0, device & 0x7F, data.data, data.size);
        uint8_t reply[4] = {};
        requestIn(kI2cWriteResult, reply, sizeof reply);
        result = fx3LE32(reply);
    } catch (const std::exception&) {
        throw I2CUnknownError();
    }
    if (result != 0)
        throw I2CUnknownError();
}

// ---- firmware ----

bool isFirmwareRunningFX3(const std::shared_ptr<USBIO>& usb)
{
    return usb && usb->vendorId() == MORVAK_USB_VENDOR_ID && usb->bcdDevice() == 0;
}

bool loadFirmwareFX3(const std::shared_ptr<USBIO>& usb, ByteSpan image)
{
    return usb && morvak_usb_fx3_load_firmware(usb->handle(), image.data, image.size) == MORVAK_USB_SUCCESS;
}

bool loadFirmwareFX3(const std::shared_ptr<USBIO>& usb, const CompressedImage& image)
{
    if (!image.isComplete())
        return false; // a header stating more stream than the container holds is not read past
    // A stated size of 0 skips the decompression and passes an empty span on. The buffer must
    // outlive the download call, as the span only points into it.
    std::vector<uint8_t> buffer(image.uncompressedSize(), 0);
    if (!buffer.empty())
        decompress(image.stream(), image.compressedSize(), buffer.data(),
                   static_cast<uint32_t>(buffer.size()), 0);
    return loadFirmwareFX3(usb, ByteSpan {buffer.size(), buffer.data()});
}

} // namespace Morvak
