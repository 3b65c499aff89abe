// Destructions that cannot run on the thread that releases the last reference (an event loop
// or timer thread cannot join itself) run on a thread of their own. Every such thread is
// recorded here; one that has finished is joined by the next hand-off to start or finish (a host
// that stays up while instruments come and go keeps no finished threads), and the rest by the
// last morvak_hw_fini and when the library is unloaded, so no teardown outlives them.
#pragma once

#include <cstddef>
#include <functional>

namespace Morvak {

// Runs `destruction` on a new recorded thread. When no thread can be made, nothing runs:
// leaking is the only thing that neither deadlocks nor ends the process.
void handOff(std::function<void()> destruction) noexcept;

// Marks the calling thread, for the scope's life, as one on which an object with a thread of
// its own must not be destroyed (an outside library's callback thread, which its own close
// would wait for): hand-off-aware deleters (makeHardware) hand the destruction off there too.
class HandOffThreadScope {
public:
    HandOffThreadScope();
    ~HandOffThreadScope();
    HandOffThreadScope(const HandOffThreadScope&) = delete;
    HandOffThreadScope& operator=(const HandOffThreadScope&) = delete;

private:
    bool m_previous;
};

// Whether a HandOffThreadScope is active on the calling thread.
bool isHandOffThread() noexcept;

// How many hand-off threads are recorded and not yet joined (tests).
size_t handOffsRecorded() noexcept;

// Joins every recorded thread, also those that the joined ones hand off meanwhile; a call from
// a recorded thread itself skips that thread.
void joinHandOffs();

} // namespace Morvak
