#include "core/runtime/handoff.h"

#include "core/runtime/annotatedmutex.h"

#include <thread>
#include <vector>

namespace Morvak {

namespace {

struct Registry {
    Mutex mutex;
    std::vector<std::thread> threads GUARDED_BY(mutex);
};

// Never destroyed: the library's own exit-time teardown may still hand off and join after this
// file's statics are gone, and a vector of running threads must never be destroyed.
Registry& registry()
{
    static Registry* const r = new Registry;
    return *r;
}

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
        Registry& r = registry();
        MutexLock lock(r.mutex);
        r.threads.emplace_back(std::move(destruction));
    } catch (...) {
    }
}

void joinHandOffs()
{
    Registry& r = registry();
    for (;;) {
        std::vector<std::thread> threads;
        {
            MutexLock lock(r.mutex);
            threads.swap(r.threads);
        }
        if (threads.empty())
            return;
        bool joinedAny = false;
        for (auto& t : threads) {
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
