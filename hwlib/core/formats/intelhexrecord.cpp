/*
 * Walks a byte block record by record, using each length byte to find the checksum and the start
 * of the next record. A record is bounds-checked before its fields are read and joins the result
 * only after its checksum holds.
 */
#include "core/formats/intelhexrecord.h"

#include <stdexcept>
#include <utility>

namespace Morvak {

namespace {

constexpr size_t RECORD_OVERHEAD = 5; // length, two address bytes, type, checksum

} // namespace

IntelHexRecord::IntelHexRecord(uint16_t address_, uint8_t type_, std::vector<uint8_t>&& data_,
                               uint8_t checksum_)
    : address(address_), type(type_), data(std::move(data_)), checksum(checksum_)
{
}

std::vector<IntelHexRecord> parseIntelHexBinary(std::span<const uint8_t> bytes)
{
    std::vector<IntelHexRecord> records;
    // Stays at or below the input size, because it advances only past records that were found to
    // fit.
    size_t position = 0;
    while (position < bytes.size()) {
        const size_t length = bytes[position];
        // Compared as "what is left" so that no sum can wrap.
        if (bytes.size() - position < length + RECORD_OVERHEAD)
            throw std::out_of_range("");
        const uint8_t* record = bytes.data() + position;
        const uint8_t addressHigh = record[1];
        const uint8_t addressLow = record[2];
        const uint8_t type = record[3];
        const uint8_t checksum = record[4 + length];

        // All bytes including the checksum must add up to 0 modulo 256: 00 00 00 01 FF sums to
        // 0x100 and passes.
        uint8_t sum = static_cast<uint8_t>(length + addressHigh + addressLow + type + checksum);
        for (size_t i = 0; i < length; ++i)
            sum = static_cast<uint8_t>(sum + record[4 + i]);
        if (sum != 0)
            throw std::runtime_error("Invalid checksum");

        // The record gets its own copy of the data, so the input block need not outlive the
        // result.
        records.emplace_back(static_cast<uint16_t>((addressHigh << 8) | addressLow), type,
                             std::vector<uint8_t>(record + 4, record + 4 + length), checksum);
        position += length + RECORD_OVERHEAD;
    }
    return records;
}

} // namespace Morvak
