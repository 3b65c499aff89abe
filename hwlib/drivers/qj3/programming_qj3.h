// The QJ3 oscilloscope's programming of its clock synthesizer, its four-core ADC (both written
// with 8-byte serial write records through the FX3's command endpoint) and its channel Qorbits'
// front-end control words. Every operation compares its arguments with a shadow of what the
// device last received and writes nothing when they are equal; a shadow changes only after its
// write succeeded, and every shadow is forgotten once a transfer with the device failed on the
// bus (ShadowEpoch): a command whose reply failed may have arrived.
#pragma once

#include "usb/deviceshadow.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Morvak {
class FX3;
}

namespace Morvak::QJ3 {

struct ClockRecordQJ3 {
    uint16_t reg;
    uint8_t value;
};

struct AdcRecordQJ3 {
    uint8_t reg;
    uint16_t value;
};

// What the clock synthesizer was last programmed with.
struct ClockStateQJ3 {
    uint32_t code = 4;
    int32_t source = 2;
    uint64_t frequencyIndex = 0;
    int32_t output = 3;
    bool operator==(const ClockStateQJ3&) const = default;
};

struct ChannelControlQJ3 {
    uint32_t control = 0;
    uint16_t offset = 0;
    bool operator==(const ChannelControlQJ3&) const = default;
};

// The synthesizer's fractional setting: N, D2..D0, M2..M0 and the register 0x1D value X.
struct ClockFractionQJ3 {
    uint8_t n, d2, d1, d0, m2, m1, m0, x;
    bool operator==(const ClockFractionQJ3&) const = default;
};

// Steps of the continued fraction at most; real ratios need far fewer before the denominator
// bound ends them, so the bound only guards against values that never settle.
inline constexpr int CLOCK_FRACTION_MAX_STEPS = 64;

// The divider of a clock code (0 -> 8, 1 -> 12, 2 -> 22, 3 -> 38, above 4 -> 4); code 4 throws
// std::runtime_error "Should not happen!".
uint8_t clockDividerQJ3(uint32_t code);
// The fractional setting for a trim (parts per million) and the clock source; frequencies are the
// capability record's clock source frequencies (index 0 the internal one).
ClockFractionQJ3 clockFractionQJ3(double trim, int32_t source, uint64_t frequencyIndex,
                                  std::span<const double> frequencies);
// The value the common Qorbit's register 29 routes the clock with.
uint8_t clockRoutingQJ3(int32_t source, int32_t clockOutput, int32_t combineMode, bool combineClockInput);
// The ADC input-select words of registers 0x3A and 0x3B for a mode and a channel mask.
std::pair<uint16_t, uint16_t> adcInputSelectQJ3(uint32_t mode, uint8_t mask,
                                                const std::array<bool, 4>& differential);
// A gain byte as the ADC's gain registers take it.
uint8_t encodeAdcGainQJ3(uint8_t x);

// The largest clock correction io 0x50018 accepts, in parts per million.
inline constexpr double CLOCK_TRIM_LIMIT_PPM = 1000.0;
// A trim the synthesizer can be programmed with: finite and within the limit.
bool isValidClockTrimQJ3(double ppm);

// One 16-bit trigger threshold of a channel's trigger record for the relative threshold t
// (0 the range bottom, 1 its top), the channel's half span q and half = 2^(resolution - 1):
// round(((q / half) x (t - 0.5) + 0.5) x 65536), computed in double and limited to 0..65535 (a
// non-finite value gives the limit on its side, NaN the middle).
uint16_t triggerThresholdQJ3(double q, double half, double t);

// The serial write records in their byte form.
std::vector<uint8_t> clockRecordBytesQJ3(std::span<const ClockRecordQJ3> records);
std::vector<uint8_t> adcRecordBytesQJ3(std::span<const AdcRecordQJ3> records);

class ProgrammingQJ3 {
public:
    static constexpr uint32_t FORCE_ADC_MODE = 6;
    static constexpr int ADC_READY_POLLS = 1000;

    // How the programming waits for the ADC to settle (the driver's settle, which ends when the
    // unit is leaving); usbSleep when not given.
    using Settle = std::function<void(std::chrono::microseconds)>;

    // clockSourceFrequencies and differential come from the instrument's capability record.
    ProgrammingQJ3(std::shared_ptr<FX3> fx, std::vector<double> clockSourceFrequencies,
                   std::array<bool, 4> differential, Settle settle = {});

    // True when the synthesizer was reprogrammed.
    bool setClock(uint32_t code, int32_t source, uint64_t frequencyIndex, int32_t clockOutput);
    // True when the ADC was reprogrammed; std::runtime_error "Timeout!" when the FPGA never
    // reports the ADC ready, or what the settle throws when it ends early (the stored mode and
    // mask keep their old values, so the next call programs the ADC again).
    bool setAdcMode(uint32_t mode, uint8_t mask);
    void setAdcGains(const std::array<uint8_t, 8>& gains);
    void setChannelControl(uint16_t channel, uint16_t offset, uint32_t control);
    // One bulk transfer of as many records, in list order, without padding.
    void sendClockRecords(std::span<const ClockRecordQJ3> records);
    void sendAdcRecords(std::span<const AdcRecordQJ3> records);

    // The next setAdcMode programs whatever it is given.
    void forceAdcProgramming() { m_adcMode = FORCE_ADC_MODE; }
    // Forgets every shadow when a transfer failed on the bus since the last ask; every operation
    // asks first, and so does the start before it reads adcCommand55Shadow.
    void forgetAfterFailure();

    // Set by the driver: the clock correction of io 0x50018 (parts per million) and the combine
    // flags that choose the clock routing.
    double clockTrim = 0.0;
    int32_t combineMode = 0;
    bool combineClockInput = false;

    uint32_t adcMode() const { return m_adcMode; }
    uint8_t adcChannelMask() const { return m_adcChannelMask; }
    const ClockStateQJ3& clockState() const { return m_clockState; }
    const std::array<uint16_t, 4>& dacShadow() const { return m_dacShadow; }
    const std::array<ChannelControlQJ3, 4>& channelControlShadow() const { return m_channelControl; }
    // The last value of ADC register 0x55 (written by the start).
    uint16_t adcCommand55Shadow = 0xFFFF;

private:
    void bulk(const std::vector<uint8_t>& bytes);

    std::shared_ptr<FX3> m_fx;
    Settle m_settle;
    std::vector<double> m_clockSourceFrequencies;
    std::array<bool, 4> m_differential;
    uint32_t m_adcMode = FORCE_ADC_MODE;
    uint8_t m_adcChannelMask = 0;
    ClockStateQJ3 m_clockState;
    double m_clockStateTrim = 0.0;
    // A control word and a clock code no request makes (24 and few bits): unknown.
    static constexpr uint32_t UNKNOWN_CONTROL = 0xFFFFFFFF;
    ShadowEpoch m_shadowEpoch;
    std::array<uint16_t, 4> m_dacShadow {0x8000, 0x8000, 0x8000, 0x8000};
    bool m_dacKnown = true;
    std::array<ChannelControlQJ3, 4> m_channelControl {};
};

} // namespace Morvak::QJ3
