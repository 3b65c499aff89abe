// Blowfish as published (16 rounds, the pi-digit initial tables, the usual key
// schedule), the calibration decipher's own chained mode, standard CBC, and
// blowfishDecrypt, the decipher of the enciphered calibration blocks.
//
// blowfishDecrypt gives confidentiality at most, no integrity: its output is
// untrusted input to whatever parses it. Each call builds its own context, so
// several may run at once on different threads.
#pragma once

#include <cstdint>

namespace Morvak {

struct BlowfishContext {
    uint32_t s[4][256];
    uint32_t p[18];
    uint32_t chainLeft;
    uint32_t chainRight;
};

// The published initial P-array and S-boxes (the hexadecimal digits of pi).
extern const uint32_t kBlowfishInitialP[18];
extern const uint32_t kBlowfishInitialS[4][256];

// Resets the context to the initial values (chaining value 0) and mixes in the key,
// taken cyclically. False, with the context reset but unkeyed, for a null key or
// a length outside 1 .. 72.
bool blowfishSetKey(BlowfishContext* context, const uint8_t* key, int keyLength);

void blowfishEncryptBlock(const BlowfishContext* context, uint32_t left, uint32_t right, uint32_t out[2]);
void blowfishDecryptBlock(const BlowfishContext* context, uint32_t left, uint32_t right, uint32_t out[2]);
void blowfishCryptBlock(const BlowfishContext* context, bool encrypting, uint32_t left, uint32_t right,
                        uint32_t out[2]);

// The chained mode, over the whole 8-byte blocks of `length` bytes, each block read
// and written as two little-endian words and V the context's chaining value:
//   decrypt: P = D(C) XOR V, then V := V XOR C;   encrypt: C = E(P XOR V), then V := V XOR C.
// V accumulates every cipher-text block (unlike CBC). A partial last block is copied
// unchanged; nothing outside the two buffers is read or written. destination may
// equal source.
void blowfishDecryptChained(BlowfishContext* context, uint8_t* destination, const uint8_t* source,
                            uint32_t length);
void blowfishEncryptChained(BlowfishContext* context, uint8_t* destination, const uint8_t* source,
                            uint32_t length);

// Standard CBC over whole 8-byte blocks read as two big-endian words, V := the last
// cipher-text block; a partial last block is copied unchanged.
void blowfishEncryptCbc(BlowfishContext* context, uint8_t* destination, const uint8_t* source,
                        uint32_t length);
void blowfishDecryptCbc(BlowfishContext* context, uint8_t* destination, const uint8_t* source,
                        uint32_t length);

constexpr int kBlowfishMaxLength = 32767;

// Deciphers `length` bytes under the key RIPEMD-256(keyText) with the chained mode,
// reading and writing each block as two big-endian words, starting from
// V = E(0xFFFFFFFF, 0xFFFFFFFF). Whole blocks are deciphered; a partial last block is
// copied unchanged. False for a null key text, null buffers (with length > 0), or a
// length outside 0 .. 32767. *outLength (when given) := length on success.
bool blowfishDecrypt(const char* keyText, const uint8_t* source, int length, uint8_t* destination,
                     uint32_t* outLength);

} // namespace Morvak
