// EEPROM data blocks of the FX2 instruments and the signed EEPROM images of the FX3
// instruments: checking and decoding their bytes, and building what the writers store.
//
// The instruments' public key below is a format check, not an authenticity check: the
// key is not a sound RSA key (its modulus factors completely), so anyone can make
// data it accepts. It is the only key; there is deliberately no way to substitute one.
//
//   FX2 block (at EEPROM address 9): checksum (LE32, over bytes 4 .. size - 1) | size
//   (LE32, header included) | RSA cipher text whose plain text is the chunk tree.
//   FX3 image (65,536 bytes): boot area 0 .. 127 | header at 128 {uint16 header size
//   (76; 0xFFFF erased), uint16 0, uint32 image size, uint16 data offset, uint16 data
//   length, 64-byte signature: two RSA blocks whose plain text is the SHA-256 of the
//   data range} | the chunk tree in plain text at the data range | 0xFF elsewhere.
//
// Failed checks give an empty result, never an exception. Only the chunk-tree parser
// throws (std::runtime_error "Invalid size." and the like) for a plain text that is no
// valid tree; that exception leaves these functions with every buffer released.
#pragma once

#include "core/formats/iffchunk.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Morvak {

class AbstractFX;
class FX2;

// The instruments' literal public key (hexadecimal text): k = 32 bytes, 21 plain bytes a block.
inline constexpr char kEepromKeyModulusHex[]
    = "00d3a91c5e7b2f8046c1e9a73b5d0f28c6e4a19b7d3f05e82c9a6b1d4f7e03c58a";
inline constexpr char kEepromKeyExponentHex[] = "10001";

constexpr uint16_t kEepromBlockAddress = 9;
constexpr uint16_t kEepromBlockSizeLimit = 4096;
// The largest block that ends inside a 4,096-byte EEPROM when stored at address 9.
constexpr uint32_t kEepromBlockMaxSize = 4087;
constexpr uint32_t kEepromBlockHeaderSize = 8;

constexpr uint32_t kEepromImageSize = 65536;
constexpr uint32_t kEepromImageHeaderOffset = 128;
constexpr uint16_t kEepromImageHeaderSize = 76;
constexpr uint32_t kEepromImageSignatureOffset = 12; // in the header
constexpr uint32_t kEepromImageSignatureSize = 64;
constexpr uint16_t kEepromImageErasedHeaderSize = 0xFFFF;
// A longer data range would start inside the boot area or the header.
constexpr uint32_t kEepromImageMaxDataLength = 65280;

// The checksum of an FX2 block: CRC-32/MPEG-2 when read over an FX2 channel (and
// always when written), zlib's CRC-32 over any other channel.
enum class EepromBlockChecksum { Mpeg2, Zlib };
uint32_t eepromBlockChecksum(EepromBlockChecksum kind, const uint8_t* data, uint32_t length);

// RSA decoding under the public key, then parsing. Empty for a null or empty cipher
// text, a decoding failure or an allocation failure.
std::shared_ptr<EepromIFF> decodeEepromBlock(const uint8_t* cipherText, uint64_t length);

// EEPROM access as the readers and writers need it (the controller channels supply it).
using EepromReader = std::function<bool(uint16_t address, uint8_t* data, uint32_t length)>;
using EepromWriter = std::function<bool(uint16_t address, const uint8_t* data, uint32_t length)>;

// Reads the 8-byte header at `address`, refuses a size above sizeLimit or below 8
// before reading more, reads the whole block, compares the checksum and decodes.
std::shared_ptr<EepromIFF> readEepromBlock(const EepromReader& read, uint16_t address, uint16_t sizeLimit,
                                           EepromBlockChecksum checksum);
// Copies up to *length bytes of the stored cipher text (unchecked) from the block at
// address 9; *length is cut to the stored cipher-text length. False when a read fails
// or the stored size is below 8.
bool readRawEepromBlock(const EepromReader& read, void* destination, uint32_t* length);
// {CRC-32/MPEG-2 over the size field and the data, length + 8, data}; none when the
// block would be longer than kEepromBlockMaxSize.
std::optional<std::vector<uint8_t>> buildEepromBlock(const void* data, uint32_t length);
// Whether the stored 8-byte header equals the one buildEepromBlock makes for data.
bool matchesEepromBlock(const EepromReader& read, const void* data, uint32_t length);
// Stores data (cipher text made elsewhere) as the block at address 9.
bool writeEepromBlock(const EepromWriter& write, const void* data, uint32_t length);

// The same over a controller channel, which each call keeps alive while it runs. The
// checksum is CRC-32/MPEG-2 when the channel is an FX2, zlib's CRC-32 otherwise. A null
// channel gives an empty result or false.
//   readEepromIFF: the block at address 9, size limit 4,096.
std::shared_ptr<EepromIFF> readEepromIFF(std::shared_ptr<AbstractFX> channel);
std::shared_ptr<EepromIFF> readEepromIFFAt(std::shared_ptr<AbstractFX> channel, uint16_t address,
                                           uint16_t sizeLimit);
bool readRawEepromBlock(std::shared_ptr<FX2> channel, void* destination, uint32_t* length);
bool matchesEepromBlock(std::shared_ptr<FX2> channel, const void* data, uint32_t length);
bool writeEepromBlock(std::shared_ptr<FX2> channel, const void* data, uint32_t length);

// An FX3 image as the signature check sees it: the header pointer aims at byte 128 of
// the 65,536 image bytes.
struct EepromImageRecord {
    const uint8_t* header;
    const uint8_t* image;
};

// Decrypts the signature (exactly 32 plain bytes, else empty), refuses a data range
// outside the image, and compares the plain text with the SHA-256 of the data range.
std::shared_ptr<EepromIFF> verifyEepromImageSignature(const EepromImageRecord& record);
// The same on a copy of a caller's image; empty unless size is 65,536.
std::shared_ptr<EepromIFF> verifyEepromImage(const uint8_t* image, int size);

// (65536 - length) rounded down to a multiple of 128, as a 16-bit value (0 for 0).
uint16_t eepromImageDataOffset(uint32_t length);
// The 76-byte header for a data range of `length` bytes with the given signature;
// none for a length above kEepromImageMaxDataLength.
std::optional<std::array<uint8_t, kEepromImageHeaderSize>> buildEepromImageHeader(uint32_t length,
                                                                                  const uint8_t* signature);

} // namespace Morvak
