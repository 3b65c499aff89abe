// The QJ3 oscilloscope's calibration reader over the family's fixture: the signed image
// decodes to the fields it was built from, and each row of the table changes one thing of it.
#include "drivers/qj3/calibration_qj3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/formats/iffchunk.h"
#include "hardware/hardware.h"
#include "qj3.h"
#include "usb/eepromblock.h"

using namespace Morvak;
using namespace Morvak::QJ3;
using Morvak::Fixtures::Qj3EepromFields;

namespace {

// Feeds calibration trees to the reader and checks the decoded values or the refusal. One test
// takes the full path: fields, signed image, verification, parsing. The table takes a shorter one:
// default fields, optionally edited, are built into a chunk tree, the tree is optionally edited,
// and parseTree reads it without an image or signature. The field hook therefore suits values the
// builder can express, and the tree hook suits missing, short or contradictory chunks. Every row
// builds its own tree, so edits do not leak into other rows.
constexpr uint32_t RIFF = IffChunk::RIFF;
constexpr uint32_t ESCP = IffChunk::makeId("ESCP");
constexpr uint32_t ECHN = IffChunk::makeId("ECHN");

// Takes the tree over for good: the raw pointer goes to a local EepromIFF, so the caller must not
// use the root afterwards. The result is returned by value, and a refusal by the reader passes
// through as its exception.
CalibrationQJ3 parseTree(std::unique_ptr<IffChunk> root)
{
    const EepromIFF eeprom(root.release());
    return parseCalibrationQJ3(eeprom);
}

// The result is dereferenced unchecked, so the ESCP container must still be in the tree.
IffChunk& scopeOf(IffChunk& root)
{
    return *root.findContainer(RIFF, ESCP);
}

// Counts ECHN lists from 0 in tree order and ignores the number stored in each, so a row can still
// reach a list after changing or removing its "NUM ". The index must be below the number of lists.
IffChunk& channelOf(IffChunk& root, std::size_t index)
{
    IffChunk* list = scopeOf(root).findContainer(RIFF, ECHN);
    for (std::size_t i = 0; i < index; ++i)
        list = list->findNextContainer(RIFF, ECHN);
    return *list;
}

// Compares exactly, without a tolerance, because decoding should return the stored values
// unchanged. A NaN in a wanted field would fail here even if it was read correctly.
void expectResistance(const ResistanceRecordQJ3& got, const Fixtures::Qj3ResistanceFields& want)
{
    EXPECT_EQ(got.r0, want.r0);
    EXPECT_EQ(got.s, want.s);
    EXPECT_EQ(got.code1, want.code1);
    EXPECT_EQ(got.value1, want.value1);
    EXPECT_EQ(got.code2, want.code2);
    EXPECT_EQ(got.value2, want.value2);
    EXPECT_EQ(got.tenaxilRef1, want.tenaxilRef1);
    EXPECT_EQ(got.r1, want.r1);
    EXPECT_EQ(got.t, want.t);
    EXPECT_EQ(got.r2, want.r2);
    EXPECT_EQ(got.code3, want.code3);
    EXPECT_EQ(got.value3, want.value3);
    EXPECT_EQ(got.code4, want.code4);
    EXPECT_EQ(got.value4, want.value4);
    EXPECT_EQ(got.tenaxilRef2, want.tenaxilRef2);
}

TEST(QJ3Calibration, SignedFixtureImageDecodesEveryChunk)
{
    Qj3EepromFields f = Fixtures::defaultQj3EepromFields();
    f.nameSuffix = "-X";
    f.flagByte = 7;
    f.extraValue = 5;
    // Each property is changed in one channel only, so values read into the wrong channel show up
    // in the loop below.
    f.channels[1].flag = true;
    f.channels[2].terrabel = false;
    f.channels[3].tenaxil = false;
    f.channels[3].resistanceKind = 2;
    f.channels[3].resistanceEnabled = false;
    const std::vector<uint8_t> image = Fixtures::makeQj3EepromImage(f, 0x4D56, 32);
    ASSERT_EQ(image.size(), 65536u);
    // Must be checked before parsing, since the result is dereferenced there.
    const auto eeprom = verifyEepromImage(image.data(), static_cast<int>(image.size()));
    ASSERT_NE(eeprom, nullptr);

    const CalibrationQJ3 cal = parseCalibrationQJ3(*eeprom);
    EXPECT_EQ(cal.calibrationDate, f.calibrationDate);
    EXPECT_EQ(cal.serialNumber, 30001u);
    EXPECT_EQ(cal.extraValue, 5u);
    EXPECT_EQ(cal.flagByte, 7);
    EXPECT_EQ(cal.nameSuffix, "-X");
    EXPECT_EQ(cal.pcbMajor, 1);
    EXPECT_EQ(cal.pcbMinor, 1);
    EXPECT_EQ(cal.resolutions, (std::vector<uint8_t> {8, 12, 14, 16}));
    EXPECT_EQ(cal.maxStreamDataRate, 2e8);
    EXPECT_EQ(cal.memorySize, 256000000u);
    EXPECT_EQ(cal.maxSampleRates, f.maxSampleRates);
    // The form of std::equal with both ends also compares the lengths, so a table that was cut
    // short fails too.
    EXPECT_TRUE(std::equal(cal.brga.begin(), cal.brga.end(), f.brga.begin(), f.brga.end()));
    EXPECT_TRUE(std::equal(cal.edra.begin(), cal.edra.end(), f.edra.begin(), f.edra.end()));
    EXPECT_TRUE(std::equal(cal.efsg.begin(), cal.efsg.end(), f.efsg.begin(), f.efsg.end()));
    EXPECT_TRUE(std::equal(cal.eoff.begin(), cal.eoff.end(), f.eoff.begin(), f.eoff.end()));
    // EDRA's 12-bit and 14-bit halves are little-endian words from byte 864.
    EXPECT_EQ(cal.edraWord(864), 1900);
    EXPECT_EQ(cal.edraWord(2304), 7600);
    // A word at 2591 would also need byte 2592, which lies past the table (2593 bytes are refused
    // below), so the answer is 0 instead of a read beyond the end.
    EXPECT_EQ(cal.edraWord(2591), 0);
    for (std::size_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        const ChannelCalibrationQJ3& ch = cal.channels[c];
        EXPECT_EQ(ch.hasTerrabel, c != 2);
        EXPECT_EQ(ch.hasTenaxil, c != 3);
        EXPECT_EQ(ch.flag, c == 1);
        EXPECT_EQ(ch.bandwidth, f.channels[c].bandwidth);
        EXPECT_TRUE(ch.hasResistanceRecord);
        EXPECT_EQ(ch.resistanceEnabled, c != 3); // "EOH2" without a set "ECHO"
        expectResistance(ch.resistance, f.channels[c].resistance);
    }
    // The last channel with a record sets the instrument's kind.
    EXPECT_EQ(cal.resistanceKind, 2);
}

// One row of the table. An empty hook is skipped. A row that is not refused needs a check, because
// calling an empty std::function throws; a refused row has no result to look at and leaves it
// null.
struct TreeCase {
    const char* name;
    std::function<void(Qj3EepromFields&)> fields; // applied before the tree is built
    std::function<void(IffChunk& root)> tree;     // applied to the built tree
    bool refused;                                 // ENoCalibration
    std::function<void(const CalibrationQJ3&)> check;
};

// The array reference of length 5 admits only four-character ids plus the terminator, so a
// mistyped length does not compile.
void removeFromScope(IffChunk& root, const char (&id)[5])
{
    scopeOf(root).removeChunk(IffChunk::makeId(id));
}

// Reaches only chunks directly inside ESCP; rows that edit PCBV, CALD and the like work on the
// root itself. An empty vector gives a chunk that is present with no data, which is a different
// case from an absent one.
void setScope(IffChunk& root, const char (&id)[5], std::vector<uint8_t> data)
{
    scopeOf(root).setChunkData(IffChunk::makeId(id), data.data(), static_cast<uint32_t>(data.size()));
}

std::vector<uint8_t> doubleBytes(double v)
{
    std::vector<uint8_t> out(8);
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
    return out;
}

// The static local is built on first use, so the table is ready whenever the suite below asks for
// its rows.
const std::vector<TreeCase>& treeCases()
{
    static const std::vector<TreeCase> cases = {
        {"ResoAbsentOffersAllFour", nullptr, [](IffChunk& r) { removeFromScope(r, "RESO"); }, false,
         [](const CalibrationQJ3& c) {
             // Only a missing RESO falls back to the full list; a chunk that is present but empty
             // is refused below.
             EXPECT_EQ(c.resolutions, (std::vector<uint8_t> {8, 12, 14, 16}));
         }},
        {"ResoTwelveFourteen",
         [](Qj3EepromFields& f) {
             f.resolutions = {12, 14};
         },
         nullptr, false,
         [](const CalibrationQJ3& c) {
             EXPECT_EQ(c.resolutions, (std::vector<uint8_t> {12, 14}));
         }},
        {"ResoEmpty", nullptr, [](IffChunk& r) { setScope(r, "RESO", {}); }, true, nullptr},
        {"ResoFiveBytes",
         [](Qj3EepromFields& f) {
             // The whole list is refused; the reader does not keep the four values it knows and
             // drop the 10.
             f.resolutions = {8, 10, 12, 14, 16};
         },
         nullptr, true, nullptr},
        {"PcbvTwoBytesLeavesZeroAndFails", nullptr,
         [](IffChunk& r) {
             // A short version chunk ends like a missing one, in a refusal, even though its first
             // byte is a plausible 1.
             const uint8_t two[] = {1, 0};
             r.setChunkData(IffChunk::makeId("PCBV"), two, 2);
         },
         true, nullptr},
        {"PcbvAbsent", nullptr, [](IffChunk& r) { r.removeChunk(IffChunk::makeId("PCBV")); }, true, nullptr},
        {"PcbvZeroMinorOne", [](Qj3EepromFields& f) { f.pcbMajor = 0; }, nullptr, false,
         [](const CalibrationQJ3& c) {
             EXPECT_EQ(c.pcbMajor, 0);
             // Version 0.1 is accepted: a zero major number alone is no reason to refuse, unlike
             // the short chunk above.
             EXPECT_EQ(c.pcbMinor, 1);
         }},
        {"PcbvOneZeroIsReadForTheOpeningToRefuse", [](Qj3EepromFields& f) { f.pcbMinor = 0; }, nullptr, false,
         [](const CalibrationQJ3& c) { EXPECT_EQ(c.pcbMajor * 100 + c.pcbMinor, 100); }},
        {"Num4IsSkipped",
         [](Qj3EepromFields& f) {
             // Set so that a list that was read in spite of its number would show up as a true
             // flag.
             f.channels[2].flag = true;
             f.channels[2].terrabel = false;
         },
         [](IffChunk& r) {
             // Stored numbers count from 0, so 4 is the first one past the four channels. The list
             // is passed over without an error and channel 3 keeps its defaults.
             const uint8_t four[] = {4, 0, 0, 0};
             channelOf(r, 2).setChunkData(IffChunk::makeId("NUM "), four, 4);
         },
         false,
         [](const CalibrationQJ3& c) {
             EXPECT_FALSE(c.channels[2].flag);
             EXPECT_FALSE(c.channels[2].hasTerrabel);
             EXPECT_FALSE(c.channels[2].hasResistanceRecord);
             EXPECT_EQ(c.channels[2].bandwidth, (std::array<float, 4> {}));
         }},
        {"NumAbsentMeansChannelOne", nullptr,
         [](IffChunk& r) {
             channelOf(r, 3).removeChunk(IffChunk::makeId("NUM "));
             // Switching this off marks the fourth list, so that the false value can be recognized
             // when it turns up in channel 1.
             const uint8_t off[] = {0};
             channelOf(r, 3).setChunkData(IffChunk::makeId("ECHC"), off, 1);
         },
         false,
         [](const CalibrationQJ3& c) {
             // The fourth list is read as channel 1's; channel 4 keeps its defaults.
             EXPECT_FALSE(c.channels[0].hasTenaxil);
             // The fixture's code1 is 100 for the first channel and 103 for the fourth. Finding
             // 103 here shows that the later list replaced what the first one had stored.
             EXPECT_EQ(c.channels[0].resistance.code1, 103);
             EXPECT_FALSE(c.channels[3].hasResistanceRecord);
             EXPECT_EQ(c.channels[3].bandwidth, (std::array<float, 4> {}));
         }},
        {"Drms1e8", [](Qj3EepromFields& f) { f.maxStreamDataRate = 1e8; }, nullptr, false,
         [](const CalibrationQJ3& c) { EXPECT_EQ(c.maxStreamDataRate, 1e8); }},
        {"DrmsShortKeepsDefault", nullptr,
         [](IffChunk& r) {
             // Four bytes cannot hold a double. For this chunk that means the default, not a
             // refusal.
             setScope(r, "DRMS", {1, 2, 3, 4});
         },
         false,
         [](const CalibrationQJ3& c) { EXPECT_EQ(c.maxStreamDataRate, QJ3_DEFAULT_MAX_STREAM_DATA_RATE); }},
        {"DrmsAndRlmbAbsentKeepDefaults", nullptr,
         [](IffChunk& r) {
             removeFromScope(r, "DRMS");
             removeFromScope(r, "RLMB");
         },
         false,
         [](const CalibrationQJ3& c) {
             // Written as numbers and not through the constant, so a change of the default itself
             // is noticed as well.
             EXPECT_EQ(c.maxStreamDataRate, 2e8);
             EXPECT_EQ(c.memorySize, 256000000u);
         }},
        {"Amfm40BytesRefused", nullptr,
         [](IffChunk& r) {
             // Five doubles make 40 bytes, one short of the six rates (48 bytes) the reader needs.
             std::vector<uint8_t> amfm;
             for (int i = 0; i < 5; ++i) {
                 const auto d = doubleBytes(1e9);
                 amfm.insert(amfm.end(), d.begin(), d.end());
             }
             setScope(r, "AMFM", amfm);
         },
         true, nullptr},
        {"Amfm56BytesTakesTheFirst48", nullptr,
         [](IffChunk& r) {
             // Seven rising rates, 1e8 to 7e8: the reader must keep the first six and ignore the
             // last. Extra length is accepted here, while an EDRA that is too long is refused.
             std::vector<uint8_t> amfm;
             for (int i = 0; i < 7; ++i) {
                 const auto d = doubleBytes(1e8 * (i + 1));
                 amfm.insert(amfm.end(), d.begin(), d.end());
             }
             setScope(r, "AMFM", amfm);
         },
         false,
         [](const CalibrationQJ3& c) {
             EXPECT_EQ(c.maxSampleRates, (std::array<double, 6> {1e8, 2e8, 3e8, 4e8, 5e8, 6e8}));
         }},
        {"AmfmAbsent", nullptr, [](IffChunk& r) { removeFromScope(r, "AMFM"); }, true, nullptr},
        {"BrgaShort", [](Qj3EepromFields& f) { f.brga.resize(119); }, nullptr, true, nullptr},
        {"EdraLong", [](Qj3EepromFields& f) { f.edra.resize(2593); }, nullptr, true, nullptr},
        {"EfsgAbsent", nullptr, [](IffChunk& r) { removeFromScope(r, "EFSG"); }, true, nullptr},
        {"EoffShort", [](Qj3EepromFields& f) { f.eoff.resize(674); }, nullptr, true, nullptr},
        {"CaldAbsent", nullptr, [](IffChunk& r) { r.removeChunk(IffChunk::makeId("CALD")); }, true, nullptr},
        {"CaldShortReadsZero", nullptr,
         [](IffChunk& r) {
             // A CALD that is present but too short reads as date 0, whereas a missing one is
             // refused.
             const uint8_t two[] = {1, 2};
             r.setChunkData(IffChunk::makeId("CALD"), two, 2);
         },
         false, [](const CalibrationQJ3& c) { EXPECT_EQ(c.calibrationDate, 0u); }},
        {"SerialAbsent", nullptr, [](IffChunk& r) { r.removeChunk(IffChunk::makeId("ESN ")); }, true,
         nullptr},
        {"EvidAndEwarAbsentKeepDefaults", [](Qj3EepromFields& f) { f.flagByte = 9; },
         [](IffChunk& r) {
             r.removeChunk(IffChunk::makeId("EVID"));
             r.removeChunk(IffChunk::makeId("EWAR"));
         },
         false,
         [](const CalibrationQJ3& c) {
             // The fields set flagByte to 9 before the chunks were removed, so the 0 below can
             // only be the reader's default.
             EXPECT_EQ(c.extraValue, 2u);
             EXPECT_EQ(c.flagByte, 0);
         }},
        {"EscpAbsent", nullptr,
         [](IffChunk& r) {
             // The removed container is ours to delete.
             IffChunk* scope = &scopeOf(r);
             // Detach before deleting; otherwise the root would keep a pointer to a destroyed
             // child.
             r.removeChild(scope);
             delete scope;
         },
         true, nullptr},
        {"EchsAbsent", nullptr, [](IffChunk& r) { channelOf(r, 1).removeChunk(IffChunk::makeId("ECHS")); },
         true, nullptr},
        {"EchcAbsent", nullptr, [](IffChunk& r) { channelOf(r, 0).removeChunk(IffChunk::makeId("ECHC")); },
         true, nullptr},
        {"EchbShort", nullptr,
         [](IffChunk& r) {
             const uint8_t twelve[12] = {};
             channelOf(r, 0).setChunkData(IffChunk::makeId("ECHB"), twelve, 12);
         },
         true, nullptr},
        {"EohmShort", nullptr,
         [](IffChunk& r) {
             // One byte less than the 68 of a full record, so the length alone decides.
             const uint8_t short67[67] = {};
             channelOf(r, 2).setChunkData(IffChunk::makeId("EOHM"), short67, 67);
         },
         true, nullptr},
        {"NoRecordsKindZero",
         [](Qj3EepromFields& f) {
             // With kind 0 the channels carry no resistance record. That is a valid calibration,
             // not a refusal.
             for (auto& ch : f.channels)
                 ch.resistanceKind = 0;
         },
         nullptr, false,
         [](const CalibrationQJ3& c) {
             EXPECT_EQ(c.resistanceKind, 0);
             for (const auto& ch : c.channels)
                 EXPECT_FALSE(ch.hasResistanceRecord || ch.resistanceEnabled);
         }},
        {"EohmWinsOverEoh2", nullptr,
         [](IffChunk& r) {
             // Channel 4 now has both records. The all-zero one has equal codes and could not be
             // enabled, so kind 1 and an enabled channel show that EOHM was used.
             const uint8_t zero[68] = {};
             channelOf(r, 3).setChunkData(IffChunk::makeId("EOH2"), zero, 68);
         },
         false,
         [](const CalibrationQJ3& c) {
             EXPECT_EQ(c.resistanceKind, 1);
             EXPECT_TRUE(c.channels[3].resistanceEnabled);
         }},
        {"Eoh2WithEchoEnabled",
         [](Qj3EepromFields& f) {
             // Unlike the fourth channel of the signed image, these leave resistanceEnabled at the
             // fixture's default, so the same kind of record comes out enabled.
             for (auto& ch : f.channels)
                 ch.resistanceKind = 2;
         },
         nullptr, false,
         [](const CalibrationQJ3& c) {
             EXPECT_EQ(c.resistanceKind, 2);
             for (const auto& ch : c.channels)
                 EXPECT_TRUE(ch.resistanceEnabled);
         }},
        // Records whose interpolation would divide by zero or carry a non-finite value are kept
        // but not enabled, so no conversion or current code ever computes NaN or infinity.
        {"EqualCodesOneTwoNotEnabled", [](Qj3EepromFields& f) { f.channels[0].resistance.code2 = 100; },
         nullptr, false,
         [](const CalibrationQJ3& c) {
             // code2 now equals the first channel's code1 of 100, so the difference of the two is
             // 0. The record stays, only its use is switched off, and the other channels are not
             // affected.
             EXPECT_TRUE(c.channels[0].hasResistanceRecord);
             EXPECT_FALSE(c.channels[0].resistanceEnabled);
             EXPECT_TRUE(c.channels[1].resistanceEnabled);
             EXPECT_EQ(c.resistanceKind, 1);
         }},
        {"EqualCodesThreeFourNotEnabled", [](Qj3EepromFields& f) { f.channels[1].resistance.code4 = 201; },
         nullptr, false, [](const CalibrationQJ3& c) { EXPECT_FALSE(c.channels[1].resistanceEnabled); }},
        {"ZeroValueTwoNotEnabled", [](Qj3EepromFields& f) { f.channels[2].resistance.value2 = 0.0f; },
         nullptr, false, [](const CalibrationQJ3& c) { EXPECT_FALSE(c.channels[2].resistanceEnabled); }},
        {"NaNValueNotEnabled",
         [](Qj3EepromFields& f) { f.channels[3].resistance.r0 = std::numeric_limits<float>::quiet_NaN(); },
         nullptr, false, [](const CalibrationQJ3& c) { EXPECT_FALSE(c.channels[3].resistanceEnabled); }},
        {"InfiniteRefNotEnabled",
         [](Qj3EepromFields& f) {
             // The check covers the Tenaxil references too, not just the codes and values used for
             // interpolation.
             f.channels[3].resistance.tenaxilRef2 = std::numeric_limits<float>::infinity();
         },
         nullptr, false, [](const CalibrationQJ3& c) { EXPECT_FALSE(c.channels[3].resistanceEnabled); }},
        {"RootOfAnotherForm", nullptr, nullptr, true, nullptr},
    };
    return cases;
}

class QJ3CalibrationTable : public ::testing::TestWithParam<TreeCase> { };

// The order matters: field edits must come before the tree is built to have an effect, and tree
// edits after it. Parsing comes last because it consumes the root.
TEST_P(QJ3CalibrationTable, Row)
{
    const TreeCase& row = GetParam();
    Qj3EepromFields f = Fixtures::defaultQj3EepromFields();
    if (row.fields)
        row.fields(f);
    std::unique_ptr<IffChunk> root = Fixtures::makeQj3EepromTree(f);
    if (row.tree)
        row.tree(*root);
    // Handled by name because the tree hook gets a reference: it can change the root but not
    // replace it with one of another form.
    if (std::string(row.name) == "RootOfAnotherForm") {
        auto other = std::make_unique<IffChunk>(RIFF, IffChunk::makeId("EINX"));
        // Takes child 0 until none is left, since each removal moves the rest up; this also keeps
        // their order. All the content is preserved, so the form id is the only reason for the
        // refusal.
        while (root->getChildCount() > 0) {
            IffChunk* child = root->getChild(0);
            root->removeChild(child);
            other->addChild(child);
        }
        root = std::move(other);
    }
    // Expects this exception type and no other, then leaves, as there is no calibration to check.
    if (row.refused) {
        EXPECT_THROW(parseTree(std::move(root)), AbstractHardware::ENoCalibration);
        return;
    }
    const CalibrationQJ3 cal = parseTree(std::move(root));
    row.check(cal);
}

// The row names become parts of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, QJ3CalibrationTable, ::testing::ValuesIn(treeCases()),
                         [](const ::testing::TestParamInfo<TreeCase>& info) {
                             return std::string(info.param.name);
                         });

// A null root must lead to the same refusal as a faulty tree, so callers have one exception to
// handle.
TEST(QJ3Calibration, EmptyTreeIsRefused)
{
    const EepromIFF empty(nullptr);
    EXPECT_THROW(parseCalibrationQJ3(empty), AbstractHardware::ENoCalibration);
}

} // namespace
