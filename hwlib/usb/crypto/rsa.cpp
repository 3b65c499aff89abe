/*
 * Encrypts and decrypts byte strings with RSA, working block by block on a modulus and exponent
 * given as hex text. Decryption cuts the input into k-byte blocks, and each goes through transform
 * and then unpad; encryption cuts it into chunks of at most k - 11 bytes, and each goes through
 * pad and then transform. Both directions share the stored modulus, exponent and k, which must be
 * set first. Scratch buffers and temporary numbers sit in small owner classes, so an early return
 * releases them.
 */
#include "usb/crypto/rsa.h"

#include "usb/crypto/mq.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <string.h> // explicit_bzero

namespace Morvak {

namespace {

// A zero-filled byte buffer wiped and freed on every path; empty when the
// allocation failed.
class WorkBytes {
public:
    // A size of 0 is raised to 1, because calloc may return null for an empty request and null
    // here has to mean failure.
    explicit WorkBytes(uint64_t size) : m_size(size == 0 ? 1 : size)
    {
        // Matters where size_t is narrower than 64 bits: a size that does not fit leaves the
        // pointer null instead of being cut down.
        if (m_size <= SIZE_MAX)
            m_bytes = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(m_size)));
    }
    ~WorkBytes()
    {
        if (m_bytes != nullptr) {
            explicit_bzero(m_bytes, static_cast<size_t>(m_size));
            std::free(m_bytes);
        }
    }
    // A copy would wipe and free the same buffer twice.
    WorkBytes(WorkBytes const&) = delete;
    WorkBytes& operator=(WorkBytes const&) = delete;
    uint8_t* get() const { return m_bytes; }
    explicit operator bool() const { return m_bytes != nullptr; }

private:
    uint64_t m_size;
    uint8_t* m_bytes = nullptr;
};

// Owns an mq number for one call.
class Number {
public:
    Number() : m_number(mqNew()) { }
    ~Number() { mqFree(&m_number); }
    Number(Number const&) = delete;
    Number& operator=(Number const&) = delete;
    MqNumber* get() const { return m_number; }
    explicit operator bool() const { return m_number != nullptr; }

private:
    MqNumber* m_number;
};

// Returns a number the caller owns, or null. Callers test only for null, so after a rejected text
// mqFree has to reset the pointer it is handed.
MqNumber* numberFromHex(const char* text)
{
    if (text == nullptr)
        return nullptr;
    MqNumber* number = mqNew();
    if (number != nullptr && mqSetHex(number, text) != MQ_OK)
        mqFree(&number);
    return number;
}

// k from the text: the characters after the leading '0' characters, halved rounding up.
uint64_t blockLengthOf(const char* text)
{
    if (text == nullptr)
        return 0;
    while (*text == '0')
        ++text;
    // "00C5A1F" leaves five characters and gives 3 bytes; a text of zeros gives 0. The characters
    // are not checked here, only counted.
    return (std::strlen(text) + 1) / 2;
}

uint8_t randPaddingByte()
{
    // 1 to 255 from rand()'s 0 .. 32767.
    const int r = std::rand() % 32768;
    // r = 0 gives 1, and r = 32767 gives 254.99, cut to 254, plus 1 = 255. Zero cannot come out,
    // which pad requires.
    return static_cast<uint8_t>(static_cast<int>(r / 32768.0 * 255.0) + 1);
}

} // namespace

RSA::RSA(const char* modulusHex, const char* exponentHex)
{
    setModulus(modulusHex);
    setExponent(exponentHex);
}

RSA::~RSA()
{
    mqFree(&m_modulus);
    mqFree(&m_exponent);
}

// The old modulus and k go first, so a failed call leaves the object without a modulus, not with
// the previous one. k is stored only once the number exists.
bool RSA::setModulus(const char* modulusHex)
{
    mqFree(&m_modulus);
    m_k = 0;
    const uint64_t k = blockLengthOf(modulusHex);
    // m_k has 16 bits; a larger k would be truncated.
    if (modulusHex == nullptr || k > UINT16_MAX)
        return false;
    m_modulus = numberFromHex(modulusHex);
    if (m_modulus == nullptr)
        return false;
    m_k = static_cast<uint16_t>(k);
    return true;
}

bool RSA::setExponent(const char* exponentHex)
{
    mqFree(&m_exponent);
    m_exponent = numberFromHex(exponentHex);
    return m_exponent != nullptr;
}

// Replaces both hooks together: leaving out the check removes one set earlier.
void RSA::setPaddingSource(PaddingSource source, PaddedBlockCheck check)
{
    m_paddingSource = std::move(source);
    m_paddedBlockCheck = std::move(check);
}

// The same exponentiation serves both directions. The block buffer must have room for m_k bytes.
bool RSA::transform(const uint8_t* data, uint32_t length, uint8_t* block)
{
    // A modulus text of "0" can parse as a number, but there is no remainder modulo zero.
    if (m_modulus == nullptr || m_exponent == nullptr || mqIsZero(m_modulus))
        return false;
    Number x;
    Number y;
    if (!x || !y)
        return false;
    if (mqSetOctets(x.get(), data, length) != MQ_OK)
        return false;
    if (mqModExp(y.get(), x.get(), m_exponent, m_modulus) != MQ_OK)
        return false;
    mqGetOctets(y.get(), block, m_k);
    return true;
}

bool RSA::unpad(const uint8_t* block, uint32_t k, uint8_t* out, uint32_t* outLength)
{
    // k < 3 is refused first, so that reading block[1] and the subtraction of 3 below stay in
    // range.
    if (block == nullptr || out == nullptr || outLength == nullptr || k < 3)
        return false;
    // Byte 0 is not examined; byte 1 names the block type.
    if (block[1] != 0x02)
        return false;
    uint32_t separator = 2;
    while (separator < k && block[separator] != 0x00)
        ++separator;
    if (separator == k)
        return false;
    // For k = 16 with the separator at index 10, the padding is 8 bytes and the message is 16 - 3
    // - 8 = 5 bytes, starting at index 11.
    const uint32_t padding = separator - 2;
    if (padding < 8)
        return false;
    const uint32_t message = k - 3 - padding;
    // An empty message counts as a failure. *outLength is left as it was on every failure;
    // decryptBlock does its own zeroing.
    if (message == 0 || message > *outLength)
        return false;
    std::memcpy(out, block + separator + 1, message);
    *outLength = message;
    return true;
}

bool RSA::pad(const uint8_t* message, uint32_t length, uint8_t* block, uint32_t k)
{
    // k <= 11 is tested before k - 11 is computed, which would otherwise wrap around. The 11 is
    // three fixed bytes plus the minimum of eight padding bytes.
    if (message == nullptr || block == nullptr || k <= 11 || length == 0 || length > k - 11)
        return false;
    block[0] = 0x00;
    block[1] = 0x02;
    const uint32_t padding = k - length - 3;
    for (uint32_t i = 0; i < padding; ++i) {
        const uint8_t byte = m_paddingSource ? m_paddingSource() : randPaddingByte();
        // unpad would take a zero here for the separator and cut the padding short.
        if (byte == 0)
            return false;
        block[2 + i] = byte;
    }
    block[2 + padding] = 0x00;
    std::memcpy(block + 3 + padding, message, length);
    return true;
}

bool RSA::decryptBlock(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    if (outLength == nullptr)
        return false;
    // Read before *outLength is cleared. Values above INT32_MAX turn negative here and fail the
    // capacity test for any k of 11 or more.
    const int64_t capacity = static_cast<int32_t>(*outLength);
    *outLength = 0;
    // The length is judged on its full value: a length above k is never cut down to fit.
    if (data == nullptr || out == nullptr || length == 0 || length > m_k || capacity < int64_t {m_k} - 11)
        return false;
    WorkBytes block(m_k);
    if (!block || !transform(data, length, block.get()))
        return false;
    // The capacity goes in through a local, so *outLength stays 0 unless unpad succeeds.
    uint32_t message = static_cast<uint32_t>(capacity);
    if (!unpad(block.get(), m_k, out, &message))
        return false;
    *outLength = message;
    return true;
}

bool RSA::decrypt(const uint8_t* data, uint32_t length, uint8_t* out, int* outLength)
{
    if (data == nullptr || length == 0 || out == nullptr || outLength == nullptr || *outLength <= 0)
        return false;
    const uint64_t capacity = static_cast<uint64_t>(*outLength);
    if (m_modulus == nullptr || m_exponent == nullptr || m_k <= 11)
        return false;
    const uint64_t k = m_k;
    const uint64_t slot = k - 11;
    // Rounds up: 130 bytes with k = 128 make 2 blocks. The 64-bit arithmetic keeps the sum from
    // wrapping for lengths near the 32-bit limit.
    const uint64_t blocks = (uint64_t {length} + k - 1) / k;
    // Every block but the first yields exactly one slot: a message that cannot fit
    // the capacity is refused before anything is decrypted.
    if ((blocks - 1) * slot + 1 > capacity) {
        *outLength = 0;
        return false;
    }
    // One slot per block. The plain text is collected here and copied to out only after the last
    // block succeeds, so a failure part way leaves out untouched.
    WorkBytes work(blocks * slot);
    WorkBytes plain(slot);
    if (!work || !plain) {
        *outLength = 0;
        return false;
    }
    uint64_t firstLength = 0;
    uint64_t position = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        // The short block comes first: 130 bytes with k = 128 split into 2 and 128, while 256
        // bytes split into 128 and 128.
        const uint32_t blockLength
            = b == 0 ? static_cast<uint32_t>((length - 1) % k + 1) : static_cast<uint32_t>(k);
        uint32_t message = static_cast<uint32_t>(slot);
        if (!decryptBlock(data + position, blockLength, plain.get(), &message)) {
            *outLength = 0;
            return false;
        }
        // Right-aligned in the block's slot; the slot's leading bytes stay zero.
        std::memcpy(work.get() + (b + 1) * slot - message, plain.get(), message);
        if (b == 0)
            firstLength = message;
        position += blockLength;
    }
    const uint64_t total = firstLength + (blocks - 1) * slot;
    // The earlier test assumed a first message of one byte; its real length is known only now. The
    // INT_MAX bound is there because the length is returned as an int.
    if (total > capacity || total > static_cast<uint64_t>(INT_MAX)) {
        *outLength = 0;
        return false;
    }
    // With slot 117 and a first message of 20 bytes, that message sits at offset 97, directly
    // before the second slot, so one copy of 137 bytes takes both.
    std::memcpy(out, work.get() + slot - firstLength, static_cast<size_t>(total));
    *outLength = static_cast<int>(total);
    return true;
}

bool RSA::encryptBlock(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    if (outLength == nullptr)
        return false;
    const uint32_t capacity = *outLength;
    *outLength = 0;
    if (data == nullptr || out == nullptr || m_k <= 11 || length == 0 || length > m_k - 11u || capacity < m_k)
        return false;
    WorkBytes block(m_k);
    if (!block)
        return false;
    bool accepted = false;
    // Without a check the first padded block is accepted. A rejected block is padded afresh, but a
    // failure in pad ends the call at once.
    for (int attempt = 0; attempt < kPaddingAttempts && !accepted; ++attempt) {
        if (!pad(data, length, block.get(), m_k))
            return false;
        accepted = !m_paddedBlockCheck || m_paddedBlockCheck(block.get(), m_k);
    }
    if (!accepted || !transform(block.get(), m_k, out))
        return false;
    *outLength = m_k;
    return true;
}

bool RSA::encrypt(const uint8_t* data, uint32_t length, uint8_t* out, int* outLength)
{
    if (data == nullptr || length == 0 || out == nullptr || outLength == nullptr || *outLength <= 0
        || m_k <= 11)
        return false;
    const uint64_t capacity = static_cast<uint64_t>(*outLength);
    const uint64_t chunk = m_k - 11u;
    // With k = 128 a chunk is 117 bytes, so 200 bytes make 2 chunks and 256 bytes of output. The
    // total is checked before anything is written.
    const uint64_t chunks = (uint64_t {length} + chunk - 1) / chunk;
    const uint64_t total = chunks * m_k;
    if (total > capacity || total > static_cast<uint64_t>(INT_MAX)) {
        *outLength = 0;
        return false;
    }
    uint64_t position = 0;
    for (uint64_t c = 0; c < chunks; ++c) {
        // The short chunk goes first, 83 and then 117 bytes for a length of 200, because decrypt
        // lets only the first block's message be shorter than a slot.
        const uint32_t size
            = c == 0 ? static_cast<uint32_t>((length - 1) % chunk + 1) : static_cast<uint32_t>(chunk);
        uint32_t written = m_k;
        // Blocks are written straight to out, so after a failure it may hold earlier blocks
        // although the length is 0.
        if (!encryptBlock(data + position, size, out + c * m_k, &written)) {
            *outLength = 0;
            return false;
        }
        position += size;
    }
    *outLength = static_cast<int>(total);
    return true;
}

bool RSA::crypt(bool encrypting, const uint8_t* data, uint32_t length, uint8_t* out, int* outLength)
{
    // The flag selects only the splitting and block format; the exponent is the stored one either
    // way.
    return encrypting ? encrypt(data, length, out, outLength) : decrypt(data, length, out, outLength);
}

} // namespace Morvak
