/*
 * Holds the register lists of the clock synthesizer and plays them over I2C, from single register
 * accesses up to the full programming sequence. The lists are constant data; writeListLocked turns
 * them into page switches and masked writes, which end in writeRegisterLocked. The public register
 * calls take the lock themselves, while the Locked ones expect it to be held, so that
 * programClockSynthesizerQJ6 can keep it from its first write to its last. That sequence disables
 * the outputs, loads the lists, waits for the input, resets and waits for the PLL, applies the
 * trim and only then enables the outputs again.
 */
#include "drivers/qj6/synthesizer_qj6.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Morvak::QJ6 {

namespace {
// The sequence is the same for every mode except the values of registers 0x33 and 0x36.
constexpr ClockSetupWrites clockSetup(uint8_t reg33, uint8_t reg36)
{
    // Mask 0x10 lets the first entry change bit 4 of register 0x33 alone; its other bits keep what
    // the device holds.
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

// Registers 28-30 and 48-50 select the reference; 97-106 its divider (the frequency word).
constexpr std::array<ClockRegisterWrite, 16> clockInput(uint8_t r28, uint8_t r29, uint8_t r48, uint8_t r49,
                                                        uint8_t r50, std::array<uint8_t, 8> word)
{
    // The narrower masks keep the upper bits of registers 48 to 50. For register 49 that is bit 7,
    // the PLL enable, which the programming sequence switches itself. Of the 0xC6 given for
    // register 50 only 0x06 is written, as 0xC6 & 0x3F.
    return {{{28, r28, 0xFF},
             {29, r29, 0xFF},
             {30, 0xA0, 0xFF},
             {48, r48, 0x7F},
             {49, r49, 0x7F},
             {50, r50, 0x3F},
             {97, word[0], 0xFF},
             {98, word[1], 0xFF},
             {99, word[2], 0xFF},
             {100, word[3], 0xFF},
             {101, word[4], 0xFF},
             {102, word[5], 0xFF},
             {103, word[6], 0xFF},
             {104, word[7], 0xFF},
             {105, 0x00, 0xFF},
             {106, 0x80, 0xFF}}};
}

// Ten consecutive whole-register writes.
constexpr std::array<ClockRegisterWrite, 10> run(uint16_t first, std::array<uint8_t, 10> values)
{
    std::array<ClockRegisterWrite, 10> writes {};
    for (std::size_t i = 0; i < writes.size(); ++i)
        writes[i] = {static_cast<uint16_t>(first + i), values[i], 0xFF};
    return writes;
}

constexpr std::array<uint8_t, 8> WORD_16369000 {0x17, 0x3B, 0x64, 0x51, 0x00, 0x00, 0xF1, 0x3F};
constexpr std::array<uint8_t, 8> WORD_10000000 {0x00, 0x62, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};

constexpr uint8_t REG_CLOCK_OUTPUT = 34;
constexpr uint8_t REG_PLL_ENABLE = 49;
constexpr uint8_t REG_TRIM_CONTROL = 52;
constexpr uint8_t REG_TRIM_BLOCK = 123;
constexpr uint8_t REG_STATUS = 218;
constexpr uint8_t REG_OUTPUTS_DISABLE = 230;
constexpr uint8_t REG_LOL_MASK = 241;
constexpr uint8_t REG_SOFT_RESET = 246;
// Below this a trim counts as none: the divider word n of a smaller one would not fit its
// seven bytes.
constexpr double TRIM_PPM_MINIMUM = 1e-9;
} // namespace

// Mode 2 has no entry, so a lookup with at() throws for it.
const std::map<int32_t, ClockSetupWrites> QJ6ClockSetupTable {
    {0, clockSetup(0x10, 0x00)},
    {1, clockSetup(0x00, 0x03)},
    {3, clockSetup(0x00, 0x08)},
};

const std::array<ClockRegisterWrite, 16> QJ6ClockInputInternal
    = clockInput(0x15, 0x90, 0x56, 0x10, 0xC6, WORD_16369000);
const std::array<ClockRegisterWrite, 16> QJ6ClockInputExternal0
    = clockInput(0x0A, 0x08, 0x3C, 0x15, 0xC7, WORD_10000000);
// Differs from the list for index 0 only in the frequency word, which is the one the internal
// reference uses too.
const std::array<ClockRegisterWrite, 16> QJ6ClockInputExternal1
    = clockInput(0x0A, 0x08, 0x3C, 0x15, 0xC7, WORD_16369000);
const std::array<ClockRegisterWrite, 10> QJ6ClockOutput1
    = run(64, {0x2A, 0x02, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00});
const std::array<ClockRegisterWrite, 10> QJ6ClockOutput2
    = run(75, {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
const std::array<ClockRegisterWrite, 10> QJ6ClockOutput3Index0
    = run(86, {0x00, 0x62, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
const std::array<ClockRegisterWrite, 10> QJ6ClockOutput3Index1
    = run(86, {0x17, 0x3B, 0x64, 0x51, 0x00, 0x00, 0xF1, 0x3F, 0x00, 0x00});

void ClockSynthesizerQJ6::writeRegisterLocked(uint8_t reg, uint8_t value)
{
    const std::array<uint8_t, 2> bytes {reg, value};
    // Counted before the transfer, because an exception from the bus would skip an increment
    // placed after it.
    ++m_writes;
    m_bus.i2cWrite(QJ6_CLOCK_SYNTHESIZER_I2C_ADDRESS, bytes);
}

uint8_t ClockSynthesizerQJ6::readRegisterLocked(uint8_t reg)
{
    const std::array<uint8_t, 1> out {reg};
    std::array<uint8_t, 1> in {};
    m_bus.i2cWriteRead(QJ6_CLOCK_SYNTHESIZER_I2C_ADDRESS, out, in);
    return in[0];
}

void ClockSynthesizerQJ6::writeMaskedLocked(uint8_t reg, uint8_t value, uint8_t mask)
{
    // A full mask needs no read. Otherwise value 0x10 with mask 0x7F over an old 0x95 gives 0x10 |
    // 0x80 = 0x90.
    if (mask == 0xFF) {
        writeRegisterLocked(reg, value);
    } else if (mask != 0) {
        const uint8_t old = readRegisterLocked(reg);
        writeRegisterLocked(reg, static_cast<uint8_t>((value & mask) | (old & ~mask)));
    }
}

void ClockSynthesizerQJ6::writeListLocked(ClockRegisterList list)
{
    // The page left by an earlier sequence is not known here, so it is set before the first entry.
    // From then on the local page variable follows the device and saves a switch per entry.
    writeRegisterLocked(QJ6_CLOCK_SYNTHESIZER_PAGE_REGISTER, 0);
    uint16_t page = 0;
    for (const ClockRegisterWrite& write : list) {
        const uint16_t entryPage = (write.reg >> 8) & 1;
        if (entryPage != page) {
            writeRegisterLocked(QJ6_CLOCK_SYNTHESIZER_PAGE_REGISTER, static_cast<uint8_t>(entryPage));
            page = entryPage;
        }
        writeMaskedLocked(static_cast<uint8_t>(write.reg & 0xFF), write.value, write.mask);
    }
}

void ClockSynthesizerQJ6::writeBlockLocked(std::span<const uint8_t> registerAndData)
{
    // A block counts as one write, whatever its length.
    ++m_writes;
    m_bus.i2cWrite(QJ6_CLOCK_SYNTHESIZER_I2C_ADDRESS, registerAndData);
}

void ClockSynthesizerQJ6::writeRegister(uint8_t reg, uint8_t value)
{
    MutexLock hold(m_lock);
    writeRegisterLocked(reg, value);
}

uint8_t ClockSynthesizerQJ6::readRegister(uint8_t reg)
{
    MutexLock hold(m_lock);
    return readRegisterLocked(reg);
}

void ClockSynthesizerQJ6::setClockOutputs(bool on)
{
    MutexLock hold(m_lock);
    // The read and the write share one hold of the lock, so no other sequence can change the
    // register's upper six bits in between.
    const uint8_t old = readRegisterLocked(REG_CLOCK_OUTPUT);
    writeRegisterLocked(REG_CLOCK_OUTPUT, static_cast<uint8_t>((old & ~3u) | (on ? 0u : 3u)));
}

// Turns the trim into a divider word n = floor(1e6 / |ppm|) and stores n and n x 20, low byte
// first. A trim of 2 gives n = 500000 (bytes 20 A1 07) and n x 20 = 10000000 (bytes 80 96 98). The
// sign is lost here; the caller puts it in the trim control register.
std::vector<uint8_t> clockTrimBlockQJ6(double clockTrimPpm)
{
    const double magnitude = std::fabs(clockTrimPpm);
    if (!std::isfinite(magnitude) || magnitude < TRIM_PPM_MINIMUM)
        return {};
    // At the smallest trim n is 1e15, well inside seven bytes, and n x 20 inside 63 bits.
    const auto n = static_cast<uint64_t>(std::floor(1e8 / (magnitude * 100.0)));
    // Element i goes to register 122 + i, and those not set below, registers 130 to 135, are
    // written as 0.
    std::vector<uint8_t> block(23, 0);
    block[0] = REG_TRIM_BLOCK;
    for (int i = 0; i < 7; ++i)
        block[1 + i] = static_cast<uint8_t>(n >> (8 * i)); // registers 123-129
    block[14] = 1;                                         // register 136
    const uint64_t n20 = n * 20;
    for (int i = 0; i < 8; ++i)
        block[15 + i] = static_cast<uint8_t>(n20 >> (8 * i)); // registers 137-144
    block[22] &= 0x7F;
    return block;
}

void programClockSynthesizerQJ6(ClockSynthesizerQJ6& synth, int32_t clockMode, const ClockSettingQJ6& setting)
{
    MutexLock hold(synth.lock());
    synth.writeRegisterLocked(QJ6_CLOCK_SYNTHESIZER_PAGE_REGISTER, 0);
    // Outputs go off before anything changes. An exception further down skips the last write,
    // which is what leaves them off.
    synth.writeRegisterLocked(REG_OUTPUTS_DISABLE, 0x10);
    synth.writeRegisterLocked(REG_LOL_MASK, 0xE5);

    if (setting.source == QJ6_CLOCK_SOURCE_INTERNAL)
        synth.writeListLocked(QJ6ClockInputInternal);
    else if (setting.sourceFrequencyIndex == 1)
        synth.writeListLocked(QJ6ClockInputExternal1);
    else
        synth.writeListLocked(QJ6ClockInputExternal0);
    // An unknown clock mode throws only here, after the outputs were disabled and the input list
    // was written.
    synth.writeListLocked(QJ6ClockSetupTable.at(clockMode));
    synth.writeListLocked(QJ6ClockOutput1);
    synth.writeListLocked(QJ6ClockOutput2);
    synth.writeListLocked(setting.outputFrequencyIndex == 1 ? ClockRegisterList(QJ6ClockOutput3Index1)
                                                            : ClockRegisterList(QJ6ClockOutput3Index0));

    // Input present: bits 2 and 3 of the status are the input's loss-of-signal flags.
    synth.writeRegisterLocked(QJ6_CLOCK_SYNTHESIZER_PAGE_REGISTER, 0);
    for (int poll = 0;; ++poll) {
        // The limit is checked before the read, so the status is read at most 1000 times. There is
        // no wait between polls; the bus transfers set the pace.
        if (poll == QJ6_CLOCK_LOCK_POLLS)
            throw std::runtime_error("Loss of signal!");
        // One clear flag is enough: 0x04 or 0x08 ends the loop, 0x0C goes on polling.
        if ((synth.readRegisterLocked(REG_STATUS) & 0x0C) != 0x0C)
            break;
    }

    // Bit 7 stays clear through the reset and the lock check, and is set again only after the
    // feedback values are copied.
    synth.writeRegisterLocked(REG_PLL_ENABLE, synth.readRegisterLocked(REG_PLL_ENABLE) & 0x7F);
    synth.writeRegisterLocked(REG_SOFT_RESET, 0x02);
    synth.writeRegisterLocked(REG_LOL_MASK, 0x65);
    synth.sleepLocked(std::chrono::milliseconds(25));
    for (int poll = 0;; ++poll) {
        if (poll == QJ6_CLOCK_LOCK_POLLS)
            throw std::runtime_error("PLL loss of lock");
        const uint8_t status = synth.readRegisterLocked(REG_STATUS);
        // Bits 0 and 4 must both be clear, along with at least one of the input flags in bits 2
        // and 3. So 0x08 passes, while 0x0C and 0x01 do not.
        if ((status & 0x15) == 0 || (status & 0x19) == 0)
            break;
    }

    // Copy the calibrated feedback values into their working registers, then the PLL on.
    synth.writeRegisterLocked(45, synth.readRegisterLocked(235));
    synth.writeRegisterLocked(46, synth.readRegisterLocked(236));
    const uint8_t r237 = synth.readRegisterLocked(237);
    const uint8_t r47 = synth.readRegisterLocked(47);
    // Only the low two bits come from register 237: 0x02 there and 0x14 in register 47 give 0x16.
    synth.writeRegisterLocked(47, static_cast<uint8_t>((r237 & 3) | (r47 & 0xFC)));
    synth.writeRegisterLocked(REG_PLL_ENABLE, synth.readRegisterLocked(REG_PLL_ENABLE) | 0x80);

    // A trim is applied in clock mode 3 only; the other modes take the path without one, whatever
    // the setting says.
    const std::vector<uint8_t> trim
        = clockMode == 3 ? clockTrimBlockQJ6(setting.clockTrimPpm) : std::vector<uint8_t> {};
    if (!trim.empty()) {
        // The block is written before the control register is stepped through 0x10 and 0x00 to its
        // final value. Bit 5 of that value carries the sign: 0x60 for a negative trim, 0x40 for a
        // positive one.
        synth.writeBlockLocked(trim);
        synth.writeRegisterLocked(REG_TRIM_CONTROL, 0x10);
        synth.writeRegisterLocked(REG_TRIM_CONTROL, 0x00);
        synth.writeRegisterLocked(REG_TRIM_CONTROL, setting.clockTrimPpm < 0 ? 0x60 : 0x40);
    } else {
        // Written even without a trim, so that the control value of an earlier trimmed programming
        // does not stay in place.
        synth.writeRegisterLocked(REG_TRIM_CONTROL, 0x10);
    }
    synth.writeRegisterLocked(REG_OUTPUTS_DISABLE, 0);
}

} // namespace Morvak::QJ6
