// The QJ3 family's combination-port detector: the expander lines of the common Qorbit at I2C
// address 0x34, register 22 (output latch, read back as the line levels) and register 24
// (output enable: a 1 bit drives the line from the latch, a 0 bit releases it).
//
// Bits: 0x0020/0x0010 ports 0 and 1, 0x0008 interface enable (active low), 0x0800 master line,
// 0x2000/0x1000 auxiliary lines 0 and 1, 0x00C0 status latches. The control lines are active
// low: asserting one clears its bit.
#pragma once

#include "drivers/common/combidetect_zcq.h"

#include <cstdint>
#include <memory>

namespace Morvak::QJ3 {

class CombiDetectZCQQJ3 : public CombiDetectZCQ {
public:
    static constexpr uint16_t DEVICE = 0x34;
    static constexpr uint8_t REG_LATCH = 22;
    static constexpr uint8_t REG_ENABLE = 24;
    static constexpr uint16_t ENABLE_BIT = 0x0008;
    static constexpr uint16_t MASTER_LINE = 0x0800;

    // Reads both registers into the shadows, drives the enable, master and auxiliary lines and
    // releases the status inputs; latches the status lines high, the auxiliary lines low and the
    // master line off, keeping the enable bit.
    explicit CombiDetectZCQQJ3(std::shared_ptr<AbstractFX> fx);

    bool isEnabled() override;
    bool detect(uint32_t index) override;
    void setEnabled(bool enabled) override;
    void drive(uint32_t index, bool level) override;
    // Index above 1 ignored; released (true) clears the line's bit.
    void setAuxLine(uint32_t index, bool released) override;

    void setMasterLine(bool on);

    uint16_t latchShadow() const
    {
        MutexLock lock(m_mutex);
        return m_latch.value;
    }
    uint16_t enableShadow() const
    {
        MutexLock lock(m_mutex);
        return m_enable.value;
    }

private:
    static uint16_t portBit(uint32_t index) { return index == 0 ? 0x0020 : 0x0010; }

    Shadow m_enable GUARDED_BY(m_mutex) {REG_ENABLE, 0};
    Shadow m_latch GUARDED_BY(m_mutex) {REG_LATCH, 0};
};

} // namespace Morvak::QJ3
