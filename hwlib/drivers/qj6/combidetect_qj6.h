// The QJ6 family's combination-port detector: the expander at I2C address 0x27, registers 0
// (input levels), 2 (output latch), 4 (polarity inversion) and 6 (direction, 1 = input).
//
// Bits of registers 0, 2 and 6: 0x0002 master line, 0x0004 and 0x0080 interface enable,
// 0x0008/0x0010/0x0020 auxiliary lines 0-2, 0x0040 clock line, 0x0100/0x0200 ports 0 and 1,
// 0x0400/0x0800 status inputs; 0x0001 and 0xF000 keep the direction found. The control lines
// are active low: asserting one clears its bit.
#pragma once

#include "drivers/common/combidetect_zcq.h"

#include <cstdint>
#include <memory>

namespace Morvak::QJ6 {

class CombiDetectZCQQJ6 : public CombiDetectZCQ {
public:
    static constexpr uint16_t DEVICE = 0x27;
    static constexpr uint8_t REG_INPUT = 0;
    static constexpr uint8_t REG_OUTPUT = 2;
    static constexpr uint8_t REG_POLARITY = 4;
    static constexpr uint8_t REG_DIRECTION = 6;
    static constexpr uint16_t MASTER_LINE = 0x0002;
    static constexpr uint16_t ENABLE_BITS = 0x0084;
    static constexpr uint16_t CLOCK_LINE = 0x0040;

    // Reads the direction and output registers into the shadows, clears the polarity
    // inversion, makes lines 1-7 outputs and the status lines inputs, and drives master and
    // clock lines off, the interface disabled, auxiliary lines and ports low.
    explicit CombiDetectZCQQJ6(std::shared_ptr<AbstractFX> fx);

    bool isEnabled() override;
    bool detect(uint32_t index) override;
    void setEnabled(bool enabled) override;
    void drive(uint32_t index, bool level) override;
    // Index above 2 ignored; released (true) clears the line's bit.
    void setAuxLine(uint32_t index, bool released) override;

    void setMasterLine(bool on);
    void setClockLine(bool on);

    uint16_t outputShadow() const
    {
        MutexLock lock(m_mutex);
        return m_output.value;
    }
    uint16_t directionShadow() const
    {
        MutexLock lock(m_mutex);
        return m_direction.value;
    }

private:
    static uint16_t portBit(uint32_t index) { return static_cast<uint16_t>(0x0100u << index); }

    Shadow m_direction GUARDED_BY(m_mutex) {REG_DIRECTION, 0};
    Shadow m_output GUARDED_BY(m_mutex) {REG_OUTPUT, 0};
};

} // namespace Morvak::QJ6
