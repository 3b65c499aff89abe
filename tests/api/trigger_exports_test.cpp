// The trigger input and output exports over handles of front objects on fake instruments: one
// table of calls with the value and status each must give, and the refusals every export shares.
#include "api/librarycontext.h"
#include "core/runtime/handlelist.h"
#include "instruments/abstractdevice.h"
#include "instruments/generator.h"
#include "instruments/oscilloscope.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_devicelistitem.h"
#include "fake_hardware.h"
#include "oscilloscope_fixture.h"

using namespace Morvak;

namespace {

// Both index lookups return this when they find nothing, because 0 is a real index. A search for
// an unknown id gives it with a success status, so callers tell "not found" from a refused call by
// the status alone.
constexpr uint16_t NONE = MORVAK_HW_TRIGGERIO_INDEX_INVALID;

// A device that carries neither list.
class BareDevice : public AbstractDevice {
public:
    using AbstractDevice::AbstractDevice;
};

// The table's lambdas capture nothing and receive these numbers instead, because the cases are
// built before any fixture has opened an object.
struct Handles {
    uint32_t scope = 0;  // block mode: its inputs are available
    uint32_t stream = 0; // stream mode: none of its inputs is available
    uint32_t gen = 0;
};

// GoogleTest builds a new fixture for each test, so each one gets its own library session,
// instruments and handles, and a setting changed in one test cannot show up in another.
class TriggerExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to run before the first add(), which goes through the library context to reach the
        // handle list.
        morvak_hw_init();
        h.scope = openScope(1);
        h.stream = openScope(0);
        // The fixture keeps its own pointer to the fake behind the generator, so that a test can
        // read the calls it recorded and choose its answer to a trigger. The oscilloscope fakes
        // are not kept, as no test looks into them.
        generatorHardware = Fakes::FakeHardwareGenerator::create(Fakes::fakeGeneratorCapabilities());
        h.gen = add(Generator::create(generatorHardware));
    }
    // Ends the session even when an assertion in the test has failed. The test without a library
    // relies on this, since it expects to find none initialized.
    void TearDown() override { morvak_hw_fini(); }

    // Registers a front object and returns the number that the C exports take in its place. The
    // object is added directly, so no device list or open call is involved.
    static uint32_t add(std::shared_ptr<AbstractRefCountObject> object)
    {
        return getLibraryContext()->getHandleList()->add(std::move(object));
    }

    // Inputs "EXT 1" (kinds 1 and 2) and "Generator new period" (no kinds); outputs "OUT 1"
    // (events 4 and 5, the manual one) and "OUT 2" (no events).
    static uint32_t openScope(int32_t measureMode)
    {
        // The capabilities are reached by reference and are complete before the oscilloscope is
        // created from this hardware, so the front object cannot meet a half-filled set.
        auto hardware = Fakes::FakeHardwareOscilloscope::create();
        auto& caps = hardware->capabilities();
        Testing::fillCapabilities(caps);
        // The third value is a mask of kinds: 0x6 is 0x2 + 0x4, bits 1 and 2. A new input
        // therefore starts with 0x2, and 0x1 or a bit above 0x4 is refused. The empty mask of the
        // second input gives the "not supported" cases.
        caps.triggerInputs = {{0x300100, "EXT 1", 0x6}, {0x200002, "Generator new period", 0}};
        // 0x30 is 0x10 + 0x20, bits 4 and 5. OUT 1 starts with the lower one, 0x10, so a case must
        // choose 0x20 before a manual trigger gets past the event check.
        caps.triggerOutputs = {{0x400100, "OUT 1", 0x30}, {0x400200, "OUT 2", 0}};
        auto scope = Oscilloscope::create(hardware);
        // 1 selects block mode and 0 stream mode. The _ex exports use other numbers for the same
        // modes: a mask in which 0x1 is stream and 0x2 is block.
        scope->setMeasureMode(measureMode);
        return add(scope);
    }

    // All handles are zero until SetUp fills them, and zero is a handle that the exports refuse.
    Handles h;
    std::shared_ptr<Fakes::FakeHardwareGenerator> generatorHardware;
};

// ---- the table ----

struct Case {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores only.
    const char* name;
    // The exports return integers of different widths, and uint64_t holds each of them, so one
    // table can serve them all. A case may make several calls; only the result of the last one is
    // returned.
    std::function<uint64_t(const Handles&)> call;
    uint64_t value;
    // The status left after the whole lambda has run. In a case that sets and then reads back, it
    // is therefore checked after the read, and a refused setter shows up through the value read.
    int32_t status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name in its messages,
// not as a dump of the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// Joins the fixture to the table: for each case SetUp runs first, and GetParam() then hands the
// test its row.
class TriggerExportCases : public TriggerExports, public ::testing::WithParamInterface<Case> { };

TEST_P(TriggerExportCases, GiveValueAndStatus)
{
    // The call has to finish before the status is read, because the status belongs to the latest
    // export call. That is why these are two statements in this order.
    const Case& c = GetParam();
    EXPECT_EQ(c.call(h), c.value);
    EXPECT_EQ(morvak_hw_get_last_status(), c.status);
}

// Each case runs on fresh objects, so setters see the starting state.
const Case cases[] = {
    // inputs: lookup
    {"InputCount", [](const Handles& h) { return morvak_hw_device_trigger_get_input_count(h.scope); }, 2,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputIndexById",
     [](const Handles& h) { return morvak_hw_device_trigger_get_input_index_by_id(h.scope, 0x200002); }, 1,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputIndexByUnknownId",
     [](const Handles& h) { return morvak_hw_device_trigger_get_input_index_by_id(h.scope, 0x300200); }, NONE,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputIndexByIdZero",
     [](const Handles& h) { return morvak_hw_device_trigger_get_input_index_by_id(h.scope, 0); }, NONE,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"InputId", [](const Handles& h) { return morvak_hw_device_trigger_input_get_id(h.scope, 0); }, 0x300100,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputIndexAtCount", [](const Handles& h) { return morvak_hw_device_trigger_input_get_id(h.scope, 2); },
     0, MORVAK_HW_STATUS_INVALID_INPUT},
    {"InputIndexHighest",
     [](const Handles& h) { return morvak_hw_device_trigger_input_get_id(h.scope, 0xFFFF); }, 0,
     MORVAK_HW_STATUS_INVALID_INPUT},
    // inputs: enabling
    {"InputAvailableInBlockMode",
     [](const Handles& h) { return morvak_hw_device_trigger_input_is_available(h.scope, 0); }, 1,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputStartsDisabled",
     [](const Handles& h) { return morvak_hw_device_trigger_input_get_enabled(h.scope, 1); }, 0,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputEnabledByAnyNonZeroByte",
     [](const Handles& h) {
         // 0x80 has its lowest bit clear, so a check of that bit alone would take it for "off".
         // The value read back is 1, not 0x80: the byte is reduced to on or off.
         morvak_hw_device_trigger_input_set_enabled(h.scope, 1, 0x80);
         return morvak_hw_device_trigger_input_get_enabled(h.scope, 1);
     },
     1, MORVAK_HW_STATUS_SUCCESS},
    // inputs: kinds
    {"InputKinds", [](const Handles& h) { return morvak_hw_device_trigger_input_get_kinds(h.scope, 0); }, 0x6,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputStartsWithLowestKind",
     [](const Handles& h) { return morvak_hw_device_trigger_input_get_kind(h.scope, 0); }, 0x2,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputWithoutKindsHasNoKind",
     [](const Handles& h) { return morvak_hw_device_trigger_input_get_kind(h.scope, 1); }, 0,
     MORVAK_HW_STATUS_NOT_SUPPORTED},
    {"InputSetKind",
     [](const Handles& h) {
         // 0x4 differs from the starting kind 0x2, so reading it back proves the change. The
         // setter returns the kind in force afterwards, which is why the refused values in the
         // next cases give 0x2: the old kind stays.
         morvak_hw_device_trigger_input_set_kind(h.scope, 0, 0x4);
         return morvak_hw_device_trigger_input_get_kind(h.scope, 0);
     },
     0x4, MORVAK_HW_STATUS_SUCCESS},
    {"InputSetUnsupportedKind",
     [](const Handles& h) { return morvak_hw_device_trigger_input_set_kind(h.scope, 0, 0x1); }, 0x2,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"InputSetKindPastTheLast",
     [](const Handles& h) { return morvak_hw_device_trigger_input_set_kind(h.scope, 0, uint64_t {1} << 15); },
     0x2, MORVAK_HW_STATUS_INVALID_VALUE},
    {"InputSetKindNoBit",
     [](const Handles& h) { return morvak_hw_device_trigger_input_set_kind(h.scope, 0, 0); }, 0x2,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"InputSetKindTwoBits",
     [](const Handles& h) { return morvak_hw_device_trigger_input_set_kind(h.scope, 0, 0x6); }, 0x2,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"InputSetKindWithoutKinds",
     [](const Handles& h) { return morvak_hw_device_trigger_input_set_kind(h.scope, 1, 0x2); }, 0,
     MORVAK_HW_STATUS_NOT_SUPPORTED},
    // inputs: the oscilloscope's own
    {"InputNotTriggered",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_is_triggered(h.scope, 0); }, 0,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputAvailableExStream",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_is_available_ex(h.scope, 0, 0x1); },
     0, MORVAK_HW_STATUS_SUCCESS},
    {"InputAvailableExBlock",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_is_available_ex(h.stream, 0, 0x2); },
     1, MORVAK_HW_STATUS_SUCCESS},
    {"InputAvailableExTwoModes",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_is_available_ex(h.scope, 0, 0x3); },
     0, MORVAK_HW_STATUS_INVALID_VALUE},
    {"InputAvailableExNoMode",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_is_available_ex(h.scope, 0, 0); }, 0,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"InputKindsExUnknownMode",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_get_kinds_ex(h.scope, 0, 0x4); }, 0,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"InputKindsExStream",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_get_kinds_ex(h.scope, 0, 0x1); }, 0,
     MORVAK_HW_STATUS_SUCCESS},
    {"InputOscilloscopeFunctionOnGenerator",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_is_triggered(h.gen, 0); }, 0,
     MORVAK_HW_STATUS_INVALID_HANDLE},
    // inputs in stream mode
    {"StreamInputNotAvailable",
     [](const Handles& h) { return morvak_hw_device_trigger_input_is_available(h.stream, 0); }, 0,
     MORVAK_HW_STATUS_SUCCESS},
    {"StreamInputGetEnabled",
     [](const Handles& h) { return morvak_hw_device_trigger_input_get_enabled(h.stream, 0); }, 0,
     MORVAK_HW_STATUS_NOT_AVAILABLE},
    {"StreamInputSetEnabled",
     [](const Handles& h) { return morvak_hw_device_trigger_input_set_enabled(h.stream, 0, 1); }, 0,
     MORVAK_HW_STATUS_NOT_AVAILABLE},
    {"StreamInputKinds",
     [](const Handles& h) { return morvak_hw_device_trigger_input_get_kinds(h.stream, 0); }, 0,
     MORVAK_HW_STATUS_NOT_AVAILABLE},
    {"StreamInputKind", [](const Handles& h) { return morvak_hw_device_trigger_input_get_kind(h.stream, 0); },
     0, MORVAK_HW_STATUS_NOT_AVAILABLE},
    {"StreamInputSetKind",
     [](const Handles& h) { return morvak_hw_device_trigger_input_set_kind(h.stream, 0, 0x4); }, 0,
     MORVAK_HW_STATUS_NOT_AVAILABLE},
    {"StreamInputTriggered",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_is_triggered(h.stream, 0); }, 0,
     MORVAK_HW_STATUS_NOT_AVAILABLE},
    {"StreamInputKindsExBlock",
     [](const Handles& h) { return morvak_hw_oscilloscope_trigger_input_get_kinds_ex(h.stream, 0, 0x2); },
     0x6, MORVAK_HW_STATUS_SUCCESS},
    // generator inputs are always available
    {"GeneratorInputEnabled",
     [](const Handles& h) {
         // Shows the contrast with the stream cases above: the same setter that reports "not
         // available" for an oscilloscope in stream mode works here without a measure mode being
         // chosen.
         morvak_hw_device_trigger_input_set_enabled(h.gen, 1, 1);
         return morvak_hw_device_trigger_input_get_enabled(h.gen, 1);
     },
     1, MORVAK_HW_STATUS_SUCCESS},
    // outputs: lookup
    {"OutputCount", [](const Handles& h) { return morvak_hw_device_trigger_get_output_count(h.scope); }, 2,
     MORVAK_HW_STATUS_SUCCESS},
    {"OutputIndexById",
     [](const Handles& h) { return morvak_hw_device_trigger_get_output_index_by_id(h.scope, 0x400200); }, 1,
     MORVAK_HW_STATUS_SUCCESS},
    {"OutputIndexByUnknownId",
     [](const Handles& h) { return morvak_hw_device_trigger_get_output_index_by_id(h.scope, 0x300100); },
     NONE, MORVAK_HW_STATUS_SUCCESS},
    {"OutputIndexByIdZero",
     [](const Handles& h) { return morvak_hw_device_trigger_get_output_index_by_id(h.scope, 0); }, NONE,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"OutputId", [](const Handles& h) { return morvak_hw_device_trigger_output_get_id(h.scope, 1); },
     0x400200, MORVAK_HW_STATUS_SUCCESS},
    {"OutputIndexAtCountIsInvalidInput",
     [](const Handles& h) { return morvak_hw_device_trigger_output_get_id(h.scope, 2); }, 0,
     MORVAK_HW_STATUS_INVALID_INPUT},
    // outputs: enabling
    {"OutputEnabledByAnyNonZeroByte",
     [](const Handles& h) {
         // As with the inputs, 2 has its lowest bit clear and still counts as on, and it is read
         // back as 1.
         morvak_hw_device_trigger_output_set_enabled(h.scope, 0, 2);
         return morvak_hw_device_trigger_output_get_enabled(h.scope, 0);
     },
     1, MORVAK_HW_STATUS_SUCCESS},
    {"OutputStartsDisabled",
     [](const Handles& h) { return morvak_hw_device_trigger_output_get_enabled(h.scope, 0); }, 0,
     MORVAK_HW_STATUS_SUCCESS},
    // outputs: events
    {"OutputEvents", [](const Handles& h) { return morvak_hw_device_trigger_output_get_events(h.scope, 0); },
     0x30, MORVAK_HW_STATUS_SUCCESS},
    {"OutputStartsWithLowestEvent",
     [](const Handles& h) { return morvak_hw_device_trigger_output_get_event(h.scope, 0); }, 0x10,
     MORVAK_HW_STATUS_SUCCESS},
    {"OutputWithoutEventsHasEventNone",
     [](const Handles& h) { return morvak_hw_device_trigger_output_get_event(h.scope, 1); }, 0x40,
     MORVAK_HW_STATUS_SUCCESS},
    {"OutputSetEvent",
     [](const Handles& h) {
         // Moves from the starting event 0x10 to 0x20. A refused event leaves 0x10 in force and
         // returns it, as the cases below expect; 0x30 is refused although both of its bits are
         // offered, because exactly one event can be set.
         morvak_hw_device_trigger_output_set_event(h.scope, 0, 0x20);
         return morvak_hw_device_trigger_output_get_event(h.scope, 0);
     },
     0x20, MORVAK_HW_STATUS_SUCCESS},
    {"OutputSetUnsupportedEvent",
     [](const Handles& h) { return morvak_hw_device_trigger_output_set_event(h.scope, 0, 0x8); }, 0x10,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"OutputSetEventPastTheLast",
     [](const Handles& h) { return morvak_hw_device_trigger_output_set_event(h.scope, 0, 0x40); }, 0x10,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"OutputSetEventTwoBits",
     [](const Handles& h) { return morvak_hw_device_trigger_output_set_event(h.scope, 0, 0x30); }, 0x10,
     MORVAK_HW_STATUS_INVALID_VALUE},
    {"OutputSetEventWithoutEvents",
     [](const Handles& h) { return morvak_hw_device_trigger_output_set_event(h.scope, 1, 0x1); }, 0x40,
     MORVAK_HW_STATUS_INVALID_VALUE},
    // outputs: firing
    {"OutputTriggerNeedsManualEvent",
     [](const Handles& h) { return morvak_hw_device_trigger_output_trigger(h.scope, 0); }, 0,
     MORVAK_HW_STATUS_NOT_SUPPORTED},
    {"OutputTriggerRefused",
     [](const Handles& h) {
         // Without this step the trigger would stop at the event check with "not supported", as in
         // the case above. With the manual event set, the request goes further, and "unsuccessful"
         // reports that it was not carried out.
         morvak_hw_device_trigger_output_set_event(h.scope, 0, 0x20);
         return morvak_hw_device_trigger_output_trigger(h.scope, 0);
     },
     0, MORVAK_HW_STATUS_UNSUCCESSFUL},
};

// The last argument names each test after its case, for example
// Table/TriggerExportCases.GiveValueAndStatus/InputCount. Without it GoogleTest would number them,
// and adding a row in the middle would shift the names of those after it.
INSTANTIATE_TEST_SUITE_P(Table, TriggerExportCases, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// ---- what the instrument sees ----

TEST_F(TriggerExports, GeneratorOutputPassesSettingsAndManualTriggerToTheInstrument)
{
    // The generator's output "EXT 3" offers events 0 and 5 and starts with event 0.
    EXPECT_FALSE(morvak_hw_device_trigger_output_trigger(h.gen, 0));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // The log is still empty, so the refusal was decided in front of the instrument, and creating
    // the generator had not sent it any output settings either.
    EXPECT_TRUE(generatorHardware->triggerOutputCalls().empty());

    // From here on the output is set to the manual event, which the trigger at the end of the test
    // depends on.
    EXPECT_EQ(morvak_hw_device_trigger_output_set_event(h.gen, 0, 0x20), 0x20u);
    EXPECT_TRUE(morvak_hw_device_trigger_output_set_enabled(h.gen, 0, 1));
    // A copy of the log at this point; later calls do not add to it, so the count further down
    // asks the fake again.
    const auto calls = generatorHardware->triggerOutputCalls();
    // An ASSERT, because the lines below index calls[1], which would be out of range if the log
    // were shorter.
    ASSERT_EQ(calls.size(), 2u);
    // The caller names the output by its index, 0, while the instrument is addressed by the
    // output's id.
    EXPECT_EQ(calls[1].first, 0x300300u);
    EXPECT_TRUE(calls[1].second.enabled);
    // The export takes a mask and the instrument gets a bit number: 0x20 is 1 << 5, so it arrives
    // as 5. This second call came from enabling, yet it carries the event too, so each change
    // sends the complete settings of the output.
    EXPECT_EQ(calls[1].second.event, 5);

    // Setting the value it already has does not reach the instrument again.
    morvak_hw_device_trigger_output_set_enabled(h.gen, 0, 7);
    // 7 and the earlier 1 both mean "on", so the comparison with the current state is made after
    // the byte is reduced to on or off, and the log stays at two entries.
    EXPECT_EQ(generatorHardware->triggerOutputCalls().size(), 2u);

    // The fake's answer decides the outcome once the event check is passed, so it has to be set
    // before the trigger. The first trigger in this test never got as far as asking for it.
    generatorHardware->setTriggerOutputResult(true);
    EXPECT_TRUE(morvak_hw_device_trigger_output_trigger(h.gen, 0));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
}

TEST_F(TriggerExports, NamesFollowTheTwoCallPatternWithoutOverrun)
{
    // With no buffer the call only reports the length, 20 here, without the terminating null. A
    // caller needs one byte more than this to hold the name.
    EXPECT_EQ(morvak_hw_device_trigger_input_get_name(h.scope, 1, nullptr, 0),
              std::strlen("Generator new period"));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);

    // Larger than the 6 bytes that "EXT 1" and its null take, so there are bytes beyond the sizes
    // passed in which a stray write would show.
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // Size 4 leaves room for three characters and the null, hence "EXT". The return value is still
    // the full length, 5, so a caller can see that the name was cut: 5 is not less than the 4 it
    // offered.
    EXPECT_EQ(morvak_hw_device_trigger_input_get_name(h.scope, 0, buffer, 4), 5u);
    EXPECT_STREQ(buffer, "EXT");
    // Index 4 is the first byte beyond the size that was passed; the filler still there shows that
    // the null went into buffer[3].
    EXPECT_EQ(buffer[4], '#');

    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(morvak_hw_device_trigger_output_get_name(h.scope, 0, buffer, sizeof buffer), 5u);
    EXPECT_STREQ(buffer, "OUT 1");

    // A refused call leaves an empty string.
    std::memset(buffer, '#', sizeof buffer);
    // The oscilloscope has two outputs, so index 2 is the first one out of range.
    EXPECT_EQ(morvak_hw_device_trigger_output_get_name(h.scope, 2, buffer, sizeof buffer), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_INPUT);
    EXPECT_EQ(buffer[0], '\0');
    // Filled again because the refusal before has already put a null in buffer[0], and the check
    // below would then pass even if this call wrote nothing.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(morvak_hw_device_trigger_input_get_name(0, 0, buffer, sizeof buffer), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    EXPECT_EQ(buffer[0], '\0');
}

// ---- refusals every export shares ----

struct TriggerExport {
    // Used only as the trace text, so that a failure inside a loop tells which export it came
    // from.
    const char* name;
    // Takes nothing but the handle; the other arguments are fixed in each lambda, so the handle
    // alone varies between the calls of a test.
    std::function<uint64_t(uint32_t)> call;
    // Zero for all but the two index lookups, which fail with NONE since zero would name the first
    // entry.
    uint64_t failure;
    // Marks the exports that accept oscilloscopes only. For them any other device is a wrong
    // handle, while the rest accept the device and then report that it has no trigger list.
    bool oscilloscopeOnly = false;
};

// Shared by the two tests below, one with the library running and one without. Building the list
// calls no export, so it does not matter which test comes first. An export takes part in these
// checks only if it has an entry here.
const std::vector<TriggerExport>& everyTriggerExport()
{
    // The fixed arguments avoid values that are refused for their own sake: the lookups use id 1,
    // since id 0 is an invalid value, and the _ex calls use 2, a single known mode, since 0, 3 and
    // 4 are invalid.
    static const std::vector<TriggerExport> list {
        {"get_input_count", [](uint32_t h) { return morvak_hw_device_trigger_get_input_count(h); }, 0},
        {"get_input_index_by_id",
         [](uint32_t h) { return morvak_hw_device_trigger_get_input_index_by_id(h, 1); }, NONE},
        {"input_is_available", [](uint32_t h) { return morvak_hw_device_trigger_input_is_available(h, 0); },
         0},
        {"input_get_id", [](uint32_t h) { return morvak_hw_device_trigger_input_get_id(h, 0); }, 0},
        {"input_get_name",
         [](uint32_t h) { return morvak_hw_device_trigger_input_get_name(h, 0, nullptr, 0); }, 0},
        {"input_get_enabled", [](uint32_t h) { return morvak_hw_device_trigger_input_get_enabled(h, 0); }, 0},
        {"input_set_enabled", [](uint32_t h) { return morvak_hw_device_trigger_input_set_enabled(h, 0, 1); },
         0},
        {"input_get_kinds", [](uint32_t h) { return morvak_hw_device_trigger_input_get_kinds(h, 0); }, 0},
        {"input_get_kind", [](uint32_t h) { return morvak_hw_device_trigger_input_get_kind(h, 0); }, 0},
        {"input_set_kind", [](uint32_t h) { return morvak_hw_device_trigger_input_set_kind(h, 0, 1); }, 0},
        {"input_is_triggered",
         [](uint32_t h) { return morvak_hw_oscilloscope_trigger_input_is_triggered(h, 0); }, 0, true},
        {"input_is_available_ex",
         [](uint32_t h) { return morvak_hw_oscilloscope_trigger_input_is_available_ex(h, 0, 2); }, 0, true},
        {"input_get_kinds_ex",
         [](uint32_t h) { return morvak_hw_oscilloscope_trigger_input_get_kinds_ex(h, 0, 2); }, 0, true},
        {"get_output_count", [](uint32_t h) { return morvak_hw_device_trigger_get_output_count(h); }, 0},
        {"get_output_index_by_id",
         [](uint32_t h) { return morvak_hw_device_trigger_get_output_index_by_id(h, 1); }, NONE},
        {"output_get_id", [](uint32_t h) { return morvak_hw_device_trigger_output_get_id(h, 0); }, 0},
        {"output_get_name",
         [](uint32_t h) { return morvak_hw_device_trigger_output_get_name(h, 0, nullptr, 0); }, 0},
        {"output_get_enabled", [](uint32_t h) { return morvak_hw_device_trigger_output_get_enabled(h, 0); },
         0},
        {"output_set_enabled",
         [](uint32_t h) { return morvak_hw_device_trigger_output_set_enabled(h, 0, 1); }, 0},
        {"output_get_events", [](uint32_t h) { return morvak_hw_device_trigger_output_get_events(h, 0); }, 0},
        {"output_get_event", [](uint32_t h) { return morvak_hw_device_trigger_output_get_event(h, 0); }, 0},
        {"output_set_event", [](uint32_t h) { return morvak_hw_device_trigger_output_set_event(h, 0, 1); },
         0},
        {"output_trigger", [](uint32_t h) { return morvak_hw_device_trigger_output_trigger(h, 0); }, 0},
    };
    return list;
}

// Tries three handles on each export: zero, a live object that is no device, and a device without
// trigger lists. The status is read after each call, before the next one can replace it.
TEST_F(TriggerExports, EveryExportRefusesHandlesThatNameNoSuitableDevice)
{
    // The handle is registered and valid, but its object is a device list entry, so the exports
    // have to check the type of the object and not just that the handle exists.
    const uint32_t entry = add(Morvak::Test::FakeDeviceListItem::make(77));
    // Built on oscilloscope hardware on purpose of the check below: the type of the front object
    // decides the refusal, not the instrument behind it.
    const uint32_t bare = add(makeObject<BareDevice>(Fakes::FakeHardwareOscilloscope::create()));
    for (const TriggerExport& e : everyTriggerExport()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(0), e.failure);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
        EXPECT_EQ(e.call(entry), e.failure);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
        // A device without the lists: the oscilloscope functions still want an oscilloscope.
        EXPECT_EQ(e.call(bare), e.failure);
        // Both statuses come with the same failure value, so only the status tells a caller
        // whether the handle was wrong or the device has no such list.
        EXPECT_EQ(morvak_hw_get_last_status(),
                  e.oscilloscopeOnly ? MORVAK_HW_STATUS_INVALID_HANDLE : MORVAK_HW_STATUS_NOT_SUPPORTED);
    }
    // Closed only after the loop, since each round uses both handles again, and before TearDown
    // ends the library that holds them.
    morvak_hw_object_close(entry);
    morvak_hw_object_close(bare);
}

// A plain TEST with its own suite name, because the fixture would initialize the library, and
// GoogleTest does not allow TEST and TEST_F to share a suite.
TEST(TriggerExportsWithoutLibrary, EveryExportReportsNoLibrary)
{
    for (const TriggerExport& e : everyTriggerExport()) {
        SCOPED_TRACE(e.name);
        // Handle 1 names nothing here, yet the status is about the library and not the handle, so
        // the library check comes first.
        EXPECT_EQ(e.call(1), e.failure);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    }
}

} // namespace
