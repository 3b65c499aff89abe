// The QJ2's EEPROM image over any bytes (the first 4,096, zero-filled when fewer, as the reader
// fills its buffer): identity, oscilloscope and generator calibration, through the EEPROM seam.
#include "drivers/qj2/calibration_qj2.h"
#include "exact_copy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    const auto bytes = MorvakFuzz::exactCopy(input, size);
    const uint8_t* data = bytes.get();
    const Morvak::EepromReader read = [&](uint16_t address, uint8_t* out, uint32_t length) {
        if (address != 0 || length != Morvak::QJ2::EEPROM_IMAGE_SIZE_QJ2)
            std::abort();
        if (size > 0)
            std::memcpy(out, data, std::min<size_t>(size, length));
        return true;
    };
    const auto image = Morvak::QJ2::readEepromQJ2(read);
    if (!image)
        std::abort();
    Morvak::HardwareInfo info;
    Morvak::QJ2::decodeIdentityQJ2(*image, info);
    // Only a finite, positive rate from the suffix table names a model.
    const Morvak::QJ2::CalibrationQJ2 c = Morvak::QJ2::decodeCalibrationQJ2(*image);
    if (!info.nameSuffix.empty() && !(std::isfinite(c.maxSampleRate) && c.maxSampleRate > 0))
        std::abort();
    if (c.format > 2 || image->hasGenerator() == (image->variant() == Morvak::QJ2::VARIANT_NO_GENERATOR_QJ2))
        std::abort();
    const Morvak::QJ2::GeneratorCalibrationQJ2 g = Morvak::QJ2::decodeGeneratorCalibrationQJ2(*image);
    if (!(g.maxFrequency >= 2e6 && g.maxFrequency <= 1e7))
        std::abort();
    return 0;
}
