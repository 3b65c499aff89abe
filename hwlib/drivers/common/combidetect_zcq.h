// The ZCQ combination-port detector shared by the QJ6 and QJ3 families: two combination ports
// and the cable's control lines, wired to a 16-bit GPIO expander that the instrument's
// controller reaches over I2C. Each family's class names its expander, registers and bits;
// this base holds the controller link and the two shadowed registers.
//
// Every write goes through a shadow: the new value is computed from the shadow, written only
// when it differs, and stored only after the write returned (a failed write keeps the old
// value). The shadows are read from the device once, at construction; detection reads always
// go to the device.
//
// Host io, the drivers and the combiner use one detector from different threads. The controller
// link serialises each exchange, but not the read-modify-write of a shadow: every operation holds
// the detector's lock for its whole run (after the driver's run lock, before the controller's
// exchange lock).
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "hardware/abstract_combi_detect.h"

#include <cstdint>
#include <memory>

namespace Morvak {

class AbstractFX;

class CombiDetectZCQ : public AbstractCombiDetect {
public:
    // One 16-bit expander register with its last written (or first read) value.
    struct Shadow {
        uint8_t reg = 0;
        uint16_t value = 0;
    };

    ~CombiDetectZCQ() override;

protected:
    CombiDetectZCQ(std::shared_ptr<AbstractFX> fx, uint16_t device);

    // The device's register, always read (little-endian, 16 bits).
    uint16_t readRegister(uint8_t reg) REQUIRES(m_mutex);
    // Written whatever the device holds.
    void writeRegister(uint8_t reg, uint16_t value) REQUIRES(m_mutex);
    // Reads the register into the shadow.
    void loadShadow(Shadow& shadow) REQUIRES(m_mutex);
    // Writes value when it differs from the shadow, then stores it there.
    void updateShadow(Shadow& shadow, uint16_t value) REQUIRES(m_mutex);
    // A line bit: level true sets it, false clears it (through the shadow).
    void setBit(Shadow& shadow, uint16_t bit, bool level) REQUIRES(m_mutex);

    // Held by every operation of the derived classes for its whole run; guards their shadows.
    mutable Mutex m_mutex;

private:
    std::shared_ptr<AbstractFX> m_fx;
    uint16_t m_device;
};

} // namespace Morvak
