/*
 * Checks, decodes and builds the two EEPROM layouts. For an FX2 block, reading goes header first,
 * then the whole block, then checksum, RSA decoding and parsing; building is one step that both
 * the writer and the comparison use, so they agree on every byte. For an FX3 image, the signature
 * is decrypted and compared with a fresh SHA-256 of the data range before that range is parsed. No
 * state is kept between calls: the caller supplies EEPROM access as callbacks, and a step that
 * fails ends the call with an empty result or false.
 */
#include "usb/eepromblock.h"

#include "core/formats/byteorder.h"
#include "core/formats/decompress.h"
#include "morvak_core.h"
#include "usb/crypto/rsa.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

namespace Morvak {

namespace {

constexpr int kSha256Length = 32;

// A zero-filled buffer; empty when it cannot be had, so that the caller fails instead of
// going on without it.
std::vector<uint8_t> zeroBuffer(uint64_t size)
{
    try {
        return std::vector<uint8_t>(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return {};
    }
}

} // namespace

uint32_t eepromBlockChecksum(EepromBlockChecksum kind, const uint8_t* data, uint32_t length)
{
    if (kind == EepromBlockChecksum::Mpeg2)
        return crc32Mpeg2(data, length);
    // Called with a null buffer, zlib's crc32 returns its required start value.
    const uLong start = crc32(0, Z_NULL, 0);
    return static_cast<uint32_t>(crc32(start, data, length));
}

std::shared_ptr<EepromIFF> decodeEepromBlock(const uint8_t* cipherText, uint64_t length)
{
    if (cipherText == nullptr || length == 0 || length > INT_MAX)
        return nullptr;
    RSA key(kEepromKeyModulusHex, kEepromKeyExponentHex);
    // The cipher text's length is room enough, as padding makes the plain text shorter: 64 cipher
    // bytes are two 32-byte blocks and give at most 42 plain bytes.
    std::vector<uint8_t> plain = zeroBuffer(length);
    if (plain.empty())
        return nullptr;
    // Goes in as the buffer's capacity and comes back as the bytes decoded; being an int, it is
    // why lengths above INT_MAX are refused.
    int plainLength = static_cast<int>(length);
    if (!key.decrypt(cipherText, static_cast<uint32_t>(length), plain.data(), &plainLength))
        return nullptr;
    return std::make_shared<EepromIFF>(plain.data(), static_cast<uint32_t>(plainLength));
}

std::shared_ptr<EepromIFF> readEepromBlock(const EepromReader& read, uint16_t address, uint16_t sizeLimit,
                                           EepromBlockChecksum checksum)
{
    if (!read)
        return nullptr;
    uint8_t header[kEepromBlockHeaderSize] = {};
    if (!read(address, header, sizeof header))
        return nullptr;
    const uint32_t size = readLE32(header + 4);
    // A size below the header's own is a corrupted EEPROM: nothing to check or decode.
    if (size > sizeLimit || size < kEepromBlockHeaderSize)
        return nullptr;
    std::vector<uint8_t> block = zeroBuffer(size);
    // Starts at the header again, so that the stored checksum and the bytes it covers lie in one
    // buffer.
    if (block.empty() || !read(address, block.data(), size))
        return nullptr;
    // The checksum leaves out its own four bytes: for size 72 it covers bytes 4 to 71. The lower
    // bound on size keeps both subtractions from wrapping; size 8 leaves no cipher text, which the
    // decoder refuses.
    if (eepromBlockChecksum(checksum, block.data() + 4, size - 4) != readLE32(block.data()))
        return nullptr;
    return decodeEepromBlock(block.data() + kEepromBlockHeaderSize, size - kEepromBlockHeaderSize);
}

bool readRawEepromBlock(const EepromReader& read, void* destination, uint32_t* length)
{
    if (!read || destination == nullptr || length == nullptr)
        return false;
    uint8_t header[kEepromBlockHeaderSize] = {};
    if (!read(kEepromBlockAddress, header, sizeof header))
        return false;
    const uint32_t size = readLE32(header + 4);
    if (size < kEepromBlockHeaderSize)
        return false;
    // The caller's capacity is only ever lowered: with a stored size of 72, a request for 100
    // becomes 64 and one for 40 stays. It is cut before the read, so it may have changed even when
    // the read fails.
    if (*length > size - kEepromBlockHeaderSize)
        *length = size - kEepromBlockHeaderSize;
    return read(kEepromBlockAddress + kEepromBlockHeaderSize, static_cast<uint8_t*>(destination), *length);
}

std::optional<std::vector<uint8_t>> buildEepromBlock(const void* data, uint32_t length)
{
    // Added in 64 bits, as a length near the 32-bit limit would wrap to a small size and pass the
    // check below.
    const uint64_t n = uint64_t {length} + kEepromBlockHeaderSize;
    if (n > kEepromBlockMaxSize || (data == nullptr && length > 0))
        return std::nullopt;
    std::vector<uint8_t> block = zeroBuffer(n);
    if (block.empty())
        return std::nullopt;
    writeLE32(block.data() + 4, static_cast<uint32_t>(n));
    if (length > 0)
        std::memcpy(block.data() + kEepromBlockHeaderSize, data, length);
    // Must come last, since the checksum covers the size field and the data.
    writeLE32(block.data(), crc32Mpeg2(block.data() + 4, static_cast<uint32_t>(n - 4)));
    return block;
}

bool matchesEepromBlock(const EepromReader& read, const void* data, uint32_t length)
{
    if (!read)
        return false;
    const auto block = buildEepromBlock(data, length);
    if (!block)
        return false;
    uint8_t stored[kEepromBlockHeaderSize] = {};
    if (!read(kEepromBlockAddress, stored, sizeof stored))
        return false;
    // The checksum stands in for the data, whose stored bytes are not read.
    return std::memcmp(stored, block->data(), sizeof stored) == 0;
}

bool writeEepromBlock(const EepromWriter& write, const void* data, uint32_t length)
{
    if (!write)
        return false;
    const auto block = buildEepromBlock(data, length);
    if (!block)
        return false;
    return write(kEepromBlockAddress, block->data(), static_cast<uint32_t>(block->size()));
}

std::shared_ptr<EepromIFF> verifyEepromImageSignature(const EepromImageRecord& record)
{
    if (record.header == nullptr || record.image == nullptr)
        return nullptr;
    RSA key(kEepromKeyModulusHex, kEepromKeyExponentHex);
    // The plain text must be the 32 digest bytes exactly; the decoding refuses anything
    // longer than the buffer.
    uint8_t plain[kSha256Length] = {};
    int plainLength = sizeof plain;
    if (!key.decrypt(record.header + kEepromImageSignatureOffset, kEepromImageSignatureSize, plain,
                     &plainLength)
        || plainLength != kSha256Length)
        return nullptr;
    const uint32_t offset = readLE16(record.header + 8);
    const uint32_t length = readLE16(record.header + 10);
    // Both fields are 16-bit, so the sum cannot wrap: offset 65280 with length 256 just fits, 257
    // is refused.
    if (offset + length > kEepromImageSize)
        return nullptr;
    uint8_t digest[kSha256Length] = {};
    if (morvak_core_hash_sha256(record.image + offset, length, digest) != 0)
        return nullptr;
    if (std::memcmp(digest, plain, kSha256Length) != 0)
        return nullptr;
    return std::make_shared<EepromIFF>(record.image + offset, length);
}

std::shared_ptr<EepromIFF> verifyEepromImage(const uint8_t* image, int size)
{
    if (image == nullptr || size != static_cast<int>(kEepromImageSize))
        return nullptr;
    std::vector<uint8_t> copy = zeroBuffer(kEepromImageSize);
    if (copy.empty())
        return nullptr;
    std::memcpy(copy.data(), image, kEepromImageSize);
    // Header and data range both point into the copy, so a later change to the caller's buffer
    // cannot come between check and parse.
    return verifyEepromImageSignature({copy.data() + kEepromImageHeaderOffset, copy.data()});
}

uint16_t eepromImageDataOffset(uint32_t length)
{
    if (length > kEepromImageSize)
        return 0;
    // For length 1000, 64536 is rounded down to 64512, leaving 24 bytes after the data. Length 0
    // gives 65536, which the cast turns into 0.
    return static_cast<uint16_t>((kEepromImageSize - length) & ~uint32_t {127});
}

std::optional<std::array<uint8_t, kEepromImageHeaderSize>> buildEepromImageHeader(uint32_t length,
                                                                                  const uint8_t* signature)
{
    // At the limit of 65280 the data starts at 256, past the header's end at 204; one byte more
    // would round down to 128, onto the header itself.
    if (length > kEepromImageMaxDataLength || signature == nullptr)
        return std::nullopt;
    std::array<uint8_t, kEepromImageHeaderSize> header {};
    writeLE16(header.data(), kEepromImageHeaderSize);
    writeLE16(header.data() + 2, 0);
    writeLE32(header.data() + 4, kEepromImageSize);
    writeLE16(header.data() + 8, eepromImageDataOffset(length));
    writeLE16(header.data() + 10, static_cast<uint16_t>(length));
    std::memcpy(header.data() + kEepromImageSignatureOffset, signature, kEepromImageSignatureSize);
    return header;
}

} // namespace Morvak
