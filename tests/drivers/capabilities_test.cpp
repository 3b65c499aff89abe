/*
 * Checks the limits that the capability builders write into an instrument's record, for
 * oscilloscopes first and for generators at the end. The caller sizes the channel list, then a
 * builder fills the record for one product id. A table compares the instrument-wide fields and the
 * first channel across the families; separate tests cover channels that differ from the first,
 * product ids that are refused, and the generators' frequency limits. Builders must also be
 * repeatable: run again on a record that is already filled, they have to leave it the same, which
 * the tests check by comparing the record's text form.
 */
#include "declared_families.h"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "record_text.h"

using namespace Morvak;

namespace {

// Runs a builder on a new record. The resize has to come first, because the number of channels is
// the caller's input and the builder fills the channels it finds.
OscilloscopeCapabilities build(OscilloscopeCapabilityBuilder builder, uint32_t productId,
                               std::size_t channels)
{
    OscilloscopeCapabilities c;
    c.channels.resize(channels);
    builder(c, productId);
    return c;
}

// One product with the record expected for it: the members up to the channel count select and run
// the builder, the rest are compared. The rows use designated initializers, which must follow the
// order of declaration, so a new member needs the same place here and in the rows. A member left
// out of a row becomes zero or empty and is still compared.
struct ScopeCase {
    const char* name;
    // The key for finding the builder. It differs from the name where a family has variants: the
    // QJ9D row runs the builder declared for QJ9.
    const char* family; // as declared
    // Selects the variant within a family. For QJ9, id 15 expects single-ended inputs of 1e6 ohms
    // and id 20 differential ones of 2e6.
    uint32_t productId;
    std::size_t channels;
    // instrument-wide
    uint32_t modes;
    // Sets the length of the lists that run parallel to it: enhanced, blockMax, blockMin and
    // streamMax hold one entry for each resolution, in the same order.
    std::vector<uint8_t> resolutions;
    std::vector<bool> enhanced;
    uint32_t clockSources;
    std::vector<double> clockSourceFrequencies;
    uint32_t clockOutputs;
    std::vector<double> clockOutputFrequencies;
    // Index 0 is the limit for streaming and index 1 the one for block mode, in samples.
    std::array<uint64_t, 2> recordLengthMax;
    std::vector<double> blockMax;
    std::vector<double> blockMin;
    std::vector<double> streamMax;
    uint32_t segments;
    double streamDataRateMax;
    bool presamplesValid;
    std::vector<uint32_t> triggerInputIds;
    std::vector<uint32_t> triggerOutputIds;
    // first channel
    uint32_t connector;
    // A bit mask in which bit n offers the list ranges[n]. The value 3 gives the two volt lists;
    // 0x13 adds bit 4 and with it the resistances in ranges[4].
    uint64_t couplings;
    bool differential;
    bool isolated;
    double impedance;
    std::vector<double> bandwidths;
    std::size_t voltRanges; // DCV and ACV
    double firstVoltRange;
    double lastVoltRange;
    // With 0 the list must be empty, and firstOhmRange is then not compared.
    std::size_t ohmRanges;
    double firstOhmRange;
    uint64_t triggerKinds;
    // Compared with triggerConditions[2] alone; conditions of other kinds are checked in the tests
    // for single families.
    uint32_t conditionsOfKind2;
    bool tenaxil;
    bool terrabel;
};

// A failing row is named by its family, not dumped as bytes.
void PrintTo(const ScopeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Only ties the parameter type to the suite's name. The plain tests that use the same name run as
// a suite of their own, because the parameterised ones carry the prefix "Families/".
class ScopeBuilders : public testing::TestWithParam<ScopeCase> { };

// Compares one built record with its row. Of the channels only the first is examined, so a family
// whose channels differ needs a test of its own, as QJ6 and QJ3 have below.
TEST_P(ScopeBuilders, FillTheFamilysLimits)
{
    const auto& e = GetParam();
    // The builder comes from the family's declaration and is not named here, so the test also
    // covers the link between a family and its builder.
    const auto c = build(TestFamilies::declaredFamily(e.family).buildCapabilities, e.productId, e.channels);

    EXPECT_EQ(c.measureModes, e.modes);
    EXPECT_EQ(c.resolutions, e.resolutions);
    EXPECT_EQ(c.enhancedResolutions, e.enhanced);
    EXPECT_EQ(c.clockSources, e.clockSources);
    EXPECT_EQ(c.clockSourceFrequencies, e.clockSourceFrequencies);
    EXPECT_EQ(c.clockOutputs, e.clockOutputs);
    EXPECT_EQ(c.clockOutputFrequencies, e.clockOutputFrequencies);
    EXPECT_EQ(c.recordLengthMax, e.recordLengthMax);
    EXPECT_EQ(c.sampleRateMaxBlock, e.blockMax);
    EXPECT_EQ(c.sampleRateMinBlock, e.blockMin);
    EXPECT_EQ(c.sampleRateMaxStream, e.streamMax);
    // The slowest stream rate is 1 Hz at each resolution in all the rows, so it is written here
    // once and is not a column of the table.
    EXPECT_EQ(c.sampleRateMinStream, std::vector<double>(e.resolutions.size(), 1.0));
    EXPECT_EQ(c.segmentCountMax, e.segments);
    EXPECT_EQ(c.streamDataRateMax, e.streamDataRateMax);
    EXPECT_EQ(c.presamplesValidOption, e.presamplesValid);
    // Only the ids are compared, but with their order and number. Names, kinds and events of the
    // triggers are left to the tests for single families.
    std::vector<uint32_t> inputs, outputs;
    for (const auto& t : c.triggerInputs)
        inputs.push_back(t.id);
    for (const auto& t : c.triggerOutputs)
        outputs.push_back(t.id);
    EXPECT_EQ(inputs, e.triggerInputIds);
    EXPECT_EQ(outputs, e.triggerOutputIds);

    // A fatal check, because the next line takes the first channel and would be out of bounds on
    // an empty list.
    ASSERT_EQ(c.channels.size(), e.channels);
    const auto& ch = c.channels[0];
    EXPECT_EQ(ch.connectorType, e.connector);
    EXPECT_EQ(ch.couplings, e.couplings);
    EXPECT_EQ(ch.differential != 0, e.differential);
    EXPECT_EQ(ch.isolated != 0, e.isolated);
    EXPECT_EQ(ch.impedance, e.impedance);
    EXPECT_EQ(ch.bandwidths, e.bandwidths);
    // The size has to be right before front() and back() are called, as both are undefined on an
    // empty list.
    ASSERT_EQ(ch.ranges[0].size(), e.voltRanges);
    EXPECT_EQ(ch.ranges[0].front(), e.firstVoltRange);
    EXPECT_EQ(ch.ranges[0].back(), e.lastVoltRange);
    // Bit 1 offers the second volt list, which must then equal the first. QT960 has couplings 1,
    // so its second list has to be empty.
    if (ch.couplings & 2) {
        EXPECT_EQ(ch.ranges[1], ch.ranges[0]);
    } else {
        EXPECT_TRUE(ch.ranges[1].empty());
    }
    // No row offers current on its first channel, so these two lists stay empty here. The third
    // channel of QJ6 is the one that fills them.
    EXPECT_TRUE(ch.ranges[2].empty());
    EXPECT_TRUE(ch.ranges[3].empty());
    ASSERT_EQ(ch.ranges[4].size(), e.ohmRanges);
    // Families without resistance ranges have an empty list, on which front() must not be called.
    if (e.ohmRanges > 0) {
        EXPECT_EQ(ch.ranges[4].front(), e.firstOhmRange);
    }
    EXPECT_EQ(ch.triggerKinds, e.triggerKinds);
    EXPECT_EQ(ch.triggerConditions[2], e.conditionsOfKind2);
    EXPECT_EQ(ch.tenaxil != 0, e.tenaxil);
    EXPECT_EQ(ch.terrabel != 0, e.terrabel);
}

// The external connectors are 0x100 apart. The same ids appear among the inputs and the outputs
// when a connector can do both, as in the QJ6 and QJ3 rows.
const uint32_t EXT1 = 0x300100, EXT2 = 0x300200, EXT3 = 0x300300;
// Events of the built-in generator that can trigger the oscilloscope. They are listed only for QJ2
// and QJ6, and only as inputs.
const uint32_t GEN_START = 0x200000, GEN_STOP = 0x200001, GEN_PERIOD = 0x200002;

// Every declared family, with the variants whose limits differ.
const ScopeCase SCOPE_CASES[] {
    // QW3 repeats QJ3 under another product id, and RQB306009D differs from QJ3D only in terrabel.
    // QJ2 has 1e8 as both block minimum and maximum at 8 bits, so it has a single rate there. For
    // QJ9 two more bits divide the block rate by 16: 5e7, then 3.125e6, then 195'312.5. Its stream
    // rate is 500'000 until the 16-bit block maximum falls below that and takes over.
    ScopeCase {.name = "QJ2",
               .family = "QJ2",
               .productId = 13,
               .channels = 2,
               .modes = 3,
               .resolutions = {8, 12, 14, 16},
               .enhanced = {false, false, true, true},
               .clockSources = 3,
               .clockSourceFrequencies = {1e8},
               .clockOutputs = 1,
               .clockOutputFrequencies = {},
               .recordLengthMax = {16'777'216, 262'144},
               .blockMax = {1e8, 5e7, 6.25e6, 390'625},
               .blockMin = {1e8, 1, 1, 1},
               .streamMax = {10'000, 10'000, 10'000, 10'000},
               .segments = 1,
               .streamDataRateMax = 0,
               .presamplesValid = false,
               .triggerInputIds = {EXT1, GEN_START, GEN_STOP, GEN_PERIOD},
               .triggerOutputIds = {},
               .connector = 1,
               .couplings = 3,
               .differential = false,
               .isolated = false,
               .impedance = 1e6,
               .bandwidths = {5e7},
               .voltRanges = 9,
               .firstVoltRange = 0.2,
               .lastVoltRange = 80,
               .ohmRanges = 0,
               .firstOhmRange = 0,
               .triggerKinds = 15,
               .conditionsOfKind2 = 0,
               .tenaxil = false,
               .terrabel = false},
    ScopeCase {.name = "QJ9",
               .family = "QJ9",
               .productId = 15,
               .channels = 4,
               .modes = 3,
               .resolutions = {12, 14, 16},
               .enhanced = {false, true, true},
               .clockSources = 2,
               .clockSourceFrequencies = {1e8},
               .clockOutputs = 1,
               .clockOutputFrequencies = {},
               .recordLengthMax = {16'777'216, 131'072},
               .blockMax = {5e7, 3.125e6, 195'312.5},
               .blockMin = {1, 1, 1},
               .streamMax = {500'000, 500'000, 195'312.5},
               .segments = 1,
               .streamDataRateMax = 0,
               .presamplesValid = true,
               .triggerInputIds = {EXT1},
               .triggerOutputIds = {},
               .connector = 1,
               .couplings = 3,
               .differential = false,
               .isolated = false,
               .impedance = 1e6,
               .bandwidths = {5e7},
               .voltRanges = 9,
               .firstVoltRange = 0.2,
               .lastVoltRange = 80,
               .ohmRanges = 0,
               .firstOhmRange = 0,
               .triggerKinds = 15,
               .conditionsOfKind2 = 0,
               .tenaxil = false,
               .terrabel = false},
    ScopeCase {.name = "QJ9D",
               .family = "QJ9",
               .productId = 20,
               .channels = 4,
               .modes = 3,
               .resolutions = {12, 14, 16},
               .enhanced = {false, true, true},
               .clockSources = 2,
               .clockSourceFrequencies = {1e8},
               .clockOutputs = 1,
               .clockOutputFrequencies = {},
               .recordLengthMax = {16'777'216, 131'072},
               .blockMax = {5e7, 3.125e6, 195'312.5},
               .blockMin = {1, 1, 1},
               .streamMax = {500'000, 500'000, 195'312.5},
               .segments = 1,
               .streamDataRateMax = 0,
               .presamplesValid = true,
               .triggerInputIds = {EXT1},
               .triggerOutputIds = {},
               .connector = 1,
               .couplings = 3,
               .differential = true,
               .isolated = false,
               .impedance = 2e6,
               .bandwidths = {5e7},
               .voltRanges = 9,
               .firstVoltRange = 0.2,
               .lastVoltRange = 80,
               .ohmRanges = 0,
               .firstOhmRange = 0,
               .triggerKinds = 15,
               .conditionsOfKind2 = 0,
               .tenaxil = false,
               .terrabel = false},
    ScopeCase {.name = "QP2",
               .family = "QP2",
               .productId = 18,
               .channels = 1,
               .modes = 3,
               .resolutions = {10},
               .enhanced = {false},
               .clockSources = 2,
               .clockSourceFrequencies = {},
               .clockOutputs = 1,
               .clockOutputFrequencies = {},
               .recordLengthMax = {16'777'216, 1'048'576},
               .blockMax = {1e8},
               .blockMin = {1},
               .streamMax = {1e7},
               .segments = 1,
               .streamDataRateMax = 0,
               .presamplesValid = true,
               .triggerInputIds = {},
               .triggerOutputIds = {},
               .connector = 2,
               .couplings = 3,
               .differential = true,
               .isolated = false,
               .impedance = 2.1e6,
               .bandwidths = {5e7},
               .voltRanges = 12,
               .firstVoltRange = 0.2,
               .lastVoltRange = 800,
               .ohmRanges = 0,
               .firstOhmRange = 0,
               .triggerKinds = 15,
               .conditionsOfKind2 = 0,
               .tenaxil = false,
               .terrabel = false},
    ScopeCase {.name = "QJ6",
               .family = "QJ6",
               .productId = 22,
               .channels = 2,
               .modes = 3,
               .resolutions = {8, 12, 14, 16},
               .enhanced = {false, false, false, true},
               .clockSources = 3,
               .clockSourceFrequencies = {1e7, 16'369'000},
               .clockOutputs = 5,
               .clockOutputFrequencies = {1e7, 16'369'000},
               .recordLengthMax = {33'554'432, 67'107'840},
               .blockMax = {5e8, 5e8, 1e8, 6.25e6},
               .blockMin = {1, 1, 1, 1},
               .streamMax = {4e7, 2e7, 2e7, 2e7},
               .segments = 1024,
               .streamDataRateMax = 4e7,
               .presamplesValid = true,
               .triggerInputIds = {EXT1, EXT2, EXT3, GEN_START, GEN_STOP, GEN_PERIOD},
               .triggerOutputIds = {EXT1, EXT2, EXT3},
               .connector = 1,
               .couplings = 0x13,
               .differential = false,
               .isolated = false,
               .impedance = 1e6,
               .bandwidths = {1e8},
               .voltRanges = 9,
               .firstVoltRange = 0.2,
               .lastVoltRange = 80,
               .ohmRanges = 14,
               .firstOhmRange = 100,
               .triggerKinds = 0x1FF,
               .conditionsOfKind2 = 5,
               .tenaxil = true,
               .terrabel = false},
    ScopeCase {.name = "QJ3",
               .family = "QJ3",
               .productId = 24,
               .channels = 4,
               .modes = 3,
               .resolutions = {8, 12, 14, 16},
               .enhanced = {false, false, false, true},
               .clockSources = 3,
               .clockSourceFrequencies = {1e7, 16'369'000},
               .clockOutputs = 5,
               .clockOutputFrequencies = {16'369'000},
               .recordLengthMax = {134'217'728, 256'000'000},
               .blockMax = {1e9, 5e8, 1e8, 6.25e6},
               .blockMin = {1, 1, 1, 1},
               .streamMax = {2e8, 1e8, 1e8, 6.25e6},
               .segments = 1,
               .streamDataRateMax = 2e8,
               .presamplesValid = true,
               .triggerInputIds = {EXT1, EXT2},
               .triggerOutputIds = {EXT1, EXT2},
               .connector = 1,
               .couplings = 0x13,
               .differential = false,
               .isolated = false,
               .impedance = 1e6,
               .bandwidths = {5e7, 1e8, 1.5e8, 2.5e8},
               .voltRanges = 9,
               .firstVoltRange = 0.2,
               .lastVoltRange = 80,
               .ohmRanges = 11,
               .firstOhmRange = 1000,
               .triggerKinds = 0x61FF,
               .conditionsOfKind2 = 5,
               .tenaxil = true,
               .terrabel = false},
    ScopeCase {.name = "QW3",
               .family = "QJ3",
               .productId = 34,
               .channels = 4,
               .modes = 3,
               .resolutions = {8, 12, 14, 16},
               .enhanced = {false, false, false, true},
               .clockSources = 3,
               .clockSourceFrequencies = {1e7, 16'369'000},
               .clockOutputs = 5,
               .clockOutputFrequencies = {16'369'000},
               .recordLengthMax = {134'217'728, 256'000'000},
               .blockMax = {1e9, 5e8, 1e8, 6.25e6},
               .blockMin = {1, 1, 1, 1},
               .streamMax = {2e8, 1e8, 1e8, 6.25e6},
               .segments = 1,
               .streamDataRateMax = 2e8,
               .presamplesValid = true,
               .triggerInputIds = {EXT1, EXT2},
               .triggerOutputIds = {EXT1, EXT2},
               .connector = 1,
               .couplings = 0x13,
               .differential = false,
               .isolated = false,
               .impedance = 1e6,
               .bandwidths = {5e7, 1e8, 1.5e8, 2.5e8},
               .voltRanges = 9,
               .firstVoltRange = 0.2,
               .lastVoltRange = 80,
               .ohmRanges = 11,
               .firstOhmRange = 1000,
               .triggerKinds = 0x61FF,
               .conditionsOfKind2 = 5,
               .tenaxil = true,
               .terrabel = false},
    ScopeCase {.name = "QJ3D",
               .family = "QJ3",
               .productId = 25,
               .channels = 4,
               .modes = 3,
               .resolutions = {8, 12, 14, 16},
               .enhanced = {false, false, false, true},
               .clockSources = 3,
               .clockSourceFrequencies = {1e7, 16'369'000},
               .clockOutputs = 5,
               .clockOutputFrequencies = {16'369'000},
               .recordLengthMax = {134'217'728, 256'000'000},
               .blockMax = {1e9, 5e8, 1e8, 6.25e6},
               .blockMin = {1, 1, 1, 1},
               .streamMax = {2e8, 1e8, 1e8, 6.25e6},
               .segments = 1,
               .streamDataRateMax = 2e8,
               .presamplesValid = true,
               .triggerInputIds = {EXT1, EXT2},
               .triggerOutputIds = {EXT1, EXT2},
               .connector = 1,
               .couplings = 0x13,
               .differential = true,
               .isolated = false,
               .impedance = 2e6,
               .bandwidths = {5e7, 1e8, 1.5e8, 2.5e8},
               .voltRanges = 9,
               .firstVoltRange = 0.2,
               .lastVoltRange = 80,
               .ohmRanges = 14,
               .firstOhmRange = 100,
               .triggerKinds = 0x61FF,
               .conditionsOfKind2 = 5,
               .tenaxil = true,
               .terrabel = true},
    ScopeCase {.name = "RQB306009D",
               .family = "QJ3",
               .productId = 32,
               .channels = 4,
               .modes = 3,
               .resolutions = {8, 12, 14, 16},
               .enhanced = {false, false, false, true},
               .clockSources = 3,
               .clockSourceFrequencies = {1e7, 16'369'000},
               .clockOutputs = 5,
               .clockOutputFrequencies = {16'369'000},
               .recordLengthMax = {134'217'728, 256'000'000},
               .blockMax = {1e9, 5e8, 1e8, 6.25e6},
               .blockMin = {1, 1, 1, 1},
               .streamMax = {2e8, 1e8, 1e8, 6.25e6},
               .segments = 1,
               .streamDataRateMax = 2e8,
               .presamplesValid = true,
               .triggerInputIds = {EXT1, EXT2},
               .triggerOutputIds = {EXT1, EXT2},
               .connector = 1,
               .couplings = 0x13,
               .differential = true,
               .isolated = false,
               .impedance = 2e6,
               .bandwidths = {5e7, 1e8, 1.5e8, 2.5e8},
               .voltRanges = 9,
               .firstVoltRange = 0.2,
               .lastVoltRange = 80,
               .ohmRanges = 14,
               .firstOhmRange = 100,
               .triggerKinds = 0x61FF,
               .conditionsOfKind2 = 5,
               .tenaxil = true,
               .terrabel = false},
    ScopeCase {.name = "QT960",
               .family = "QT960",
               .productId = 19,
               .channels = 1,
               .modes = 1,
               .resolutions = {16},
               .enhanced = {false},
               .clockSources = 2,
               .clockSourceFrequencies = {},
               .clockOutputs = 1,
               .clockOutputFrequencies = {},
               .recordLengthMax = {1'048'576, 1'048'576},
               .blockMax = {250'000},
               .blockMin = {1},
               .streamMax = {250'000},
               .segments = 1,
               .streamDataRateMax = 0,
               .presamplesValid = true,
               .triggerInputIds = {},
               .triggerOutputIds = {},
               .connector = 3,
               .couplings = 1,
               .differential = true,
               .isolated = true,
               .impedance = 1e6,
               .bandwidths = {200'000},
               .voltRanges = 9,
               .firstVoltRange = 2,
               .lastVoltRange = 450,
               .ohmRanges = 0,
               .firstOhmRange = 0,
               .triggerKinds = 15,
               .conditionsOfKind2 = 5,
               .tenaxil = false,
               .terrabel = false},
};

// The second argument tells the helper which family a row belongs to, so a variant counts for its
// family and not under its own name. GoogleTest builds test names from the row names, which must
// therefore be unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Families, ScopeBuilders,
                         testing::ValuesIn(TestFamilies::coveringEveryFamily(
                             std::vector<ScopeCase>(std::begin(SCOPE_CASES), std::end(SCOPE_CASES)),
                             [](const ScopeCase& c) { return c.family; })),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the whole list, where the table only sees its size and ends. The order matters as well,
// since a range is chosen by its index: index 5 has to be 80 V and index 8 has to be 450 V.
TEST(ScopeBuilders, QT960OffersDirectVoltsFrom2To450)
{
    const auto c = build(QT960::buildCapabilitiesQT960, 19, 1);
    EXPECT_EQ(c.channels[0].ranges[0], (std::vector<double> {2, 4, 8, 20, 40, 80, 200, 400, 450}));
    EXPECT_TRUE(c.channels[0].ranges[1].empty());
}

// Product 33 has a third input unlike the other two, which the table cannot show because it looks
// at the first channel only.
TEST(ScopeBuilders, QJ6ThirdChannelMeasuresCurrentWithNarrowBandwidth)
{
    const auto c = build(QJ6::buildCapabilitiesQJ6, 33, 3);
    const auto& third = c.channels[2];
    EXPECT_EQ(third.connectorType, 2u);
    // Bits 0 to 4 are all set, so each of the five range lists is offered: two for volts, two for
    // current and one for resistance.
    EXPECT_EQ(third.couplings, 0x1Fu);
    EXPECT_EQ(third.bandwidths, std::vector<double> {50'000});
    // The volt list has two ranges more than on the first two channels, 11 against 9, and ends at
    // 400 V where theirs ends at 80 V. The resistance list is shorter instead, 10 against 14.
    EXPECT_EQ(third.ranges[0].size(), 11u);
    EXPECT_EQ(third.ranges[0].back(), 400);
    EXPECT_EQ(third.ranges[2], (std::vector<double> {0.02, 0.04, 0.08, 0.2, 0.4}));
    EXPECT_EQ(third.ranges[3], third.ranges[2]);
    EXPECT_EQ(third.ranges[4].size(), 10u);
    EXPECT_FALSE(third.tenaxil);
    // 6 is bits 1 and 2, so bit 0 is not offered for this kind.
    EXPECT_EQ(third.triggerConditions[7], 6u);
    // The first two keep the ordinary inputs.
    for (std::size_t i : {0, 1}) {
        EXPECT_EQ(c.channels[i].ranges[0].size(), 9u);
        EXPECT_EQ(c.channels[i].ranges[4].size(), 14u);
        EXPECT_TRUE(c.channels[i].tenaxil);
    }
    // 0x18 is bits 3 and 4 of the events on the third output.
    EXPECT_EQ(c.triggerOutputs[2].events, 0x18u);
}

// Uses the differential product 25. The facilities added for the first channel must not spread to
// the others, which could happen if one channel's record were filled and then copied.
TEST(ScopeBuilders, QJ3TriggerFacilitiesOfTheFirstChannelOnly)
{
    const auto c = build(QJ3::buildCapabilitiesQJ3, 25, 4);
    // 30 is bits 1 to 4, without bit 0. Kind 6 in the next line has bits 0 to 2.
    EXPECT_EQ(c.channels[0].triggerConditions[13], 30u);
    EXPECT_EQ(c.channels[0].triggerConditions[6], 7u);
    EXPECT_EQ(c.channels[0].terrabelThresholdMin, 0.01);
    EXPECT_EQ(c.channels[0].terrabelThresholdMax, 0.1);
    for (std::size_t i = 1; i < 4; ++i) {
        // The first channel has 0x61FF. The others lack bits 7, 8, 13 and 14 of it and keep the
        // seven lowest kinds.
        EXPECT_EQ(c.channels[i].triggerKinds, 0x7Fu);
        // The empty braces give an array of zeros, so no kind on these channels may have a
        // condition.
        EXPECT_EQ(c.channels[i].triggerConditions, (std::array<uint32_t, TRIGGER_KIND_COUNT> {}));
        // Terrabel itself is not limited to the first channel; for this product all four have it.
        EXPECT_TRUE(c.channels[i].terrabel);
    }
}

// The parameter is a product id that the QJ3 builder has to refuse.
class UnknownQJ3Product : public testing::TestWithParam<uint32_t> { };

TEST_P(UnknownQJ3Product, ThrowsAndLeavesTheRecordAlone)
{
    OscilloscopeCapabilities c;
    c.channels.resize(4);
    // Taken after the resize, so it describes exactly the record that the builder receives.
    const std::string before = TestText::text(c);
    try {
        QJ3::buildCapabilitiesQJ3(c, GetParam());
        // FAIL returns from the test at once, so the comparison at the end is made only when the
        // builder has thrown.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown product id");
    }
    // The id has to be checked before the first write. A builder that threw halfway would leave a
    // record with some of its limits filled in.
    EXPECT_EQ(TestText::text(c), before);
}

// 13 belongs to QJ2, and 22 and 33 to QJ6, so an id that is valid elsewhere is refused here too.
// 33 and 35 lie on either side of 34, which the family accepts, so a test for a range of ids would
// not pass.
INSTANTIATE_TEST_SUITE_P(Ids, UnknownQJ3Product, testing::Values(0u, 13u, 22u, 27u, 33u, 35u, 39u));

// Each parameter names a family, a product id and the number of channels to size the record for.
class BuildingTwice : public testing::TestWithParam<TestFamilies::FamilyProduct> { };

TEST_P(BuildingTwice, GivesTheSameRecord)
{
    const auto& e = GetParam();
    const OscilloscopeCapabilityBuilder builder = e.declaration().buildCapabilities;
    OscilloscopeCapabilities once;
    once.channels.resize(e.channels);
    builder(once, e.productId);
    // The copy is already filled when the builder runs on it. A list that is appended to without
    // being cleared would double: QP2's single resolution would appear twice.
    OscilloscopeCapabilities twice = once;
    builder(twice, e.productId);
    EXPECT_EQ(TestText::text(twice), TestText::text(once));
    // A second build from an empty record has to match as well, so the result may not depend on an
    // earlier call.
    EXPECT_EQ(TestText::text(build(builder, e.productId, e.channels)), TestText::text(once));
}

// One product for each family is enough here. QJ6 is run with product 33, so its unusual third
// channel is built twice as well.
INSTANTIATE_TEST_SUITE_P(Families, BuildingTwice,
                         testing::ValuesIn(TestFamilies::coveringEveryFamily({
                             {"QJ2", "QJ2", 13, 2},
                             {"QJ9", "QJ9", 20, 4},
                             {"QP2", "QP2", 18, 1},
                             {"QJ6", "QJ6", 33, 3},
                             {"QJ3", "QJ3", 37, 4},
                             {"QT960", "QT960", 19, 1},
                         })),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- generators ----

TEST(GeneratorBuilders, QJ2OffersNeitherPulseNorPhase)
{
    GeneratorCapabilities c;
    QJ2::buildGeneratorCapabilitiesQJ2(c);
    // Bits 0 to 5 are set, one for each signal type offered; pulse is not among them.
    EXPECT_EQ(c.signalTypes, 0x3Fu);
    // The first index is the frequency mode: 0 for signal frequency, 1 for sample frequency. A
    // type that is not offered has zero in both, and no bits in frequencyModes.
    EXPECT_EQ(c.frequencyMax[0][SIGNAL_TYPE_PULSE], 0);
    EXPECT_EQ(c.frequencyMax[1][SIGNAL_TYPE_PULSE], 0);
    EXPECT_EQ(c.frequencyModes[SIGNAL_TYPE_PULSE], 0u);
    EXPECT_EQ(c.phaseMax, 0);
    EXPECT_EQ(c.frequencyMax[0][0], 2e6);
    EXPECT_EQ(c.frequencyMax[1][5], 5e7);
    // Both bits are set, so type 5 can be run by signal frequency or by sample frequency, the
    // latter up to 5e7.
    EXPECT_EQ(c.frequencyModes[5], 3u);
    EXPECT_EQ(c.frequencyMin, (std::array<double, 2> {0.001, 1}));
    EXPECT_EQ(c.burstCountMax, 65'535u);
    EXPECT_EQ(c.dataLengthMax, 262'144u);
    ASSERT_EQ(c.triggerInputs.size(), 1u);
    // The generator's trigger input has the id that is EXT2 above, although QJ2's oscilloscope
    // lists only EXT1 of the external inputs.
    EXPECT_EQ(c.triggerInputs[0].id, 0x300200u);
    EXPECT_EQ(c.triggerInputs[0].name, "GEN TRIG IN");
    EXPECT_EQ(c.triggerInputs[0].kinds, 2u);
    EXPECT_TRUE(c.triggerOutputs.empty());
}

TEST(GeneratorBuilders, QJ6NoiseOnlyBySampleFrequencyAndPulseOnlyBySignalFrequency)
{
    GeneratorCapabilities c;
    QJ6::buildGeneratorCapabilitiesQJ6(c);
    // Type 4 is the noise signal of the test's name: zero by signal frequency, but up to 2.4e8 by
    // sample frequency.
    EXPECT_EQ(c.frequencyMax[0][4], 0);
    EXPECT_EQ(c.frequencyMax[1][4], 2.4e8);
    EXPECT_EQ(c.frequencyMax[0][SIGNAL_TYPE_PULSE], 1e7);
    EXPECT_EQ(c.frequencyMax[1][SIGNAL_TYPE_PULSE], 0);
    // Bit 0 stands for signal frequency and bit 1 for sample frequency. Noise at index 4 has 2,
    // index 5 has 3 for both, and index 3 has neither. The entries have to agree with the zeros in
    // frequencyMax checked above.
    EXPECT_EQ(c.frequencyModes, (std::array<uint32_t, 7> {1, 1, 1, 0, 2, 3, 1}));
    // This is 2.4e8 / 2^33, written with all its digits because EXPECT_EQ compares doubles
    // exactly.
    EXPECT_EQ(c.frequencyMin[1], 0.027939677238464355);
    EXPECT_EQ(c.phaseMax, 1);
    // 4095 is twelve bits, all of them set.
    EXPECT_EQ(c.generatorModes, 4095u);
    EXPECT_EQ(c.widthMin, 2e-8);
    EXPECT_EQ(c.edgeTimeMin, 8e-9);
    ASSERT_EQ(c.triggerOutputs.size(), 3u);
    EXPECT_EQ(c.triggerOutputs[0].events, 7u);
    EXPECT_EQ(c.triggerOutputs[1].events, 7u);
    // 39 is the 7 of the other two outputs plus bit 5, so the third output offers one event more.
    EXPECT_EQ(c.triggerOutputs[2].events, 39u);
    EXPECT_EQ(c.triggerInputs.size(), 3u);
}

TEST(GeneratorBuilders, AmplitudeRangesAreATenthOfTheMaximumApart)
{
    // Works because both builders have the same signature; auto needs a single type for the whole
    // list. Unlike the oscilloscope builders they take no product id.
    for (auto builder : {QJ2::buildGeneratorCapabilitiesQJ2, QJ6::buildGeneratorCapabilitiesQJ6}) {
        GeneratorCapabilities c;
        builder(c);
        ASSERT_EQ(c.amplitudeRanges.size(), 3u);
        EXPECT_EQ(c.amplitudeRanges[0], 0.12);
        // Only the middle range is compared with a tolerance, since a value that is calculated,
        // such as a tenth of 12, may differ from 1.2 in its last bits.
        EXPECT_DOUBLE_EQ(c.amplitudeRanges[1], 1.2);
        EXPECT_EQ(c.amplitudeRanges[2], 12);
        // The lowest output value is the largest amplitude range with its sign changed.
        EXPECT_EQ(c.outputValueMin, -12);
        EXPECT_TRUE(c.outputLimits);
    }
}

TEST(GeneratorBuilders, BuildingTwiceGivesTheSameRecord)
{
    for (auto builder : {QJ2::buildGeneratorCapabilitiesQJ2, QJ6::buildGeneratorCapabilitiesQJ6}) {
        GeneratorCapabilities once;
        builder(once);
        // As for the oscilloscopes, the second run starts from a filled record. The lists of
        // amplitude ranges and triggers have to be replaced and not extended: three ranges must
        // not become six.
        GeneratorCapabilities twice = once;
        builder(twice);
        EXPECT_EQ(TestText::text(twice), TestText::text(once));
    }
}

} // namespace
