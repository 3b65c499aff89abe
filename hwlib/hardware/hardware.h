// Root of every instrument object: identity, verify twin, battery record, the instrument's
// own event loop on which its events are handled, the event signal through which the front
// object hears of them, and the numbered io channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/runtime/annotatedmutex.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handoff.h"
#include "core/runtime/ioresult.h"
#include "core/runtime/object.h"
#include "hardware/hardware_info.h"
#include "hardware/hardware_locktier.h"
#include "hardware/hardware_verify.h"

namespace Morvak {

// Io ids answered at the end of every chain.
namespace HardwareIo {
inline constexpr uint32_t HARDWARE_VERSION = 20;
inline constexpr uint32_t PCB_VERSION = 21;
inline constexpr uint32_t VERIFY_VERSION = 76;
inline constexpr uint32_t VERIFY_STATE_DATA = 77;
inline constexpr uint32_t VERIFY_STATE_SIZE = 78;
inline constexpr uint32_t VERIFY_KIND = 79;
inline constexpr uint32_t COMPONENT_VERSION_COUNT = 0x40003;
inline constexpr uint32_t COMPONENT_VERSIONS = 0x40004;
inline constexpr uint32_t FLAG_A = 0x40005;
inline constexpr uint32_t FLAG_B = 0x40009;
inline constexpr uint32_t ALWAYS_ZERO = 0x4000e;
inline constexpr uint32_t NAME_SUFFIX = 0x2000009;
} // namespace HardwareIo

// Always a virtual base: only the most derived class constructs it.
//
// The locking rule of every driver (hardware class) and of the front objects over it:
// - The front object's call lock (AbstractDevice::callMutex(), recursive) is held by the export
//   frame for the body of every exported call on its handle. It guards the front object's
//   settings record (Oscilloscope, Generator: GUARDED_BY it; their member functions take it
//   again, and a path entered only under the frame asserts it). Through it, every call into a
//   driver from a front object (start, stop, the setting hooks, data reads, io) comes one at a
//   time, so a driver's measurement state needs no lock of its own against those calls.
// - Below it the locks held across a call into another object form one tier (LockTier in
//   hardware/hardware_locktier.h; each is declared IN_LOCK_TIER(level)). A lock may be taken while
//   locks of higher levels are held, never while one of its own or a lower level is:
//     1. call: a front object's call lock;
//     2. frontRun: Generator::m_runMutex (start, stop, status), the virtual block mode's state
//        lock (before every lock of the instrument it wraps), a combined instrument's arming lock
//        (AbstractHardwareOscilloscopeCombined::m_armMutex: held across its members' start, stop
//        and force-trigger calls, so before every lock of a member driver);
//     3. driverRun: a driver's run lock, held across its exchanges with the instrument (the QJ6
//        and QJ3 run locks, QJ9's mutex, QJ2's start lock);
//     3a. driverStatus: the QJ9's and QP2's trigger status lock, held by a start from clearing the
//        trigger flags until its packet went out and by the triggered handler across its status
//        read, never by a stop;
//     4. generator: a generator driver's lock (QJ6, QJ2), taken under the oscilloscope's run lock
//        when the oscilloscope re-clocks or reloads its generator (resyncClock,
//        reloadAfterFpgaSwap);
//     5. synthesizer: the QJ6 clock synthesizer's lock, held for a whole programming sequence by
//        the oscilloscope (under its run lock) or the generator (under its lock);
//     6. exchange: AbstractFX's exchange lock, held for one exchange with the controller; under
//        it only libmorvak-usb's own locks are taken (and no callback runs, see morvak_usb.h).
//   Two locks of one level are never held together. A combined instrument takes no lock of its
//   members' front objects: under its own front's call lock it calls the member drivers
//   directly, one driver call at a time on each thread (its reads run on pool tasks, one member
//   each), so each member's driver locks are taken as in a call from that member's own front.
//   The same holds for its hand-back, which runs on the loop of the member whose removal it heard
//   and holds none of that member's locks there.
// - Every other driver mutex (annotated Mutex, GUARDED_BY) guards only what its event loop and
//   other threads (transfers completing, timers, pool tasks) share with those calls; it is a
//   leaf: never held across a call into another object, an emit, a host callback or a wait.
// - No lock of the tier is held across an emit, a host callback or a wait for the instrument's own
//   loop. The waits that do happen under them end without the holder's help:
//   - polls of the instrument (usbSleep), and a stream read's bounded wait for a block that
//     libmorvak-usb's threads fill;
//   - QJ9's block stop polls (for at most a second) under its mutex for the triggered flag its
//     loop sets; that handler takes only the status lock, which the stop does not hold, and a
//     data-ready handler that waits for the mutex comes after it;
//   - the post-processing pool tasks of a read (getData) that a Tenaxil evaluation makes under
//     the QJ6, QJ3 or QJ9 run lock. Pool tasks take no lock of the tier (the raw limits they
//     read are atomics; other users' tasks take leaves at most) and the pool runs a listed task
//     that no worker started on the waiting thread itself, so such a wait never waits for its
//     own holder.
// - The `tsa` build checks the order wherever one function body nests two locks of the tier
//   (including the locks its REQUIRES say it holds); nesting through a call (the run lock, then
//   an FX2 operation that takes the exchange lock) is beyond it and rests on this rule.
// - Instrument events run on the instrument's one event loop (eventLoop()), in order: a device
//   event posted there is handled by the most derived class's handler, which may read and change
//   driver state under the driver's own mutexes, talk to the instrument and emit (emitEvent).
//   A handler must not take a call lock, wait for its own loop (stopEventLoop, a task it posts
//   and then awaits) or release the last reference to its own instrument.
// - The most derived constructor calls startEventLoop() as its last step and its destructor
//   calls stopEventLoop() first, so no event is handled on a half-built or half-destroyed object.
//   Both are checked: makeHardware() refuses an instrument whose loop is not running, and the
//   base destructor of a debug build stops the process when it finds the loop still running.
// Create instruments with makeHardware() so that they are never destroyed on their own
// event-loop thread.
class AbstractHardware : public Object {
public:
    // Thrown by the drivers' calibration readers.
    class ENoCalibration : public std::exception {
    public:
        const char* what() const noexcept override { return "ENoCalibration"; }
    };

    ~AbstractHardware() override;

    HardwareInfo& info() { return m_info; }
    const HardwareInfo& info() const { return m_info; }

    EventLoop& eventLoop() { return m_eventLoop; }

    // The twin is read and replaced atomically; a caller keeps its copy for the duration
    // of its verify call.
    std::shared_ptr<AbstractHardwareVerify> verify() const;
    void setVerify(std::shared_ptr<AbstractHardwareVerify> verify);

    EventSignal& eventSignal() { return m_eventSignal; }
    // While blocked, the event operations reach nobody.
    bool isEventSignalBlocked() const { return m_eventSignalBlocked.load(); }
    void setEventSignalBlocked(bool blocked) { m_eventSignalBlocked.store(blocked); }

    // Replaced and read as a whole.
    BatteryState batteryState() const;
    void setBatteryState(const BatteryState& state);

    // Numbered command channel. On entry *outLength is the capacity of out in bytes; on
    // success it usually becomes the number of bytes written. Never throws.
    virtual uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength);

protected:
    // Called once by makeHardware right after construction, with the owning pointer: the place
    // to connect slots that reach the instrument tracked through a weak reference (a slot
    // connected in a constructor could outlive an object whose construction failed). An
    // override calls its base class's first.
    virtual void connectSlots(const std::weak_ptr<AbstractHardware>& self) { (void)self; }

    template <class T, class... Args>
    friend std::shared_ptr<T> makeHardware(Args&&... args);

    AbstractHardware() = default;
    explicit AbstractHardware(const HardwareInfo& info) : m_info(info) { }
    explicit AbstractHardware(HardwareInfo&& info) : m_info(std::move(info)) { }

    // Emits (event, value) to the connected slots unless the signal is blocked.
    void emitEvent(Event event, uint32_t value);

    void startEventLoop() { m_eventLoop.start(); }
    // Stops the loop if it runs; every task posted before has run when it returns.
    void stopEventLoop();

private:
    EventLoop m_eventLoop;
    HardwareInfo m_info;
    mutable Mutex m_verifyMutex;
    std::shared_ptr<AbstractHardwareVerify> m_verify GUARDED_BY(m_verifyMutex);
    EventSignal m_eventSignal;
    std::atomic<bool> m_eventSignalBlocked {false};
    mutable Mutex m_batteryMutex;
    BatteryState m_battery GUARDED_BY(m_batteryMutex);
};

// Makes an instrument object owned by std::shared_ptr whose destruction never runs on the
// instrument's own event-loop thread (stopping the loop joins that thread) nor on a thread
// marked by HandOffThreadScope: when the last reference goes there, a short-lived thread
// destroys it instead. Refuses (std::logic_error, the object destroyed) an instrument whose
// constructor left its event loop stopped. Then lets the object connect its slots
// (connectSlots).
template <class T, class... Args>
std::shared_ptr<T> makeHardware(Args&&... args)
{
    static_assert(std::is_base_of_v<AbstractHardware, T>);
    std::shared_ptr<T> hardware(new T(std::forward<Args>(args)...), [](T* object) {
        if (object->eventLoop().threadId() == std::this_thread::get_id() || isHandOffThread())
            handOff([object] { delete object; });
        else
            delete object;
    });
    if (!static_cast<AbstractHardware&>(*hardware).eventLoop().isRunning())
        throw std::logic_error("instrument constructed without starting its event loop");
    static_cast<AbstractHardware&>(*hardware).connectSlots(hardware);
    return hardware;
}

} // namespace Morvak
