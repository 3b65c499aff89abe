/*
 * Tests how Intel HEX records are read from text, files and a binary form, written back to that
 * binary form, and laid out as a memory image. The parsers check the form and checksum of each
 * record and return the records in input order. Only intelHexToImage gives the record types a
 * meaning, so a record can parse well and still be refused there. Records built directly in the
 * image tests carry checksum 0, because that step does not check it.
 */
#include "core/formats/intelhex.h"
#include "core/formats/intelhexrecord.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

using namespace Morvak;

namespace {

// A small image in text form: a data record at 0x0100, one at 0x0000 after
// it (out of order), an extended linear address record and an end record.
// CRLF line ends, a blank line and surrounding white space are all legal.
const char* const GOOD_FILE = ":0401000001020304F1\r\n"
                              "\r\n"
                              "  :03000000AABBCCCC \t\n"
                              ":020000040000FA\n"
                              ":00000001FF\n";

// Returns the text of a std::runtime_error, which may be empty; the fallback keeps an empty text
// apart from no error at all.
std::string messageOf(std::string_view text)
{
    try {
        parseIntelHexText(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

TEST(IntelHexText, ParsesAGoodFile)
{
    const std::vector<IntelHexRecord> records = parseIntelHexText(GOOD_FILE);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].address, 0x0100);
    EXPECT_EQ(records[0].type, 0);
    EXPECT_EQ(records[0].data, (std::vector<uint8_t> {1, 2, 3, 4}));
    EXPECT_EQ(records[0].checksum, 0xF1);
    EXPECT_EQ(records[2].type, 4);
    EXPECT_EQ(records[3].type, 1);
    EXPECT_TRUE(records[3].data.empty());
    EXPECT_EQ(records[3].checksum, 0xFF);
}

TEST(IntelHexText, LowerCaseDigits)
{
    const auto records = parseIntelHexText(":03000000aabbcccc");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].data, (std::vector<uint8_t> {0xAA, 0xBB, 0xCC}));
}

TEST(IntelHexText, BadLines)
{
    // An empty expected text means that the line was refused for its form, before its checksum was
    // judged. For 0G this matters: parseHexByte alone would read it as 0, and the line would then
    // fail with the checksum message instead.
    const std::pair<const char*, const char*> cases[] = {
        {":00000001FE", "Invalid checksum"},
        {":0401000001020304F2", "Invalid checksum"},
        {";00000001FF", "Hex record doesn't start with a colon"},
        {":0000001FF", ""},        // 10 characters
        {":00000001FF0", ""},      // even length
        {":0000000GFF", ""},       // not a hexadecimal field
        {":02000000AABBCC00", ""}, // more data than the count says
        {":00000001FF\n:0", ""},   // a good line does not save a bad one
    };
    for (auto [line, message] : cases)
        EXPECT_EQ(messageOf(line), message) << line;
}

// std::out_of_range is not a std::runtime_error, so messageOf would not catch it and the test
// checks the type directly.
TEST(IntelHexText, ShortRecordIsOutOfRange)
{
    // The count announces four data bytes; the line holds two and the checksum.
    EXPECT_THROW(parseIntelHexText(":04000000AABB00"), std::out_of_range);
}

TEST(IntelHexText, EmptyTextHasNoRecords)
{
    EXPECT_TRUE(parseIntelHexText("").empty());
    EXPECT_TRUE(parseIntelHexText(" \r\n\t\n").empty());
}

TEST(IntelHexText, ReadsAFile)
{
    const std::string path = ::testing::TempDir() + "intelhex_test.hex";
    {
        // Binary mode keeps the mixed line ends of GOOD_FILE unchanged on every platform, and the
        // inner scope closes the file before it is read.
        std::ofstream file(path, std::ios::binary);
        file << GOOD_FILE;
    }
    EXPECT_EQ(readIntelHexFile(path).size(), 4u);
    std::remove(path.c_str());
    EXPECT_THROW(readIntelHexFile(path), std::ios_base::failure);
}

// Reading stops at the first character that is not a hexadecimal digit. At least one digit must
// come first, and the value, not the number of digits, is limited: 0000A gives 10, while 100 is
// 256 and throws.
TEST(IntelHexText, ParseHexByte)
{
    EXPECT_EQ(parseHexByte("00"), 0);
    EXPECT_EQ(parseHexByte("fF"), 255);
    EXPECT_EQ(parseHexByte("7g"), 7);
    EXPECT_EQ(parseHexByte("0000A"), 10);
    EXPECT_THROW(parseHexByte(""), std::runtime_error);
    EXPECT_THROW(parseHexByte("x1"), std::runtime_error);
    EXPECT_THROW(parseHexByte("100"), std::runtime_error);
}

TEST(IntelHexImage, OutOfOrderRecordsOnlyGrowTheImage)
{
    const std::vector<uint8_t> image = intelHexToImage(parseIntelHexText(GOOD_FILE));
    // The highest end address sets the size, 0x100 + 4 = 0x104. The later record at 0 must not
    // shrink the image, and the gap between the two is zero.
    std::vector<uint8_t> expected(0x104, 0);
    expected[0] = 0xAA;
    expected[1] = 0xBB;
    expected[2] = 0xCC;
    expected[0x100] = 1;
    expected[0x101] = 2;
    expected[0x102] = 3;
    expected[0x103] = 4;
    EXPECT_EQ(image, expected);
}

TEST(IntelHexImage, AddressRecordsMoveTheBase)
{
    std::vector<IntelHexRecord> records;
    // Type 2 holds a big-endian segment that is multiplied by 16: 0x0010 becomes 0x100, so the
    // byte at address 2 lands at 0x102.
    records.emplace_back(0, 2, std::vector<uint8_t> {0x00, 0x10}, 0); // base 0x100
    records.emplace_back(2, 0, std::vector<uint8_t> {7}, 0);
    // Type 4 gives the upper 16 bits and replaces the earlier base. Added to it, the next byte
    // would land at 0x10101 and not at 0x10001.
    records.emplace_back(0, 4, std::vector<uint8_t> {0x00, 0x01}, 0); // base 0x10000
    records.emplace_back(1, 0, std::vector<uint8_t> {9}, 0);
    records.emplace_back(0, 1, std::vector<uint8_t> {}, 0);
    // If the end record did not stop the loop, these 1000 bytes would start at base 0x10000,
    // overwrite the 9 and grow the image to 0x103E8.
    records.emplace_back(0, 0, std::vector<uint8_t>(1000, 5), 0); // after the end record
    const std::vector<uint8_t> image = intelHexToImage(records);
    ASSERT_EQ(image.size(), 0x10002u);
    EXPECT_EQ(image[0x102], 7);
    EXPECT_EQ(image[0x10001], 9);
    EXPECT_EQ(image[0], 0);
}

TEST(IntelHexImage, RejectsBadRecords)
{
    auto messageFor = [](uint8_t type, std::vector<uint8_t> data) {
        std::vector<IntelHexRecord> records;
        records.emplace_back(0, type, std::move(data), 0);
        try {
            intelHexToImage(records);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(messageFor(3, {0, 0, 0, 0}), "Unhandled record type");
    EXPECT_EQ(messageFor(5, {0, 0, 0, 0}), "Unhandled record type");
    // An address record needs two data bytes, so both none and one are refused.
    EXPECT_EQ(messageFor(2, {}), "Address record too short");
    EXPECT_EQ(messageFor(4, {0x12}), "Address record too short");
}

TEST(IntelHexBinary, RoundTripsTheTextRecords)
{
    const std::vector<IntelHexRecord> text = parseIntelHexText(GOOD_FILE);
    const std::vector<uint8_t> binary = intelHexToBinaryRecords(text);
    // The binary form is count, address with the high byte first, type, data and checksum, here 4
    // + 4 + 1 = 9 bytes.
    EXPECT_EQ(std::vector<uint8_t>(binary.begin(), binary.begin() + 9),
              (std::vector<uint8_t> {0x04, 0x01, 0x00, 0x00, 1, 2, 3, 4, 0xF1}));
    const std::vector<IntelHexRecord> back = parseIntelHexBinary(binary);
    ASSERT_EQ(back.size(), text.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].address, text[i].address);
        EXPECT_EQ(back[i].type, text[i].type);
        EXPECT_EQ(back[i].data, text[i].data);
        EXPECT_EQ(back[i].checksum, text[i].checksum);
    }
}

TEST(IntelHexBinary, RecordsAreNotInterpreted)
{
    const std::vector<uint8_t> eof {0x00, 0x00, 0x00, 0x01, 0xFF};
    auto records = parseIntelHexBinary(eof);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 1);
    EXPECT_TRUE(records[0].data.empty());

    // Type 5 with four data bytes: 4 + 0 + 0 + 5 + 0x0C + 0x34 + 0x56 + 0x78 = 0x117, checksum 0xE9.
    const std::vector<uint8_t> start {0x04, 0x00, 0x00, 0x05, 0x0C, 0x34, 0x56, 0x78, 0xE9};
    records = parseIntelHexBinary(start);
    ASSERT_EQ(records.size(), 1u);
    // The parser accepts type 5 although intelHexToImage refuses it.
    EXPECT_EQ(records[0].type, 5);

    EXPECT_TRUE(parseIntelHexBinary({}).empty());
}

TEST(IntelHexBinary, Failures)
{
    // Exact-size heap copies, so that reading one byte too far is caught.
    auto exact = [](std::vector<uint8_t> const& v) {
        auto copy = std::make_unique<uint8_t[]>(v.size());
        std::copy(v.begin(), v.end(), copy.get());
        return copy;
    };
    const std::vector<uint8_t> good {0x02, 0x12, 0x34, 0x00, 0xAA, 0xBB, 0x53, 0x00, 0x00, 0x00, 0x01, 0xFF};
    ASSERT_EQ(parseIntelHexBinary(good).size(), 2u);

    // The records take 7 and 5 bytes. Each cut inside one of them must throw; a cut at 7 falls
    // between them and leaves valid input.
    for (size_t cut = 1; cut < good.size(); ++cut) {
        if (cut == 7)
            continue; // a whole first record
        const auto bytes = exact(good);
        EXPECT_THROW(parseIntelHexBinary(std::span<const uint8_t>(bytes.get(), cut)), std::out_of_range)
            << cut;
    }

    std::vector<uint8_t> bad = good;
    bad[6] ^= 1;
    EXPECT_THROW(
        {
            try {
                parseIntelHexBinary(bad);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid checksum");
                // Throwing again lets the outer macro check the type after the text has been
                // compared here.
                throw;
            }
        },
        std::runtime_error);
}

TEST(IntelHexBinary, WritingRefusesOverlongRecords)
{
    std::vector<IntelHexRecord> records;
    records.emplace_back(0, 0, std::vector<uint8_t>(256, 0), 0);
    // The count field is one byte, so 255 data bytes is the most a record can state; 256 would be
    // written as 0.
    EXPECT_THROW(intelHexToBinaryRecords(records), std::length_error);
}
