/*
 * Checks the trigger inputs and outputs of a device, which are built from a list of descriptions
 * and a vector of settings. Building picks a default kind or event for each entry and fills the
 * settings; later changes through an entry are written to that same vector. The owner object
 * decides whether an input is available, hears of changed output settings and carries out manual
 * triggers. Two small subclasses replace those owner methods so that a test can switch the answers
 * and record the calls.
 */
#include "core/runtime/triggerinputs.h"
#include "core/runtime/triggeroutputs.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Morvak;

namespace {

// Inputs whose availability a test switches, as an oscilloscope does with its measure mode.
class SwitchableInputs : public TriggerInputs {
public:
    // Read at each query, so a test can change it after the entries are built.
    bool available = true;
    bool isAvailable(const TriggerInput&) const override { return available; }
};

// Outputs that record what reaches the owner.
class RecordingOutputs : public TriggerOutputs {
public:
    std::vector<uint32_t> changed;   // ids of outputs whose settings changed
    std::vector<uint32_t> triggered; // ids passed to trigger
    bool triggerResult = true;
    void settingsChanged(TriggerOutput& output) override { changed.push_back(output.getId()); }
    bool trigger(uint32_t id) override
    {
        // The id is recorded before the result is returned, so a call that reports failure is
        // counted too.
        triggered.push_back(id);
        return triggerResult;
    }
};

} // namespace

TEST(TriggerInputs, BuildChoosesLowestSupportedKind)
{
    struct Case {
        uint64_t kinds;
        int32_t kind;
    };
    // Bit n of the mask stands for kind n, and the lowest set bit wins: 0x6 has bits 1 and 2 and
    // gives 1. With no usable bit the kind is 15.
    const Case cases[] = {
        {0x6, 1},
        {0x0, 15},
        {0x1, 0},
        {uint64_t {1} << 14, 14},
        {uint64_t {1} << 15, 15}, // bits above the last kind do not count
        {(uint64_t {1} << 40) | 0x100, 8},
    };
    for (const Case& c : cases) {
        std::vector<TriggerInputInfo> infos {{0x300100, "EXT 1", c.kinds}};
        std::vector<TriggerInputSettings> settings;
        TriggerInputs inputs;
        inputs.build(infos, settings);
        ASSERT_EQ(settings.size(), 1u);
        EXPECT_EQ(settings[0].kind, c.kind) << std::hex << c.kinds;
        EXPECT_FALSE(settings[0].enabled);
        EXPECT_EQ(inputs.get(0)->getKind(), c.kind);
    }
}

TEST(TriggerInputs, EntriesFollowDescriptionsAndWriteTheirSettings)
{
    const std::vector<TriggerInputInfo> infos {
        {0x300100, "EXT 1", 0x3}, {0x300200, "EXT 2", 0x3}, {0x200002, "Generator new period", 0}};
    // The vector starts with two entries for three descriptions, so building must resize it as
    // well as reset the old values.
    std::vector<TriggerInputSettings> settings {{true, 3}, {true, 4}}; // stale content is replaced
    TriggerInputs inputs;
    inputs.build(infos, settings);
    inputs.build(infos, settings); // building again does not pile up entries

    ASSERT_EQ(inputs.getCount(), 3);
    ASSERT_EQ(settings.size(), 3u);
    // An index equal to the count is already past the end and gives null, so callers must check
    // the result.
    EXPECT_EQ(inputs.get(3), nullptr);
    EXPECT_EQ(inputs.get(0xFFFF), nullptr);
    EXPECT_EQ(inputs.get(2)->getId(), 0x200002u);
    EXPECT_EQ(inputs.get(2)->getName(), "Generator new period");

    // Changes go straight to the settings element with the same index, so the vector must stay
    // alive and in place while entries are used.
    inputs.get(1)->setEnabled(true);
    inputs.get(1)->setKind(0);
    EXPECT_TRUE(settings[1].enabled);
    EXPECT_EQ(settings[1].kind, 0);
    EXPECT_FALSE(settings[0].enabled);
    EXPECT_EQ(settings[0].kind, 0);
}

TEST(TriggerInputs, SetKindAcceptsOnlySupportedKinds)
{
    const std::vector<TriggerInputInfo> infos {{1, "EXT 1", 0x6}};
    std::vector<TriggerInputSettings> settings;
    TriggerInputs inputs;
    inputs.build(infos, settings);
    TriggerInput& in = *inputs.get(0);

    in.setKind(2);
    EXPECT_EQ(in.getKind(), 2);
    // 0 and 3 are missing from the mask 0x6, and 15 cannot be chosen although it is reported when
    // there is no kind. For 64 and above, a shift of a 64-bit mask would be undefined, so the
    // range has to be checked before the bit.
    for (int32_t bad : {0, 3, 15, -1, 63, 64, 1000})
        in.setKind(bad);
    EXPECT_EQ(in.getKind(), 2);
}

TEST(TriggerInputs, UnavailableInputReadsEmptyAndRefusesChanges)
{
    const std::vector<TriggerInputInfo> infos {{1, "EXT 1", 0x6}};
    std::vector<TriggerInputSettings> settings;
    SwitchableInputs inputs;
    inputs.build(infos, settings);
    TriggerInput& in = *inputs.get(0);
    in.setEnabled(true);

    inputs.available = false;
    EXPECT_FALSE(in.getEnabled());
    EXPECT_EQ(in.getKinds(), 0u);
    EXPECT_EQ(in.getKind(), 15);
    // Both changes are dropped while the input is unavailable. The stored settings survive, so
    // later it reads enabled with kind 1 again.
    in.setEnabled(false);
    in.setKind(2);
    // The kinds in block mode do not depend on the current availability.
    EXPECT_EQ(in.getKindsEx(1), 0x6u);
    EXPECT_EQ(in.getKindsEx(0), 0u);

    inputs.available = true;
    EXPECT_TRUE(in.getEnabled());
    EXPECT_EQ(in.getKind(), 1);
    EXPECT_EQ(in.getKinds(), 0x6u);
}

TEST(TriggerInputs, BaseOwnerDefaults)
{
    const std::vector<TriggerInputInfo> infos {{1, "EXT 1", 0x6}};
    std::vector<TriggerInputSettings> settings;
    TriggerInputs inputs;
    inputs.build(infos, settings);
    const TriggerInput& in = *inputs.get(0);
    EXPECT_TRUE(in.isAvailable());
    EXPECT_FALSE(in.isAvailableEx(1));
    EXPECT_FALSE(in.isTriggered());
}

TEST(TriggerOutputs, BuildChoosesLowestSupportedEvent)
{
    struct Case {
        uint64_t events;
        int32_t event;
    };
    // The lowest set bit wins as for inputs, so 0x30 gives 4, but an empty mask gives event 6.
    const Case cases[] = {{0x30, 4}, {0x0, 6}, {0x1, 0}, {0x20, 5}, {0x40, 6}};
    for (const Case& c : cases) {
        std::vector<TriggerOutputInfo> infos {{7, "OUT", c.events}};
        std::vector<TriggerOutputSettings> settings;
        TriggerOutputs outputs;
        outputs.build(infos, settings);
        EXPECT_EQ(outputs.get(0)->getEvent(), c.event) << std::hex << c.events;
        EXPECT_FALSE(outputs.get(0)->getEnabled());
    }
}

TEST(TriggerOutputs, OwnerHearsOnlyRealChanges)
{
    // 0x22 has bits 1 and 5, so the output starts with event 1 and can change only to 5.
    const std::vector<TriggerOutputInfo> infos {{7, "OUT", 0x22}};
    std::vector<TriggerOutputSettings> settings;
    RecordingOutputs outputs;
    outputs.build(infos, settings);
    TriggerOutput& out = *outputs.get(0);
    ASSERT_EQ(out.getEvent(), 1);

    out.setEnabled(false); // unchanged
    out.setEnabled(true);
    out.setEnabled(true); // unchanged
    out.setEvent(1);      // unchanged
    out.setEvent(0);      // unsupported
    out.setEvent(-3);
    out.setEvent(64);
    out.setEvent(5);
    // Only enabling the output and the move to event 5 changed anything, so the owner hears twice.
    EXPECT_EQ(outputs.changed, (std::vector<uint32_t> {7, 7}));
    EXPECT_TRUE(settings[0].enabled);
    EXPECT_EQ(settings[0].event, 5);

    // A direct notification is passed on even though no setting changed.
    out.notifySettingsChanged();
    EXPECT_EQ(outputs.changed.size(), 3u);
}

TEST(TriggerOutputs, TriggerReachesOwnerOnlyForTheManualEvent)
{
    // 0x21 allows events 0 and 5, and the output starts with 0, for which a trigger is refused
    // without asking the owner.
    const std::vector<TriggerOutputInfo> infos {{7, "OUT", 0x21}};
    std::vector<TriggerOutputSettings> settings;
    RecordingOutputs outputs;
    outputs.build(infos, settings);
    TriggerOutput& out = *outputs.get(0);

    EXPECT_FALSE(out.trigger()); // event 0
    EXPECT_TRUE(outputs.triggered.empty());

    out.setEvent(5);
    EXPECT_TRUE(out.trigger());
    // The owner's answer is returned to the caller, so the second trigger fails although it
    // reached the owner.
    outputs.triggerResult = false;
    EXPECT_FALSE(out.trigger());
    EXPECT_EQ(outputs.triggered, (std::vector<uint32_t> {7, 7}));

    // An owner that does not override trigger reports failure even for event 5.
    TriggerOutputs plain;
    std::vector<TriggerOutputSettings> plainSettings;
    plain.build(infos, plainSettings);
    plain.get(0)->setEvent(5);
    EXPECT_FALSE(plain.get(0)->trigger());
    EXPECT_EQ(plain.get(1), nullptr);
}
