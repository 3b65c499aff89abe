// Verify twins: objects that answer what a requested setting would become on an
// instrument, without touching it. A twin judges against the capability record of its
// hardware (which it points to, not owns); drivers derive twins that add model rules.
//
// Every rule is total: NaN and infinite inputs never reach an integer conversion and
// never come out as a result; NaN counts as below every lower limit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "hardware/generator_records.h"
#include "hardware/oscilloscope_records.h"

namespace Morvak {

// Kind ids of the twins; a network client rebuilds a twin of the same kind from a server.
// Oscilloscope twins count from 4096, generator twins from 8192. Named here are the twins of
// the layers; a family names its own in its declaration (drivers/<f>/family_<f>.h): 4099 QP2,
// 4100 QJ2, 4101 QJ9, 4102 QJ6, 4103 QT960, 4105 QJ3, 8193 QJ2, 8194 QJ6.
enum class HardwareVerifyKind : uint32_t {
    ABSTRACT = 0,
    COMBINED = 4096,
    VIRTUAL_BLOCK_MODE = 4097,
    OSCILLOSCOPE_FX2 = 4098,
    OSCILLOSCOPE_FX3 = 4104,
    OSCILLOSCOPE_NVSRV = 4106,
    GENERATOR_FX2 = 8192,
    GENERATOR_NVSRV = 8195,
};

// Number of whole steps of `step` seconds in `seconds`, at most maxSteps, rounded half away
// from zero; 0 for a duration not above 0 (NaN included). +infinity gives maxSteps.
uint32_t durationToSteps(double seconds, uint16_t maxSteps, double step);

class AbstractHardwareVerify {
public:
    explicit AbstractHardwareVerify(HardwareVerifyKind kind = HardwareVerifyKind::ABSTRACT) : m_kind(kind) { }
    virtual ~AbstractHardwareVerify() = default;
    AbstractHardwareVerify(const AbstractHardwareVerify&) = delete;
    AbstractHardwareVerify& operator=(const AbstractHardwareVerify&) = delete;

    virtual uint32_t version() const { return 2; }
    // Model state a network client needs to rebuild the twin; none in the bases.
    virtual const void* stateData() const { return nullptr; }
    virtual uint32_t stateSize() const { return 0; }
    virtual uint32_t kind() const { return static_cast<uint32_t>(m_kind); }

private:
    HardwareVerifyKind m_kind;
};

class AbstractHardwareOscilloscopeVerify : public AbstractHardwareVerify {
public:
    using Channels = std::vector<bool>;

    explicit AbstractHardwareOscilloscopeVerify(const OscilloscopeCapabilities* capabilities,
                                                HardwareVerifyKind kind = HardwareVerifyKind::ABSTRACT)
        : AbstractHardwareVerify(kind), m_capabilities(capabilities)
    {
    }

    uint32_t version() const override { return 3; }

    virtual uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                        const Channels& channels) const;
    virtual double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                    const Channels& channels) const;
    // Verifies every entry of rates in place.
    virtual void verifySampleRates(std::span<double> rates, int32_t mode, int32_t autoResolutionMode,
                                   uint8_t resolution, const Channels& channels) const;
    virtual uint32_t verifySegmentCount(uint32_t count, uint64_t recordLength,
                                        const Channels& channels) const;
    virtual double verifyTriggerDelay(double delay, int32_t mode, double rate) const;
    virtual double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const;
    virtual double verifyTerrabelThreshold(uint16_t channel, double threshold) const;
    virtual bool isChannelAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                                    const Channels& channels) const;
    virtual bool mayChannelBeEnabled(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                                     const Channels& channels) const;
    virtual bool isChannelTriggerAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                                           const Channels& channels, const Channels& triggerChannels) const;
    virtual double verifyChannelTriggerTime(uint16_t channel, uint32_t timeIndex, double time, int32_t mode,
                                            double rate, uint32_t triggerKind, uint32_t condition) const;

    // The highest resolution that still reaches the requested rate (autoMode 2 also
    // considers enhanced resolutions).
    uint8_t autoResolution(double rate, int32_t mode, int32_t autoMode, const Channels& channels) const;

    const OscilloscopeCapabilities* capabilities() const { return m_capabilities; }

protected:
    const OscilloscopeCapabilities* m_capabilities;
};

class AbstractHardwareGeneratorVerify : public AbstractHardwareVerify {
public:
    explicit AbstractHardwareGeneratorVerify(const GeneratorCapabilities* capabilities,
                                             HardwareVerifyKind kind = HardwareVerifyKind::ABSTRACT)
        : AbstractHardwareVerify(kind), m_capabilities(capabilities)
    {
    }

    uint32_t version() const override { return 3; }

    virtual double verifyEdgeTime(double time, int32_t type, double frequency, double symmetry, double width,
                                  double otherEdgeTime) const;
    virtual double verifyAmplitude(double amplitude, int32_t type, bool autoRanging, uint64_t rangeIndex,
                                   double offset, bool outputInvert) const;
    virtual double verifyFrequency(double frequency, int32_t frequencyMode, int32_t type, uint64_t dataLength,
                                   double width) const;
    virtual double verifyOffset(double offset, int32_t type, double amplitude, bool outputInvert) const;
    virtual double verifyPhase(double phase, int32_t type) const;
    virtual double verifySymmetry(double symmetry, int32_t type) const;
    virtual double verifyWidth(double width, int32_t type, double frequency) const;
    virtual double verifyLeadingEdgeTime(double time, int32_t type, double frequency, double symmetry,
                                         double width, double trailingEdgeTime) const;
    virtual double verifyTrailingEdgeTime(double time, int32_t type, double frequency, double symmetry,
                                          double width, double leadingEdgeTime) const;
    virtual uint64_t verifyDataLength(uint64_t length, int32_t type) const;
    virtual uint64_t verifyBurstSegmentCount(uint64_t count, int32_t type, int32_t frequencyMode,
                                             double frequency, uint64_t dataLength) const;

    const GeneratorCapabilities* capabilities() const { return m_capabilities; }

protected:
    const GeneratorCapabilities* m_capabilities;
};

// Twin of the FX2 oscilloscopes: trigger time-outs are whole hundredths of a second, at
// most 655.35 s.
class AbstractHardwareOscilloscopeVerifyFX2 : public AbstractHardwareOscilloscopeVerify {
public:
    explicit AbstractHardwareOscilloscopeVerifyFX2(const OscilloscopeCapabilities* capabilities,
                                                   HardwareVerifyKind kind
                                                   = HardwareVerifyKind::OSCILLOSCOPE_FX2)
        : AbstractHardwareOscilloscopeVerify(capabilities, kind)
    {
    }
    uint32_t version() const override { return 5; }
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override;
};

class AbstractHardwareOscilloscopeVerifyFX3 : public AbstractHardwareOscilloscopeVerify {
public:
    explicit AbstractHardwareOscilloscopeVerifyFX3(const OscilloscopeCapabilities* capabilities,
                                                   HardwareVerifyKind kind
                                                   = HardwareVerifyKind::OSCILLOSCOPE_FX3)
        : AbstractHardwareOscilloscopeVerify(capabilities, kind)
    {
    }
    uint32_t version() const override { return 5; }
};

class AbstractHardwareGeneratorVerifyFX2 : public AbstractHardwareGeneratorVerify {
public:
    explicit AbstractHardwareGeneratorVerifyFX2(const GeneratorCapabilities* capabilities,
                                                HardwareVerifyKind kind = HardwareVerifyKind::GENERATOR_FX2)
        : AbstractHardwareGeneratorVerify(capabilities, kind)
    {
    }
    uint32_t version() const override { return 5; }
};

// Twin of an instrument combined from several members: per-channel questions go to the
// member that owns the channel, and the record length and sample rate must suit every
// member in turn.
class AbstractHardwareOscilloscopeVerifyCombined : public AbstractHardwareOscilloscopeVerify {
public:
    struct ChannelMapEntry {
        std::shared_ptr<AbstractHardwareOscilloscopeVerify> verify;
        uint16_t channel = 0; // channel index within the member
    };

    explicit AbstractHardwareOscilloscopeVerifyCombined(const OscilloscopeCapabilities* capabilities,
                                                        HardwareVerifyKind kind
                                                        = HardwareVerifyKind::COMBINED)
        : AbstractHardwareOscilloscopeVerify(capabilities, kind)
    {
    }
    uint32_t version() const override { return 6; }

    // Takes the member twins in member order and maps one combined channel to each channel of
    // each member's capability record.
    void setMemberVerifies(std::vector<std::shared_ptr<AbstractHardwareOscilloscopeVerify>> verifies);

    const std::vector<std::shared_ptr<AbstractHardwareOscilloscopeVerify>>& memberVerifies() const
    {
        return m_members;
    }
    const std::vector<ChannelMapEntry>& channelMap() const { return m_channelMap; }

    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const override;
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override;
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override;
    bool isChannelAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                            const Channels& channels) const override;
    bool isChannelTriggerAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                                   const Channels& channels, const Channels& triggerChannels) const override;
    double verifyChannelTriggerTime(uint16_t channel, uint32_t timeIndex, double time, int32_t mode,
                                    double rate, uint32_t triggerKind, uint32_t condition) const override;

protected:
    // The bits of a combined channel set that belong to one member (missing bits are false).
    Channels memberPart(const Channels& channels, std::size_t member) const;

private:
    std::vector<std::shared_ptr<AbstractHardwareOscilloscopeVerify>> m_members;
    std::vector<ChannelMapEntry> m_channelMap;
    std::vector<std::size_t> m_channelOwner; // per combined channel: its member's index
    std::vector<std::size_t> m_firstChannel; // per member: its first combined channel
};

} // namespace Morvak
