// The start tag of the event an object is delivering on the calling thread. Per thread, so that
// an event raised by another thread of the same object (a pool task, the caller's) is never taken
// for the one being delivered here; a scope opened inside another (an event raised while one is
// delivered) restores the outer one when it ends.
#pragma once

#include <cstdint>

namespace Morvak {

class DeliveringTag {
public:
    // `owner` delivers an event of start tag `tag` on this thread until the scope ends.
    class Scope {
    public:
        Scope(const void* owner, uint64_t tag) : m_owner(t_owner), m_tag(t_tag)
        {
            t_owner = owner;
            t_tag = tag;
        }
        ~Scope()
        {
            t_owner = m_owner;
            t_tag = m_tag;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const void* m_owner;
        uint64_t m_tag;
    };

    // The tag `owner` is delivering on this thread; 0 outside its delivery.
    static uint64_t of(const void* owner) { return t_owner == owner ? t_tag : 0; }

private:
    static inline thread_local const void* t_owner = nullptr;
    static inline thread_local uint64_t t_tag = 0;
};

} // namespace Morvak
