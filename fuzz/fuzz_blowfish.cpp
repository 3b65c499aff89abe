// The calibration decipher over any length: the first byte gives the key text's length,
// then the key text, then the cipher text. Buffers are exact, the result must not
// depend on whether it is deciphered in place.
#include "exact_copy.h"
#include "usb/crypto/blowfish.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t keyLength = std::min<size_t>(data[0] % 48, size - 1);
    std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
    key = key.c_str(); // the key text ends at its first zero byte
    const size_t length = size - 1 - keyLength;
    const auto source = MorvakFuzz::exactCopy(data + 1 + keyLength, length);
    auto out = std::make_unique<uint8_t[]>(length > 0 ? length : 1);
    uint32_t outLength = 0;
    const bool ok
        = Morvak::blowfishDecrypt(key.c_str(), source.get(), static_cast<int>(length), out.get(), &outLength);
    if (ok != (length <= 32767))
        std::abort();
    if (!ok)
        return 0;
    if (outLength != length)
        std::abort();
    // The partial last block is copied unchanged.
    const size_t whole = length & ~size_t {7};
    if (std::memcmp(out.get() + whole, source.get() + whole, length - whole) != 0)
        std::abort();
    auto inPlace = MorvakFuzz::exactCopy(data + 1 + keyLength, length);
    Morvak::blowfishDecrypt(key.c_str(), inPlace.get(), static_cast<int>(length), inPlace.get(), nullptr);
    if (length > 0 && std::memcmp(inPlace.get(), out.get(), length) != 0)
        std::abort();
    return 0;
}
