/*
 * Turns the oscilloscope's replies and events into bytes and its requests back into structs.
 * Replies are built from the inside out: small helpers fill one Writer per block, and the public
 * functions nest or append those blocks and take the bytes. Requests go through a Reader that
 * moves forward with each value, so the order of the statements is the message layout on both
 * sides and cannot be rearranged. The functions share no state. Block data has one layout, made in
 * samplesPieces(), which samples() joins into a single buffer.
 */
#include "wire_oscilloscope.h"

namespace Nvsrv::Wire::Scope {

namespace {

Writer scalarBlock(const Capabilities& c)
{
    // The three counts come first and are cut to 16 bits. They announce how many channel, input
    // and output blocks information() appends after this one, in that same order.
    Writer out;
    out.u16(static_cast<uint16_t>(c.channels.size()));
    out.u16(static_cast<uint16_t>(c.inputs.size()));
    out.u16(static_cast<uint16_t>(c.outputs.size()));
    out.u32(c.measureModes);
    out.blob(c.resolutions);
    out.bits(c.enhancedResolutions);
    out.u32(c.clockSources);
    out.u32(c.clockOutputs);
    out.u64(c.recordLengthMaxBlock);
    out.u64(c.recordLengthMaxStream);
    out.doubles(c.sampleRateMaxBlock);
    out.doubles(c.sampleRateMaxStream);
    out.doubles(c.sampleRateMinBlock);
    out.doubles(c.sampleRateMinStream);
    out.u32(c.segmentCountMax);
    // The flag travels twice: here as a 64-bit 0 or 1, and once more as the boolean that ends the
    // block. Both come from the same field, so they agree.
    out.u64(c.presamplesValid ? 1 : 0);
    out.f64(c.streamDataRateMax);
    out.doubles(c.clockSourceFrequencies);
    out.doubles(c.clockOutputFrequencies);
    out.boolean(c.presamplesValid);
    return out;
}

Writer channelBlock(const ChannelCapabilities& c)
{
    Writer out;
    out.u64(c.couplings);
    out.boolean(c.differential);
    // The five coupling slots are all written, empty ones included, so that a list's position
    // tells its coupling index.
    for (const auto& ranges : c.ranges)
        out.doubles(ranges);
    out.u64(c.triggerKinds);
    // The count is the array's fixed size, 15, whatever kinds triggerKinds names; kinds without
    // conditions still take up their zero mask.
    out.u32(static_cast<uint32_t>(c.triggerConditions.size()));
    for (uint32_t mask : c.triggerConditions)
        out.u32(mask);
    out.f64(c.impedance);
    out.doubles(c.bandwidths);
    out.u32(c.connectorType);
    out.boolean(c.tenaxil);
    out.boolean(c.terrabel);
    out.f64(c.terrabelThresholdMin);
    out.f64(c.terrabelThresholdMax);
    return out;
}

Writer portBlock(const TriggerPort& port)
{
    Writer out;
    out.u32(port.id);
    out.text(port.name);
    out.u64(port.mask);
    return out;
}

// Writes no count of its own, just one boolean per flag in list order. triggered() wraps the
// result in a block.
Writer flagBlock(const std::vector<bool>& flags)
{
    Writer out;
    for (bool flag : flags)
        out.boolean(flag);
    return out;
}

// Takes its reader by value because a channel has a block to itself: whatever is left unread in it
// does not shift the next channel.
ChannelSettings readChannel(Reader in)
{
    ChannelSettings c;
    c.enabled = in.u8() != 0;
    c.coupling = in.u8();
    c.range = in.f64();
    c.triggerEnabled = in.u8() != 0;
    c.triggerKind = in.u8();
    // A braced list is evaluated from left to right, so the first value read becomes element 0.
    // The same two reads as function arguments would have no fixed order.
    c.levels = {in.f64(), in.f64()};
    c.hystereses = {in.f64(), in.f64()};
    c.triggerCondition = in.u8();
    // The two times are not neighbours in the message: the bandwidth lies between them, which is
    // why they are read one by one.
    c.times[0] = in.f64();
    c.bandwidth = in.f64();
    c.times[1] = in.f64();
    return c;
}

// Takes the reader by reference, since ports follow one another directly in the payload and each
// call must leave it at the next one. The leading number has to be 2, the count of bytes read
// after it; another value is refused as ShortPayload.
PortSettings readPort(Reader& in)
{
    if (in.u32() != 2)
        throw ShortPayload();
    PortSettings port;
    port.enabled = in.u8() != 0;
    port.index = in.u8();
    return port;
}

} // namespace

Bytes information(const Identity& identity, const Capabilities& capabilities, const VerifyTwin& twin)
{
    Writer capability;
    capability.block(scalarBlock(capabilities));
    for (const ChannelCapabilities& channel : capabilities.channels)
        capability.block(channelBlock(channel));
    for (const TriggerPort& input : capabilities.inputs)
        capability.block(portBlock(input));
    for (const TriggerPort& output : capabilities.outputs)
        capability.block(portBlock(output));

    // The capability writer becomes one block inside the description, and the twin's fields are
    // appended behind it at the description's own level.
    Writer description;
    description.block(capability);
    description.u32(twin.kind);
    description.u32(twin.version);
    description.blob(twin.state);

    Writer out;
    out.blob(identityBlock(identity));
    out.block(description);
    return out.take();
}

Settings readSettings(std::span<const uint8_t> payload, std::size_t channels, std::size_t inputs,
                      std::size_t outputs)
{
    Reader in(payload);
    Settings s;
    {
        Reader block = in.block();
        s.measureMode = block.u8();
        s.clockSource = block.u8();
        s.clockOutput = block.u8();
        s.resolution = block.u8();
        s.sampleRate = block.f64();
        s.recordLength = block.u64();
        s.segmentCount = block.u32();
        s.preSampleRatio = block.f64();
        // Read only to move past its eight bytes; without it the time-out and all that follows
        // would be taken from the wrong place.
        block.u64(); // the pre-samples flag as a mask; the byte at the end says the same
        s.triggerTimeout = block.f64();
        s.triggerDelay = block.f64();
        s.clockSourceFrequency = block.f64();
        s.clockOutputFrequency = block.f64();
        s.presamplesValid = block.u8() != 0;
    }
    // The message is not asked how many channels or ports it has. The caller's counts drive the
    // loops, channels as blocks of their own and ports straight from the payload.
    for (std::size_t c = 0; c < channels; ++c)
        s.channels.push_back(readChannel(in.block()));
    for (std::size_t i = 0; i < inputs; ++i)
        s.inputs.push_back(readPort(in));
    for (std::size_t i = 0; i < outputs; ++i)
        s.outputs.push_back(readPort(in));
    return s;
}

DataRequest readDataRequest(std::span<const uint8_t> payload)
{
    Reader in(payload);
    DataRequest request;
    request.start = in.u32();
    request.count = in.u32();
    const uint16_t buffers = in.u16();
    request.wanted = in.bits();
    // Makes the list exactly as long as the buffer count, whatever number of flags bits() gave.
    // With 3 buffers and 8 flags read, the first three stay; flags that are lacking become false.
    request.wanted.resize(buffers, false);
    return request;
}

SamplesPieces samplesPieces(uint32_t sampleCount, const std::vector<ChannelData>& channels)
{
    Writer out;
    out.u32(sampleCount);
    out.u16(static_cast<uint16_t>(channels.size()));
    out.u16(0);
    for (const ChannelData& data : channels) {
        out.u32(0);
        out.u32(static_cast<uint32_t>(data.size()));
    }
    SamplesPieces result;
    result.fields = out.take();
    // The spans point into result.fields, so they are made only after the last field is written. A
    // copy of the result would still point into the fields of the one it was copied from.
    const std::span<const uint8_t> fields(result.fields);
    // The head is 4 + 2 + 2 = 8 bytes, and each channel adds 8 more. Channels of 10 and 0 bytes
    // give 24 bytes of fields and four pieces: head, first channel's fields, its 10 bytes, second
    // channel's fields.
    std::size_t at = 8;
    result.pieces.push_back(fields.first(at));
    for (const ChannelData& data : channels) {
        result.pieces.push_back(fields.subspan(at, 8));
        at += 8;
        if (!data.empty())
            result.pieces.push_back(data);
    }
    return result;
}

Bytes samples(uint32_t sampleCount, const std::vector<ChannelData>& channels)
{
    const SamplesPieces message = samplesPieces(sampleCount, channels);
    std::size_t size = 0;
    for (const auto& piece : message.pieces)
        size += piece.size();
    Bytes out;
    out.reserve(size);
    for (const auto& piece : message.pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

Bytes channelConfiguration(uint64_t validSampleCount, const std::vector<ChannelFormat>& channels)
{
    Writer out;
    Writer head;
    head.u64(validSampleCount);
    out.block(head);
    for (const ChannelFormat& format : channels) {
        Writer block;
        block.u32(format.rawType);
        block.u64(format.minimum);
        block.u64(format.zero);
        block.u64(format.maximum);
        block.boolean(format.rangeMaxReachable);
        out.block(block);
    }
    return out.take();
}

Bytes triggered(bool timeout, bool force, const std::vector<bool>& channels, const std::vector<bool>& inputs)
{
    Writer out;
    out.block(flagBlock({timeout, force}));
    out.block(flagBlock(channels));
    out.block(flagBlock(inputs));
    return out.take();
}

Bytes tenaxilData(std::span<const uint8_t> results)
{
    Writer out;
    out.blob(results);
    return out.take();
}

Terrabel readTerrabelEnabled(std::span<const uint8_t> payload)
{
    Reader in(payload);
    Terrabel t;
    t.channel = in.u16();
    t.value = in.u8() != 0 ? 1.0 : 0.0;
    return t;
}

Terrabel readTerrabelThreshold(std::span<const uint8_t> payload)
{
    Reader in(payload);
    Terrabel t;
    t.channel = in.u16();
    t.value = in.f64();
    return t;
}

// Each command has its own order of arguments. Fields a command does not carry keep the defaults
// of VerifyQuestion, so a caller should read only those that belong to the command.
VerifyQuestion readVerifyQuestion(uint16_t command, std::span<const uint8_t> payload)
{
    Reader in(payload);
    VerifyQuestion q;
    switch (command) {
    case VERIFY_RECORD_LENGTH:
        q.recordLength = in.u64();
        q.measureMode = in.u8();
        q.resolution = in.u8();
        q.enabled = in.bits();
        break;
    case VERIFY_SAMPLE_RATE:
        q.value = in.finite();
        q.measureMode = in.u8();
        q.resolution = in.u8();
        q.enabled = in.bits();
        break;
    case VERIFY_SAMPLE_RATES: {
        // The product is taken in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32
        // bits and pass the test.
        const uint32_t count = in.u32();
        // Checked whole before anything is allocated for it.
        if (uint64_t(count) * 8 > in.remaining())
            throw ShortPayload();
        q.rates.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            q.rates.push_back(in.finite());
        q.measureMode = in.u8();
        q.autoResolution = in.u8();
        q.resolution = in.u8();
        q.enabled = in.bits();
        break;
    }
    case VERIFY_SEGMENT_COUNT:
        q.segmentCount = in.u32();
        q.recordLength = in.u64();
        q.enabled = in.bits();
        break;
    case VERIFY_TRIGGER_DELAY:
    case VERIFY_TRIGGER_TIMEOUT:
        q.value = in.finite();
        q.measureMode = in.u8();
        q.sampleRate = in.finite();
        break;
    case IS_CHANNEL_AVAILABLE:
    case IS_CHANNEL_TRIGGER_AVAILABLE:
        q.channel = in.u16();
        q.measureMode = in.u8();
        q.sampleRate = in.finite();
        q.resolution = in.u8();
        q.enabled = in.bits();
        // Both availability questions share the arguments above; only the trigger one goes on with
        // a second list of flags.
        if (command == IS_CHANNEL_TRIGGER_AVAILABLE)
            q.triggered = in.bits();
        break;
    case VERIFY_CHANNEL_TRIGGER_TIME:
        q.channel = in.u16();
        q.timeIndex = in.u32();
        q.value = in.finite();
        q.measureMode = in.u8();
        q.sampleRate = in.finite();
        q.triggerKind = in.u8();
        q.triggerCondition = in.u8();
        break;
    default:
        // A command that is no verify question ends in the same exception as a payload that is too
        // short, so callers have one failure to handle.
        throw ShortPayload();
    }
    return q;
}

Bytes rates(const std::vector<double>& values)
{
    Writer out;
    out.doubles(values);
    return out.take();
}

} // namespace Nvsrv::Wire::Scope
