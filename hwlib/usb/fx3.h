// FX3: the command channel of the newer controller generation. Vendor requests 176..190 on
// the control endpoint (data little-endian), register packets 0x77 (write) / 0x72 (read) on
// bulk 0x01 with read replies on 0x81, and the event pipe on 0x82 for the channel's whole life.
// The controller's 64 KiB EEPROM is mirrored in memory: read at construction, kept equal to
// what each verified write left in the EEPROM.
//
// Re-synchronising: a bulk transfer that failed may leave the rest of a reply or of a block in the
// reply FIFO, or an endpoint halted, so that every later reply would be read one behind. Before the
// next packet goes out on 0x01 after one (USBIO marks its endpoint), the channel clears what was
// marked (CLEAR_FEATURE(ENDPOINT_HALT), which flushes it), 0x01 and 0x81 always together as the
// command and reply of one exchange: the failure costs only the call it hit. A failed vendor
// request leaves nothing behind on the control pipe (but counts in USBIO's failure epoch: its
// request may have arrived).
//
// Every sequence holds the exchange mutex of AbstractFX for its whole length (the FPGA poll,
// a multi-chunk EEPROM write, an I2C write together with its result request 190). Failures
// of requests pass as MorvakUSBStatusError unless an operation says otherwise.
#pragma once

#include "usb/abstractfx.h"
#include "usb/eepromblock.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Morvak {

// max(n, 32) rounded up to a multiple of 4: the size of a bulk command packet.
uint64_t fx3PacketSize(uint64_t n);
// n rounded up to a multiple of 4.
uint64_t roundUpTo4(uint64_t n);

class FX3 : public AbstractFX {
public:
    static constexpr uint8_t epCommand = 0x01;
    static constexpr uint8_t epReply = 0x81;
    static constexpr uint8_t epEvents = 0x82;
    static constexpr uint32_t eepromSize = 65536;
    static constexpr uint32_t headerAt = 128;
    static constexpr uint32_t bootAreaSize = 204; // boot area and image header
    static constexpr uint32_t eepromChunk = 2048;
    static constexpr int eepromAttempts = 4;
    static constexpr int fpgaPolls = 300;

    // Idle 0, event pipe on (EInitializationErrorEventPipeEnableFailed, code 10005, when it
    // cannot be), version, I2C clock 1 MHz, then the EEPROM's boot area, header and data range
    // into the image (EInvalidEeprom "Failed to read EEPROM!" / "Invalid EEPROM header!"). A
    // header whose data range leaves the 64 KiB, or overlaps the boot area and header, is invalid.
    explicit FX3(std::shared_ptr<USBIO> usb);
    // Idle 1, then the event pipe off; failures ignored.
    ~FX3() override;

    // ---- AbstractFX operations ----
    // Length, then the bitstream in one bulk transfer, each step awaited on the FPGA status
    // (300 polls at least 1 ms apart, std::runtime_error "Timeout").
    void loadFpga(const ByteSpan& bitstream) override;
    void readRegisters(uint16_t address, ByteSpan& data) override;
    void writeRegisters(uint16_t address, const ByteSpan& data) override;
    // 2048-byte chunks; false for no data, a length of 0 or any failing transfer.
    bool readEeprom(uint16_t address, void* data, uint32_t length) override;
    // 2048-byte chunks at 400 kHz, each read back and compared (4 attempts); the saved I2C
    // clock is restored on success and, as far as possible, on failure. Chunks written before
    // a failure stay written and mirrored.
    bool writeEeprom(uint16_t address, const void* data, uint32_t length) override;
    // stop false: std::logic_error "Not supported" before any transfer; any failure, or a
    // non-zero write result, is I2CUnknownError.
    void i2cRead(uint16_t device, ByteSpan& data, bool stop) override;
    void i2cWrite(uint16_t device, const ByteSpan& data, bool stop) override;

    // ---- housekeeping requests ----
    Version getInfo();
    void resetController();
    void request178();
    void request185();
    void setIdle(uint8_t flag);
    void stopStream();
    void shutdown();
    void setI2cClock(double hz);
    double getI2cClock();

    // Under the mutex; false on any failure.
    bool bulkWrite(const void* data, uint32_t length);
    bool bulkRead(void* data, uint32_t length);
    // Without the mutex; failures throw. The write re-synchronises first when a bulk transfer
    // failed since the last one (a failing clear throws, and is tried again before the next).
    void bulkWriteUnlocked(const void* data, uint32_t length);
    void bulkReadUnlocked(void* data, uint32_t length);

    bool writeBootHeader(uint16_t vendorId, uint16_t productId);
    bool eraseBootHeader();

    // The in-memory EEPROM image (65536 bytes) and its header at byte 128.
    const uint8_t* eepromImage() const { return m_image.data(); }
    const uint8_t* eepromHeader() const { return m_image.data() + headerAt; }

    // ---- the signed image (format and checks: usb/eepromblock.h) ----
    // The signature check on the in-memory image, so a write's result shows without rereading.
    std::shared_ptr<EepromIFF> readSignedEepromIFF();
    // Whether the 64 signature bytes of a 65,536-byte image equal those in memory.
    bool hasSameEepromSignature(const uint8_t* image, int size);
    // Lays the header out for a data range of `length` bytes, keeping the signature in memory.
    // An unchanged header writes nothing. Otherwise the whole EEPROM is rewritten: the boot
    // area kept, the new header, 0xFF everywhere else (the old data range is gone). False for
    // a length above 65,280 (nothing sent) or a failing write.
    bool writeEepromHeader(uint16_t length);
    // Installs a 65,536-byte image: its header's length through writeEepromHeader, then its
    // data range, then its header, then both read back and compared with memory. Its boot
    // area is not written. Refused before anything is sent unless its header is laid out as
    // writeEepromHeader lays it out (the length decides the offset) and names a data range of
    // at least one byte. A failure after the first write leaves an EEPROM whose signature
    // check fails (new length, old signature) or, when only the read-back failed, the new image.
    bool writeEepromImage(const uint8_t* image, int size);

private:
    void requestOut(uint8_t request, uint16_t value = 0, const void* data = nullptr, uint64_t length = 0)
        REQUIRES(m_exchangeMutex);
    void requestIn(uint8_t request, void* data, uint64_t length, uint16_t value = 0, uint16_t index = 0)
        REQUIRES(m_exchangeMutex);
    void setI2cClockLocked(uint32_t hz) REQUIRES(m_exchangeMutex);
    uint32_t getI2cClockLocked() REQUIRES(m_exchangeMutex);
    void awaitFpga(uint8_t bit) REQUIRES(m_exchangeMutex);
    bool writeChunksLocked(uint16_t address, const uint8_t* data, uint32_t length) REQUIRES(m_exchangeMutex);
    void readEepromInto(uint32_t address, uint32_t length, const char* failure);

    std::vector<uint8_t> m_image = std::vector<uint8_t>(eepromSize, 0xFF);
};

// The controller runs the maker's firmware: vendor id ours and bcdDevice 0.
bool isFirmwareRunningFX3(const std::shared_ptr<USBIO>& usb);
// Inflates the image into a zero-filled buffer of its stated size and downloads it; true when
// the stand-in reports success (the controller then re-enumerates).
bool loadFirmwareFX3(const std::shared_ptr<USBIO>& usb, const CompressedImage& image);
bool loadFirmwareFX3(const std::shared_ptr<USBIO>& usb, ByteSpan image);

} // namespace Morvak
