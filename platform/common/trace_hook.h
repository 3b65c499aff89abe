// Shared by the stand-in libraries (compiled into each one separately, so every library
// keeps its own hook): the test seam that reports init and fini calls.
#pragma once

#include <mutex>

namespace MorvakPlatform {

class TraceHook {
public:
    using Function = void (*)(const char* call, void* user);

    void set(Function function, void* user)
    {
        std::lock_guard lock(m_mutex);
        m_function = function;
        m_user = user;
    }

    // Calls the hook outside the lock so that a hook may itself replace the hook.
    void report(const char* call)
    {
        Function function;
        void* user;
        {
            std::lock_guard lock(m_mutex);
            function = m_function;
            user = m_user;
        }
        if (function)
            function(call, user);
    }

private:
    std::mutex m_mutex;
    Function m_function = nullptr;
    void* m_user = nullptr;
};

// Nesting count of init and fini. A fini without a matching init is ignored rather than
// driving the count below zero, so a stray fini cannot make the next init look nested.
class InitCount {
public:
    // True when this call brought the count from 0 to 1.
    bool up()
    {
        std::lock_guard lock(m_mutex);
        return ++m_count == 1;
    }
    // True when this call brought the count from 1 to 0.
    bool down()
    {
        std::lock_guard lock(m_mutex);
        if (m_count == 0)
            return false;
        return --m_count == 0;
    }
    long long value()
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    long long m_count = 0;
};

} // namespace MorvakPlatform
