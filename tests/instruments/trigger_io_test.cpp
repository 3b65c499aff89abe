/*
 * Checks how trigger inputs and outputs are built from descriptions and how their getters and
 * setters work through the list that owns them. The test owners lend a vector as settings records:
 * build() fills it with one record per description, and an entry then reaches its own record by
 * index through useRecord(). Some owners also switch availability or note the calls they receive.
 * The records pointer must be set before entries are used, and the vector must live as long as
 * they are.
 */
#include "instruments/triggerinputs.h"
#include "instruments/triggeroutputs.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Morvak;

namespace {

// An owner whose entries' records are a list of the test's.
template <class List>
class Recorded : public List {
public:
    // Not owned. It is null until a test sets it, and useRecord() follows it without a check.
    std::vector<typename List::Settings>* records = nullptr;
    void useRecord(uint16_t index, const std::function<void(typename List::Settings&)>& use) override
    {
        // at() turns an index without a record into an exception, where [] would reach outside the
        // vector.
        use(records->at(index));
    }
};

// Inputs whose availability a test switches, as an oscilloscope does with its measure mode.
class SwitchableInputs : public Recorded<TriggerInputs> {
public:
    bool available = true;
    bool isAvailable(const TriggerInput&) const override { return available; }
};

// Outputs that record what reaches the owner.
class RecordingOutputs : public Recorded<TriggerOutputs> {
public:
    // Gets one id per call, so an output that changes twice appears twice.
    std::vector<uint32_t> changed;   // ids of outputs whose settings changed
    std::vector<uint32_t> triggered; // ids passed to trigger
    bool triggerResult = true;
    void settingsChanged(TriggerOutput& output) override { changed.push_back(output.getId()); }
    bool trigger(uint32_t id) override
    {
        triggered.push_back(id);
        return triggerResult;
    }
};

// An owner built over its descriptions, with the settings records its entries write.
template <class Owner, class Info, class Settings>
struct Built {
    // The owner keeps a pointer to this object's own settings, so a Built must not be copied or
    // moved: the copy's owner would still write into the original's records.
    explicit Built(std::vector<Info> descriptions) : infos(std::move(descriptions))
    {
        owner.records = &settings;
        owner.build(infos, settings);
    }
    // get() returns null for an index past the end, so the index must be that of an existing
    // entry.
    auto& entry(uint16_t index = 0) { return *owner.get(index); }

    // The owner is declared last and so destroyed first, while its records still exist.
    std::vector<Info> infos;
    std::vector<Settings> settings;
    Owner owner;
};

template <class Owner = Recorded<TriggerInputs>>
using BuiltInputs = Built<Owner, TriggerInputInfo, TriggerInputSettings>;
template <class Owner = Recorded<TriggerOutputs>>
using BuiltOutputs = Built<Owner, TriggerOutputInfo, TriggerOutputSettings>;

} // namespace

// The lowest set bit is the kind: 0x6 has bits 1 and 2 and gives 1. Without a usable bit the kind
// is 15, and in the last case bit 40 is ignored, so bit 8 of 0x100 decides.
TEST(TriggerInputs, BuildChoosesLowestSupportedKind)
{
    struct Case {
        uint64_t kinds;
        int32_t kind;
    };
    const Case cases[] = {
        {0x6, 1},
        {0x0, 15},
        {0x1, 0},
        {uint64_t {1} << 14, 14},
        {uint64_t {1} << 15, 15}, // bits above the last kind do not count
        {(uint64_t {1} << 40) | 0x100, 8},
    };
    for (const Case& c : cases) {
        BuiltInputs<> built({{0x300100, "EXT 1", c.kinds}});
        ASSERT_EQ(built.settings.size(), 1u);
        EXPECT_EQ(built.settings[0].kind, c.kind) << std::hex << c.kinds;
        EXPECT_FALSE(built.settings[0].enabled);
        EXPECT_EQ(built.entry().getKind(), c.kind);
    }
}

TEST(TriggerInputs, EntriesFollowDescriptionsAndWriteTheirSettings)
{
    const std::vector<TriggerInputInfo> infos {
        {0x300100, "EXT 1", 0x3}, {0x300200, "EXT 2", 0x3}, {0x200002, "Generator new period", 0}};
    // Two old records meet three descriptions, so build() has to replace the contents and the
    // size, not just overwrite what is there.
    std::vector<TriggerInputSettings> settings {{true, 3}, {true, 4}}; // stale content is replaced
    Recorded<TriggerInputs> inputs;
    inputs.records = &settings;
    inputs.build(infos, settings);
    inputs.build(infos, settings); // building again does not pile up entries

    ASSERT_EQ(inputs.getCount(), 3);
    ASSERT_EQ(settings.size(), 3u);
    EXPECT_EQ(inputs.get(3), nullptr);
    EXPECT_EQ(inputs.get(0xFFFF), nullptr);
    EXPECT_EQ(inputs.get(2)->getId(), 0x200002u);
    EXPECT_EQ(inputs.get(2)->getName(), "Generator new period");

    inputs.get(1)->setEnabled(true);
    inputs.get(1)->setKind(0);
    EXPECT_TRUE(settings[1].enabled);
    EXPECT_EQ(settings[1].kind, 0);
    // Record 0 is untouched by the writes through entry 1, so each entry must keep to its own
    // index.
    EXPECT_FALSE(settings[0].enabled);
    EXPECT_EQ(settings[0].kind, 0);
}

TEST(TriggerInputs, SetKindAcceptsOnlySupportedKinds)
{
    BuiltInputs<> built({{1, "EXT 1", 0x6}});
    TriggerInput& in = built.entry();

    in.setKind(2);
    EXPECT_EQ(in.getKind(), 2);
    // 0x6 supports kinds 1 and 2 only. 15, which reads as no kind, cannot be chosen either. A
    // 64-bit mask must not be shifted by -1, 64 or 1000, so the range has to be checked before the
    // bit.
    for (int32_t bad : {0, 3, 15, -1, 63, 64, 1000})
        in.setKind(bad);
    EXPECT_EQ(in.getKind(), 2);
}

// Being unavailable hides the record but does not clear it. The two writes made meanwhile are
// dropped, so once available again the input is still enabled with kind 1, not disabled with kind
// 2.
TEST(TriggerInputs, UnavailableInputReadsEmptyAndRefusesChanges)
{
    BuiltInputs<SwitchableInputs> built({{1, "EXT 1", 0x6}});
    TriggerInput& in = built.entry();
    in.setEnabled(true);

    built.owner.available = false;
    EXPECT_FALSE(in.getEnabled());
    EXPECT_EQ(in.getKinds(), 0u);
    EXPECT_EQ(in.getKind(), 15);
    in.setEnabled(false);
    in.setKind(2);
    // The kinds in block mode do not depend on the current availability.
    EXPECT_EQ(in.getKindsEx(1), 0x6u);
    EXPECT_EQ(in.getKindsEx(0), 0u);

    built.owner.available = true;
    EXPECT_TRUE(in.getEnabled());
    EXPECT_EQ(in.getKind(), 1);
    EXPECT_EQ(in.getKinds(), 0x6u);
}

TEST(TriggerInputs, PlainOwnerKeepsEveryInputUsableButOffersNoModeKindsOrTriggers)
{
    BuiltInputs<> built({{1, "EXT 1", 0x6}});
    TriggerInput& in = built.entry();
    // Available: changes are stored and read back through the settings record.
    in.setEnabled(true);
    in.setKind(2);
    EXPECT_TRUE(in.getEnabled());
    EXPECT_EQ(in.getKind(), 2);
    EXPECT_EQ(in.getKinds(), 0x6u);
    EXPECT_TRUE(built.settings[0].enabled);
    EXPECT_EQ(built.settings[0].kind, 2);
    // Without an owner that knows measure modes and hardware, nothing is available per mode
    // and nothing has triggered.
    EXPECT_FALSE(in.isAvailableEx(1));
    EXPECT_FALSE(in.isTriggered());
}

// The same rule as for inputs, with 6 as the value for no event: 0x30 has bits 4 and 5 and gives
// 4. 0x40, whose only bit is bit 6, ends at the same 6 as an empty mask.
TEST(TriggerOutputs, BuildChoosesLowestSupportedEvent)
{
    struct Case {
        uint64_t events;
        int32_t event;
    };
    const Case cases[] = {{0x30, 4}, {0x0, 6}, {0x1, 0}, {0x20, 5}, {0x40, 6}};
    for (const Case& c : cases) {
        BuiltOutputs<> built({{7, "OUT", c.events}});
        EXPECT_EQ(built.entry().getEvent(), c.event) << std::hex << c.events;
        EXPECT_FALSE(built.entry().getEnabled());
    }
}

// 0x22 supports events 1 and 5, and building chooses 1. Of the eight setter calls only
// setEnabled(true) and setEvent(5) alter the record, hence two notices.
TEST(TriggerOutputs, OwnerHearsOnlyRealChanges)
{
    BuiltOutputs<RecordingOutputs> built({{7, "OUT", 0x22}});
    RecordingOutputs& outputs = built.owner;
    TriggerOutput& out = built.entry();
    ASSERT_EQ(out.getEvent(), 1);

    out.setEnabled(false); // unchanged
    out.setEnabled(true);
    out.setEnabled(true); // unchanged
    out.setEvent(1);      // unchanged
    out.setEvent(0);      // unsupported
    out.setEvent(-3);
    out.setEvent(64);
    out.setEvent(5);
    EXPECT_EQ(outputs.changed, (std::vector<uint32_t> {7, 7}));
    EXPECT_TRUE(built.settings[0].enabled);
    EXPECT_EQ(built.settings[0].event, 5);

    // An explicit notice goes to the owner even though nothing has changed.
    out.notifySettingsChanged();
    EXPECT_EQ(outputs.changed.size(), 3u);
}

// Event 5 is the one that lets trigger() through. With event 0 it returns false without asking the
// owner; with 5 the owner's answer is passed back, whether true or false.
TEST(TriggerOutputs, TriggerReachesOwnerOnlyForTheManualEvent)
{
    BuiltOutputs<RecordingOutputs> built({{7, "OUT", 0x21}});
    RecordingOutputs& outputs = built.owner;
    TriggerOutput& out = built.entry();

    EXPECT_FALSE(out.trigger()); // event 0
    EXPECT_TRUE(outputs.triggered.empty());

    out.setEvent(5);
    EXPECT_TRUE(out.trigger());
    outputs.triggerResult = false;
    EXPECT_FALSE(out.trigger());
    EXPECT_EQ(outputs.triggered, (std::vector<uint32_t> {7, 7}));

    // An owner that does not override trigger() refuses, even for the manual event.
    BuiltOutputs<> plain(built.infos);
    plain.entry().setEvent(5);
    EXPECT_FALSE(plain.entry().trigger());
    EXPECT_EQ(plain.owner.get(1), nullptr);
}
