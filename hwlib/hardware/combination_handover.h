// Which combination a unit belongs to, so that it passes from one owner to the next only once the
// last owner has reset it. A combination takes its members as it is built (take), says so as it
// begins to hand them back (handingBack: from then on it uses them only to reset them) and gives
// them back once that reset is done (handedBack). A new combination, or a host opening the unit
// alone, waits while an owner is handing it back (take, awaitHandedBack), so no stop or combine
// mode 0 of a dying combination can land on what the next owner set up. Every wait has a bound:
// the reset waits only for calls under way, each of which ends by itself.
//
// Threads: any; one mutex, a leaf (no call, emit or wait for another lock under it).
#pragma once

#include "core/runtime/annotatedmutex.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>

namespace Morvak {

class CombinationHandOver {
public:
    using Clock = std::chrono::steady_clock;
    // How long a new owner waits for a hand-back at most: far longer than any single call a
    // dying combination can still have under way.
    static constexpr std::chrono::seconds HAND_BACK_LIMIT {10};

    // Waits (up to `limit`) while an owner hands the unit back, then makes `owner` its owner
    // (taking it from an owner that is not handing it back: that one no longer reaches it). False,
    // with nothing changed, when the wait ran out.
    bool take(const void* owner, Clock::duration limit) EXCLUDES(m_mutex);
    // The owner begins to hand the unit back; nothing for any other caller.
    void handingBack(const void* owner) EXCLUDES(m_mutex);
    // The owner has reset the unit: it has none and the waits end; nothing for any other caller.
    void handedBack(const void* owner) EXCLUDES(m_mutex);
    bool heldBy(const void* owner) const EXCLUDES(m_mutex);
    // Whether an owner has begun to hand the unit back and not yet reset it.
    bool isHandingBack() const EXCLUDES(m_mutex);
    // Waits (up to `limit`) while an owner hands the unit back; true when none does.
    bool awaitHandedBack(Clock::duration limit) const EXCLUDES(m_mutex);
    // Threads waiting in take or awaitHandedBack now (for tests that must know a wait has begun).
    uint32_t waiting() const EXCLUDES(m_mutex);

private:
    // Waits until no owner is handing the unit back or the deadline passed; true for the former.
    bool waitHandedBack(MutexLock& lock, Clock::time_point deadline) const REQUIRES(m_mutex);

    mutable Mutex m_mutex;
    mutable std::condition_variable m_changed;
    const void* m_owner GUARDED_BY(m_mutex) = nullptr;
    bool m_handingBack GUARDED_BY(m_mutex) = false;
    mutable uint32_t m_waiting GUARDED_BY(m_mutex) = 0;
};

} // namespace Morvak
