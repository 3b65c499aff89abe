// RSA block format and message splitting, against GMP's mpz_powm for the arithmetic.
#include "gmp_support.h"
#include "usb/crypto/rsa.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Morvak;
using MorvakTest::Mpz;

namespace {

// A 256-bit key with a prime modulus (so every block round-trips) and its inverse
// exponent, made with GMP.
struct TestKey {
    // Hex text with two extra leading zero digits, so 66 digits still describe a 32-byte block.
    std::string modulus;
    // Hex, so 65537 in decimal.
    std::string publicExponent = "10001";
    // Inverse of publicExponent modulo p - 1, which is the group order because the modulus p is
    // itself prime.
    std::string privateExponent;
};

// The key is built on the first call and shared by the tests afterwards, so they must treat it as
// read-only.
const TestKey& testKey()
{
    static const TestKey key = [] {
        TestKey k;
        Mpz p("d3a91c5e7b2f8046c1e9a73b5d0f28c6e4a19b7d3f05e82c9a6b1d4f7e03c58a", 16), e("10001", 16), d, pm1;
        mpz_nextprime(p.get(), p.get());
        mpz_sub_ui(pm1.get(), p.get(), 1);
        // An inverse exists only if e and p - 1 share no factor. Otherwise the search moves to the
        // next prime, and pm1 has to be recomputed with it.
        while (mpz_invert(d.get(), e.get(), pm1.get()) == 0) {
            mpz_nextprime(p.get(), p.get());
            mpz_sub_ui(pm1.get(), p.get(), 1);
        }
        k.modulus = "00" + p.hex();
        k.privateExponent = d.hex();
        return k;
    }();
    return key;
}

// x^e mod m of a k-byte big-endian block, as k bytes, with GMP.
std::vector<uint8_t> powmBlock(const std::vector<uint8_t>& block, const std::string& eHex,
                               const std::string& mHex, size_t k)
{
    Mpz x, e(eHex.c_str(), 16), m(mHex.c_str(), 16), y;
    mpz_import(x.get(), block.size(), 1, 1, 1, 0, block.data());
    mpz_powm(y.get(), x.get(), e.get(), m.get());
    // Zero-filled, because mpz_export drops leading zero bytes. The result is right-aligned below,
    // so a value beginning 00 02 keeps its 00 in front. The modulus must fit in k bytes, or the
    // copy would start before the buffer.
    std::vector<uint8_t> out(k);
    size_t count = 0;
    // One spare byte beyond the rounded-up bit length. For a zero result mpz_export sets count to
    // 0 and out stays all zero.
    std::vector<uint8_t> raw((mpz_sizeinbase(y.get(), 2) + 7) / 8 + 1);
    mpz_export(raw.data(), &count, 1, 1, 1, 0, y.get());
    std::copy(raw.begin(), raw.begin() + static_cast<long>(count), out.end() - static_cast<long>(count));
    return out;
}

// A type-2 block around a message with `padding` non-zero padding bytes, made by
// hand, then "encrypted" with the private exponent through GMP.
std::vector<uint8_t> cipherBlock(const std::vector<uint8_t>& plainBlock)
{
    // The block has to be numerically below the modulus to come back unchanged under the public
    // exponent. A leading 00 byte ensures that for this 32-byte modulus.
    return powmBlock(plainBlock, testKey().privateExponent, testKey().modulus, plainBlock.size());
}

// Layout is 00, type, padding bytes of 5A, 00, message. Callers choose sizes so that 3 + padding +
// message size equals k, for example 3 + 8 + 21 = 32. A smaller sum would leave 5A filler after
// the message, and a larger one would write past the block.
std::vector<uint8_t> plainBlock(size_t k, size_t padding, const std::vector<uint8_t>& message,
                                uint8_t type = 0x02)
{
    std::vector<uint8_t> block(k, 0x5A);
    block[0] = 0x00;
    block[1] = type;
    block[2 + padding] = 0x00;
    std::copy(message.begin(), message.end(), block.begin() + static_cast<long>(3 + padding));
    return block;
}

TEST(Rsa, BlockLengthComesFromTheModulusText)
{
    // Leading zero digits do not count and an odd digit count rounds up: 0123 and 123 both have
    // three significant digits and need 2 bytes.
    const std::vector<std::pair<const char*, unsigned>> cases = {
        {"0001", 1},
        {"0123", 2},
        {"123", 2},
        {"", 0},
        {"00d3a91c5e7b2f8046c1e9a73b5d0f28c6e4a19b7d3f05e82c9a6b1d4f7e03c58a", 32},
    };
    for (const auto& [text, k] : cases)
        EXPECT_EQ(RSA(text, "10001").blockLength(), k) << text;
    EXPECT_EQ(RSA(nullptr, "10001").blockLength(), 0u);

    // k = 11 leaves no room for a message: decrypt refuses without decrypting.
    RSA eleven("1234567890abcdef123456", "3");
    ASSERT_EQ(eleven.blockLength(), 11u);
    const uint8_t data[11] = {1};
    uint8_t out[64];
    int outLength = sizeof out;
    EXPECT_FALSE(eleven.decrypt(data, sizeof data, out, &outLength));
}

TEST(Rsa, PaddingRules)
{
    RSA key(testKey().modulus.c_str(), testKey().publicExponent.c_str());
    const size_t k = key.blockLength();
    ASSERT_EQ(k, 32u);
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        bool accepted;
        size_t message;
    };
    const std::vector<Case> cases = {
        {"8 padding bytes", plainBlock(k, 8, std::vector<uint8_t>(21, 7)), true, 21},
        {"7 padding bytes", plainBlock(k, 7, std::vector<uint8_t>(22, 7)), false, 0},
        {"separator only as last byte (empty message)", plainBlock(k, 29, {}), false, 0},
        {"block type 1", plainBlock(k, 8, std::vector<uint8_t>(21, 7), 0x01), false, 0},
        {"no separator", std::vector<uint8_t>(k, 0x02), false, 0},
        {"one message byte", plainBlock(k, 28, {0x42}), true, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> block = c.block;
        // what is a const char pointer, so one side is made a std::string to compare text instead
        // of addresses. Clearing the first byte leaves the missing separator as the reason for
        // refusal.
        if (c.what == std::string("no separator"))
            block[0] = 0;
        const std::vector<uint8_t> cipher = cipherBlock(block);
        std::vector<uint8_t> out(k);
        // In: the room in out; out: the message length, or 0 on refusal. k - 11 = 21 is the
        // longest message a block can carry, after 3 fixed bytes and at least 8 of padding.
        uint32_t outLength = static_cast<uint32_t>(k - 11);
        EXPECT_EQ(
            key.decryptBlock(cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &outLength),
            c.accepted)
            << c.what;
        EXPECT_EQ(outLength, c.message) << c.what;
        if (c.accepted) {
            // The message is the tail of the block, so its last c.message bytes are what must come
            // out.
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(c.message),
                                   block.end() - static_cast<long>(c.message)));
        }
    }
}

TEST(Rsa, BlockRefusals)
{
    RSA key(testKey().modulus.c_str(), testKey().publicExponent.c_str());
    const std::vector<uint8_t> cipher = cipherBlock(plainBlock(32, 8, std::vector<uint8_t>(21, 1)));
    // Large enough to back the longest claimed length, 65537, with real memory. A valid block sits
    // at the front, so a length wrongly cut down would still find readable data.
    std::vector<uint8_t> big(65536 + 32, 0);
    std::copy(cipher.begin(), cipher.end(), big.begin());
    uint8_t out[64];
    struct Case {
        const char* what;
        uint32_t length;
        uint32_t capacity;
    };
    // 65,537 would be 1 if the length were cut to 16 bits; k - 12 refuses before any arithmetic.
    for (const Case& c :
         {Case {"length 0", 0, 21}, Case {"length k + 1", 33, 21}, Case {"length 65,537", 65537, 21},
          Case {"capacity k - 12", 32, 20}, Case {"negative capacity", 32, 0x80000000u}}) {
        uint32_t outLength = c.capacity;
        EXPECT_FALSE(key.decryptBlock(big.data(), c.length, out, &outLength)) << c.what;
        EXPECT_EQ(outLength, 0u) << c.what;
    }
    // Control case: the same cipher text with length k and capacity k - 11 is accepted, which ties
    // the refusals above to their lengths and capacities.
    uint32_t outLength = 21;
    EXPECT_TRUE(key.decryptBlock(cipher.data(), 32, out, &outLength));
    EXPECT_EQ(outLength, 21u);
}

// A 33-byte cipher text is a 1-byte block followed by one 32-byte block. A one-byte
// cipher text that decodes needs a suitable exponent: search one (with GMP) for which
// 5^e mod p is a type-2 block, then make the second block with its inverse.
TEST(Rsa, ShortBlockFirst)
{
    const std::string& modulus = testKey().modulus;
    Mpz p(modulus.c_str(), 16), pm1, e, d, g, five, value;
    mpz_sub_ui(pm1.get(), p.get(), 1);
    mpz_set_ui(five.get(), 5);
    std::vector<uint8_t> firstMessage;
    // Only unpad is called on this object, with blocks GMP has already computed, so its exponent 3
    // plays no part in the search.
    RSA probe(modulus.c_str(), "3");
    // Only odd candidates are tried, because p - 1 is even and an even exponent would have no
    // inverse. When a block matches, candidate still advances once more, but e keeps the matching
    // value for the steps after the loop.
    for (unsigned long candidate = 3; firstMessage.empty(); candidate += 2) {
        // Matching blocks are rare, so this bound makes a fruitless search fail instead of running
        // on.
        ASSERT_LT(candidate, 10000000ul) << "no exponent found";
        mpz_set_ui(e.get(), candidate);
        mpz_gcd(g.get(), e.get(), pm1.get());
        if (mpz_cmp_ui(g.get(), 1) != 0)
            continue;
        const auto block = powmBlock({5}, e.hex(), modulus, 32);
        uint8_t out[21];
        // Set again for each candidate, since unpad uses it both as capacity and as result.
        uint32_t outLength = 21;
        if (probe.unpad(block.data(), 32, out, &outLength))
            firstMessage.assign(out, out + outLength);
    }
    // The inverse exists because the loop skipped exponents that share a factor with p - 1.
    mpz_invert(d.get(), e.get(), pm1.get());
    const std::vector<uint8_t> secondMessage(21, 0x77);
    const auto second = powmBlock(plainBlock(32, 8, secondMessage), d.hex(), modulus, 32);
    // The single byte 5 stands first because 33 = 1 + 32: the remainder of the division by k
    // leads, and full blocks follow.
    std::vector<uint8_t> cipher {5};
    cipher.insert(cipher.end(), second.begin(), second.end());
    ASSERT_EQ(cipher.size(), 33u);

    RSA key(modulus.c_str(), e.hex().c_str());
    std::vector<uint8_t> out(64);
    int outLength = static_cast<int>(out.size());
    ASSERT_TRUE(key.decrypt(cipher.data(), 33, out.data(), &outLength));
    std::vector<uint8_t> expected = firstMessage;
    expected.insert(expected.end(), secondMessage.begin(), secondMessage.end());
    ASSERT_EQ(outLength, static_cast<int>(expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outLength), expected);
}

TEST(Rsa, EncryptThenDecryptRoundTripsAgainstGmp)
{
    // A fixed seed gives the same messages and padding on every run.
    const uint64_t seed = 12345;
    std::mt19937_64 rng(seed);
    RSA signer(testKey().modulus.c_str(), testKey().privateExponent.c_str());
    RSA verifier(testKey().modulus.c_str(), testKey().publicExponent.c_str());
    // 1 + a remainder of 0 to 254 gives 1 to 255, so padding never contains the zero that marks
    // the separator. The lambda holds rng by reference, so rng must outlive its use by signer.
    signer.setPaddingSource([&rng] { return static_cast<uint8_t>(1 + rng() % 255); });
    // 21 and 42 fill their blocks exactly, while 22 and 43 spill one byte into another block.
    for (uint32_t length : {1u, 20u, 21u, 22u, 33u, 42u, 43u, 200u, 4000u}) {
        std::vector<uint8_t> message(length);
        for (auto& b : message)
            b = static_cast<uint8_t>(rng());
        // Rounds up to blocks of 21 message bytes: 42 gives 62 / 21 = 2, and 43 gives 63 / 21 = 3.
        const uint32_t chunks = (length + 20) / 21;
        std::vector<uint8_t> cipher(chunks * 32);
        int cipherLength = static_cast<int>(cipher.size());
        ASSERT_TRUE(signer.encrypt(message.data(), length, cipher.data(), &cipherLength)) << length;
        ASSERT_EQ(cipherLength, static_cast<int>(chunks * 32));
        // Each cipher block under GMP's public operation is a type-2 block.
        for (uint32_t c = 0; c < chunks; ++c) {
            const std::vector<uint8_t> block(cipher.begin() + c * 32, cipher.begin() + (c + 1) * 32);
            const auto plain = powmBlock(block, testKey().publicExponent, testKey().modulus, 32);
            EXPECT_EQ(plain[1], 0x02);
        }
        // Exactly the message size. decrypt has to succeed with only 1 byte of room for a 1-byte
        // message, although decryptBlock refuses a capacity below 21.
        std::vector<uint8_t> out(length);
        int outLength = static_cast<int>(length);
        ASSERT_TRUE(
            verifier.decrypt(cipher.data(), static_cast<uint32_t>(cipherLength), out.data(), &outLength))
            << length;
        EXPECT_EQ(outLength, static_cast<int>(length));
        EXPECT_EQ(out, message) << length;
    }
}

// The plain text never overruns the capacity passed in: a longer message is refused.
TEST(Rsa, CapacityOverrunIsRefused)
{
    std::mt19937_64 rng(7);
    RSA signer(testKey().modulus.c_str(), testKey().privateExponent.c_str());
    RSA verifier(testKey().modulus.c_str(), testKey().publicExponent.c_str());
    signer.setPaddingSource([&rng] { return static_cast<uint8_t>(1 + rng() % 255); });
    std::vector<uint8_t> message(42, 0x33);
    std::vector<uint8_t> cipher(64);
    int cipherLength = 64;
    ASSERT_TRUE(signer.encrypt(message.data(), 42, cipher.data(), &cipherLength));
    // The filler EE differs from the message byte 33, so any write into the buffer shows.
    std::vector<uint8_t> out(64, 0xEE);
    // The 42-byte message spans two blocks of 21. A capacity of 32 holds the first but not the
    // second, and even the first must not reach the caller's buffer.
    int outLength = 32;
    EXPECT_FALSE(verifier.decrypt(cipher.data(), 64, out.data(), &outLength));
    EXPECT_EQ(outLength, 0);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written";
    // The refused call set the length to 0, so the capacity must be supplied again. 42 is an exact
    // fit.
    outLength = 42;
    EXPECT_TRUE(verifier.decrypt(cipher.data(), 64, out.data(), &outLength));
    EXPECT_EQ(outLength, 42);
}

TEST(Rsa, AbsentNumbersAndNullArgumentsFail)
{
    uint8_t data[32] = {1};
    uint8_t out[32];
    int outLength = 32;
    EXPECT_FALSE(RSA(nullptr, "10001").decrypt(data, 32, out, &outLength));
    // Without a modulus the caller's length stays as it was, unlike a capacity overrun, which sets
    // it to 0.
    EXPECT_EQ(outLength, 32) << "nothing written";
    EXPECT_FALSE(RSA(testKey().modulus.c_str(), nullptr).decrypt(data, 32, out, &outLength));
    RSA key(testKey().modulus.c_str(), "10001");
    EXPECT_FALSE(key.decrypt(nullptr, 32, out, &outLength));
    EXPECT_FALSE(key.decrypt(data, 0, out, &outLength));
    EXPECT_FALSE(key.decrypt(data, 32, nullptr, &outLength));
    EXPECT_FALSE(key.decrypt(data, 32, out, nullptr));
    outLength = 0;
    EXPECT_FALSE(key.decrypt(data, 32, out, &outLength));
}

TEST(Rsa, PadAndUnpadOnCallerBuffers)
{
    RSA key(testKey().modulus.c_str(), "10001");
    key.setPaddingSource([] { return uint8_t {0x11}; });
    const uint8_t message[3] = {1, 2, 3};
    uint8_t block[32];
    ASSERT_TRUE(key.pad(message, 3, block, 32));
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // A 3-byte message in 32 bytes leaves 32 - 3 - 3 = 26 padding bytes, at indices 2 to 27. The
    // separator follows at 28 and the message takes 29 to 31.
    for (int i = 2; i < 28; ++i)
        EXPECT_EQ(block[i], 0x11);
    EXPECT_EQ(block[28], 0x00);
    uint8_t out[21];
    uint32_t outLength = 21;
    ASSERT_TRUE(key.unpad(block, 32, out, &outLength));
    EXPECT_EQ(outLength, 3u);
    EXPECT_FALSE(key.pad(message, 0, block, 32));
    // One byte over the limit of 21, which would leave just 7 padding bytes.
    std::vector<uint8_t> tooLong(22);
    EXPECT_FALSE(key.pad(tooLong.data(), 22, block, 32));
    // A zero inside the padding would be read as the separator and shift the start of the message.
    key.setPaddingSource([] { return uint8_t {0}; });
    EXPECT_FALSE(key.pad(message, 3, block, 32)) << "a zero padding byte is refused";
    // A null source puts the built-in generator back in use, so pad works again after the refusal.
    key.setPaddingSource(nullptr);
    ASSERT_TRUE(key.pad(message, 3, block, 32));
    for (int i = 2; i < 28; ++i)
        EXPECT_NE(block[i], 0x00) << "rand() padding bytes are 1 .. 255";
}

} // namespace
