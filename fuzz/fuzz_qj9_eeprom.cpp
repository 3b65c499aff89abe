// The QJ9 family's EEPROM over any bytes: the bytes are the EEPROM (4,096 bytes, the rest 0xFF),
// read as the open function reads it (copies, CRC, decipher, record tree), then the calibration
// read from the tree.
#include "drivers/qj9/calibration_qj9.h"
#include "drivers/qj9/eepromtree_qj9.h"

#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > Morvak::QJ9::EepromSizeQJ9)
        return 0;
    std::vector<uint8_t> eeprom(Morvak::QJ9::EepromSizeQJ9, 0xFF);
    if (size > 0)
        std::memcpy(eeprom.data(), data, size);
    const auto tree = Morvak::QJ9::readEepromQJ9([&eeprom](uint16_t address, uint8_t* out, uint32_t length) {
        if (uint64_t {address} + length > eeprom.size())
            return false;
        std::memcpy(out, eeprom.data() + address, length);
        return true;
    });
    if (!tree)
        return 0;
    try {
        Morvak::QJ9::parseCalibrationQJ9(*tree);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
