// Starts of the QJ6 oscilloscope, decoded from what the simulated board received: clock paths,
// dividers, data-path and time-out registers, trigger entries, an identical restart, the ADC
// trims, and blocks of one and several segments read back in volts.
#include "qj6_sim_fixture.h"

#include "core/runtime/object.h"
#include "fixtures/qj6.h"
#include "usb/fx2.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

using namespace Morvak;
using namespace Morvak::QJ6;

namespace {

// Each byte is widened to 32 bits before its shift, because a byte of 0x80 or more promoted to int
// and shifted by 24 would not fit. There is no bounds check, so at + 3 must lie inside the vector.
uint32_t le32(const std::vector<uint8_t>& p, size_t at)
{
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}

// The bytes promote to int, so the sum is at most 65535 before the cast narrows it back. The
// caller must make sure that at + 1 is inside the packet.
uint16_t le16(const std::vector<uint8_t>& p, size_t at)
{
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
}

} // namespace

// Fixture with one board already opened as an oscilloscope before the test body runs. The helpers
// copy values out of the board model through withBoard, so assertions compare what the board
// received and not what the driver believes it sent.
class QJ6Start : public QJ6Sim {
protected:
    // The base SetUp must run first, as opening the board needs its bus. A failed ASSERT here
    // makes gtest skip the test body, while TearDown still runs.
    void SetUp() override
    {
        QJ6Sim::SetUp();
        board = makeBoard();
        ASSERT_NE(open(board), nullptr);
    }
    // Drops only this fixture's reference to the board. The base then releases the oscilloscope,
    // the USB handle and the device in that order, before it joins the hand-offs.
    void TearDown() override
    {
        board.reset();
        QJ6Sim::TearDown();
    }
    uint8_t reg(uint16_t address)
    {
        uint8_t v = 0;
        withBoard([&](UsbSim::Fx2Firmware&) { v = board->registers().writeMap[address]; });
        return v;
    }
    uint32_t reg32(uint16_t address)
    {
        uint32_t v = 0;
        withBoard([&](UsbSim::Fx2Firmware&) { v = board->registers().written32(address); });
        return v;
    }
    // Returns a copy, so a later start does not change a packet already taken. It is empty until a
    // start has sent one, hence the size check before fixed offsets are read.
    std::vector<uint8_t> packet()
    {
        std::vector<uint8_t> p;
        withBoard([&](UsbSim::Fx2Firmware&) { p = board->lastPacket; });
        return p;
    }

    // Shared with the simulated device, so a fault set here takes effect on the running
    // oscilloscope.
    std::shared_ptr<UsbSim::Qj6Board> board;
};

TEST_F(QJ6Start, ClockPathsDividersAndDataPathRegisters)
{
    struct Row {
        const char* name;
        double rate;
        uint8_t bits;
        uint8_t enabled;
        int32_t clockMode;
        uint32_t dividerField; // packet bytes 2-5
        uint8_t byte53;
        uint8_t reg109;
        uint8_t reg4;
        uint8_t byte62;
        uint8_t reg138;
    };
    // In the clock mode 3 rows the divider field is 1e8 / rate - 1: 99 for 1e6, 3 for 2.5e7 and 0
    // for 1e8. The rows in modes 0 and 1 leave it at 0; the one at 4e7 shows its division in byte
    // 53 and register 109 instead.
    const Row rows[] = {
        {"8 bits, channel 1, 4e8", 4e8, 8, 1, 0, 0, 0, 0, 0, 0x14, 0},
        {"12 bits, both channels, 2e8", 2e8, 12, 3, 1, 0, 0, 0, 0, 0x0D, 0},
        {"12 bits, both channels, 4e7", 4e7, 12, 3, 1, 0, 3, 8, 0, 0x0D, 0},
        {"12 bits, channel 2, 1.5e8", 1.5e8, 12, 2, 1, 0, 0, 0, 0, 0x09, 1},
        {"16 bits, channel 1, 1e6", 1e6, 16, 1, 3, 99, 0, 0, 5, 0x07, 7},
        {"14 bits, both channels, 1e8", 1e8, 14, 3, 3, 0, 0, 0, 1, 0x0F, 3},
        {"12 bits, channel 1, 2.5e7", 2.5e7, 12, 1, 3, 3, 0, 0, 1, 0x07, 7},
    };
    // The rows run in order on one open oscilloscope, so each start also has to undo the previous
    // row. After the 4e7 row has left 8 in register 109, the next row expects 0 there, and a start
    // that skipped the write would fail.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(scope->start(blockSettings(2, row.rate, row.bits, row.enabled), false));
        const auto p = packet();
        // Fatal on purpose: the checks below index up to byte 62, the last of the 63.
        ASSERT_EQ(p.size(), 63u);
        EXPECT_EQ(scope->clockMode(), row.clockMode);
        EXPECT_EQ(le32(p, 2), row.dividerField);
        EXPECT_EQ(p[53], row.byte53);
        EXPECT_EQ(reg(109), row.reg109);
        EXPECT_EQ(reg(4), row.reg4);
        EXPECT_EQ(p[62], row.byte62);
        EXPECT_EQ(reg(138), row.reg138);
        EXPECT_EQ(reg(1), 2);
        // The word in bytes 54-57 goes with byte 53. It is stored little-endian, so the 4e7 row
        // sends 11 22 44 88 and the other rows send FF 00 00 00.
        EXPECT_EQ(le32(p, 54), row.byte53 == 3 ? 0x88442211u : 0xFFu);
    }
}

TEST(QJ6RecordFields, PreAndPostFieldsCountInTheClockModesUnits)
{
    // One bit per option, so that a row could combine several; 0 means none of them.
    enum : uint8_t { INPUTS = 1, CABLE = 2, WIRELESS_MASTER = 4 };
    struct Row {
        const char* name;
        int32_t clockMode;
        // The requested pre-samples shorten the post part, while usedPre alone fills the pre
        // field. In the delay row the post part is 1000 - 200 + 100 = 900 samples and the pre
        // field is 100 plus the offset.
        uint64_t length, pre, usedPre, delay;
        uint8_t with;
        RecordFieldsQJ6 want;
    };
    constexpr uint64_t o = HardwareOscilloscopeQJ6::PRE_SAMPLE_OFFSET;
    // The post field is the samples after the trigger divided by the mode's unit and rounded up,
    // plus 20. With 1001 samples in fours this is 251 + 20. When pre-samples exceed the length the
    // difference stops at 0 and only the 20 remain. The last row needs 64-bit fields, since a
    // result cut to 32 bits would read 20.
    const Row rows[] = {
        {"mode 3 counts samples", 3, 1000, 0, 0, 0, 0, {o, 1000 + 20, 1}},
        {"mode 1 counts fours, rounded up", 1, 1001, 0, 0, 0, 0, {o / 4, 251 + 20, 4}},
        {"mode 0 counts eights", 0, 1000, 200, 200, 0, 0, {(200 + o) / 8, 100 + 20, 8}},
        {"the delay adds to the post samples", 3, 1000, 200, 100, 100, 0, {100 + o, 900 + 20, 1}},
        {"trigger inputs add four", 3, 1000, 0, 0, 0, INPUTS, {o, 1000 + 24, 1}},
        {"a cable combination", 3, 1000, 0, 0, 0, CABLE, {o + 120, 1000 + 20, 1}},
        {"a wireless master", 3, 1000, 0, 0, 0, WIRELESS_MASTER, {o + 200, 1000 + 20, 1}},
        {"pre-samples beyond the length", 3, 100, 500, 0, 0, 0, {o, 20, 1}},
        {"a post field beyond 32 bits", 3, 0x100000000ull, 0, 0, 0, 0, {o, 0x100000000ull + 20, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RecordFieldsQJ6 f
            = recordFieldsQJ6(row.clockMode, row.length, row.pre, row.usedPre, row.delay, row.with & INPUTS,
                              row.with & CABLE, row.with & WIRELESS_MASTER);
        EXPECT_EQ(f.pre, row.want.pre);
        EXPECT_EQ(f.post, row.want.post);
        EXPECT_EQ(f.ticks, row.want.ticks);
    }
}

TEST_F(QJ6Start, AnIdenticalRestartWritesNoSynthesizerRegisterAndNoRegister4Or1)
{
    // The same settings object serves both starts, so nothing differs between them.
    const auto settings = blockSettings(2, 1e6, 12, 1);
    ASSERT_TRUE(scope->start(settings, false));
    size_t synthWrites = 0;
    // Taken after the first start, which may still program everything. The synthesizer's
    // transcript is kept and compared by length, whereas the other two lists are emptied so that
    // they hold the second start's writes only.
    withBoard([&](UsbSim::Fx2Firmware&) {
        synthWrites = board->synthesizer->writes.size();
        board->registerWrites.clear();
        board->adcWrites.clear();
    });
    ASSERT_TRUE(scope->start(settings, false));
    withBoard([&](UsbSim::Fx2Firmware&) {
        EXPECT_EQ(board->synthesizer->writes.size(), synthWrites);
        EXPECT_EQ(std::count(board->registerWrites.begin(), board->registerWrites.end(), 4), 0);
        EXPECT_EQ(std::count(board->registerWrites.begin(), board->registerWrites.end(), 1), 0);
        // The ADC gains are written again (temperature), its mode set-up is not.
        EXPECT_EQ(board->adcWrites.size(), 5u);
    });
    // Another enabled set reconfigures the ADCs but leaves the synthesizer alone.
    ASSERT_TRUE(scope->start(blockSettings(2, 1e6, 12, 3), false));
    withBoard([&](UsbSim::Fx2Firmware&) { EXPECT_EQ(board->synthesizer->writes.size(), synthWrites); });
}

TEST_F(QJ6Start, TimeoutRegisterAndTriggerFlag)
{
    struct Row {
        const char* name;
        double rate;
        uint8_t bits;
        double timeout;
        uint32_t reg97;
        bool armed;
    };
    // The time-out counts in the clock mode's units: 1 s at 5e8 in eights is 62,500,000. 100 s
    // would be 6.25e9 and is held at 0x7FFFFFFF, which keeps the top bit free for the "for ever"
    // value. 1 ns is less than one unit and is raised to the minimum of 2.
    const Row rows[] = {
        {"for ever", 1e6, 12, -1.0, 0x80000000u, true},
        {"none", 1e6, 12, 0.0, 2, false},
        {"1 s at 5e8 (clock mode 0)", 5e8, 8, 1.0, 62'500'000, true},
        {"100 s at 5e8", 5e8, 8, 100.0, 0x7FFFFFFF, true},
        {"1 ns at 5e8", 5e8, 8, 1e-9, 2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = blockSettings(2, row.rate, row.bits, 1);
        s.triggerTimeout = row.timeout;
        ASSERT_TRUE(scope->start(s, false));
        EXPECT_EQ(reg32(97), row.reg97);
        // The register alone cannot tell "none" from "1 ns", as both write 2. Bit 1 of packet byte
        // 1 makes the difference.
        EXPECT_EQ((packet()[1] & 2) != 0, row.armed);
    }
}

TEST_F(QJ6Start, TriggerEntriesFromKindsAndConditions)
{
    auto s = blockSettings(2, 1e6, 12, 1);
    s.triggerTimeout = 1.0;
    // A reference into s, so the changes made below reach the later starts too.
    auto& ch = s.channels[0];
    ch.triggerEnabled = 1;
    ch.triggerKind = 2; // inside window
    ch.levels = {0.8, 0.2};
    ch.triggerCondition = 0;
    ASSERT_TRUE(scope->start(s, false));
    // A channel's trigger entry is 17 bytes long: channel 1 starts at byte 19 and channel 2 at
    // byte 36. The four level words begin three bytes into the entry.
    auto p = packet();
    EXPECT_EQ(p[19], 9);    // kind code base 9 in clock mode 3
    EXPECT_EQ(p[21], 0x30); // mask
    // Levels are fractions of 65535: 0.2 gives 13107 and 0.8 gives 52428. The settings name the
    // upper level first, but the packet carries the lower one first, and the pair appears twice.
    EXPECT_EQ(le16(p, 22), 13107);
    EXPECT_EQ(le16(p, 24), 52428);
    EXPECT_EQ(le16(p, 26), 13107);
    EXPECT_EQ(le16(p, 28), 52428);
    // The entry of a channel without an armed trigger.
    EXPECT_EQ(
        std::vector<uint8_t>(p.begin() + 36, p.begin() + 53),
        (std::vector<uint8_t> {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));

    // An unusable trigger makes start return false; it does not throw.
    ch.triggerKind = 7; // pulse width needs a condition
    ch.triggerCondition = 0;
    EXPECT_FALSE(scope->start(s, false));
    ch.triggerKind = 9;
    EXPECT_FALSE(scope->start(s, false));
}

TEST_F(QJ6Start, InitOnlySetsTheFrontEndButSendsNoPacket)
{
    ASSERT_TRUE(scope->start(blockSettings(2, 1e6, 12, 1), true));
    withBoard([&](UsbSim::Fx2Firmware&) {
        // Nothing cleared the record beforehand, so this also shows that opening the board sends
        // no packet.
        EXPECT_TRUE(board->lastPacket.empty());
        EXPECT_EQ(std::count(board->registerWrites.begin(), board->registerWrites.end(), 68), 0);
        EXPECT_EQ(board->devices[0x21]->registers()[2], 0x20 | 0x80); // range 3, DCV
    });
}

TEST_F(QJ6Start, APostTriggerFieldBeyond32BitsRefusesTheStart)
{
    auto s = blockSettings(2, 1e8, 12, 1);
    s.triggerTimeout = 1.0;
    // The count stays beyond 32 bits even in units of eight samples, so the refusal does not
    // depend on the clock mode.
    s.triggerDelay = 1e4; // 1e12 samples after the trigger
    EXPECT_FALSE(scope->start(s, false));
    // 1e-3 s is 100,000 samples, which fits. The start also shows that a refused one leaves the
    // oscilloscope usable.
    s.triggerDelay = 1e-3;
    EXPECT_TRUE(scope->start(s, false));
}

TEST_F(QJ6Start, ClockTrimIoIsCheckedAndTakesPartInTheSynthesizerDecision)
{
    struct Row {
        double ppm;
        uint32_t result;
        // Compared only when the call succeeds; the 0.0 in the refused rows is a filler.
        double kept;
    };
    // The limits are checked by magnitude, and NaN and infinity are refused. 1e-12 is accepted but
    // kept as 0. The order matters: -1000 comes last and is the trim still set for the start
    // below.
    for (const Row& row : {Row {2.5, 0, 2.5}, Row {1e-12, 0, 0.0}, Row {1001.0, 4, 0.0}, Row {NAN, 4, 0.0},
                           Row {INFINITY, 4, 0.0}, Row {-1000.0, 0, -1000.0}}) {
        uint32_t outLength = 0;
        EXPECT_EQ(scope->io(QJ6Io::CLOCK_TRIM_PPM, reinterpret_cast<const uint8_t*>(&row.ppm), 8, nullptr,
                            &outLength),
                  row.result)
            << row.ppm;
        if (row.result == 0) {
            EXPECT_EQ(scope->clockTrimPpm(), row.kept);
        }
    }
    // Clock mode 3 with a trim: the 23-byte block from register 123.
    ASSERT_TRUE(scope->start(blockSettings(2, 1e6, 12, 1), false));
    // The transcript reaches back to the opening of the board, so the loop looks for the block
    // anywhere in it. The first byte of a write is its register, which leaves 22 data bytes.
    bool block = false;
    withBoard([&](UsbSim::Fx2Firmware&) {
        for (const auto& w : board->synthesizer->writes)
            block = block || (w.size() == 23 && w[0] == 123);
    });
    EXPECT_TRUE(block);
    // Changing the combine mode drops the trim.
    scope->setCombineMode(0);
    EXPECT_EQ(scope->clockTrimPpm(), 0.0);
}

TEST_F(QJ6Start, LossOfSignalOrLockMakesStartFalseWithTheOutputsDisabled)
{
    // One fault per pass: the signal first, then the lock, with the other counter at 0. 1000 bad
    // reads are as many as the programming polls before it gives up, so the fault outlasts the
    // wait.
    for (int which = 0; which < 2; ++which) {
        withBoard([&](UsbSim::Fx2Firmware&) {
            board->synthesizer->losReads = which == 0 ? 1000 : 0;
            board->synthesizer->lockReads = which == 1 ? 1000 : 0;
        });
        auto s = blockSettings(2, 1e6, 12, 1);
        s.clockSource = which == 0 ? 0 : 1; // a change of source reprograms
        EXPECT_FALSE(scope->start(s, false));
        // The programming writes 0x10 to register 230 first and 0 last. A sequence that breaks off
        // in between therefore leaves 0x10 there.
        withBoard([&](UsbSim::Fx2Firmware&) { EXPECT_EQ(board->synthesizer->reg(230), 0x10); });
    }
    withBoard(
        [&](UsbSim::Fx2Firmware&) { board->synthesizer->losReads = board->synthesizer->lockReads = 0; });
    // Register 230 can only return to 0 at the end of a sequence, so this start has to run the
    // programming again after the failures.
    EXPECT_TRUE(scope->start(blockSettings(2, 1e6, 12, 1), false));
    withBoard([&](UsbSim::Fx2Firmware&) { EXPECT_EQ(board->synthesizer->reg(230), 0); });
}

TEST_F(QJ6Start, AnUntriggeredBlockReadsBackTheInputSignal)
{
    // Connected before the start, or a quick DATA_READY could be missed.
    QJ6Events events(*scope);
    auto s = blockSettings(2, 1e6, 12, 1);
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(events.waitFor(Event::DATA_READY));
    EXPECT_EQ(scope->getCompletedSegmentCount(), 1u);
    std::vector<uint16_t> raw(1000);
    // Channel 2 is not enabled and gets no buffer.
    void* buffers[2] = {raw.data(), nullptr};
    ASSERT_EQ(scope->getData(buffers, 2, 0, 1000), 1000u);
    // 1000 samples hold ten periods of 100 samples, so some sample lies within about half a code
    // of each peak. At 12 bits zero volts is 2048, and half the range is 1024 codes to either
    // side. The tolerance of 8 leaves room for gain and offset rounding.
    const auto [lo, hi] = std::minmax_element(raw.begin(), raw.end());
    // The board's default input on channel 1: a sine of half the range at rate / 100.
    EXPECT_NEAR(*hi, 2048 + 1024, 8);
    EXPECT_NEAR(*lo, 2048 - 1024, 8);
    int reads = 0;
    withBoard([&](UsbSim::Fx2Firmware&) { reads = board->readsDone; });
    EXPECT_EQ(reads, 1);
}

TEST_F(QJ6Start, ThreeSegmentsAreReadWithOneUsbReadAndMissingSegmentsAreLeftOut)
{
    struct Row {
        uint16_t missing;
        uint32_t expected;
    };
    for (const Row& row : {Row {0, 3}, Row {1, 2}, Row {7, 0}}) {
        SCOPED_TRACE(row.missing);
        // A new counter for each row, so that the previous row's DATA_READY cannot end this row's
        // wait.
        QJ6Events events(*scope);
        withBoard([&](UsbSim::Fx2Firmware&) {
            board->missingSegments = row.missing;
            board->dataReads = 0;
        });
        auto s = blockSettings(2, 1e6, 12, 1);
        s.segmentCount = 3;
        s.recordLength = 2100;
        ASSERT_TRUE(scope->start(s, false));
        // The event is expected even when no segment arrived; otherwise a caller would wait for
        // data that never comes.
        ASSERT_TRUE(events.waitFor(Event::DATA_READY));
        EXPECT_EQ(scope->getCompletedSegmentCount(), row.expected);
        std::vector<uint16_t> raw(2100);
        void* buffers[2] = {raw.data(), nullptr};
        // getData reads the current record, and releaseRecord moves on to the next one.
        for (uint32_t k = 0; k < row.expected; ++k) {
            EXPECT_EQ(scope->getData(buffers, 2, 0, 2100), 2100u);
            scope->releaseRecord();
        }
        // Once the records are used up, getData returns 0 and does not repeat the last one.
        EXPECT_EQ(scope->getData(buffers, 2, 0, 2100), 0u);
        // The segments come over in a single read, and with none completed there is no read at
        // all.
        withBoard([&](UsbSim::Fx2Firmware&) { EXPECT_EQ(board->dataReads, row.expected == 0 ? 0 : 1); });
    }
}

TEST(QJ6Trims, GainFactorsMoveTheTrimsAndWalkTheCoarseStepWhenTheySaturate)
{
    // The trims are held in an encoded byte form. The rows use plain signed numbers, encoded on
    // the way in and decoded on the way out.
    const auto enc = [](std::array<int, 8> v) {
        std::array<uint8_t, 8> out {};
        for (std::size_t i = 0; i < 8; ++i)
            out[i] = HardwareOscilloscopeQJ6::encodeTrim(v[i]);
        return out;
    };
    struct Row {
        const char* name;
        int32_t mode;
        std::array<int, 8> trims;
        double g0, g1;
        uint8_t n;
        std::array<int, 8> expected;
        uint8_t expectedN;
    };
    // A factor g becomes a trim change of (g - 1) x 16384, so 1.001 gives 16.384, which lands as
    // 16, and 0.999 gives -16. In the walk up, -60 - 28 is out of range; adding one step of 25.6
    // leaves -2.4, so the trims end at -62 and -2 and the coarse step goes from 20 to 21.
    const Row rows[] = {
        {"unit gains change nothing",
         0,
         {1, -2, 3, -4, 5, -6, 7, -8},
         1.0,
         1.0,
         20,
         {1, -2, 3, -4, 5, -6, 7, -8},
         20},
        {"mode 0: all eight by D",
         0,
         {0, 0, 0, 0, 0, 0, 0, 0},
         1.001,
         1.0,
         20,
         {16, 16, 16, 16, 16, 16, 16, 16},
         20},
        {"mode 1: t0-t3 by D, t4-t7 by E",
         1,
         {0, 0, 0, 0, 0, 0, 0, 0},
         1.001,
         0.999,
         20,
         {16, 16, 16, 16, -16, -16, -16, -16},
         20},
        {"mode 3: only t0, t1, t4, t5",
         3,
         {0, 0, 0, 0, 0, 0, 0, 0},
         1.001,
         1.001,
         20,
         {16, 16, 0, 0, 16, 16, 0, 0},
         20},
        // D = 28 on a largest trim of 60: one step of 25.6 down (2.4 left), the coarse step one lower.
        {"saturation walk down",
         0,
         {60, 0, 0, 0, 0, 0, 0, 0},
         1.0 + 28.0 / 16384,
         1.0,
         20,
         {62, 2, 2, 2, 2, 2, 2, 2},
         19},
        {"saturation walk up",
         0,
         {-60, 0, 0, 0, 0, 0, 0, 0},
         1.0 - 28.0 / 16384,
         1.0,
         20,
         {-62, -2, -2, -2, -2, -2, -2, -2},
         21},
        {"non-finite factors count as 1",
         0,
         {1, 2, 3, 4, 5, 6, 7, 8},
         NAN,
         INFINITY,
         20,
         {1, 2, 3, 4, 5, 6, 7, 8},
         20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, because applyGainFactors changes the coarse step in place and the rows are
        // const.
        uint8_t n = row.n;
        const auto out
            = HardwareOscilloscopeQJ6::applyGainFactors(row.mode, n, enc(row.trims), row.g0, row.g1);
        std::array<int, 8> decoded {};
        for (std::size_t i = 0; i < 8; ++i)
            decoded[i] = HardwareOscilloscopeQJ6::decodeTrim(out[i]);
        EXPECT_EQ(decoded, row.expected);
        EXPECT_EQ(n, row.expectedN);
    }
}

TEST_F(QJ6Start, AdcFramesUpTo61BytesGoOutBitReversedAndLongerOnesAreRefused)
{
    // Each register write takes three bytes, so twelve make 36. The 21 used further down make 63,
    // just over the limit of 61, while 20 would still fit.
    std::vector<std::array<uint8_t, 3>> twelve(12, {0x34, 0x12, 0x01});
    withBoard([&](UsbSim::Fx2Firmware&) { board->adcWrites.clear(); });
    scope->writeAdcRegisters(twelve);
    withBoard([&](UsbSim::Fx2Firmware&) {
        ASSERT_EQ(board->adcWrites.size(), 12u);
        EXPECT_EQ(board->adcWrites[0], (std::array<uint8_t, 3> {0x34, 0x12, 0x01}));
    });
    std::vector<std::array<uint8_t, 3>> twentyOne(21, {0x34, 0x12, 0x01});
    EXPECT_THROW(scope->writeAdcRegisters(twentyOne), std::length_error);
    // The count is still 12: the length is checked before anything is sent, so a refused list is
    // not written in part.
    withBoard([&](UsbSim::Fx2Firmware&) { EXPECT_EQ(board->adcWrites.size(), 12u); });
}

namespace {

// The full-scale ranges of the QJ6's first two channels: volts by range index, ohms by
// resistance range index.
constexpr double kVoltRanges[] = {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
constexpr double kOhmRanges[] = {100, 200, 500, 1000, 2000, 5000, 10'000, 20'000, 50'000, 100'000};

// A level word on the resistance scale carried to the voltage scale, with the divider of the
// resistance calibration (a parallel, b series, I the source) and the voltage range U.
uint16_t voltageWord(uint16_t w, double R, double U, double a, double b, double I)
{
    // The word is a fraction of the resistance range: 39321 on the 500 ohm range is 300 ohms.
    const double x = w / 65535.0 * R;
    // x lies parallel to a, and that pair is in series with b. The voltage left after the drop
    // over b is then halved. With a = 1e6, b = 1000 and I = 4, 300 ohms give about 0.461 V. Zero
    // is handled apart because of the 1 / x.
    const double v = x > 0 ? (I - (I / (1 / (1 / x + 1 / a) + b)) * b) / 2 : 0.0;
    // Zero volts falls on mid-scale, and the word is cut, not rounded. On the 2 V range 0.461 V
    // gives 47887. The clamp holds voltages beyond the range at the end words.
    return static_cast<uint16_t>(std::clamp(std::trunc((v / U + 0.5) * 65535.0), 0.0, 65535.0));
}

} // namespace

// Channels measuring resistance with a divider calibration (ohm kinds 2 and 3) send their trigger
// levels on the voltage scale: channel 1 armed (rising edge at 0.6 with hysteresis 0.05), channel
// 2 in the same coupling but not armed (its 0xFFFF words converted too). The expected words come
// from the calibration the simulated board carries, the family's range tables and, for kind 3,
// the current the source is set to.
TEST_F(QJ6Sim, ResistanceLevelsGoToTheVoltageScaleForOhmKinds2And3)
{
    struct Row {
        int kind;
        uint32_t range;
        uint32_t voltageRange; // the front end's voltage range for that resistance range
        bool highSide;
    };
    // The two lower ranges, 500 and 1000 ohms, use the low-side b; 20,000 and 100,000 ohms use the
    // high-side one.
    const Row rows[] = {{2, 2, 3, false}, {2, 7, 2, true}, {3, 3, 0, false}, {3, 9, 0, true}};
    uint32_t serial = 60400;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.kind) + " " + std::to_string(row.range));
        auto board = makeBoard(27, ++serial);
        // The calibration has to be complete before open plugs the board in. That is why this test
        // builds on QJ6Sim and not on QJ6Start, whose SetUp opens a board straight away.
        board->calibration = Fixtures::defaultQj6EepromFields(row.kind);
        board->calibration.serialNumber = serial;
        // Kind 2: b (low side), b (high side), a, I. Kind 3: a, b (low side), b (high side), then
        // the current source's DAC codes 100..60000 spanning 5.
        const float bLow = 1000.0f, bHigh = 100000.0f, a = 1e6f, source = 4.0f, span = 5.0f;
        for (auto& ch : board->calibration.channels)
            ch.ohm = row.kind == 2 ? Fixtures::qj6OhmChunk(2, bLow, bHigh, a, source)
                                   : Fixtures::qj6OhmChunk(3, a, bLow, bHigh, span, 100, 60000);
        ASSERT_NE(open(board), nullptr);

        OscilloscopeSettings s = blockSettings(2, 1e6, 12, 3);
        s.triggerTimeout = 1.0;
        for (auto& ch : s.channels) {
            ch.coupling = 4;
            ch.rangeIndex = row.range;
        }
        s.channels[0].triggerEnabled = 1;
        s.channels[0].triggerKind = 0;
        s.channels[0].levels = {0.6, 0.6};
        s.channels[0].hystereses = {0.05, 0.05};
        ASSERT_TRUE(scope->start(s, false));

        const double U = kVoltRanges[row.voltageRange];
        const double R = kOhmRanges[row.range];
        const double b = row.highSide ? bHigh : bLow;
        double I = source;
        if (row.kind == 3) {
            const double step = span / (60000 - 100);
            // The source value that puts U across the full-scale resistance: the current through a
            // and R, times b, plus U. For the 1000 ohm row this is 0.0002002 x 1000 + 0.2 =
            // 0.4002, or 4794 steps, so the DAC code is 4894.
            const double wanted = ((U / a + U / R) * b + U) / step;
            const auto d = std::clamp<int64_t>(100 + std::llround(wanted), 100, 60000);
            // Taken back from the rounded and clamped code, since the levels must match the source
            // as it is really set.
            I = static_cast<double>(d - 100) * step;
            withBoard([&](UsbSim::Fx2Firmware&) {
                const auto& r = board->devices[0x0F]->registers();
                EXPECT_EQ(r[0x31] << 8 | r[0x32], d);
            });
        }
        const uint16_t L = 39321, H = 3277; // 0.6 and 0.05 of 65535
        // A rising edge has its lower threshold one hysteresis below the level, here 36044. The
        // two lower words come first in the entry, then the two levels.
        const uint16_t armed[4] = {uint16_t(L - H), uint16_t(L - H), L, L};
        std::vector<uint8_t> p;
        withBoard([&](UsbSim::Fx2Firmware&) { p = board->lastPacket; });
        ASSERT_EQ(p.size(), 63u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(le16(p, 22 + 2 * i), voltageWord(armed[i], R, U, a, b, I)) << i;
            EXPECT_EQ(le16(p, 39 + 2 * i), voltageWord(0xFFFF, R, U, a, b, I)) << i;
        }
        // The next row's open replaces scope, and TearDown releases only the last one, so this
        // row's oscilloscope is released here.
        Testing::releaseHardware(scope);
    }
}
