// The QJ9 family's calibration storage: which copy of the block wins, what makes a copy fail,
// malformed record trees (rejected, never read outside the block: run under ASan too), the
// lookups, and the calibration read from the tree. Blocks come from the fixture encoder.
#include "drivers/qj9/calibration_qj9.h"
#include "drivers/qj9/eepromtree_qj9.h"

#include "qj9.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Morvak::QJ9;
using namespace Morvak::Fixtures;

// One logged request to the EEPROM. The defaulted comparison lets whole read logs be checked with
// EXPECT_EQ, so tests can pin the order, address and length of the reads.
struct Read {
    uint16_t address;
    uint32_t length;
    bool operator==(const Read&) const = default;
};

// An EEPROM image read through a logging reader.
struct Eeprom {
    std::vector<uint8_t> image;
    std::vector<Read> reads;
    int failures = 0; // the next reads that fail

    // The returned reader points back at this object, so it must not outlive the Eeprom or be used
    // after the Eeprom has moved. read() makes and uses it within a single call.
    EepromReaderQJ9 reader()
    {
        return [this](uint16_t address, uint8_t* data, uint32_t length) {
            // The request is logged before it can fail, so failed reads count in the log as well.
            reads.push_back({address, length});
            if (failures > 0) {
                --failures;
                return false;
            }
            // A request past the end of the image is reported as a failed read and leaves the
            // caller's buffer untouched.
            if (uint32_t {address} + length > image.size())
                return false;
            std::memcpy(data, image.data() + address, length);
            return true;
        };
    }
    std::unique_ptr<EepromTree> read() { return readEepromQJ9(reader()); }
};

// Eight copies fit with 8-bit offsets.
std::vector<uint8_t> blockWithSerial(uint32_t serial)
{
    // The default fields give a block of 524 bytes, which is more than the 511 the last address
    // can hold, so the smaller form is needed to fill all eight addresses.
    Qj9EepromFields f = defaultQj9EepromFields(1);
    f.serialNumber = serial;
    return encodeQj9Block(makeQj9RecordTree(f));
}

// Copy k (k-th address of the read order) carries serial 100 + k.
Eeprom eightCopies()
{
    // The serial number tells which copy was taken: a tree with serial 103 came from the fourth
    // address tried. Tests damage some of the copies and then look at the serial that comes back.
    Eeprom e;
    e.image = makeQj9EepromImage({}, 0);
    for (unsigned k = 0; k < 8; ++k) {
        const auto block = blockWithSerial(100 + k);
        std::copy(block.begin(), block.end(), e.image.begin() + EepromAddressesQJ9[k]);
    }
    return e;
}

// Goes through the full calibration parse, so the winning copy must also hold valid records and
// not just a well-formed tree.
uint32_t serialOf(const EepromTree& tree)
{
    return parseCalibrationQJ9(tree).serialNumber;
}

TEST(EepromQJ9, TheFixtureBlockRoundTripsIntoTheCalibration)
{
    const Qj9EepromFields f = defaultQj9EepromFields();
    const auto block = encodeQj9Block(makeQj9RecordTree(f));
    ASSERT_EQ(block.size(), 524u);
    Eeprom e {makeQj9EepromImage(block, 4), {}, 0};
    const auto tree = e.read();
    ASSERT_NE(tree, nullptr);
    // Each address takes up to two reads: ten bytes of header to learn the length, then the whole
    // block again from its start. With a good first copy the reading ends there.
    EXPECT_EQ(e.reads, (std::vector<Read> {{9, 10}, {9, uint32_t(block.size())}}));
    const CalibrationQJ9 c = parseCalibrationQJ9(*tree);
    EXPECT_EQ(c.variant, 2u);
    EXPECT_EQ(c.serialNumber, f.serialNumber);
    EXPECT_EQ(c.calibrationDate, uint32_t {2025} << 16 | 3 << 8 | 9);
    EXPECT_EQ(c.sampleRateMax, 5e7);
    EXPECT_TRUE(c.resistanceCalibrated);
    EXPECT_EQ(c.offsetKind, 2);
    for (std::size_t ch = 0; ch < 4; ++ch) {
        // The stored arrays have three entries ahead of the ones used, so range 0 takes stored
        // entry 3 and range 8 takes entry 11.
        for (std::size_t k = 0; k < 9; ++k) {
            EXPECT_EQ(c.channels[ch].offsets[k], f.channels[ch].offsets[k + 3]);
            const double g = f.channels[ch].gains[k + 3];
            // The stored gain is a deviation in units of 1/65536, and the calibration keeps the
            // inverse with 32768 as one. A stored 0 would give 32768 and a stored 65536 would give
            // 16384.
            EXPECT_EQ(c.channels[ch].gains[k], std::lround(32768.0 / (g / 65536.0 + 1.0)));
        }
        // The last stored value becomes the first coefficient and has its own divisor, 65536
        // instead of 256. Both are powers of two, so the quotients can be compared exactly.
        const auto& u = *f.channels[ch].resistance;
        EXPECT_EQ(c.channels[ch].resistance[0], u[3] / 65536.0);
        EXPECT_EQ(c.channels[ch].resistance[1], u[0] / 256.0);
        EXPECT_EQ(c.channels[ch].resistance[2], u[1] / 256.0);
        EXPECT_EQ(c.channels[ch].resistance[3], u[2] / 256.0);
    }
}

// With the first three copies damaged, serial 103 comes back after 8 reads, the last of them at
// the fourth address. A bad CRC shows only once the whole block is read, so each damaged copy
// costs two reads.
TEST(EepromQJ9, CopiesAreTriedInTheirOrderAndTheFirstGoodOneWins)
{
    // The bound is inclusive: the round with 8 damaged copies has no good one left and must end
    // with a null tree, not an exception.
    for (unsigned bad = 0; bad <= 8; ++bad) {
        Eeprom e = eightCopies();
        for (unsigned k = 0; k < bad; ++k)
            corruptQj9Crc(e.image, k);
        const auto tree = e.read();
        if (bad == 8) {
            EXPECT_EQ(tree, nullptr);
            EXPECT_EQ(e.reads.size(), 16u) << "two reads per address, no more";
            continue;
        }
        ASSERT_NE(tree, nullptr) << bad;
        EXPECT_EQ(serialOf(*tree), 100 + bad);
        EXPECT_EQ(e.reads.size(), 2u * (bad + 1)) << "later copies are not read";
        EXPECT_EQ(e.reads.back().address, EepromAddressesQJ9[bad]);
    }
}

TEST(EepromQJ9, AHeaderThatFailsSkipsTheAddressWithoutASecondRead)
{
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        std::size_t readsAtFirstAddress;
    };
    // The first four cases can be refused from the ten header bytes alone; the CRC needs the
    // block. A length of 4096 - 9 at address 9 would end exactly at 4096 and is already too long.
    // With one root child the smallest length is 18 + 4 = 22, so 21 fails.
    const Case cases[] = {
        {"L = 9", [](std::vector<uint8_t>& i) { setQj9Length(i, 0, 9); }, 1},
        {"L = 4096 - 9", [](std::vector<uint8_t>& i) { setQj9Length(i, 0, 4096 - 9); }, 1},
        {"L < 18 + 4c", [](std::vector<uint8_t>& i) { setQj9Length(i, 0, 21); }, 1},
        {"flag 1", [](std::vector<uint8_t>& i) { setQj9Flag(i, 0, 1); }, 1},
        {"CRC", [](std::vector<uint8_t>& i) { corruptQj9Crc(i, 0); }, 2},
    };
    for (const Case& c : cases) {
        Eeprom e = eightCopies();
        c.damage(e.image);
        const auto tree = e.read();
        ASSERT_NE(tree, nullptr) << c.what;
        EXPECT_EQ(serialOf(*tree), 101u) << c.what;
        // The number of reads at address 9 shows where the copy was refused: one means at the
        // header, two means after the full block was fetched.
        std::size_t atFirst = 0;
        for (const Read& r : e.reads)
            atFirst += r.address == 9 ? 1 : 0;
        EXPECT_EQ(atFirst, c.readsAtFirstAddress) << c.what;
    }
    // A failed read moves on too.
    Eeprom e = eightCopies();
    // The one failure hits the header read at the first address. The reader goes on to the next
    // address and gives up neither the search nor the copies behind it.
    e.failures = 1;
    const auto tree = e.read();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(serialOf(*tree), 101u);
}

// 3584 + 512 is exactly 4096, which is refused just as at the first address, so 511 is the longest
// length here. All other addresses are blank, which leaves this copy as the only candidate.
TEST(EepromQJ9, TheLastAddressHoldsAtMost511Bytes)
{
    const auto block = blockWithSerial(7);
    Eeprom e {makeQj9EepromImage({}, 0), {}, 0};
    std::copy(block.begin(), block.end(), e.image.begin() + 3584);
    ASSERT_NE(e.read(), nullptr);
    setQj9Length(e.image, 7, 512);
    // Emptying the log leaves only the second pass in it. Its last entry is the ten-byte header
    // read, so the length was refused before the block was fetched and the CRC had no part in it.
    e.reads.clear();
    EXPECT_EQ(e.read(), nullptr);
    EXPECT_EQ(e.reads.back(), (Read {3584, 10}));
}

// Serial 100 shows that the first copy was still taken. Had the changed byte counted towards the
// CRC, the reader would have moved on and returned 101. The tree does not depend on that byte
// either.
TEST(EepromQJ9, TheCrcCoversOnlyTheCipherText)
{
    Eeprom e = eightCopies();
    // The four bytes after the CRC (18 .. 21 with one root child) are not covered.
    e.image[9 + 19] ^= 0xFF;
    const auto tree = e.read();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(serialOf(*tree), 100u);
}

// ---- malformed trees ----

uint32_t get32(const std::vector<uint8_t>& b, std::size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void set32(std::vector<uint8_t>& b, std::size_t at, uint32_t v)
{
    std::memcpy(b.data() + at, &v, 4);
}

// A chain of `depth` records below the root, each the only child of the one above.
Qj9Record chain(unsigned depth)
{
    Qj9Record root;
    root.id = 1;
    root.data.assign(8, 0);
    // The pointer into the children vector stays valid because each vector gets exactly one
    // element, and the loop then moves down into that element and adds nothing more above it.
    Qj9Record* at = &root;
    for (unsigned d = 0; d < depth; ++d) {
        at->children.push_back(Qj9Record {100 + d, false, {uint8_t(d)}, {}});
        at = &at->children.back();
    }
    return root;
}

// Only std::runtime_error counts as a rejection. Any other exception leaves the function and fails
// the calling test.
bool accepted(const std::vector<uint8_t>& plain)
{
    try {
        EepromTree tree(plain.data(), static_cast<uint32_t>(plain.size()));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

TEST(EepromTreeQJ9, MalformedTreesAreRejectedAndTheNextCopyIsRead)
{
    // These are the plain record bytes, without the block header or cipher. A record starts with
    // its 32-bit length, has its child count at byte 9 and its child table at byte 10. For the
    // root that gives 10 + 4 + 8 = 22, the start of record 2. Each case below copies the good
    // bytes afresh and changes one thing.
    const auto good = serializeQj9Record(makeQj9RecordTree(defaultQj9EepromFields(1)));
    // Offsets in the good tree: the root (count 1, table at 10, data 8 bytes), record 2 at 22.
    constexpr std::size_t identity = 22;
    struct Case {
        const char* what;
        std::vector<uint8_t> plain;
    };
    std::vector<Case> cases;
    {
        auto p = good;
        set32(p, 10, 0); // the root's first child is the root itself
        cases.push_back({"self-offset child", p});
    }
    {
        auto p = good;
        // Child offsets count from the start of their own parent, so any offset below 10 points
        // into the parent's header.
        set32(p, identity + 10, 4); // record 2's child inside record 2's header
        cases.push_back({"child inside its parent's header (a cycle)", p});
    }
    {
        auto p = good;
        // Record 2 is the root's only child and ends where the root ends, so four more bytes are
        // enough to reach outside it.
        set32(p, identity, get32(p, identity) + 4); // record 2 longer than the root
        cases.push_back({"child outside its parent", p});
    }
    {
        auto p = good;
        set32(p, identity, 9);
        cases.push_back({"child shorter than 10 bytes", p});
    }
    {
        auto p = good;
        p[identity + 9] = 40; // a table running past the record
        cases.push_back({"table beyond the record", p});
    }
    {
        auto p = good;
        // Three table entries take bytes 10 to 21, so the root's eight data bytes are now read as
        // the second and third child offsets.
        p[9] = 3;         // three children where one fits
        set32(p, 10, 22); // the table now ends at 22: the child stays where it is
        cases.push_back({"more children than fit", p});
    }
    {
        auto p = good;
        // A length this close to the 32-bit limit would wrap if a check added 16 or more to it, so
        // it tests the comparison as well as the bound.
        set32(p, 0, 0xFFFFFFF0u);
        cases.push_back({"root longer than the block", p});
    }
    // Eight levels below the root are allowed and nine are not. The last lines of the test check
    // the accepted side of this limit.
    cases.push_back({"depth 9", serializeQj9Record(chain(9))});
    for (const Case& c : cases) {
        // Each case is checked twice: directly on the tree, where it must throw, and through the
        // reader, where the same fault must count as a bad copy and lead on to the next address.
        EXPECT_FALSE(accepted(c.plain)) << c.what;
        // Through the reader: the damaged copy at 9 fails, the good one at 2048 wins.
        Eeprom e {makeQj9EepromImage({}, 0), {}, 0};
        const auto bad = encipherQj9Block(c.plain);
        const auto fine = encodeQj9Block(makeQj9RecordTree(defaultQj9EepromFields()));
        ASSERT_LT(bad.size(), 500u);
        std::copy(bad.begin(), bad.end(), e.image.begin() + 9);
        std::copy(fine.begin(), fine.end(), e.image.begin() + 2048);
        const auto tree = e.read();
        ASSERT_NE(tree, nullptr) << c.what;
        EXPECT_EQ(e.reads.back().address, 2048) << c.what;
    }
    EXPECT_TRUE(accepted(serializeQj9Record(chain(8))));
    EXPECT_TRUE(accepted(good));
}

// The index is both input and output: the search starts at that position and leaves the position
// of the match in it. A null parent means the root.
TEST(EepromTreeQJ9, FindChildWalksDuplicateIdsInOrder)
{
    Qj9Record root;
    root.id = 1;
    root.data.assign(8, 0);
    // The data byte is the number of children before the insertion, which is the record's own
    // position, so the loop can check that node and index belong together.
    for (uint32_t id : {4u, 5u, 4u, 4u})
        root.children.push_back(Qj9Record {id, false, {uint8_t(root.children.size())}, {}});
    const auto plain = serializeQj9Record(root);
    EepromTree tree(plain.data(), static_cast<uint32_t>(plain.size()));
    EXPECT_EQ(tree.nodeCount(), 5u);
    std::vector<int> positions;
    int index = 0;
    // Stepping the index past the last match is what moves the search on; without it the same
    // record would be found for ever. After the match at 3 the search starts at 4, finds nothing
    // and ends the loop.
    for (auto* node = tree.findChild(nullptr, 4, index); node; node = tree.findChild(nullptr, 4, ++index)) {
        positions.push_back(index);
        EXPECT_EQ(tree.recordData(node)[0], index);
        EXPECT_EQ(tree.recordDataSize(node), 1u);
    }
    EXPECT_EQ(positions, (std::vector<int> {0, 2, 3}));
    // Starting exactly on a match returns that record and leaves the index unchanged. A start past
    // the last child, or an id that is not there, gives null.
    index = 1;
    EXPECT_EQ(tree.recordData(tree.findChild(nullptr, 5, index))[0], 1);
    EXPECT_EQ(index, 1);
    index = 5;
    EXPECT_EQ(tree.findChild(nullptr, 4, index), nullptr);
    index = 0;
    EXPECT_EQ(tree.findChild(nullptr, 9, index), nullptr);
    const EepromTreeNode* first = tree.root()->firstChild;
    EXPECT_EQ(tree.recordId(tree.nextSibling(first)), 5u);
    EXPECT_EQ(first->parent, tree.root());
}

// ---- the calibration read from the tree ----

std::string calibrationFailure(const Qj9EepromFields& f, void (*patch)(Qj9Record&) = nullptr)
{
    Qj9Record root = makeQj9RecordTree(f);
    if (patch)
        patch(root);
    const auto plain = serializeQj9Record(root);
    EepromTree tree(plain.data(), static_cast<uint32_t>(plain.size()));
    try {
        parseCalibrationQJ9(tree);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(CalibrationQJ9, MalformedRecordsRefuseTheCalibration)
{
    struct Case {
        const char* what;
        void (*change)(Qj9EepromFields&);
        void (*patch)(Qj9Record&);
        const char* failure;
    };
    // root -> 2 -> 3 -> channels (4) -> 5, 7
    static const auto ranges
        = [](Qj9Record& r) -> Qj9Record& { return r.children[0].children[0].children[1].children[0]; };
    // The first case changes nothing and must give no message, which shows that the failures of
    // the others come from their own change. Unknown kinds have messages of their own; wrong
    // counts and short records share one.
    const Case cases[] = {
        {"fine", [](Qj9EepromFields&) {}, nullptr, ""},
        {"offset kind 3", [](Qj9EepromFields& f) { f.channels[1].offsetKind = 3; }, nullptr,
         "Unknown offset type"},
        {"gain kind 1", [](Qj9EepromFields& f) { f.channels[1].gainKind = 1; }, nullptr, "Unknown gain type"},
        {"N = 2", [](Qj9EepromFields& f) { f.channels[0].rangeCount = 2; }, nullptr,
         "Invalid calibration record"},
        {"arrays beyond the record", [](Qj9EepromFields& f) { f.channels[2].rangeCount = 200; }, nullptr,
         "Invalid calibration record"},
        {"ranges record of 5 bytes", [](Qj9EepromFields&) {}, [](Qj9Record& r) { ranges(r).data.resize(5); },
         "Invalid calibration record"},
        {"identity record short", [](Qj9EepromFields&) {},
         [](Qj9Record& r) {
             // With the children removed, the short data is the only thing left to refuse. If its
             // size were not checked, the parse would find no channels and report no failure.
             r.children[0].children.clear();
             r.children[0].data.resize(17);
         },
         "Invalid calibration record"},
        {"unit record short", [](Qj9EepromFields&) {},
         [](Qj9Record& r) {
             r.children[0].children[0].children.clear();
             r.children[0].children[0].data.resize(7);
         },
         "Invalid calibration record"},
        {"resistance record short", [](Qj9EepromFields&) {},
         [](Qj9Record& r) { r.children[0].children[0].children[3].children[1].data.resize(15); },
         "Invalid calibration record"},
    };
    for (const Case& c : cases) {
        Qj9EepromFields f = defaultQj9EepromFields();
        c.change(f);
        EXPECT_EQ(calibrationFailure(f, c.patch), c.failure) << c.what;
    }
}

// Unlike calibrationFailure() this catches nothing, so a refused calibration fails the test. The
// result is returned by value and is used after the tree and its bytes are gone.
CalibrationQJ9 calibrationOf(const Qj9Record& root)
{
    const auto plain = serializeQj9Record(root);
    EepromTree tree(plain.data(), static_cast<uint32_t>(plain.size()));
    return parseCalibrationQJ9(tree);
}

TEST(CalibrationQJ9, AbsentAndDisabledRecords)
{
    Qj9EepromFields f = defaultQj9EepromFields();
    // One channel without a model is enough to clear the flag for the whole device, even though
    // the other channels still have theirs.
    f.channels[2].resistance.reset();
    f.channels[3].offsetKind = 1;
    // With its only record passed over, channel 1 keeps gain 0 and the parse does not fail.
    f.channels[1].index = 9; // names no channel: passed over
    f.variant = 0;
    CalibrationQJ9 c = calibrationOf(makeQj9RecordTree(f));
    EXPECT_FALSE(c.resistanceCalibrated) << "a channel without a resistance model";
    EXPECT_EQ(c.variant, 2u) << "variant 0 means 2";
    EXPECT_EQ(c.offsetKind, 1) << "the last channel record's kind";
    EXPECT_EQ(c.channels[1].gains[0], 0);

    Qj9Record root = makeQj9RecordTree(defaultQj9EepromFields());
    // A disabled record hides everything below it as well: the sample rate falls to 0 and the
    // resistance models are gone. The serial number is in the identity record above it and
    // survives.
    root.children[0].children[0].disabled = true; // the unit record
    c = calibrationOf(root);
    EXPECT_EQ(c.serialNumber, 40001u);
    EXPECT_EQ(c.sampleRateMax, 0.0);
    EXPECT_FALSE(c.resistanceCalibrated);

    // With the identity record disabled too, nothing is left to read, and the result is a
    // calibration with serial 0 and not an exception.
    root.children[0].disabled = true; // the identity record
    c = calibrationOf(root);
    EXPECT_EQ(c.serialNumber, 0u);
}

} // namespace
