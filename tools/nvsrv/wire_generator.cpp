/*
 * Builds the generator's information reply, answers and pushes, and decodes its start, setting and
 * verify requests, on top of Wire::Writer and Wire::Reader. The information reply is a chain of
 * length-prefixed blocks, whose capability block announces how many trigger records follow. A
 * start request is read with those same counts, supplied by the caller, because it carries none
 * itself. The other readers take fixed fields in wire order, ignore bytes after the last one, and
 * let ShortPayload reach the caller. The verify questions also refuse reals that are not finite.
 */
#include "wire_generator.h"

#include <bit>

namespace Nvsrv::GeneratorWire {

namespace {

bool readBool(Wire::Reader& in)
{
    // Any nonzero byte counts as true, not just 1.
    return in.u8() != 0;
}

Bytes capabilityBlock(const Description& d)
{
    Wire::Writer out;
    // These two counts are the only place the reply says how many trigger records follow, so they
    // must come from the same vectors that information() walks.
    out.u16(static_cast<uint16_t>(d.inputs.size()));
    out.u16(static_cast<uint16_t>(d.outputs.size()));
    out.u32(d.connectorMask);
    out.u32(d.rawTypeMask);
    out.boolean(d.differential);
    out.f64(d.impedance);
    out.u8(d.resolution);
    out.u64(d.generatorModes);
    out.u64(d.burstCountMax);
    out.u32(d.signalTypes);
    out.f64(d.amplitudeMin);
    out.f64(d.amplitudeMax);
    out.doubles(d.amplitudeRanges);
    out.u64(d.dataLengthMin);
    out.u64(d.dataLengthMax);
    // The same shape as doubles(), a uint32 count and then the elements, written by hand for
    // uint32 values. The count is SIGNAL_TYPES, 7.
    out.u32(static_cast<uint32_t>(d.frequencyModes.size()));
    for (uint32_t modes : d.frequencyModes)
        out.u32(modes);
    // Minimum and maxima go out in pairs, all of index 0 before index 1; the maxima carry a count,
    // the minimum does not.
    out.f64(d.frequencyMin[0]);
    out.doubles(d.frequencyMax[0]);
    out.f64(d.frequencyMin[1]);
    out.doubles(d.frequencyMax[1]);
    out.f64(d.offsetMin);
    out.f64(d.offsetMax);
    out.f64(d.phaseMin);
    out.f64(d.phaseMax);
    out.f64(d.symmetryMin);
    out.f64(d.symmetryMax);
    out.f64(d.outputValueMin);
    out.f64(d.outputValueMax);
    out.boolean(d.outputLimits);
    out.f64(d.widthMin);
    out.boolean(d.outputInvertible);
    out.f64(d.edgeTimeMin);
    out.u32(d.edgeSignalTypes);
    out.u64(d.burstSampleCountMin);
    out.u64(d.burstSampleCountMax);
    out.u32(d.phaseSignalTypes);
    return out.take();
}

Bytes triggerRecord(const TriggerRecord& record)
{
    Wire::Writer out;
    out.u32(record.id);
    out.text(record.name);
    out.u64(record.mask);
    return out.take();
}

Bytes verifyBlock(const Description& d)
{
    // Written for kind 0 as well: with an empty state the block is 12 bytes, two numbers and a
    // zero length.
    Wire::Writer out;
    out.u32(d.verify.kind);
    out.u32(d.verify.version);
    out.blob(d.verify.state);
    return out.take();
}

// A trigger setting: [uint32 length][enabled][index]; a longer element keeps its first two bytes.
TriggerSetting readTriggerSetting(Wire::Reader& in)
{
    // The nested reader keeps the element to its stated length while the outer one moves past all
    // of it. A length of 5 advances the message by 9 bytes, so the next element is still found; a
    // length under 2 throws even if more message follows.
    Wire::Reader element(in.take(in.u32()));
    TriggerSetting setting;
    setting.enabled = readBool(element);
    setting.index = element.u8();
    return setting;
}

Bytes eightBytes(uint64_t value)
{
    Wire::Writer out;
    out.u64(value);
    return out.take();
}

} // namespace

Bytes information(const Description& description)
{
    Wire::Writer out;
    out.blob(Wire::identityBlock(description.identity));
    out.blob(capabilityBlock(description));
    // Inputs go before outputs, matching the order of their counts in the capability block and of
    // the settings in readStart.
    for (const TriggerRecord& input : description.inputs)
        out.blob(triggerRecord(input));
    for (const TriggerRecord& output : description.outputs)
        out.blob(triggerRecord(output));
    out.blob(verifyBlock(description));
    return out.take();
}

StartSettings readStart(std::span<const uint8_t> payload, std::size_t inputCount, std::size_t outputCount)
{
    Wire::Reader message(payload);
    // Two readers are at work: this one is confined to the settings block, while message already
    // stands behind it at the trigger settings. Extra bytes at the end of the block are therefore
    // skipped, and a short block cannot borrow from the triggers.
    Wire::Reader in(message.take(message.u32()));
    StartSettings s;
    s.burstCount = in.u64();
    s.generatorMode = in.u8();
    s.outputEnable = readBool(in);
    s.signalType = in.u8();
    // The reals of this request are read with f64(), so the finite check of the verify questions
    // does not apply here.
    s.amplitude = in.f64();
    s.amplitudeAutoRanging = readBool(in);
    s.amplitudeRangeIndex = in.u32();
    s.frequency = in.f64();
    s.frequencyMode = in.u8();
    s.offset = in.f64();
    s.phase = in.f64();
    s.symmetry = in.f64();
    s.dataLength = in.u64();
    // The inner u32 is read first and gives the byte count, which may be 0. The bytes are copied
    // because the span only views the payload.
    const auto data = in.take(in.u32());
    s.data.assign(data.begin(), data.end());
    s.width = in.f64();
    s.leadingEdgeTime = in.f64();
    s.trailingEdgeTime = in.f64();
    s.burstSampleCount = in.u64();
    s.burstSegmentCount = in.u64();
    // The counts must be those of the description the client was given: too many throws
    // ShortPayload, too few leaves settings unread.
    for (std::size_t i = 0; i < inputCount; ++i)
        s.inputs.push_back(readTriggerSetting(message));
    for (std::size_t i = 0; i < outputCount; ++i)
        s.outputs.push_back(readTriggerSetting(message));
    return s;
}

bool readFlag(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    return readBool(in);
}

uint8_t readIndex(std::span<const uint8_t> payload)
{
    // Returned as it came, without a range check; 255 is NONE.
    return Wire::Reader(payload).u8();
}

double readValue(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    return in.f64();
}

FrequencySetting readFrequency(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    FrequencySetting setting;
    // The mode comes before the frequency here, the reverse of readFrequencyQuestion.
    setting.frequencyMode = in.u8();
    setting.frequency = in.f64();
    return setting;
}

AmplitudeQuestion readAmplitudeQuestion(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    AmplitudeQuestion q;
    // A NaN or infinity throws NotFinite at once, so no partly filled question is returned.
    q.amplitude = in.finite();
    q.signalType = in.u8();
    q.autoRanging = readBool(in);
    q.rangeIndex = in.u32();
    q.offset = in.finite();
    q.outputInvert = readBool(in);
    return q;
}

FrequencyQuestion readFrequencyQuestion(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    FrequencyQuestion q;
    q.frequency = in.finite();
    q.frequencyMode = in.u8();
    q.signalType = in.u8();
    q.dataLength = in.u64();
    // The width is read and must be finite whatever the signal type.
    q.width = in.finite();
    return q;
}

OffsetQuestion readOffsetQuestion(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    OffsetQuestion q;
    q.offset = in.finite();
    q.signalType = in.u8();
    q.amplitude = in.finite();
    q.outputInvert = readBool(in);
    return q;
}

TypedQuestion readTypedQuestion(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    TypedQuestion q;
    q.value = in.finite();
    q.signalType = in.u8();
    return q;
}

WidthQuestion readWidthQuestion(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    WidthQuestion q;
    q.width = in.finite();
    q.signalType = in.u8();
    q.frequency = in.finite();
    return q;
}

EdgeQuestion readEdgeQuestion(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    EdgeQuestion q;
    // Five reals with the signal type after the first. All but that byte are 8 bytes wide, so a
    // swapped pair would still decode without an error.
    q.time = in.finite();
    q.signalType = in.u8();
    q.frequency = in.finite();
    q.symmetry = in.finite();
    q.width = in.finite();
    q.other = in.finite();
    return q;
}

DataLengthQuestion readDataLengthQuestion(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    DataLengthQuestion q;
    q.length = in.u64();
    q.signalType = in.u8();
    return q;
}

SegmentCountQuestion readSegmentCountQuestion(std::span<const uint8_t> payload)
{
    Wire::Reader in(payload);
    SegmentCountQuestion q;
    q.count = in.u64();
    q.generatorMode = in.u8();
    q.signalType = in.u8();
    // Mode, signal type and frequency mode are single bytes in a row, so only their order tells
    // them apart.
    q.frequencyMode = in.u8();
    q.frequency = in.finite();
    q.dataLength = in.u64();
    return q;
}

Bytes valueAnswer(double value)
{
    // Gives the same bytes as Writer::f64: 1.0 has the bits 0x3FF0000000000000 and ends in F0 3F
    // on the wire.
    return eightBytes(std::bit_cast<uint64_t>(value));
}

Bytes countAnswer(uint64_t value)
{
    return eightBytes(value);
}

Bytes statusReply(uint32_t mask)
{
    Wire::Writer out;
    out.u32(mask);
    return out.take();
}

Bytes controllableChanged(bool controllable)
{
    // The whole payload is this one byte, with no length before it.
    return {static_cast<uint8_t>(controllable ? 1 : 0)};
}

Bytes amplitudeRangeChanged(uint32_t index)
{
    // Borrows the four-byte layout of the status reply; the value is an index here, not a mask.
    return statusReply(index);
}

} // namespace Nvsrv::GeneratorWire
