// The device-list exports through the public header, over entries put into the library's list.
#include "api/librarycontext.h"
#include "core/runtime/eventloop.h"
#include "devicelist/devicelist.h"

#include "fake_devicelistitem.h"
#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace Morvak::Test;

namespace {

// Fixture that brings the library up before a test and down after it, so an entry listed by one
// test is not there for the next. Tests act on two sides: they change the device list directly
// through the context, then read the effect back through the C exports by handle.
class DeviceListExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvak_hw_init();
        context = getLibraryContext();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
        // empty context.
        ASSERT_TRUE(context);
    }
    void TearDown() override
    {
        // The fixture's shared reference goes first; held any longer, it would keep the context
        // alive across morvak_hw_fini.
        context.reset();
        morvak_hw_fini();
    }

    DeviceList& list() { return *context->getDeviceList(); }

    // Puts an entry into the library's list and returns a handle for it.
    uint32_t listed(const std::shared_ptr<FakeDeviceListItem>& item)
    {
        // The entry must be listed before the lookup can find it, and its serial number must
        // differ from those already listed, or the handle could belong to another entry. The
        // lookup counts as one open of the handle. The check is EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        list().add(item);
        const uint32_t handle = morvak_hw_devicelist_get_item_by_serial_number(item->getSerialNumber());
        EXPECT_NE(handle, 0u);
        return handle;
    }

    // Waits until the library's event loop has run what was posted so far.
    void sync()
    {
        // The first pass waits for the tasks already queued. The second waits for tasks that those
        // tasks queued in turn, which land behind the first marker.
        for (int pass = 0; pass < 2; ++pass) {
            std::promise<void> done;
            context->getEventLoop()->post([&] { done.set_value(); });
            done.get_future().wait();
        }
    }

    std::shared_ptr<LibraryContext> context;
};

// Reads the status left by the latest export that set one, so it has to be called before the next
// such export overwrites it.
int32_t status()
{
    return morvak_hw_get_last_status();
}

} // namespace

TEST_F(DeviceListExports, LookupsHandOutOneHandlePerEntry)
{
    auto item = FakeDeviceListItem::make(5001, 22);
    list().add(item);
    // The library starts with an empty list, so this entry is the only one and sits at index 0.
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 1u);

    const uint32_t byIndex = morvak_hw_devicelist_get_item_by_index(0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_NE(byIndex, 0u);
    // Lookups by different keys give the same handle number for the same entry, and each
    // successful one adds an open that needs its own close.
    EXPECT_EQ(morvak_hw_devicelist_get_item_by_serial_number(5001), byIndex);
    EXPECT_EQ(morvak_hw_devicelist_get_item_by_product_id(22), byIndex);
    // With one entry, index 1 is the first one past the end. The failed lookups here and below
    // return 0 and open nothing, so they do not count towards the closes.
    EXPECT_EQ(morvak_hw_devicelist_get_item_by_index(1), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_DEVICE_INDEX);
    EXPECT_EQ(morvak_hw_devicelist_get_item_by_product_id(0), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_PRODUCT_ID);

    // Three lookups: the handle survives two closes.
    morvak_hw_object_close(byIndex);
    morvak_hw_object_close(byIndex);
    EXPECT_EQ(morvak_hw_devicelistitem_get_serial_number(byIndex), 5001u);
    // The third close matches the third lookup and ends the handle. The entry is still listed;
    // just the number stopped being valid, which the 0 with INVALID_HANDLE shows.
    morvak_hw_object_close(byIndex);
    EXPECT_EQ(morvak_hw_devicelistitem_get_serial_number(byIndex), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

TEST_F(DeviceListExports, DeviceTypeMasks)
{
    auto item = FakeDeviceListItem::make(5002, 13, {DeviceType::OSCILLOSCOPE});
    const uint32_t handle = listed(item);
    // One device type mask with the status both calls are measured against and the answer expected
    // from can_open.
    struct Case {
        uint32_t mask;
        int32_t status;
        bool canOpen;
    };
    // A mask must have exactly one known bit: 1 is the oscilloscope and 2 the generator. No bit
    // (0), two bits (3) and unknown bits (4 and the top bit) are refused as INVALID_DEVICE_TYPE,
    // whereas a known type that the entry lacks is a successful "no".
    const Case cases[] = {
        {1, MORVAK_HW_STATUS_SUCCESS, true},
        {2, MORVAK_HW_STATUS_SUCCESS, false}, // not offered
        {0, MORVAK_HW_STATUS_INVALID_DEVICE_TYPE, false},
        {3, MORVAK_HW_STATUS_INVALID_DEVICE_TYPE, false},
        {4, MORVAK_HW_STATUS_INVALID_DEVICE_TYPE, false},
        {0x80000000u, MORVAK_HW_STATUS_INVALID_DEVICE_TYPE, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(morvak_hw_devicelistitem_can_open(handle, c.mask), c.canOpen) << c.mask;
        EXPECT_EQ(status(), c.status) << c.mask;
        // Filled beforehand so that the empty string expected below proves the call wrote a
        // terminator, also when it refused the mask.
        char text[4] = "xy";
        morvak_hw_devicelistitem_opened_by(handle, c.mask, text, sizeof text);
        // Only refused masks share their status with can_open. For mask 2 can_open says SUCCESS
        // but opened_by does not, which is checked after the loop.
        if (c.status != MORVAK_HW_STATUS_SUCCESS) {
            EXPECT_EQ(status(), c.status) << c.mask;
        }
        EXPECT_STREQ(text, "") << c.mask;
    }
    // A type the entry does not offer: opened_by reports INVALID_VALUE.
    morvak_hw_devicelistitem_opened_by(handle, 2, nullptr, 0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);

    // Once the oscilloscope is in use, can_open turns false but keeps SUCCESS: being occupied is
    // an answer, not an error. The returned length, 5 for "Local", leaves out the terminating
    // zero.
    item->setOpened(DeviceType::OSCILLOSCOPE, "Local");
    EXPECT_FALSE(morvak_hw_devicelistitem_can_open(handle, 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    char text[16];
    EXPECT_EQ(morvak_hw_devicelistitem_opened_by(handle, 1, text, sizeof text), 5u);
    EXPECT_STREQ(text, "Local");
}

TEST_F(DeviceListExports, ErrorKindDecidesTheStatusOfAnInstrumentThatFailedToStart)
{
    auto item = FakeDeviceListItem::make(5003, 13, {});
    // The error is set before listing, so the entry is already in its failed state when the
    // library first sees it.
    item->setError(AbstractDeviceListItem::ErrorKind::INVALID_FIRMWARE, 0);
    const uint32_t handle = listed(item);

    EXPECT_EQ(morvak_hw_devicelistitem_get_types(handle), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_FIRMWARE);
    EXPECT_FALSE(morvak_hw_devicelistitem_can_open(handle, 1));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_FIRMWARE);
    // Type 2 is not offered either, which alone would give INVALID_VALUE as in the test above; the
    // error kind takes precedence.
    morvak_hw_devicelistitem_opened_by(handle, 2, nullptr, 0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_FIRMWARE);

    // The counterpart: an empty type mask without an error is a valid answer with SUCCESS, so
    // callers have to read the status to tell the two apart.
    auto plain = FakeDeviceListItem::make(5004, 13, {});
    const uint32_t plainHandle = listed(plain);
    EXPECT_EQ(morvak_hw_devicelistitem_get_types(plainHandle), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
}

// What the header promises for an entry whose instrument failed to start (it offers no type):
// the two type-named opens answer INVALID_VALUE, while opening by device type and the queries
// answer the error kind; a failure with the controller's code is its negated code, whose text
// is "INITIALIZATION_FAILED".
TEST_F(DeviceListExports, AnEntryThatFailedToStartOpensAsTheHeaderSays)
{
    using Kind = AbstractDeviceListItem::ErrorKind;
    // An error kind and controller code as put into the entry, with the status and status text the
    // exports must derive from them.
    struct Row {
        Kind kind;
        uint32_t code;
        int32_t status;
        const char* text;
    };
    // The code matters in the INITIALIZATION_FAILED rows: 0 gives the general status, while 10001
    // becomes -10001. The text stays the same for both.
    const Row rows[] = {
        {Kind::INVALID_FIRMWARE, 0, MORVAK_HW_STATUS_INVALID_FIRMWARE, "INVALID_FIRMWARE"},
        {Kind::INVALID_EEPROM, 0, MORVAK_HW_STATUS_INVALID_EEPROM, "INVALID_EEPROM"},
        {Kind::INITIALIZATION_FAILED, 0, MORVAK_HW_STATUS_INITIALIZATION_FAILED, "INITIALIZATION_FAILED"},
        {Kind::INITIALIZATION_FAILED, 10001, -10001, "INITIALIZATION_FAILED"},
        {Kind::INITIALIZATION_FAILED, 10005, -10005, "INITIALIZATION_FAILED"},
        {Kind::INITIALIZATION_FAILED, 10007, -10007, "INITIALIZATION_FAILED"},
        {Kind::OTHER, 0, MORVAK_HW_STATUS_UNSUCCESSFUL, "UNSUCCESSFUL"},
    };
    // Counted up before use, so the seven rows get 5101 to 5107 and the last entry 5108. Entries
    // of earlier rows stay listed, and a repeated serial number could make the lookup return one
    // of them.
    uint32_t serial = 5100;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<uint32_t>(row.kind)) + " " + std::to_string(row.code));
        auto item = FakeDeviceListItem::make(++serial, 13, {});
        item->setError(row.kind, row.code);
        const uint32_t handle = listed(item);

        // The type-named opens give INVALID_VALUE whatever the row's error is, because they fail
        // on the type that is not offered.
        EXPECT_EQ(morvak_hw_devicelistitem_open_oscilloscope(handle), 0u);
        EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
        EXPECT_EQ(morvak_hw_devicelistitem_open_generator(handle), 0u);
        EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
        // Opening by mask reports the row's error for both known types, so the error is looked at
        // before the offered types.
        for (uint32_t type : {1u, 2u}) {
            EXPECT_EQ(morvak_hw_devicelistitem_open_device(handle, type), 0u);
            EXPECT_EQ(status(), row.status);
        }
        // The text belongs to the last status, so it is read before another export replaces that
        // status.
        EXPECT_STREQ(morvak_hw_get_last_status_str(), row.text);
        EXPECT_EQ(morvak_hw_devicelistitem_get_types(handle), 0u);
        EXPECT_EQ(status(), row.status);
        EXPECT_FALSE(morvak_hw_devicelistitem_can_open(handle, 1));
        EXPECT_EQ(status(), row.status);
    }
    // An entry without error that does not offer the type: INVALID_VALUE from every open.
    const uint32_t plain = listed(FakeDeviceListItem::make(++serial, 13, {DeviceType::GENERATOR}));
    EXPECT_EQ(morvak_hw_devicelistitem_open_device(plain, 1), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
    EXPECT_EQ(morvak_hw_devicelistitem_open_oscilloscope(plain), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_VALUE);
}

TEST_F(DeviceListExports, StringRules)
{
    auto item = FakeDeviceListItem::make(5005);
    // The three parts are long name, short name and suffix. The full name is long plus suffix (8 +
    // 4 = 12 characters), the short one is short plus suffix (3 + 4 = 7), and the shortest is the
    // short name alone (3).
    item->setName("Demo QJ6", "QJ6", "-500");
    const uint32_t handle = listed(item);

    char text[32];
    EXPECT_EQ(morvak_hw_devicelistitem_get_name(handle, text, sizeof text), 12u);
    EXPECT_STREQ(text, "Demo QJ6-500");
    EXPECT_EQ(morvak_hw_devicelistitem_get_name_short(handle, text, sizeof text), 7u);
    EXPECT_STREQ(text, "QJ6-500");
    EXPECT_EQ(morvak_hw_devicelistitem_get_name_shortest(handle, text, sizeof text), 3u);
    EXPECT_STREQ(text, "QJ6");

    // No buffer: the full length, nothing written. Length 1: only the terminating zero.
    EXPECT_EQ(morvak_hw_devicelistitem_get_name(handle, nullptr, 0), 12u);
    text[0] = 'x';
    EXPECT_EQ(morvak_hw_devicelistitem_get_name(handle, text, 1), 12u);
    EXPECT_EQ(text[0], 0);
    // Six bytes hold five characters and the terminating zero. The return value is still the full
    // 12, so a result not below the buffer size tells the caller that the text was cut.
    char small[6];
    EXPECT_EQ(morvak_hw_devicelistitem_get_name(handle, small, sizeof small), 12u);
    EXPECT_STREQ(small, "Demo ");

    // A missing name is told from an empty result by its status: length 0 comes with
    // NOT_SUPPORTED.
    auto unnamed = FakeDeviceListItem::make(5006);
    const uint32_t unnamedHandle = listed(unnamed);
    EXPECT_EQ(morvak_hw_devicelistitem_get_name(unnamedHandle, text, sizeof text), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_devicelistitem_get_name_shortest(unnamedHandle, text, sizeof text), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

TEST_F(DeviceListExports, IdentityGetters)
{
    auto item = FakeDeviceListItem::make(5007, 35);
    item->setCalibrationDate(0xAABBCCDD);
    const uint32_t handle = listed(item);
    EXPECT_EQ(morvak_hw_devicelistitem_get_product_id(handle), 35u);
    // The low half 0xCCDD moves to the top with its bytes swapped, giving 0xDDCC, and the high
    // half 0xAABB moves to the bottom unchanged.
    EXPECT_EQ(morvak_hw_devicelistitem_get_calibration_date(handle), 0xDDCCAABBu);
    // An entry made without a type list offers the oscilloscope, whose mask is 1.
    EXPECT_EQ(morvak_hw_devicelistitem_get_types(handle), 1u);
    EXPECT_FALSE(morvak_hw_devicelistitem_is_demo(handle));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);

    // An entry that knows neither (made so, not changed after listing: the list reads its
    // identity on its own thread when it announces the entry).
    auto blank = FakeDeviceListItem::make(5008, static_cast<ProductID>(0));
    blank->setCalibrationDate(0);
    const uint32_t blankHandle = listed(blank);
    EXPECT_EQ(morvak_hw_devicelistitem_get_calibration_date(blankHandle), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_devicelistitem_get_product_id(blankHandle), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);

    // Entries without a server and without contained instruments.
    uint32_t serials[2] = {7, 7};
    EXPECT_EQ(morvak_hw_devicelistitem_get_contained_serial_numbers(handle, serials, 2), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // The yes/no query answers false with SUCCESS, while asking for the server itself, its port or
    // its address is NOT_SUPPORTED when there is none.
    EXPECT_FALSE(morvak_hw_devicelistitem_has_server(handle));
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_devicelistitem_get_server(handle), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_devicelistitem_get_ip_port(handle), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    char text[8] = "x";
    EXPECT_EQ(morvak_hw_devicelistitem_get_ip_address(handle, text, sizeof text), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

TEST_F(DeviceListExports, SerialNumberZeroReportsTheErrorKind)
{
    auto item = FakeDeviceListItem::make(0, 77);
    list().add(item);
    // The entry has no usable serial number, so it is found by a product id that no other entry
    // here has.
    const uint32_t handle = morvak_hw_devicelist_get_item_by_product_id(77);
    EXPECT_EQ(morvak_hw_devicelistitem_get_serial_number(handle), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // The value returned stays 0 and only the reason changes: without an error it is
    // NOT_SUPPORTED, with code 10003 it is the negated code.
    item->setError(AbstractDeviceListItem::ErrorKind::INITIALIZATION_FAILED, 10003);
    EXPECT_EQ(morvak_hw_devicelistitem_get_serial_number(handle), 0u);
    EXPECT_EQ(status(), -10003);
}

TEST_F(DeviceListExports, RemoveDevice)
{
    auto opened = FakeDeviceListItem::make(6001);
    // The last argument makes this entry one that cannot be removed.
    auto fixed = FakeDeviceListItem::make(6002, 13, {DeviceType::OSCILLOSCOPE}, false);
    auto idle = FakeDeviceListItem::make(6003);
    list().add(opened);
    list().add(fixed);
    list().add(idle);
    opened->setOpened(DeviceType::OSCILLOSCOPE, "Local");
    // Taken before the removal, because afterwards the list could no longer supply a handle for
    // this entry.
    const uint32_t openedHandle = morvak_hw_devicelist_get_item_by_serial_number(6001);

    // Force does not help against an entry that cannot be removed. It decides only about the
    // opened one: without force, 6001 is refused as UNSUCCESSFUL. Both refusals leave the count at
    // 3.
    morvak_hw_devicelist_remove_device(6002, 1);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    morvak_hw_devicelist_remove_device(6001, 0);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 3u);

    // The force byte is true for any value but 0 (the host's bool is one byte).
    morvak_hw_devicelist_remove_device(6001, 0x80);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 2u);
    // The entry's handle still answers.
    EXPECT_EQ(morvak_hw_devicelistitem_get_serial_number(openedHandle), 6001u);

    // Removing unused devices does not set a status, which shows only if a recognisable failure
    // was left there before. The count then drops from 2 to 1: the idle entry can go, the fixed
    // one cannot.
    morvak_hw_devicelist_get_item_by_index(99); // leaves INVALID_DEVICE_INDEX
    morvak_hw_devicelist_remove_unused_devices();
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_DEVICE_INDEX);
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 1u);
}

namespace {

// Collects the callbacks as text lines in order of arrival. The library's loop thread writes it
// and the test thread reads it, so both take the mutex.
struct CallbackLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::thread::id thread;
};

// Gets the log back through the data pointer given at registration. It also notes the thread it
// runs on, which the other two recorders leave out.
void recordAdded(void* data, uint32_t types, uint32_t serial)
{
    auto* log = static_cast<CallbackLog*>(data);
    std::lock_guard lock(log->mutex);
    log->calls.push_back("added " + std::to_string(types) + " " + std::to_string(serial));
    log->thread = std::this_thread::get_id();
}

void recordRemoved(void* data, uint32_t types, uint32_t serial)
{
    auto* log = static_cast<CallbackLog*>(data);
    std::lock_guard lock(log->mutex);
    log->calls.push_back("removed " + std::to_string(types) + " " + std::to_string(serial));
}

void recordCanOpen(void* data, uint32_t types, uint32_t serial)
{
    auto* log = static_cast<CallbackLog*>(data);
    std::lock_guard lock(log->mutex);
    log->calls.push_back("canopen " + std::to_string(types) + " " + std::to_string(serial));
}

} // namespace

TEST_F(DeviceListExports, HostCallbacksRunOnTheLibraryLoopWithTypesFirst)
{
    CallbackLog log;
    morvak_hw_devicelist_set_callback_device_added(recordAdded, &log);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    morvak_hw_devicelist_set_callback_device_removed(recordRemoved, &log);
    morvak_hw_devicelist_set_callback_device_can_open_changed(recordCanOpen, &log);

    auto item = FakeDeviceListItem::make(7001, 13, {DeviceType::OSCILLOSCOPE, DeviceType::GENERATOR});
    list().add(item);
    // Waiting here puts the "added" line into the log before the entry changes state, which fixes
    // the order the test compares.
    sync();
    item->setOpened(DeviceType::OSCILLOSCOPE, "Local");
    sync();
    // With this callback cleared, closing the oscilloscope must not add a second "canopen" line.
    morvak_hw_devicelist_set_callback_device_can_open_changed(nullptr, nullptr);
    item->setClosed(DeviceType::OSCILLOSCOPE);
    list().remove(item);
    sync();

    std::lock_guard lock(log.mutex);
    // Added and removed carry the whole mask the entry offers, 1 + 2 = 3, while the change notice
    // carries just the type that changed, 1.
    EXPECT_EQ(log.calls, (std::vector<std::string> {"added 3 7001", "canopen 1 7001", "removed 3 7001"}));
    EXPECT_EQ(log.thread, context->getEventLoop()->threadId());
}
