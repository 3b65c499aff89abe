// The FX2 EEPROM block reader over arbitrary EEPROM bytes (read from address 9 with the
// 4,096-byte limit, checked with either checksum), and the raw block reader.
#include "exact_copy.h"
#include "usb/eepromblock.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFu)
        return 0;
    const auto eeprom = MorvakFuzz::exactCopy(data, size);
    const Morvak::EepromReader read = [&](uint16_t address, uint8_t* out, uint32_t length) {
        if (uint64_t {address} + length > size)
            return false;
        if (length > 0)
            std::memcpy(out, eeprom.get() + address, length);
        return true;
    };
    for (auto checksum : {Morvak::EepromBlockChecksum::Mpeg2, Morvak::EepromBlockChecksum::Zlib}) {
        try {
            Morvak::readEepromBlock(read, Morvak::kEepromBlockAddress, Morvak::kEepromBlockSizeLimit,
                                    checksum);
        } catch (const std::runtime_error&) {
            // A decoded plain text that is no chunk tree is reported by the parser.
        }
    }
    std::vector<uint8_t> raw(64);
    uint32_t length = static_cast<uint32_t>(raw.size());
    if (Morvak::readRawEepromBlock(read, raw.data(), &length) && length > raw.size())
        std::abort();
    return 0;
}
