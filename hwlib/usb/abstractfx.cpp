/*
 * Builds typed register and I2C access, the firmware version check and FPGA loading on the virtual
 * operations that a derived class supplies. Each typed call packs its value into a small stack
 * array, or unpacks it from one, and passes a ByteSpan over that array to the matching operation.
 * Shifts fix the byte order here, so it does not depend on the host's. The spans point to local
 * memory, so an operation must be finished with the bytes before it returns. Failures travel as
 * exceptions, since a typed read returns only the value.
 */
#include "usb/abstractfx.h"

#include "core/formats/decompress.h"
#include "core/runtime/exceptions.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace Morvak {

// The i2cReadReg accessors all go through this virtual method, so an override in a derived class
// changes them too.
void AbstractFX::i2cWriteRead(uint16_t device, const ByteSpan& out, ByteSpan& in)
{
    i2cWrite(device, out, true);
    i2cRead(device, in, true);
}

// Until the derived constructor has called setFirmwareVersion, this compares against 0.0.0.0.
bool AbstractFX::isFirmwareVersionCompatible(const Version& required) const
{
    return required.isSatisfiedBy(m_firmwareVersion);
}

void AbstractFX::checkFirmwareVersion(const Version& required) const
{
    if (!isFirmwareVersionCompatible(required))
        throw EInvalidFirmwareVersion(required, m_firmwareVersion);
}

void AbstractFX::loadFpgaImage(const CompressedImage& image)
{
    // Must precede the use of stream(), which adds 32 to the data pointer whatever the container's
    // size. A header stating 1000 stream bytes needs a container of at least 1032 bytes; one of
    // 1031 is refused.
    if (!image.isComplete())
        throw std::runtime_error("FPGA image truncated");
    const uint32_t size = image.uncompressedSize();
    // Not zeroed first: the inflate writes every byte that is sent (a shorter result throws), and
    // an image is hundreds of KiB, inflated at every open.
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (size != 0) {
        const uint32_t produced = decompress(image.stream(), image.compressedSize(), buffer.get(), size, 0);
        if (produced != size)
            throw std::runtime_error("FPGA image does not inflate to its stated " + std::to_string(size)
                                     + " bytes");
    }
    // The buffer still belongs to this function and is freed on return, so loadFpga must not keep
    // the pointer.
    loadFpga(ByteSpan {size, buffer.get()});
}

namespace {

// Goes from the last byte to the first, so that b[0] ends up lowest: {0x34, 0x12} gives 0x12, then
// 0x1234. N comes from the array type, and up to 8 bytes fit the result.
template <std::size_t N>
uint64_t littleEndian(const uint8_t (&b)[N])
{
    uint64_t v = 0;
    for (std::size_t i = N; i-- > 0;)
        v = v << 8 | b[i];
    return v;
}

} // namespace

uint8_t AbstractFX::readRegisterU8(uint16_t address)
{
    uint8_t b[1] = {};
    // A named span is needed because readRegisters takes a non-const reference, which cannot bind
    // to a temporary; the write operations take a const one.
    ByteSpan span {sizeof b, b};
    readRegisters(address, span);
    return b[0];
}

uint16_t AbstractFX::readRegisterU16(uint16_t address)
{
    uint8_t b[2] = {};
    ByteSpan span {sizeof b, b};
    readRegisters(address, span);
    return static_cast<uint16_t>(littleEndian(b));
}

uint32_t AbstractFX::readRegisterU24(uint16_t address)
{
    // Three bytes are read, so the result is at most 0xFFFFFF and its top byte is zero.
    uint8_t b[3] = {};
    ByteSpan span {sizeof b, b};
    readRegisters(address, span);
    return static_cast<uint32_t>(littleEndian(b));
}

uint32_t AbstractFX::readRegisterU32(uint16_t address)
{
    uint8_t b[4] = {};
    ByteSpan span {sizeof b, b};
    readRegisters(address, span);
    return static_cast<uint32_t>(littleEndian(b));
}

void AbstractFX::writeRegisterU8(uint16_t address, uint8_t value)
{
    uint8_t b[1] = {value};
    writeRegisters(address, ByteSpan {sizeof b, b});
}

void AbstractFX::writeRegisterU16(uint16_t address, uint16_t value)
{
    uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    writeRegisters(address, ByteSpan {sizeof b, b});
}

void AbstractFX::writeRegisterU32(uint16_t address, uint32_t value)
{
    // Lowest byte first: 0x12345678 is sent as 78 56 34 12.
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    writeRegisters(address, ByteSpan {sizeof b, b});
}

uint8_t AbstractFX::i2cReadU8(uint16_t device)
{
    uint8_t b[1] = {};
    ByteSpan span {sizeof b, b};
    i2cRead(device, span, true);
    return b[0];
}

uint16_t AbstractFX::i2cReadU16BE(uint16_t device)
{
    uint8_t b[2] = {};
    ByteSpan span {sizeof b, b};
    i2cRead(device, span, true);
    // The bytes are promoted to int before the shift, so b[0] keeps its bits: {0x12, 0x34} gives
    // 0x1234.
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint16_t AbstractFX::i2cReadU16(uint16_t device)
{
    uint8_t b[2] = {};
    ByteSpan span {sizeof b, b};
    i2cRead(device, span, true);
    return static_cast<uint16_t>(littleEndian(b));
}

void AbstractFX::i2cWriteU8(uint16_t device, uint8_t value)
{
    uint8_t b[1] = {value};
    i2cWrite(device, ByteSpan {sizeof b, b}, true);
}

void AbstractFX::i2cWriteU16BE(uint16_t device, uint16_t value)
{
    uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    i2cWrite(device, ByteSpan {sizeof b, b}, true);
}

void AbstractFX::i2cWriteU16(uint16_t device, uint16_t value)
{
    uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    i2cWrite(device, ByteSpan {sizeof b, b}, true);
}

void AbstractFX::i2cWriteRegU8(uint16_t device, uint8_t reg, uint8_t value)
{
    // Register number and value share one write, so no stop comes between them.
    uint8_t b[2] = {reg, value};
    i2cWrite(device, ByteSpan {sizeof b, b}, true);
}

void AbstractFX::i2cWriteRegU16BE(uint16_t device, uint8_t reg, uint16_t value)
{
    uint8_t b[3] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    i2cWrite(device, ByteSpan {sizeof b, b}, true);
}

void AbstractFX::i2cWriteRegU16(uint16_t device, uint8_t reg, uint16_t value)
{
    uint8_t b[3] = {reg, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    i2cWrite(device, ByteSpan {sizeof b, b}, true);
}

void AbstractFX::i2cWriteRegU32BE(uint16_t device, uint8_t reg, uint32_t value)
{
    // With value 0x12345678 the bytes after reg are 12 34 56 78.
    uint8_t b[5] = {reg, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    i2cWrite(device, ByteSpan {sizeof b, b}, true);
}

void AbstractFX::i2cWriteRegU32(uint16_t device, uint8_t reg, uint32_t value)
{
    uint8_t b[5] = {reg, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    i2cWrite(device, ByteSpan {sizeof b, b}, true);
}

uint8_t AbstractFX::i2cReadRegU8(uint16_t device, uint8_t reg)
{
    uint8_t out[1] = {reg};
    uint8_t in[1] = {};
    ByteSpan inSpan {sizeof in, in};
    // The register number goes out in the write half, and the value comes back in the read half.
    i2cWriteRead(device, ByteSpan {sizeof out, out}, inSpan);
    return in[0];
}

uint16_t AbstractFX::i2cReadRegU16BE(uint16_t device, uint8_t reg)
{
    uint8_t out[1] = {reg};
    uint8_t in[2] = {};
    ByteSpan inSpan {sizeof in, in};
    i2cWriteRead(device, ByteSpan {sizeof out, out}, inSpan);
    return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

uint16_t AbstractFX::i2cReadRegU16(uint16_t device, uint8_t reg)
{
    uint8_t out[1] = {reg};
    uint8_t in[2] = {};
    ByteSpan inSpan {sizeof in, in};
    i2cWriteRead(device, ByteSpan {sizeof out, out}, inSpan);
    return static_cast<uint16_t>(littleEndian(in));
}

uint32_t AbstractFX::i2cReadRegU32(uint16_t device, uint8_t reg)
{
    uint8_t out[1] = {reg};
    uint8_t in[4] = {};
    ByteSpan inSpan {sizeof in, in};
    i2cWriteRead(device, ByteSpan {sizeof out, out}, inSpan);
    return static_cast<uint32_t>(littleEndian(in));
}

} // namespace Morvak
