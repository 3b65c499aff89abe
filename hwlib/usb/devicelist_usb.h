// Keeps the device list in step with the USB bus: registers for the USB library's device-list
// events for as long as it lives, recognises the maker's instruments through the product lookup
// it is given (the product table of the drivers, handed in by the library context; this layer
// lies below the drivers and does not include them) and enters one DeviceListItemUSB per
// instrument.
//
// Item creation (which may load firmware, configure an FPGA and read an EEPROM, for up to seconds)
// runs for different devices side by side: a hot-plug arrival is created on a short-lived thread
// of the watcher, so that the USB library's event thread goes on to the next arrival, and a
// rescan creates every device it finds at once and waits for them all. One device is never
// created twice at a time: the watcher's mutex guards the claims (a device listed or in creation
// is not claimed again; a rescan claims a listed one whose open failed, which holds no device). Entries are
// added in the order their devices were claimed, whatever order their creations end in, so the list's order
// does not depend on timing. The mutex is never held across a creation; removal takes it briefly, before the
// device list's.
#pragma once

#include "morvak_usb.h"

#include "core/runtime/annotatedmutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace Morvak {

class AbstractDeviceListItem;
class DeviceList;
class DeviceListItemUSB;
struct DeviceInfo;

class DeviceListUSB {
public:
    // The record of a USB product id, or null for a product the library does not know. Called
    // on the threads that enter items; the records it returns outlive the watcher.
    using ProductLookup = const DeviceInfo* (*)(uint16_t usbProductId);

    // Initialises the USB library once more (nested) and registers for its device-list events.
    // productLookup must not be null.
    DeviceListUSB(DeviceList* list, ProductLookup productLookup);
    // Deregisters, waits for the creations still running, then finalises the USB library once.
    // Never throws.
    ~DeviceListUSB();
    DeviceListUSB(const DeviceListUSB&) = delete;
    DeviceListUSB& operator=(const DeviceListUSB&) = delete;

    // Rescans the bus inside one update batch of the list and enters the maker's instruments not
    // listed yet, and tries again those listed with a failed open (a new item replaces the failed
    // one; when none can be made the failed one stays), all created side by side (its own entries are added
    // on the calling thread); returns once every creation begun before it ends (hot-plug ones included) is
    // over, with the number of devices of its list given firmware (they come back as new devices): by itself,
    // or by the hot-plug path meanwhile.
    uint32_t update() EXCLUDES(m_mutex);

    // Waits until no creation is under way or the deadline has passed; true in the first case.
    bool waitForCreations(std::chrono::steady_clock::time_point deadline) EXCLUDES(m_mutex);

    // Enters the instrument of entry on the calling thread: ignored for another vendor, an
    // unknown USB product id or a device already listed or in creation. Exceptions of the item's
    // creation (ENoFirmware among them) leave it.
    void addDevice(const morvak_usb_device_list_entry& entry) EXCLUDES(m_mutex);

    DeviceList* deviceList() const { return m_list; }
    bool isRegistered() const { return m_registrationId != 0; }

    // Called on the USB library's thread: MORVAK_USB_DEVICE_ARRIVED (only while USB hot-plug
    // detection is on: the item is created on a thread of the watcher, failures swallowed),
    // MORVAK_USB_DEVICE_GONE (always), others ignored.
    void onDeviceListEvent(uint32_t event, const morvak_usb_device_list_entry& entry) EXCLUDES(m_mutex);

private:
    // A device claimed for creation: its place in the order of additions, and the item of its
    // failed open that a new item replaces (null for a device not listed).
    struct Claim {
        uint64_t ticket;
        const DeviceInfo* info;
        std::shared_ptr<AbstractDeviceListItem> failed;
    };
    // What a creation came to: the item, or the exception that left it.
    struct Created {
        std::shared_ptr<DeviceListItemUSB> item;
        std::exception_ptr error;
        bool gaveFirmware = false;
    };
    // A hot-plug creation's thread, and whether it has ended.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    static void eventCallback(void* user, uint32_t event, const morvak_usb_device_list_entry* entry);
    // Null for a device of another vendor, of an unknown product, in creation or listed (unless
    // retryFailed and its item's open failed).
    std::optional<Claim> claim(const morvak_usb_device_list_entry& entry, bool retryFailed = false)
        EXCLUDES(m_mutex);
    static Created create(const morvak_usb_device_list_entry& entry, const DeviceInfo& info);
    // In claim order: adds the item unless its device left meanwhile, counts a firmware load and
    // lets the next claim's addition go. Returns what is to be let go outside every lock.
    std::shared_ptr<DeviceListItemUSB> commit(uint64_t deviceId, const Claim& claimed, Created& created)
        EXCLUDES(m_mutex);
    void startCreation(const morvak_usb_device_list_entry& entry, const Claim& claimed) EXCLUDES(m_mutex);
    // The hot-plug creation threads that have ended, for joining outside the mutex.
    std::vector<Worker> takeFinishedWorkers() REQUIRES(m_mutex);
    void removeDevice(uint64_t deviceId) EXCLUDES(m_mutex);
    // The device's listed item, or null.
    std::shared_ptr<AbstractDeviceListItem> listed(uint64_t deviceId) const;

    DeviceList* m_list;
    ProductLookup m_productLookup;
    uint32_t m_registrationId = 0;

    Mutex m_mutex; // claims and additions; before the device list's mutex
    // Devices in creation, and whether their removal arrived meanwhile (such an item is not
    // entered).
    std::map<uint64_t, bool> m_creating GUARDED_BY(m_mutex);
    // The devices creations gave firmware to, the latest kGaveFirmwareKept of them (device ids are
    // never reused): a rescan counts those of its list. Each id takes a set node and a deque slot,
    // about 48 bytes: at most about 200 KB, held until fini.
    static constexpr size_t kGaveFirmwareKept = 4096;
    std::set<uint64_t> m_gaveFirmware GUARDED_BY(m_mutex);
    std::deque<uint64_t> m_gaveFirmwareOrder GUARDED_BY(m_mutex);
    uint64_t m_nextTicket GUARDED_BY(m_mutex) = 0;
    uint64_t m_nextCommit GUARDED_BY(m_mutex) = 0; // the claim whose addition is next
    std::map<uint64_t, std::condition_variable*> m_turns GUARDED_BY(m_mutex); // additions waiting
    std::condition_variable m_committed; // any addition done (for the waits for them all)
    // The hot-plug creation threads; ended ones are joined when the next starts and after a
    // rescan, the rest by the destructor.
    std::vector<Worker> m_workers GUARDED_BY(m_mutex);
};

} // namespace Morvak
