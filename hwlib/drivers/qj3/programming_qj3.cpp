/*
 * Computes the register values for the clock, the ADC and the channel controllers, and sends them
 * through the FX3. Free functions do the arithmetic and packing without touching hardware; the
 * ProgrammingQJ3 methods send the results and keep a shadow of what was last written, so an
 * unchanged setting costs no transfer. A shadow is updated only after its transfer returned, and
 * forgetAfterFailure spoils the shadows once a bus transfer has failed. An ADC mode change passes
 * through setChannelControl twice, to park the inputs and to restore them.
 */
#include "drivers/qj3/programming_qj3.h"

#include "core/runtime/status.h"
#include "usb/fx3.h"
#include "usb/usbio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace Morvak::QJ3 {

namespace {

constexpr uint16_t FPGA_STATUS_REGISTER = 8;
constexpr uint16_t FPGA_ADC_MODE_REGISTER = 9;
constexpr uint8_t FPGA_ADC_READY = 0x20;
constexpr uint8_t QORBIT_CHANNEL_BASE = 0x30;
constexpr uint8_t QORBIT_COMMON = 0x34;
constexpr uint8_t QORBIT_CONTROL_REGISTER = 22;
constexpr uint8_t QORBIT_ROUTING_REGISTER = 29;

// ADC input-select codes of channels 1 to 4.
constexpr std::array<uint16_t, 4> INPUT_CODE {0x10, 0x08, 0x04, 0x02};

struct AdcModeValues {
    uint16_t reg31;
    uint16_t reg53;
    uint16_t reg26;
    uint8_t fpga9;
};
// Indexed by ADC mode, and its size is the limit setAdcMode checks. Modes 3 and 4 share reg31 with
// modes 0 and 1, but are the rows that write 1 to FPGA register 9.
constexpr std::array<AdcModeValues, 6> ADC_MODE_VALUES {{
    {0x0001, 0x0000, 0x0F00, 0},
    {0x0002, 0x0000, 0x0F00, 0},
    {0x0004, 0x0000, 0x0F00, 0},
    {0x0001, 0x0003, 0x00FF, 1},
    {0x0002, 0x0003, 0x00FF, 1},
    {0x0008, 0x0004, 0x0F0F, 0},
}};

// Eight register packets {0x77, 8, 1, 0, value} in one transfer.
std::vector<uint8_t> statusPackets(const std::array<uint8_t, 8>& values)
{
    std::vector<uint8_t> bytes;
    for (uint8_t v : values)
        bytes.insert(bytes.end(), {0x77, static_cast<uint8_t>(FPGA_STATUS_REGISTER), 1, 0, v});
    // The eight packets take 40 bytes; zeros fill the transfer up to the size fx3PacketSize gives.
    bytes.resize(fx3PacketSize(bytes.size()), 0);
    return bytes;
}

} // namespace

// Code 4 has no divider and throws, while codes from 5 upwards share the divider 4.
uint8_t clockDividerQJ3(uint32_t code)
{
    switch (code) {
    case 0:
        return 8;
    case 1:
        return 12;
    case 2:
        return 22;
    case 3:
        return 38;
    case 4:
        throw std::runtime_error("Should not happen!");
    default:
        return 4;
    }
}

ClockFractionQJ3 clockFractionQJ3(double trim, int32_t source, uint64_t frequencyIndex,
                                  std::span<const double> frequencies)
{
    // Source 1 is never internal: it reads frequency entry 1 below, whatever frequencyIndex says.
    const bool internal = source == 0 && frequencyIndex == 0;
    ClockFractionQJ3 f {};
    if (std::fabs(trim) < 1e-12) {
        f = internal ? ClockFractionQJ3 {0xC8, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 4}
                     : ClockFractionQJ3 {0xF4, 0xFF, 0xC4, 0x08, 0x5D, 0x30, 0x00, 0};
    } else {
        // An index past the list counts as 0 Hz. The division then gives no finite m, the loop
        // below does not run and n ends as 0.
        const auto frequencyAt
            = [&frequencies](uint64_t i) { return i < frequencies.size() ? frequencies[i] : 0.0; };
        const double base = internal ? 2.0 * frequencyAt(0) : frequencyAt(source == 1 ? 1 : frequencyIndex);
        const uint64_t v = internal ? 1 : 16369;
        const uint64_t w = internal ? 0 : 5964;
        const double m = (trim * 4000.0 + 4e9) / base;

        // Convergents p/q of |m|; the two before the first are 0/1 and 1/0.
        int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
        int64_t p = 0, q = 1;
        double x = std::fabs(m);
        // Continued fraction of |m|: each pass takes the whole part of x and goes on with the
        // reciprocal of the rest. The bound on x and the 20-bit limit on the denominator keep the
        // products within int64_t. NaN and infinity stop it before the cast to an integer, which
        // would be undefined for them.
        for (int step = 0; step < CLOCK_FRACTION_MAX_STEPS && std::isfinite(x) && x < 2147483647.0; ++step) {
            const double a = std::floor(x);
            const auto ai = static_cast<int64_t>(a);
            const int64_t qn = ai * q1 + q0;
            if (qn > 0xFFFFF)
                break;
            p = ai * p1 + p0;
            q = qn;
            p0 = p1, q0 = q1, p1 = p, q1 = q;
            // Ends when the rest is practically zero, where the reciprocal would blow up.
            if (nearlyEqual(x, a) || 1.0 / (x - a) > 2147483647.0)
                break;
            x = 1.0 / (x - a);
        }
        int64_t n = q != 0 ? p / q : 0;
        if (m < 0)
            n = -n;
        // Scales both values by the largest common factor that keeps them within 20 bits. For
        // 16369 and 5964 the factors are 64 and 175, so s is 64, giving 0xFFC40 and 0x5D300.
        const uint64_t s = w != 0 ? std::min(0xFFFFFu / v, 0xFFFFFu / w) : 1;
        const uint64_t bigV = v * s;
        const uint64_t bigW = w * s;
        f.n = static_cast<uint8_t>(n);
        f.d2 = static_cast<uint8_t>(bigV >> 12);
        f.d1 = static_cast<uint8_t>(bigV >> 4);
        // A 20-bit value is split 8, 8 and 4 bits, the last four in the upper half of the third
        // byte. 0xFFC40 gives 0xFF, 0xC4 and 0x08, the same bytes as the fixed set above.
        f.d0 = static_cast<uint8_t>((bigV << 4) + 8);
        f.m2 = static_cast<uint8_t>(bigW >> 12);
        f.m1 = static_cast<uint8_t>(bigW >> 4);
        f.m0 = static_cast<uint8_t>(bigW << 4);
        f.x = internal ? 4 : 0;
    }
    if (source == 1)
        f.x = 1;
    return f;
}

// The order of the tests is the priority: source 1 wins over the combine clock input, which wins
// over the remaining sources.
uint8_t clockRoutingQJ3(int32_t source, int32_t clockOutput, int32_t combineMode, bool combineClockInput)
{
    if (source == 1)
        return clockOutput != 0 ? 8 : 9;
    if (combineMode == 1 && combineClockInput)
        return 3;
    return source != 0 ? 1 : 5;
}

std::pair<uint16_t, uint16_t> adcInputSelectQJ3(uint32_t mode, uint8_t mask,
                                                const std::array<bool, 4>& differential)
{
    int enabled[4] = {};
    int count = 0;
    for (int c = 0; c < 4; ++c)
        if (mask & (1u << c))
            enabled[count++] = c;
    // Repeats the code in both bytes: 0x10 becomes 0x1010.
    const auto both = [](uint16_t code) { return static_cast<uint16_t>(code * 0x0101); };
    switch (mode) {
    case 0:
    case 3:
        return count == 0 ? std::pair<uint16_t, uint16_t> {0, 0}
                          : std::pair {both(INPUT_CODE[enabled[0]]), both(INPUT_CODE[enabled[0]])};
    case 1:
    case 4: {
        if (count == 0)
            return {0, 0};
        const uint16_t c = both(INPUT_CODE[enabled[0]]);
        // With two or more channels the lowest two are used: mask 0x05 in mode 1 gives 0x1010 and
        // 0x0404.
        if (count >= 2)
            return {c, both(INPUT_CODE[enabled[1]])};
        if (differential[enabled[0]])
            return {c, c};
        // A lone single-ended channel is paired with its neighbour, wrapping at the end: mask 0x08
        // gives 0x0202 and 0x1010.
        return {c, both(INPUT_CODE[(enabled[0] + 1) % 4])};
    }
    default:
        // Holds all four input codes, one per byte, so the mask plays no part here. setAdcMode
        // relies on this for modes 2 and 5.
        return {0x0810, 0x0204};
    }
}

// Bit 7 of the result is clear for every input: 127 stays 0x7F, 193 becomes 0x40 and 255 becomes
// 0x7E.
uint8_t encodeAdcGainQJ3(uint8_t x)
{
    return x < 128 ? x : static_cast<uint8_t>(((x - 1) & 0x3F) | 0x40);
}

bool isValidClockTrimQJ3(double ppm)
{
    return std::isfinite(ppm) && std::fabs(ppm) <= CLOCK_TRIM_LIMIT_PPM;
}

uint16_t triggerThresholdQJ3(double q, double half, double t)
{
    // Scales the distance of t from the middle by q / half, then maps 0 to 1 onto 16 bits. With q
    // / half at 0.5, t = 1 gives 0.75 * 65536 = 49152; with the ratio at 1 it gives 65536, which
    // is clamped to 65535.
    const double h = std::round(((q / half) * (t - 0.5) + 0.5) * 65536.0);
    // Zero over zero lands here and gets mid-scale. std::clamp would let NaN through to an
    // undefined cast.
    if (std::isnan(h))
        return 0x8000;
    return static_cast<uint16_t>(std::clamp(h, 0.0, 65535.0));
}

std::vector<uint8_t> clockRecordBytesQJ3(std::span<const ClockRecordQJ3> records)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(records.size() * 8);
    // The register takes two bytes, high byte first, and the value one; an ADC record has it the
    // other way round. Both make eight bytes.
    for (const ClockRecordQJ3& r : records)
        bytes.insert(bytes.end(),
                     {0x70, 0x0A, 0x03, 0x05, 0x01, static_cast<uint8_t>(r.reg >> 8),
                      static_cast<uint8_t>(r.reg & 0xFF), r.value});
    return bytes;
}

std::vector<uint8_t> adcRecordBytesQJ3(std::span<const AdcRecordQJ3> records)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(records.size() * 8);
    for (const AdcRecordQJ3& r : records)
        bytes.insert(bytes.end(),
                     {0x70, 0x05, 0x03, 0x05, 0x02, r.reg, static_cast<uint8_t>(r.value >> 8),
                      static_cast<uint8_t>(r.value & 0xFF)});
    return bytes;
}

// ---- ProgrammingQJ3 ----

ProgrammingQJ3::ProgrammingQJ3(std::shared_ptr<FX3> fx, std::vector<double> clockSourceFrequencies,
                               std::array<bool, 4> differential, Settle settle)
    : m_fx(std::move(fx)), m_settle(settle ? std::move(settle) : Settle(&usbSleep)),
      m_clockSourceFrequencies(std::move(clockSourceFrequencies)), m_differential(differential)
{
}

void ProgrammingQJ3::bulk(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    // Throwing here keeps the callers from recording a state that was not sent.
    if (!m_fx->bulkWrite(bytes.data(), static_cast<uint32_t>(bytes.size())))
        throw std::runtime_error("Bulk write failed");
}

void ProgrammingQJ3::sendClockRecords(std::span<const ClockRecordQJ3> records)
{
    bulk(clockRecordBytesQJ3(records));
}

void ProgrammingQJ3::sendAdcRecords(std::span<const AdcRecordQJ3> records)
{
    bulk(adcRecordBytesQJ3(records));
}

void ProgrammingQJ3::setChannelControl(uint16_t channel, uint16_t offset, uint32_t control)
{
    if (channel >= m_channelControl.size())
        throw std::out_of_range("Invalid channel");
    // Masked before the comparison, so bits that are not sent cannot cause a write.
    const ChannelControlQJ3 wanted {control & 0xFFFFFF, static_cast<uint16_t>(offset & 0x0FFF)};
    forgetAfterFailure();
    if (m_channelControl[channel] == wanted)
        return;
    // The register number comes first, then the control and the offset, each low byte first.
    uint8_t bytes[6] = {QORBIT_CONTROL_REGISTER,
                        static_cast<uint8_t>(wanted.control),
                        static_cast<uint8_t>(wanted.control >> 8),
                        static_cast<uint8_t>(wanted.control >> 16),
                        static_cast<uint8_t>(wanted.offset),
                        static_cast<uint8_t>(wanted.offset >> 8)};
    m_fx->i2cWrite(static_cast<uint16_t>(QORBIT_CHANNEL_BASE + channel), ByteSpan {sizeof bytes, bytes},
                   true);
    m_channelControl[channel] = wanted;
    usbSleep(std::chrono::milliseconds(1));
}

void ProgrammingQJ3::setAdcGains(const std::array<uint8_t, 8>& gains)
{
    std::array<uint16_t, 4> words {};
    // The odd-numbered gain goes into the high byte: gains 1 and 0 make the word for register
    // 0x34.
    for (std::size_t k = 0; k < words.size(); ++k)
        words[k]
            = static_cast<uint16_t>(encodeAdcGainQJ3(gains[2 * k + 1]) << 8 | encodeAdcGainQJ3(gains[2 * k]));
    forgetAfterFailure();
    if (words == m_dacShadow && m_dacKnown)
        return;
    const AdcRecordQJ3 records[4] = {{0x34, words[0]}, {0x35, words[1]}, {0x36, words[2]}, {0x37, words[3]}};
    // Cleared before sending, because a transfer that throws may have changed some of the
    // registers; the next call then sends all four.
    m_dacKnown = false;
    sendAdcRecords(records);
    m_dacShadow = words;
    m_dacKnown = true;
}

void ProgrammingQJ3::forgetAfterFailure()
{
    // Has to be asked before a shadow is compared, otherwise a stale match would suppress a write
    // that is needed.
    if (!m_shadowEpoch.stale(*m_fx->usb()))
        return;
    m_adcMode = FORCE_ADC_MODE;
    m_clockState.code = UNKNOWN_CONTROL;
    m_dacKnown = false;
    for (ChannelControlQJ3& control : m_channelControl)
        control.control = UNKNOWN_CONTROL;
    adcCommand55Shadow = 0xFFFF;
}

bool ProgrammingQJ3::setAdcMode(uint32_t mode, uint8_t mask)
{
    if (mode >= ADC_MODE_VALUES.size())
        throw std::runtime_error("Should not happen!");
    // Modes 2 and 5 select the same inputs for every mask, so a new mask is only noted there.
    if (mode == m_adcMode && (mask == m_adcChannelMask || mode == 2 || mode == 5)) {
        m_adcChannelMask = mask;
        return false;
    }
    // The inputs are parked while the ADC changes its mode.
    const std::array<ChannelControlQJ3, 4> saved = m_channelControl;
    // This overwrites the control shadows too, which is why the restore below works from the saved
    // copy.
    for (uint16_t c = 0; c < saved.size(); ++c)
        setChannelControl(c, saved[c].offset, 0x600);

    const AdcModeValues& values = ADC_MODE_VALUES[mode];
    const auto [select1, select2] = adcInputSelectQJ3(mode, mask, m_differential);
    const AdcRecordQJ3 records[11]
        = {{0x00, 0x0001}, {0x31, values.reg31}, {0x3A, select1},      {0x3B, select2},
           {0x46, 0x0000}, {0x53, values.reg53}, {0x26, values.reg26}, {0x25, 0x0010},
           {0x33, 0x0002}, {0x0F, 0x0200},       {0x0F, 0x0000}};
    sendAdcRecords(records);

    m_fx->writeRegisterU8(FPGA_ADC_MODE_REGISTER, values.fpga9);
    bulk(statusPackets({8, 8, 8, 0, 0, 0, 0, 0}));

    // The wait goes through the settle function given at construction, usbSleep by default, so it
    // can be replaced.
    m_settle(std::chrono::milliseconds(500));
    bool ready = (m_fx->readRegisterU8(FPGA_STATUS_REGISTER) & FPGA_ADC_READY) != 0;
    for (int i = 0; i < ADC_READY_POLLS && !ready; ++i) {
        usbSleep(std::chrono::milliseconds(1));
        ready = (m_fx->readRegisterU8(FPGA_STATUS_REGISTER) & FPGA_ADC_READY) != 0;
    }
    if (!ready)
        throw std::runtime_error("Timeout!");

    const AdcRecordQJ3 release[1] = {{0x25, 0x0000}};
    sendAdcRecords(release);
    for (uint16_t c = 0; c < saved.size(); ++c)
        setChannelControl(c, saved[c].offset, saved[c].control);
    // Recorded last, so repeating a request that threw runs the whole sequence again.
    m_adcMode = mode;
    m_adcChannelMask = mask;
    return true;
}

bool ProgrammingQJ3::setClock(uint32_t code, int32_t source, uint64_t frequencyIndex, int32_t clockOutput)
{
    const ClockStateQJ3 wanted {code, source, frequencyIndex, clockOutput};
    forgetAfterFailure();
    if (wanted == m_clockState && nearlyEqual(clockTrim, m_clockStateTrim))
        return false;
    // Comes before any transfer, so code 4 throws with the hardware untouched.
    const uint8_t divider = clockDividerQJ3(code);
    const ClockFractionQJ3 f = clockFractionQJ3(clockTrim, source, frequencyIndex, m_clockSourceFrequencies);
    // The seven fraction bytes go to registers 0x11 to 0x17 and the divider to 0x18. Code 2 gives
    // 22 with 0xA9 in register 0x32, code 3 gives 38 with 0xA1.
    const ClockRecordQJ3 records[18] = {
        {0x0011, f.n},
        {0x0012, f.d2},
        {0x0013, f.d1},
        {0x0014, f.d0},
        {0x0015, f.m2},
        {0x0016, f.m1},
        {0x0017, f.m0},
        {0x0018, divider},
        {0x0019, 0xC1},
        {0x001D, f.x},
        {0x0032, static_cast<uint8_t>(code < 3 ? 0xA9 : 0xA1)},
        {0x0033, 0x08},
        {0x0034, static_cast<uint8_t>(clockOutput != 0 ? 0x89 : 0xC9)},
        {0x0005, 0x01},
        {0x000E, 0xF4},
        {0x0005, 0x01},
        {0x000E, 0x74},
        {0x0005, 0x01},
    };
    m_fx->i2cWriteRegU8(QORBIT_COMMON, QORBIT_ROUTING_REGISTER,
                        clockRoutingQJ3(source, clockOutput, combineMode, combineClockInput));
    sendClockRecords(records);
    // The trim is kept beside the state because it is compared with a tolerance, not exactly.
    m_clockState = wanted;
    m_clockStateTrim = clockTrim;
    return true;
}

} // namespace Morvak::QJ3
