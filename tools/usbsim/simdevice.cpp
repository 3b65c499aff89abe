#include "simdevice.h"

#include "usb_backend.h"

#include "annotated_mutex.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

namespace UsbSim {

std::array<uint8_t, 18> makeDescriptor(uint8_t deviceClass, uint16_t vendor, uint16_t product,
                                       uint16_t bcdDevice, uint16_t bcdUsb)
{
    return {18,
            1,
            static_cast<uint8_t>(bcdUsb),
            static_cast<uint8_t>(bcdUsb >> 8),
            deviceClass,
            deviceClass == 0xFF ? uint8_t(0xFF) : uint8_t(0),
            deviceClass == 0xFF ? uint8_t(0xFF) : uint8_t(0),
            64,
            static_cast<uint8_t>(vendor),
            static_cast<uint8_t>(vendor >> 8),
            static_cast<uint8_t>(product),
            static_cast<uint8_t>(product >> 8),
            static_cast<uint8_t>(bcdDevice),
            static_cast<uint8_t>(bcdDevice >> 8),
            1,
            2,
            0,
            1};
}

uint32_t DeviceModel::control(SimDevice&, const Setup&, uint8_t*, uint16_t&)
{
    return MORVAK_USB_STATUS_STALL;
}
uint32_t DeviceModel::bulkOut(SimDevice&, uint8_t, const uint8_t*, uint64_t)
{
    return MORVAK_USB_STATUS_STALL;
}
uint64_t DeviceModel::produceIn(SimDevice&, uint8_t, uint8_t*, uint64_t)
{
    return 0;
}
void DeviceModel::pipeReset(SimDevice&) { }
uint32_t DeviceModel::fx2Load(SimDevice&, const uint8_t*, uint64_t)
{
    return MORVAK_USB_STATUS_NOT_SUPPORTED;
}
uint32_t DeviceModel::fx3Load(SimDevice&, const uint8_t*, uint64_t)
{
    return MORVAK_USB_STATUS_NOT_SUPPORTED;
}
uint32_t DeviceModel::renumerate(SimDevice&)
{
    return MORVAK_USB_STATUS_NOT_SUPPORTED;
}
bool DeviceModel::armFault(const FaultSpec&)
{
    return false;
}
bool DeviceModel::fx3() const
{
    return false;
}

namespace {

thread_local Nanos (*t_cpuClock)() = nullptr;

Nanos readThreadCpu()
{
    return t_cpuClock ? t_cpuClock() : threadCpuTime();
}

// The least of a few pairs: a pair's difference is the end of one read and the start of the next,
// one whole read; a larger one took something else in too.
Nanos measureReadCost()
{
    Nanos least = Nanos::max();
    for (int i = 0; i < 8; ++i) {
        const Nanos first = readThreadCpu();
        least = std::min(least, readThreadCpu() - first);
    }
    return least;
}

thread_local std::optional<Nanos> t_readCost;

} // namespace

Nanos DeviceBus::threadCpu()
{
    return readThreadCpu();
}

Nanos DeviceBus::threadCpuReadCost()
{
    if (!t_readCost)
        t_readCost = measureReadCost();
    return *t_readCost;
}

void DeviceBus::useThreadCpuClock(Nanos (*clock)())
{
    t_cpuClock = clock;
    t_readCost.reset();
}

// Where the device's events go. Deliveries run on the bus thread outside every lock; detaching
// waits for a running one.
struct SimDevice::SinkSlot {
    Morvak::Mutex mutex;
    std::condition_variable idle;
    MorvakUsb::DeviceEventSink* sink = nullptr;
    int running = 0;
    bool pipeOn = false;

    void deliver(uint32_t event, bool fromPipe)
    {
        MorvakUsb::DeviceEventSink* target;
        {
            Morvak::MutexLock lock(mutex);
            if (!sink || (fromPipe && !pipeOn))
                return;
            target = sink;
            ++running;
        }
        callHost([&] { target->deviceEvent(event); });
        Morvak::MutexLock lock(mutex);
        --running;
        idle.notify_all();
    }
    void set(MorvakUsb::DeviceEventSink* target)
    {
        Morvak::MutexLock lock(mutex);
        sink = target;
        if (!target)
            lock.wait(idle, [this] { return running == 0; });
    }
    void setPipe(bool on)
    {
        Morvak::MutexLock lock(mutex);
        pipeOn = on;
    }
};

struct SimDevice::Stream {
    uint8_t endpoint = 0;
    uint64_t blockSize = 0;
    std::vector<uint8_t> memory;
    std::deque<size_t> free;
    std::deque<size_t> full;
    std::optional<size_t> locked;
    bool stop = false;
    bool broken = false; // a block's transfer failed: no block after it is handed out
    std::thread thread;
};

SimDevice::SimDevice(DeviceBus& bus, uint64_t id, std::unique_ptr<DeviceModel> model,
                     std::shared_ptr<SimUnit> unit)
    : m_bus(bus), m_id(id), m_unit(std::move(unit)), m_model(std::move(model)),
      m_slot(std::make_shared<SinkSlot>())
{
    m_fx3 = m_model->fx3();
    m_transcript.setEnabled(bus.recording());
    if (m_unit) {
        std::vector<FaultSpec> waiting;
        {
            Morvak::MutexLock lock(m_unit->mutex);
            waiting.swap(m_unit->pending);
        }
        for (const auto& fault : waiting)
            addFault(fault);
    }
}

SimDevice::~SimDevice()
{
    streamStop();
    if (m_transcript.enabled() && m_transcript.size() > m_archived)
        m_bus.archive(*this, unarchived());
}

bool SimDevice::armFault(const FaultSpec& fault)
{
    switch (fault.kind) {
    case FaultSpec::FailTransfer:
        m_faults.failAt.push_back({fault.transfer, fault.count, fault.status});
        return true;
    case FaultSpec::RemoveAt:
        m_faults.removeAtTransfer = m_transfers + fault.count;
        return true;
    case FaultSpec::LateBlock:
        m_faults.lateBlockMs = fault.count;
        return true;
    case FaultSpec::HoldIn:
        if (!m_unit)
            return false;
        m_unit->holdIn.store(fault.count != 0);
        m_changed.notify_all();
        return true;
    default:
        return m_model->armFault(fault);
    }
}

void SimDevice::addFault(const FaultSpec& fault)
{
    Morvak::MutexLock lock(m_mutex);
    if (armFault(fault) || !m_unit)
        return;
    Morvak::MutexLock unitLock(m_unit->mutex);
    m_unit->pending.push_back(fault);
}

std::vector<FaultSpec> SimDevice::takeUnmetFaults()
{
    Morvak::MutexLock lock(m_mutex);
    std::vector<FaultSpec> unmet;
    for (const auto& countdown : m_faults.failAt) {
        FaultSpec fault;
        fault.kind = FaultSpec::FailTransfer;
        fault.transfer = countdown.kind;
        fault.count = countdown.left;
        fault.status = countdown.status;
        unmet.push_back(fault);
    }
    m_faults.failAt.clear();
    if (m_faults.removeAtTransfer && *m_faults.removeAtTransfer > m_transfers) {
        FaultSpec fault;
        fault.kind = FaultSpec::RemoveAt;
        fault.count = *m_faults.removeAtTransfer - m_transfers;
        unmet.push_back(fault);
    }
    m_faults.removeAtTransfer.reset();
    return unmet;
}

size_t SimDevice::unmetTransferFaults()
{
    Morvak::MutexLock lock(m_mutex);
    size_t unmet = m_faults.failAt.size() + (m_faults.removeAtTransfer ? 1 : 0);
    if (m_unit) {
        Morvak::MutexLock unitLock(m_unit->mutex);
        for (const FaultSpec& fault : m_unit->pending)
            unmet += fault.kind == FaultSpec::FailTransfer || fault.kind == FaultSpec::RemoveAt ? 1 : 0;
    }
    return unmet;
}

uint64_t SimDevice::heldTransfers()
{
    Morvak::MutexLock lock(m_mutex);
    return m_heldIn;
}

template <typename Over>
void SimDevice::waitWhileHeld(Morvak::MutexLock& lock, Over over)
{
    if (!holdingIn() || over())
        return;
    ++m_heldIn;
    lock.wait(m_changed, [&] { return !holdingIn() || over(); });
    --m_heldIn;
}

morvak_usb_device_list_entry SimDevice::entry() const
{
    const auto d = m_model->descriptor();
    return {m_id, static_cast<uint16_t>(d[8] | d[9] << 8), static_cast<uint16_t>(d[10] | d[11] << 8)};
}

SimClock& SimDevice::clock()
{
    return m_bus.clock();
}

bool SimDevice::claim()
{
    Morvak::MutexLock lock(m_mutex);
    if (m_open)
        return false;
    m_open = true;
    return true;
}

void SimDevice::release()
{
    streamStop();
    {
        Morvak::MutexLock lock(m_mutex);
        m_pipeEndpoint.reset();
        m_open = false;
    }
    m_slot->setPipe(false);
    m_slot->set(nullptr);
}

void SimDevice::attachSink(MorvakUsb::DeviceEventSink* sink)
{
    m_slot->set(sink);
}

void SimDevice::markGone()
{
    {
        Morvak::MutexLock lock(m_mutex);
        if (m_gone.exchange(true))
            return;
        m_changed.notify_all();
    }
    m_bus.note(*this, "removed");
    m_bus.post([slot = m_slot] { slot->deliver(MORVAK_USB_EVENT_DEVICE_REMOVED, false); });
}

std::array<uint8_t, 18> SimDevice::descriptor()
{
    Morvak::MutexLock lock(m_mutex);
    return m_model->descriptor();
}

std::optional<uint32_t> SimDevice::beginTransfer(TransferKind kind, Morvak::MutexLock& lock)
{
    if (m_gone)
        return MORVAK_USB_STATUS_NO_DEVICE;
    ++m_transfers;
    if (m_faults.removeAtTransfer && *m_faults.removeAtTransfer == m_transfers) {
        m_faults.removeAtTransfer.reset();
        // The bus takes its own locks and may call back into this device: unplug unlocked.
        lock.unlock();
        m_bus.unplug(m_id);
        return std::nullopt;
    }
    uint32_t status = MORVAK_USB_SUCCESS;
    failureDue(kind, status);
    return status;
}

bool SimDevice::failureDue(TransferKind kind, uint32_t& status)
{
    if (m_unit)
        m_unit->transfers[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    for (auto countdown = m_faults.failAt.begin(); countdown != m_faults.failAt.end(); ++countdown) {
        if (countdown->kind != kind || --countdown->left > 0)
            continue;
        status = countdown->status;
        m_faults.failAt.erase(countdown);
        return true;
    }
    auto it = m_faults.failNext.find(kind);
    if (it != m_faults.failNext.end()) {
        status = it->second;
        m_faults.failNext.erase(it);
        return true;
    }
    return false;
}

uint64_t SimDevice::movedBeforeFailure(uint8_t endpoint, uint64_t length) const
{
    const uint64_t packet = std::max<uint64_t>(m_model->maxPacketSize(endpoint), 1);
    return length / 2 / packet * packet;
}

void SimDevice::frameFailure(const Transfer& transfer, uint32_t status)
{
    const bool in = transfer.kind == TransferKind::BulkIn || transfer.kind == TransferKind::InterruptIn;
    const bool out = transfer.kind == TransferKind::BulkOut || transfer.kind == TransferKind::InterruptOut;
    if ((!in && !out) || m_model->maxPacketSize(transfer.endpoint) == 0 || halted(transfer.endpoint))
        return;
    if (in) {
        // What the FIFO held when the transfer began: its first packets went to the host with the
        // failed transfer and are gone; the failing packet and the rest stay for the next read.
        uint64_t ready = 0;
        if (auto it = m_in.find(transfer.endpoint); it != m_in.end())
            for (const Chunk& chunk : it->second)
                ready += chunk.bytes->size() - chunk.offset;
        uint64_t lost = movedBeforeFailure(transfer.endpoint, std::min(ready, transfer.length));
        std::vector<uint8_t> sink(static_cast<size_t>(std::min<uint64_t>(lost, 65536)));
        while (lost > 0) {
            const uint64_t n = takeIn(transfer.endpoint, sink.data(), std::min<uint64_t>(lost, sink.size()));
            if (n == 0)
                break;
            lost -= n;
        }
    } else if (const uint64_t moved = movedBeforeFailure(transfer.endpoint, transfer.length); moved > 0) {
        // The packets the device took before the failing one reached its firmware: a data phase
        // (or a command) half received. The firmware's answer to them is its own business.
        m_model->bulkOut(*this, transfer.endpoint, transfer.bytes, moved);
    }
    if (status == MORVAK_USB_STATUS_STALL)
        m_halted.insert(transfer.endpoint);
}

void SimDevice::clearEndpoint(uint8_t endpoint)
{
    m_halted.erase(endpoint);
    if (endpoint & 0x80)
        clearIn(endpoint);
}

SimDevice::Stamp SimDevice::stamp()
{
    if (!m_transcript.enabled())
        return {};
    return {clock().now(), m_bus.nextSequence()};
}

void SimDevice::record(const Stamp& started, TranscriptEntry entry)
{
    if (!m_transcript.enabled())
        return;
    entry.time = started.time;
    entry.sequence = started.sequence;
    m_transcript.add(std::move(entry));
}

namespace {

TranscriptEntry makeEntry(bool keepBytes, TransferKind kind, uint8_t endpoint, uint64_t length,
                          const uint8_t* moved, uint64_t actual, uint32_t status)
{
    TranscriptEntry entry;
    entry.kind = kind;
    entry.endpoint = endpoint;
    entry.length = length;
    entry.actual = actual;
    entry.status = status;
    if (moved && actual > 0 && keepBytes) {
        entry.prefix.assign(moved, moved + std::min<uint64_t>(actual, TranscriptEntry::kPrefix));
        entry.crc = crc32(moved, actual);
    }
    return entry;
}

} // namespace

// A transfer's modelled time, paced when the call ends: declared before the device's lock, it
// outlives it, so that the clock moves (and other callers of the device go on) with no lock held.
// The call's start on the bus clock is where its modelled time begins: the simulator's own work
// on the transfer overlaps it. The thread's CPU time from here to the end of the call, the pacing
// included (its sleeps cost no CPU, the calls that make them do), is the simulator's cost of
// serving the transfer. The two reads of the thread's CPU clock that bound it are the simulator's
// too, but a read's value falls inside the read: the first read's start and the last one's end, one
// read in all, lie outside the difference, and are charged beside it, so that the host's account
// keeps none of the simulator's reads.
class SimDevice::BusCharge {
public:
    explicit BusCharge(SimDevice& device)
        : m_device(device), m_bus(device.m_bus), m_cpuStart(DeviceBus::threadCpu()),
          m_start(m_bus.clock().now())
    {
    }
    ~BusCharge()
    {
        m_bus.pace(m_start, m_cost);
        const Nanos reads = DeviceBus::threadCpuReadCost();
        m_bus.chargeCpu(DeviceBus::threadCpu() - m_cpuStart + reads);
    }
    BusCharge(const BusCharge&) = delete;
    BusCharge& operator=(const BusCharge&) = delete;
    // Counts the transfer on the bus with the device's own time in it (under the device's lock);
    // its bus time goes into the transcript entry.
    void add(TranscriptEntry& entry, bool fx3)
    {
        m_cost = m_bus.charge(entry.kind, entry.actual, fx3, std::exchange(m_device.m_busy, Nanos(0)));
        entry.busTime = m_cost.bus;
    }

private:
    SimDevice& m_device; // only under the device's lock
    DeviceBus& m_bus;
    DeviceBus::Charged m_cost;
    const Nanos m_cpuStart;
    const Nanos m_start;
};

void SimDevice::busyFor(Nanos time)
{
    m_busy += time;
}

void SimDevice::holdFor(Nanos time)
{
    m_held += time;
}

void SimDevice::afterCall(Morvak::MutexLock& lock)
{
    if (!m_next)
        return;
    auto next = std::move(m_next);
    lock.unlock();
    m_bus.reenumerate(shared_from_this(), std::move(next));
}

template <typename Run>
uint32_t SimDevice::transfer(const Transfer& transfer, Run run)
{
    BusCharge charge(*this);
    Morvak::MutexLock lock(m_mutex);
    const Stamp started = stamp();
    const std::optional<uint32_t> begun = beginTransfer(transfer.kind, lock);
    if (!begun)
        return MORVAK_USB_STATUS_NO_DEVICE;
    uint32_t status = *begun;
    uint64_t actual = 0;
    if (status == MORVAK_USB_SUCCESS)
        status = run(lock, actual);
    else
        frameFailure(transfer, status);
    if (const Nanos held = std::exchange(m_held, Nanos(0)); held > Nanos(0)) {
        clock().waitFor(lock, m_changed, held, [this] { return m_gone.load(); });
        if (m_gone)
            status = MORVAK_USB_STATUS_NO_DEVICE;
    }
    auto entry = makeEntry(m_transcript.enabled(), transfer.kind, transfer.endpoint, transfer.length,
                           transfer.bytes, status == MORVAK_USB_SUCCESS ? actual : 0, status);
    if (transfer.setup) {
        entry.requestType = transfer.setup->requestType;
        entry.request = transfer.setup->request;
        entry.value = transfer.setup->value;
        entry.index = transfer.setup->index;
    }
    charge.add(entry, m_fx3);
    m_lastMoved[{transfer.kind, transfer.endpoint}] = entry.actual;
    record(started, std::move(entry));
    if (transfer.mayReenumerate)
        afterCall(lock);
    return status;
}

uint64_t SimDevice::lastMoved(TransferKind kind, uint8_t endpoint)
{
    Morvak::MutexLock lock(m_mutex);
    const auto it = m_lastMoved.find({kind, endpoint});
    return it == m_lastMoved.end() ? 0 : it->second;
}

bool SimDevice::lastProduced(uint8_t endpoint)
{
    Morvak::MutexLock lock(m_mutex);
    const auto it = m_lastProduced.find(endpoint);
    return it != m_lastProduced.end() && it->second;
}

uint32_t SimDevice::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                            uint8_t* data, uint16_t length)
{
    const Setup setup {requestType, request, value, index, length};
    return transfer({TransferKind::Control, 0, length, data, &setup, true},
                    [&](Morvak::MutexLock&, uint64_t& actual) {
                        if (requestType == 0x02 && request == 1 && value == 0 && length == 0) {
                            // CLEAR_FEATURE(ENDPOINT_HALT): the controller's USB core, not a
                            // command of its firmware.
                            if (m_model->maxPacketSize(static_cast<uint8_t>(index)) == 0)
                                return MORVAK_USB_STATUS_STALL;
                            clearEndpoint(static_cast<uint8_t>(index));
                            actual = 0;
                            return MORVAK_USB_SUCCESS;
                        }
                        uint16_t moved = setup.in() ? 0 : length;
                        const uint32_t status = m_model->control(*this, setup, data, moved);
                        actual = setup.in() ? std::min(moved, length) : moved;
                        return status;
                    });
}

bool SimDevice::hasIn(uint8_t endpoint)
{
    auto it = m_in.find(endpoint);
    return it != m_in.end() && !it->second.empty();
}

uint64_t SimDevice::takeIn(uint8_t endpoint, uint8_t* out, uint64_t length)
{
    auto& queue = m_in[endpoint];
    if (queue.empty())
        return 0;
    Chunk& chunk = queue.front();
    const uint64_t left = chunk.bytes->size() - chunk.offset;
    const uint64_t n = std::min(left, length);
    std::memcpy(out, chunk.bytes->data() + chunk.offset, n);
    chunk.offset += n;
    if (chunk.offset == chunk.bytes->size())
        queue.pop_front();
    return n;
}

uint32_t SimDevice::read(TransferKind kind, uint8_t endpoint, uint8_t* data, uint64_t length)
{
    return transfer({kind, endpoint, length, data},
                    [&](Morvak::MutexLock& lock, uint64_t& actual) REQUIRES(m_mutex) {
                        if (m_model->maxPacketSize(endpoint) == 0 || halted(endpoint))
                            return MORVAK_USB_STATUS_STALL;
                        // A held read waits for the hold's end, with no time-out of its own: the
                        // data of a device that has none yet, which a test lets come. An unplug
                        // ends it as it ends any transfer of a device that went.
                        if (kind == TransferKind::BulkIn)
                            waitWhileHeld(lock, [this] { return m_gone.load(); });
                        const bool ready = clock().waitFor(
                            lock, m_changed, std::chrono::milliseconds(MORVAK_USB_TRANSFER_TIMEOUT_MS), [&] {
                                if (m_gone || hasIn(endpoint))
                                    return true;
                                actual = m_model->produceIn(*this, endpoint, data, length);
                                return actual > 0;
                            });
                        if (m_gone)
                            return MORVAK_USB_STATUS_NO_DEVICE;
                        if (!ready)
                            return MORVAK_USB_STATUS_TIMEOUT;
                        m_lastProduced[endpoint] = actual > 0;
                        if (actual == 0)
                            actual = takeIn(endpoint, data, length);
                        return MORVAK_USB_SUCCESS;
                    });
}

uint32_t SimDevice::write(TransferKind kind, uint8_t endpoint, const uint8_t* data, uint64_t length)
{
    return transfer({kind, endpoint, length, data, nullptr, true}, [&](Morvak::MutexLock&, uint64_t& actual) {
        actual = length;
        return m_model->maxPacketSize(endpoint) == 0 || halted(endpoint)
            ? MORVAK_USB_STATUS_STALL
            : m_model->bulkOut(*this, endpoint, data, length);
    });
}

void SimDevice::pushIn(uint8_t endpoint, std::vector<uint8_t> bytes)
{
    if (bytes.empty())
        return;
    pushIn(endpoint, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

void SimDevice::pushIn(uint8_t endpoint, std::shared_ptr<const std::vector<uint8_t>> bytes)
{
    if (!bytes || bytes->empty())
        return;
    m_in[endpoint].push_back({std::move(bytes), 0});
    m_changed.notify_all();
}

void SimDevice::clearIn(uint8_t endpoint)
{
    m_in.erase(endpoint);
}

void SimDevice::emitEvent(uint32_t event)
{
    if (!m_pipeEndpoint || m_gone)
        return;
    switch (event) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 257:
    case 258:
        break;
    default:
        return;
    }
    // Each event message is one interrupt-in transfer of the pipe: one that fails is lost, and the
    // host's pipe reports the failure in its place (once for a run of failures) and sends the next
    // transfer out.
    if (uint32_t status = 0; failureDue(TransferKind::InterruptIn, status)) {
        m_bus.note(*this, "event " + std::to_string(event) + " lost: its transfer failed");
        if (m_pipeFailures.failed())
            m_bus.post([slot = m_slot] { slot->deliver(MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED, true); });
        return;
    }
    m_pipeFailures.completed();
    m_bus.note(*this, "event " + std::to_string(event));
    m_bus.post([slot = m_slot, event] { slot->deliver(event, true); });
}

void SimDevice::reenumerateAs(std::unique_ptr<DeviceModel> next)
{
    m_next = std::move(next);
}

uint32_t SimDevice::pipeEnable(uint8_t endpoint)
{
    {
        Morvak::MutexLock lock(m_mutex);
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        if (m_pipeEndpoint)
            return MORVAK_USB_STATUS_WRONG_STATE;
        if (m_model->maxPacketSize(endpoint) == 0)
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        m_pipeEndpoint = endpoint;
        m_pipeFailures.reset();
    }
    m_slot->setPipe(true);
    return MORVAK_USB_SUCCESS;
}

uint32_t SimDevice::pipeDisable()
{
    {
        Morvak::MutexLock lock(m_mutex);
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        if (!m_pipeEndpoint)
            return MORVAK_USB_STATUS_WRONG_STATE;
        m_pipeEndpoint.reset();
    }
    m_slot->setPipe(false);
    return MORVAK_USB_SUCCESS;
}

uint32_t SimDevice::streamStart(uint8_t endpoint, uint64_t blockSize, uint64_t blockCount)
{
    Morvak::MutexLock lock(m_mutex);
    if (m_gone)
        return MORVAK_USB_STATUS_NO_DEVICE;
    if (m_stream)
        return MORVAK_USB_STATUS_WRONG_STATE;
    if (m_model->maxPacketSize(endpoint) == 0)
        return MORVAK_USB_STATUS_INVALID_ARGUMENT;
    auto stream = std::make_unique<Stream>();
    stream->endpoint = endpoint;
    stream->blockSize = blockSize;
    try {
        stream->memory.resize(blockSize * blockCount);
    } catch (const std::bad_alloc&) {
        return MORVAK_USB_STATUS_NO_MEMORY;
    }
    for (uint64_t i = 0; i < blockCount; ++i)
        stream->free.push_back(i);
    Stream* raw = stream.get();
    m_stream = std::move(stream);
    raw->thread = std::thread([this, raw] { streamRun(*raw); });
    return MORVAK_USB_SUCCESS;
}

void SimDevice::streamRun(Stream& stream)
{
    Morvak::MutexLock lock(m_mutex);
    while (!stream.stop && !m_gone) {
        lock.wait(m_changed, [&] { return stream.stop || m_gone || !stream.free.empty(); });
        if (stream.stop || m_gone)
            break;
        const size_t block = stream.free.front();
        stream.free.pop_front();
        uint8_t* out = stream.memory.data() + block * stream.blockSize;
        uint64_t filled = 0;
        // Each block is one bulk-in transfer of the ring. One that fails ends the stream as a
        // short one does (the blocks after it would not start where a block starts): its first
        // packets are gone with it, and the blocks full before it are still handed out.
        uint32_t failure = 0;
        if (!stream.broken && failureDue(TransferKind::BulkIn, failure)) {
            stream.broken = true;
            m_bus.note(*this, "stream transfer failed");
            // The firmware does not see the host's transfer fail: it queues its block to the end
            // and reports it as data ready, as for any block. No read of the host's gets any of
            // it (the stream is broken here, and a later one starts afresh).
            while (filled < stream.blockSize && !stream.stop && !m_gone) {
                uint64_t n = 0;
                clock().waitFor(lock, m_changed, std::chrono::milliseconds(50), [&] {
                    if (stream.stop || m_gone)
                        return true;
                    n = m_model->produceIn(*this, stream.endpoint, out + filled, stream.blockSize - filled);
                    return n > 0;
                });
                filled += n;
            }
        }
        if (stream.broken) {
            stream.free.push_back(block);
            lock.wait(m_changed, [&] { return stream.stop || m_gone; });
            break;
        }
        waitWhileHeld(lock, [&] { return stream.stop || m_gone.load(); });
        while (filled < stream.blockSize && !stream.stop && !m_gone) {
            uint64_t n = 0;
            clock().waitFor(lock, m_changed, std::chrono::milliseconds(50), [&] {
                if (stream.stop || m_gone)
                    return true;
                if (hasIn(stream.endpoint))
                    n = takeIn(stream.endpoint, out + filled, stream.blockSize - filled);
                else
                    n = m_model->produceIn(*this, stream.endpoint, out + filled, stream.blockSize - filled);
                return n > 0;
            });
            filled += n;
        }
        // A late completion: the block is whole on the bus but not yet in the host's ring.
        if (filled == stream.blockSize && m_faults.lateBlockMs > 0)
            clock().waitFor(lock, m_changed, std::chrono::milliseconds(m_faults.lateBlockMs),
                            [&] { return stream.stop || m_gone; });
        if (filled == stream.blockSize && !stream.stop && !m_gone) {
            stream.full.push_back(block);
        } else {
            stream.free.push_front(block);
        }
    }
}

uint32_t SimDevice::streamStop()
{
    std::unique_ptr<Stream> stream;
    {
        Morvak::MutexLock lock(m_mutex);
        if (!m_stream)
            return MORVAK_USB_STATUS_WRONG_STATE;
        stream = std::move(m_stream);
        stream->stop = true;
        m_changed.notify_all();
    }
    stream->thread.join();
    return m_gone ? MORVAK_USB_STATUS_NO_DEVICE : MORVAK_USB_SUCCESS;
}

uint32_t SimDevice::streamLock(uint8_t*& data, uint64_t& size)
{
    Morvak::MutexLock lock(m_mutex);
    data = nullptr;
    size = 0;
    if (m_gone)
        return MORVAK_USB_STATUS_NO_DEVICE;
    if (!m_stream)
        return MORVAK_USB_SUCCESS;
    if (m_stream->locked)
        return MORVAK_USB_STATUS_WRONG_STATE;
    if (m_stream->full.empty())
        return m_stream->broken ? MORVAK_USB_STATUS_IO : MORVAK_USB_SUCCESS;
    const size_t block = m_stream->full.front();
    m_stream->full.pop_front();
    m_stream->locked = block;
    data = m_stream->memory.data() + block * m_stream->blockSize;
    size = m_stream->blockSize;
    return MORVAK_USB_SUCCESS;
}

uint32_t SimDevice::streamUnlock()
{
    Morvak::MutexLock lock(m_mutex);
    if (!m_stream || !m_stream->locked)
        return MORVAK_USB_STATUS_WRONG_STATE;
    m_stream->free.push_back(*m_stream->locked);
    m_stream->locked.reset();
    m_changed.notify_all();
    return MORVAK_USB_SUCCESS;
}

uint32_t SimDevice::maxPacketSize(uint8_t endpoint, uint16_t& size)
{
    Morvak::MutexLock lock(m_mutex);
    if (m_gone)
        return MORVAK_USB_STATUS_NO_DEVICE;
    size = m_model->maxPacketSize(endpoint);
    return size == 0 ? MORVAK_USB_STATUS_INVALID_ARGUMENT : MORVAK_USB_SUCCESS;
}

uint64_t SimDevice::streamRateMax()
{
    Morvak::MutexLock lock(m_mutex);
    // High speed bulk carries about 40 MB/s in practice, full speed about 1 MB/s.
    return m_model->descriptor()[3] >= 2 ? 40'000'000ull : 1'000'000ull;
}

uint32_t SimDevice::fx2Reset()
{
    // A pipe reset leaves the endpoints the library reads on its own alone (morvak_usb.h): the
    // running stream's keeps its data and its state, and the event pipe's its own.
    return transfer({TransferKind::Fx2Reset}, [&](Morvak::MutexLock&, uint64_t&) {
        const auto keeps = [&](uint8_t endpoint) {
            return (m_stream && endpoint == m_stream->endpoint)
                || (m_pipeEndpoint && endpoint == *m_pipeEndpoint);
        };
        for (auto& [endpoint, queue] : m_in)
            if (!keeps(endpoint))
                queue.clear();
        for (auto it = m_halted.begin(); it != m_halted.end();)
            it = keeps(*it) ? std::next(it) : m_halted.erase(it);
        m_model->pipeReset(*this);
        return MORVAK_USB_SUCCESS;
    });
}

uint32_t SimDevice::fx2Renumerate()
{
    return transfer({TransferKind::Fx2Renumerate, 0, 0, nullptr, nullptr, true},
                    [&](Morvak::MutexLock&, uint64_t&) { return m_model->renumerate(*this); });
}

uint32_t SimDevice::loadImage(TransferKind kind, const uint8_t* image, uint64_t size)
{
    return transfer({kind, 0, size, image, nullptr, true}, [&](Morvak::MutexLock&, uint64_t& actual) {
        actual = size;
        return kind == TransferKind::Fx2Load ? m_model->fx2Load(*this, image, size)
                                             : m_model->fx3Load(*this, image, size);
    });
}

uint32_t SimDevice::fx2Load(const uint8_t* image, uint64_t size)
{
    return loadImage(TransferKind::Fx2Load, image, size);
}

uint32_t SimDevice::fx3Load(const uint8_t* image, uint64_t size)
{
    return loadImage(TransferKind::Fx3Load, image, size);
}

} // namespace UsbSim
