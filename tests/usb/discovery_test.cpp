// USB discovery on a dummy product table over the simulator: the table and its lookup, hot-plug
// and rescan, firmware loading, the error kinds recorded on items, and removal.
#include "dummy_product_table.h"
#include "eventually.h"

#include "simfixture.h"

#include "core/runtime/eventloop.h"
#include "core/runtime/exceptions.h"
#include "devicelist/devicelist.h"
#include "devicelist/devicelistupdate.h"
#include "usb/devicelist_usb.h"
#include "usb/devicelistitem_usb.h"
#include "usb/fx2.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace Morvak {
namespace {

using Morvak::Test::DummyProductTable;
using Morvak::Test::setDummyOpenHook;

// The name check pins every row and its place, including rows whose getter is null. The records of
// the rows that have one are gathered in `present`, and deviceInfosUSB() has to refer to just
// those objects in the same order.
TEST(ProductTable, RowsInBindingOrderAndThosePresent)
{
    const char* const names[] = {"getDeviceInfoQP2",         "getDeviceInfoQP2Alt",
                                 "getDeviceInfoQJ2",         "getDeviceInfoQJ9",
                                 "getDeviceInfoQJ9D",        "getDeviceInfoQW9D",
                                 "getDeviceInfoRQB6009DW",   "getDeviceInfoQJ6",
                                 "getDeviceInfoQW6",         "getDeviceInfoVirtualInstrument",
                                 "getDeviceInfoQJ3",         "getDeviceInfoQW3",
                                 "getDeviceInfoQJ3D",        "getDeviceInfoQW3D",
                                 "getDeviceInfoQT960",       "getDeviceInfoRQB370009D",
                                 "getDeviceInfoRQB370009DW", "getDeviceInfoRQB306009D",
                                 "getDeviceInfoRQB306009DW"};
    const auto rows = productTableRows();
    ASSERT_EQ(rows.size(), std::size(names));
    std::vector<const DeviceInfo*> present;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_STREQ(rows[i].getterName, names[i]);
        // A row without a getter is still held to its name and position, but it adds nothing to
        // `present`, so the device table may be shorter than the list of names.
        if (rows[i].getter) {
            const DeviceInfo& info = rows[i].getter();
            EXPECT_EQ(&info, &rows[i].getter()) << "a getter returns its one record";
            EXPECT_EQ(info.one, 1u);
            ASSERT_NE(info.usb, nullptr);
            present.push_back(&info);
        }
    }
    const DeviceInfoTable& table = deviceInfosUSB();
    // This has to be an ASSERT: the loop below indexes `present` by the table's size and would run
    // past its end if the two differed.
    ASSERT_EQ(table.size(), present.size());
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(&table[i].get(), present[i]) << "references in binding order, never copies";
}

TEST(ProductTable, FirstMatchLookupOnTheDummyTable)
{
    DummyProductTable dummy(DeviceInfoTable {Morvak::Test::dummyInfoFX2(),
                                             Morvak::Test::dummyInfoFX2Reloading(),
                                             Morvak::Test::dummyInfoFX2Alt(), Morvak::Test::dummyInfoFX3()});
    // Two records of this table answer to the fx2test's USB product id, the plain one and the
    // reloading one. The plain one stands first and so must be the one returned.
    EXPECT_EQ(findDeviceInfoUSB(UsbSim::kUsbProductIdFx2Test), &Morvak::Test::dummyInfoFX2());
    EXPECT_EQ(findDeviceInfoUSB(Morvak::Test::kUsbProductIdDummyFx2Alt), &Morvak::Test::dummyInfoFX2Alt());
    EXPECT_EQ(findDeviceInfoUSB(UsbSim::kUsbProductIdFx3Test), &Morvak::Test::dummyInfoFX3());
    EXPECT_EQ(findDeviceInfoUSB(0x1234), nullptr);
    // The getters build their record once, also when first called from several threads.
    std::vector<const DeviceInfo*> seen(8);
    // Each thread writes only its own element of `seen`, which is sized beforehand and never
    // grows, so the captured references stay valid. The elements are read only after the joins.
    std::vector<std::thread> threads;
    for (auto& s : seen)
        threads.emplace_back([&s] { s = &Morvak::Test::dummyInfoFX3(); });
    for (auto& t : threads)
        t.join();
    for (auto* s : seen)
        EXPECT_EQ(s, &Morvak::Test::dummyInfoFX3());
}

// The refresh behind morvak_hw_devicelist_update over one watcher and nothing else.
class WatcherSources : public DeviceListUpdateSources {
public:
    explicit WatcherSources(DeviceListUSB& watcher) : m_watcher(watcher) { }
    // The number handed on is that of the devices given firmware, not of those listed. The refresh
    // needs it to know that instruments are still to come back.
    uint32_t rescanUsb() override { return m_watcher.update(); }
    bool networkAutoDetectEnabled() override { return false; }
    bool networkServerConnecting() override { return false; }
    void updateCombiner() override { }
    void waitForUsbCreations(std::chrono::steady_clock::time_point deadline) override
    {
        m_watcher.waitForCreations(deadline);
    }

private:
    // Held by reference, so the watcher must outlive this object. The tests make it as a local,
    // which ends before TearDown resets the watcher.
    DeviceListUSB& m_watcher;
};

// The fx2test's record with a firmware loader that holds on until a lookup is made on the thread
// named `releaser` (the rescan's), so that a hot-plug creation is still loading firmware while a
// rescan runs.
struct HeldLoad {
    // The loader and the lookup are handed over as plain functions with no object to carry state,
    // hence the statics. They outlive a test, so `entered` and `released` must be reset before
    // use, and `releaser` set before a watcher can call lookup(), which reads it without the
    // mutex.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool entered = false;
    static inline bool released = false;
    static inline std::thread::id releaser;

    static bool load(const std::shared_ptr<USBIO>& usb)
    {
        {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            // The predicate covers a release that came before the wait began. The wait is bounded
            // and its result ignored: after five seconds without a rescan the load simply goes on,
            // so a failing test does not hang here.
            changed.wait_for(lock, std::chrono::seconds(5), [] { return released; });
        }
        // Runs after the lock is dropped, so that lookup() and the test can take the mutex while
        // the firmware is loading.
        return Morvak::Test::dummyInfoFX2().usb->loadFirmware(usb);
    }
    static const DeviceInfo& info()
    {
        // A static local, because lookup() hands out pointers to it. Apart from the loader it
        // takes the version and the open function from the plain dummy FX2, so the device behaves
        // the same once it is loaded.
        static const ProductRecord record("Dummy FX2", "DF2", Morvak::Test::kProductIdDummyFx2,
                                          DeviceInfoUSB {UsbSim::kUsbProductIdFx2Test, isFirmwareRunningFX2,
                                                         &HeldLoad::load,
                                                         Morvak::Test::dummyInfoFX2().usb->firmwareVersion,
                                                         Morvak::Test::dummyInfoFX2().usb->open});
        return record.info;
    }
    static const DeviceInfo* lookup(uint16_t usbProductId)
    {
        // The lookup for the hot-plug arrival comes from another thread and releases nothing. Only
        // the rescan's own lookup does, which proves that the rescan has reached the board while
        // load() is still holding it.
        if (std::this_thread::get_id() == releaser) {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        return usbProductId == UsbSim::kUsbProductIdFx2Test ? &info() : nullptr;
    }
};

class Discovery : public SimUsbTest {
protected:
    // The order matters: the list is built on the running loop, and the watcher is given a raw
    // pointer to the list. TearDown takes them apart the other way round.
    void SetUp() override
    {
        SimUsbTest::SetUp();
        loop.start();
        list = std::make_unique<DeviceList>(loop);
        watcher = std::make_unique<DeviceListUSB>(list.get(), &findDeviceInfoUSB);
    }
    void TearDown() override
    {
        // The watcher goes first, since it holds a raw pointer to the list and bus events could
        // otherwise still reach it after the list is gone.
        watcher.reset();
        loop.stop(); // no notice of the list runs while it goes
        list.reset();
        SimUsbTest::TearDown();
    }
    // Polls every millisecond, for changes that arrive on other threads through hot-plug. It gives
    // false once the hang guard has passed, so the caller should assert on the result.
    bool waitForCount(uint32_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
        while (list->count() != count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::shared_ptr<const DeviceListItemUSB> item(uint32_t index = 0)
    {
        // The cast gives null for an entry that is not a USB item, so a test that is unsure of the
        // entry checks the pointer first.
        return std::dynamic_pointer_cast<const DeviceListItemUSB>(list->getByIndex(index));
    }
    // An fx2test that already runs its firmware, as the rescan finds it.
    uint64_t runningFx2(uint32_t serial)
    {
        // The id kept is the one bootFx2 returns, not the one from plug, because the board comes
        // back as a new device once its firmware runs. Draining delivers the events of that change
        // before the test goes on.
        const uint64_t id = bootFx2(plug("fx2test", serial));
        bus->drain();
        return id;
    }

    DummyProductTable dummy;
    EventLoop loop;
    std::unique_ptr<DeviceList> list;
    std::unique_ptr<DeviceListUSB> watcher;
};

TEST_F(Discovery, HotPlugGivesFirmwareAndListsTheDeviceOnItsReturn)
{
    list->setUsbHotplugDetectEnabled(true);
    plug("fx2test", 4711);
    // The first arrival only gets firmware and is not listed. The count reaches one when the board
    // returns with its firmware running, which happens on other threads, hence the wait.
    ASSERT_TRUE(waitForCount(1));
    auto listed = item();
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->getSerialNumber(), 4711u);
    EXPECT_EQ(listed->getName(), "Dummy FX2");
    EXPECT_EQ(listed->getProductId(), Morvak::Test::kProductIdDummyFx2);
    EXPECT_EQ(listed->getErrorKind(), AbstractDeviceListItem::ErrorKind::NONE);
    EXPECT_EQ(listed->getTypes(), 3u) << "oscilloscope and generator";
    EXPECT_EQ(listed->usbDeviceId(), bus->devices().back().device_id) << "the re-enumerated device";
    EXPECT_TRUE(listed->isRemovable());

    bus->unplug(listed->usbDeviceId());
    EXPECT_TRUE(waitForCount(0));
}

TEST_F(Discovery, HotPlugOffAddsNothingButRemovalsStillCount)
{
    const uint64_t id = runningFx2(5);
    plug("fx2test", 6);
    bus->drain();
    EXPECT_EQ(list->count(), 0u);
    // One rescan does two things here: serial 5 already runs its firmware and is listed, while
    // serial 6 is given firmware and counted in the result but not listed. That is why the count
    // below is one.
    EXPECT_EQ(watcher->update(), 1u) << "the boot-ROM device was given firmware";
    bus->drain();
    EXPECT_EQ(list->count(), 1u);
    EXPECT_EQ(watcher->update(), 0u) << "the returned device is listed by the next rescan";
    EXPECT_EQ(list->count(), 2u);
    // No entry has the device id 999, so an event that names it must leave both items in place,
    // although vendor and product match theirs.
    morvak_usb_device_list_entry unknown {999, MORVAK_USB_VENDOR_ID, UsbSim::kUsbProductIdFx2Test};
    watcher->onDeviceListEvent(2, unknown);
    EXPECT_EQ(list->count(), 2u);
    bus->unplug(id);
    bus->drain();
    EXPECT_EQ(list->count(), 1u);
    EXPECT_EQ(item()->getSerialNumber(), 6u);
}

TEST_F(Discovery, RescanCountsDevicesGivenFirmwareAndListsNeither)
{
    plug("fx2test", 1);
    plug("fx2test", 2);
    // Both boards were in their boot ROM, so the result is two while the list stays empty: they
    // can be listed only once they have come back.
    EXPECT_EQ(watcher->update(), 2u);
    EXPECT_EQ(list->count(), 0u);
}

TEST_F(Discovery, RescanSkipsDevicesAlreadyListed)
{
    runningFx2(7);
    int opens = 0;
    setDummyOpenHook([&] { ++opens; });
    EXPECT_EQ(watcher->update(), 0u);
    EXPECT_EQ(watcher->update(), 0u);
    EXPECT_EQ(list->count(), 1u);
    // The hook counts opens. Two rescans with a single open show that the second one recognised
    // the listed device without opening it again.
    EXPECT_EQ(opens, 1);
}

TEST_F(Discovery, OpenFailuresAreRecordedAsErrorKinds)
{
    using Kind = AbstractDeviceListItem::ErrorKind;
    const struct {
        const char* name;
        std::function<void()> fault;
        Kind kind;
        // Only initialization failures carry a code of their own; the other kinds are expected to
        // leave it at zero.
        uint32_t code;
    } rows[] = {
        {"eeprom", [] { throw EInvalidEeprom(EInvalidEeprom::EEPROM_READ); }, Kind::INVALID_EEPROM, 0},
        {"10001", [] { throw EInitializationErrorFPGAConfigurationFailed(); }, Kind::INITIALIZATION_FAILED,
         10001},
        {"10002", [] { throw EInitializationErrorResetQorbitsFailed(); }, Kind::INITIALIZATION_FAILED, 10002},
        {"10003", [] { throw EInitializationErrorInvalidPCBVersion(); }, Kind::INITIALIZATION_FAILED, 10003},
        {"10004", [] { throw EInitializationErrorFX2GetInfoFailed(); }, Kind::INITIALIZATION_FAILED, 10004},
        {"10005", [] { throw EInitializationErrorEventPipeEnableFailed(); }, Kind::INITIALIZATION_FAILED,
         10005},
        {"10006", [] { throw EInitializationErrorFPGAMagicValueMismatch(); }, Kind::INITIALIZATION_FAILED,
         10006},
        {"10007", [] { throw EInitializationErrorQorbitFlashingFailed(); }, Kind::INITIALIZATION_FAILED,
         10007},
        {"other", [] { throw std::runtime_error("x"); }, Kind::OTHER, 0},
        {"usb", [] { throw MorvakUSBStatusError("x"); }, Kind::OTHER, 0},
    };
    runningFx2(8);
    // One board serves all the rows. Each fault is thrown while the device is being opened, and
    // the item must still be listed with the record's name and product id but with no instrument
    // types.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        list->clear();
        setDummyOpenHook(row.fault);
        // The cleared entry's device is free again when clear returns: one rescan lists it.
        EXPECT_EQ(watcher->update(), 0u);
        ASSERT_EQ(list->count(), 1u);
        auto listed = item();
        EXPECT_EQ(listed->getErrorKind(), row.kind);
        EXPECT_EQ(listed->getErrorCode(), row.code);
        EXPECT_EQ(listed->getTypes(), 0u);
        EXPECT_EQ(listed->getName(), "Dummy FX2");
        EXPECT_EQ(listed->getProductId(), Morvak::Test::kProductIdDummyFx2);
    }
}

TEST_F(Discovery, OldFirmwareIsKeptAsTheFoundVersionWhenNoReloadHappens)
{
    static const ProductRecord newer("Dummy FX2 newer", "DF2X", 13,
                                     DeviceInfoUSB {UsbSim::kUsbProductIdFx2Test, isFirmwareRunningFX2,
                                                    [](const std::shared_ptr<USBIO>&) { return false; },
                                                    Version(1, 0, 2, 0),
                                                    Morvak::Test::dummyInfoFX2().usb->open});
    DummyProductTable table(DeviceInfoTable {newer.info});
    runningFx2(9);
    EXPECT_EQ(watcher->update(), 0u);
    ASSERT_EQ(list->count(), 1u);
    EXPECT_EQ(item()->getErrorKind(), AbstractDeviceListItem::ErrorKind::INVALID_FIRMWARE);
    EXPECT_EQ(item()->getVersion().toString(), "1.0.1.0");
}

TEST_F(Discovery, ASuccessfulReloadOfOldFirmwareCountsAsGivenFirmware)
{
    DummyProductTable table(DeviceInfoTable {Morvak::Test::dummyInfoFX2Reloading()});
    runningFx2(10);
    // The board already runs firmware, but the reload succeeds, so it counts like a fresh load:
    // one device given firmware, and nothing listed until it returns.
    EXPECT_EQ(watcher->update(), 1u);
    EXPECT_EQ(list->count(), 0u);
}

TEST_F(Discovery, NoItemWhenTheDeviceCannotBeOpened)
{
    const uint64_t id = runningFx2(11);
    morvak_usb_device_handle handle = nullptr;
    auto entry = entryOf(id);
    // Holding this handle keeps the watcher from opening the device. Unlike a fault thrown during
    // the open, this leaves no error item at all.
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &handle), MORVAK_USB_SUCCESS);
    EXPECT_EQ(watcher->update(), 0u);
    EXPECT_EQ(list->count(), 0u);
    morvak_usb_close(handle);
}

TEST_F(Discovery, AnFx3WithAnErasedEepromIsListedAsInvalidEeprom)
{
    plug("fx3test", 12);
    EXPECT_EQ(watcher->update(), 1u);
    bus->drain();
    // The drain above lets the board return from its firmware load, so the last device on the bus
    // is the running one. Its twelve header bytes, 128 to 139, are then set to 0xFF as in an
    // erased memory.
    bus->find(bus->devices().back().device_id)->withModel<UsbSim::Fx3Firmware>([](UsbSim::Fx3Firmware& fw) {
        auto& e = fw.board().eeprom();
        std::fill(e.begin() + 128, e.begin() + 140, 0xFF);
    });
    EXPECT_EQ(watcher->update(), 0u);
    ASSERT_EQ(list->count(), 1u);
    EXPECT_EQ(item()->getErrorKind(), AbstractDeviceListItem::ErrorKind::INVALID_EEPROM);
    EXPECT_EQ(item()->getTypes(), 0u);
    EXPECT_EQ(item()->getName(), "Dummy FX3");

    // With a header naming a data range the same board is listed with its serial.
    list->clear();
    bus->find(bus->devices().back().device_id)->withModel<UsbSim::Fx3Firmware>([](UsbSim::Fx3Firmware& fw) {
        auto& e = fw.board().eeprom();
        // Only the first two and the last four header bytes are written. Bytes 130 to 135 keep the
        // 0xFF from before, and the board is still expected to be accepted.
        e[128] = 76, e[129] = 0, e[136] = 0x00, e[137] = 0xF0, e[138] = 0x10, e[139] = 0;
    });
    EXPECT_EQ(watcher->update(), 0u);
    ASSERT_EQ(list->count(), 1u);
    EXPECT_EQ(item()->getErrorKind(), AbstractDeviceListItem::ErrorKind::NONE);
    EXPECT_EQ(item()->getSerialNumber(), 12u);
}

TEST_F(Discovery, ARemovalDuringCreationLeavesNoItem)
{
    const uint64_t id = runningFx2(13);
    setDummyOpenHook([&] {
        bus->unplug(id);
        bus->drain(); // the removal event reaches the watcher while the item is being made
    });
    // The hook runs inside this call, so the device is gone before its item is finished. The item
    // must be dropped rather than added, as no later removal event would take it out.
    EXPECT_EQ(watcher->update(), 0u);
    EXPECT_EQ(list->count(), 0u);
}

TEST_F(Discovery, OneUpdateListsManyFreshInstrumentsMadeSideBySide)
{
    constexpr int kCount = 16;
    // Every open waits until all of them are under way, which they never are when the instruments
    // are made one after another. Shared with the hook, which may outlive the test when it fails.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int opening = 0;
    };
    auto gate = std::make_shared<Gate>();
    // `opening` only grows, so once all sixteen opens have met, none waits again. An open that
    // times out throws, which would be recorded as an OTHER error and fail the check for NONE
    // below.
    setDummyOpenHook([gate] {
        std::unique_lock lock(gate->mutex);
        ++gate->opening;
        gate->changed.notify_all();
        if (!gate->changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate->opening >= kCount; }))
            throw std::runtime_error("made one after another");
    });
    for (int i = 0; i < kCount; ++i)
        plug("fx2test", 100 + i);
    bus->drain();
    WatcherSources sources(*watcher);
    updateDeviceList(*list, sources);

    ASSERT_EQ(list->count(), uint32_t(kCount)) << "every instrument back from its firmware load is listed";
    std::set<uint32_t> serials;
    for (uint32_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(item(i)->getErrorKind(), AbstractDeviceListItem::ErrorKind::NONE);
        serials.insert(item(i)->getSerialNumber());
    }
    // The set drops duplicates. Sixteen different serials with 100 the smallest and 115 the
    // largest mean that each board was listed exactly once.
    EXPECT_EQ(serials.size(), size_t(kCount));
    EXPECT_EQ(*serials.begin(), 100u);
    EXPECT_EQ(*serials.rbegin(), 100u + kCount - 1);
}

TEST_F(Discovery, ARescanCountsTheFirmwareHotPlugGaveMeanwhile)
{
    watcher.reset(); // this test's watcher looks the board up in the held record
    {
        std::lock_guard lock(HeldLoad::mutex);
        HeldLoad::entered = HeldLoad::released = false;
        HeldLoad::releaser = std::this_thread::get_id();
    }
    // A local, so it is destroyed at the end of the test body, before TearDown drops the list it
    // points to.
    DeviceListUSB held(list.get(), &HeldLoad::lookup);
    list->setUsbHotplugDetectEnabled(true);
    plug("fx2test", 21);
    {
        std::unique_lock lock(HeldLoad::mutex);
        // Without this wait the rescan could reach the board before hot-plug did and load the
        // firmware itself, and the overlap would go untested.
        ASSERT_TRUE(HeldLoad::changed.wait_for(lock, Morvak::Testing::HANG_GUARD, [] {
            return HeldLoad::entered;
        })) << "the arrival's creation reached the firmware load";
    }
    // The rescan finds the board while the hot-plug path still gives it firmware: it counts it
    // as its own, so that the update waits for its return.
    EXPECT_EQ(held.update(), 1u);
    ASSERT_TRUE(waitForCount(1));
    EXPECT_EQ(item()->getSerialNumber(), 21u);
}

TEST_F(Discovery, AReturnThatLeavesDuringItsCreationEndsTheWaitForIt)
{
    // The timing is shared by the whole process, so the destructor puts the saved values back
    // however the test ends.
    struct Timing {
        DeviceListUpdateTiming saved = deviceListUpdateTiming();
        ~Timing() { deviceListUpdateTiming() = saved; }
    } timing;
    // The wait as long as the hang guard: an update that ended before it did not sit it out,
    // however long a loaded machine took over it.
    deviceListUpdateTiming().usbReturnSeconds = std::chrono::duration<double>(Testing::HANG_GUARD).count();
    plug("fx2test", 22);
    bus->drain();
    // The returned board is pulled out while its item is made; the watcher hears it at once.
    setDummyOpenHook([simBus = bus] {
        simBus->unplug(simBus->devices().back().device_id);
        // Off the event thread, draining makes sure that the removal is heard before the open goes
        // on. On the event thread that would mean waiting for events which the same thread has to
        // deliver.
        if (!simBus->onEventThread())
            simBus->drain();
    });
    WatcherSources sources(*watcher);
    const auto start = std::chrono::steady_clock::now();
    updateDeviceList(*list, sources);
    // The wait for returns was set to this same limit, so an update that sat it out could not
    // finish below it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, Testing::HANG_GUARD)
        << "the update does not sit out its whole wait for an instrument that came and went";
    EXPECT_EQ(list->count(), 0u);
}

} // namespace
} // namespace Morvak
