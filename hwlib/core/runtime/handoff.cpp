#include "core/runtime/handoff.h"

#include "core/runtime/annotatedmutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace Morvak {

namespace {

// The library's own exit-time teardown may still hand off and join after this file's other
// statics are gone, so the record has constant initialisation and nothing to destroy: the list of
// threads exists only while threads are recorded and is freed once they are all joined. Nothing
// of it is left behind when the library is unloaded.
//
// A host that stays up while instruments come and go must not keep a finished thread (and its
// stack) per hand-off until the last fini: a hand-off that finishes marks itself done as its last
// step, and the next hand-off to start or to finish joins the done ones. A thread never joins one
// that is still joining others (that one is not done yet), so no two join each other.
struct HandOffThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};
struct Registry {
    Mutex mutex;
    std::vector<HandOffThread>* threads GUARDED_BY(mutex) = nullptr;
    // Threads taken out of the list to be joined and not joined yet: joinHandOffs waits for them.
    size_t joining GUARDED_BY(mutex) = 0;
};
constinit Registry g_registry;

// A process that ends without the last fini (or a program that uses the objects directly) still
// has its hand-off threads joined before the statics they may touch go away.
struct JoinAtExit {
    ~JoinAtExit() { joinHandOffs(); }
} g_joinAtExit;

} // namespace

namespace {
thread_local bool t_handOffThread = false;
} // namespace

HandOffThreadScope::HandOffThreadScope() : m_previous(t_handOffThread)
{
    t_handOffThread = true;
}

HandOffThreadScope::~HandOffThreadScope()
{
    t_handOffThread = m_previous;
}

bool isHandOffThread() noexcept
{
    return t_handOffThread;
}

namespace {

// Joins the recorded threads that are done, other than the calling one.
void joinFinished() noexcept
{
    std::vector<HandOffThread> finished;
    try {
        MutexLock lock(g_registry.mutex);
        if (!g_registry.threads)
            return;
        auto& threads = *g_registry.threads;
        const auto self = std::this_thread::get_id();
        auto kept = std::partition(threads.begin(), threads.end(), [&](const HandOffThread& t) {
            return !t.done->load(std::memory_order_acquire) || t.thread.get_id() == self;
        });
        if (kept == threads.end())
            return;
        finished.assign(std::make_move_iterator(kept), std::make_move_iterator(threads.end()));
        threads.erase(kept, threads.end());
        g_registry.joining += finished.size();
    } catch (...) {
        return; // joined later, by another hand-off or the last fini
    }
    for (auto& t : finished)
        t.thread.join();
    MutexLock lock(g_registry.mutex);
    g_registry.joining -= finished.size();
}

} // namespace

void handOff(std::function<void()> destruction) noexcept
{
    joinFinished();
    try {
        auto done = std::make_shared<std::atomic<bool>>(false);
        MutexLock lock(g_registry.mutex);
        if (!g_registry.threads)
            g_registry.threads = new std::vector<HandOffThread>;
        auto& threads = *g_registry.threads;
        threads.reserve(threads.size() + 1); // so that the thread, once made, is surely recorded
        threads.push_back({std::thread([destruction = std::move(destruction), done]() mutable {
                               destruction();
                               destruction = nullptr; // what it held ends here too
                               joinFinished();
                               done->store(true, std::memory_order_release);
                           }),
                           done});
    } catch (...) {
    }
}

size_t handOffsRecorded() noexcept
{
    MutexLock lock(g_registry.mutex);
    return g_registry.threads ? g_registry.threads->size() : 0;
}

void joinHandOffs()
{
    for (;;) {
        std::unique_ptr<std::vector<HandOffThread>> threads;
        size_t joining = 0;
        {
            MutexLock lock(g_registry.mutex);
            threads.reset(std::exchange(g_registry.threads, nullptr));
            joining = g_registry.joining;
        }
        if (!threads) {
            // Another thread joins done ones it took out: they may still be in their last steps.
            if (joining == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        bool joinedAny = false;
        for (auto& t : *threads) {
            if (t.thread.get_id() == std::this_thread::get_id()) {
                t.thread.detach();
                continue;
            }
            t.thread.join();
            joinedAny = true;
        }
        if (!joinedAny && joining == 0)
            return;
    }
}

} // namespace Morvak
