// Constant tables of the instrument drivers: input-range lists that the capability
// builders copy into their channel records, the register sequences of the QJ6 clock
// synthesiser, and the shared empty lists handed out for what an instrument lacks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "core/runtime/version.h"

namespace Morvak {

// Full-scale input ranges, ascending: volts for DCV/ACV, amperes for DCA/ACA, ohms for OHM.
extern const std::vector<double> QJ2VoltRanges;
extern const std::vector<double> QJ9VoltRanges;
extern const std::vector<double> QP2VoltRanges;
extern const std::vector<double> QT960VoltRanges;
extern const std::vector<double> QJ6VoltRanges;
extern const std::vector<double> QJ6OhmRanges;
extern const std::vector<double> QJ6Channel3VoltRanges;
extern const std::vector<double> QJ6Channel3CurrentRanges;
extern const std::vector<double> QJ6Channel3OhmRanges;
extern const std::vector<double> QJ3VoltRanges;
extern const std::vector<double> QJ3DifferentialOhmRanges;
extern const std::vector<double> QJ3OhmRanges;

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

// Firmware the QJ3 family's auxiliary controllers must report (0x30 to 0x33, and 0x34);
// a controller whose version does not satisfy it gets the library's image loaded.
extern const Version QorbitFirmwareVersion;
extern const Version Qorbit34FirmwareVersion;

// Shared empty lists, handed out by reference: the frequency list of a clock source or
// output the instrument lacks, and the range list of a coupling (or the amplitude ranges
// of a generator) that is not offered. Constant-initialised, so they outlive every
// instrument, also those destroyed while the library unloads.
extern constinit const std::vector<double> EmptyFrequencyList;
extern constinit const std::vector<double> EmptyRangeList;

// The demo pattern (demo signal type PATTERN): steps in units of 100 ns with levels 0 (low),
// 1 (middle) and any other value (high). The period is 119 units, not 120: the last step
// lasts 9 units.
struct DemoPatternEntry {
    uint32_t time;
    uint8_t level;
};
inline constexpr std::size_t DEMO_PATTERN_ENTRY_COUNT = 12;
extern constinit const std::array<DemoPatternEntry, DEMO_PATTERN_ENTRY_COUNT> DemoPatternTable;
inline constexpr uint64_t DemoPatternPeriodUnits = 119;
inline constexpr double DemoPatternPeriodSeconds = 1.19e-5;

} // namespace Morvak
