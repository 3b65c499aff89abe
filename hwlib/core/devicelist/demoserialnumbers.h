// The pool of serial numbers that demo devices carry: 1 to 999, the lowest free one first.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace Morvak {

class DemoSerialNumbers {
public:
    static constexpr uint32_t FIRST = 1;
    static constexpr uint32_t LAST = 999;

    // Takes the lowest free number; 0 (nothing taken) when every number is in use.
    uint32_t allocate();
    // Gives a number back; a number not in use is ignored.
    void release(uint32_t serialNumber);
    bool isInUse(uint32_t serialNumber) const;
    std::size_t inUseCount() const;

private:
    mutable std::mutex m_mutex;
    std::set<uint32_t> m_inUse;
};

} // namespace Morvak
