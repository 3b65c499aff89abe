// Who handles libusb's events when, in the libusb backend: the callers of synchronous transfers and
// the backend's event thread share libusb's event handling, and the event thread stays out of it
// while a run of synchronous transfers goes on. This unit holds that policy and the waits it makes,
// over libusb's calls as EventLoop gives them (libusb's own in the backend, a model in the unit test,
// with a clock the test moves).
//
// Transfers are synchronous, and a caller completes its own: it handles libusb's events itself
// while it can take libusb's event handling, as libusb's own synchronous calls do, so a transfer
// costs no hand-off between threads (the event thread would wake for the completion and then wake
// the caller). Only while another thread handles events does the caller wait for it. While
// synchronous transfers follow each other closely, the event thread stays out of the event handling
// (it would otherwise be the one polling when the next transfer starts) until none has been under
// way for the run gap (200 us unless a test sets it), or a thread waits for a cancelled transfer to
// come back: events of the pipe, the stream and hot-plug wait at most that gap after a run of
// transfers. A transfer's time-out is kept by its caller (its waits end at the deadline, then it
// cancels), so that libusb sets and clears no timer for it. The gap timer is set once a transfer,
// at its end, and left alone at its begin: a transfer that outlasts the gap lets it run out, and
// the event thread wakes once to find the transfer under way and sleeps on (one wake-up for such a
// transfer, against a system call for every transfer).
//
// Why every wait ends:
// - a caller handling events waits at most until its deadline, then cancels; the cancelled
//   transfer comes back through the same handling (usbfs hands back a discarded request at once,
//   a device that left ends every request);
// - events of the pipe, the stream and hot-plug that come during a run are handled by the callers'
//   handling (libusb's whole event handling, not only their own transfers');
// - a caller waiting as an event waiter is woken by the handler at every transfer's end, whichever
//   device's it is, and when the handler leaves the handling (libusb's waiter condition, checked
//   under its lock, so no wake-up is lost), and at its deadline; the handler is a caller (which
//   leaves the handling once its own transfers ended, and the waiter takes it over) or the event
//   thread, which handles events whenever it is not staying out; it stays out only after leaving
//   the handling;
// - the stayed-out event thread comes back when the gap timer runs out with no transfer under way
//   (every end starts it again after counting down, so the last end's timer finds none), at once
//   when the gap has passed already (a run request can outlive its run: set while the thread
//   stayed out for an earlier one, whose timer has run out and been read), at a kick, or at stop;
// - a pipe disable or stream stop cancels its transfers and kicks the event thread back into the
//   handling, which hands them back (a removal mid-transfer ends them with NO_DEVICE the same way);
// - stop wakes the event thread both out of staying out (the kick) and out of the handling
//   (libusb's interrupt), and the thread leaves its loop before it waits again.
//
// Under umockdev the handler's reap of a finished request is a round trip to the emulation's
// thread, which may be busy inside another request (an emulated device that blocks a read until it
// has data): the handler then holds libusb's event handling inside that request, and a waiter on
// another device waits with it, up to the blocked transfer's time-out. Real usbfs never blocks a
// reap (the backend reaps without delay), so there a handler never holds the handling inside a
// request; the unit test shows the waiter woken by its own completion whoever handles events.
#pragma once

#include <atomic>
#include <cstdint>

namespace MorvakUsb {

// libusb's event handling and the event thread's gap timer and wake-up, as the policy uses them.
class EventLoop {
public:
    // The steady clock, in nanoseconds.
    virtual int64_t nowNs() = 0;

    // libusb_try_lock_events (true: this thread now handles events), libusb_unlock_events,
    // libusb_event_handling_ok, libusb_handle_events_locked (one wait of at most waitNs; 0, or a
    // negative libusb error; kInterrupted for libusb's interrupt).
    virtual bool tryLockEvents() = 0;
    virtual void unlockEvents() = 0;
    virtual bool eventHandlingOk() = 0;
    virtual int handleEventsLocked(int64_t waitNs) = 0;
    // libusb_lock_event_waiters, libusb_unlock_event_waiters, libusb_event_handler_active,
    // libusb_wait_for_event (at most waitNs).
    virtual void lockEventWaiters() = 0;
    virtual void unlockEventWaiters() = 0;
    virtual bool eventHandlerActive() = 0;
    virtual void waitForEvent(int64_t waitNs) = 0;

    // The event thread's handling: libusb_handle_events_timeout_completed without a time-out of
    // its own; libusb_interrupt_event_handler.
    virtual void handleEvents() = 0;
    virtual void interruptHandling() = 0;

    // The gap timer (relative, 0 disarms), the wake-up, and the stayed-out thread's sleep until
    // either: the bits of what woke it (kTimerRanOut, kWoken; read, so neither wakes it again), or
    // -1 when it cannot sleep.
    virtual void armGapTimer(int64_t ns) = 0;
    virtual void wake() = 0;
    virtual int sleepOut() = 0;
    // Whether the gap timer and the wake-up exist (without them the thread never stays out).
    virtual bool canStayOut() = 0;

    static constexpr int kInterrupted = -10; // LIBUSB_ERROR_INTERRUPTED
    static constexpr int kTimerRanOut = 1;
    static constexpr int kWoken = 2;

protected:
    ~EventLoop() = default;
};

// What one caller waits for: one transfer, or a command and its reply.
class Waited {
public:
    // Every transfer of it has ended (read with acquire: what the completion wrote is seen).
    virtual bool finished() = 0;
    // Before every wait: cancels what is late (or no longer wanted) and gives the longest wait in
    // nanoseconds (until the next deadline, or libusb's bound when only cancels are awaited).
    virtual int64_t look(int64_t nowNs) = 0;
    // libusb's handling failed: every transfer of it is cancelled.
    virtual void handlingFailed() = 0;

protected:
    ~Waited() = default;
};

class EventPolicy {
public:
    // gapNs: how long the event thread stays out after a synchronous transfer of a run ended.
    EventPolicy(EventLoop& loop, const std::atomic<int64_t>& gapNs) : m_loop(loop), m_gapNs(gapNs) { }
    EventPolicy(const EventPolicy&) = delete;
    EventPolicy& operator=(const EventPolicy&) = delete;

    // A caller's synchronous transfers: begin() before submitting (true: they follow a run,
    // one ended less than the gap ago), submitted() once they are with libusb, wait() until they
    // ended, end() after (also when the submission failed).
    bool begin();
    void submitted(bool following);
    void wait(Waited& waited);
    void end();

    // The event thread's loop, until stop().
    void serve();
    // Somebody waits for a transfer that only the event handling ends (a cancelled pipe or stream
    // transfer): the event thread handles events again at once.
    void kick();
    void stop();

    // The steps of serve(), for the unit test. The event thread left the handling: true when it
    // stays out. While staying out, before each sleep and after each wake-up (timerRanOut: the gap
    // timer's run-out was read): true when it comes back into the handling.
    bool staysOut();
    bool comesBack(bool timerRanOut);
    bool ending() const { return m_ending.load(); }
    // The waits callers have made for their transfers so far (each a wait in libusb's handling or
    // as an event waiter): a completion wait each, on a bus where the transfers take time.
    uint64_t callerWaits() const { return m_callerWaits.load(std::memory_order_relaxed); }

private:
    void stayOut();

    EventLoop& m_loop;
    const std::atomic<int64_t>& m_gapNs;
    std::atomic<bool> m_ending {false};
    std::atomic<bool> m_runWanted {false};
    std::atomic<bool> m_kicked {false};
    std::atomic<int> m_inside {0}; // synchronous transfers under way
    std::atomic<int64_t> m_lastEnd {0};
    std::atomic<uint64_t> m_callerWaits {0};
};

} // namespace MorvakUsb
