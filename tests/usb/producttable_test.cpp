// The library's own USB product table: every row's record as the binding table states it, the
// records built once (also when eight threads ask for them first), the first-match lookup by
// USB product id, and, for every family present, USB discovery over its simulated board: a
// firmware load counts once and leaves no item behind, and a listed device is never listed twice.
#include "simfixture.h"

#include "core/runtime/eventloop.h"
#include "devicelist/devicelist.h"
#include "drivers/producttable.h"
#include "usb/devicelist_usb.h"
#include "usb/devicelistitem_usb.h"
#include "usb/fx2.h"
#include "usb/fx3.h"
#include "usb/usbio.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Morvak {
namespace {

// Holds a hand-written table of expectations against the library's live rows, pairing the two by
// position. Records are compared by address as well as by field, because two equal copies would
// hide a record built twice. The discovery cases drive a DeviceListUSB by hand over a simulated
// bus: plug a board, drain the bus, update to load its firmware, drain again, then update to list
// the device that came back. Each of these steps relies on the one before it.
struct ExpectedRow {
    size_t row; // 1-based, as the binding table counts
    const char* getter;
    const char* name;
    const char* nameShort;
    uint32_t productId;
    // The lookup key, distinct from productId: USB ids 19 and 65 both lead to productId 18, so
    // productId alone cannot tell the first two rows apart.
    uint16_t usbProductId;
    const char* firmware;
    // Chooses which of the two firmware test functions the record must hold.
    bool fx3;
    const char* board; // the simulator's token for the product
};

// clang-format off
constexpr std::array<ExpectedRow, 19> kExpected {{
    {1, "getDeviceInfoQP2", "Ostravel QP2", "QP2", 18, 19, "2.2.37.0", false, "qp2"},
    {2, "getDeviceInfoQP2Alt", "Ostravel QP2", "QP2", 18, 65, "2.2.37.0", false, "qp2alt"},
    {3, "getDeviceInfoQJ2", "Vantiqor QJ2", "QJ2", 13, 9, "2.2.37.0", false, "qj2"},
    {4, "getDeviceInfoQJ9", "Vantiqor QJ9", "QJ9", 15, 11, "2.2.37.0", false, "qj9"},
    {5, "getDeviceInfoQJ9D", "Vantiqor QJ9 DIFF", "QJ9D", 20, 15, "2.2.37.0", false, "qj9d"},
    {6, "getDeviceInfoQW9D", "Aerolanth QW9D", "QW9D", 39, 71, "2.2.37.0", false, "qw9d"},
    {7, "getDeviceInfoRQB6009DW", "RQB6009DW", "RQB6009DW", 40, 72, "2.2.37.0", false, "rqb6009dw"},
    {8, "getDeviceInfoQJ6", "Vantiqor QJ6", "QJ6", 22, 27, "2.2.37.0", false, "qj6"},
    {9, "getDeviceInfoQW6", "Aerolanth QW6", "QW6", 35, 70, "2.2.37.0", false, "qw6"},
    {10, "getDeviceInfoVirtualInstrument", "7860-80 Virtual Instrument", "7860-80", 33, 68, "2.2.37.0", false, "7860-80"},
    {11, "getDeviceInfoQJ3", "Vantiqor QJ3", "QJ3", 24, 32, "1.1.8.0", true, "qj3"},
    {12, "getDeviceInfoQW3", "Aerolanth QW3", "QW3", 34, 37, "1.1.8.0", true, "qw3"},
    {13, "getDeviceInfoQJ3D", "Vantiqor QJ3 DIFF", "QJ3D", 25, 33, "1.1.8.0", true, "qj3d"},
    {14, "getDeviceInfoQW3D", "Aerolanth QW3 DIFF", "QW3D", 36, 38, "1.1.8.0", true, "qw3d"},
    {15, "getDeviceInfoQT960", "Vantiqor QT960", "QT960", 19, 64, "2.2.38.0", false, "qt960"},
    {16, "getDeviceInfoRQB370009D", "RQB370009D", "RQB370009D", 31, 35, "1.1.8.0", true, "rqb370009d"},
    {17, "getDeviceInfoRQB370009DW", "RQB370009DW", "RQB370009DW", 37, 39, "1.1.8.0", true, "rqb370009dw"},
    {18, "getDeviceInfoRQB306009D", "RQB306009D", "RQB306009D", 32, 36, "1.1.8.0", true, "rqb306009d"},
    {19, "getDeviceInfoRQB306009DW", "RQB306009DW", "RQB306009DW", 38, 40, "1.1.8.0", true, "rqb306009dw"},
}};
// clang-format on

// Declared first: in a fresh process no getter has run before this case, so the eight threads
// are the records' first callers (the table itself included).
TEST(ProductTable, EightThreadsCallingAllGettersFirstGetOneRecordEach)
{
    const auto rows = productTableRows();
    constexpr size_t kThreads = 8;
    // Sized in full before the threads start, so no vector reallocates under them. A thread writes
    // only its own seen[t] and tables[t], which is why no lock is needed.
    std::vector<std::vector<const DeviceInfo*>> seen(kThreads, std::vector<const DeviceInfo*>(rows.size()));
    std::vector<const DeviceInfoTable*> tables(kThreads);
    // A start gate: it counts down from 8, and the last thread to arrive brings it to 0 and lets
    // all of them go on together. Without it the first thread could finish before the last was
    // created.
    std::atomic<size_t> waiting {kThreads};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() != 0)
                std::this_thread::yield();
            // Half of the threads start from the other end, so that two threads meet on every row.
            for (size_t k = 0; k < rows.size(); ++k) {
                // With 19 rows an odd thread visits 18, 17, ... 0 while an even one visits 0, 1,
                // ... 18; in step, they reach row index 9 at the same time.
                const size_t i = t % 2 ? rows.size() - 1 - k : k;
                if (rows[i].getter)
                    seen[t][i] = &rows[i].getter();
            }
            // Asked for after this thread's own getters, though other threads may still be inside
            // theirs.
            tables[t] = &deviceInfosUSB();
        });
    // The joins make the threads' plain writes to seen and tables visible here, so the checks
    // below must come after them.
    for (auto& thread : threads)
        thread.join();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].getterName);
        if (!rows[i].getter)
            continue;
        // Thread 0 is the reference for the others. Without this check, eight null pointers would
        // compare equal and pass.
        ASSERT_NE(seen[0][i], nullptr);
        for (size_t t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[t][i], seen[0][i]);
        EXPECT_EQ(seen[0][i], &rows[i].getter()) << "a later call returns the same record";
    }
    for (size_t t = 1; t < kThreads; ++t)
        EXPECT_EQ(tables[t], tables[0]);
}

TEST(ProductTable, EveryRowHoldsItsRecordInBindingOrder)
{
    const auto rows = productTableRows();
    // Fatal on a mismatch, because the loop below indexes kExpected with positions taken from
    // rows.
    ASSERT_EQ(rows.size(), kExpected.size());
    std::vector<const DeviceInfo*> present;
    for (size_t i = 0; i < rows.size(); ++i) {
        const ExpectedRow& expected = kExpected[i];
        SCOPED_TRACE(expected.getter);
        EXPECT_STREQ(rows[i].getterName, expected.getter);
        // Fatal, since the next step calls through this pointer.
        ASSERT_NE(rows[i].getter, nullptr);
        const DeviceInfo& info = rows[i].getter();
        EXPECT_EQ(&info, &rows[i].getter());
        EXPECT_STREQ(info.name, expected.name);
        EXPECT_STREQ(info.nameShort, expected.nameShort);
        EXPECT_EQ(static_cast<uint32_t>(info.productId), expected.productId);
        EXPECT_EQ(info.one, 1u);
        ASSERT_NE(info.usb, nullptr);
        EXPECT_EQ(info.usb->usbProductId, expected.usbProductId);
        EXPECT_EQ(info.usb->firmwareVersion.toString(), expected.firmware);
        using Test = bool (*)(const std::shared_ptr<USBIO>&);
        // target() gives a non-null result only when the stored callable has exactly this function
        // pointer type. A lambda that merely forwards to the right function would yield null and
        // fail the next check.
        const Test* test = info.usb->isFirmwareRunning.target<Test>();
        ASSERT_NE(test, nullptr) << "the generation's firmware test itself";
        EXPECT_EQ(*test, expected.fx3 ? &isFirmwareRunningFX3 : &isFirmwareRunningFX2);
        // Checks only that a callable is set; neither this one nor open is called here.
        EXPECT_TRUE(static_cast<bool>(info.usb->loadFirmware));
        EXPECT_TRUE(static_cast<bool>(info.usb->open));
        present.push_back(&info);
    }
    // The table: the rows present, in order, as references to the getters' records.
    const DeviceInfoTable& table = deviceInfosUSB();
    EXPECT_EQ(table.size(), kExpected.size());
    // The loop below uses one index for both vectors, so unequal sizes must end the test here.
    ASSERT_EQ(table.size(), present.size());
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(&table[i].get(), present[i]) << "position " << i;
    EXPECT_EQ(&deviceInfosUSB(), &table) << "built once";
}

TEST(ProductTable, LookupTakesTheFirstRowOfTheUsbProductId)
{
    const auto rows = productTableRows();
    // Expected results by 1-based row, so {64, 15, 19} means that USB id 64 finds rows[14], whose
    // productId is 19.
    const struct {
        uint16_t usbProductId;
        size_t row; // 0: ignored
        uint32_t productId;
    } cases[] = {
        {19, 1, 18},  // QP2
        {65, 2, 18},  // QP2 under its second USB product id
        {64, 15, 19}, // QT960
        {9, 3, 13},   {11, 4, 15}, {27, 8, 22},    {68, 10, 33},
        {20, 0, 0},   {0, 0, 0},   {0x1234, 0, 0}, {0xFFFF, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usbProductId);
        const DeviceInfo* found = findDeviceInfoUSB(c.usbProductId);
        // Must be handled before the row is used as an index: c.row - 1 is unsigned and would wrap
        // round for 0.
        if (c.row == 0) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        // The address settles which row was found. For USB id 65 it must be rows[1], although
        // rows[0] has productId 18 as well.
        EXPECT_EQ(found, &rows[c.row - 1].getter());
        EXPECT_EQ(static_cast<uint32_t>(found->productId), c.productId);
    }
    // Every row present is found by its own USB product id: no earlier row shadows it.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].getter) {
            // If an earlier row had the same USB id, the lookup would return that row's record and
            // the addresses would differ.
            EXPECT_EQ(findDeviceInfoUSB(kExpected[i].usbProductId), &rows[i].getter()) << rows[i].getterName;
        }
    }
}

// Discovery with the library's own product table over the families' simulated boards.
class FamilyDiscovery : public SimUsbTest {
protected:
    // The base class comes first because it creates the bus and initialises the USB front that the
    // watcher works on.
    void SetUp() override
    {
        SimUsbTest::SetUp();
        // Replaces the waits that go through the sleeper with nothing, so they take no real time.
        setUsbSleeper([](std::chrono::microseconds) {});
        loop.start();
        list = std::make_unique<DeviceList>(loop);
        watcher = std::make_unique<DeviceListUSB>(list.get(), &findDeviceInfoUSB);
    }
    void TearDown() override
    {
        // The watcher goes first because it was given a raw pointer to the list. The loop is
        // stopped before the list is destroyed, and the base class shuts the USB front down last.
        watcher.reset();
        loop.stop();
        list.reset();
        setUsbSleeper(nullptr);
        SimUsbTest::TearDown();
    }
    // Returns null when no item has this device id. Entries that are not USB items fail the cast
    // and are passed over. The result shares ownership, so a caller that keeps it keeps the item
    // alive.
    std::shared_ptr<const DeviceListItemUSB> itemOf(uint64_t deviceId) const
    {
        for (uint32_t i = 0; i < list->count(); ++i) {
            auto item = std::dynamic_pointer_cast<const DeviceListItemUSB>(list->getByIndex(i));
            if (item && item->usbDeviceId() == deviceId)
                return item;
        }
        return nullptr;
    }
    // Reads the last entry of the bus's list; 0 stands for an empty bus.
    uint64_t newestDevice() const
    {
        const auto devices = bus->devices();
        return devices.empty() ? 0 : devices.back().device_id;
    }

    // Declared in order of dependence: members are destroyed in reverse, so the loop outlives the
    // list and the list outlives the watcher.
    EventLoop loop;
    std::unique_ptr<DeviceList> list;
    std::unique_ptr<DeviceListUSB> watcher;
};

TEST_F(FamilyDiscovery, FirmwareLoadCountsOnceAndARescanNeverListsADeviceTwice)
{
    uint32_t serial = 57000;
    size_t families = 0;
    for (const ExpectedRow& expected : kExpected) {
        SCOPED_TRACE(expected.board);
        ++families;
        // Taken anew for each board, so the checks below are about this board's own effect on the
        // count.
        const uint32_t before = list->count();
        const uint64_t bootRom = plug(expected.board, ++serial);
        bus->drain();
        // The return value counts firmware loads, not listed devices: 1 here, and 0 once the
        // running controller is found.
        EXPECT_EQ(watcher->update(), 1u) << "the boot-ROM device was given its firmware";
        EXPECT_EQ(list->count(), before) << "no item for the device that went to load its firmware";
        EXPECT_EQ(itemOf(bootRom), nullptr);
        // Lets the controller leave and come back before the newest device is read; the load gives
        // it a new device id.
        bus->drain();
        const uint64_t running = newestDevice();
        ASSERT_NE(running, bootRom) << "the controller came back as a new device";

        EXPECT_EQ(watcher->update(), 0u);
        ASSERT_EQ(list->count(), before + 1);
        auto item = itemOf(running);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getName(), expected.name);
        EXPECT_EQ(static_cast<uint32_t>(item->getProductId()), expected.productId);
        // The serial number given to plug() comes back through the item, which ties it to this
        // very board and not just to its product.
        EXPECT_EQ(item->getSerialNumber(), serial);
        EXPECT_EQ(item->getErrorKind(), AbstractDeviceListItem::ErrorKind::NONE);

        // Rescans and a repeated arrival of the listed device add nothing.
        EXPECT_EQ(watcher->update(), 0u);
        // Offers the listed device again by two other routes, a direct add and an arrival event.
        // Both carry the same device id, so the count must stay at before + 1.
        watcher->addDevice({running, MORVAK_USB_VENDOR_ID, expected.usbProductId});
        watcher->onDeviceListEvent(MORVAK_USB_DEVICE_ARRIVED,
                                   {running, MORVAK_USB_VENDOR_ID, expected.usbProductId});
        EXPECT_EQ(watcher->update(), 0u);
        EXPECT_EQ(list->count(), before + 1);

        // Drops the test's own reference, so that it does not hold the item past the unplug.
        item.reset();
        bus->unplug(running);
        bus->drain();
        // No update() is called after the unplug: draining the bus is enough for the removal to
        // reach the list.
        EXPECT_EQ(list->count(), before);
    }
    EXPECT_EQ(families, kExpected.size());
}

TEST_F(FamilyDiscovery, DevicesOfAnotherVendorOrAnUnknownProductIdAreIgnored)
{
    const uint64_t bootRom = plug("qt960", 57101);
    bus->drain();
    // Only the firmware load is done here. With no second update() the running device stays
    // unlisted, so the list is still empty for the checks below.
    EXPECT_EQ(watcher->update(), 1u);
    bus->drain();
    const uint64_t running = newestDevice();
    ASSERT_NE(running, bootRom);
    const struct {
        const char* what;
        // XOR with 0x0101 flips one bit in each byte, so the result differs from the maker's id
        // whatever that is. The cast is needed because XOR promotes to int, which braces will not
        // narrow.
        uint16_t vendor;
        uint16_t product;
    } ignored[] = {
        {"another vendor, the QT960's product id", static_cast<uint16_t>(MORVAK_USB_VENDOR_ID ^ 0x0101), 64},
        {"the maker, product id 20", MORVAK_USB_VENDOR_ID, 20},
        {"the maker, an unknown product id", MORVAK_USB_VENDOR_ID, 0x7777},
    };
    for (const auto& entry : ignored) {
        SCOPED_TRACE(entry.what);
        // Uses the id of a device that is really running, so only the vendor or product id can be
        // the reason it is not listed.
        watcher->addDevice({running, entry.vendor, entry.product});
        EXPECT_EQ(list->count(), 0u);
    }
    // The counter-check: the same device with its true ids is listed at once, so the entries above
    // were turned away for their ids alone.
    watcher->addDevice({running, MORVAK_USB_VENDOR_ID, 64});
    ASSERT_EQ(list->count(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(itemOf(running)->getProductId()), 19u);
}

} // namespace
} // namespace Morvak
