#include "drivers/qj6/protocol_qj6.h"

namespace Morvak::QJ6 {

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

} // namespace Morvak::QJ6
