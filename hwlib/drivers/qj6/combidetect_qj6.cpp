/*
 * Switches the combination-port lines through two shadowed expander registers, direction and
 * output. The methods hold the mutex while they change bits in a shadow, so neighbouring lines
 * keep their state, and detect alone reads the input levels.
 */
#include "drivers/qj6/combidetect_qj6.h"

#include <utility>

namespace Morvak::QJ6 {

CombiDetectZCQQJ6::CombiDetectZCQQJ6(std::shared_ptr<AbstractFX> fx) : CombiDetectZCQ(std::move(fx), DEVICE)
{
    MutexLock lock(m_mutex);
    loadShadow(m_direction);
    loadShadow(m_output);
    writeRegister(REG_POLARITY, 0);
    // The ports' direction bits stay as found: 0xF3FE becomes 0xFF00.
    updateShadow(m_direction,
                 static_cast<uint16_t>((m_direction.value & 0xFF00) | (m_direction.value & 0x0001) | 0x0C00));
    updateShadow(m_output, MASTER_LINE | CLOCK_LINE);
}

bool CombiDetectZCQQJ6::isEnabled()
{
    MutexLock lock(m_mutex);
    return (m_output.value & ENABLE_BITS) == ENABLE_BITS;
}

bool CombiDetectZCQQJ6::detect(uint32_t index)
{
    MutexLock lock(m_mutex);
    if (index > 1)
        return false;
    // The port must be an input before it is read, or the level would be the one driven here. It
    // stays an input until drive is called for it.
    setBit(m_direction, portBit(index), true);
    return (readRegister(REG_INPUT) & portBit(index)) != 0;
}

void CombiDetectZCQQJ6::setEnabled(bool enabled)
{
    MutexLock lock(m_mutex);
    setBit(m_output, ENABLE_BITS, enabled);
}

void CombiDetectZCQQJ6::drive(uint32_t index, bool level)
{
    MutexLock lock(m_mutex);
    if (index > 1)
        return;
    setBit(m_direction, portBit(index), false);
    setBit(m_output, portBit(index), level);
}

void CombiDetectZCQQJ6::setAuxLine(uint32_t index, bool released)
{
    MutexLock lock(m_mutex);
    if (index > 2)
        return;
    setBit(m_output, static_cast<uint16_t>(0x0008u << index), !released);
}

void CombiDetectZCQQJ6::setMasterLine(bool on)
{
    MutexLock lock(m_mutex);
    setBit(m_output, MASTER_LINE, !on);
}

void CombiDetectZCQQJ6::setClockLine(bool on)
{
    MutexLock lock(m_mutex);
    setBit(m_output, CLOCK_LINE, !on);
}

} // namespace Morvak::QJ6
