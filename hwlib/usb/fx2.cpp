/*
 * Turns controller operations into packets that begin with an opcode, sends them to the command
 * endpoint and reads back short replies whose byte 1 is the status. Operations build a packet,
 * hold the exchange mutex and go through checkedExchange or exchangeUnlocked, which rest on the
 * unlocked endpoint primitives over USBIO. EEPROM access has two routes, the firmware's own EEPROM
 * commands and page-sized I2C transfers; the event pipe flag chooses for reads and the firmware's
 * answer for writes. Construction resets the pipes and identifies the firmware before anything
 * else can be sent.
 */
#include "usb/fx2.h"

#include "core/runtime/exceptions.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace Morvak {

namespace {

constexpr std::chrono::milliseconds kEepromPageWait {100};
// Lengths travel in a 16-bit packet field, so this is the largest that fits; 65536 would go out as
// 0.
constexpr uint32_t kMaxEepromTransfer = 65535;
constexpr uint32_t kEepromPiece = 32;
// Limit for one I2C packet with its leading bytes: 6 of them leave 58 data bytes in a write, 3
// leave 61 in a read.
constexpr uint64_t kI2cPacket = 64;

void putBE16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// Stores the low bytes of value, least significant first, and drops the rest: 0x12345678 with
// bytes = 3 becomes 78 56 34.
void putLE(uint8_t* at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t getBE16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// Every reply buffer starts as "failed, nothing else": a reply cut short then reads as a failure.
void presetReply(uint8_t* reply, uint64_t length)
{
    // A zero length can come with a null pointer, as when command() is given no reply buffer, so
    // nothing may be touched.
    if (length == 0)
        return;
    std::memset(reply, 0, length);
    // A one-byte buffer has no status byte to preset.
    if (length > 1)
        reply[1] = 1;
}

uint8_t opcodeByte(FX2Opcode opcode)
{
    return static_cast<uint8_t>(opcode);
}

} // namespace

void throwI2CError(uint8_t status)
{
    switch (status) {
    case 0:
        return;
    case 1:
        throw I2CNoAckError();
    case 2:
        throw I2CBitError();
    default:
        throw I2CUnknownError();
    }
}

FX2::FX2(std::shared_ptr<USBIO> usb) : AbstractFX(std::move(usb))
{
    // The reset must precede getInfo, or leftovers in the pipes could be taken for its reply.
    reset();
    Info info;
    if (!getInfo(info))
        throw EInitializationErrorFX2GetInfoFailed();
    setFirmwareVersion(Version(info.major, info.minor, info.release, info.build));
}

FX2::~FX2()
{
    if (!m_eventPipe)
        return;
    // The two steps have separate try blocks, so a failed command does not keep the USB side from
    // being turned off. Nothing may escape, since an exception leaving a destructor ends the
    // process.
    try {
        MutexLock lock(m_exchangeMutex);
        uint8_t command = opcodeByte(FX2Opcode::DisableEventEndpoint);
        uint8_t reply[2];
        exchangeUnlocked(&command, 1, reply, sizeof reply);
    } catch (const std::exception&) {
    }
    try {
        usb()->disableEventEndpoint();
    } catch (const std::exception&) {
    }
}

// ---- unlocked primitives ----

void FX2::readIfAny(uint8_t endpoint, void* data, uint64_t length)
{
    if (length != 0)
        usb()->bulkRead(endpoint, data, length);
}

void FX2::writeIfAny(uint8_t endpoint, const void* data, uint64_t length)
{
    if (length != 0)
        usb()->bulkWrite(endpoint, data, length);
}

void FX2::writeCommandUnlocked(const void* data, uint64_t length)
{
    if (const uint32_t outOfStep = usb()->takeEndpointsOutOfStep(); outOfStep != 0) {
        try {
            reset();
        } catch (...) {
            // The marks taken above are put back, so the next command tries the reset again
            // instead of going out over pipes still out of step.
            usb()->markOutOfStep(outOfStep);
            throw;
        }
    }
    // An empty command ends here without a transfer, but the re-synchronising above has still been
    // done; exchangeUnlocked relies on that.
    writeIfAny(epCommand, data, length);
}

void FX2::readReplyUnlocked(void* data, uint64_t length)
{
    readIfAny(epReply, data, length);
}

void FX2::exchangeUnlocked(const void* command, uint64_t commandLength, void* reply, uint64_t replyLength)
{
    presetReply(static_cast<uint8_t*>(reply), replyLength);
    // With one side empty there is no pair to submit. The primitives skip an empty buffer, so a
    // zero replyLength just sends the command.
    if (commandLength == 0 || replyLength == 0) {
        writeCommandUnlocked(command, commandLength);
        readReplyUnlocked(reply, replyLength);
        return;
    }
    // The command and its reply go to the bus together, one wait for both; a channel out of step is
    // re-synchronised first.
    writeCommandUnlocked(nullptr, 0);
    usb()->bulkWriteRead(epCommand, command, commandLength, epReply, reply, replyLength);
}

void FX2::readEventEndpointUnlocked(void* data, uint64_t length)
{
    readIfAny(epEvents, data, length);
}

void FX2::writeBulkDataUnlocked(const void* data, uint64_t length)
{
    writeIfAny(epBulkData, data, length);
}

void FX2::readSamplesUnlocked(void* data, uint64_t length)
{
    readIfAny(epSamples, data, length);
}

void FX2::writeUploadUnlocked(const void* data, uint64_t length)
{
    writeIfAny(epUpload, data, length);
}

// The reply buffer must hold at least 2 bytes, because byte 1 is examined whatever replyLength
// says.
void FX2::checkedExchange(const void* command, uint64_t commandLength, void* reply, uint64_t replyLength)
{
    exchangeUnlocked(command, commandLength, reply, replyLength);
    if (static_cast<const uint8_t*>(reply)[1] != 0)
        throw FX2ResultError();
}

// ---- identification ----

bool FX2::getInfo(Info& info)
{
    try {
        MutexLock lock(m_exchangeMutex);
        const uint8_t command = opcodeByte(FX2Opcode::GetInfo);
        // Three leading bytes and four 16-bit version fields: 3 + 4 * 2 = 11.
        uint8_t reply[11];
        exchangeUnlocked(&command, 1, reply, sizeof reply);
        const uint8_t total = reply[2];
        // Byte 2 counts the whole reply. If it says 15, the 4 bytes beyond our 11 must be read
        // now, or the next command would find them at the front of its reply. One byte counts to
        // 255 at most, so the remainder is at most 244 and fits the 256-byte buffer.
        if (total > sizeof reply) {
            // The firmware announces more than the fields we know: drop exactly the rest.
            std::array<uint8_t, 256> rest {};
            readReplyUnlocked(rest.data(), total - sizeof reply);
        }
        // The version arrives with its least significant part first: build, release, minor, then
        // major.
        info.build = getBE16(reply + 3);
        info.release = getBE16(reply + 5);
        info.minor = getBE16(reply + 7);
        info.major = getBE16(reply + 9);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void FX2::reset()
{
    // Takes no mutex itself, because writeCommandUnlocked calls it in the middle of an exchange
    // whose caller already holds it.
    checkUsbStatus(morvak_usb_fx2_reset(usb()->handle()));
}

void FX2::renumerate()
{
    checkUsbStatus(morvak_usb_fx2_renumerate(usb()->handle()));
}

// ---- FPGA and registers ----

void FX2::loadFpga(const ByteSpan& bitstream)
{
    // One lock covers the announcement of the size, the bitstream and the closing reply; another
    // thread's command in between would break the sequence.
    MutexLock lock(m_exchangeMutex);
    uint8_t command[5] = {opcodeByte(FX2Opcode::LoadFpga)};
    const auto size = static_cast<uint32_t>(bitstream.size);
    // The size goes out as four big-endian bytes: 0x00012345 becomes 00 01 23 45.
    command[1] = static_cast<uint8_t>(size >> 24);
    command[2] = static_cast<uint8_t>(size >> 16);
    command[3] = static_cast<uint8_t>(size >> 8);
    command[4] = static_cast<uint8_t>(size);
    uint8_t reply[2];
    checkedExchange(command, sizeof command, reply, sizeof reply);
    writeBulkDataUnlocked(bitstream.data, bitstream.size);
    // The first reply left a success status in this buffer. Without a new preset, a closing reply
    // cut short would pass as success.
    presetReply(reply, sizeof reply);
    readReplyUnlocked(reply, sizeof reply);
    if (reply[1] != 0)
        throw FX2ResultError();
}

void FX2::readRegisters(uint16_t address, ByteSpan& data)
{
    // The count has a single byte in the packet, so 255 is the limit; larger requests are refused
    // before anything is sent.
    if (data.size > 255)
        throw std::logic_error("buffer size too big");
    MutexLock lock(m_exchangeMutex);
    uint8_t command[4] = {opcodeByte(FX2Opcode::ReadRegisters)};
    putBE16(command + 1, address);
    command[3] = static_cast<uint8_t>(data.size);
    // Room for the two leading reply bytes and 255 data bytes.
    std::array<uint8_t, 257> reply;
    checkedExchange(command, sizeof command, reply.data(), data.size + 2);
    // The caller's buffer is filled only after the status has passed, so a failed read leaves it
    // unchanged.
    std::copy_n(reply.data() + 2, data.size, data.data);
}

void FX2::writeRegisters(uint16_t address, const ByteSpan& data)
{
    if (data.size > 255)
        throw std::logic_error("data size too big");
    MutexLock lock(m_exchangeMutex);
    std::array<uint8_t, 4 + 255> command {opcodeByte(FX2Opcode::WriteRegisters)};
    putBE16(command.data() + 1, address);
    command[3] = static_cast<uint8_t>(data.size);
    std::copy_n(data.data, data.size, command.data() + 4);
    uint8_t reply[2];
    // Only the used part of the array is sent: 4 leading bytes plus the data.
    checkedExchange(command.data(), 4 + data.size, reply, sizeof reply);
}

// ---- I2C ----

void FX2::i2cReadLocked(uint16_t device, ByteSpan& data, bool stop)
{
    // The first test also keeps a huge size from wrapping around in the addition of the second.
    if (data.size > kMaxEepromTransfer || data.size + 3 > kI2cPacket)
        throw I2CUnknownError();
    uint8_t command[6] = {opcodeByte(FX2Opcode::I2c)};
    putBE16(command + 1, device);
    // Bit 2 is set for a read and clear in i2cWrite; bit 1 is set when no stop is wanted. That
    // gives 4 or 6 here and 0 or 2 there.
    command[3] = stop ? 4 : 6;
    putBE16(command + 4, static_cast<uint16_t>(data.size));
    std::array<uint8_t, kI2cPacket> reply;
    checkedExchange(command, sizeof command, reply.data(), data.size + 3);
    // There are two statuses: byte 1 for the command, already examined by checkedExchange, and
    // byte 2 for the I2C transfer. The data starts at byte 3.
    throwI2CError(reply[2]);
    std::copy_n(reply.data() + 3, data.size, data.data);
}

void FX2::i2cRead(uint16_t device, ByteSpan& data, bool stop)
{
    // readEepromPaged already holds the mutex and calls the locked form directly instead of this
    // one.
    MutexLock lock(m_exchangeMutex);
    i2cReadLocked(device, data, stop);
}

void FX2::i2cWrite(uint16_t device, const ByteSpan& data, bool stop)
{
    if (data.size + 6 > kI2cPacket)
        throw I2CUnknownError();
    std::array<uint8_t, kI2cPacket> command {opcodeByte(FX2Opcode::I2c)};
    putBE16(command.data() + 1, device);
    command[3] = stop ? 0 : 2;
    putBE16(command.data() + 4, static_cast<uint16_t>(data.size));
    std::copy_n(data.data, data.size, command.data() + 6);
    // The packet is complete before the lock is taken, so the mutex is held for the exchange
    // alone.
    MutexLock lock(m_exchangeMutex);
    uint8_t reply[3];
    checkedExchange(command.data(), 6 + data.size, reply, sizeof reply);
    throwI2CError(reply[2]);
}

uint32_t FX2::getI2cClock()
{
    MutexLock lock(m_exchangeMutex);
    const uint8_t command = opcodeByte(FX2Opcode::GetI2cClock);
    uint8_t reply[3];
    checkedExchange(&command, 1, reply, sizeof reply);
    // The reply counts in steps of 100 kHz: 4 means 400000.
    return reply[2] * 100000u;
}

void FX2::setI2cClock(uint32_t frequency)
{
    MutexLock lock(m_exchangeMutex);
    // Two speeds can be chosen, in the unit getI2cClock reads back: 400000 and above sends 4,
    // anything lower, such as 399999, sends 1.
    const uint8_t command[2] = {opcodeByte(FX2Opcode::SetI2cClock), uint8_t(frequency >= 400000 ? 4 : 1)};
    uint8_t reply[2];
    checkedExchange(command, sizeof command, reply, sizeof reply);
}

// ---- EEPROM ----

void FX2::setEepromPageSize(uint16_t size)
{
    // Other values leave the current size in place. The lower bound keeps the page loops from
    // dividing by zero; the upper one keeps a page within writeEepromPaged's buffer of 2 + 32
    // bytes.
    if (size >= 1 && size <= 32)
        m_pageSize = size;
}

bool FX2::readEeprom(uint16_t address, void* data, uint32_t length)
{
    if (length > kMaxEepromTransfer)
        return false;
    auto* bytes = static_cast<uint8_t*>(data);
    // While the pipe is on, endpoint 0x88 carries device events, so EEPROM data has to come over
    // I2C instead.
    if (m_eventPipe)
        return readEepromPaged(address, bytes, length);
    try {
        MutexLock lock(m_exchangeMutex);
        uint8_t command[5] = {opcodeByte(FX2Opcode::ReadEeprom)};
        putBE16(command + 1, address);
        putBE16(command + 3, static_cast<uint16_t>(length));
        writeCommandUnlocked(command, sizeof command);
        // The data precedes the status here, so the caller's buffer may already be filled when the
        // result turns out false.
        readEventEndpointUnlocked(bytes, length);
        uint8_t reply[2];
        presetReply(reply, sizeof reply);
        readReplyUnlocked(reply, sizeof reply);
        return reply[1] == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX2::readEepromPaged(uint16_t address, uint8_t* data, uint32_t length)
{
    // The sum is formed in 32 bits and cannot wrap: address 4000 with length 100 gives 4100 and is
    // refused.
    if (uint32_t(address) + length > i2cEepromSize)
        return false;
    try {
        uint32_t at = address;
        while (length > 0) {
            // Each piece stops at a page boundary. With 32-byte pages, address 40 and length 100,
            // the pieces are 24, 32, 32 and 12 bytes.
            const uint32_t n = std::min<uint32_t>(m_pageSize - at % m_pageSize, length);
            // The pointer write (no stop) and the read belong together: another thread's I2C
            // between them would move the EEPROM's address pointer.
            MutexLock lock(m_exchangeMutex);
            // Same layout as an i2cWrite packet: the device, 0x02 for no stop, a length of 2, then
            // the EEPROM address as the two payload bytes.
            uint8_t command[8] = {opcodeByte(FX2Opcode::I2c), 0, 0, 0x02, 0x00, 0x02};
            putBE16(command + 1, eepromDevice);
            putBE16(command + 6, static_cast<uint16_t>(at));
            uint8_t reply[3];
            checkedExchange(command, sizeof command, reply, sizeof reply);
            throwI2CError(reply[2]);
            ByteSpan span {n, data};
            // The lock ends with each round, so other threads may use the bus between pages; the
            // next round sets the address pointer afresh.
            i2cReadLocked(eepromDevice, span, true);
            at += n;
            data += n;
            length -= n;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX2::writeEeprom(uint16_t address, const void* data, uint32_t length)
{
    if (length > kMaxEepromTransfer)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With a page size other than 32, longer data is cut into separate commands of up to 32 bytes:
    // 70 bytes go as 32, 32 and 6. A failure stops the loop, and the pieces before it stay
    // written.
    if (m_pageSize != kEepromPiece && length > kEepromPiece) {
        for (uint32_t done = 0; done < length; done += kEepromPiece)
            if (!writeEepromPiece(static_cast<uint16_t>(address + done), bytes + done,
                                  std::min(kEepromPiece, length - done)))
                return false;
        return true;
    }
    return writeEepromPiece(address, bytes, length);
}

bool FX2::writeEepromPiece(uint16_t address, const uint8_t* data, uint32_t length)
{
    // Kept outside the try block so that the I2C fallback runs after the lock is released: it
    // takes the mutex for each page itself and sleeps between pages.
    uint8_t first;
    try {
        MutexLock lock(m_exchangeMutex);
        uint8_t command[5] = {opcodeByte(FX2Opcode::WriteEeprom)};
        putBE16(command + 1, address);
        putBE16(command + 3, static_cast<uint16_t>(length));
        uint8_t reply[2];
        // The unchecked exchange is used because status 2 must be told apart from other failures,
        // which checkedExchange would turn into one exception.
        exchangeUnlocked(command, sizeof command, reply, sizeof reply);
        first = reply[1];
        // The data phase follows only when the firmware has accepted the command; a second reply
        // then reports the write itself.
        if (first == 0) {
            writeBulkDataUnlocked(data, length);
            presetReply(reply, sizeof reply);
            readReplyUnlocked(reply, sizeof reply);
            return reply[1] == 0;
        }
    } catch (const std::exception&) {
        return false;
    }
    // Status 2 selects the I2C route. Any other refusal is final, including 1, which is also what
    // a reply cut short reads as.
    return first == 2 && writeEepromPaged(address, data, length);
}

bool FX2::writeEepromPaged(uint16_t address, const uint8_t* data, uint32_t length)
{
    if (uint32_t(address) + length > i2cEepromSize)
        return false;
    try {
        uint32_t at = address;
        while (length > 0) {
            // I2C EEPROMs wrap within the page when a write runs past its end, so a piece never
            // crosses a boundary. With 16-byte pages, address 20 and length 30, the pieces are 12,
            // 16 and 2.
            const uint32_t n = std::min<uint32_t>(m_pageSize - at % m_pageSize, length);
            std::array<uint8_t, 2 + 32> buffer;
            putBE16(buffer.data(), static_cast<uint16_t>(at));
            std::copy_n(data, n, buffer.data() + 2);
            // The two address bytes count as I2C payload, at most 34 bytes in all and well below
            // the packet limit.
            i2cWrite(eepromDevice, ByteSpan {2 + n, buffer.data()}, true);
            at += n;
            data += n;
            length -= n;
            if (length > 0)
                usbSleep(kEepromPageWait); // the EEPROM's page write cycle; no lock held
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX2::writeBootHeader(uint16_t vendorId, uint16_t productId)
{
    // Both ids are stored low byte first, so 0x1234 becomes 34 12; bytes 5 and 6 stay zero from
    // the initialiser.
    uint8_t header[8] = {0xC0};
    putLE(header + 1, vendorId, 2);
    putLE(header + 3, productId, 2);
    header[7] = 0x01;
    return writeEeprom(0, header, sizeof header);
}

bool FX2::eraseBootHeader()
{
    // Covers the same 8 bytes that writeBootHeader fills; the rest of the EEPROM is not touched.
    uint8_t header[8];
    std::memset(header, 0xFF, sizeof header);
    return writeEeprom(0, header, sizeof header);
}

// ---- acquisition ----

bool FX2::readDataImpl(uint8_t channel, uint32_t start, uint32_t count, uint8_t bytesPerSample, void* data,
                       bool statusFirst)
{
    try {
        uint8_t command[11] = {opcodeByte(FX2Opcode::ReadData), channel};
        putLE(command + 2, start, 4);
        putLE(command + 6, count, 4);
        command[10] = bytesPerSample;
        // Widened before multiplying: 0x80000000 samples of 2 bytes would overflow 32 bits.
        const uint64_t size = uint64_t(count) * bytesPerSample;
        MutexLock lock(m_exchangeMutex);
        uint8_t reply[2];
        presetReply(reply, sizeof reply);
        // The samples lie between command and reply, or after both, so the steps are issued singly
        // rather than through exchangeUnlocked.
        writeCommandUnlocked(command, sizeof command);
        if (statusFirst)
            readReplyUnlocked(reply, sizeof reply);
        readSamplesUnlocked(data, size);
        if (!statusFirst)
            readReplyUnlocked(reply, sizeof reply);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX2::readData(uint8_t channel, uint32_t start, uint32_t count, uint8_t bytesPerSample, void* data)
{
    return readDataImpl(channel, start, count, bytesPerSample, data, false);
}

bool FX2::readDataAfterStatus(uint8_t channel, uint32_t start, uint32_t count, uint8_t bytesPerSample,
                              void* data)
{
    return readDataImpl(channel, start, count, bytesPerSample, data, true);
}

bool FX2::sendCommand(const void* command, uint32_t commandLength, void* reply, uint32_t replyLength)
{
    try {
        // The parameter named command hides the method, hence the explicit this.
        this->command(command, commandLength, reply, replyLength);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void FX2::command(const void* command, uint32_t commandLength, void* reply, uint32_t replyLength)
{
    MutexLock lock(m_exchangeMutex);
    // A null reply makes the length 0, whatever replyLength says, and nothing is read back.
    exchangeUnlocked(command, commandLength, reply, reply != nullptr ? replyLength : 0);
}

bool FX2::configure(const void* packet, uint32_t length)
{
    try {
        // Copied because byte 0 is replaced and the caller's packet is const. The copy is made
        // inside the try block, so a failed allocation also returns false.
        std::vector<uint8_t> command(static_cast<const uint8_t*>(packet),
                                     static_cast<const uint8_t*>(packet) + length);
        if (!command.empty())
            command[0] = opcodeByte(FX2Opcode::Configure);
        MutexLock lock(m_exchangeMutex);
        uint8_t reply[2];
        checkedExchange(command.data(), command.size(), reply, sizeof reply);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Shared path for commands that are a bare opcode with a two-byte reply. It takes the mutex
// itself, so callers must not already hold it.
bool FX2::simpleCommand(FX2Opcode opcode)
{
    try {
        MutexLock lock(m_exchangeMutex);
        const uint8_t command = opcodeByte(opcode);
        uint8_t reply[2];
        checkedExchange(&command, 1, reply, sizeof reply);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX2::stopAcquisition()
{
    return simpleCommand(FX2Opcode::StopAcquisition);
}

bool FX2::forceTrigger()
{
    return simpleCommand(FX2Opcode::ForceTrigger);
}

bool FX2::isAcquisitionActive()
{
    return askAcquisitionActive().value_or(false);
}

std::optional<bool> FX2::askAcquisitionActive()
{
    try {
        MutexLock lock(m_exchangeMutex);
        const uint8_t command = opcodeByte(FX2Opcode::IsAcquisitionActive);
        uint8_t reply[3];
        // Three bytes are needed: byte 1 tells whether the question succeeded, byte 2 is the
        // answer.
        checkedExchange(&command, 1, reply, sizeof reply);
        return reply[2] != 0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool FX2::setGeneratorState(uint8_t value)
{
    try {
        MutexLock lock(m_exchangeMutex);
        const uint8_t command[2] = {opcodeByte(FX2Opcode::SetGeneratorState), value};
        uint8_t reply[2];
        checkedExchange(command, sizeof command, reply, sizeof reply);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX2::uploadImpl(const uint8_t* command, uint32_t commandLength, const void* data, uint64_t length)
{
    try {
        // One lock spans the opening command, the data and EndUpload, so no other command can fall
        // inside the upload.
        MutexLock lock(m_exchangeMutex);
        uint8_t reply[2];
        checkedExchange(command, commandLength, reply, sizeof reply);
        writeUploadUnlocked(data, length);
        const uint8_t end = opcodeByte(FX2Opcode::EndUpload);
        // The buffer is reused without a preset here because checkedExchange does that before each
        // exchange.
        checkedExchange(&end, 1, reply, sizeof reply);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX2::uploadData(const void* data, uint64_t length)
{
    const uint8_t command = opcodeByte(FX2Opcode::Upload);
    return uploadImpl(&command, 1, data, length);
}

bool FX2::uploadDataAt(uint32_t a, uint32_t b, const void* data, uint64_t length)
{
    // The parameters fill bytes 1 to 6, three each, and bytes 7 and 8 go out as zero. Bits above
    // 24 are dropped: 0x01020304 is sent as 04 03 02.
    uint8_t command[9] = {opcodeByte(FX2Opcode::Upload)};
    putLE(command + 1, a, 3);
    putLE(command + 4, b, 3);
    return uploadImpl(command, sizeof command, data, length);
}

bool FX2::spiTransfer(uint8_t target, const void* data, uint32_t length)
{
    // The limit keeps the packet within 3 + 61 = 64 bytes and the length within its single byte.
    if (length > maxSpi)
        return false;
    try {
        std::array<uint8_t, 3 + maxSpi> command {opcodeByte(FX2Opcode::Spi), target,
                                                 static_cast<uint8_t>(length)};
        std::copy_n(static_cast<const uint8_t*>(data), length, command.data() + 3);
        MutexLock lock(m_exchangeMutex);
        uint8_t reply[3];
        checkedExchange(command.data(), 3 + length, reply, sizeof reply);
        // Byte 2 is the result of the SPI transfer, apart from the command status that
        // checkedExchange has already examined.
        return reply[2] == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- event pipe ----

bool FX2::enableEventEndpoint()
{
    if (m_eventPipe)
        return false;
    try {
        usb()->enableEventEndpoint(epEvents);
        // Set before the firmware is asked, because disableEventEndpoint does nothing while the
        // flag is clear and could not undo a failed attempt.
        m_eventPipe = true;
        if (simpleCommand(FX2Opcode::EnableEventEndpoint))
            return true;
        // The command may have reached the firmware with only its reply lost, and firmware whose
        // pipe is on refuses EEPROM reads: turned off again (by the destructor when this fails
        // too), so that the next open of the unit finds it as a fresh one.
        disableEventEndpoint();
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool FX2::disableEventEndpoint()
{
    if (!m_eventPipe)
        return false;
    try {
        // If the firmware does not confirm, the USB side stays on and the flag stays set: EEPROM
        // reads keep to I2C, and the destructor tries again.
        if (simpleCommand(FX2Opcode::DisableEventEndpoint)) {
            usb()->disableEventEndpoint();
            m_eventPipe = false;
        }
    } catch (const std::exception&) {
    }
    return true;
}

// ---- firmware ----

bool isFirmwareRunningFX2(const std::shared_ptr<USBIO>& usb)
{
    // A null usb gives false before anything is asked of it.
    return usb && usb->vendorId() == MORVAK_USB_VENDOR_ID && usb->deviceClass() == 0;
}

bool loadFirmwareFX2(const std::shared_ptr<USBIO>& usb, ByteSpan image)
{
    return usb && morvak_usb_fx2_load_firmware(usb->handle(), image.data, image.size) == MORVAK_USB_SUCCESS;
}

} // namespace Morvak
