// One host callback (a C function pointer with its data, wrapped in a std::function) that
// library threads call and the host replaces at any time, from any thread, also from inside
// the callback itself.
//
// No lock is held while the callback runs, so whatever the callback calls (closing its handle,
// replacing or clearing this callback, any other export) finds no lock of this holder taken.
//
// The guarantee of `set` (replacing or clearing):
// - called outside every host callback, it returns only once no call of the previous
//   function is running on any thread, so the host may free the data it passed with it;
// - called from inside a host callback (of this holder or any other), it returns at once,
//   without waiting: waiting there could wait for the very call the thread is in, or for a
//   call on another thread that waits for this one. Calls running at that moment finish
//   later, the caller's own call included;
// - in both cases no call of the previous function starts once `set` has returned.
#pragma once

#include "core/runtime/annotatedmutex.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace Morvak {

// How many host callbacks the calling thread is inside (of any holder).
int hostCallbackDepth();

// Counts, process-wide, an event delivery to a host callback or a removal signal's emission for
// its scope (declared before whatever keeps the object alive during the call, so that it ends
// after the object's release). An object whose last handle its own callback closed is in no
// handle table any more, yet its instrument thread is still in that callback, and a tracked
// removal slot may hold an instrument's last reference: the last fini waits for both.
class HostCallbackDelivery {
public:
    HostCallbackDelivery();
    ~HostCallbackDelivery();
    HostCallbackDelivery(const HostCallbackDelivery&) = delete;
    HostCallbackDelivery& operator=(const HostCallbackDelivery&) = delete;
};

// Returns once no HostCallbackDelivery is alive on any thread. Not from inside a callback.
void waitForHostCallbackDeliveries();

namespace Detail {
// Counts the calling thread into a host callback for its scope.
class HostCallbackScope {
public:
    HostCallbackScope();
    ~HostCallbackScope();
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;
};
} // namespace Detail

template <class... Args>
class HostCallback {
public:
    using Function = std::function<void(Args...)>;

    HostCallback() = default;
    HostCallback(const HostCallback&) = delete;
    HostCallback& operator=(const HostCallback&) = delete;

    // Replaces the function (empty clears it); see the guarantee above. The previous function
    // is destroyed after the lock is released, once its last running call has ended.
    void set(Function function) EXCLUDES(m_mutex)
    {
        std::shared_ptr<const Function> next;
        if (function)
            next = std::make_shared<const Function>(std::move(function));
        std::shared_ptr<const Function> previous;
        {
            MutexLock lock(m_mutex);
            previous = std::exchange(m_function, std::move(next));
            const uint64_t generation = ++m_generation;
            if (hostCallbackDepth() == 0) {
                while (!m_running.empty() && m_running.begin()->first < generation)
                    lock.wait(m_finished);
            }
        }
    }

    bool isSet() const EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        return m_function != nullptr;
    }

    // Calls the current function, if any, with no lock held.
    void call(Args... args) EXCLUDES(m_mutex)
    {
        std::shared_ptr<const Function> function;
        uint64_t generation;
        {
            MutexLock lock(m_mutex);
            if (!m_function)
                return;
            function = m_function;
            generation = m_generation;
            ++m_running[generation];
        }
        struct Finish {
            HostCallback& holder;
            uint64_t generation;
            ~Finish() { holder.finished(generation); }
        } finish {*this, generation};
        Detail::HostCallbackScope scope;
        (*function)(args...);
    }

private:
    void finished(uint64_t generation) EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        auto it = m_running.find(generation);
        if (--it->second == 0) {
            m_running.erase(it);
            m_finished.notify_all();
        }
    }

    mutable Mutex m_mutex;
    std::shared_ptr<const Function> m_function GUARDED_BY(m_mutex);
    // Raised by every set; a call belongs to the generation it started under.
    uint64_t m_generation GUARDED_BY(m_mutex) = 0;
    // Running calls per generation.
    std::map<uint64_t, uint32_t> m_running GUARDED_BY(m_mutex);
    std::condition_variable m_finished;
};

} // namespace Morvak
