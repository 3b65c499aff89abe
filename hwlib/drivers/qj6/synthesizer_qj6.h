// The QJ6 instrument's clock synthesizer, shared by the oscilloscope and the generator: its
// register lists per clock path and input, the device with the lock that keeps each programming
// sequence whole, and the programming sequence with its lock checks.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "hardware/hardware_locktier.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace Morvak::QJ6 {

// One register write of the clock synthesizer: bits 0-7 the register, bit 8 its page;
// mask holds the bits the write changes (0xFF the whole register).
struct ClockRegisterWrite {
    uint16_t reg;
    uint8_t value;
    uint8_t mask;
};

inline constexpr uint8_t QJ6_CLOCK_SYNTHESIZER_I2C_ADDRESS = 0x70;
inline constexpr uint8_t QJ6_CLOCK_SYNTHESIZER_PAGE_REGISTER = 255;

using ClockSetupWrites = std::array<ClockRegisterWrite, 11>;
// The sample clock divider writes per clock mode; modes without an entry skip the synthesizer
// programming.
extern const std::map<int32_t, ClockSetupWrites> QJ6ClockSetupTable;

using ClockRegisterList = std::span<const ClockRegisterWrite>;
// Input stage: the internal reference, or an external one at frequency index 0 (1e7 Hz) or
// 1 (16,369,000 Hz).
extern const std::array<ClockRegisterWrite, 16> QJ6ClockInputInternal;
extern const std::array<ClockRegisterWrite, 16> QJ6ClockInputExternal0;
extern const std::array<ClockRegisterWrite, 16> QJ6ClockInputExternal1;
// Outputs 1 and 2, and output 3 (the clock output) at frequency index 0 or 1.
extern const std::array<ClockRegisterWrite, 10> QJ6ClockOutput1;
extern const std::array<ClockRegisterWrite, 10> QJ6ClockOutput2;
extern const std::array<ClockRegisterWrite, 10> QJ6ClockOutput3Index0;
extern const std::array<ClockRegisterWrite, 10> QJ6ClockOutput3Index1;

// Clock source numbering of the settings: 0 external, 1 internal.
inline constexpr int32_t QJ6_CLOCK_SOURCE_EXTERNAL = 0;
inline constexpr int32_t QJ6_CLOCK_SOURCE_INTERNAL = 1;

// What the synthesizer was last programmed with.
struct ClockSettingQJ6 {
    int32_t source = QJ6_CLOCK_SOURCE_INTERNAL;
    uint64_t sourceFrequencyIndex = 0;
    uint64_t outputFrequencyIndex = 0;
    bool cableCombined = true;
    double clockTrimPpm = 0.0;

    bool operator==(const ClockSettingQJ6&) const = default;
};

// The I2C transfers of the controller the synthesizer is reached through (each ended by a
// stop), shaped like the FX2 channel's; the driver hands its channel in, tests a recording
// fake. Failures are exceptions.
class I2CTransfersQJ6 {
public:
    virtual ~I2CTransfersQJ6() = default;
    virtual void i2cWrite(uint16_t device, std::span<const uint8_t> data) = 0;
    // Writes out, then reads in: two transfers.
    virtual void i2cWriteRead(uint16_t device, std::span<const uint8_t> out, std::span<uint8_t> in) = 0;
    // The waits of a sequence (the PLL's settling time).
    virtual void sleep(std::chrono::microseconds duration) = 0;
};

// The instrument's one clock synthesizer. Its lock makes each whole sequence atomic: the
// oscilloscope's and the generator's programming reach the same device, and a page switch or
// read-modify-write of one must not interleave with the other's.
class ClockSynthesizerQJ6 {
public:
    explicit ClockSynthesizerQJ6(I2CTransfersQJ6& bus) : m_bus(bus) { }
    ClockSynthesizerQJ6(const ClockSynthesizerQJ6&) = delete;
    ClockSynthesizerQJ6& operator=(const ClockSynthesizerQJ6&) = delete;

    // Held by a caller for a sequence of its own made of the *Locked operations below.
    Mutex& lock() MORVAK_TSA(lock_returned(m_lock)) { return m_lock; }

    void writeRegister(uint8_t reg, uint8_t value) EXCLUDES(m_lock);
    uint8_t readRegister(uint8_t reg) EXCLUDES(m_lock);
    // Clock output on: register 34 bits 0-1 := 0; off: := 3.
    void setClockOutputs(bool on) EXCLUDES(m_lock);

    void writeRegisterLocked(uint8_t reg, uint8_t value) REQUIRES(m_lock);
    uint8_t readRegisterLocked(uint8_t reg) REQUIRES(m_lock);
    // A masked write: 0xFF writes the value, 0 nothing, any other mask reads the register and
    // writes (value & mask) | (old & ~mask).
    void writeMaskedLocked(uint8_t reg, uint8_t value, uint8_t mask) REQUIRES(m_lock);
    // Page 0 first, a page switch wherever bit 8 of the register changes, masked writes.
    void writeListLocked(ClockRegisterList list) REQUIRES(m_lock);
    void writeBlockLocked(std::span<const uint8_t> registerAndData) REQUIRES(m_lock);
    void sleepLocked(std::chrono::microseconds duration) REQUIRES(m_lock) { m_bus.sleep(duration); }
    // Writes begun on the device through this object, failed ones included: a party that
    // remembers the count after its own sequence knows, while it is unchanged, that nobody
    // (neither the other driver nor a failure halfway) has touched the device since.
    uint64_t writesLocked() const REQUIRES(m_lock) { return m_writes; }

private:
    I2CTransfersQJ6& m_bus;
    Mutex m_lock IN_LOCK_TIER(synthesizer);
    uint64_t m_writes GUARDED_BY(m_lock) = 0;
};

// Polls of register 218 before the input or the PLL counts as lost.
inline constexpr int QJ6_CLOCK_LOCK_POLLS = 1000;

// Programs the synthesizer for a clock path (0 500 MHz, 1 200 MHz, 3 100 MHz) and a setting,
// under its lock. Throws std::out_of_range for a path without a divider list,
// std::runtime_error "Loss of signal!" or "PLL loss of lock" when register 218 does not
// settle, and what the transfers throw; after a failure the outputs stay disabled.
void programClockSynthesizerQJ6(ClockSynthesizerQJ6& synthesizer, int32_t clockMode,
                                const ClockSettingQJ6& setting);

// The 23-byte trim block for registers 123-144 (register number first); empty when the
// trim is 0 (below 1e-9 ppm in magnitude).
std::vector<uint8_t> clockTrimBlockQJ6(double clockTrimPpm);

} // namespace Morvak::QJ6
