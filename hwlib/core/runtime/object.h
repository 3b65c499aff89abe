// Object model: reference-counted objects that a handle can name, hardware objects, objects
// with a host event callback, and channels. Notifications are Boost.Signals2 signals.
#pragma once

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Base of everything a handle can name. Always owned by std::shared_ptr.
class AbstractRefCountObject : public std::enable_shared_from_this<AbstractRefCountObject> {
public:
    AbstractRefCountObject() = default;
    AbstractRefCountObject(const AbstractRefCountObject&) = delete;
    AbstractRefCountObject& operator=(const AbstractRefCountObject&) = delete;
    // Emits destroyed.
    virtual ~AbstractRefCountObject();

    bool isRemoved() const { return m_removed.load(); }
    // Sets the removed flag once and emits removed; later calls do nothing.
    void markRemoved();
    // Emits removed without touching the flag.
    void emitRemoved() { m_removedSignal(); }

    VoidSignal& destroyed() { return m_destroyedSignal; }
    VoidSignal& removed() { return m_removedSignal; }

private:
    VoidSignal m_destroyedSignal;
    VoidSignal m_removedSignal;
    std::atomic<bool> m_removed {false};
};

// Base of every hardware object. Connections whose slots belong to this object are handed to
// `track`; they are all disconnected when the object is destroyed, after destroyed is emitted.
class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object();

    bool isRemoved() const { return m_removed.load(); }
    void markRemoved();
    // Emits removed without touching the flag (may be repeated).
    void emitRemoved() { m_removedSignal(); }

    VoidSignal& destroyed() { return m_destroyedSignal; }
    VoidSignal& removed() { return m_removedSignal; }

    // Records a connection whose slot belongs to this object.
    void track(boost::signals2::connection connection);

private:
    VoidSignal m_destroyedSignal;
    VoidSignal m_removedSignal;
    std::atomic<bool> m_removed {false};
    std::mutex m_connectionsMutex;
    std::vector<boost::signals2::connection> m_connections;
};

// An object with a host event callback. When it is marked removed the callback hears
// (OBJECT_REMOVED, 0), before any slot connected later (the handle table's) runs.
class EventObject : public AbstractRefCountObject {
public:
    using Callback = std::function<void(Event, uint32_t)>;

    EventObject();
    ~EventObject() override;

    // Swaps the callback in (empty clears it); the old one is destroyed before the lock is
    // released, so it is never called once this returns. Not from inside the callback.
    void setEventCallback(Callback&& callback);
    // Calls the callback, if any, with the callback mutex held.
    void emitEvent(Event event, uint32_t value);

private:
    boost::signals2::scoped_connection m_removedConnection;
    std::mutex m_callbackMutex;
    Callback m_callback;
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
