// The combination base over fake members: identity, capability merge, trigger ids, channel
// mapping, the start split and its failures, data reads, and handing the members back.
#include "combined_settings.h"
#include "eventually.h"
#include "fake_member_scope.h"
#include "morvak_tp.h"

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;
using Morvak::Fakes::FakeMemberScope;
using Morvak::Fakes::ResolutionRates;
using Morvak::Fakes::StartRecorder;
using Morvak::Fakes::TestCombinedOscilloscope;

namespace {

using Members = AbstractHardwareOscilloscopeCombined::Members;

// Counts the combined measurement's ends the host hears: aborts and data readies.
struct EndCounts {
    explicit EndCounts(TestCombinedOscilloscope& combined)
        : counting(combined.eventSignal().connect([this](Event e, uint32_t) {
              aborted += e == Event::MEASUREMENT_ABORTED ? 1 : 0;
              dataReady += e == Event::DATA_READY ? 1 : 0;
          }))
    {
    }
    std::atomic<int> aborted {0};
    std::atomic<int> dataReady {0};
    const boost::signals2::scoped_connection counting;
};

// Passes every member's loop once (their handlers ran), then the combination's (what they posted).
template <typename Fakes>
void passEveryLoop(const Fakes& members, TestCombinedOscilloscope& combined)
{
    for (const auto& member : members)
        member->waitForEventLoop();
    combined.waitForEventLoop();
}

std::vector<std::shared_ptr<FakeMemberScope>> makeMembers(std::vector<uint32_t> serials,
                                                          uint16_t channels = 2,
                                                          std::shared_ptr<StartRecorder> recorder = nullptr)
{
    std::vector<std::shared_ptr<FakeMemberScope>> members;
    uint16_t tag = 1;
    for (uint32_t serial : serials) {
        members.push_back(FakeMemberScope::create(serial, channels, recorder));
        members.back()->setTag(tag++);
    }
    return members;
}

Members asMembers(const std::vector<std::shared_ptr<FakeMemberScope>>& fakes)
{
    return Members(fakes.begin(), fakes.end());
}

// A settings record shaped as the front object builds it from the capability record.
OscilloscopeSettings settingsFor(const AbstractHardwareOscilloscope& scope, int32_t mode = MeasureMode::BLOCK)
{
    OscilloscopeSettings s = Testing::shapedSettings(scope, {.measureMode = mode},
                                                     [](std::size_t i, OscilloscopeChannelSettings& channel) {
                                                         channel.enabled = 1;
                                                         channel.rangeIndex = i; // tells the slices apart
                                                     });
    for (std::size_t i = 0; i < s.triggerInputs.size(); ++i)
        s.triggerInputs[i].kind = static_cast<int32_t>(i);
    for (std::size_t i = 0; i < s.triggerOutputs.size(); ++i)
        s.triggerOutputs[i].event = static_cast<int32_t>(i);
    return s;
}

std::vector<uint64_t> rangeIndexes(const OscilloscopeSettings& s)
{
    std::vector<uint64_t> out;
    for (const auto& c : s.channels)
        out.push_back(c.rangeIndex);
    return out;
}

std::vector<int32_t> inputKinds(const OscilloscopeSettings& s)
{
    std::vector<int32_t> out;
    for (const auto& i : s.triggerInputs)
        out.push_back(i.kind);
    return out;
}

// The task pool for the life of a test, so that member reads run concurrently.
struct Pool {
    Pool() { morvak_tp_init(); }
    ~Pool() { morvak_tp_fini(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
};

} // namespace

TEST(CombinedBase, SerialNumberIsTheLowestMemberPlusTenMillion)
{
    struct Row {
        std::vector<uint32_t> serials;
        uint32_t serial; // 0: construction throws
    };
    const Row rows[] = {
        {{27000, 27001}, 10'027'000},
        {{27001, 27000, 30000}, 10'027'000},
        {{0xFFFFFFFF, 5}, 10'000'005},
        {{4'294'967'295u, 4'294'967'290u}, 9'999'994}, // wraps
        {{0, 27000}, 0},
        {{4'284'967'297u, 4'284'967'296u}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.serials.front());
        const auto members = asMembers(makeMembers(row.serials));
        if (row.serial == 0) {
            EXPECT_THROW(
                {
                    try {
                        TestCombinedOscilloscope::create(members);
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "Invalid serial number");
                        throw;
                    }
                },
                std::runtime_error);
            continue;
        }
        const auto combined = TestCombinedOscilloscope::create(members);
        EXPECT_EQ(combined->info().serialNumber, row.serial);
        EXPECT_EQ(combined->info().name, "Combined Instrument");
        EXPECT_EQ(combined->info().shortName, "CI");
        EXPECT_EQ(combined->info().productId, 2u);
    }
    EXPECT_THROW(TestCombinedOscilloscope::create(asMembers(makeMembers({27000}))), std::invalid_argument);
    EXPECT_THROW(TestCombinedOscilloscope::create({FakeMemberScope::create(1), nullptr}),
                 std::invalid_argument);
}

TEST(CombinedBase, MasterIsTheMiddleMember)
{
    const std::pair<std::size_t, std::size_t> rows[] = {{2, 1}, {3, 1}, {4, 2}};
    for (const auto& [count, master] : rows) {
        std::vector<uint32_t> serials;
        for (std::size_t i = 0; i < count; ++i)
            serials.push_back(static_cast<uint32_t>(100 + i));
        const auto members = asMembers(makeMembers(serials));
        const auto combined = TestCombinedOscilloscope::create(members);
        EXPECT_EQ(combined->masterIndex(), master);
        EXPECT_EQ(combined->master(), members[master]);
    }
}

// Members listing their resolutions differently: every per-resolution entry is merged with the
// other member's entry of the same resolution, never with the one at the same position.
TEST(CombinedBase, CapabilitiesAreTheIntersectionMatchedByResolution)
{
    const auto fakes = makeMembers({27000, 27001});
    fakes[0]->setRates({{8, 800, 8000, 8, 80, false},
                        {12, 1200, 12000, 12, 120, false},
                        {14, 1400, 14000, 14, 140, true},
                        {16, 1600, 16000, 16, 160, false}});
    fakes[1]->setRates({{10, 1000, 10000, 10, 100, true},
                        {12, 1300, 11000, 11, 130, true},
                        {16, 1700, 15000, 17, 150, false}});
    auto& a = fakes[0]->capabilities();
    auto& b = fakes[1]->capabilities();
    a.measureModes = 3;
    b.measureModes = 2;
    a.clockSources = 3;
    b.clockSources = 1;
    a.clockSourceFrequencies = {10e6, 20e6, 40e6};
    b.clockSourceFrequencies = {20e6, 40e6, 80e6};
    a.clockOutputFrequencies = {10e6};
    a.recordLengthMax = {5000, 900};
    b.recordLengthMax = {4000, 1000};
    a.segmentCountMax = 8;
    a.presamplesValidOption = true;
    b.presamplesValidOption = false;

    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    const auto& c = combined->capabilities();
    EXPECT_EQ(c.measureModes, 2u);
    EXPECT_EQ(c.resolutions, (std::vector<uint8_t> {12, 16}));
    EXPECT_EQ(c.enhancedResolutions, (std::vector<bool> {true, false}));
    EXPECT_EQ(c.sampleRateMaxStream, (std::vector<double> {1200, 1600}));
    EXPECT_EQ(c.sampleRateMaxBlock, (std::vector<double> {11000, 15000}));
    EXPECT_EQ(c.sampleRateMinStream, (std::vector<double> {12, 17}));
    EXPECT_EQ(c.sampleRateMinBlock, (std::vector<double> {130, 160}));
    EXPECT_EQ(c.clockSources, 3u);
    EXPECT_EQ(c.clockSourceFrequencies, (std::vector<double> {20e6, 40e6}));
    EXPECT_EQ(c.clockOutputs, 1u);
    EXPECT_TRUE(c.clockOutputFrequencies.empty());
    EXPECT_EQ(c.recordLengthMax, (std::array<uint64_t, 2> {4000, 900}));
    EXPECT_EQ(c.segmentCountMax, 1u);
    EXPECT_FALSE(c.presamplesValidOption);
    EXPECT_EQ(c.channels.size(), 4u);
    EXPECT_EQ(combined->channelMap().size(), 4u);

    // No external frequency in common: the external clock source goes.
    b.clockSourceFrequencies = {80e6};
    EXPECT_EQ(TestCombinedOscilloscope::create(asMembers(fakes))->capabilities().clockSources, 2u);
    // A member without an external clock input takes it from the combination too.
    b.clockSourceFrequencies = {20e6};
    b.clockSources = 2;
    EXPECT_EQ(TestCombinedOscilloscope::create(asMembers(fakes))->capabilities().clockSources, 2u);
}

TEST(CombinedBase, TriggerInputsCarryTheMemberNumberAndName)
{
    const auto fakes = makeMembers({27000, 27001});
    fakes[1]->capabilities().triggerInputs.push_back(TriggerInputInfo {5, "EXT 2", 3});
    fakes[1]->capabilities().triggerOutputs.clear();
    fakes[1]->info().nameSuffix = "-XMS";
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    const auto& inputs = combined->capabilities().triggerInputs;
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].id, 0x01300100u);
    EXPECT_EQ(inputs[0].name, "QJ6(27000).EXT 1");
    EXPECT_EQ(inputs[1].id, 0x02300100u);
    EXPECT_EQ(inputs[1].name, "QJ6-XMS(27001).EXT 1");
    EXPECT_EQ(inputs[2].id, 0x02000005u);
    EXPECT_EQ(inputs[2].name, "QJ6-XMS(27001).EXT 2");
    EXPECT_EQ(inputs[2].kinds, 3u);
    ASSERT_EQ(combined->capabilities().triggerOutputs.size(), 1u);
    EXPECT_EQ(combined->capabilities().triggerOutputs[0].id, 0x01300100u);

    fakes[1]->setTriggeredInput(5);
    EXPECT_TRUE(combined->isTriggerInputTriggered(0x02000005));
    EXPECT_FALSE(combined->isTriggerInputTriggered(0x01000005)); // member 0's input 5
    EXPECT_FALSE(combined->isTriggerInputTriggered(5));          // names no member input
    EXPECT_FALSE(combined->isTriggerInputTriggered(0x07000005)); // no member 6
}

TEST(CombinedBase, ChannelsMapToTheirMembers)
{
    const auto fakes = makeMembers({27000, 27001});
    fakes[1]->setRawLimits(1, 3, 40, 500, false);
    fakes[1]->setRawLimits(0, 0, 0, 0, true);
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    EXPECT_EQ(combined->getDataRawMax(3), 500u);
    EXPECT_EQ(combined->getDataRawZero(3), 40u);
    EXPECT_FALSE(combined->isRangeMaxReachable(3));
    EXPECT_TRUE(combined->isRangeMaxReachable(2));
    EXPECT_THROW(combined->getDataRawMax(4), std::out_of_range);
    EXPECT_FALSE(combined->isChannelTriggered(4));
    EXPECT_TRUE(combined->setTerrabelEnabled(2, true));
    EXPECT_EQ(fakes[1]->terrabelEnableCalls(), (std::vector<std::pair<uint16_t, bool>> {{0, true}}));
    EXPECT_TRUE(fakes[0]->terrabelEnableCalls().empty());

    // A Terrabel error of member 1's channel 0 is combined channel 2, raised on the combined loop.
    std::vector<std::pair<Event, uint32_t>> events;
    std::thread::id thread;
    boost::signals2::scoped_connection c = combined->eventSignal().connect([&](Event e, uint32_t v) {
        events.emplace_back(e, v);
        thread = std::this_thread::get_id();
    });
    fakes[1]->raise(Event::OSCILLOSCOPE_TERRABEL_ERROR, 0);
    fakes[1]->waitForEventLoop();
    combined->waitForEventLoop();
    EXPECT_EQ(events, (std::vector<std::pair<Event, uint32_t>> {{Event::OSCILLOSCOPE_TERRABEL_ERROR, 2}}));
    EXPECT_EQ(thread, combined->eventLoop().threadId());

    fakes[0]->setTenaxilData(std::vector<uint8_t> {1, 2, 3}); // longer than its 2 channels
    fakes[1]->setTenaxilData(std::vector<uint8_t> {4});
    EXPECT_EQ(*combined->getTenaxilData(), (std::vector<uint8_t> {1, 2, 4, 0}));
}

TEST(CombinedBase, StartArmsTheMasterFirstAndStartsItLast)
{
    const auto recorder = std::make_shared<StartRecorder>();
    const auto fakes = makeMembers({100, 200, 300}, 2, recorder);
    fakes[2]->capabilities().triggerInputs.push_back(TriggerInputInfo {6, "EXT 2", 1});
    // Member 1's EXT 1 and member 2's output are the combination's own.
    const auto combined = TestCombinedOscilloscope::create(
        asMembers(fakes), TestCombinedOscilloscope::Options {{{1, 0}}, {{2, 0}}, {}});
    ASSERT_EQ(combined->capabilities().triggerInputs.size(), 3u);
    ASSERT_EQ(combined->capabilities().triggerOutputs.size(), 2u);
    const auto settings = settingsFor(*combined);
    ASSERT_TRUE(combined->start(settings, false));
    EXPECT_EQ(recorder->take(),
              (std::vector<std::string> {"200 init", "100 start", "300 start", "200 start"}));

    const auto master = fakes[1]->startedSettings();
    ASSERT_EQ(master.size(), 2u);
    EXPECT_EQ(rangeIndexes(master[0]), (std::vector<uint64_t> {2, 3}));
    EXPECT_EQ(master[1].triggerTimeout, 0.5);
    EXPECT_EQ(inputKinds(master[1]), (std::vector<int32_t> {7})); // the internal one
    const auto first = fakes[0]->startedSettings().at(0);
    EXPECT_EQ(rangeIndexes(first), (std::vector<uint64_t> {0, 1}));
    EXPECT_EQ(first.triggerTimeout, -1.0);
    EXPECT_EQ(inputKinds(first), (std::vector<int32_t> {0}));
    EXPECT_EQ(first.triggerOutputs.at(0).event, 0);
    const auto last = fakes[2]->startedSettings().at(0);
    EXPECT_EQ(rangeIndexes(last), (std::vector<uint64_t> {4, 5}));
    EXPECT_EQ(inputKinds(last), (std::vector<int32_t> {1, 2}));
    EXPECT_EQ(last.triggerOutputs.at(0).event, 3); // the internal one
    EXPECT_EQ(last.sampleRate, settings.sampleRate);
    EXPECT_EQ(combined->measureMode(), MeasureMode::BLOCK);
}

TEST(CombinedBase, AFailedStartStopsEveryMember)
{
    struct Row {
        const char* name;
        std::function<void(std::vector<std::shared_ptr<FakeMemberScope>>&)> arrange;
        std::string failSlaveHook;
        std::vector<std::string> order;
    };
    const std::vector<std::string> stops {"100 stop", "200 stop", "300 stop"};
    const auto with = [&stops](std::vector<std::string> head) {
        head.insert(head.end(), stops.begin(), stops.end());
        return head;
    };
    const Row rows[] = {
        {"master refuses arming", [](auto& f) { f[1]->scriptStartResults({false}); }, "", with({"200 init"})},
        {"slave refuses", [](auto& f) { f[2]->scriptStartResults({false}); }, "",
         with({"200 init", "100 start", "300 start"})},
        {"master refuses the start",
         [](auto& f) {
             f[1]->scriptStartResults({true, false});
         },
         "", with({"200 init", "100 start", "300 start", "200 start"})},
        {"slave throws", [](auto& f) { f[0]->failNextStart("USB gone"); }, "",
         with({"200 init", "100 start"})},
        {"hook throws", [](auto&) {}, "no clock", with({"200 init"})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto recorder = std::make_shared<StartRecorder>();
        auto fakes = makeMembers({100, 200, 300}, 2, recorder);
        row.arrange(fakes);
        const auto combined = TestCombinedOscilloscope::create(
            asMembers(fakes), TestCombinedOscilloscope::Options {{}, {}, row.failSlaveHook});
        EXPECT_FALSE(combined->start(settingsFor(*combined), false));
        EXPECT_EQ(recorder->take(), row.order);
    }
    const auto combined = TestCombinedOscilloscope::create(asMembers(makeMembers({100, 200})));
    try {
        combined->start(settingsFor(*combined), true);
        ADD_FAILURE() << "initOnly accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not supported");
    }
}

TEST(CombinedBase, GetDataReadsEveryMemberIntoItsChannels)
{
    Pool pool;
    const auto fakes = makeMembers({100, 200, 300});
    fakes[2]->setGetDataResult(7);
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    std::vector<std::vector<uint16_t>> storage(6, std::vector<uint16_t>(10, 0xFFFF));
    std::vector<void*> buffers;
    for (auto& s : storage)
        buffers.push_back(s.data());
    buffers[1] = nullptr; // not wanted
    EXPECT_EQ(combined->getData(buffers.data(), 6, 0, 10), 7u);
    EXPECT_EQ(storage[0][9], FakeMemberScope::sample(1, 0));
    EXPECT_EQ(storage[1][0], 0xFFFF);
    EXPECT_EQ(storage[2][0], FakeMemberScope::sample(2, 0));
    EXPECT_EQ(storage[3][9], FakeMemberScope::sample(2, 1));
    EXPECT_EQ(storage[5][6], FakeMemberScope::sample(3, 1));
    EXPECT_EQ(storage[5][7], 0xFFFF);
    // The last member reads on the calling thread.
    EXPECT_EQ(fakes[2]->getDataThreads().at(0), std::this_thread::get_id());

    EXPECT_TRUE(combined->releaseRecord());
    for (const auto& fake : fakes)
        EXPECT_EQ(fake->releaseCount(), 1);
}

// Member reads wait on their devices: four of them overlap on a pool of one worker and of two
// (started on a thread confined to that many processors), each read waiting until all four are
// under way. Bounded, so that reads taken in rounds fail the test instead of hanging it.
TEST(CombinedBase, FourMemberReadsOverlapOnAPoolOfOneAndOfTwoWorkers)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    for (const std::size_t workers : {std::size_t {1}, std::size_t {2}}) {
        SCOPED_TRACE(workers);
        if (cpus.size() < workers)
            break;
        std::thread starter([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < workers; ++i)
                CPU_SET(cpus[i], &set);
            ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
            morvak_tp_init();
        });
        starter.join();
        const auto fakes = makeMembers({100, 200, 300, 400});
        std::atomic<int> inside {0};
        std::atomic<int> sawAll {0};
        for (const auto& fake : fakes)
            fake->setGetDataHook([&] {
                ++inside;
                const auto end = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
                while (inside.load() < 4 && std::chrono::steady_clock::now() < end)
                    std::this_thread::yield();
                if (inside.load() == 4)
                    ++sawAll;
            });
        const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
        std::vector<std::vector<uint16_t>> storage(8, std::vector<uint16_t>(4));
        std::vector<void*> buffers;
        for (auto& s : storage)
            buffers.push_back(s.data());
        EXPECT_EQ(combined->getData(buffers.data(), 8, 0, 4), 4u);
        EXPECT_EQ(sawAll.load(), 4);
        morvak_tp_fini();
    }
}

// A member that cannot drop its record makes the release fail, the others drop theirs all the same.
TEST(CombinedBase, ReleaseRecordTellsEveryMemberAndReportsAFailure)
{
    const auto fakes = makeMembers({100, 200, 300});
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    fakes[1]->failRelease(true);
    EXPECT_FALSE(combined->releaseRecord());
    for (const auto& fake : fakes)
        EXPECT_EQ(fake->releaseCount(), 1);
}

TEST(CombinedBase, GetDataShortOfTheLastMemberGivesZeroAfterTheReads)
{
    Pool pool;
    const auto fakes = makeMembers({100, 200});
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    std::vector<uint16_t> a(4), b(4);
    void* buffers[] = {a.data(), b.data()};
    EXPECT_EQ(combined->getData(buffers, 2, 0, 4), 0u);
    EXPECT_EQ(fakes[0]->getDataCount(), 1);
    EXPECT_EQ(fakes[1]->getDataCount(), 0);
    EXPECT_EQ(combined->getData(buffers, 0, 0, 4), 0u);
}

TEST(CombinedBase, AMemberFailureIsRethrownOnceEveryReadEnded)
{
    Pool pool;
    const auto fakes = makeMembers({100, 200, 300});
    std::atomic<bool> lateReadEnded {false};
    fakes[0]->failGetData("USB gone");
    fakes[1]->setGetDataHook([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lateReadEnded = true;
    });
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    std::vector<std::vector<uint16_t>> storage(6, std::vector<uint16_t>(4));
    std::vector<void*> buffers;
    for (auto& s : storage)
        buffers.push_back(s.data());
    try {
        combined->getData(buffers.data(), 6, 0, 4);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "USB gone");
    }
    EXPECT_TRUE(lateReadEnded.load());
    EXPECT_EQ(fakes[2]->getDataCount(), 1);
}

// F6: one member unplugged, one whose reset throws; the destructor ends and the third member is
// back in mode 0.
TEST(CombinedBase, DestructionHandsBackEveryMemberItCan)
{
    const auto fakes = makeMembers({100, 200, 300});
    auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    for (const auto& fake : fakes) {
        fake->setCombineMode(COMBINE_MODE_WIRELESS);
        fake->setCombineMaster(true);
    }
    fakes[0]->failCombineReset(true);
    fakes[0]->markRemoved();
    fakes[1]->failCombineReset(true);
    EXPECT_TRUE(combined->isRemoved()); // a member's removal removes the combination
    EXPECT_NO_THROW(combined.reset());
    EXPECT_EQ(fakes[2]->combineMode(), COMBINE_MODE_NONE);
    EXPECT_FALSE(fakes[2]->isCombineMaster());
    EXPECT_EQ(fakes[0]->combineMode(), COMBINE_MODE_WIRELESS); // removed: left alone
}

// A member's removal hands the others back (stopped, combine mode 0, no master) before the
// combination's removal goes on; from then on nothing of the combination reaches a member.
TEST(CombinedBase, AMemberRemovalHandsTheOthersBackBeforeTheRemovalGoesOn)
{
    Pool pool;
    const auto recorder = std::make_shared<StartRecorder>();
    const auto fakes = makeMembers({100, 200, 300}, 2, recorder);
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    for (const auto& fake : fakes) {
        fake->setCombineMode(COMBINE_MODE_CABLE);
        fake->setCombineMaster(true);
    }
    std::vector<std::string> heardAtRemoval;
    combined->removed().connect([&] {
        heardAtRemoval = recorder->take();
        for (const auto& fake : {fakes[1], fakes[2]}) {
            heardAtRemoval.push_back(std::to_string(fake->combineMode()));
            heardAtRemoval.push_back(fake->isCombineMaster() ? "master" : "plain");
        }
    });
    fakes[0]->markRemoved();
    EXPECT_EQ(heardAtRemoval,
              (std::vector<std::string> {"200 stop", "300 stop", "0", "plain", "0", "plain"}));
    EXPECT_TRUE(combined->isHandedBack());

    // Another owner's use of a member from here on.
    fakes[2]->setCombineMode(COMBINE_MODE_CABLE);
    EXPECT_FALSE(combined->start(settingsFor(*combined), false));
    EXPECT_FALSE(combined->stop());
    EXPECT_FALSE(combined->forceTrigger());
    EXPECT_FALSE(combined->setTerrabelEnabled(2, true));
    std::vector<uint16_t> sample(6);
    std::vector<void*> buffers(6, sample.data());
    EXPECT_EQ(combined->getData(buffers.data(), 6, 0, 1), 0u);
    EXPECT_FALSE(combined->releaseRecord());
    combined->handBack();
    EXPECT_TRUE(recorder->take().empty());
    for (const auto& fake : fakes) {
        EXPECT_EQ(fake->getDataCount(), 0);
        EXPECT_EQ(fake->releaseCount(), 0);
        EXPECT_EQ(fake->forceTriggerCount(), 0);
    }
    EXPECT_EQ(fakes[2]->combineMode(), COMBINE_MODE_CABLE);
}

// A member's removal is heard at once though a read is under way on another thread: the removal
// waits for no call. The members are reset only once that read has ended (by the reading thread,
// as its use ends), and a hand-back asked for meanwhile (the device-list entry's, before it lets
// the members go) returns only after that reset. A hand-back from inside a read on the reading
// thread itself does not wait for that read.
TEST(CombinedBase, ARemovalIsHeardWhileAReadIsUnderWayAndTheReadEndsTheHandBack)
{
    Pool pool;
    const auto fakes = makeMembers({100, 200});
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    fakes[1]->setCombineMode(COMBINE_MODE_CABLE);
    std::promise<void> entered, go;
    std::shared_future<void> goSignal = go.get_future().share();
    fakes[1]->setGetDataHook([&] {
        entered.set_value();
        goSignal.wait();
    });
    std::vector<uint16_t> a(4), b(4);
    void* buffers[4] = {a.data(), nullptr, b.data(), nullptr};
    std::thread reader([&] { combined->getData(buffers, 4, 0, 4); });
    entered.get_future().wait();
    std::promise<void> heard;
    combined->removed().connect([&] { heard.set_value(); });
    auto removal = std::async(std::launch::async, [&] { fakes[0]->markRemoved(); });
    const bool heardInTime
        = heard.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool removalReturned = removal.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(heardInTime);
    EXPECT_TRUE(removalReturned);
    EXPECT_TRUE(combined->isRemoved());
    EXPECT_EQ(fakes[1]->combineMode(), COMBINE_MODE_CABLE); // the read still uses it
    std::atomic<bool> waitEnded {false};
    std::thread entryWait([&] {
        combined->handBack();
        waitEnded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waitEnded.load());
    go.set_value();
    reader.join();
    entryWait.join();
    removal.wait();
    EXPECT_EQ(fakes[1]->combineMode(), COMBINE_MODE_NONE);
}

TEST(CombinedBase, AHandBackInsideAReadOnTheSameThreadGoesOn)
{
    Pool pool;
    const auto fakes = makeMembers({100, 200});
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    fakes[1]->setCombineMode(COMBINE_MODE_CABLE);
    // The last member reads on the calling thread; the other member goes meanwhile.
    fakes[1]->setGetDataHook([&] { fakes[0]->markRemoved(); });
    std::vector<uint16_t> a(4), b(4);
    void* buffers[4] = {a.data(), nullptr, b.data(), nullptr};
    combined->getData(buffers, 4, 0, 4);
    EXPECT_TRUE(combined->isRemoved());
    EXPECT_EQ(fakes[1]->combineMode(), COMBINE_MODE_NONE);
}

// A member unplugged while the combination was being made, before its removal could be heard: the
// combination is removed at once (its front objects are told) and the others are handed back.
TEST(CombinedBase, AMemberGoneBeforeTheCombinationListensRemovesItAtOnce)
{
    const auto fakes = makeMembers({100, 200});
    fakes[1]->setCombineMode(COMBINE_MODE_CABLE);
    fakes[0]->markRemoved();
    const auto combined = TestCombinedOscilloscope::create(asMembers(fakes));
    EXPECT_TRUE(combined->isRemoved());
    EXPECT_TRUE(combined->isHandedBack());
    EXPECT_EQ(fakes[1]->combineMode(), COMBINE_MODE_NONE);
}

// A member that hears its measurement aborted (a failed transfer of its block) never delivers its
// record: the combined block ends at once with one MEASUREMENT_ABORTED, every member stopped, in
// block and stream mode alike, whichever member it is; the next start measures anew.
// The host is told of a refused start by its result: no notice of a member the start armed before
// another refused (its block may well end: a slave triggers from its own input) may later end the
// refused measurement as data ready or aborted; the next start measures as ever.
TEST(CombinedBase, ARefusedStartDeliversNoNoticeOfTheMembersItArmed)
{
    const std::vector<
        std::pair<const char*, std::function<void(std::vector<std::shared_ptr<FakeMemberScope>>&)>>>
        refusals {
            {"master refuses the start",
             [](auto& f) {
                 f[1]->scriptStartResults({true, false});
             }},
            {"slave refuses", [](auto& f) { f[2]->scriptStartResults({false}); }},
            {"slave throws", [](auto& f) { f[2]->failNextStart("USB gone"); }},
        };
    for (const auto& [name, refuse] : refusals) {
        SCOPED_TRACE(name);
        auto members = makeMembers({28000, 28001, 28002});
        refuse(members);
        const auto combined = TestCombinedOscilloscope::create(asMembers(members));
        const EndCounts ends(*combined);
        const std::atomic<int>& aborted = ends.aborted;
        const std::atomic<int>& dataReady = ends.dataReady;
        ASSERT_FALSE(combined->start(settingsFor(*combined), false));
        // Each member's block of the refused start ends, twice over for one of them.
        for (const auto& member : members) {
            member->raise(Event::TRIGGERED);
            member->raise(Event::DATA_READY);
        }
        members[0]->raise(Event::DATA_READY);
        passEveryLoop(members, *combined);
        EXPECT_EQ(dataReady.load(), 0);
        EXPECT_EQ(aborted.load(), 0);
        ASSERT_TRUE(combined->start(settingsFor(*combined), false));
        for (const auto& member : members)
            member->raise(Event::DATA_READY);
        ASSERT_TRUE(Testing::eventually([&] { return dataReady.load() >= 1; }));
        EXPECT_EQ(dataReady.load(), 1);
        EXPECT_EQ(aborted.load(), 0);
        combined->stop();
    }
}

TEST(CombinedBase, AMembersAbortEndsTheCombinedMeasurementOnce)
{
    for (const int32_t mode : {MeasureMode::BLOCK, MeasureMode::STREAM})
        for (std::size_t aborting = 0; aborting < 3; ++aborting) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", member " + std::to_string(aborting));
            auto recorder = std::make_shared<StartRecorder>();
            auto members = makeMembers({27000, 27001, 27002}, 2, recorder);
            const auto combined = TestCombinedOscilloscope::create(asMembers(members));
            const EndCounts ends(*combined);
            const std::atomic<int>& aborted = ends.aborted;
            const std::atomic<int>& dataReady = ends.dataReady;
            ASSERT_TRUE(combined->start(settingsFor(*combined, mode), false));
            recorder->take();
            members[aborting]->raise(Event::MEASUREMENT_ABORTED);
            members[(aborting + 1) % 3]->raise(Event::MEASUREMENT_ABORTED);
            ASSERT_TRUE(Testing::eventually([&] { return aborted.load() > 0; }));
            // Every member stopped once, by the combination, before the event went out.
            EXPECT_EQ(recorder->take().size(), 3u);
            for (const auto& member : members)
                member->raise(Event::DATA_READY);
            // The other notices of the ended measurement deliver nothing and abort no more (each
            // loop passed once more: the members' handlers ran, then what they posted).
            passEveryLoop(members, *combined);
            EXPECT_EQ(aborted.load(), 1);
            EXPECT_EQ(dataReady.load(), 0);
            ASSERT_TRUE(combined->start(settingsFor(*combined, mode), false));
            for (const auto& member : members)
                member->raise(Event::DATA_READY);
            ASSERT_TRUE(Testing::eventually([&] { return dataReady.load() >= 1; }));
            EXPECT_EQ(aborted.load(), 1);
            combined->stop();
        }
}

// A member may end one run with two data-ready notices (its record handed out for a notice a failed
// transfer may have lost, then that notice all the same): a block is ready once EVERY member has
// ended its run, however many notices one of them gives. Walked over each member giving the second
// notice, in each place among the others' notices.
TEST(CombinedBase, ABlockIsReadyOnceEveryMemberEndedItsRunNotOnceEnoughNoticesCame)
{
    constexpr std::size_t n = 3;
    for (std::size_t twice = 0; twice < n; ++twice)
        for (std::size_t after = 0; after < n - 1; ++after) {
            SCOPED_TRACE("member " + std::to_string(twice) + " notices twice, the second after "
                         + std::to_string(after) + " other members' notices");
            auto members = makeMembers({29000, 29001, 29002});
            const auto combined = TestCombinedOscilloscope::create(asMembers(members));
            const EndCounts ends(*combined);
            ASSERT_TRUE(combined->start(settingsFor(*combined), false));
            std::vector<std::size_t> others;
            for (std::size_t m = 0; m < n; ++m)
                if (m != twice)
                    others.push_back(m);
            // Every member but the last of the others has ended its run: no block yet.
            members[twice]->raise(Event::DATA_READY);
            for (std::size_t k = 0; k < others.size() - 1; ++k) {
                if (k == after)
                    members[twice]->raise(Event::DATA_READY);
                members[others[k]]->raise(Event::DATA_READY);
            }
            if (after >= others.size() - 1)
                members[twice]->raise(Event::DATA_READY);
            passEveryLoop(members, *combined);
            EXPECT_EQ(ends.dataReady.load(), 0) << "a block ready before every member ended its run";
            members[others.back()]->raise(Event::DATA_READY);
            ASSERT_TRUE(Testing::eventually([&] { return ends.dataReady.load() >= 1; }));
            passEveryLoop(members, *combined);
            EXPECT_EQ(ends.dataReady.load(), 1);
            EXPECT_EQ(ends.aborted.load(), 0);
            combined->stop();
        }
}
