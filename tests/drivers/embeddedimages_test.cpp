/*
 * Checks the images carried in the library against their imageRows entries, from the container
 * header down to the inflated content, and then checks the tool that produces them. The content
 * tests pick rows by kind and pass each through inflate, whose result goes to readImageTag,
 * directly or after the boot image or hex record framing has been checked. The last two tests run
 * the tool through the shell in temporary folders named after the process id, so parallel runs do
 * not share files.
 */
#include "core/formats/decompress.h"
#include "core/formats/intelhexrecord.h"
#include "drivers/images/embeddedimages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace Morvak {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le32(const uint8_t* p)
{
    // Each byte is widened before its shift: a plain uint8_t promotes to signed int, where a top
    // byte of 0x80 or more shifted by 24 would reach the sign bit. Bytes 78 56 34 12 give
    // 0x12345678.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

Bytes inflate(const ImageRow& row)
{
    const auto container = embeddedImageContainer(row.id);
    // One byte of spare room: a stream producing more than the row states would show.
    Bytes out(row.inflatedSize + 1u);
    const uint32_t produced = decompress(container.data() + imageContainerHeaderSize, row.compressedSize,
                                         out.data(), static_cast<uint32_t>(out.size()), 0);
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void.
    // After a mismatch the caller still gets the bytes that were produced.
    EXPECT_EQ(produced, row.inflatedSize) << row.name;
    out.resize(produced);
    return out;
}

TEST(EmbeddedImages, EveryRowHasItsSizesTheContainerAndALevel9Stream)
{
    for (const ImageRow& row : imageRows) {
        SCOPED_TRACE(row.name);
        const auto c = embeddedImageContainer(row.id);
        // A wrong size ends the whole test, remaining rows included, because the fixed offsets
        // read below rely on it.
        ASSERT_EQ(c.size(), imageContainerHeaderSize + row.compressedSize);
        EXPECT_EQ(le32(c.data()), row.compressedSize);
        EXPECT_EQ(le32(c.data() + 12), row.inflatedSize);
        for (std::size_t i : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u})
            EXPECT_EQ(c[i], 0) << "pointer field byte " << i;
        for (std::size_t i = 16; i < 32; ++i)
            EXPECT_EQ(c[i], 0) << "reserved byte " << i;
        // A zlib stream header: 0x78 is deflate with a 32 KiB window, and 0xDA flags the strongest
        // compression while making the pair, 30938, a multiple of 31.
        EXPECT_EQ(c[32], 0x78);
        EXPECT_EQ(c[33], 0xDA);
        EXPECT_EQ(inflate(row).size(), row.inflatedSize);
    }
}

TEST(EmbeddedImages, FlatImagesOpenWithTheirTag)
{
    for (const ImageRow& row : imageRows) {
        if (row.kind != ImageKind::Fx2Firmware && row.kind != ImageKind::Fpga)
            continue;
        SCOPED_TRACE(row.name);
        const Bytes content = inflate(row);
        const auto tag = readImageTag(content);
        ASSERT_TRUE(tag.has_value());
        EXPECT_EQ(tag->name, row.name);
        EXPECT_EQ(tag->version, row.version);
    }
}

TEST(EmbeddedImages, Fx3FirmwareIsABootImageWithOneTaggedSectionAndItsChecksum)
{
    for (const ImageRow& row : imageRows) {
        if (row.kind != ImageKind::Fx3Firmware)
            continue;
        SCOPED_TRACE(row.name);
        const Bytes b = inflate(row);
        // The least a boot image can hold: 12 bytes of signature, word count and load address,
        // then 12 bytes of closing words, with no data between.
        ASSERT_GE(b.size(), 24u);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes {'C', 'Y', 0x1C, 0xB0}));
        const uint32_t words = le32(&b[4]);
        // Equality leaves no room for a second section and keeps the reads below in bounds. With
        // 256 words the file must be 24 + 1024 = 1048 bytes.
        ASSERT_EQ(24u + 4u * words, b.size());
        EXPECT_EQ(le32(&b[8]), fx3ImageLoadAddress);
        const auto tag = readImageTag(std::span(b).subspan(12));
        ASSERT_TRUE(tag.has_value());
        EXPECT_EQ(tag->name, row.name);
        EXPECT_EQ(tag->version, row.version);
        // The checksum covers the data words only, not the count or address, and wraps modulo
        // 2^32.
        uint32_t sum = 0;
        for (uint32_t i = 0; i < words; ++i)
            sum += le32(&b[12 + 4 * i]);
        // First byte after the data. With 256 words it is 1036, so the zero count that closes the
        // section list is there, the entry address at 1040 and the checksum at 1044.
        const std::size_t end = 12 + 4 * std::size_t {words};
        EXPECT_EQ(le32(&b[end]), 0u);
        EXPECT_EQ(le32(&b[end + 4]), fx3ImageLoadAddress);
        EXPECT_EQ(le32(&b[end + 8]), sum);
    }
}

TEST(EmbeddedImages, QorbitImagesAreBinaryHexRecordsWithTheTagInTheirFirstData)
{
    for (const ImageRow& row : imageRows) {
        if (row.kind != ImageKind::QorbitHex)
            continue;
        SCOPED_TRACE(row.name);
        const Bytes b = inflate(row);
        const auto records = parseIntelHexBinary(b); // checks every checksum
        // An extended linear address record (type 4), at least one data record and the end of file
        // record (type 1).
        ASSERT_GE(records.size(), 3u);
        EXPECT_EQ(records.front().type, 4);
        EXPECT_EQ(records.back().type, 1);
        Bytes data;
        for (std::size_t i = 1; i + 1 < records.size(); ++i) {
            EXPECT_EQ(records[i].type, 0);
            // Each record must start where the gathered data ends, so gaps and overlaps fail:
            // after a first record of 16 bytes the next address must be 16.
            EXPECT_EQ(records[i].address, data.size());
            EXPECT_GE(records[i].data.size(), 1u);
            EXPECT_LE(records[i].data.size(), 16u);
            data.insert(data.end(), records[i].data.begin(), records[i].data.end());
        }
        // The tag is read from the joined data because it can be longer than one record's 16
        // bytes.
        const auto tag = readImageTag(data);
        ASSERT_TRUE(tag.has_value());
        EXPECT_EQ(tag->name, row.name);
        EXPECT_EQ(tag->version, row.version);
    }
}

TEST(EmbeddedImages, ATagIsReadOnlyWhenWhole)
{
    auto read = [](std::string_view text) {
        return readImageTag(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    EXPECT_TRUE(read("MVKIMG qj6_fpga 0.0.0.0\nrest").has_value());
    EXPECT_FALSE(read("MVKIMG qj6_fpga 0.0.0.0").has_value()); // no end of line
    EXPECT_FALSE(read("MVKIMG qj6_fpga\n").has_value());
    EXPECT_FALSE(read("MVKIMG  0.0.0.0\n").has_value());
    EXPECT_FALSE(read("MVKIM qj6_fpga 0.0.0.0\n").has_value());
    EXPECT_FALSE(read("").has_value());
}

// A file that cannot be opened gives an empty result, not an error, so callers check the size
// before they trust a comparison.
Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The tool writes the same containers on every run, and they are the ones the library carries.
TEST(EmbeddedImages, TheToolWritesTheSameOutputTwice)
{
    const std::filesystem::path base
        = std::filesystem::temp_directory_path() / ("morvak_mkimages_" + std::to_string(::getpid()));
    const std::filesystem::path first = base / "first";
    const std::filesystem::path second = base / "second";
    for (const std::filesystem::path& dir : {first, second}) {
        const std::string command = std::string("\"") + MORVAK_MKIMAGES + "\" --out \"" + dir.string() + "\"";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The assembly differs only in the folder it includes from.
    auto assembly = [](const std::filesystem::path& dir) {
        const Bytes bytes = readFile(dir / "embeddedimages.S");
        std::string text(bytes.begin(), bytes.end());
        // Searching from the start again still terminates, since the replacement does not contain
        // the folder's path.
        for (std::size_t at; (at = text.find(dir.string())) != std::string::npos;)
            text.replace(at, dir.string().size(), "DIR");
        return text;
    };
    // Two missing files would compare equal below; this rules that out.
    EXPECT_FALSE(assembly(first).empty());
    EXPECT_EQ(assembly(first), assembly(second));
    for (const ImageRow& row : imageRows) {
        SCOPED_TRACE(row.name);
        const Bytes a = readFile(first / (std::string(row.name) + ".img"));
        const Bytes b = readFile(second / (std::string(row.name) + ".img"));
        EXPECT_EQ(a.size(), imageContainerHeaderSize + row.compressedSize);
        EXPECT_TRUE(a == b);
        const auto embedded = embeddedImageContainer(row.id);
        EXPECT_TRUE(a == Bytes(embedded.begin(), embedded.end()));
    }
    std::filesystem::remove_all(base);
}

TEST(EmbeddedImages, ARealImageIsCarriedAsItIsAndOneOfTheWrongSizeFailsNamingItsRow)
{
    const std::filesystem::path dir
        = std::filesystem::temp_directory_path() / ("morvak_mkimages_real_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The shell truncates log.txt on every call, so it holds the messages of the latest run only.
    auto run = [&dir](const char* row) {
        const std::string command = std::string("\"") + MORVAK_MKIMAGES + "\" --out \""
            + (dir / "out").string() + "\" --real \"" + dir.string() + "\" --only " + row + " 2> \""
            + (dir / "log.txt").string() + "\"";
        return std::system(command.c_str());
    };
    // Exactly the size the row states, with content that has no tag, so the comparison at the end
    // shows the bytes passed through unchanged.
    const std::string real(imageRow(EmbeddedImage::QorbitChannel).inflatedSize, 'r');
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool starts.
    std::ofstream(dir / "qorbit_channel.bin", std::ios::binary) << real;
    ASSERT_EQ(run("qorbit_channel"), 0);
    const Bytes c = readFile(dir / "out" / "qorbit_channel.img");
    ASSERT_GT(c.size(), imageContainerHeaderSize);
    EXPECT_EQ(le32(c.data()), c.size() - imageContainerHeaderSize);
    EXPECT_EQ(le32(c.data() + 12), real.size());
    std::string inflated(real.size(), '\0');
    EXPECT_EQ(decompress(c.data() + imageContainerHeaderSize, le32(c.data()), inflated.data(),
                         static_cast<uint32_t>(inflated.size()), 0),
              real.size());
    EXPECT_EQ(inflated, real);

    std::ofstream(dir / "qp2_fpga.bin", std::ios::binary) << std::string(100, 'x');
    EXPECT_NE(run("qp2_fpga"), 0);
    const Bytes log = readFile(dir / "log.txt");
    // A non-zero status could also mean that the tool never started; the row's name in the log
    // ties the failure to this image.
    EXPECT_NE(std::string(log.begin(), log.end()).find("row qp2_fpga"), std::string::npos);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace Morvak
