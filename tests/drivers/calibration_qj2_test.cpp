// The QJ2's EEPROM image: identity by variant, serial and rate, the three calibration formats,
// the tables at their offsets, and reading through the EEPROM seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "drivers/qj2/calibration_qj2.h"
#include "qj2.h"

using namespace Morvak;
using namespace Morvak::QJ2;

namespace {

// Builds the EEPROM bytes for the given fields and wraps them in an image. Constructing the image
// also applies the serial-number fix-up, so the variant that comes out can differ from the one in
// the fields.
EepromImageQJ2 imageOf(const Fixtures::Qj2EepromFields& fields)
{
    return EepromImageQJ2(Fixtures::makeQj2EepromImage(fields));
}

// The first three members go into the image; the other five are what decoding must give back. The
// flags are compared with HardwareInfo::extraValue.
struct IdentityRow {
    uint8_t variant;
    uint32_t serial;
    float rate;
    const char* name;
    const char* shortName;
    uint32_t flags;
    const char* suffix;
    bool generator;
};

// Both are written into the image's rate like any other float, so the decoder has to reject them
// before it matches a rate to a suffix.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// The suffix depends on variant and rate together: 5e7 gives "-60" for variant 8 but nothing for
// 9, 10, 11, 13 and 14. A rate without a model, such as 3e7, leaves the suffix empty. Variants 0
// and 200 fall back to variant 8's name and flag, yet get no suffix at 5e7.
const IdentityRow IdentityRows[] = {
    {8, 20001, 5e7f, "Vantiqor QJ2", "QJ2", 2, "-60", true},
    {8, 20001, 1e8f, "Vantiqor QJ2", "QJ2", 2, "-700", true},
    {8, 20001, 2.5e7f, "Vantiqor QJ2", "QJ2", 2, "-86", true},
    {8, 20001, 1e7f, "Vantiqor QJ2", "QJ2", 2, "-70", true},
    {8, 20001, 5e6f, "Vantiqor QJ2", "QJ2", 2, "-6", true},
    {8, 20001, 3e7f, "Vantiqor QJ2", "QJ2", 2, "", true},
    {9, 20001, 5e7f, "RQB6000", "RQB6000", 1, "", true},
    {10, 20001, 5e7f, "RQB600", "RQB600", 1, "", true},
    {11, 20001, 5e7f, "PLX6000", "PLX6000", 4, "", false},
    {12, 20001, 1e8f, "QA-111", "QA-111", 16, "-700", true},
    {13, 20001, 5e7f, "Vantiqor QJ2", "QJ2", 128, "", true},
    {14, 20001, 5e7f, "Vantiqor QJ2", "QJ2", 256, "", true},
    {15, 20001, 2.5e7f, "Dremavon 3", "DV2", 32, "-86", true},
    {0, 20001, 5e7f, "Vantiqor QJ2", "QJ2", 2, "", true},
    {200, 20001, 5e7f, "Vantiqor QJ2", "QJ2", 2, "", true},
    // The serial-number fix-up: 13238..13248 are instruments without a generator.
    {8, 13237, 5e7f, "Vantiqor QJ2", "QJ2", 2, "-60", true},
    {8, 13238, 5e7f, "PLX6000", "PLX6000", 4, "", false},
    {12, 13248, 5e7f, "PLX6000", "PLX6000", 4, "", false},
    {8, 13249, 5e7f, "Vantiqor QJ2", "QJ2", 2, "-60", true},
    // A rate that is not finite and positive names no model.
    {8, 20001, NaN, "Vantiqor QJ2", "QJ2", 2, "", true},
    {8, 20001, Inf, "Vantiqor QJ2", "QJ2", 2, "", true},
    {15, 20001, -5e7f, "Dremavon 3", "DV2", 32, "", true},
    {12, 20001, 0.0f, "QA-111", "QA-111", 16, "", true},
};

} // namespace

TEST(EepromQJ2, IdentityByVariantSerialAndRate)
{
    for (const IdentityRow& row : IdentityRows) {
        // The braces turn the uint8_t variant into an int, because a stream would print it as a
        // character.
        SCOPED_TRACE(testing::Message()
                     << "variant " << int {row.variant} << " serial " << row.serial << " rate " << row.rate);
        auto fields = Fixtures::defaultQj2EepromFields();
        fields.variant = row.variant;
        fields.serialNumber = row.serial;
        fields.maxSampleRate = row.rate;
        const EepromImageQJ2 image = imageOf(fields);
        HardwareInfo info;
        decodeIdentityQJ2(image, info);
        EXPECT_EQ(info.name, row.name);
        EXPECT_EQ(info.shortName, row.shortName);
        EXPECT_EQ(info.extraValue, row.flags);
        EXPECT_EQ(info.nameSuffix, row.suffix);
        // The fix-up replaces the variant only. Serial 13238 is still reported as 13238 although
        // its unit is named PLX6000.
        EXPECT_EQ(info.serialNumber, row.serial);
        EXPECT_EQ(image.hasGenerator(), row.generator);
    }
}

TEST(EepromQJ2, IdentityDateAndPcbVersion)
{
    auto fields = Fixtures::defaultQj2EepromFields();
    fields.pcbMinor = 7;
    fields.calibrationYear = 2023;
    fields.calibrationMonth = 11;
    fields.calibrationDay = 30;
    auto bytes = Fixtures::makeQj2EepromImage(fields);
    bytes[20] = 0x5A; // not used
    HardwareInfo info;
    // The record starts with an old suffix, so the decoder has to overwrite the field; appending
    // to it or leaving it alone would fail below.
    info.nameSuffix = "stale";
    decodeIdentityQJ2(EepromImageQJ2(bytes), info);
    // The year takes the upper 16 bits, the month the next byte and the day the lowest: 2023, 11
    // and 30 pack to 0x07E70B1E.
    EXPECT_EQ(info.calibrationDate, (2023u << 16) | (11u << 8) | 30u);
    EXPECT_EQ(info.pcbVersionMajor, 1);
    EXPECT_EQ(info.pcbVersionMinor, 7);
    EXPECT_EQ(info.nameSuffix, "-60");
}

TEST(EepromQJ2, CalibrationFormats)
{
    const auto fields = Fixtures::defaultQj2EepromFields();
    // Pairs the raw numbers written for channel 1 with the record they must decode to, after
    // scaling to ohms and volts.
    struct Row {
        uint8_t format;
        Fixtures::Qj2ResistanceFields stored;
        ResistanceRecordQJ2 channel1;
    };
    // Format 0 stores the same numbers as format 2, yet a default record is expected, because
    // without a format the resistances are not read. In format 1 the source 2'500 becomes 2.5 and
    // the aux 12'345 becomes 1'234.5; in format 2 the source 25'000 becomes 2.5 and the aux stays
    // as it is.
    const Row rows[] = {
        {0, {1'000, 100'000, 1'000'000, 25'000}, {}},
        // Format 1: 16-bit aux in tenths of an ohm, 16-bit source in millivolts; the low series is 0.
        {1, {1'000, 12'345, 1'000'000, 2'500}, {2.5, 1'000, 1'234.5, 1'000'000, 0, 1'000}},
        // Format 2: 32-bit aux in ohms (the upper series), source in tenths of a millivolt.
        {2, {1'000, 100'000, 1'000'000, 25'000}, {2.5, 1'000, 100'000, 1'000'000, 1'000, 100'000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int {row.format});
        auto f = fields;
        f.format = row.format;
        f.resistance[0] = row.stored;
        const CalibrationQJ2 c = decodeCalibrationQJ2(imageOf(f));
        EXPECT_EQ(c.format, row.format);
        const ResistanceRecordQJ2& r = c.resistance[0];
        EXPECT_DOUBLE_EQ(r.source, row.channel1.source);
        EXPECT_DOUBLE_EQ(r.seriesA, row.channel1.seriesA);
        EXPECT_DOUBLE_EQ(r.aux, row.channel1.aux);
        EXPECT_DOUBLE_EQ(r.inputResistance, row.channel1.inputResistance);
        EXPECT_DOUBLE_EQ(r.seriesLow, row.channel1.seriesLow);
        EXPECT_DOUBLE_EQ(r.seriesHigh, row.channel1.seriesHigh);
        // The DAC tables are read in every format.
        EXPECT_EQ(c.dacTableA12, fields.dacTableA12);
        EXPECT_EQ(c.dacTableA8, fields.dacTableA8);
        EXPECT_EQ(c.dacTableB1, fields.dacTableB1);
        EXPECT_EQ(c.dacTableB2, fields.dacTableB2);
        EXPECT_DOUBLE_EQ(c.maxSampleRate, 5e7);
    }
    // Channel 2 sits 16 bytes further on.
    const CalibrationQJ2 c2 = decodeCalibrationQJ2(imageOf(fields));
    EXPECT_DOUBLE_EQ(c2.resistance[1].seriesA, 1'100);
    // 110'000 ohms would not fit format 1's 16-bit word of tenths, which ends at 6'553.5, so this
    // value also depends on the 32-bit read.
    EXPECT_DOUBLE_EQ(c2.resistance[1].aux, 110'000);
    EXPECT_DOUBLE_EQ(c2.resistance[1].inputResistance, 1'010'000);
    EXPECT_DOUBLE_EQ(c2.resistance[1].source, 2.6);
}

TEST(EepromQJ2, FormatOneFromTheAuxWordWithoutMarker)
{
    auto fields = Fixtures::defaultQj2EepromFields();
    fields.format = 1;
    auto bytes = Fixtures::makeQj2EepromImage(fields);
    // Byte 719 is the format marker. With it cleared, the decoder has to infer format 1 from the
    // aux word, which still holds a stored value.
    bytes[719] = 0;
    EXPECT_EQ(decodeCalibrationQJ2(EepromImageQJ2(bytes)).format, 1u);
    // Bytes 675 and 676 form the aux word. At 0xFFFF it counts as not written, and with no marker
    // either the result is format 0.
    bytes[675] = 0xFF;
    bytes[676] = 0xFF;
    EXPECT_EQ(decodeCalibrationQJ2(EepromImageQJ2(bytes)).format, 0u);
    bytes[719] = 7; // an unknown marker counts as none
    EXPECT_EQ(decodeCalibrationQJ2(EepromImageQJ2(bytes)).format, 0u);
}

TEST(EepromQJ2, GeneratorCalibration)
{
    auto fields = Fixtures::defaultQj2EepromFields();
    const GeneratorCalibrationQJ2 g = decodeGeneratorCalibrationQJ2(imageOf(fields));
    // The step tables, gain and offset come back exactly as stored; only the maximum frequency
    // below is checked against a range.
    EXPECT_EQ(g.offsetSteps, fields.offsetSteps);
    EXPECT_EQ(g.amplitudeSteps, fields.amplitudeSteps);
    EXPECT_EQ(g.gain, fields.gain);
    EXPECT_EQ(g.offset, fields.offset);
    EXPECT_EQ(g.firstSteps, fields.firstSteps);

    // Stored values from 2 to 10 MHz are used, both ends included. Anything outside is replaced by
    // 2 MHz, not clamped to the nearer end: 10'000'001 gives 2e6 and not 1e7.
    const std::pair<uint32_t, double> frequencies[] = {
        {5'000'000, 5e6}, {2'000'000, 2e6},  {10'000'000, 1e7},
        {1'999'999, 2e6}, {10'000'001, 2e6}, {0xFFFFFFFF, 2e6},
    };
    for (const auto& [stored, used] : frequencies) {
        fields.generatorMaxFrequency = stored;
        EXPECT_DOUBLE_EQ(decodeGeneratorCalibrationQJ2(imageOf(fields)).maxFrequency, used) << stored;
    }
}

TEST(EepromQJ2, ReadThroughTheEepromSeam)
{
    const auto bytes = Fixtures::makeQj2EepromImage([] {
        auto f = Fixtures::defaultQj2EepromFields();
        f.serialNumber = 13240;
        return f;
    }());
    // Starts at a value the reader must not be called with, so that the 0 expected below can only
    // come from the call.
    uint16_t address = 0xFFFF;
    uint32_t length = 0;
    auto image = readEepromQJ2([&](uint16_t a, uint8_t* data, uint32_t n) {
        address = a;
        length = n;
        // Taking the smaller length keeps the copy inside both the source and the caller's buffer.
        std::copy_n(bytes.begin(), std::min<std::size_t>(n, bytes.size()), data);
        return true;
    });
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(address, 0);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(image->variant(), VARIANT_NO_GENERATOR_QJ2); // fix-up applied on building
    EXPECT_FALSE(image->hasGenerator());

    // A read that reports failure and an empty reader both give a null image, so callers have to
    // test the pointer. An exception from the reader is passed on and not turned into null.
    EXPECT_EQ(readEepromQJ2([](uint16_t, uint8_t*, uint32_t) { return false; }), nullptr);
    EXPECT_EQ(readEepromQJ2(EepromReader {}), nullptr);
    EXPECT_THROW(
        readEepromQJ2([](uint16_t, uint8_t*, uint32_t) -> bool { throw std::runtime_error("gone"); }),
        std::runtime_error);
}

TEST(EepromQJ2, ShortInputIsZeroFilled)
{
    const uint8_t few[] = {1, 2, 3};
    const EepromImageQJ2 image(few);
    EXPECT_EQ(image.bytes().size(), 4096u);
    EXPECT_EQ(image.u8(2), 3);
    // 4092 is the last address where four bytes fit, as 4092 + 4 = 4096. One further would need
    // byte 4096, so it throws.
    EXPECT_EQ(image.u32(4092), 0u);
    EXPECT_THROW(image.u32(4093), std::out_of_range);
    HardwareInfo info;
    decodeIdentityQJ2(image, info);
    // An image that is almost all zeros still decodes: the name falls back to the default model
    // and the suffix stays empty.
    EXPECT_EQ(info.name, "Vantiqor QJ2");
    EXPECT_EQ(info.nameSuffix, "");
}

TEST(EepromQJ2, ReadThroughAControllerChannel)
{
    // The controller channels' signature: readEeprom(address, void*, length).
    struct Controller {
        std::vector<uint8_t> eeprom;
        bool ok = true;
        bool readEeprom(uint16_t address, void* data, uint32_t length)
        {
            // Widening the length first makes the sum a std::size_t. In 32 bits a large length
            // could wrap around and pass the check.
            if (!ok || address + std::size_t {length} > eeprom.size())
                return false;
            std::memcpy(data, eeprom.data() + address, length);
            return true;
        }
    };
    Controller controller {Fixtures::makeQj2EepromImage(Fixtures::defaultQj2EepromFields())};
    // This call takes the controller itself in place of a reader function, and a failed read gives
    // null in the same way.
    const auto image = readEepromQJ2(controller);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(std::equal(image->bytes().begin(), image->bytes().end(), controller.eeprom.begin()));
    controller.ok = false;
    EXPECT_EQ(readEepromQJ2(controller), nullptr);
}
