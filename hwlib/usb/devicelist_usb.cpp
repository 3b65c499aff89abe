#include "usb/devicelist_usb.h"

#include "core/runtime/exceptions.h"
#include "devicelist/devicelist.h"
#include "usb/deviceinfo.h"
#include "usb/devicelistitem_usb.h"

#include <exception>
#include <future>

namespace Morvak {

DeviceListUSB::DeviceListUSB(DeviceList* list, ProductLookup productLookup)
    : m_list(list), m_productLookup(productLookup)
{
    morvak_usb_init();
    uint32_t id = 0;
    if (morvak_usb_register_device_list_event_callback(&DeviceListUSB::eventCallback, this, &id) == 0)
        m_registrationId = id;
}

DeviceListUSB::~DeviceListUSB()
{
    if (m_registrationId != 0)
        morvak_usb_deregister_device_list_event_callback(m_registrationId);
    // No arrival starts a creation any more; the running ones still talk to their devices.
    std::vector<Worker> workers;
    {
        MutexLock lock(m_mutex);
        workers.swap(m_workers);
    }
    for (Worker& worker : workers)
        worker.thread.join();
    morvak_usb_fini();
}

void DeviceListUSB::eventCallback(void* user, uint32_t event, const morvak_usb_device_list_entry* entry)
{
    if (user && entry)
        static_cast<DeviceListUSB*>(user)->onDeviceListEvent(event, *entry);
}

std::shared_ptr<AbstractDeviceListItem> DeviceListUSB::listed(uint64_t deviceId) const
{
    DeviceList::Lock lock(*m_list);
    for (const auto& item : m_list->items(lock)) {
        auto usbItem = std::dynamic_pointer_cast<const DeviceListItemUSB>(item);
        if (usbItem && usbItem->usbDeviceId() == deviceId)
            return item;
    }
    return nullptr;
}

std::optional<DeviceListUSB::Claim> DeviceListUSB::claim(const morvak_usb_device_list_entry& entry,
                                                         bool retryFailed)
{
    if (entry.vendor_id != MORVAK_USB_VENDOR_ID)
        return std::nullopt;
    const DeviceInfo* info = m_productLookup(entry.product_id);
    if (!info)
        return std::nullopt;
    MutexLock lock(m_mutex);
    if (m_creating.count(entry.device_id) != 0)
        return std::nullopt;
    // An item whose open failed holds no device: one failed transfer while the unit was identified
    // costs that listing, not the unit until it is plugged again.
    std::shared_ptr<AbstractDeviceListItem> item = listed(entry.device_id);
    if (item && !(retryFailed && item->getErrorKind() != AbstractDeviceListItem::ErrorKind::NONE))
        return std::nullopt;
    m_creating.emplace(entry.device_id, false);
    return Claim {m_nextTicket++, info, std::move(item)};
}

DeviceListUSB::Created DeviceListUSB::create(const morvak_usb_device_list_entry& entry,
                                             const DeviceInfo& info)
{
    Created created;
    try {
        created.item = makeObject<DeviceListItemUSB>(info, entry);
    } catch (const ENoFirmware&) {
        created.gaveFirmware = true;
        created.error = std::current_exception();
    } catch (...) {
        created.error = std::current_exception();
    }
    return created;
}

std::shared_ptr<DeviceListItemUSB> DeviceListUSB::commit(uint64_t deviceId, const Claim& claimed,
                                                         Created& created)
{
    MutexLock lock(m_mutex);
    if (m_nextCommit != claimed.ticket) {
        // Woken alone when the turn comes: many creations may be waiting for theirs.
        std::condition_variable turn;
        m_turns.emplace(claimed.ticket, &turn);
        while (m_nextCommit != claimed.ticket)
            lock.wait(turn);
        m_turns.erase(claimed.ticket);
    }
    // The next claim's turn comes however this one ends (run under the mutex, which the analysis
    // cannot follow into the guard).
    struct NextTurn {
        DeviceListUSB& watcher;
        ~NextTurn() NO_THREAD_SAFETY_ANALYSIS
        {
            const auto next = watcher.m_turns.find(++watcher.m_nextCommit);
            if (next != watcher.m_turns.end())
                next->second->notify_one();
            watcher.m_committed.notify_all();
        }
    } nextTurn {*this};
    const auto creating = m_creating.find(deviceId);
    const bool removed = creating != m_creating.end() && creating->second;
    if (creating != m_creating.end())
        m_creating.erase(creating);
    if (created.gaveFirmware) {
        m_gaveFirmware.insert(deviceId);
        m_gaveFirmwareOrder.push_back(deviceId);
        if (m_gaveFirmwareOrder.size() > kGaveFirmwareKept) {
            m_gaveFirmware.erase(m_gaveFirmwareOrder.front());
            m_gaveFirmwareOrder.pop_front();
        }
    }
    if (created.item && removed) {
        m_list->addWithdrawn(); // the device left while its item was being made
        return std::move(created.item);
    }
    if (created.item) {
        if (claimed.failed)
            m_list->remove(claimed.failed);
        m_list->add(created.item);
    }
    return nullptr;
}

void DeviceListUSB::addDevice(const morvak_usb_device_list_entry& entry)
{
    const std::optional<Claim> claimed = claim(entry);
    if (!claimed)
        return;
    Created created = create(entry, *claimed->info);
    commit(entry.device_id, *claimed, created);
    if (created.error)
        std::rethrow_exception(created.error);
}

void DeviceListUSB::startCreation(const morvak_usb_device_list_entry& entry, const Claim& claimed)
{
    const auto run = [this, entry, claimed] {
        try {
            Created created = create(entry, *claimed.info);
            commit(entry.device_id, claimed, created);
        } catch (...) {
            // Only an allocation can fail here; the hot-plug path swallows every failure.
        }
    };
    std::vector<Worker> finished;
    bool started = false;
    {
        MutexLock lock(m_mutex);
        finished = takeFinishedWorkers();
        try {
            auto done = std::make_shared<std::atomic<bool>>(false);
            m_workers.reserve(m_workers.size() + 1); // the thread, once started, is kept
            m_workers.push_back({std::thread([run, done] {
                                     run();
                                     done->store(true);
                                 }),
                                 done});
            started = true;
        } catch (...) {
        }
    }
    for (Worker& worker : finished)
        worker.thread.join();
    if (!started)
        run(); // no thread to be had: created here, as every arrival once was
}

std::vector<DeviceListUSB::Worker> DeviceListUSB::takeFinishedWorkers()
{
    std::vector<Worker> finished;
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->done->load()) {
            finished.push_back(std::move(*it));
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void DeviceListUSB::removeDevice(uint64_t deviceId)
{
    {
        MutexLock lock(m_mutex);
        if (const auto creating = m_creating.find(deviceId); creating != m_creating.end())
            creating->second = true;
    }
    // An item still in creation is not entered now; one entered already is found here.
    DeviceList::Lock lock(*m_list);
    auto& items = m_list->items(lock);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto usbItem = std::dynamic_pointer_cast<const DeviceListItemUSB>(items[i]);
        if (usbItem && usbItem->usbDeviceId() == deviceId) {
            m_list->erase(lock, i);
            return;
        }
    }
}

void DeviceListUSB::onDeviceListEvent(uint32_t event, const morvak_usb_device_list_entry& entry)
{
    switch (event) {
    case MORVAK_USB_DEVICE_ARRIVED:
        if (!m_list->getUsbHotplugDetectEnabled())
            return;
        try {
            if (const std::optional<Claim> claimed = claim(entry))
                startCreation(entry, *claimed);
        } catch (const std::exception&) {
        }
        return;
    case MORVAK_USB_DEVICE_GONE:
        removeDevice(entry.device_id);
        return;
    default:
        return;
    }
}

uint32_t DeviceListUSB::update()
{
    DeviceList::Update batch(*m_list);
    if (morvak_usb_update_device_list() != MORVAK_USB_SUCCESS)
        return 0;
    morvak_usb_device_list_entry** list = nullptr;
    if (morvak_usb_get_device_list(&list, 0) != MORVAK_USB_SUCCESS || !list)
        return 0;

    // Every device's creation at once (firmware loads and FPGA configurations of different
    // instruments side by side); each is added here, on the caller's thread, in list order.
    struct Own {
        morvak_usb_device_list_entry entry;
        Claim claimed;
        std::future<Created> created;
    };
    std::vector<Own> own;
    size_t entries = 0;
    for (morvak_usb_device_list_entry** at = list; *at; ++at)
        ++entries;
    own.reserve(entries);        // no claim may go without its addition below
    std::vector<uint64_t> found; // given firmware by anyone meanwhile, they come back as new devices
    found.reserve(entries);
    for (morvak_usb_device_list_entry** at = list; *at; ++at) {
        const morvak_usb_device_list_entry entry = **at;
        found.push_back(entry.device_id);
        std::optional<Claim> claimed;
        try {
            claimed = claim(entry, true);
        } catch (const std::exception&) {
        }
        if (!claimed)
            continue;
        std::future<Created> created;
        const DeviceInfo& info = *claimed->info;
        try {
            // Made at once where a thread can be had, else when its turn comes below.
            created = std::async(std::launch::async | std::launch::deferred,
                                 [entry, &info] { return create(entry, info); });
        } catch (...) {
            std::promise<Created> here;
            here.set_value(create(entry, info));
            created = here.get_future();
        }
        own.push_back({entry, *claimed, std::move(created)});
    }
    morvak_usb_free_device_list(list);

    std::vector<std::shared_ptr<DeviceListItemUSB>> unused;
    for (Own& device : own) {
        Created created = device.created.get();
        unused.push_back(commit(device.entry.device_id, device.claimed, created));
    }
    own.clear();

    // Hot-plug creations begun before the rescan ended are part of it, as they were when the
    // rescan had to wait for the watcher's lock; a device of its list that one of them gave
    // firmware (still loading it when the rescan came, or done just before the rescan claimed it)
    // counts as the rescan's own.
    uint32_t givenFirmware = 0;
    std::vector<Worker> finished;
    {
        MutexLock lock(m_mutex);
        const uint64_t last = m_nextTicket;
        while (m_nextCommit < last)
            lock.wait(m_committed);
        for (const uint64_t deviceId : found)
            givenFirmware += m_gaveFirmware.count(deviceId) != 0 ? 1 : 0;
        finished = takeFinishedWorkers();
    }
    for (Worker& worker : finished)
        worker.thread.join();
    return givenFirmware;
}

bool DeviceListUSB::waitForCreations(std::chrono::steady_clock::time_point deadline)
{
    MutexLock lock(m_mutex);
    while (m_nextCommit != m_nextTicket)
        if (!lock.waitUntil(m_committed, deadline))
            return m_nextCommit == m_nextTicket;
    return true;
}

} // namespace Morvak
