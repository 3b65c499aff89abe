// AbstractFX: the common base of the two controller command channels (FX2 bulk command
// packets, FX3 vendor requests). Owns the opened USBIO, remembers the controller firmware
// version, provides the exchange mutex (taken by the derived operations, never by the base),
// declares the controller operations and offers the typed register and I2C accessors, the
// firmware-version check and the loading of an FPGA bitstream from a compressed image.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "core/runtime/version.h"
#include "hardware/hardware_locktier.h"
#include "usb/usbio.h"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace Morvak {

// The buffer argument of the controller operations: bytes to send or to fill. The operations
// never change the size.
struct ByteSpan {
    uint64_t size = 0;
    uint8_t* data = nullptr;
};

// An embedded image in its container: a 32-byte header {uint32 LE compressed size, 8 bytes of
// a pointer field, uint32 LE inflated size, 16 zero bytes} followed directly by the zlib stream.
// The view knows how many container bytes there are, so a header stating more stream than the
// container holds is recognised. The pointer field is never read: the stream always starts at
// header + 32.
class CompressedImage {
public:
    static constexpr std::size_t headerSize = 32;

    explicit CompressedImage(std::span<const uint8_t> container) : m_container(container) { }

    // 0 when the container is shorter than the header.
    uint32_t compressedSize() const { return field(0); }
    uint32_t uncompressedSize() const { return field(12); }
    const uint8_t* stream() const { return m_container.data() + headerSize; }
    // The container holds the header and the whole stream the header states.
    bool isComplete() const
    {
        return m_container.size() >= headerSize && m_container.size() - headerSize >= compressedSize();
    }

private:
    uint32_t field(std::size_t at) const
    {
        if (m_container.size() < headerSize)
            return 0;
        return static_cast<uint32_t>(m_container[at]) | static_cast<uint32_t>(m_container[at + 1]) << 8
            | static_cast<uint32_t>(m_container[at + 2]) << 16
            | static_cast<uint32_t>(m_container[at + 3]) << 24;
    }

    std::span<const uint8_t> m_container;
};

class AbstractFX {
public:
    virtual ~AbstractFX() = default;
    AbstractFX(const AbstractFX&) = delete;
    AbstractFX& operator=(const AbstractFX&) = delete;

    // Controller operations (failures are exceptions; the EEPROM ones report by their result).
    virtual void loadFpga(const ByteSpan& bitstream) = 0;
    virtual void readRegisters(uint16_t address, ByteSpan& data) = 0;
    virtual void writeRegisters(uint16_t address, const ByteSpan& data) = 0;
    virtual bool readEeprom(uint16_t address, void* data, uint32_t length) = 0;
    virtual bool writeEeprom(uint16_t address, const void* data, uint32_t length) = 0;
    virtual void i2cRead(uint16_t device, ByteSpan& data, bool stop) = 0;
    virtual void i2cWrite(uint16_t device, const ByteSpan& data, bool stop) = 0;
    // Two separate transactions, each ended by a stop: i2cWrite(out), then i2cRead(in). A failing
    // write throws before the read. Not atomic against other threads' exchanges.
    virtual void i2cWriteRead(uint16_t device, const ByteSpan& out, ByteSpan& in);

    const std::shared_ptr<USBIO>& usb() const { return m_usb; }
    const Version& firmwareVersion() const { return m_firmwareVersion; }

    // Same major and minor, release at least the required one (build and text not compared).
    bool isFirmwareVersionCompatible(const Version& required) const;
    // Throws EInvalidFirmwareVersion(required, actual) where the above is false.
    void checkFirmwareVersion(const Version& required) const;

    // Inflates the image into one zero-filled buffer of its stated size and hands it to loadFpga.
    // The image is refused with std::runtime_error before loadFpga when its container does not
    // hold the stream the header states, or when the stream does not inflate to exactly the
    // stated size (a broken image never reaches the FPGA as zeros). A stated size of 0 loads an
    // empty span without inflating. An exception of loadFpga passes unchanged; the buffer is
    // freed on every path.
    void loadFpgaImage(const CompressedImage& image);

    // Typed accessors: thin wrappers over the operations above; no lock of their own, every
    // exception passes. Little-endian unless the name says BE; the I2C ones end with a stop.
    uint8_t readRegisterU8(uint16_t address);
    uint16_t readRegisterU16(uint16_t address);
    uint32_t readRegisterU24(uint16_t address);
    uint32_t readRegisterU32(uint16_t address);
    void writeRegisterU8(uint16_t address, uint8_t value);
    void writeRegisterU16(uint16_t address, uint16_t value);
    void writeRegisterU32(uint16_t address, uint32_t value);
    uint8_t i2cReadU8(uint16_t device);
    uint16_t i2cReadU16BE(uint16_t device);
    uint16_t i2cReadU16(uint16_t device);
    void i2cWriteU8(uint16_t device, uint8_t value);
    void i2cWriteU16BE(uint16_t device, uint16_t value);
    void i2cWriteU16(uint16_t device, uint16_t value);
    void i2cWriteRegU8(uint16_t device, uint8_t reg, uint8_t value);
    void i2cWriteRegU16BE(uint16_t device, uint8_t reg, uint16_t value);
    void i2cWriteRegU16(uint16_t device, uint8_t reg, uint16_t value);
    void i2cWriteRegU32BE(uint16_t device, uint8_t reg, uint32_t value);
    void i2cWriteRegU32(uint16_t device, uint8_t reg, uint32_t value);
    uint8_t i2cReadRegU8(uint16_t device, uint8_t reg);
    uint16_t i2cReadRegU16BE(uint16_t device, uint8_t reg);
    uint16_t i2cReadRegU16(uint16_t device, uint8_t reg);
    uint32_t i2cReadRegU32(uint16_t device, uint8_t reg);

protected:
    // Takes over the USBIO; firmware version 0.0.0.0 with an empty text.
    explicit AbstractFX(std::shared_ptr<USBIO> usb) : m_usb(std::move(usb)) { }

    // Set once by the derived constructor with what the controller reports.
    void setFirmwareVersion(Version version) { m_firmwareVersion = std::move(version); }

    // Held by the derived operations around each exchange with the controller.
    Mutex m_exchangeMutex IN_LOCK_TIER(exchange);

private:
    std::shared_ptr<USBIO> m_usb;
    Version m_firmwareVersion;
};

} // namespace Morvak
