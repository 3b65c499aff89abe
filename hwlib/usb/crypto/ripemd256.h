// RIPEMD-256 as published: two parallel lines of four rounds over 64-byte blocks,
// little-endian words, a 32-byte digest. Used to turn a key text into a Blowfish key.
#pragma once

#include <cstdint>

namespace Morvak {

constexpr int kRipemd256DigestLength = 32;

// digest := RIPEMD-256 of `length` bytes (data may be null when length is 0) into
// the caller's 32-byte buffer; *digestLength := 32. False when digest or
// digestLength is null. The state lives in the call, so concurrent calls are safe.
bool ripemd256Digest(const uint8_t* data, uint32_t length, uint8_t* digest, int* digestLength);

} // namespace Morvak
