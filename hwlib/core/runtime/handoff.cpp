#include "core/runtime/handoff.h"

#include "core/runtime/annotatedmutex.h"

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
struct Registry {
    Mutex mutex;
    std::vector<std::thread>* threads GUARDED_BY(mutex) = nullptr;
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

void handOff(std::function<void()> destruction) noexcept
{
    try {
        MutexLock lock(g_registry.mutex);
        if (!g_registry.threads)
            g_registry.threads = new std::vector<std::thread>;
        g_registry.threads->emplace_back(std::move(destruction));
    } catch (...) {
    }
}

void joinHandOffs()
{
    for (;;) {
        std::unique_ptr<std::vector<std::thread>> threads;
        {
            MutexLock lock(g_registry.mutex);
            threads.reset(std::exchange(g_registry.threads, nullptr));
        }
        if (!threads)
            return;
        bool joinedAny = false;
        for (auto& t : *threads) {
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
                continue;
            }
            t.join();
            joinedAny = true;
        }
        if (!joinedAny)
            return;
    }
}

} // namespace Morvak
