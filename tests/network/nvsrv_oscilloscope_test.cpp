// End to end: the oscilloscope of a demo instrument that morvak-nvsrv serves, opened and measured
// by this process through the library's C interface as if it were local, and compared with the
// same model made here.
#include "nvsrv_peer_fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

using namespace NvsrvPeerTest;

constexpr uint32_t DEMO = 22;
constexpr double RATE = 1e6;
constexpr double RANGE = 4.0;

// The same settings for every oscilloscope compared: both channels at 4 V, a rising trigger on
// channel 1 that gives up after a second.
void configure(uint32_t scope, uint64_t length, uint32_t measureMode = 2)
{
    ASSERT_EQ(morvak_hw_oscilloscope_set_measure_mode(scope, measureMode), measureMode);
    ASSERT_EQ(morvak_hw_oscilloscope_set_record_length(scope, length), length);
    ASSERT_EQ(morvak_hw_oscilloscope_set_sample_rate(scope, RATE), RATE);
    for (uint16_t ch = 0; ch < 2; ++ch) {
        ASSERT_TRUE(morvak_hw_oscilloscope_channel_set_enabled(scope, ch, 1));
        ASSERT_EQ(morvak_hw_oscilloscope_channel_set_range(scope, ch, RANGE), RANGE);
    }
    if (measureMode == 2) {
        morvak_hw_oscilloscope_set_pre_sample_ratio(scope, 0.0);
        ASSERT_EQ(morvak_hw_oscilloscope_trigger_set_timeout(scope, 1.0), 1.0);
        ASSERT_TRUE(morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, 0, 1));
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, 1, 0);
    }
}

// What the signal of a record looks like.
struct Shape {
    double amplitude = 0.0;
    double frequency = 0.0;
    double offset = 0.0;
};

Shape shapeOf(const std::vector<float>& samples)
{
    Shape shape;
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    shape.amplitude = (*hi - *lo) / 2.0;
    double sum = 0.0;
    for (float v : samples)
        sum += v;
    shape.offset = sum / static_cast<double>(samples.size());
    // Rising crossings of the middle with a hysteresis against the noise.
    const double middle = (*hi + *lo) / 2.0;
    const double band = shape.amplitude / 3.0;
    int crossings = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    bool below = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] < middle - band) {
            below = true;
        } else if (below && samples[i] > middle + band) {
            below = false;
            if (crossings++ == 0)
                first = i;
            last = i;
        }
    }
    if (crossings > 1)
        shape.frequency = (crossings - 1) * RATE / static_cast<double>(last - first);
    return shape;
}

// Counts an oscilloscope's events; on removal it closes the handle, as a host should.
struct ScopeWatch {
    std::atomic<uint32_t> handle {0};
    std::atomic<int> removed {0};
    std::atomic<int> dataReady {0};
    Notices* notices = nullptr;

    static void callback(void* data, uint32_t event, uint32_t)
    {
        auto* self = static_cast<ScopeWatch*>(data);
        if (event == MORVAK_HW_EVENT_DATA_READY)
            ++self->dataReady;
        if (event == MORVAK_HW_EVENT_OBJECT_REMOVED) {
            ++self->removed;
            morvak_hw_object_close(self->handle.exchange(0));
        }
        self->notices->bump();
    }
};

class RemoteScopeTest : public PeerTest {
protected:
    // The entry of the demo served at url ("" for a local one), opened as an oscilloscope.
    uint32_t openEntry(const std::string& url)
    {
        const auto entries = entriesByServer();
        uint32_t scope = 0;
        for (const auto& [entryUrl, item] : entries)
            if (entryUrl == url && morvak_hw_devicelistitem_get_product_id(item) == DEMO)
                scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        closeAll(entries);
        if (scope)
            handles.push_back(scope);
        return scope;
    }

    // The same model made here; its serial number is the served one's.
    uint32_t openLocal()
    {
        if (morvak_hw_devicelist_create_demo_device(DEMO) == 0)
            return 0;
        return openEntry("");
    }

    bool measure(uint32_t scope)
    {
        if (!morvak_hw_oscilloscope_start(scope))
            return false;
        return notices.waitFor([&] { return morvak_hw_oscilloscope_is_data_ready(scope); });
    }

    std::vector<float> readChannel(uint32_t scope, uint64_t length, uint16_t channel)
    {
        std::vector<float> a(length);
        std::vector<float> b(length);
        const uint64_t read = morvak_hw_oscilloscope_get_data_2ch(scope, a.data(), b.data(), 0, length);
        EXPECT_EQ(read, length);
        return channel == 0 ? a : b;
    }
};

TEST_F(RemoteScopeTest, TheServedOscilloscopeDescribesAndMeasuresAsTheLocalOne)
{
    ServingPeer peer(std::to_string(DEMO));
    connect(peer);
    const uint32_t remote = openEntry(peer.url());
    ASSERT_NE(remote, 0u) << morvak_hw_get_last_status_str();
    const uint32_t local = openLocal();
    ASSERT_NE(local, 0u);

    // What the client rebuilt from the description equals the instrument's own.
    EXPECT_EQ(morvak_hw_device_get_serial_number(remote), morvak_hw_device_get_serial_number(local));
    EXPECT_EQ(morvak_hw_device_get_calibration_date(remote), morvak_hw_device_get_calibration_date(local));
    EXPECT_EQ(text([&](char* b, uint32_t n) { return morvak_hw_device_get_name(remote, b, n); }),
              text([&](char* b, uint32_t n) { return morvak_hw_device_get_name(local, b, n); }));
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(local);
    ASSERT_EQ(morvak_hw_oscilloscope_get_channel_count(remote), channels);
    EXPECT_EQ(morvak_hw_oscilloscope_get_measure_modes(remote),
              morvak_hw_oscilloscope_get_measure_modes(local));
    std::vector<uint8_t> resolutions(16);
    std::vector<uint8_t> ownResolutions(16);
    EXPECT_EQ(morvak_hw_oscilloscope_get_resolutions(remote, resolutions.data(), 16),
              morvak_hw_oscilloscope_get_resolutions(local, ownResolutions.data(), 16));
    EXPECT_EQ(resolutions, ownResolutions);
    for (uint32_t mode : {1u, 2u}) {
        EXPECT_EQ(morvak_hw_oscilloscope_get_record_length_max_ex(remote, mode, ownResolutions[0]),
                  morvak_hw_oscilloscope_get_record_length_max_ex(local, mode, ownResolutions[0]));
        morvak_hw_oscilloscope_set_measure_mode(remote, mode);
        morvak_hw_oscilloscope_set_measure_mode(local, mode);
        EXPECT_EQ(morvak_hw_oscilloscope_get_sample_rate_max(remote),
                  morvak_hw_oscilloscope_get_sample_rate_max(local));
    }
    for (uint16_t ch = 0; ch < channels; ++ch) {
        std::vector<double> ranges(64);
        std::vector<double> ownRanges(64);
        EXPECT_EQ(morvak_hw_oscilloscope_channel_get_ranges(remote, ch, ranges.data(), 64),
                  morvak_hw_oscilloscope_channel_get_ranges(local, ch, ownRanges.data(), 64));
        EXPECT_EQ(ranges, ownRanges);
        EXPECT_EQ(morvak_hw_oscilloscope_channel_get_couplings(remote, ch),
                  morvak_hw_oscilloscope_channel_get_couplings(local, ch));
        EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_kinds(remote, ch),
                  morvak_hw_oscilloscope_channel_trigger_get_kinds(local, ch));
    }
    // The client has rebuilt the instrument's own verify twin: the kind of its twin is the
    // network twin's, whose local twin answers the verify questions without a request.
    uint32_t kind = 0;
    uint32_t length = sizeof kind;
    ASSERT_TRUE(morvak_hw_object_io(remote, 79, nullptr, 0, &kind, &length));
    EXPECT_EQ(kind, 4106u);
    for (double hz : {1.0, 333.3e3, 1e15})
        EXPECT_EQ(morvak_hw_oscilloscope_verify_sample_rate(remote, hz),
                  morvak_hw_oscilloscope_verify_sample_rate(local, hz));

    // The same measurement on both.
    constexpr uint64_t LENGTH = 2000;
    configure(remote, LENGTH);
    configure(local, LENGTH);
    ASSERT_TRUE(measure(remote));
    ASSERT_TRUE(measure(local));
    EXPECT_TRUE(morvak_hw_oscilloscope_is_triggered(remote));
    const Shape served = shapeOf(readChannel(remote, LENGTH, 0));
    const Shape own = shapeOf(readChannel(local, LENGTH, 0));
    ASSERT_GT(own.amplitude, 0.1) << "the demo's signal should show";
    EXPECT_LT(std::fabs(served.amplitude - own.amplitude), 0.15 * own.amplitude);
    EXPECT_LT(std::fabs(served.frequency - own.frequency), 0.02 * own.frequency);
    EXPECT_LT(std::fabs(served.offset - own.offset), 0.15 * own.amplitude);
    for (uint16_t ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(morvak_hw_oscilloscope_channel_get_data_raw_type(remote, ch),
                  morvak_hw_oscilloscope_channel_get_data_raw_type(local, ch));
        uint64_t limits[3] = {};
        uint64_t ownLimits[3] = {};
        morvak_hw_oscilloscope_channel_get_data_raw_value_range(remote, ch, &limits[0], &limits[1],
                                                                &limits[2]);
        morvak_hw_oscilloscope_channel_get_data_raw_value_range(local, ch, &ownLimits[0], &ownLimits[1],
                                                                &ownLimits[2]);
        EXPECT_EQ(std::vector<uint64_t>(limits, limits + 3), std::vector<uint64_t>(ownLimits, ownLimits + 3));
    }
}

} // namespace
