#include "network/hardware_oscilloscope_nvsrv.h"
#include "network/wire/commands.h"

#include "core/samples/rawtypes.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace Morvak {

namespace {

constexpr uint32_t DEVICE_EVENT_TERRABEL_ERROR = 9;
constexpr uint32_t DEVICE_EVENT_MEASUREMENT_ABORTED = 12;

} // namespace

bool HardwareOscilloscopeNVSRV::ofCurrentRun() const
{
    MutexLock lock(m_stateMutex);
    return arrivalRunTag() == m_run->tag.load();
}

void HardwareOscilloscopeNVSRV::onMessage(const Network::Message& message)
{
    switch (message.command()) {
    case Network::Command::SCP_CHANNEL_CONFIGURATION:
    case Network::Command::SCP_DATA_OVERFLOW:
    case Network::Command::SCP_TRIGGERED:
    case Network::Command::SCP_STREAM_DATA:
    case Network::Command::SCP_TENAXIL_DATA:
        // What the server sent of a run before a later start's reply is of no use.
        if (!ofCurrentRun())
            return;
        break;
    default:
        break;
    }
    switch (message.command()) {
    case Network::Command::SCP_CHANNEL_CONFIGURATION:
        onChannelConfiguration(message);
        break;
    case Network::Command::SCP_DATA_OVERFLOW:
        onOverflow();
        break;
    case Network::Command::SCP_TRIGGERED:
        onTriggered(message);
        break;
    case Network::Command::SCP_STREAM_DATA:
        onStreamData(message);
        break;
    case Network::Command::SCP_TENAXIL_DATA:
        onTenaxilData(message);
        break;
    default:
        AbstractHardwareNVSRV::onMessage(message);
        break;
    }
}

void HardwareOscilloscopeNVSRV::onDeviceEvent(uint32_t event, uint32_t value)
{
    if (event == DEVICE_EVENT_TERRABEL_ERROR)
        eventScpTerrabelError(static_cast<uint16_t>(value));
    // The server's instrument ended the run without data (a transfer of it failed there): the
    // run ends here too, or this front would wait for a data ready that never comes and refuse
    // every start as one still running.
    else if (event == DEVICE_EVENT_MEASUREMENT_ABORTED && ofCurrentRun())
        eventMeasurementAborted();
}

void HardwareOscilloscopeNVSRV::onChannelConfiguration(const Network::Message& message)
{
    // Read whole before anything is stored: a short message changes nothing.
    Network::DataUnpacker payload = message.unpacker();
    Network::DataUnpacker head = payload.readBlock();
    const uint64_t validSamples = head.readU64();
    std::vector<ChannelFormat> formats(capabilities().channels.size());
    for (ChannelFormat& format : formats) {
        Network::DataUnpacker block = payload.readBlock();
        format.rawType = dataRawTypeFromWire(block.readU32());
        format.minimum = block.readU64();
        format.zero = block.readU64();
        format.maximum = block.readU64();
        format.rangeMaxReachable = block.readU8() != 0;
    }
    std::shared_ptr<StreamRun> run;
    {
        MutexLock lock(m_stateMutex);
        m_validSampleCount = validSamples;
        m_formats = std::move(formats);
        run = m_run;
    }
    if (run->mode != MeasureMode::STREAM) {
        eventDataReady();
        // The front may have started a stream from the data-ready event.
        MutexLock lock(m_stateMutex);
        run = m_run;
        if (run->mode != MeasureMode::STREAM)
            return;
    }
    std::shared_ptr<Rings> rings = makeRings(*run);
    std::shared_ptr<Rings> replaced;
    MutexLock lock(m_stateMutex);
    // A start since then has dropped this run: its rings are not wanted.
    if (m_run == run) {
        replaced = std::move(m_rings);
        m_rings = std::move(rings);
    }
}

std::shared_ptr<HardwareOscilloscopeNVSRV::Rings>
HardwareOscilloscopeNVSRV::makeRings(const StreamRun& run) const
{
    auto rings = std::make_shared<Rings>();
    rings->chunkSamples = run.recordLength;
    MutexLock lock(m_stateMutex);
    const std::size_t channels = m_formats.size();
    rings->pools.resize(channels);
    rings->sampleSizes.assign(channels, 0);
    for (std::size_t c = 0; c < channels; ++c) {
        rings->sampleSizes[c] = dataRawTypeSize(m_formats[c].rawType);
        if (c >= run.channels.size() || !run.channels[c])
            continue;
        rings->lastChannel = static_cast<uint16_t>(c);
        // A size that does not fit throws "hier" from the pool.
        const uint64_t bytes = run.recordLength > SIZE_MAX / std::max<uint64_t>(1, rings->sampleSizes[c])
            ? 0
            : run.recordLength * rings->sampleSizes[c];
        rings->pools[c] = std::make_unique<DataBufferPool>(static_cast<std::size_t>(bytes), RING_BUFFERS);
    }
    return rings;
}

void HardwareOscilloscopeNVSRV::onOverflow()
{
    std::shared_ptr<StreamRun> run;
    {
        MutexLock lock(m_stateMutex);
        run = m_run;
    }
    if (!run->stopped.exchange(true))
        eventDataOverflow();
}

void HardwareOscilloscopeNVSRV::onTriggered(const Network::Message& message)
{
    Network::DataUnpacker payload = message.unpacker();
    Network::DataUnpacker how = payload.readBlock();
    const bool timeout = how.readU8() != 0;
    const bool force = how.readU8() != 0;
    Network::DataUnpacker channelBlock = payload.readBlock();
    std::vector<bool> channels(capabilities().channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c)
        channels[c] = channelBlock.readU8() != 0;
    Network::DataUnpacker inputBlock = payload.readBlock();
    std::vector<bool> inputs(capabilities().triggerInputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        inputs[i] = inputBlock.readU8() != 0;
    {
        MutexLock lock(m_stateMutex);
        m_timeoutTriggered = timeout;
        m_forceTriggered = force;
        m_channelTriggered = std::move(channels);
        m_inputTriggered = std::move(inputs);
    }
    eventTriggered();
}

void HardwareOscilloscopeNVSRV::onStreamData(const Network::Message& message)
{
    std::shared_ptr<StreamRun> run;
    std::shared_ptr<Rings> rings;
    {
        MutexLock lock(m_stateMutex);
        run = m_run;
        rings = m_rings;
    }
    if (run->stopped.load() || !rings)
        return;
    Network::DataUnpacker payload = message.unpacker();
    const uint32_t samples = payload.readU32();
    const uint16_t channels = payload.readU16();
    payload.readU16();
    for (uint16_t c = 0; c < channels; ++c) {
        payload.readU32();
        const Network::DataUnpacker::Blob blob = payload.readBlob();
        if (blob.size == 0)
            continue;
        // Only a channel of the stream, with exactly a chunk's worth of its samples.
        if (c >= rings->pools.size() || !rings->pools[c]
            || uint64_t(samples) * rings->sampleSizes[c] != blob.size)
            continue;
        const bool written = rings->pools[c]->write(blob.data, blob.size, [&] {
            if (c == rings->lastChannel)
                eventDataReady();
        });
        if (!written) {
            if (!run->stopped.exchange(true))
                eventDataOverflow();
            return;
        }
    }
}

void HardwareOscilloscopeNVSRV::onTenaxilData(const Network::Message& message)
{
    Network::DataUnpacker payload = message.unpacker();
    const std::vector<uint8_t> results = payload.readBytes();
    for (std::size_t c = 0; c < results.size() && c < m_tenaxil.size(); ++c)
        m_tenaxil[c] = tenaxilResultFromWire(results[c]);
    eventDataReady();
}

uint32_t HardwareOscilloscopeNVSRV::getData(void** buffers, uint16_t channelCount, uint32_t start,
                                            uint32_t count)
{
    if (!buffers)
        return 0;
    std::shared_ptr<StreamRun> run;
    std::shared_ptr<Rings> rings;
    {
        MutexLock lock(m_stateMutex);
        run = m_run;
        rings = m_rings;
    }
    if (run->mode == MeasureMode::BLOCK)
        return getBlockData(buffers, channelCount, start, count);
    if (run->mode == MeasureMode::STREAM && rings)
        return getStreamData(*rings, buffers, channelCount, start, count);
    return 0;
}

namespace {

// The block data reply a server sends when it delivers every sample asked for: [uint32 samples]
// [uint16 channels][2 bytes] and per channel [4 bytes][uint32 n][n bytes], one channel for each
// buffer passed that the instrument has, n the samples' bytes of a wanted channel and 0 for the
// others. The samples of each wanted channel form one part, to be received into its buffer.
struct ExpectedBlock {
    uint32_t payloadSize = 0;
    uint16_t channels = 0;
    std::vector<uint32_t> blobSizes;
    std::vector<morvak_nw_reply_part> parts;
};

// The reply of `count` samples into `into`, or none (empty parts) when it cannot be placed.
ExpectedBlock expectedBlock(void* const* into, uint16_t channelCount, uint32_t count,
                            const std::vector<uint64_t>& sizes)
{
    // What the transport takes: at most 64 parts, and 64 KiB of the payload outside them.
    constexpr std::size_t MAX_PARTS = 64;
    constexpr uint64_t MAX_FIELDS = 64 * 1024;
    ExpectedBlock expected;
    expected.channels = static_cast<uint16_t>(std::min<std::size_t>(channelCount, sizes.size()));
    if (8 + 8 * uint64_t(expected.channels) > MAX_FIELDS)
        return {};
    uint64_t at = 8;
    for (uint16_t c = 0; c < expected.channels; ++c) {
        at += 8;
        const uint64_t bytes = into[c] ? uint64_t(count) * sizes[c] : 0;
        if (bytes > UINT32_MAX || at + bytes > UINT32_MAX || expected.parts.size() == MAX_PARTS)
            return {};
        expected.blobSizes.push_back(static_cast<uint32_t>(bytes));
        if (bytes)
            expected.parts.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(bytes), into[c]});
        at += bytes;
    }
    expected.payloadSize = static_cast<uint32_t>(at);
    if (expected.parts.empty())
        return {};
    return expected;
}

// True when the fields of a placed reply (the bytes outside its parts) say what was expected: every
// sample asked for, each channel's samples where its part put them.
bool placedAsExpected(const Network::Message& reply, const ExpectedBlock& expected, uint32_t count)
{
    Network::DataUnpacker fields = reply.unpacker();
    if (fields.readU32() != count || fields.readU16() != expected.channels)
        return false;
    fields.readU16();
    for (uint32_t size : expected.blobSizes) {
        fields.readU32();
        if (fields.readU32() != size)
            return false;
    }
    return fields.remaining() == 0;
}

} // namespace

template <class Use>
uint32_t HardwareOscilloscopeNVSRV::fetchBlock(const void* const* wanted, uint16_t channelCount,
                                               uint32_t start, uint32_t count, void* const* into,
                                               const std::vector<uint64_t>& sizes, Use&& use)
{
    std::vector<bool> asked(channelCount);
    for (uint16_t c = 0; c < channelCount; ++c)
        asked[c] = wanted[c] != nullptr;
    Network::DataPacker request;
    request.writeU32(start);
    request.writeU32(count);
    request.writeU16(channelCount);
    request.writeBits(asked);
    const ExpectedBlock expected = into ? expectedBlock(into, channelCount, count, sizes) : ExpectedBlock {};
    bool placed = false;
    const auto reply = expected.parts.empty()
        ? Network::requestAndWait(*connection(), Network::Command::OSCILLOSCOPE_BLOCK_DATA, &request)
        : Network::requestAndWaitInto(*connection(), Network::Command::OSCILLOSCOPE_BLOCK_DATA, request,
                                      expected.payloadSize, expected.parts, placed);
    if (reply->isError())
        return 0;
    std::vector<const void*> raw(channelCount, nullptr);
    if (placed && placedAsExpected(*reply, expected, count)) {
        // The samples are in the host's buffers already.
        for (uint16_t c = 0; c < expected.channels; ++c)
            if (expected.blobSizes[c])
                raw[c] = into[c];
        use(raw.data(), count);
        return count;
    }
    // Any other reply is read as a whole; one placed otherwise than expected is put together first.
    std::vector<uint8_t> joined;
    if (placed)
        joined = Network::joinPlacedPayload(*reply, expected.payloadSize, expected.parts);
    Network::DataUnpacker payload
        = placed ? Network::DataUnpacker(joined.data(), joined.size()) : reply->unpacker();
    uint32_t delivered = std::min(payload.readU32(), count);
    const uint16_t channels = payload.readU16();
    payload.readU16();
    // The blobs first: what every wanted channel holds bounds what is delivered for each.
    for (uint16_t c = 0; c < channels; ++c) {
        payload.readU32();
        const Network::DataUnpacker::Blob blob = payload.readBlob();
        if (blob.size == 0 || c >= channelCount || !wanted[c] || c >= sizes.size() || sizes[c] == 0)
            continue;
        delivered = static_cast<uint32_t>(std::min<uint64_t>(delivered, blob.size / sizes[c]));
        raw[c] = blob.data;
    }
    use(raw.data(), delivered);
    return delivered;
}

uint32_t HardwareOscilloscopeNVSRV::getBlockData(void** buffers, uint16_t channelCount, uint32_t start,
                                                 uint32_t count)
{
    const std::vector<uint64_t> sizes = sampleSizes();
    return fetchBlock(
        buffers, channelCount, start, count, buffers, sizes, [&](const void* const* raw, uint32_t delivered) {
            for (uint16_t c = 0; c < channelCount; ++c)
                if (raw[c] && raw[c] != buffers[c])
                    std::memcpy(buffers[c], raw[c], static_cast<std::size_t>(uint64_t(delivered) * sizes[c]));
        });
}

std::vector<uint64_t> HardwareOscilloscopeNVSRV::sampleSizes() const
{
    std::vector<uint64_t> sizes;
    MutexLock lock(m_stateMutex);
    for (const ChannelFormat& format : m_formats)
        sizes.push_back(dataRawTypeSize(format.rawType));
    return sizes;
}

std::vector<uint64_t> HardwareOscilloscopeNVSRV::takeRawScratch()
{
    std::vector<uint64_t> scratch;
    MutexLock lock(m_scratchMutex);
    scratch.swap(m_rawScratch);
    return scratch;
}

void HardwareOscilloscopeNVSRV::giveRawScratch(std::vector<uint64_t>&& scratch)
{
    if (scratch.capacity() * sizeof(uint64_t) > RAW_SCRATCH_KEPT)
        return;
    MutexLock lock(m_scratchMutex);
    if (scratch.capacity() > m_rawScratch.capacity())
        m_rawScratch.swap(scratch);
}

std::optional<uint32_t> HardwareOscilloscopeNVSRV::readInPlace(void* const* wanted, uint16_t channelCount,
                                                               uint32_t start, uint32_t count, RawUse use,
                                                               void* context)
{
    if (!wanted)
        return std::nullopt;
    {
        MutexLock lock(m_stateMutex);
        if (m_run->mode != MeasureMode::BLOCK)
            return std::nullopt;
    }
    const std::vector<uint64_t> sizes = sampleSizes();
    // The reply's words are received into this instrument's raw buffer, each wanted channel at a
    // cache line of its own, and lent from there.
    std::vector<uint64_t> scratch = takeRawScratch();
    std::vector<void*> into(channelCount, nullptr);
    std::vector<uint64_t> offsets(channelCount, 0);
    uint64_t words = 0;
    for (uint16_t c = 0; c < channelCount && c < sizes.size(); ++c) {
        if (!wanted[c])
            continue;
        offsets[c] = words;
        words += (uint64_t(count) * sizes[c] + 63) / 64 * 8;
    }
    const bool lend = words > 0 && words <= UINT32_MAX / 8;
    if (lend) {
        if (scratch.size() < words)
            scratch.resize(static_cast<std::size_t>(words));
        for (uint16_t c = 0; c < channelCount && c < sizes.size(); ++c)
            if (wanted[c])
                into[c] = scratch.data() + offsets[c];
    }
    bool called = false;
    const uint32_t delivered = fetchBlock(
        wanted, channelCount, start, count, lend ? into.data() : nullptr, sizes,
        [&](const void* const* raw, uint32_t got) {
            // The words of a channel read from the reply itself start wherever the reply put its
            // blob: one that is not aligned for its sample size is copied once into a buffer of
            // its own.
            std::vector<const void*> aligned(raw, raw + channelCount);
            std::vector<std::vector<uint64_t>> copies;
            for (uint16_t c = 0; c < channelCount; ++c) {
                if (!raw[c] || reinterpret_cast<uintptr_t>(raw[c]) % std::bit_floor(sizes[c]) == 0)
                    continue;
                std::vector<uint64_t>& copy = copies.emplace_back((uint64_t(got) * sizes[c] + 7) / 8);
                std::memcpy(copy.data(), raw[c], static_cast<std::size_t>(uint64_t(got) * sizes[c]));
                aligned[c] = copy.data();
            }
            use(context, aligned.data(), got);
            called = true;
        });
    giveRawScratch(std::move(scratch));
    if (!called)
        use(context, std::vector<const void*>(channelCount, nullptr).data(), 0);
    return delivered;
}

void HardwareOscilloscopeNVSRV::Rings::releaseChunk()
{
    for (std::size_t c = 0; c < claimed.size(); ++c)
        if (claimed[c])
            pools[c]->release(*claimed[c]);
    claimed.clear();
    readOpen = false;
}

uint32_t HardwareOscilloscopeNVSRV::getStreamData(Rings& rings, void** buffers, uint16_t channelCount,
                                                  uint32_t start, uint32_t count)
{
    MutexLock lock(rings.readMutex);
    if (!rings.readOpen) {
        // One chunk of every stream channel, or none (the list keeps its room between reads).
        std::vector<DataBufferPool::Buffer*>& claimed = rings.claimed;
        claimed.assign(rings.pools.size(), nullptr);
        for (std::size_t c = 0; c < rings.pools.size(); ++c) {
            if (!rings.pools[c])
                continue;
            claimed[c] = rings.pools[c]->claim();
            if (!claimed[c]) {
                for (std::size_t k = 0; k < c; ++k)
                    if (claimed[k])
                        rings.pools[k]->unclaim(*claimed[k]);
                claimed.clear();
                return 0;
            }
        }
        rings.readOpen = true;
    }
    const uint64_t end = std::min<uint64_t>(uint64_t(start) + count, rings.chunkSamples);
    const uint32_t delivered = start < end ? static_cast<uint32_t>(end - start) : 0;
    for (uint16_t c = 0; c < channelCount && c < rings.claimed.size(); ++c) {
        if (!buffers[c] || !rings.claimed[c] || delivered == 0)
            continue;
        const uint64_t size = rings.sampleSizes[c];
        std::memcpy(buffers[c], rings.claimed[c]->data.get() + uint64_t(start) * size,
                    static_cast<std::size_t>(uint64_t(delivered) * size));
    }
    return delivered;
}

bool HardwareOscilloscopeNVSRV::releaseRecord() noexcept
{
    try {
        std::shared_ptr<Rings> rings;
        {
            MutexLock lock(m_stateMutex);
            rings = m_rings;
        }
        if (!rings)
            return true;
        MutexLock lock(rings->readMutex);
        if (rings->readOpen)
            rings->releaseChunk();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace Morvak
