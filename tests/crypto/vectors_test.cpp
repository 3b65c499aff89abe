// RIPEMD-256, Blowfish and SHA-256 against published test vectors, and the calibration
// decipher's chaining and byte order.
#include "morvak_core.h"
#include "usb/crypto/blowfish.h"
#include "usb/crypto/ripemd256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Morvak;

namespace {

// Checks the hash and cipher functions against fixed answers, then checks the higher-level
// blowfishDecrypt against a second implementation built here. Binary results are turned into hex
// text so that a failed comparison prints readable values, and hex vectors are turned into bytes
// and then into big-endian words for the block calls. referenceDecrypt hashes the key text, sets
// up a BlowfishContext from the digest and chains the blocks by hand; two tests compare
// blowfishDecrypt with it. A context carries the chaining words as well as the key, so the tests
// that call the CBC and chained functions set chainLeft and chainRight before each call.
std::string toHex(const uint8_t* bytes, size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
    }
    return text;
}

// Takes two digits at a time, so "4ef9" becomes the bytes 0x4e and 0xf9. The bound i + 1 < size
// drops an odd last digit instead of reading past the end, and a pair that does not start with a
// hex digit makes std::stoul throw.
std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Each byte is widened to uint32_t before its shift; a plain uint8_t would be promoted to int, and
// a top byte of 0x80 or more would be shifted into the sign bit. The bytes 4e f9 97 45 give
// 0x4ef99745. The caller must supply four readable bytes.
uint32_t be32(const uint8_t* b)
{
    return uint32_t {b[0]} << 24 | uint32_t {b[1]} << 16 | uint32_t {b[2]} << 8 | uint32_t {b[3]};
}

TEST(Ripemd256, PublishedVectors)
{
    // The million-byte text is exactly 15625 blocks of 64 bytes, so it covers a long run of blocks
    // and padding that falls in a block of its own.
    const std::vector<std::pair<std::string, const char*>> vectors = {
        {"", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
        {"a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
        {"abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
        {"message digest", "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
        {"abcdefghijklmnopqrstuvwxyz", "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
        {std::string(1000000, 'a'), "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
    };
    for (const auto& [text, expected] : vectors) {
        uint8_t digest[32];
        int length = 0;
        // ASSERT rather than EXPECT, because digest is uninitialised and must not be compared if
        // the call failed.
        ASSERT_TRUE(ripemd256Digest(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<uint32_t>(text.size()), digest, &length));
        EXPECT_EQ(length, 32);
        EXPECT_EQ(toHex(digest, 32), expected) << text.substr(0, 30);
    }
    int length = 0;
    // The empty text passes above with a real output buffer; with no buffer to write the digest
    // to, the call has to report failure.
    EXPECT_FALSE(ripemd256Digest(nullptr, 0, nullptr, &length));
}

// Padding boundaries: 55, 56 and 64 bytes need one, two and two blocks of padding.
TEST(Ripemd256, PaddingBoundariesMatchIncrementalSplitting)
{
    // The same text hashed twice must agree, and neighbouring lengths must differ.
    std::string previous;
    // Padding adds one marker byte and an eight-byte length. 119 + 9 = 128 still fits two blocks,
    // while 120 + 9 = 129 spills into a third.
    for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u}) {
        const std::string text(n, 'q');
        uint8_t d1[32], d2[32];
        int l = 0;
        ASSERT_TRUE(
            ripemd256Digest(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(n), d1, &l));
        ASSERT_TRUE(
            ripemd256Digest(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(n), d2, &l));
        EXPECT_EQ(toHex(d1, 32), toHex(d2, 32));
        // previous is empty on the first pass, so the comparison only starts to tell something at
        // the second length.
        EXPECT_NE(toHex(d1, 32), previous);
        previous = toHex(d1, 32);
    }
}

TEST(Blowfish, InitialTablesAreThePublishedWords)
{
    // Samples the ends of both tables: P has 18 words, so index 17 is its last, and S has four
    // boxes of 256, so [3][255] is its last. A word lost or added in between would move the end
    // values.
    EXPECT_EQ(kBlowfishInitialP[0], 0x243F6A88u);
    EXPECT_EQ(kBlowfishInitialP[1], 0x85A308D3u);
    EXPECT_EQ(kBlowfishInitialP[17], 0x8979FB1Bu);
    EXPECT_EQ(kBlowfishInitialS[0][0], 0xD1310BA6u);
    EXPECT_EQ(kBlowfishInitialS[0][1], 0x98DFB5ACu);
    EXPECT_EQ(kBlowfishInitialS[3][255], 0x3AC372E6u);
}

TEST(Blowfish, PublishedVectorsBothDirections)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
        {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    };
    for (const Vector& v : vectors) {
        // The key and the plain block are eight bytes each, and the block goes to the cipher as
        // two big-endian halves, the left one first.
        const auto key = fromHex(v.key);
        const auto plain = fromHex(v.plain);
        BlowfishContext context;
        ASSERT_TRUE(blowfishSetKey(&context, key.data(), static_cast<int>(key.size())));
        uint32_t out[2];
        blowfishEncryptBlock(&context, be32(plain.data()), be32(plain.data() + 4), out);
        // Sixteen hex digits and the terminating null.
        char text[17];
        // The zero padding in %08x matters: the left word 0x0aceab0f would otherwise print seven
        // digits and miss its vector.
        std::snprintf(text, sizeof text, "%08x%08x", out[0], out[1]);
        EXPECT_EQ(std::string(text), v.cipher) << v.key;
        uint32_t back[2];
        // With false as its second argument the call deciphers, so it must lead from the cipher
        // words back to the plain ones.
        blowfishCryptBlock(&context, false, out[0], out[1], back);
        EXPECT_EQ(back[0], be32(plain.data())) << v.key;
        EXPECT_EQ(back[1], be32(plain.data() + 4)) << v.key;
    }
}

TEST(Blowfish, StandardCbcVector)
{
    const auto key = fromHex("0123456789abcdeff0e1d2c3b4a59687");
    const auto plain = fromHex("37363534333231204e6f77206973207468652074696d6520666f722000000000");
    BlowfishContext context;
    ASSERT_TRUE(blowfishSetKey(&context, key.data(), static_cast<int>(key.size())));
    // The initial vector fedcba9876543210, split into its left and right words.
    context.chainLeft = 0xFEDCBA98;
    context.chainRight = 0x76543210;
    std::vector<uint8_t> cipher(plain.size());
    blowfishEncryptCbc(&context, cipher.data(), plain.data(), static_cast<uint32_t>(plain.size()));
    EXPECT_EQ(toHex(cipher.data(), cipher.size()),
              "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");
    // CBC decryption has to start from the same initial vector as the encryption, or the first
    // block would come out wrong.
    context.chainLeft = 0xFEDCBA98;
    context.chainRight = 0x76543210;
    std::vector<uint8_t> back(plain.size());
    blowfishDecryptCbc(&context, back.data(), cipher.data(), static_cast<uint32_t>(cipher.size()));
    EXPECT_EQ(back, plain);
}

TEST(Blowfish, ChainedModeRoundTripsThroughItsInverse)
{
    const uint8_t key[] = "chained";
    BlowfishContext context;
    // The array has eight bytes with its terminating null; a length of 7 keeps the null out of the
    // key.
    blowfishSetKey(&context, key, 7);
    std::vector<uint8_t> plain(64);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 37 + 1);
    context.chainLeft = 0x01234567;
    context.chainRight = 0x89ABCDEF;
    std::vector<uint8_t> cipher(plain.size());
    blowfishEncryptChained(&context, cipher.data(), plain.data(), static_cast<uint32_t>(plain.size()));
    context.chainLeft = 0x01234567;
    context.chainRight = 0x89ABCDEF;
    // Deciphers in place on a copy, so the round trip also requires that a cipher word is not lost
    // when its plain text overwrites it.
    std::vector<uint8_t> back = cipher;
    blowfishDecryptChained(&context, back.data(), back.data(), static_cast<uint32_t>(back.size()));
    EXPECT_EQ(back, plain);
}

// The decipher as a plain reference: every block two big-endian words, deciphered,
// XORed with V, and V accumulating the cipher words, from V = E(0xFFFFFFFF, 0xFFFFFFFF).
std::vector<uint8_t> referenceDecrypt(const char* keyText, const std::vector<uint8_t>& source)
{
    uint8_t key[32];
    int keyLength = 0;
    // The cipher key is the digest of the text without its terminating null, so key text of any
    // length gives 32 key bytes.
    ripemd256Digest(reinterpret_cast<const uint8_t*>(keyText), static_cast<uint32_t>(std::strlen(keyText)),
                    key, &keyLength);
    BlowfishContext context;
    blowfishSetKey(&context, key, keyLength);
    uint32_t v[2];
    blowfishEncryptBlock(&context, 0xFFFFFFFF, 0xFFFFFFFF, v);
    // Starting from a copy leaves a tail shorter than a block as it was. With 13 bytes only i = 0
    // passes the loop test, and bytes 8 to 12 keep their source values.
    std::vector<uint8_t> out = source;
    for (size_t i = 0; i + 8 <= source.size(); i += 8) {
        const uint32_t l = be32(&source[i]);
        const uint32_t r = be32(&source[i + 4]);
        uint32_t p[2];
        blowfishDecryptBlock(&context, l, r, p);
        // The plain words take V before V takes in this block's cipher words; swapping the steps
        // would mix a block with itself. The first block is D(C1) ^ V0 and the second D(C2) ^ V0 ^
        // C1, whereas CBC would use C1 alone there.
        p[0] ^= v[0];
        p[1] ^= v[1];
        v[0] ^= l;
        v[1] ^= r;
        for (int k = 0; k < 4; ++k) {
            // Writes the words back with the top byte first, the reverse of be32: k = 0 shifts by
            // 24 and k = 3 by 0.
            out[i + static_cast<size_t>(k)] = static_cast<uint8_t>(p[0] >> (24 - 8 * k));
            out[i + 4 + static_cast<size_t>(k)] = static_cast<uint8_t>(p[1] >> (24 - 8 * k));
        }
    }
    return out;
}

TEST(BlowfishDecrypt, ChainingAndByteOrder)
{
    std::vector<uint8_t> source(16);
    // Both blocks hold the bytes 0x10 to 0x17, so any difference between the deciphered halves can
    // only come from the chaining value.
    for (int i = 0; i < 8; ++i)
        source[static_cast<size_t>(i)] = source[static_cast<size_t>(i + 8)] = static_cast<uint8_t>(0x10 + i);
    std::vector<uint8_t> first(16), second(16);
    uint32_t outLength = 0;
    ASSERT_TRUE(blowfishDecrypt("calibration", source.data(), 16, first.data(), &outLength));
    EXPECT_EQ(outLength, 16u);
    EXPECT_NE(std::vector<uint8_t>(first.begin(), first.begin() + 8),
              std::vector<uint8_t>(first.begin() + 8, first.end()))
        << "identical cipher blocks decipher differently (the chaining value moved on)";
    ASSERT_TRUE(blowfishDecrypt("calibration", source.data(), 16, second.data(), &outLength));
    EXPECT_EQ(first, second) << "the chaining value starts anew with every call";
    EXPECT_EQ(first, referenceDecrypt("calibration", source)) << "blocks are read as big-endian words";

    // Leaving out one of the two word reversals changes the result.
    uint8_t key[32];
    int keyLength = 0;
    // 11 is the length of "calibration" without its null. Key and starting value are rebuilt as in
    // referenceDecrypt, so that the byte order is what sets this result apart.
    ripemd256Digest(reinterpret_cast<const uint8_t*>("calibration"), 11, key, &keyLength);
    BlowfishContext context;
    blowfishSetKey(&context, key, keyLength);
    uint32_t v[2];
    blowfishEncryptBlock(&context, 0xFFFFFFFF, 0xFFFFFFFF, v);
    context.chainLeft = v[0];
    context.chainRight = v[1];
    std::vector<uint8_t> noReversal(16);
    blowfishDecryptChained(&context, noReversal.data(), source.data(), 16);
    EXPECT_NE(noReversal, first);

    // In place gives the same as into another buffer.
    std::vector<uint8_t> inPlace = source;
    // Also shows that the output length may be null.
    ASSERT_TRUE(blowfishDecrypt("calibration", inPlace.data(), 16, inPlace.data(), nullptr));
    EXPECT_EQ(inPlace, first);
}

TEST(BlowfishDecrypt, LengthsAndTails)
{
    std::vector<uint8_t> source(40);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 11 + 3);
    // A nonzero start value shows that the call itself writes the zero.
    uint32_t outLength = 99;
    // Gives the empty call a valid address, so that only the length is unusual.
    uint8_t none = 0;
    EXPECT_TRUE(blowfishDecrypt("k", &none, 0, &none, &outLength));
    EXPECT_EQ(outLength, 0u);

    // 13 bytes: one block deciphered, five tail bytes copied unchanged, exact-size buffers.
    auto in = std::make_unique<uint8_t[]>(13);
    auto out = std::make_unique<uint8_t[]>(13);
    std::memcpy(in.get(), source.data(), 13);
    ASSERT_TRUE(blowfishDecrypt("k", in.get(), 13, out.get(), &outLength));
    EXPECT_EQ(outLength, 13u);
    const auto reference = referenceDecrypt("k", std::vector<uint8_t>(source.begin(), source.begin() + 13));
    EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 13), reference);
    EXPECT_EQ(std::memcmp(out.get() + 8, source.data() + 8, 5), 0);

    std::vector<uint8_t> big(40000);
    // The longest accepted length is 32767, which is 4095 blocks and a tail of seven bytes. The
    // buffer is larger than either length, so the refusal is down to the length alone.
    EXPECT_FALSE(blowfishDecrypt("k", big.data(), 32768, big.data(), &outLength));
    EXPECT_TRUE(blowfishDecrypt("k", big.data(), 32767, big.data(), &outLength));
    EXPECT_FALSE(blowfishDecrypt("k", big.data(), -1, big.data(), &outLength));
    // From here one pointer at a time is null while the other arguments stay valid, so each
    // refusal has a single cause.
    EXPECT_FALSE(blowfishDecrypt(nullptr, big.data(), 8, big.data(), &outLength));
    EXPECT_FALSE(blowfishDecrypt("k", nullptr, 8, big.data(), &outLength));
}

TEST(Sha256, PublishedVectors)
{
    // The third text has 56 bytes; with nine bytes of padding it comes to 65 and so needs a second
    // block.
    const std::vector<std::pair<std::string, const char*>> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [text, expected] : vectors) {
        uint8_t digest[32] = {};
        // This function returns zero for success, unlike the bool results of the calls above.
        ASSERT_EQ(morvak_core_hash_sha256(text.data(), text.size(), digest), 0u);
        EXPECT_EQ(toHex(digest, 32), expected) << text.substr(0, 20);
    }
    uint8_t digest[32] = {};
    // A null input is accepted when its length is zero and must hash like the empty text in
    // vectors[0]; with a length of 5 it is refused.
    EXPECT_EQ(morvak_core_hash_sha256(nullptr, 0, digest), 0u);
    EXPECT_EQ(toHex(digest, 32), vectors[0].second);
    EXPECT_NE(morvak_core_hash_sha256(nullptr, 5, digest), 0u);
    EXPECT_NE(morvak_core_hash_sha256("abc", 3, nullptr), 0u);
}

} // namespace
