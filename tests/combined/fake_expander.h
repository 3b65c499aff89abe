// A 16-bit GPIO expander behind a controller link's I2C operations: registers written as
// {reg, lo, hi}, read after a one-byte pointer write. Exchanges are serialised as a controller
// link serialises them, so only what a detector does between two exchanges can race.
#pragma once

#include "usb/abstractfx.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace test {

class FakeExpanderFX final : public Morvak::AbstractFX {
public:
    explicit FakeExpanderFX(uint16_t device) : AbstractFX(nullptr), m_device(device) { }

    void loadFpga(const Morvak::ByteSpan&) override { }
    void readRegisters(uint16_t, Morvak::ByteSpan&) override { }
    void writeRegisters(uint16_t, const Morvak::ByteSpan&) override { }
    bool readEeprom(uint16_t, void*, uint32_t) override { return false; }
    bool writeEeprom(uint16_t, const void*, uint32_t) override { return false; }
    void i2cRead(uint16_t device, Morvak::ByteSpan& data, bool) override
    {
        std::lock_guard lock(m_mutex);
        if (device != m_device)
            throw std::runtime_error("I2C no acknowledge");
        uint16_t value = m_registers[m_pointer];
        if (const auto it = m_lines.find(m_pointer); it != m_lines.end())
            value
                = static_cast<uint16_t>((value & ~it->second.first) | (it->second.second & it->second.first));
        m_reads.push_back(m_pointer);
        if (data.size >= 2) {
            data.data[0] = static_cast<uint8_t>(value);
            data.data[1] = static_cast<uint8_t>(value >> 8);
        }
    }
    void i2cWrite(uint16_t device, const Morvak::ByteSpan& data, bool) override
    {
        write(device, data);
        // A real exchange takes a while: let another thread run between two of them.
        std::this_thread::yield();
    }
    void write(uint16_t device, const Morvak::ByteSpan& data)
    {
        std::lock_guard lock(m_mutex);
        if (device != m_device)
            throw std::runtime_error("I2C no acknowledge");
        if (m_failWrites && data.size >= 3)
            throw std::runtime_error("I2C no acknowledge");
        m_pointer = data.data[0];
        if (data.size < 3)
            return;
        const auto value = static_cast<uint16_t>(data.data[1] | data.data[2] << 8);
        m_writes.emplace_back(m_pointer, value);
        m_registers[m_pointer] = value;
    }

    void setRegister(uint8_t reg, uint16_t value)
    {
        std::lock_guard lock(m_mutex);
        m_registers[reg] = value;
    }
    uint16_t reg(uint8_t reg)
    {
        std::lock_guard lock(m_mutex);
        return m_registers[reg];
    }
    // Lines whose reads show what the wires carry rather than the latch: reads of the register
    // give the bits of mask from levels.
    void setLines(uint8_t reg, uint16_t mask, uint16_t levels)
    {
        std::lock_guard lock(m_mutex);
        m_lines[reg] = {mask, levels};
    }
    void failWrites(bool fail)
    {
        std::lock_guard lock(m_mutex);
        m_failWrites = fail;
    }
    std::vector<std::pair<uint8_t, uint16_t>> takeWrites()
    {
        std::lock_guard lock(m_mutex);
        m_reads.clear();
        return std::exchange(m_writes, {});
    }
    std::vector<uint8_t> reads()
    {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    std::mutex m_mutex;
    uint16_t m_device;
    std::map<uint8_t, uint16_t> m_registers;
    std::map<uint8_t, std::pair<uint16_t, uint16_t>> m_lines;
    uint8_t m_pointer = 0;
    bool m_failWrites = false;
    std::vector<std::pair<uint8_t, uint16_t>> m_writes;
    std::vector<uint8_t> m_reads;
};

} // namespace test
