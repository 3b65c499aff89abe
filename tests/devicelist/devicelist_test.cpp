#include "devicelist_fixture.h"
#include "eventually.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace Morvak::Test;
using namespace std::chrono_literals;

using DeviceListTest = DeviceListFixture;

TEST_F(DeviceListTest, NestedBracketsGiveOneNoticeInListOrder)
{
    list.beginUpdate();
    list.add(FakeDeviceListItem::make(11));
    list.beginUpdate();
    list.add(FakeDeviceListItem::make(12));
    list.add(FakeDeviceListItem::make(13));
    list.endUpdate();
    EXPECT_EQ(takeLog(), Log {}); // held back by the outer bracket
    list.endUpdate();
    EXPECT_EQ(takeLog(), (Log {"changed", "added 11", "added 12", "added 13"}));
    EXPECT_EQ(list.count(), 3u);
}

TEST_F(DeviceListTest, BracketWithoutChangePostsNothing)
{
    list.add(FakeDeviceListItem::make(11));
    takeLog();
    list.beginUpdate();
    list.endUpdate();
    EXPECT_EQ(takeLog(), Log {});
}

TEST_F(DeviceListTest, AddedAndRemovedInOneBracketIsNotReported)
{
    auto item = FakeDeviceListItem::make(11);
    {
        DeviceList::Update update(list);
        list.add(item);
        list.remove(item);
    }
    EXPECT_EQ(takeLog(), Log {"changed"});
}

TEST_F(DeviceListTest, IdentityCountsNotTheSerialNumber)
{
    auto first = FakeDeviceListItem::make(11);
    list.add(first);
    takeLog();

    // The same object out and in again between two notices: nothing to report.
    {
        DeviceList::Update update(list);
        list.remove(first);
        list.add(first);
    }
    EXPECT_EQ(takeLog(), Log {"changed"});

    // A new object with the serial number of the old one: removed, then added.
    {
        DeviceList::Update update(list);
        list.remove(first);
        list.add(FakeDeviceListItem::make(11));
    }
    EXPECT_EQ(takeLog(), (Log {"changed", "removed 11 1 13", "added 11"}));
}

TEST_F(DeviceListTest, RemovalsComeBeforeAdditions)
{
    auto a = FakeDeviceListItem::make(1);
    auto b = FakeDeviceListItem::make(2);
    list.add(a);
    list.add(b);
    takeLog();
    {
        DeviceList::Update update(list);
        list.add(FakeDeviceListItem::make(3));
        list.remove(b);
        list.remove(a);
    }
    EXPECT_EQ(takeLog(), (Log {"changed", "removed 1 1 13", "removed 2 1 13", "added 3"}));
}

TEST_F(DeviceListTest, MarkedRemovedEntryLeavesOnTheLoopAndReportsStoredValues)
{
    auto item = FakeDeviceListItem::make(11, 22, {DeviceType::OSCILLOSCOPE, DeviceType::GENERATOR});
    list.add(item);
    takeLog();

    item->setSerialNumber(99);
    item->setProductId(7);
    item->setTypes({DeviceType::GENERATOR});

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    loop.post([released] { released.wait(); }); // keep the loop busy
    item->markRemoved();
    EXPECT_EQ(list.count(), 1u); // still listed until the loop runs the removal
    release.set_value();

    EXPECT_EQ(takeLog(), (Log {"changed", "removed 11 3 22"}));
    EXPECT_EQ(list.count(), 0u);
}

// An entry whose removal came before it was added (its instrument went while it was being made)
// is never listed: nothing would take it out again. For those waiting it came and went; it is
// neither announced nor heard from.
TEST_F(DeviceListTest, AnEntryRemovedBeforeItIsAddedIsNotListed)
{
    auto item = FakeDeviceListItem::make(11);
    item->markRemoved();
    const uint64_t adds = list.addCount();
    list.add(item);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.addCount(), adds + 1);
    item->setOpened(DeviceType::OSCILLOSCOPE, "Local");
    EXPECT_EQ(takeLog(), Log {});
    EXPECT_EQ(list.count(), 0u);
}

// Every entry listed and every entry erased moves the generation on, each addition reporting the
// one it made; an entry not listed, a removal of what is not listed and a bracket change nothing.
TEST_F(DeviceListTest, TheGenerationMovesOnWithEveryEntryListedOrErased)
{
    const auto generation = [&] {
        DeviceList::Lock lock(list);
        return list.generation(lock);
    };
    const uint64_t start = generation();
    auto a = FakeDeviceListItem::make(11);
    auto b = FakeDeviceListItem::make(12);
    EXPECT_EQ(list.add(a), start + 1);
    EXPECT_EQ(list.add(b), start + 2);
    auto gone = FakeDeviceListItem::make(13);
    gone->markRemoved();
    EXPECT_EQ(list.add(gone), 0u);
    list.remove(gone);
    {
        DeviceList::Update update(list);
    }
    EXPECT_EQ(generation(), start + 2);
    list.remove(a);
    EXPECT_EQ(generation(), start + 3);
    {
        DeviceList::Lock lock(list);
        list.erase(lock, 0);
    }
    EXPECT_EQ(generation(), start + 4);
    EXPECT_EQ(list.count(), 0u);
}

TEST_F(DeviceListTest, CanOpenNoticesAreNotHeldBackByBrackets)
{
    auto item = FakeDeviceListItem::make(11, 13, {DeviceType::OSCILLOSCOPE, DeviceType::GENERATOR});
    list.add(item);
    takeLog();

    DeviceList::Update update(list);
    item->setOpened(DeviceType::GENERATOR, "Local");
    item->setClosed(DeviceType::GENERATOR);
    EXPECT_EQ(takeLog(), (Log {"canopen 11 1", "canopen 11 1"}));
}

TEST_F(DeviceListTest, RemovedEntryNoLongerForwardsCanOpen)
{
    auto item = FakeDeviceListItem::make(11);
    list.add(item);
    list.remove(item);
    takeLog();
    item->setOpened(DeviceType::OSCILLOSCOPE, "Local");
    item->markRemoved();
    EXPECT_EQ(takeLog(), Log {});
}

TEST_F(DeviceListTest, Lookups)
{
    list.add(FakeDeviceListItem::make(0, 0));
    auto b = FakeDeviceListItem::make(12, 30);
    auto c = FakeDeviceListItem::make(12, 31);
    list.add(b);
    list.add(c);

    EXPECT_EQ(list.getBySerialNumber(0), nullptr);
    EXPECT_EQ(list.getByProductId(0), nullptr);
    EXPECT_EQ(list.getBySerialNumber(12), b); // the first in list order
    EXPECT_EQ(list.getByProductId(31), c);
    EXPECT_EQ(list.getBySerialNumber(77), nullptr);
    EXPECT_EQ(list.getByIndex(2), c);
    EXPECT_EQ(list.getByIndex(3), nullptr);
    EXPECT_EQ(list.getByIndex(0xFFFFFFFF), nullptr);
}

// An entry whose instrument went is listed until the loop takes it out, but a lookup by serial
// number or product id passes over it: the entry that follows it under the same serial number (a
// chain found again without its last unit) is found, and none while that is not listed yet.
TEST_F(DeviceListTest, LookupsPassOverAnEntryWhoseInstrumentWent)
{
    auto gone = FakeDeviceListItem::make(12, 30);
    list.add(gone);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    loop.post([released] { released.wait(); }); // keep the loop busy
    gone->markRemoved();
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(list.getBySerialNumber(12), nullptr);
    EXPECT_EQ(list.getByProductId(30), nullptr);
    auto next = FakeDeviceListItem::make(12, 30);
    list.add(next);
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.getBySerialNumber(12), next);
    EXPECT_EQ(list.getByProductId(30), next);
    release.set_value();
    takeLog();
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(list.getBySerialNumber(12), next);
}

TEST_F(DeviceListTest, RemoveUnusedKeepsOpenedAndFixedEntriesInOneNotice)
{
    auto opened = FakeDeviceListItem::make(1);
    auto network = FakeDeviceListItem::make(2, 13, {DeviceType::OSCILLOSCOPE}, false);
    list.add(FakeDeviceListItem::make(3));
    list.add(opened);
    list.add(network);
    list.add(FakeDeviceListItem::make(4));
    opened->setOpened(DeviceType::OSCILLOSCOPE, "Local");
    takeLog();

    list.removeUnused();
    EXPECT_EQ(takeLog(), (Log {"changed", "removed 3 1 13", "removed 4 1 13"}));
    EXPECT_EQ(list.getByIndex(0), opened);
    EXPECT_EQ(list.getByIndex(1), network);
    EXPECT_EQ(list.count(), 2u);
}

TEST_F(DeviceListTest, ClearRemovesEverythingInOneNotice)
{
    list.add(FakeDeviceListItem::make(1));
    list.add(FakeDeviceListItem::make(2));
    takeLog();
    list.clear();
    EXPECT_EQ(takeLog(), (Log {"changed", "removed 1 1 13", "removed 2 1 13"}));
    EXPECT_EQ(list.count(), 0u);
}

TEST_F(DeviceListTest, UnbalancedEndUpdateDoesNotSilenceLaterNotices)
{
    list.endUpdate();
    list.add(FakeDeviceListItem::make(5));
    EXPECT_EQ(takeLog(), (Log {"changed", "added 5"}));
}

TEST_F(DeviceListTest, HotplugFlagIsNoChangeOfTheListAndSurvivesChangesOfIt)
{
    EXPECT_FALSE(list.getUsbHotplugDetectEnabled()); // hotplug detection starts off
    // Switching it is a setting, not a change: no notice, even inside a bracket.
    {
        DeviceList::Update update(list);
        list.setUsbHotplugDetectEnabled(true);
    }
    EXPECT_EQ(takeLog(), Log {});
    // Entries coming and going leave it as it was.
    list.add(FakeDeviceListItem::make(11));
    EXPECT_EQ(takeLog(), (Log {"changed", "added 11"}));
    list.clear();
    EXPECT_EQ(takeLog(), (Log {"changed", "removed 11 1 13"}));
    EXPECT_TRUE(list.getUsbHotplugDetectEnabled());
    list.setUsbHotplugDetectEnabled(false);
    EXPECT_FALSE(list.getUsbHotplugDetectEnabled());
    EXPECT_EQ(takeLog(), Log {});
}

namespace {

// An entry that checks, as it is destroyed, whether another thread can take the list's mutex.
class ProbeItem : public FakeDeviceListItem {
public:
    ProbeItem(DeviceList& list, std::atomic<int>& verdict)
        : FakeDeviceListItem(40, 13, {DeviceType::OSCILLOSCOPE}), m_list(list), m_verdict(verdict)
    {
    }
    ~ProbeItem() override
    {
        auto taken = std::make_shared<std::atomic<bool>>(false);
        DeviceList& list = m_list;
        std::thread([&list, taken] {
            (void)list.count();
            taken->store(true);
        }).detach();
        // Ten seconds for the thread to be scheduled at all on a loaded machine; a list that
        // blocks the call is the only way to sit them out.
        for (int i = 0; i < 2000 && !taken->load(); ++i)
            std::this_thread::sleep_for(5ms);
        m_verdict.store(taken->load() ? 1 : 0);
    }

private:
    DeviceList& m_list;
    std::atomic<int>& m_verdict;
};

} // namespace

TEST_F(DeviceListTest, EntriesAreReleasedOutsideTheListMutex)
{
    // Each way out of the list while the list holds the entry's last reference.
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"removeUnused", [&] { list.removeUnused(); }},
        {"clear", [&] { list.clear(); }},
        {"erase",
         [&] {
             DeviceList::Lock lock(list);
             list.erase(lock, 0);
         }},
        {"marked removed", [&] { list.getByIndex(0)->markRemoved(); }},
    };
    for (const auto& [name, leave] : ways) {
        std::atomic<int> verdict {-1};
        list.add(std::make_shared<ProbeItem>(list, verdict));
        leave();
        sync();
        EXPECT_EQ(list.count(), 0u) << name;
        EXPECT_EQ(verdict.load(), 1) << name;
    }
}

// The waits that must not be sat out last as long as the hang guard: a call that returned before
// its wait's end did not wait, however long a loaded machine took over it.
constexpr double kLongAddWait = std::chrono::duration<double>(Morvak::Testing::HANG_GUARD).count();

TEST_F(DeviceListTest, WaitForNothingReturnsAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    list.waitForAdds(0, kLongAddWait);
    list.waitForAdds(0, -1.0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Morvak::Testing::HANG_GUARD) << "sat out its wait";
}

TEST_F(DeviceListTest, WaitForAddsReturnsAtOnceWhenTheAdditionsAlreadyHappened)
{
    const uint64_t since = list.addCount();
    list.add(FakeDeviceListItem::make(1));
    list.add(FakeDeviceListItem::make(2));
    const auto start = std::chrono::steady_clock::now();
    list.waitForAdds(2, kLongAddWait, since);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Morvak::Testing::HANG_GUARD) << "sat out its wait";
}

TEST_F(DeviceListTest, WaitForAddsTimesOut)
{
    list.add(FakeDeviceListItem::make(1)); // before the call: does not count
    const auto start = std::chrono::steady_clock::now();
    list.waitForAdds(1, 0.05);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Not before its time-out; how much later a loaded machine ends it is not judged (only a
    // hang is).
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, Morvak::Testing::HANG_GUARD);
}

TEST_F(DeviceListTest, WaitForAddsReturnsWhenAnotherThreadHasAdded)
{
    for (uint32_t needed : {1u, 2u}) {
        const uint64_t since = list.addCount();
        std::thread adder([&] {
            for (uint32_t i = 0; i < needed; ++i) {
                std::this_thread::sleep_for(10ms);
                list.add(FakeDeviceListItem::make(100 + i));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        list.waitForAdds(needed, kLongAddWait, since);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(list.addCount() - since, needed);
        EXPECT_LT(waited, Morvak::Testing::HANG_GUARD) << "sat out its wait";
        adder.join();
    }
}

TEST_F(DeviceListTest, ConcurrentWaitersAreAllReleased)
{
    const uint64_t since = list.addCount();
    std::atomic<int> done {0};
    std::thread waiters[3];
    for (auto& w : waiters)
        w = std::thread([&] {
            list.waitForAdds(3, 20.0, since);
            done.fetch_add(1);
        });
    std::thread adders[3];
    for (uint32_t i = 0; i < 3; ++i)
        adders[i] = std::thread([&, i] { list.add(FakeDeviceListItem::make(200 + i)); });
    const auto start = std::chrono::steady_clock::now();
    for (auto& a : adders)
        a.join();
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Tasks of a list still queued on the loop when the list goes (a notice, a removal, a can-open
// change) must not reach it. A second list is made where the first one was, so a task that kept
// the first one's address would run on it and show in its signals.
TEST(DeviceListLifetime, TasksQueuedForADestroyedListDoNothing)
{
    EventLoop loop; // not running: every task waits in the queue
    alignas(DeviceList) unsigned char storage[sizeof(DeviceList)];
    auto item = FakeDeviceListItem::make(11, 13, {DeviceType::OSCILLOSCOPE});

    auto* first = new (storage) DeviceList(loop);
    first->add(item);                                   // the notice
    item->setOpened(DeviceType::OSCILLOSCOPE, "Local"); // the can-open change
    item->markRemoved();                                // the removal
    first->~DeviceList();

    auto* second = new (storage) DeviceList(loop);
    std::vector<std::string> seen;
    second->changed().connect([&] { seen.push_back("changed"); });
    second->deviceAdded().connect([&](uint32_t, uint32_t, ProductID) { seen.push_back("added"); });
    second->deviceRemoved().connect([&](uint32_t, uint32_t, ProductID) { seen.push_back("removed"); });
    second->canOpenChanged().connect([&](uint32_t, DeviceType) { seen.push_back("canopen"); });
    loop.start();
    loop.stop(); // runs what was queued
    EXPECT_EQ(seen, std::vector<std::string> {});
    second->~DeviceList();
}
