/*
 * Checks decompress and crc32Mpeg2 against data built in the test itself. A predictable image is
 * packed with zlib and handed to decompress with varying capacities, input lengths, damage and
 * method values. The tests look at the returned length and, where it matters, at the destination
 * bytes. The checksum test compares results with fixed constants instead.
 */
#include "core/formats/decompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

using namespace Morvak;

namespace {

// The shifted index changes the pattern from one 32-byte block to the next. For i = 33, 33 * 31 is
// 0x3FF, 33 >> 5 is 1, the xor gives 0x3FE and the cast keeps 0xFE.
std::vector<uint8_t> sampleImage(size_t size)
{
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>((i * 31) ^ (i >> 5));
    return image;
}

std::vector<uint8_t> zlibCompress(std::vector<uint8_t> const& plain)
{
    // compress reads length as the capacity of packed and overwrites it with the size used, so the
    // buffer starts at the worst case and is cut down afterwards.
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    std::vector<uint8_t> packed(length);
    // EXPECT is needed here because the ASSERT macros return without a value and cannot be used in
    // a function that returns a vector.
    EXPECT_EQ(compress(packed.data(), &length, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
    packed.resize(length);
    return packed;
}

} // namespace

TEST(Decompress, InflatesIntoAnExactBuffer)
{
    const std::vector<uint8_t> plain = sampleImage(5000);
    const std::vector<uint8_t> packed = zlibCompress(plain);
    std::vector<uint8_t> out(plain.size());
    EXPECT_EQ(decompress(packed.data(), static_cast<uint32_t>(packed.size()), out.data(),
                         static_cast<uint32_t>(out.size()), 0),
              plain.size());
    EXPECT_EQ(out, plain);
}

TEST(Decompress, ReportsTheLengthProducedNotTheCapacity)
{
    // A stream shorter than the caller's image fills only part of it; the
    // result tells the caller so it can refuse the image.
    const std::vector<uint8_t> plain = sampleImage(1000);
    const std::vector<uint8_t> packed = zlibCompress(plain);
    std::vector<uint8_t> out(4096, 0);
    EXPECT_EQ(decompress(packed.data(), static_cast<uint32_t>(packed.size()), out.data(),
                         static_cast<uint32_t>(out.size()), 0),
              1000u);
    // Compares the first 1000 bytes only; the remaining 3096 bytes of out are not checked.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
}

TEST(Decompress, FailuresGiveZero)
{
    const std::vector<uint8_t> plain = sampleImage(3000);
    const std::vector<uint8_t> packed = zlibCompress(plain);
    const auto packedSize = static_cast<uint32_t>(packed.size());

    // One byte short of the image, so a stream that is valid in itself still has to fail on
    // capacity.
    std::vector<uint8_t> small(plain.size() - 1);
    EXPECT_EQ(decompress(packed.data(), packedSize, small.data(), static_cast<uint32_t>(small.size()), 0),
              0u);

    std::vector<uint8_t> out(plain.size());
    EXPECT_EQ(decompress(packed.data(), packedSize / 2, out.data(), static_cast<uint32_t>(out.size()), 0),
              0u);
    // A zlib stream ends with a four-byte Adler-32 checksum, so dropping one byte cuts the trailer
    // and not the image data.
    EXPECT_EQ(decompress(packed.data(), packedSize - 1, out.data(), static_cast<uint32_t>(out.size()), 0),
              0u);

    // The fixed seed gives the same noise on each run.
    std::mt19937 random(4);
    std::vector<uint8_t> noise(512);
    for (auto& b : noise)
        b = static_cast<uint8_t>(random());
    EXPECT_EQ(decompress(noise.data(), static_cast<uint32_t>(noise.size()), out.data(),
                         static_cast<uint32_t>(out.size()), 0),
              0u);

    std::vector<uint8_t> corrupt = packed;
    // Flips four bits of the middle byte and keeps the length, so the content alone is at fault.
    corrupt[corrupt.size() / 2] ^= 0x55;
    EXPECT_EQ(decompress(corrupt.data(), packedSize, out.data(), static_cast<uint32_t>(out.size()), 0), 0u);
}

TEST(Decompress, UnknownMethodLeavesTheDestinationAlone)
{
    const std::vector<uint8_t> packed = zlibCompress(sampleImage(100));
    // The stream is valid and the buffer fits, which leaves the last argument, 1 instead of 0, as
    // the cause of the failure. The 0xAB fill makes any write to the buffer visible.
    std::vector<uint8_t> out(100, 0xAB);
    EXPECT_EQ(decompress(packed.data(), static_cast<uint32_t>(packed.size()), out.data(), 100, 1), 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(100, 0xAB));
}

TEST(Crc32Mpeg2, KnownValues)
{
    const std::string digits = "123456789";
    EXPECT_EQ(crc32Mpeg2(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0x0376E6E7u);
    // Empty input returns the start value unchanged, which also shows that no final inversion is
    // applied; the null pointer must not be read.
    EXPECT_EQ(crc32Mpeg2(nullptr, 0), 0xFFFFFFFFu);
    const uint8_t zero = 0;
    EXPECT_EQ(crc32Mpeg2(&zero, 1), 0x4E08BFB4u);
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(crc32Mpeg2(all.data(), 256), 0x494A116Au);
}
