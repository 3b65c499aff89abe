#include "parts.h"

namespace UsbSim {

PagedEeprom::PagedEeprom(size_t size, size_t pageSize, uint8_t fill)
    : m_bytes(size, fill), m_pageSize(pageSize)
{
}

uint8_t PagedEeprom::write(const uint8_t* data, size_t length, bool)
{
    if (length < 2)
        return kI2cBitError;
    m_pointer = ((size_t(data[0]) << 8) | data[1]) % m_bytes.size();
    const size_t page = m_pointer - m_pointer % m_pageSize;
    for (size_t i = 2; i < length; ++i) {
        m_bytes[m_pointer] = data[i];
        m_pointer = page + (m_pointer + 1 - page) % m_pageSize;
    }
    return kI2cOk;
}

uint8_t PagedEeprom::read(uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        data[i] = m_bytes[m_pointer];
        m_pointer = (m_pointer + 1) % m_bytes.size();
    }
    return kI2cOk;
}

uint8_t RegisterDevice::write(const uint8_t* data, size_t length, bool)
{
    if (length == 0)
        return kI2cOk;
    m_pointer = data[0] % m_registers.size();
    for (size_t i = 1; i < length; ++i) {
        m_registers[m_pointer] = data[i];
        m_pointer = (m_pointer + 1) % m_registers.size();
    }
    return kI2cOk;
}

uint8_t RegisterDevice::read(uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        data[i] = m_registers[m_pointer];
        m_pointer = (m_pointer + 1) % m_registers.size();
    }
    return kI2cOk;
}

uint8_t PortExpander::write(const uint8_t* data, size_t length, bool)
{
    if (length > 0)
        output = data[length - 1];
    return kI2cOk;
}

uint8_t PortExpander::read(uint8_t* data, size_t length)
{
    const uint8_t pins = static_cast<uint8_t>((inputs & inputMask) | (output & ~inputMask));
    for (size_t i = 0; i < length; ++i)
        data[i] = pins;
    return kI2cOk;
}

I2cDevice* I2cBus::find(uint16_t address)
{
    auto it = m_devices.find(address);
    return it == m_devices.end() ? nullptr : it->second.get();
}

uint8_t I2cBus::write(uint16_t address, const uint8_t* data, size_t length, bool stop)
{
    I2cDevice* device = find(address);
    return device ? device->write(data, length, stop) : kI2cNoAck;
}

uint8_t I2cBus::read(uint16_t address, uint8_t* data, size_t length)
{
    I2cDevice* device = find(address);
    return device ? device->read(data, length) : kI2cNoAck;
}

uint8_t SpiSinks::transfer(uint8_t target, const uint8_t* data, size_t length)
{
    m_received[target].emplace_back(data, data + length);
    return 0;
}

void FpgaRegisters::setRead32(uint16_t address, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        readMap[uint16_t(address + i)] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t FpgaRegisters::written32(uint16_t address) const
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= uint32_t(writeMap[uint16_t(address + i)]) << (8 * i);
    return value;
}

} // namespace UsbSim
