/*
 * Client side of an oscilloscope that lives behind a network connection. The constructor asks the
 * instrument for its description, waits for the reply and decodes it block by block into
 * capabilities, per-channel state and a settings verifier with a local twin. When that twin is a
 * combined one, the reply must also describe the member instruments, and each of them goes through
 * the same decoding. Event handling starts last, once all of this is in place. The getters at the
 * end read the data state under m_stateMutex and answer a channel past the end with zero or false.
 */
#include "network/oscilloscopenvsrv.h"

#include "network/verifynvsrv.h"
#include "network/wire/commands.h"

#include <stdexcept>

namespace Morvak {

namespace {

// A bit set on the wire: uint32 bit count, then the bits most significant first.
std::vector<bool> readBits(Network::DataUnpacker& unpacker)
{
    // The sum is done in 64 bits: in 32 bits a count of 0xFFFFFFFF plus 7 would wrap to 6 and give
    // zero bytes. Ten bits take (10 + 7) / 8 = 2 bytes.
    const uint32_t count = unpacker.readU32();
    const uint64_t bytes = (uint64_t(count) + 7) / 8;
    // Checked before the vectors are sized, so a false count cannot ask for memory the block has
    // no data for.
    unpacker.require(bytes);
    std::vector<uint8_t> packed(bytes);
    for (uint8_t& byte : packed)
        byte = unpacker.readU8();
    std::vector<bool> bits(count);
    // Bit 0 is the top bit of the first byte; bit 10 is found in byte 1, shifted down by 7 - 2 =
    // 5.
    for (uint32_t i = 0; i < count; ++i)
        bits[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
    return bits;
}

// The reads follow the wire order and must stay in it. The channel has a block of its own, so
// fields left over at its end do not disturb the channel after it.
void readChannel(Network::DataUnpacker& block, OscilloscopeChannelCapabilities& channel)
{
    channel.couplings = block.readU64();
    channel.differential = block.readU8() != 0 ? 1 : 0;
    for (auto& ranges : channel.ranges)
        ranges = block.readDoubles();
    channel.triggerKinds = block.readU64();
    const uint32_t conditions = block.readU32();
    // Four bytes for each mask, multiplied in 64 bits so that a count of 0x40000000 does not wrap
    // to zero and pass.
    block.require(uint64_t(conditions) * 4);
    for (uint32_t i = 0; i < conditions; ++i) {
        // Read even when there is no room to keep it, so the reader still ends up at the
        // impedance. Surplus masks are dropped; with fewer masks than places, the remaining places
        // stay as they were.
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

// Used for the instrument itself and for each member of a combination. It takes exactly one block
// from the description, which leaves the reader where readOscilloscopeVerify continues. Inside
// that block come the scalar block, then one block for each channel, trigger input and trigger
// output, in this order.
void HardwareOscilloscopeNVSRV::readCapabilities(Network::DataUnpacker& description,
                                                 OscilloscopeCapabilities& capabilities)
{
    Network::DataUnpacker capability = description.readBlock();
    Network::DataUnpacker scalar = capability.readBlock();
    // These three counts drive the loops below; the blocks they count follow the scalar block.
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
    // An optional last byte replaces the value taken from the 64-bit field above: a field of 1
    // followed by a byte of 0 gives false. Without the byte, the field decides.
    if (scalar.remaining() > 0)
        capabilities.presamplesValidOption = scalar.readU8() != 0;
    // The twins index every per-resolution list by the resolution's position.
    const std::size_t resolutions = capabilities.resolutions.size();
    // With three resolutions, each of these five lists must have three entries; a shorter one
    // would be indexed past its end later.
    if (capabilities.enhancedResolutions.size() != resolutions
        || capabilities.sampleRateMaxBlock.size() != resolutions
        || capabilities.sampleRateMaxStream.size() != resolutions
        || capabilities.sampleRateMinBlock.size() != resolutions
        || capabilities.sampleRateMinStream.size() != resolutions)
        throw std::runtime_error("Capability tables do not match the resolutions");

    capabilities.channels.clear();
    capabilities.channels.reserve(channelCount);
    for (uint16_t c = 0; c < channelCount; ++c) {
        Network::DataUnpacker block = capability.readBlock();
        capabilities.channels.emplace_back();
        readChannel(block, capabilities.channels.back());
    }
    capabilities.triggerInputs.clear();
    for (uint16_t i = 0; i < inputCount; ++i) {
        Network::DataUnpacker block = capability.readBlock();
        capabilities.triggerInputs.push_back(readTriggerInputInfo(block));
    }
    capabilities.triggerOutputs.clear();
    for (uint16_t i = 0; i < outputCount; ++i) {
        Network::DataUnpacker block = capability.readBlock();
        capabilities.triggerOutputs.push_back(readTriggerOutputInfo(block));
    }
}

HardwareOscilloscopeNVSRV::HardwareOscilloscopeNVSRV(std::shared_ptr<Network::Connection> connection)
    : AbstractHardwareOscilloscope(0), AbstractHardwareNVSRV(std::move(connection))
{
    // Blocks until the instrument has answered, so everything below works on a complete reply.
    const auto reply
        = Network::requestAndWait(*this->connection(), Network::Command::OSCILLOSCOPE_INFORMATION);
    Network::DataUnpacker unpacker = reply->unpacker();
    readHardwareInfo(unpacker, info());
    Network::DataUnpacker description = unpacker.readBlock();
    readCapabilities(description, capabilities());
    const std::size_t channels = capabilities().channels.size();
    {
        // Sized from the capabilities just read: the getters compare their channel with the size
        // of m_formats, and no entry exists before this point.
        MutexLock lock(m_stateMutex);
        m_formats.assign(channels, ChannelFormat {});
        m_channelTriggered.assign(channels, false);
        m_inputTriggered.assign(capabilities().triggerInputs.size(), false);
        m_run = std::make_shared<StreamRun>();
        m_run->channels.assign(channels, false);
    }
    m_tenaxil.assign(channels, 0);

    // Both the remote verifier and its twin are given the address of this object's own
    // capabilities, so they depend on this object staying alive.
    auto remote = std::make_shared<HardwareOscilloscopeVerifyNVSRV>(&capabilities());
    remote->setConnection(this->connection().get());
    std::shared_ptr<AbstractHardwareOscilloscopeVerify> local
        = readOscilloscopeVerify(description, &capabilities());
    remote->setLocalTwin(local);
    setVerify(remote);

    // An instrument that is no combination may end its reply here.
    Network::DataUnpacker combination
        = unpacker.remaining() > 0 ? unpacker.readBlock() : Network::DataUnpacker(nullptr, 0);
    // For a twin of another kind the cast is empty, and a combination block that was sent is left
    // unused.
    if (auto combined = std::dynamic_pointer_cast<AbstractHardwareOscilloscopeVerifyCombined>(local)) {
        if (combination.remaining() == 0)
            throw std::runtime_error("No combi data available");
        std::vector<std::shared_ptr<AbstractHardwareOscilloscopeVerify>> members;
        while (combination.remaining() > 0) {
            // Each member is a pair of blocks, a head and a description. The head's number is read
            // but not used.
            Network::DataUnpacker head = combination.readBlock();
            head.readU32();
            Network::DataUnpacker memberDescription = combination.readBlock();
            // Held by pointer so that its address stays the same when the vector grows; the
            // member's twin is given that address.
            m_memberCapabilities.push_back(std::make_unique<OscilloscopeCapabilities>());
            OscilloscopeCapabilities& memberCapabilities = *m_memberCapabilities.back();
            readCapabilities(memberDescription, memberCapabilities);
            auto twin = readOscilloscopeVerify(memberDescription, &memberCapabilities);
            if (!twin)
                throw std::runtime_error("Verify versions do not match");
            members.push_back(std::move(twin));
        }
        combined->setMemberVerifies(std::move(members));
    }
    // Last, so that events find the state vectors and verifiers ready. An exception further up
    // leaves the loop unstarted.
    startEventLoop();
}

HardwareOscilloscopeNVSRV::~HardwareOscilloscopeNVSRV()
{
    // Done here because the fields of this class are destroyed right after this body, and an event
    // handled later would reach them.
    shutDownNetworkEvents();
}

const std::vector<uint8_t>* HardwareOscilloscopeNVSRV::getTenaxilData()
{
    // Points at the member itself, not at a copy, so it is valid no longer than this object.
    return &m_tenaxil;
}

uint64_t HardwareOscilloscopeNVSRV::getValidPreSampleCount()
{
    MutexLock lock(m_stateMutex);
    return m_validSampleCount;
}

uint64_t HardwareOscilloscopeNVSRV::getDataRawMin(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    // With four channels, channel 4 gives 0 instead of an access past the end. The size is read
    // under the same lock as the entry.
    return channel < m_formats.size() ? m_formats[channel].minimum : 0;
}

uint64_t HardwareOscilloscopeNVSRV::getDataRawZero(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    return channel < m_formats.size() ? m_formats[channel].zero : 0;
}

uint64_t HardwareOscilloscopeNVSRV::getDataRawMax(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    return channel < m_formats.size() ? m_formats[channel].maximum : 0;
}

bool HardwareOscilloscopeNVSRV::isRangeMaxReachable(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    return channel < m_formats.size() && m_formats[channel].rangeMaxReachable;
}

DataRawType HardwareOscilloscopeNVSRV::getDataRawType(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    return static_cast<DataRawType>(channel < m_formats.size() ? m_formats[channel].rawType : 0);
}

} // namespace Morvak
