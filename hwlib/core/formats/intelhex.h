// Intel HEX in its text form: the reader, and conversions of records to a
// flat byte image and to the binary record form.
#pragma once

#include "core/formats/intelhexrecord.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Morvak {

// readTextFile(path), then parseIntelHexText of the whole text.
std::vector<IntelHexRecord> readIntelHexFile(std::string const& path);

// One record per non-empty line, in file order. Lines are trimmed of white
// space at both ends. Failures throw std::runtime_error: an empty message for
// a malformed line or field, "Hex record doesn't start with a colon",
// "Invalid checksum". A line too short for the data its byte count announces
// throws std::out_of_range.
std::vector<IntelHexRecord> parseIntelHexText(std::string_view text);

// The value of the leading hexadecimal digits; no digit, or a value above
// 255, throws std::runtime_error with an empty message.
uint8_t parseHexByte(std::string_view text);

// Builds the memory image the records describe, starting at address 0: data
// records (type 0) are placed at base + address, extended segment (type 2)
// and extended linear (type 4) address records move the base, end of file
// (type 1) stops. Records may come in any order; the image only grows. Any
// other type throws "Unhandled record type"; an address record without its
// two data bytes throws "Address record too short".
std::vector<uint8_t> intelHexToImage(std::vector<IntelHexRecord> const& records);

// The binary record form read by parseIntelHexBinary: per record its data
// length, address high and low byte, type, data and checksum. A record with
// more than 255 data bytes cannot be written and throws std::length_error.
std::vector<uint8_t> intelHexToBinaryRecords(std::vector<IntelHexRecord> const& records);

} // namespace Morvak
