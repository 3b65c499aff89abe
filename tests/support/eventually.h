// Waiting in tests for something other threads bring about, with a bound instead of a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace Morvak::Testing {

// How long a wait for something that must happen goes on before the test calls it hung: no load
// makes a healthy test that slow, and it ends before CTest's limit for a case, so a hang fails
// with the test's own message. Waits whose end is the behaviour judged never use a shorter wall
// limit: a loaded machine may take seconds over any of them.
constexpr std::chrono::milliseconds HANG_GUARD = std::chrono::seconds(240);

// Polls `predicate` until it holds (true) or `limit` has passed (false).
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = HANG_GUARD)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Morvak::Testing
