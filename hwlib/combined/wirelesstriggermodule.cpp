#include "combined/wirelesstriggermodule.h"

#include "core/runtime/ioresult.h"
#include "hardware/hardware.h"

#include <array>
#include <exception>
#include <stdexcept>

namespace Morvak {

namespace {

// I2C write-then-read pass-through of the instrument's io channel: in = device address and
// register number, out = the register's bytes.
constexpr uint32_t IO_I2C_WRITE_READ = 0x4000C;

constexpr uint8_t MCU_PROBE_REGISTER = 0;
constexpr uint8_t FPGA_BAND_REGISTER = 15;

// Reads `width` bytes (at most 4) of a register, little-endian.
uint32_t readRegister(AbstractHardware& hardware, uint8_t device, uint8_t reg, uint32_t width,
                      const char* error)
{
    const std::array<uint8_t, 2> request {device, reg};
    std::array<uint8_t, 4> answer {};
    uint32_t length = width;
    if (hardware.io(IO_I2C_WRITE_READ, request.data(), request.size(), answer.data(), &length)
            != IoResult::DONE
        || length != width)
        throw std::runtime_error(error);
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i)
        value |= uint32_t(answer[i]) << (8 * i);
    return value;
}

} // namespace

uint8_t readFpgaRegister8(AbstractHardware& hardware, uint8_t reg)
{
    return uint8_t(
        readRegister(hardware, WirelessTriggerModuleBus::FPGA, reg, 1, "Failed to read FPGA register"));
}

bool hasWirelessTriggerModule(const std::shared_ptr<AbstractHardware>& hardware)
{
    if (!hardware)
        return false;
    try {
        readRegister(*hardware, WirelessTriggerModuleBus::MCU_A, MCU_PROBE_REGISTER, 4,
                     "Failed to read MCU register");
        readRegister(*hardware, WirelessTriggerModuleBus::MCU_B, MCU_PROBE_REGISTER, 4,
                     "Failed to read MCU register");
        readFpgaRegister8(*hardware, FPGA_BAND_REGISTER);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace Morvak
