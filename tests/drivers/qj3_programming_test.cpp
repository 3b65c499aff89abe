// The QJ3 oscilloscope's clock synthesizer, ADC and front-end programming: the tables as pure
// functions (the continued fraction against a reference rational approximation), and the record
// sequences as the simulated board decodes them, with the shadows that suppress repeats.
#include "drivers/qj3/programming_qj3.h"

#include "qj3_board_fixture.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Morvak {
namespace {

using namespace Morvak::QJ3;
using Record = UsbSim::Qj3Board::SerialRecord;

TEST(QJ3ProgrammingTables, ClockDividerByCode)
{
    // Code 4 is the one gap. Codes above it share divider 4, which 5 and 200 stand for.
    const std::pair<uint32_t, uint8_t> rows[] = {{0, 8}, {1, 12}, {2, 22}, {3, 38}, {5, 4}, {200, 4}};
    for (const auto& [code, divider] : rows)
        EXPECT_EQ(clockDividerQJ3(code), divider) << code;
    try {
        clockDividerQJ3(4);
        ADD_FAILURE() << "code 4 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Should not happen!");
    }
}

TEST(QJ3ProgrammingTables, GainEncoding)
{
    // The rows agree with x itself up to 127 and, from 128 on, with (x - 1) & 0x7F with bit 6 set:
    // 200 gives 199 = 0xC7, hence 0x47. The code therefore drops from 0x7F at 128 to 0x40 at 129.
    const std::pair<uint8_t, uint8_t> rows[]
        = {{0, 0}, {127, 0x7F}, {128, 0x7F}, {129, 0x40}, {200, 0x47}, {255, 0x7E}};
    // The braces around x widen it to int for the message; a uint8_t would print as a character.
    for (const auto& [x, e] : rows)
        EXPECT_EQ(encodeAdcGainQJ3(x), e) << int {x};
}

TEST(QJ3ProgrammingTables, InputSelectWords)
{
    struct Row {
        uint32_t mode;
        uint8_t mask;
        bool channel2Differential;
        uint16_t c, b;
    };
    // Each word repeats one byte, 0x10, 0x08, 0x04 or 0x02 for channels 1 to 4. Modes 0 and 3 put
    // the lowest enabled channel in both words. Modes 1 and 4 put the first in c and the second in
    // b; a lone channel is paired with the next one, channel 4 wrapping round to 0x10, unless it
    // is differential and fills both. Modes 2 and 5 have one fixed pair whatever the mask.
    const Row rows[] = {
        {0, 0x0, false, 0, 0},           {0, 0x4, false, 0x0404, 0x0404}, {3, 0x6, false, 0x0808, 0x0808},
        {1, 0x3, false, 0x1010, 0x0808}, {1, 0x5, false, 0x1010, 0x0404}, {1, 0x9, false, 0x1010, 0x0202},
        {4, 0x6, false, 0x0808, 0x0404}, {4, 0xA, false, 0x0808, 0x0202}, {1, 0xC, false, 0x0404, 0x0202},
        {1, 0x2, false, 0x0808, 0x0404}, {1, 0x2, true, 0x0808, 0x0808},  {4, 0x8, false, 0x0202, 0x1010},
        {2, 0xF, false, 0x0810, 0x0204}, {5, 0x1, false, 0x0810, 0x0204},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + " mask " + std::to_string(row.mask));
        const auto [c, b]
            = adcInputSelectQJ3(row.mode, row.mask, {false, row.channel2Differential, false, false});
        EXPECT_EQ(c, row.c);
        EXPECT_EQ(b, row.b);
    }
}

TEST(QJ3ProgrammingTables, ClockRouting)
{
    struct Row {
        int32_t source, output, combineMode;
        bool clockInput;
        uint8_t value;
    };
    // The combine mode matters only together with a clock input: source 0 with combine mode 1
    // gives 3 with the input and 5 without it.
    const Row rows[] = {{1, 0, 0, false, 9}, {1, 1, 1, true, 8},  {0, 0, 1, true, 3}, {2, 0, 1, true, 3},
                        {2, 0, 0, false, 1}, {0, 0, 1, false, 5}, {0, 1, 0, false, 5}};
    for (const Row& r : rows)
        EXPECT_EQ(clockRoutingQJ3(r.source, r.output, r.combineMode, r.clockInput), r.value) << r.source;
}

// The best rational approximation of x with a denominator up to 0xFFFFF, by search.
std::pair<int64_t, int64_t> referenceApproximation(double x)
{
    // Tries each denominator in turn, which is slow but shares no logic with the continued
    // fraction it checks. The infinite starting error lets q = 1 win first for a finite x.
    int64_t bestP = 0, bestQ = 1;
    double bestError = std::numeric_limits<double>::infinity();
    for (int64_t q = 1; q <= 0xFFFFF; ++q) {
        // For a given q the nearest integer to x * q is the best numerator, so one candidate per
        // denominator is enough.
        const double p = std::round(x * static_cast<double>(q));
        const double error = std::fabs(x - p / static_cast<double>(q));
        // Strictly smaller, so the smallest denominator wins a tie: 200 stays 200 / 1 and never
        // becomes 400 / 2.
        if (error < bestError) {
            bestError = error;
            bestP = static_cast<int64_t>(p);
            bestQ = q;
        }
    }
    return {bestP, bestQ};
}

TEST(QJ3ProgrammingTables, ClockFraction)
{
    const std::vector<double> frequencies {1e7, 1.6369e7, 2.5e7, 1e7 / 3.0};
    // Without a trim: the fixed settings.
    EXPECT_EQ(clockFractionQJ3(0.0, 0, 0, frequencies),
              (ClockFractionQJ3 {0xC8, 0x00, 0x00, 0x18, 0, 0, 0, 4}));
    // A trim this small counts as none. The ratio for frequency 0 would be 4e9 / 1e7 = 400, whose
    // low byte is 0x90, so the 0xF4 expected here can only come from the fixed settings.
    EXPECT_EQ(clockFractionQJ3(1e-13, 2, 0, frequencies),
              (ClockFractionQJ3 {0xF4, 0xFF, 0xC4, 0x08, 0x5D, 0x30, 0x00, 0}));
    // The field x is 1 for source 1, 0 for source 2 and 4 for the internal clock.
    EXPECT_EQ(clockFractionQJ3(0.0, 1, 0, frequencies).x, 1);

    struct Row {
        double trim;
        int32_t source;
        uint64_t index;
    };
    // The row with trim -0.25 gives 159.99996, so n must be 159: the whole part is cut off, not
    // rounded to 160.
    for (const Row& row : {Row {12.5, 0, 0}, Row {-999.0, 0, 0}, Row {3.0, 1, 0}, Row {-0.25, 2, 2},
                           Row {700.0, 2, 3}, Row {1e-6, 0, 3}}) {
        SCOPED_TRACE(std::to_string(row.trim) + " source " + std::to_string(row.source));
        // Source 0 counts as the internal clock only with index 0; the last row has source 0 with
        // index 3 and follows the external path.
        const bool internal = row.source == 0 && row.index == 0;
        // The internal clock enters doubled: 4e9 / 2e7 = 200 = 0xC8, the untrimmed n above. Source
        // 1 reads entry 1 whatever its index says.
        const double base = internal ? 2.0 * frequencies[0] : frequencies[row.source == 1 ? 1 : row.index];
        // The trim is in parts per million of 4e9, hence the factor 4000: 12.5 adds 50000 and
        // moves the internal ratio from 200 to 200.0025.
        const double m = (row.trim * 4000.0 + 4e9) / base;
        const auto [p, q] = referenceApproximation(m);
        const ClockFractionQJ3 f = clockFractionQJ3(row.trim, row.source, row.index, frequencies);
        // Both sides hold only the low eight bits. With the frequency 1e7 / 3 the whole part is
        // 1200, which is stored as 176.
        EXPECT_EQ(f.n, static_cast<uint8_t>(p / q));
        const ClockFractionQJ3 fixed = internal
            ? ClockFractionQJ3 {f.n, 0x00, 0x00, 0x18, 0, 0, 0, 4}
            : ClockFractionQJ3 {f.n, 0xFF, 0xC4, 0x08, 0x5D, 0x30, 0x00, uint8_t(row.source == 1 ? 1 : 0)};
        EXPECT_EQ(f, fixed);
    }
    // A ratio that cannot be formed (no such clock source) ends at once.
    EXPECT_EQ(clockFractionQJ3(5.0, 2, 9, frequencies).n, 0);
    // An empty frequency table must give n 0 as well, without reading an entry that is not there.
    EXPECT_EQ(clockFractionQJ3(5.0, 0, 0, {}).n, 0);
}

TEST(QJ3ProgrammingTables, ClockTrimLimits)
{
    // Both ends of the range, 1000 and -1000, are still valid.
    for (double ok : {0.0, 1000.0, -1000.0, 0.5, -999.999})
        EXPECT_TRUE(isValidClockTrimQJ3(ok)) << ok;
    // NaN has to be refused explicitly or by a comparison that fails for it, since it is neither
    // above nor below a limit.
    for (double bad : {1000.0001, -1e6, std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(isValidClockTrimQJ3(bad)) << bad;
}

// Thresholds outside the range would wrap in 16 bits; they are limited to the range's ends.
TEST(QJ3ProgrammingTables, TriggerThresholdsAreClamped)
{
    struct Row {
        double q, half, t;
        uint16_t h;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The rows follow (half + (2t - 1) q) * 32768 / half, held to 0 to 65535. With q 100, half 128
    // and t 0 this is 28 * 256 = 7168; full scale would be 65536 and is cut to 65535. NaN falls to
    // the middle, 32768, and so does a q of 0 whatever the threshold.
    const Row rows[] = {
        {128, 128, 0.0, 0},
        {128, 128, 1.0, 65535},
        {128, 128, 0.5, 32768},
        {100, 128, 0.0, 7168},
        {100, 128, 1.0, 58368},
        {128, 128, 1.5, 65535},
        {128, 128, -0.25, 0},
        {2048, 2048, 0.75, 49152},
        {30000, 32768, 2.0, 65535},
        {128, 128, inf, 65535},
        {128, 128, -inf, 0},
        {0, 128, 0.9, 32768},
        {128, 128, std::numeric_limits<double>::quiet_NaN(), 32768},
    };
    for (const Row& row : rows)
        EXPECT_EQ(triggerThresholdQJ3(row.q, row.half, row.t), row.h) << row.q << " " << row.t;
}

// Drives a real ProgrammingQJ3 against the simulated board. The take helpers empty the model's
// lists, so each check sees just what was sent since the previous take.
class QJ3ProgrammingTest : public QJ3BoardTest {
protected:
    void SetUp() override
    {
        QJ3BoardTest::SetUp();
        // Two frequencies, so source 1 has its entry, and channel 2 as the only differential
        // input.
        programming = std::make_unique<ProgrammingQJ3>(fx, std::vector<double> {1e7, 1.6369e7},
                                                       std::array<bool, 4> {false, true, false, false});
    }
    void TearDown() override
    {
        // The object was made from fx, so it is released before the base fixture takes the board
        // down.
        programming.reset();
        QJ3BoardTest::TearDown();
    }
    std::vector<std::vector<Record>> takeSerial()
    {
        std::vector<std::vector<Record>> out;
        // Swapping with an empty list reads and clears in one step; a second take without traffic
        // returns nothing.
        board([&](UsbSim::Qj3Board& b) { out.swap(b.serialTransfers); });
        return out;
    }
    std::vector<std::vector<uint8_t>> takeI2c(size_t index)
    {
        std::vector<std::vector<uint8_t>> out;
        qorbit(index, [&](UsbSim::QorbitModel& q) { out.swap(q.i2cWrites); });
        return out;
    }
    // The six bytes of a channel control write: command 22, the low three bytes of the word, then
    // the offset, both low byte first. 0x82400 with offset 2048 becomes 22, 00, 24, 08, 00, 08.
    static std::vector<uint8_t> control(uint32_t word, uint16_t offset)
    {
        return {22,
                uint8_t(word),
                uint8_t(word >> 8),
                uint8_t(word >> 16),
                uint8_t(offset),
                uint8_t(offset >> 8)};
    }

    std::unique_ptr<ProgrammingQJ3> programming;
};

std::vector<Record> clockRecords(uint8_t n, uint8_t d2, uint8_t d1, uint8_t d0, uint8_t m2, uint8_t m1,
                                 uint8_t m0, uint8_t divider, uint8_t x, uint8_t r32, uint8_t r34)
{
    // The order is part of the expectation: dividers first, and at the end register 0x0E written
    // twice, the second time with its top bit cleared, with 0x05 written before, between and
    // after.
    return {{'C', 0x11, n},    {'C', 0x12, d2},   {'C', 0x13, d1},      {'C', 0x14, d0},   {'C', 0x15, m2},
            {'C', 0x16, m1},   {'C', 0x17, m0},   {'C', 0x18, divider}, {'C', 0x19, 0xC1}, {'C', 0x1D, x},
            {'C', 0x32, r32},  {'C', 0x33, 0x08}, {'C', 0x34, r34},     {'C', 0x05, 0x01}, {'C', 0x0E, 0xF4},
            {'C', 0x05, 0x01}, {'C', 0x0E, 0x74}, {'C', 0x05, 0x01}};
}

TEST_F(QJ3ProgrammingTest, SetClockSendsEighteenRecordsOnceUntilSomethingChanges)
{
    // Arguments are the divider code, the source, the frequency index and the output flag. Code 3
    // gives divider 38, and source 1 gives x 1 and the routing value 9.
    EXPECT_TRUE(programming->setClock(3, 1, 0, 0));
    auto serial = takeSerial();
    ASSERT_EQ(serial.size(), 1u);
    EXPECT_EQ(serial[0], clockRecords(0xF4, 0xFF, 0xC4, 0x08, 0x5D, 0x30, 0x00, 38, 1, 0xA1, 0xC9));
    EXPECT_EQ(takeI2c(4), (std::vector<std::vector<uint8_t>> {{29, 9}}));

    // The same arguments and trim: nothing at all, not even the routing write.
    const size_t transfers = device->transcript().size();
    EXPECT_FALSE(programming->setClock(3, 1, 0, 0));
    EXPECT_EQ(device->transcript().size(), transfers);

    // A trim reprograms; the internal clock without one uses its own setting.
    programming->clockTrim = 2.0;
    EXPECT_TRUE(programming->setClock(3, 1, 0, 0));
    programming->clockTrim = 0.0;
    EXPECT_TRUE(programming->setClock(0, 0, 0, 0));
    serial = takeSerial();
    // One transfer for the trimmed clock and one for the internal clock. The first is only
    // counted; the second is compared in full.
    ASSERT_EQ(serial.size(), 2u);
    EXPECT_EQ(serial[1], clockRecords(0xC8, 0x00, 0x00, 0x18, 0, 0, 0, 8, 4, 0xA9, 0xC9));
    // The trimmed call repeats the routing write although the routing itself did not change.
    EXPECT_EQ(takeI2c(4), (std::vector<std::vector<uint8_t>> {{29, 9}, {29, 5}}));
}

TEST_F(QJ3ProgrammingTest, ClockOutputRoutesAndDrivesTheOutputPin)
{
    EXPECT_TRUE(programming->setClock(1, 1, 0, 1));
    const auto serial = takeSerial();
    ASSERT_EQ(serial.size(), 1u);
    // With the output on, register 0x34 holds 0x89 in place of the 0xC9 seen without it: bit 6 is
    // cleared.
    EXPECT_EQ(serial[0][12], (Record {'C', 0x34, 0x89}));
    EXPECT_EQ(serial[0][10], (Record {'C', 0x32, 0xA9}));
    EXPECT_EQ(takeI2c(4), (std::vector<std::vector<uint8_t>> {{29, 8}}));
}

TEST_F(QJ3ProgrammingTest, ClockCodeFourWritesNothing)
{
    const size_t transfers = device->transcript().size();
    EXPECT_THROW(programming->setClock(4, 0, 0, 0), std::runtime_error);
    EXPECT_EQ(device->transcript().size(), transfers);
    // The state still equals a fresh one, so the rejected code cannot make a later valid call look
    // like a repeat.
    EXPECT_EQ(programming->clockState(), ClockStateQJ3 {});
}

TEST_F(QJ3ProgrammingTest, AdcModeProgramsParksAndRestoresTheInputs)
{
    // Gives two channels distinct words and offsets, so that parking and restoring can be told
    // apart for each. The I2C writes of this setup are then dropped.
    programming->setChannelControl(0, 2048, 0x82400);
    programming->setChannelControl(1, 100, 0x4000);
    takeI2c(0);
    takeI2c(1);
    const auto started = clock->now();
    EXPECT_TRUE(programming->setAdcMode(1, 0x2));
    EXPECT_GE(clock->now() - started, std::chrono::milliseconds(500));

    const auto serial = takeSerial();
    // The full program goes out as one transfer and the closing 0x25 = 0 as a second one of its
    // own.
    ASSERT_EQ(serial.size(), 2u);
    // Channel 2 is differential: both input-select words name it.
    EXPECT_EQ(serial[0],
              (std::vector<Record> {{'A', 0x00, 0x0001},
                                    {'A', 0x31, 0x0002},
                                    {'A', 0x3A, 0x0808},
                                    {'A', 0x3B, 0x0808},
                                    {'A', 0x46, 0x0000},
                                    {'A', 0x53, 0x0000},
                                    {'A', 0x26, 0x0F00},
                                    {'A', 0x25, 0x0010},
                                    {'A', 0x33, 0x0002},
                                    {'A', 0x0F, 0x0200},
                                    {'A', 0x0F, 0x0000}}));
    EXPECT_EQ(serial[1], (std::vector<Record> {{'A', 0x25, 0x0000}}));
    board([](UsbSim::Qj3Board& b) {
        EXPECT_EQ(b.statusWrites, (std::vector<uint8_t> {8, 8, 8, 0, 0, 0, 0, 0}));
        EXPECT_EQ(b.registers().writeMap[9], 0);
    });
    // Each input is first parked with word 0x600 and its own offset, then gets back the word it
    // had before.
    EXPECT_EQ(takeI2c(0), (std::vector<std::vector<uint8_t>> {control(0x600, 2048), control(0x82400, 2048)}));
    EXPECT_EQ(takeI2c(1), (std::vector<std::vector<uint8_t>> {control(0x600, 100), control(0x4000, 100)}));
    EXPECT_EQ(programming->adcMode(), 1u);
    EXPECT_EQ(programming->adcChannelMask(), 0x2);

    // Mode 4 flags the FPGA.
    EXPECT_TRUE(programming->setAdcMode(4, 0x2));
    // Register 9 is 1 for mode 4 and was 0 for mode 1 above.
    board([](UsbSim::Qj3Board& b) { EXPECT_EQ(b.registers().writeMap[9], 1); });
}

TEST_F(QJ3ProgrammingTest, AdcModeRepeatsAreSkippedByModeAndMask)
{
    struct Row {
        uint32_t mode;
        uint8_t mask;
        bool programs;
    };
    // Modes 2 and 5 serve all four inputs whatever the mask; modes 1 and 4 depend on it.
    for (const Row row : {Row {2, 0xF, true}, Row {2, 0x3, false}, Row {1, 0x3, true}, Row {1, 0x3, false},
                          Row {1, 0x1, true}, Row {5, 0xF, true}, Row {5, 0x1, false}}) {
        SCOPED_TRACE(std::to_string(row.mode) + " " + std::to_string(row.mask));
        const size_t transfers = device->transcript().size();
        EXPECT_EQ(programming->setAdcMode(row.mode, row.mask), row.programs);
        // The new mask is remembered even when nothing is programmed, so the getter reports the
        // latest request and not the last programmed one.
        EXPECT_EQ(programming->adcChannelMask(), row.mask);
        if (!row.programs) {
            EXPECT_EQ(device->transcript().size(), transfers);
        }
    }
    // Mode 5 with mask 0x1 was just skipped as a repeat; after forcing, the same call programs
    // again.
    programming->forceAdcProgramming();
    EXPECT_TRUE(programming->setAdcMode(5, 0x1));
}

TEST_F(QJ3ProgrammingTest, TimeoutLeavesTheModeStaleSoTheNextCallProgramsAgain)
{
    // A known good mode first, so that the checks after the timeout can show it unchanged.
    ASSERT_TRUE(programming->setAdcMode(5, 0xF));
    programming->setChannelControl(2, 300, 0x8000);
    board([](UsbSim::Qj3Board& b) { b.adcNeverReady = true; });
    const auto started = clock->now();
    try {
        programming->setAdcMode(0, 0x1);
        ADD_FAILURE() << "no timeout";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout!");
    }
    // 500 ms, then 1,000 more polls 1 ms apart.
    EXPECT_GE(clock->now() - started, std::chrono::milliseconds(1500));
    // The upper bound catches a wait that polls more often or for longer than intended.
    EXPECT_LT(clock->now() - started, std::chrono::milliseconds(1600));
    EXPECT_EQ(programming->adcMode(), 5u);
    EXPECT_EQ(programming->adcChannelMask(), 0xF);
    // The timeout strikes after parking and before restoring, so the shadow holds the parked word
    // and not 0x8000. It matches what the front end really has, and setting 0x8000 again is
    // therefore not suppressed as a repeat.
    EXPECT_EQ(programming->channelControlShadow()[2], (ChannelControlQJ3 {0x600, 300}));

    board([](UsbSim::Qj3Board& b) { b.adcNeverReady = false; });
    // Drops the records of the failed attempt, so the count below belongs to the retry alone.
    takeSerial();
    EXPECT_TRUE(programming->setAdcMode(0, 0x1));
    EXPECT_EQ(takeSerial().size(), 2u);
    EXPECT_EQ(programming->adcMode(), 0u);
}

TEST_F(QJ3ProgrammingTest, GainsAreEncodedAndSentOnlyWhenChanged)
{
    programming->setAdcGains({200, 127, 0, 1, 128, 255, 2, 3});
    auto serial = takeSerial();
    ASSERT_EQ(serial.size(), 1u);
    // Two gains share a word, the first in the low byte: 200 encodes to 0x47 and 127 to 0x7F,
    // which gives 0x7F47 for register 0x34.
    EXPECT_EQ(serial[0],
              (std::vector<Record> {
                  {'A', 0x34, 0x7F47}, {'A', 0x35, 0x0100}, {'A', 0x36, 0x7E7F}, {'A', 0x37, 0x0302}}));
    programming->setAdcGains({200, 127, 0, 1, 128, 255, 2, 3});
    EXPECT_TRUE(takeSerial().empty());
    // The reset values 0x8000 are what the ADC holds at first: gains that encode to them send nothing.
    ProgrammingQJ3 fresh(fx, {}, {});
    // 0 encodes to 0x00 and 0x80 to 0x7F, so each pair forms 0x7F00, and the shadow follows the
    // encoded words and not the gains passed in.
    fresh.setAdcGains({0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80});
    EXPECT_EQ(fresh.dacShadow(), (std::array<uint16_t, 4> {0x7F00, 0x7F00, 0x7F00, 0x7F00}));
}

TEST_F(QJ3ProgrammingTest, ChannelControlWritesSixBytesOnceAndKeepsItsShadowOnFailure)
{
    programming->setChannelControl(3, 0xABC, 0x182600);
    // The same word and offset again: the single write expected below shows that this call sent
    // nothing.
    programming->setChannelControl(3, 0xABC, 0x182600);
    EXPECT_EQ(takeI2c(3), (std::vector<std::vector<uint8_t>> {{22, 0x00, 0x26, 0x18, 0xBC, 0x0A}}));
    // There are four channels, so index 4 is refused with an exception.
    EXPECT_THROW(programming->setChannelControl(4, 0, 0), std::out_of_range);

    // With the device gone each transfer fails. The shadows may change only after a successful
    // write; otherwise a later retry would be skipped as a repeat and the hardware would keep its
    // old setting.
    ASSERT_TRUE(bus->unplug(id));
    EXPECT_ANY_THROW(programming->setChannelControl(3, 0, 0x82400));
    EXPECT_EQ(programming->channelControlShadow()[3], (ChannelControlQJ3 {0x182600, 0xABC}));
    EXPECT_ANY_THROW(programming->setAdcGains({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(programming->dacShadow(), (std::array<uint16_t, 4> {0x8000, 0x8000, 0x8000, 0x8000}));
    EXPECT_ANY_THROW(programming->setClock(3, 1, 0, 0));
    EXPECT_EQ(programming->clockState(), ClockStateQJ3 {});
}

} // namespace
} // namespace Morvak
