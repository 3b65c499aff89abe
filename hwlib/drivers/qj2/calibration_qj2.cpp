/*
 * Fetches the QJ2's EEPROM bytes and turns them into identity, oscilloscope and generator records.
 * The image object takes its own copy and corrects the variant once, in its constructor, so that
 * hasGenerator and the identity decoder agree afterwards. The decoders only read that image and
 * share no other state, so they can be called in whatever order suits the caller. Multi-byte reads
 * go through checked accessors that throw when a field would reach past the end.
 */
#include "drivers/qj2/calibration_qj2.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/formats/byteorder.h"

namespace Morvak::QJ2 {

namespace {

// Field offsets of the image.
constexpr std::size_t VARIANT_OFFSET = 10;
constexpr std::size_t PCB_MINOR_OFFSET = 16;
constexpr std::size_t CAL_YEAR_OFFSET = 17;
constexpr std::size_t CAL_MONTH_OFFSET = 19;
constexpr std::size_t CAL_DAY_OFFSET = 21;
constexpr std::size_t DAC_A12_OFFSET = 27;
constexpr std::size_t DAC_A8_OFFSET = 75;
constexpr std::size_t DAC_B1_OFFSET = 123;
constexpr std::size_t DAC_B2_OFFSET = 171;
// Twelve 16-bit values for each channel: channel 1 of the A12 table starts at 27 + 24 = 51 and
// ends at 74, right before the A8 table.
constexpr std::size_t DAC_CHANNEL_STRIDE = 24;
constexpr std::size_t OFFSET_STEPS_OFFSET = 219;
constexpr std::size_t AMPLITUDE_STEPS_OFFSET = 429;
// Fifteen 16-bit values for each row. Seven rows take 210 bytes, so the offset steps from 219 end
// where the amplitude steps begin, at 429, and those end at 639.
constexpr std::size_t STEP_ROW_STRIDE = 30;
constexpr std::size_t GAIN_WORDS_OFFSET = 639;
constexpr std::size_t OFFSET_WORDS_OFFSET = 645;
constexpr std::size_t FIRST_STEP_WORDS_OFFSET = 651;
constexpr std::size_t MAX_SAMPLE_RATE_OFFSET = 663;
constexpr std::size_t RESISTANCE_OFFSET = 671;
constexpr std::size_t RESISTANCE_CHANNEL_STRIDE = 16;
constexpr std::size_t GENERATOR_MAX_FREQUENCY_OFFSET = 713;
constexpr std::size_t FORMAT_MARKER_OFFSET = 719;

constexpr uint32_t NO_GENERATOR_SERIAL_FIRST = 13238;
constexpr uint32_t NO_GENERATOR_SERIAL_LAST = 13248;

struct VariantQJ2 {
    const char* name;
    const char* shortName;
    uint32_t flags;
    // Whether the maximum sample rate adds a suffix to the name.
    bool rateSuffix;
};

// Variants 8 to 15; any other variant reads as the plain instrument without a suffix.
constexpr std::array<VariantQJ2, 8> VariantsQJ2 {{
    {"Vantiqor QJ2", "QJ2", 2, true},
    {"RQB6000", "RQB6000", 1, false},
    {"RQB600", "RQB600", 1, false},
    {"PLX6000", "PLX6000", 4, false},
    {"QA-111", "QA-111", 16, true},
    {"Vantiqor QJ2", "QJ2", 128, false},
    {"Vantiqor QJ2", "QJ2", 256, false},
    {"Dremavon 3", "DV2", 32, true},
}};
constexpr VariantQJ2 OtherVariantQJ2 {"Vantiqor QJ2", "QJ2", 2, false};

struct RateSuffixQJ2 {
    double rate;
    const char* suffix;
};
constexpr std::array<RateSuffixQJ2, 5> RateSuffixesQJ2 {{
    {1e8, "-700"},
    {5e7, "-60"},
    {2.5e7, "-86"},
    {1e7, "-70"},
    {5e6, "-6"},
}};

// The value-changed rule read as equality: both tiny, or within the larger magnitude times the
// double epsilon; NaN equals nothing.
bool sameValueQJ2(double a, double b)
{
    if (std::fabs(a) < 1e-12 && std::fabs(b) < 1e-12)
        return true;
    // Infinities need an exact comparison: the tolerance below would itself be infinite, and a
    // finite rate would then equal an infinite one.
    if (std::isinf(a) || std::isinf(b))
        return a == b;
    // For 1e8 the tolerance is about 2e-8, far below the spacing of 8 between neighbouring floats
    // there, so a stored rate has to hit the listed one exactly.
    return std::fabs(a - b) <= std::max(std::fabs(a), std::fabs(b)) * std::numeric_limits<double>::epsilon();
}

DacTableQJ2 dacTableAt(const EepromImageQJ2& image, std::size_t offset)
{
    DacTableQJ2 table {};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = image.u16(offset + 2 * i);
    return table;
}

uint32_t formatOf(const EepromImageQJ2& image)
{
    const uint8_t marker = image.u8(FORMAT_MARKER_OFFSET);
    if (marker == 2)
        return 2;
    // Without a marker of 1 or 2, the word at 675 decides. It is where format 1 keeps channel 0's
    // aux value; 0xFFFF there means that no resistance record is read.
    if (marker == 1 || image.u16(RESISTANCE_OFFSET + 4) != 0xFFFF)
        return 1;
    return 0;
}

} // namespace

EepromImageQJ2::EepromImageQJ2(std::span<const uint8_t> bytes) : m_bytes(EEPROM_IMAGE_SIZE_QJ2, 0)
{
    // The copy has to come before serialNumber(), which reads from m_bytes. Bytes past the end of
    // a short input stay zero.
    std::copy_n(bytes.begin(), std::min(bytes.size(), EEPROM_IMAGE_SIZE_QJ2), m_bytes.begin());
    const uint32_t serial = serialNumber();
    // Both ends belong to the range. The variant is overwritten in the owned copy, so such an
    // instrument also takes its name from the row of variant 11, whatever was stored.
    if (serial >= NO_GENERATOR_SERIAL_FIRST && serial <= NO_GENERATOR_SERIAL_LAST)
        m_bytes[VARIANT_OFFSET] = VARIANT_NO_GENERATOR_QJ2;
}

uint16_t EepromImageQJ2::u16(std::size_t offset) const
{
    // The last offset accepted in a 4096-byte image is 4094; for u32 it is 4092.
    if (offset + 2 > m_bytes.size())
        throw std::out_of_range("EEPROM field outside the image");
    return readLE16(m_bytes.data() + offset);
}

uint32_t EepromImageQJ2::u32(std::size_t offset) const
{
    if (offset + 4 > m_bytes.size())
        throw std::out_of_range("EEPROM field outside the image");
    return readLE32(m_bytes.data() + offset);
}

float EepromImageQJ2::f32(std::size_t offset) const
{
    // Takes the four bytes as the bit pattern of a float, with no numeric conversion, so a stored
    // NaN or infinity comes through and callers must expect it.
    return std::bit_cast<float>(u32(offset));
}

std::unique_ptr<EepromImageQJ2> readEepromQJ2(const EepromReader& read)
{
    std::vector<uint8_t> buffer(EEPROM_IMAGE_SIZE_QJ2, 0);
    // An empty reader is tested before the call and gives null, just as a failed read does.
    if (!read || !read(0, buffer.data(), static_cast<uint32_t>(buffer.size())))
        return nullptr;
    return std::make_unique<EepromImageQJ2>(buffer);
}

const char* rateSuffixQJ2(double maxSampleRate)
{
    // A rate that is not finite and positive names no model.
    if (!(std::isfinite(maxSampleRate) && maxSampleRate > 0))
        return "";
    for (const auto& row : RateSuffixesQJ2) {
        if (sameValueQJ2(maxSampleRate, row.rate))
            return row.suffix;
    }
    return "";
}

void decodeIdentityQJ2(const EepromImageQJ2& image, HardwareInfo& info)
{
    const uint8_t variant = image.variant();
    // Variant 8 picks row 0 and variant 15 row 7. The range test also keeps smaller variants from
    // giving a negative index.
    const VariantQJ2& row = variant >= 8 && variant <= 15 ? VariantsQJ2[variant - 8] : OtherVariantQJ2;
    info.extraValue = row.flags;
    info.serialNumber = image.serialNumber();
    info.pcbVersionMajor = 1;
    info.pcbVersionMinor = image.u8(PCB_MINOR_OFFSET);
    // Packs the year into the upper 16 bits, the month into bits 8 to 15 and the day into the
    // lowest byte, so that dates compare as numbers. Month 3 and day 15 give 0x030F in the low
    // half.
    info.calibrationDate = uint32_t {image.u16(CAL_YEAR_OFFSET)} << 16
        | uint32_t {image.u8(CAL_MONTH_OFFSET)} << 8 | image.u8(CAL_DAY_OFFSET);
    info.name = row.name;
    info.shortName = row.shortName;
    info.nameSuffix = row.rateSuffix ? rateSuffixQJ2(image.f32(MAX_SAMPLE_RATE_OFFSET)) : "";
}

CalibrationQJ2 decodeCalibrationQJ2(const EepromImageQJ2& image)
{
    CalibrationQJ2 c;
    c.format = formatOf(image);
    c.maxSampleRate = image.f32(MAX_SAMPLE_RATE_OFFSET);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        c.dacTableA12[ch] = dacTableAt(image, DAC_A12_OFFSET + ch * DAC_CHANNEL_STRIDE);
        c.dacTableA8[ch] = dacTableAt(image, DAC_A8_OFFSET + ch * DAC_CHANNEL_STRIDE);
        c.dacTableB1[ch] = dacTableAt(image, DAC_B1_OFFSET + ch * DAC_CHANNEL_STRIDE);
        c.dacTableB2[ch] = dacTableAt(image, DAC_B2_OFFSET + ch * DAC_CHANNEL_STRIDE);
        // The DAC tables are read in each format; the resistance fields keep their zeros in format
        // 0.
        if (c.format == 0)
            continue;
        const std::size_t base = RESISTANCE_OFFSET + ch * RESISTANCE_CHANNEL_STRIDE;
        ResistanceRecordQJ2& r = c.resistance[ch];
        r.seriesA = image.u32(base);
        r.inputResistance = image.u32(base + 8);
        // The formats differ in width and scale. Format 1 holds aux as 16 bits in tenths and
        // source in thousandths, so 2500 reads as 2.5; format 2 holds both as 32 bits, aux
        // unscaled and source in ten-thousandths, so 25000 reads as 2.5. Only format 2 has a
        // second series value: it comes from aux and serves the upper ranges, while format 1 uses
        // seriesA there and 0 for the lower ones.
        if (c.format == 1) {
            r.aux = image.u16(base + 4) / 10.0;
            r.source = image.u16(base + 12) / 1000.0;
            r.seriesLow = 0;
            r.seriesHigh = r.seriesA;
        } else {
            r.aux = image.u32(base + 4);
            r.source = image.u32(base + 12) / 10000.0;
            r.seriesLow = r.seriesA;
            r.seriesHigh = r.aux;
        }
    }
    return c;
}

GeneratorCalibrationQJ2 decodeGeneratorCalibrationQJ2(const EepromImageQJ2& image)
{
    GeneratorCalibrationQJ2 g;
    // Both step tables have the same shape, so one pair of loops fills them.
    for (std::size_t row = 0; row < g.offsetSteps.size(); ++row) {
        for (std::size_t i = 0; i < g.offsetSteps[row].size(); ++i) {
            g.offsetSteps[row][i] = image.u16(OFFSET_STEPS_OFFSET + row * STEP_ROW_STRIDE + 2 * i);
            g.amplitudeSteps[row][i] = image.u16(AMPLITUDE_STEPS_OFFSET + row * STEP_ROW_STRIDE + 2 * i);
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        g.gain[i] = image.u16(GAIN_WORDS_OFFSET + 2 * i);
        g.offset[i] = image.u16(OFFSET_WORDS_OFFSET + 2 * i);
        g.firstSteps[i] = image.u16(FIRST_STEP_WORDS_OFFSET + 2 * i);
    }
    const uint32_t maxFrequency = image.u32(GENERATOR_MAX_FREQUENCY_OFFSET);
    // A stored value outside the limits, such as 12,000,000, leaves the default of 2e6 in place.
    if (maxFrequency >= 2'000'000 && maxFrequency <= 10'000'000)
        g.maxFrequency = maxFrequency;
    return g;
}

} // namespace Morvak::QJ2
