// RSA decoding under the instruments' key: any cipher text and any capacity. The output
// buffer is exactly the capacity, so a plain text written past it is caught.
#include "exact_copy.h"
#include "usb/crypto/rsa.h"
#include "usb/eepromblock.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 0xFFFFu)
        return 0;
    // The first two bytes are the capacity (little-endian), the rest the cipher text.
    const int capacity = data[0] | data[1] << 8;
    const size_t length = size - 2;
    const auto cipher = MorvakFuzz::exactCopy(data + 2, length);
    auto out = std::make_unique<uint8_t[]>(capacity > 0 ? static_cast<size_t>(capacity) : 1);
    Morvak::RSA key(Morvak::kEepromKeyModulusHex, Morvak::kEepromKeyExponentHex);
    int outLength = capacity;
    if (key.decrypt(cipher.get(), static_cast<uint32_t>(length), out.get(), &outLength)) {
        if (outLength <= 0 || outLength > capacity)
            std::abort();
    } else if (capacity > 0 && length > 0 && outLength != 0) {
        std::abort();
    }
    uint32_t blockLength = static_cast<uint32_t>(capacity);
    if (key.decryptBlock(cipher.get(), static_cast<uint32_t>(length), out.get(), &blockLength)
        && (blockLength == 0 || blockLength > 21 || length > key.blockLength()))
        std::abort();
    return 0;
}
