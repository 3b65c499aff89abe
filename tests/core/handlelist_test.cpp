/*
 * Tests the table that maps 32-bit handles to shared objects. Adding an object gives a handle and
 * counts opens, closing counts them down, and marking an object removed queues an erasure on the
 * event loop. The fixture owns both loop and table, and several tests stop the loop to hold that
 * erasure back and look at the state in between. Reference counts show whether the table still
 * keeps an object alive. Tests that depend on an erasure drain the loop before they look.
 */
#include "core/runtime/eventloop.h"
#include "core/runtime/handlelist.h"
#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace std::chrono_literals;

namespace {

// The base class supplies all that the table needs, including markRemoved.
struct Thing : AbstractRefCountObject { };

// A started loop and a table over it; the loop is stopped before the table goes.
struct HandleTable : ::testing::Test {
    // Declared before the table, which is built with a reference to it.
    EventLoop loop;
    std::unique_ptr<HandleList> list = std::make_unique<HandleList>(loop);

    HandleTable() { loop.start(); }
    ~HandleTable() override
    {
        // stop runs what is still queued, so erasures that refer to the table finish while it
        // still exists.
        loop.stop();
        list.reset();
    }
    // Everything posted so far has run when this returns.
    void drain()
    {
        std::promise<void> done;
        auto f = done.get_future();
        loop.post([&] { done.set_value(); });
        if (f.wait_for(Morvak::Testing::HANG_GUARD) != std::future_status::ready) {
            ADD_FAILURE() << "event loop stuck";
            // Returning would leave the queued task with a reference to a promise that is gone, so
            // the process ends here instead.
            std::abort();
        }
    }
};

} // namespace

TEST_F(HandleTable, HandlesCountUpFromOneAndSameObjectGetsSameHandle)
{
    auto a = std::make_shared<Thing>();
    auto b = std::make_shared<Thing>();
    // Null gets 0, the value that stands for no handle, and uses up no number: the next object
    // still receives 1.
    EXPECT_EQ(list->add(nullptr), 0u);
    EXPECT_EQ(list->add(a), 1u);
    EXPECT_EQ(list->add(b), 2u);
    EXPECT_EQ(list->add(a), 1u);
    EXPECT_EQ(list->get(1), a);
    EXPECT_EQ(list->get(2), b);
    EXPECT_EQ(list->get(0), nullptr);
    EXPECT_EQ(list->get(3), nullptr);
    // One reference per handle, whatever the open count.
    EXPECT_EQ(a.use_count(), 2);
}

TEST_F(HandleTable, CloseCountsDownOpensAndForgetsTheHandleAtZero)
{
    auto a = std::make_shared<Thing>();
    ASSERT_EQ(list->add(a), 1u);
    ASSERT_EQ(list->add(a), 1u);
    // Two adds mean two opens: the first close takes the count from 2 to 1 and the handle still
    // resolves, the second takes it to 0 and drops the entry along with its reference.
    EXPECT_TRUE(list->close(1));
    EXPECT_EQ(list->get(1), a);
    EXPECT_TRUE(list->close(1));
    EXPECT_EQ(list->get(1), nullptr);
    EXPECT_FALSE(list->close(1));
    EXPECT_FALSE(list->close(0));
    EXPECT_EQ(a.use_count(), 1);
}

TEST_F(HandleTable, ClosedHandleIsNotReusedBeforeTheCounterWraps)
{
    auto a = std::make_shared<Thing>();
    auto b = std::make_shared<Thing>();
    auto c = std::make_shared<Thing>();
    ASSERT_EQ(list->add(a), 1u);
    ASSERT_EQ(list->add(b), 2u);
    ASSERT_TRUE(list->close(1));
    EXPECT_EQ(list->add(c), 3u);
    // Handle 1 is free again, but the counter moves on. The table has also forgotten that a was
    // known before, so it gets a new number and not its old one.
    EXPECT_EQ(list->add(a), 4u);
}

TEST_F(HandleTable, WrapAroundSkipsZeroAndHandlesInUse)
{
    std::vector<std::shared_ptr<Thing>> things;
    for (int i = 0; i < 5; ++i)
        things.push_back(std::make_shared<Thing>());
    ASSERT_EQ(list->add(things[0]), 1u);
    ASSERT_EQ(list->add(things[1]), 2u);
    // Moves the counter close to the end of the range, since reaching it by adding objects would
    // take about four billion calls.
    list->setNextHandle(0xFFFFFFFEu);
    ASSERT_EQ(list->add(things[2]), 0xFFFFFFFEu);
    EXPECT_EQ(list->add(things[3]), 0xFFFFFFFFu);
    EXPECT_EQ(list->add(things[4]), 3u); // 0, 1 and 2 skipped
    // With 0xFFFFFFFF itself in use the counter steps over it too.
    ASSERT_TRUE(list->close(3));
    list->setNextHandle(0xFFFFFFFFu);
    // The counter starts at 0xFFFFFFFF, held by things[3], wraps past 0 and past 1 and 2, which
    // are still open, and settles on 3, which was closed just above.
    EXPECT_EQ(list->add(things[4]), 3u);
}

TEST_F(HandleTable, RemovedObjectLosesItsHandleOnceTheLoopRunsTheErasure)
{
    loop.stop(); // hold the erasure back to see the window before it
    auto a = std::make_shared<Thing>();
    ASSERT_EQ(list->add(a), 1u);
    ASSERT_EQ(list->add(a), 1u); // opened twice, never closed
    a->markRemoved();
    EXPECT_EQ(list->get(1), a); // still resolves to the removed object
    loop.start();
    drain();
    // Removal drops the entry whatever its open count, here 2. A later close by the host then
    // finds nothing and returns false.
    EXPECT_EQ(list->get(1), nullptr);
    EXPECT_FALSE(list->close(1));
    EXPECT_EQ(a.use_count(), 1);
}

TEST_F(HandleTable, ObjectRemovedBeforeItWasAddedKeepsItsHandleUntilClosed)
{
    auto a = std::make_shared<Thing>();
    // The removal happened before the table knew the object, so no erasure is queued for it. The
    // entry goes through close, like that of any other object.
    a->markRemoved();
    ASSERT_EQ(list->add(a), 1u);
    drain();
    EXPECT_EQ(list->get(1), a);
    EXPECT_TRUE(list->close(1));
    EXPECT_EQ(list->get(1), nullptr);
}

TEST_F(HandleTable, ErasureAfterCloseAndReuseLeavesTheNewEntryAlone)
{
    loop.stop();
    auto a = std::make_shared<Thing>();
    auto b = std::make_shared<Thing>();
    ASSERT_EQ(list->add(a), 1u);
    a->markRemoved(); // erasure of handle 1 queued
    ASSERT_TRUE(list->close(1));
    list->setNextHandle(1);
    // The queued erasure was meant for a under handle 1, but handle 1 now belongs to b. It must
    // compare the object as well as the number, or it would take away b's entry.
    ASSERT_EQ(list->add(b), 1u); // same value, another object
    loop.start();
    drain();
    EXPECT_EQ(list->get(1), b);
}

namespace {

// Looks into the table from its destructor, as an instrument's teardown may do through a
// host callback; that deadlocks if the table releases objects under its own lock.
struct ReentrantThing : AbstractRefCountObject {
    HandleList* table = nullptr;
    std::atomic<bool>* reached = nullptr;
    ~ReentrantThing() override
    {
        // The result is ignored and the number does not matter; what counts is that the lookup
        // returns. The flag is set afterwards, so it stays false if the call blocks.
        table->get(1);
        *reached = true;
    }
};

} // namespace

TEST_F(HandleTable, ObjectsAreReleasedOutsideTheTablesLock)
{
    // The flags sit outside the block because the destructors write to them through plain
    // pointers.
    std::atomic<bool> closedReached {false};
    std::atomic<bool> erasedReached {false};
    {
        auto closed = std::make_shared<ReentrantThing>();
        closed->table = list.get();
        closed->reached = &closedReached;
        auto erased = std::make_shared<ReentrantThing>();
        erased->table = list.get();
        erased->reached = &erasedReached;
        ASSERT_EQ(list->add(closed), 1u);
        ASSERT_EQ(list->add(erased), 2u);
        erased->markRemoved();
        // Only the table holds them now.
        std::thread([&] { list->close(1); }).join();
    }
    EXPECT_TRUE(closedReached.load());
    // The erasure runs on the loop thread, so its flag can be relied on only after a drain.
    drain();
    EXPECT_TRUE(erasedReached.load());
}

TEST_F(HandleTable, ConcurrentReadersAndWriters)
{
    std::vector<std::shared_ptr<Thing>> fixed;
    for (int i = 0; i < 4; ++i) {
        // These four keep handles 1 to 4 for the whole test, so reader t can expect the same
        // object under t + 1 at any time.
        fixed.push_back(std::make_shared<Thing>());
        ASSERT_EQ(list->add(fixed.back()), uint32_t(i + 1));
    }
    std::atomic<bool> stop {false};
    std::atomic<int> wrong {0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                if (list->get(uint32_t(t + 1)) != fixed[size_t(t)])
                    ++wrong;
            }
        });
    }
    // Entries come and go in two ways while the readers run: even rounds close the handle on this
    // thread, odd rounds leave it to an erasure on the loop thread.
    for (int i = 0; i < 2000; ++i) {
        auto extra = std::make_shared<Thing>();
        const uint32_t h = list->add(extra);
        if (i % 2)
            extra->markRemoved();
        else
            list->close(h);
    }
    stop = true;
    for (auto& r : readers)
        r.join();
    // Up to 1000 erasures from the odd rounds may still be queued. Only after they have run must
    // the size be back to the four fixed entries.
    drain();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(list->size(), 4u);
}
