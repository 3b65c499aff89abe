// FX2: the command channel of the older controller generation. Small command packets go to
// bulk endpoint 0x01 and replies come back on 0x81 (byte 1 the status, 0 = success); bulk data
// uses 0x02 (FPGA bitstream, EEPROM data), 0x04 (generator memory), 0x86 (samples) and 0x88
// (EEPROM data while the event pipe is off, device events while it is on).
//
// Numbers in command packets are big-endian, except in readData's packet and the long upload
// packet, which are little-endian.
//
// Failure reporting is split: the operations returning bool swallow every std::exception
// (USB status, reply status, I2C/SPI status, a failed lock) and return false; the others throw
// (FX2ResultError for a reply status, the I2C classes, MorvakUSBStatusError, std::logic_error
// for oversized register transfers). Every reply buffer is preset (status byte 1, the rest
// zero) before it is read, so a reply cut short counts as a failure.
//
// Re-synchronising: a bulk transfer that failed may leave the rest of a reply or of a block in the
// controller's FIFOs, a data phase half received or an endpoint halted, so that every later reply
// would be read one behind. Before the next command goes out after one (USBIO marks its endpoint),
// the channel makes a pipe reset, which clears all of that: the failure costs only the call it hit.
//
// Locking: each exchange (command, data phase, reply) holds the exchange mutex of AbstractFX;
// multi-exchange sequences (I2C page loops, with their waits) take it once per exchange and
// hold nothing while waiting, except the pipe-on EEPROM read, which keeps the EEPROM's
// address-pointer write and its read together so no other thread's I2C moves the pointer.
#pragma once

#include "usb/abstractfx.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace Morvak {

enum class FX2Opcode : uint8_t {
    GetInfo = 0,
    ReadEeprom = 1,
    WriteEeprom = 2,
    ReadData = 3,
    Configure = 5,
    StopAcquisition = 6,
    EndUpload = 8,
    Upload = 9,
    ForceTrigger = 10,
    IsAcquisitionActive = 11,
    LoadFpga = 16,
    ReadRegisters = 17,
    WriteRegisters = 18,
    I2c = 32,
    GetI2cClock = 33,
    SetI2cClock = 34,
    Spi = 36,
    DisableEventEndpoint = 48,
    EnableEventEndpoint = 49,
    SetGeneratorState = 65,
};

// 0 returns; 1 I2CNoAckError, 2 I2CBitError, anything else I2CUnknownError.
void throwI2CError(uint8_t status);

class FX2 : public AbstractFX {
public:
    static constexpr uint8_t epCommand = 0x01;
    static constexpr uint8_t epReply = 0x81;
    static constexpr uint8_t epBulkData = 0x02;
    static constexpr uint8_t epUpload = 0x04;
    static constexpr uint8_t epSamples = 0x86;
    static constexpr uint8_t epEvents = 0x88;
    static constexpr uint16_t eepromDevice = 0x51;
    static constexpr uint32_t i2cEepromSize = 4096;
    static constexpr uint32_t maxI2cRead = 61;
    static constexpr uint32_t maxI2cWrite = 58;
    static constexpr uint32_t maxSpi = 61;

    struct Info {
        uint16_t major = 0;
        uint16_t minor = 0;
        uint16_t release = 0;
        uint16_t build = 0;
    };

    // Resets the controller (MorvakUSBStatusError on failure), then identifies it
    // (EInitializationErrorFX2GetInfoFailed, code 10004, when that fails) and keeps its version.
    explicit FX2(std::shared_ptr<USBIO> usb);
    // Turns the event pipe off when it is on; failures are ignored.
    ~FX2() override;

    // ---- AbstractFX operations ----
    void loadFpga(const ByteSpan& bitstream) override;
    void readRegisters(uint16_t address, ByteSpan& data) override;
    void writeRegisters(uint16_t address, const ByteSpan& data) override;
    bool readEeprom(uint16_t address, void* data, uint32_t length) override;
    bool writeEeprom(uint16_t address, const void* data, uint32_t length) override;
    void i2cRead(uint16_t device, ByteSpan& data, bool stop) override;
    void i2cWrite(uint16_t device, const ByteSpan& data, bool stop) override;

    // ---- reporting by result ----
    bool getInfo(Info& info);
    // count × bytesPerSample bytes of channel from 0x86 into data; the reply is read after the
    // data (readData) or before it (readDataAfterStatus). Its status is not examined.
    bool readData(uint8_t channel, uint32_t start, uint32_t count, uint8_t bytesPerSample, void* data);
    bool readDataAfterStatus(uint8_t channel, uint32_t start, uint32_t count, uint8_t bytesPerSample,
                             void* data);
    // Writes command (when not empty), then reads the reply (when a non-empty buffer is given).
    // Examines no status; the reply buffer is preset like every other.
    bool sendCommand(const void* command, uint32_t commandLength, void* reply, uint32_t replyLength);
    // The same exchange, every failure thrown: for a command whose failure the caller must not go
    // on from (a front-end setting a measurement depends on).
    void command(const void* command, uint32_t commandLength, void* reply, uint32_t replyLength);
    // The caller's acquisition packet, sent with byte 0 set to the configure opcode.
    bool configure(const void* packet, uint32_t length);
    bool stopAcquisition();
    bool forceTrigger();
    // False also when the question fails.
    bool isAcquisitionActive();
    // The same question, nothing when it fails.
    std::optional<bool> askAcquisitionActive();
    bool uploadData(const void* data, uint64_t length);
    // The long upload packet with two 24-bit parameters the caller computes.
    bool uploadDataAt(uint32_t a, uint32_t b, const void* data, uint64_t length);
    bool spiTransfer(uint8_t target, const void* data, uint32_t length);
    bool setGeneratorState(uint8_t value);
    // False when the pipe is already on.
    bool enableEventEndpoint();
    // Whether the pipe was on before the call; the flag is cleared only when both steps succeed.
    bool disableEventEndpoint();
    bool writeBootHeader(uint16_t vendorId, uint16_t productId);
    bool eraseBootHeader();

    // ---- reporting by exception ----
    uint32_t getI2cClock();
    void setI2cClock(uint32_t frequency);
    void reset();
    void renumerate();

    // Stored only when it lies in 1..32 (treated as a power of two).
    void setEepromPageSize(uint16_t size);
    uint16_t eepromPageSize() const { return m_pageSize; }
    bool eventPipeOn() const { return m_eventPipe; }

    // ---- unlocked endpoint primitives: no mutex, an empty buffer is skipped, failures throw ----
    // Re-synchronises first when a transfer failed since the last command (a failing pipe reset
    // throws, and is tried again before the next command).
    void writeCommandUnlocked(const void* data, uint64_t length);
    void readReplyUnlocked(void* data, uint64_t length);
    void exchangeUnlocked(const void* command, uint64_t commandLength, void* reply, uint64_t replyLength);
    void readEventEndpointUnlocked(void* data, uint64_t length);
    void writeBulkDataUnlocked(const void* data, uint64_t length);
    void readSamplesUnlocked(void* data, uint64_t length);
    void writeUploadUnlocked(const void* data, uint64_t length);

private:
    void readIfAny(uint8_t endpoint, void* data, uint64_t length);
    void writeIfAny(uint8_t endpoint, const void* data, uint64_t length);
    // One command and its preset reply; throws FX2ResultError when the reply status is not 0.
    void checkedExchange(const void* command, uint64_t commandLength, void* reply, uint64_t replyLength)
        REQUIRES(m_exchangeMutex);
    void i2cReadLocked(uint16_t device, ByteSpan& data, bool stop) REQUIRES(m_exchangeMutex);
    bool readDataImpl(uint8_t channel, uint32_t start, uint32_t count, uint8_t bytesPerSample, void* data,
                      bool statusFirst);
    bool simpleCommand(FX2Opcode opcode);
    bool uploadImpl(const uint8_t* command, uint32_t commandLength, const void* data, uint64_t length);
    bool readEepromPaged(uint16_t address, uint8_t* data, uint32_t length);
    bool writeEepromPaged(uint16_t address, const uint8_t* data, uint32_t length);
    bool writeEepromPiece(uint16_t address, const uint8_t* data, uint32_t length);

    bool m_eventPipe = false;
    uint16_t m_pageSize = 32;
};

// The controller runs the maker's firmware: vendor id ours and device class 0.
bool isFirmwareRunningFX2(const std::shared_ptr<USBIO>& usb);
// Downloads the (already inflated) image; true when the stand-in reports success. The controller
// then re-enumerates as a new device.
bool loadFirmwareFX2(const std::shared_ptr<USBIO>& usb, ByteSpan image);

} // namespace Morvak
