// Ends the process with a message when a test does not finish within its bound: a hang (a
// deadlock cannot be joined, only reported) then fails the run at once instead of stalling it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace Morvak::Testing {

// Armed for its lifetime: aborts with "Watchdog: <what> hung after <bound> s" unless destroyed
// before the bound.
class Watchdog {
public:
    Watchdog(std::chrono::seconds bound, std::string what)
        : m_what(std::move(what)), m_thread([this, bound] {
              std::unique_lock lock(m_mutex);
              if (!m_disarmed.wait_for(lock, bound, [this] { return m_done; })) {
                  std::fprintf(stderr, "Watchdog: %s hung after %lld s, aborting\n", m_what.c_str(),
                               static_cast<long long>(bound.count()));
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_disarmed.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_disarmed;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace Morvak::Testing
