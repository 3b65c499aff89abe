#include "drivers/qj6/protocol_qj6.h"

#include "core/runtime/status.h"
#include "core/samples/saturate.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

// Registers 28-30 and 48-50 select the reference; 97-106 its divider (the frequency word).
constexpr std::array<ClockRegisterWrite, 16> clockInput(uint8_t r28, uint8_t r29, uint8_t r48, uint8_t r49,
                                                        uint8_t r50, std::array<uint8_t, 8> word)
{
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

const std::map<int32_t, ClockSetupWrites> QJ6ClockSetupTable {
    {0, clockSetup(0x10, 0x00)},
    {1, clockSetup(0x00, 0x03)},
    {3, clockSetup(0x00, 0x08)},
};

const std::array<ClockRegisterWrite, 16> QJ6ClockInputInternal
    = clockInput(0x15, 0x90, 0x56, 0x10, 0xC6, WORD_16369000);
const std::array<ClockRegisterWrite, 16> QJ6ClockInputExternal0
    = clockInput(0x0A, 0x08, 0x3C, 0x15, 0xC7, WORD_10000000);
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
    m_bus.i2cWrite(QJ6_CLOCK_SYNTHESISER_I2C_ADDRESS, bytes);
}

uint8_t ClockSynthesizerQJ6::readRegisterLocked(uint8_t reg)
{
    const std::array<uint8_t, 1> out {reg};
    std::array<uint8_t, 1> in {};
    m_bus.i2cWriteRead(QJ6_CLOCK_SYNTHESISER_I2C_ADDRESS, out, in);
    return in[0];
}

void ClockSynthesizerQJ6::writeMaskedLocked(uint8_t reg, uint8_t value, uint8_t mask)
{
    if (mask == 0xFF) {
        writeRegisterLocked(reg, value);
    } else if (mask != 0) {
        const uint8_t old = readRegisterLocked(reg);
        writeRegisterLocked(reg, static_cast<uint8_t>((value & mask) | (old & ~mask)));
    }
}

void ClockSynthesizerQJ6::writeListLocked(ClockRegisterList list)
{
    writeRegisterLocked(QJ6_CLOCK_SYNTHESISER_PAGE_REGISTER, 0);
    uint16_t page = 0;
    for (const ClockRegisterWrite& write : list) {
        const uint16_t entryPage = (write.reg >> 8) & 1;
        if (entryPage != page) {
            writeRegisterLocked(QJ6_CLOCK_SYNTHESISER_PAGE_REGISTER, static_cast<uint8_t>(entryPage));
            page = entryPage;
        }
        writeMaskedLocked(static_cast<uint8_t>(write.reg & 0xFF), write.value, write.mask);
    }
}

void ClockSynthesizerQJ6::writeBlockLocked(std::span<const uint8_t> registerAndData)
{
    m_bus.i2cWrite(QJ6_CLOCK_SYNTHESISER_I2C_ADDRESS, registerAndData);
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
    const uint8_t old = readRegisterLocked(REG_CLOCK_OUTPUT);
    writeRegisterLocked(REG_CLOCK_OUTPUT, static_cast<uint8_t>((old & ~3u) | (on ? 0u : 3u)));
}

std::vector<uint8_t> clockTrimBlockQJ6(double clockTrimPpm)
{
    const double magnitude = std::fabs(clockTrimPpm);
    if (!std::isfinite(magnitude) || magnitude < TRIM_PPM_MINIMUM)
        return {};
    // At the smallest trim n is 1e15, well inside seven bytes, and n x 20 inside 63 bits.
    const auto n = static_cast<uint64_t>(std::floor(1e8 / (magnitude * 100.0)));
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
    synth.writeRegisterLocked(QJ6_CLOCK_SYNTHESISER_PAGE_REGISTER, 0);
    synth.writeRegisterLocked(REG_OUTPUTS_DISABLE, 0x10);
    synth.writeRegisterLocked(REG_LOL_MASK, 0xE5);

    if (setting.source == QJ6_CLOCK_SOURCE_INTERNAL)
        synth.writeListLocked(QJ6ClockInputInternal);
    else if (setting.sourceFrequencyIndex == 1)
        synth.writeListLocked(QJ6ClockInputExternal1);
    else
        synth.writeListLocked(QJ6ClockInputExternal0);
    synth.writeListLocked(QJ6ClockSetupTable.at(clockMode));
    synth.writeListLocked(QJ6ClockOutput1);
    synth.writeListLocked(QJ6ClockOutput2);
    synth.writeListLocked(setting.outputFrequencyIndex == 1 ? ClockRegisterList(QJ6ClockOutput3Index1)
                                                            : ClockRegisterList(QJ6ClockOutput3Index0));

    // Input present: bits 2 and 3 of the status are the input's loss-of-signal flags.
    synth.writeRegisterLocked(QJ6_CLOCK_SYNTHESISER_PAGE_REGISTER, 0);
    for (int poll = 0;; ++poll) {
        if (poll == QJ6_CLOCK_LOCK_POLLS)
            throw std::runtime_error("Loss of signal!");
        if ((synth.readRegisterLocked(REG_STATUS) & 0x0C) != 0x0C)
            break;
    }

    synth.writeRegisterLocked(REG_PLL_ENABLE, synth.readRegisterLocked(REG_PLL_ENABLE) & 0x7F);
    synth.writeRegisterLocked(REG_SOFT_RESET, 0x02);
    synth.writeRegisterLocked(REG_LOL_MASK, 0x65);
    synth.sleepLocked(std::chrono::milliseconds(25));
    for (int poll = 0;; ++poll) {
        if (poll == QJ6_CLOCK_LOCK_POLLS)
            throw std::runtime_error("PLL loss of lock");
        const uint8_t status = synth.readRegisterLocked(REG_STATUS);
        if ((status & 0x15) == 0 || (status & 0x19) == 0)
            break;
    }

    // Copy the calibrated feedback values into their working registers, then the PLL on.
    synth.writeRegisterLocked(45, synth.readRegisterLocked(235));
    synth.writeRegisterLocked(46, synth.readRegisterLocked(236));
    const uint8_t r237 = synth.readRegisterLocked(237);
    const uint8_t r47 = synth.readRegisterLocked(47);
    synth.writeRegisterLocked(47, static_cast<uint8_t>((r237 & 3) | (r47 & 0xFC)));
    synth.writeRegisterLocked(REG_PLL_ENABLE, synth.readRegisterLocked(REG_PLL_ENABLE) | 0x80);

    const std::vector<uint8_t> trim
        = clockMode == 3 ? clockTrimBlockQJ6(setting.clockTrimPpm) : std::vector<uint8_t> {};
    if (!trim.empty()) {
        synth.writeBlockLocked(trim);
        synth.writeRegisterLocked(REG_TRIM_CONTROL, 0x10);
        synth.writeRegisterLocked(REG_TRIM_CONTROL, 0x00);
        synth.writeRegisterLocked(REG_TRIM_CONTROL, setting.clockTrimPpm < 0 ? 0x60 : 0x40);
    } else {
        synth.writeRegisterLocked(REG_TRIM_CONTROL, 0x10);
    }
    synth.writeRegisterLocked(REG_OUTPUTS_DISABLE, 0);
}

} // namespace Morvak::QJ6

// ---- the start's encoders ----

namespace Morvak::QJ6 {

namespace {

constexpr std::array<uint8_t, 9> relayCode {0x10, 0x14, 0x18, 0x20, 0x24, 0x28, 0x40, 0x44, 0x48};
constexpr std::array<uint32_t, 9> relaySettleMs {50, 20, 10, 10, 10, 0, 0, 0, 0};
constexpr std::array<uint8_t, 14> ohmVoltageRange03 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 2, 2};
constexpr std::array<uint8_t, 14> ohmHighSide03 {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
constexpr std::array<uint8_t, 14> ohmVoltageRange2 {1, 2, 3, 3, 3, 0, 1, 2, 3, 3, 3, 4, 4, 4};
constexpr std::array<uint8_t, 14> ohmHighSide2 {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr std::array<uint8_t, 10> ohmVoltageRange1 {0, 1, 2, 2, 2, 3, 3, 4, 4, 4};
constexpr std::array<double, 4> clockBase {5e8, 2e8, 1e8, 1e8};
constexpr std::array<uint8_t, 6> triggerInputBit {0x01, 0x02, 0x04, 0x20, 0x40, 0x80};
constexpr std::array<uint16_t, 11> ch3VoltRelay {0x80, 0x80, 0x80, 0x80, 0x40, 0x40,
                                                 0x40, 0x20, 0x20, 0x20, 0x20};
constexpr std::array<uint16_t, 5> ch3CurrentRelay {0x0884, 0x0884, 0x0884, 0x0884, 0x0844};
constexpr std::array<uint16_t, 10> ch3OhmRelay {0x0597, 0x0597, 0x0597, 0x0595, 0x0497,
                                                0x0495, 0x0596, 0x0594, 0x0496, 0x0494};

using namespace CouplingQJ6;

void putLE32(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putLE16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t levelWord(double x)
{
    if (!std::isfinite(x))
        return 0;
    return static_cast<uint16_t>(std::clamp<int64_t>(Morvak::nearest(x * 65535.0), 0, 65535));
}

uint16_t clampWord(int64_t v)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

} // namespace

OhmRangeQJ6 ohmRangeQJ6(int ohmKind, std::size_t range)
{
    if (ohmKind == 1)
        return {ohmVoltageRange1.at(range), false};
    if (ohmKind == 2)
        return {ohmVoltageRange2.at(range), ohmHighSide2.at(range) != 0};
    return {ohmVoltageRange03.at(range), ohmHighSide03.at(range) != 0};
}

FrontEndRelayQJ6 frontEndRelayQJ6(uint32_t coupling, std::size_t range, int ohmKind, bool tenaxil,
                                  int32_t tenaxilPhase)
{
    FrontEndRelayQJ6 relay;
    if (tenaxil) {
        if (ohmKind < 3)
            relay = {4, static_cast<uint8_t>(tenaxilPhase == 1 ? (ohmKind == 1 ? 0x25 : 0x26) : 0x24)};
        else
            relay = {8, static_cast<uint8_t>(tenaxilPhase == 1 ? 0x4A : 0x48)};
        return relay;
    }
    if (coupling == OHM) {
        const OhmRangeQJ6 ohm = ohmRangeQJ6(ohmKind, range);
        relay = {ohm.voltageRange,
                 static_cast<uint8_t>(relayCode.at(ohm.voltageRange) | (ohm.highSide ? 2 : 1))};
    } else {
        relay = {static_cast<uint32_t>(range), relayCode.at(range)};
    }
    if (coupling == DCV || coupling == OHM)
        relay.code |= 0x80;
    return relay;
}

uint32_t relaySettleMsQJ6(uint16_t previousCode, uint8_t code, uint32_t voltageRange)
{
    if (previousCode <= 0xFF && (previousCode & 0x3) != 0 && (code & 0x3) == 0)
        return relaySettleMs.at(voltageRange);
    return 0;
}

Channel3FrontQJ6 channel3FrontQJ6(bool enabled, uint32_t coupling, std::size_t range, int32_t clockMode)
{
    Channel3FrontQJ6 front;
    if (!enabled)
        return front;
    const auto m = static_cast<std::size_t>(clockMode);
    switch (coupling) {
    case DCV:
    case ACV:
        front.relay = static_cast<uint16_t>(ch3VoltRelay.at(range) | (coupling == DCV ? 0x10 : 0));
        front.dacWords = 2 + 66 * m + 4 * range, front.trimBytes = 46 + 66 * m + 2 * range;
        break;
    case DCA:
    case ACA:
        front.relay = static_cast<uint16_t>(ch3CurrentRelay.at(range) | (coupling == DCA ? 0x0814 : 0x0804));
        front.dacWords = 266 + 30 * m + 4 * range, front.trimBytes = 286 + 30 * m + 2 * range;
        break;
    case OHM:
        front.relay = ch3OhmRelay.at(range);
        front.dacWords = 386 + 60 * m + 4 * range, front.trimBytes = 426 + 60 * m + 2 * range;
        break;
    default:
        throw std::runtime_error("Should not happen!");
    }
    return front;
}

uint64_t samplesPerCountQJ6(int32_t clockMode)
{
    return clockMode == 3 ? 1 : clockMode == 1 ? 4 : 8;
}

uint8_t adcFormatRegisterQJ6(int32_t clockMode, uint8_t bits)
{
    return clockMode == 3 ? (bits == 16 ? 5 : 1) : 0;
}

uint32_t sampleClockDividerQJ6(int32_t clockMode, double rate)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(
        Morvak::nearest(clockBase.at(static_cast<std::size_t>(clockMode)) / rate), 1, 4294967295));
}

TriggerInputsQJ6 triggerInputsQJ6(std::span<const TriggerInputSettings> inputs, bool tenaxil)
{
    TriggerInputsQJ6 result;
    for (std::size_t k = 0; k < inputs.size() && k < triggerInputBit.size(); ++k) {
        if (!inputs[k].enabled || tenaxil)
            continue;
        result.enabled |= triggerInputBit[k];
        if (inputs[k].kind == 0)
            result.kindZero |= triggerInputBit[k];
        (k < 3 ? result.low : result.high) = true;
    }
    return result;
}

uint8_t triggerOutputsRegisterQJ6(std::span<const TriggerOutputSettings> outputs)
{
    uint8_t bits = 0;
    for (std::size_t k = 0; k < outputs.size() && k < 3; ++k) {
        if (!outputs[k].enabled)
            continue;
        bits |= static_cast<uint8_t>(1u << k);
        if (outputs[k].event == 4)
            bits |= static_cast<uint8_t>(0x10u << k);
    }
    return bits;
}

uint32_t triggerTimeoutRegisterQJ6(bool armed, double timeout, int32_t clockMode, double rate)
{
    if (!armed)
        return 2;
    const double per = rate / static_cast<double>(samplesPerCountQJ6(clockMode));
    if (nearlyEqual(timeout, -1.0))
        return 0x80000000u;
    if (timeout > 0)
        return static_cast<uint32_t>(
            std::clamp<int64_t>(Morvak::nearest(std::min(timeout * per, 1e18)), 2, 0x7FFFFFFF));
    return 2;
}

RecordFieldsQJ6 recordFieldsQJ6(int32_t clockMode, uint64_t recordLength, uint64_t pre, uint64_t usedPre,
                                uint64_t delay, bool triggerInputs, bool cable, bool wirelessMaster)
{
    RecordFieldsQJ6 fields;
    const uint64_t e = triggerInputs ? 24 : 20;
    uint64_t post = delay + recordLength - std::min(recordLength, pre);
    const uint64_t preTicks = usedPre + QJ6_PRE_SAMPLE_OFFSET;
    const uint64_t ticks = samplesPerCountQJ6(clockMode);
    post = (post + ticks - 1) / ticks * ticks;
    fields.ticks = ticks;
    fields.post = post / ticks + e;
    fields.pre = preTicks / ticks;
    if (cable)
        fields.pre += 120;
    if (wirelessMaster)
        fields.pre += 200;
    return fields;
}

DataPathQJ6 dataPathQJ6(int32_t clockMode, bool singleChannel, bool firstChannel)
{
    if (clockMode == 0 || (clockMode == 1 && !singleChannel))
        return {15, 15, {0x10, 0x32, 0x54, 0x76}, 0, 0xFF};
    if (clockMode == 1)
        return firstChannel ? DataPathQJ6 {15, 0, {0x10, 0x32, 0x10, 0x32}, 1, 0xF00F}
                            : DataPathQJ6 {0, 15, {0x54, 0x76, 0x54, 0x76}, 1, 0xF00F};
    if (!singleChannel)
        return {1, 1, {0x00, 0x00, 0x44, 0x44}, 3, 0x88442211};
    return firstChannel ? DataPathQJ6 {1, 0, {0, 0, 0, 0}, 7, 0x8040201008040201ull}
                        : DataPathQJ6 {0, 1, {0x44, 0x44, 0x44, 0x44}, 7, 0x8040201008040201ull};
}

TriggerEntryQJ6 triggerEntryQJ6(const OscilloscopeChannelSettings& ch, int32_t clockMode, double sampleRate)
{
    TriggerEntryQJ6 e;
    const int64_t L = levelWord(ch.levels[0]), L2 = levelWord(ch.levels[1]);
    const int64_t H = levelWord(ch.hystereses[0]), H2 = levelWord(ch.hystereses[1]);
    const int64_t lo = std::min(L, L2), hi = std::max(L, L2);
    const uint32_t c = ch.triggerCondition;
    const bool mode0 = clockMode == 0;
    const auto base = [&](int index) -> uint8_t {
        static constexpr uint8_t low[] = {13, 9, 5, 1};
        static constexpr uint8_t high[] = {15, 11, 7, 3};
        return mode0 ? high[index] : low[index];
    };
    uint8_t kind = 0, control = 0, mask = 0, q1 = 0, q2 = 0, byte = 0;
    std::array<int64_t, 4> w {};
    const auto notHere = [] { throw std::runtime_error("Should not happen!"); };
    switch (ch.triggerKind) {
    case 0:
        kind = base(0), control = 0x21, mask = 0xF0, w = {L - H, L - H, L, L};
        break;
    case 1:
        kind = base(0), control = 0x21, mask = 0x0F, w = {L + H, L + H, L, L};
        break;
    case 2:
        kind = base(1), control = 0x00, mask = 0x30, w = {lo, hi, lo, hi};
        if (c == 2)
            q2 = 0x22, byte = 0x83;
        break;
    case 3:
        kind = base(2), control = 0x00, mask = 0xC0, w = {lo, hi, lo, hi};
        if (c == 2)
            q2 = 0x88, byte = 0x85;
        break;
    case 4:
        kind = base(0), control = 0x21, mask = 0x3C, w = {L - H2, L + H, L, L};
        break;
    case 5:
        kind = c == 1 ? base(1) : base(0), control = c == 1 ? 0x00 : 0x21, mask = 0x24;
        w = {lo - H2, hi + H, lo, hi};
        if (c == 1)
            q2 = 0x88, byte = 0x45;
        else if (c == 2)
            q2 = 0x88, byte = 0x05;
        else if (c != 0)
            notHere();
        break;
    case 6:
        kind = base(0), control = 0x21, mask = 0x81, w = {lo + H2, hi - H, lo, hi};
        if (c == 1)
            q2 = 0x22, byte = 0x43;
        else if (c == 2)
            q2 = 0x22, byte = 0x03;
        else if (c != 0)
            notHere();
        break;
    case 7:
        kind = base(3), control = 0x01, mask = 0x01, w = {L + H, L, L, L + H};
        if (c == 1)
            q2 = 0xA0, q1 = 0x02, byte = 0x41;
        else if (c == 2)
            q2 = 0xA0, q1 = 0x22, byte = 0x01;
        else
            notHere();
        break;
    case 8:
        kind = base(3), control = c == 2 ? 0x11 : 0x01, mask = 0x20, w = {L - H, L, L, L - H};
        if (c == 1)
            q2 = 0x04, q1 = 0x22, byte = 0x41;
        else if (c == 2)
            q2 = 0x04, q1 = 0x22, byte = 0x01;
        else
            notHere();
        break;
    default:
        throw std::runtime_error("Trigger kind not supported!");
    }
    uint64_t time = 0;
    if (c >= 1 && c <= 4) {
        const int64_t t = std::clamp<int64_t>(Morvak::nearest(ch.times[0] * sampleRate), 8, 0x3FFFFFF);
        time = static_cast<uint64_t>(t - (c == 1 ? 1 : 0));
    }
    e.bytes[0] = kind, e.bytes[1] = control, e.bytes[2] = mask;
    for (std::size_t i = 0; i < 4; ++i)
        putLE16(&e.bytes[3 + 2 * i], clampWord(w[i]));
    e.bytes[11] = q1, e.bytes[12] = q2;
    putLE32(&e.bytes[13], time);
    e.channelByte = byte;
    return e;
}

OhmDividerQJ6 ohmDividerQJ6(int ohmKind, bool highSide, const std::array<float, 4>& f, double sourceCurrent,
                            double volts, double ohms)
{
    if (ohmKind == 2)
        return {volts, ohms, f[2], highSide ? f[1] : f[0], f[3]};
    return {volts, ohms, f[0], highSide ? f[2] : f[1], sourceCurrent};
}

uint16_t ohmLevelWordQJ6(uint16_t word, const OhmDividerQJ6& divider)
{
    const double a = divider.parallel, b = divider.series, I = divider.current;
    const double x = word / 65535.0 * divider.ohms;
    const double v = x > 0.0 ? (I - (I / (1.0 / (1.0 / x + 1.0 / a) + b)) * b) / 2.0 : 0.0;
    const double scaled = std::trunc((v / divider.volts + 0.5) * 65535.0);
    if (!(scaled > 0.0)) // NaN too
        return 0;
    return scaled >= 65535.0 ? uint16_t {65535} : static_cast<uint16_t>(scaled);
}

TriggerEntryQJ6 ohmTriggerEntryQJ6(TriggerEntryQJ6 entry, const OhmDividerQJ6& divider)
{
    for (std::size_t i = 0; i < 4; ++i) {
        uint8_t* at = &entry.bytes[3 + 2 * i];
        putLE16(at, ohmLevelWordQJ6(static_cast<uint16_t>(at[0] | at[1] << 8), divider));
    }
    return entry;
}

PacketTriggerEntriesQJ6 packetTriggerEntriesQJ6(const std::array<TriggerEntryQJ6, 3>& entries,
                                                bool thirdInSecondSlot, int32_t clockMode)
{
    if (clockMode == 0)
        return {entries[0].bytes, entries[0].bytes, entries[0].channelByte, entries[0].channelByte};
    return {entries[0].bytes, (thirdInSecondSlot ? entries[2] : entries[1]).bytes, entries[0].channelByte,
            entries[1].channelByte};
}

uint8_t triggerSourceByteQJ6(bool inputLow, bool inputHigh, bool cable)
{
    return static_cast<uint8_t>((inputLow ? 0x20 : 0) | (inputHigh ? 0x40 : 0) | (cable ? 0x10 : 0));
}

uint8_t packetFlagsQJ6(bool stream, bool armedSingleSegment, bool tenaxil, bool cable, bool master,
                       int ohmKind)
{
    uint8_t flags = 0;
    if (stream)
        flags |= 0x01;
    if (armedSingleSegment)
        flags |= 0x02;
    if (!tenaxil) {
        if (cable)
            flags |= 0x10;
        if (cable && master)
            flags |= 0x20;
    }
    if (tenaxil && ohmKind == 3)
        flags |= 0x40;
    return flags;
}

uint8_t channelModeByteQJ6(uint8_t enabledSet, int32_t clockMode, uint8_t bits)
{
    return static_cast<uint8_t>((enabledSet & 0x3) << 2 | (clockMode & 0x3) | (bits == 8 ? 0x10 : 0));
}

AcquisitionPacketQJ6 encodeAcquisitionPacketQJ6(const AcquisitionPacketFieldsQJ6& fields)
{
    AcquisitionPacketQJ6 packet {};
    packet[0] = 5;
    packet[1] = fields.flags;
    putLE32(&packet[2], fields.divideBy5 ? 0 : fields.divider - 1u);
    putLE32(&packet[6], fields.record.pre);
    putLE32(&packet[10], fields.record.post);
    putLE16(&packet[16], fields.dataPacketSize);
    packet[18] = fields.triggerSource;
    std::copy(fields.entries.first.begin(), fields.entries.first.end(), &packet[19]);
    std::copy(fields.entries.second.begin(), fields.entries.second.end(), &packet[36]);
    packet[53] = fields.divideBy5 ? 3 : 0;
    putLE32(&packet[54], fields.divideBy5 ? 0x88442211u : 0x000000FFu);
    packet[58] = 0x10, packet[59] = 0x32, packet[60] = 0x54, packet[61] = 0x76;
    packet[62] = fields.channelMode;
    return packet;
}

} // namespace Morvak::QJ6
