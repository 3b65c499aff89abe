// The analog front end of one channel: coupling, offset, gain trim, clipping at the range, the
// converter's resolution and the layout of its codes in the sample memory and on the wire.
// A board maps its relay, DAC and register words to these settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace UsbSim {

enum class Coupling {
    Dc,
    Ac,     // a first-order high-pass at acCornerHz in front of the converter
    Ground, // the input is disconnected: the converter sees 0 V (plus the offset)
};

// How a code sits in a sample. bits (8-16) of resolution in bytesPerSample (1 or 2) bytes;
// signed (two's complement, 0 V = 0) or offset binary (0 V = 2^(bits-1)); left-justified
// (the code in the top bits, zeros below) or right-justified (signed codes sign-extended);
// little- or big-endian on the wire.
struct CodeLayout {
    unsigned bits = 8;
    unsigned bytesPerSample = 1;
    bool signedCodes = false;
    bool leftJustified = false;
    bool bigEndian = false;
    bool valid() const
    {
        return bits >= 8 && bits <= 16 && (bytesPerSample == 1 || bytesPerSample == 2)
            && bits <= 8 * bytesPerSample;
    }
};

struct FrontEndSettings {
    double range = 1.0; // full scale: the codes span -range .. +range
    Coupling coupling = Coupling::Dc;
    double acCornerHz = 10.0;
    double offsetVolts = 0.0; // added to the input before the trim and the clipping
    double gainTrim = 1.0;    // multiplies the input (after the offset)
    CodeLayout layout;
};

// A family's calibration: the raw codes its converter gives at known input volts (the
// fixture's raw-code table), interpolated linearly between the points and extended along the
// end segments. Codes are offset binary (0 .. 2^bits - 1) before the layout.
class CalibrationMap {
public:
    CalibrationMap() = default;
    // Points need not be sorted; fewer than two points make an empty map (the ideal transfer).
    static CalibrationMap fromRawCodes(std::vector<std::pair<double, double>> voltsToCode);
    bool empty() const { return m_points.size() < 2; }
    double code(double volts) const;
    // One segment (two points): its ends, for loops that need no search.
    bool linear() const { return m_points.size() == 2; }
    const std::pair<double, double>& point(size_t i) const { return m_points[i]; }

private:
    std::vector<std::pair<double, double>> m_points;
};

class FrontEnd {
public:
    explicit FrontEnd(const FrontEndSettings& settings = {}) { configure(settings); }
    // Also forgets the AC coupling's charge. An invalid layout keeps 8 bits in one byte.
    void configure(const FrontEndSettings& settings);
    const FrontEndSettings& settings() const { return m_settings; }
    void setCalibration(CalibrationMap map) { m_calibration = std::move(map); }
    // The AC coupling's capacitor discharged (a step then passes whole and decays).
    void resetCoupling() { m_capacitor = 0.0; }

    // The offset-binary code (0 .. 2^bits - 1) of what the converter sees as volts; clipped.
    uint32_t code(double converterVolts) const;
    // The code as the sample word in memory (sign layout and justification, no byte order).
    uint16_t word(uint32_t code) const
    {
        const uint32_t c = code ^ m_signFlip;
        const uint32_t extension = m_extension & (0u - ((c >> m_signShift) & 1u));
        return static_cast<uint16_t>(((c << m_justify) | extension) & m_wordMask);
    }
    // The sample's bytes (bytesPerSample of them) in the layout's byte order.
    void store(uint16_t word, uint8_t* out) const;
    // The input volts that the middle of an offset-binary code stands for (ideal transfer, no
    // coupling): the inverse a host applies.
    double volts(uint32_t code) const;

    // Input volts sampled every dt seconds to sample words, through the coupling (its state
    // carries over from call to call, as a capacitor's charge does).
    void convert(const float* volts, size_t count, double dt, uint16_t* words);

private:
    FrontEndSettings m_settings;
    CalibrationMap m_calibration;
    double m_capacitor = 0.0;
    double m_codeScale = 128.0; // codes per volt
    uint32_t m_maxCode = 255;
    // The word layout, worked out once: the sign bit flipped for two's complement, the shift
    // of left justification, the sign extension of right-justified signed codes.
    uint32_t m_signFlip = 0;
    unsigned m_signShift = 7;
    unsigned m_justify = 0;
    uint32_t m_extension = 0;
    uint32_t m_wordMask = 0xFF;
};

} // namespace UsbSim
