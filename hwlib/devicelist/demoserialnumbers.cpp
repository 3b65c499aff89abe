#include "devicelist/demoserialnumbers.h"

namespace Morvak {

uint32_t DemoSerialNumbers::allocate()
{
    MutexLock lock(m_mutex);
    // The set is ordered: the first gap in it is the lowest free number.
    uint32_t candidate = FIRST;
    for (const uint32_t used : m_inUse) {
        if (used != candidate)
            break;
        ++candidate;
    }
    if (candidate > LAST)
        return 0;
    m_inUse.insert(candidate);
    return candidate;
}

void DemoSerialNumbers::release(uint32_t serialNumber)
{
    MutexLock lock(m_mutex);
    m_inUse.erase(serialNumber);
}

bool DemoSerialNumbers::isInUse(uint32_t serialNumber) const
{
    MutexLock lock(m_mutex);
    return m_inUse.count(serialNumber) != 0;
}

std::size_t DemoSerialNumbers::inUseCount() const
{
    MutexLock lock(m_mutex);
    return m_inUse.size();
}

} // namespace Morvak
