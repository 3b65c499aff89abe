// The FX3 hardware bases: AbstractHardwareFX3, the part of every hardware object whose
// controller is an FX3 (firmware version, the raw I2C ids, controller reset 0x4000001 and the
// firmware version word 0x4000002), and AbstractHardwareOscilloscopeFX3 (data endpoint 0x81,
// the FX3 Verify twin, kind 4104, replacing the one installed before).
//
// io 0x4000a and 0x4000c write to any I2C device of the board, the EEPROM (0x50) included,
// bypassing the checked EEPROM writers: see answerControllerI2cIo (hardware_usb.h).
#pragma once

#include "usb/fx3.h"
#include "usb/hardware_usb.h"

#include <cstdint>
#include <memory>

namespace Morvak {

namespace Fx3Io {
inline constexpr uint32_t RESET_CONTROLLER = 0x4000001;
inline constexpr uint32_t FIRMWARE_VERSION = 0x4000002;
} // namespace Fx3Io

class AbstractHardwareFX3 : public virtual AbstractHardwareUSB {
public:
    ~AbstractHardwareFX3() override;

    const std::shared_ptr<FX3>& fx3() const { return m_fx3; }

    // 0x4000a-c (raw I2C), 0x4000001 (reset: no input, else 4; no output, else 5),
    // 0x4000002 (version word); others to the USB base. A throwing channel answers 1.
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

protected:
    // Keeps the channel and copies its firmware version into HardwareInfo.
    explicit AbstractHardwareFX3(std::shared_ptr<FX3> fx3);

private:
    std::shared_ptr<FX3> m_fx3;
};

class AbstractHardwareOscilloscopeFX3 : public AbstractHardwareOscilloscopeUSB, public AbstractHardwareFX3 {
public:
    ~AbstractHardwareOscilloscopeFX3() override;

    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;
    // The bulk packet size of endpoint 0x81.
    uint16_t getDataPacketSize() override;

protected:
    AbstractHardwareOscilloscopeFX3(std::shared_ptr<FX3> fx3, uint16_t channelCount);
};

} // namespace Morvak
