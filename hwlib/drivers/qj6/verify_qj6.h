// QJ6 oscilloscope twin: three clock paths (500, 200 and 100 MHz, their top rates in the
// twin's state from the instrument's calibration), channel pairs that share an ADC, and
// trigger times counted in samples.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "hardware/hardware_verify.h"

namespace Morvak::QJ6 {

// Rate of the slow clock paths: the 40 MHz rate of the 200 MHz path (mode 1) when the rate
// rounds to it, else 100 MHz divided by an integer (mode 3).
double snapSampleRateQJ6Low(double rate, int32_t& mode);
// nearest(clock / rate) limited to [1, 4294967295].
uint32_t clockDivider(double clock, double rate);
// Transfer block size of a measurement: both values doubled unless flag, their sum at least
// 1024 and rounded up to a multiple of 8 (at most 2147483640).
int32_t blockSizeQJ6(int32_t first, bool flag, int32_t second);

// The twin's state, exchanged byte for byte with remote clients: three doubles and a uint32,
// little-endian, 28 bytes.
struct VerifyStateQJ6 {
    static constexpr uint32_t SIZE = 28;
    double rate500 = 500'000'000;
    double rate200 = 200'000'000;
    double rate100 = 100'000'000;
    uint32_t blockAddend = 1024; // the driver's block size addend, by combine mode

    // Checks and decodes a block; false (and nothing changed) when its size is not SIZE or
    // a value is out of range (rates must be finite and within [0, 1e11] Hz; the addend is
    // one of the values the combine modes use: 1024, 1204, 301024).
    bool decode(std::span<const uint8_t> bytes);
    void encode(std::span<uint8_t, SIZE> bytes) const;
};

class HardwareOscilloscopeVerifyQJ6 : public AbstractHardwareOscilloscopeVerifyFX2 {
public:
    explicit HardwareOscilloscopeVerifyQJ6(const OscilloscopeCapabilities* capabilities);

    uint32_t version() const override { return 8; }
    const void* stateData() const override { return m_bytes.data(); }
    uint32_t stateSize() const override { return VerifyStateQJ6::SIZE; }

    // Written by the driver while it builds the twin (rates from the calibration) and when
    // its combine mode changes (the addend). loadState checks a block from outside.
    const VerifyStateQJ6& state() const { return m_state; }
    void setMaxRates(double rate500, double rate200, double rate100);
    void setBlockAddend(uint32_t value);
    bool loadState(std::span<const uint8_t> bytes);

    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const override;
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override;
    double verifyTriggerDelay(double delay, int32_t mode, double rate) const override;
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override;
    bool isChannelAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                            const Channels& channels) const override;
    bool mayChannelBeEnabled(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                             const Channels& channels) const override;
    double verifyChannelTriggerTime(uint16_t channel, uint32_t timeIndex, double time, int32_t mode,
                                    double rate, uint32_t triggerKind, uint32_t condition) const override;

private:
    std::size_t channelCount() const { return m_capabilities->channels.size(); }

    VerifyStateQJ6 m_state;
    std::array<uint8_t, VerifyStateQJ6::SIZE> m_bytes {};
};

} // namespace Morvak::QJ6
