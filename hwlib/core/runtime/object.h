// Object model: reference-counted objects that a handle can name, hardware objects, objects
// with a host event callback, and channels. Notifications are Boost.Signals2 signals.
#pragma once

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "core/runtime/annotatedmutex.h"
#include "core/runtime/handoff.h"
#include "core/runtime/hostcallback.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace Morvak {

// Events delivered to the host as (event, value). 10 is never raised.
enum class Event : uint32_t {
    OBJECT_REMOVED = 1,
    DATA_READY = 2,
    DATA_OVERFLOW = 3,
    OSCILLOSCOPE_TENAXIL_COMPLETED = 4,
    TRIGGERED = 5,
    GENERATOR_BURST_COMPLETED = 6,
    GENERATOR_CONTROLLABLE_CHANGED = 7,
    SERVER_STATUS_CHANGED = 8,
    OSCILLOSCOPE_TERRABEL_ERROR = 9,
    BATTERY_STATUS_CHANGED = 11,
    MEASUREMENT_ABORTED = 12,
};

// Interface bits of an object as the host sees them; 8 is never set.
namespace Interface {
inline constexpr uint64_t DEVICE = 1;
inline constexpr uint64_t OSCILLOSCOPE = 2;
inline constexpr uint64_t GENERATOR = 4;
inline constexpr uint64_t SERVER = 16;
} // namespace Interface

using VoidSignal = boost::signals2::signal<void()>;
using EventSignal = boost::signals2::signal<void(Event, uint32_t)>;

// The removed flag and the removed and destroyed signals that every object carries, whether a
// handle can name it (AbstractRefCountObject) or it is hardware (Object).
class Removable {
public:
    Removable() = default;
    Removable(const Removable&) = delete;
    Removable& operator=(const Removable&) = delete;

    bool isRemoved() const { return m_removed.load(); }
    // Sets the removed flag once and emits removed; later calls do nothing.
    void markRemoved();
    // Emits removed without touching the flag (may be repeated).
    void emitRemoved();
    // Sets the removed flag without emitting: true when it was not set yet. For an object that
    // must answer as removed at once but tell its listeners only once something else is done;
    // the caller that got true emits removed itself (a later markRemoved emits nothing).
    bool flagRemoved() { return !m_removed.exchange(true); }

    VoidSignal& destroyed() { return m_destroyedSignal; }
    VoidSignal& removed() { return m_removedSignal; }

protected:
    ~Removable() = default;
    // Each owner's destructor emits destroyed at the point its order needs.
    void emitDestroyed() { m_destroyedSignal(); }

private:
    VoidSignal m_destroyedSignal;
    VoidSignal m_removedSignal;
    std::atomic<bool> m_removed {false};
};

// Connects `function` to `signal` tracked through a weak reference to `owner`: it is never
// called once the owner is gone, and the owner stays alive until a running call returns, so
// the function may use the owner through a plain pointer.
template <class Signal, class Owner, class Function>
boost::signals2::connection connectTracked(Signal& signal, const std::weak_ptr<Owner>& owner,
                                           Function&& function)
{
    typename Signal::slot_type slot(std::forward<Function>(function));
    slot.track_foreign(owner);
    return signal.connect(slot);
}

class AbstractRefCountObject;

// Builds every object a handle can name (devices, channels, front objects, servers) and then
// lets it connect its slots, once it is owned and weak_from_this() works. Whoever releases the
// last reference never waits in the destruction for calls under way on other threads: an object
// whose destruction would (destructionWouldWait) is destroyed on a thread of its own (handOff).
// The last reference can go on any thread, a removing one among them, in the middle of its
// removal's slots, whose later listeners would otherwise hear of it only once those calls end.
template <class T, class... Args>
std::shared_ptr<T> makeObject(Args&&... args);

// Base of everything a handle can name. Always owned by std::shared_ptr and made by
// makeObject.
class AbstractRefCountObject : public Removable, public std::enable_shared_from_this<AbstractRefCountObject> {
public:
    AbstractRefCountObject() = default;
    // Emits destroyed.
    virtual ~AbstractRefCountObject();

    // The Interface bits of the object as morvak_hw_object_get_interfaces reports them; each
    // kind adds its bit to its base's.
    virtual uint64_t interfaces() const { return 0; }

    // The call lock: exported calls on an object that has one run one at a time (the
    // threading rule of libmorvakhw.h); the export frame holds it for the body. None by default.
    virtual RecursiveMutex* callMutex() { return nullptr; }

protected:
    // Connects the slots through which other objects reach this one, each tracked through
    // weak_from_this() (connectTracked). Called once by makeObject right after construction;
    // an override calls its base class's first.
    virtual void connectSlots() { }

    // Called once on the thread that releases the last reference, before the destruction:
    // begins what the destruction can do without waiting and tells whether the rest would wait
    // for calls under way on other threads. None by default. Never throws.
    virtual bool destructionWouldWait() noexcept { return false; }

private:
    template <class T, class... Args>
    friend std::shared_ptr<T> makeObject(Args&&... args);
};

template <class T, class... Args>
std::shared_ptr<T> makeObject(Args&&... args)
{
    static_assert(std::is_base_of_v<AbstractRefCountObject, T>);
    std::shared_ptr<T> object(new T(std::forward<Args>(args)...), [](T* released) {
        if (static_cast<AbstractRefCountObject*>(released)->destructionWouldWait())
            handOff([released] { delete released; });
        else
            delete released;
    });
    static_cast<AbstractRefCountObject&>(*object).connectSlots();
    return object;
}

// Base of every hardware object. Connections whose slots belong to this object are handed to
// `track`; they are all disconnected when the object is destroyed, after destroyed is emitted.
class Object : public Removable {
public:
    Object() = default;
    virtual ~Object();

    // Records a connection whose slot belongs to this object.
    void track(boost::signals2::connection connection) EXCLUDES(m_connectionsMutex);

private:
    Mutex m_connectionsMutex;
    std::vector<boost::signals2::connection> m_connections GUARDED_BY(m_connectionsMutex);
};

// An object with a host event callback. When it is marked removed the callback hears
// (OBJECT_REMOVED, 0), before any slot connected later (the handle table's) runs. The callback
// runs with no lock held; while it runs the object stays alive, so it may close the object's
// last handle, and it may replace or clear itself (see HostCallback for what `set` waits for).
class EventObject : public AbstractRefCountObject {
public:
    using Callback = std::function<void(Event, uint32_t)>;

    EventObject() = default;
    ~EventObject() override;

    // Swaps the callback in (empty clears it). Outside every host callback it returns once no
    // call of the old one is running; from inside a callback it returns at once. The old one
    // is never called once this returns.
    void setEventCallback(Callback&& callback);
    // Calls the callback, if any, keeping this object alive until it returns.
    void emitEvent(Event event, uint32_t value);

protected:
    void connectSlots() override;

private:
    boost::signals2::scoped_connection m_removedConnection;
    HostCallback<Event, uint32_t> m_callback;
};

// Small base of a channel of a front object.
class AbstractChannel {
public:
    explicit AbstractChannel(uint16_t index) : m_index(index) { }
    virtual ~AbstractChannel() = default;
    virtual uint16_t getIndex() const { return m_index; }

private:
    uint16_t m_index;
};

} // namespace Morvak
