#include "core/runtime/handoff.h"

#include "core/runtime/annotatedmutex.h"

#include <thread>
#include <vector>

namespace Morvak {

namespace {
Mutex g_handOffMutex;
std::vector<std::thread> g_handOffs GUARDED_BY(g_handOffMutex);
} // namespace

void handOff(std::function<void()> destruction) noexcept
{
    try {
        MutexLock lock(g_handOffMutex);
        g_handOffs.emplace_back(std::move(destruction));
    } catch (...) {
    }
}

void joinHandOffs()
{
    for (;;) {
        std::vector<std::thread> threads;
        {
            MutexLock lock(g_handOffMutex);
            threads.swap(g_handOffs);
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
