// The simulated oscilloscope of a demo instrument: the capability record and Verify twin of
// the model it plays, adjusted to what the simulation can do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/families.h"
#include "hardware/demo/demo_signal_generator.h"
#include "hardware/hardware_oscilloscope.h"

namespace Morvak {

namespace DemoIo {
// Per-channel flag of the model (in: the channel, 2 bytes; out: 1 byte).
inline constexpr uint32_t CHANNEL_FLAG = 0x50001;
// Abort emulation on or off (in: 1 byte; no out).
inline constexpr uint32_t ABORT_EMULATION = 0x1090001;
} // namespace DemoIo

class HardwareOscilloscopeDemo : public AbstractHardwareOscilloscope {
public:
    // flags: simulated battery in the low byte, the model's per-channel flag in the high byte.
    HardwareOscilloscopeDemo(const HardwareInfo& info, uint16_t channelCount,
                             OscilloscopeCapabilityBuilder builder, OscilloscopeVerifyCreator verifyCreator,
                             uint16_t flags);
    ~HardwareOscilloscopeDemo() override;

    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    bool stop() override;
    bool forceTrigger() override;
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    const std::vector<uint8_t>* getTenaxilData() override { return &m_tenaxilResults; }
    uint64_t getValidPreSampleCount() override { return 0; }
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    bool isRangeMaxReachable(uint16_t) override { return false; }
    DataRawType getDataRawType(uint16_t channel) override;
    bool setTerrabelEnabled(uint16_t, bool) override { return true; }
    bool setTerrabelThreshold(uint16_t, double) override { return true; }
    uint64_t getSampleCounterModulus() override { return 0; }
    uint64_t getSampleCounter() override { return 0; }
    void setSampleCounter(uint64_t) override { }
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    uint16_t channelCount() const { return m_channelCount; }
    bool hasBattery() const { return m_battery; }
    bool channelFlag() const { return m_channelFlag; }
    bool abortEmulation() const { return m_abortEmulation.load(); }
    // The signal behind a channel (channel below channelCount()).
    DemoSignalGenerator& source(uint16_t channel) { return *m_sources.at(channel); }

    // What the simulation cannot play is taken out of a model's record: block mode is offered
    // wherever the model has a block record length, one segment, the widest bandwidth only,
    // no pulse-width-either trigger and no conditions on the window kinds.
    static void adjustCapabilities(OscilloscopeCapabilities& capabilities);

private:
    struct ChannelRaw {
        uint64_t minimum = 0;
        uint64_t zero = 0;
        uint64_t maximum = 0;
        DataRawType type = static_cast<DataRawType>(0);
    };

    const bool m_battery;
    const bool m_channelFlag;
    const uint16_t m_channelCount;
    std::vector<std::unique_ptr<DemoSignalGenerator>> m_sources;
    std::vector<ChannelRaw> m_raw;
    std::vector<uint8_t> m_tenaxilResults;
    std::atomic<bool> m_abortEmulation {false};
};

} // namespace Morvak
