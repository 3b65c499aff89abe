// The QJ6 oscilloscope's calibration reader over chunk trees built here: a complete tree
// decodes exactly, and each row of the table changes one thing of it.
#include "drivers/qj6/calibration_qj6.h"
#include "drivers/qj6/product_qj6.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/formats/iffchunk.h"
#include "hardware/hardware.h"

using namespace Morvak;
using namespace Morvak::QJ6;

namespace {

constexpr uint32_t RIFF = IffChunk::RIFF;
constexpr uint32_t ESCP = IffChunk::makeId("ESCP");
constexpr uint32_t ECHN = IffChunk::makeId("ECHN");

// Writes a value's bit pattern low byte first, whatever the host's byte order. Bits is an unsigned
// integer of the same width, and because bit_cast needs equal sizes, only 2-, 4- and 8-byte types
// compile. For example, uint32_t 1234 (0x04D2) becomes D2 04 00 00.
template <typename T>
void appendLE(std::vector<uint8_t>& out, T value)
{
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    const auto bits = std::bit_cast<Bits>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Packs the series first, first + step, first + 2 * step and so on. Each element is computed from
// its index instead of by repeated addition, so floating-point series gather no running error. A
// single-element chunk passes 0 as step.
template <typename T>
std::vector<uint8_t> values(std::size_t count, T first, T step)
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < count; ++i)
        appendLE<T>(out, static_cast<T>(first + static_cast<T>(i) * step));
    return out;
}

// Counts upwards from first and wraps at 256, so a block longer than 256 bytes repeats its
// pattern.
std::vector<uint8_t> bytes(std::size_t count, uint8_t first)
{
    std::vector<uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// The array reference takes exactly four characters plus the terminator, so a three-letter id must
// be padded, as in "NUM ", or the call does not compile. Rows also use this on an id the tree
// already holds and rely on the new data taking the place of the old.
void put(IffChunk& list, const char (&id)[5], const std::vector<uint8_t>& data)
{
    list.setChunkData(IffChunk::makeId(id), data.data(), static_cast<uint32_t>(data.size()));
}

// Adds a new "ECHN" list on each call without looking for one with the same number. The numbers
// are zero-based: 0 and 1 are the input channels, 2 carries the "CHCD" table. The returned
// reference points into the tree and ends with it.
IffChunk& channelList(IffChunk& scope, uint32_t num)
{
    IffChunk* list = scope.addContainer(RIFF, ECHN);
    std::vector<uint8_t> n;
    appendLE<uint32_t>(n, num);
    put(*list, "NUM ", n);
    return *list;
}

// Channel c's values differ from the other channel's by the base.
void fillChannel(IffChunk& list, int c, const char (&ohmId)[5], uint32_t ohmSize)
{
    // Element 8 is 1.0 + 8 * 0.125 = 2.0. Channel 2 goes without the chunk, so its gains must stay
    // at 0.0.
    if (c == 0)
        put(list, "EBGS", values<double>(9, 1.0, 0.125));
    // Steps of 0.25 are exact in binary, which lets the test compare with plain equality: element
    // 4 is 2 + c + 4 * 0.25 = 3 + c.
    put(list, "EBGD", values<float>(9, 2.0f + static_cast<float>(c), 0.25f));
    put(list, "EBGQ", values<int16_t>(9, static_cast<int16_t>(100 * (c + 1)), 1));
    // Negative values show that the words are read as signed: element 1 is -50 - c - 2 = -52 - c.
    put(list, "BGQP", values<int16_t>(9, static_cast<int16_t>(-50 - c), -2));
    // The 36 words fill a 4 by 9 table, mode by mode with nine ranges each. Mode 2, range 5 is
    // element 2 * 9 + 5 = 23, which for c = 0 holds 1000 + 3 * 23 = 1069.
    put(list, "EOFF", values<int16_t>(36, static_cast<int16_t>(1000 * (c + 1)), 3));
    put(list, "EETC", values<double>(4, 1e-4 * (c + 1), 1e-5));
    // The start value keeps the two channels apart: 32 bytes run from 0x40 to 0x5F for c = 0 and
    // from 0x80 to 0x9F for c = 1. A size of 0 leaves the chunk out.
    if (ohmSize != 0)
        put(list, ohmId, bytes(ohmSize, static_cast<uint8_t>(0x40 + 0x40 * c)));
}

// A complete tree: every chunk, both channels with "EOH3", the 10-byte "EOH3" of "ESCP" and
// the third channel's table.
std::unique_ptr<IffChunk> completeTree()
{
    auto root = std::make_unique<IffChunk>(RIFF, IffChunk::makeId("EINS"));
    put(*root, "EIDT", bytes(40, 1));
    // The 'Y' behind the zero byte must not reach the name, which is expected to be "-X".
    put(*root, "MDLN", {'-', 'X', 0, 'Y'});
    put(*root, "PCBV", values<uint32_t>(1, 7, 0));
    put(*root, "ETMP", values<int16_t>(1, 23 * 256, 0));
    IffChunk* scope = root->addContainer(RIFF, ESCP);
    std::vector<uint8_t> rates;
    // All three rates differ from the defaults 5e8, 2e8 and 1e8, so a reader that skipped the
    // chunk could not pass. The same holds for "RLMB" and "DRMS" below.
    for (double r : {4.5e8, 1.5e8, 0.9e8})
        appendLE(rates, r);
    put(*scope, "ESFM", rates);
    put(*scope, "RLMB", values<uint32_t>(1, 1234, 0));
    put(*scope, "DRMS", values<double>(1, 3e7, 0));
    put(*scope, "EFSG", {5, 6, 7, 8});
    put(*scope, "EDMI", values<uint16_t>(3, 10, 90));      // 10, 100, 190
    put(*scope, "EDMA", values<uint16_t>(3, 4000, 12283)); // 4000, 16283, 28566
    fillChannel(channelList(*scope, 0), 0, "EOH3", 32);
    fillChannel(channelList(*scope, 1), 1, "EOH3", 32);
    put(channelList(*scope, 2), "CHCD", bytes(QJ6_CHANNEL3_TABLE_SIZE, 9));
    // This chunk shares its id with the ones in the channel lists but sits directly in "ESCP" and
    // has another size. Its bytes run from 0xA0 to 0xA9.
    put(*scope, "EOH3", bytes(10, 0xA0));
    return root;
}

// The result is dereferenced unchecked, so this must not be called on a tree whose scope list has
// been dropped.
IffChunk& scopeOf(IffChunk& root)
{
    return *root.findContainer(RIFF, ESCP);
}

// Finds a channel list by its "NUM " chunk, not by its position. A list that has lost this chunk
// can therefore no longer be found here.
IffChunk& channelOf(IffChunk& root, uint32_t num)
{
    for (IffChunk* list = scopeOf(root).findContainer(RIFF, ECHN); list != nullptr;
         list = list->findNextContainer(RIFF, ECHN)) {
        const IffChunk* n = list->findChunk(IffChunk::makeId("NUM "));
        // Only the lowest byte is compared, which comes first in little-endian order and is enough
        // for the small numbers used here.
        if (n != nullptr && n->getSize() == 4 && n->getData()[0] == num)
            return *list;
    }
    // A mistake in a row's change ends in this exception, not in a null dereference. The change
    // runs outside EXPECT_THROW, so even a row that expects refusal fails on it.
    throw std::logic_error("no such channel list in the fixture");
}

CalibrationQJ6 parseTree(std::unique_ptr<IffChunk> root)
{
    // After release() the unique_ptr no longer frees the tree; that is left to EepromIFF. The
    // wrapper is gone when this function returns, so callers check only the result returned by
    // value.
    const EepromIFF eeprom(root.release());
    return parseCalibrationQJ6(eeprom);
}

TEST(QJ6Calibration, CompleteTreeDecodesEveryChunk)
{
    const CalibrationQJ6 cal = parseTree(completeTree());
    EXPECT_EQ(cal.identification, bytes(40, 1));
    EXPECT_EQ(cal.nameSuffix, "-X");
    EXPECT_EQ(cal.pcbVersion, 7u);
    EXPECT_EQ(cal.calibrationTemperature, 23 * 256);
    EXPECT_TRUE(cal.hasScopeCalibration);
    EXPECT_EQ(cal.maxRate, (std::array<double, 3> {4.5e8, 1.5e8, 0.9e8}));
    EXPECT_EQ(cal.rlmbValue, 1234u);
    EXPECT_EQ(cal.maxStreamDataRate, 3e7);
    EXPECT_EQ(cal.adcSetting, (std::array<uint8_t, 4> {5, 6, 7, 8}));
    EXPECT_EQ(cal.dataMin, (std::array<uint16_t, 3> {10, 100, 190}));
    EXPECT_EQ(cal.dataMax, (std::array<uint16_t, 3> {4000, 16283, 28566}));
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const ChannelCalibrationQJ6& ch = cal.channels[c];
        EXPECT_EQ(ch.gain500[8], c == 0 ? 2.0 : 0.0); // "EBGS" belongs to channel 1 only
        EXPECT_EQ(ch.gain200[4], 3.0f + static_cast<float>(c));
        EXPECT_EQ(ch.gainWordQ[8], 100 * (c + 1) + 8);
        EXPECT_EQ(ch.gain100[1], -52 - c);
        EXPECT_EQ(ch.offsetDac[0][0], 1000 * (c + 1));
        EXPECT_EQ(ch.offsetDac[2][5], 1000 * (c + 1) + 3 * 23); // element 23: mode 2, range 5
        EXPECT_EQ(ch.offsetDac[3][8], 1000 * (c + 1) + 3 * 35);
        // 1e-4 and 1e-5 have no exact binary form, so this check allows a few units in the last
        // place where the others demand equality.
        EXPECT_DOUBLE_EQ(ch.tempCoefficient[3], 1e-4 * (c + 1) + 3e-5);
        EXPECT_EQ(ch.ohm[0], 0x40 + 0x40 * c);
        EXPECT_EQ(ch.ohm[31], 0x40 + 0x40 * c + 31);
    }
    EXPECT_EQ(cal.ohmKind, OhmKindQJ6::Ohm3);
    EXPECT_EQ(cal.ohmCommon[9], 0xA9);
    EXPECT_EQ(cal.channel3[0], 9);
    // The byte pattern wraps: 9 + 625 = 634, which leaves 122 modulo 256. This is the last of the
    // table's 626 bytes.
    EXPECT_EQ(cal.channel3[625], static_cast<uint8_t>(9 + 625));
}

// ---- one change each to the complete tree ----

using Change = std::function<void(IffChunk& root)>;

// One case of the table: change edits a fresh complete tree, then the parse must either throw or
// satisfy expect. Refused rows leave expect null because it is not called for them.
struct Row {
    const char* name;
    Change change;
    bool refused;                                      // ENoCalibration
    std::function<void(const CalibrationQJ6&)> expect; // when accepted
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class QJ6CalibrationRows : public testing::TestWithParam<Row> { };

TEST_P(QJ6CalibrationRows, Parse)
{
    // Each row gets its own tree, so changes cannot add up across rows. The change must come
    // before the move, which gives the tree away.
    auto root = completeTree();
    GetParam().change(*root);
    if (GetParam().refused) {
        EXPECT_THROW(parseTree(std::move(root)), AbstractHardware::ENoCalibration);
    } else {
        GetParam().expect(parseTree(std::move(root)));
    }
}

// Without "ESCP" the parse still succeeds: chunks of the root such as the name are kept, while the
// scope values take their defaults.
void noScopeDefaults(const CalibrationQJ6& cal)
{
    EXPECT_FALSE(cal.hasScopeCalibration);
    EXPECT_EQ(cal.nameSuffix, "-X");
    EXPECT_EQ(cal.maxRate, (std::array<double, 3> {5e8, 2e8, 1e8}));
    EXPECT_EQ(cal.rlmbValue, 67107840u);
    EXPECT_EQ(cal.maxStreamDataRate, 4e7);
    EXPECT_EQ(cal.dataMin, (std::array<uint16_t, 3> {0, 0, 0}));
    // The three columns belong to 12, 14 and 16 bits, and the default maxima are the full-scale
    // codes 2^12 - 1, 2^14 - 1 and 2^16 - 1.
    EXPECT_EQ(cal.dataMax, (std::array<uint16_t, 3> {4095, 16383, 65535}));
    EXPECT_EQ(cal.ohmKind, OhmKindQJ6::None);
    // No resolution and clock path yields a collapsed range.
    for (uint8_t bits : {8, 12, 14, 16})
        for (int32_t mode : {0, 1, 3}) {
            const RawLimitsQJ6 l = rawLimitsQJ6(cal, bits, mode);
            // The braces turn the uint8_t into an int; streamed as it is, it would print as a
            // character.
            EXPECT_LT(l.minimum, l.zero) << int {bits} << " bits, mode " << mode;
            EXPECT_LT(l.zero, l.maximum) << int {bits} << " bits, mode " << mode;
        }
}

// The getter is stored and runs only when the row does, on that row's own tree. The id becomes a
// number here, so the closure holds no reference to the caller's array.
Change removeFrom(std::function<IffChunk&(IffChunk&)> list, const char (&id)[5])
{
    const uint32_t chunk = IffChunk::makeId(id);
    return [list, chunk](IffChunk& root) { list(root).removeChunk(chunk); };
}

// Gives a chunk another size without supplying any bytes, so a row built with it may judge the
// size alone, not the content.
Change resize(std::function<IffChunk&(IffChunk&)> list, const char (&id)[5], uint32_t size)
{
    const uint32_t chunk = IffChunk::makeId(id);
    return [list, chunk, size](IffChunk& root) { list(root).setChunkData(chunk, nullptr, size); };
}

// Returns its argument, so that chunks of the root fit the same removeFrom and resize helpers as
// those in nested lists.
IffChunk& rootList(IffChunk& root)
{
    return root;
}
// Row names count channels from 1, the "NUM " chunks from 0: channel 1 is list 0 and channel 2 is
// list 1.
IffChunk& channel1(IffChunk& root)
{
    return channelOf(root, 0);
}
IffChunk& channel2(IffChunk& root)
{
    return channelOf(root, 1);
}

// Both input channels carry the given resistance chunk instead of "EOH3".
Change ohmChunks(const char (&first)[5], const char (&second)[5])
{
    const uint32_t a = IffChunk::makeId(first);
    const uint32_t b = IffChunk::makeId(second);
    return [a, b](IffChunk& root) {
        // The old chunks go first, so each channel ends up with just the one resistance chunk
        // under test. The "EOH3" directly in "ESCP" stays in place.
        for (uint32_t num : {0u, 1u})
            channelOf(root, num).removeChunk(IffChunk::makeId("EOH3"));
        const auto size = [](uint32_t id) { return id == IffChunk::makeId("EOH3") ? 32u : 16u; };
        channelOf(root, 0).setChunkData(a, nullptr, size(a));
        channelOf(root, 1).setChunkData(b, nullptr, size(b));
    };
}

auto ohmKindIs(OhmKindQJ6 kind)
{
    return [kind](const CalibrationQJ6& cal) { EXPECT_EQ(cal.ohmKind, kind); };
}

void dropScope(IffChunk& root)
{
    IffChunk* scope = &scopeOf(root);
    // The list is detached before it is deleted, so the root keeps no pointer to freed memory.
    root.removeChild(scope);
    delete scope;
}

std::vector<uint8_t> doubleBytes(double value)
{
    std::vector<uint8_t> out;
    appendLE(out, value);
    return out;
}

// The rows separate three outcomes. A required chunk that is missing or has the wrong size, such
// as "EIDT" or "EFSG", refuses the calibration. An optional one of another size, such as "PCBV" or
// "EETC", is ignored and its default stays. Resistance chunks that do not form a full matching set
// only give OhmKindQJ6::None, and the rest is still accepted.
const Row rows[] = {
    {"NoScopeListOpensWithDefaults", dropScope, false, noScopeDefaults},
    {"NoScopeListNoName",
     [](IffChunk& root) {
         dropScope(root);
         root.removeChunk(IffChunk::makeId("MDLN"));
     },
     false, [](const CalibrationQJ6& cal) { EXPECT_EQ(cal.nameSuffix, ""); }},
    {"EidtOf33Bytes", resize(rootList, "EIDT", 33), true, nullptr},
    {"EidtMissing", removeFrom(rootList, "EIDT"), true, nullptr},
    {"NameWithoutZeroByte",
     [](IffChunk& root) {
         // With no zero byte to stop at, the name must end at the chunk's size of three bytes.
         put(root, "MDLN", {'A', 'B', 'C'});
     },
     false, [](const CalibrationQJ6& cal) { EXPECT_EQ(cal.nameSuffix, "ABC"); }},
    {"PcbVersionOf3BytesIgnored", resize(rootList, "PCBV", 3), false,
     [](const CalibrationQJ6& cal) { EXPECT_FALSE(cal.pcbVersion.has_value()); }},
    {"TemperatureAbsent", removeFrom(rootList, "ETMP"), false,
     [](const CalibrationQJ6& cal) {
         EXPECT_EQ(cal.calibrationTemperature, QJ6_NO_CALIBRATION_TEMPERATURE);
     }},
    {"EbgsOf71Bytes", resize(channel1, "EBGS", 71), true, nullptr},
    {"EfsgOf3Bytes", resize(scopeOf, "EFSG", 3), true, nullptr},
    {"EfsgMissing", removeFrom(scopeOf, "EFSG"), true, nullptr},
    {"EoffMissingOnChannel2", removeFrom(channel2, "EOFF"), true, nullptr},
    {"EbgdMissingOnChannel1", removeFrom(channel1, "EBGD"), true, nullptr},
    {"BgqpOf20Bytes", resize(channel2, "BGQP", 20), true, nullptr},
    {"EbgsOnChannel2IsNotRead",
     [](IffChunk& root) { channel2(root).setChunkData(IffChunk::makeId("EBGS"), nullptr, 3); }, false,
     [](const CalibrationQJ6& cal) { EXPECT_EQ(cal.channels[1].gain500[0], 0.0); }},
    {"EetcOfOtherSizeIgnored", resize(channel1, "EETC", 24), false,
     [](const CalibrationQJ6& cal) {
         // The full chunk holds four doubles, 32 bytes. At 24 bytes the first three are not taken
         // either; all four coefficients stay zero.
         EXPECT_EQ(cal.channels[0].tempCoefficient, (std::array<double, 4> {}));
     }},
    {"Chcd625Bytes", resize([](IffChunk& r) -> IffChunk& { return channelOf(r, 2); }, "CHCD", 625), true,
     nullptr},
    {"ChcdMissing", removeFrom([](IffChunk& r) -> IffChunk& { return channelOf(r, 2); }, "CHCD"), true,
     nullptr},
    {"ListAbove2Skipped", [](IffChunk& root) { channelList(scopeOf(root), 7); }, false,
     ohmKindIs(OhmKindQJ6::Ohm3)},
    {"ListWithoutNumIsChannel1", [](IffChunk& root) { channel1(root).removeChunk(IffChunk::makeId("NUM ")); },
     false, [](const CalibrationQJ6& cal) { EXPECT_EQ(cal.channels[0].gain500[8], 2.0); }},
    {"EsfmOf8Bytes", [](IffChunk& root) { put(scopeOf(root), "ESFM", doubleBytes(3.25e8)); }, false,
     [](const CalibrationQJ6& cal) {
         // A short chunk still replaces the whole array: the rates it does not supply become 0 and
         // do not fall back to the defaults. Those apply only when the chunk is absent, as the
         // next row shows.
         EXPECT_EQ(cal.maxRate, (std::array<double, 3> {3.25e8, 0, 0}));
     }},
    {"EsfmAbsent", removeFrom(scopeOf, "ESFM"), false,
     [](const CalibrationQJ6& cal) {
         EXPECT_EQ(cal.maxRate, (std::array<double, 3> {5e8, 2e8, 1e8}));
     }},
    {"OptionalScopeChunksAbsent",
     [](IffChunk& root) {
         for (uint32_t id : {IffChunk::makeId("RLMB"), IffChunk::makeId("DRMS"), IffChunk::makeId("EDMI"),
                             IffChunk::makeId("EDMA")})
             scopeOf(root).removeChunk(id);
     },
     false,
     [](const CalibrationQJ6& cal) {
         EXPECT_EQ(cal.rlmbValue, 67107840u);
         EXPECT_EQ(cal.maxStreamDataRate, 4e7);
         EXPECT_EQ(cal.dataMin, (std::array<uint16_t, 3> {0, 0, 0}));
         EXPECT_EQ(cal.dataMax, (std::array<uint16_t, 3> {4095, 16383, 65535}));
     }},
    {"EdmiOf8BytesIgnored", resize(scopeOf, "EDMI", 8), false,
     [](const CalibrationQJ6& cal) {
         // Three words take 6 bytes, so 8 bytes is a wrong size and all three minima stay 0.
         EXPECT_EQ(cal.dataMin, (std::array<uint16_t, 3> {0, 0, 0}));
     }},
    {"EohmOnBoth", ohmChunks("EOHM", "EOHM"), false, ohmKindIs(OhmKindQJ6::Ohm1)},
    {"Eoh2OnBoth", ohmChunks("EOH2", "EOH2"), false, ohmKindIs(OhmKindQJ6::Ohm2)},
    {"EohmThenEoh2Refused", ohmChunks("EOHM", "EOH2"), false, ohmKindIs(OhmKindQJ6::None)},
    {"Eoh2ThenEohmRefused", ohmChunks("EOH2", "EOHM"), false, ohmKindIs(OhmKindQJ6::None)},
    {"Eoh3OnOneChannel", removeFrom(channel2, "EOH3"), false, ohmKindIs(OhmKindQJ6::None)},
    {"Eoh3WithoutCommonChunk", removeFrom(scopeOf, "EOH3"), false, ohmKindIs(OhmKindQJ6::None)},
    {"Eoh3WithCommonOf9Bytes", resize(scopeOf, "EOH3", 9), false, ohmKindIs(OhmKindQJ6::None)},
    {"Eoh3OfOtherSizeNotTaken", resize(channel1, "EOH3", 16), false, ohmKindIs(OhmKindQJ6::None)},
    {"NoChannelLists",
     [](IffChunk& root) {
         for (uint32_t num : {0u, 1u, 2u}) {
             // The list is looked up anew for each number because the previous one has just been
             // deleted. It is detached from the scope before deletion.
             IffChunk* list = &channelOf(root, num);
             scopeOf(root).removeChild(list);
             delete list;
         }
     },
     false, ohmKindIs(OhmKindQJ6::None)},
};

INSTANTIATE_TEST_SUITE_P(Rows, QJ6CalibrationRows, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) {
                             // GoogleTest builds the test name from this string, so row names must
                             // be unique and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(QJ6Calibration, RootMustBeAnEinsContainer)
{
    // The cast gives the null pointer its type, which selects the constructor that takes an
    // IffChunk pointer.
    EXPECT_THROW(parseCalibrationQJ6(EepromIFF(static_cast<IffChunk*>(nullptr))),
                 AbstractHardware::ENoCalibration);
    EXPECT_THROW(parseTree(std::make_unique<IffChunk>(RIFF, IffChunk::makeId("EINT"))),
                 AbstractHardware::ENoCalibration);
    // The id is right here, but this is a plain 40-byte data chunk and not a container, so it must
    // be refused as well.
    EXPECT_THROW(parseTree(std::make_unique<IffChunk>(IffChunk::makeId("EINS"), nullptr, 40)),
                 AbstractHardware::ENoCalibration);
}

// ---- raw-code limits ----

struct LimitsRow {
    uint8_t bits;
    int32_t clockMode;
    RawLimitsQJ6 expected;
};

TEST(QJ6Calibration, RawLimitsPerResolutionAndClockPath)
{
    CalibrationQJ6 cal;
    cal.dataMin = {10, 100, 190};
    // The 16-bit maximum is 65000, not the tree's 28566, so that it lies above that resolution's
    // zero code of 32768.
    cal.dataMax = {4000, 16283, 65000};
    // Zero is half the code range, such as 8192 for 14 bits, and does not move with the
    // calibration. The 8-bit rows ignore the calibrated values altogether. In mode 3 the division
    // drops the remainder: 16283 / 4 gives 4070, and 100 / 4 gives 25.
    const LimitsRow table[] = {
        {14, 0, {100, 8192, 16283, false}},
        {12, 3, {25, 2048, 4070, false}}, // the 14-bit codes divided by 4
        {12, 0, {10, 2048, 4000, false}},
        {12, 1, {10, 2048, 4000, false}},
        {8, 0, {0, 128, 255, false}},
        {8, 3, {0, 128, 255, false}},
        {14, 3, {100, 8192, 16283, false}},
        {16, 0, {190, 32768, 65000, false}},
        {16, 1, {190, 32768, 65000, false}},
        {10, 0, {190, 32768, 65000, false}}, // any other resolution takes the 16-bit column
    };
    for (const LimitsRow& row : table) {
        const RawLimitsQJ6 l = rawLimitsQJ6(cal, row.bits, row.clockMode);
        SCOPED_TRACE(testing::Message() << int {row.bits} << " bits, clock mode " << row.clockMode);
        EXPECT_EQ(l.minimum, row.expected.minimum);
        EXPECT_EQ(l.zero, row.expected.zero);
        EXPECT_EQ(l.maximum, row.expected.maximum);
        EXPECT_EQ(l.unipolarHalf, row.expected.unipolarHalf);
    }
}

// A calibrated minimum above zero must not wrap into a huge lower half.
TEST(QJ6Calibration, RawLimitsHalfComparisonDoesNotWrap)
{
    CalibrationQJ6 cal;
    // The 12-bit zero code is 2048, so the lower half is 2048 - 3000 = -952 against an upper half
    // of 4095 - 2048 = 2047. In unsigned 32-bit arithmetic the lower half would become 4294966344
    // and look like the larger one. The zeros in the other columns play no part at 12 bits in mode
    // 0.
    cal.dataMin = {3000, 0, 0};
    cal.dataMax = {4095, 0, 0};
    EXPECT_TRUE(rawLimitsQJ6(cal, 12, 0).unipolarHalf);
}

// ---- product names ----

TEST(QJ6Product, Names)
{
    struct NameRow {
        uint32_t productId;
        const char* name;
        const char* shortName;
    };
    // The flag passed to productNameQJ6 picks the short form. An id without a name must give an
    // empty string in both forms, including 0 and the largest 32-bit value.
    const NameRow table[] = {
        {22, "Vantiqor QJ6", "QJ6"},
        {33, "7860-80 Virtual Instrument", "7860-80"},
        {35, "Aerolanth QW6", "QW6"},
        {0, "", ""},
        {24, "", ""},
        {27, "", ""}, // a USB product id is no product id
        {0xFFFFFFFF, "", ""},
    };
    for (const NameRow& row : table) {
        EXPECT_EQ(productNameQJ6(row.productId, false), row.name) << row.productId;
        EXPECT_EQ(productNameQJ6(row.productId, true), row.shortName) << row.productId;
    }
}

} // namespace
