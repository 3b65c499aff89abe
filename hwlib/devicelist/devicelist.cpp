#include "devicelist/devicelist.h"

#include "core/runtime/waitableevent.h"

#include "core/runtime/eventloop.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace Morvak {

namespace {
thread_local uint64_t t_addsOnThisThread = 0;
}

DeviceList::Lock::Lock(DeviceList& list) : m_list(list)
{
    m_list.m_mutex.lock();
}

DeviceList::Lock::~Lock()
{
    std::vector<Connections::node_type> connections;
    std::vector<ItemPtr> items;
    m_list.takeReleased(connections, items);
    m_list.m_mutex.unlock();
    // Disconnect first, then let go of the entries (and whatever they own).
    connections.clear();
    items.clear();
}

DeviceList::DeviceList(EventLoop& loop) : m_loop(loop)
{
    MutexLock lock(m_slotGate->mutex);
    m_slotGate->list = this;
}

void DeviceList::takeReleased(std::vector<Connections::node_type>& connections, std::vector<ItemPtr>& items)
{
    connections.swap(m_releasedConnections);
    items.swap(m_released);
}

DeviceList::~DeviceList()
{
    {
        MutexLock lock(m_slotGate->mutex);
        m_slotGate->list = nullptr;
        // A task of this list running on the loop ends before the members it uses go; on the
        // loop's own thread the running task is the caller's own.
        if (m_loop.threadId() != std::this_thread::get_id())
            while (m_slotGate->running != 0)
                lock.wait(m_slotGate->idle);
    }
    // Disconnect from every entry before the entries go.
    m_removalConnections.clear();
    m_canOpenConnections.clear();
    m_releasedConnections.clear();
    m_notified.clear();
    m_released.clear();
    m_items.clear();
}

void DeviceList::beginUpdate()
{
    m_updateDepth.fetch_add(1);
}

void DeviceList::endUpdate()
{
    int32_t depth = m_updateDepth.load();
    do {
        // An unbalanced close would leave the depth below zero and silence every later notice.
        if (depth <= 0)
            return;
    } while (!m_updateDepth.compare_exchange_weak(depth, depth - 1));
    if (depth != 1)
        return;
    if (m_changedFlag.exchange(false) && !m_notifyQueued.exchange(true))
        postToList([](DeviceList& list) { list.notify(); });
}

void DeviceList::postToList(std::function<void(DeviceList&)> task)
{
    m_loop.post([gate = m_slotGate, task = std::move(task)] {
        DeviceList* list = nullptr;
        {
            MutexLock lock(gate->mutex);
            list = gate->list;
            if (!list)
                return;
            ++gate->running;
        }
        struct Leave {
            SlotGate& gate;
            ~Leave()
            {
                MutexLock lock(gate.mutex);
                if (--gate.running == 0)
                    gate.idle.notify_all();
            }
        } leave {*gate};
        task(*list);
    });
}

void DeviceList::notify()
{
    // Cleared before the entries are read: a change from here on queues the next notice.
    m_notifyQueued.store(false);
    m_changed();
    // A change that arrived after this notice was posted is reported by the notice that
    // its own bracket posts.
    if (m_changedFlag.load())
        return;

    // The entries as they are now, read under the mutex. Only weak references and figures leave
    // it: an entry that a caller lets go meanwhile is never released here on the loop, which
    // would hold its device after the call that let it go returned.
    std::vector<Notified> current;
    {
        MutexLock lock(m_mutex);
        current.reserve(m_items.size());
        for (const ItemPtr& item : m_items)
            current.push_back({item, item->getSerialNumber(), item->getTypes(), item->getProductId()});
    }
    // Entries are the same by owner; looked up in sets, so a notice costs n log n, not n^2.
    using Owners = std::set<std::weak_ptr<AbstractDeviceListItem>, std::owner_less<>>;
    auto owners = [](const std::vector<Notified>& records) {
        Owners set;
        for (const Notified& record : records)
            set.insert(record.item);
        return set;
    };
    const Owners currentOwners = owners(current);
    const Owners notifiedOwners = owners(m_notified);
    for (const Notified& record : m_notified)
        if (currentOwners.count(record.item) == 0)
            m_deviceRemoved(record.serialNumber, record.deviceTypes, record.productId);
    for (const Notified& record : current)
        if (notifiedOwners.count(record.item) == 0)
            m_deviceAdded(record.serialNumber, record.deviceTypes, record.productId);
    m_notified.swap(current);
}

uint64_t DeviceList::add(const ItemPtr& item)
{
    if (!item)
        return 0;
    uint64_t made = 0;
    {
        Update update(*this);
        const std::weak_ptr<AbstractDeviceListItem> weak = item;
        boost::signals2::scoped_connection removal = item->removed().connect([gate = m_slotGate, weak] {
            MutexLock gateLock(gate->mutex);
            if (DeviceList* list = gate->list)
                list->postToList([weak](DeviceList& owner) {
                    if (ItemPtr removedItem = weak.lock())
                        owner.remove(removedItem);
                });
        });
        boost::signals2::scoped_connection canOpen = item->canOpenChanged().connect(
            [gate = m_slotGate](const AbstractDeviceListItem& changedItem, DeviceType type) {
                MutexLock gateLock(gate->mutex);
                if (DeviceList* list = gate->list)
                    list->canOpenChanged(changedItem, type);
            });

        Lock lock(*this);
        // An entry whose removal came before its slot above was connected would stay listed for
        // good, removed yet openable (a combination whose member went while it was being made).
        // The flag is set before the signal goes, and the slot's removal takes this mutex: read
        // here, either it is set or that removal comes after the entry is listed. An entry not
        // listed counts as one that came and went; its connections end with this scope.
        if (!item->isRemoved()) {
            for (auto* table : {&m_removalConnections, &m_canOpenConnections})
                if (auto node = table->extract(item))
                    m_releasedConnections.push_back(std::move(node));
            m_removalConnections.emplace(item, std::move(removal));
            m_canOpenConnections.emplace(item, std::move(canOpen));
            m_items.push_back(item);
            made = ++m_generation;
            m_changedFlag.store(true);
        }
    }
    countAdd();
    return made;
}

void DeviceList::countAdd()
{
    ++t_addsOnThisThread;
    {
        MutexLock lock(m_addMutex);
        m_addCount.fetch_add(1);
    }
    m_added.notify_all();
}

void DeviceList::addWithdrawn()
{
    countAdd();
}

void DeviceList::erase(Lock&, std::size_t position)
{
    eraseLocked(position);
}

void DeviceList::eraseLocked(std::size_t position)
{
    if (position >= m_items.size())
        return;
    Update update(*this);
    ItemPtr& item = m_items[position];
    for (auto* table : {&m_removalConnections, &m_canOpenConnections})
        if (auto node = table->extract(item)) {
            // Explicit disconnection: a removal slot that fires from now on finds nothing to do.
            node.mapped().disconnect();
            m_releasedConnections.push_back(std::move(node));
        }
    m_released.push_back(std::move(item));
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(position));
    ++m_generation;
    m_changedFlag.store(true);
}

void DeviceList::removeLocked(const ItemPtr& item)
{
    // From the back: entries removed newest first (a server going with all its instruments)
    // are found and erased at once, without moving the rest of the list.
    auto it = std::find(m_items.rbegin(), m_items.rend(), item);
    if (it != m_items.rend())
        eraseLocked(static_cast<std::size_t>(m_items.rend() - it - 1));
}

void DeviceList::remove(const ItemPtr& item)
{
    Lock lock(*this);
    removeLocked(item);
}

void DeviceList::remove(const std::vector<ItemPtr>& items)
{
    Update update(*this);
    Lock lock(*this);
    for (const ItemPtr& item : items)
        removeLocked(item);
}

void DeviceList::removeUnused()
{
    Update update(*this);
    Lock lock(*this);
    for (std::size_t i = 0; i < m_items.size();) {
        const ItemPtr& item = m_items[i];
        if (item && item->isRemovable() && !item->isInUse()) {
            eraseLocked(i);
            i = 0;
        } else {
            ++i;
        }
    }
}

void DeviceList::clear()
{
    Update update(*this);
    for (;;) {
        Lock lock(*this);
        if (m_items.empty())
            break;
        eraseLocked(0);
    }
}

DeviceList::ItemPtr DeviceList::getByIndex(uint32_t index) const
{
    MutexLock lock(m_mutex);
    return index < m_items.size() ? m_items[index] : ItemPtr();
}

DeviceList::ItemPtr DeviceList::getBySerialNumber(uint32_t serialNumber) const
{
    if (serialNumber == 0)
        return {};
    return findFirst(
        [&](const ItemPtr& item) { return !item->isRemoved() && item->getSerialNumber() == serialNumber; });
}

DeviceList::ItemPtr DeviceList::getByProductId(ProductID productId) const
{
    if (productId == 0)
        return {};
    return findFirst(
        [&](const ItemPtr& item) { return !item->isRemoved() && item->getProductId() == productId; });
}

uint32_t DeviceList::count() const
{
    MutexLock lock(m_mutex);
    return static_cast<uint32_t>(m_items.size());
}

void DeviceList::canOpenChanged(const AbstractDeviceListItem& item, DeviceType type)
{
    const uint32_t serialNumber = item.getSerialNumber();
    postToList([serialNumber, type](DeviceList& list) { list.m_canOpenChangedSignal(serialNumber, type); });
}

uint64_t DeviceList::addsOnThisThread()
{
    return t_addsOnThisThread;
}

void DeviceList::waitForAdds(uint32_t count, double seconds)
{
    waitForAdds(count, seconds, addCount());
}

void DeviceList::waitForAdds(uint32_t count, double seconds, uint64_t since)
{
    using Clock = std::chrono::steady_clock;
    if (count == 0)
        return;
    const std::optional<uint64_t> ms = WaitableEvent::toMilliseconds(seconds);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms.value_or(0));
    MutexLock lock(m_addMutex);
    while (m_addCount.load() - since < count) {
        if (!ms)
            lock.wait(m_added);
        else if (!lock.waitUntil(m_added, deadline))
            return;
    }
}

} // namespace Morvak
