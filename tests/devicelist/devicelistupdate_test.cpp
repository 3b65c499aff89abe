/*
 * Checks updateDeviceList(): what it calls, how long it waits and which notices the list gives.
 * FakeSources stands in for the USB rescan, the network state and the combiner, with behaviour set
 * by each test and counters read afterwards. The waiting times are shared settings that the test
 * class shortens and later restores. Timing is checked either as a least duration or as not having
 * sat out a very long wait, so a slow machine does not fail a test.
 */
#include "devicelist_fixture.h"

#include "devicelist/devicelistupdate.h"
#include "eventually.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace Morvak::Test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class FakeSources : public DeviceListUpdateSources {
public:
    // The result is the number of instruments that are restarting and will come back through
    // hot-plug; with 0 the update does not wait for any.
    std::function<uint32_t()> rescan = [] { return 0u; };
    bool autoDetect = false;
    int connectingPolls = 0; // how many polls still see a connecting server
    int polls = 0;
    int combinerRuns = 0;
    std::function<void()> combiner = [] {};

    uint32_t rescanUsb() override { return rescan(); }
    bool networkAutoDetectEnabled() override { return autoDetect; }
    bool networkServerConnecting() override
    {
        ++polls;
        // The poll is counted first, so connectingPolls = 3 answers true three times and false on
        // the fourth.
        return polls <= connectingPolls;
    }
    void updateCombiner() override
    {
        ++combinerRuns;
        combiner();
    }
    std::vector<Clock::time_point> creationDeadlines;
    // Only notes the deadline and returns at once, so a test can check a limit of many seconds
    // without spending them.
    void waitForUsbCreations(Clock::time_point deadline) override { creationDeadlines.push_back(deadline); }
};

// The waits that must not be sat out last as long as the hang guard: an update that returned
// before their end did not wait, however long a loaded machine took over it.
constexpr double kLongUpdateWait = std::chrono::duration<double>(Morvak::Testing::HANG_GUARD).count();

class DeviceListUpdateTest : public DeviceListFixture {
protected:
    // The copy is taken in the initializer list, before the body overwrites the shared settings.
    DeviceListUpdateTest() : saved(deviceListUpdateTiming())
    {
        deviceListUpdateTiming().networkStepSeconds = 0.002;
        deviceListUpdateTiming().usbReturnSeconds = 0.2;
    }
    // The settings outlive the test object, so values left changed would carry over into later
    // tests.
    ~DeviceListUpdateTest() override { deviceListUpdateTiming() = saved; }

    double timed(const std::function<void()>& f)
    {
        const auto start = Clock::now();
        f();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    DeviceListUpdateTiming saved;
    FakeSources sources;
};

} // namespace

TEST_F(DeviceListUpdateTest, QuietUpdateDoesNotWaitAndGivesOneNotice)
{
    sources.rescan = [&] {
        list.add(FakeDeviceListItem::make(1));
        list.add(FakeDeviceListItem::make(2));
        return 0u;
    };
    sources.combiner = [&] { list.add(FakeDeviceListItem::make(3)); };
    // Waits as long as the hang guard: an update that ended before them took neither.
    deviceListUpdateTiming().networkStepSeconds = kLongUpdateWait;
    deviceListUpdateTiming().usbReturnSeconds = kLongUpdateWait;
    EXPECT_LT(timed([&] { updateDeviceList(list, sources); }), kLongUpdateWait) << "sat out a wait";
    EXPECT_EQ(sources.combinerRuns, 1);
    // Auto-detection is off by default here, so the network state is not even asked for.
    EXPECT_EQ(sources.polls, 0);
    // Additions from the rescan and from the combiner fall under a single "changed", which comes
    // ahead of the entries.
    EXPECT_EQ(takeLog(), (Log {"changed", "added 1", "added 2", "added 3"}));
}

TEST_F(DeviceListUpdateTest, HotplugIsOnDuringTheUpdateAndRestoredAfterwards)
{
    // Both starting values are needed: with false alone, an update that simply switched detection
    // off at the end would pass too.
    for (bool before : {false, true}) {
        list.setUsbHotplugDetectEnabled(before);
        bool during = false;
        sources.rescan = [&] {
            during = list.getUsbHotplugDetectEnabled();
            return 0u;
        };
        updateDeviceList(list, sources);
        EXPECT_TRUE(during);
        EXPECT_EQ(list.getUsbHotplugDetectEnabled(), before);
    }
}

TEST_F(DeviceListUpdateTest, FailingRescanClosesTheBracketAndRestoresHotplug)
{
    // The return type is spelled out because a lambda that only throws would be deduced as void
    // and would not convert to a function returning uint32_t.
    sources.rescan = []() -> uint32_t { throw std::runtime_error("bus gone"); };
    EXPECT_THROW(updateDeviceList(list, sources), std::runtime_error);
    EXPECT_FALSE(list.getUsbHotplugDetectEnabled());
    // Shows that the bracket was closed: this addition still gets its own "changed" after the
    // failed update.
    list.add(FakeDeviceListItem::make(9));
    EXPECT_EQ(takeLog(), (Log {"changed", "added 9"}));
}

TEST_F(DeviceListUpdateTest, NetworkWaitPollsWhileServersConnect)
{
    struct Case {
        int connectingPolls;
        int polls;  // polls made
        int sleeps; // steps slept
    };
    // A step is slept before the first poll, so even an idle network costs one step and one poll.
    // With 3 connecting answers the fourth poll ends the wait. With 100 the wait gives up after 10
    // polls and 11 steps.
    const Case cases[] = {{0, 1, 1}, {3, 4, 4}, {100, 10, 11}};
    deviceListUpdateTiming().networkStepSeconds = 0.01;
    for (const Case& c : cases) {
        sources.autoDetect = true;
        sources.connectingPolls = c.connectingPolls;
        // The sources are shared by all cases, so the counter has to start again at zero.
        sources.polls = 0;
        const double seconds = timed([&] { updateDeviceList(list, sources); });
        EXPECT_EQ(sources.polls, c.polls) << c.connectingPolls;
        // Just a lower bound, 0.11 s for the last case, since a sleep may last longer than asked
        // but not shorter.
        EXPECT_GE(seconds, c.sleeps * 0.01) << c.connectingPolls;
    }
}

TEST_F(DeviceListUpdateTest, RestartingInstrumentsAreAwaited)
{
    // One instrument loads firmware and comes back through hot-plug a little later.
    std::thread hotplug;
    // The rescan returns while the thread is still sleeping, so the addition arrives during the
    // wait that follows.
    sources.rescan = [&] {
        hotplug = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            list.add(FakeDeviceListItem::make(7));
        });
        return 1u;
    };
    deviceListUpdateTiming().usbReturnSeconds = kLongUpdateWait;
    const double seconds = timed([&] { updateDeviceList(list, sources); });
    // Needed before the thread object goes out of scope, because destroying a joinable std::thread
    // terminates the program.
    hotplug.join();
    EXPECT_LT(seconds, kLongUpdateWait) << "sat out its wait";
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(takeLog(), (Log {"changed", "added 7"}));
}

TEST_F(DeviceListUpdateTest, InstrumentBackDuringTheRescanIsNotMissed)
{
    sources.rescan = [&] {
        list.add(FakeDeviceListItem::make(1)); // the rescan's own entry does not count
        // Added on another thread, as hot-plug would do, because the update does not count
        // additions made on its own thread. The join puts the addition before the end of the
        // rescan, so the wait has to notice one that has already happened.
        std::thread([&] { list.add(FakeDeviceListItem::make(2)); }).join(); // back already
        return 1u;
    };
    deviceListUpdateTiming().usbReturnSeconds = kLongUpdateWait;
    EXPECT_LT(timed([&] { updateDeviceList(list, sources); }), kLongUpdateWait) << "sat out its wait";
}

TEST_F(DeviceListUpdateTest, RescanOwnEntriesDoNotEndTheWait)
{
    sources.rescan = [&] {
        list.add(FakeDeviceListItem::make(1));
        return 1u;
    };
    deviceListUpdateTiming().usbReturnSeconds = 0.1;
    // The only addition comes from the updating thread, so it does not count as the returning
    // instrument and the full 0.1 s passes.
    EXPECT_GE(timed([&] { updateDeviceList(list, sources); }), 0.1);
}

TEST_F(DeviceListUpdateTest, CreationsUnderWayAreAwaitedWithinTheReturnWait)
{
    // Long enough to tell a deadline counted from the start of the wait from one counted after it,
    // yet not spent, since the addition ends the wait.
    deviceListUpdateTiming().usbReturnSeconds = 20.0;
    for (const uint32_t restarting : {0u, 1u}) {
        SCOPED_TRACE(restarting);
        // Deadlines noted in the previous round must not count in this one.
        sources.creationDeadlines.clear();
        sources.rescan = [&] {
            // An addition on another thread ends the wait for additions at once.
            std::thread([&] { list.add(FakeDeviceListItem::make(restarting + 10)); }).join();
            return restarting;
        };
        const auto before = Clock::now();
        updateDeviceList(list, sources);
        const auto after = Clock::now();
        if (restarting == 0) {
            EXPECT_TRUE(sources.creationDeadlines.empty()) << "no instrument returns: no wait";
            continue;
        }
        ASSERT_EQ(sources.creationDeadlines.size(), 1u);
        // The same limit as the wait for additions, counted from its start, not after it.
        EXPECT_GE(sources.creationDeadlines[0], before + 20s);
        // The wait starts somewhere between before and after, so its start plus 20 s has to lie
        // between these two bounds.
        EXPECT_LE(sources.creationDeadlines[0], after + 20s);
    }
}
