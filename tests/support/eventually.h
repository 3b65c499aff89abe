// Waiting in tests for something other threads bring about, with a bound instead of a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace Morvak::Testing {

// Polls `predicate` until it holds (true) or `limit` has passed (false).
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5))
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
