/*
 * Turns Intel HEX text into records, and records into a memory image or a packed binary form. Text
 * is split into lines, each line is trimmed and checked field by field, and the resulting records
 * own their data, so the text can go away afterwards. Address records and the end marker get a
 * meaning only in intelHexToImage; the parser and the binary writer pass every type through
 * unchanged. Checksums are verified while parsing text, and the later conversions rely on that and
 * do not check them again.
 */
#include "core/formats/intelhex.h"

#include "core/formats/textutils.h"
#include "core/runtime/exceptions.h"

#include <algorithm>
#include <stdexcept>

namespace Morvak {

namespace {

// Includes the carriage return, so lines ending in CR LF lose it once the text has been split at
// the line feed.
constexpr std::string_view LINE_WHITE_SPACE = " \t\n\v\f\r";

// The types intelHexToImage acts on. The start address types 3 and 5 of the format have no entry,
// so they end in its default case.
enum RecordType : uint8_t {
    DATA_RECORD = 0,
    END_OF_FILE = 1,
    EXTENDED_SEGMENT_ADDRESS = 2,
    EXTENDED_LINEAR_ADDRESS = 4,
};

// Returns -1 for a character that is no hexadecimal digit, which callers must test before they
// combine digits. Both letter cases are accepted.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A field of a record line: exactly two hexadecimal digits. Anything else in a
// field is a malformed line, not a shorter number.
uint8_t recordField(std::string_view line, size_t position)
{
    if (position + 2 > line.size())
        throw std::out_of_range("");
    const int high = hexDigitValue(line[position]);
    const int low = hexDigitValue(line[position + 1]);
    // Tested before the shift, since a -1 merged into the byte would pass for a real value.
    if (high < 0 || low < 0)
        throwException(std::runtime_error(""));
    return static_cast<uint8_t>((high << 4) | low);
}

IntelHexRecord parseRecordLine(std::string_view line)
{
    // The shortest record, ":00000001FF", has 11 characters; every record has
    // the colon plus whole bytes, so an even length cannot be a record.
    if (line.size() <= 10 || line.size() % 2 == 0)
        throwException(std::runtime_error(""));
    if (line.front() != ':')
        throwException(std::runtime_error("Hex record doesn't start with a colon"));

    // The fields sit at fixed offsets after the colon: count at 1, address at 3 and 5, type at 7,
    // data from 9. The minimum length tested above covers all of them.
    const uint8_t count = recordField(line, 1);
    const uint8_t addressHigh = recordField(line, 3);
    const uint8_t addressLow = recordField(line, 5);
    const uint8_t type = recordField(line, 7);

    // The data must end exactly where the checksum begins: a count that
    // disagrees with the line would otherwise read the checksum as data or
    // leave characters unread.
    const size_t expectedLength = 11 + 2 * size_t {count};
    if (line.size() < expectedLength)
        throw std::out_of_range("");
    if (line.size() > expectedLength)
        throwException(std::runtime_error(""));

    std::vector<uint8_t> data(count);
    // The sum is kept modulo 256, and the checksum is the value that brings it to zero. For
    // ":00000001FF" that is 0 + 0 + 0 + 1 + 0xFF = 0x100, which truncates to 0.
    uint8_t sum = static_cast<uint8_t>(count + addressHigh + addressLow + type);
    for (size_t i = 0; i < count; ++i) {
        data[i] = recordField(line, 9 + 2 * i);
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    const uint8_t checksum = recordField(line, line.size() - 2);
    sum = static_cast<uint8_t>(sum + checksum);
    if (sum != 0)
        throwException(std::runtime_error("Invalid checksum"));

    return IntelHexRecord(static_cast<uint16_t>((addressHigh << 8) | addressLow), type, std::move(data),
                          checksum);
}

// Reads the first two data bytes with the high byte first; further bytes are ignored. Data 08 00
// gives 0x0800.
uint16_t addressRecordValue(IntelHexRecord const& record)
{
    if (record.data.size() < 2)
        throwException(std::runtime_error("Address record too short"));
    return static_cast<uint16_t>((record.data[0] << 8) | record.data[1]);
}

} // namespace

std::vector<IntelHexRecord> readIntelHexFile(std::string const& path)
{
    // The temporary string lives until the call returns, which is long enough because the records
    // hold copies of their bytes.
    return parseIntelHexText(readTextFile(path));
}

std::vector<IntelHexRecord> parseIntelHexText(std::string_view text)
{
    std::vector<IntelHexRecord> records;
    for (std::string_view line : split(text, '\n')) {
        // Lines holding nothing but white space are skipped, including the empty piece split
        // yields after a final line feed.
        const size_t first = line.find_first_not_of(LINE_WHITE_SPACE);
        if (first == std::string_view::npos)
            continue;
        const size_t last = line.find_last_not_of(LINE_WHITE_SPACE);
        records.push_back(parseRecordLine(line.substr(first, last - first + 1)));
    }
    return records;
}

uint8_t parseHexByte(std::string_view text)
{
    unsigned value = 0;
    size_t digits = 0;
    for (char c : text) {
        const int digit = hexDigitValue(c);
        // Stops at the first other character and keeps what was read, so "1Fz" gives 31.
        if (digit < 0)
            break;
        value = value * 16 + static_cast<unsigned>(digit);
        ++digits;
        // Tested after each digit, so value never exceeds 255 * 16 + 15 and cannot wrap however
        // long the text is. Leading zeros do no harm, while "100" fails at its third digit.
        if (value > 255)
            throwException(std::runtime_error(""));
    }
    if (digits == 0)
        throwException(std::runtime_error(""));
    return static_cast<uint8_t>(value);
}

std::vector<uint8_t> intelHexToImage(std::vector<IntelHexRecord> const& records)
{
    std::vector<uint8_t> image;
    // 64 bits wide, so the highest linear base, 0xFFFF0000, plus address and length cannot wrap.
    uint64_t base = 0;
    for (IntelHexRecord const& record : records) {
        switch (record.type) {
        case DATA_RECORD: {
            const uint64_t start = base + record.address;
            const uint64_t end = start + record.data.size();
            // Records may come in any order: a record below the end of what is
            // already there must not cut the image short.
            if (end > image.size())
                image.resize(static_cast<size_t>(end));
            std::copy(record.data.begin(), record.data.end(),
                      image.begin() + static_cast<std::ptrdiff_t>(start));
            break;
        }
        case END_OF_FILE:
            // Records after the end marker are ignored.
            return image;
        case EXTENDED_SEGMENT_ADDRESS:
            // Each address record replaces the base instead of adding to it. A segment value of
            // 0x1000 gives 0x10000, a linear value of 0x0800 gives 0x08000000.
            base = uint64_t {addressRecordValue(record)} * 16;
            break;
        case EXTENDED_LINEAR_ADDRESS:
            base = uint64_t {addressRecordValue(record)} << 16;
            break;
        default:
            throwException(std::runtime_error("Unhandled record type"));
        }
    }
    return image;
}

std::vector<uint8_t> intelHexToBinaryRecords(std::vector<IntelHexRecord> const& records)
{
    size_t length = 0;
    for (IntelHexRecord const& record : records) {
        // The length is stored in one byte. All records are checked in this first pass, before any
        // output is built.
        if (record.data.size() > 255)
            throw std::length_error("Intel HEX record longer than 255 bytes");
        length += 5 + record.data.size();
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(length);
    for (IntelHexRecord const& record : records) {
        bytes.push_back(static_cast<uint8_t>(record.data.size()));
        bytes.push_back(static_cast<uint8_t>(record.address >> 8));
        bytes.push_back(static_cast<uint8_t>(record.address & 0xFF));
        bytes.push_back(record.type);
        bytes.insert(bytes.end(), record.data.begin(), record.data.end());
        // Written as stored, not recomputed: a record whose other fields were changed needs a
        // matching checksum, or parseIntelHexBinary rejects it.
        bytes.push_back(record.checksum);
    }
    return bytes;
}

} // namespace Morvak
