// Intel HEX records, and the reader of their binary form: each record carries
// the fields of an Intel HEX line as raw bytes instead of hexadecimal text.
// This is how the firmware of auxiliary microcontrollers travels inside the
// library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Morvak {

struct IntelHexRecord {
    IntelHexRecord(uint16_t address, uint8_t type, std::vector<uint8_t>&& data, uint8_t checksum);

    uint16_t address;          // load offset of the record
    uint8_t type;              // record type, passed on unchanged
    std::vector<uint8_t> data; // the record's data bytes
    uint8_t checksum;          // the checksum byte as stored
};

// Splits back-to-back binary records {length n, address high, address low,
// type, n data bytes, checksum} and checks each checksum. Record types are not
// interpreted. A record that runs past the end of the input throws
// std::out_of_range; a wrong checksum throws std::runtime_error
// "Invalid checksum". Nothing is returned when either is thrown.
std::vector<IntelHexRecord> parseIntelHexBinary(std::span<const uint8_t> bytes);

} // namespace Morvak
