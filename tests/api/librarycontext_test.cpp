#include "api/librarycontext.h"
#include "combined/oscilloscopecombiner.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handlelist.h"
#include "devicelist/devicelist.h"
#include "network/nvlpmanager.h"
#include "usb/devicelist_usb.h"

#include "eventually.h"
#include "libmorvakhw.h"
#include "outside_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace Morvak;
using namespace std::chrono_literals;

namespace {

struct Thing : AbstractRefCountObject { };

// Leaves the library uninitialised whatever a test did.
struct Lifecycle : ::testing::Test {
    ~Lifecycle() override
    {
        LibraryContext::failConstructionAt(0);
        LibraryContext::setReleaseStepHook(nullptr);
        while (morvak_hw_is_initialized())
            morvak_hw_fini();
    }
};

bool waitUntilExpired(const std::weak_ptr<LibraryContext>& weak)
{
    for (const auto begun = std::chrono::steady_clock::now();
         !weak.expired() && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
        std::this_thread::sleep_for(5ms);
    return weak.expired();
}

// Steps of a release racing the last fini as the hook sees them; the hook holds each side at
// its step until the other side has come far enough.
struct ReleaseRace {
    std::mutex mutex;
    std::condition_variable changed;
    bool unpublished = false;
    bool released = false;
    bool finiWaits = false;
    bool finiReturned = false;

    void mark(bool ReleaseRace::*flag)
    {
        {
            std::lock_guard lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
    template <class Pred>
    void waitUntil(Pred pred)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return pred(*this); });
    }
};
ReleaseRace* g_race = nullptr;

void onReleaseStep(LibraryContext::ReleaseStep step)
{
    using Step = LibraryContext::ReleaseStep;
    switch (step) {
    case Step::FINI_UNPUBLISHED:
        // The fini has retired the context but not begun to wait: the call returns now.
        g_race->mark(&ReleaseRace::unpublished);
        g_race->waitUntil([](const ReleaseRace& r) { return r.released; });
        break;
    case Step::CALL_RELEASED:
        // The call released it and has not recorded its teardown thread: the fini goes on
        // until it either waits for that record or returns.
        g_race->mark(&ReleaseRace::released);
        g_race->waitUntil([](const ReleaseRace& r) { return r.finiWaits || r.finiReturned; });
        break;
    case Step::FINI_WAITS_FOR_HAND_OFF:
        g_race->mark(&ReleaseRace::finiWaits);
        break;
    }
}

} // namespace

TEST_F(Lifecycle, InitAndFiniAreCountedAndUnmatchedFiniIsIgnored)
{
    EXPECT_FALSE(morvak_hw_is_initialized());
    EXPECT_EQ(getLibraryContext(), nullptr);
    morvak_hw_fini(); // unmatched: nothing happens, no negative count
    morvak_hw_init();
    EXPECT_TRUE(morvak_hw_is_initialized());
    auto first = getLibraryContext();
    ASSERT_NE(first, nullptr);
    const uint32_t handle = first->getHandleList()->add(std::make_shared<Thing>());

    morvak_hw_init();
    morvak_hw_fini();
    EXPECT_TRUE(morvak_hw_is_initialized());
    EXPECT_EQ(getLibraryContext(), first); // same context, handle still valid
    EXPECT_NE(first->getHandleList()->get(handle), nullptr);

    std::weak_ptr<LibraryContext> weak = first;
    first.reset();
    morvak_hw_fini();
    EXPECT_FALSE(morvak_hw_is_initialized());
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(getLibraryContext(), nullptr);

    morvak_hw_init(); // a fresh context: handles restart at 1
    EXPECT_EQ(getLibraryContext()->getHandleList()->add(std::make_shared<Thing>()), 1u);
}

TEST_F(Lifecycle, MembersFeedOneDeviceListWhoseChangesAndErasuresRunOnTheContextsLoop)
{
    morvak_hw_init();
    auto context = getLibraryContext();
    ASSERT_NE(context, nullptr);
    DeviceList* list = context->getDeviceList();
    // The watchers and the server manager enter their instruments in the context's own list.
    EXPECT_EQ(context->getUsbDeviceWatcher()->deviceList(), list);
    EXPECT_EQ(context->getNVLPManager()->deviceList(), list);
    EXPECT_EQ(context->getOscilloscopeCombiner()->deviceList(), list);
    EXPECT_TRUE(context->getUsbDeviceWatcher()->isRegistered());
    EXPECT_EQ(context->getUsbDeviceWatcher()->update(), 0u);
    EXPECT_FALSE(context->getNVLPManager()->getAutoDetectEnabled());
    EXPECT_EQ(context->getNVLPManager()->servers().count(), 0u);
    EXPECT_EQ(context->getNVLPManager()->servers().getByIndex(0), nullptr);

    // A demo device entered through the export is announced on the context's loop thread.
    std::promise<std::thread::id> changedOn;
    boost::signals2::scoped_connection changed
        = list->changed().connect([&] { changedOn.set_value(std::this_thread::get_id()); });
    const morvak_hw_demo_device_info* models = morvak_hw_devicelist_get_demo_device_info();
    ASSERT_NE(models[0].product_id, 0u);
    ASSERT_NE(morvak_hw_devicelist_create_demo_device(models[0].product_id), 0u);
    auto heard = changedOn.get_future();
    ASSERT_EQ(heard.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    EXPECT_EQ(heard.get(), context->getEventLoop()->threadId());
    EXPECT_EQ(list->count(), 1u);

    // A removed object's handle is erased by a task on that same loop: once a task posted
    // after the removal has run, the handle is gone.
    auto thing = makeObject<Thing>();
    const uint32_t handle = context->getHandleList()->add(thing);
    thing->markRemoved();
    std::promise<void> ran;
    context->getEventLoop()->post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    EXPECT_EQ(context->getHandleList()->get(handle), nullptr);
}

TEST_F(Lifecycle, TheLastFiniWaitsForACallInFlightAndTearsTheContextDown)
{
    morvak_hw_init();
    std::weak_ptr<LibraryContext> weak = getLibraryContext();
    std::promise<void> pinned;
    std::promise<void> release;
    auto releaseSignal = release.get_future();
    std::thread call([&] {
        ContextPin pin; // what every exported call holds
        ASSERT_TRUE(pin);
        pinned.set_value();
        releaseSignal.wait();
        // Still usable while the fini waits.
        EXPECT_NE(pin->getHandleList(), nullptr);
        pin->getHandleList()->add(std::make_shared<Thing>());
    });
    pinned.get_future().wait();
    std::atomic<bool> finiReturned {false};
    std::thread fini([&] {
        morvak_hw_fini();
        finiReturned = true;
    });
    while (morvak_hw_is_initialized())
        std::this_thread::yield();
    {
        ContextPin late; // a call that starts now finds no context
        EXPECT_FALSE(late);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(finiReturned.load()) << "fini returned while a call was still running";
    EXPECT_FALSE(weak.expired());
    release.set_value();
    call.join();
    fini.join();
    // Torn down by the fini itself, before it returned.
    EXPECT_TRUE(weak.expired());
}

TEST_F(Lifecycle, ACallThatReleasesTheContextAsTheLastFiniBeginsIsJoinedByThatFini)
{
    // The last call out of a retired context hands its teardown to a recorded thread. When it
    // releases the context just before the fini starts to wait, the fini must still see that
    // teardown end: otherwise it runs on after the host's fini, and at exit the outside
    // libraries' threads are destroyed running.
    ReleaseRace race;
    g_race = &race;
    LibraryContext::setReleaseStepHook(onReleaseStep);
    morvak_hw_init();
    std::weak_ptr<LibraryContext> weak = getLibraryContext();
    std::promise<void> pinned;
    std::thread call([&] {
        ContextPin pin;
        ASSERT_TRUE(pin);
        pinned.set_value();
        race.waitUntil([](const ReleaseRace& r) { return r.unpublished; });
    });
    pinned.get_future().wait();
    OutsideLibraryTrace trace;
    morvak_hw_fini();
    const bool expired = weak.expired();
    const auto stopped = LifecycleOrder::take(trace);
    race.mark(&ReleaseRace::finiReturned);
    call.join();
    LibraryContext::setReleaseStepHook(nullptr);
    LibraryContext::waitForHandedOffDestructions();
    EXPECT_TRUE(race.released) << "the call did not release the context";
    EXPECT_TRUE(expired) << "fini returned before the context was torn down";
    EXPECT_EQ(stopped, LifecycleOrder::stop());
}

TEST_F(Lifecycle, InitDuringADroppedContextsLastCallBuildsAnIndependentOne)
{
    morvak_hw_init();
    auto old = getLibraryContext();
    morvak_hw_fini();
    morvak_hw_init();
    auto fresh = getLibraryContext();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_NE(fresh->getEventLoop(), old->getEventLoop());
    std::weak_ptr<LibraryContext> weakOld = old;
    old.reset();
    EXPECT_TRUE(weakOld.expired());
}

TEST_F(Lifecycle, FailedFirstInitLeavesTheCountAtZeroAndCanBeRetried)
{
    for (int member : {1, 2, 5, 6, 7, 8, 10, 11}) {
        LibraryContext::failConstructionAt(member);
        morvak_hw_init();
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL) << member;
        EXPECT_FALSE(morvak_hw_is_initialized()) << member;
        EXPECT_EQ(getLibraryContext(), nullptr) << member;
    }
    LibraryContext::failConstructionAt(0);
    morvak_hw_init();
    EXPECT_TRUE(morvak_hw_is_initialized());
    EXPECT_NE(getLibraryContext(), nullptr);
}

TEST_F(Lifecycle, LastReferenceReleasedOnTheContextsOwnLoopIsHandedToAnotherThread)
{
    morvak_hw_init();
    auto context = getLibraryContext();
    std::weak_ptr<LibraryContext> weak = context;
    std::promise<void> go;
    auto goSignal = go.get_future().share();
    std::promise<std::thread::id> loopThread;
    // The task holds a reference and drops it on the loop's thread after the last fini.
    context->getEventLoop()->post([held = std::move(context), goSignal, &loopThread]() mutable {
        loopThread.set_value(std::this_thread::get_id());
        goSignal.wait();
        held.reset();
    });
    auto loopId = loopThread.get_future().get();
    OutsideLibraryTrace trace;
    morvak_hw_fini();
    EXPECT_FALSE(weak.expired());
    go.set_value();
    EXPECT_TRUE(waitUntilExpired(weak));
    LibraryContext::waitForHandedOffDestructions(); // the teardown itself has ended
    EXPECT_EQ(LifecycleOrder::take(trace), LifecycleOrder::stop());
    EXPECT_NE(loopId, std::this_thread::get_id());
}

TEST_F(Lifecycle, OutsideLibrariesStartAndStopInTheirOrder)
{
    OutsideLibraryTrace trace;
    morvak_hw_init();
    EXPECT_EQ(LifecycleOrder::take(trace), LifecycleOrder::start());
    morvak_hw_init(); // nested: only counts
    morvak_hw_fini();
    EXPECT_TRUE(LifecycleOrder::take(trace).empty());
    morvak_hw_fini();
    EXPECT_EQ(LifecycleOrder::take(trace), LifecycleOrder::stop());
}

TEST_F(Lifecycle, FailedConstructionUnwindsInReverseOrder)
{
    using Calls = std::vector<std::string>;
    const Calls libraries
        = {"morvak_core_init", "morvak_usb_init", "morvak_nw_init", "morvak_m_init", "morvak_tp_init"};
    const Calls librariesDown
        = {"morvak_tp_fini", "morvak_m_fini", "morvak_nw_fini", "morvak_usb_fini", "morvak_core_fini"};
    struct Case {
        int member;
        Calls expected;
    };
    auto join = [](Calls a, const Calls& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {1, {}},
        {2, join(libraries, librariesDown)},
        {6, join(libraries, librariesDown)},
        // From the USB watcher on, its own init and fini frame the unwinding.
        {7, LifecycleOrder::start()},
        {11, LifecycleOrder::start()},
    };
    for (const auto& c : cases) {
        OutsideLibraryTrace trace;
        LibraryContext::failConstructionAt(c.member);
        morvak_hw_init();
        Calls expected = c.expected;
        if (c.member >= 7)
            expected = join(expected, LifecycleOrder::stop());
        EXPECT_EQ(LifecycleOrder::take(trace), expected) << "failure at member " << c.member;
        EXPECT_FALSE(morvak_hw_is_initialized());
    }
}
