// One simulated USB device: its controller model, endpoint FIFOs, event pipe, stream, faults
// and transcript. The host side is called by the simulator backend; the model side by the
// controller models, always under the device's lock. Of its bus it knows only DeviceBus.
#pragma once

#include "devicebus.h"
#include "event_pipe.h"
#include "faultspec.h"
#include "morvak_usb.h"
#include "simclock.h"
#include "siminputs.h"
#include "transcript.h"

#include "annotated_mutex.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace MorvakUsb {
class DeviceEventSink;
}

namespace UsbSim {

class CablePorts;
class SimDevice;

struct Setup {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    bool in() const { return (requestType & 0x80) != 0; }
    uint8_t type() const { return (requestType >> 5) & 3; }
};

// Builds an 18-byte device descriptor.
std::array<uint8_t, 18> makeDescriptor(uint8_t deviceClass, uint16_t vendor, uint16_t product,
                                       uint16_t bcdDevice, uint16_t bcdUsb = 0x0200);

// What a controller (boot ROM, boot loader, firmware) answers. Called under the device's lock.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    virtual std::array<uint8_t, 18> descriptor() const = 0;
    // Largest packet of the endpoint, 0 when the device has no such endpoint.
    virtual uint16_t maxPacketSize(uint8_t endpoint) const = 0;
    // IN: fill up to setup.length bytes of data and set actual. A status other than 0 fails it.
    virtual uint32_t control(SimDevice& device, const Setup& setup, uint8_t* data, uint16_t& actual);
    virtual uint32_t bulkOut(SimDevice& device, uint8_t endpoint, const uint8_t* data, uint64_t length);
    // A continuous source for an IN endpoint whose FIFO is empty: bytes produced into data.
    virtual uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max);
    virtual void pipeReset(SimDevice& device);
    virtual uint32_t fx2Load(SimDevice& device, const uint8_t* image, uint64_t size);
    virtual uint32_t fx3Load(SimDevice& device, const uint8_t* image, uint64_t size);
    virtual uint32_t renumerate(SimDevice& device);
    // Arms a fault of the kinds this controller understands (the device arms the transfer faults
    // itself); false for any other, which then waits with the unit for a controller that does.
    virtual bool armFault(const FaultSpec& fault);
    // Whether this is an FX3 controller (boot loader or firmware): the bus times its transfers,
    // and the transcript reads them, as an FX3's.
    virtual bool fx3() const;
};

// Device-level faults (the models have their own).
struct DeviceFaults {
    // Status returned by the next matching call instead of running it (0: none).
    std::map<TransferKind, uint32_t> failNext;
    // The device is unplugged when this transfer (counted from 1 over all transfers) starts.
    std::optional<uint64_t> removeAtTransfer;
    // Milliseconds of the bus clock between a stream block's last packet and its completion.
    uint64_t lateBlockMs = 0;
    // The transfer of this kind that makes `left` reach 0 fails with `status` instead of running.
    struct Countdown {
        TransferKind kind;
        uint64_t left;
        uint32_t status;
    };
    std::vector<Countdown> failAt;
};

// What stays with one simulated instrument through its re-enumerations (each of which is a new
// SimDevice on the bus): its grammar token and serial, the signals on its inputs, and faults set
// for it that wait for a controller model they apply to (a firmware fault set while the boot ROM
// runs) or for their transfer (counts carried over from an earlier incarnation).
struct SimUnit {
    std::string token;
    uint32_t serial = 0;
    std::shared_ptr<InputSignals> inputs = std::make_shared<InputSignals>();
    // Its ends of the combining cable, shared with its board; none for a unit without them.
    std::shared_ptr<CablePorts> cable;
    Morvak::Mutex mutex; // taken inside a device's lock, never around one
    std::vector<FaultSpec> pending GUARDED_BY(mutex);
    // Transfers by kind over the instrument's life, counted where a failure fault of that kind
    // counts (event messages and stream blocks included), so that position n of a count is the
    // transfer "fail=<kind>@n" armed at its start would fail.
    std::array<std::atomic<uint64_t>, static_cast<size_t>(TransferKind::Fx3Load) + 1> transfers {};
    // Its bulk-in transfers get no data while set ("hold=bulkin"): a host's read stays pending, as
    // on a bus whose device has nothing to send yet. Written under a device's lock, so that the
    // device's waiters hear the release.
    std::atomic<bool> holdIn {false};
};

class SimDevice : public std::enable_shared_from_this<SimDevice> {
public:
    // The unit is the instrument's identity (none for devices plugged by tests without one).
    SimDevice(DeviceBus& bus, uint64_t id, std::unique_ptr<DeviceModel> model,
              std::shared_ptr<SimUnit> unit = nullptr);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    uint64_t id() const { return m_id; }
    morvak_usb_device_list_entry entry() const;
    bool gone() const { return m_gone.load(); }
    const std::shared_ptr<SimUnit>& unit() const { return m_unit; }
    // Whether the controller is an FX3 (boot loader or firmware); decides how the transcript reads.
    bool fx3() const { return m_fx3; }

    // ---- host side (the backend) ----
    bool claim();   // false when already open
    void release(); // closes pipe and stream too
    void attachSink(MorvakUsb::DeviceEventSink* sink);
    std::array<uint8_t, 18> descriptor();
    uint32_t control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                     uint16_t length);
    uint32_t read(TransferKind kind, uint8_t endpoint, uint8_t* data, uint64_t length);
    uint32_t write(TransferKind kind, uint8_t endpoint, const uint8_t* data, uint64_t length);
    uint32_t pipeEnable(uint8_t endpoint);
    uint32_t pipeDisable();
    uint32_t streamStart(uint8_t endpoint, uint64_t blockSize, uint64_t blockCount);
    uint32_t streamStop();
    uint32_t streamLock(uint8_t*& data, uint64_t& size);
    uint32_t streamUnlock();
    uint32_t maxPacketSize(uint8_t endpoint, uint16_t& size);
    uint64_t streamMemoryMax() const { return 256ull << 20; }
    uint64_t streamRateMax();
    uint32_t fx2Reset();
    uint32_t fx2Renumerate();
    uint32_t fx2Load(const uint8_t* image, uint64_t size);
    uint32_t fx3Load(const uint8_t* image, uint64_t size);

    // ---- model side (under the device's lock) ----
    void pushIn(uint8_t endpoint, std::vector<uint8_t> bytes);
    void pushIn(uint8_t endpoint, std::shared_ptr<const std::vector<uint8_t>> bytes);
    void clearIn(uint8_t endpoint);
    // A firmware event: sent as one LE uint32 message, delivered while the host's pipe is on.
    void emitEvent(uint32_t event);
    // After the current call the device leaves the bus and next comes back as a new device.
    void reenumerateAs(std::unique_ptr<DeviceModel> next);
    // Whether a stall halted the endpoint (until a clear or a pipe reset).
    bool halted(uint8_t endpoint) const { return m_halted.count(endpoint) != 0; }
    SimClock& clock();
    DeviceModel& model() { return *m_model; }
    // The device's own part of the current transfer takes this long (its controller's I2C
    // transactions): under a timing the caller is held for it too, the bus is not.
    void busyFor(Nanos time);
    // The device holds the current transfer this much longer, on the bus clock whatever the
    // timing (a slow I2C device stretching the clock). The device's lock is free meanwhile, so
    // its timed work goes on and an unplug does not wait: it ends the transfer, which then fails
    // as any transfer of a device that went.
    void holdFor(Nanos time);

    // ---- tests ----
    Transcript& transcript() { return m_transcript; }
    // The bytes the latest host call of this kind on this endpoint moved (0 for one that failed),
    // whether the transcript records or not: for a host side that must tell how much a transfer
    // carried (the umockdev bridge of the tests).
    uint64_t lastMoved(TransferKind kind, uint8_t endpoint);
    // Whether the latest read on this endpoint took what the model produced as it went (a
    // continuous source, e.g. a stream, which a controller sends in whole packets as they fill)
    // rather than data the firmware queued as a reply (which ends with its own short packet).
    bool lastProduced(uint8_t endpoint);
    // Runs f(faults) under the device's lock.
    template <typename F>
    void faults(F f)
    {
        Morvak::MutexLock lock(m_mutex);
        f(m_faults);
    }
    // Runs f(model) under the device's lock (the model is the one running now).
    template <typename M, typename F>
    bool withModel(F f)
    {
        Morvak::MutexLock lock(m_mutex);
        auto* model = dynamic_cast<M*>(m_model.get());
        if (!model)
            return false;
        f(*model);
        return true;
    }
    // Arms a fault: at once where it applies to this incarnation, else it waits in the unit for
    // the controller model it applies to. Counts start now.
    void addFault(const FaultSpec& fault);
    // Faults armed here and not yet met, with what is left of their counts (for the next
    // incarnation of the instrument); they are disarmed here.
    std::vector<FaultSpec> takeUnmetFaults();
    // How many transfer faults (a failure or the removal) armed here are not met yet, those that
    // wait in the unit for this instrument's next incarnation included; nothing is disarmed.
    size_t unmetTransferFaults();
    // How many bulk-in transfers (host reads and stream blocks) a hold keeps waiting now.
    uint64_t heldTransfers();
    // Tests: a firmware event on demand (delivered only while the host's pipe is on).
    void raiseEvent(uint32_t event)
    {
        Morvak::MutexLock lock(m_mutex);
        emitEvent(event);
    }
    // Bus side: the device left the bus.
    void markGone();
    // Bus side: the transcript entries not handed to the bus's transcript yet (at unplug, while a
    // host may still hold the device, and the rest when it is destroyed).
    std::vector<TranscriptEntry> unarchived() { return m_transcript.since(m_archived); }

private:
    struct Chunk {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        size_t offset = 0;
    };
    struct SinkSlot;
    struct Stream;
    class BusCharge;
    // What one host call is, for its frame (transfer) and its transcript line.
    struct Transfer {
        TransferKind kind;
        uint8_t endpoint = 0;
        uint64_t length = 0;
        const uint8_t* bytes = nullptr; // the host's buffer: what moved, for the transcript
        const Setup* setup = nullptr;   // a control transfer's request
        // The model may have asked to re-enumerate in it (a download, a renumeration, a command).
        bool mayReenumerate = false;
    };
    // One host call's frame: its bus charge and pacing, the device's lock, its stamp, the
    // transfer faults and its transcript line. run(lock, actual) does the model's part and returns
    // its status; it runs only when no fault or removal took the transfer.
    template <typename Run>
    uint32_t transfer(const Transfer& transfer, Run run);

    // Counts the transfer and applies the failure faults (0 to go on); nothing when the
    // removal fault unplugged the device, the lock then released. (This and afterCall may
    // release the caller's lock, which the thread-safety analysis cannot follow.)
    std::optional<uint32_t> beginTransfer(TransferKind kind,
                                          Morvak::MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS;
    // Whether a failure fault of this kind takes its transfer now (counted down either way);
    // its status in `status`. Also for the transfers of the event pipe and the stream, which the
    // removal count does not see.
    bool failureDue(TransferKind kind, uint32_t& status);
    // What a transfer that a fault failed leaves behind (see the failure model in the map's USB
    // simulator notes): the packets of a bulk or interrupt transfer before the failing one have
    // moved (an IN transfer's are lost to the host, an OUT transfer's reached the firmware), the
    // rest of an IN endpoint's FIFO stays, and a stall halts the endpoint.
    void frameFailure(const Transfer& transfer, uint32_t status);
    // The packets that moved before a transfer of `length` bytes failed: the whole packets of its
    // first half (none of a one-packet transfer).
    uint64_t movedBeforeFailure(uint8_t endpoint, uint64_t length) const;
    // A standard CLEAR_FEATURE(ENDPOINT_HALT): the endpoint's halt and data toggle cleared and its
    // FIFO flushed, as both controllers' firmware do when the host clears an endpoint.
    void clearEndpoint(uint8_t endpoint);
    // When a transfer started and its place on the bus: a transcript line is ordered by its start,
    // so that what the device did during it (an event) comes after it.
    struct Stamp {
        Nanos time {0};
        uint64_t sequence = 0;
    };
    Stamp stamp();
    void record(const Stamp& started, TranscriptEntry entry);
    // Moves up to length bytes of the endpoint's data into out (one device transfer at most).
    uint64_t takeIn(uint8_t endpoint, uint8_t* out, uint64_t length);
    bool hasIn(uint8_t endpoint);
    void afterCall(Morvak::MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS;
    // A firmware download of either controller kind (Fx2Load or Fx3Load).
    uint32_t loadImage(TransferKind kind, const uint8_t* image, uint64_t size);
    void streamRun(Stream& stream);
    // Under the lock: true when the fault was armed on this incarnation.
    bool armFault(const FaultSpec& fault);
    // Whether the unit's bulk-in transfers are held (SimUnit::holdIn).
    bool holdingIn() const { return m_unit && m_unit->holdIn.load(); }
    // Under the lock: waits while the unit's bulk-in transfers are held, counted in m_heldIn,
    // until the hold ends or `over` (the device gone, the stream stopped) is true.
    template <typename Over>
    void waitWhileHeld(Morvak::MutexLock& lock, Over over);

    DeviceBus& m_bus;
    const uint64_t m_id;
    const std::shared_ptr<SimUnit> m_unit;
    bool m_fx3 = false;
    Morvak::Mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<DeviceModel> m_model;
    std::unique_ptr<DeviceModel> m_next;
    std::map<uint8_t, std::deque<Chunk>> m_in;
    std::atomic<bool> m_gone {false};
    bool m_open = false;
    std::optional<uint8_t> m_pipeEndpoint;
    // The host's pipe reports a run of failed event transfers once (morvak_usb.h, event 259).
    MorvakUsb::PipeFailures m_pipeFailures;
    std::shared_ptr<SinkSlot> m_slot;
    std::unique_ptr<Stream> m_stream;
    uint64_t m_transfers = 0;
    std::set<uint8_t> m_halted; // endpoints a stall halted, until the host clears them
    Nanos m_busy {0};           // the device's own time in the current transfer
    Nanos m_held {0};           // what the current transfer is held for (holdFor)
    uint64_t m_heldIn = 0;      // bulk-in transfers waiting for a hold to end (waitWhileHeld)
    DeviceFaults m_faults;
    Transcript m_transcript;
    std::map<std::pair<TransferKind, uint8_t>, uint64_t> m_lastMoved GUARDED_BY(m_mutex);
    std::map<uint8_t, bool> m_lastProduced GUARDED_BY(m_mutex);
    size_t m_archived = 0; // entries handed to the bus (set at unplug, then at destruction)
};

} // namespace UsbSim
