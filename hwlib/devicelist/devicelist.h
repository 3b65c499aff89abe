// The library's one list of instruments that a host can open.
//
// Changes are batched in update brackets: after the outermost bracket that changed something
// one notice runs on the library's event loop, emitting `changed`, then `deviceRemoved` for
// every entry gone and `deviceAdded` for every entry come since the previous notice (by object
// identity, removals first). Entries' can-open changes are forwarded at once, also on the loop.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "devicelist/devicelistitem.h"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace Morvak {

class EventLoop;

class DeviceList {
public:
    using ItemPtr = std::shared_ptr<AbstractDeviceListItem>;

    using ChangedSignal = boost::signals2::signal<void()>;
    // Both notices carry the entry's figures as the notice read them, not the entry: the loop
    // never holds an entry, so one let go meanwhile is released by whoever let it go.
    using DeviceAddedSignal
        = boost::signals2::signal<void(uint32_t serialNumber, uint32_t deviceTypes, ProductID)>;
    using DeviceRemovedSignal
        = boost::signals2::signal<void(uint32_t serialNumber, uint32_t deviceTypes, ProductID)>;
    using CanOpenChangedSignal = boost::signals2::signal<void(uint32_t serialNumber, DeviceType)>;

    // Holds the list mutex. Entries that leave the list while it is held are released only
    // after it has been unlocked, so no entry (nor its hardware) is destroyed under the mutex.
    class SCOPED_CAPABILITY Lock {
    public:
        explicit Lock(DeviceList& list) ACQUIRE(list.m_mutex);
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() RELEASE();

    private:
        DeviceList& m_list;
    };

    // An update bracket for the life of the object.
    class Update {
    public:
        explicit Update(DeviceList& list) : m_list(list) { m_list.beginUpdate(); }
        Update(const Update&) = delete;
        Update& operator=(const Update&) = delete;
        ~Update() { m_list.endUpdate(); }

    private:
        DeviceList& m_list;
    };

    // Tasks are posted to `loop`. A task still queued when the list goes does nothing, and the
    // destructor waits for one that is running (unless it runs on the loop's own thread).
    explicit DeviceList(EventLoop& loop);
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    ~DeviceList();

    void beginUpdate();
    // Closes a bracket; the outermost one posts the notice when something changed. A close
    // without an open bracket is ignored.
    void endUpdate();

    // Appends the entry (the same object twice gives two entries). An entry already removed is
    // not listed; it counts as an addition that came and went. Returns the generation the
    // addition made, or 0 when the entry was not listed.
    uint64_t add(const ItemPtr& item) EXCLUDES(m_mutex, m_addMutex);
    // An entry that was made but not added, its instrument having left meanwhile: for those waiting
    // for additions it came and went (an entry added and removed at once would count the same).
    void addWithdrawn() EXCLUDES(m_addMutex);
    // Removes the entry at the position; for callers that walk the vector under `lock`.
    void erase(Lock& lock, std::size_t position) REQUIRES(m_mutex);
    // Removes the first entry that is this object; nothing when absent.
    void remove(const ItemPtr& item) EXCLUDES(m_mutex);
    // The same for each of the objects, in one bracket and under one lock. Each is looked for
    // from the back, so entries given newest first leave in time linear in their number.
    void remove(const std::vector<ItemPtr>& items) EXCLUDES(m_mutex);
    // Removes every removable entry that is not in use, in one bracket.
    void removeUnused() EXCLUDES(m_mutex);
    void clear() EXCLUDES(m_mutex);

    // The entries in index order, for callers holding `lock`.
    std::vector<ItemPtr>& items(Lock&) REQUIRES(m_mutex) { return m_items; }
    // Raised by every entry listed and every entry erased (never 0 after a change), so a reader
    // can tell whether the entries it saw are still those listed.
    uint64_t generation(Lock&) const REQUIRES(m_mutex) { return m_generation; }

    ItemPtr getByIndex(uint32_t index) const EXCLUDES(m_mutex);
    // Empty for 0 or when no entry carries the value. An entry whose instrument has gone is
    // passed over while it waits on the loop to leave: a new entry may carry its serial number
    // already (a chain found again without a unit), or soon, and opening the gone one would give
    // the host the instrument that went.
    ItemPtr getBySerialNumber(uint32_t serialNumber) const EXCLUDES(m_mutex);
    ItemPtr getByProductId(ProductID productId) const EXCLUDES(m_mutex);
    uint32_t count() const EXCLUDES(m_mutex);

    bool getUsbHotplugDetectEnabled() const { return m_usbHotplugDetect.load(); }
    void setUsbHotplugDetectEnabled(bool value) { m_usbHotplugDetect.store(value); }

    // Number of additions since the list was made; never decreases.
    uint64_t addCount() const { return m_addCount.load(); }
    // Number of additions made by the calling thread, to any list.
    static uint64_t addsOnThisThread();
    // Waits until `count` entries have been added after the call, or the time runs out
    // (negative: no limit).
    void waitForAdds(uint32_t count, double seconds);
    // Waits until addCount() has grown by `count` since `since`, so additions that happened
    // before the call (but after `since` was taken) count too.
    void waitForAdds(uint32_t count, double seconds, uint64_t since) EXCLUDES(m_addMutex);

    ChangedSignal& changed() { return m_changed; }
    DeviceAddedSignal& deviceAdded() { return m_deviceAdded; }
    DeviceRemovedSignal& deviceRemoved() { return m_deviceRemoved; }
    CanOpenChangedSignal& canOpenChanged() { return m_canOpenChangedSignal; }

    // Slot on every entry's can-open signal: forwarded as a task on the event loop.
    void canOpenChanged(const AbstractDeviceListItem& item, DeviceType type);

private:
    struct Notified {
        std::weak_ptr<AbstractDeviceListItem> item;
        uint32_t serialNumber;
        uint32_t deviceTypes;
        ProductID productId;
    };
    using Connections = std::map<ItemPtr, boost::signals2::scoped_connection>;

    void notify() EXCLUDES(m_mutex);
    // One more addition for addCount(), addsOnThisThread() and the waits.
    void countAdd() EXCLUDES(m_addMutex);
    // Posts `task` to the loop through the slot gate: it runs on this list only while the list
    // exists (the loop may run a queued task after the list has gone).
    void postToList(std::function<void(DeviceList&)> task);
    // Moves the entries and connections taken out under the mutex to the caller's vectors.
    void takeReleased(std::vector<Connections::node_type>& connections, std::vector<ItemPtr>& items)
        REQUIRES(m_mutex);
    void eraseLocked(std::size_t position) REQUIRES(m_mutex);
    void removeLocked(const ItemPtr& item) REQUIRES(m_mutex);
    // The first entry that matches, under the mutex; empty when none does.
    template <class Match>
    ItemPtr findFirst(Match&& match) const EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        for (const ItemPtr& item : m_items)
            if (item && match(item))
                return item;
        return {};
    }

    // What the entries' slots and the posted tasks reach the list through. An entry's signal can
    // fire on another thread (an instrument's own, when its front object goes) while the list is
    // destroyed, and a disconnection does not wait for a slot already running: a slot runs under
    // the gate's mutex, and the destructor closes the gate under it first. A posted task runs
    // outside the mutex (it emits to host callbacks), counted in `running`; the destructor waits
    // for that count to fall to zero.
    struct SlotGate {
        Mutex mutex;
        DeviceList* list GUARDED_BY(mutex) = nullptr;
        int running GUARDED_BY(mutex) = 0;
        std::condition_variable idle;
    };

    EventLoop& m_loop;
    const std::shared_ptr<SlotGate> m_slotGate = std::make_shared<SlotGate>();
    mutable Mutex m_mutex;
    std::vector<ItemPtr> m_items GUARDED_BY(m_mutex);
    uint64_t m_generation GUARDED_BY(m_mutex) = 0;
    Connections m_removalConnections GUARDED_BY(m_mutex);
    Connections m_canOpenConnections GUARDED_BY(m_mutex);
    // Entries and connections taken out under the mutex, released once it is unlocked.
    std::vector<ItemPtr> m_released GUARDED_BY(m_mutex);
    std::vector<Connections::node_type> m_releasedConnections GUARDED_BY(m_mutex);
    std::vector<Notified> m_notified; // touched only by notices on the event loop
    std::atomic<bool> m_changedFlag {false};
    // A notice is queued on the loop and has not begun: a burst of changes queues one notice,
    // not one per change (each would compare the whole list).
    std::atomic<bool> m_notifyQueued {false};
    std::atomic<int32_t> m_updateDepth {0};
    ChangedSignal m_changed;
    DeviceAddedSignal m_deviceAdded;
    DeviceRemovedSignal m_deviceRemoved;
    CanOpenChangedSignal m_canOpenChangedSignal;
    // The monotonic add count; raised under m_addMutex, which waiters hold while they test it
    // (atomic, so that addCount() reads it without the mutex).
    std::atomic<uint64_t> m_addCount {0};
    Mutex m_addMutex;
    std::condition_variable m_added;
    std::atomic<bool> m_usbHotplugDetect {false};
};

} // namespace Morvak
