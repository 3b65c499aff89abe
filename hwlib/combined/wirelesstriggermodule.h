// The wireless trigger module on an instrument's I2C bus: two microcontrollers and a logic
// device, reached through the instrument's io channel.
#pragma once

#include <cstdint>
#include <memory>

namespace Morvak {

class AbstractHardware;

namespace WirelessTriggerModuleBus {
inline constexpr uint8_t MCU_A = 0x36;
inline constexpr uint8_t MCU_B = 0x37;
inline constexpr uint8_t FPGA = 0x38;
} // namespace WirelessTriggerModuleBus

// One byte of a register of the module's logic device. Throws std::runtime_error "Failed to
// read FPGA register" when the transfer fails or returns another length.
uint8_t readFpgaRegister8(AbstractHardware& hardware, uint8_t reg);

// Whether a module answers: register 0 of both microcontrollers, then the logic device's
// band register. Any failed read (a std::exception) gives false.
bool hasWirelessTriggerModule(const std::shared_ptr<AbstractHardware>& hardware);

} // namespace Morvak
