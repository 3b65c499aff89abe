// The QJ6/QJ3 cable combination: classification and master choice, the resolutions of a mixed
// chain, member roles, clocks and port detectors, the sync edge search, the alignment of the
// member counters, and over fake members the decision when a synchronisation runs, the run itself
// with its failures, and the sample offsets a chain starts with.
#include "combined/hardware_oscilloscope_combined_qj29.h"
#include "combined/hardware_oscilloscope_combined_qj63.h"
#include "combined_settings.h"
#include "core/runtime/exceptions.h"
#include "event_count.h"
#include "eventually.h"
#include "fake_member_scope.h"
#include "made_combination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace hardware_oscilloscope_combined_qj63_test {

using namespace Morvak;
using Morvak::Fakes::FakeMemberScope;
using Morvak::Fakes::ResolutionRates;
using Morvak::Testing::EventCount;
using Morvak::Testing::eventually;

namespace {

// A member whose record holds a sync edge and which, with the sync signal on, reports TRIGGERED
// and DATA_READY for each start (when it answers at all).
class SyncMember : public FakeMemberScope {
public:
    // The product id decides which family a chain is classed as, so a caller that wants a QJ3
    // chain passes 24, 25 or 31.
    static std::shared_ptr<SyncMember> create(uint32_t serial, uint32_t productId)
    {
        return makeHardware<SyncMember>(HardwareInfo(serial, productId, 0, "Fake member", "QJ3", ""));
    }
    // AbstractHardware is a virtual base, so the most derived class has to initialise it; what
    // FakeMemberScope names for it in its own initialiser list is not used here.
    explicit SyncMember(HardwareInfo info) : AbstractHardware(info), FakeMemberScope(info, 2, nullptr) { }

    // Answers from inside start() itself, so a sync measurement's notices are raised before the
    // member's start has returned. An ordinary start and an initOnly one raise nothing here; the
    // tests raise those events themselves.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override
    {
        const bool started = FakeMemberScope::start(settings, initOnly);
        // Cleared on every start before anything is raised, so that stop() after an ordinary start
        // gives the base's answer and not the one an earlier sync measurement left.
        readyRaised = false;
        if (started && !initOnly && combineSyncSignal() && answersSync.load()) {
            readyRaised = true;
            raise(Event::TRIGGERED);
            raise(Event::DATA_READY);
        }
        return started;
    }
    // False once the measurement ended with its notice, as the instruments' stop answers.
    StopResult stop() override
    {
        // The base's stop runs whichever answer is returned, so the member really is stopped even
        // when the result says that the measurement ended with its notice.
        const StopResult result = FakeMemberScope::stop();
        return readyRaised.load() ? StopResult::endsWithItsNotice() : result;
    }
    // Writes one step into each buffer that is not null: an even channel goes from 0 to 1000 at
    // sample edge[c], an odd one from 1000 to 0. edge has two entries, so channelCount may be at
    // most 2.
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t, uint32_t count) override
    {
        ++reads;
        for (uint16_t c = 0; c < channelCount; ++c) {
            if (!buffers[c])
                continue;
            const bool odd = (c & 1) != 0;
            for (uint32_t i = 0; i < count; ++i) {
                // A flat record keeps every sample on the level before the step: 0 on an even
                // channel, 1000 on an odd one, so neither polarity finds its edge.
                const bool after = flat.load() ? false : i >= edge[c];
                const uint16_t v = (after != odd) ? 1000 : 0; // even rises, odd falls
                // The same step in 8 bits: 1000 / 4 = 250, the value getDataRawMax() gives for
                // UINT8, so the search's levels sit at the same fraction of the range in both
                // types.
                if (type == DataRawType::UINT8)
                    static_cast<uint8_t*>(buffers[c])[i] = static_cast<uint8_t>(v / 4);
                else
                    static_cast<uint16_t*>(buffers[c])[i] = v;
            }
        }
        return count;
    }
    DataRawType getDataRawType(uint16_t) override { return type; }
    uint64_t getDataRawMin(uint16_t) override { return 0; }
    uint64_t getDataRawMax(uint16_t) override { return type == DataRawType::UINT8 ? 250 : 1000; }
    void setCombineSyncSignal(bool on) override
    {
        FakeMemberScope::setCombineSyncSignal(on);
        // Taken after the base's call, so the lock covers the list alone. The tests take the same
        // mutex when they read syncCalls.
        std::lock_guard lock(mutex);
        syncCalls.push_back(on);
    }

    // The starts of sync measurements (record length 5000) so far.
    std::size_t syncStarts()
    {
        // A sync measurement is told from an ordinary one by its record length alone, so test
        // settings must not use SYNC_RECORD_LENGTH themselves.
        std::size_t n = 0;
        for (const auto& s : startedSettings())
            n += s.recordLength == HardwareOscilloscopeCombinedQJ63::SYNC_RECORD_LENGTH ? 1 : 0;
        return n;
    }

    // Set to false, a sync measurement starts but gets neither TRIGGERED nor DATA_READY from this
    // member, which leaves the run to wait out its time-out.
    std::atomic<bool> answersSync {true};
    std::atomic<bool> readyRaised {false};
    std::atomic<bool> flat {false};
    std::atomic<int> reads {0};
    // Index of the first sample on the new level, for channel 0 (rising) and channel 1 (falling).
    // The two differ so that an offset shows which channel it was measured on.
    std::array<uint32_t, 2> edge {40, 41};
    DataRawType type = DataRawType::UINT16;
    // Guards syncCalls; it is public because the tests lock it too.
    std::mutex mutex;
    std::vector<bool> syncCalls;
};

// A port detector that records what it was told.
class RecordingDetector : public AbstractCombiDetect {
public:
    // The log is held by reference and shared by all detectors of a chain, which is what makes the
    // order of calls across members visible. It must outlive them.
    explicit RecordingDetector(std::vector<std::string>& log, std::string name, bool fail = false)
        : m_log(log), m_name(std::move(name)), m_fail(fail)
    {
    }
    bool isEnabled() override { return m_enabled; }
    bool detect(uint32_t) override { return false; }
    void setEnabled(bool enabled) override
    {
        // Logged before the failure is thrown, so a call that fails still appears in the log. The
        // enabled state then keeps its former value, as the assignment below is not reached.
        m_log.push_back(m_name + (enabled ? " on" : " off"));
        if (m_fail)
            throw std::runtime_error("I2C no ack");
        m_enabled = enabled;
    }
    void drive(uint32_t, bool) override { }

private:
    std::vector<std::string>& m_log;
    std::string m_name;
    bool m_fail;
    bool m_enabled = false;
};

// Members stand in the order of the ids, with serials counting up from 27000, so an index into the
// ids is also the index of the member. That is what lets the tests name a master by position.
CombinedMembers membersOf(const std::vector<uint32_t>& productIds)
{
    CombinedMembers out;
    uint32_t serial = 27000;
    for (uint32_t id : productIds)
        out.push_back(FakeMemberScope::create(serial++, 2, nullptr, id));
    return out;
}

// The cable combination with its member preparations counted.
class CountedPreparations : public HardwareOscilloscopeCombinedQJ63 {
public:
    CountedPreparations(Members members, CombinationFamily family)
        : AbstractHardware(HardwareInfo()), HardwareOscilloscopeCombinedQJ63(std::move(members), family)
    {
    }
    // The family is given here instead of being classified from the members, so the members passed
    // in must form a QJ3 chain, as those of syncMembers() do.
    static std::shared_ptr<CountedPreparations> create(const CombinedMembers& members)
    {
        return Testing::madeCombination<CountedPreparations>(members, CombinationFamily::QJ3);
    }
    // Counts and then does the real preparation, so the members still take their cable roles and a
    // test can check both the number of calls and their effect.
    void prepareMembers() override
    {
        ++preparations;
        HardwareOscilloscopeCombinedQJ63::prepareMembers();
    }
    std::atomic<int> preparations {0};
};

std::vector<std::shared_ptr<SyncMember>> syncMembers(std::size_t n)
{
    std::vector<std::shared_ptr<SyncMember>> out;
    // All three ids class as QJ3, so a chain of any length built here belongs to the family whose
    // synchronisation is tested. The ids repeat after three: a fourth member would get 24 again.
    const uint32_t ids[] = {24, 25, 31};
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(SyncMember::create(27000 + static_cast<uint32_t>(i), ids[i % 3]));
    return out;
}

// Every member in its cable role: the master gives the clock, the others take it.
template <class Members>
void expectCableRoles(const Members& members, const std::shared_ptr<AbstractHardwareOscilloscope>& master)
{
    for (const auto& member : members) {
        // Compared by identity, so the expected master must be the very object in the list. With a
        // master from elsewhere every member would be expected to take the clock.
        const bool isMaster = member == master;
        EXPECT_EQ(member->combineMode(), COMBINE_MODE_CABLE);
        EXPECT_EQ(member->isCombineMaster(), isMaster);
        EXPECT_EQ(member->combineClockOutput(), isMaster);
        EXPECT_EQ(member->combineClockInput(), !isMaster);
    }
}

OscilloscopeSettings blockSettings(const AbstractHardwareOscilloscope& combined, double rate)
{
    // Every second channel is on, and the fakes have two channels each, so each member measures on
    // its channel 0, where the sync step rises. Clock source 1 is the internal one; 0 selects an
    // external clock.
    return Testing::shapedSettings(
        combined, {.sampleRate = rate, .clockSource = 1},
        [](std::size_t i, OscilloscopeChannelSettings& channel) { channel.enabled = i % 2 == 0 ? 1 : 0; });
}

} // namespace

// ---- classification ----

TEST(CombinedQJ63, FamilyOfAChain)
{
    using F = CombinationFamily;
    struct Case {
        // The second value of a member is its class, true for a QJ6 device, kept apart from the
        // product id so that a case can make the two disagree.
        std::vector<QJ63MemberKind> members;
        F family;
    };
    const Case cases[] = {
        {{{24, false}, {22, true}}, F::MIXED},
        {{{22, true}, {24, false}}, F::MIXED},
        {{{22, false}, {24, false}, {22, false}}, F::MIXED}, // refused by class, not by product id
        {{{24, false}, {25, false}, {31, false}}, F::QJ3},
        {{{22, true}, {35, true}, {22, true}}, F::QJ6},
        {{{13, false}, {24, false}}, F::QJ3}, // unknown members are skipped
        {{{13, false}, {15, false}}, F::NONE},
        {{{22, true}, {13, false}, {38, false}}, F::MIXED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classifyQJ63(c.members), c.family) << c.members.size() << " " << c.members[0].productId;
    // The same ids as in the third case above, which is accepted as MIXED. Here both 22s also
    // carry the QJ6 class, and that makes the difference between a family and an exception.
    EXPECT_THROW(classifyQJ63({{22, true}, {24, false}, {22, true}}), EInvalidQJ63CombinedDevice);
}

TEST(CombinedQJ63, MasterByFamily)
{
    using F = CombinationFamily;
    struct Case {
        F family;
        std::vector<uint32_t> ids;
        std::size_t master;
    };
    // A QJ6 chain takes the middle member, count / 2: 3 / 2 = 1 and 4 / 2 = 2. A QJ3 chain takes
    // the first. A mixed chain takes its QJ3 device, wherever it stands at an end: index 0 in {24,
    // 22}, 2 in {22, 22, 38}. NONE falls back to count / 2, here 1.
    const Case cases[] = {
        {F::MIXED, {24, 22}, 0},   {F::MIXED, {22, 24}, 1},   {F::MIXED, {22, 22, 38}, 2},
        {F::QJ3, {24, 25, 31}, 0}, {F::QJ6, {22, 22, 22}, 1}, {F::QJ6, {22, 22, 22, 22}, 2},
        {F::NONE, {13, 15}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qj63MasterIndex(c.family, c.ids), c.master) << c.ids.size() << " " << c.ids[0];
    // A mixed chain whose QJ3 device sits between two QJ6 devices has no valid master, so the
    // choice throws instead of returning an index.
    EXPECT_THROW(qj63MasterIndex(F::MIXED, {22, 24, 22}), std::runtime_error);
}

TEST(CombinedQJ63, CreatedChainsTakeTheirMasterAndRoles)
{
    struct Case {
        std::vector<uint32_t> ids;
        CombinationFamily family;
        std::size_t master;
    };
    const Case cases[] = {
        {{24, 22}, CombinationFamily::MIXED, 0},
        {{22, 24}, CombinationFamily::MIXED, 1},
        {{24, 25, 31}, CombinationFamily::QJ3, 0},
        {{22, 22, 22}, CombinationFamily::QJ6, 1},
    };
    for (const Case& c : cases) {
        // The list is kept beside the combination, because the master is checked against these
        // very objects and the roles are read back from them.
        const auto members = membersOf(c.ids);
        auto combined = HardwareOscilloscopeCombinedQJ63::create(members);
        EXPECT_EQ(combined->family(), c.family) << c.ids[0];
        EXPECT_EQ(combined->master(), members[c.master]) << c.ids[0];
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i]->combineMode(), COMBINE_MODE_CABLE);
            EXPECT_EQ(members[i]->combineClockOutput(), i == c.master);
            EXPECT_EQ(members[i]->combineClockInput(), i != c.master);
        }
    }
}

// Members put back to combine mode 0 behind the combination's back (by a reset that was not its
// own) take their roles again at the next start, in either cable combination; a member that does
// not take its mode fails the start instead of leaving it to wait for ever.
TEST(CombinedQJ63, EveryStartSetsTheMembersRolesAgain)
{
    struct Case {
        const char* what;
        CombinedFactory factory;
        std::vector<uint32_t> ids;
    };
    const Case cases[] = {
        {"QJ6 chain", &HardwareOscilloscopeCombinedQJ63::createThunk, {22, 22, 22}},
        {"QJ3 pair", &HardwareOscilloscopeCombinedQJ63::createThunk, {24, 25}},
        {"QJ2 + QJ9", &HardwareOscilloscopeCombinedQJ29::create, {13, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto members = membersOf(c.ids);
        // The cases mix two combination classes. The cast reaches their common base, which offers
        // master(); a null result ends the test before it is used.
        auto combined = std::dynamic_pointer_cast<AbstractHardwareOscilloscopeCombined>(c.factory(members));
        ASSERT_NE(combined, nullptr);
        // Stands for the reset behind the combination's back: the roles taken at creation are
        // gone, so the checks after the start can pass only if the start set them again.
        for (const auto& member : members)
            member->setCombineMode(COMBINE_MODE_NONE);
        // Below the synchronisation's rate: the start is the plain one in every family.
        const OscilloscopeSettings s = blockSettings(*combined, 1e4);
        ASSERT_TRUE(combined->start(s, false));
        expectCableRoles(members, combined->master());

        // membersOf() makes nothing but FakeMemberScope, which is why a static cast is enough
        // here.
        auto refusing = std::static_pointer_cast<FakeMemberScope>(members.back());
        // Put back to mode 0 first. The start above left this member in cable mode, and that old
        // mode must not pass for one it has just accepted.
        refusing->setCombineMode(COMBINE_MODE_NONE);
        refusing->refuseCombineMode(true);
        EXPECT_FALSE(combined->start(s, false));
    }
}

TEST(CombinedQJ63, MixedChainKeepsOnly14And16BitsWithTheirOwnRates)
{
    auto qj6 = FakeMemberScope::create(27000, 2, nullptr, 22);
    auto qj3 = FakeMemberScope::create(27001, 2, nullptr, 24);
    // Values per resolution, as the checks below read them: bits, highest stream rate, highest
    // block rate, a lowest rate, the lowest block rate, and whether it is an enhanced resolution.
    // 12 bits exist on one member only; 8 bits exist on both and are still dropped.
    qj6->setRates({{8, 1e8, 1e9, 1, 2, false},
                   {12, 5e7, 5e8, 1, 3, true},
                   {14, 2e7, 2e8, 1, 4, false},
                   {16, 1e7, 1e8, 1, 5, true}});
    qj3->setRates({{8, 9e7, 9e8, 1, 1, false}, {14, 3e7, 1.5e8, 1, 6, true}, {16, 5e6, 2e8, 1, 1, false}});
    auto combined = HardwareOscilloscopeCombinedQJ63::create({qj6, qj3});
    const auto& caps = combined->capabilities();
    EXPECT_EQ(caps.resolutions, (std::vector<uint8_t> {14, 16}));
    // One member with an enhanced resolution makes it enhanced for the chain: at 14 bits only the
    // QJ3 member says so, at 16 bits only the QJ6 member.
    EXPECT_EQ(caps.enhancedResolutions, (std::vector<bool> {true, true}));
    // The chain can go no faster than its slower member and no slower than its faster one. At 14
    // bits: min(2e7, 3e7) = 2e7 for streams, min(2e8, 1.5e8) = 1.5e8 for blocks, and max(4, 6) = 6
    // as the lowest block rate.
    EXPECT_EQ(caps.sampleRateMaxStream, (std::vector<double> {2e7, 5e6}));
    EXPECT_EQ(caps.sampleRateMaxBlock, (std::vector<double> {1.5e8, 1e8}));
    EXPECT_EQ(caps.sampleRateMinBlock, (std::vector<double> {6, 5}));

    // Another family keeps every common resolution.
    auto a = FakeMemberScope::create(27002, 2, nullptr, 24);
    auto b = FakeMemberScope::create(27003, 2, nullptr, 25);
    a->setRates({{8, 1e8, 1e9, 1, 1, false}, {12, 5e7, 5e8, 1, 1, false}});
    b->setRates({{8, 1e8, 1e9, 1, 1, false}, {12, 5e7, 5e8, 1, 1, false}});
    EXPECT_EQ(HardwareOscilloscopeCombinedQJ63::create({a, b})->capabilities().resolutions,
              (std::vector<uint8_t> {8, 12}));
}

TEST(CombinedQJ63, DetectorsOnAtTheNonMasterEndsAndOffAtDestruction)
{
    // Declared before the members, so it is destroyed after them and after the combination: the
    // detectors write to it by reference, up to the combination's destructor.
    std::vector<std::string> log;
    const auto members = membersOf({22, 22, 22, 22}); // master 2
    for (std::size_t i = 0; i < members.size(); ++i)
        members[i]->combiDetect() = std::make_unique<RecordingDetector>(log, std::to_string(i), i == 1);
    // Member 1's detector fails when told anything, which would stop the construction; give it
    // a sound one for that and a failing one for the destruction.
    members[1]->combiDetect() = std::make_unique<RecordingDetector>(log, "1");
    auto combined = HardwareOscilloscopeCombinedQJ63::create(members);
    // Every detector is told its state, not just those to be switched on. Members 0 and 3 are the
    // ends of the chain and neither is the master, so theirs go on; the inner two go off.
    EXPECT_EQ(log, (std::vector<std::string> {"0 on", "1 off", "2 off", "3 on"}));

    log.clear();
    // Replaced only now, after construction and with the log cleared, so that the failure falls
    // into the destructor.
    members[1]->combiDetect() = std::make_unique<RecordingDetector>(log, "1", true);
    members[2]->markRemoved(); // an unplugged member is left alone
    combined.reset();
    // Member 1 is logged and then throws, yet member 3 is still switched off: one detector's
    // failure neither leaves the destructor nor ends its loop. Member 2 was removed and is not
    // told anything.
    EXPECT_EQ(log, (std::vector<std::string> {"0 off", "1 off", "3 off"}));
}

TEST(CombinedQJ63, MemberClocksFollowTheCombinationClock)
{
    auto members = membersOf({22, 22, 22});
    // Set before the combination is created, so that it is built from members which already offer
    // these clocks.
    for (const auto& m : members) {
        m->capabilities().clockSources = 3;
        // 16,369,000 Hz is the frequency the chain shares. It stands at index 2 among the sources
        // and index 1 among the outputs, so using one list's index for the other would show in the
        // checks.
        m->capabilities().clockSourceFrequencies = {1e7, 1.6e7, 16'369'000.0};
        m->capabilities().clockOutputFrequencies = {1e7, 16'369'000.0, 2e7};
    }
    auto combined = HardwareOscilloscopeCombinedQJ63::create(members);
    auto fake = [&](std::size_t i) { return std::static_pointer_cast<FakeMemberScope>(members[i]); };

    OscilloscopeSettings s = blockSettings(*combined, 1e6);
    ASSERT_TRUE(combined->start(s, false));
    // Three QJ6 members, so the master is index 3 / 2 = 1. It stays on its internal clock and puts
    // 16,369,000 Hz, output index 1, on the cable.
    const auto master = fake(1)->startedSettings().back();
    EXPECT_EQ(master.clockSource, 1);
    EXPECT_EQ(master.clockOutput, 2);
    EXPECT_EQ(master.clockOutputFrequencyIndex, 1u);
    // The other two run from the cable: external source, at source index 2, the same 16,369,000
    // Hz. They give no clock out.
    for (std::size_t i : {0u, 2u}) {
        const auto slave = fake(i)->startedSettings().back();
        EXPECT_EQ(slave.clockSource, 0);
        EXPECT_EQ(slave.clockSourceFrequencyIndex, 2u);
        EXPECT_EQ(slave.clockOutput, 0);
    }

    s.clockSource = 0; // external at 16 MHz
    s.clockSourceFrequencyIndex = 1;
    // With an external clock asked for, the master is not the chain's clock source any more: its
    // output is off, and both it and a slave are set to the 16 MHz input, index 1 instead of the
    // cable's index 2.
    ASSERT_TRUE(combined->start(s, false));
    const auto external = fake(1)->startedSettings().back();
    EXPECT_EQ(external.clockSource, 0);
    EXPECT_EQ(external.clockSourceFrequencyIndex, 1u);
    EXPECT_EQ(external.clockOutput, 0);
    EXPECT_EQ(fake(0)->startedSettings().back().clockSourceFrequencyIndex, 1u);
}

// ---- the sync edge ----

TEST(CombinedQJ63, SyncEdgeSearch)
{
    struct Case {
        const char* what;
        std::vector<uint16_t> x;
        DataRawType type;
        uint64_t min, max;
        bool odd;
        std::optional<int64_t> edge;
    };
    // The channel must first be seen on its starting level. In the first case the leading 900 is
    // therefore no rise; after the 100s, 600 is not yet high and 760, at index 4, is. In the
    // second the leading 100 is no fall; after the 900s, 400 is still too high and 250, exactly a
    // quarter of the range, counts.
    const Case cases[] = {
        {"uint16 even rises", {900, 100, 100, 600, 760, 1000}, DataRawType::UINT16, 0, 1000, false, 4},
        {"uint16 odd falls", {100, 900, 900, 400, 250, 0}, DataRawType::UINT16, 0, 1000, true, 4},
        {"uint8 even rises", {200, 10, 10, 10, 200}, DataRawType::UINT8, 0, 200, false, 4},
        {"uint8 odd falls", {10, 200, 200, 50, 10}, DataRawType::UINT8, 0, 200, true, 3},
        {"levels truncated", {3, 0, 1, 2}, DataRawType::UINT16, 0, 3, false, 3}, // a = 1, b = 2
        {"levels above min", {1100, 1500, 1700, 1900}, DataRawType::UINT16, 1000, 2000, false, 3},
        {"even never low", {900, 950, 1000}, DataRawType::UINT16, 0, 1000, false, std::nullopt},
        {"even never high again", {100, 100, 700}, DataRawType::UINT16, 0, 1000, false, std::nullopt},
        {"odd never above 0.375", {300, 200, 0}, DataRawType::UINT16, 0, 1000, true, std::nullopt},
        {"odd stays above 0.25", {900, 300, 260}, DataRawType::UINT16, 0, 1000, true, std::nullopt},
    };
    for (const Case& c : cases) {
        // The samples are laid out as raw record bytes so that one table serves both types. A
        // uint16 goes in low byte first, which is how a little-endian host reads it back.
        std::vector<uint8_t> bytes;
        for (uint16_t v : c.x) {
            if (c.type == DataRawType::UINT8)
                bytes.push_back(static_cast<uint8_t>(v));
            else
                bytes.insert(bytes.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        }
        EXPECT_EQ(
            findSyncEdgeIn(bytes.data(), c.type, static_cast<uint32_t>(c.x.size()), c.min, c.max, c.odd),
            c.edge)
            << c.what;
    }
    // Only the samples delivered count.
    const uint16_t late[] = {0, 0, 0, 1000};
    // The rise is at index 3 and the count is 3, so the search ends just before it.
    EXPECT_EQ(findSyncEdgeIn(late, DataRawType::UINT16, 3, 0, 1000, false), std::nullopt);
    // An unsupported sample type is an error of its own and not reported as "no edge", which a
    // caller would take for a failed measurement.
    EXPECT_THROW(findSyncEdgeIn(late, DataRawType::FLOAT32, 4, 0, 1000, false), std::invalid_argument);
}

TEST(CombinedQJ63, SyncEdgeOfAMemberReadsOnlyItsChannel)
{
    auto member = SyncMember::create(27000, 24);
    // Two different places, so that a search reading the other channel would give the wrong
    // number. Channel 0 is searched for a rise, channel 1 for a fall.
    member->edge = {17, 23};
    EXPECT_EQ(HardwareOscilloscopeCombinedQJ63::findSyncEdge(*member, 0, 2), 17);
    EXPECT_EQ(HardwareOscilloscopeCombinedQJ63::findSyncEdge(*member, 1, 2), 23);
    member->type = DataRawType::UINT8;
    EXPECT_EQ(HardwareOscilloscopeCombinedQJ63::findSyncEdge(*member, 1, 2), 23);
    member->flat = true;
    // Caught by hand and not with EXPECT_THROW, because the text is checked as well: it tells this
    // failure from the other ways a synchronisation can fail with the same exception type.
    try {
        HardwareOscilloscopeCombinedQJ63::findSyncEdge(*member, 0, 2);
        FAIL() << "an edge in a flat record";
    } catch (const ECombiSyncMeasurementFailed& e) {
        EXPECT_STREQ(e.what(), "Failed to find edge location!!!");
    }
    // The record is still flat here, so the different exception shows that the type is refused
    // before a missing edge is reported.
    member->type = DataRawType::FLOAT32;
    EXPECT_THROW(HardwareOscilloscopeCombinedQJ63::findSyncEdge(*member, 0, 2), std::invalid_argument);
}

// ---- alignment ----

TEST(CombinedQJ63, HopAndLatencyTerms)
{
    // The term is hops times rate times a delay of 3.1 ns, rounded to the nearest whole sample: 1
    // x 500e6 x 3.1e-9 = 1.55 gives 2. The sign follows the direction along the chain, and
    // rounding is symmetric: -0.62 gives -1.
    EXPECT_EQ(qj63HopSamples(1, 500e6), 2); // 1.55
    EXPECT_EQ(qj63HopSamples(-1, 500e6), -2);
    EXPECT_EQ(qj63HopSamples(2, 100e6), 1); // 0.62
    EXPECT_EQ(qj63HopSamples(1, 100e6), 0); // 0.31
    EXPECT_EQ(qj63HopSamples(-2, 100e6), -1);
    EXPECT_EQ(qj63HopSamples(0, 1e9), 0);
    // Three steps, each limit belonging to the lower band: 13 up to and including 10 MHz, 12 up to
    // and including 50 MHz, 10 above.
    EXPECT_EQ(qj63FamilyLatency(1e6), 13);
    EXPECT_EQ(qj63FamilyLatency(10e6), 13);
    EXPECT_EQ(qj63FamilyLatency(10e6 + 1), 12);
    EXPECT_EQ(qj63FamilyLatency(50e6), 12);
    EXPECT_EQ(qj63FamilyLatency(50e6 + 1), 10);
}

TEST(CombinedQJ63, Alignment)
{
    using F = CombinationFamily;
    using M = QJ63AlignMember;
    struct Case {
        const char* what;
        // In order: family, whether the sync run is under way, whether the chain is synced, sample
        // rate, the offset of each member, the members. A member is its timestamp, timestamp step,
        // counter range, counter, the flag for a trigger taken over the cable, and its family.
        QJ63AlignInput input;
        std::size_t reference;
        // The counters after alignment, in member order. An empty entry means that the member has
        // no counter range and its counter is not to be touched.
        std::vector<std::optional<uint64_t>> counters;
        // Whether the block is delivered: every worked case is, but for members flagged as taking
        // the cable's trigger that stamped it before the only member that triggered by itself.
        bool linedUp = true;
    };
    // A counter moves by the reference's timestamp less the member's, within its range: 0 - 45
    // becomes 955 of 1000, and 998 + 5 becomes 3. Mixed chains add the step difference and K: 500
    // + (8 - 2) + 13 = 519, or 500 + (2 - 8) - 10 = 484 the other way round. A synced QJ3 chain
    // uses offsets less the hop term instead: 100 + 7 - 2 = 105 one hop away, 100 + 3 - 3 = 100
    // two hops away.
    const Case cases[] = {
        {"timestamps 65,500 and 10: the first is the reference, the other's delta -45",
         {F::MIXED,
          false,
          true,
          1e6,
          {},
          {M {65'500, 8, 1000, 0, false, F::QJ6}, M {10, 8, 1000, 0, false, F::QJ3}}},
         0,
         {0, 955}},
        {"one member without the flag is the reference whatever its timestamp",
         {F::QJ6,
          false,
          true,
          1e6,
          {},
          {M {5, 8, 1000, 0, true, F::QJ6}, M {50, 8, 1000, 0, false, F::QJ6},
           M {1, 8, 1000, 0, true, F::QJ6}}},
         1,
         {45, 0, 49},
         false},
        {"otherwise the first smallest timestamp",
         {F::QJ6,
          false,
          true,
          1e6,
          {},
          {M {30, 8, 1000, 7, false, F::QJ6}, M {20, 8, 1000, 7, false, F::QJ6},
           M {20, 8, 1000, 7, false, F::QJ6}}},
         1,
         {997, 7, 7}},
        {"no counter range: left alone",
         {F::QJ6, false, true, 1e6, {}, {M {0, 8, 0, 5, false, F::QJ6}, M {0, 8, 1000, 5, true, F::QJ6}}},
         0,
         {std::nullopt, 5}},
        {"mixed at 10 MHz: step difference and K = 13 for a QJ6 member after a QJ3 reference",
         {F::MIXED,
          false,
          true,
          10e6,
          {},
          {M {100, 2, 10'000, 0, false, F::QJ3}, M {100, 8, 10'000, 500, true, F::QJ6}}},
         0,
         {0, 519}},
        {"mixed at 50 MHz: K = 12",
         {F::MIXED,
          false,
          true,
          50e6,
          {},
          {M {100, 2, 10'000, 0, false, F::QJ3}, M {100, 8, 10'000, 500, true, F::QJ6}}},
         0,
         {0, 518}},
        {"mixed above 50 MHz: K = 10, taken off a QJ3 member after a QJ6 reference",
         {F::MIXED,
          false,
          true,
          100e6,
          {},
          {M {100, 8, 10'000, 0, false, F::QJ6}, M {100, 2, 10'000, 500, true, F::QJ3}}},
         0,
         {0, 484}},
        {"QJ3 chain: offsets and the rounded hop term",
         {F::QJ3,
          false,
          true,
          500e6,
          {0, 7, 3},
          {M {0, 2, 1000, 100, false, F::QJ3}, M {0, 2, 1000, 100, true, F::QJ3},
           M {0, 2, 1000, 100, true, F::QJ3}}},
         0,
         {100, 105, 100}},
        {"QJ3 chain during the sync run: no offsets",
         {F::QJ3,
          true,
          true,
          500e6,
          {0, 7, 3},
          {M {0, 2, 1000, 100, false, F::QJ3}, M {0, 2, 1000, 100, true, F::QJ3},
           M {0, 2, 1000, 100, true, F::QJ3}}},
         0,
         {100, 100, 100}},
        {"QJ3 chain not synced: the step difference of a flagged member",
         {F::QJ3,
          false,
          false,
          1e6,
          {0, 0},
          {M {0, 2, 1000, 100, false, F::QJ3}, M {0, 8, 1000, 100, true, F::QJ3}}},
         0,
         {100, 106}},
        {"a counter near the range's end wraps into it",
         {F::QJ6,
          false,
          true,
          1e6,
          {},
          {M {10, 8, 1000, 0, false, F::QJ6}, M {5, 8, 1000, 998, true, F::QJ6}}},
         0,
         {0, 3}},
    };
    for (const Case& c : cases) {
        const QJ63Alignment a = alignQJ63(c.input);
        EXPECT_EQ(a.reference, c.reference) << c.what;
        EXPECT_EQ(a.counters, c.counters) << c.what;
        EXPECT_EQ(a.linedUp, c.linedUp) << c.what;
    }
}

// ---- synchronisation ----

class SyncDecision : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two members get the ids 24 and 25, so the chain is QJ3 with member 0 as master. Their
        // edges differ on both channels, so each offset in the tests can be traced to one member
        // and one channel.
        members = syncMembers(2);
        members[0]->edge = {40, 41};
        members[1]->edge = {25, 33};
        combined = HardwareOscilloscopeCombinedQJ63::create(CombinedMembers(members.begin(), members.end()));
        ASSERT_EQ(combined->family(), CombinationFamily::QJ3);
    }
    // Starts with s; whether a sync measurement ran.
    bool startRuns(const OscilloscopeSettings& s)
    {
        // Counted before and after on member 0 alone, which is enough since a sync measurement
        // starts every member. The comparison sees a run even though the ordinary measurement
        // starts after it.
        const std::size_t before = members[0]->syncStarts();
        EXPECT_TRUE(combined->start(s, false));
        // The run has to be over by the time start() returns, whether or not there was one.
        EXPECT_FALSE(combined->syncRunning());
        return members[0]->syncStarts() != before;
    }

    std::vector<std::shared_ptr<SyncMember>> members;
    std::shared_ptr<HardwareOscilloscopeCombinedQJ63> combined;
};

TEST_F(SyncDecision, ChangedSettingsRunASynchronisation)
{
    using Offsets = std::vector<int64_t>;
    auto s = blockSettings(*combined, 1e6);
    EXPECT_EQ(combined->sampleOffsets(), (Offsets {0, 0})) << "one offset per member from the start";

    EXPECT_FALSE(startRuns(s)) << "first start: no recorded rate";
    EXPECT_EQ(combined->sampleOffsets(), (Offsets {0, 0}));
    EXPECT_FALSE(combined->synced());
    EXPECT_TRUE(startRuns(s)) << "the channel set was never synchronised";
    // The offsets are the edge positions as found, one per member. Both measure on their channel 0
    // here: sample 40 on member 0 and 25 on member 1.
    EXPECT_EQ(combined->sampleOffsets(), (Offsets {40, 25}));
    EXPECT_TRUE(combined->synced());
    EXPECT_FALSE(startRuns(s));

    s.sampleRate = 2e6;
    EXPECT_TRUE(startRuns(s)) << "rate";
    EXPECT_FALSE(startRuns(s));
    s.resolution = 12;
    EXPECT_TRUE(startRuns(s)) << "resolution";
    s.channels[2].enabled = 0; // member 1 now measures on its channel 1 only: the falling edge
    s.channels[3].enabled = 1;
    EXPECT_TRUE(startRuns(s)) << "channel set";
    // Member 0 still measures on channel 0 and keeps 40; member 1 now gives the position of its
    // falling edge, 33.
    EXPECT_EQ(combined->sampleOffsets(), (Offsets {40, 33}));
    EXPECT_FALSE(startRuns(s));

    // A copy, so that s still holds the settings last synchronised and the cases after this one
    // start from them.
    auto stream = s;
    stream.measureMode = MeasureMode::STREAM;
    stream.sampleRate = 5e6;
    EXPECT_FALSE(startRuns(stream)) << "stream mode";

    auto tenaxil = s;
    tenaxil.tenaxil = 1;
    // The probe-contact start itself goes without a synchronisation, but the ordinary start after
    // it runs one although s has not changed. The start after that is settled again.
    EXPECT_FALSE(startRuns(tenaxil)) << "a probe-contact start only asks for the next one";
    EXPECT_TRUE(startRuns(s));
    EXPECT_FALSE(startRuns(s));
}

TEST_F(SyncDecision, RecordedRateAtTheBoundary)
{
    using Offsets = std::vector<int64_t>;
    auto s = blockSettings(*combined, 200'000);
    EXPECT_FALSE(startRuns(s));
    EXPECT_TRUE(startRuns(s));
    s.sampleRate = 100'000;
    // The rate recorded by the start before is what counts here: it was 200,000, so the run takes
    // place and its offsets are used for this one start.
    EXPECT_TRUE(startRuns(s)) << "recorded 200,000, asked 100,000";
    EXPECT_EQ(combined->sampleOffsets(), (Offsets {40, 25}));
    EXPECT_FALSE(startRuns(s)) << "recorded 100,000, nothing changed";
    // With 100,000 recorded and nothing changed, the offsets go back to zero and the chain no
    // longer counts as synced, though the start before had just measured 40 and 25.
    EXPECT_EQ(combined->sampleOffsets(), (Offsets {0, 0}));
    EXPECT_FALSE(combined->synced());

    s.sampleRate = 200'000;
    // A recorded rate of exactly 100,000 still lets a changed rate start a run. From 200,000 on,
    // an unchanged start keeps the offsets, unlike the one at 100,000 above.
    EXPECT_TRUE(startRuns(s));
    EXPECT_FALSE(startRuns(s)) << "recorded 200,000, nothing changed";
    EXPECT_EQ(combined->sampleOffsets(), (Offsets {40, 25}));
    EXPECT_TRUE(combined->synced());

    s.sampleRate = 90'000;
    EXPECT_TRUE(startRuns(s)) << "the recorded rate decides, not the asked one";
    EXPECT_FALSE(startRuns(s)) << "recorded 90,000";
    EXPECT_EQ(combined->sampleOffsets(), (Offsets {0, 0}));
}

TEST_F(SyncDecision, TheSyncRunIsPrivate)
{
    // Connected before the first start, so that an event let out by the sync run would be counted.
    EventCount events(*combined);
    auto s = blockSettings(*combined, 1e6);
    ASSERT_FALSE(startRuns(s));
    ASSERT_TRUE(startRuns(s));
    // Events travel through the combination's loop. Without letting it finish, a count of zero
    // could merely mean that an event had not arrived yet.
    Fakes::FakeHardwareCommon::waitForEventLoop(combined->eventLoop());
    EXPECT_EQ(events.dataReady.load(), 0);
    EXPECT_EQ(events.triggered.load(), 0);

    // What the sync measurement asked of the master: a short block record on the widest band.
    const auto starts = members[0]->startedSettings();
    // The ordinary measurement started after the sync one, so the last entry is not the one
    // wanted; the sync start is found by its record length.
    const auto it = std::find_if(starts.begin(), starts.end(), [](const OscilloscopeSettings& x) {
        return x.recordLength == HardwareOscilloscopeCombinedQJ63::SYNC_RECORD_LENGTH;
    });
    ASSERT_NE(it, starts.end());
    EXPECT_EQ(it->measureMode, MeasureMode::BLOCK);
    EXPECT_EQ(it->preSampleRatio, 0.0);
    EXPECT_EQ(it->triggerTimeout, 0.0);
    EXPECT_EQ(it->channels[0].bandwidthIndex, 3u);
    for (const auto& m : members) {
        // setCombineSyncSignal() fills the list under this mutex. The run checked above guarantees
        // that the list has a first and a last entry.
        std::lock_guard lock(m->mutex);
        // On first and off last: whatever happens in between, the ordinary measurement is left
        // without the sync signal, which would otherwise replace what the members are meant to
        // trigger on.
        EXPECT_EQ(m->syncCalls.front(), true);
        EXPECT_EQ(m->syncCalls.back(), false);
        EXPECT_FALSE(m->combineSyncSignal());
    }

    // An ordinary measurement's events go out.
    for (const auto& m : members) {
        // The sync signal is off, so the members did not answer the ordinary start by themselves
        // and their notices are raised by hand.
        m->raise(Event::TRIGGERED);
        m->raise(Event::DATA_READY);
    }
    // Both members raised both events, yet the combination gives out one of each for the whole
    // chain.
    EXPECT_TRUE(eventually([&] { return events.dataReady.load() == 1 && events.triggered.load() == 1; }));
}

TEST_F(SyncDecision, FailuresLeaveTheOffsetsAndTheNextStartRetries)
{
    using Offsets = std::vector<int64_t>;
    // Only the measurement that nothing answers waits out its time-out, so only it is given a short
    // one: the others end on their members' answers, however slow the machine (a sanitizer, load).
    constexpr auto answered = std::chrono::seconds(30);
    combined->setSyncTimeout(answered);
    auto s = blockSettings(*combined, 1e6);
    ASSERT_FALSE(startRuns(s));
    ASSERT_TRUE(startRuns(s));
    // A changed rate makes the next start want a synchronisation. A failed run does not settle
    // that, so the same settings serve all three failures and the retry at the end.
    s.sampleRate = 2e6;

    // Each failure is told by its text, as all three share one exception type. A failed run must
    // also clean up after itself: no run left marked as running, no member left on the sync
    // signal, and the offsets of the last good run, 40 and 25, still in place.
    const auto expectFailure = [&](const char* text) {
        try {
            combined->start(s, false);
            ADD_FAILURE() << "no failure, expected " << text;
        } catch (const ECombiSyncMeasurementFailed& e) {
            EXPECT_STREQ(e.what(), text);
        }
        EXPECT_FALSE(combined->syncRunning()) << text;
        for (const auto& m : members)
            EXPECT_FALSE(m->combineSyncSignal()) << text;
        EXPECT_EQ(combined->sampleOffsets(), (Offsets {40, 25})) << text;
    };

    for (const auto& m : members)
        m->answersSync = false;
    combined->setSyncTimeout(std::chrono::milliseconds(50));
    // Taken just before the failing start, because the starts above may already have stopped the
    // members.
    const int stopsBefore = members[1]->stopCount();
    expectFailure("Sync measurement timeout!!!");
    EXPECT_GT(members[1]->stopCount(), stopsBefore) << "the time-out stops the members";
    // Back to the long time before the next case. With 50 ms a slow machine could time out there
    // and give the wrong failure text.
    combined->setSyncTimeout(answered);
    for (const auto& m : members)
        m->answersSync = true;

    // One member without an edge is enough to fail the run: member 1 still has its step, but an
    // offset is needed from every member.
    members[0]->flat = true;
    expectFailure("Failed to find edge location!!!");
    members[0]->flat = false;

    // One scripted result, so only member 1's next start is refused, which is the sync
    // measurement's. The retry below finds the member starting normally again.
    members[1]->scriptStartResults({false});
    expectFailure("Failed to start sync measurement!!!");

    // Moved from 25 so that the offsets after the retry can only come from a new measurement, not
    // from the ones the failures left in place.
    members[1]->edge = {26, 33};
    EXPECT_TRUE(startRuns(s)) << "the next start tries again";
    EXPECT_EQ(combined->sampleOffsets(), (Offsets {40, 26}));
}

// A start puts the members in their cable roles once, whether or not it runs the
// synchronisation measurement first: that run changes only the sync signal, which it turns off
// again, so the measurement after it finds the members as the start prepared them.
TEST_F(SyncDecision, AStartPreparesTheMembersOnce)
{
    // In place of the fixture's combination, which hands the members back first.
    combined.reset();
    auto counted = CountedPreparations::create(CombinedMembers(members.begin(), members.end()));
    // Also stored in the fixture's pointer, as startRuns() works on that one; counted keeps the
    // type that has the counter.
    combined = counted;
    EXPECT_EQ(counted->preparations.load(), 1) << "as the combination is set up";
    auto s = blockSettings(*combined, 1e6);
    // The three kinds of start in a row with the same settings: the first has no recorded rate,
    // the second synchronises, the third finds nothing changed.
    for (const bool synchronises : {false, true, false}) {
        const int before = counted->preparations.load();
        EXPECT_EQ(startRuns(s), synchronises);
        // Taken as a difference, since the set-up has already counted once. Two here would mean
        // that the sync run and the measurement after it each prepared the members.
        EXPECT_EQ(counted->preparations.load() - before, 1) << "with a synchronisation " << synchronises;
        expectCableRoles(members, combined->master());
        for (const auto& member : members)
            EXPECT_FALSE(member->combineSyncSignal());
    }
}

TEST_F(SyncDecision, AStartOnTheCombinationsOwnLoopTimesOut)
{
    combined->setSyncTimeout(std::chrono::milliseconds(100));
    auto s = blockSettings(*combined, 1e6);
    // The first start has no recorded rate and passes without a run, so that the start posted
    // below is the one that needs a synchronisation.
    ASSERT_FALSE(startRuns(s));
    std::promise<std::string> outcome;
    // The members do answer this sync measurement, but their notices need the loop, and the start
    // is waiting on that same loop. It therefore has to end by its time-out instead of waiting for
    // ever.
    combined->eventLoop().post([&] {
        try {
            combined->start(s, false);
            outcome.set_value("started");
        } catch (const std::exception& e) {
            // Handed over as text, so that the exception does not leave the loop's callback and
            // the test thread can compare it.
            outcome.set_value(e.what());
        }
    });
    auto result = outcome.get_future();
    // Bounded by the hang guard, so a start that did block for ever would fail the test instead of
    // stalling the program.
    ASSERT_EQ(result.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    EXPECT_EQ(result.get(), "Sync measurement timeout!!!");
    EXPECT_FALSE(combined->syncRunning());
}

// Whether the members' records can be moved onto the reference's: every member records from the
// chain's start, so a move back (a member that took the trigger later, however much) finds samples
// it took; a move forward beyond the corrections' own and a timestamp step (a member that stamped
// its trigger before the reference's edge came) would need samples after its record's end.
TEST(CombinedQJ63, TheMembersLineUpUnlessOneStampedBeforeTheReferencesEdge)
{
    using F = CombinationFamily;
    using M = QJ63AlignMember;
    struct Case {
        const char* what;
        F family;
        std::vector<M> members;
        bool linedUp;
    };
    // A member with the later stamp moves back and is fine at any distance. Forward moves have a
    // limit: 300 - 290 = 10 is more than the step of 8 and fails, while 300 - 292 = 8 passes. In a
    // mixed chain the family latency is allowed on top: equal stamps of 1005 pass although the
    // corrections move the QJ6 member forward, but 1000 - 980 = 20 is too much for the QJ3 member.
    const Case cases[] = {
        {"the cable's trigger one hop behind",
         F::QJ6,
         {M {300, 1, 1000, 0, false, F::QJ6}, M {302, 1, 1000, 0, true, F::QJ6}},
         true},
        {"two and five samples behind",
         F::QJ6,
         {M {300, 1, 1000, 0, false, F::QJ6}, M {302, 1, 1000, 0, true, F::QJ6},
          M {305, 1, 1000, 0, true, F::QJ6}},
         true},
        {"a member that took the trigger late (not ready for it): moved back over samples it took",
         F::QJ6,
         {M {300, 1, 1000, 0, false, F::QJ6}, M {1208, 1, 1000, 0, true, F::QJ6}},
         true},
        {"a slave's trigger before the master's counter restarted",
         F::QJ6,
         {M {5301, 1, 1000, 0, false, F::QJ6}, M {1208, 1, 1000, 0, true, F::QJ6}},
         false},
        {"the cable's trigger ahead of the reference's by more than a step",
         F::QJ3,
         {M {300, 8, 1000, 0, false, F::QJ3}, M {290, 8, 1000, 0, true, F::QJ3}},
         false},
        {"the cable's trigger ahead of the reference's by a step",
         F::QJ3,
         {M {300, 8, 1000, 0, false, F::QJ3}, M {292, 8, 1000, 0, true, F::QJ3}},
         true},
        {"two own triggers: the later one moves back",
         F::QJ3,
         {M {300, 8, 1000, 0, false, F::QJ3}, M {2300, 8, 1000, 0, false, F::QJ3}},
         true},
        {"a cable trigger stamped long before the only own trigger",
         F::QJ3,
         {M {2300, 8, 1000, 0, false, F::QJ3}, M {300, 8, 1000, 0, true, F::QJ3}},
         false},
        {"across the counter's wrap",
         F::QJ6,
         {M {65'534, 1, 1000, 0, false, F::QJ6}, M {1, 1, 1000, 0, true, F::QJ6}},
         true},
        {"timestamps 65,500 and 10: the second 45 behind the first",
         F::QJ3,
         {M {65'500, 8, 1000, 0, false, F::QJ3}, M {10, 8, 1000, 0, false, F::QJ3}},
         true},
        {"a member left alone (no counter) is not asked",
         F::QJ6,
         {M {300, 1, 1000, 0, false, F::QJ6}, M {9000, 1, 0, 0, true, F::QJ6}},
         true},
        {"a QJ3 reference that triggered as the chain started",
         F::QJ3,
         {M {1, 8, 1000, 0, false, F::QJ3}, M {3, 8, 1000, 0, true, F::QJ3}, M {5, 8, 1000, 0, true, F::QJ3}},
         true},
        {"a QJ6 master's forced record stamped 0, the slave on its cable trigger",
         F::QJ6,
         {M {0, 4, 2204, 0, true, F::QJ6}, M {0, 4, 2204, 0, false, F::QJ6}},
         true},
        {"mixed: a QJ6 stamping the QJ3 reference's trigger its family latency later",
         F::MIXED,
         {M {1005, 4, 1000, 0, false, F::QJ3}, M {1020, 1, 1000, 0, true, F::QJ6}},
         true},
        {"mixed: a QJ6 member moved forward by the family latency the corrections add",
         F::MIXED,
         {M {1005, 4, 1000, 0, false, F::QJ3}, M {1005, 1, 1000, 0, true, F::QJ6}},
         true},
        {"mixed: a QJ3 member's stamp before the QJ6 reference's beyond the latency",
         F::MIXED,
         {M {1000, 1, 1000, 0, false, F::QJ6}, M {980, 4, 1000, 0, true, F::QJ3}},
         false},
        {"members without a counter say nothing",
         F::NONE,
         {M {0, 0, 1000, 0, false, F::NONE}, M {0, 0, 1000, 0, false, F::NONE}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh input for each case, with the offsets left empty: the verdict is to come from
        // the timestamps, steps and families, not from a measured offset.
        QJ63AlignInput input;
        input.family = c.family;
        input.synced = true;
        // At 1 MHz the family latency is 13 samples and the hop term rounds to 0, so the cable's
        // length plays no part in these verdicts.
        input.sampleRate = 1e6;
        input.members = c.members;
        EXPECT_EQ(alignQJ63(input).linedUp, c.linedUp);
    }
}

TEST(CombinedQJ63, AProbeContactStartFirstAlignsWithZeroOffsets)
{
    auto members = syncMembers(3);
    // A counter range of 0 would make the alignment leave the members alone, and the unchanged
    // counter checked at the end would then prove nothing.
    for (const auto& m : members)
        m->setSampleCounterModulus(1000);
    // Not zero, so that a counter that was reset could not pass for one that was aligned by
    // nothing.
    members[1]->setSampleCounter(10);
    auto combined = HardwareOscilloscopeCombinedQJ63::create(CombinedMembers(members.begin(), members.end()));
    EXPECT_EQ(combined->sampleOffsets(), (std::vector<int64_t> {0, 0, 0}));
    EventCount events(*combined);

    auto s = blockSettings(*combined, 1e6);
    s.tenaxil = 1;
    ASSERT_TRUE(combined->start(s, false));
    // A probe-contact start runs no synchronisation and so turns no sync signal on; the members
    // stay silent until their notices are raised here.
    for (const auto& m : members)
        m->raise(Event::DATA_READY);
    // The combination reports DATA_READY after aligning the counters, so the wait has to come
    // before the counter is read.
    ASSERT_TRUE(eventually([&] { return events.dataReady.load() == 1; }));
    // Member 1 sits one hop behind the reference (member 0): no cable term at 1 MHz, no offsets.
    EXPECT_EQ(members[1]->getSampleCounter(), 10u);
}

} // namespace hardware_oscilloscope_combined_qj63_test
