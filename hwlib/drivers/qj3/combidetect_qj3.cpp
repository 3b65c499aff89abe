/*
 * Controls the detector lines through masked changes to two shadowed registers, output enable and
 * latch, with m_mutex held in each method. The constructor loads both shadows before changing
 * them, so bits it does not name keep their device values.
 */
#include "drivers/qj3/combidetect_qj3.h"

#include <utility>

namespace Morvak::QJ3 {

CombiDetectZCQQJ3::CombiDetectZCQQJ3(std::shared_ptr<AbstractFX> fx) : CombiDetectZCQ(std::move(fx), DEVICE)
{
    MutexLock lock(m_mutex);
    loadShadow(m_enable);
    loadShadow(m_latch);
    // Clears 0x00C0 and sets 0x3808, keeping the rest: 0x00FF becomes 0x383F.
    updateShadow(m_enable,
                 static_cast<uint16_t>((m_enable.value & 0xFF00) | (m_enable.value & 0x003F) | 0x3808));
    updateShadow(m_latch, static_cast<uint16_t>(((m_latch.value | 0x00C0) & 0xCFFF) | 0x0800));
}

bool CombiDetectZCQQJ3::isEnabled()
{
    MutexLock lock(m_mutex);
    return (m_latch.value & ENABLE_BIT) == 0;
}

bool CombiDetectZCQQJ3::detect(uint32_t index)
{
    MutexLock lock(m_mutex);
    if (index > 1)
        return false;
    // The line is released before its latch bit goes high, so it is not driven high in between and
    // the read returns its outside level.
    setBit(m_enable, portBit(index), false);
    setBit(m_latch, portBit(index), true);
    return (readRegister(REG_LATCH) & portBit(index)) != 0;
}

void CombiDetectZCQQJ3::setEnabled(bool enabled)
{
    MutexLock lock(m_mutex);
    setBit(m_latch, ENABLE_BIT, !enabled);
}

void CombiDetectZCQQJ3::drive(uint32_t index, bool level)
{
    MutexLock lock(m_mutex);
    // portBit maps every index except 0 to port 1, so larger ones must stop here.
    if (index > 1)
        return;
    setBit(m_enable, portBit(index), true);
    setBit(m_latch, portBit(index), level);
}

void CombiDetectZCQQJ3::setAuxLine(uint32_t index, bool released)
{
    MutexLock lock(m_mutex);
    if (index > 1)
        return;
    setBit(m_latch, index == 0 ? uint16_t {0x2000} : uint16_t {0x1000}, !released);
}

void CombiDetectZCQQJ3::setMasterLine(bool on)
{
    MutexLock lock(m_mutex);
    setBit(m_latch, MASTER_LINE, !on);
}

} // namespace Morvak::QJ3
