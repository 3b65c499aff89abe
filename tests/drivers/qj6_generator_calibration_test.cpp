// The QJ6 generator's calibration reader over the fixture's chunk tree (each row changes one
// thing of it), and the DAC arithmetic on calibrations whose segments have no width.
#include "drivers/qj6/hardware_generator_qj6.h"

#include "core/formats/iffchunk.h"
#include "fixtures/qj6.h"
#include "hardware/hardware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace Morvak;
using namespace Morvak::QJ6;
using Morvak::Fixtures::Qj6EepromFields;

namespace {

QJ6GeneratorCalibration parseFields(const Qj6EepromFields& fields)
{
    const EepromIFF eeprom(Morvak::Fixtures::makeQj6EepromTree(fields).release());
    return parseGeneratorCalibrationQJ6(eeprom);
}

// The bytes of a double as the host stores them, cut off below 8 bytes and padded with zeros
// above, so a chunk can be made too short or too long on purpose.
std::vector<uint8_t> doubleBytes(double value, std::size_t size)
{
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), &value, std::min<std::size_t>(size, 8));
    return out;
}

// One variation of the fixture. An empty change leaves the fixture as it is, and check may be
// empty only when fails is set, since calling an empty std::function throws.
struct CalibrationRow {
    const char* name;
    std::function<void(Qj6EepromFields&)> change;
    bool fails;
    std::function<void(const QJ6GeneratorCalibration&)> check;
};

} // namespace

TEST(QJ6GeneratorCalibration, FixtureRowsDecodeOrFailAsTheReaderSays)
{
    // The row lambda that compares against this captures it by reference, so it has to outlive the
    // loop over the rows.
    const auto defaults = QJ6GeneratorCalibration::defaultBreakpoints();
    const std::vector<CalibrationRow> rows {
        {"complete", nullptr, false,
         [](const QJ6GeneratorCalibration& c) {
             EXPECT_TRUE(c.hasGenerator);
             EXPECT_FALSE(c.rangeOffsetTables);
             // The 25 codes lie one volt apart from -12 V to +12 V, so these two ends average 3600
             // / 24 = 150 codes per volt around the middle code 2048.
             EXPECT_EQ(c.offsetCodes[0], 2048 - 1800);
             EXPECT_EQ(c.offsetCodes[24], 2048 + 1800);
             EXPECT_EQ(c.fineOffset[7], 2048);
             EXPECT_EQ(c.amplitudeCodes[2][11], 4000);
             EXPECT_EQ(c.nameSuffix, "-S");
         }},
        {"no EGEN: zero codes, default limits", [](Qj6EepromFields& f) { f.generator.present = false; },
         false,
         [&](const QJ6GeneratorCalibration& c) {
             EXPECT_FALSE(c.hasGenerator);
             EXPECT_EQ(c.offsetCodes, (std::array<uint16_t, 25> {}));
             EXPECT_EQ(c.amplitudeCodes[1], (std::array<uint16_t, 12> {}));
             EXPECT_EQ(c.amplitudeBreakpoints, defaults);
             EXPECT_EQ(c.maxSampleFrequency, 2.4e8);
             EXPECT_EQ(c.maxSignalFrequency, 3e7);
             EXPECT_EQ(c.maxDataLength, 67'108'864u);
         }},
        {"EFOF of 48 bytes",
         [](Qj6EepromFields& f) {
             // The 25 fine offsets of 16 bits take 50 bytes; 48 is one word short and, unlike 96,
             // no other accepted layout.
             f.generator.rawChunks = {{"EFOF", std::vector<uint8_t>(48)}};
         },
         true, nullptr},
        {"EFOF of 96 bytes: per-range tables",
         [](Qj6EepromFields& f) {
             // The size alone selects the layout: at 96 bytes the per-range tables are filled and
             // the single fine offset table stays zero.
             f.generator.fineOffsetSize = 96;
             f.generator.rangeOffset[1][3] = 0x123;
         },
         false,
         [](const QJ6GeneratorCalibration& c) {
             EXPECT_TRUE(c.rangeOffsetTables);
             EXPECT_EQ(c.rangeOffset[1][3], 0x123);
             EXPECT_EQ(c.fineOffset[0], 0);
         }},
        {"no EFOF: neither", [](Qj6EepromFields& f) { f.generator.fineOffsetSize = 0; }, false,
         [](const QJ6GeneratorCalibration& c) {
             EXPECT_FALSE(c.rangeOffsetTables);
             EXPECT_EQ(c.fineOffset, (std::array<uint16_t, 25> {}));
         }},
        {"EOFF missing",
         [](Qj6EepromFields& f) {
             f.generator.rawChunks = {{"EOFF", {}}};
         },
         true, nullptr},
        {"EOFF of 48 bytes",
         [](Qj6EepromFields& f) {
             // One word short of the 25 codes. The coarse codes have no default to fall back on,
             // so the reader refuses the calibration.
             f.generator.rawChunks = {{"EOFF", std::vector<uint8_t>(48)}};
         },
         true, nullptr},
        {"EGAI of 70 bytes",
         [](Qj6EepromFields& f) {
             // Three ranges of 12 codes take 72 bytes, so 70 is one code short.
             f.generator.rawChunks = {{"EGAI", std::vector<uint8_t>(70)}};
         },
         true, nullptr},
        {"EGAR of 280 bytes: default breakpoints",
         [](Qj6EepromFields& f) {
             // Three ranges of 12 doubles take 288 bytes, so 280 is one double short. Breakpoints
             // have defaults, so this is no failure, and the 0x55 filling would show if any of it
             // were used.
             f.generator.rawChunks = {{"EGAR", std::vector<uint8_t>(280, 0x55)}};
         },
         false,
         [](const QJ6GeneratorCalibration& c) {
             EXPECT_DOUBLE_EQ(c.amplitudeBreakpoints[2][11], 12.6);
             EXPECT_DOUBLE_EQ(c.amplitudeBreakpoints[0][11], 0.126);
         }},
        {"ESIF of 4 bytes keeps 3e7",
         [](Qj6EepromFields& f) {
             // Too short for a double, so the default limit stays.
             f.generator.rawChunks = {{"ESIF", std::vector<uint8_t>(4, 1)}};
         },
         false, [](const QJ6GeneratorCalibration& c) { EXPECT_EQ(c.maxSignalFrequency, 3e7); }},
        {"ESIF of 16 bytes takes its first double",
         [](Qj6EepromFields& f) {
             f.generator.rawChunks = {{"ESIF", doubleBytes(2e7, 16)}};
         },
         false, [](const QJ6GeneratorCalibration& c) { EXPECT_EQ(c.maxSignalFrequency, 2e7); }},
        {"stored word 0x8000 is the code 0x800",
         [](Qj6EepromFields& f) { f.generator.offsetCodes[5] = 0x800; }, false,
         [](const QJ6GeneratorCalibration& c) { EXPECT_EQ(c.offsetCodes[5], 0x800); }},
        {"CFRQ of 16 bytes: no bandwidth correction",
         [](Qj6EepromFields& f) {
             // Two doubles where the three ranges need 24 bytes. The filling is not zero, so a
             // partly read chunk would fail the check for zeros.
             f.generator.rawChunks = {{"CFRQ", std::vector<uint8_t>(16, 0x40)}};
         },
         false, [](const QJ6GeneratorCalibration& c) { EXPECT_EQ(c.bandwidth, (std::array<double, 3> {})); }},
    };
    for (const CalibrationRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so one row's change cannot leak into the next.
        Qj6EepromFields fields = Morvak::Fixtures::defaultQj6EepromFields(3);
        if (row.change)
            row.change(fields);
        if (row.fails) {
            EXPECT_THROW(parseFields(fields), AbstractHardware::ENoCalibration);
            continue;
        }
        const QJ6GeneratorCalibration c = parseFields(fields);
        row.check(c);
    }
}

TEST(QJ6GeneratorCalibration, ABadRootIsNoCalibration)
{
    // The cast gives the null its chunk pointer type; a missing root must be reported as no
    // calibration and not be dereferenced.
    EXPECT_THROW(parseGeneratorCalibrationQJ6(EepromIFF(static_cast<IffChunk*>(nullptr))),
                 AbstractHardware::ENoCalibration);
    // The root is a RIFF chunk as such, but its form identifier is another one, which is refused
    // in the same way.
    const EepromIFF other(new IffChunk(IffChunk::RIFF, IffChunk::makeId("ESCP")));
    EXPECT_THROW(parseGeneratorCalibrationQJ6(other), AbstractHardware::ENoCalibration);
}

// A segment whose two codes are equal (no slope) and offset codes whose extended segment
// leaves the 12-bit range: every code stays a 12-bit code and nothing becomes NaN.
TEST(QJ6GeneratorCalibration, DegenerateSegmentsGiveBoundedCodes)
{
    QJ6GeneratorCalibration cal = parseFields(Morvak::Fixtures::defaultQj6EepromFields(3));
    cal.amplitudeCodes[2][5] = cal.amplitudeCodes[2][4]; // 4.8 V and 6.0 V give one code
    GeneratorSettings s;
    s.signalType = 0;
    s.frequency = {1000.0, 0.0};
    s.frequencyMode = 0;
    s.amplitudeRangeIndex = 2;
    const std::vector<double> ranges {0.12, 1.2, 12.0};
    // 5.4 V lies halfway between the two breakpoints, where interpolating back from code to volts
    // would divide by a code difference of zero. The result is the shared code, a centred fine DAC
    // and the upper breakpoint, 6.0 V, as the applied amplitude.
    const AmplitudeDacQJ6 noSlope = amplitudeToDacQJ6(cal, ranges, 5.4, 2, s, 1.0, 1024);
    EXPECT_EQ(noSlope.code, cal.amplitudeCodes[2][5]);
    EXPECT_EQ(noSlope.fine, 2048);
    EXPECT_FALSE(std::isnan(noSlope.applied));
    EXPECT_DOUBLE_EQ(noSlope.applied, 6.0);

    struct OffsetRow {
        const char* name;
        std::array<uint16_t, 25> codes;
        double x;
        uint16_t coarse;
    };
    std::array<uint16_t, 25> flat {};
    flat.fill(1000);
    std::array<uint16_t, 25> steep = cal.offsetCodes;
    steep[23] = 100;
    steep[24] = 4000; // 3900 codes per volt past +12 V
    std::array<uint16_t, 25> falling = cal.offsetCodes;
    falling[0] = 4000;
    falling[1] = 0;
    // At 12.9 V the last segment extends to 4000 + 0.9 * 3900 = 7510, which is limited to 4095; at
    // 11.99 V it gives 100 + 0.99 * 3900 = 3961. A NaN level gives the middle code. The rows copy
    // their codes before the loop starts, so the NaN row keeps the fixture's codes although the
    // loop overwrites them in cal.
    for (const OffsetRow& row :
         {OffsetRow {"equal codes", flat, 3.3, 1000}, OffsetRow {"steep extension", steep, 12.9, 4095},
          OffsetRow {"steep below the top", steep, 11.99, 3961},
          OffsetRow {"NaN level", cal.offsetCodes, std::nan(""), 2048}}) {
        SCOPED_TRACE(row.name);
        cal.offsetCodes = row.codes;
        cal.rangeOffsetTables = true;
        EXPECT_EQ(offsetToDacQJ6(cal, row.x).coarse, row.coarse);
        // Without per-range tables the level is shared between the coarse and fine DACs, so only
        // the 12-bit bound is checked for each.
        cal.rangeOffsetTables = false;
        const OffsetDacQJ6 combined = offsetToDacQJ6(cal, row.x);
        EXPECT_LE(combined.coarse, 4095);
        EXPECT_LE(combined.fine, 4095);
    }
    // Below -12 V with a falling first segment: the first codes.
    cal.offsetCodes = falling;
    // Extending the first segment, which falls 4000 codes per volt, down to -30 V would give 76000
    // and a limit of 4095. The expected 4000 shows that the level is held at the first code
    // instead.
    EXPECT_EQ(offsetToDacQJ6(cal, -30.0).coarse, 4000);
}
