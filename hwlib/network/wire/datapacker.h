// The payload encoding of the network protocol: little-endian, unaligned, nothing marks the end
// but the size. DataPacker writes a request payload; DataUnpacker reads a reply without owning
// it. Every read checks the remaining bytes first (counts from the peer are multiplied out in
// 64 bits and checked before anything is allocated) and throws std::out_of_range
// "DataUnpacker: Out of range" without moving when they are too few.
#pragma once

#include "core/runtime/version.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Morvak::Network {

class DataPacker {
public:
    void writeU8(uint8_t value) { m_bytes.push_back(value); }
    void writeBool(bool value) { m_bytes.push_back(value ? 1 : 0); }
    void writeU16(uint16_t value) { writeLE(value); }
    void writeU32(uint32_t value) { writeLE(value); }
    void writeU64(uint64_t value) { writeLE(value); }
    void writeDouble(double value);
    // uint32 bit count, then the bits most significant first, the last byte's unused bits 0.
    void writeBits(const std::vector<bool>& bits);
    // uint32 byte count, then the bytes.
    void writeText(const std::string& text);

    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    const uint8_t* data() const { return m_bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(m_bytes.size()); }

private:
    template <class T>
    void writeLE(T value)
    {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

    std::vector<uint8_t> m_bytes;
};

class DataUnpacker {
public:
    struct Blob {
        const uint8_t* data; // null when size is 0
        uint32_t size;
    };

    DataUnpacker(const void* data, uint64_t size)
        : m_size(size), m_data(static_cast<const uint8_t*>(data)) { }

    // Throws unless n more bytes remain.
    void require(uint64_t n) const;
    uint8_t readU8() { return readLE<uint8_t>(); }
    bool readBool() { return readLE<uint8_t>() != 0; }
    uint16_t readU16() { return readLE<uint16_t>(); }
    int16_t readI16() { return static_cast<int16_t>(readLE<uint16_t>()); }
    uint32_t readU32() { return readLE<uint32_t>(); }
    int32_t readI32() { return static_cast<int32_t>(readLE<uint32_t>()); }
    uint64_t readU64() { return readLE<uint64_t>(); }
    double readDouble();
    // The count and the bytes are both checked before the position moves.
    Blob readBlob();
    DataUnpacker readBlock();
    std::vector<uint8_t> readBytes();
    std::vector<double> readDoubles();
    std::string readText();

    uint64_t position() const { return m_position; }
    uint64_t size() const { return m_size; }
    uint64_t remaining() const { return m_size - m_position; }

private:
    template <class T>
    T readLE()
    {
        require(sizeof(T));
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value = static_cast<T>(value | static_cast<T>(static_cast<T>(m_data[m_position + i]) << (8 * i)));
        m_position += sizeof(T);
        return value;
    }
    // Reads a uint32 count and checks count * elementSize bytes behind it; on failure nothing
    // moves. Returns the count; the position is then behind the count.
    uint32_t readCount(uint64_t elementSize);

    uint64_t m_size;
    const uint8_t* m_data;
    uint64_t m_position = 0;
};

// Four uint16 in the order build, release, minor, major (the little-endian image of the packed
// form); a text suffix follows where a message says so.
void writeVersion(DataPacker& packer, const Version& version, bool withSuffix = false);
Version readVersion(DataUnpacker& unpacker, bool withSuffix);

} // namespace Morvak::Network
