// The libusb backend's event policy (libusb_events.h) over a model of libusb's event handling:
// - the stay-out table, step by step on a clock the test moves: every sequence of the callers' and
//   the event thread's steps up to a length (and the runs that lost a wake-up before, named) leaves
//   the event thread able to come back: it never sleeps with nothing under way, no gap timer set
//   and no wake-up pending, it is back in the handling at most the gap after the run's last end,
//   and a stop ends it wherever it is;
// - the waits, on threads: a caller waiting as an event waiter is woken by its own transfer's end,
//   whoever handles events (another device's caller blocked in its own wait, or the event thread).
#include "libusb_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace libusb_events_test {
namespace {

using MorvakUsb::EventLoop;
using MorvakUsb::EventPolicy;

constexpr int64_t kGap = 200'000;

// ---- the stay-out table ----

// The gap timer, the wake-up and the clock, moved by the test; libusb's handling is not run here
// (the event thread's place in it is the walk's own state).
class SteppedLoop final : public EventLoop {
public:
    int64_t nowNs() override { return now; }
    bool tryLockEvents() override { return true; }
    void unlockEvents() override { }
    bool eventHandlingOk() override { return true; }
    int handleEventsLocked(int64_t) override { return 0; }
    void lockEventWaiters() override { }
    void unlockEventWaiters() override { }
    bool eventHandlerActive() override { return false; }
    void waitForEvent(int64_t) override { }
    void handleEvents() override { }
    void interruptHandling() override { ++interrupts; }
    void armGapTimer(int64_t ns) override
    {
        ++arms;
        ranOut = false;
        deadline.reset();
        if (ns > 0)
            deadline = now + ns;
    }
    void wake() override { ++wakes; }
    int sleepOut() override { return -1; } // the walk sleeps the thread itself
    bool canStayOut() override { return true; }

    // The clock moves on; a gap timer it passes has run out (readable until read).
    void advance(int64_t ns)
    {
        now += ns;
        if (deadline && *deadline <= now) {
            deadline.reset();
            ranOut = true;
        }
    }

    int64_t now = 1'000'000'000;
    std::optional<int64_t> deadline;
    bool ranOut = false;
    int wakes = 0;
    int interrupts = 0;
    int arms = 0; // system calls on the gap timer
};

enum class Step {
    Begin, // a caller's transfer begins (and is submitted)
    End,   // the oldest transfer under way ends
    Leave, // the event thread comes out of libusb's handling (an event, a waiter woken)
    Short, // a tenth of the gap passes
    Long,  // twice the gap passes
    Kick,  // a pipe disable or stream stop waits for its cancelled transfer
};

const char* nameOf(Step step)
{
    switch (step) {
    case Step::Begin:
        return "begin";
    case Step::End:
        return "end";
    case Step::Leave:
        return "leave";
    case Step::Short:
        return "short";
    case Step::Long:
        return "long";
    default:
        return "kick";
    }
}

// The event thread as the walk sees it, and what went wrong (empty: nothing).
class Walk {
public:
    Walk() : policy(loop, gap) { }

    // Applies a step; false when it does not apply (an end with none under way).
    bool apply(Step step)
    {
        switch (step) {
        case Step::Begin:
            policy.submitted(policy.begin());
            ++inside;
            break;
        case Step::End:
            if (inside == 0)
                return false;
            policy.end();
            --inside;
            lastEnd = loop.now;
            break;
        case Step::Leave:
            if (out)
                return false;
            out = policy.staysOut() && !policy.comesBack(false);
            break;
        case Step::Short:
            pass(kGap / 10);
            break;
        case Step::Long:
            pass(2 * kGap);
            break;
        case Step::Kick:
            policy.kick();
            break;
        }
        settle();
        check();
        return true;
    }

    // The run is over: with nothing under way the thread must be back by the gap after the last
    // end, by its timer alone.
    void finish()
    {
        while (inside > 0)
            apply(Step::End);
        if (out && loop.deadline)
            loop.advance(*loop.deadline - loop.now);
        settle();
        if (out)
            fault = "the event thread stays out after the run";
        else if (backAt > lastEnd + kGap && lastEnd > 0)
            fault = "the event thread came back later than the gap after the last end";
    }

    // Stops the backend wherever the thread is: it must end (woken out of staying out, or
    // interrupted inside the handling).
    void stop()
    {
        const int interrupts = loop.interrupts;
        policy.stop();
        settle();
        if (out)
            fault = "a stop leaves the event thread stayed out";
        else if (loop.interrupts == interrupts)
            fault = "a stop does not interrupt the event thread's handling";
        else if (!policy.ending())
            fault = "a stop does not end the event thread's loop";
    }

    SteppedLoop loop;
    std::atomic<int64_t> gap {kGap};
    EventPolicy policy;
    int inside = 0;
    bool out = false; // stayed out (asleep)
    int64_t lastEnd = 0;
    int64_t backAt = 0;
    std::string fault;

private:
    // Time passes; a stayed-out thread wakes at the gap timer's run-out, not at the end of the
    // stretch.
    void pass(int64_t ns)
    {
        const int64_t until = loop.now + ns;
        while (loop.deadline && *loop.deadline <= until) {
            loop.advance(*loop.deadline - loop.now);
            settle();
        }
        loop.advance(until - loop.now);
    }

    // A stayed-out thread wakes for what is pending and comes back when the policy says so.
    void settle()
    {
        while (out && (loop.ranOut || loop.wakes > 0)) {
            const bool timer = loop.ranOut;
            loop.ranOut = false;
            loop.wakes = 0;
            if (policy.comesBack(timer)) {
                out = false;
                backAt = loop.now;
            }
        }
        if (!out)
            loop.wakes = 0; // read at its next stay-out, which looks at the kick first anyway
    }

    // Asleep with nothing that could wake it: no transfer under way (whose end sets the timer), no
    // timer, no wake-up pending. Only a kick that may never come would end that sleep.
    void check()
    {
        if (fault.empty() && out && inside == 0 && !loop.deadline && !loop.ranOut && loop.wakes == 0)
            fault = "the event thread sleeps with nothing to wake it";
    }
};

std::string spell(const std::vector<Step>& steps)
{
    std::string text;
    for (Step step : steps)
        text += std::string(text.empty() ? "" : " ") + nameOf(step);
    return text;
}

// Runs the steps (those that do not apply are skipped); the walk's fault, or empty.
std::string run(const std::vector<Step>& steps, bool thenStop = false)
{
    Walk walk;
    for (Step step : steps) {
        walk.apply(step);
        if (!walk.fault.empty())
            return walk.fault;
    }
    if (thenStop)
        walk.stop();
    else
        walk.finish();
    return walk.fault;
}

struct Named {
    const char* what;
    std::vector<Step> steps;
};

// Runs that lost a wake-up before, and the plain ones around them.
const std::vector<Named>& namedRuns()
{
    using S = Step;
    static const std::vector<Named> runs {
        {"a lone transfer", {S::Begin, S::End}},
        {"a run the event thread stays out of",
         {S::Begin, S::End, S::Begin, S::Leave, S::End, S::Begin, S::End}},
        // The run request of the third transfer outlives its run: the thread, back at the timer,
        // leaves the handling again and finds it; the timer has run out and been read.
        {"a stale run request",
         {S::Begin, S::End, S::Begin, S::Leave, S::End, S::Begin, S::End, S::Long, S::Leave}},
        // The same while a device's removal waits in the handling: the thread must come back for it.
        {"a removal after a stale run request",
         {S::Begin, S::End, S::Begin, S::Leave, S::End, S::Begin, S::Short, S::End, S::Long, S::Leave,
          S::Long}},
        {"a transfer longer than the gap", {S::Begin, S::End, S::Begin, S::Leave, S::Long, S::End}},
        {"a kick while stayed out", {S::Begin, S::End, S::Begin, S::Leave, S::Kick, S::End}},
        {"a kick before the thread stays out", {S::Begin, S::End, S::Begin, S::Kick, S::Leave, S::End}},
    };
    return runs;
}

void PrintTo(const Named& named, std::ostream* out)
{
    *out << named.what;
}

class StayOutRuns : public ::testing::TestWithParam<Named> { };

TEST_P(StayOutRuns, TheEventThreadComesBack)
{
    EXPECT_EQ(run(GetParam().steps), "") << spell(GetParam().steps);
    EXPECT_EQ(run(GetParam().steps, true), "") << spell(GetParam().steps) << " stop";
}

INSTANTIATE_TEST_SUITE_P(Named, StayOutRuns, ::testing::ValuesIn(namedRuns()),
                         [](const ::testing::TestParamInfo<Named>& info) {
                             std::string name;
                             for (const char* c = info.param.what; *c; ++c)
                                 name += (*c == ' ' || *c == '\'') ? '_' : *c;
                             return name;
                         });

// The gap timer costs a run one system call a transfer, at its end: a begin leaves it alone. Rows:
// a run the event thread stays out of, of transfers shorter than the gap, and of transfers longer
// than it (the timer runs out under each, and the thread sleeps on until the end sets it again).
TEST(StayOutArms, ARunSetsTheGapTimerOnceATransfer)
{
    constexpr int kTransfers = 20;
    for (const Step during : {Step::Short, Step::Long}) {
        SCOPED_TRACE(nameOf(during));
        Walk walk;
        for (const Step step : {Step::Begin, Step::End, Step::Begin, Step::Leave, Step::End})
            walk.apply(step);
        const int arms = walk.loop.arms;
        for (int i = 0; i < kTransfers; ++i) {
            walk.apply(Step::Begin);
            walk.apply(during);
            walk.apply(Step::End);
            walk.apply(Step::Short);
        }
        EXPECT_TRUE(walk.out) << "the event thread came back during the run";
        EXPECT_EQ(walk.loop.arms - arms, kTransfers);
        walk.finish();
        EXPECT_EQ(walk.fault, "");
    }
}

// Every sequence of the steps up to this length (about 56,000 of them), each then finished and,
// separately, stopped.
TEST(StayOutWalk, EverySequenceOfStepsLetsTheEventThreadComeBack)
{
    constexpr std::size_t kLength = 6;
    const std::vector<Step> alphabet {Step::Begin, Step::End,  Step::Leave,
                                      Step::Short, Step::Long, Step::Kick};
    std::vector<std::size_t> at(kLength + 1, 0);
    uint64_t runs = 0;
    int faults = 0;
    for (std::size_t length = 1; length <= kLength; ++length) {
        std::vector<std::size_t> digit(length, 0);
        for (;;) {
            std::vector<Step> steps;
            for (std::size_t d : digit)
                steps.push_back(alphabet[d]);
            for (const bool thenStop : {false, true}) {
                ++runs;
                const std::string fault = run(steps, thenStop);
                if (!fault.empty() && ++faults <= 5)
                    ADD_FAILURE() << spell(steps) << (thenStop ? " stop" : "") << ": " << fault;
            }
            std::size_t i = 0;
            while (i < length && ++digit[i] == alphabet.size())
                digit[i++] = 0;
            if (i == length)
                break;
        }
    }
    EXPECT_EQ(faults, 0) << "of " << runs << " runs";
}

// ---- the waits, on threads ----

// libusb's event lock and its waiters' condition as libusb keeps them: one thread at a time handles
// events; a completion it handles wakes every waiter, so does its leaving the handling. The bus is
// the test's: it ends a transfer when the test says.
class ThreadedLoop final : public EventLoop {
public:
    struct Transfer {
        std::atomic<bool> done {false};
    };

    int64_t nowNs() override
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool tryLockEvents() override
    {
        bool free = false;
        return m_handling.compare_exchange_strong(free, true);
    }
    void unlockEvents() override
    {
        {
            std::lock_guard lock(m_waiters);
            m_handling = false;
        }
        m_waitersChanged.notify_all();
    }
    bool eventHandlingOk() override { return true; }
    int handleEventsLocked(int64_t waitNs) override
    {
        std::vector<Transfer*> ended;
        {
            std::unique_lock lock(m_bus);
            ++m_handleCalls;
            m_busChanged.notify_all();
            m_busChanged.wait_for(lock, std::chrono::nanoseconds(waitNs),
                                  [&] { return !m_ended.empty() || m_interrupted; });
            ended.assign(m_ended.begin(), m_ended.end());
            m_ended.clear();
            if (m_interrupted) {
                m_interrupted = false;
                return kInterrupted;
            }
        }
        for (Transfer* t : ended) {
            t->done.store(true, std::memory_order_release); // its callback
            {
                std::lock_guard lock(m_waiters);
            }
            m_waitersChanged.notify_all();
        }
        return 0;
    }
    void lockEventWaiters() override { m_waiters.lock(); }
    void unlockEventWaiters() override { m_waiters.unlock(); }
    bool eventHandlerActive() override { return m_handling.load(); }
    void waitForEvent(int64_t waitNs) override
    {
        std::unique_lock lock(m_waiters, std::adopt_lock);
        {
            std::lock_guard bus(m_bus);
            ++m_waiting;
            m_busChanged.notify_all();
        }
        m_waitersChanged.wait_for(lock, std::chrono::nanoseconds(waitNs));
        {
            std::lock_guard bus(m_bus);
            --m_waiting;
        }
        lock.release();
    }
    void handleEvents() override
    {
        if (!tryLockEvents()) {
            std::unique_lock lock(m_waiters);
            m_waitersChanged.wait_for(lock, std::chrono::milliseconds(10));
            return;
        }
        handleEventsLocked(int64_t {60} * 1'000'000'000);
        unlockEvents();
    }
    void interruptHandling() override
    {
        std::lock_guard lock(m_bus);
        m_interrupted = true;
        m_busChanged.notify_all();
    }
    void armGapTimer(int64_t) override { }
    void wake() override { }
    int sleepOut() override { return -1; }
    bool canStayOut() override { return false; }

    // The bus ends the transfer; libusb's handling hands it back.
    void end(Transfer& t)
    {
        std::lock_guard lock(m_bus);
        m_ended.push_back(&t);
        m_busChanged.notify_all();
    }
    // Waits until some thread is inside libusb's handling and `waiters` threads wait as waiters.
    bool awaitHandlerAndWaiters(int waiters)
    {
        std::unique_lock lock(m_bus);
        return m_busChanged.wait_for(lock, std::chrono::seconds(30), [&] {
            return m_handleCalls > 0 && m_handling.load() && m_waiting >= waiters;
        });
    }

private:
    std::atomic<bool> m_handling {false};
    std::mutex m_waiters;
    std::condition_variable m_waitersChanged;
    std::mutex m_bus;
    std::condition_variable m_busChanged;
    std::deque<Transfer*> m_ended;
    bool m_interrupted = false;
    int m_handleCalls = 0;
    int m_waiting = 0;
};

class OneTransfer final : public MorvakUsb::Waited {
public:
    explicit OneTransfer(ThreadedLoop::Transfer& t) : m_t(t) { }
    bool finished() override { return m_t.done.load(std::memory_order_acquire); }
    int64_t look(int64_t) override { return int64_t {60} * 1'000'000'000; }
    void handlingFailed() override { }

private:
    ThreadedLoop::Transfer& m_t;
};

// A caller's transfer on its own thread; returned once its wait is over.
struct Caller {
    Caller(EventPolicy& policy, ThreadedLoop::Transfer& t)
        : thread([&policy, &t, this] {
              const bool following = policy.begin();
              policy.submitted(following);
              OneTransfer waited(t);
              policy.wait(waited);
              policy.end();
              std::lock_guard lock(mutex);
              returned = true;
              changed.notify_all();
          })
    {
    }
    ~Caller()
    {
        if (thread.joinable())
            thread.join();
    }
    bool awaitReturn()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return returned; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    std::thread thread;
};

// Unit B's caller waits as an event waiter while another thread handles events, and is woken by
// its own transfer's end: the handler (unit A's caller, whose own read never ends until B is back,
// or the event thread) stays in the handling all along.
TEST(EventWaits, AWaiterOnAnotherDeviceIsWokenByItsOwnCompletionWhoeverHandlesEvents)
{
    for (const bool eventThreadHandles : {false, true}) {
        SCOPED_TRACE(eventThreadHandles ? "the event thread handles events"
                                        : "unit A's caller handles events");
        ThreadedLoop loop;
        std::atomic<int64_t> gap {kGap};
        EventPolicy policy(loop, gap);
        ThreadedLoop::Transfer readOfA, transferOfB;
        std::thread eventThread;
        std::optional<Caller> a;
        if (eventThreadHandles)
            eventThread = std::thread([&] { policy.serve(); });
        else
            a.emplace(policy, readOfA);
        ASSERT_TRUE(loop.awaitHandlerAndWaiters(0));
        Caller b(policy, transferOfB);
        ASSERT_TRUE(loop.awaitHandlerAndWaiters(1));
        loop.end(transferOfB);
        const bool bReturned = b.awaitReturn();
        EXPECT_TRUE(bReturned) << "unit B's caller still waits for the handler to leave";
        EXPECT_FALSE(readOfA.done.load());
        loop.end(readOfA);
        if (a) {
            EXPECT_TRUE(a->awaitReturn());
        }
        if (eventThread.joinable()) {
            policy.stop();
            eventThread.join();
        }
    }
}

} // namespace
} // namespace libusb_events_test
