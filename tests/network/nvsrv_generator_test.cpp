// End to end: the generator of a demo instrument served by morvak-nvsrv, opened through the C
// interface like a local one, compared with the generator of the same demo model made here.
#include "nvsrv_peer_fixture.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

namespace {

using namespace NvsrvPeerTest;

// The same model as the text "22" given to the peer below. Change both together, or openBoth finds
// no served entry with this product id.
constexpr uint32_t QJ6 = 22;
constexpr uint32_t SIGNAL_TYPES[]
    = {MORVAK_HW_ST_SINE,  MORVAK_HW_ST_TRIANGLE,  MORVAK_HW_ST_SQUARE, MORVAK_HW_ST_DC,
       MORVAK_HW_ST_NOISE, MORVAK_HW_ST_ARBITRARY, MORVAK_HW_ST_PULSE};

// The peer is a member, so it is destroyed only after TearDown and the server outlives every
// handle a test uses. A test calls openBoth first; until then both handles are 0.
class GeneratorPeerTest : public PeerTest {
protected:
    // The generators of the served and of a local demo QJ6, both open.
    void openBoth()
    {
        ASSERT_NE(peer.port, 0);
        connect(peer);
        // Made before the entries are listed, so that one listing holds the served and the local
        // instrument.
        ASSERT_NE(morvak_hw_devicelist_create_demo_device(QJ6), 0u);
        const auto entries = entriesByServer();
        // Product id and url together pick the entries: the peer's url marks the served one, an
        // empty url the local one. Anything else in the list is passed over.
        for (const auto& [url, item] : entries) {
            if (morvak_hw_devicelistitem_get_product_id(item) != QJ6)
                continue;
            if (url == peer.url())
                remote = morvak_hw_devicelistitem_open_generator(item);
            else if (url.empty())
                local = morvak_hw_devicelistitem_open_generator(item);
        }
        // Closed before the assertions, because a failing ASSERT_NE returns from here and would
        // skip it.
        closeAll(entries);
        ASSERT_NE(remote, 0u) << morvak_hw_get_last_status();
        ASSERT_NE(local, 0u);
        handles.push_back(remote);
        handles.push_back(local);
    }

    ServingPeer peer {"22"};
    // 0 stands for not opened, which is what openBoth checks after its loop.
    uint32_t remote = 0;
    uint32_t local = 0;
};

// What a host reads of a generator, as one comparable list of numbers and texts.
struct Reading {
    std::vector<double> numbers;
    std::vector<std::string> texts;
    bool operator==(const Reading&) const = default;
};

// Values are appended in one fixed order, so an index means the same question in both readings.
// The fixed head takes indexes 0 (serial number) to 12 (highest output value), and the amplitude
// ranges start at 13. A value added in the middle moves all later indexes.
Reading readGenerator(uint32_t g)
{
    Reading r;
    // Everything is kept as double, which holds whole numbers exactly up to 2^53.
    auto number = [&](double value) { r.numbers.push_back(value); };
    using NameGetter = uint32_t (*)(uint32_t, char*, uint32_t);
    for (NameGetter getter :
         {morvak_hw_device_get_name, morvak_hw_device_get_name_short, morvak_hw_device_get_name_shortest})
        r.texts.push_back(text([&](char* b, uint32_t n) { return getter(g, b, n); }));
    number(morvak_hw_device_get_serial_number(g));
    number(morvak_hw_device_get_product_id(g));
    number(morvak_hw_device_get_calibration_date(g));
    number(morvak_hw_generator_get_connector_type(g));
    number(morvak_hw_generator_get_data_raw_type(g));
    number(morvak_hw_generator_is_differential(g));
    number(morvak_hw_generator_get_impedance(g));
    number(morvak_hw_generator_get_resolution(g));
    number(double(morvak_hw_generator_get_modes_native(g)));
    number(morvak_hw_generator_get_signal_types(g));
    number(morvak_hw_generator_has_output_invert(g));
    double low = 0, high = 0;
    morvak_hw_generator_get_output_value_min_max(g, &low, &high);
    number(low), number(high);
    // The first call, without a buffer, gives only the count that sizes the vector; the second
    // fills it. With no ranges nothing is inserted.
    std::vector<double> ranges(morvak_hw_generator_get_amplitude_ranges(g, nullptr, 0));
    morvak_hw_generator_get_amplitude_ranges(g, ranges.data(), uint32_t(ranges.size()));
    r.numbers.insert(r.numbers.end(), ranges.begin(), ranges.end());
    uint64_t least = 0, most = 0;
    morvak_hw_generator_get_burst_count_min_max_ex(g, MORVAK_HW_GM_BURST_COUNT, &least, &most);
    number(double(least)), number(double(most));
    morvak_hw_generator_get_burst_sample_count_min_max_ex(g, 0x100, &least, &most);
    number(double(least)), number(double(most));
    // Each signal type adds exactly 19 numbers, supported or not, so a failing index can be traced
    // back. With n amplitude ranges, type k starts at 17 + n + 19k. With three ranges, number 62
    // is 42 past the start at 20, that is 2 * 19 + 4: the third type, square, and its fifth
    // number, the frequency modes.
    for (uint32_t type : SIGNAL_TYPES) {
        number(morvak_hw_generator_has_amplitude_ex(g, type));
        number(morvak_hw_generator_has_phase_ex(g, type));
        number(morvak_hw_generator_has_edge_time_ex(g, type));
        number(morvak_hw_generator_has_data_ex(g, type));
        const uint32_t modes = morvak_hw_generator_get_frequency_modes_ex(g, type);
        number(modes);
        for (uint32_t mode : {1u, 2u}) {
            // A mode the type lacks is recorded as -1, -1 instead of being left out, which keeps
            // the count per type fixed. If modes is 1, the four numbers are the two limits
            // followed by -1, -1.
            low = high = -1;
            if (modes & mode)
                morvak_hw_generator_get_frequency_min_max_ex(g, mode, type, &low, &high);
            number(low), number(high);
        }
        using MinMax = void (*)(uint32_t, uint32_t, double*, double*);
        for (MinMax minMax :
             {morvak_hw_generator_get_amplitude_min_max_ex, morvak_hw_generator_get_offset_min_max_ex,
              morvak_hw_generator_get_phase_min_max_ex, morvak_hw_generator_get_symmetry_min_max_ex}) {
            // Reset for each getter, so that limits it leaves unwritten show as -1 and not as
            // those of the getter before.
            low = high = -1;
            minMax(g, type, &low, &high);
            number(low), number(high);
        }
        // Reset for each type, or a type without a data length could repeat the lengths of the
        // previous one.
        least = most = 0;
        morvak_hw_generator_get_data_length_min_max_ex(g, type, &least, &most);
        number(double(least)), number(double(most));
    }
    // The generator's own io: output limits, least width and edge time, the Verify twin's kind.
    for (uint32_t id : {73u, 74u, 75u, 76u, 79u}) {
        uint8_t value[8] = {};
        // Goes in as the size of the buffer and comes back as the length of the answer, so it has
        // to be set anew for each id.
        uint32_t length = sizeof value;
        number(morvak_hw_object_io(g, id, nullptr, 0, value, &length));
        // Built with an explicit length because the answer is raw bytes that may contain zeros. A
        // double of 1.0 starts with six zero bytes on a little-endian host, and a string built
        // from the pointer alone would be empty.
        r.texts.emplace_back(reinterpret_cast<const char*>(value), length);
    }
    // Trigger inputs (kinds) and outputs (events).
    const auto triggers
        = [&](uint16_t count, uint32_t (*id)(uint32_t, uint16_t),
              uint32_t (*name)(uint32_t, uint16_t, char*, uint32_t), uint64_t (*mask)(uint32_t, uint16_t)) {
              // A list adds 1 + 2 * count numbers, the count and then id and mask of each entry,
              // and one text per entry.
              number(count);
              for (uint16_t i = 0; i < count; ++i) {
                  number(id(g, i));
                  number(double(mask(g, i)));
                  r.texts.push_back(text([&](char* b, uint32_t n) { return name(g, i, b, n); }));
              }
          };
    triggers(morvak_hw_device_trigger_get_input_count(g), morvak_hw_device_trigger_input_get_id,
             morvak_hw_device_trigger_input_get_name, morvak_hw_device_trigger_input_get_kinds);
    triggers(morvak_hw_device_trigger_get_output_count(g), morvak_hw_device_trigger_output_get_id,
             morvak_hw_device_trigger_output_get_name, morvak_hw_device_trigger_output_get_events);
    return r;
}

TEST_F(GeneratorPeerTest, TheServedGeneratorDescribesItselfAsTheLocalOne)
{
    openBoth();
    const Reading own = readGenerator(local);
    const Reading served = readGenerator(remote);
    // Fatal, because the loop below indexes the served numbers by the local size and would run
    // past the end of a shorter list.
    ASSERT_EQ(served.numbers.size(), own.numbers.size());
    for (std::size_t i = 0; i < own.numbers.size(); ++i)
        EXPECT_EQ(served.numbers[i], own.numbers[i]) << "number " << i;
    EXPECT_EQ(served.texts, own.texts);
    // Kept out of the Reading, as this is expected of the served generator alone.
    EXPECT_EQ(morvak_hw_device_get_ip_port(remote), peer.port);
}

// Each step on both generators, with what the host then reads.
TEST_F(GeneratorPeerTest, SetUpStartStopAndStatusGoAsOnTheLocalOne)
{
    openBoth();
    struct Step {
        const char* what;
        // Returns double so that setters, flags and status words all fit one signature; a bool
        // becomes 0 or 1.
        std::function<double(uint32_t)> act;
        // The value reaches the host in a push of the server's that follows the reply to the
        // setter, so the served value may lag the local one for a moment.
        bool pushed = false;
    };
    // The order matters: each step works on the state the earlier ones left, and the later reads
    // show what the changes made while running came to. No expected values are written down, so a
    // setter that adjusts its value passes as long as both generators adjust it alike.
    const std::vector<Step> steps {
        {"signal type", [](uint32_t g) { return morvak_hw_generator_set_signal_type(g, MORVAK_HW_ST_SINE); }},
        {"frequency", [](uint32_t g) { return morvak_hw_generator_set_frequency(g, 12'345.6); }},
        {"amplitude", [](uint32_t g) { return morvak_hw_generator_set_amplitude(g, 1.7); }},
        {"offset", [](uint32_t g) { return morvak_hw_generator_set_offset(g, 0.25); }},
        {"output on", [](uint32_t g) { return morvak_hw_generator_set_output_enable(g, 1); }},
        {"start", [](uint32_t g) { return morvak_hw_generator_start(g); }},
        {"running", [](uint32_t g) { return morvak_hw_generator_is_running(g); }},
        {"status while running", [](uint32_t g) { return morvak_hw_generator_get_status(g); }},
        {"frequency while running", [](uint32_t g) { return morvak_hw_generator_set_frequency(g, 2'000.0); }},
        {"amplitude while running", [](uint32_t g) { return morvak_hw_generator_set_amplitude(g, 0.05); }},
        {"square while running",
         [](uint32_t g) { return morvak_hw_generator_set_signal_type(g, MORVAK_HW_ST_SQUARE); }},
        {"symmetry while running", [](uint32_t g) { return morvak_hw_generator_set_symmetry(g, 0.3); }},
        {"stop", [](uint32_t g) { return morvak_hw_generator_stop(g); }},
        {"status when stopped", [](uint32_t g) { return morvak_hw_generator_get_status(g); }},
        {"frequency read", [](uint32_t g) { return morvak_hw_generator_get_frequency(g); }},
        {"amplitude read", [](uint32_t g) { return morvak_hw_generator_get_amplitude(g); }},
        {"amplitude range read", [](uint32_t g) { return morvak_hw_generator_get_amplitude_range(g); }, true},
        {"restart", [](uint32_t g) { return morvak_hw_generator_start(g); }},
        {"output off", [](uint32_t g) { return morvak_hw_generator_set_output_enable(g, 0); }},
        {"stop again", [](uint32_t g) { return morvak_hw_generator_stop(g); }},
    };
    for (const Step& step : steps) {
        const double own = step.act(local);
        // Read before anything is called on the served generator, since the next library call may
        // replace it.
        const int32_t ownStatus = morvak_hw_get_last_status();
        // The wait repeats the step until the values agree, so only a plain read may be marked as
        // pushed. Its result is not checked here, as the comparison below reports a value that
        // never arrived.
        if (step.pushed)
            notices.waitFor([&] { return step.act(remote) == own; });
        // Done once more after the wait, so that value and last status both come from this one
        // call.
        const double served = step.act(remote);
        EXPECT_EQ(served, own) << step.what;
        EXPECT_EQ(morvak_hw_get_last_status(), ownStatus) << step.what;
    }
}

// The burst-completed events a generator raised, beside the fixture's notices that wake the test.
struct BurstNotices {
    // Not owned. It must be set before the callback is registered, because every event is passed
    // on through it.
    Notices* notices = nullptr;
    // Atomic because the callback counts on a library thread while the test reads.
    std::atomic<int> completed {0};
};

void onBurstEvent(void* data, uint32_t event, uint32_t value)
{
    auto* burst = static_cast<BurstNotices*>(data);
    // Counted before onEvent wakes the test, so that a waiter woken by this event already finds
    // the count raised.
    if (event == MORVAK_HW_EVENT_GENERATOR_BURST_COMPLETED)
        ++burst->completed;
    onEvent(burst->notices, event, value);
}

TEST_F(GeneratorPeerTest, ABurstOfFivePeriodsCompletesAndTheHostHearsIt)
{
    openBoth();
    BurstNotices heard[2];
    const uint32_t generators[2] = {local, remote};
    // The callbacks point into this frame: taken off again however the test leaves it.
    const std::unique_ptr<void, std::function<void(void*)>> unhook(&heard, [&](void*) {
        // Runs when the scope ends, also after a failed ASSERT. A unique_ptr calls its deleter
        // only for a pointer that is not null, which is all &heard is needed for. Being declared
        // after heard and generators, it is destroyed before them.
        for (uint32_t g : generators)
            morvak_hw_object_set_event_callback(g, nullptr, nullptr);
    });
    for (int i = 0; i < 2; ++i) {
        const uint32_t g = generators[i];
        SCOPED_TRACE(g == local ? "local" : "served");
        heard[i].notices = &notices;
        morvak_hw_object_set_event_callback(g, onBurstEvent, &heard[i]);
        ASSERT_EQ(morvak_hw_generator_set_signal_type(g, MORVAK_HW_ST_SINE), uint32_t(MORVAK_HW_ST_SINE));
        EXPECT_EQ(morvak_hw_generator_set_frequency(g, 10'000.0), 10'000.0);
        ASSERT_EQ(morvak_hw_generator_set_mode(g, MORVAK_HW_GM_BURST_COUNT),
                  uint64_t(MORVAK_HW_GM_BURST_COUNT));
        // Five periods at 10 kHz last 0.5 ms, so the burst may be over before the first look at
        // it. That is why the test waits for the end and never expects to see the generator
        // running.
        ASSERT_EQ(morvak_hw_generator_set_burst_count(g, 5), 5u);
        ASSERT_TRUE(morvak_hw_generator_set_output_enable(g, 1));
        ASSERT_TRUE(morvak_hw_generator_start(g)) << morvak_hw_get_last_status();
        EXPECT_TRUE(notices.waitFor([&] { return !morvak_hw_generator_is_running(g); }, HANG_GUARD));
        // Waited for separately, so the test does not depend on whether the stopped state or the
        // event arrives first.
        EXPECT_TRUE(notices.waitFor([&] { return heard[i].completed.load() > 0; }, HANG_GUARD));
    }
}

TEST_F(GeneratorPeerTest, AnArbitraryWaveformReachesTheServedGenerator)
{
    openBoth();
    std::vector<float> wave(4096);
    // Exactly one period: sample 1024 is the positive peak and sample 3072 the negative one. The
    // last sample lies one step before the end, so repeating the wave does not double the zero.
    for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] = float(std::sin(6.283185307179586 * double(i) / double(wave.size())));
    for (uint32_t g : {local, remote}) {
        SCOPED_TRACE(g == local ? "local" : "served");
        ASSERT_EQ(morvak_hw_generator_set_signal_type(g, MORVAK_HW_ST_ARBITRARY),
                  uint32_t(MORVAK_HW_ST_ARBITRARY));
        ASSERT_TRUE(morvak_hw_generator_set_output_enable(g, 1));
        morvak_hw_generator_set_data(g, wave.data(), wave.size());
        // Judges the set_data call just above, so no library call may come between them. Zero and
        // positive statuses pass, only a negative one fails.
        EXPECT_GE(morvak_hw_get_last_status(), 0);
        // Shows that the whole record of 4096 samples was taken; the sample values themselves are
        // not read back.
        EXPECT_EQ(morvak_hw_generator_get_data_length(g), wave.size());
        EXPECT_TRUE(morvak_hw_generator_start(g));
        // No burst mode is set in this test, so the generator is expected to keep running until it
        // is stopped.
        EXPECT_TRUE(morvak_hw_generator_is_running(g));
        EXPECT_TRUE(morvak_hw_generator_stop(g));
    }
}

} // namespace
