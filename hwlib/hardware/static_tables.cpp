#include "hardware/static_tables.h"

namespace Morvak {

const std::vector<double> QJ2VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
const std::vector<double> QJ9VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
const std::vector<double> QP2VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80, 200, 400, 800};
// The top range of this model is 450 V, not 800 V.
const std::vector<double> QT960VoltRanges {2, 4, 8, 20, 40, 80, 200, 400, 450};
const std::vector<double> QJ6VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
const std::vector<double> QJ6OhmRanges {100,    200,    500,     1000,    2000,    5000,      10'000,
                                        20'000, 50'000, 100'000, 200'000, 500'000, 1'000'000, 2'000'000};
const std::vector<double> QJ6Channel3VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80, 200, 400};
const std::vector<double> QJ6Channel3CurrentRanges {0.02, 0.04, 0.08, 0.2, 0.4};
const std::vector<double> QJ6Channel3OhmRanges {100,    200,     1000,    2000,      10'000,
                                                20'000, 100'000, 200'000, 1'000'000, 2'000'000};
const std::vector<double> QJ3VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
const std::vector<double> QJ3DifferentialOhmRanges {
    100, 200, 500, 1000, 2000, 5000, 10'000, 20'000, 50'000, 100'000, 200'000, 500'000, 1'000'000, 2'000'000};
const std::vector<double> QJ3OhmRanges {1000,    2000,    5000,    10'000,    20'000,   50'000,
                                        100'000, 200'000, 500'000, 1'000'000, 2'000'000};

namespace {
// The sequence is the same for every mode except the values of registers 0x33 and 0x36.
constexpr ClockSetupWrites clockSetup(uint8_t reg33, uint8_t reg36)
{
    return {{{0x33, reg33, 0x10},
             {0x35, 0x00, 0xFF},
             {0x36, reg36, 0xFF},
             {0x37, 0x00, 0xFF},
             {0x38, 0x00, 0xFF},
             {0x39, 0x00, 0xFF},
             {0x3A, 0x00, 0xFF},
             {0x3B, 0x01, 0xFF},
             {0x3C, 0x00, 0xFF},
             {0x3D, 0x00, 0xFF},
             {0x3E, 0x00, 0xFF}}};
}
} // namespace

const std::map<int32_t, ClockSetupWrites> QJ6ClockSetupTable {
    {0, clockSetup(0x10, 0x00)},
    {1, clockSetup(0x00, 0x03)},
    {3, clockSetup(0x00, 0x08)},
};

const Version QorbitFirmwareVersion(2, 0, 2, 0, std::string());
const Version Qorbit34FirmwareVersion(1, 0, 1, 0, std::string());

constinit const std::vector<double> EmptyFrequencyList {};
constinit const std::vector<double> EmptyRangeList {};

namespace {
// Entry i starts at 10 i units (entry 0 at 0); the levels are fixed data.
constexpr std::array<DemoPatternEntry, DEMO_PATTERN_ENTRY_COUNT> demoPattern()
{
    constexpr uint8_t levels[DEMO_PATTERN_ENTRY_COUNT] = {2, 0, 2, 1, 2, 0, 2, 0, 1, 0, 2, 0};
    std::array<DemoPatternEntry, DEMO_PATTERN_ENTRY_COUNT> table {};
    for (std::size_t i = 0; i < DEMO_PATTERN_ENTRY_COUNT; ++i)
        table[i] = {static_cast<uint32_t>(10 * i), levels[i]};
    return table;
}
} // namespace

// Constant-initialised, so no instrument can see it before it is filled.
constinit const std::array<DemoPatternEntry, DEMO_PATTERN_ENTRY_COUNT> DemoPatternTable = demoPattern();

} // namespace Morvak
