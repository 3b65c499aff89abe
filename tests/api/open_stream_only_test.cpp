// Opening a device-list entry whose oscilloscope streams only: the host measures blocks on it
// through the exports as on any block instrument, while the instrument itself only ever
// streams; an instrument with block mode of its own is asked for the block itself.
#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "devicelist/devicelist.h"
#include "eventually.h"
#include "fake_devicelistitem.h"
#include "fake_streaming_oscilloscope.h"
#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace open_stream_only_test {

using namespace Morvak;

namespace {

constexpr uint32_t MM_BLOCK = 2;
constexpr uint64_t RISING_EDGE = 1;
constexpr uint64_t LENGTH = 1000;
constexpr uint64_t EDGE = 15'000; // stream index where channel 1 steps up

class OpenStreamOnly : public ::testing::Test {
protected:
    void SetUp() override { morvak_hw_init(); }
    void TearDown() override
    {
        if (m_handle != 0)
            morvak_hw_object_close(m_handle);
        morvak_hw_fini();
    }

    // Adds an entry over `hardware`, opens it as oscilloscope and sets up a block of LENGTH
    // samples at 100 kS/s, a quarter of them before a rising edge through 0 V on channel 1.
    uint32_t openForABlock(const std::shared_ptr<AbstractHardwareOscilloscope>& hardware)
    {
        {
            ContextPin context;
            context->getDeviceList()->add(
                makeObject<Morvak::Test::FakeHardwareDeviceListItem>(hardware, nullptr));
        }
        const uint32_t entry = morvak_hw_devicelist_get_item_by_index(morvak_hw_devicelist_get_count() - 1);
        m_handle = morvak_hw_devicelistitem_open_oscilloscope(entry);
        morvak_hw_object_close(entry);
        const uint32_t h = m_handle;
        EXPECT_EQ(morvak_hw_oscilloscope_set_measure_mode(h, MM_BLOCK), MM_BLOCK);
        EXPECT_EQ(morvak_hw_oscilloscope_set_record_length(h, LENGTH), LENGTH);
        EXPECT_EQ(morvak_hw_oscilloscope_set_sample_rate(h, 1e5), 1e5);
        EXPECT_EQ(morvak_hw_oscilloscope_set_pre_sample_ratio(h, 0.25), 0.25);
        EXPECT_EQ(morvak_hw_oscilloscope_trigger_set_timeout(h, -1.0), -1.0);
        EXPECT_TRUE(morvak_hw_oscilloscope_channel_trigger_set_enabled(h, 0, 1));
        EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_set_kind(h, 0, RISING_EDGE), RISING_EDGE);
        morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 0, 0.5);
        morvak_hw_oscilloscope_channel_trigger_set_hysteresis(h, 0, 0, 0.1);
        return h;
    }

    uint32_t m_handle = 0;
};

// Channel 1 low (-10000) before EDGE and high (+10000) from it on.
int16_t stepAtEdge(uint16_t channel, uint64_t index)
{
    if (channel != 0)
        return 0;
    return index < EDGE ? -10000 : 10000;
}

TEST_F(OpenStreamOnly, HostMeasuresABlockAroundTheTriggerWhileTheInstrumentStreams)
{
    auto fake = Fakes::FakeStreamingOscilloscope::create(2);
    ASSERT_EQ(fake->capabilities().measureModes, 1u);
    fake->setSignal(stepAtEdge);
    const uint32_t h = openForABlock(fake);
    ASSERT_NE(h, 0u);
    EXPECT_NE(morvak_hw_oscilloscope_get_measure_modes(h) & MM_BLOCK, 0u);

    ASSERT_TRUE(morvak_hw_oscilloscope_start(h));
    ASSERT_FALSE(fake->startedSettings().empty());
    EXPECT_EQ(fake->startedSettings().back().measureMode, 0) << "the instrument is asked for a stream";
    fake->serveChunks({10'000, 10'000, 10'000});
    fake->waitForEventLoop();
    for (const auto begun = std::chrono::steady_clock::now(); !morvak_hw_oscilloscope_is_data_ready(h)
         && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(morvak_hw_oscilloscope_is_data_ready(h));

    // The record is the stream around the edge: a quarter low, then high.
    std::vector<float> samples(LENGTH, 1234.0f);
    ASSERT_EQ(morvak_hw_oscilloscope_get_data_1ch(h, samples.data(), 0, LENGTH), LENGTH);
    const std::size_t pre = LENGTH / 4;
    for (std::size_t i = 0; i < LENGTH; ++i) {
        ASSERT_EQ(samples[i], i < pre ? samples[0] : samples[LENGTH - 1]) << "sample " << i;
    }
    EXPECT_LT(samples[0], 0.0f);
    EXPECT_FLOAT_EQ(samples[LENGTH - 1], -samples[0]);
    EXPECT_FALSE(fake->isStreaming()) << "the stream ends with the block";
}

TEST_F(OpenStreamOnly, InstrumentWithItsOwnBlockModeIsAskedForTheBlockItself)
{
    auto fake = Fakes::FakeStreamingOscilloscope::create(2);
    auto& caps = fake->capabilities();
    caps.measureModes = 3;
    caps.recordLengthMax[1] = 1'000'000;
    caps.sampleRateMaxBlock = caps.sampleRateMaxStream;
    caps.sampleRateMinBlock = caps.sampleRateMinStream;
    const uint32_t h = openForABlock(fake);
    ASSERT_NE(h, 0u);
    // This fake only streams, so it refuses the block; what counts is what it was asked.
    morvak_hw_oscilloscope_start(h);
    ASSERT_FALSE(fake->startedSettings().empty());
    EXPECT_EQ(fake->startedSettings().back().measureMode, 1);
    EXPECT_EQ(fake->startedSettings().back().recordLength, LENGTH);
}

} // namespace

} // namespace open_stream_only_test
