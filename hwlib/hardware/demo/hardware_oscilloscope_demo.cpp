/*
 * Plays an oscilloscope model without an instrument: the constructor has the model's builder fill
 * the capability record, makes the verify twin from it, gives each channel a signal source and
 * then cuts the record down to what the simulation offers. The event loop starts last and is
 * stopped in the destructor. The io method answers the demo's own ids and passes the others down
 * to the base class. The abort switch is atomic, so it can be set and read from different threads.
 */
#include "hardware/demo/hardware_oscilloscope_demo.h"

#include "hardware/demo/hardware_generator_demo.h"

#include <iterator>

namespace Morvak {

namespace {
constexpr uint32_t MEASURE_MODE_BLOCK_BIT = 2;
// The trigger kinds are bit positions in a channel's triggerKinds mask, not masks themselves.
constexpr uint64_t TRIGGER_KIND_PULSE_WIDTH_EITHER = 9;
constexpr uint64_t TRIGGER_KIND_15 = 15;
constexpr std::size_t WINDOW_KINDS[] = {2, 3, 5, 6};

// The signal each channel shows until a host chooses another: channel i takes row i mod 6.
struct DefaultSignal {
    int32_t signal;
    double amplitude;
    double offset;
    double symmetry;
    double phase;
};
constexpr DefaultSignal DEFAULT_SIGNALS[6] = {
    {DemoSignalType::SINE, 2.0, 1.0, 0.5, 0.0},
    {DemoSignalType::SQUARE, 5.0, -1.5, 0.5, 0.0},
    {DemoSignalType::TRIANGLE, 1.7, 0.4, 0.5, 23.0 / 24.0},
    {DemoSignalType::SQUARE, 5.0, -0.2, 0.2, 23.0 / 24.0},
    {DemoSignalType::TRIANGLE, 5.0, 0.0, 1.0, 11.0 / 12.0},
    {DemoSignalType::SQUARE, 1.0, -1.0, 0.9, 11.0 / 12.0},
};

// 2 x the top sample rate / 5000: the default signals show a few periods in a short record.
double defaultSignalFrequency(const OscilloscopeCapabilities& capabilities)
{
    // At the top rate 5000 samples last 5000 / rate seconds, which holds two periods of this
    // frequency. A top rate of 500 MHz gives 2 x 500e6 / 5000 = 200 kHz.
    const auto& rates = (capabilities.measureModes & MEASURE_MODE_BLOCK_BIT) != 0
        ? capabilities.sampleRateMaxBlock
        : capabilities.sampleRateMaxStream;
    return rates.empty() ? 0.0 : 2.0 * rates.front() / 5000.0;
}
} // namespace

void HardwareOscilloscopeDemo::adjustCapabilities(OscilloscopeCapabilities& capabilities)
{
    if ((capabilities.measureModes & MEASURE_MODE_BLOCK_BIT) == 0 && capabilities.recordLengthMax[1] != 0)
        capabilities.measureModes |= MEASURE_MODE_BLOCK_BIT;
    capabilities.segmentCountMax = 1;
    for (auto& channel : capabilities.channels) {
        // Keeps the last entry only: of three bandwidths the first two go. The size test also
        // covers an empty list, where end() - 1 would be undefined.
        if (channel.bandwidths.size() > 1)
            channel.bandwidths.erase(channel.bandwidths.begin(), channel.bandwidths.end() - 1);
        // Clears bits 9 and 15, together 0x8200, and leaves the other trigger kinds as the model
        // has them.
        channel.triggerKinds
            &= ~((uint64_t {1} << TRIGGER_KIND_PULSE_WIDTH_EITHER) | (uint64_t {1} << TRIGGER_KIND_15));
        for (const std::size_t kind : WINDOW_KINDS)
            channel.triggerConditions[kind] = 0;
    }
}

// The two bytes of flags are tested apart: 0x0100 means no battery but the channel flag set,
// 0x0001 the reverse.
HardwareOscilloscopeDemo::HardwareOscilloscopeDemo(const HardwareInfo& info, uint16_t channelCount,
                                                   OscilloscopeCapabilityBuilder builder,
                                                   OscilloscopeVerifyCreator verifyCreator, uint16_t flags)
    : AbstractHardware(info), AbstractHardwareOscilloscope(channelCount), m_battery((flags & 0xff) != 0),
      m_channelFlag((flags >> 8) != 0), m_channelCount(channelCount), m_raw(channelCount),
      m_tenaxilResults(channelCount, 0)
{
    // The builder must run first, since the verify creator and the default frequency both read the
    // record it fills.
    builder(capabilities(), info.productId);
    setVerify(verifyCreator(&capabilities(), info.productId));
    if (m_battery)
        setBatteryState(demoBatteryState());
    // Taken before adjustCapabilities, which may add the block bit: a model that came with stream
    // mode only keeps a frequency based on its stream rate.
    const double frequency = defaultSignalFrequency(capabilities());
    m_sources.reserve(channelCount);
    for (uint16_t ch = 0; ch < channelCount; ++ch) {
        auto source = std::make_unique<DemoSignalGenerator>();
        const DefaultSignal& row = DEFAULT_SIGNALS[ch % std::size(DEFAULT_SIGNALS)];
        source->setFrequency(frequency);
        source->setSignal(row.signal);
        source->setAmplitude(row.amplitude);
        source->setOffset(row.offset);
        source->setSymmetry(row.symmetry);
        source->setPhase(row.phase);
        m_sources.push_back(std::move(source));
    }
    adjustCapabilities(capabilities());
    startEventLoop();
}

HardwareOscilloscopeDemo::~HardwareOscilloscopeDemo()
{
    // Slots go first, because stopping the loop still runs the tasks already posted, and an event
    // emitted by one of them should reach nobody.
    eventSignal().disconnect_all_slots();
    stopEventLoop();
}

bool HardwareOscilloscopeDemo::start(const OscilloscopeSettings&, bool initOnly)
{
    // Measurements come with the signal sources.
    return initOnly;
}

bool HardwareOscilloscopeDemo::stop()
{
    return false;
}

bool HardwareOscilloscopeDemo::forceTrigger()
{
    return false;
}

uint32_t HardwareOscilloscopeDemo::getData(void**, uint16_t, uint32_t, uint32_t)
{
    return 0;
}

// A channel index past the end gives 0 here and in the getters below, so callers need not check it
// first.
uint64_t HardwareOscilloscopeDemo::getDataRawMin(uint16_t channel)
{
    return channel < m_raw.size() ? m_raw[channel].minimum : 0;
}

uint64_t HardwareOscilloscopeDemo::getDataRawZero(uint16_t channel)
{
    return channel < m_raw.size() ? m_raw[channel].zero : 0;
}

uint64_t HardwareOscilloscopeDemo::getDataRawMax(uint16_t channel)
{
    return channel < m_raw.size() ? m_raw[channel].maximum : 0;
}

DataRawType HardwareOscilloscopeDemo::getDataRawType(uint16_t channel)
{
    return channel < m_raw.size() ? m_raw[channel].type : static_cast<DataRawType>(0);
}

uint32_t HardwareOscilloscopeDemo::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                      uint32_t* outLength)
{
    switch (id) {
    case DemoIo::CHANNEL_FLAG:
        // The two input bytes must be present, but the answer is the same whichever channel they
        // name. The capacity must be exactly 1, so *outLength is already right on return.
        if (!in || inLength != 2 || !out || !outLength || *outLength != 1)
            return IoResult::BAD_ARGUMENTS;
        *static_cast<uint8_t*>(out) = m_channelFlag ? 1 : 0;
        return IoResult::DONE;
    case DemoIo::ABORT_EMULATION:
        if (!in || inLength != 1)
            return IoResult::BAD_ARGUMENTS;
        // Either output pointer being set is refused, and the switch then stays as it was.
        if (out || outLength)
            return IoResult::BAD_OUTPUT;
        m_abortEmulation.exchange(in[0] != 0);
        return IoResult::DONE;
    default:
        return AbstractHardwareOscilloscope::io(id, in, inLength, out, outLength);
    }
}

} // namespace Morvak
