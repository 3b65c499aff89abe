// The QJ6 oscilloscope's answers about a measurement: raw limits, the combine-mode registers,
// the sample counter, resistance conversion against the reference formulas, the Tenaxil
// phases and windows, a handler failure, and the Tenaxil restart racing host starts and stops.
#include "qj6_sim_fixture.h"

#include "core/runtime/ioresult.h"
#include "drivers/qj6/combidetect_qj6.h"
#include "drivers/qj6/resistance_qj6.h"
#include "drivers/qj6/verify_qj6.h"
#include "eepromfixtures.h"
#include "fixtures/qj6.h"
#include "usb/eepromblock.h"
#include "usb/fx2.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

using namespace Morvak;
using namespace Morvak::QJ6;

namespace {

// Builds a simulated board whose own serial number and stored calibration block come from the same
// fields. The serial is set twice on purpose, once in the options and once inside the block,
// because the driver accepts a calibration block only when it names the unit it is connected to.
std::shared_ptr<UsbSim::Qj6Board> boardWith(const Fixtures::Qj6EepromFields& fields,
                                            uint16_t usbProductId = 27)
{
    UsbSim::BoardOptions options;
    options.serial = fields.serialNumber;
    auto board = std::make_shared<UsbSim::Qj6Board>(options, usbProductId);
    board->calibration = fields;
    UsbSim::storeQj6EepromBlock(*board, Fixtures::makeQj6EepromBlock(fields, 5));
    return board;
}

} // namespace

TEST_F(QJ6Sim, WithoutARecordEveryQuestionAnswersNothing)
{
    ASSERT_NE(open(makeBoard()), nullptr);
    EXPECT_FALSE(scope->isTimeoutTriggered());
    EXPECT_FALSE(scope->isForceTriggered());
    EXPECT_FALSE(scope->isChannelTriggered(0));
    EXPECT_FALSE(scope->isTriggerInputTriggered(0x300100));
    EXPECT_FALSE(scope->getCombineTriggerFlag());
    EXPECT_EQ(scope->getSampleCounter(), 0u);
    EXPECT_EQ(scope->getCompletedSegmentCount(), 0u);
    EXPECT_EQ(scope->getValidPreSampleCount(), 0u);
    // One real sample slot and a null second channel are enough here: the request is for a single
    // sample, and the expected count of 0 means nothing is delivered even for that.
    uint16_t sample = 0;
    void* buffers[2] = {&sample, nullptr};
    EXPECT_EQ(scope->getData(buffers, 2, 0, 1), 0u);
}

TEST_F(QJ6Sim, RawLimitsFollowResolutionAndClockPath)
{
    // The three entries of dataMin and dataMax belong to 12, 14 and 16 bits, in that order. The
    // rows below show which rates use them.
    auto fields = Fixtures::defaultQj6EepromFields(3);
    fields.dataMin = {10, 100, 190};
    fields.dataMax = {4000, 16283, 65000};
    ASSERT_NE(open(boardWith(fields)), nullptr);
    struct Row {
        uint8_t bits;
        double rate;
        uint64_t min, zero, max;
    };
    // At 8 bits the limits are the plain code range, 0 to 255. At 12 bits the rate matters: 2e8
    // gives the 10 and 4000 set above, while 1e6 gives 25 and 4070, which these fields do not
    // override. Zero ignores the calibration and sits at half the code range, so 12 bits give 2048
    // even though the calibrated limits are not symmetric around it.
    for (const Row& row :
         {Row {8, 4e8, 0, 128, 255}, Row {12, 2e8, 10, 2048, 4000}, Row {12, 1e6, 25, 2048, 4070},
          Row {14, 1e6, 100, 8192, 16283}, Row {16, 1e6, 190, 32768, 65000}}) {
        SCOPED_TRACE(int {row.bits});
        ASSERT_TRUE(scope->start(blockSettings(2, row.rate, row.bits, 1), true));
        EXPECT_EQ(scope->getDataRawMin(0), row.min);
        EXPECT_EQ(scope->getDataRawZero(0), row.zero);
        EXPECT_EQ(scope->getDataRawMax(0), row.max);
        EXPECT_EQ(scope->getDataRawType(0), row.bits == 8 ? DataRawType::UINT8 : DataRawType::UINT16);
    }
}

TEST_F(QJ6Sim, WithoutScopeCalibrationTheInstrumentOpensWithTheDefaultColumn)
{
    // Without the scope part there are no calibrated limits, so the 12-bit maximum below is the
    // full code 4095, where the calibrated instrument of the test above reports 4070 at the same
    // rate.
    auto fields = Fixtures::defaultQj6EepromFields(0);
    fields.withScope = false;
    ASSERT_NE(open(boardWith(fields)), nullptr);
    const auto& caps = scope->capabilities();
    // A zero maximum rate would mean that a missing calibration had leaked into the capabilities
    // instead of being replaced by defaults.
    for (double rate : caps.sampleRateMaxBlock)
        EXPECT_GT(rate, 0.0);
    EXPECT_EQ(caps.channels[0].ranges[4].size(), 0u); // no resistance calibration
    ASSERT_TRUE(scope->start(blockSettings(2, 1e6, 12, 1), true));
    EXPECT_EQ(scope->getDataRawMax(0), 4095u);
}

TEST_F(QJ6Sim, CombineModesSetTheirRegistersMarginAndAuxiliaryLine)
{
    auto board = makeBoard();
    ASSERT_NE(open(board), nullptr);
    // The margin is 1024 plus a part that depends on the mode: 180 more for mode 1 and 300000 more
    // for mode 2. Mode 0 comes last so that the row also proves the way back: register 126 returns
    // from 29 to 21, the margin drops to 1024 and the auxiliary line is released.
    struct Row {
        int32_t mode;
        uint8_t reg119, reg126;
        uint32_t margin;
        bool auxAsserted;
    };
    for (const Row& row :
         {Row {1, 1, 21, 1204, false}, Row {2, 0, 29, 301024, true}, Row {0, 0, 21, 1024, false}}) {
        SCOPED_TRACE(row.mode);
        scope->setCombineMode(row.mode);
        withBoard([&](UsbSim::Fx2Firmware&) {
            EXPECT_EQ(board->registers().writeMap[119], row.reg119);
            EXPECT_EQ(board->registers().writeMap[126], row.reg126);
        });
        // The margin is not visible on the scope itself, so it is read from a verify twin. The
        // twin is made after setCombineMode in each row, so that it carries the mode just set.
        auto twin = std::dynamic_pointer_cast<HardwareOscilloscopeVerifyQJ6>(scope->verify());
        ASSERT_NE(twin, nullptr);
        EXPECT_EQ(twin->state().blockAddend, row.margin);
        EXPECT_EQ((scope->combineDetector()->outputShadow() & 0x0010) != 0, row.auxAsserted);
    }
}

// A new counter value is taken as a movement relative to the old one, and the pre-sample position
// of the front status record moves by the same amount. As the counter runs modulo r, a difference
// is read as the shorter way round, so a large step in one direction counts as a small step in the
// other.
TEST_F(QJ6Sim, SettingTheSampleCounterMovesThePreSamplePositionAndWraps)
{
    ASSERT_NE(open(makeBoard()), nullptr);
    QJ6Events events(*scope);
    auto s = blockSettings(2, 1e6, 12, 1);
    s.preSampleRatio = 0.5;
    s.presamplesValid = 1;
    ASSERT_TRUE(scope->start(s, false));
    ASSERT_TRUE(events.waitFor(Event::DATA_READY));
    const uint64_t r = scope->getSampleCounterModulus();
    const uint64_t p = scope->getSampleCounter();
    ASSERT_GT(p, 100u);
    const uint64_t before = scope->statusRecords().front().preSamplePosition;
    scope->setSampleCounter(p + 10);
    EXPECT_EQ(scope->getSampleCounter(), p + 10);
    EXPECT_EQ(scope->statusRecords().front().preSamplePosition, before + 10);
    // A step back of more than half the range is a wrap: r - (r - 5) = 5 forward.
    scope->setSampleCounter(p + 10 - (r - 5));
    // The 10 from the plain step and the 5 from the wrapped one add up to 15.
    EXPECT_EQ(scope->statusRecords().front().preSamplePosition, before + 15);
    // The valid count follows the moved position but stops at 500, the pre-sample share that the
    // ratio of 0.5 leaves.
    EXPECT_EQ(scope->getValidPreSampleCount(), std::min<uint64_t>(500, before + 15));
    // And a step forward of more than half the range is one back: r - 10 forward, 10 back.
    const uint64_t now = scope->getSampleCounter();
    scope->setSampleCounter(now + r - 10);
    // Continuing from before + 15, ten back gives before + 5. Reading the step as r - 10 forward
    // would give a far larger position.
    EXPECT_EQ(scope->statusRecords().front().preSamplePosition, before + 5);
}

TEST(QJ6Resistance, ConversionFollowsTheReferenceFormulas)
{
    // Reference formulas written out independently of the driver.
    const auto kind1 = [](double x, double zero, double v, double top, std::array<float, 4> p) {
        // With the parameters used below, code 2100 gives H of about 0.0508 and R of about 114000,
        // which the last clamp brings down to the top of 100000. At or below the zero code H is 0
        // and R comes out as -h, so the clamp returns 0.
        const double f = p[0], h = p[1], l = p[2], m = p[3];
        const double H = std::clamp((x - zero) * v, 0.0, m - 0.1);
        const double R = -(f * H * l + f * H * h + h * H * l - h * m * l) / (f * H + H * l - m * l);
        return std::clamp(R, 0.0, top);
    };
    const auto other
        = [](double x, double zero, double v, double top, double e, double g, double f, double o) {
              // w is held within 0 to o, and a follows the held value, not the raw one. For kind 2
              // below, code 2600 gives w of about 0.539 and a of about 0.461, hence roughly 0.539
              // / (0.000461 - 0.0000054), or 1185 ohms. A negative quotient ends at 0 through the
              // clamp.
              double w = (x - zero) * v, a;
              if (w < 0)
                  w = 0, a = f;
              else if (w > o)
                  w = o, a = f - o;
              else
                  a = f - w;
              return std::clamp(w / (a / g - w / e), 0.0, top);
          };
    const std::array<float, 4> p {1e6f, 1000.0f, 100000.0f, 1.0f};
    // This scale maps code 4095 to exactly 2.0. The codes below therefore reach each branch: 0 and
    // 1500 lie under the zero code, 2048 is on it, and 4095 exceeds both the 0.9 limit of kind 1
    // and the 0.7 limit of kind 2.
    const double zero = 2048, v = 2.0 / 2047.0;
    for (double x : {0.0, 1500.0, 2048.0, 2100.0, 2600.0, 3000.0, 4095.0}) {
        SCOPED_TRACE(x);
        EXPECT_FLOAT_EQ(HardwareOscilloscopeQJ6::ohmsOf(1, x, zero, v, 1e5, p, 0, 0),
                        kind1(x, zero, v, 1e5, p));
        // Kind 2: e = p2, g = p0 or p1, f = p3, o = p3 - 0.3.
        EXPECT_FLOAT_EQ(HardwareOscilloscopeQJ6::ohmsOf(2, x, zero, v, 2e6, p, 1, 0),
                        other(x, zero, v, 2e6, p[2], p[1], p[3], p[3] - 0.3));
        // Kind 3: e = p0, g = p1 or p2, f = the source current q, o = the range's top.
        EXPECT_FLOAT_EQ(HardwareOscilloscopeQJ6::ohmsOf(3, x, zero, v, 1000.0, p, 2, 0.5),
                        other(x, zero, v, 1000.0, p[0], p[2], 0.5, 1000.0));
    }
    // Calibration zeros never divide into NaN.
    const std::array<float, 4> zeros {};
    for (int kind : {1, 2, 3})
        for (double x : {0.0, 2048.0, 4095.0}) {
            // With zero parameters the formulas run into 0 / 0, and a final clamp does not repair
            // that, since comparisons with NaN are false. That is why finiteness is checked apart
            // from the range.
            const float r = HardwareOscilloscopeQJ6::ohmsOf(kind, x, zero, v, 100.0, zeros, 1, 0.0);
            EXPECT_TRUE(std::isfinite(r)) << kind << " " << x;
            EXPECT_GE(r, 0.0f);
            EXPECT_LE(r, 100.0f);
        }
}

// A block converts each sample to the float its code gives alone, whether it is short (converted
// one by one) or long (looked up from a table kept for the next block of the same conversion).
TEST(QJ6Resistance, BlockConversionGivesEachCodesOwnResult)
{
    // The first two conversions are scaled for 12-bit codes. The third is scaled for 8 bits: zero
    // at 100 and 155 steps up to code 255, which again gives 2.0.
    const std::array<float, 4> p {1e6f, 1000.0f, 100000.0f, 1.0f};
    const std::array<OhmConversionQJ6, 3> conversions {{{1, 2048, 2.0 / 2047.0, 1e5, p, 0, 0},
                                                        {2, 2048, 2.0 / 2047.0, 2e6, p, 1, 0},
                                                        {3, 100, 2.0 / 155.0, 1000.0, p, 2, 0.5}}};
    // Describes one block of codes: its length, the distance between neighbouring codes and where
    // they wrap. A modulus of 256 also selects the 8-bit sample type.
    struct Spread {
        uint32_t count, step, modulus;
    };
    // The order of the blocks matters. The 1024-sample block appears twice with a longer one in
    // between, so a kept table has to survive or be rebuilt correctly. Switching to 8-bit samples
    // and then to the next conversion must not bring back results that belong to the earlier one.
    for (const auto& c : conversions)
        for (const Spread s : {Spread {1, 1, 65536}, Spread {1024, 37, 4096}, Spread {20000, 7, 65536},
                               Spread {1024, 37, 4096}, Spread {30, 3, 256}, Spread {600, 1, 256}}) {
            SCOPED_TRACE(testing::Message() << c.kind << " " << s.count << " " << s.modulus);
            // The extra last element is a guard. Converted values are never negative, so if it no
            // longer holds -1 the conversion wrote past its count.
            std::vector<float> out(s.count + 1, -1.0f);
            if (s.modulus == 256) {
                std::vector<uint8_t> codes(s.count);
                for (uint32_t i = 0; i < s.count; ++i)
                    codes[i] = static_cast<uint8_t>(i * s.step % s.modulus);
                convertOhmsQJ6(c, codes.data(), out.data(), s.count);
                // The comparison is for exact equality, not for nearness: a looked-up value has to
                // be the same float as the one calculated alone.
                for (uint32_t i = 0; i < s.count; ++i)
                    ASSERT_EQ(out[i], ohmsQJ6(c, codes[i])) << i;
            } else {
                std::vector<uint16_t> codes(s.count);
                // The remainder is taken before 1900 is added, so codes are not confined to the
                // modulus: i = 110 with step 37 gives 4070 + 1900 = 5970, above the 12-bit range.
                // In the 20000-sample block the cast wraps as well: i = 9100 gives 65600, stored
                // as 64.
                for (uint32_t i = 0; i < s.count; ++i)
                    codes[i] = static_cast<uint16_t>(1900 + i * s.step % s.modulus);
                convertOhmsQJ6(c, codes.data(), out.data(), s.count);
                for (uint32_t i = 0; i < s.count; ++i)
                    ASSERT_EQ(out[i], ohmsQJ6(c, codes[i])) << i;
            }
            EXPECT_EQ(out[s.count], -1.0f); // nothing beyond the count
        }
}

TEST_F(QJ6Sim, ResistanceChannelsConvertToOhmsButTheThirdChannelNever)
{
    auto board = makeBoard(68, 60300);
    ASSERT_NE(open(board), nullptr);
    QJ6Events events(*scope);
    // Mask 0x5 enables channels 0 and 2. Both ask for coupling 4, the resistance coupling, yet
    // channel 2 has to keep delivering raw 16-bit codes.
    auto s = blockSettings(3, 1e6, 12, 0x5);
    s.channels[0].coupling = 4;
    s.channels[0].rangeIndex = 3;
    s.channels[2].coupling = 4;
    s.channels[2].rangeIndex = 2;
    ASSERT_TRUE(scope->start(s, false));
    EXPECT_EQ(scope->getDataRawType(0), DataRawType::FLOAT32);
    EXPECT_EQ(scope->getDataRawType(2), DataRawType::UINT16);
    EXPECT_EQ(scope->getDataRawZero(2), scope->getDataRawMin(2));
    ASSERT_TRUE(events.waitFor(Event::DATA_READY));
    // Prefilled with -1, so a sample that was never written fails the check against 0 below.
    std::vector<float> ohms(1000, -1.0f);
    void* buffers[3] = {ohms.data(), nullptr, nullptr};
    ASSERT_EQ(scope->getData(buffers, 3, 0, 1000), 1000u);
    // The indexes repeat the request: coupling 4 and range 3 of channel 0. Its top is the upper
    // clamp of the conversion.
    const double top = scope->capabilities().channels[0].ranges[4][3];
    for (float r : ohms) {
        ASSERT_TRUE(std::isfinite(r));
        ASSERT_GE(r, 0.0f);
        ASSERT_LE(r, top);
    }
}

TEST_F(QJ6Sim, TheCurrentSourceWithoutADacSpanSetsItsLowestCode)
{
    auto fields = Fixtures::defaultQj6EepromFields(3);
    // The last two arguments are the two ends of the DAC code range. Both are 500, so there is no
    // span to interpolate over and the source has to settle on that code.
    for (auto& ch : fields.channels)
        ch.ohm = Fixtures::qj6OhmChunk(3, 1e6f, 1000.0f, 100000.0f, 0.01f, 500, 500);
    auto board = boardWith(fields);
    ASSERT_NE(open(board), nullptr);
    auto s = blockSettings(2, 1e6, 12, 1);
    s.channels[0].coupling = 4;
    ASSERT_TRUE(scope->start(s, true));
    withBoard([&](UsbSim::Fx2Firmware&) {
        const auto& r = board->devices[0x0F]->registers();
        // The code is split over two registers, high byte first: 500 is 0x01F4, so 0x31 holds 0x01
        // and 0x32 holds 0xF4.
        EXPECT_EQ(r[0x31] << 8 | r[0x32], 500);
    });
}

TEST_F(QJ6Sim, TenaxilOfKind3JudgesSixWindowsInOneMeasurement)
{
    struct Row {
        float reference;
        uint8_t expected;
    };
    // The same measurement is judged against two references: 0.0 has to give result 1 and 1.0 has
    // to give result 2, on both enabled channels.
    for (const Row& row : {Row {0.0f, 1}, Row {1.0f, 2}}) {
        SCOPED_TRACE(row.reference);
        auto fields = Fixtures::defaultQj6EepromFields(3);
        // The three floats at byte offsets 20, 24 and 28 of the resistance chunk are overwritten
        // with one value. They are copied as bytes because the chunk is a byte array.
        for (auto& ch : fields.channels)
            for (std::size_t at : {20u, 24u, 28u})
                std::memcpy(&ch.ohm[at], &row.reference, 4);
        auto board = boardWith(fields);
        ASSERT_NE(open(board), nullptr);
        QJ6Events events(*scope);
        auto s = blockSettings(2, 1e6, 12, 3);
        s.tenaxil = 1;
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(events.waitFor(Event::DATA_READY));
        const auto* results = scope->getTenaxilData();
        ASSERT_NE(results, nullptr);
        EXPECT_EQ((*results)[0], row.expected);
        EXPECT_EQ((*results)[1], row.expected);
        withBoard([&](UsbSim::Fx2Firmware&) {
            // One configure proves that a single measurement was enough; kinds below 3 need two.
            // Bit 0x40 in byte 1 of the last packet goes with this one-pass form.
            EXPECT_EQ(board->configures, 1);
            EXPECT_EQ(board->lastPacket[1] & 0x40, 0x40);
        });
        // Lets go of this row's instrument before the next row opens a board with other
        // calibration.
        scope.reset();
    }
}

TEST_F(QJ6Sim, TenaxilBelowKind3MeasuresTwiceAndRaisesDataReadyOnce)
{
    auto board = boardWith(Fixtures::defaultQj6EepromFields(1));
    ASSERT_NE(open(board), nullptr);
    QJ6Events events(*scope);
    auto s = blockSettings(2, 1e6, 12, 3);
    s.tenaxil = 1;
    ASSERT_TRUE(scope->start(s, false));
    // The wait ends at the first DATA_READY. Finding two configures right after it shows that the
    // event belongs to the second phase, and that the end of the first phase was kept from the
    // host.
    ASSERT_TRUE(events.waitFor(Event::DATA_READY));
    withBoard([&](UsbSim::Fx2Firmware&) {
        EXPECT_EQ(board->configures, 2);
        EXPECT_EQ(board->devices[0x21]->registers()[2], 0x24); // phase 2's relay code
    });
    // Events are added from another thread, so the list is counted under its mutex.
    std::lock_guard hold(events.mutex);
    EXPECT_EQ(std::count(events.events.begin(), events.events.end(), Event::DATA_READY), 1);
}

TEST_F(QJ6Sim, AFailingStatusReadEndsTheMeasurementWithAnAbort)
{
    auto board = makeBoard();
    ASSERT_NE(open(board), nullptr);
    QJ6Events events(*scope);
    // Set after open(), so that opening succeeds, and before start(), so that the first status
    // read of the measurement already meets the failing reply.
    withBoard([&](UsbSim::Fx2Firmware& fw) { fw.faults().replyStatus[17] = 1; });
    ASSERT_TRUE(scope->start(blockSettings(2, 1e6, 12, 1), false));
    EXPECT_TRUE(events.waitFor(Event::MEASUREMENT_ABORTED));
    std::lock_guard hold(events.mutex);
    EXPECT_EQ(std::count(events.events.begin(), events.events.end(), Event::DATA_READY), 0);
}

// Kind 2 is used because it measures in two phases, so the driver restarts the hardware by itself
// between them. Each round lets a host stop or a normal start land somewhere around that restart,
// and both calls must still report success.
TEST_F(QJ6Sim, HostStartsAndStopsRaceTheTenaxilRestart)
{
    auto board = boardWith(Fixtures::defaultQj6EepromFields(2));
    ASSERT_NE(open(board), nullptr);
    QJ6Events events(*scope);
    auto tenaxil = blockSettings(2, 1e6, 12, 3);
    tenaxil.tenaxil = 1;
    const auto normal = blockSettings(2, 1e6, 12, 1);
    for (int round = 0; round < 30; ++round) {
        EXPECT_TRUE(scope->start(tenaxil, false));
        // Yielding in every third round varies the timing. Since 3 is odd, the yield falls on
        // rounds that stop as well as on rounds that start again.
        if (round % 3 == 0)
            std::this_thread::yield();
        if (round % 2 == 0)
            EXPECT_TRUE(scope->stop());
        else
            EXPECT_TRUE(scope->start(normal, false));
    }
    // The last round, 29, is odd and ends with a normal start, so there is still a measurement to
    // stop here.
    EXPECT_TRUE(scope->stop());
    // After the last stop nothing restarts: the packets stop coming.
    bus->drain();
    // The configure count is sampled after the drain, so packets already under way are not
    // mistaken for a late restart. A restart within the next 50 ms would raise the second count.
    int before = 0, after = 0;
    withBoard([&](UsbSim::Fx2Firmware&) { before = board->configures; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    withBoard([&](UsbSim::Fx2Firmware&) { after = board->configures; });
    EXPECT_EQ(before, after);
}

// The time stamp and fine correction io read the status queue that the data-ready handler fills
// on the instrument's loop: a host asking while blocks end meets no half-changed queue (TSan).
TEST_F(QJ6Sim, TimeStampQuestionsRaceTheDataReadyHandler)
{
    auto board = makeBoard();
    ASSERT_NE(open(board), nullptr);
    QJ6Events events(*scope);
    std::atomic<bool> done {false};
    std::thread host([&] {
        while (!done) {
            // The length is passed by pointer and set anew for each pass, so one call cannot
            // affect the next round. Both questions must answer DONE at any moment, including
            // before the first block has ended.
            uint32_t value = 0, length = 4;
            EXPECT_EQ(scope->io(QJ6Io::TIMESTAMP, nullptr, 0, &value, &length), IoResult::DONE);
            EXPECT_EQ(scope->io(QJ6Io::FINE_CORRECTION, nullptr, 0, &value, &length), IoResult::DONE);
        }
    });
    const auto settings = blockSettings(2, 1e6, 8, 1);
    // Clearing the events before each start makes the wait respond to this block and not to the
    // DATA_READY of the previous one.
    for (int block = 0; block < 10; ++block) {
        events.clear();
        ASSERT_TRUE(scope->start(settings, false));
        ASSERT_TRUE(events.waitFor(Event::DATA_READY));
    }
    // The flag has to be set before the join, because the host thread leaves its loop on nothing
    // else.
    done = true;
    host.join();
    EXPECT_TRUE(scope->stop());
}

TEST_F(QJ6Sim, TheCalibrationBlockIsReadComparedAndWrittenOnlyForThisUnit)
{
    auto board = makeBoard(27, 60500);
    ASSERT_NE(open(board), nullptr);
    // The stored cipher text, as the block at address 9 holds it after its 8-byte header.
    std::vector<uint8_t> stored(4096);
    // The length goes in as the capacity of the buffer and comes back as the size of the cipher
    // text, to which the vector is then cut.
    uint32_t length = static_cast<uint32_t>(stored.size());
    ASSERT_EQ(scope->io(QJ6Io::EEPROM_READ, nullptr, 0, stored.data(), &length), IoResult::DONE);
    stored.resize(length);
    // Starts at 9 so that the 0 expected below must have been written by the compare.
    uint8_t differs = 9;
    uint32_t one = 1;
    EXPECT_EQ(scope->io(QJ6Io::EEPROM_COMPARE, stored.data(), stored.size(), &differs, &one), IoResult::DONE);
    EXPECT_EQ(differs, 0);

    // Makes cipher text for a chosen serial number and suffix. The 8 header bytes are dropped
    // because the read, write and compare requests work on the cipher text alone.
    const auto blockFor = [](uint32_t serial, const std::string& suffix) {
        auto fields = Fixtures::defaultQj6EepromFields(3);
        fields.serialNumber = serial;
        fields.modelSuffix = suffix;
        const auto whole = Fixtures::makeQj6EepromBlock(fields, 11);
        return std::vector<uint8_t>(whole.begin() + 8, whole.end()); // the cipher text
    };
    // A copy of the whole EEPROM, not just of the calibration block, so that the later comparison
    // also reveals a refused write that touched some other address.
    std::vector<uint8_t> before;
    withBoard([&](UsbSim::Fx2Firmware&) { before = board->eeprom().bytes(); });
    // Another unit's block, and bytes that do not decode: refused, nothing written.
    const auto other = blockFor(60501, "-T");
    uint32_t none = 0;
    EXPECT_EQ(scope->io(QJ6Io::EEPROM_WRITE, other.data(), other.size(), nullptr, &none),
              IoResult::NOT_AVAILABLE);
    const std::vector<uint8_t> noise(300, 0x42);
    EXPECT_EQ(scope->io(QJ6Io::EEPROM_WRITE, noise.data(), noise.size(), nullptr, &none),
              IoResult::NOT_AVAILABLE);
    // A compare with another unit's block is refused too; it does not answer with a mere
    // "differs".
    EXPECT_EQ(scope->io(QJ6Io::EEPROM_COMPARE, other.data(), other.size(), &differs, &one),
              IoResult::NOT_AVAILABLE);
    withBoard([&](UsbSim::Fx2Firmware&) { EXPECT_EQ(board->eeprom().bytes(), before); });
    // This unit's new block: written, and then it is what the EEPROM holds.
    const auto mine = blockFor(60500, "-U");
    EXPECT_EQ(scope->io(QJ6Io::EEPROM_WRITE, mine.data(), mine.size(), nullptr, &none), IoResult::DONE);
    EXPECT_EQ(scope->io(QJ6Io::EEPROM_COMPARE, mine.data(), mine.size(), &differs, &one), IoResult::DONE);
    EXPECT_EQ(differs, 0);
    // Reads the EEPROM back through the loader and parser instead of the io requests. The suffix
    // "-U" shows that the written block has a valid header and decodes as a calibration.
    auto tree = readEepromIFF(scope->fx2());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(parseCalibrationQJ6(*tree).nameSuffix, "-U");
}
