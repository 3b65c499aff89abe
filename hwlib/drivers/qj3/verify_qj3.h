// QJ3 oscilloscope twin: six ADC modes whose top rates (and the acquisition memory) come
// from the instrument's calibration and travel in the twin's state; the fewer channels an
// ADC serves, the faster it runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "hardware/hardware_verify.h"

namespace Morvak::QJ3 {

// The top rates of the six ADC modes (T0 to T5) and the memory size in samples; the twin's
// state, exchanged byte for byte with remote clients: six doubles and a uint32,
// little-endian, 52 bytes.
struct SampleRateTableQJ3 {
    static constexpr uint32_t SIZE = 52;
    static constexpr uint32_t PRODUCT_SLOW = 32; // the model with the slower ADC modes

    std::array<double, 6> maxRates {1e9, 5e8, 2e8, 5e8, 2e8, 1e8};
    uint32_t memorySamples = 256'000'000;

    static SampleRateTableQJ3 forProduct(uint32_t productId);

    // Top rate at a resolution for a number of enabled channels: 8 bits T0 / T1 / T2 and
    // 12 bits T3 / T4 / T5 for at most one, two and more channels; 14 bits T5; 16 bits
    // T5 / 16; 0 for other resolutions.
    double maxSampleRate(uint8_t resolution, uint8_t channelCount) const;
    // The ADC mode (0 to 5; 6 for an unknown resolution) and its clock code for a rate. With
    // fixed, the thresholds are the nominal rates instead of the table's.
    void clockMode(uint32_t& mode, int32_t& code, uint8_t resolution, double rate, bool fixed) const;

    // Checks and decodes a block; false (and nothing changed) when its size is not SIZE or a
    // value is out of range (rates finite within [0, 1e11] Hz, memory at least 1 sample).
    bool decode(std::span<const uint8_t> bytes);
    void encode(std::span<uint8_t, SIZE> bytes) const;
};

class HardwareOscilloscopeVerifyQJ3 : public AbstractHardwareOscilloscopeVerifyFX3 {
public:
    explicit HardwareOscilloscopeVerifyQJ3(const OscilloscopeCapabilities* capabilities,
                                           const SampleRateTableQJ3& table = SampleRateTableQJ3 {});

    uint32_t version() const override { return 8; }
    const void* stateData() const override { return m_bytes.data(); }
    uint32_t stateSize() const override { return SampleRateTableQJ3::SIZE; }

    // Written by the driver while it builds the twin (from the calibration); loadState checks
    // a block from outside.
    const SampleRateTableQJ3& table() const { return m_table; }
    void setTable(const SampleRateTableQJ3& table);
    bool loadState(std::span<const uint8_t> bytes);

    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const override;
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override;
    double verifyTriggerDelay(double delay, int32_t mode, double rate) const override;
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override;
    double verifyTerrabelThreshold(uint16_t channel, double threshold) const override;
    bool isChannelAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                            const Channels& channels) const override;
    bool isChannelTriggerAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                                   const Channels& channels, const Channels& triggerChannels) const override;
    double verifyChannelTriggerTime(uint16_t channel, uint32_t timeIndex, double time, int32_t mode,
                                    double rate, uint32_t triggerKind, uint32_t condition) const override;

private:
    // The ADC-mode rule of block mode: may channel k be used with this set of channels?
    bool adcModeAllows(uint16_t channel, double rate, uint8_t resolution, const Channels& channels) const;

    SampleRateTableQJ3 m_table;
    std::array<uint8_t, SampleRateTableQJ3::SIZE> m_bytes {};
};

} // namespace Morvak::QJ3
