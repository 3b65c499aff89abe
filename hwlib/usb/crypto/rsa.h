// Textbook RSA with the PKCS #1 v1.5 type-2 block format (0x00, 0x02, at least
// eight non-zero padding bytes, 0x00, message), over the mq numbers.
//
// The library only ever decrypts with a public key (the EEPROM decoding). The
// encryption path exists for tools and test fixtures: its padding comes from
// rand() unless a padding source is set, so it is not fit for real encryption.
//
// All failures are reported as false; nothing throws. Objects are independent:
// decryptions on different objects may run on different threads at once.
#pragma once

#include <cstdint>
#include <functional>

namespace Morvak {

struct MqNumber;

class RSA {
public:
    // Either text may be null; the number is then absent and every operation fails.
    // The block length k comes from the modulus text: (characters after the leading
    // '0' characters + 1) / 2.
    RSA(const char* modulusHex, const char* exponentHex);
    virtual ~RSA();
    RSA(RSA const&) = delete;
    RSA& operator=(RSA const&) = delete;

    uint16_t blockLength() const { return m_k; }

    // Decrypts one or more blocks; the first block is ((length - 1) mod k) + 1 bytes,
    // every further block k bytes, each block's message k - 11 bytes but the first's.
    // On entry *outLength is the capacity of out: a plain text longer than that is
    // refused. On success *outLength is the plain-text length; on failure 0.
    bool decrypt(const uint8_t* data, uint32_t length, uint8_t* out, int* outLength);
    // One block of 1 to k bytes; on entry *outLength is the capacity, which must be
    // at least k - 11. On failure *outLength := 0.
    bool decryptBlock(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength);

    // Chunks of k - 11 bytes, the short one first, each encrypted to k bytes. On
    // entry *outLength is the capacity of out.
    bool encrypt(const uint8_t* data, uint32_t length, uint8_t* out, int* outLength);
    // A message of 1 to k - 11 bytes into k bytes (capacity *outLength >= k).
    bool encryptBlock(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength);
    bool crypt(bool encrypting, const uint8_t* data, uint32_t length, uint8_t* out, int* outLength);

    // Replace a number (and k with the modulus); false when it cannot be built.
    bool setModulus(const char* modulusHex);
    bool setExponent(const char* exponentHex);

    // The padding rules on caller buffers: pad builds the k-byte block around a
    // message of 1 to k - 11 bytes; unpad checks a k-byte block and copies its message
    // (capacity *outLength on entry, message length on success).
    bool pad(const uint8_t* message, uint32_t length, uint8_t* block, uint32_t k);
    bool unpad(const uint8_t* block, uint32_t k, uint8_t* out, uint32_t* outLength);

    // Seam of the encryption path: where padding bytes come from (a zero byte fails
    // the padding) and which padded blocks are acceptable (a rejected block gets new
    // padding, up to kPaddingAttempts times). Null restores rand() and accept-all.
    using PaddingSource = std::function<uint8_t()>;
    using PaddedBlockCheck = std::function<bool(const uint8_t* block, uint32_t k)>;
    static constexpr int kPaddingAttempts = 256;
    void setPaddingSource(PaddingSource source, PaddedBlockCheck check = nullptr);

private:
    // x^exponent mod modulus for a big-endian number of `length` bytes, written as k bytes.
    bool transform(const uint8_t* data, uint32_t length, uint8_t* block);

    MqNumber* m_exponent = nullptr;
    MqNumber* m_modulus = nullptr;
    uint16_t m_k = 0;
    PaddingSource m_paddingSource;
    PaddedBlockCheck m_paddedBlockCheck;
};

} // namespace Morvak
