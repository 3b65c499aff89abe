// The QJ6 family's combination-port expander (I2C 0x27): four 16-bit registers, each written as
// {register, low, high} and read as two bytes after a one-byte register write: 0 input levels,
// 2 output latch, 4 polarity inversion, 6 direction (1 = input, the power-on value 0xFFFF).
// A line set as output reads its latch; an input reads what the outside drives on it, pulled
// down where nobody drives. The two port lines (0x0100 port 0, 0x0200 port 1) are the pins a
// cable joins (kit/cable.h): portDrive tells what this board puts on a port (published to the
// attached cable ends after every write), and a port line set as input reads high when the cable
// or setPortInput (a test's stand-in for a neighbour) drives it high. Every register write is
// logged.
#pragma once

#include "kit/cable.h"
#include "parts.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace UsbSim {

class Qj6ZcqExpander final : public I2cDevice {
public:
    static constexpr uint16_t PORT_BITS[2] = {0x0100, 0x0200};

    uint8_t write(const uint8_t* data, size_t length, bool stop) override;
    uint8_t read(uint8_t* data, size_t length) override;

    // The level this board drives on port 0 or 1, or none while the line is an input.
    std::optional<bool> portDrive(size_t port) const;
    // What the outside drives on a port: a level, or none (released: reads low).
    void setPortInput(size_t port, std::optional<bool> level);
    // The unit's cable ends: what this board drives is published there, what they bring is read.
    void attachCable(std::shared_ptr<CablePorts> cable);
    uint16_t reg(uint8_t index) const;
    // The register writes so far, {register, value}, oldest first.
    std::vector<std::pair<uint8_t, uint16_t>> log() const;
    void clearLog();

private:
    uint16_t inputLevels() const; // under m_mutex
    void publish();               // under m_mutex

    mutable std::mutex m_mutex;
    std::array<uint16_t, 4> m_registers {0, 0, 0, 0xFFFF}; // 0, 2, 4, 6
    uint8_t m_pointer = 0;
    uint16_t m_driven = 0;        // port bits the outside drives high
    uint16_t m_released = 0x0300; // port bits nobody outside drives
    std::vector<std::pair<uint8_t, uint16_t>> m_log;
    std::shared_ptr<CablePorts> m_cable;
};

} // namespace UsbSim
