/*
 * Moves 16-bit register values between a detector class and its expander over I2C, sparing the bus
 * a write whenever the cached copy already holds the wanted value.
 */
#include "drivers/common/combidetect_zcq.h"

#include "usb/abstractfx.h"

#include <utility>

namespace Morvak {

CombiDetectZCQ::CombiDetectZCQ(std::shared_ptr<AbstractFX> fx, uint16_t device)
    : m_fx(std::move(fx)), m_device(device)
{
}

CombiDetectZCQ::~CombiDetectZCQ() = default;

uint16_t CombiDetectZCQ::readRegister(uint8_t reg)
{
    return m_fx->i2cReadRegU16(m_device, reg);
}

void CombiDetectZCQ::writeRegister(uint8_t reg, uint16_t value)
{
    m_fx->i2cWriteRegU16(m_device, reg, value);
}

void CombiDetectZCQ::loadShadow(Shadow& shadow)
{
    shadow.value = readRegister(shadow.reg);
}

void CombiDetectZCQ::updateShadow(Shadow& shadow, uint16_t value)
{
    if (value == shadow.value)
        return;
    writeRegister(shadow.reg, value);
    shadow.value = value;
}

void CombiDetectZCQ::setBit(Shadow& shadow, uint16_t bit, bool level)
{
    // Integer promotion makes both branches int, hence the cast back. With value 0x0005 and bit
    // 0x0004, false gives 0x0001 and one write; true changes nothing and writes nothing.
    const auto value = static_cast<uint16_t>(level ? shadow.value | bit : shadow.value & ~bit);
    updateShadow(shadow, value);
}

} // namespace Morvak
