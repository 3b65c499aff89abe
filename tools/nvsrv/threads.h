// The threads of the server, counted: a test may bound how many run at once (PeerLimits::threads),
// and making one beyond the bound fails as it does when the system has none to give.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

namespace Nvsrv {

// The threads the server has running, and the most it may (0: no bound of its own). One server
// per process.
inline std::atomic<std::size_t> g_threads {0};
inline std::atomic<std::size_t> g_threadLimit {0};

// A thread of the server; throws std::system_error, as std::thread does when the system has
// none to give, when the test bound is reached.
template <class F>
std::thread makeThread(F&& body)
{
    const std::size_t limit = g_threadLimit.load();
    if (g_threads.fetch_add(1) >= limit && limit != 0) {
        --g_threads;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    try {
        return std::thread([body = std::forward<F>(body)]() mutable {
            body();
            --g_threads;
        });
    } catch (...) {
        --g_threads;
        throw;
    }
}

} // namespace Nvsrv
