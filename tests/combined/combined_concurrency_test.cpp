// Member events arriving on the members' own threads, counted into single events of the
// combination on its own loop; destruction while members emit; stop waiting for notices.
#include "eventually.h"
#include "fake_member_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Morvak;
using Morvak::Fakes::FakeMemberScope;
using Morvak::Fakes::TestCombinedOscilloscope;

namespace {

// Counts the combination's events and checks they come on its own loop. The counts outlive the log
// while its slot still runs on another thread (a disconnect does not wait for a slot under way).
class EventLog {
public:
    explicit EventLog(TestCombinedOscilloscope& combined)
    {
        m_connection = combined.eventSignal().connect([state = m_state, &combined](Event e, uint32_t) {
            std::lock_guard lock(state->mutex);
            ++state->counts[e];
            if (std::this_thread::get_id() != combined.eventLoop().threadId())
                ++state->foreign;
        });
    }
    int count(Event e)
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->counts[e];
    }
    int foreign()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->foreign;
    }

private:
    struct State {
        std::mutex mutex;
        std::map<Event, int> counts;
        int foreign = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    boost::signals2::scoped_connection m_connection;
};

struct Combination {
    explicit Combination(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            fakes.push_back(FakeMemberScope::create(static_cast<uint32_t>(100 + i)));
        combined = TestCombinedOscilloscope::create({fakes.begin(), fakes.end()});
    }
    OscilloscopeSettings settings(int32_t mode) const
    {
        OscilloscopeSettings s;
        s.measureMode = mode;
        s.channels.resize(combined->capabilities().channels.size());
        for (auto& c : s.channels)
            c.enabled = 1;
        s.triggerInputs.resize(combined->capabilities().triggerInputs.size());
        s.triggerOutputs.resize(combined->capabilities().triggerOutputs.size());
        return s;
    }
    void settle()
    {
        for (const auto& fake : fakes)
            fake->waitForEventLoop();
        combined->waitForEventLoop();
    }
    std::vector<std::shared_ptr<FakeMemberScope>> fakes;
    std::shared_ptr<TestCombinedOscilloscope> combined;
};

} // namespace

TEST(CombinedConcurrency, BlockNoticesFromEveryMemberMakeOneEventPerRound)
{
    Combination c(3);
    EventLog log(*c.combined);
    constexpr int rounds = 100;
    for (int round = 1; round <= rounds; ++round) {
        ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
        for (const auto& fake : c.fakes) {
            fake->raise(Event::TRIGGERED);
            fake->raise(Event::DATA_OVERFLOW);
            fake->raise(Event::DATA_READY);
        }
        c.settle();
        c.fakes[0]->raise(Event::DATA_READY); // a fourth notice does nothing
        c.fakes[0]->raise(Event::TRIGGERED);
        c.settle();
        ASSERT_EQ(log.count(Event::DATA_READY), round);
        ASSERT_EQ(log.count(Event::TRIGGERED), round);
        ASSERT_EQ(log.count(Event::DATA_OVERFLOW), round);
    }
    EXPECT_EQ(log.foreign(), 0);
}

TEST(CombinedConcurrency, StreamNoticesWaitOnlyForMembersWithEnabledChannels)
{
    Combination c(3);
    EventLog log(*c.combined);
    auto settings = c.settings(MeasureMode::STREAM);
    settings.channels[4].enabled = 0; // member 2: no channel
    settings.channels[5].enabled = 0;
    ASSERT_TRUE(c.combined->start(settings, false));
    constexpr int rounds = 100;
    for (int round = 1; round <= rounds; ++round) {
        c.fakes[2]->raise(Event::DATA_READY);
        c.fakes[0]->raise(Event::DATA_READY);
        c.fakes[0]->raise(Event::DATA_READY); // both held until member 1 has notices too
        c.settle();
        ASSERT_EQ(log.count(Event::DATA_READY), 2 * (round - 1));
        c.fakes[1]->raise(Event::DATA_READY);
        c.fakes[1]->raise(Event::DATA_READY);
        c.settle();
        ASSERT_EQ(log.count(Event::DATA_READY), 2 * round);
    }
    EXPECT_EQ(log.foreign(), 0);
}

TEST(CombinedConcurrency, NoticesBeforeAnyStartAreDroppedAtTheMember)
{
    Combination c(2);
    EventLog log(*c.combined);
    c.fakes[0]->raise(Event::DATA_READY); // measure mode 2: refused inside the combination
    c.fakes[1]->raise(Event::DATA_READY);
    c.settle();
    EXPECT_EQ(log.count(Event::DATA_READY), 0);
}

TEST(CombinedConcurrency, DestroyedWhileMembersEmit)
{
    for (int round = 0; round < 20; ++round) {
        Combination c(3);
        ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::STREAM), false));
        std::atomic<bool> go {true};
        std::vector<std::thread> emitters;
        for (const auto& fake : c.fakes)
            emitters.emplace_back([&go, fake] {
                while (go.load()) {
                    fake->raise(Event::DATA_READY);
                    fake->raise(Event::DATA_OVERFLOW);
                    std::this_thread::yield();
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        c.combined.reset();
        go = false;
        for (auto& t : emitters)
            t.join();
        for (const auto& fake : c.fakes) {
            fake->waitForEventLoop();
            EXPECT_EQ(fake->combineMode(), COMBINE_MODE_NONE);
        }
    }
}

// Events counted for a measurement but not yet delivered on the combination's loop when it is
// stopped and started again would report the new measurement triggered and its data ready before
// any member recorded it: they are dropped, and the new measurement's notices make its own.
TEST(CombinedConcurrency, EventsOfAStoppedMeasurementAreNotDeliveredAfterTheNextStart)
{
    Combination c(2);
    EventLog log(*c.combined);
    ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    c.combined->eventLoop().post([held] { held.wait(); });
    for (const auto& fake : c.fakes) {
        fake->raise(Event::TRIGGERED);
        fake->raise(Event::DATA_READY);
        fake->waitForEventLoop();
    }
    ASSERT_EQ(c.combined->readyCount(), 2u);
    EXPECT_TRUE(c.combined->stop());
    ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
    release.set_value();
    c.settle();
    EXPECT_EQ(log.count(Event::TRIGGERED), 0);
    EXPECT_EQ(log.count(Event::DATA_READY), 0);

    for (const auto& fake : c.fakes) {
        fake->raise(Event::TRIGGERED);
        fake->raise(Event::DATA_READY);
    }
    c.settle();
    EXPECT_EQ(log.count(Event::TRIGGERED), 1);
    EXPECT_EQ(log.count(Event::DATA_READY), 1);
}

// A member's notices of a run that ended before the combination started again (still waiting on
// the member's loop) count for no measurement: only its new run's notices make the events.
TEST(CombinedConcurrency, AMemberNoticeOfAnEndedRunIsNotCountedForTheNextStart)
{
    Combination c(2);
    EventLog log(*c.combined);
    ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
    const uint64_t ended = c.fakes[0]->startTag();
    ASSERT_NE(ended, 0u) << "the member's start took no tag";
    EXPECT_TRUE(c.combined->stop());
    ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
    const auto notices = [&c](std::size_t member, uint64_t tag) {
        c.fakes[member]->raiseTagged(Event::TRIGGERED, tag);
        c.fakes[member]->raiseTagged(Event::DATA_READY, tag);
    };
    notices(0, ended);
    notices(1, c.fakes[1]->startTag());
    c.settle();
    EXPECT_EQ(log.count(Event::TRIGGERED), 0);
    EXPECT_EQ(log.count(Event::DATA_READY), 0);

    notices(0, c.fakes[0]->startTag());
    c.settle();
    EXPECT_EQ(log.count(Event::TRIGGERED), 1);
    EXPECT_EQ(log.count(Event::DATA_READY), 1);
}

TEST(CombinedConcurrency, StopWaitsForTheNoticeOfAMemberThatHadEnded)
{
    Combination c(2);
    ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
    c.fakes[1]->setStopResult(
        StopResult::endsWithItsNotice()); // its measurement had ended: its notice is on its way
    std::thread notice([&c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.fakes[1]->raise(Event::DATA_READY);
    });
    EXPECT_TRUE(c.combined->stop());
    EXPECT_EQ(c.combined->readyCount(), 1u);
    notice.join();

    // Every member refuses: false.
    ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
    c.fakes[0]->setStopResult(StopResult::endsWithItsNotice());
    c.fakes[0]->raise(Event::DATA_READY);
    c.fakes[1]->raise(Event::DATA_READY);
    EXPECT_FALSE(c.combined->stop());
}

// A member whose stop failed (a failed transfer) or found its record complete (its notice perhaps
// lost on the way) sends no notice the stop could count on: the stop does not wait for one, and the
// combination's run is over.
TEST(CombinedConcurrency, StopDoesNotWaitForANoticeAMemberMayNeverSend)
{
    for (const StopResult member : {StopResult::failed(), StopResult::completed()}) {
        Combination c(2);
        ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
        c.fakes[0]->setStopResult(member);
        c.fakes[1]->setStopResult(member);
        auto stopping = std::async(std::launch::async, [&c] { return c.combined->stop(); });
        if (stopping.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            c.fakes[1]->markRemoved(); // the removal's hand-back ends the wait
            stopping.wait();
            FAIL() << "the stop waits for a notice that never comes";
        }
        const StopResult result = stopping.get();
        EXPECT_FALSE(result.succeeded);
        EXPECT_TRUE(result.ended);
        EXPECT_FALSE(result.recordReady) << "a combined record is lined up on its members' notices";
    }
}

TEST(CombinedConcurrency, StopDoesNotWaitForMoreNoticesThanItHasAlready)
{
    Combination c(2);
    ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
    c.fakes[0]->raise(Event::DATA_READY); // finished, yet its stop still says true
    c.settle();
    EXPECT_TRUE(c.combined->stop());
}

// A member's abort ends the measurement and drops the members' later notices: a stop after it
// (the host's front stops the hardware when it hears the abort) must not wait for the notice of a
// member whose stop said false, which can no longer count. It waited for good, holding the arming
// lock, so every later start of the handle hung as well.
TEST(CombinedConcurrency, StopAfterAMembersAbortWaitsForNoNotice)
{
    Combination c(2);
    EventLog log(*c.combined);
    ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
    c.fakes[0]->setStopResult(StopResult::endsWithItsNotice());
    c.fakes[1]->raise(Event::MEASUREMENT_ABORTED);
    c.settle();
    ASSERT_EQ(log.count(Event::MEASUREMENT_ABORTED), 1);
    c.fakes[0]->raise(Event::DATA_READY); // dropped: the measurement has ended
    c.settle();
    std::atomic<bool> returned {false};
    std::thread stopping([&] {
        c.combined->stop();
        returned = true;
    });
    for (const auto begun = std::chrono::steady_clock::now();
         !returned.load() && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(returned.load()) << "the stop waits for a notice that can no longer count";
    if (!returned.load())
        c.fakes[1]->markRemoved(); // the removal ends the wait, so that the thread can be joined
    stopping.join();
    c.fakes[0]->setStopResult(StopResult::stopped());
    EXPECT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
}

TEST(CombinedConcurrency, StopGivesUpWhenTheCombinationIsRemoved)
{
    Combination c(2);
    ASSERT_TRUE(c.combined->start(c.settings(MeasureMode::BLOCK), false));
    c.fakes[0]->setStopResult(StopResult::endsWithItsNotice()); // but no notice ever comes
    std::thread unplug([&c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.fakes[1]->markRemoved();
    });
    // The removal's hand-back ends the wait (it waits for this stop in turn), and the
    // combination is removed once that is done.
    EXPECT_FALSE(c.combined->stop());
    EXPECT_TRUE(c.combined->isHandedBack());
    unplug.join();
    EXPECT_TRUE(c.combined->isRemoved());
}
