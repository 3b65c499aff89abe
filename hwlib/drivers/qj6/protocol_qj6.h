// The register sequences of the QJ6 clock synthesiser, per clock mode.
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace Morvak::QJ6 {

// One register write of the clock synthesiser: bits 0-7 the register, bit 8 its page;
// mask holds the bits the write changes (0xFF the whole register).
struct ClockRegisterWrite {
    uint16_t reg;
    uint8_t value;
    uint8_t mask;
};

inline constexpr uint8_t QJ6_CLOCK_SYNTHESISER_I2C_ADDRESS = 0x70;
inline constexpr uint8_t QJ6_CLOCK_SYNTHESISER_PAGE_REGISTER = 255;

using ClockSetupWrites = std::array<ClockRegisterWrite, 11>;
// Writes per clock mode; modes without an entry skip the synthesiser programming.
extern const std::map<int32_t, ClockSetupWrites> QJ6ClockSetupTable;

} // namespace Morvak::QJ6
