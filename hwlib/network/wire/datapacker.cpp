/*
 * Variable-length fields travel as a uint32 count followed by their content, and the code here
 * writes and reads them on top of the header's fixed-width primitives. On the reading side
 * readCount checks the count against the bytes left, and readBlob, readBlock, readBytes and
 * readText build on it. Blobs and nested blocks point into the payload, which must outlive them,
 * while byte vectors, doubles and text are copies.
 */
#include "network/wire/datapacker.h"

#include <bit>
#include <stdexcept>

namespace Morvak::Network {

namespace {
[[noreturn]] void outOfRange()
{
    throw std::out_of_range("DataUnpacker: Out of range");
}
} // namespace

void DataPacker::writeDouble(double value)
{
    writeLE(std::bit_cast<uint64_t>(value));
}

void DataPacker::writeBits(const std::vector<bool>& bits)
{
    writeU32(static_cast<uint32_t>(bits.size()));
    const std::size_t start = m_bytes.size();
    // The new bytes start at zero, so only set bits need writing: 10 bits take two bytes, and bit
    // 9 becomes 0x40 in the second.
    m_bytes.resize(start + (bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            m_bytes[start + i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
}

void DataPacker::writeText(const std::string& text)
{
    writeU32(static_cast<uint32_t>(text.size()));
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
}

void DataUnpacker::require(uint64_t n) const
{
    // Subtracting cannot wrap, as the position never passes the size; adding a huge n to the
    // position could.
    if (n > m_size - m_position)
        outOfRange();
}

double DataUnpacker::readDouble()
{
    return std::bit_cast<double>(readLE<uint64_t>());
}

uint32_t DataUnpacker::readCount(uint64_t elementSize)
{
    require(4);
    const uint64_t start = m_position;
    const uint32_t count = readLE<uint32_t>();
    // Both factors fit in 32 bits, so the product cannot overflow 64.
    if (static_cast<uint64_t>(count) * elementSize > m_size - m_position) {
        // Steps back before the count: a count of 5 doubles with 39 bytes left needs 40 and fails.
        m_position = start;
        outOfRange();
    }
    return count;
}

DataUnpacker::Blob DataUnpacker::readBlob()
{
    const uint32_t n = readCount(1);
    const uint8_t* data = n ? m_data + m_position : nullptr;
    m_position += n;
    return {data, n};
}

DataUnpacker DataUnpacker::readBlock()
{
    const Blob blob = readBlob();
    // The block has its own bounds and position; this unpacker already stands behind it, however
    // much of it gets read.
    return DataUnpacker(blob.data, blob.size);
}

std::vector<uint8_t> DataUnpacker::readBytes()
{
    const Blob blob = readBlob();
    return blob.size ? std::vector<uint8_t>(blob.data, blob.data + blob.size) : std::vector<uint8_t> {};
}

std::vector<double> DataUnpacker::readDoubles()
{
    const uint32_t n = readCount(8);
    std::vector<double> values(n);
    for (double& value : values)
        value = readDouble();
    return values;
}

std::string DataUnpacker::readText()
{
    const Blob blob = readBlob();
    return blob.size ? std::string(reinterpret_cast<const char*>(blob.data), blob.size) : std::string {};
}

void writeVersion(DataPacker& packer, const Version& version, bool withSuffix)
{
    packer.writeU16(version.getBuild());
    packer.writeU16(version.getRelease());
    packer.writeU16(version.getMinor());
    packer.writeU16(version.getMajor());
    if (withSuffix)
        packer.writeText(version.getSuffix());
}

Version readVersion(DataUnpacker& unpacker, bool withSuffix)
{
    // Separate statements fix the reading order, which C++ leaves open for function arguments.
    const uint16_t build = unpacker.readU16();
    const uint16_t release = unpacker.readU16();
    const uint16_t minor = unpacker.readU16();
    const uint16_t major = unpacker.readU16();
    std::string suffix = withSuffix ? unpacker.readText() : std::string {};
    return Version(major, minor, release, build, std::move(suffix));
}

} // namespace Morvak::Network
