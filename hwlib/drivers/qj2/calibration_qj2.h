// The QJ2's EEPROM image: the first 4096 bytes behind its FX2 controller in a fixed layout
// (little-endian fields at fixed offsets, no checksum), decoded field by field into the identity,
// the oscilloscope's calibration and the generator's calibration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "hardware/hardware_info.h"
#include "usb/eepromblock.h"

namespace Morvak::QJ2 {

inline constexpr std::size_t EEPROM_IMAGE_SIZE_QJ2 = 4096;
// The variant byte of the instruments without a generator.
inline constexpr uint8_t VARIANT_NO_GENERATOR_QJ2 = 11;

// Owned copy of the image. Building it applies the serial-number fix-up: serials 13238..13248
// are instruments without a generator whatever their variant byte says.
class EepromImageQJ2 {
public:
    // Takes the first 4096 bytes; a shorter input is zero-filled to the full size.
    explicit EepromImageQJ2(std::span<const uint8_t> bytes);

    bool hasGenerator() const { return variant() != VARIANT_NO_GENERATOR_QJ2; }
    uint8_t variant() const { return m_bytes[10]; }
    uint32_t serialNumber() const { return u32(11); }

    uint8_t u8(std::size_t offset) const { return m_bytes.at(offset); }
    uint16_t u16(std::size_t offset) const;
    uint32_t u32(std::size_t offset) const;
    float f32(std::size_t offset) const;
    std::span<const uint8_t> bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// Reads 4096 bytes from EEPROM address 0 into a zero-filled buffer; a read reporting failure
// gives none, an exception of the reader passes through.
std::unique_ptr<EepromImageQJ2> readEepromQJ2(const EepromReader& read);
// The same through a controller channel's readEeprom (FX2); a template, so that the image and its
// decoders need nothing of the USB transport.
template <typename C>
concept EepromChannelQJ2 = requires(C& c, uint8_t* data)
{
    c.readEeprom(uint16_t {}, data, uint32_t {});
};
template <EepromChannelQJ2 Controller>
std::unique_ptr<EepromImageQJ2> readEepromQJ2(Controller& controller)
{
    return readEepromQJ2([&controller](uint16_t address, uint8_t* data, uint32_t length) {
        return controller.readEeprom(address, data, length);
    });
}

// Serial number, names, name suffix (by the maximum sample rate, variants 8, 12 and 15 only; a
// rate that is not finite and positive sets none), calibration date, flags value (the extra
// value) and PCB version 1.<byte 16>.
void decodeIdentityQJ2(const EepromImageQJ2& image, HardwareInfo& info);

// The name suffix a maximum sample rate gives (variants with a suffix); empty when none.
const char* rateSuffixQJ2(double maxSampleRate);

// The six values of one channel's resistance measurement.
struct ResistanceRecordQJ2 {
    double source = 0;          // volts
    double seriesA = 0;         // ohms
    double aux = 0;             // ohms
    double inputResistance = 0; // ohms
    double seriesLow = 0;       // ohms, lower resistance ranges
    double seriesHigh = 0;      // ohms, upper resistance ranges
};

using DacTableQJ2 = std::array<uint16_t, 12>;

// What the oscilloscope takes from the image.
struct CalibrationQJ2 {
    uint32_t format = 0; // 0 no resistance record, 1 or 2
    double maxSampleRate = 0;
    std::array<ResistanceRecordQJ2, 2> resistance {}; // zeros in format 0
    std::array<DacTableQJ2, 2> dacTableA12 {};
    std::array<DacTableQJ2, 2> dacTableA8 {};
    std::array<DacTableQJ2, 2> dacTableB1 {};
    std::array<DacTableQJ2, 2> dacTableB2 {};
};
CalibrationQJ2 decodeCalibrationQJ2(const EepromImageQJ2& image);

// What the generator takes from the image.
struct GeneratorCalibrationQJ2 {
    std::array<std::array<uint16_t, 15>, 7> offsetSteps {};    // T1
    std::array<std::array<uint16_t, 15>, 7> amplitudeSteps {}; // T2
    std::array<uint16_t, 3> gain {};                           // 12 V, 1.2 V, 0.12 V ranges
    std::array<uint16_t, 3> offset {};                         // same order
    std::array<uint16_t, 3> firstSteps {};                     // S0, S1, S2
    double maxFrequency = 2e6;                                 // the stored value only within 2e6..1e7
};
GeneratorCalibrationQJ2 decodeGeneratorCalibrationQJ2(const EepromImageQJ2& image);

} // namespace Morvak::QJ2
