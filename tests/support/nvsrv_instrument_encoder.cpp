#include "nvsrv_instrument_encoder.h"

#include "drivers/families.h"

#include <cstring>

namespace Morvak::Testing::Nvsrv {

void put(Bytes& out, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putDouble(Bytes& out, double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    put(out, bits, 8);
}

uint64_t get(const Bytes& in, std::size_t offset, int size)
{
    uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value |= uint64_t(in.at(offset + i)) << (8 * i);
    return value;
}

double getDouble(const Bytes& in, std::size_t offset)
{
    const uint64_t bits = get(in, offset, 8);
    double value = 0;
    std::memcpy(&value, &bits, 8);
    return value;
}

namespace {

void putBlock(Bytes& out, const Bytes& block)
{
    put(out, block.size(), 4);
    out.insert(out.end(), block.begin(), block.end());
}

void putText(Bytes& out, const std::string& text)
{
    put(out, text.size(), 4);
    out.insert(out.end(), text.begin(), text.end());
}

void putDoubles(Bytes& out, const std::vector<double>& values)
{
    put(out, values.size(), 4);
    for (double value : values)
        putDouble(out, value);
}

void putBits(Bytes& out, const std::vector<bool>& bits)
{
    put(out, bits.size(), 4);
    Bytes packed((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            packed[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    out.insert(out.end(), packed.begin(), packed.end());
}

Bytes identityBlock(const Identity& identity)
{
    Bytes out;
    put(out, identity.serialNumber, 4);
    put(out, identity.productId, 4);
    put(out, identity.extraValue, 4);
    putText(out, identity.name);
    putText(out, identity.shortName);
    putText(out, identity.nameSuffix);
    for (int skipped = 0; skipped < 4; ++skipped)
        put(out, 9, 2);
    for (int i = 3; i >= 0; --i) // build, release, minor, major
        put(out, identity.version[i], 2);
    put(out, identity.calibrationDate, 4);
    return out;
}

template <class Info>
Bytes triggerRecord(const Info& info, uint64_t mask)
{
    Bytes out;
    put(out, info.id, 4);
    putText(out, info.name);
    put(out, mask, 8);
    return out;
}

} // namespace

uint32_t connectorToWire(uint32_t connectorType)
{
    return connectorType == 2 ? 2 : connectorType == 3 ? 4 : 1;
}

uint32_t rawTypeToWire(uint32_t dataRawType)
{
    return dataRawType >= 1 && dataRawType <= 10 ? 1u << (dataRawType - 1) : 0;
}

VerifyDescription describeTwin(const AbstractHardwareVerify& twin)
{
    VerifyDescription d;
    d.kind = twin.kind();
    d.version = twin.version();
    if (const auto* state = static_cast<const uint8_t*>(twin.stateData()))
        d.state.assign(state, state + twin.stateSize());
    return d;
}

ScopeDescription qj6Scope()
{
    ScopeDescription d;
    d.capabilities.channels.resize(2);
    QJ6::buildCapabilitiesQJ6(d.capabilities, 22);
    d.verify = describeTwin(*QJ6::createVerifyQJ6(&d.capabilities, 22));
    return d;
}

Bytes scopeDescription(const ScopeDescription& description)
{
    const OscilloscopeCapabilities& caps = description.capabilities;
    Bytes scalar;
    put(scalar, caps.channels.size(), 2);
    put(scalar, caps.triggerInputs.size(), 2);
    put(scalar, caps.triggerOutputs.size(), 2);
    put(scalar, caps.measureModes, 4);
    put(scalar, caps.resolutions.size(), 4);
    scalar.insert(scalar.end(), caps.resolutions.begin(), caps.resolutions.end());
    putBits(scalar, caps.enhancedResolutions);
    put(scalar, caps.clockSources, 4);
    put(scalar, caps.clockOutputs, 4);
    put(scalar, caps.recordLengthMax[1], 8);
    put(scalar, caps.recordLengthMax[0], 8);
    putDoubles(scalar, caps.sampleRateMaxBlock);
    putDoubles(scalar, caps.sampleRateMaxStream);
    putDoubles(scalar, caps.sampleRateMinBlock);
    putDoubles(scalar, caps.sampleRateMinStream);
    put(scalar, caps.segmentCountMax, 4);
    put(scalar, caps.presamplesValidOption ? 1 : 0, 8);
    putDouble(scalar, caps.streamDataRateMax);
    putDoubles(scalar, caps.clockSourceFrequencies);
    putDoubles(scalar, caps.clockOutputFrequencies);
    if (description.presampleByte)
        put(scalar, caps.presamplesValidOption ? 1 : 0, 1);

    Bytes capability;
    putBlock(capability, scalar);
    for (std::size_t c = 0; c < caps.channels.size(); ++c) {
        const OscilloscopeChannelCapabilities& channel = caps.channels[c];
        Bytes block;
        put(block, channel.couplings, 8);
        put(block, channel.differential, 1);
        for (const auto& ranges : channel.ranges)
            putDoubles(block, ranges);
        put(block, channel.triggerKinds, 8);
        const uint32_t masks = c < description.triggerConditionCounts.size()
            ? description.triggerConditionCounts[c]
            : TRIGGER_KIND_COUNT;
        put(block, masks, 4);
        for (uint32_t i = 0; i < masks; ++i)
            put(block, i < TRIGGER_KIND_COUNT ? channel.triggerConditions[i] : 0xDEAD, 4);
        putDouble(block, channel.impedance);
        putDoubles(block, channel.bandwidths);
        put(block, connectorToWire(channel.connectorType), 4);
        put(block, channel.tenaxil, 1);
        put(block, channel.terrabel, 1);
        putDouble(block, channel.terrabelThresholdMin);
        putDouble(block, channel.terrabelThresholdMax);
        putBlock(capability, block);
    }
    for (const auto& input : caps.triggerInputs)
        putBlock(capability, triggerRecord(input, input.kinds));
    for (const auto& output : caps.triggerOutputs)
        putBlock(capability, triggerRecord(output, output.events));

    Bytes out;
    putBlock(out, capability);
    put(out, description.verify.kind, 4);
    put(out, description.verify.version, 4);
    putBlock(out, description.verify.state);
    return out;
}

Bytes scopeInformation(const Identity& identity, const ScopeDescription& description,
                       const std::vector<ScopeDescription>& members)
{
    Bytes out;
    putBlock(out, identityBlock(identity));
    putBlock(out, scopeDescription(description));
    Bytes combination;
    uint32_t index = 0;
    for (const ScopeDescription& member : members) {
        Bytes head;
        put(head, index++, 4);
        head.push_back(0xAB); // ignored by the client
        putBlock(combination, head);
        putBlock(combination, scopeDescription(member));
    }
    putBlock(out, combination);
    return out;
}

Bytes generatorInformation(const Identity& identity, const GeneratorDescription& description)
{
    const GeneratorCapabilities& caps = description.capabilities;
    Bytes block;
    put(block, caps.triggerInputs.size(), 2);
    put(block, caps.triggerOutputs.size(), 2);
    put(block, connectorToWire(caps.connectorType), 4);
    put(block, rawTypeToWire(caps.dataRawType), 4);
    put(block, caps.differential, 1);
    putDouble(block, caps.impedance);
    put(block, caps.resolution, 1);
    put(block, caps.generatorModes, 8);
    put(block, caps.burstCountMax, 8);
    put(block, caps.signalTypes, 4);
    putDouble(block, caps.amplitudeMin);
    putDouble(block, caps.amplitudeMax);
    putDoubles(block, caps.amplitudeRanges);
    put(block, caps.dataLengthMin, 8);
    put(block, caps.dataLengthMax, 8);
    const uint32_t entries = description.frequencyModeEntries;
    put(block, entries, 4);
    for (uint32_t i = 0; i < entries; ++i)
        put(block, i < SIGNAL_TYPE_COUNT ? caps.frequencyModes[i] : 0x7F, 4);
    for (std::size_t mode = 0; mode < FREQUENCY_MODE_COUNT; ++mode) {
        putDouble(block, caps.frequencyMin[mode]);
        put(block, entries, 4);
        for (uint32_t i = 0; i < entries; ++i)
            putDouble(block, i < SIGNAL_TYPE_COUNT ? caps.frequencyMax[mode][i] : 1e99);
    }
    putDouble(block, caps.offsetMin);
    putDouble(block, caps.offsetMax);
    putDouble(block, caps.phaseMin);
    putDouble(block, caps.phaseMax);
    putDouble(block, caps.symmetryMin);
    putDouble(block, caps.symmetryMax);
    putDouble(block, caps.outputValueMin);
    putDouble(block, caps.outputValueMax);
    put(block, caps.outputLimits, 1);
    putDouble(block, caps.widthMin);
    put(block, caps.outputInvert, 1);
    putDouble(block, caps.edgeTimeMin);
    put(block, caps.edgeSignalTypes, 4);
    put(block, caps.burstSampleCountMin, 8);
    put(block, caps.burstSampleCountMax, 8);
    put(block, caps.phaseSignalTypes, 4);
    block.insert(block.end(), description.extraCapabilityBytes.begin(),
                 description.extraCapabilityBytes.end());
    if (description.cutCapabilityBlock)
        block.resize(description.cutCapabilityBlock);

    Bytes out;
    putBlock(out, identityBlock(identity));
    putBlock(out, block);
    for (const auto& input : caps.triggerInputs)
        putBlock(out, triggerRecord(input, input.kinds));
    for (const auto& output : caps.triggerOutputs)
        putBlock(out, triggerRecord(output, output.events));
    Bytes verify;
    put(verify, description.verify.kind, 4);
    put(verify, description.verify.version, 4);
    putBlock(verify, description.verify.state);
    putBlock(out, verify);
    return out;
}

Bytes channelConfiguration(uint64_t validSamples, const std::vector<ChannelFormat>& channels)
{
    Bytes out;
    Bytes head;
    put(head, validSamples, 8);
    putBlock(out, head);
    for (const ChannelFormat& format : channels) {
        Bytes block;
        put(block, rawTypeToWire(format.rawType), 4);
        put(block, format.minimum, 8);
        put(block, format.zero, 8);
        put(block, format.maximum, 8);
        put(block, format.rangeMaxReachable ? 1 : 0, 1);
        putBlock(out, block);
    }
    return out;
}

Bytes triggered(bool timeout, bool force, const std::vector<bool>& channels, const std::vector<bool>& inputs)
{
    Bytes out;
    putBlock(out, {static_cast<uint8_t>(timeout), static_cast<uint8_t>(force)});
    Bytes channelBytes(channels.begin(), channels.end());
    putBlock(out, channelBytes);
    Bytes inputBytes(inputs.begin(), inputs.end());
    putBlock(out, inputBytes);
    return out;
}

Bytes samples(uint32_t samplesPerChannel, const std::vector<Bytes>& blobs)
{
    Bytes out;
    put(out, samplesPerChannel, 4);
    put(out, blobs.size(), 2);
    put(out, 0, 2);
    for (const Bytes& blob : blobs) {
        put(out, 0, 4);
        putBlock(out, blob);
    }
    return out;
}

Bytes tenaxilResults(const Bytes& results)
{
    Bytes out;
    putBlock(out, results);
    return out;
}

Bytes deviceEvent(uint32_t event, uint32_t value)
{
    Bytes out;
    put(out, event, 4);
    put(out, value, 4);
    return out;
}

Bytes battery(const Battery& state)
{
    Bytes out;
    put(out, state.present, 1);
    put(out, static_cast<uint8_t>(state.charge), 1);
    put(out, static_cast<uint32_t>(state.timeToEmpty), 4);
    put(out, static_cast<uint32_t>(state.timeToFull), 4);
    put(out, state.charging, 1);
    put(out, state.broken, 1);
    put(out, state.chargerConnected, 1);
    return out;
}

Bytes ioReply(const Bytes& data)
{
    Bytes out;
    putBlock(out, data);
    return out;
}

} // namespace Morvak::Testing::Nvsrv
