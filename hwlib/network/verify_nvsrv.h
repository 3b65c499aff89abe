// The Verify twins of remote instruments. The oscilloscope's wraps an optional local twin that
// answers without network traffic; without one every question is one request to the server on
// the instrument's connection. The generator's always asks the server. A reply of another size
// than the answer counts as no answer and gives the question's default.
#pragma once

#include "hardware/hardware_verify.h"
#include "network/wire/connection.h"

#include <memory>

namespace Morvak {

// The cap on a block record (all enabled channels together) asked of a local twin.
inline constexpr uint64_t NETWORK_BLOCK_RECORD_BYTES_MAX = 100'000'000;

class HardwareOscilloscopeVerifyNVSRV : public AbstractHardwareOscilloscopeVerify {
public:
    explicit HardwareOscilloscopeVerifyNVSRV(const OscilloscopeCapabilities* capabilities)
        : AbstractHardwareOscilloscopeVerify(capabilities, HardwareVerifyKind::OSCILLOSCOPE_NVSRV)
    {
    }

    // Both are set once, before the twin is installed; the connection outlives the twin's use.
    void setConnection(const Network::Connection* connection) { m_connection = connection; }
    void setLocalTwin(std::shared_ptr<AbstractHardwareOscilloscopeVerify> twin) { m_local = std::move(twin); }
    const std::shared_ptr<AbstractHardwareOscilloscopeVerify>& localTwin() const { return m_local; }

    uint32_t version() const override { return 5; }

    // Block: the local twin with the record capped, else the server. Stream: the memory budget
    // of the data rings, locally. Any other mode: 0.
    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const override;
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override;
    // Replaces the first min(n, m) rates by the server's m answers; a short reply throws.
    void verifySampleRates(std::span<double> rates, int32_t mode, int32_t autoResolutionMode,
                           uint8_t resolution, const Channels& channels) const override;
    uint32_t verifySegmentCount(uint32_t count, uint64_t recordLength,
                                const Channels& channels) const override;
    double verifyTriggerDelay(double delay, int32_t mode, double rate) const override;
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override;
    bool isChannelAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                            const Channels& channels) const override;
    bool isChannelTriggerAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                                   const Channels& channels, const Channels& triggerChannels) const override;
    double verifyChannelTriggerTime(uint16_t channel, uint32_t timeIndex, double time, int32_t mode,
                                    double rate, uint32_t triggerKind, uint32_t condition) const override;

private:
    std::unique_ptr<Network::Message> ask(uint32_t command, const Network::DataPacker& payload) const;
    // The delay and time-out questions: seconds, measure mode, sample rate; a double answer.
    double askTime(uint32_t command, double seconds, int32_t mode, double rate) const;

    const Network::Connection* m_connection = nullptr;
    std::shared_ptr<AbstractHardwareOscilloscopeVerify> m_local;
};

class HardwareGeneratorVerifyNVSRV : public AbstractHardwareGeneratorVerify {
public:
    explicit HardwareGeneratorVerifyNVSRV(const GeneratorCapabilities* capabilities)
        : AbstractHardwareGeneratorVerify(capabilities, HardwareVerifyKind::GENERATOR_NVSRV)
    {
    }

    void setConnection(const Network::Connection* connection) { m_connection = connection; }

    uint32_t version() const override { return 5; }

    double verifyAmplitude(double amplitude, int32_t type, bool autoRanging, uint64_t rangeIndex,
                           double offset, bool outputInvert) const override;
    double verifyFrequency(double frequency, int32_t frequencyMode, int32_t type, uint64_t dataLength,
                           double width) const override;
    double verifyOffset(double offset, int32_t type, double amplitude, bool outputInvert) const override;
    double verifyPhase(double phase, int32_t type) const override;
    double verifySymmetry(double symmetry, int32_t type) const override;
    double verifyWidth(double width, int32_t type, double frequency) const override;
    double verifyLeadingEdgeTime(double time, int32_t type, double frequency, double symmetry, double width,
                                 double trailingEdgeTime) const override;
    double verifyTrailingEdgeTime(double time, int32_t type, double frequency, double symmetry, double width,
                                  double leadingEdgeTime) const override;
    uint64_t verifyDataLength(uint64_t length, int32_t type) const override;
    uint64_t verifyBurstSegmentCount(uint64_t count, int32_t type, int32_t frequencyMode, double frequency,
                                     uint64_t dataLength) const override;

private:
    double askDouble(uint32_t command, const Network::DataPacker& payload, double fallback) const;
    uint64_t askU64(uint32_t command, const Network::DataPacker& payload) const;
    // The leading and trailing edge questions carry the same fields; the last is the other edge.
    double askEdgeTime(uint32_t command, double time, int32_t type, double frequency, double symmetry,
                       double width, double otherEdgeTime) const;

    const Network::Connection* m_connection = nullptr;
};

// The largest stream record (samples per channel) that half of a ring's memory budget holds at
// this resolution (one byte per sample up to 8 bits, else two), in single precision.
uint64_t streamRecordLengthLimit(uint8_t resolution, uint64_t memoryLimit);

} // namespace Morvak
