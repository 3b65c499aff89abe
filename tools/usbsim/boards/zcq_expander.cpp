/*
 * Models a 16-bit I2C port expander as four registers behind one pointer. A write selects a
 * register and may change it; every accepted change is logged and the resulting port levels are
 * published to the attached cable. Reads of register 0 are computed at that moment from direction,
 * latch, polarity and whatever the outside drives. Public methods take m_mutex once and call the
 * private helpers with it held, so a helper must not lock again.
 */
#include "boards/zcq_expander.h"

namespace UsbSim {

namespace {

// Registers 0, 2, 4, 6 at indexes 0 to 3; any other register number is not acknowledged.
std::optional<size_t> indexOf(uint8_t reg)
{
    if (reg > 6 || reg % 2 != 0)
        return std::nullopt;
    return reg / 2;
}

} // namespace

uint8_t Qj6ZcqExpander::write(const uint8_t* data, size_t length, bool)
{
    if (length == 0)
        return kI2cOk;
    std::lock_guard lock(m_mutex);
    const auto index = indexOf(data[0]);
    if (!index)
        return kI2cNoAck;
    // The pointer moves only for an acknowledged register, so it always names a valid one when
    // read uses it.
    m_pointer = data[0];
    if (length == 1)
        return kI2cOk;
    if (*index == 0) // the input register takes no writes
        return kI2cOk;
    uint16_t value = m_registers[*index];
    // A two-byte write replaces the low byte alone: 0x1234 written with 0x56 becomes 0x1256.
    value = static_cast<uint16_t>((value & 0xFF00) | data[1]);
    if (length >= 3)
        value = static_cast<uint16_t>((value & 0x00FF) | (data[2] << 8));
    m_registers[*index] = value;
    m_log.emplace_back(data[0], value);
    publish();
    return kI2cOk;
}

uint16_t Qj6ZcqExpander::inputLevels() const
{
    const uint16_t direction = m_registers[3];
    // A line counts as high if either setPortInput or the cable brings it high.
    uint16_t outside = static_cast<uint16_t>(m_driven & ~m_released);
    for (size_t port = 0; m_cable && port < 2; ++port)
        if (m_cable->sensedHigh(port))
            outside = static_cast<uint16_t>(outside | PORT_BITS[port]);
    // Outputs contribute their latch bit, inputs the outside level. With direction 0xFFFF and port
    // 0 driven high this is 0x0100, which a polarity of 0x0100 then turns into 0.
    const uint16_t levels = static_cast<uint16_t>((m_registers[1] & ~direction) | (outside & direction));
    return static_cast<uint16_t>(levels ^ m_registers[2]);
}

uint8_t Qj6ZcqExpander::read(uint8_t* data, size_t length)
{
    std::lock_guard lock(m_mutex);
    const auto index = indexOf(m_pointer);
    const uint16_t value = index && *index == 0 ? inputLevels() : m_registers[index.value_or(0)];
    // Low byte first; bytes past the second read as 0, and the pointer does not advance.
    for (size_t i = 0; i < length; ++i)
        data[i] = i == 0 ? static_cast<uint8_t>(value) : i == 1 ? static_cast<uint8_t>(value >> 8) : 0;
    return kI2cOk;
}

namespace {

std::optional<bool> driven(uint16_t direction, uint16_t latch, uint16_t bit)
{
    if (direction & bit)
        return std::nullopt;
    return (latch & bit) != 0;
}

} // namespace

std::optional<bool> Qj6ZcqExpander::portDrive(size_t port) const
{
    std::lock_guard lock(m_mutex);
    return driven(m_registers[3], m_registers[1], PORT_BITS[port & 1]);
}

void Qj6ZcqExpander::publish()
{
    for (size_t port = 0; m_cable && port < 2; ++port)
        m_cable->setDrive(port, driven(m_registers[3], m_registers[1], PORT_BITS[port]));
}

void Qj6ZcqExpander::attachCable(std::shared_ptr<CablePorts> cable)
{
    std::lock_guard lock(m_mutex);
    m_cable = std::move(cable);
    if (m_cable)
        m_cable->markFitted();
    // Registers may have been written before the cable came, so their current drive is published
    // at once.
    publish();
}

void Qj6ZcqExpander::setPortInput(size_t port, std::optional<bool> level)
{
    std::lock_guard lock(m_mutex);
    const uint16_t bit = PORT_BITS[port & 1];
    if (!level) {
        // Released also clears the driven bit, so the two masks never both claim a port.
        m_released |= bit;
        m_driven &= static_cast<uint16_t>(~bit);
        return;
    }
    m_released &= static_cast<uint16_t>(~bit);
    m_driven = static_cast<uint16_t>(*level ? m_driven | bit : m_driven & ~bit);
}

uint16_t Qj6ZcqExpander::reg(uint8_t index) const
{
    std::lock_guard lock(m_mutex);
    const auto i = indexOf(index);
    return i ? (*i == 0 ? inputLevels() : m_registers[*i]) : 0;
}

std::vector<std::pair<uint8_t, uint16_t>> Qj6ZcqExpander::log() const
{
    std::lock_guard lock(m_mutex);
    return m_log;
}

void Qj6ZcqExpander::clearLog()
{
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

} // namespace UsbSim
