// The oscilloscope family of the C interface over instruments on fake hardware: the frame
// (bad handles, another kind of object, no library), mask and double arguments, the status
// rules of each setting family, the data getters and the Tenaxil probe test. The main
// instrument is opened through the device list as a host would open it.
#include "api/librarycontext.h"
#include "core/runtime/exceptions.h"
#include "core/runtime/handlelist.h"
#include "devicelist/devicelist.h"
#include "fake_devicelistitem.h"
#include "oscilloscope_fixture.h"

#include "libmorvakhw.h"
#include "special_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace oscilloscope_exports_test {

using namespace Morvak;
using Fakes::FakeHardwareOscilloscope;

namespace {

// The exports take modes as one-bit masks, so the bit for index 0 is 1 and the bit for index 1 is
// 2. STREAM | BLOCK is 3, which is right as the answer of get_measure_modes but is refused as an
// argument, since it names two modes.
constexpr uint32_t STREAM = 1;
constexpr uint32_t BLOCK = 2;
// Besides the main instrument's channel count this is the size of the global buffers, of the
// pointer arrays in getData and of the DataForms buffers. The two global pointer tables list eight
// entries by hand and getData has cases up to eight, so another value needs those changed too.
constexpr uint16_t CHANNELS = 8;
using testvalues::NaN;
constexpr double INF = std::numeric_limits<double>::infinity();

// Reads the status left by the latest export call. A test has to ask for it directly after the
// call it judges, before another export such as a getter replaces it.
int32_t status()
{
    return morvak_hw_get_last_status();
}

// Trigger delays of up to 1 s in block mode, in steps of 1 ms.
class DelayVerify : public AbstractHardwareOscilloscopeVerify {
public:
    using AbstractHardwareOscilloscopeVerify::AbstractHardwareOscilloscopeVerify;
    // Backs the delay exports of the main instrument with a rule simple enough to compute by hand.
    // The sample rate argument is ignored, so the limits and steps are the same at 1 MHz as at
    // another rate.
    double verifyTriggerDelay(double delay, int32_t mode, double) const override
    {
        // The mode arrives here as an index and not as the mask the exports take: block mode is 1
        // here and BLOCK, which is 2, at the interface. Comparing with BLOCK would give a delay of
        // 0 for block mode.
        if (mode != 1)
            return 0.0;
        // Clamping comes first, so 5 becomes 1.0, and the rounding then picks the nearest
        // millisecond: 0.0004 is 0.4 steps and gives 0, and 0.2504 is 250.4 steps and gives 0.25.
        // The multiplication may miss the decimal value by a last bit, which EXPECT_DOUBLE_EQ in
        // the setter steps tolerates.
        return std::round(std::clamp(delay, 0.0, 1.0) / 1e-3) * 1e-3;
    }
};

// An instrument whose measurement start fails the way a combined one's synchronisation does.
class SyncFailingOscilloscope : public FakeHardwareOscilloscope {
public:
    using FakeHardwareOscilloscope::FakeHardwareOscilloscope;
    // Overrides the fake's start to throw the timeout error that the start export has to turn into
    // MORVAK_HW_STATUS_SYNCHRONIZATION_FAILED.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override
    {
        // Calls that only initialise are let through to the fake. Throwing there as well could
        // make the failure show up before the measurement start that the test is about.
        if (!initOnly)
            throw ECombiSyncMeasurementFailed(ECombiSyncMeasurementFailed::TIMEOUT);
        return FakeHardwareOscilloscope::start(settings, initOnly);
    }
};

// Eight channels, stream and block mode, 8 and 12 bits (12 enhanced), two clock sources and
// outputs with frequencies, ten segments, trigger delay and the presamples-valid option, Tenaxil
// on channels 0 and 2, two trigger inputs. Stream records need two buffers of 4 MB at most.
void fillMain(FakeHardwareOscilloscope& fake)
{
    // The reference edits the fake's own capabilities. fillCapabilities has to run before the
    // assignments that follow, because these replace single values of the general set it writes.
    auto& caps = fake.capabilities();
    Testing::fillCapabilities(caps);
    // The entries run parallel to the list of resolutions: the first belongs to 8 bits and the
    // second to 12. Both lists must keep the same length and order.
    caps.enhancedResolutions = {false, true};
    caps.recordLengthMax = {10'000'000, 10'000'000};
    // With two buffers and one byte per 8-bit sample, eight enabled channels get 4,000,000 / (2 *
    // 8) = 250,000 samples and a single channel gets 2,000,000. The stream mode expectations in
    // the record length tests are worked out from this number.
    caps.streamBufferMemoryMax = 4'000'000;
    // Channels 0 and 2 are chosen with a gap, so the Tenaxil test can ask for channel 1 as well
    // and see it left out of the started settings.
    caps.channels[0].tenaxil = 1;
    caps.channels[2].tenaxil = 1;
    caps.triggerInputs = {{0x300100, "EXT 1", 0x3}, {0x200000, "Generator start", 0}};
    // The verifier is given the address of the capabilities inside the fake, the same object the
    // lines above changed, and not that of a local copy.
    fake.setVerify(std::make_shared<DelayVerify>(&caps));
}

// Gives each test a freshly initialised library with the eight-channel main instrument in `scope`
// and a live handle of the wrong kind in `generator`. Tests steer the hardware side through `fake`
// and look at the results through the C interface. Further instruments are made inside the tests
// with enter, enterPlain or openThroughList.
class OscilloscopeExports : public ::testing::Test {
protected:
    // The library is initialised before anything else, as the device list and the handle table are
    // reached through its context. The capabilities are filled in before the instrument is opened,
    // so the front object is created over the finished description.
    void SetUp() override
    {
        morvak_hw_init();
        // The serial number given to the fake must be the one passed to openThroughList below,
        // which finds the item again by that number.
        fake = FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(7001), CHANNELS);
        fillMain(*fake);
        scope = openThroughList(fake, nullptr, 7001);
        // The generator is there to be a valid handle that names no oscilloscope. EveryExport
        // passes it to each export of its table and expects it to be refused like a closed handle.
        generator = openThroughList(
            nullptr, Fakes::FakeHardwareGenerator::create(Fakes::fakeHardwareInfo(7002)), 7002);
        // A handle of 0 means the opening failed. A fatal failure in SetUp keeps the test body
        // from running, so tests need not check these handles again.
        ASSERT_NE(scope, 0u);
        ASSERT_NE(generator, 0u);
    }
    // Takes the library down again so that the next test starts from nothing.
    // OscilloscopeExportsWithoutLibrary depends on this as well, since it expects an uninitialised
    // library whichever tests ran before it.
    void TearDown() override { morvak_hw_fini(); }

    // Enters an item over the hardware into the device list and opens it as a host does.
    static uint32_t openThroughList(std::shared_ptr<AbstractHardwareOscilloscope> oscilloscope,
                                    std::shared_ptr<AbstractHardwareGenerator> gen, uint32_t serial)
    {
        // Callers pass one of the two hardware pointers and leave the other null. The same choice
        // selects the open call further down, where a non-null oscilloscope wins.
        getLibraryContext()->getDeviceList()->add(
            makeObject<Morvak::Test::FakeHardwareDeviceListItem>(oscilloscope, gen));
        // The lookup returns a handle to the list item and not to an instrument. Serial numbers in
        // this fixture must therefore differ between the items one test enters: 7001, 7002 and
        // 7010.
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        const uint32_t handle = oscilloscope ? morvak_hw_devicelistitem_open_oscilloscope(item)
                                             : morvak_hw_devicelistitem_open_generator(item);
        // The item handle is of no more use once the instrument is open. Closing it does not end
        // the instrument, whose own handle is returned and goes on working in the tests.
        morvak_hw_object_close(item);
        return handle;
    }
    // A front object entered straight into the handle table, for instruments the list would
    // wrap (stream only) or that only a test makes.
    static uint32_t enter(std::shared_ptr<AbstractHardwareOscilloscope> hardware)
    {
        // The hardware pointer is moved into the front object and the caller gets back just a
        // number. A test that wants to steer the fake afterwards has to keep its own shared
        // pointer to it.
        return getLibraryContext()->getHandleList()->add(Oscilloscope::create(std::move(hardware)));
    }
    // A two-channel instrument with only the given measure modes and one 8-bit resolution.
    static uint32_t enterPlain(uint32_t measureModes)
    {
        // The serial number is the same in each call. That is no clash, because these instruments
        // go straight into the handle table and are not looked up by serial number.
        auto hardware = FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(7003), 2);
        Testing::fillCapabilities(hardware->capabilities());
        auto& caps = hardware->capabilities();
        caps.measureModes = measureModes;
        // With a single resolution there is nothing to choose between, so the instrument offers
        // just auto resolution mode 1, and mode 2 is refused. Two tests rely on that.
        caps.resolutions = {8};
        caps.enhancedResolutions = {false};
        // The mask has bit 1 alone, which is the internal source. Asking for source 1 is then a
        // well-formed argument that this instrument does not offer.
        caps.clockSources = 2;
        // A maximum of one segment makes set_segment_count report NOT_SUPPORTED even in block
        // mode, as SegmentCountIsClippedAboveTheMaximum checks.
        caps.segmentCountMax = 1;
        return enter(hardware);
    }

    // Starts a block measurement of `length` samples per channel and makes it ready with
    // `samples` samples (the channel index plus the sample's position, as unsigned bytes).
    void measure(uint64_t length, std::size_t samples)
    {
        // The length must be accepted unchanged, since the callers compute the counts they expect
        // from it. A failed ASSERT in this helper leaves the helper alone and the calling test
        // goes on, so the first failure reported is the one to look at.
        ASSERT_EQ(morvak_hw_oscilloscope_set_record_length(scope, length), length);
        ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
        for (uint16_t ch = 0; ch < CHANNELS; ++ch) {
            // `samples` may be smaller than `length`, to play an instrument that delivers less
            // than the record, and may be 0, which hands over empty vectors and still makes the
            // measurement ready.
            std::vector<uint8_t> bytes(samples);
            for (std::size_t i = 0; i < samples; ++i)
                bytes[i] = static_cast<uint8_t>(ch * 16 + i);
            // The bytes differ between channels and positions, so a mixed-up channel shows. The
            // largest one used is channel 7 at position 39, 7 * 16 + 39 = 151, which still fits a
            // byte without wrapping.
            fake->setChannelSamples(ch, DataRawType::UINT8, bytes);
        }
        // The event is raised after the samples are in place, and the wait lets the event loop
        // handle it. Without the wait the check for ready data would race with the loop.
        fake->raiseDataReady();
        fake->waitForEventLoop();
        ASSERT_TRUE(morvak_hw_oscilloscope_is_data_ready(scope));
    }

    // Kept next to the handle so that a test can reach behind the C interface: set samples, raise
    // events, make a start fail, or read the settings that arrived at the hardware.
    std::shared_ptr<FakeHardwareOscilloscope> fake;
    uint32_t scope = 0;
    uint32_t generator = 0;
};

// ---- the frame, for every export of the family ----

uint8_t g_bytes[16];
// These buffers have static storage because the lambdas built by the call macros capture nothing
// and can name them without a capture. The 16 entries match the length passed in the table rows.
double g_doubles[16];
// Four samples for each channel, the same number the data rows of the table ask for with start 0
// and length 4.
float g_floats[CHANNELS][4];
float* g_floatPointers[CHANNELS] = {g_floats[0], g_floats[1], g_floats[2], g_floats[3],
                                    g_floats[4], g_floats[5], g_floats[6], g_floats[7]};
// The raw getters share the memory of the float getters. A float has room for at least one raw
// 8-bit sample, and the table's rows are run where no data is meant to arrive.
void* g_rawPointers[CHANNELS] = {g_floats[0], g_floats[1], g_floats[2], g_floats[3],
                                 g_floats[4], g_floats[5], g_floats[6], g_floats[7]};
// Short names that keep the rows with up to eight buffers readable. The rows pass the same buffer
// for several channels, which does not matter as long as the calls are refused, so these rows are
// no model for a real read.
float* const f = g_floats[0];
void* const r = g_floats[1];

// One export with its arguments fixed except for the handle. Results of different types are
// converted to double, so one signature serves counts, flags, frequencies and lengths, and a
// refused call can be compared with 0.0 throughout.
struct Call {
    std::string name;
    std::function<double(uint32_t)> call;
};
// GoogleTest prints the parameter of a failing test through this operator, which shows the text of
// the call in place of the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Call& c)
{
    return out << c.name;
}

// The expression is used twice, as text for the name and as the body of the lambda. It must spell
// the handle `h`, because that is the lambda's parameter.
#define CALL(expr)                                                                                           \
    Call                                                                                                     \
    {                                                                                                        \
#expr, [](uint32_t h) { return static_cast<double>(expr); }                                          \
    }
// For exports without a return value the comma expression supplies 0.0. The comparison of the
// result then passes by itself and the status alone tells whether the call was refused.
#define CALL_VOID(expr)                                                                                      \
    Call                                                                                                     \
    {                                                                                                        \
#expr, [](uint32_t h) { return (expr), 0.0; }                                                        \
    }

// The table serves both the test of bad handles and the test without a library, so an export added
// here is covered by both. It is a function with a local static, built on first use, and does not
// depend on the order in which globals are initialised.
const std::vector<Call>& everyExport()
{
    static const std::vector<Call> calls = {
        CALL(morvak_hw_oscilloscope_get_channel_count(h)),
        CALL(morvak_hw_oscilloscope_get_measure_modes(h)),
        CALL(morvak_hw_oscilloscope_get_measure_mode(h)),
        CALL(morvak_hw_oscilloscope_set_measure_mode(h, STREAM)),
        CALL(morvak_hw_oscilloscope_get_auto_resolution_modes(h)),
        CALL(morvak_hw_oscilloscope_get_auto_resolution_mode(h)),
        CALL(morvak_hw_oscilloscope_set_auto_resolution_mode(h, 1)),
        CALL(morvak_hw_oscilloscope_get_resolutions(h, g_bytes, 16)),
        CALL(morvak_hw_oscilloscope_get_resolution(h)),
        CALL(morvak_hw_oscilloscope_set_resolution(h, 8)),
        CALL(morvak_hw_oscilloscope_is_resolution_enhanced(h)),
        CALL(morvak_hw_oscilloscope_is_resolution_enhanced_ex(h, 12)),
        CALL(morvak_hw_oscilloscope_get_clock_sources(h)),
        CALL(morvak_hw_oscilloscope_get_clock_source(h)),
        CALL(morvak_hw_oscilloscope_set_clock_source(h, 1)),
        CALL(morvak_hw_oscilloscope_get_clock_source_frequency(h)),
        CALL(morvak_hw_oscilloscope_set_clock_source_frequency(h, 10e6)),
        CALL(morvak_hw_oscilloscope_get_clock_source_frequencies(h, g_doubles, 16)),
        CALL(morvak_hw_oscilloscope_get_clock_source_frequencies_ex(h, 1, g_doubles, 16)),
        CALL(morvak_hw_oscilloscope_get_clock_outputs(h)),
        CALL(morvak_hw_oscilloscope_get_clock_output(h)),
        CALL(morvak_hw_oscilloscope_set_clock_output(h, 4)),
        CALL(morvak_hw_oscilloscope_get_clock_output_frequency(h)),
        CALL(morvak_hw_oscilloscope_set_clock_output_frequency(h, 10e6)),
        CALL(morvak_hw_oscilloscope_get_clock_output_frequencies(h, g_doubles, 16)),
        CALL(morvak_hw_oscilloscope_get_clock_output_frequencies_ex(h, 4, g_doubles, 16)),
        CALL(morvak_hw_oscilloscope_get_record_length_max(h)),
        CALL(morvak_hw_oscilloscope_get_record_length_max_ex(h, BLOCK, 8)),
        CALL(morvak_hw_oscilloscope_get_record_length(h)),
        CALL(morvak_hw_oscilloscope_verify_record_length(h, 1000)),
        CALL(morvak_hw_oscilloscope_verify_record_length_ex(h, 1000, BLOCK, 8, g_bytes, 2)),
        CALL(morvak_hw_oscilloscope_set_record_length(h, 1000)),
        CALL(morvak_hw_oscilloscope_get_sample_rate_max(h)),
        CALL(morvak_hw_oscilloscope_get_sample_rate(h)),
        CALL(morvak_hw_oscilloscope_verify_sample_rate(h, 1e6)),
        CALL(morvak_hw_oscilloscope_verify_sample_rate_ex(h, 1e6, BLOCK, 8, g_bytes, 2)),
        CALL_VOID(morvak_hw_oscilloscope_verify_sample_rates_ex(h, g_doubles, 1, BLOCK, 1, 8, g_bytes, 2)),
        CALL(morvak_hw_oscilloscope_set_sample_rate(h, 1e6)),
        CALL(morvak_hw_oscilloscope_get_segment_count_max(h)),
        CALL(morvak_hw_oscilloscope_get_segment_count_max_ex(h, BLOCK)),
        CALL(morvak_hw_oscilloscope_get_segment_count(h)),
        CALL(morvak_hw_oscilloscope_verify_segment_count(h, 2)),
        CALL(morvak_hw_oscilloscope_verify_segment_count_ex(h, 2, BLOCK, 1000, g_bytes, 2)),
        CALL(morvak_hw_oscilloscope_set_segment_count(h, 2)),
        CALL(morvak_hw_oscilloscope_has_trigger(h)),
        CALL(morvak_hw_oscilloscope_has_trigger_ex(h, BLOCK)),
        CALL(morvak_hw_oscilloscope_get_pre_sample_ratio(h)),
        CALL(morvak_hw_oscilloscope_set_pre_sample_ratio(h, 0.5)),
        CALL(morvak_hw_oscilloscope_trigger_get_timeout(h)),
        CALL(morvak_hw_oscilloscope_trigger_verify_timeout(h, 1)),
        CALL(morvak_hw_oscilloscope_trigger_verify_timeout_ex(h, 1, BLOCK, 1e6)),
        CALL(morvak_hw_oscilloscope_trigger_set_timeout(h, 1)),
        CALL(morvak_hw_oscilloscope_trigger_has_delay(h)),
        CALL(morvak_hw_oscilloscope_trigger_has_delay_ex(h, BLOCK)),
        CALL(morvak_hw_oscilloscope_trigger_get_delay_max(h)),
        CALL(morvak_hw_oscilloscope_trigger_get_delay_max_ex(h, BLOCK, 1e6)),
        CALL(morvak_hw_oscilloscope_trigger_get_delay(h)),
        CALL(morvak_hw_oscilloscope_trigger_verify_delay(h, 0.1)),
        CALL(morvak_hw_oscilloscope_trigger_verify_delay_ex(h, 0.1, BLOCK, 1e6)),
        CALL(morvak_hw_oscilloscope_trigger_set_delay(h, 0.1)),
        CALL(morvak_hw_oscilloscope_has_presamples_valid(h)),
        CALL(morvak_hw_oscilloscope_has_presamples_valid_ex(h, BLOCK)),
        CALL(morvak_hw_oscilloscope_get_presamples_valid(h)),
        CALL(morvak_hw_oscilloscope_set_presamples_valid(h, 1)),
        CALL(morvak_hw_oscilloscope_trigger_input_is_triggered(h, 0)),
        CALL(morvak_hw_oscilloscope_trigger_input_is_available_ex(h, 0, BLOCK)),
        CALL(morvak_hw_oscilloscope_trigger_input_get_kinds_ex(h, 0, BLOCK)),
        CALL(morvak_hw_oscilloscope_start(h)),
        CALL(morvak_hw_oscilloscope_stop(h)),
        CALL(morvak_hw_oscilloscope_force_trigger(h)),
        CALL(morvak_hw_oscilloscope_is_running(h)),
        CALL(morvak_hw_oscilloscope_is_triggered(h)),
        CALL(morvak_hw_oscilloscope_is_timeout_triggered(h)),
        CALL(morvak_hw_oscilloscope_is_force_triggered(h)),
        CALL(morvak_hw_oscilloscope_is_data_ready(h)),
        CALL(morvak_hw_oscilloscope_is_data_overflow(h)),
        CALL(morvak_hw_oscilloscope_get_data(h, g_floatPointers, CHANNELS, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_1ch(h, f, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_2ch(h, f, f, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_3ch(h, f, f, f, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_4ch(h, f, f, f, f, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_5ch(h, f, f, f, f, f, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_6ch(h, f, f, f, f, f, f, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_7ch(h, f, f, f, f, f, f, f, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_8ch(h, f, f, f, f, f, f, f, f, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_raw(h, g_rawPointers, CHANNELS, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_raw_1ch(h, r, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_raw_2ch(h, r, r, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_raw_3ch(h, r, r, r, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_raw_4ch(h, r, r, r, r, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_raw_5ch(h, r, r, r, r, r, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_raw_6ch(h, r, r, r, r, r, r, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_raw_7ch(h, r, r, r, r, r, r, r, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_data_raw_8ch(h, r, r, r, r, r, r, r, r, 0, 4)),
        CALL(morvak_hw_oscilloscope_get_valid_pre_sample_count(h)),
        CALL(morvak_hw_oscilloscope_has_tenaxil(h)),
        CALL(morvak_hw_oscilloscope_start_tenaxil(h)),
        CALL(morvak_hw_oscilloscope_start_tenaxil_ex(h, g_bytes, 2)),
        CALL(morvak_hw_oscilloscope_is_tenaxil_completed(h)),
        CALL(morvak_hw_oscilloscope_get_tenaxil_data(h, g_bytes, 16)),
    };
    return calls;
}
// The table's macros end here: the program's unity batch goes on with other sources, which may
// define their own under these names.
#undef CALL
#undef CALL_VOID

class EveryExport : public OscilloscopeExports, public ::testing::WithParamInterface<Call> { };

// Checks the rule shared by the family: a handle that names no oscilloscope gives 0 and
// INVALID_HANDLE, whatever the other arguments are.
TEST_P(EveryExport, RefusesHandlesThatNameNoOscilloscope)
{
    // This handle did name an oscilloscope until the next statement closes it, so it tests a stale
    // number and not just an unknown one.
    const uint32_t closed
        = openThroughList(FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(7010)), nullptr, 7010);
    morvak_hw_object_close(closed);
    // Four ways to be wrong: zero, a number far from those handed out, a closed oscilloscope and
    // an open object of another kind. The generator finds exports that check whether the handle
    // exists and forget to check its type.
    for (const uint32_t handle : {0u, 0x7FFF'FFFFu, closed, generator}) {
        EXPECT_EQ(GetParam().call(handle), 0.0) << handle;
        EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_HANDLE) << handle;
    }
}

// Test names may hold letters, digits and underscores, which the call text breaks with its
// brackets, so the index is used. Inserting a row renumbers the tests behind it, and the printed
// call text is the better way to find a failing row.
INSTANTIATE_TEST_SUITE_P(OscilloscopeExports, EveryExport, ::testing::ValuesIn(everyExport()),
                         [](const auto& info) { return "export" + std::to_string(info.index); });

// A plain TEST without the fixture, as the fixture's SetUp would initialise the library.
TEST(OscilloscopeExportsWithoutLibrary, EveryExportReportsTheMissingLibrary)
{
    for (const auto& c : everyExport()) {
        // Handle 1 would be invalid too. Expecting LIBRARY_NOT_INITIALIZED fixes the order of the
        // checks: the library is asked for before the handle is looked up.
        EXPECT_EQ(c.call(1), 0.0) << c.name;
        EXPECT_EQ(status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED) << c.name;
    }
}

// ---- mask arguments: 0, two bits and an index past the last are refused ----

struct MaskCall {
    std::string name;
    // The first argument is the handle and the second the mask under test, named `h` and `m` in
    // the macros below. Both have the same type, so the compiler does not notice if they are
    // swapped.
    std::function<double(uint32_t, uint32_t)> call;
    uint32_t valid;    // a mask the main instrument takes
    unsigned maxIndex; // the largest index of the argument
};
std::ostream& operator<<(std::ostream& out, const MaskCall& c)
{
    return out << c.name;
}

// `valid` and `maxIndex` go into the struct unchanged. The other arguments of the expression must
// be acceptable to the main instrument, or the final call with the valid mask would fail for a
// reason that has nothing to do with the mask.
#define MASK(expr, valid, maxIndex)                                                                          \
    MaskCall                                                                                                 \
    {                                                                                                        \
#expr, [](uint32_t h, uint32_t m) { return static_cast<double>(expr); }, valid, maxIndex             \
    }
#define MASK_VOID(expr, valid, maxIndex)                                                                     \
    MaskCall                                                                                                 \
    {                                                                                                        \
#expr, [](uint32_t h, uint32_t m) { return (expr), 0.0; }, valid, maxIndex                           \
    }

class MaskArguments : public OscilloscopeExports, public ::testing::WithParamInterface<MaskCall> { };

TEST_P(MaskArguments, RefuseZeroTwoBitsAndIndexPastTheLast)
{
    const auto& c = GetParam();
    // For a largest index of 1 the masks are 0, 3, 4 and 0x80000000, and for 2 the third one is 8.
    // The 3 holds two bits that are each valid alone, and the last value tests the top bit. Return
    // values are not compared, since a setter returns the setting it kept while a query returns 0.
    for (const uint32_t mask : {0u, 3u, 1u << (c.maxIndex + 1), 0x8000'0000u}) {
        c.call(scope, mask);
        EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE) << mask;
    }
    // The counter-check: the same call with a good mask succeeds, so the refusals above were due
    // to the mask and not to the handle or another argument.
    c.call(scope, c.valid);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
}

// The valid masks are picked by what the main instrument offers. Clock output 4 is used because 2
// is missing, clock source 1 because the internal source 2 has no frequencies, and BLOCK for
// segments, timeout and delay because STREAM answers NOT_SUPPORTED there. The two rows for several
// sample rates pass a count of 0, so g_doubles is left alone.
INSTANTIATE_TEST_SUITE_P(
    OscilloscopeExports, MaskArguments,
    ::testing::Values(
        MASK(morvak_hw_oscilloscope_set_measure_mode(h, m), STREAM, 1),
        MASK(morvak_hw_oscilloscope_set_auto_resolution_mode(h, m), 4, 2),
        MASK(morvak_hw_oscilloscope_set_clock_source(h, m), 1, 1),
        MASK(morvak_hw_oscilloscope_set_clock_output(h, m), 4, 2),
        MASK(morvak_hw_oscilloscope_get_clock_source_frequencies_ex(h, m, g_doubles, 16), 1, 1),
        MASK(morvak_hw_oscilloscope_get_clock_output_frequencies_ex(h, m, g_doubles, 16), 4, 2),
        MASK(morvak_hw_oscilloscope_get_record_length_max_ex(h, m, 8), STREAM, 1),
        MASK(morvak_hw_oscilloscope_verify_record_length_ex(h, 1000, m, 8, nullptr, 0), STREAM, 1),
        MASK(morvak_hw_oscilloscope_verify_sample_rate_ex(h, 1e6, m, 8, nullptr, 0), STREAM, 1),
        MASK_VOID(morvak_hw_oscilloscope_verify_sample_rates_ex(h, g_doubles, 0, m, 1, 8, nullptr, 0), BLOCK,
                  1),
        MASK_VOID(morvak_hw_oscilloscope_verify_sample_rates_ex(h, g_doubles, 0, BLOCK, m, 8, nullptr, 0), 4,
                  2),
        MASK(morvak_hw_oscilloscope_get_segment_count_max_ex(h, m), BLOCK, 1),
        MASK(morvak_hw_oscilloscope_verify_segment_count_ex(h, 2, m, 1000, nullptr, 0), BLOCK, 1),
        MASK(morvak_hw_oscilloscope_has_trigger_ex(h, m), STREAM, 1),
        MASK(morvak_hw_oscilloscope_trigger_verify_timeout_ex(h, 1, m, 1e6), BLOCK, 1),
        MASK(morvak_hw_oscilloscope_trigger_has_delay_ex(h, m), BLOCK, 1),
        MASK(morvak_hw_oscilloscope_trigger_get_delay_max_ex(h, m, 1e6), BLOCK, 1),
        MASK(morvak_hw_oscilloscope_trigger_verify_delay_ex(h, 0.5, m, 1e6), BLOCK, 1),
        MASK(morvak_hw_oscilloscope_has_presamples_valid_ex(h, m), BLOCK, 1),
        MASK(morvak_hw_oscilloscope_trigger_input_is_available_ex(h, 0, m), STREAM, 1),
        MASK(morvak_hw_oscilloscope_trigger_input_get_kinds_ex(h, 0, m), STREAM, 1)),
    [](const auto& info) { return "mask" + std::to_string(info.index); });
#undef MASK
#undef MASK_VOID

// A refused setter returns the value still in force, here the defaults: block mode, internal
// clock, output 1 and auto resolution mode 2. The masks cover two bits, none, and an index past
// the last. The status is read once and so belongs to the last call.
TEST_F(OscilloscopeExports, RefusedMasksLeaveTheSettingAsItWas)
{
    EXPECT_EQ(morvak_hw_oscilloscope_set_measure_mode(scope, 3), BLOCK);
    EXPECT_EQ(morvak_hw_oscilloscope_set_clock_source(scope, 0), 2u);
    EXPECT_EQ(morvak_hw_oscilloscope_set_clock_output(scope, 8), 1u);
    EXPECT_EQ(morvak_hw_oscilloscope_set_auto_resolution_mode(scope, 6), 2u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
}

// ---- doubles that are not finite numbers ----

struct DoubleCall {
    std::string name;
    std::function<double(uint32_t, double)> call;
    std::function<double(uint32_t)> get; // the setting a setter would change; null for verifiers
};
std::ostream& operator<<(std::ostream& out, const DoubleCall& c)
{
    return out << c.name;
}

// Verifiers change nothing, so there is no getter. The null function makes the test expect 0.0 as
// the result of a refused call.
#define VERIFY(expr)                                                                                         \
    DoubleCall                                                                                               \
    {                                                                                                        \
#expr, [](uint32_t h, double x) { return static_cast<double>(expr); }, nullptr                       \
    }
// `getter` is the bare name of the export and is called with the handle inside the second lambda.
// It must read the very setting that `expr` writes, or the comparison before and after proves
// nothing.
#define SETTER(expr, getter)                                                                                   \
    DoubleCall                                                                                                 \
    {                                                                                                          \
#expr,                                                                                                 \
            [](uint32_t h,                                                                                     \
               double                                                                                          \
                   x) { return static_cast<double>(expr); },                                                   \
                                                          [](uint32_t                                          \
                                                                 h) { return static_cast<double>(getter(h)); } \
    }

class NonFiniteDoubles : public OscilloscopeExports, public ::testing::WithParamInterface<DoubleCall> { };

TEST_P(NonFiniteDoubles, AreRefusedBeforeAnythingChanges)
{
    // The clock source and output that have frequencies, so those setters reach their checks.
    morvak_hw_oscilloscope_set_clock_source(scope, 1);
    // Without frequencies the frequency setters would report NOT_SUPPORTED and their check of the
    // value would not be reached. The other rows are not affected by these two settings.
    morvak_hw_oscilloscope_set_clock_output(scope, 4);
    const auto& c = GetParam();
    // NaN needs its own case because comparisons such as x < 0 or x > max are false for it, so
    // range checks alone would let it pass. The infinities would otherwise look like values to
    // clip to a limit.
    for (const double x : {NaN, INF, -INF}) {
        // The value is read before the call, and after the call the status is read before the
        // getter runs again, since the getter is an export too and leaves a status of its own.
        const double before = c.get ? c.get(scope) : 0.0;
        const double result = c.call(scope, x);
        EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE) << x;
        // A refused setter answers with the unchanged setting and a refused verifier with 0. Had
        // NaN been stored, this comparison would fail as well, because NaN is not equal to itself.
        EXPECT_EQ(result, before) << x;
        if (c.get) {
            EXPECT_EQ(c.get(scope), before) << x;
        }
    }
}

// The _ex forms appear twice when they take two doubles: once with the bad number as the value and
// once as the sample rate. Both have to be refused.
INSTANTIATE_TEST_SUITE_P(
    OscilloscopeExports, NonFiniteDoubles,
    ::testing::Values(
        SETTER(morvak_hw_oscilloscope_set_sample_rate(h, x), morvak_hw_oscilloscope_get_sample_rate),
        SETTER(morvak_hw_oscilloscope_set_clock_source_frequency(h, x),
               morvak_hw_oscilloscope_get_clock_source_frequency),
        SETTER(morvak_hw_oscilloscope_set_clock_output_frequency(h, x),
               morvak_hw_oscilloscope_get_clock_output_frequency),
        SETTER(morvak_hw_oscilloscope_set_pre_sample_ratio(h, x),
               morvak_hw_oscilloscope_get_pre_sample_ratio),
        SETTER(morvak_hw_oscilloscope_trigger_set_timeout(h, x), morvak_hw_oscilloscope_trigger_get_timeout),
        SETTER(morvak_hw_oscilloscope_trigger_set_delay(h, x), morvak_hw_oscilloscope_trigger_get_delay),
        VERIFY(morvak_hw_oscilloscope_verify_sample_rate(h, x)),
        VERIFY(morvak_hw_oscilloscope_verify_sample_rate_ex(h, x, BLOCK, 8, nullptr, 0)),
        VERIFY(morvak_hw_oscilloscope_trigger_verify_timeout(h, x)),
        VERIFY(morvak_hw_oscilloscope_trigger_verify_timeout_ex(h, x, BLOCK, 1e6)),
        VERIFY(morvak_hw_oscilloscope_trigger_verify_timeout_ex(h, 1, BLOCK, x)),
        VERIFY(morvak_hw_oscilloscope_trigger_get_delay_max_ex(h, BLOCK, x)),
        VERIFY(morvak_hw_oscilloscope_trigger_verify_delay(h, x)),
        VERIFY(morvak_hw_oscilloscope_trigger_verify_delay_ex(h, x, BLOCK, 1e6)),
        VERIFY(morvak_hw_oscilloscope_trigger_verify_delay_ex(h, 0.5, BLOCK, x))),
    [](const auto& info) { return "double" + std::to_string(info.index); });
#undef VERIFY
#undef SETTER

// ---- measure mode, resolution, clocks ----

TEST_F(OscilloscopeExports, MeasureModeSwitchesTheTriggerFamiliesOnAndOff)
{
    EXPECT_EQ(morvak_hw_oscilloscope_get_measure_modes(scope), STREAM | BLOCK);
    EXPECT_EQ(morvak_hw_oscilloscope_get_measure_mode(scope), BLOCK);
    EXPECT_EQ(morvak_hw_oscilloscope_set_measure_mode(scope, STREAM), STREAM);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_FALSE(morvak_hw_oscilloscope_has_trigger(scope));
    // In stream mode a trigger getter gives 0 with NOT_SUPPORTED. The status is what separates
    // this from a timeout that really is 0.
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_get_timeout(scope), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(morvak_hw_oscilloscope_trigger_has_delay(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // The _ex forms judge the mode they are given.
    EXPECT_TRUE(morvak_hw_oscilloscope_has_trigger_ex(scope, BLOCK));
    EXPECT_TRUE(morvak_hw_oscilloscope_trigger_has_delay_ex(scope, BLOCK));
    EXPECT_EQ(morvak_hw_oscilloscope_get_segment_count_max_ex(scope, BLOCK), 10u);
    EXPECT_EQ(morvak_hw_oscilloscope_set_measure_mode(scope, BLOCK), BLOCK);
    EXPECT_TRUE(morvak_hw_oscilloscope_has_trigger(scope));

    const uint32_t blockOnly = enterPlain(BLOCK);
    // STREAM is a well-formed mask, yet the instrument has block mode only. The answer is the same
    // as for a malformed mask: the old mode comes back with INVALID_VALUE.
    EXPECT_EQ(morvak_hw_oscilloscope_set_measure_mode(blockOnly, STREAM), BLOCK);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // Masks for a mode the instrument lacks: refused where the mode must be offered.
    EXPECT_FALSE(morvak_hw_oscilloscope_has_trigger_ex(blockOnly, STREAM));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_record_length_ex(blockOnly, 100, STREAM, 8, nullptr, 0), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // Here the missing mode is not an error. The query for the maximum answers 0 with SUCCESS,
    // while the trigger query and the record length verifier above refuse the same mask.
    EXPECT_EQ(morvak_hw_oscilloscope_get_record_length_max_ex(blockOnly, STREAM, 8), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
}

TEST_F(OscilloscopeExports, ResolutionAndAutoResolution)
{
    uint8_t list[1] = {0};
    // A null pointer with length 0 asks for the number of entries. The next call passes room for
    // one and still gets 2 back: the return value is the number available, not the number written.
    EXPECT_EQ(morvak_hw_oscilloscope_get_resolutions(scope, nullptr, 0), 2u);
    EXPECT_EQ(morvak_hw_oscilloscope_get_resolutions(scope, list, 1), 2u);
    EXPECT_EQ(list[0], 8);
    // The mask 7 stands for three modes, bits 0 to 2. The default 2 is the second of them, and 1
    // is what remains once a resolution has been set by hand.
    EXPECT_EQ(morvak_hw_oscilloscope_get_auto_resolution_modes(scope), 7u);
    EXPECT_EQ(morvak_hw_oscilloscope_get_auto_resolution_mode(scope), 2u);

    EXPECT_EQ(morvak_hw_oscilloscope_set_resolution(scope, 12), 12);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_get_auto_resolution_mode(scope), 1u) << "a chosen resolution ends auto";
    EXPECT_TRUE(morvak_hw_oscilloscope_is_resolution_enhanced(scope));
    // A resolution that is not in the list is refused and not rounded to a neighbour: 10 lies
    // between 8 and 12 and the setting stays 12.
    EXPECT_EQ(morvak_hw_oscilloscope_set_resolution(scope, 10), 12);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // Both this call and the one for 10 bits return false. With 8 bits that is an answer and the
    // status is SUCCESS; with 10 bits there is nothing to answer and the status says
    // INVALID_VALUE.
    EXPECT_FALSE(morvak_hw_oscilloscope_is_resolution_enhanced_ex(scope, 8));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_FALSE(morvak_hw_oscilloscope_is_resolution_enhanced_ex(scope, 10));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);

    const uint32_t single = enterPlain(STREAM | BLOCK);
    EXPECT_EQ(morvak_hw_oscilloscope_get_auto_resolution_modes(single), 1u);
    EXPECT_EQ(morvak_hw_oscilloscope_set_auto_resolution_mode(single, 2), 1u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
}

TEST_F(OscilloscopeExports, ClockSourceFrequencyTakesTheNearestEntry)
{
    double list[4] = {};
    // The internal source (the default) has no frequencies.
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_source(scope), 2u);
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_source_frequency(scope), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_set_clock_source_frequency(scope, 10e6), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_source_frequencies(scope, list, 4), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // The _ex form goes by the source it is given: source 2 has no frequencies, and source 1 lists
    // its two although it is not selected at this point.
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_source_frequencies_ex(scope, 2, list, 4), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_source_frequencies_ex(scope, 1, list, 4), 2u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(list[1], 20e6);

    EXPECT_EQ(morvak_hw_oscilloscope_set_clock_source(scope, 1), 1u);
    // The list holds 10 MHz and 20 MHz. 14.9e6 is 4.9e6 from the lower and 5.1e6 from the upper
    // entry and goes down; 15e6 is a tie and goes up. Requests outside the list count as clipped
    // and those inside as modified. The order matters: the 10e6 expected for 0 and -1 is the value
    // the request of 5e6 stored before.
    const struct {
        double request, stored;
        int32_t status;
    } cases[]
        = {{14.9e6, 10e6, MORVAK_HW_STATUS_VALUE_MODIFIED}, {15e6, 20e6, MORVAK_HW_STATUS_VALUE_MODIFIED},
           {20e6, 20e6, MORVAK_HW_STATUS_SUCCESS},          {30e6, 20e6, MORVAK_HW_STATUS_VALUE_CLIPPED},
           {5e6, 10e6, MORVAK_HW_STATUS_VALUE_CLIPPED},     {0, 10e6, MORVAK_HW_STATUS_INVALID_VALUE},
           {-1, 10e6, MORVAK_HW_STATUS_INVALID_VALUE}};
    for (const auto& c : cases) {
        EXPECT_EQ(morvak_hw_oscilloscope_set_clock_source_frequency(scope, c.request), c.stored) << c.request;
        EXPECT_EQ(status(), c.status) << c.request;
    }
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_source_frequencies(scope, nullptr, 0), 2u);

    const uint32_t internalOnly = enterPlain(BLOCK);
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_source_frequencies_ex(internalOnly, 1, list, 4), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // A refused source leaves the internal one selected, so the setter returns 2 and not the
    // requested 1.
    EXPECT_EQ(morvak_hw_oscilloscope_set_clock_source(internalOnly, 1), 2u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
}

TEST_F(OscilloscopeExports, ClockOutputFrequencyBelongsToOutputTwo)
{
    double list[4] = {};
    // The mask 5 has bits 0 and 2 set, so outputs 1 and 4 exist and output 2, between them, does
    // not. The gap separates an index that is too large from one that is in range and not offered.
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_outputs(scope), 5u);
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_output(scope), 1u);
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_output_frequency(scope), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // Index 1 is a valid argument the instrument does not offer.
    EXPECT_EQ(morvak_hw_oscilloscope_set_clock_output(scope, 2), 1u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // The query and the setter differ for the missing output: the setter calls it an invalid
    // value, while the list of frequencies is simply not supported for it.
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_output_frequencies_ex(scope, 2, list, 4), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_set_clock_output(scope, 4), 4u);
    // The array has room for four and the call announces one. The total of 2 still comes back, and
    // the untouched second entry shows that the length was respected.
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_output_frequencies(scope, list, 1), 2u);
    EXPECT_EQ(list[0], 10e6);
    EXPECT_EQ(list[1], 0.0) << "only the given length is written";
    // 19e6 is 1e6 away from 20e6 and 9e6 from 10e6, so the upper entry is stored and reported as
    // modified.
    EXPECT_EQ(morvak_hw_oscilloscope_set_clock_output_frequency(scope, 19e6), 20e6);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
    EXPECT_EQ(morvak_hw_oscilloscope_get_clock_output_frequency(scope), 20e6);
    // The request ends on the frequency that is already set and is still reported as clipped.
    // Trigger delays behave differently: there a changed request that leaves the old value in
    // place is invalid.
    EXPECT_EQ(morvak_hw_oscilloscope_set_clock_output_frequency(scope, 1e9), 20e6);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
}

// ---- record length, sample rate, segments ----

TEST_F(OscilloscopeExports, RecordLengthClipsAboveTheMaximumAndModifiesBelow)
{
    EXPECT_EQ(morvak_hw_oscilloscope_verify_record_length(scope, 0), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_record_length(scope, 20'000'000), 10'000'000u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_record_length(scope, 5000), 5000u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // Read beforehand, because the refused request for 0 has to return the length that was in
    // force and the test does not assume what the default is.
    const uint64_t stored = morvak_hw_oscilloscope_get_record_length(scope);
    EXPECT_EQ(morvak_hw_oscilloscope_set_record_length(scope, 0), stored);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // Setter and verifier agree for record lengths: a request above the maximum is stored as the
    // maximum and reported as clipped.
    EXPECT_EQ(morvak_hw_oscilloscope_set_record_length(scope, 20'000'000), 10'000'000u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);

    // In stream mode two buffers of the record share 4 MB: the record shrinks with each enabled
    // channel, below the mode's maximum (modified, not clipped).
    EXPECT_EQ(morvak_hw_oscilloscope_set_measure_mode(scope, STREAM), STREAM);
    // The resolution is fixed because it decides the bytes per sample. At 8 bits eight channels
    // get 4,000,000 / (2 * 8 * 1) = 250,000 samples. The request of 9,000,000 stays under the
    // mode's maximum of 10,000,000, which is why the status is modified and not clipped.
    EXPECT_EQ(morvak_hw_oscilloscope_set_resolution(scope, 8), 8);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_record_length(scope, 9'000'000), 250'000u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
}

TEST_F(OscilloscopeExports, ChannelSetsOfTheExFormsCountOnlyTheInstrumentsChannels)
{
    // Enables channels 0 and 2 when three bytes are counted, and just channel 0 when one is. The
    // count decides how much of the array is looked at.
    const uint8_t two[] = {1, 0, 1};
    // Four of the first eight bytes are set and so are the two beyond them. Counting four gives
    // 4,000,000 / (2 * 4) = 500,000; a result of 333,333 would mean that the surplus entries had
    // been counted.
    const uint8_t ten[] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
    // An empty set of channels gives the same 2,000,000 as a single channel, so the calculation
    // works with at least one channel and does not divide by zero.
    const struct {
        const char* what;
        const uint8_t* bytes;
        uint16_t count;
        uint64_t expected;
    } cases[] = {
        {"null array with a count: none enabled", nullptr, 8, 2'000'000},
        {"count 0: none enabled", two, 0, 2'000'000},
        {"one channel", two, 1, 2'000'000},
        {"two channels", two, 3, 1'000'000},
        {"entries past the channel count are ignored", ten, 10, 500'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            morvak_hw_oscilloscope_verify_record_length_ex(scope, 9'000'000, STREAM, 8, c.bytes, c.count),
            c.expected)
            << c.what;
        EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_MODIFIED) << c.what;
    }
    // The result is again the memory limit for two channels, but the request exceeds the mode's
    // maximum of 10,000,000, and that makes the status clipped. The status follows from the
    // request against the maximum and not from the limit that produced the result.
    EXPECT_EQ(morvak_hw_oscilloscope_verify_record_length_ex(scope, 20'000'000, STREAM, 8, two, 3),
              1'000'000u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_record_length_ex(scope, 0, BLOCK, 8, two, 3), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
}

TEST_F(OscilloscopeExports, SampleRateVerifyModifiesAndSetClips)
{
    // The highest rate depends on the resolution: 1e9 at 8 bits and 5e8 at 12 bits. Setting it by
    // hand also ends auto resolution, so the limit does not move with the requested rate.
    ASSERT_EQ(morvak_hw_oscilloscope_set_resolution(scope, 8), 8);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_sample_rate(scope, 1e6), 1e6);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // The verifier calls a rate above the maximum modified, whereas the setter at the end of this
    // test reports the same request as clipped. Callers that compare the two must expect different
    // statuses.
    EXPECT_EQ(morvak_hw_oscilloscope_verify_sample_rate(scope, 2e9), 1e9);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_sample_rate(scope, 0), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // A resolution the instrument lacks has no rate at all.
    EXPECT_EQ(morvak_hw_oscilloscope_verify_sample_rate_ex(scope, 1e6, BLOCK, 10, nullptr, 0), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_sample_rate_ex(scope, 1e9, BLOCK, 12, nullptr, 0), 5e8);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_MODIFIED);

    // The refused negative rate must hand back the current setting, which is why it is read first
    // and not assumed.
    const double before = morvak_hw_oscilloscope_get_sample_rate(scope);
    EXPECT_EQ(morvak_hw_oscilloscope_set_sample_rate(scope, -1), before);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_set_sample_rate(scope, 2e9), 1e9);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
}

TEST_F(OscilloscopeExports, SampleRatesAreVerifiedInPlaceOrNotAtAll)
{
    // One value below the range, one inside and one above. They become 1.0, 1e6 and 1e9 in the
    // caller's array. The status stays SUCCESS although two were changed, so a caller sees changes
    // by comparing the values.
    double rates[] = {0.5, 1e6, 5e9};
    morvak_hw_oscilloscope_verify_sample_rates_ex(scope, rates, 3, BLOCK, 1, 8, nullptr, 0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(rates[0], 1.0);
    EXPECT_EQ(rates[1], 1e6);
    EXPECT_EQ(rates[2], 1e9);

    // The first entry would become 1e9 if the array were handled in one pass. It must still be 5e9
    // afterwards, so the whole array has to be checked before the first entry is written.
    double hostile[] = {5e9, NaN, 5e9};
    morvak_hw_oscilloscope_verify_sample_rates_ex(scope, hostile, 3, BLOCK, 1, 8, nullptr, 0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(hostile[0], 5e9) << "nothing is rewritten";
    // A null array with a count of 3 is accepted as nothing to do. This differs from the data
    // getters, where a null array is an invalid value.
    morvak_hw_oscilloscope_verify_sample_rates_ex(scope, nullptr, 3, BLOCK, 1, 8, nullptr, 0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);

    // Auto resolution modes the instrument does not offer.
    const uint32_t single = enterPlain(STREAM | BLOCK);
    morvak_hw_oscilloscope_verify_sample_rates_ex(single, rates, 3, BLOCK, 2, 8, nullptr, 0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
}

TEST_F(OscilloscopeExports, SegmentCountIsClippedAboveTheMaximum)
{
    // A short record keeps the memory out of the way: ten segments of 1000 samples are far below
    // the 10,000,000 available, so the limit of ten segments is the one being tested.
    ASSERT_EQ(morvak_hw_oscilloscope_set_record_length(scope, 1000), 1000u);
    EXPECT_EQ(morvak_hw_oscilloscope_get_segment_count_max(scope), 10u);
    EXPECT_EQ(morvak_hw_oscilloscope_get_segment_count(scope), 1u);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_segment_count(scope, 0), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_segment_count(scope, 5), 5u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_segment_count(scope, 50), 10u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
    EXPECT_EQ(morvak_hw_oscilloscope_set_segment_count(scope, 50), 10u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
    // The previous call left 10 in place, and the refused 0 returns that. The verifier has no
    // setting to fall back on and returns 0 for the same request.
    EXPECT_EQ(morvak_hw_oscilloscope_set_segment_count(scope, 0), 10u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // Five segments of 2,000,000 samples fill the 10,000,000 of block memory: modified.
    EXPECT_EQ(morvak_hw_oscilloscope_verify_segment_count_ex(scope, 8, BLOCK, 2'000'000, nullptr, 0), 5u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_segment_count_ex(scope, 0, BLOCK, 1000, nullptr, 0), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // STREAM is a valid mode of this instrument, so it passes the mask check and fails later
    // because stream mode has no segments. That is NOT_SUPPORTED and not INVALID_VALUE.
    EXPECT_EQ(morvak_hw_oscilloscope_verify_segment_count_ex(scope, 2, STREAM, 1000, nullptr, 0), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);

    ASSERT_EQ(morvak_hw_oscilloscope_set_measure_mode(scope, STREAM), STREAM);
    EXPECT_EQ(morvak_hw_oscilloscope_get_segment_count_max(scope), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_get_segment_count(scope), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_verify_segment_count(scope, 2), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_get_segment_count_max_ex(scope, STREAM), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);

    // An instrument limited to one segment is in block mode here, so the count reads 1 and not 0
    // as in stream mode, while changing it is still not supported.
    const uint32_t oneSegment = enterPlain(BLOCK);
    EXPECT_EQ(morvak_hw_oscilloscope_set_segment_count(oneSegment, 2), 1u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

// ---- trigger ----

TEST_F(OscilloscopeExports, TriggerTimeoutAcceptsForeverAndRefusesOtherNegatives)
{
    // Exactly -1 stands for waiting without end and passes unchanged. Other negative values are
    // errors: -0.5 is not moved to 0 as a nearest value, the 0 it returns being the answer of a
    // refused call.
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_timeout(scope, -1), -1.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_timeout(scope, -0.5), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_timeout(scope, 2.5), 2.5);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // The _ex form judges the sample rate it is given too. A rate of 0 makes the call invalid
    // although the timeout itself is fine.
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_timeout_ex(scope, 2.5, BLOCK, 0), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_timeout_ex(scope, 2.5, STREAM, 1e6), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_set_timeout(scope, -1), -1.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // The refused setter returns -1, the endless timeout stored by the call before. Here -1 is the
    // old setting and not an error code.
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_set_timeout(scope, -0.5), -1.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);

    ASSERT_EQ(morvak_hw_oscilloscope_set_measure_mode(scope, STREAM), STREAM);
    // The value is judged before the mode.
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_timeout(scope, -0.5), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_timeout(scope, 1), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

TEST_F(OscilloscopeExports, TriggerDelayThatStaysWhereItWasIsInvalid)
{
    EXPECT_TRUE(morvak_hw_oscilloscope_trigger_has_delay(scope));
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_get_delay_max(scope), 1.0);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_get_delay_max_ex(scope, BLOCK, 1e6), 1.0);
    // A delay beyond the maximum is reported as modified, unlike record lengths and segment
    // counts, which are clipped. The verifier of this instrument turns 5 into 1.0.
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_delay(scope, 5), 1.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_delay(scope, -0.1), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // For the verifier, rounding 0.0004 to 0 is an ordinary modification. The setter below treats
    // the same request as invalid, because it would leave the stored 0 as it was.
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_delay_ex(scope, 0.0004, BLOCK, 1e6), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_delay_ex(scope, 0.5, BLOCK, -1), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);

    // The steps build on one another, as the outcome depends on the delay stored before. 0.2504
    // moves the stored 0.5 to 0.25 and is modified; 5.0 moves it to 1.0; 7.0 would end on 1.0
    // again and is invalid. Reordering or removing a row changes what the later rows must expect.
    const struct {
        double request, stored;
        int32_t status;
    } steps[] = {
        {0.0004, 0.0, MORVAK_HW_STATUS_INVALID_VALUE}, // rounds onto the old 0
        {0.5, 0.5, MORVAK_HW_STATUS_SUCCESS},
        {0.5, 0.5, MORVAK_HW_STATUS_SUCCESS}, // unchanged: nothing to do
        {0.2504, 0.25, MORVAK_HW_STATUS_VALUE_MODIFIED},
        {5.0, 1.0, MORVAK_HW_STATUS_VALUE_MODIFIED},
        {7.0, 1.0, MORVAK_HW_STATUS_INVALID_VALUE}, // already at the limit
        {-1.0, 1.0, MORVAK_HW_STATUS_INVALID_VALUE},
    };
    for (const auto& s : steps) {
        EXPECT_DOUBLE_EQ(morvak_hw_oscilloscope_trigger_set_delay(scope, s.request), s.stored) << s.request;
        EXPECT_EQ(status(), s.status) << s.request;
    }

    ASSERT_EQ(morvak_hw_oscilloscope_set_measure_mode(scope, STREAM), STREAM);
    // The stored delay is still 1.0 from the last steps, but in stream mode the getter does not
    // show it and answers 0 with NOT_SUPPORTED.
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_get_delay(scope), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_set_delay(scope, 0.5), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);

    const uint32_t noDelay = enterPlain(STREAM | BLOCK);
    // Two kinds of no: an instrument without a delay answers false with SUCCESS in block mode,
    // while the question itself is not supported in stream mode, as the last check shows.
    EXPECT_FALSE(morvak_hw_oscilloscope_trigger_has_delay(noDelay));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_trigger_verify_delay_ex(noDelay, 0.5, BLOCK, 1e6), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(morvak_hw_oscilloscope_trigger_has_delay_ex(noDelay, STREAM));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

TEST_F(OscilloscopeExports, PresamplesValidIsAnOptionOfBlockMode)
{
    EXPECT_TRUE(morvak_hw_oscilloscope_has_presamples_valid(scope));
    EXPECT_FALSE(morvak_hw_oscilloscope_get_presamples_valid(scope));
    // The setter returns the flag now in force, not the byte passed in.
    EXPECT_TRUE(morvak_hw_oscilloscope_set_presamples_valid(scope, 2)) << "any byte but 0 is true";
    EXPECT_TRUE(morvak_hw_oscilloscope_get_presamples_valid(scope));
    EXPECT_FALSE(morvak_hw_oscilloscope_set_presamples_valid(scope, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);

    ASSERT_EQ(morvak_hw_oscilloscope_set_measure_mode(scope, STREAM), STREAM);
    EXPECT_FALSE(morvak_hw_oscilloscope_has_presamples_valid(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // The refusal returns false, the state of the option, and not the requested value. The _ex
    // query for block mode still answers true, since it does not look at the current mode.
    EXPECT_FALSE(morvak_hw_oscilloscope_set_presamples_valid(scope, 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(morvak_hw_oscilloscope_has_presamples_valid_ex(scope, BLOCK));
    EXPECT_FALSE(morvak_hw_oscilloscope_has_presamples_valid_ex(scope, STREAM));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

// ---- measurement control ----

TEST_F(OscilloscopeExports, StartMapsEachFailureToItsStatus)
{
    // A measurement that is already running gets a status of its own. It has to be stopped before
    // the next part, or the later starts would report MEASUREMENT_RUNNING in place of the failure
    // under test.
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    EXPECT_FALSE(morvak_hw_oscilloscope_start(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_MEASUREMENT_RUNNING);
    ASSERT_TRUE(morvak_hw_oscilloscope_stop(scope));

    // Primes the fake to fail one start. The export reports UNSUCCESSFUL, the general status for a
    // failed start.
    fake->failNextStart("Hardware start failed");
    EXPECT_FALSE(morvak_hw_oscilloscope_start(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);

    // With no channel enabled there is nothing to measure and the start fails. This comes last for
    // the main instrument because the channels stay disabled.
    for (uint16_t ch = 0; ch < CHANNELS; ++ch)
        morvak_hw_oscilloscope_channel_set_enabled(scope, ch, 0);
    EXPECT_FALSE(morvak_hw_oscilloscope_start(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);

    // The synchronisation failure comes from a separate instrument, entered directly into the
    // handle table. Its exception gets a status of its own, so a host can tell it from an ordinary
    // failed start.
    auto combined = makeHardware<SyncFailingOscilloscope>(Fakes::fakeHardwareInfo(7004), uint16_t {2});
    Testing::fillCapabilities(combined->capabilities());
    const uint32_t h = enter(combined);
    EXPECT_FALSE(morvak_hw_oscilloscope_start(h));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SYNCHRONIZATION_FAILED);
}

TEST_F(OscilloscopeExports, ForceTriggerNeedsBlockModeAndARunningMeasurement)
{
    // Block mode is active and nothing is running, which is a matter of state and gives
    // UNSUCCESSFUL. The stream-only instrument at the end can't be forced at all and gives
    // NOT_SUPPORTED.
    EXPECT_FALSE(morvak_hw_oscilloscope_force_trigger(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    // With an endless timeout no timeout trigger falls due while the test forces one, so the cause
    // reported below is not in doubt.
    ASSERT_TRUE(morvak_hw_oscilloscope_trigger_set_timeout(scope, -1) == -1.0);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    EXPECT_TRUE(morvak_hw_oscilloscope_force_trigger(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);

    // The first flag is the timeout and the second the forced trigger, as the two queries below
    // show. The state is set before the event is raised, and the wait makes sure the event has
    // been handled before the queries run.
    fake->setTriggerState(false, true);
    fake->raiseTriggered();
    fake->waitForEventLoop();
    EXPECT_TRUE(morvak_hw_oscilloscope_is_triggered(scope));
    EXPECT_TRUE(morvak_hw_oscilloscope_is_force_triggered(scope));
    EXPECT_FALSE(morvak_hw_oscilloscope_is_timeout_triggered(scope));

    const uint32_t streamOnly = enterPlain(STREAM);
    EXPECT_FALSE(morvak_hw_oscilloscope_force_trigger(streamOnly));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

// ---- data ----

struct DataForm {
    // 1 to 8 select the export with that many buffer arguments, and 0 selects the one that takes
    // an array of pointers.
    uint16_t channels;
    bool raw;
};
std::ostream& operator<<(std::ostream& out, const DataForm& d)
{
    return out << (d.raw ? "raw " : "") << d.channels << "ch";
}

// Calls the getter that `form` names and returns its result untouched, so one test body covers the
// whole family. `out` must hold CHANNELS buffers, each large enough for `length` samples; a form
// with fewer channels ignores the rest.
uint64_t getData(uint32_t h, const DataForm& form, std::vector<std::vector<float>>& out, uint64_t start,
                 uint64_t length)
{
    float* p[CHANNELS];
    void* v[CHANNELS];
    // Float and raw pointers name the same memory, so the checks on untouched buffers hold for
    // both forms. At 8 bits the raw samples take up a quarter of the float buffer.
    for (uint16_t i = 0; i < CHANNELS; ++i)
        v[i] = p[i] = out[i].data();
    if (form.raw) {
        switch (form.channels) {
        case 1:
            return morvak_hw_oscilloscope_get_data_raw_1ch(h, v[0], start, length);
        case 2:
            return morvak_hw_oscilloscope_get_data_raw_2ch(h, v[0], v[1], start, length);
        case 3:
            return morvak_hw_oscilloscope_get_data_raw_3ch(h, v[0], v[1], v[2], start, length);
        case 4:
            return morvak_hw_oscilloscope_get_data_raw_4ch(h, v[0], v[1], v[2], v[3], start, length);
        case 5:
            return morvak_hw_oscilloscope_get_data_raw_5ch(h, v[0], v[1], v[2], v[3], v[4], start, length);
        case 6:
            return morvak_hw_oscilloscope_get_data_raw_6ch(h, v[0], v[1], v[2], v[3], v[4], v[5], start,
                                                           length);
        case 7:
            return morvak_hw_oscilloscope_get_data_raw_7ch(h, v[0], v[1], v[2], v[3], v[4], v[5], v[6], start,
                                                           length);
        case 8:
            return morvak_hw_oscilloscope_get_data_raw_8ch(h, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                                                           start, length);
        default:
            // The array form is reached with 0 channels and passes the full pointer array, so it
            // reads eight channels like the 8ch form.
            return morvak_hw_oscilloscope_get_data_raw(h, v, CHANNELS, start, length);
        }
    }
    switch (form.channels) {
    case 1:
        return morvak_hw_oscilloscope_get_data_1ch(h, p[0], start, length);
    case 2:
        return morvak_hw_oscilloscope_get_data_2ch(h, p[0], p[1], start, length);
    case 3:
        return morvak_hw_oscilloscope_get_data_3ch(h, p[0], p[1], p[2], start, length);
    case 4:
        return morvak_hw_oscilloscope_get_data_4ch(h, p[0], p[1], p[2], p[3], start, length);
    case 5:
        return morvak_hw_oscilloscope_get_data_5ch(h, p[0], p[1], p[2], p[3], p[4], start, length);
    case 6:
        return morvak_hw_oscilloscope_get_data_6ch(h, p[0], p[1], p[2], p[3], p[4], p[5], start, length);
    case 7:
        return morvak_hw_oscilloscope_get_data_7ch(h, p[0], p[1], p[2], p[3], p[4], p[5], p[6], start,
                                                   length);
    case 8:
        return morvak_hw_oscilloscope_get_data_8ch(h, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], start,
                                                   length);
    default:
        // As in the raw half, 0 channels ends here and stands for eight channels in an array.
        return morvak_hw_oscilloscope_get_data(h, p, CHANNELS, start, length);
    }
}

// Runs its tests for each getter form. A new `out` is made for each test, filled with a marker, so
// a write to a channel or position that was not asked for can be seen.
class DataForms : public OscilloscopeExports, public ::testing::WithParamInterface<DataForm> {
protected:
    static constexpr float UNTOUCHED = -1234.0f;
    // 64 samples are more than the 40 of the measured record, and as many as the largest request
    // made below. A getter that failed to shorten that request would still stay inside the buffer
    // as long as it begins writing at the front.
    std::vector<std::vector<float>> out
        = std::vector<std::vector<float>>(CHANNELS, std::vector<float>(64, UNTOUCHED));

    // Compares whole buffers and not just their first samples, so a write in the middle is found
    // too.
    bool untouched() const
    {
        return std::all_of(out.begin(), out.end(), [](const auto& buffer) {
            return std::all_of(buffer.begin(), buffer.end(), [](float x) { return x == UNTOUCHED; });
        });
    }
};

TEST_P(DataForms, FillTheirChannelsAndTakeOneCount)
{
    const DataForm form = GetParam();
    measure(40, 40);
    // The count returned is the number of samples per channel and not the sum over the channels:
    // 40 for one channel as well as for eight.
    EXPECT_EQ(getData(scope, form, out, 0, 40), 40u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    const uint16_t n = form.channels == 0 ? CHANNELS : form.channels;
    for (uint16_t ch = 0; ch < CHANNELS; ++ch) {
        if (ch >= n) {
            EXPECT_EQ(out[ch][0], UNTOUCHED) << "channel " << ch << " was not asked for";
            continue;
        }
        if (form.raw) {
            // Raw samples are packed as bytes into the float buffer, so sample 39 is byte 39 and
            // lies within the tenth float. Reading through an unsigned byte pointer is allowed for
            // memory of another type.
            const auto* bytes = reinterpret_cast<const uint8_t*>(out[ch].data());
            EXPECT_EQ(bytes[39], ch * 16 + 39) << ch;
        } else {
            // Unsigned 8-bit words around the zero code 0x80.
            EXPECT_LT(out[ch][0], 0.0f) << ch;
        }
    }
    // A successful read uses up the data. A second read of the same range finds nothing ready,
    // even though the instrument has not been restarted.
    EXPECT_FALSE(morvak_hw_oscilloscope_is_data_ready(scope));
    EXPECT_EQ(getData(scope, form, out, 0, 40), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
}

TEST_P(DataForms, ReadsPastTheRecordEndAreClipped)
{
    measure(40, 40);
    // Of the 64 samples asked for from position 30 the record of 40 holds 40 - 30 = 10. They are
    // delivered and the shortening shows in the status.
    EXPECT_EQ(getData(scope, GetParam(), out, 30, 64), 10u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
}

TEST_P(DataForms, ReadsThatCannotDeliverKeepTheCount)
{
    // Before the first measurement there is nothing to fetch. The same status serves reads that
    // start outside the record or ask for no samples.
    EXPECT_EQ(getData(scope, GetParam(), out, 0, 40), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL) << "nothing ready";
    measure(40, 40);
    EXPECT_EQ(getData(scope, GetParam(), out, 40, 1), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL) << "start at the record length";
    // Start plus length wraps around to 0 here in 64 bits. A check that adds the two and compares
    // the sum with the record would accept this start, so it has to be compared by itself.
    EXPECT_EQ(getData(scope, GetParam(), out, UINT64_MAX, 1), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(getData(scope, GetParam(), out, 0, 0), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL) << "nothing asked";
    EXPECT_TRUE(untouched());
    // None of the refused reads may use up the measurement. The full read that follows proves it
    // by still getting all 40 samples.
    EXPECT_TRUE(morvak_hw_oscilloscope_is_data_ready(scope));
    EXPECT_EQ(getData(scope, GetParam(), out, 0, 40), 40u);
}

INSTANTIATE_TEST_SUITE_P(OscilloscopeExports, DataForms,
                         ::testing::Values(DataForm {0, false}, DataForm {1, false}, DataForm {2, false},
                                           DataForm {3, false}, DataForm {4, false}, DataForm {5, false},
                                           DataForm {6, false}, DataForm {7, false}, DataForm {8, false},
                                           DataForm {0, true}, DataForm {1, true}, DataForm {2, true},
                                           DataForm {3, true}, DataForm {4, true}, DataForm {5, true},
                                           DataForm {6, true}, DataForm {7, true}, DataForm {8, true}),
                         [](const auto& info) {
                             // The names are put together from letters and digits alone, because
                             // the output of operator<< has a space in the raw forms, which test
                             // names do not allow.
                             return std::string(info.param.raw ? "raw" : "float")
                                 + (info.param.channels ? std::to_string(info.param.channels) : "array");
                         });

TEST_F(OscilloscopeExports, MissingBuffersAreRefusedWithoutTakingTheCount)
{
    float a[40];
    // The data is made ready first, so the refusals below come from the arguments. With nothing
    // ready the calls could fail for that reason instead.
    measure(40, 40);
    EXPECT_EQ(morvak_hw_oscilloscope_get_data(scope, nullptr, 2, 0, 40), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_raw(scope, nullptr, 2, 0, 40), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    float* some[] = {a, a};
    // Here the array exists and the count is 0, so no channel is asked for. It is treated like a
    // missing array.
    EXPECT_EQ(morvak_hw_oscilloscope_get_data(scope, some, 0, 0, 40), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // With both buffers null there is no channel left to read. A single null among them is
    // allowed, and that channel is skipped, as the last call of this test shows.
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_2ch(scope, nullptr, nullptr, 0, 40), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_raw_1ch(scope, nullptr, 0, 40), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_TRUE(morvak_hw_oscilloscope_is_data_ready(scope));
    // One buffer of two is a read of that channel.
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_2ch(scope, nullptr, a, 0, 40), 40u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
}

TEST_F(OscilloscopeExports, StartIsJudgedAgainstTheMeasuredRecordNotTheRequestedOne)
{
    std::vector<float> a(200, 0.0f);
    measure(40, 40);
    // A longer record requested after the measurement does not make start 100 readable.
    ASSERT_EQ(morvak_hw_oscilloscope_set_record_length(scope, 200), 200u);
    // Position 100 lies inside the newly requested 200 samples but outside the 40 that were
    // measured. Judged by the request, this read would have been let through.
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_1ch(scope, a.data(), 100, 10), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(morvak_hw_oscilloscope_is_data_ready(scope));
    // The instrument keeps the record the refused read did not fetch.
    EXPECT_EQ(fake->releaseCount(), 0);
    // A shorter one does not make start 30 unreadable.
    ASSERT_EQ(morvak_hw_oscilloscope_set_record_length(scope, 20), 20u);
    // 30 + 10 reaches exactly the end of the measured 40, so the read is complete and not clipped,
    // although the requested length is down to 20 by now.
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_1ch(scope, a.data(), 30, 10), 10u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // The read that took the count tells the instrument once that the fetch is over.
    EXPECT_EQ(fake->releaseCount(), 1);
}

TEST_F(OscilloscopeExports, ShortInstrumentReadsAreClippedAndEmptyOnesUnsuccessful)
{
    std::vector<float> a(64), b(64);
    // The record is 40 samples long but the instrument hands over 25. The read returns what came
    // and reports it as clipped, the same status as for a request past the end of the record.
    measure(40, 25);
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_2ch(scope, a.data(), b.data(), 0, 40), 25u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
    // A second measurement on the same instrument, this time ready without a single sample. That
    // is a failure and not a clipped read, and it still uses up the ready state.
    measure(40, 0);
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_2ch(scope, a.data(), b.data(), 0, 40), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(morvak_hw_oscilloscope_is_data_ready(scope))
        << "a read that found nothing still took the count";
}

// ---- Tenaxil ----

TEST_F(OscilloscopeExports, TenaxilTestsTheChosenChannelsAndGivesTheResultOnce)
{
    EXPECT_TRUE(morvak_hw_oscilloscope_has_tenaxil(scope));
    EXPECT_FALSE(morvak_hw_oscilloscope_is_tenaxil_completed(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // The 9 is a filler that differs from the 1 and 0 expected later, so values left over from
    // here can't pass for a result.
    uint8_t result[2] = {9, 9};
    EXPECT_EQ(morvak_hw_oscilloscope_get_tenaxil_data(scope, result, 2), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);

    const uint8_t none[] = {0, 0, 0};
    EXPECT_FALSE(morvak_hw_oscilloscope_start_tenaxil_ex(scope, nullptr, 3));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_FALSE(morvak_hw_oscilloscope_start_tenaxil_ex(scope, none, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    // A missing or empty array is an invalid argument, while an array that enables nothing is well
    // formed and leaves no channel to test. Hence the two different statuses.
    EXPECT_FALSE(morvak_hw_oscilloscope_start_tenaxil_ex(scope, none, 3));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL) << "no channel to test";

    // Channel 1 cannot run the test; channel 0 and 2 can.
    const uint8_t chosen[] = {1, 1, 3};
    // One result byte per channel, placed in the fake before the start. The 7 for channel 2 is
    // there to be replaced by 0 when the results are read in full further down.
    fake->setTenaxilData(std::vector<uint8_t> {1, 0, 7, 2, 0, 0, 0, 0});
    // Channel 1 is asked for and can't be tested, yet the start succeeds with the other two. The 3
    // for channel 2 counts as true and arrives in the settings as 1.
    ASSERT_TRUE(morvak_hw_oscilloscope_start_tenaxil_ex(scope, chosen, 3));
    // The latest settings that reached the hardware show what was really started, which the C
    // interface does not tell. Channel 3 lies past the given count and is off, although it is
    // enabled for normal measurements.
    const auto started = fake->startedSettings().back();
    EXPECT_EQ(started.tenaxil, 1);
    EXPECT_EQ(started.channels[0].enabled, 1);
    EXPECT_EQ(started.channels[1].enabled, 0);
    EXPECT_EQ(started.channels[2].enabled, 1);
    EXPECT_EQ(started.channels[3].enabled, 0);
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_get_enabled(scope, 1)) << "the requested flags stay";
    EXPECT_FALSE(morvak_hw_oscilloscope_start_tenaxil(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL) << "a test is running";

    // The same event that ends a measurement ends the test. It must complete the Tenaxil test and
    // must not announce samples, as no record was measured.
    fake->raiseDataReady();
    fake->waitForEventLoop();
    EXPECT_TRUE(morvak_hw_oscilloscope_is_tenaxil_completed(scope));
    EXPECT_FALSE(morvak_hw_oscilloscope_is_data_ready(scope));
    EXPECT_EQ(morvak_hw_oscilloscope_get_tenaxil_data(scope, nullptr, 2), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_get_tenaxil_data(scope, result, 0), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_TRUE(morvak_hw_oscilloscope_is_tenaxil_completed(scope)) << "a refused call leaves the result";

    uint8_t all[8];
    // Taking two of the eight bytes uses up the whole result: the next call asks for eight and
    // gets none. A caller has to pass a buffer for as many channels as it wants in one call.
    EXPECT_EQ(morvak_hw_oscilloscope_get_tenaxil_data(scope, result, 2), 2u);
    EXPECT_EQ(result[0], 1);
    EXPECT_EQ(result[1], 0);
    EXPECT_EQ(morvak_hw_oscilloscope_get_tenaxil_data(scope, all, 8), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL) << "taken once";

    // The form without a channel set. The fake still holds the same eight result bytes, so a new
    // start makes them available once more, this time read in full.
    ASSERT_TRUE(morvak_hw_oscilloscope_start_tenaxil(scope));
    fake->raiseDataReady();
    fake->waitForEventLoop();
    EXPECT_EQ(morvak_hw_oscilloscope_get_tenaxil_data(scope, all, 8), 8u);
    EXPECT_EQ(all[2], 0) << "a result byte 7 is reported as 0";
    EXPECT_EQ(all[3], 2);

    fake->failNextStart("Hardware start failed");
    EXPECT_FALSE(morvak_hw_oscilloscope_start_tenaxil(scope));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    // The failure has to be primed again, because the first start used it up. Both start forms
    // must report it in the same way.
    fake->failNextStart("Hardware start failed");
    EXPECT_FALSE(morvak_hw_oscilloscope_start_tenaxil_ex(scope, chosen, 3));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
}

TEST_F(OscilloscopeExports, TenaxilWithoutSupportIsNotSupported)
{
    // On an instrument without the test the plain question is answered with false and SUCCESS. The
    // other calls need the feature and report NOT_SUPPORTED, even with arguments that would be
    // valid elsewhere.
    const uint32_t plain = enterPlain(BLOCK);
    const uint8_t bytes[] = {1, 1};
    uint8_t result[2];
    EXPECT_FALSE(morvak_hw_oscilloscope_has_tenaxil(plain));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_FALSE(morvak_hw_oscilloscope_is_tenaxil_completed(plain));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(morvak_hw_oscilloscope_start_tenaxil(plain));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(morvak_hw_oscilloscope_start_tenaxil_ex(plain, bytes, 2));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_get_tenaxil_data(plain, result, 2), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

TEST_F(OscilloscopeExports, ChannelCountAndAnUnlistedResolution)
{
    EXPECT_EQ(morvak_hw_oscilloscope_get_channel_count(scope), CHANNELS);
    EXPECT_EQ(morvak_hw_oscilloscope_get_channel_count(enterPlain(BLOCK)), 2u);
    // An instrument that lists no resolution: the query cannot answer and says so.
    auto hardware = FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(7005), 1);
    Testing::fillCapabilities(hardware->capabilities());
    // The list is emptied after fillCapabilities, which would fill it again. The current
    // resolution then has no entry to look up, which is a failed query and not an invalid
    // argument, since the caller passed none.
    hardware->capabilities().resolutions.clear();
    const uint32_t h = enter(hardware);
    EXPECT_FALSE(morvak_hw_oscilloscope_is_resolution_enhanced(h));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
}

} // namespace

// A record the instrument could not drop (a combination's member, say) would be read again: the
// read that took the count delivers its samples and says it did not succeed.
TEST_F(OscilloscopeExports, ARecordTheInstrumentCannotDropMakesTheReadUnsuccessful)
{
    std::vector<float> a(40);
    measure(40, 40);
    fake->setReleaseResult(false);
    // The full count comes back together with UNSUCCESSFUL. This is the one data read in these
    // tests where that status goes with delivered samples, so a host can't take the status alone
    // to mean an empty buffer.
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_1ch(scope, a.data(), 0, 40), 40u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    // The release is tried once and not repeated after it failed.
    EXPECT_EQ(fake->releaseCount(), 1);
}

} // namespace oscilloscope_exports_test
