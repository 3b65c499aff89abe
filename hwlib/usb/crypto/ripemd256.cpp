/*
 * Computes a RIPEMD-256 digest in a single call. The public function keeps the whole state on its
 * stack: init loads the start values, update gathers input into 64-byte blocks and passes each
 * full one to the transform, and final pads, appends the length and writes the digest. Final does
 * its padding through update, so it changes the state and can run only once after each init. The
 * helpers do not check their pointers; the public function does that for them.
 */
#include "usb/crypto/ripemd256.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <string.h> // explicit_bzero

namespace Morvak {

namespace {

struct Ripemd256State {
    uint32_t h[8];
    uint8_t buffer[64];
    // Stays between 0 and 63 between calls, because update compresses a full buffer at once and
    // resets this.
    uint64_t bufferUsed;
    uint64_t length; // bytes
};

// Message word order, rotation amounts and functions of the four rounds of each line.
constexpr uint8_t kWordLeft[64] = {
    0,  1,  2,  3,  4, 5, 6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 7,  4, 13, 1, 10, 6,
    15, 3,  12, 0,  9, 5, 2,  14, 11, 8, 3,  10, 14, 4,  9,  15, 8,  1, 2,  7, 0,  6,
    13, 11, 5,  12, 1, 9, 11, 10, 0,  8, 12, 4,  13, 3,  7,  15, 14, 5, 6,  2,
};
// As in the left table, each group of 16 entries holds every index from 0 to 15 once, so a round
// uses each message word exactly once.
constexpr uint8_t kWordRight[64] = {
    5,  14, 7,  0,  9, 2,  11, 4, 13, 6,  15, 8, 1, 10, 3, 12, 6, 11, 3,  7,  0,  13,
    5,  10, 14, 15, 8, 12, 4,  9, 1,  2,  15, 5, 1, 3,  7, 14, 6, 9,  11, 8,  12, 2,
    10, 0,  4,  13, 8, 6,  4,  1, 3,  11, 15, 0, 5, 12, 2, 13, 9, 7,  10, 14,
};
constexpr uint8_t kShiftLeft[64] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6, 7,  9,  8, 7,  6,  8,  13, 11, 9,
    7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6, 7,  14, 9, 13, 15, 14, 8,  13, 6,
    5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9, 14, 5,  6, 8,  6,  5,  12,
};
constexpr uint8_t kShiftRight[64] = {
    8,  9,  9, 11, 13, 15, 15, 5,  7,  7,  8, 11, 14, 14, 12, 6, 9,  13, 15, 7,  12, 8,
    9,  11, 7, 7,  12, 7,  6,  15, 13, 11, 9, 7,  15, 11, 8,  6, 6,  14, 12, 13, 5,  14,
    13, 13, 7, 5,  15, 5,  8,  11, 14, 14, 6, 14, 6,  9,  12, 9, 12, 5,  15, 8,
};
constexpr uint32_t kConstLeft[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
constexpr uint32_t kConstRight[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

inline uint32_t rotl(uint32_t x, unsigned n)
{
    // n must be 1 to 31, since a shift by 32 is undefined; the shift tables hold 5 to 15.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t roundFunction(unsigned round, uint32_t x, uint32_t y, uint32_t z)
{
    switch (round) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    default:
        return (x & z) | (y & ~z);
    }
}

void ripemd256Init(Ripemd256State& state)
{
    static constexpr uint32_t kInitial[8]
        = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567};
    std::memcpy(state.h, kInitial, sizeof kInitial);
    state.bufferUsed = 0;
    state.length = 0;
}

void ripemd256Transform(Ripemd256State& state, const uint8_t* block)
{
    uint32_t x[16];
    // Built with shifts so the result does not depend on the host's byte order: bytes 01 02 03 04
    // give 0x04030201.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t {block[4 * i]} | uint32_t {block[4 * i + 1]} << 8 | uint32_t {block[4 * i + 2]} << 16
            | uint32_t {block[4 * i + 3]} << 24;
    uint32_t a = state.h[0], b = state.h[1], c = state.h[2], d = state.h[3];
    uint32_t aa = state.h[4], bb = state.h[5], cc = state.h[6], dd = state.h[7];
    for (unsigned j = 0; j < 64; ++j) {
        const unsigned round = j / 16;
        uint32_t t
            = rotl(a + roundFunction(round, b, c, d) + x[kWordLeft[j]] + kConstLeft[round], kShiftLeft[j]);
        a = d;
        d = c;
        c = b;
        b = t;
        // The right line takes the four functions in reverse, so in steps 0 to 15 it uses function
        // 3 while the left line uses function 0.
        t = rotl(aa + roundFunction(3 - round, bb, cc, dd) + x[kWordRight[j]] + kConstRight[round],
                 kShiftRight[j]);
        aa = dd;
        dd = cc;
        cc = bb;
        bb = t;
        // One register changes lines after each round.
        if (j == 15)
            std::swap(a, aa);
        else if (j == 31)
            std::swap(b, bb);
        else if (j == 47)
            std::swap(c, cc);
        else if (j == 63)
            std::swap(d, dd);
    }
    // Each line is added to its own half of the state; the register swaps above are the only
    // mixing between the halves.
    state.h[0] += a;
    state.h[1] += b;
    state.h[2] += c;
    state.h[3] += d;
    state.h[4] += aa;
    state.h[5] += bb;
    state.h[6] += cc;
    state.h[7] += dd;
    // A plain memset on a dying local could be optimised away.
    explicit_bzero(x, sizeof x);
}

void ripemd256Update(Ripemd256State& state, const uint8_t* data, uint64_t length)
{
    state.length += length;
    while (length > 0) {
        // With 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 start the
        // next. A length of 0 skips the loop, so null data never reaches memcpy.
        const uint64_t take = std::min<uint64_t>(64 - state.bufferUsed, length);
        std::memcpy(state.buffer + state.bufferUsed, data, take);
        state.bufferUsed += take;
        data += take;
        length -= take;
        if (state.bufferUsed == 64) {
            ripemd256Transform(state, state.buffer);
            state.bufferUsed = 0;
        }
    }
}

void ripemd256Final(Ripemd256State& state, uint8_t* digest)
{
    // Taken before padding, because the update calls below add to state.length.
    const uint64_t bits = state.length * 8;
    static constexpr uint8_t kPad[64] = {0x80};
    // Brings the buffer to 56 bytes, leaving 8 for the length. With 3 bytes waiting the padding is
    // 53; with 60 it is also 60, running into a second block. The longest case, 64 at 56 waiting,
    // is exactly the size of kPad.
    const uint64_t padLength = state.bufferUsed < 56 ? 56 - state.bufferUsed : 120 - state.bufferUsed;
    ripemd256Update(state, kPad, padLength);
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i)
        lengthBytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    // These 8 bytes fill the block, so the last transform has run before h is read below.
    ripemd256Update(state, lengthBytes, 8);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = static_cast<uint8_t>(state.h[i] >> (8 * k));
}

} // namespace

bool ripemd256Digest(const uint8_t* data, uint32_t length, uint8_t* digest, int* digestLength)
{
    if (digest == nullptr || digestLength == nullptr || (data == nullptr && length > 0))
        return false;
    Ripemd256State state;
    ripemd256Init(state);
    ripemd256Update(state, data, length);
    ripemd256Final(state, digest);
    explicit_bzero(&state, sizeof state);
    *digestLength = kRipemd256DigestLength;
    return true;
}

} // namespace Morvak
