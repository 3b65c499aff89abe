/*
 * Turns questions about oscilloscope and generator settings into request payloads and the replies
 * back into plain values. Each method packs its arguments in a fixed order and width, which is the
 * wire format, and passes them to a small helper that sends the request and checks the size of the
 * reply. The oscilloscope methods look for a local twin first and pack nothing when it is set,
 * though the record length method decides by measure mode before that. The connection must be set
 * before a question goes to the server, because the helpers dereference it unchecked.
 */
#include "network/verify_nvsrv.h"
#include "network/wire/commands.h"

#include "network/databufferpool.h"
#include "network/hardware_nvsrv.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Morvak {

namespace {

// A fixed byte of the burst segment count question, written right after the count; callers of that
// method have no say in it.
constexpr uint8_t GENERATOR_MODE_BURST_SEGMENT_COUNT = 10;

uint8_t modeByte(int32_t mode)
{
    return AbstractHardwareNVSRV::enumToWire(mode, MeasureMode::NONE);
}

// Copies the reply's bytes into the value only when their number matches the type exactly, so a
// short or long reply leaves the value untouched and the caller picks its default. T must be
// trivially copyable, and its size must be the width the server sends: 8 bytes for double and
// uint64_t, 4 for uint32_t, 1 for uint8_t.
template <class T>
bool answer(const Network::Message& reply, T& value)
{
    if (reply.dataSize() != sizeof(T))
        return false;
    std::memcpy(&value, reply.data(), sizeof(T)); // little-endian host, as the wire
    return true;
}

} // namespace

// With a limit of 1,000,000 bytes, 8 bits gives 500,000 samples and 12 bits gives 250,000. A float
// holds whole numbers exactly only up to 16,777,216, so larger limits may round first: 16,777,219
// becomes 16,777,220 and gives 8,388,610, where integer division gives 8,388,609. Moving to double
// or integers would therefore change some answers.
uint64_t streamRecordLengthLimit(uint8_t resolution, uint64_t memoryLimit)
{
    const float sampleBytes = resolution <= 8 ? 1.0f : 2.0f;
    return static_cast<uint64_t>(std::floor(static_cast<float>(memoryLimit) / sampleBytes * 0.5f));
}

// Needs a connection even when a local twin exists only if the question gets this far; stream
// record lengths and questions the twin answers do not.
std::unique_ptr<Network::Message>
HardwareOscilloscopeVerifyNVSRV::ask(uint32_t command, const Network::DataPacker& payload) const
{
    return Network::requestAndWait(*m_connection, command, &payload);
}

double HardwareOscilloscopeVerifyNVSRV::askTime(uint32_t command, double seconds, int32_t mode,
                                                double rate) const
{
    Network::DataPacker payload;
    payload.writeDouble(seconds);
    payload.writeU8(modeByte(mode));
    payload.writeDouble(rate);
    double value = 0;
    // The reply is a temporary that lives to the end of this statement, and its value is copied
    // out before that, so nothing refers to the message afterwards. The other one-value questions
    // use the same form.
    return answer(*ask(command, payload), value) ? value : 0.0;
}

uint64_t HardwareOscilloscopeVerifyNVSRV::verifyRecordLength(uint64_t length, int32_t mode,
                                                             uint8_t resolution,
                                                             const Channels& channels) const
{
    // Decided before the local twin is considered, so a stream length causes no request and does
    // not depend on the enabled channels. A length within the limit comes back unchanged.
    if (mode == MeasureMode::STREAM)
        return std::min(length, streamRecordLengthLimit(resolution, bufferMemoryLimit()));
    // Past this point the mode is BLOCK, for the local twin and the server alike.
    if (mode != MeasureMode::BLOCK)
        return 0;
    if (m_local) {
        // No enabled channel counts as one, so the cap is still worked out for a single channel.
        const uint64_t enabled = std::max<uint64_t>(1, std::count(channels.begin(), channels.end(), true));
        // Rounds bits up to whole bytes: 8 bits take 1 byte, 12 or 14 bits take 2.
        const uint64_t bytes = (uint64_t(resolution) + 7) / 8;
        // A resolution of 0 gives 0 bytes; the floor of 1 keeps the divisions below from dividing
        // by zero.
        const uint64_t perSample = std::max<uint64_t>(1, bytes * enabled);
        // Dividing the cap instead of multiplying the length avoids overflow for huge lengths.
        // With 14 bits and 4 channels a sample takes 8 bytes, so the length is held to 12,500,000.
        if (length > NETWORK_BLOCK_RECORD_BYTES_MAX / perSample)
            length = NETWORK_BLOCK_RECORD_BYTES_MAX / perSample;
        // The twin gets the capped length and may still change it; its answer is returned as it
        // is.
        return m_local->verifyRecordLength(length, mode, resolution, channels);
    }
    // The cap above belongs to the local path; the server is sent the length as the caller gave
    // it.
    Network::DataPacker payload;
    payload.writeU64(length);
    payload.writeU8(1);
    payload.writeU8(resolution);
    payload.writeBits(channels);
    uint64_t value = 0;
    return answer(*ask(Network::Command::SCP_VERIFY_RECORD_LENGTH, payload), value) ? value : 0;
}

double HardwareOscilloscopeVerifyNVSRV::verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                                         const Channels& channels) const
{
    if (m_local)
        return m_local->verifySampleRate(rate, mode, resolution, channels);
    Network::DataPacker payload;
    payload.writeDouble(rate);
    payload.writeU8(modeByte(mode));
    payload.writeU8(resolution);
    payload.writeBits(channels);
    double value = 0;
    return answer(*ask(Network::Command::SCP_VERIFY_SAMPLE_RATE, payload), value) ? value : 0.0;
}

// Works in place on the caller's rates. The number of answers varies, so the reply is unpacked as
// a list instead of going through the fixed-size check.
void HardwareOscilloscopeVerifyNVSRV::verifySampleRates(std::span<double> rates, int32_t mode,
                                                        int32_t autoResolutionMode, uint8_t resolution,
                                                        const Channels& channels) const
{
    if (m_local) {
        m_local->verifySampleRates(rates, mode, autoResolutionMode, resolution, channels);
        return;
    }
    Network::DataPacker payload;
    // The count goes ahead of the rates because the list has no fixed length.
    payload.writeU32(static_cast<uint32_t>(rates.size()));
    for (double rate : rates)
        payload.writeDouble(rate);
    payload.writeU8(modeByte(mode));
    payload.writeU8(AbstractHardwareNVSRV::enumToWire(autoResolutionMode, 3));
    payload.writeU8(resolution);
    payload.writeBits(channels);
    // Held in a variable so that the message outlives the unpacker reading it.
    const auto reply = ask(Network::Command::SCP_VERIFY_SAMPLE_RATES, payload);
    Network::DataUnpacker unpacker = reply->unpacker();
    const std::vector<double> values = unpacker.readDoubles(); // throws before anything is written
    // Taking the smaller count keeps the copy inside both lists. With 5 rates and 3 answers the
    // last 2 rates keep the values asked for; surplus answers are dropped.
    std::copy_n(values.begin(), std::min(values.size(), rates.size()), rates.begin());
}

uint32_t HardwareOscilloscopeVerifyNVSRV::verifySegmentCount(uint32_t count, uint64_t recordLength,
                                                             const Channels& channels) const
{
    if (m_local)
        return m_local->verifySegmentCount(count, recordLength, channels);
    Network::DataPacker payload;
    payload.writeU32(count);
    payload.writeU64(recordLength);
    payload.writeBits(channels);
    payload.writeU8(1);
    uint32_t value = 0;
    return answer(*ask(Network::Command::SCP_VERIFY_SEGMENT_COUNT, payload), value) ? value : 0;
}

// Differs from the time-out question only in the command; both send the same payload through
// askTime.
double HardwareOscilloscopeVerifyNVSRV::verifyTriggerDelay(double delay, int32_t mode, double rate) const
{
    if (m_local)
        return m_local->verifyTriggerDelay(delay, mode, rate);
    return askTime(Network::Command::SCP_VERIFY_TRIGGER_DELAY, delay, mode, rate);
}

double HardwareOscilloscopeVerifyNVSRV::verifyTriggerTimeout(double timeout, int32_t mode, double rate) const
{
    if (m_local)
        return m_local->verifyTriggerTimeout(timeout, mode, rate);
    return askTime(Network::Command::SCP_VERIFY_TRIGGER_TIMEOUT, timeout, mode, rate);
}

bool HardwareOscilloscopeVerifyNVSRV::isChannelAvailable(uint16_t channel, int32_t mode, double rate,
                                                         uint8_t resolution, const Channels& channels) const
{
    if (m_local)
        return m_local->isChannelAvailable(channel, mode, rate, resolution, channels);
    Network::DataPacker payload;
    payload.writeU16(channel);
    payload.writeU8(modeByte(mode));
    payload.writeDouble(rate);
    payload.writeU8(resolution);
    payload.writeBits(channels);
    uint8_t value = 0;
    // Any nonzero byte means available; a reply that is not exactly one byte means unavailable.
    return answer(*ask(Network::Command::SCP_IS_CHANNEL_AVAILABLE, payload), value) && value != 0;
}

bool HardwareOscilloscopeVerifyNVSRV::isChannelTriggerAvailable(uint16_t channel, int32_t mode, double rate,
                                                                uint8_t resolution, const Channels& channels,
                                                                const Channels& triggerChannels) const
{
    if (m_local)
        return m_local->isChannelTriggerAvailable(channel, mode, rate, resolution, channels, triggerChannels);
    Network::DataPacker payload;
    payload.writeU16(channel);
    payload.writeU8(modeByte(mode));
    payload.writeDouble(rate);
    payload.writeU8(resolution);
    // Enabled channels go first, trigger channels second. Both have the same type, so swapping the
    // two lines would still compile but change what is asked.
    payload.writeBits(channels);
    payload.writeBits(triggerChannels);
    uint8_t value = 0;
    return answer(*ask(Network::Command::SCP_IS_CHANNEL_TRIGGER_AVAILABLE, payload), value) && value != 0;
}

double HardwareOscilloscopeVerifyNVSRV::verifyChannelTriggerTime(uint16_t channel, uint32_t timeIndex,
                                                                 double time, int32_t mode, double rate,
                                                                 uint32_t triggerKind,
                                                                 uint32_t condition) const
{
    if (m_local)
        return m_local->verifyChannelTriggerTime(channel, timeIndex, time, mode, rate, triggerKind,
                                                 condition);
    Network::DataPacker payload;
    payload.writeU16(channel);
    payload.writeU32(timeIndex);
    payload.writeDouble(time);
    payload.writeU8(modeByte(mode));
    payload.writeDouble(rate);
    // Kind and condition each shrink to one byte, each with its own NONE value, so the two
    // constants must not be exchanged.
    payload.writeU8(
        AbstractHardwareNVSRV::enumToWire(triggerKind, OscilloscopeChannelSettings::TRIGGER_KIND_NONE));
    payload.writeU8(
        AbstractHardwareNVSRV::enumToWire(condition, OscilloscopeChannelSettings::TRIGGER_CONDITION_NONE));
    double value = 0;
    return answer(*ask(Network::Command::SCP_VERIFY_CHANNEL_TRIGGER_TIME, payload), value) ? value : 0.0;
}

// The fallback is a parameter because the defaults differ: 0.5 for symmetry, 1e-6 for width and
// 0.0 for the rest.
double HardwareGeneratorVerifyNVSRV::askDouble(uint32_t command, const Network::DataPacker& payload,
                                               double fallback) const
{
    const auto reply = Network::requestAndWait(*m_connection, command, &payload);
    double value = 0;
    return answer(*reply, value) ? value : fallback;
}

// Serves the data length and burst segment count questions; 0 stands for a reply of the wrong size
// as well as for a real answer of 0.
uint64_t HardwareGeneratorVerifyNVSRV::askU64(uint32_t command, const Network::DataPacker& payload) const
{
    const auto reply = Network::requestAndWait(*m_connection, command, &payload);
    uint64_t value = 0;
    return answer(*reply, value) ? value : 0;
}

namespace {

// Each generator question below carries its signal type through this helper, so the type is packed
// alike in all of them.
uint8_t signalTypeByte(int32_t type)
{
    return AbstractHardwareNVSRV::enumToWire(type, GeneratorSettings::SIGNAL_TYPE_NONE);
}

uint8_t frequencyModeByte(int32_t mode)
{
    return AbstractHardwareNVSRV::enumToWire(mode, GeneratorSettings::FREQUENCY_MODE_NONE);
}

} // namespace

double HardwareGeneratorVerifyNVSRV::verifyAmplitude(double amplitude, int32_t type, bool autoRanging,
                                                     uint64_t rangeIndex, double offset,
                                                     bool outputInvert) const
{
    Network::DataPacker payload;
    payload.writeDouble(amplitude);
    payload.writeU8(signalTypeByte(type));
    payload.writeBool(autoRanging);
    // The index travels as 32 bits, so it must be below 4,294,967,296; higher bits are cut off.
    payload.writeU32(static_cast<uint32_t>(rangeIndex));
    payload.writeDouble(offset);
    payload.writeBool(outputInvert);
    return askDouble(Network::Command::GEN_VERIFY_AMPLITUDE, payload, 0.0);
}

double HardwareGeneratorVerifyNVSRV::verifyFrequency(double frequency, int32_t frequencyMode, int32_t type,
                                                     uint64_t dataLength, double width) const
{
    Network::DataPacker payload;
    payload.writeDouble(frequency);
    // Frequency mode comes before signal type here, while the burst segment count question sends
    // them the other way round. Both are single bytes, so a mix-up would not show in the payload's
    // size.
    payload.writeU8(frequencyModeByte(frequencyMode));
    payload.writeU8(signalTypeByte(type));
    payload.writeU64(dataLength);
    payload.writeDouble(width);
    return askDouble(Network::Command::GEN_VERIFY_FREQUENCY, payload, 0.0);
}

// Counterpart of the amplitude question: the offset is asked about and the amplitude is context.
// The range fields are not part of this payload.
double HardwareGeneratorVerifyNVSRV::verifyOffset(double offset, int32_t type, double amplitude,
                                                  bool outputInvert) const
{
    Network::DataPacker payload;
    payload.writeDouble(offset);
    payload.writeU8(signalTypeByte(type));
    payload.writeDouble(amplitude);
    payload.writeBool(outputInvert);
    return askDouble(Network::Command::GEN_VERIFY_OFFSET, payload, 0.0);
}

double HardwareGeneratorVerifyNVSRV::verifyPhase(double phase, int32_t type) const
{
    Network::DataPacker payload;
    payload.writeDouble(phase);
    payload.writeU8(signalTypeByte(type));
    return askDouble(Network::Command::GEN_VERIFY_PHASE, payload, 0.0);
}

double HardwareGeneratorVerifyNVSRV::verifySymmetry(double symmetry, int32_t type) const
{
    Network::DataPacker payload;
    payload.writeDouble(symmetry);
    payload.writeU8(signalTypeByte(type));
    // An unusable reply gives 0.5, neither zero nor the symmetry asked for.
    return askDouble(Network::Command::GEN_VERIFY_SYMMETRY, payload, 0.5);
}

double HardwareGeneratorVerifyNVSRV::verifyWidth(double width, int32_t type, double frequency) const
{
    Network::DataPacker payload;
    payload.writeDouble(width);
    payload.writeU8(signalTypeByte(type));
    payload.writeDouble(frequency);
    // The default is a small nonzero width, unlike the 0.0 most other questions fall back to.
    return askDouble(Network::Command::GEN_VERIFY_WIDTH, payload, 1e-6);
}

// The command alone tells the server which edge the first time belongs to, so the command and the
// order of the two times must be chosen together by the caller.
double HardwareGeneratorVerifyNVSRV::askEdgeTime(uint32_t command, double time, int32_t type,
                                                 double frequency, double symmetry, double width,
                                                 double otherEdgeTime) const
{
    Network::DataPacker payload;
    payload.writeDouble(time);
    payload.writeU8(signalTypeByte(type));
    payload.writeDouble(frequency);
    payload.writeDouble(symmetry);
    payload.writeDouble(width);
    payload.writeDouble(otherEdgeTime);
    return askDouble(command, payload, 0.0);
}

double HardwareGeneratorVerifyNVSRV::verifyLeadingEdgeTime(double time, int32_t type, double frequency,
                                                           double symmetry, double width,
                                                           double trailingEdgeTime) const
{
    return askEdgeTime(Network::Command::GEN_VERIFY_LEADING_EDGE, time, type, frequency, symmetry, width,
                       trailingEdgeTime);
}

double HardwareGeneratorVerifyNVSRV::verifyTrailingEdgeTime(double time, int32_t type, double frequency,
                                                            double symmetry, double width,
                                                            double leadingEdgeTime) const
{
    return askEdgeTime(Network::Command::GEN_VERIFY_TRAILING_EDGE, time, type, frequency, symmetry, width,
                       leadingEdgeTime);
}

uint64_t HardwareGeneratorVerifyNVSRV::verifyDataLength(uint64_t length, int32_t type) const
{
    Network::DataPacker payload;
    payload.writeU64(length);
    payload.writeU8(signalTypeByte(type));
    return askU64(Network::Command::GEN_VERIFY_DATA_LENGTH, payload);
}

uint64_t HardwareGeneratorVerifyNVSRV::verifyBurstSegmentCount(uint64_t count, int32_t type,
                                                               int32_t frequencyMode, double frequency,
                                                               uint64_t dataLength) const
{
    Network::DataPacker payload;
    payload.writeU64(count);
    payload.writeU8(GENERATOR_MODE_BURST_SEGMENT_COUNT);
    // Signal type first, then frequency mode: the reverse of the frequency question.
    payload.writeU8(signalTypeByte(type));
    payload.writeU8(frequencyModeByte(frequencyMode));
    payload.writeDouble(frequency);
    payload.writeU64(dataLength);
    return askU64(Network::Command::GEN_VERIFY_BURST_SEGMENT_COUNT, payload);
}

} // namespace Morvak
