/*
 * Links a USBIO channel to the hardware objects built on it: device events, identity and I2C
 * queries, and the oscilloscope data stream. An event is filtered and tagged on the thread it
 * arrives on, posted to the object's loop and dispatched there to the most derived handler. Stream
 * data runs from startDataStream through readData, which waits for a block and keeps it held
 * across reads, to postProcessData; releaseRecord, a new start or a stop gives the block back. One
 * mutex covers the held block, and the atomic hang guard, when not 0, also tells a waiting read
 * that its stream still runs.
 */
#include "usb/hardware_usb.h"

#include "core/runtime/deliveringtag.h"
#include "core/runtime/threadpooltask.h"
#include "core/samples/saturate.h"

#include "morvak_m.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace Morvak {

namespace {

struct UsbProductRow {
    uint16_t usbProductId;
    uint32_t productId;
};

// Not sorted, so the lookup scans it. Two USB ids, 19 and 65, share product 18, so a product id
// does not lead back to a single USB id.
constexpr UsbProductRow kUsbProducts[] = {
    {9, 13},  {11, 15}, {15, 20}, {19, 18}, {65, 18}, {27, 22}, {32, 24}, {33, 25}, {35, 31}, {36, 32},
    {37, 34}, {38, 36}, {39, 37}, {40, 38}, {64, 19}, {68, 33}, {70, 35}, {71, 39}, {72, 40},
};

// Below this many samples per channel post-processing runs on the calling thread: a pool task
// costs more than shifting and clipping a record of this size.
constexpr uint32_t kPostProcessInlineBelow = 16384;

// The number of samples one time step takes in an interleaved stream block: disabled channels have
// no place in it. Both the block size at the start and the read stride are built on this count, so
// the enabled flags must not change between the two.
uint64_t enabledCount(const std::vector<AbstractHardwareOscilloscopeUSB::ChannelEntry>& entries)
{
    return static_cast<uint64_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.enabled; }));
}

// The N-way split of the whole block into the first n given buffers.
uint32_t splitBlock(const uint8_t* source, uint64_t total, uint64_t bytes, void* const* d, uint64_t n)
{
    // The 8-bit case returns from its own switch, so what follows treats the block as 16-bit
    // words. The default labels stand for 6 channels; readData calls this with n from 2 to 6 and a
    // sample size of 1 or 2 bytes, and any other n would index past the buffers found.
    if (bytes == 1) {
        const auto* s = source;
        auto b = [d](int i) { return static_cast<uint8_t*>(d[i]); };
        switch (n) {
        case 2:
            return morvak_m_deinterleave2_u8(s, total, b(0), b(1));
        case 3:
            return morvak_m_deinterleave3_u8(s, total, b(0), b(1), b(2));
        case 4:
            return morvak_m_deinterleave4_u8(s, total, b(0), b(1), b(2), b(3));
        case 5:
            return morvak_m_deinterleave5_u8(s, total, b(0), b(1), b(2), b(3), b(4));
        default:
            return morvak_m_deinterleave6_u8(s, total, b(0), b(1), b(2), b(3), b(4), b(5));
        }
    }
    const auto* s = reinterpret_cast<const uint16_t*>(source);
    auto w = [d](int i) { return static_cast<uint16_t*>(d[i]); };
    switch (n) {
    case 2:
        return morvak_m_deinterleave2_u16(s, total, w(0), w(1));
    case 3:
        return morvak_m_deinterleave3_u16(s, total, w(0), w(1), w(2));
    case 4:
        return morvak_m_deinterleave4_u16(s, total, w(0), w(1), w(2), w(3));
    case 5:
        return morvak_m_deinterleave5_u16(s, total, w(0), w(1), w(2), w(3), w(4));
    default:
        return morvak_m_deinterleave6_u16(s, total, w(0), w(1), w(2), w(3), w(4), w(5));
    }
}

} // namespace

uint32_t productIdOfUsbProductId(uint16_t usbProductId)
{
    for (const UsbProductRow& row : kUsbProducts)
        if (row.usbProductId == usbProductId)
            return row.productId;
    return 0;
}

namespace UsbIo {
inline constexpr uint32_t I2C_WRITE = 0x4000a;
inline constexpr uint32_t I2C_READ = 0x4000b;
inline constexpr uint32_t I2C_WRITE_READ = 0x4000c;
} // namespace UsbIo

uint32_t answerControllerI2cIo(AbstractFX& fx, uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                               uint32_t* outLength)
{
    // The checks run in a fixed order, id, then input, then output, so a request that breaks
    // several rules answers with the first of them.
    const bool reads = id == UsbIo::I2C_READ || id == UsbIo::I2C_WRITE_READ;
    if (id != UsbIo::I2C_WRITE && !reads)
        return IoResult::UNKNOWN_ID;
    if (!in || (id == UsbIo::I2C_READ ? inLength != 1 : inLength < 2))
        return IoResult::BAD_ARGUMENTS;
    // A plain write must pass null for both out and outLength; giving either one is refused rather
    // than ignored.
    if (reads ? (!out || !outLength || *outLength == 0) : (out || outLength))
        return IoResult::BAD_OUTPUT;
    try {
        const uint16_t device = in[0];
        // The first input byte is the device and the rest is payload: {0x20, 0x01, 0xFF} sends the
        // two bytes 01 FF to device 0x20. A plain read has one input byte, which leaves this span
        // empty. ByteSpan takes a mutable pointer, hence the cast.
        const ByteSpan written {inLength - 1, const_cast<uint8_t*>(in + 1)};
        ByteSpan read {reads ? *outLength : 0u, static_cast<uint8_t*>(out)};
        if (id == UsbIo::I2C_WRITE)
            fx.i2cWrite(device, written, true);
        else if (id == UsbIo::I2C_READ)
            fx.i2cRead(device, read, true);
        else
            fx.i2cWriteRead(device, written, read);
    } catch (const std::exception&) {
        return IoResult::NOT_AVAILABLE;
    }
    return IoResult::DONE;
}

uint32_t answerVersionWordIo(const Version& version, const uint8_t* in, uint64_t inLength, void* out,
                             uint32_t* outLength)
{
    if (in || inLength != 0 || !out || !outLength || *outLength != 8)
        return IoResult::BAD_ARGUMENTS;
    const uint64_t word = uint64_t(version.getMajor()) | uint64_t(version.getMinor()) << 16
        | uint64_t(version.getRelease()) << 32 | uint64_t(version.getBuild()) << 48;
    std::memcpy(out, &word, 8);
    return IoResult::DONE;
}

// ---- AbstractHardwareUSB ----

AbstractHardwareUSB::AbstractHardwareUSB(std::shared_ptr<USBIO> usb) : m_usb(std::move(usb))
{
    // Reads m_usb, because the parameter has already been moved from; the channel must not be
    // null. A USB id missing from the table gives 0 and leaves the product id in HardwareInfo as
    // it was.
    if (const uint32_t product = productIdOfUsbProductId(m_usb->productId()))
        info().productId = product;
}

AbstractHardwareUSB::~AbstractHardwareUSB() = default;

void AbstractHardwareUSB::connectSlots(const std::weak_ptr<AbstractHardware>& self)
{
    AbstractHardware::connectSlots(self);
    // The slot runs on libmorvak-usb's thread and only posts; the task reaches the object only
    // if it still exists when the loop runs it.
    std::weak_ptr<AbstractHardware> weak = self;
    // The slot captures this as well as the weak reference: the filter and the tag are virtual
    // calls made on the arriving thread, while the posted task goes through the weak reference
    // alone.
    track(connectTracked(m_usb->deviceEventSignal(), weak, [this, weak](uint32_t event) {
        if (!handlesDeviceEvent(event))
            return;
        // Taken here and not in the task: by the time the loop runs the task a new start may have
        // raised the tag, and a late event of the old run would then pass for one of the new run.
        const uint64_t tag = deviceEventTag();
        // The cast back must be dynamic, as C++ allows no static_cast down from a virtual base.
        eventLoop().post([weak, event, tag] {
            if (const std::shared_ptr<AbstractHardware> hardware = weak.lock())
                if (auto* usb = dynamic_cast<AbstractHardwareUSB*>(hardware.get()))
                    usb->dispatchDeviceEvent(event, tag);
        });
    }));
}

uint64_t AbstractHardwareUSB::deliveringEventTag() const
{
    // The lookup key is this object's address as an AbstractHardwareUSB, the same one
    // dispatchDeviceEvent opens its scope with.
    return DeliveringTag::of(this);
}

void AbstractHardwareUSB::dispatchDeviceEvent(uint32_t event, uint64_t tag)
{
    // The scope spans the whole dispatch, so every handler called below, and the fallback in the
    // catch, sees this event's tag through deliveringEventTag.
    const DeliveringTag::Scope delivering(this, tag);
    try {
        onDeviceEvent(event);
    } catch (...) {
        // The handler's work is lost, but a removal is never.
        if (event == MORVAK_USB_EVENT_DEVICE_REMOVED)
            markRemoved();
    }
}

void AbstractHardwareUSB::onDeviceEvent(uint32_t event)
{
    if (event == MORVAK_USB_EVENT_DEVICE_REMOVED)
        markRemoved();
}

bool AbstractHardwareUSB::handlesDeviceEvent(uint32_t) const
{
    return true;
}

uint32_t AbstractHardwareUSB::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                 uint32_t* outLength)
{
    uint16_t value = 0;
    bool exactLength = false;
    switch (id) {
    case UsbIo::BCD_DEVICE:
        value = m_usb->bcdDevice();
        break;
    case UsbIo::BCD_USB:
        value = m_usb->bcdUSB();
        break;
    case UsbIo::VENDOR_ID:
        value = m_usb->vendorId();
        exactLength = true;
        break;
    case UsbIo::PRODUCT_ID:
        value = m_usb->productId();
        exactLength = true;
        break;
    default:
        return AbstractHardware::io(id, in, inLength, out, outLength);
    }
    // The two bcd ids accept a larger buffer and report 2 bytes written; the vendor and product
    // ids refuse any length but 2. With *outLength at 8, id 22 succeeds and 0x40002 answers
    // BAD_ARGUMENTS.
    if (in || inLength != 0 || !out || !outLength || (exactLength ? *outLength != 2 : *outLength < 2))
        return IoResult::BAD_ARGUMENTS;
    if (value == 0)
        return IoResult::NOT_AVAILABLE;
    // Copied bytewise because the caller's buffer need not be aligned for a 16-bit store.
    std::memcpy(out, &value, 2);
    *outLength = 2;
    return IoResult::DONE;
}

// ---- AbstractHardwareOscilloscopeUSB ----

AbstractHardwareOscilloscopeUSB::AbstractHardwareOscilloscopeUSB(uint16_t channelCount)
    : AbstractHardwareOscilloscope(channelCount), m_channelEntries(channelCount)
{
    // usb() is usable here because AbstractHardwareUSB is a virtual base, built by the most
    // derived class before this constructor runs.
    capabilities().streamBufferMemoryMax = usb()->getDataStreamMemorySizeMax();
    capabilities().streamDataRateMax = usb()->getDataStreamRateMax();
}

AbstractHardwareOscilloscopeUSB::~AbstractHardwareOscilloscopeUSB() = default;

void AbstractHardwareOscilloscopeUSB::onDeviceEvent(uint32_t event)
{
    switch (event) {
    case MORVAK_USB_EVENT_DATA_READY:
        // A data ready whose handling failed (the record's place or state could not be read) has
        // ended its block without data: the run ends aborted, never in silence, which would leave
        // a host (or a combination waiting for every member) waiting for data that never comes.
        try {
            eventDataReady();
        } catch (const std::exception&) {
            eventMeasurementAborted();
        }
        break;
    case MORVAK_USB_EVENT_DATA_OVERFLOW:
        eventDataOverflow();
        break;
    case MORVAK_USB_EVENT_TRIGGERED:
        eventTriggered();
        break;
    default:
        AbstractHardwareUSB::onDeviceEvent(event);
    }
}

void AbstractHardwareOscilloscopeUSB::settle(std::chrono::microseconds duration) const
{
    // A 50 ms wait sleeps 20, 20 and 10 ms. The leaving check comes before each slice and once
    // more after the last, so even a zero duration throws on a unit that is leaving.
    for (auto left = duration;; left -= SETTLE_SLICE) {
        if (isLeaving())
            throw std::runtime_error("Object removed");
        if (left <= std::chrono::microseconds::zero())
            return;
        usbSleep(std::min<std::chrono::microseconds>(left, SETTLE_SLICE));
    }
}

uint32_t AbstractHardwareOscilloscopeUSB::getData(void** buffers, uint16_t channelCount, uint32_t start,
                                                  uint32_t count)
{
    const uint32_t n = readData(buffers, channelCount, start, count);
    // Works on the count actually read, not the one asked for, so the part of the buffers that
    // readData did not fill is left alone.
    return postProcessData(buffers, channelCount, n);
}

DataRawType AbstractHardwareOscilloscopeUSB::getDataRawType(uint16_t channel)
{
    if (channel < m_channelEntries.size() && m_channelEntries[channel].coupling == COUPLING_RESISTANCE)
        return DataRawType::FLOAT32;
    return m_rawType;
}

uint32_t AbstractHardwareOscilloscopeUSB::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                             uint32_t* outLength)
{
    // The oscilloscope base is asked first, and the USB ids are tried when it does not know the
    // id. Any other answer, errors included, is final.
    const uint32_t result = AbstractHardwareOscilloscope::io(id, in, inLength, out, outLength);
    if (result != IoResult::UNKNOWN_ID)
        return result;
    return AbstractHardwareUSB::io(id, in, inLength, out, outLength);
}

uint32_t AbstractHardwareOscilloscopeUSB::readData(void** buffers, uint16_t channelCount, uint32_t start,
                                                   uint32_t count)
{
    if (m_measureMode != MODE_STREAM)
        return 0;
    const uint64_t n = enabledCount(m_channelEntries);
    // With no channel enabled there is nothing to copy, and the read counts as fully delivered
    // without touching a block.
    if (n == 0)
        return count;
    // Held through the whole wait and the copy, so the block cannot be given back under a running
    // read. Another thread that calls releaseRecord therefore waits until this read ends.
    MutexLock hold(m_heldBlockMutex);
    if (!m_heldBlock) {
        // The block a data ready announced can reach the host's ring any time later (a loaded
        // host completes its transfer late): the read waits for it however long that takes, and
        // ends early only with the stream. A broken stream or a gone device fails the lock
        // (MorvakUSBStatusError); a stop ends the wait with no block; a unit leaving fails as
        // a removed one; a block that never comes fails the read once the hang guard has passed.
        const auto guard = std::chrono::milliseconds(m_streamHangGuardMs.load());
        // Measured on the steady clock, so a change of the system time neither cuts the wait short
        // nor stretches it.
        const auto begun = std::chrono::steady_clock::now();
        std::unique_ptr<DataStreamBufferLock> held;
        for (;;) {
            // Each attempt takes a fresh lock and drops it before sleeping, so no empty lock is
            // kept while the block is on its way. The guard value is read again on each pass
            // because stopDataStream sets it to 0 to end this loop; without a running stream it is
            // 0 from the start, and the read makes a single attempt.
            held = std::make_unique<DataStreamBufferLock>(*usb());
            if (held->holdsSamples())
                break;
            held.reset();
            if (m_streamHangGuardMs.load() == 0)
                return 0;
            if (isLeaving())
                throw std::runtime_error("Object removed");
            if (std::chrono::steady_clock::now() - begun > guard)
                checkUsbStatus(MORVAK_USB_STATUS_TIMEOUT);
            usbSleep(std::chrono::milliseconds(1));
        }
        m_heldBlock = std::move(held);
    }
    const DataStreamBufferLock& lock = *m_heldBlock;
    const uint64_t bytes = dataRawTypeSize(static_cast<uint32_t>(m_rawType));
    const uint64_t k = m_streamBlockFactor;
    if (bytes == 0 || k == 0 || !buffers)
        return 0;
    // With block factor k the stream runs k times faster than asked, and one sample in k is
    // delivered. For 2 enabled channels and k = 3 the stride is 6, so a 1200-byte block of 16-bit
    // samples holds 600 / 6 = 100 samples per channel.
    const uint64_t stride = n * k;
    const uint64_t perChannel = lock.size() / (bytes * stride);

    // The fixed splitters write the block's whole share into each buffer: only for a read of
    // exactly that share.
    if (k == 1 && n >= 2 && n <= 6 && (bytes == 1 || bytes == 2) && channelCount > 0 && start == 0
        && count == perChannel) {
        void* given[6] = {};
        uint64_t found = 0;
        for (uint16_t c = 0; c < channelCount && found < n; ++c)
            if (buffers[c])
                given[found++] = buffers[c];
        // Fewer buffers than enabled channels, for example a null for one the host does not want,
        // falls through to the general path below, which can skip a channel.
        if (found == n)
            return splitBlock(lock.data(), lock.size() / bytes, bytes, given, n) == MORVAK_M_STATUS_SUCCESS
                ? count
                : 0;
    }

    const uint64_t available = start < perChannel ? perChannel - start : 0;
    count = static_cast<uint32_t>(std::min<uint64_t>(count, available));
    if (count == 0)
        return 0;
    // The index of the first wanted sample of the first enabled channel: with stride 6 and start
    // 10 it is 60, and the next enabled channel begins at 61.
    uint64_t position = static_cast<uint64_t>(start) * stride;
    for (uint16_t c = 0; c < channelCount && c < m_channelEntries.size(); ++c) {
        if (!m_channelEntries[c].enabled)
            continue;
        if (buffers[c]
            && morvak_m_deinterleave(lock.data(), position, stride, count, static_cast<uint32_t>(bytes),
                                     buffers[c])
                != MORVAK_M_STATUS_SUCCESS)
            return 0;
        // Advances even when the channel's buffer is null, since its samples still take a place in
        // the block. Disabled channels were skipped above because they have none.
        ++position;
    }
    return count;
}

bool AbstractHardwareOscilloscopeUSB::releaseRecord() noexcept
{
    // The function is noexcept, so an exception let out here would end the process; it becomes
    // false instead.
    try {
        dropHeldBlock();
        return true;
    } catch (...) {
        return false;
    }
}

void AbstractHardwareOscilloscopeUSB::dropHeldBlock()
{
    // Waits for a read in progress, then destroys the lock object, which gives the block back.
    // Does nothing when no block is held.
    MutexLock hold(m_heldBlockMutex);
    m_heldBlock.reset();
}

uint32_t AbstractHardwareOscilloscopeUSB::postProcessChannel(void* data, uint16_t channel, uint32_t count)
{
    const uint8_t s = m_codeShift;
    const bool clip = m_clipRawCodes;
    switch (m_rawType) {
    case DataRawType::UINT8: {
        auto* p = static_cast<uint8_t*>(data);
        // The limits are capped before they are narrowed: a raw maximum of 0x100 cast straight to
        // 8 bits would become 0 and clip every sample to nothing.
        const auto lo = static_cast<uint8_t>(std::min<uint64_t>(getDataRawMin(channel), 0xFF));
        const auto hi = static_cast<uint8_t>(std::min<uint64_t>(getDataRawMax(channel), 0xFF));
        if (clip)
            s > 0 ? morvak_m_shr_clip_u8(p, p, count, s, lo, hi) : morvak_m_clip_u8(p, p, count, lo, hi);
        else if (s > 0)
            morvak_m_shr_u8(p, p, count, s);
        return count;
    }
    case DataRawType::UINT16: {
        auto* p = static_cast<uint16_t*>(data);
        const auto lo = static_cast<uint16_t>(std::min<uint64_t>(getDataRawMin(channel), 0xFFFF));
        const auto hi = static_cast<uint16_t>(std::min<uint64_t>(getDataRawMax(channel), 0xFFFF));
        if (clip)
            s > 0 ? morvak_m_shr_clip_u16(p, p, count, s, lo, hi) : morvak_m_clip_u16(p, p, count, lo, hi);
        else if (s > 0)
            morvak_m_shr_u16(p, p, count, s);
        return count;
    }
    default:
        // The shift comes before the clamp, so the raw limits are compared with shifted codes.
        // With a shift of 4, 0xFFF0 becomes 0x0FFF first.
        if (s > 0 && !shiftSamplesRight(data, m_rawType, count, s))
            return 0;
        if (clip
            && !clampSamples(data, m_rawType, count, static_cast<int64_t>(getDataRawMin(channel)),
                             static_cast<int64_t>(getDataRawMax(channel))))
            return 0;
        return count;
    }
}

uint32_t AbstractHardwareOscilloscopeUSB::postProcessData(void** buffers, uint16_t channelCount,
                                                          uint32_t count)
{
    if (channelCount == 0 || count == 0 || !buffers)
        return count;
    uint32_t result = count;
    if (count < kPostProcessInlineBelow) {
        for (uint16_t c = 0; c < channelCount; ++c)
            if (buffers[c])
                result = std::min(result, postProcessChannel(buffers[c], c, count));
        return result;
    }
    auto step
        = [this](void* data, uint16_t channel, uint32_t n) { return postProcessChannel(data, channel, n); };
    using Task = ThreadPool::TaskFunctionHelper<uint32_t, decltype(step), void*, uint16_t, uint32_t>;
    std::vector<uint16_t> channels(channelCount);
    std::vector<std::unique_ptr<Task>> tasks;
    // Plain pointers for waitAll; they stay valid while the tasks vector grows because each task
    // lives in its own allocation.
    std::vector<ThreadPool::AbstractTask*> started;
    for (uint16_t c = 0; c < channelCount; ++c) {
        if (!buffers[c])
            continue;
        channels[c] = c;
        tasks.push_back(std::make_unique<Task>(step, buffers[c], channels[c], count));
        tasks.back()->start();
        started.push_back(tasks.back().get());
    }
    // Must finish before the results are read, and before this function returns and destroys the
    // tasks. Once one task has failed the result is 0 and stays 0, since the minimum with any
    // later count is 0.
    ThreadPool::waitAll(started);
    for (const auto& task : tasks)
        result = task->error() ? 0 : std::min(result, task->result());
    return result;
}

uint32_t AbstractHardwareOscilloscopeUSB::startDataStream(double sampleRate, uint64_t recordLength,
                                                          double bufferTime, uint32_t maxBlocks)
{
    if (m_channelEntries.empty())
        return 0;
    const uint64_t blocks = streamBlockCount(sampleRate, recordLength, bufferTime, maxBlocks);
    const uint64_t bytes = dataRawTypeSize(static_cast<uint32_t>(m_rawType));
    // The limit is tested by division so that the test itself cannot overflow: 4 channels of 2
    // bytes allow at most 4294967295 / 8 = 536870911 samples per channel. A refused size returns
    // before the held block is touched, while a size of 0 gives it back and starts nothing.
    const uint64_t channels = enabledCount(m_channelEntries);
    // A size that does not fit 32 bits starts nothing (it would wrap to a wrong block).
    if (bytes != 0 && channels != 0
        && recordLength > std::numeric_limits<uint32_t>::max() / (bytes * channels))
        return 0;
    const auto size = static_cast<uint32_t>(recordLength * channels * bytes);
    dropHeldBlock();
    if (size != 0) {
        usb()->startDataStream(m_dataEndpoint, size, blocks);
        m_streamHangGuardMs = streamHangGuardMs(sampleRate, recordLength);
    }
    return size;
}

std::atomic<uint64_t>& AbstractHardwareOscilloscopeUSB::streamHangGuardBaseMs()
{
    // One value for the whole process, shared by the streams of all oscilloscope objects.
    static std::atomic<uint64_t> base {60000};
    return base;
}

uint64_t AbstractHardwareOscilloscopeUSB::streamHangGuardMs(double sampleRate, uint64_t recordLength)
{
    constexpr double kMost = 24.0 * 3600.0 * 1000.0;
    const auto base = static_cast<double>(streamHangGuardBaseMs().load());
    // One block lasts recordLength / sampleRate seconds, so 4000 times that is four blocks in ms.
    // At 1 MHz and 1,000,000 samples this is 4000 + 60000 = 64000 ms.
    const double ms = 4000.0 * static_cast<double>(recordLength) / sampleRate + base;
    // A rate that is NaN or not positive gives the longest guard rather than none.
    if (!(ms >= base))
        return static_cast<uint64_t>(kMost);
    // Rounded up, so that a small positive time cannot become 0, which readData takes as no stream
    // running.
    return static_cast<uint64_t>(std::min(std::ceil(ms), kMost));
}

uint64_t AbstractHardwareOscilloscopeUSB::streamBlockCount(double sampleRate, uint64_t recordLength,
                                                           double bufferTime, uint32_t maxBlocks)
{
    // A buffer of 0.5 s at 1 MHz with records of 10,000 samples wants 50 blocks, cut to 20 when
    // that is the maximum. The negated comparison also catches NaN.
    const double wanted = std::floor(bufferTime * sampleRate / static_cast<double>(recordLength));
    if (!(wanted >= 4.0))
        return 4;
    return std::min<uint64_t>(toCount(wanted), static_cast<uint16_t>(maxBlocks));
}

void AbstractHardwareOscilloscopeUSB::stopDataStream()
{
    // Must come first. A read waiting for a block holds the mutex that dropHeldBlock needs, and
    // seeing 0 here is what makes it return and let go; in the other order the stop would be stuck
    // behind that wait.
    m_streamHangGuardMs = 0;
    dropHeldBlock();
    usb()->stopDataStream();
}

uint32_t AbstractHardwareOscilloscopeUSB::findStreamBlockFactor(double& sampleRate, uint64_t& recordLength,
                                                                uint8_t resolution,
                                                                const std::vector<bool>& channels)
{
    if (recordLength == 0 || !(sampleRate > 0.0) || !std::isfinite(sampleRate))
        return 0;
    // The size of two packets in bytes. The mask leaves every 16-bit packet size unchanged, as
    // twice 65535 is 0x1FFFE.
    const uint64_t packets = (2u * static_cast<uint64_t>(getDataPacketSize())) & 0x1FFFF;
    const uint64_t bytesPerSample = (static_cast<uint64_t>(resolution) + 7) / 8;
    const uint64_t channelCount
        = std::max<uint64_t>(1, static_cast<uint64_t>(std::count(channels.begin(), channels.end(), true)));
    const uint64_t perRecord = channelCount * bytesPerSample;
    // A product too large for 64 bits is taken as the largest value, so a huge record counts as
    // big enough and gets factor 1 instead of wrapping to a small size.
    const uint64_t recordBytes
        = perRecord != 0 && recordLength > std::numeric_limits<uint64_t>::max() / perRecord
        ? std::numeric_limits<uint64_t>::max()
        : recordLength * perRecord;
    if (recordBytes >= packets)
        return 1;
    // A resolution of 0 makes the record 0 bytes long, and the division below needs it above 0.
    const std::shared_ptr<AbstractHardwareOscilloscopeVerify> twin = oscilloscopeVerify();
    if (!twin || recordBytes == 0)
        return 0;
    // Whole records that fit in two packets; one more is the first k tried, which is sure to
    // exceed them. With 512-byte packets and 100 samples of 12 bits on 2 channels, a record is 400
    // bytes, b is 1024 / 400 = 2, and k starts at 3 with 1200 bytes.
    const uint64_t b = packets / recordBytes;
    // Blocks per second, held constant while k grows. At 1 MHz and 100 samples it is 10,000, so k
    // = 3 asks for 3 MHz and, if that is granted, for 300 samples.
    const double recordRate = sampleRate / static_cast<double>(recordLength);
    for (uint64_t k = b + 1; k <= b + 1000; ++k) {
        const double kd = static_cast<double>(k);
        const double r = twin->verifySampleRate(sampleRate * kd, MODE_STREAM, resolution, channels);
        const uint64_t length
            = twin->verifyRecordLength(roundedCount(r / recordRate, std::numeric_limits<uint64_t>::max()),
                                       MODE_STREAM, resolution, channels);
        // The device must grant exactly k times both values. The tolerance is absolute, and near 1
        // MHz neighbouring doubles already lie about 1e-10 apart, so there it amounts to equality;
        // a rate the device rounds moves the search on to the next k.
        if (std::fabs(r / kd - sampleRate) <= 1e-12
            && std::fabs(static_cast<double>(length) / kd - static_cast<double>(recordLength)) <= 1e-12) {
            sampleRate = r;
            recordLength = length;
            return static_cast<uint32_t>(k);
        }
    }
    return 0;
}

// ---- AbstractHardwareGeneratorUSB ----

AbstractHardwareGeneratorUSB::~AbstractHardwareGeneratorUSB() = default;

void AbstractHardwareGeneratorUSB::onDeviceEvent(uint32_t event)
{
    if (event == MORVAK_USB_EVENT_GENERATOR_BURST_COMPLETED)
        eventBurstCompleted();
    else
        AbstractHardwareUSB::onDeviceEvent(event);
}

bool AbstractHardwareGeneratorUSB::handlesDeviceEvent(uint32_t event) const
{
    // The base is still asked for the remaining events, so removal and burst completed get through
    // to the generator's loop.
    return event != MORVAK_USB_EVENT_DATA_READY && event != MORVAK_USB_EVENT_DATA_OVERFLOW
        && event != MORVAK_USB_EVENT_TRIGGERED && AbstractHardwareUSB::handlesDeviceEvent(event);
}

} // namespace Morvak
