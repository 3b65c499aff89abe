// The demo oscilloscope at the hardware interface: the model's record as the simulation
// adjusts it, and its io ids.
#include "demo_oscilloscope.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Morvak;
using Morvak::Test::makeDemoOscilloscope;

namespace {

// Runs a demo oscilloscope through its public interface in two ways. The parameterised test builds
// one scope per product id, has the model's builder fill a second record, and compares the two
// field by field, so the differences it expects are the simulation's own adjustments. It then
// checks the verifying twin, the small fixed answers and the default signals of the channels. The
// second test sends io requests from a table of good and bad buffers to one scope and then reads
// back the state they left.
class DemoOscilloscopeModels : public ::testing::TestWithParam<uint32_t> { };

TEST_P(DemoOscilloscopeModels, RecordIsTheModelsAsTheSimulationAdjustsIt)
{
    // The lookup result is dereferenced at once, so an id added to the value list below must be
    // one that findDemoModel knows.
    const Demo::DemoModel& model = *Demo::findDemoModel(GetParam());
    auto scope = makeDemoOscilloscope(model);

    OscilloscopeCapabilities original;
    // The channels are sized before the builder gets the record, from the same count that bounds
    // the signal loop at the end.
    original.channels.resize(model.channelCount);
    model.builder(original, model.productId);
    const OscilloscopeCapabilities& adjusted = scope->capabilities();

    EXPECT_EQ(adjusted.segmentCountMax, 1u);
    EXPECT_EQ(adjusted.recordLengthMax, original.recordLengthMax);
    EXPECT_EQ(adjusted.sampleRateMaxBlock, original.sampleRateMaxBlock);
    // Bit 1 of the modes has two sources: the model's own bit, or a non-zero second record length.
    // A model with modes 1 and a length there is expected to report 3.
    const bool blockFromModel = (original.measureModes & 2u) != 0 || original.recordLengthMax[1] != 0;
    EXPECT_EQ((adjusted.measureModes & 2u) != 0, blockFromModel);
    EXPECT_EQ(adjusted.measureModes & 1u, original.measureModes & 1u);
    // The loop below indexes both vectors with one counter, so a size mismatch has to stop the
    // test here.
    ASSERT_EQ(adjusted.channels.size(), original.channels.size());
    for (std::size_t ch = 0; ch < adjusted.channels.size(); ++ch) {
        const auto& a = adjusted.channels[ch];
        const auto& o = original.channels[ch];
        // back() on an empty vector is undefined, so a channel without bandwidths takes its own
        // branch; otherwise only the last bandwidth remains.
        if (o.bandwidths.empty())
            EXPECT_TRUE(a.bandwidths.empty());
        else
            EXPECT_EQ(a.bandwidths, std::vector<double> {o.bandwidths.back()});
        // Bits 9 and 15 are cleared and the rest pass through: kinds 0x8201 would become 0x0001.
        EXPECT_EQ(a.triggerKinds, o.triggerKinds & ~((uint64_t {1} << 9) | (uint64_t {1} << 15)));
        for (std::size_t kind = 0; kind < TRIGGER_KIND_COUNT; ++kind) {
            // These four kinds lose their conditions, while their bits in triggerKinds are still
            // expected as the model has them.
            const bool window = kind == 2 || kind == 3 || kind == 5 || kind == 6;
            EXPECT_EQ(a.triggerConditions[kind], window ? 0u : o.triggerConditions[kind]) << kind;
        }
        EXPECT_EQ(a.ranges, o.ranges);
    }
    // The twin judges the adjusted record: one segment at most, whatever the model offers.
    auto twin = scope->oscilloscopeVerify();
    ASSERT_TRUE(twin);
    // This compares addresses: the twin must refer to the scope's own record, and an equal copy
    // would fail.
    EXPECT_EQ(twin->capabilities(), &adjusted);
    EXPECT_EQ(twin->verifySegmentCount(8, 1, std::vector<bool>(model.channelCount, true)), 1u);

    EXPECT_EQ(scope->batteryState().present, model.battery);
    EXPECT_EQ(scope->info().extraValue, Demo::DEMO_EXTRA_VALUE);
    ASSERT_NE(scope->getTenaxilData(), nullptr);
    EXPECT_EQ(scope->getTenaxilData()->size(), model.channelCount);
    EXPECT_FALSE(scope->isRangeMaxReachable(0));
    EXPECT_EQ(scope->getSampleCounterModulus(), 0u);
    EXPECT_TRUE(scope->setTerrabelEnabled(0, true));

    // Default signals: channel i shows row i mod 6 at 2 x the top sample rate / 5000.
    const auto& rates
        = (original.measureModes & 2u) != 0 ? original.sampleRateMaxBlock : original.sampleRateMaxStream;
    // front() is read below as the top rate and needs at least one entry.
    ASSERT_FALSE(rates.empty());
    // Both arrays hold the first four rows, so a model in the list may have at most four channels.
    const int32_t signals[] = {Demo::DemoSignalType::SINE, Demo::DemoSignalType::SQUARE,
                               Demo::DemoSignalType::TRIANGLE, Demo::DemoSignalType::SQUARE};
    const double offsets[] = {1.0, -1.5, 0.4, -0.2};
    for (uint16_t ch = 0; ch < model.channelCount; ++ch) {
        Demo::DemoSignalGenerator& source = scope->source(ch);
        EXPECT_EQ(source.getSignal(), signals[ch]) << ch;
        EXPECT_DOUBLE_EQ(source.getOffset(), offsets[ch]) << ch;
        // With a top rate of 1e9 samples per second this gives 400 kHz, or 2500 samples a period.
        EXPECT_DOUBLE_EQ(source.getFrequency(), 2.0 * rates.front() / 5000.0) << ch;
        EXPECT_TRUE(source.getNoiseEnabled());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryModel, DemoOscilloscopeModels,
                         ::testing::Values(13u, 15u, 18u, 19u, 20u, 22u, 24u, 25u, 31u, 32u, 34u, 35u, 36u,
                                           37u, 38u, 39u, 40u));

struct IoCase {
    const char* what;
    uint32_t id;
    // When false, a null pointer is passed but inLength still goes along, so a length without data
    // can be tried.
    bool withIn;
    uint64_t inLength;
    bool withOut;
    uint32_t outLength;
    uint32_t result;
};

TEST(DemoOscilloscopeIo, ChannelFlagAndAbortEmulation)
{
    auto scope = makeDemoOscilloscope(*Demo::findDemoModel(24)); // channel flag 1
    const IoCase cases[] = {
        {"flag", Demo::DemoIo::CHANNEL_FLAG, true, 2, true, 1, IoResult::DONE},
        {"flag short in", Demo::DemoIo::CHANNEL_FLAG, true, 1, true, 1, IoResult::BAD_ARGUMENTS},
        {"flag no in", Demo::DemoIo::CHANNEL_FLAG, false, 2, true, 1, IoResult::BAD_ARGUMENTS},
        {"flag long out", Demo::DemoIo::CHANNEL_FLAG, true, 2, true, 4, IoResult::BAD_ARGUMENTS},
        {"flag no out", Demo::DemoIo::CHANNEL_FLAG, true, 2, false, 1, IoResult::BAD_ARGUMENTS},
        {"abort", Demo::DemoIo::ABORT_EMULATION, true, 1, false, 0, IoResult::DONE},
        {"abort with out", Demo::DemoIo::ABORT_EMULATION, true, 1, true, 1, IoResult::BAD_OUTPUT},
        {"abort long in", Demo::DemoIo::ABORT_EMULATION, true, 2, false, 0, IoResult::BAD_ARGUMENTS},
        {"abort no in", Demo::DemoIo::ABORT_EMULATION, false, 1, false, 0, IoResult::BAD_ARGUMENTS},
    };
    for (const IoCase& c : cases) {
        const uint8_t in[2] = {1, 0};
        // The filler differs from the expected flag, so a call that reports DONE without writing
        // is caught.
        uint8_t out[4] = {0xee, 0xee, 0xee, 0xee};
        uint32_t outLength = c.outLength;
        const uint32_t result = scope->io(c.id, c.withIn ? in : nullptr, c.inLength,
                                          c.withOut ? out : nullptr, c.withOut ? &outLength : nullptr);
        EXPECT_EQ(result, c.result) << c.what;
        if (c.id == Demo::DemoIo::CHANNEL_FLAG && result == IoResult::DONE) {
            EXPECT_EQ(out[0], 1u) << c.what;
        }
    }
    // The accepted abort row in the loop left this on; the zero byte sent next must turn it off
    // again.
    EXPECT_TRUE(scope->abortEmulation());
    const uint8_t off = 0;
    EXPECT_EQ(scope->io(Demo::DemoIo::ABORT_EMULATION, &off, 1, nullptr, nullptr), IoResult::DONE);
    EXPECT_FALSE(scope->abortEmulation());
    // Other ids go down the chain.
    uint32_t kind = 0;
    // The length goes in as the size of the buffer, here the four bytes of kind.
    uint32_t kindLength = sizeof kind;
    EXPECT_EQ(scope->io(79, nullptr, 0, &kind, &kindLength), IoResult::DONE);
    EXPECT_NE(kind, 0u);
}

} // namespace
