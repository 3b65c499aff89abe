// The channel family of the C interface over oscilloscopes on fake hardware: the frame of every
// export, mask and index arguments, non-finite doubles, list getters and the status each export
// chooses.
#include "api/librarycontext.h"
#include "core/runtime/handlelist.h"
#include "instruments/generator.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "oscilloscope_fixture.h"
#include "special_values.h"

using namespace Morvak;
using Fakes::FakeHardwareOscilloscope;

namespace {

using testvalues::Inf;
using testvalues::NaN;

// Read it straight after the call under test. Another export can replace the status, as when
// has_terrabel reports SUCCESS after a run of NOT_SUPPORTED, so a getter squeezed in between would
// hide the result being checked.
int32_t status()
{
    return morvak_hw_get_last_status();
}

// A twin that counts the questions it is asked, remembers the channel sets it saw, and can
// refuse availability or round trigger times to a step.
struct CountingVerify : AbstractHardwareOscilloscopeVerify {
    using AbstractHardwareOscilloscopeVerify::AbstractHardwareOscilloscopeVerify;

    // Adds the count and leaves the answer to the base class, so the threshold cases run against
    // the real check rather than a canned one.
    double verifyTerrabelThreshold(uint16_t ch, double threshold) const override
    {
        ++calls;
        return AbstractHardwareOscilloscopeVerify::verifyTerrabelThreshold(ch, threshold);
    }
    // Answers yes whatever it is asked. The _ex tests are about how the caller's byte array turned
    // into a channel set, so the set is kept and the base's opinion is not sought.
    bool isChannelAvailable(uint16_t, int32_t, double, uint8_t, const Channels& channels) const override
    {
        ++calls;
        seenChannels = channels;
        return true;
    }
    // The answer is the mayEnable flag alone, which lets a test refuse an enable without building
    // a combination the base class would reject. The channel set is not recorded here.
    bool mayChannelBeEnabled(uint16_t, int32_t, double, uint8_t, const Channels&) const override
    {
        ++calls;
        return mayEnable;
    }
    // Takes the mode as an index, not a mask: a caller's mask 2 (1 << 1) arrives as mode 1, block
    // mode, and mask 1 arrives as mode 0, which gets false even while triggerAvailable is set.
    bool isChannelTriggerAvailable(uint16_t, int32_t mode, double, uint8_t, const Channels& channels,
                                   const Channels& triggered) const override
    {
        ++calls;
        seenChannels = channels;
        seenTriggered = triggered;
        return mode == 1 && triggerAvailable;
    }
    // Asks the base class first, then rounds its answer up to a whole number of steps. With a step
    // of 1e-3 a time of 2.5e-3 becomes ceil(2.5) * 1e-3 = 3e-3, which is what makes an export
    // report a modified value. A step of 0 passes the base's answer through.
    double verifyChannelTriggerTime(uint16_t ch, uint32_t i, double t, int32_t mode, double rate,
                                    uint32_t kind, uint32_t condition) const override
    {
        ++calls;
        const double v = AbstractHardwareOscilloscopeVerify::verifyChannelTriggerTime(ch, i, t, mode, rate,
                                                                                      kind, condition);
        return timeStep > 0 ? std::ceil(v / timeStep) * timeStep : v;
    }

    // Mutable because the overrides that count are const; atomic so that increments coming from
    // different threads would not be lost. Tests set it back to 0 just before the call they
    // measure.
    mutable std::atomic<int> calls {0};
    // These hold the sets of the latest question and are overwritten by the next. The trigger
    // question fills both, the plain availability question fills seenChannels alone, so
    // seenTriggered can still date from an earlier call.
    mutable Channels seenChannels, seenTriggered;
    bool triggerAvailable = true;
    bool mayEnable = true;
    // In seconds. It must be set before the call whose time it is to round, and 0 switches the
    // rounding off.
    double timeStep = 0;
};

// Sets up one initialised library and one fake oscilloscope with two channels per test. Tests act
// through the C exports on h(), and reach behind them through hardware, twin and scope to change
// conditions or see what arrived.
class ChannelExports : public ::testing::Test {
protected:
    // The order matters. The capabilities are filled in before the twin is built over their
    // address, and the twin is installed before h() creates the oscilloscope, because that
    // construction already asks the twin.
    void SetUp() override
    {
        morvak_hw_init();
        hardware = FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(), 2);
        Testing::fillCapabilities(hardware->capabilities());
        twin = std::make_shared<CountingVerify>(&hardware->capabilities());
        hardware->setVerify(twin);
    }
    // The library shuts down while the fixture still holds its reference to the oscilloscope, so
    // this reference is not the one that ends the object before morvak_hw_fini has run.
    void TearDown() override
    {
        morvak_hw_fini();
        scope.reset();
    }

    // Returns the hardware's own record, not a copy, so a write is seen by whoever reads the
    // capabilities afterwards, the twin included. The channel must be 0 or 1, since the fake is
    // created with two.
    OscilloscopeChannelCapabilities& caps(uint16_t ch = 0) { return hardware->capabilities().channels[ch]; }
    // The oscilloscope's handle; the front object is made at the first call, so a test can
    // shape the capabilities before.
    uint32_t h()
    {
        // Zero doubles as "not created yet". That works because 0 is no valid handle, which the
        // frame test checks. Later calls return the same number, so h() can be written inside any
        // expression without making a second oscilloscope.
        if (!handle) {
            scope = Oscilloscope::create(hardware);
            handle = getLibraryContext()->getHandleList()->add(scope);
        }
        return handle;
    }
    // Registers a new generator at each call. It gives the tests a handle that the list knows but
    // that belongs to the wrong type of object, a different failure path from a number the list
    // never gave out.
    uint32_t generatorHandle()
    {
        auto generator
            = Generator::create(Fakes::FakeHardwareGenerator::create(Fakes::fakeGeneratorCapabilities()));
        return getLibraryContext()->getHandleList()->add(generator);
    }

    std::shared_ptr<FakeHardwareOscilloscope> hardware;
    // Shared with the hardware, so a test can change the twin's flags after the oscilloscope
    // exists and the next question meets the new answer.
    std::shared_ptr<CountingVerify> twin;
    // Null until the first h(). A test that calls setMeasureMode on it directly has to call h()
    // beforehand.
    std::shared_ptr<Oscilloscope> scope;
    uint32_t handle = 0;
};

// ---- the frame of every export ----

struct FrameCase {
    // Also becomes part of the GoogleTest name, so it must be unique in its table and use only
    // letters, digits and underscores. The trigger test further down also picks cases by searching
    // this text for "trigger" and "_ex".
    const char* name;
    // Takes handle and channel and turns any result into a double, so exports returning flags,
    // counts, masks and voltages fit one table and share one failure value, 0.0.
    std::function<double(uint32_t, uint16_t)> call;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

// Uses one word twice: as text for the case name and pasted onto the export prefix for the call.
// __VA_OPT__ drops the comma when there are no further arguments, so CH(get_range) calls the
// export with just h and c. The lambda captures nothing, so extra arguments must be constants or
// globals such as ON.
#define CH(name, ...)                                                                                        \
    FrameCase                                                                                                \
    {                                                                                                        \
#name, [](uint32_t h, uint16_t c) {                                                                  \
            return double(morvak_hw_oscilloscope_channel_##name(h, c __VA_OPT__(, ) __VA_ARGS__));            \
        }       \
    }

// Marks both channels of the fake as enabled, or as triggered, for the _ex exports. The length 2
// is passed next to it and has to match.
const uint8_t ON[] = {1, 1};

// Arguments other than handle and channel are ordinary values, so that a refusal in the frame test
// stems from the handle or the channel. A new channel export belongs here too; the block mode test
// walks the same table and sorts the trigger entries by name.
const FrameCase FRAME_CASES[] = {
    CH(is_available),
    CH(is_available_ex, 2, 1e6, 8, ON, 2),
    CH(get_connector_type),
    CH(is_differential),
    CH(is_isolated),
    CH(get_impedance),
    CH(has_tenaxil),
    CH(is_range_max_reachable),
    CH(get_enabled),
    CH(set_enabled, 1),
    CH(get_couplings),
    CH(get_coupling),
    CH(set_coupling, 1),
    CH(get_ranges, nullptr, 0),
    CH(get_ranges_ex, 1, nullptr, 0),
    CH(get_range),
    CH(set_range, 2.0),
    CH(get_auto_ranging),
    CH(set_auto_ranging, 1),
    CH(get_bandwidths, nullptr, 0),
    CH(get_bandwidth),
    CH(set_bandwidth, 20e6),
    CH(has_terrabel),
    CH(get_terrabel_enabled),
    CH(set_terrabel_enabled, 1),
    CH(get_terrabel_threshold_min),
    CH(get_terrabel_threshold_max),
    CH(get_terrabel_threshold),
    CH(set_terrabel_threshold, 0.05),
    CH(verify_terrabel_threshold, 0.05),
    CH(get_data_value_min),
    CH(get_data_value_max),
    FrameCase {"get_data_value_range",
               [](uint32_t h, uint16_t c) {
                   // The result comes through pointers, so the lambda turns "nothing was written"
                   // into 0.0 to match the other cases. The marker 7 matters: starting from 0, an
                   // export that wrote zeros on failure would go unnoticed.
                   double lo = 7, hi = 7;
                   morvak_hw_oscilloscope_channel_get_data_value_range(h, c, &lo, &hi);
                   return lo == 7 && hi == 7 ? 0.0 : 1.0; // untouched on failure
               }},
    CH(get_data_raw_type),
    CH(get_data_raw_value_min),
    CH(get_data_raw_value_zero),
    CH(get_data_raw_value_max),
    FrameCase {"get_data_raw_value_range",
               [](uint32_t h, uint16_t c) {
                   // Same marker method with three 64-bit outputs; a write to any one of them
                   // turns the result into 1.0.
                   uint64_t lo = 7, zero = 7, hi = 7;
                   morvak_hw_oscilloscope_channel_get_data_raw_value_range(h, c, &lo, &zero, &hi);
                   return lo == 7 && zero == 7 && hi == 7 ? 0.0 : 1.0;
               }},
    CH(has_trigger),
    CH(has_trigger_ex, 2),
    CH(trigger_is_available),
    CH(trigger_is_available_ex, 2, 1e6, 8, ON, ON, 2),
    CH(trigger_is_triggered),
    CH(trigger_get_enabled),
    CH(trigger_set_enabled, 1),
    CH(trigger_get_kinds),
    CH(trigger_get_kinds_ex, 2),
    CH(trigger_get_kind),
    CH(trigger_set_kind, 1),
    CH(trigger_get_level_modes),
    CH(trigger_get_level_mode),
    CH(trigger_set_level_mode, 1),
    CH(trigger_get_level_count),
    CH(trigger_get_level, 0),
    CH(trigger_set_level, 0, 0.5),
    CH(trigger_get_hysteresis_count),
    CH(trigger_get_hysteresis, 0),
    CH(trigger_set_hysteresis, 0, 0.1),
    CH(trigger_get_conditions),
    CH(trigger_get_conditions_ex, 2, 1),
    CH(trigger_get_condition),
    CH(trigger_set_condition, 4),
    CH(trigger_get_time_count),
    CH(trigger_get_time, 0),
    CH(trigger_set_time, 0, 1e-3),
    CH(trigger_verify_time, 0, 1e-3),
    CH(trigger_verify_time_ex, 0, 1e-3, 2, 1e6, 1, 4),
};
// The table's macros end here: the program's unity batch goes on with other sources, which may
// define their own under these names.
#undef CH

// A parameterized suite has one parameter type, fixed by its class, so this table and those that
// follow have a class of their own over the common fixture.
class ChannelFrame : public ChannelExports, public ::testing::WithParamInterface<FrameCase> { };

// Walks the refusals from the outside in: unknown handle, handle of another type, channel out of
// range. Status is checked after each, because 0.0 alone could also be a legitimate answer such as
// a cleared flag.
TEST_P(ChannelFrame, BadHandleWrongObjectAndChannelPastTheEndGiveTheFailureValue)
{
    const auto& call = GetParam().call;
    // Zero and a made-up non-zero number are both tried, so a mere check against 0 would not be
    // enough to pass.
    EXPECT_EQ(call(0, 0), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    EXPECT_EQ(call(0xDEAD, 0), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    // A generator is no oscilloscope: INVALID_HANDLE, not INVALID_CHANNEL.
    EXPECT_EQ(call(generatorHandle(), 0), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    // With two channels, 2 is the first index past the end and 0xFFFF the largest a uint16_t can
    // hold. Together they cover an off-by-one and a far overrun.
    EXPECT_EQ(call(h(), 2), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_CHANNEL);
    EXPECT_EQ(call(h(), 0xFFFF), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_CHANNEL);
    // The same call on a real channel gets past the frame.
    call(h(), 1);
    // The result and exact status are left open here, since an export may still decline for
    // reasons of its own. What counts is that a valid handle and channel do not end in one of the
    // two frame errors.
    EXPECT_NE(status(), MORVAK_HW_STATUS_INVALID_CHANNEL);
    EXPECT_NE(status(), MORVAK_HW_STATUS_INVALID_HANDLE);

    const uint32_t open = h();
    // After shutdown the status names the library, not the handle, so the check for an initialised
    // library must come before the handle is looked up.
    morvak_hw_fini();
    EXPECT_EQ(call(open, 0), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    // Balances the shutdown above, so that the morvak_hw_fini in TearDown again has an initialised
    // library to close.
    morvak_hw_init();
}

// The lambda supplies the readable suffix of each test name; without it the cases would be
// numbered, and their numbers would shift when a case is inserted into the table.
INSTANTIATE_TEST_SUITE_P(EveryExport, ChannelFrame, ::testing::ValuesIn(FRAME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// This export takes a handle and no channel, so it does not fit the frame table and has its own
// test. A count of 0 by itself would be ambiguous; the status tells a wrong object apart.
TEST_F(ChannelExports, ChannelCountAnswersForOscilloscopesOnly)
{
    EXPECT_EQ(morvak_hw_oscilloscope_get_channel_count(h()), 2);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_get_channel_count(generatorHandle()), 0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

// ---- mask arguments ----

struct MaskCase {
    const char* name;
    // The one mask under test is the second argument, everything else is fixed in the lambda. The
    // mask is 64 bits wide here, and entries narrow it where the export takes 32.
    std::function<double(uint32_t, uint64_t)> call;
    uint64_t valid;     // a mask the call takes
    unsigned lastIndex; // the family's largest index
    // The value a refused setter returns (the current setting); null: the failure value 0.
    std::function<double(uint32_t)> current;
};

void PrintTo(const MaskCase& c, std::ostream* os)
{
    *os << c.name;
}

// The expr argument is pasted into the lambda body, so it must use the names h and m. Narrowing m
// to uint32_t in an entry loses nothing: the largest mask tried is 1 << 15, from a last index of
// 14.
#define MASK(label, valid, last, expr, current)                                                              \
    MaskCase                                                                                                 \
    {                                                                                                        \
        label, [](uint32_t h, uint64_t m) { return double(expr); }, valid, last, current                     \
    }

// This reader and the next three ask channel 0, the channel the mask cases write to. They give the
// test the setting before and after a refused call.
double currentCoupling(uint32_t h)
{
    return double(morvak_hw_oscilloscope_channel_get_coupling(h, 0));
}
double currentKind(uint32_t h)
{
    return double(morvak_hw_oscilloscope_channel_trigger_get_kind(h, 0));
}
double currentLevelMode(uint32_t h)
{
    return double(morvak_hw_oscilloscope_channel_trigger_get_level_mode(h, 0));
}
double currentCondition(uint32_t h)
{
    return double(morvak_hw_oscilloscope_channel_trigger_get_condition(h, 0));
}

// There is one entry per mask argument, not per export: trigger_verify_time_ex appears three
// times, for mode, kind and condition, with the other masks held valid. The valid mask has to
// produce a non-zero result, because the test requires it. A nullptr reader becomes an empty
// std::function, which the test sees as false.
const MaskCase MASK_CASES[] = {
    MASK("set_coupling", 2, 4, morvak_hw_oscilloscope_channel_set_coupling(h, 0, m), currentCoupling),
    MASK("get_ranges_ex", 1, 4, morvak_hw_oscilloscope_channel_get_ranges_ex(h, 0, m, nullptr, 0), nullptr),
    MASK("is_available_ex", 2, 1,
         morvak_hw_oscilloscope_channel_is_available_ex(h, 0, uint32_t(m), 1e6, 8, ON, 2), nullptr),
    MASK("has_trigger_ex", 2, 1, morvak_hw_oscilloscope_channel_has_trigger_ex(h, 0, uint32_t(m)), nullptr),
    MASK("trigger_is_available_ex", 2, 1,
         morvak_hw_oscilloscope_channel_trigger_is_available_ex(h, 0, uint32_t(m), 1e6, 8, ON, ON, 2),
         nullptr),
    MASK("trigger_get_kinds_ex", 2, 1, morvak_hw_oscilloscope_channel_trigger_get_kinds_ex(h, 0, uint32_t(m)),
         nullptr),
    MASK("trigger_set_kind", 2, 14, morvak_hw_oscilloscope_channel_trigger_set_kind(h, 0, m), currentKind),
    MASK("trigger_set_level_mode", 2, 1,
         morvak_hw_oscilloscope_channel_trigger_set_level_mode(h, 0, uint32_t(m)), currentLevelMode),
    MASK("trigger_set_condition", 2, 4,
         morvak_hw_oscilloscope_channel_trigger_set_condition(h, 0, uint32_t(m)), currentCondition),
    MASK("trigger_get_conditions_ex_mode", 2, 1,
         morvak_hw_oscilloscope_channel_trigger_get_conditions_ex(h, 0, uint32_t(m), 1), nullptr),
    MASK("trigger_get_conditions_ex_kind", 2, 14,
         morvak_hw_oscilloscope_channel_trigger_get_conditions_ex(h, 0, 2, m), nullptr),
    MASK("trigger_verify_time_ex_mode", 2, 1,
         morvak_hw_oscilloscope_channel_trigger_verify_time_ex(h, 0, 0, 1e-3, uint32_t(m), 1e6, 1, 2),
         nullptr),
    MASK("trigger_verify_time_ex_kind", 2, 14,
         morvak_hw_oscilloscope_channel_trigger_verify_time_ex(h, 0, 0, 1e-3, 2, 1e6, m, 2), nullptr),
    MASK("trigger_verify_time_ex_condition", 2, 4,
         morvak_hw_oscilloscope_channel_trigger_verify_time_ex(h, 0, 0, 1e-3, 2, 1e6, 1, uint32_t(m)),
         nullptr),
};
#undef MASK

class ChannelMasks : public ChannelExports, public ::testing::WithParamInterface<MaskCase> { };

// Tries three malformed masks and then the good one on the same oscilloscope, so the last step
// also shows that the refusals left the channel usable.
TEST_P(ChannelMasks, ZeroTwoBitsOrPastTheLastIndexAreInvalidOneBitIsTaken)
{
    const MaskCase& c = GetParam();
    // Adds a second bit the family does have, so the mask is wrong for its bit count alone. A
    // valid mask of 2 gives 2 | 1 = 3 and a valid mask of 1 gives 1 | 2 = 3.
    const uint64_t twoBits = c.valid | (c.valid == 1 ? 2 : 1);
    // The third mask has a single bit just past the family: a last index of 4 gives 1 << 5 = 32, a
    // last index of 1 gives 1 << 2 = 4. The braces around uint64_t keep the elements one type,
    // which the list deduction needs, and the shift 64 bits wide.
    for (const uint64_t mask : {uint64_t {0}, twoBits, uint64_t {1} << (c.lastIndex + 1)}) {
        // Read before the refused call, because a setter hands back the setting that still holds.
        // Exports without a reader are expected to give 0.0.
        const double before = c.current ? c.current(h()) : 0.0;
        EXPECT_EQ(c.call(h(), mask), before) << "mask " << mask;
        EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE) << "mask " << mask;
        // The setting is read again only after the status was checked, as the getter is an export
        // too and may change the status.
        if (c.current) {
            EXPECT_EQ(c.current(h()), before) << "a refused mask changes nothing";
        }
    }
    // For setters the result is the mask now in force, for the others a count, a flag, a mask or a
    // time. All of them are non-zero for a valid mask, so one check covers them.
    const double result = c.call(h(), c.valid);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_NE(result, 0.0);
}

INSTANTIATE_TEST_SUITE_P(EveryMaskArgument, ChannelMasks, ::testing::ValuesIn(MASK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- non-finite doubles ----

struct DoubleCase {
    const char* name;
    // The double under test comes second; mode, kind, condition and the rest are fixed to values
    // that would be accepted, so that a refusal points at the double.
    std::function<double(uint32_t, double)> call;
    std::function<double(uint32_t)> stored; // what a refused call returns and keeps; null: 0
};

void PrintTo(const DoubleCase& c, std::ostream* os)
{
    *os << c.name;
}

// The verify entries have a reader even though they store nothing, because when refused they
// return the stored setting, not the bad argument. The sample rate entries have none: with a bad
// rate they answer 0, as a time or as false.
const DoubleCase DOUBLE_CASES[] = {
    {"set_range", [](uint32_t h, double x) { return morvak_hw_oscilloscope_channel_set_range(h, 0, x); },
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_get_range(h, 0); }},
    {"set_bandwidth",
     [](uint32_t h, double x) { return morvak_hw_oscilloscope_channel_set_bandwidth(h, 0, x); },
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_get_bandwidth(h, 0); }},
    {"set_terrabel_threshold",
     [](uint32_t h, double x) { return morvak_hw_oscilloscope_channel_set_terrabel_threshold(h, 0, x); },
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_get_terrabel_threshold(h, 0); }},
    {"verify_terrabel_threshold",
     [](uint32_t h, double x) { return morvak_hw_oscilloscope_channel_verify_terrabel_threshold(h, 0, x); },
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_get_terrabel_threshold(h, 0); }},
    {"trigger_set_level",
     [](uint32_t h, double x) { return morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 0, x); },
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_get_level(h, 0, 0); }},
    {"trigger_set_hysteresis",
     [](uint32_t h, double x) { return morvak_hw_oscilloscope_channel_trigger_set_hysteresis(h, 0, 0, x); },
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_get_hysteresis(h, 0, 0); }},
    {"trigger_set_time",
     [](uint32_t h, double x) { return morvak_hw_oscilloscope_channel_trigger_set_time(h, 0, 0, x); },
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_get_time(h, 0, 0); }},
    {"trigger_verify_time",
     [](uint32_t h, double x) { return morvak_hw_oscilloscope_channel_trigger_verify_time(h, 0, 0, x); },
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_get_time(h, 0, 0); }},
    {"trigger_verify_time_ex_seconds",
     [](uint32_t h, double x) {
         // Varies the time while the rate stays at 1e6. The entry after it does the reverse, since
         // one export has two doubles that need checking separately and that fail with different
         // values.
         return morvak_hw_oscilloscope_channel_trigger_verify_time_ex(h, 0, 0, x, 2, 1e6, 1, 2);
     },
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_get_time(h, 0, 0); }},
    {"trigger_verify_time_ex_rate",
     [](uint32_t h, double x) {
         return morvak_hw_oscilloscope_channel_trigger_verify_time_ex(h, 0, 0, 1e-3, 2, x, 1, 2);
     },
     nullptr},
    {"is_available_ex_rate",
     [](uint32_t h, double x) {
         return double(morvak_hw_oscilloscope_channel_is_available_ex(h, 0, 2, x, 8, ON, 2));
     },
     nullptr},
    {"trigger_is_available_ex_rate",
     [](uint32_t h, double x) {
         return double(morvak_hw_oscilloscope_channel_trigger_is_available_ex(h, 0, 2, x, 8, ON, ON, 2));
     },
     nullptr},
};

class ChannelNonFinite : public ChannelExports, public ::testing::WithParamInterface<DoubleCase> { };

// A non-finite number must stop in the export itself. The call count proves that, as a correct
// return value alone would not show whether the twin had been handed a NaN.
TEST_P(ChannelNonFinite, RefusedAsInvalidBeforeTheChannelOrItsTwinIsAsked)
{
    const DoubleCase& c = GetParam();
    const uint32_t scopeHandle = h(); // building the oscilloscope asks the twin
    // NaN is false in every ordered comparison, so a plain test like x <= 0 lets it through. The
    // two infinities are tried because a simple clip would turn them into a limit instead of
    // refusing them.
    for (const double x : {NaN, Inf, -Inf}) {
        const double before = c.stored ? c.stored(scopeHandle) : 0.0;
        // Reset after the stored value was read and right before the call, so that questions asked
        // by the getter or by construction are not charged to the call under test.
        twin->calls = 0;
        EXPECT_EQ(c.call(h(), x), before) << x;
        EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE) << x;
        EXPECT_EQ(twin->calls, 0) << x;
        if (c.stored) {
            // Comes last in the round because the getter could itself ask the twin and would spoil
            // the count checked above.
            EXPECT_EQ(c.stored(h()), before) << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryDoubleArgument, ChannelNonFinite, ::testing::ValuesIn(DOUBLE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the status each setter chooses ----

struct RuleCase {
    const char* name;
    // Brings the channel into the state the rule needs, after the oscilloscope was created and
    // before the measured call. It receives the fixture as well, for cases that have to reach the
    // fakes.
    std::function<void(ChannelExports&, uint32_t)> prepare;
    std::function<double(uint32_t)> call;
    // The value that holds after the call, not the one asked for: the rounded or clipped value if
    // it was adapted, the previous setting if it was refused.
    double expected;
    int32_t expectedStatus;
};

void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

void none(ChannelExports&, uint32_t) { }
// The range has to be set too, not just the level mode. While auto-ranging is on, a level past the
// range may raise the range, so a request for 5 could be held to the highest range, 4, instead of
// to 2.
void absoluteLevels(ChannelExports&, uint32_t h)
{
    // Range 2 switches auto-ranging off: the level limits are the range.
    morvak_hw_oscilloscope_channel_set_range(h, 0, 2);
    morvak_hw_oscilloscope_channel_trigger_set_level_mode(h, 0, 2);
}

double setRange(uint32_t h, double x)
{
    return morvak_hw_oscilloscope_channel_set_range(h, 0, x);
}
double setLevel(uint32_t h, double x)
{
    return morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 0, x);
}

// Each case starts from a new fixture, so unprepared values are the defaults: a refused range
// gives back 4, a refused time 1e-3. Three outcomes are told apart. A range of 0.5 lies between
// 0.4 and 0.8, becomes 0.8 and is modified; 10 lies past the list, becomes 4 and is clipped; -1
// has no sensible neighbour and is invalid, leaving the setting alone.
const RuleCase RULE_CASES[] = {
    // Ranges {0.2, 0.4, 0.8, 2, 4}; the highest is the default.
    {"range_listed", none, [](uint32_t h) { return setRange(h, 0.8); }, 0.8, MORVAK_HW_STATUS_SUCCESS},
    {"range_within_tolerance_above", none, [](uint32_t h) { return setRange(h, 0.8 + 5e-10); }, 0.8,
     MORVAK_HW_STATUS_SUCCESS},
    {"range_within_tolerance_below", none, [](uint32_t h) { return setRange(h, 0.8 - 5e-10); }, 0.8,
     MORVAK_HW_STATUS_SUCCESS},
    {"range_past_tolerance_rounds_up", none, [](uint32_t h) { return setRange(h, 0.8 + 2e-9); }, 2,
     MORVAK_HW_STATUS_VALUE_MODIFIED},
    {"range_between", none, [](uint32_t h) { return setRange(h, 0.5); }, 0.8,
     MORVAK_HW_STATUS_VALUE_MODIFIED},
    {"range_above_highest_clipped", none, [](uint32_t h) { return setRange(h, 10); }, 4,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    {"range_negative", none, [](uint32_t h) { return setRange(h, -1); }, 4, MORVAK_HW_STATUS_INVALID_VALUE},
    {"range_zero", none, [](uint32_t h) { return setRange(h, 0); }, 4, MORVAK_HW_STATUS_INVALID_VALUE},
    // Bandwidths {20e6, 100e6}; the last is the default.
    {"bandwidth_listed", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_set_bandwidth(h, 0, 20e6); }, 20e6,
     MORVAK_HW_STATUS_SUCCESS},
    {"bandwidth_halfway_takes_higher", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_set_bandwidth(h, 0, 60e6); }, 100e6,
     MORVAK_HW_STATUS_VALUE_MODIFIED},
    // Clipped and modified at once: clipped wins.
    {"bandwidth_above_clipped", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_set_bandwidth(h, 0, 1e9); }, 100e6,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    {"bandwidth_below_clipped", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_set_bandwidth(h, 0, 1); }, 20e6,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    {"bandwidth_zero", none, [](uint32_t h) { return morvak_hw_oscilloscope_channel_set_bandwidth(h, 0, 0); },
     100e6, MORVAK_HW_STATUS_INVALID_VALUE},
    // Terrabel thresholds [0.01, 0.1], 0.03 stored.
    {"terrabel_threshold_inside", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_set_terrabel_threshold(h, 0, 0.05); }, 0.05,
     MORVAK_HW_STATUS_SUCCESS},
    {"terrabel_threshold_below_min_clipped", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_set_terrabel_threshold(h, 0, 0.005); }, 0.01,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    {"terrabel_threshold_zero", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_set_terrabel_threshold(h, 0, 0); }, 0.03,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"terrabel_verify_above_max_clipped", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_verify_terrabel_threshold(h, 0, 1); }, 0.1,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    {"terrabel_verify_negative_gives_stored", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_verify_terrabel_threshold(h, 0, -1); }, 0.03,
     MORVAK_HW_STATUS_INVALID_VALUE},
    // Levels: 0.5 is level 0's default.
    {"level_unchanged", none, [](uint32_t h) { return setLevel(h, 0.5); }, 0.5, MORVAK_HW_STATUS_SUCCESS},
    {"level_relative_taken", none, [](uint32_t h) { return setLevel(h, 0.25); }, 0.25,
     MORVAK_HW_STATUS_SUCCESS},
    {"level_relative_above_clipped", none, [](uint32_t h) { return setLevel(h, 1.5); }, 1,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    {"level_relative_below_clipped", none, [](uint32_t h) { return setLevel(h, -0.3); }, 0,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    {"level_absolute_taken", absoluteLevels, [](uint32_t h) { return setLevel(h, 1); }, 1,
     MORVAK_HW_STATUS_SUCCESS},
    {"level_absolute_above_clipped", absoluteLevels, [](uint32_t h) { return setLevel(h, 5); }, 2,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    {"level_absolute_below_clipped", absoluteLevels, [](uint32_t h) { return setLevel(h, -5); }, -2,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    // Hystereses: 0.05 is the default.
    {"hysteresis_taken", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_set_hysteresis(h, 0, 0, 0.2); }, 0.2,
     MORVAK_HW_STATUS_SUCCESS},
    {"hysteresis_above_clipped", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_set_hysteresis(h, 0, 0, 2); }, 1,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    {"hysteresis_below_clipped", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_set_hysteresis(h, 0, 0, -1); }, 0,
     MORVAK_HW_STATUS_VALUE_CLIPPED},
    // Times: condition 2 has one time, 0.001 by default; the twin keeps whole milliseconds.
    {"time_taken", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_set_time(h, 0, 0, 3e-3); }, 3e-3,
     MORVAK_HW_STATUS_SUCCESS},
    {"time_modified", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_set_time(h, 0, 0, 2.5e-3); }, 3e-3,
     MORVAK_HW_STATUS_VALUE_MODIFIED},
    {"time_zero", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_set_time(h, 0, 0, 0); }, 1e-3,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"time_negative", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_set_time(h, 0, 0, -1); }, 1e-3,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"verify_time_modified", none,
     [](uint32_t h) { return morvak_hw_oscilloscope_channel_trigger_verify_time(h, 0, 0, 4.2e-3); }, 5e-3,
     MORVAK_HW_STATUS_VALUE_MODIFIED},
    {"verify_time_ex_modified", none,
     [](uint32_t h) {
         // Kind 1 << 3 and condition 1 << 1 are not the channel's defaults, which shows that the
         // _ex form goes by its arguments. The time 4.2e-3 is 4.2 steps of a millisecond and
         // rounds up to 5e-3.
         return morvak_hw_oscilloscope_channel_trigger_verify_time_ex(h, 0, 0, 4.2e-3, 2, 1e6, 1 << 3,
                                                                      1 << 1);
     },
     5e-3, MORVAK_HW_STATUS_VALUE_MODIFIED},
    {"verify_time_ex_zero_gives_stored", none,
     [](uint32_t h) {
         // A time of 0 is refused before any rounding. The answer is the channel's stored time,
         // 1e-3, even though kind and condition in the arguments differ from the selected ones.
         return morvak_hw_oscilloscope_channel_trigger_verify_time_ex(h, 0, 0, 0, 2, 1e6, 1 << 3, 1 << 1);
     },
     1e-3, MORVAK_HW_STATUS_INVALID_VALUE},
};

class ChannelRules : public ChannelExports, public ::testing::WithParamInterface<RuleCase> { };

TEST_P(ChannelRules, ReturnsTheValueThatHoldsWithItsStatus)
{
    const RuleCase& c = GetParam();
    // Set ahead of h(), so construction and the later calls meet the same rounding. The default of
    // 1e-3 is itself a whole step and stays as it is.
    twin->timeStep = 1e-3;
    c.prepare(*this, h());
    // The tolerance absorbs the error of multiplying the step back, yet is far below the 5e-10 by
    // which the range cases miss a listed value. So the test can still tell the listed 0.8 from
    // the requested 0.8 + 5e-10.
    EXPECT_NEAR(c.call(h()), c.expected, 1e-12);
    EXPECT_EQ(status(), c.expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(EverySetter, ChannelRules, ::testing::ValuesIn(RULE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- indices ----

struct IndexCase {
    const char* name;
    uint64_t kind;      // the trigger kind mask to select first
    uint32_t condition; // the condition mask to select first
    // Takes handle and index; the value to write, where there is one, is fixed in the helper.
    std::function<double(uint32_t, uint32_t)> call;
    uint32_t index;
    // A negative status is treated as a refusal by the test, which then also requires the result
    // 0.0.
    int32_t expectedStatus;
};

void PrintTo(const IndexCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr uint64_t RISING = 1 << 0;        // 1 level, 1 hysteresis
constexpr uint64_t INSIDE_WINDOW = 1 << 2; // 2 levels, no hysteresis
constexpr uint64_t ANY_EDGE = 1 << 4;      // 1 level, 2 hystereses
// Condition bit 0 leaves the trigger without a time, bit 1 gives it exactly one, at index 0. That
// separates "this index is too high" from "there is nothing to index".
constexpr uint32_t NO_TIME = 1 << 0, ONE_TIME = 1 << 1;

double getLevel(uint32_t h, uint32_t i)
{
    return morvak_hw_oscilloscope_channel_trigger_get_level(h, 0, i);
}
// Writes 0.5, which is within the limits in relative mode, so a refusal can only be about the
// index. The other writing helpers use harmless values for the same reason.
double putLevel(uint32_t h, uint32_t i)
{
    return morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, i, 0.5);
}
double getHysteresis(uint32_t h, uint32_t i)
{
    return morvak_hw_oscilloscope_channel_trigger_get_hysteresis(h, 0, i);
}
double putHysteresis(uint32_t h, uint32_t i)
{
    return morvak_hw_oscilloscope_channel_trigger_set_hysteresis(h, 0, i, 0.1);
}
double getTime(uint32_t h, uint32_t i)
{
    return morvak_hw_oscilloscope_channel_trigger_get_time(h, 0, i);
}
double putTime(uint32_t h, uint32_t i)
{
    return morvak_hw_oscilloscope_channel_trigger_set_time(h, 0, i, 1e-3);
}
double checkTime(uint32_t h, uint32_t i)
{
    return morvak_hw_oscilloscope_channel_trigger_verify_time(h, 0, i, 1e-3);
}
// Names its condition itself instead of relying on the selected one. The table runs it with
// NO_TIME selected, and the sibling below with ONE_TIME selected, so a count taken from the
// channel's settings would give the wrong status in both cases.
double checkTimeExOneTime(uint32_t h, uint32_t i)
{
    return morvak_hw_oscilloscope_channel_trigger_verify_time_ex(h, 0, i, 1e-3, 2, 1e6, RISING, ONE_TIME);
}
double checkTimeExNoTime(uint32_t h, uint32_t i)
{
    return morvak_hw_oscilloscope_channel_trigger_verify_time_ex(h, 0, i, 1e-3, 2, 1e6, RISING, NO_TIME);
}

// The same index can be wrong or right depending on the kind: level 1 is past the end for RISING,
// which has one level, and fine for INSIDE_WINDOW, which has two. When the count is 0, even index
// 0 gives NOT_SUPPORTED, not INVALID_INDEX. The index 0xFFFFFFFF would wrap to 0 in a check that
// adds one to it first.
const IndexCase INDEX_CASES[] = {
    {"level_past_count", RISING, ONE_TIME, getLevel, 1, MORVAK_HW_STATUS_INVALID_INDEX},
    {"level_second_of_window", INSIDE_WINDOW, ONE_TIME, getLevel, 1, MORVAK_HW_STATUS_SUCCESS},
    {"level_past_window", INSIDE_WINDOW, ONE_TIME, getLevel, 2, MORVAK_HW_STATUS_INVALID_INDEX},
    {"level_huge", RISING, ONE_TIME, getLevel, 0xFFFFFFFF, MORVAK_HW_STATUS_INVALID_INDEX},
    {"set_level_past_count", RISING, ONE_TIME, putLevel, 1, MORVAK_HW_STATUS_INVALID_INDEX},
    {"hysteresis_past_count", RISING, ONE_TIME, getHysteresis, 1, MORVAK_HW_STATUS_INVALID_INDEX},
    {"hysteresis_second_of_any_edge", ANY_EDGE, ONE_TIME, putHysteresis, 1, MORVAK_HW_STATUS_SUCCESS},
    {"hysteresis_none_for_window", INSIDE_WINDOW, ONE_TIME, getHysteresis, 0, MORVAK_HW_STATUS_NOT_SUPPORTED},
    {"set_hysteresis_none_for_window", INSIDE_WINDOW, ONE_TIME, putHysteresis, 0,
     MORVAK_HW_STATUS_NOT_SUPPORTED},
    {"time_past_count", RISING, ONE_TIME, getTime, 1, MORVAK_HW_STATUS_INVALID_INDEX},
    {"set_time_past_count", RISING, ONE_TIME, putTime, 1, MORVAK_HW_STATUS_INVALID_INDEX},
    {"verify_time_past_count", RISING, ONE_TIME, checkTime, 1, MORVAK_HW_STATUS_INVALID_INDEX},
    {"time_none_without_timing", RISING, NO_TIME, getTime, 0, MORVAK_HW_STATUS_NOT_SUPPORTED},
    {"set_time_none_without_timing", RISING, NO_TIME, putTime, 0, MORVAK_HW_STATUS_NOT_SUPPORTED},
    {"verify_time_ex_past_count", RISING, NO_TIME, checkTimeExOneTime, 1, MORVAK_HW_STATUS_INVALID_INDEX},
    {"verify_time_ex_none_without_timing", RISING, ONE_TIME, checkTimeExNoTime, 0,
     MORVAK_HW_STATUS_NOT_SUPPORTED},
};

class ChannelIndices : public ChannelExports, public ::testing::WithParamInterface<IndexCase> { };

TEST_P(ChannelIndices, IndexAtOrPastTheCountIsInvalidAndACountOfZeroUnsupported)
{
    const IndexCase& c = GetParam();
    // Kind first, then condition: a change of kind can move the condition to one the new kind has,
    // which would undo a condition selected earlier.
    morvak_hw_oscilloscope_channel_trigger_set_kind(h(), 0, c.kind);
    morvak_hw_oscilloscope_channel_trigger_set_condition(h(), 0, c.condition);
    // Reads the status of the set_condition call just above. An assertion is used so that a case
    // whose condition was not taken stops here instead of being judged against the wrong count.
    ASSERT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    const double result = c.call(h(), c.index);
    EXPECT_EQ(status(), c.expectedStatus);
    // For a success the number itself is not compared, since it is simply the setting the channel
    // holds; a refusal has one defined result.
    if (c.expectedStatus < 0) {
        EXPECT_EQ(result, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryIndexedValue, ChannelIndices, ::testing::ValuesIn(INDEX_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- list getters ----

struct ListCase {
    const char* name;
    // Takes handle, buffer and buffer length in elements, and returns the length of the full list.
    std::function<uint32_t(uint32_t, double*, uint32_t)> call;
    // The whole list in the order the export must write it. It may not be empty, because the test
    // reads its first element.
    std::vector<double> expected;
};

void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

// The buffer and length stay open for the test to vary. Empty lists need different capabilities
// and a different status, so they are checked in a test of their own.
const ListCase LIST_CASES[] = {
    {"ranges",
     [](uint32_t h, double* l, uint32_t n) { return morvak_hw_oscilloscope_channel_get_ranges(h, 0, l, n); },
     {0.2, 0.4, 0.8, 2, 4}},
    {"ranges_ex_resistance",
     [](uint32_t h, double* l, uint32_t n) {
         // Asks for the ranges of coupling bit 4 while the channel stays on its default coupling,
         // so the list must follow the argument and not the current setting.
         return morvak_hw_oscilloscope_channel_get_ranges_ex(h, 0, 1 << 4, l, n);
     },
     {200, 2000}},
    {"bandwidths",
     [](uint32_t h, double* l, uint32_t n) {
         return morvak_hw_oscilloscope_channel_get_bandwidths(h, 0, l, n);
     },
     {20e6, 100e6}},
};

class ChannelLists : public ChannelExports, public ::testing::WithParamInterface<ListCase> { };

// Pins down the usual two-step use: ask for the count without a buffer, then fetch. The return
// value is the full count in each variant, however little was written.
TEST_P(ChannelLists, CountWithoutBufferAndNeverPastTheGivenLength)
{
    const ListCase& c = GetParam();
    const auto n = uint32_t(c.expected.size());
    EXPECT_EQ(c.call(h(), nullptr, 0), n);
    // A null pointer wins over the length: claiming room for 100 elements must still be a pure
    // count and no write.
    EXPECT_EQ(c.call(h(), nullptr, 100), n);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);

    // Two spare elements at the end and a marker of -7, which is in none of the lists, make any
    // write past the permitted length visible.
    std::vector<double> buffer(n + 2, -7.0);
    EXPECT_EQ(c.call(h(), buffer.data(), 0), n);
    EXPECT_EQ(buffer, std::vector<double>(n + 2, -7.0));

    // A buffer shorter than the list gets the first part, here one element, while the returned n
    // tells the caller how much is missing.
    EXPECT_EQ(c.call(h(), buffer.data(), 1), n);
    EXPECT_EQ(buffer[0], c.expected[0]);
    EXPECT_EQ(buffer[1], -7.0);

    // With more room than needed the write stops at the end of the list; the element after it
    // keeps its marker instead of being padded with zeros.
    EXPECT_EQ(c.call(h(), buffer.data(), n + 2), n);
    EXPECT_EQ(std::vector<double>(buffer.begin(), buffer.begin() + n), c.expected);
    EXPECT_EQ(buffer[n], -7.0);
}

INSTANTIATE_TEST_SUITE_P(EveryList, ChannelLists, ::testing::ValuesIn(LIST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelExports, EmptyListsAreReportedAsTheFamilyNames)
{
    // Changed before the first h(), so the oscilloscope is created from the reduced record. Only
    // bits 0 and 1 remain, and the coupling 1 << 4 asked for below is one the channel lacks.
    caps().couplings = 0b00011; // no current or resistance
    caps().bandwidths.clear();
    double buffer[4] = {-7, -7, -7, -7};
    // A coupling the channel does not have makes the argument wrong, so the empty answer comes
    // with INVALID_VALUE. An empty bandwidth list, just below, is a correct answer to a correct
    // question and comes with SUCCESS.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_ranges_ex(h(), 0, 1 << 4, buffer, 4), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(buffer[0], -7);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_bandwidths(h(), 0, buffer, 4), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_bandwidth(h(), 0), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // On a channel with bandwidths, 0 and NaN are INVALID_VALUE. Here NOT_SUPPORTED has to win,
    // which fixes the order: the export asks whether the channel has the feature before it judges
    // the number.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_set_bandwidth(h(), 0, 0), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_set_bandwidth(h(), 0, NaN), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

// ---- channel sets of the _ex forms ----

TEST_F(ChannelExports, ChannelSetsTakeMissingBytesAsZeroAndIgnoreExtraOnes)
{
    // One array is shorter and one longer than the two channels. The longer one starts with 0, so
    // a set read from the wrong end or shifted by one would show.
    const uint8_t one[] = {1};
    const uint8_t four[] = {0, 1, 1, 1};
    using Set = std::vector<bool>;

    // A null array counts as all zeros even though a length of 2 is given; it is no error.
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_is_available_ex(h(), 0, 2, 1e6, 8, nullptr, 2));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(twin->seenChannels, (Set {false, false}));
    morvak_hw_oscilloscope_channel_is_available_ex(h(), 0, 2, 1e6, 8, one, 1);
    EXPECT_EQ(twin->seenChannels, (Set {true, false}));
    // Four bytes are given for two channels, so {0, 1, 1, 1} is read as {false, true}. With length
    // 0, in the next call, not even the first two bytes are used.
    morvak_hw_oscilloscope_channel_is_available_ex(h(), 0, 2, 1e6, 8, four, 4);
    EXPECT_EQ(twin->seenChannels, (Set {false, true}));
    morvak_hw_oscilloscope_channel_is_available_ex(h(), 0, 2, 1e6, 8, four, 0);
    EXPECT_EQ(twin->seenChannels, (Set {false, false}));

    // The two sets are converted independently: a null triggered set becomes all false while the
    // enabled set next to it is read normally. One length serves both arrays.
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_trigger_is_available_ex(h(), 1, 2, 1e6, 8, four, nullptr, 4));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(twin->seenChannels, (Set {false, true}));
    EXPECT_EQ(twin->seenTriggered, (Set {false, false}));
    // The reverse pairing, with the enabled set null. A single byte fills the triggered flag of
    // channel 0 and leaves that of channel 1 false.
    morvak_hw_oscilloscope_channel_trigger_is_available_ex(h(), 1, 2, 1e6, 8, nullptr, one, 1);
    EXPECT_EQ(twin->seenTriggered, (Set {true, false}));
    // Stream mode has no channel trigger; the twin says so.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_trigger_is_available_ex(h(), 1, 1, 1e6, 8, four, four, 4));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
}

// ---- fixed facts, data ranges ----

TEST_F(ChannelExports, FixedFactsComeFromTheCapabilityRecord)
{
    // The record stores the connector type as a number counted from 1, the export returns a mask:
    // type 3 becomes 1 << 2 = 4, as checked below. The raw data type follows the same pattern,
    // type 5 giving 1 << 4.
    caps(0).connectorType = 3;
    caps(0).differential = 1;
    caps(0).isolated = 1;
    caps(0).impedance = 1e6;
    caps(0).tenaxil = 1;
    caps(1).connectorType = 4; // unknown kind
    // Gives channel 0 the raw minimum 1, zero 128 and maximum 255 and marks the top of its range
    // as reachable, ahead of the first h().
    hardware->setRawLimits(0, 1, 128, 255, true);

    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_connector_type(h(), 0), 4u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_connector_type(h(), 1), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_is_differential(h(), 0));
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_is_differential(h(), 1));
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_is_isolated(h(), 0));
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_has_tenaxil(h(), 0));
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_has_tenaxil(h(), 1));
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_impedance(h(), 0), 1e6);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // Channel 1 was given no impedance. The 0.0 returned for it is therefore a "not known" that
    // the status has to spell out, not a measured zero.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_impedance(h(), 1), 0.0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_is_available(h(), 1));

    EXPECT_TRUE(morvak_hw_oscilloscope_channel_is_range_max_reachable(h(), 0));
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_data_raw_type(h(), 0), 1u << 4); // UINT8, type 5
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_data_raw_value_min(h(), 0), 1u);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_data_raw_value_zero(h(), 0), 128u);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_data_raw_value_max(h(), 0), 255u);
    uint64_t lo = 0, hi = 0;
    // A caller may pass null for an output it does not want. The null sits in the middle to show
    // that the outputs on both sides of it are still filled.
    morvak_hw_oscilloscope_channel_get_data_raw_value_range(h(), 0, &lo, nullptr, &hi);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(lo, 1u);
    EXPECT_EQ(hi, 255u);
}

TEST_F(ChannelExports, DataValueRangeIsThatOfTheLastStart)
{
    // Starting from 7 separates this case from a refused call, which leaves its outputs untouched:
    // before the first start the export does write, and what it writes is 0.
    double lo = 7, hi = 7;
    morvak_hw_oscilloscope_channel_get_data_value_range(h(), 0, &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 0.0);
    morvak_hw_oscilloscope_channel_set_range(h(), 0, 2);
    // Puts channel 1 on the resistance ranges {200, 2000}. Their data start at 0 instead of
    // mirroring around it, so the later checks expect 0 to 2000, where channel 0 has -2 to 2.
    morvak_hw_oscilloscope_channel_set_coupling(h(), 1, 1 << 4);
    // The start is what makes the settings above the data range. The measurement can be stopped at
    // once, as the range is still there afterwards.
    ASSERT_TRUE(morvak_hw_oscilloscope_start(h()));
    morvak_hw_oscilloscope_stop(h());
    morvak_hw_oscilloscope_channel_get_data_value_range(h(), 0, nullptr, &hi);
    EXPECT_EQ(hi, 2.0);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_data_value_min(h(), 0), -2.0);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_data_value_min(h(), 1), 0.0);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_data_value_max(h(), 1), 2000.0);
}

TEST_F(ChannelExports, EnableTheTwinRefusesIsNotAvailable)
{
    // The export returns the flag that now holds, so false means "disabled" here and not "failed".
    // Channel 1 is switched off first so that enabling it below is a real change the twin gets to
    // refuse.
    ASSERT_FALSE(morvak_hw_oscilloscope_channel_set_enabled(h(), 1, 0));
    ASSERT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    twin->mayEnable = false;
    // The return value matches that of a successful disable; only NOT_AVAILABLE tells the caller
    // that the enable was turned down.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_set_enabled(h(), 1, 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_AVAILABLE);
    // Disabling is always taken.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_set_enabled(h(), 0, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
}

TEST_F(ChannelExports, AutoRangingExistsInBlockModeOnlyAndSetRangeSwitchesItOff)
{
    // Auto-ranging is on from the start. Choosing a range by hand in the next line has to end it,
    // or the chosen range would not be binding.
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_get_auto_ranging(h(), 0));
    morvak_hw_oscilloscope_channel_set_range(h(), 0, 2);
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_get_auto_ranging(h(), 0));
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_set_auto_ranging(h(), 0, 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);

    // Goes through the front object to leave block mode; mode 0 is stream mode. The earlier h()
    // calls have already created scope.
    scope->setMeasureMode(0);
    // Reads as off although it was switched on a moment ago, because the current mode decides what
    // the getter reports.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_get_auto_ranging(h(), 0));
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_set_auto_ranging(h(), 0, 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // Asking for what already holds is no change.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_set_auto_ranging(h(), 0, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
}

// An absolute level past the current range but within the highest one raises the range when
// auto-ranging is on: the level holds as asked, so no status.
TEST_F(ChannelExports, AbsoluteLevelWithAutoRangingRaisesTheRangeWithoutStatus)
{
    // Replaces the ranges of the default coupling with just two, far apart, before the
    // oscilloscope exists. A jump from 2 to 20 is then clearly the work of the level.
    caps(0).ranges[0] = {2, 20};
    morvak_hw_oscilloscope_channel_set_range(h(), 0, 2);
    // Has to follow set_range, which switches auto-ranging off. In the opposite order the range
    // would be fixed and the level of 10 clipped to 2.
    morvak_hw_oscilloscope_channel_set_auto_ranging(h(), 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level_mode(h(), 0, 2);
    // States a precondition: the test relies on the channel's trigger being enabled by default,
    // and without that a failure further down would be hard to read.
    ASSERT_TRUE(morvak_hw_oscilloscope_channel_trigger_get_enabled(h(), 0));

    // A level of 10 does not fit range 2, so the range moves to 20 and the level stays exactly as
    // asked. For 30 no range is left to move to, so it comes back as 20, clipped.
    EXPECT_DOUBLE_EQ(morvak_hw_oscilloscope_channel_trigger_set_level(h(), 0, 0, 10), 10);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_range(h(), 0), 20);
    // Past the highest range the level is clipped to it.
    EXPECT_DOUBLE_EQ(morvak_hw_oscilloscope_channel_trigger_set_level(h(), 0, 0, 30), 20);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
}

// ---- Terrabel ----

TEST_F(ChannelExports, TerrabelWithoutItIsUnsupportedEverywhere)
{
    // Taken from channel 1 only, so channel 0 can show at the end that the answer depends on the
    // channel and not on the whole instrument.
    caps(1).terrabel = 0;
    // The lambdas call h() when run, not when the array is built, and convert flags to double so
    // that all seven share one expected result.
    const std::function<double()> calls[] = {
        [&] { return double(morvak_hw_oscilloscope_channel_get_terrabel_enabled(h(), 1)); },
        [&] { return double(morvak_hw_oscilloscope_channel_set_terrabel_enabled(h(), 1, 1)); },
        [&] { return morvak_hw_oscilloscope_channel_get_terrabel_threshold_min(h(), 1); },
        [&] { return morvak_hw_oscilloscope_channel_get_terrabel_threshold_max(h(), 1); },
        [&] { return morvak_hw_oscilloscope_channel_get_terrabel_threshold(h(), 1); },
        [&] { return morvak_hw_oscilloscope_channel_set_terrabel_threshold(h(), 1, 0.05); },
        [&] { return morvak_hw_oscilloscope_channel_verify_terrabel_threshold(h(), 1, 0.05); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call(), 0.0);
        EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    }
    // Asking whether the feature exists is a valid question on any channel: false comes with
    // SUCCESS, unlike the exports in the loop, which need the feature.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_has_terrabel(h(), 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_has_terrabel(h(), 0));
}

TEST_F(ChannelExports, TerrabelChangesTheInstrumentRefusesOrWhileRunningAreUnsuccessful)
{
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_set_terrabel_enabled(h(), 0, 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_terrabel_threshold_min(h(), 0), 0.01);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_get_terrabel_threshold_max(h(), 0), 0.1);

    // The fake now turns down the change. The export must return the flag still in force, true,
    // although 0 was asked for, so callers see the real state and not their own request.
    hardware->setTerrabelResult(false);
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_set_terrabel_enabled(h(), 0, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    // Accept changes again before the start below, so that the next refusals can be put down to
    // the running measurement and nothing else.
    hardware->setTerrabelResult(true);

    ASSERT_TRUE(morvak_hw_oscilloscope_start(h()));
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_set_terrabel_enabled(h(), 0, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    // The value 0.05 is within the limits and would be taken on a stopped instrument. While
    // running, the stored 0.03 comes back with UNSUCCESSFUL, not with a clipping or value status.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_set_terrabel_threshold(h(), 0, 0.05), 0.03);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    morvak_hw_oscilloscope_stop(h());
    // The same request that failed twice now goes through, which shows that the refusals left
    // nothing blocked.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_set_terrabel_enabled(h(), 0, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
}

// ---- channel trigger ----

TEST_F(ChannelExports, TriggerOutsideBlockModeIsUnsupportedButForItsQuestions)
{
    // Called for its effect alone: it creates scope, which is still null at this point and is used
    // in the next line.
    h();
    scope->setMeasureMode(0);
    ASSERT_FALSE(morvak_hw_oscilloscope_channel_has_trigger(h(), 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);

    // Runs the trigger entries of the frame table on a valid channel in stream mode, so a trigger
    // export added to that table is covered here too, as long as its name follows the pattern.
    for (const FrameCase& c : FRAME_CASES) {
        const std::string name = c.name;
        if (name.find("trigger") == std::string::npos)
            continue;
        // These exports still answer outside block mode: the _ex forms carry their own mode
        // argument, and the others merely ask a yes-or-no question. A new export that behaves like
        // them must match this condition, or it lands in the NOT_SUPPORTED branch.
        const bool answers = name == "has_trigger" || name.ends_with("_ex") || name == "trigger_is_available"
            || name == "trigger_is_triggered";
        const double result = c.call(h(), 0);
        if (answers) {
            // The exact status is not fixed, as these questions may have different answers; it
            // just must not claim that the feature is missing.
            EXPECT_NE(status(), MORVAK_HW_STATUS_NOT_SUPPORTED) << name;
        } else {
            EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED) << name;
            EXPECT_EQ(result, 0.0) << name;
        }
    }
    // Back in block mode the stored settings read again.
    scope->setMeasureMode(1);
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_trigger_get_enabled(h(), 0));
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_kind(h(), 0), 1u);
}

TEST_F(ChannelExports, TriggerKindsConditionsAndLevelModesAsMasks)
{
    caps(0).triggerKinds = 0b10011; // rising, falling, any edge
    // Clears the conditions of all kinds first, so that kinds 0 and 4 are the only ones left with
    // any. Falling edge, kind 1, stays in the kinds mask with no conditions, which the end of the
    // test makes use of.
    caps(0).triggerConditions.fill(0);
    caps(0).triggerConditions[0] = 0b00101;
    // Kind 4 gets conditions 3 and 4, with no overlap with kind 0's conditions 0 and 2. A change
    // between the two kinds therefore cannot keep the condition.
    caps(0).triggerConditions[4] = 0b11000;

    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_kinds(h(), 0), 0b10011u);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_kinds_ex(h(), 0, 2), 0b10011u);
    // Mask 1 names mode 0, stream mode, where there is no channel trigger. The empty mask
    // therefore carries NOT_SUPPORTED, even though the oscilloscope itself is in block mode.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_kinds_ex(h(), 0, 1), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_level_modes(h(), 0), 3u);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_level_mode(h(), 0), 1u);

    // A kind the channel lacks is not taken.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_set_kind(h(), 0, 1 << 2), 1u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_conditions_ex(h(), 0, 2, 1 << 2), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // Kind 4 is asked about while kind 0 is still selected; the answer follows the argument and
    // does not select anything.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_conditions_ex(h(), 0, 2, 1 << 4), 0b11000u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);

    // Condition 2 (the default) is in kind 0's mask; condition 1 is not.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_conditions(h(), 0), 0b00101u);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_condition(h(), 0), 1u << 2);
    // Returns bit 2, the condition still in force, instead of 0. The same call with bit 0, which
    // is in the mask 0b00101, is taken.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_set_condition(h(), 0, 1 << 1), 1u << 2);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_set_condition(h(), 0, 1 << 0), 1u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_time_count(h(), 0), 0u);

    // A kind change moves the condition into the new kind's mask.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_set_kind(h(), 0, 1 << 4), 1u << 4);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // Condition 0 was selected and is not in 0b11000, so the channel cannot keep it and lands on
    // 3, the lowest one in the new mask.
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_condition(h(), 0), 1u << 3);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_time_count(h(), 0), 2u);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_level_count(h(), 0), 1u);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_hysteresis_count(h(), 0), 2u);

    // Falling edge has no conditions: the condition exports are not supported.
    morvak_hw_oscilloscope_channel_trigger_set_kind(h(), 0, 1 << 1);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_get_condition(h(), 0), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_set_condition(h(), 0, 1), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);

    // Switching the level mode keeps the fraction: 0.75 at range 2 reads 1 in range units.
    morvak_hw_oscilloscope_channel_set_range(h(), 0, 2);
    morvak_hw_oscilloscope_channel_trigger_set_level(h(), 0, 0, 0.75);
    EXPECT_EQ(morvak_hw_oscilloscope_channel_trigger_set_level_mode(h(), 0, 2), 2u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // The level is kept as a fraction of the span from -2 to 2: -2 + 0.75 * 4 = 1.0.
    EXPECT_DOUBLE_EQ(morvak_hw_oscilloscope_channel_trigger_get_level(h(), 0, 0), 1.0);
}

// Channel 0 triggers by default only where it has a trigger: a flag the host cannot switch off
// would ask every block for a trigger of no kind.
TEST_F(ChannelExports, AChannelWithoutTriggerKindsIsNotTriggeredByDefault)
{
    // Both channels lose their kinds before the oscilloscope is created, because the default
    // trigger flag under test is chosen at that point.
    caps(0).triggerKinds = 0;
    caps(1).triggerKinds = 0;
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_has_trigger(h(), 0));
    // Even switching the trigger off is NOT_SUPPORTED here, so a flag wrongly set by default could
    // not be cleared by the caller.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_trigger_set_enabled(h(), 0, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    morvak_hw_oscilloscope_channel_set_enabled(h(), 0, 1);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(h()));
    morvak_hw_oscilloscope_stop(h());
    // Looks at what reached the hardware, since the exports cannot show the flag of a channel
    // without a trigger. The last entry belongs to the start just made.
    const auto starts = hardware->startedSettings();
    // Has to be an assertion that ends the test: calling back() on an empty list is undefined.
    ASSERT_FALSE(starts.empty());
    for (const auto& channel : starts.back().channels)
        EXPECT_EQ(channel.triggerEnabled, 0);
}

TEST_F(ChannelExports, TriggerThatIsNotAvailableKeepsItsFlagWithNotAvailable)
{
    // Fixes the starting point: channel 0 triggers by default and channel 1 does not. That gives
    // one flag to switch off and one to switch on, and both attempts must be refused.
    ASSERT_TRUE(morvak_hw_oscilloscope_channel_trigger_get_enabled(h(), 0));
    ASSERT_FALSE(morvak_hw_oscilloscope_channel_trigger_get_enabled(h(), 1));
    twin->triggerAvailable = false;
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_trigger_is_available(h(), 1));

    EXPECT_FALSE(morvak_hw_oscilloscope_channel_trigger_set_enabled(h(), 1, 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_AVAILABLE);
    // Switching off is refused too; the host learns it from the status, not only the result.
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_trigger_set_enabled(h(), 0, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_AVAILABLE);

    // The same two requests are repeated with the trigger available and now succeed, so the
    // earlier refusals came from availability alone and changed neither flag.
    twin->triggerAvailable = true;
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_trigger_set_enabled(h(), 0, 0));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_TRUE(morvak_hw_oscilloscope_channel_trigger_set_enabled(h(), 1, 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    // An enabled trigger has not yet fired, and nothing was measured here: the answer is a plain
    // false with SUCCESS, not an error.
    EXPECT_FALSE(morvak_hw_oscilloscope_channel_trigger_is_triggered(h(), 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
}

} // namespace
