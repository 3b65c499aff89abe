// The pool of serial numbers that demo devices carry: 1 to 999, the lowest free one first.
#pragma once

#include "core/runtime/annotatedmutex.h"

#include <cstdint>
#include <set>

namespace Morvak {

class DemoSerialNumbers {
public:
    static constexpr uint32_t FIRST = 1;
    static constexpr uint32_t LAST = 999;

    // Takes the lowest free number; 0 (nothing taken) when every number is in use.
    uint32_t allocate() EXCLUDES(m_mutex);
    // Gives a number back; a number not in use is ignored.
    void release(uint32_t serialNumber) EXCLUDES(m_mutex);
    bool isInUse(uint32_t serialNumber) const EXCLUDES(m_mutex);
    std::size_t inUseCount() const EXCLUDES(m_mutex);

private:
    mutable Mutex m_mutex;
    std::set<uint32_t> m_inUse GUARDED_BY(m_mutex);
};

} // namespace Morvak
