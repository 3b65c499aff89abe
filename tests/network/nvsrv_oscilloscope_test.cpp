// End to end: the oscilloscope of a demo instrument that morvak-nvsrv serves, opened and measured
// by this process through the library's C interface as if it were local, and compared with the
// same model made here.
#include "nvsrv_peer_fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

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

// Counts an instrument's events; on removal it closes the handle, as a host should.
// The callback runs on a library thread and may still be running when the test has seen all
// it waits for, so a watch must outlive the library's teardown (a fixture member, not a local
// of the test body): the last fini returns only once no callback runs.
struct ScopeWatch {
    std::atomic<uint32_t> handle {0};
    std::atomic<int> removed {0};
    std::atomic<int> dataReady {0};
    std::atomic<int> running {0};
    Notices* notices = nullptr;
    // How long the callback stays on after closing the handle, as a slow host would.
    std::chrono::milliseconds lingerAfterClose {0};

    static void callback(void* data, uint32_t event, uint32_t)
    {
        auto* self = static_cast<ScopeWatch*>(data);
        ++self->running;
        if (event == MORVAK_HW_EVENT_DATA_READY)
            ++self->dataReady;
        if (event == MORVAK_HW_EVENT_OBJECT_REMOVED) {
            ++self->removed;
            morvak_hw_object_close(self->handle.exchange(0));
            std::this_thread::sleep_for(self->lingerAfterClose);
        }
        self->notices->bump();
        --self->running;
    }
};

class RemoteScopeTest : public PeerTest {
protected:
    // The entry of the demo served at url ("" for a local one), opened as an oscilloscope (or
    // with the given opener).
    uint32_t openEntry(const std::string& url,
                       uint32_t (*open)(uint32_t) = morvak_hw_devicelistitem_open_oscilloscope)
    {
        const auto entries = entriesByServer();
        uint32_t opened = 0;
        for (const auto& [entryUrl, item] : entries)
            if (entryUrl == url && morvak_hw_devicelistitem_get_product_id(item) == DEMO)
                opened = open(item);
        closeAll(entries);
        if (opened)
            handles.push_back(opened);
        return opened;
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

// The server reads each block into the buffers of the block before the last: blocks of other
// lengths in a row are each read whole and show the signal, whatever the buffers held before.
TEST_F(RemoteScopeTest, BlocksOfOtherLengthsInARowAreEachReadWhole)
{
    ServingPeer peer(std::to_string(DEMO));
    connect(peer);
    const uint32_t remote = openEntry(peer.url());
    ASSERT_NE(remote, 0u) << morvak_hw_get_last_status_str();
    for (const uint64_t length : {3000u, 1000u, 3000u, 2000u, 500u, 4000u}) {
        SCOPED_TRACE(length);
        configure(remote, length);
        ASSERT_TRUE(measure(remote));
        const std::vector<float> samples = readChannel(remote, length, 0);
        EXPECT_GT(shapeOf(samples).amplitude, 0.1) << "the demo's signal should show";
        EXPECT_GT(shapeOf({samples.end() - 200, samples.end()}).amplitude, 0.1)
            << "the end of the block is not the signal";
    }
}

// Volts of raw words as the library converts them: zero at the zero code, the range at the code
// of the range's top (one past the largest code when that cannot be reached).
std::vector<float> voltsOf(uint32_t scope, uint16_t channel, const std::vector<uint16_t>& raw)
{
    uint64_t minimum = 0;
    uint64_t zero = 0;
    uint64_t maximum = 0;
    morvak_hw_oscilloscope_channel_get_data_raw_value_range(scope, channel, &minimum, &zero, &maximum);
    const double top = static_cast<double>(maximum)
        + (morvak_hw_oscilloscope_channel_is_range_max_reachable(scope, channel) ? 0.0 : 1.0);
    const double scale = morvak_hw_oscilloscope_channel_get_data_value_max(scope, channel)
        / (top - static_cast<double>(zero));
    std::vector<float> volts(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        volts[i] = static_cast<float>((static_cast<double>(raw[i]) - static_cast<double>(zero)) * scale);
    return volts;
}

TEST_F(RemoteScopeTest, AMebisampleRecordReadAsVoltsInSlicesMatchesItsRawRead)
{
    ServingPeer peer(std::to_string(DEMO));
    connect(peer);
    const uint32_t remote = openEntry(peer.url());
    ASSERT_NE(remote, 0u);
    constexpr uint64_t LENGTH = 1 << 20;
    configure(remote, LENGTH);
    ASSERT_EQ(morvak_hw_oscilloscope_channel_get_data_raw_type(remote, 0), 0u) << "no type before a start";

    // One data ready allows one read: the raw words of one record, the volts of the next, both
    // started on the same rising edge of the demo's periodic signal.
    ASSERT_TRUE(measure(remote));
    ASSERT_EQ(morvak_hw_oscilloscope_channel_get_data_raw_type(remote, 0), 1u << 5) << "16-bit words";
    std::vector<uint16_t> raw0(LENGTH);
    std::vector<uint16_t> raw1(LENGTH);
    ASSERT_EQ(morvak_hw_oscilloscope_get_data_raw_2ch(remote, raw0.data(), raw1.data(), 0, LENGTH), LENGTH);
    const std::vector<float> expected = voltsOf(remote, 0, raw0);
    ASSERT_TRUE(measure(remote));
    const std::vector<float> volts = readChannel(remote, LENGTH, 0);
    // A slice put at the wrong place would show a phase step; noise and the trigger's one-sample
    // jitter stay far below.
    double worst = 0.0;
    double sum = 0.0;
    for (uint64_t i = 0; i < LENGTH; ++i) {
        const double error = std::fabs(volts[i] - expected[i]);
        worst = std::max(worst, error);
        sum += error;
    }
    const Shape shape = shapeOf(expected);
    EXPECT_LT(sum / LENGTH, 0.05 * shape.amplitude);
    EXPECT_LT(worst, 0.3 * shape.amplitude);
    EXPECT_GT(shape.amplitude, 0.1);
}

TEST_F(RemoteScopeTest, AStreamRunDeliversChunkAfterChunk)
{
    ServingPeer peer(std::to_string(DEMO));
    connect(peer);
    const uint32_t remote = openEntry(peer.url());
    ASSERT_NE(remote, 0u);
    constexpr uint64_t CHUNK = 5000;
    configure(remote, CHUNK, 1);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(remote));
    for (int chunk = 0; chunk < 5; ++chunk) {
        SCOPED_TRACE(chunk);
        ASSERT_TRUE(notices.waitFor([&] { return morvak_hw_oscilloscope_is_data_ready(remote); }));
        const Shape shape = shapeOf(readChannel(remote, CHUNK, 0));
        EXPECT_GT(shape.amplitude, 0.1);
    }
    EXPECT_TRUE(morvak_hw_oscilloscope_is_running(remote));
    EXPECT_TRUE(morvak_hw_oscilloscope_stop(remote));
    EXPECT_FALSE(morvak_hw_oscilloscope_is_data_overflow(remote));
}

TEST_F(RemoteScopeTest, OwnOpensComeBackAsOpenedNoticesAndTheEntryOpensAgainAfterClose)
{
    ServingPeer peer(std::to_string(DEMO));
    connect(peer);
    const uint32_t item = soleEntryOf(peer);
    ASSERT_NE(item, 0u);
    const uint32_t serialNumber = morvak_hw_devicelistitem_get_serial_number(item);
    const auto canOpen
        = [&] { return morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE); };
    // A second control connection hears what every client hears.
    WireClient watcher(peer.port);
    ASSERT_EQ(watcher.request(0x101).kind, MorvakNw::FrameKind::Reply);
    const auto nextNotice = [&] {
        const auto push = watcher.nextPush();
        EXPECT_TRUE(push && push->command == 0x208);
        return push ? push->payload : Bytes {};
    };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The entry opens again once the notice of the last close has arrived here.
        uint32_t scope = 0;
        ASSERT_TRUE(notices.waitFor([&] {
            scope = canOpen() ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
            return scope != 0;
        }));
        EXPECT_FALSE(canOpen());
        // Taken, by this host's address.
        Bytes taken = le32({serialNumber, 1});
        taken.push_back(0);
        const Bytes opener = le32({9});
        taken.insert(taken.end(), opener.begin(), opener.end());
        taken.insert(taken.end(), {'1', '2', '7', '.', '0', '.', '0', '.', '1'});
        EXPECT_EQ(nextNotice(), taken);
        morvak_hw_object_close(scope);
        Bytes free = le32({serialNumber, 1});
        free.push_back(1);
        EXPECT_EQ(nextNotice(), free);
    }
    // The open counts settle at zero.
    ASSERT_TRUE(notices.waitFor(canOpen));
    EXPECT_EQ(text([&](char* b, uint32_t n) {
                  return morvak_hw_devicelistitem_opened_by(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE, b, n);
              }),
              "");
}

TEST_F(RemoteScopeTest, TheBatteryOfAServedInstrumentIsTheLocalOnes)
{
    constexpr uint32_t WITH_BATTERY = 35;
    ServingPeer peer(std::to_string(WITH_BATTERY));
    connect(peer);
    ASSERT_NE(morvak_hw_devicelist_create_demo_device(WITH_BATTERY), 0u);
    uint32_t remote = 0;
    uint32_t local = 0;
    const auto entries = entriesByServer();
    for (const auto& [url, item] : entries)
        (url.empty() ? local : remote) = morvak_hw_devicelistitem_open_oscilloscope(item);
    closeAll(entries);
    handles.push_back(remote);
    handles.push_back(local);
    ASSERT_NE(remote, 0u);
    ASSERT_NE(local, 0u);
    ASSERT_TRUE(morvak_hw_device_has_battery(local));
    // The state follows the description: wait for it.
    ASSERT_TRUE(notices.waitFor([&] { return morvak_hw_device_has_battery(remote); }));
    EXPECT_EQ(morvak_hw_device_get_battery_charge(remote), morvak_hw_device_get_battery_charge(local));
    EXPECT_EQ(morvak_hw_device_get_battery_time_to_full(remote),
              morvak_hw_device_get_battery_time_to_full(local));
    EXPECT_EQ(morvak_hw_device_is_battery_charging(remote), morvak_hw_device_is_battery_charging(local));
    EXPECT_EQ(morvak_hw_device_is_battery_charger_connected(remote),
              morvak_hw_device_is_battery_charger_connected(local));
    EXPECT_EQ(morvak_hw_device_is_battery_broken(remote), morvak_hw_device_is_battery_broken(local));
}

class RemovalTest : public RemoteScopeTest, public ::testing::WithParamInterface<int> {
protected:
    void TearDown() override
    {
        RemoteScopeTest::TearDown();
        // The callbacks had closed their objects' last handles, and lingered: the last fini
        // still waited for them.
        EXPECT_EQ(watch.running.load(), 0);
        EXPECT_EQ(generatorWatch.running.load(), 0);
    }

    // Members, so that they outlive TearDown's morvak_hw_fini, which waits for the callbacks.
    ScopeWatch watch;
    ScopeWatch generatorWatch;
};

TEST_P(RemovalTest, APeerEndedMidMeasurementRemovesTheOscilloscopeTheGeneratorAndTheirEntries)
{
    const int signal = GetParam();
    ServingPeer peer(std::to_string(DEMO));
    const uint32_t server = connect(peer);
    const uint32_t remote = openEntry(peer.url());
    ASSERT_NE(remote, 0u);
    const uint32_t generator = openEntry(peer.url(), morvak_hw_devicelistitem_open_generator);
    ASSERT_NE(generator, 0u);
    // The callbacks close them.
    handles.erase(std::find(handles.begin(), handles.end(), remote));
    handles.erase(std::find(handles.begin(), handles.end(), generator));
    // The callbacks stay on after closing, so the test ends and the library is torn down while
    // they still run: the teardown has to wait for them.
    watch.lingerAfterClose = generatorWatch.lingerAfterClose = 200ms;
    watch.handle = remote;
    watch.notices = &notices;
    morvak_hw_object_set_event_callback(remote, &ScopeWatch::callback, &watch);
    generatorWatch.handle = generator;
    generatorWatch.notices = &notices;
    morvak_hw_object_set_event_callback(generator, &ScopeWatch::callback, &generatorWatch);
    // A record that takes longer to fill than the wait for the peer's end may last: a peer whose
    // end waited for the running block would hang until the guard.
    configure(remote, 1 << 20);
    ASSERT_EQ(morvak_hw_oscilloscope_set_sample_rate(remote, 1e3), 1e3);
    ASSERT_GT(std::chrono::duration<double>((1 << 20) / 1e3), HANG_GUARD);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(remote));

    peer.process.signal(signal);
    const auto status = peer.process.waitExit();
    ASSERT_TRUE(status.has_value());
    if (signal == SIGTERM) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    EXPECT_TRUE(notices.waitFor([&] { return watch.removed.load() == 1 && watch.handle.load() == 0; }));
    EXPECT_TRUE(notices.waitFor(
        [&] { return generatorWatch.removed.load() == 1 && generatorWatch.handle.load() == 0; }));
    EXPECT_TRUE(waitGone(server));
    EXPECT_EQ(watch.dataReady.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RemovalTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGKILL ? std::string("Killed") : std::string("Terminated");
                         });

// ---- the device connection at the wire level ----

struct Payload {
    Bytes bytes;
    Payload& u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Payload& u16(uint16_t v) { return put(v, 2); }
    Payload& u32(uint32_t v) { return put(v, 4); }
    Payload& u64(uint64_t v) { return put(v, 8); }
    Payload& f64(double v)
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return put(bits, 8);
    }
    Payload& block(const Payload& nested)
    {
        u32(static_cast<uint32_t>(nested.bytes.size()));
        bytes.insert(bytes.end(), nested.bytes.begin(), nested.bytes.end());
        return *this;
    }
    Payload& put(uint64_t v, int size)
    {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// A block measurement of `length` samples on both channels that ends at once (time-out 0),
// followed by more "none" trigger elements than the instrument has (the rest is not read).
Bytes blockStart(uint64_t length)
{
    Payload settings;
    settings.u8(1).u8(255).u8(255).u8(0).f64(RATE).u64(length).u32(1).f64(0.0).u64(0);
    settings.f64(0.0).f64(0.0).f64(0.0).f64(0.0).u8(0);
    Payload message;
    message.block(settings);
    for (int ch = 0; ch < 2; ++ch) {
        Payload channel;
        channel.u8(1).u8(255).f64(0.0).u8(0).u8(255).f64(0.5).f64(0.5).f64(0.1).f64(0.1).u8(255);
        channel.f64(0.0).f64(0.0).f64(0.0);
        message.block(channel);
    }
    for (int i = 0; i < 32; ++i)
        message.u32(2).u8(0).u8(255);
    return message.bytes;
}

uint32_t le32At(const Bytes& bytes, std::size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16
        | uint32_t(bytes[at + 3]) << 24;
}

TEST(PeerOscilloscopeWire, NoPushLeavesBeforeTheDescriptionAndBlockDataKeepsToWhatWasAskedFor)
{
    ServingPeer peer(std::to_string(DEMO));
    WireClient scope(peer.port);
    ASSERT_EQ(scope.request(0x102, openRequest(1)).kind, MorvakNw::FrameKind::Reply);

    // A measurement before the description (without a trigger, it ends at once; a force
    // trigger is refused once it has): no push comes of it.
    ASSERT_EQ(scope.request(0x40A, blockStart(1000)).kind, MorvakNw::FrameKind::Reply);
    const auto deadline = Clock::now() + HANG_GUARD;
    while (scope.request(0x40C).kind == MorvakNw::FrameKind::Reply)
        ASSERT_LT(Clock::now(), deadline) << "never ended";
    EXPECT_FALSE(scope.nextPush(300ms)) << "a push before the description";
    const auto described = scope.request(0x400);
    ASSERT_EQ(described.kind, MorvakNw::FrameKind::Reply);
    EXPECT_TRUE(scope.pushes.empty());

    // After it the measurement's data description follows.
    ASSERT_EQ(scope.request(0x40A, blockStart(1000)).kind, MorvakNw::FrameKind::Reply);
    const auto pushed = scope.nextPush();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->command, 0x40E);

    // Slices of the record: no more samples than asked and than the record holds, no channel
    // beyond those named, a blob only for a channel with a buffer.
    struct Case {
        const char* what;
        uint32_t start;
        uint32_t count;
        uint16_t buffers;
        uint8_t bits;
        uint32_t samples;
        std::vector<uint32_t> blobs;
    };
    const std::vector<Case> cases {
        {"whole", 0, 1000, 2, 0xC0, 1000, {2000, 2000}},
        {"past the end", 900, 500, 2, 0xC0, 100, {200, 200}},
        {"beyond the record", 1000, 10, 2, 0xC0, 0, {0, 0}},
        {"second channel only", 10, 20, 2, 0x40, 20, {0, 40}},
        {"one buffer", 0, 5, 1, 0x80, 5, {10}},
        {"more buffers than channels", 0, 5, 8, 0xFF, 5, {10, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Payload request;
        request.u32(c.start).u32(c.count).u16(c.buffers).u32(c.buffers).u8(c.bits);
        const auto reply = scope.request(0x40D, request.bytes);
        ASSERT_EQ(reply.kind, MorvakNw::FrameKind::Reply);
        ASSERT_GE(reply.payload.size(), 8u);
        EXPECT_EQ(le32At(reply.payload, 0), c.samples);
        ASSERT_EQ(reply.payload[4] | reply.payload[5] << 8, static_cast<int>(c.blobs.size()));
        std::size_t at = 8;
        for (uint32_t blob : c.blobs) {
            ASSERT_LE(at + 8, reply.payload.size());
            EXPECT_EQ(le32At(reply.payload, at + 4), blob);
            at += 8 + le32At(reply.payload, at + 4);
        }
        EXPECT_EQ(at, reply.payload.size());
    }
    EXPECT_TRUE(isErrorWith(scope.request(0x40D, Payload().u32(0).u32(10).bytes), 7));
}

TEST_F(RemoteScopeTest, TheVerifyQuestionsAreAnsweredAsTheLocalInstrumentAnswersThem)
{
    ServingPeer peer(std::to_string(DEMO));
    WireClient wire(peer.port);
    ASSERT_EQ(wire.request(0x102, openRequest(1)).kind, MorvakNw::FrameKind::Reply);
    ASSERT_EQ(wire.request(0x400).kind, MorvakNw::FrameKind::Reply);
    const uint32_t local = openLocal();
    ASSERT_NE(local, 0u);
    uint8_t resolution = 0;
    ASSERT_GE(morvak_hw_oscilloscope_get_resolutions(local, &resolution, 1), 1u);
    const uint8_t both[2] = {1, 1};
    const uint8_t first[2] = {1, 0};
    // Bit sets of two channels: both on, the first only.
    const auto bits = [](Payload& p, uint8_t set) { p.u32(2).u8(set); };

    struct Case {
        const char* what;
        uint16_t command;
        Payload request;
        Bytes expected;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* what, uint16_t command, Payload request, Payload expected) {
        cases.push_back({what, command, std::move(request), std::move(expected.bytes)});
    };
    {
        Payload q;
        q.u64(123457).u8(1).u8(resolution);
        bits(q, 0xC0);
        add("record length", 0x402, q,
            Payload().u64(
                morvak_hw_oscilloscope_verify_record_length_ex(local, 123457, 2, resolution, both, 2)));
    }
    for (uint8_t mode : {0, 1}) {
        Payload q;
        q.f64(333.3e3).u8(mode).u8(resolution);
        bits(q, 0x80);
        add("sample rate", 0x403, q,
            Payload().f64(morvak_hw_oscilloscope_verify_sample_rate_ex(local, 333.3e3, 1u << mode, resolution,
                                                                       first, 2)));
    }
    {
        double rates[3] = {1.0, 777.7e3, 1e15};
        Payload q;
        q.u32(3).f64(rates[0]).f64(rates[1]).f64(rates[2]).u8(1).u8(0).u8(resolution);
        bits(q, 0xC0);
        morvak_hw_oscilloscope_verify_sample_rates_ex(local, rates, 3, 2, 1, resolution, both, 2);
        add("sample rates", 0x410, q, Payload().u32(3).f64(rates[0]).f64(rates[1]).f64(rates[2]));
    }
    {
        Payload q;
        q.u32(3).u64(1000);
        bits(q, 0xC0);
        q.u8(1);
        add("segment count", 0x404, q,
            Payload().u32(morvak_hw_oscilloscope_verify_segment_count_ex(local, 3, 2, 1000, both, 2)));
    }
    add("trigger delay", 0x405, Payload().f64(0.25).u8(1).f64(RATE),
        Payload().f64(morvak_hw_oscilloscope_trigger_verify_delay_ex(local, 0.25, 2, RATE)));
    add("trigger time-out", 0x406, Payload().f64(0.123456).u8(1).f64(RATE),
        Payload().f64(morvak_hw_oscilloscope_trigger_verify_timeout_ex(local, 0.123456, 2, RATE)));
    {
        Payload q;
        q.u16(1).u8(1).f64(RATE).u8(resolution);
        bits(q, 0x80);
        add("channel available", 0x407, q,
            Payload().u8(
                morvak_hw_oscilloscope_channel_is_available_ex(local, 1, 2, RATE, resolution, first, 2)));
    }
    {
        Payload q;
        q.u16(0).u8(1).f64(RATE).u8(resolution);
        bits(q, 0xC0);
        bits(q, 0x80);
        add("trigger available", 0x408, q,
            Payload().u8(morvak_hw_oscilloscope_channel_trigger_is_available_ex(local, 0, 2, RATE, resolution,
                                                                                both, first, 2)));
    }
    add("trigger time", 0x409, Payload().u16(0).u32(0).f64(1.234e-5).u8(1).f64(RATE).u8(0).u8(0),
        Payload().f64(
            morvak_hw_oscilloscope_channel_trigger_verify_time_ex(local, 0, 0, 1.234e-5, 2, RATE, 1, 1)));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = wire.request(c.command, c.request.bytes);
        ASSERT_EQ(reply.kind, MorvakNw::FrameKind::Reply);
        EXPECT_EQ(reply.payload, c.expected);
    }
    // A question cut short is refused.
    EXPECT_TRUE(isErrorWith(wire.request(0x410, Payload().u32(1000).f64(1.0).bytes), 7));
}

// A verify question carrying a real number that is not finite (NaN, an infinity) in any of its
// real fields is refused as the library's C boundary refuses it: an error reply "invalid value",
// never an answer.
TEST_F(RemoteScopeTest, VerifyQuestionsCarryingANumberThatIsNotFiniteAreRefused)
{
    ServingPeer peer(std::to_string(DEMO));
    WireClient wire(peer.port);
    ASSERT_EQ(wire.request(0x102, openRequest(1)).kind, MorvakNw::FrameKind::Reply);
    ASSERT_EQ(wire.request(0x400).kind, MorvakNw::FrameKind::Reply);
    struct Question {
        const char* what;
        uint16_t command;
        Bytes payload;
        std::vector<std::size_t> reals; // the offsets of its real fields
    };
    const std::vector<Question> questions {
        {"sample rate", 0x403, Payload().f64(333.3e3).u8(1).u8(8).u32(2).u8(0x80).bytes, {0}},
        {"sample rates",
         0x410,
         Payload().u32(2).f64(1e6).f64(2e6).u8(1).u8(0).u8(8).u32(2).u8(0x80).bytes,
         {4, 12}},
        {"trigger delay", 0x405, Payload().f64(0.25).u8(1).f64(RATE).bytes, {0, 9}},
        {"trigger time-out", 0x406, Payload().f64(0.125).u8(1).f64(RATE).bytes, {0, 9}},
        {"channel available", 0x407, Payload().u16(1).u8(1).f64(RATE).u8(8).u32(2).u8(0x80).bytes, {3}},
        {"trigger available",
         0x408,
         Payload().u16(0).u8(1).f64(RATE).u8(8).u32(2).u8(0xC0).u32(2).u8(0x80).bytes,
         {3}},
        {"trigger time",
         0x409,
         Payload().u16(0).u32(0).f64(1.234e-5).u8(1).f64(RATE).u8(0).u8(0).bytes,
         {6, 15}},
    };
    for (const Question& q : questions) {
        EXPECT_EQ(wire.request(q.command, q.payload).kind, MorvakNw::FrameKind::Reply) << q.what;
        for (std::size_t at : q.reals)
            for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
                Bytes payload = q.payload;
                const Bytes value = Payload().f64(bad).bytes;
                std::copy(value.begin(), value.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
                EXPECT_TRUE(isErrorWith(wire.request(q.command, payload), 7))
                    << q.what << " at " << at << ": " << bad;
            }
    }
}

} // namespace
