// The simulated instrument library against its own contract: the response it
// measures is the modelled network's, settings snap as an instrument's do, and
// bad input gets a status, not a crash.
#include "binding.h"
#include "eventually.h"
#include "pointcalc.h"
#include "simmodel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using quibrel_sim::DeviceUnderTest;
using quibrel_sim::Instrument;

using quibrel::kPi;

// Each test calls open() first, which starts the library and fills scp and gen; measure() then
// drives both handles and leaves its samples in ch1 and ch2.
class Simulator : public ::testing::Test {
protected:
    // The instruments are set before the guard starts the library. The list item is only needed
    // for the two opens and is closed at once. A failed ASSERT here leaves just this helper, so
    // the calling test still runs on.
    void open(const Instrument& instrument)
    {
        quibrel_sim::Reset();
        quibrel_sim::SetInstruments({instrument});
        guard_.emplace();
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(0);
        scp = morvak_hw_devicelistitem_open_oscilloscope(item);
        gen = morvak_hw_devicelistitem_open_generator(item);
        morvak_hw_object_close(item);
        ASSERT_NE(scp, 0u);
        ASSERT_NE(gen, 0u);
    }
    void TearDown() override { guard_.reset(); }

    // One point the way the sweep measures it.
    quibrel::PointResult measure(double frequency, double amplitude, double range)
    {
        morvak_hw_generator_set_signal_type(gen, 1);
        // The same 2100 as the size of ch1 and ch2 and the count read below; change them together,
        // or the read overruns the buffers or comes up short.
        morvak_hw_oscilloscope_set_record_length(scp, 2100);
        morvak_hw_oscilloscope_set_pre_sample_ratio(scp, 0.0);
        for (uint16_t ch = 0; ch < 2; ++ch)
            morvak_hw_oscilloscope_channel_set_range(scp, ch, range);
        // An instrument without this trigger input reports the invalid index, and the point is
        // then measured without enabling it.
        const uint16_t input = morvak_hw_device_trigger_get_input_index_by_id(scp, 0x200002);
        if (input != MORVAK_HW_TRIGGERIO_INDEX_INVALID)
            morvak_hw_device_trigger_input_set_enabled(scp, input, true);
        morvak_hw_generator_set_frequency(gen, frequency);
        morvak_hw_generator_set_amplitude(gen, amplitude);
        morvak_hw_generator_set_output_enable(gen, true);
        morvak_hw_generator_start(gen);
        // A thousand samples per period, so 2100 samples hold 2.1 periods at any frequency: at 1
        // kHz the rate is 1 MHz and the record lasts 2.1 ms.
        morvak_hw_oscilloscope_set_sample_rate(scp, 1000 * frequency);
        EXPECT_TRUE(morvak_hw_oscilloscope_start(scp));
        // Readiness is expected at once, without waiting, so this helper does not suit an
        // instrument with an acquisition delay or an injected time-out.
        EXPECT_TRUE(morvak_hw_oscilloscope_is_data_ready(scp));
        EXPECT_EQ(morvak_hw_oscilloscope_get_data_2ch(scp, ch1.data(), ch2.data(), 0, 2100), 2100u);
        return quibrel::ComputePoint(ch1, ch2);
    }

    uint32_t scp = 0, gen = 0;
    std::vector<float> ch1 = std::vector<float>(2100), ch2 = std::vector<float>(2100);

private:
    // Optional, because the library must start in open(), after the instruments are set, and not
    // when the fixture is constructed.
    std::optional<quibrel::LibraryGuard> guard_;
};

struct ResponseCase {
    const char* name;
    DeviceUnderTest dut;
    double frequency;
    double gain;
    double phase; // radians
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class Response : public Simulator, public ::testing::WithParamInterface<ResponseCase> { };

TEST_P(Response, MeasuredPointIsTheModelledNetwork)
{
    Instrument in;
    in.dut = GetParam().dut;
    open(in);
    // 1 V in a 2 V range: no network in the table has a gain above 1, so neither channel clips and
    // distorts the result.
    const quibrel::PointResult r = measure(GetParam().frequency, 1.0, 2.0);
    EXPECT_NEAR(r.linGain, GetParam().gain, 5e-3);
    ASSERT_TRUE(r.phaseValid);
    // Phases are compared modulo a full turn. For the inverting network a measured -pi against the
    // expected pi differs by -2 pi, which remainder() folds to 0.
    EXPECT_NEAR(std::remainder(r.radPhase - GetParam().phase, 2 * kPi), 0.0, 1e-2);
    EXPECT_FALSE(r.linError);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, Response,
    ::testing::Values(
        ResponseCase {
            "low_pass_at_corner", {DeviceUnderTest::LowPass, 1000, 1, 0}, 1000, std::sqrt(0.5), -kPi / 4},
        ResponseCase {"low_pass_decade_above",
                      {DeviceUnderTest::LowPass, 100, 1, 0},
                      1000,
                      1 / std::sqrt(101.0),
                      -std::atan(10.0)},
        ResponseCase {
            "high_pass_at_corner", {DeviceUnderTest::HighPass, 5000, 1, 0}, 5000, std::sqrt(0.5), kPi / 4},
        ResponseCase {"inverting_half", {DeviceUnderTest::Through, 1000, -0.5, 0}, 2000, 0.5, kPi},
        ResponseCase {
            "quarter_period_delay", {DeviceUnderTest::Through, 1000, 1, 0.25e-3}, 1000, 1.0, -kPi / 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Simulator, SettingsSnapLikeAnInstrument)
{
    open(Instrument {});
    // A range between two steps goes up to the next one, so a 3 V signal still fits.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_set_range(scp, 0, 3.0), 4.0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
    // An excess as small as 1e-10 counts as rounding noise and does not push the range up to 8.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_set_range(scp, 0, 4.0 + 1e-10), 4.0);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_set_range(scp, 1, 100.0), 80.0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
    // Zero is refused, not clipped: the call returns the range still in force, the 80 set just
    // before.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_set_range(scp, 1, 0.0), 80.0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_range(scp, 0), 4.0);

    EXPECT_NEAR(morvak_hw_generator_verify_frequency(gen, 1000.0004), 1000.0, 1e-9);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
    EXPECT_EQ(morvak_hw_generator_verify_frequency(gen, 4e7), 30e6);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
    // Unlike a refused range, a refused frequency returns 0 and not an earlier setting.
    EXPECT_EQ(morvak_hw_generator_verify_frequency(gen, -1), 0.0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);

    // 3e7 does not divide 1e8 evenly (3.33 times), so the rate becomes 1e8 / 3, about 33.3 MHz,
    // and the getter reports that rate, not the request.
    EXPECT_DOUBLE_EQ(morvak_hw_oscilloscope_set_sample_rate(scp, 3e7), 1e8 / 3);
    EXPECT_DOUBLE_EQ(morvak_hw_oscilloscope_get_sample_rate(scp), 1e8 / 3);
    // NaN makes every ordered comparison false, so plain limit checks can let it through; here it
    // must leave the rate as it was.
    EXPECT_EQ(morvak_hw_oscilloscope_set_sample_rate(scp, std::nan("")), 1e8 / 3);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_generator_set_amplitude(gen, 20), 12.0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
}

TEST_F(Simulator, ChannelsClipToTheirRange)
{
    open(Instrument {});
    // A 5 V amplitude in a 2 V range; the computed point is ignored, only the samples left in ch1
    // matter.
    measure(1000, 5.0, 2.0);
    float hi = 0;
    for (float v : ch1) {
        EXPECT_LE(std::abs(v), 2.0f);
        hi = std::max(hi, v);
    }
    // The bound in the loop would also hold for a silent channel; reaching exactly 2 shows that
    // the peaks were cut off at the limit.
    EXPECT_EQ(hi, 2.0f);
}

TEST_F(Simulator, InjectedTimeoutAndAcquisitionDelay)
{
    Instrument in;
    // The first measurement never becomes ready; the ones after it do.
    in.timeouts = 1;
    // Long enough that the checks right after the second start come before it is ready, even on
    // a loaded machine; the test waits for readiness instead of sleeping through the delay.
    in.acquisitionDelayMs = 1000;
    open(in);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scp));
    EXPECT_FALSE(morvak_hw_oscilloscope_is_data_ready(scp));
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_2ch(scp, ch1.data(), ch2.data(), 0, 2100), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    // The lost measurement runs on, as in the library, until a stop ends it; the next one takes
    // its time.
    EXPECT_FALSE(morvak_hw_oscilloscope_start(scp));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_MEASUREMENT_RUNNING);
    ASSERT_TRUE(morvak_hw_oscilloscope_stop(scp));
    // With nothing left running, a second stop reports failure.
    EXPECT_FALSE(morvak_hw_oscilloscope_stop(scp));
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scp));
    EXPECT_FALSE(morvak_hw_oscilloscope_is_data_ready(scp));
    EXPECT_FALSE(morvak_hw_oscilloscope_start(scp));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_MEASUREMENT_RUNNING);
    const auto limit = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
    // The time limit only keeps a fault from hanging the test; the check after the loop turns an
    // expired wait into a failure.
    while (!morvak_hw_oscilloscope_is_data_ready(scp) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(morvak_hw_oscilloscope_is_data_ready(scp));
}

TEST_F(Simulator, BadInputGetsAStatus)
{
    Instrument in;
    in.hasGeneratorTrigger = false;
    open(in);
    // This is the not-found answer that makes measure() skip the trigger input.
    EXPECT_EQ(morvak_hw_device_trigger_get_input_index_by_id(scp, 0x200002), 0xFFFF);
    EXPECT_EQ(morvak_hw_device_trigger_get_input_index_by_id(scp, 0), 0xFFFF);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_range(gen, 0), 0.0); // a generator handle
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    EXPECT_EQ(morvak_hw_generator_set_frequency(0, 1000), 0.0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    // Channels count from 0, so 2 is the first index past a two-channel instrument.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_set_enabled(scp, 2, true));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_CHANNEL);
    // The return value is the number of ranges available, whatever the buffer: null asks for the
    // count alone, and a buffer of two gets the first two, 0.2 and 0.4, while the result stays 9.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_ranges(scp, 0, nullptr, 5), 9u);
    double two[2] = {};
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_ranges(scp, 0, two, 2), 9u);
    EXPECT_EQ(two[1], 0.4);
    EXPECT_EQ(morvak_hw_devicelist_get_item_by_index(7), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_DEVICE_INDEX);
    // The handle is open but belongs to an oscilloscope, not a list item, and the kind is checked
    // too.
    EXPECT_EQ(morvak_hw_devicelistitem_can_open(scp, 1), false);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_close(12345);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    EXPECT_STREQ(morvak_hw_get_last_status_str(), "INVALID_HANDLE");
}

// Uses no fixture because open() would start the library. An instrument is present, so the count
// of 0 comes from the refusal, and only the status tells it from an empty list.
TEST(SimulatorLibrary, CallsBeforeTheStartAreRefused)
{
    quibrel_sim::Reset();
    quibrel_sim::SetInstruments({Instrument {}});
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
}

} // namespace
