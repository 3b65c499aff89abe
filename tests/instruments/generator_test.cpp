/*
 * Exercises Generator over a fake instrument that records the hook calls it gets, which lets a
 * test tell a setting that was only stored from one that was sent. The fixture builds both from
 * its own copy of the capabilities, and a test that needs other limits edits that copy and builds
 * them again. The tests go from defaults and hook calls through starting, stopping and bursts to
 * the limits of the settings and the conversion of samples into 16-bit codes. Burst completions
 * and changes of control arrive through the instrument's loop, so tests wait for it before
 * checking.
 */
#include "instruments/generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "fake_hardware.h"

using namespace Morvak;
using Fakes::FakeHardwareGenerator;

namespace {

class GeneratorTest : public ::testing::Test {
protected:
    // A change here has no effect on an existing generator; it counts from the next make() on.
    GeneratorCapabilities caps = Fakes::fakeGeneratorCapabilities();
    std::shared_ptr<FakeHardwareGenerator> hardware;
    std::shared_ptr<Generator> generator;

    void make()
    {
        // The old generator is let go before the hardware it was built on is replaced.
        generator.reset();
        hardware = FakeHardwareGenerator::create(caps);
        generator = Generator::create(hardware);
        // Forgets the calls recorded so far, so a test's list starts with its own changes.
        hardware->clearCalls();
    }
    void SetUp() override { make(); }

    // Reads the stored waveform as codes. The settings hold it as bytes, two to a code, so 6 bytes
    // give 3 codes; the byte count must be even, as all of the bytes are copied.
    std::vector<uint16_t> codes() const
    {
        const auto& data = generator->settings().data;
        std::vector<uint16_t> result(data.size() / 2);
        std::memcpy(result.data(), data.data(), data.size());
        return result;
    }
};

TEST_F(GeneratorTest, FreshGeneratorHasTheDocumentedDefaults)
{
    EXPECT_EQ(generator->getStatus(), 1u);
    EXPECT_FALSE(generator->getOutputEnable());
    EXPECT_EQ(generator->getSignalType(), SignalType::SINE);
    EXPECT_EQ(generator->getFrequencyMode(), 0);
    EXPECT_EQ(generator->getMode(), 0);
    EXPECT_DOUBLE_EQ(generator->getFrequency(), 1000.0);
    EXPECT_DOUBLE_EQ(generator->getAmplitude(), 1.0);
    EXPECT_DOUBLE_EQ(generator->getOffset(), 0.0);
    EXPECT_DOUBLE_EQ(generator->getSymmetry(), 0.5);
    EXPECT_TRUE(generator->getAmplitudeAutoRanging());
    EXPECT_EQ(generator->settings().amplitudeRangeIndex, 1u); // 1.2 V is the first range >= 1 V
    EXPECT_EQ(generator->settings().burstCount, 1u);
    EXPECT_DOUBLE_EQ(generator->settings().width, 0.000001);
    EXPECT_DOUBLE_EQ(generator->settings().leadingEdgeTime, 8e-9);
    EXPECT_DOUBLE_EQ(generator->settings().frequency[1], 240e6);
    EXPECT_EQ(generator->settings().dataLength, 2u);
    // 0x8000 is the middle of the unsigned 16-bit range and stands for a sample of zero.
    EXPECT_EQ(codes(), (std::vector<uint16_t> {0x8000, 0x8000}));
    EXPECT_EQ(generator->settings().triggerInputs.size(), 2u);
    // Construction sends nothing: the output is off.
    EXPECT_TRUE(hardware->callNames().empty());
}

TEST_F(GeneratorTest, SignalTypeWithoutAnyTypeIsNone)
{
    // With no signal type on offer, the type and both modes report their NONE values and the
    // amplitude reads 0 instead of the usual 1.
    caps.signalTypes = 0;
    make();
    EXPECT_EQ(generator->getSignalType(), SignalType::NONE);
    EXPECT_EQ(generator->getFrequencyMode(), GeneratorSettings::FREQUENCY_MODE_NONE);
    EXPECT_EQ(generator->getMode(), GeneratorSettings::GENERATOR_MODE_NONE);
    EXPECT_EQ(generator->getAmplitude(), 0.0);
}

// ---- which changes reach the instrument, and which are only stored ----

struct PushCase {
    const char* name;
    // Type selected before the change is made: the width and edge cases run with 6, and the case
    // that uploads for the playing type runs with 5.
    int32_t signalType;
    std::function<void(Generator&)> change;
    // Compared as a whole list, so the order of the calls and the absence of further ones are
    // checked too.
    std::vector<std::string> withOutputOn;  // hook calls after the change
    std::vector<std::string> withOutputOff; // hook calls after the change
};

class GeneratorPush : public GeneratorTest, public ::testing::WithParamInterface<PushCase> { };

TEST_P(GeneratorPush, HooksFollowTheOutputEnable)
{
    const PushCase& c = GetParam();
    // Each pass builds a new generator. Otherwise the second pass would repeat a value already set
    // by the first, and an unchanged value may send nothing, as the "phase unchanged" case shows.
    for (bool on : {true, false}) {
        make();
        generator->setSignalType(c.signalType);
        generator->setOutputEnable(on);
        // Selecting the type and switching the output can cause calls of their own, which must not
        // count as part of the change.
        hardware->clearCalls();
        c.change(*generator);
        EXPECT_EQ(hardware->callNames(), on ? c.withOutputOn : c.withOutputOff) << (on ? "on" : "off");
    }
}

// With the output off, three cases still reach the instrument: output invert, though without the
// offset that follows it when the output is on, the frequency mode, and data for the playing type.
// Mode, burst count and data for another type are only stored even with the output on.
INSTANTIATE_TEST_SUITE_P(
    Changes, GeneratorPush,
    ::testing::Values(
        PushCase {"amplitude", 0, [](Generator& g) { g.setAmplitude(2); }, {"setAmplitude"}, {}},
        PushCase {"frequency", 0, [](Generator& g) { g.setFrequency(5000); }, {"setFrequency"}, {}},
        PushCase {"offset", 0, [](Generator& g) { g.setOffset(1); }, {"setOffset"}, {}},
        PushCase {"phase", 0, [](Generator& g) { g.setPhase(0.25); }, {"setPhase"}, {}},
        PushCase {"phase unchanged", 0, [](Generator& g) { g.setPhase(0.0); }, {}, {}},
        PushCase {"symmetry", 0, [](Generator& g) { g.setSymmetry(0.3); }, {"setSymmetry"}, {}},
        PushCase {
            "auto ranging", 0, [](Generator& g) { g.setAmplitudeAutoRanging(false); }, {"setAmplitude"}, {}},
        PushCase {"range", 0, [](Generator& g) { g.setAmplitudeRange(12); }, {"setAmplitude"}, {}},
        PushCase {"width", 6, [](Generator& g) { g.setWidth(2e-6); }, {"setWidth"}, {}},
        PushCase {
            "leading edge", 6, [](Generator& g) { g.setLeadingEdgeTime(1e-7); }, {"setLeadingEdgeTime"}, {}},
        PushCase {"trailing edge",
                  6,
                  [](Generator& g) { g.setTrailingEdgeTime(1e-7); },
                  {"setTrailingEdgeTime"},
                  {}},
        PushCase {
            "signal type", 0, [](Generator& g) { g.setSignalType(1); }, {"setOffset", "setSignalType"}, {}},
        PushCase {"output invert",
                  0,
                  [](Generator& g) { g.setOutputInvert(true); },
                  {"setOutputInvert", "setOffset"},
                  {"setOutputInvert"}},
        PushCase {"frequency mode keeps a valid frequency",
                  5,
                  [](Generator& g) { g.setFrequencyMode(1); },
                  {"setFrequency"},
                  {"setFrequency"}},
        PushCase {"data of the playing type",
                  5,
                  [](Generator& g) {
                      const float v[] = {0, 1};
                      g.setData(v, 2);
                  },
                  {"setData"},
                  {"setData"}},
        PushCase {"data of another type",
                  0,
                  [](Generator& g) {
                      const float v[] = {0, 1};
                      g.setData(v, 2, SignalType::ARBITRARY);
                  },
                  {},
                  {}},
        PushCase {"burst count",
                  0,
                  [](Generator& g) {
                      // Mode 0 has no burst count and would ignore the new value, so the mode is
                      // changed first.
                      g.setMode(1);
                      g.setBurstCount(7);
                  },
                  {},
                  {}},
        PushCase {"mode", 0, [](Generator& g) { g.setMode(2); }, {}, {}}),
    [](const auto& info) {
        // Test names can't contain spaces, so "phase unchanged" becomes "phase_unchanged". The
        // cast below is needed because isalnum is undefined for negative char values.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(GeneratorTest, NotControllableChangesNothingAndStartsNothing)
{
    generator->setOutputEnable(true);
    hardware->changeControllable(false);
    // The change of control is passed on through the loop. Without this wait the setters below
    // could still find the generator controllable.
    hardware->waitForEventLoop();
    hardware->clearCalls();

    generator->setAmplitude(5);
    generator->setFrequency(2000);
    generator->setSignalType(SignalType::SQUARE);
    generator->setOutputEnable(false);
    const float wave[] = {0, 1};
    EXPECT_EQ(generator->setData(wave, 2), Generator::Upload::REFUSED);
    EXPECT_FALSE(generator->start());
    EXPECT_FALSE(generator->stop());

    EXPECT_DOUBLE_EQ(generator->getAmplitude(), 1.0);
    EXPECT_DOUBLE_EQ(generator->getFrequency(), 1000.0);
    EXPECT_EQ(generator->getSignalType(), SignalType::SINE);
    // Still on, although switching it off was asked for above: a refused setter leaves the old
    // value in place.
    EXPECT_TRUE(generator->getOutputEnable());
    EXPECT_TRUE(hardware->callNames().empty());
}

// ---- state machine ----

TEST_F(GeneratorTest, StartThatThrowsFailsAndKeepsTheState)
{
    // Only the next start fails, so the second attempt shows that the failure left nothing behind
    // that blocks a later start.
    hardware->failNextStart("broken");
    EXPECT_FALSE(generator->start());
    EXPECT_FALSE(generator->isRunning());
    EXPECT_TRUE(generator->start());
    hardware->failNextStop("broken");
    EXPECT_FALSE(generator->stop());
    // A failed stop must not report the generator as stopped, since the instrument hasn't
    // confirmed it.
    EXPECT_TRUE(generator->isRunning());
}

TEST_F(GeneratorTest, TriggeredModeNeedsAnEnabledTriggerInput)
{
    generator->setMode(2);
    ASSERT_EQ(generator->getMode(), 2);
    // Mode 2 itself is accepted without a trigger input; the condition is checked when starting.
    EXPECT_FALSE(generator->start());
    // The qualified name picks the list of inputs, as the generator has a list of trigger outputs
    // with a get of its own. One enabled input of the two is enough.
    generator->TriggerInputs::get(1)->setEnabled(true);
    EXPECT_TRUE(generator->start());
}

TEST_F(GeneratorTest, BurstCompletedStopsABurstButNotAContinuousRun)
{
    hardware->setStatus(0);
    generator->setMode(1);
    ASSERT_TRUE(generator->start());
    EXPECT_TRUE(generator->isBurstActive());
    // Index 0 gives the 1 and the active burst adds the 4. Once the burst is over, only the 1 is
    // left.
    EXPECT_EQ(generator->getStatus(), 1u | 4u);
    hardware->raiseBurstCompleted();
    hardware->waitForEventLoop();
    EXPECT_FALSE(generator->isRunning());
    EXPECT_EQ(generator->getStatus(), 1u);

    // In mode 0 the run has no end of its own, so a completion must not stop it.
    generator->setMode(0);
    ASSERT_TRUE(generator->start());
    hardware->raiseBurstCompleted();
    hardware->waitForEventLoop();
    EXPECT_TRUE(generator->isRunning());
}

class GeneratorStatusIndex : public GeneratorTest,
                             public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> { };

// Index n names the state with bit n, so 0 gives 1 and 3 gives 8, while indices from 4 up give 0.
TEST_P(GeneratorStatusIndex, OnlyIndicesZeroToThreeNameAState)
{
    hardware->setStatus(GetParam().first);
    ASSERT_TRUE(generator->start());
    EXPECT_EQ(generator->getStatus(), GetParam().second);
}

// 32 and 0xFFFFFFFF are in the list because shifting a 32-bit value that far is undefined: the
// range has to be checked before the shift.
INSTANTIATE_TEST_SUITE_P(Indices, GeneratorStatusIndex,
                         ::testing::Values(std::pair {0u, 1u}, std::pair {3u, 8u}, std::pair {4u, 0u},
                                           std::pair {5u, 0u}, std::pair {32u, 0u},
                                           std::pair {0xFFFFFFFFu, 0u}));

TEST_F(GeneratorTest, TriggerOutputChangesAndManualTriggerReachTheInstrument)
{
    // Sets what the fake answers to a manual trigger; trigger() at the end must hand back that
    // same answer.
    hardware->setTriggerOutputResult(true);
    TriggerOutput* output = generator->TriggerOutputs::get(0);
    output->setEvent(5);
    // One change makes one call, and that call carries the settings as they are after the change.
    ASSERT_EQ(hardware->triggerOutputCalls().size(), 1u);
    EXPECT_EQ(hardware->triggerOutputCalls()[0].first, 0x300300u);
    EXPECT_EQ(hardware->triggerOutputCalls()[0].second.event, 5);
    EXPECT_TRUE(output->trigger());
}

TEST_F(GeneratorTest, IoAnswersTheCapabilityFacts)
{
    uint8_t flag = 0;
    uint32_t length = 1;
    // The length goes in by pointer and is set anew before the calls that rely on it. Result 0 is
    // success, 5 a missing output or one of the wrong size, and 4 an input where none is taken.
    EXPECT_EQ(generator->io(73, nullptr, 0, &flag, &length), 0);
    EXPECT_EQ(flag, 1);
    double value = 0;
    length = 8;
    EXPECT_EQ(generator->io(74, nullptr, 0, &value, &length), 0);
    EXPECT_DOUBLE_EQ(value, 2e-8);
    length = 8;
    EXPECT_EQ(generator->io(75, nullptr, 0, &value, &length), 0);
    EXPECT_DOUBLE_EQ(value, 8e-9);
    // One byte short of a double: the request is refused instead of writing part of the value.
    length = 7;
    EXPECT_EQ(generator->io(74, nullptr, 0, &value, &length), 5);
    length = 8;
    EXPECT_EQ(generator->io(74, &value, 8, &value, &length), 4);
    EXPECT_EQ(generator->io(74, nullptr, 0, nullptr, nullptr), 5);
}

// ---- settings families ----

TEST_F(GeneratorTest, AutoRangingPicksTheFirstRangeThatHoldsTheAmplitude)
{
    // The ranges are 0.12, 1.2 and 12 V, so 0.1 V fits the first.
    generator->setAmplitude(0.1);
    EXPECT_EQ(generator->settings().amplitudeRangeIndex, 0u);
    // An amplitude equal to the range still fits it; the limit is inclusive.
    generator->setAmplitude(1.2);
    EXPECT_EQ(generator->settings().amplitudeRangeIndex, 1u);
    generator->setAmplitude(20); // clipped to 12 V: the last range
    EXPECT_DOUBLE_EQ(generator->getAmplitude(), 12.0);
    EXPECT_EQ(generator->settings().amplitudeRangeIndex, 2u);
}

TEST_F(GeneratorTest, SelectingTheCurrentRangeOnlyTurnsAutoRangingOff)
{
    generator->setAmplitude(1.0);
    // Asking for 1.0 picks the first range that holds it, 1.2 V, which is in use already. The
    // index stays the same, but choosing a range by hand still ends auto ranging.
    generator->setAmplitudeRange(1.0); // index 1 again
    EXPECT_FALSE(generator->getAmplitudeAutoRanging());
    EXPECT_DOUBLE_EQ(generator->getAmplitudeRange(), 1.2);
    EXPECT_DOUBLE_EQ(generator->getAmplitudeMax(), 1.2);
    // 0.05 picks the 0.12 V range. With auto ranging off the range can't follow the amplitude, so
    // the amplitude of 1.0 is cut to 0.12.
    generator->setAmplitudeRange(0.05); // smaller range: the amplitude is verified again
    EXPECT_DOUBLE_EQ(generator->getAmplitude(), 0.12);
}

TEST_F(GeneratorTest, NonPositiveOrNonFiniteRequestsChangeNothing)
{
    // Infinity is ignored and not clipped to the maximum, unlike a finite amplitude that is too
    // large, such as the 20 V cut to 12 V above.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        generator->setFrequency(bad);
        EXPECT_DOUBLE_EQ(generator->getFrequency(), 1000.0) << bad;
    }
    for (double bad : {-1.0, std::nan("")}) {
        generator->setAmplitude(bad);
        EXPECT_DOUBLE_EQ(generator->getAmplitude(), 1.0) << bad;
    }
    generator->setOffset(std::nan(""));
    generator->setPhase(std::nan(""));
    generator->setSymmetry(std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(generator->getOffset(), 0.0);
    EXPECT_DOUBLE_EQ(generator->getPhase(), 0.0);
    EXPECT_DOUBLE_EQ(generator->getSymmetry(), 0.5);
}

TEST_F(GeneratorTest, SwitchingToATypeWithoutTheFrequencyModeMovesItAndRepicksTheMode)
{
    // Each step makes the next one possible: the type offers the sample frequency, and the sample
    // frequency offers mode 8. In another order a setter would refuse.
    generator->setSignalType(SignalType::ARBITRARY);
    generator->setFrequencyMode(1);
    generator->setMode(8); // a mode only the sample frequency allows
    ASSERT_EQ(generator->getMode(), 8);
    // One change of type moves two other settings. Frequency mode 1 isn't available for sine and
    // becomes 0, which in turn rules out mode 8, so the mode becomes 0 as well.
    generator->setSignalType(SignalType::SINE); // sine has only the signal frequency
    EXPECT_EQ(generator->getFrequencyMode(), 0);
    EXPECT_EQ(generator->getMode(), 0);
    EXPECT_EQ(generator->getModes(), 0xCFFu);
}

TEST_F(GeneratorTest, SetModeRefusesModesTheTypeDoesNotAllow)
{
    generator->setSignalType(SignalType::NOISE);
    generator->setMode(1);
    EXPECT_EQ(generator->getMode(), 0);
    generator->setMode(3);
    EXPECT_EQ(generator->getMode(), 3);
    // A refused mode keeps the one in use, here 3, and doesn't fall back to 0 as a change of type
    // may do.
    generator->setMode(12);
    EXPECT_EQ(generator->getMode(), 3);
}

TEST_F(GeneratorTest, EdgeTimesShrinkInProportionWhenTheFrequencyRises)
{
    generator->setSignalType(SignalType::PULSE);
    generator->setFrequency(100e3); // 10 us period
    // The width comes before the edges because it limits them. By the formula below, the default
    // width of 1 us would allow only 1.6 us for both edges together, less than the 3 us wanted for
    // the first.
    generator->setWidth(5e-6);
    generator->setLeadingEdgeTime(3e-6);
    generator->setTrailingEdgeTime(1e-6);
    ASSERT_DOUBLE_EQ(generator->getLeadingEdgeTime(), 3e-6);
    generator->setFrequency(1e6); // width verified to 1 us - 20 ns; edges must now sum to at most the limit
    const double lead = generator->getLeadingEdgeTime(), trail = generator->getTrailingEdgeTime();
    // The edges are shortened by the same factor, so 3 us and 1 us keep their ratio of 3 to 1.
    EXPECT_NEAR(lead / trail, 3.0, 1e-9);
    const double width = generator->getWidth();
    // The shorter part of the period, times 1.6. With a period of 1 us and a width of 0.98 us that
    // is 0.02 us * 1.6 = 32 ns, which the edges share as 24 ns and 8 ns.
    const double limit = std::min(1e-6 - width, width) * 1.6;
    EXPECT_NEAR(lead + trail, limit, 1e-15);
}

TEST_F(GeneratorTest, BurstCountsAreStoredWithinTheirLimits)
{
    generator->setBurstCount(5); // mode 0: no burst count
    EXPECT_EQ(generator->settings().burstCount, 1u);
    generator->setMode(1);
    // A count of 0 is raised to the least value, 1, and not refused.
    generator->setBurstCount(0);
    EXPECT_EQ(generator->getBurstCount(), 1u);
    // The count is limited to the 32-bit maximum. Cutting off the upper bits of 2^40 instead would
    // leave 0.
    generator->setBurstCount(uint64_t(1) << 40);
    EXPECT_EQ(generator->getBurstCount(), 0xFFFFFFFFu);
    generator->setSignalType(SignalType::ARBITRARY); // sample-count modes need the sample frequency
    generator->setFrequencyMode(1);
    generator->setMode(8);
    ASSERT_EQ(generator->getMode(), 8);
    // Sample counts have a higher lower limit than burst counts: 1 becomes 2.
    generator->setBurstSampleCount(1);
    EXPECT_EQ(generator->getBurstSampleCount(), 2u);
}

TEST_F(GeneratorTest, OutputEnableHookFailureRestoresTheFlag)
{
    // Fails in the output enable hook alone, so the rest of the generator behaves as with the
    // ordinary fake.
    struct Throwing : FakeHardwareGenerator {
        using FakeHardwareGenerator::FakeHardwareGenerator;
        void setOutputEnable(const GeneratorSettings&) override { throw std::runtime_error("no"); }
    };
    auto throwing = makeHardware<Throwing>(Fakes::fakeHardwareInfo());
    // Nothing passed the capabilities to makeHardware, so they are filled in here, before the
    // generator is created over them.
    throwing->capabilities() = caps;
    auto g = Generator::create(throwing);
    // The hook's exception must not leave the setter, and the flag goes back to the value it had
    // before the call.
    g->setOutputEnable(true);
    EXPECT_FALSE(g->getOutputEnable());
}

// ---- small rules ----

TEST(PointsPerPeriod, Table)
{
    // A lopsided symmetry needs more points: type 1 goes from 32768 at 0.5 to 65536 at 0.25. The
    // count is capped at 262144, which also catches 1e-300 and 4.9e-324, where a division would
    // give a huge or infinite result. The exact ends leave the rule: type 0 gives 0 at 1.0 but the
    // full cap at 0.9999999, and type 1 gives 1 at 0.0.
    const struct {
        uint32_t type;
        double symmetry;
        uint32_t points;
    } cases[] = {
        {0, 0.5, 65536},     {0, 0.1, 262144},      {1, 0.5, 32768},        {1, 0.25, 65536},
        {0, 1.0, 0},         {1, 0.0, 1},           {4, 0.3, 262144},       {2, 0.5, 1024},
        {3, 0.5, 2},         {9, 0.5, 1024},        {0, std::nan(""), 0},   {1, -3, 1},
        {0, 1e-300, 262144}, {1, 4.9e-324, 262144}, {0, 0.9999999, 262144},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pointsPerPeriod(c.type, c.symmetry), c.points) << c.type << " " << c.symmetry;
}

TEST(DacLowBitMask, SafeForEveryResolution)
{
    // A 14-bit value sits at the top of the 16-bit code, so the lowest 16 - 14 = 2 bits are
    // cleared, giving 0xFFFC.
    EXPECT_EQ(dacLowBitMask(6, 14), 0xFFFC);
    EXPECT_EQ(dacLowBitMask(2, 12), 0xFFF0);
    EXPECT_EQ(dacLowBitMask(6, 1), 0x8000);
    EXPECT_EQ(dacLowBitMask(6, 16), 0xFFFF);
    // For 0, and for 17 and 255 below, 16 minus the resolution isn't a usable count of low bits,
    // so the mask keeps the whole code.
    EXPECT_EQ(dacLowBitMask(6, 0), 0xFFFF);
    EXPECT_EQ(dacLowBitMask(6, 17), 0xFFFF);
    EXPECT_EQ(dacLowBitMask(6, 255), 0xFFFF);
    // The first argument matters too: with 9 nothing is cleared, although the resolution is 14 as
    // in the first check.
    EXPECT_EQ(dacLowBitMask(9, 14), 0xFFFF);
}

// ---- arbitrary waveform ----

class GeneratorWaveform : public GeneratorTest {
protected:
    // Tests that edit caps call this again, because make() alone would leave the new generator on
    // its default sine, which takes no data.
    void SetUp() override
    {
        make();
        generator->setSignalType(SignalType::ARBITRARY);
        hardware->clearCalls();
    }
};

TEST_F(GeneratorWaveform, FloatsScaleToTheirOwnPeak)
{
    // With all 16 bits in use no low bits are cleared, so the exact result of the scaling can be
    // seen.
    caps.resolution = 16;
    SetUp();
    const float wave[] = {0, 1, -1, 0.5};
    EXPECT_EQ(generator->setData(wave, 4), Generator::Upload::STORED);
    // The codes follow 32768 + 32767 * sample: 1 gives 65535 and -1 gives 1, not 0. For 0.5 the
    // sum is 49151.5, stored as 49151.
    EXPECT_EQ(codes(), (std::vector<uint16_t> {32768, 65535, 1, 49151}));
    // The peak here is 0.5, so dividing by it gives 0, 1, -1 and 0.5 again and with them the same
    // codes.
    const float half[] = {0, 0.5f, -0.5f, 0.25f}; // the absolute scale is not kept
    generator->setData(half, 4);
    EXPECT_EQ(codes(), (std::vector<uint16_t> {32768, 65535, 1, 49151}));
}

TEST_F(GeneratorWaveform, FourteenBitInstrumentClearsTheLowBits)
{
    const float wave[] = {0, 1, -1, 0.5};
    generator->setData(wave, 4);
    // These are the 16-bit results with the two lowest bits cleared: 65535 becomes 65532, 1
    // becomes 0 and 49151 becomes 49148.
    EXPECT_EQ(codes(), (std::vector<uint16_t> {32768, 65532, 0, 49148}));
    // Raw codes are not scaled to their peak, but the low bits are cleared here as well.
    const uint16_t raw[] = {0xFFFF, 0x1235};
    EXPECT_TRUE(generator->setDataRaw(raw, 2));
    EXPECT_EQ(codes(), (std::vector<uint16_t> {0xFFFC, 0x1234}));
}

TEST_F(GeneratorWaveform, ClearingGivesTheLeastLengthOfZeroCodes)
{
    caps.dataLengthMin = 3;
    SetUp();
    const float wave[] = {0, 1, -1, 0.5};
    generator->setData(wave, 4);
    // No samples means clearing, not an error, and the length goes to the minimum of 3 instead of
    // 0.
    EXPECT_EQ(generator->setData(nullptr, 0), Generator::Upload::STORED);
    EXPECT_EQ(generator->getDataLength(), 3u);
    EXPECT_EQ(codes(), (std::vector<uint16_t> {0x8000, 0x8000, 0x8000}));
    // The count decides, not the pointer: a valid pointer with a count of 0 clears too.
    EXPECT_TRUE(generator->setDataRaw(wave, 0));
    EXPECT_EQ(generator->getDataLength(), 3u);
}

TEST_F(GeneratorWaveform, AllZeroSamplesGiveZeroCodesAtTheGivenCount)
{
    // The peak is 0, so scaling by it would divide by zero. The count of 5 is kept, unlike when
    // clearing.
    const float zeros[5] = {};
    EXPECT_EQ(generator->setData(zeros, 5), Generator::Upload::STORED);
    EXPECT_EQ(codes(), std::vector<uint16_t>(5, 0x8000));
}

TEST_F(GeneratorWaveform, NonFiniteSampleRefusesTheWholeUpload)
{
    const float wave[] = {0, 1, -1, 0.5};
    generator->setData(wave, 4);
    // The codes of a good upload, against which each refused one is compared.
    const auto before = codes();
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    // The bad value stands first, last or fills the whole input. Comparisons with NaN are false,
    // so a plain search for the peak could pass over one, depending on its place.
    const std::vector<std::vector<float>> bad = {
        {0, nan, 1}, {nan, nan}, {1, inf}, {-inf, 0}, {0, 0, nan}, {nan, 0, 0},
    };
    for (const auto& samples : bad) {
        EXPECT_EQ(generator->setData(samples.data(), samples.size()), Generator::Upload::NON_FINITE);
        EXPECT_EQ(codes(), before);
        EXPECT_EQ(generator->getDataLength(), 4u);
    }
}

TEST_F(GeneratorWaveform, ALengthTheTwinChangesIsResampled)
{
    struct EvenLengths : AbstractHardwareGeneratorVerify {
        using AbstractHardwareGeneratorVerify::AbstractHardwareGeneratorVerify;
        uint64_t verifyDataLength(uint64_t length, int32_t) const override
        {
            // Rounds up to an even length and doubles it, so the 2 samples below become (2 + 1) /
            // 2 * 2 * 2 = 4.
            return (length + 1) / 2 * 2 * 2;
        }
    };
    hardware->setVerify(std::make_shared<EvenLengths>(&hardware->capabilities()));
    const float ramp[] = {-1, 1};
    EXPECT_EQ(generator->setData(ramp, 2), Generator::Upload::STORED);
    EXPECT_EQ(generator->getDataLength(), 4u);
    // -1 and 1 stretched to four samples: the source is sampled at 0, 0.5, 1 and 1.5.
    const auto c = codes();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[2], 65532);
    // Position 1.5 lies beyond the last sample and has no next one to blend with, so the last
    // value is held.
    EXPECT_EQ(c[3], 65532);
    // Halfway between -1 and 1 the code lies near 32768; the wide bounds leave the exact rounding
    // open.
    EXPECT_GT(c[1], 30000);
    EXPECT_LT(c[1], 35000);
    // The low bits are clear in the blended sample as well, so the mask also covers values that
    // were not in the input.
    EXPECT_EQ(c[1] & 3, 0);
}

TEST_F(GeneratorWaveform, TooLongOrWrongTypeIsRefusedAndKeepsTheWaveform)
{
    // Four samples against a limit of three: both kinds of upload are refused whole and not cut to
    // fit.
    caps.dataLengthMax = 3;
    SetUp();
    const uint16_t raw[] = {1, 2, 3, 4};
    EXPECT_FALSE(generator->setDataRaw(raw, 4));
    const float wave[] = {0, 1, -1, 0.5};
    EXPECT_EQ(generator->setData(wave, 4), Generator::Upload::REFUSED);
    EXPECT_EQ(generator->setData(wave, 2, SignalType::SINE), Generator::Upload::REFUSED);
    // The length is still the 2 of a new generator, so none of the refused uploads left a trace.
    EXPECT_EQ(generator->getDataLength(), 2u);
    EXPECT_TRUE(hardware->callNames().empty());
}

TEST_F(GeneratorWaveform, UploadForAnotherTypeIsStoredAndSentLater)
{
    // Sine is playing with the output on, so a change to the playing signal would show up as a
    // hook call.
    generator->setSignalType(SignalType::SINE);
    generator->setOutputEnable(true);
    hardware->clearCalls();
    const float wave[] = {0, 1, -1};
    EXPECT_EQ(generator->setData(wave, 3, SignalType::ARBITRARY), Generator::Upload::STORED);
    EXPECT_TRUE(hardware->callNames().empty());
    // Selecting the type makes the stored waveform the playing one, and this is when it reaches
    // the instrument.
    generator->setSignalType(SignalType::ARBITRARY);
    const auto calls = hardware->calls();
    ASSERT_FALSE(calls.empty());
    // The settings sent with the last call hold the 3 samples uploaded earlier, at two bytes each.
    EXPECT_EQ(calls.back().settings.dataLength, 3u);
    EXPECT_EQ(calls.back().settings.data.size(), 6u);
}

} // namespace
