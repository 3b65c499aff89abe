// The QT960's calibration from its "EINS" chunk tree: every refusal with its text, the
// capability adjustment of a slow unit, and the raw limits by range and clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "drivers/families.h"
#include "drivers/qt960/calibration_qt960.h"

using namespace Morvak;
using namespace Morvak::QT960;

namespace {

// The parameter accepts only literals of exactly four characters plus the terminator, so a shorter
// name has to be padded, as in "NUM ". A wrong length does not compile.
uint32_t id(const char (&text)[5])
{
    return IffChunk::makeId(text);
}

// Writes a chunk of exactly four bytes. The size matters, because the parser tells a proper value
// from a malformed one by the length of the chunk.
void setU32(IffChunk* parent, const char (&name)[5], uint32_t value)
{
    parent->setChunkData(id(name), &value, sizeof value);
}

// The root owns the whole tree; escp and channel only point into it. Moving a Tree keeps them
// valid, since the chunks stay where they are on the heap, but they dangle once a row deletes the
// chunk or replaces the root.
struct Tree {
    std::unique_ptr<IffChunk> root = std::make_unique<IffChunk>(IffChunk::RIFF, id("EINS"));
    IffChunk* escp = nullptr;
    IffChunk* channel = nullptr;
};

// Writes the four codes as one chunk of 8 bytes. A chunk of 6 bytes is refused as invalid.
void setCodes(IffChunk* channel, const char (&name)[5], std::array<int16_t, 4> codes)
{
    channel->setChunkData(id(name), codes.data(), sizeof codes);
}

// A complete tree of a 250 kHz unit with a full record memory.
Tree validTree()
{
    Tree t;
    setU32(t.root.get(), "CALD", 0x07E80511);
    setU32(t.root.get(), "ESN ", 40960);
    setU32(t.root.get(), "EVID", 9);
    // Five characters are stored without a terminator, so the parser has to take the name's length
    // from the chunk.
    t.root->setChunkData(id("MDLN"), "-250K", 5);
    // The major version is in the upper 16 bits and the minor in the lower: 0x00020003 reads as 2
    // and 3.
    setU32(t.root.get(), "PCBV", 0x00020003);
    t.escp = t.root->addContainer(IffChunk::RIFF, id("ESCP"));
    const double rate = 250'000;
    // The rate is stored as an 8-byte double. The refusal rows show that a 4-byte float in its
    // place is rejected.
    t.escp->setChunkData(id("ESFM"), &rate, sizeof rate);
    setU32(t.escp, "RLMB", 1'048'576);
    t.channel = t.escp->addContainer(IffChunk::RIFF, id("ECHN"));
    setU32(t.channel, "NUM ", 0);
    setCodes(t.channel, "EDMI", {-30000, -31000, -29000, -30500});
    setCodes(t.channel, "EDMA", {30000, 31000, 29000, 30502});
    return t;
}

} // namespace

TEST(CalibrationQT960, ReadsEveryField)
{
    const Tree t = validTree();
    const CalibrationQT960 c = parseCalibrationQT960(t.root.get());
    EXPECT_EQ(c.calibrationDate, 0x07E80511u);
    EXPECT_EQ(c.serialNumber, 40960u);
    EXPECT_EQ(c.extraValue, 9u);
    EXPECT_EQ(c.modelName, "-250K");
    EXPECT_DOUBLE_EQ(c.maxSampleRate, 250'000);
    EXPECT_EQ(c.maxRecordLength, 1'048'576u);
    EXPECT_EQ(c.dataMin, (std::array<int16_t, 4> {-30000, -31000, -29000, -30500}));
    EXPECT_EQ(c.dataMax, (std::array<int16_t, 4> {30000, 31000, 29000, 30502}));

    HardwareInfo info;
    // Identity is a second step: parsing fills the calibration record, and this call carries its
    // names, numbers and board version over to HardwareInfo.
    applyIdentityQT960(c, info);
    EXPECT_EQ(info.name, "Vantiqor QT960");
    EXPECT_EQ(info.shortName, "QT960");
    EXPECT_EQ(info.nameSuffix, "-250K");
    EXPECT_EQ(info.serialNumber, 40960u);
    EXPECT_EQ(info.calibrationDate, 0x07E80511u);
    EXPECT_EQ(info.extraValue, 9u);
    EXPECT_EQ(info.pcbVersionMajor, 2);
    EXPECT_EQ(info.pcbVersionMinor, 3);
}

TEST(CalibrationQT960, ToleratedVariations)
{
    struct Row {
        const char* what;
        std::function<void(Tree&)> change;
        std::function<void(const CalibrationQT960&)> check;
    };
    // These chunks do not stop the parser. A missing or wrongly sized EVID gives 2, and a CALD of
    // the wrong size gives 0, although a missing CALD is refused. A NUM that is not four bytes
    // long is ignored even when it holds 1, a number that is refused at full size.
    const Row rows[] = {
        {"EVID absent", [](Tree& t) { t.root->removeChunk(id("EVID")); },
         [](const CalibrationQT960& c) { EXPECT_EQ(c.extraValue, 2u); }},
        {"EVID of 3 bytes", [](Tree& t) { t.root->setChunkData(id("EVID"), "\x05\x00\x00", 3); },
         [](const CalibrationQT960& c) { EXPECT_EQ(c.extraValue, 2u); }},
        {"CALD of 2 bytes", [](Tree& t) { t.root->setChunkData(id("CALD"), "\x01\x02", 2); },
         [](const CalibrationQT960& c) { EXPECT_EQ(c.calibrationDate, 0u); }},
        {"NUM of 0", [](Tree&) {}, [](const CalibrationQT960& c) { EXPECT_EQ(c.dataMax[0], 30000); }},
        {"NUM of 2 bytes holding 1", [](Tree& t) { t.channel->setChunkData(id("NUM "), "\x01\x00", 2); },
         [](const CalibrationQT960& c) { EXPECT_EQ(c.dataMax[0], 30000); }},
        {"NUM absent", [](Tree& t) { t.channel->removeChunk(id("NUM ")); },
         [](const CalibrationQT960& c) { EXPECT_EQ(c.dataMax[0], 30000); }},
        {"a later ECHN overwrites",
         [](Tree& t) {
             // The second container has no NUM and follows the first, whose codes it replaces in
             // both arrays.
             IffChunk* second = t.escp->addContainer(IffChunk::RIFF, id("ECHN"));
             setCodes(second, "EDMI", {-100, -200, -300, -400});
             setCodes(second, "EDMA", {100, 200, 300, 400});
         },
         [](const CalibrationQT960& c) {
             EXPECT_EQ(c.dataMin, (std::array<int16_t, 4> {-100, -200, -300, -400}));
             EXPECT_EQ(c.dataMax, (std::array<int16_t, 4> {100, 200, 300, 400}));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row changes a fresh tree, so no change carries over into the next row.
        Tree t = validTree();
        row.change(t);
        row.check(parseCalibrationQT960(t.root.get()));
    }
}

TEST(CalibrationQT960, RefusalsCarryTheirTexts)
{
    struct Row {
        std::function<void(Tree&)> change;
        const char* text; // null: IffChunk::EChunkMissing
    };
    // Each row breaks one thing in a tree that is otherwise accepted, so the text identifies the
    // check that fired. A missing CALD, ESN or ESCP raises the chunk tree's own exception, while a
    // missing MDLN, PCBV or EDMA gets a text from the parser.
    const Row rows[] = {
        {[](Tree& t) { t.root = std::make_unique<IffChunk>(IffChunk::RIFF, id("ESCP")); }, "Invalid root"},
        {[](Tree& t) { t.root->removeChunk(id("CALD")); }, nullptr},
        {[](Tree& t) { t.root->removeChunk(id("ESN ")); }, nullptr},
        {[](Tree& t) { t.root->removeChunk(id("MDLN")); }, "Invalid model name"},
        {[](Tree& t) { t.root->setChunkData(id("MDLN"), nullptr, 0); }, "Invalid model name"},
        {[](Tree& t) { t.root->setChunkData(id("PCBV"), "\x01\x00", 2); }, "Invalid pcbVersion"},
        {[](Tree& t) { setU32(t.root.get(), "PCBV", 0); }, "Invalid pcbVersion"},
        {[](Tree& t) { t.root->removeChunk(id("PCBV")); }, "Invalid pcbVersion"},
        {[](Tree& t) {
             // Removing the child only detaches it from the tree; the row then owns it and has to
             // delete it. The pointer must not be used afterwards.
             t.root->removeChild(t.escp);
             delete t.escp;
         },
         nullptr},
        {[](Tree& t) { t.escp->setChunkData(id("ESFM"), "\x00\x00\x80\x3F", 4); }, "Invalid max sample rate"},
        {[](Tree& t) { t.escp->setChunkData(id("RLMB"), "\x00\x00\x10\x00\x00\x00\x00\x00", 8); },
         "Invalid max record length"},
        {[](Tree& t) { setU32(t.channel, "NUM ", 1); }, "Invalid channel number: 1"},
        {[](Tree& t) { setU32(t.channel, "NUM ", 4000000000u); }, "Invalid channel number: 4000000000"},
        {[](Tree& t) { t.channel->setChunkData(id("EDMI"), "\x00\x00\x00\x00\x00\x00", 6); },
         "Invalid data min"},
        {[](Tree& t) { t.channel->removeChunk(id("EDMA")); }, "Invalid data max"},
        // Without codes every input would read 0 V; with codes that do not rise, reversed.
        {[](Tree& t) {
             t.escp->removeChild(t.channel);
             delete t.channel;
         },
         "Invalid data min"},
        {[](Tree& t) {
             // Only the fourth maximum is wrong: -30500 equals its minimum. Each of the four pairs
             // has to rise, and equal codes are refused as well.
             setCodes(t.channel, "EDMA", {30000, 31000, 29000, -30500});
         },
         "Invalid data max"},
        {[](Tree& t) {
             setCodes(t.channel, "EDMA", {-30000, 31000, 29000, 30502});
         },
         "Invalid data max"},
        {[](Tree& t) {
             setCodes(t.channel, "EDMI", {0, 0, 0, 0});
             setCodes(t.channel, "EDMA", {0, 0, 0, 0});
         },
         "Invalid data max"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        Tree t = validTree();
        rows[i].change(t);
        if (rows[i].text == nullptr) {
            EXPECT_THROW(parseCalibrationQT960(t.root.get()), IffChunk::EChunkMissing);
            continue;
        }
        try {
            parseCalibrationQT960(t.root.get());
            // Reached only if the parser returned. It records a failure without leaving the loop,
            // so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), rows[i].text);
        }
    }
    EXPECT_THROW(parseCalibrationQT960(nullptr), std::runtime_error);
}

namespace {

// Gives the family's capabilities before any unit's calibration is applied. The channel list is
// sized first, because the builder fills the channels it finds.
OscilloscopeCapabilities builtQT960()
{
    OscilloscopeCapabilities caps;
    caps.channels.resize(1);
    buildCapabilitiesQT960(caps, 19);
    return caps;
}

} // namespace

TEST(CalibrationQT960, CapabilitiesOfTheUnit)
{
    struct Row {
        double rate;
        uint32_t recordLength;
        uint64_t kinds;
        bool conditions;
        double bandwidth;
        uint64_t blockLength;
    };
    // Trigger kinds 15 and their conditions need both the full 250 kHz and the full record memory;
    // falling short in either leaves kinds 3. The bandwidth follows the rate alone, so the third
    // row keeps 200 kHz. The block length is the unit's own but at most 1'048'576, as the fourth
    // row shows with 2'000'000.
    const Row rows[] = {
        {250'000, 1'048'576, 15, true, 200'000, 1'048'576},
        {100'000, 1'048'576, 3, false, 25'000, 1'048'576}, // the 100 kHz unit
        {250'000, 524'288, 3, false, 200'000, 524'288},
        {249'999, 2'000'000, 3, false, 25'000, 1'048'576},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        Tree t = validTree();
        t.escp->setChunkData(id("ESFM"), &row.rate, sizeof row.rate);
        setU32(t.escp, "RLMB", row.recordLength);
        const CalibrationQT960 c = parseCalibrationQT960(t.root.get());
        OscilloscopeCapabilities caps = builtQT960();
        adjustCapabilitiesQT960(caps, c, uint64_t {1} << 26);
        EXPECT_EQ(caps.sampleRateMaxStream, std::vector<double> {row.rate});
        EXPECT_EQ(caps.sampleRateMaxBlock, std::vector<double> {row.rate});
        EXPECT_EQ(caps.recordLengthMax[1], row.blockLength);
        const auto& channel = caps.channels[0];
        EXPECT_EQ(channel.triggerKinds, row.kinds);
        EXPECT_EQ(channel.triggerConditions[2] != 0 && channel.triggerConditions[3] != 0, row.conditions);
        EXPECT_DOUBLE_EQ(channel.bandwidths.front(), row.bandwidth);
    }
    // The stream length follows the USB library's memory: bytes / (2 bytes x 4).
    OscilloscopeCapabilities caps = builtQT960();
    // 4'000'000 / 8 = 500'000 samples. The temporary tree lives until the end of the full
    // expression, so the pointer passed to the parser stays valid during the call.
    adjustCapabilitiesQT960(caps, parseCalibrationQT960(validTree().root.get()), 4'000'000);
    EXPECT_EQ(caps.recordLengthMax[0], 500'000u);
}

TEST(CalibrationQT960, RawLimitsByRangeAndClock)
{
    const std::vector<double> ranges = builtQT960().channels[0].ranges[0];
    CalibrationQT960 c;
    // The four slots are 80 V and 450 V at the normal clock, then the same two at the 200k clock.
    // Ranges up to index 5 use the 80 V slot and the later ones the 450 V slot.
    c.dataMin = {-30000, -31000, -30001, -3};
    c.dataMax = {30000, 31000, 29998, 4};
    struct Row {
        uint64_t range;
        bool clock200k;
        int64_t min;
        int64_t max;
    };
    // Limits scale about the middle of the slot's codes, not about zero. For range 0 at the 200k
    // clock the middle is -1 and s is 2 / 80 = 0.025: the minimum is -1 - 30000 x 0.025 = -751,
    // and the maximum is -1 + 29999 x 0.025 = 748.975, which rounds to 749.
    const Row rows[] = {
        {0, false, -750, 750},     // 2 V of the 80 V slot: s = 0.025
        {5, false, -30000, 30000}, // the slot's own range
        {3, false, -7500, 7500},   // 20 V
        {6, false, -13778, 13778}, // 200 V of the 450 V slot: 31000 x 4/9 = 13777.8
        {8, false, -31000, 31000}, // 450 V
        {0, true, -751, 749},      // mid = -3 / 2 = -1 toward zero; 30000 x 0.025 = 749.975
        {5, true, -30001, 29998},
        {7, true, -3, 4}, // mid 0 (1 / 2); 3 x 400/450 = 2.67 -> 3, 4 x 400/450 = 3.56 -> 4
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "range " << row.range << " clock200k " << row.clock200k);
        const RawLimitsQT960 l = rawLimitsQT960(c, ranges, row.range, row.clock200k);
        EXPECT_EQ(l.min, row.min);
        EXPECT_EQ(l.max, row.max);
    }
    // An index equal to the number of ranges is the first one refused.
    EXPECT_THROW(rawLimitsQT960(c, ranges, ranges.size(), false), std::out_of_range);
}
