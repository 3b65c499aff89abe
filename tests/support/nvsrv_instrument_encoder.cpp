/*
 * Builds the payloads with which a test plays a remote oscilloscope or generator. Descriptions are
 * copied into the wire records, encoded by the server's own writers, and returned as plain bytes.
 * A malformed reply starts as a well-formed one whose nested blocks are then edited in place,
 * which keeps every enclosing length consistent with the change. Those edits find their fields by
 * byte offsets computed here, so a change of the capability layout in the writers must be followed
 * in this code. The two field readers go the other way and pick single values out of encoded
 * bytes. No state is kept between calls.
 */
#include "nvsrv_instrument_encoder.h"

#include "drivers/families.h"
#include "wire_generator.h"
#include "wire_oscilloscope.h"

#include <functional>
#include <span>
#include <stdexcept>

namespace Morvak::Testing::Nvsrv {

namespace Scope = Wire::Scope;
namespace GeneratorWire = ::Nvsrv::GeneratorWire;

// The values are matched to the base's fields by position, so a field inserted or moved there
// shifts them.
Identity::Identity() : Wire::Identity {27001, 13, "QJ6", "QJ6s", {}, {1, 2, 3, 4, {}}, 0x20250102} { }

Battery::Battery() : Wire::Battery {true, 50, 100, -1, false, false, false} { }

// Reads one unsigned field at a byte offset by skipping all that precedes it. Narrow fields are
// widened without sign extension, so a signed field must be cast back by the caller; a size other
// than 1, 2, 4 or 8 throws.
uint64_t get(const Bytes& in, std::size_t offset, int size)
{
    Wire::Reader reader(in);
    reader.take(offset);
    switch (size) {
    case 1:
        return reader.u8();
    case 2:
        return reader.u16();
    case 4:
        return reader.u32();
    case 8:
        return reader.u64();
    default:
        throw std::invalid_argument("a field of 1, 2, 4 or 8 bytes");
    }
}

double getDouble(const Bytes& in, std::size_t offset)
{
    Wire::Reader reader(in);
    reader.take(offset);
    return reader.f64();
}

namespace {

// Turns a type number into a mask with one bit set: 1 gives 1, 3 gives 4, 10 gives 512. Numbers
// outside 1..10 give 0, which also keeps the shift in range.
uint32_t rawTypeToWire(uint32_t dataRawType)
{
    return dataRawType >= 1 && dataRawType <= 10 ? 1u << (dataRawType - 1) : 0;
}

// Rewrites the `index`-th of the length-prefixed blocks that `message` begins with, and its length;
// the bytes past it stay as they are. The malformed replies below are the server's own with one
// block changed.
void editBlock(Bytes& message, std::size_t index, const std::function<void(Bytes&)>& edit)
{
    Wire::Reader in(message);
    for (std::size_t i = 0; i < index; ++i)
        in.block();
    // Offset of the block's own length prefix: in a message of 100 bytes whose first block takes 4
    // + 20, 76 bytes remain after it and block 1 starts at 24.
    const std::size_t start = message.size() - in.remaining();
    const auto body = in.take(in.u32());
    // The edit gets a copy it may grow or shrink, while the message stays untouched as the source
    // of the bytes before and after the block. It is replaced only once all of them have been
    // written out.
    Bytes block(body.begin(), body.end());
    edit(block);
    Wire::Writer out;
    out.raw(std::span(message).first(start));
    out.blob(block);
    out.raw(in.take(in.remaining()));
    message = out.take();
}

// Puts `with` in place of `length` bytes of `block` at `at`.
void splice(Bytes& block, std::size_t at, std::size_t length, const Wire::Writer& with)
{
    // The erase comes first and yields the insertion point, since it invalidates the iterators it
    // was given. The new bytes may be more or fewer than those removed; at + length must lie
    // within the block.
    const auto from = block.begin() + std::ptrdiff_t(at);
    block.insert(block.erase(from, from + std::ptrdiff_t(length)), with.bytes().begin(), with.bytes().end());
}

// Both families' trigger inputs (with their kinds) and outputs (with their events), as the wire's
// records of either family.
template <class Capabilities, class Record>
void addTriggerRecords(const Capabilities& caps, std::vector<Record>& inputs, std::vector<Record>& outputs)
{
    // Records are filled by position: id, name, then the kinds of an input or, in the same place,
    // the events of an output.
    for (const auto& input : caps.triggerInputs)
        inputs.push_back({input.id, input.name, input.kinds});
    for (const auto& output : caps.triggerOutputs)
        outputs.push_back({output.id, output.name, output.events});
}

Scope::Capabilities wireCapabilities(const OscilloscopeCapabilities& caps)
{
    Scope::Capabilities w;
    w.measureModes = caps.measureModes;
    w.resolutions = caps.resolutions;
    w.enhancedResolutions = caps.enhancedResolutions;
    w.clockSources = caps.clockSources;
    w.clockOutputs = caps.clockOutputs;
    // Index 1 of the record lengths is block mode and index 0 stream mode.
    w.recordLengthMaxBlock = caps.recordLengthMax[1];
    w.recordLengthMaxStream = caps.recordLengthMax[0];
    w.sampleRateMaxBlock = caps.sampleRateMaxBlock;
    w.sampleRateMaxStream = caps.sampleRateMaxStream;
    w.sampleRateMinBlock = caps.sampleRateMinBlock;
    w.sampleRateMinStream = caps.sampleRateMinStream;
    w.segmentCountMax = caps.segmentCountMax;
    w.presamplesValid = caps.presamplesValidOption;
    w.streamDataRateMax = caps.streamDataRateMax;
    w.clockSourceFrequencies = caps.clockSourceFrequencies;
    w.clockOutputFrequencies = caps.clockOutputFrequencies;
    for (const OscilloscopeChannelCapabilities& channel : caps.channels) {
        Scope::ChannelCapabilities c;
        c.couplings = channel.couplings;
        c.differential = channel.differential != 0;
        c.ranges = channel.ranges;
        c.triggerKinds = channel.triggerKinds;
        c.triggerConditions = channel.triggerConditions;
        c.impedance = channel.impedance;
        c.bandwidths = channel.bandwidths;
        // Unlike the masks around it, the connector type is a plain number here and has to be
        // translated for the wire.
        c.connectorType = connectorToWire(channel.connectorType);
        c.tenaxil = channel.tenaxil != 0;
        c.terrabel = channel.terrabel != 0;
        c.terrabelThresholdMin = channel.terrabelThresholdMin;
        c.terrabelThresholdMax = channel.terrabelThresholdMax;
        w.channels.push_back(c);
    }
    addTriggerRecords(caps, w.inputs, w.outputs);
    return w;
}

// A channel block with `count` trigger-condition masks instead of one per trigger kind: the
// record's, then 0xDEAD past them. They follow the couplings (8 bytes), the differential flag (1),
// the range list of each coupling and the trigger kinds (8).
void setTriggerConditionCount(Bytes& block, const OscilloscopeChannelCapabilities& channel, uint32_t count)
{
    // The fixed parts are summed first and the range lists added, each a 4-byte count and 8 bytes
    // per range. Two couplings with 3 and 2 ranges give 17 + 28 + 20 = 65.
    std::size_t at = 8 + 1 + 8;
    for (const auto& ranges : channel.ranges)
        at += 4 + 8 * ranges.size();
    Wire::Writer masks;
    masks.u32(count);
    for (uint32_t i = 0; i < count; ++i)
        masks.u32(i < TRIGGER_KIND_COUNT ? channel.triggerConditions[i] : 0xDEAD);
    // What is replaced is the list as encoded, its count included, so the length here follows
    // TRIGGER_KIND_COUNT and not the new count. Two entries more make the block 8 bytes longer; a
    // smaller count just ends the list early.
    splice(block, at, 4 + 4 * TRIGGER_KIND_COUNT, masks);
}

// The server's 0x400 reply (identity block, description block), malformed as `d` asks.
Bytes servedScopeInformation(const Identity& identity, const ScopeDescription& d)
{
    Bytes out = Scope::information(identity, wireCapabilities(d.capabilities), d.verify);
    if (d.presampleByte && d.triggerConditionCounts.empty())
        return out;
    // The edits nest as the blocks do: block 1 of the reply is the description, its block 0 the
    // capabilities, and in those block 0 holds the scalars and block 1 + c channel c. Each level
    // rewrites its own length after the inner edit returns.
    editBlock(out, 1, [&](Bytes& description) {
        editBlock(description, 0, [&](Bytes& capability) {
            if (!d.presampleByte)
                editBlock(capability, 0, [](Bytes& scalar) { scalar.pop_back(); });
            // Channels past the end of the count list keep their normal masks; there must be no
            // more counts than channels.
            for (std::size_t c = 0; c < d.triggerConditionCounts.size(); ++c)
                editBlock(capability, 1 + c, [&](Bytes& channel) {
                    setTriggerConditionCount(channel, d.capabilities.channels.at(c),
                                             d.triggerConditionCounts[c]);
                });
        });
    });
    return out;
}

// The per-signal-type lists of a generator's capability block (the modes, then each frequency
// mode's minimum and maxima) with `entries` entries instead of one per signal type: the record's,
// then junk past them. They follow 58 bytes of fixed fields, the amplitude ranges and the two data
// lengths.
void setFrequencyModeEntries(Bytes& block, const GeneratorCapabilities& caps, uint32_t entries)
{
    // The 4 is the count before the amplitude ranges and the 16 the two data lengths: three ranges
    // put the lists at 58 + 4 + 24 + 16 = 102.
    const std::size_t at = 58 + 4 + 8 * caps.amplitudeRanges.size() + 16;
    // Size of the lists as encoded: the modes with their count, then for each frequency mode an
    // 8-byte minimum, a count and the maxima. With 2 signal types and 2 modes it would be 12 + 2 *
    // 28 = 68.
    const std::size_t length
        = 4 + 4 * SIGNAL_TYPE_COUNT + FREQUENCY_MODE_COUNT * (8 + 4 + 8 * SIGNAL_TYPE_COUNT);
    Wire::Writer lists;
    lists.u32(entries);
    for (uint32_t i = 0; i < entries; ++i)
        lists.u32(i < SIGNAL_TYPE_COUNT ? caps.frequencyModes[i] : 0x7F);
    // Every list repeats the same entry count, so the lists agree with each other; the minimum
    // stays a single value per mode.
    for (std::size_t mode = 0; mode < FREQUENCY_MODE_COUNT; ++mode) {
        lists.f64(caps.frequencyMin[mode]);
        lists.u32(entries);
        for (uint32_t i = 0; i < entries; ++i)
            lists.f64(i < SIGNAL_TYPE_COUNT ? caps.frequencyMax[mode][i] : 1e99);
    }
    splice(block, at, length, lists);
}

GeneratorWire::Description wireDescription(const Identity& identity, const GeneratorDescription& d)
{
    const GeneratorCapabilities& caps = d.capabilities;
    GeneratorWire::Description w;
    w.identity = identity;
    // Connector and raw type are numbers in the capabilities but masks on the wire; an unknown raw
    // type leaves its mask 0.
    w.connectorMask = connectorToWire(caps.connectorType);
    w.rawTypeMask = rawTypeToWire(caps.dataRawType);
    w.differential = caps.differential != 0;
    w.impedance = caps.impedance;
    w.resolution = caps.resolution;
    w.generatorModes = caps.generatorModes;
    w.burstCountMax = caps.burstCountMax;
    w.signalTypes = caps.signalTypes;
    w.amplitudeMin = caps.amplitudeMin;
    w.amplitudeMax = caps.amplitudeMax;
    w.amplitudeRanges = caps.amplitudeRanges;
    w.dataLengthMin = caps.dataLengthMin;
    w.dataLengthMax = caps.dataLengthMax;
    w.frequencyModes = caps.frequencyModes;
    w.frequencyMin = caps.frequencyMin;
    w.frequencyMax = caps.frequencyMax;
    w.offsetMin = caps.offsetMin;
    w.offsetMax = caps.offsetMax;
    w.phaseMin = caps.phaseMin;
    w.phaseMax = caps.phaseMax;
    w.symmetryMin = caps.symmetryMin;
    w.symmetryMax = caps.symmetryMax;
    w.outputValueMin = caps.outputValueMin;
    w.outputValueMax = caps.outputValueMax;
    w.outputLimits = caps.outputLimits != 0;
    w.widthMin = caps.widthMin;
    w.outputInvertible = caps.outputInvert != 0;
    w.edgeTimeMin = caps.edgeTimeMin;
    w.edgeSignalTypes = caps.edgeSignalTypes;
    w.burstSampleCountMin = caps.burstSampleCountMin;
    w.burstSampleCountMax = caps.burstSampleCountMax;
    w.phaseSignalTypes = caps.phaseSignalTypes;
    addTriggerRecords(caps, w.inputs, w.outputs);
    w.verify = d.verify;
    return w;
}

} // namespace

uint32_t connectorToWire(uint32_t connectorType)
{
    // 2 stays 2, 3 becomes 4, and everything else, 0 included, becomes 1, so the result always has
    // exactly one bit set.
    return connectorType == 2 ? 2 : connectorType == 3 ? 4 : 1;
}

VerifyDescription describeTwin(const AbstractHardwareVerify& twin)
{
    VerifyDescription d;
    d.kind = twin.kind();
    d.version = twin.version();
    // The state is copied, so the description can outlive the twin; a twin without state data
    // leaves it empty.
    if (const auto* state = static_cast<const uint8_t*>(twin.stateData()))
        d.state.assign(state, state + twin.stateSize());
    return d;
}

ScopeDescription qj6Scope()
{
    ScopeDescription d;
    // The capabilities are completed before the twin is made, because the twin's factory is handed
    // them. Both calls get the same product id.
    d.capabilities.channels.resize(2);
    QJ6::buildCapabilitiesQJ6(d.capabilities, 22);
    d.verify = describeTwin(*QJ6::createVerifyQJ6(&d.capabilities, 22));
    return d;
}

Bytes scopeInformation(const Identity& identity, const ScopeDescription& description,
                       const std::vector<ScopeDescription>& members)
{
    Wire::Writer out;
    out.raw(servedScopeInformation(identity, description));
    // The server describes no combinations; a combined instrument's block holds, per member, a
    // head (its index and a byte the client skips) and the member's description block. Written
    // empty for any other instrument.
    Wire::Writer combination;
    uint32_t index = 0;
    for (const ScopeDescription& member : members) {
        Wire::Writer head;
        head.u32(index++);
        head.u8(0xAB);
        combination.block(head);
        // Members go through the same path as the main description, so one member alone can be
        // malformed. The identity encoded along with each is thrown away again.
        const Bytes reply = servedScopeInformation(identity, member);
        Wire::Reader in(reply);
        in.block(); // the identity; the description block follows, its length included
        combination.raw(in.take(in.remaining()));
    }
    // Written even without members, as a block of length zero.
    out.block(combination);
    return out.take();
}

Bytes generatorInformation(const Identity& identity, const GeneratorDescription& description)
{
    Bytes out = GeneratorWire::information(wireDescription(identity, description));
    if (description.frequencyModeEntries == SIGNAL_TYPE_COUNT && description.extraCapabilityBytes.empty()
        && !description.cutCapabilityBlock)
        return out;
    // The order of the edits matters. The frequency lists are found by offset in the block as
    // encoded, the extra bytes go after them, and the cut comes last, so it counts from the start
    // of the finished block and may remove the extras again.
    editBlock(out, 1, [&](Bytes& capability) {
        if (description.frequencyModeEntries != SIGNAL_TYPE_COUNT)
            setFrequencyModeEntries(capability, description.capabilities, description.frequencyModeEntries);
        capability.insert(capability.end(), description.extraCapabilityBytes.begin(),
                          description.extraCapabilityBytes.end());
        // The value is the size to keep in bytes, with 0 meaning no cut: a 300-byte block with 10
        // extra bytes and a cut of 200 ends up 200 long.
        if (description.cutCapabilityBlock)
            capability.resize(description.cutCapabilityBlock);
    });
    return out;
}

Bytes channelConfiguration(uint64_t validSamples, const std::vector<ChannelFormat>& channels)
{
    std::vector<Scope::ChannelFormat> formats;
    for (const ChannelFormat& format : channels)
        formats.push_back({rawTypeToWire(format.rawType), format.minimum, format.zero, format.maximum,
                           format.rangeMaxReachable});
    return Scope::channelConfiguration(validSamples, formats);
}

Bytes triggered(bool timeout, bool force, const std::vector<bool>& channels, const std::vector<bool>& inputs)
{
    return Scope::triggered(timeout, force, channels, inputs);
}

Bytes samples(uint32_t samplesPerChannel, const std::vector<Bytes>& blobs)
{
    // The count is passed on beside the blobs without being compared with their sizes, which lets
    // a test send a reply whose count and data disagree.
    return Scope::samples(samplesPerChannel, std::vector<Scope::ChannelData>(blobs.begin(), blobs.end()));
}

// This and the three functions below hand their arguments unchanged to the wire writers, so tests
// need only this namespace.
Bytes tenaxilResults(const Bytes& results)
{
    return Scope::tenaxilData(results);
}

Bytes deviceEvent(uint32_t event, uint32_t value)
{
    return Wire::deviceEvent(event, value);
}

Bytes battery(const Battery& state)
{
    return Wire::batteryState(state);
}

Bytes ioReply(const Bytes& data)
{
    return Wire::ioReply(data);
}

} // namespace Morvak::Testing::Nvsrv
