// The readers of what a server describes of its instruments (identity, capabilities, trigger
// records, Verify fields) and the wire converters: outside bytes, each read checked first. Kept
// apart from the instruments so that a fuzz target can take them alone.
#include "drivers/families.h"
#include "network/hardware_generator_nvsrv.h"
#include "network/hardware_nvsrv.h"
#include "network/hardware_oscilloscope_nvsrv.h"

#include <span>
#include <stdexcept>

namespace Morvak {

namespace {

// Both instrument kinds share this layout: kind, version, then the saved state as a counted blob.
// The caller has to place the reader on the kind. The restore function is passed in and its result
// is returned as it comes, which may be empty; the generator's constructor tests for that and
// builds a remote twin instead.
template <class Verify, class Capabilities, class Restore>
std::shared_ptr<Verify> readVerifyFields(Network::DataUnpacker& block, const Capabilities* capabilities,
                                         Restore restore)
{
    const uint32_t kind = block.readU32();
    const uint32_t version = block.readU32();
    const Network::DataUnpacker::Blob state = block.readBlob();
    // The span copies nothing, so restore may use the state bytes only while the memory behind the
    // blob lives.
    return restore(kind, version, std::span<const uint8_t>(state.data, state.size), capabilities);
}

// The first min(n, N) values of a counted list; the rest stay as they are, the reader moves
// past all n.
template <class T, std::size_t N, class Read>
void readCountedInto(Network::DataUnpacker& unpacker, std::array<T, N>& target, uint64_t elementSize,
                     Read read)
{
    const uint32_t count = unpacker.readU32();
    // elementSize must equal the bytes that one read() takes, or this test covers the wrong
    // length. The product is formed in 64 bits: a count of 0x20000000 with 8-byte elements gives
    // 0x100000000, which 32 bits would turn into 0.
    unpacker.require(uint64_t(count) * elementSize);
    for (uint32_t i = 0; i < count; ++i) {
        const T value = read();
        if (i < N)
            target[i] = value;
    }
}

// A bit set on the wire: uint32 bit count, then the bits most significant first.
std::vector<bool> readBits(Network::DataUnpacker& unpacker)
{
    const uint32_t count = unpacker.readU32();
    // Rounds up to whole bytes: 10 bits take (10 + 7) / 8 = 2. The sum is widened first because a
    // count of 0xFFFFFFFF plus 7 would wrap to 6 in 32 bits and ask for no bytes.
    const uint64_t bytes = (uint64_t(count) + 7) / 8;
    // Has to precede the two vectors below, whose sizes come from the wire: a huge count in a
    // short message must fail here and not in an allocation.
    unpacker.require(bytes);
    std::vector<uint8_t> packed(bytes);
    for (uint8_t& byte : packed)
        byte = unpacker.readU8();
    std::vector<bool> bits(count);
    // Bit 10, for example, is in packed[1], shifted right by 7 - 2 = 5. Padding bits after the
    // last counted one are not looked at.
    for (uint32_t i = 0; i < count; ++i)
        bits[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
    return bits;
}

// The fields carry no tags, so the order of the reads is the format; moving one shifts the meaning
// of what follows. The caller passes a block of the channel's own, which keeps extra bytes at its
// end away from the next channel.
void readChannel(Network::DataUnpacker& block, OscilloscopeChannelCapabilities& channel)
{
    channel.couplings = block.readU64();
    channel.differential = block.readU8() != 0 ? 1 : 0;
    // The number of lists is fixed by the capabilities type; the wire gives just the length of
    // each list.
    for (auto& ranges : channel.ranges)
        ranges = block.readDoubles();
    channel.triggerKinds = block.readU64();
    const uint32_t conditions = block.readU32();
    block.require(uint64_t(conditions) * 4);
    // Masks beyond the array are still read, so that the impedance is taken from the right
    // position. With fewer masks than entries, the remaining entries keep the value they had.
    for (uint32_t i = 0; i < conditions; ++i) {
        const uint32_t mask = block.readU32();
        if (i < channel.triggerConditions.size())
            channel.triggerConditions[i] = mask;
    }
    channel.impedance = block.readDouble();
    channel.bandwidths = block.readDoubles();
    channel.connectorType = AbstractHardwareNVSRV::connectorTypeFromWire(block.readU32());
    channel.tenaxil = block.readU8() != 0 ? 1 : 0;
    channel.terrabel = block.readU8() != 0 ? 1 : 0;
    channel.terrabelThresholdMin = block.readDouble();
    channel.terrabelThresholdMax = block.readDouble();
}

} // namespace

void AbstractHardwareNVSRV::readHardwareInfo(Network::DataUnpacker& unpacker, HardwareInfo& info)
{
    // Reading from a block moves the caller's reader past the whole identity, whatever follows the
    // calibration date inside it.
    Network::DataUnpacker block = unpacker.readBlock();
    // Everything is read into a local first. If a read throws halfway, the caller's info is still
    // as it was, not a mix of two descriptions.
    HardwareInfo read;
    read.serialNumber = block.readU32();
    read.productId = block.readU32();
    read.extraValue = block.readU32();
    read.name = block.readText();
    read.shortName = block.readText();
    read.nameSuffix = block.readText();
    // The first of two versions is read for its bytes alone; without this call the firmware
    // version would be taken from the wrong place.
    Network::readVersion(block, false);
    read.firmwareVersion = Network::readVersion(block, false);
    read.calibrationDate = block.readU32();
    info.serialNumber = read.serialNumber;
    info.productId = read.productId;
    info.extraValue = read.extraValue;
    info.name = std::move(read.name);
    info.shortName = std::move(read.shortName);
    info.nameSuffix = std::move(read.nameSuffix);
    info.firmwareVersion = read.firmwareVersion;
    info.calibrationDate = read.calibrationDate;
}

TriggerInputInfo AbstractHardwareNVSRV::readTriggerInputInfo(Network::DataUnpacker& block)
{
    TriggerInputInfo info;
    info.id = block.readU32();
    info.name = block.readText();
    info.kinds = block.readU64();
    return info;
}

// Same layout as an input record, but the closing 64-bit mask goes to the events instead of the
// kinds.
TriggerOutputInfo AbstractHardwareNVSRV::readTriggerOutputInfo(Network::DataUnpacker& block)
{
    TriggerOutputInfo info;
    info.id = block.readU32();
    info.name = block.readText();
    info.events = block.readU64();
    return info;
}

// Inputs come first, then outputs, one block per record. The counts were read earlier, from the
// scalar part of the capabilities, and the reader must stand on the first input block. Both lists
// are replaced, not extended; a throw on the way leaves them partly filled.
void AbstractHardwareNVSRV::readTriggerRecords(Network::DataUnpacker& unpacker, uint16_t inputCount,
                                               uint16_t outputCount, std::vector<TriggerInputInfo>& inputs,
                                               std::vector<TriggerOutputInfo>& outputs)
{
    inputs.clear();
    for (uint16_t i = 0; i < inputCount; ++i) {
        Network::DataUnpacker record = unpacker.readBlock();
        inputs.push_back(readTriggerInputInfo(record));
    }
    outputs.clear();
    for (uint16_t i = 0; i < outputCount; ++i) {
        Network::DataUnpacker record = unpacker.readBlock();
        outputs.push_back(readTriggerOutputInfo(record));
    }
}

// Maps 2 to 2, 4 to 3 and any other value to 1, including 0 and combined bits such as 6.
uint32_t AbstractHardwareNVSRV::connectorTypeFromWire(uint32_t value)
{
    return value == 2 ? 2 : value == 4 ? 3 : 1;
}

// The wire has one bit per type, the library a running number: 1 gives 1, 8 gives 4, 512 gives 10.
// Zero, several bits at once (3) or a bit above the tenth (1024) give 0.
uint32_t AbstractHardwareNVSRV::dataRawTypeFromWire(uint32_t value)
{
    for (uint32_t type = 1; type <= 10; ++type)
        if (value == (1u << (type - 1)))
            return type;
    return 0;
}

// Only 1 and 2 pass through; anything else becomes 0, so callers see no value outside 0 to 2.
uint8_t AbstractHardwareNVSRV::tenaxilResultFromWire(uint8_t value)
{
    return value == 1 || value == 2 ? value : 0;
}

// Reads straight from the caller's position, without a surrounding block, unlike the generator's
// reader below. The two are not interchangeable on the same bytes.
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
AbstractHardwareNVSRV::readOscilloscopeVerify(Network::DataUnpacker& unpacker,
                                              const OscilloscopeCapabilities* capabilities)
{
    return readVerifyFields<AbstractHardwareOscilloscopeVerify>(unpacker, capabilities,
                                                                &restoreOscilloscopeVerify);
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
AbstractHardwareNVSRV::readGeneratorVerify(Network::DataUnpacker& unpacker,
                                           const GeneratorCapabilities* capabilities)
{
    Network::DataUnpacker block = unpacker.readBlock();
    return readVerifyFields<AbstractHardwareGeneratorVerify>(block, capabilities, &restoreGeneratorVerify);
}

// The outer block holds a scalar block, then one block per channel, then the trigger records. The
// target is filled as the reads go, so after a throw it is incomplete and must not be used.
void HardwareOscilloscopeNVSRV::readCapabilities(Network::DataUnpacker& description,
                                                 OscilloscopeCapabilities& capabilities)
{
    Network::DataUnpacker capability = description.readBlock();
    Network::DataUnpacker scalar = capability.readBlock();
    // The three counts stand at the head of the scalar block but are used after it, for the blocks
    // that follow in the outer one.
    const uint16_t channelCount = scalar.readU16();
    const uint16_t inputCount = scalar.readU16();
    const uint16_t outputCount = scalar.readU16();
    capabilities.measureModes = scalar.readU32();
    capabilities.resolutions = scalar.readBytes();
    capabilities.enhancedResolutions = readBits(scalar);
    capabilities.clockSources = scalar.readU32();
    capabilities.clockOutputs = scalar.readU32();
    capabilities.recordLengthMax[MeasureMode::BLOCK] = scalar.readU64();
    capabilities.recordLengthMax[MeasureMode::STREAM] = scalar.readU64();
    capabilities.sampleRateMaxBlock = scalar.readDoubles();
    capabilities.sampleRateMaxStream = scalar.readDoubles();
    capabilities.sampleRateMinBlock = scalar.readDoubles();
    capabilities.sampleRateMinStream = scalar.readDoubles();
    capabilities.segmentCountMax = scalar.readU32();
    capabilities.presamplesValidOption = scalar.readU64() != 0;
    capabilities.streamDataRateMax = scalar.readDouble();
    capabilities.clockSourceFrequencies = scalar.readDoubles();
    capabilities.clockOutputFrequencies = scalar.readDoubles();
    // An optional last byte. When it is there it overrides the option derived from the 64-bit
    // value above: a value of 0 followed by a byte of 1 ends as true.
    if (scalar.remaining() > 0)
        capabilities.presamplesValidOption = scalar.readU8() != 0;
    // The twins index every per-resolution list by the resolution's position.
    const std::size_t resolutions = capabilities.resolutions.size();
    // Three resolutions with a rate list of two entries, say, are refused here; otherwise the
    // third resolution would index past the end of that list.
    if (capabilities.enhancedResolutions.size() != resolutions
        || capabilities.sampleRateMaxBlock.size() != resolutions
        || capabilities.sampleRateMaxStream.size() != resolutions
        || capabilities.sampleRateMinBlock.size() != resolutions
        || capabilities.sampleRateMinStream.size() != resolutions)
        throw std::runtime_error("Capability tables do not match the resolutions");

    capabilities.channels.clear();
    // The count is 16 bits wide, so at most 65535 channels are reserved before the first channel
    // block has been read.
    capabilities.channels.reserve(channelCount);
    for (uint16_t c = 0; c < channelCount; ++c) {
        Network::DataUnpacker block = capability.readBlock();
        capabilities.channels.emplace_back();
        readChannel(block, capabilities.channels.back());
    }
    readTriggerRecords(capability, inputCount, outputCount, capabilities.triggerInputs,
                       capabilities.triggerOutputs);
}

// The trigger records follow the scalar block in the outer reader, whereas the oscilloscope has
// them inside its capability block. Hence the last call takes unpacker and not block.
void HardwareGeneratorNVSRV::readCapabilities(Network::DataUnpacker& unpacker,
                                              GeneratorCapabilities& capabilities)
{
    Network::DataUnpacker block = unpacker.readBlock();
    const uint16_t inputCount = block.readU16();
    const uint16_t outputCount = block.readU16();
    capabilities.connectorType = connectorTypeFromWire(block.readU32());
    capabilities.dataRawType = dataRawTypeFromWire(block.readU32());
    capabilities.differential = block.readBool() ? 1 : 0;
    capabilities.impedance = block.readDouble();
    capabilities.resolution = block.readU8();
    capabilities.generatorModes = block.readU64();
    capabilities.burstCountMax = block.readU64();
    capabilities.signalTypes = block.readU32();
    capabilities.amplitudeMin = block.readDouble();
    capabilities.amplitudeMax = block.readDouble();
    capabilities.amplitudeRanges = block.readDoubles();
    capabilities.dataLengthMin = block.readU64();
    capabilities.dataLengthMax = block.readU64();
    // The 4 is the wire size of one mode; the two frequency lists below pass 8 for doubles. These
    // targets are fixed arrays, so surplus values are dropped.
    readCountedInto(block, capabilities.frequencyModes, 4, [&] { return block.readU32(); });
    // Minimum and maxima alternate: minimum 0, the maxima list for 0, minimum 1, the maxima list
    // for 1. Reading both minima first would take a list's count as part of a double.
    capabilities.frequencyMin[0] = block.readDouble();
    readCountedInto(block, capabilities.frequencyMax[0], 8, [&] { return block.readDouble(); });
    capabilities.frequencyMin[1] = block.readDouble();
    readCountedInto(block, capabilities.frequencyMax[1], 8, [&] { return block.readDouble(); });
    capabilities.offsetMin = block.readDouble();
    capabilities.offsetMax = block.readDouble();
    capabilities.phaseMin = block.readDouble();
    capabilities.phaseMax = block.readDouble();
    capabilities.symmetryMin = block.readDouble();
    capabilities.symmetryMax = block.readDouble();
    capabilities.outputValueMin = block.readDouble();
    capabilities.outputValueMax = block.readDouble();
    capabilities.outputLimits = block.readBool() ? 1 : 0;
    capabilities.widthMin = block.readDouble();
    capabilities.outputInvert = block.readBool() ? 1 : 0;
    capabilities.edgeTimeMin = block.readDouble();
    capabilities.edgeSignalTypes = block.readU32();
    capabilities.burstSampleCountMin = block.readU64();
    capabilities.burstSampleCountMax = block.readU64();
    capabilities.phaseSignalTypes = block.readU32();
    readTriggerRecords(unpacker, inputCount, outputCount, capabilities.triggerInputs,
                       capabilities.triggerOutputs);
}

} // namespace Morvak
