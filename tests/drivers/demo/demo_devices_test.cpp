// Demo devices through the exports: the model tables, creation, serial numbers.
#include "api/librarycontext.h"
#include "core/runtime/eventloop.h"
#include "devicelist/demoserialnumbers.h"
#include "devicelist/devicelist.h"
#include "drivers/demo/devicelistitem_demo.h"
#include "drivers/demo/hardware_generator_demo.h"
#include "drivers/demo/hardware_oscilloscope_demo.h"
#include "drivers/demo/models_demo.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <string>

using namespace Morvak;

namespace {

int32_t status()
{
    return morvak_hw_get_last_status();
}

// Works for any name export with this signature. The returned number is ignored and the text is
// taken up to its first zero byte.
std::string readName(uint32_t handle, uint32_t (*getter)(uint32_t, char*, uint32_t))
{
    // The longest expected name, "Demo Vantiqor QJ3 DIFF-7000ZQXRW", has 32 characters and so fits
    // with its terminator. Zero filling makes the result an empty string if the getter writes
    // nothing.
    char text[64] = {};
    getter(handle, text, sizeof text);
    return text;
}

// Keeps a reference to the library context, so a test can act through the C exports and then
// inspect the same device list, serial-number pool and event loop from the inside.
class DemoDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvak_hw_init();
        context = getLibraryContext();
        ASSERT_TRUE(context);
    }
    void TearDown() override
    {
        // Released before the shutdown, so that the fixture does not keep the context alive past
        // it.
        context.reset();
        morvak_hw_fini();
    }

    // Runs what the library's event loop was given so far (handle erasures, notices).
    void sync()
    {
        // Each pass posts a marker and waits until it has run. Two passes are needed because work
        // done before the first marker may post more work, which the second marker then follows.
        // Calling this on the event loop's own thread would block forever, as the marker could not
        // run.
        for (int pass = 0; pass < 2; ++pass) {
            std::promise<void> done;
            context->getEventLoop()->post([&] { done.set_value(); });
            done.get_future().wait();
        }
    }

    // Removes the entry from the list and closes nothing: the caller holds no handle.
    void removeBySerial(uint32_t serial)
    {
        morvak_hw_devicelist_remove_device(serial, true);
        // Removal leaves work on the event loop, so counts and pool state are read only after that
        // has run.
        sync();
    }

    // Needs a live context: a test that resets it must fetch a new one before calling this.
    DemoSerialNumbers& pool() { return *context->getDemoSerialNumbers(); }

    std::shared_ptr<LibraryContext> context;
};

// Expected answers for one product id; name empty when the id has no demo.
struct Expected {
    uint32_t productId;
    const char* name;
    const char* shortName;
    // Follows the long name only. Product 13 is listed as "Demo Vantiqor QJ2-700", while its
    // shortest name is "DI QJ2" without the suffix.
    const char* suffix;
    // Bit mask in which the value 2 stands for a generator: 3 has one, 1 does not.
    uint32_t types;
    uint16_t channels;
    bool battery;
    bool channelFlag;
};

// An id without a row is one that creation must refuse. A new model needs a row here as well as a
// place in the order array of the record test.
const Expected MODELS[] = {
    {13, "Vantiqor QJ2", "QJ2", "-700", 3, 2, false, false},
    {15, "Vantiqor QJ9", "QJ9", "-60", 1, 4, false, false},
    {18, "Ostravel QP2", "QP2", "-700ZQ", 1, 1, false, false},
    {19, "Vantiqor QT960", "QT960", "-860ZQ", 1, 1, false, false},
    {20, "Vantiqor QJ9 DIFF", "QJ9D", "-60", 1, 4, false, false},
    {22, "Vantiqor QJ6", "QJ6", "-690ZQR", 3, 2, false, false},
    {24, "Vantiqor QJ3", "QJ3", "-7000ZQXRW", 1, 4, false, true},
    {25, "Vantiqor QJ3 DIFF", "QJ3D", "-7000ZQXRW", 1, 4, false, true},
    {31, "RQB370009D", "RQB370009D", "-ZQRW", 1, 4, false, false},
    {32, "RQB306009D", "RQB306009D", "-ZQR", 1, 4, false, false},
    {34, "Aerolanth QW3", "QW3", "-7000ZQXR", 1, 4, true, true},
    {35, "Aerolanth QW6", "QW6", "-690ZQR", 3, 2, true, false},
    {36, "Aerolanth QW3 DIFF", "QW3D", "-7000ZQXR", 1, 4, true, true},
    {37, "RQB370009DW", "RQB370009DW", "-ZQRW", 1, 4, true, false},
    {38, "RQB306009DW", "RQB306009DW", "-ZQR", 1, 4, true, false},
    {39, "Aerolanth QW9D", "QW9D", "-60", 1, 4, true, false},
    {40, "RQB6009DW", "RQB6009DW", "", 1, 4, true, false},
};

// Null is a regular answer and means that the id is expected to be refused.
const Expected* expectedFor(uint32_t productId)
{
    for (const Expected& e : MODELS)
        if (e.productId == productId)
            return &e;
    return nullptr;
}

// Each id runs with its own SetUp and TearDown, hence with a fresh pool and an empty list.
class DemoProductIds : public DemoDevices, public ::testing::WithParamInterface<uint32_t> { };

TEST_P(DemoProductIds, CreatesTheModelOrRefusesTheId)
{
    const uint32_t productId = GetParam();
    const Expected* expected = expectedFor(productId);
    morvak_hw_devicelist_get_item_by_index(1000); // a success leaves this status standing
    const uint32_t serial = morvak_hw_devicelist_create_demo_device(productId);
    if (!expected) {
        EXPECT_EQ(serial, 0u);
        EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_PRODUCT_ID);
        EXPECT_EQ(morvak_hw_devicelist_get_count(), 0u);
        EXPECT_EQ(pool().inUseCount(), 0u);
        return;
    }
    ASSERT_EQ(serial, 1u);
    // The failed lookup of index 1000 set this status. Finding it unchanged shows that a
    // successful creation does not write the last status.
    EXPECT_EQ(status(), MORVAK_HW_STATUS_INVALID_DEVICE_INDEX);

    const uint32_t handle = morvak_hw_devicelist_get_item_by_serial_number(serial);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(morvak_hw_devicelistitem_is_demo(handle));
    EXPECT_EQ(morvak_hw_devicelistitem_get_product_id(handle), productId);
    EXPECT_EQ(morvak_hw_devicelistitem_get_types(handle), expected->types);
    EXPECT_EQ(readName(handle, morvak_hw_devicelistitem_get_name),
              std::string("Demo ") + expected->name + expected->suffix);
    EXPECT_EQ(readName(handle, morvak_hw_devicelistitem_get_name_shortest),
              std::string("DI ") + expected->shortName);
    morvak_hw_object_close(handle);

    // From here the same entry is examined through the internal classes, for properties read from
    // the hardware objects themselves.
    auto item = context->getDeviceList()->getBySerialNumber(serial);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->getExtraId(), Demo::DEMO_EXTRA_VALUE);
    EXPECT_EQ(item->getErrorKind(), AbstractDeviceListItem::ErrorKind::NONE);
    // The cast gives null unless the hardware is the demo class, and the ASSERT stops before the
    // pointer is used.
    auto scope = std::dynamic_pointer_cast<Demo::HardwareOscilloscopeDemo>(item->getHardwareOscilloscope());
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->channelCount(), expected->channels);
    EXPECT_EQ(scope->capabilities().channels.size(), expected->channels);
    EXPECT_EQ(scope->hasBattery(), expected->battery);
    EXPECT_EQ(scope->channelFlag(), expected->channelFlag);
    EXPECT_EQ(scope->batteryState().present, expected->battery);
    EXPECT_NE(scope->capabilities().measureModes & 2u, 0u) << "block mode offered";
    auto generator = std::dynamic_pointer_cast<Demo::HardwareGeneratorDemo>(item->getHardwareGenerator());
    // Compares two truth values, so a generator that is missing and one that should not exist both
    // fail. Types 3 & 2 is 2 and requires one; 1 & 2 is 0 and forbids it.
    EXPECT_EQ(generator != nullptr, (expected->types & 2u) != 0);
    if (generator) {
        EXPECT_EQ(generator->hasBattery(), expected->battery);
        EXPECT_EQ(generator->info().serialNumber, serial);
        EXPECT_EQ(generator->batteryState().present, expected->battery);
    }
}

// The upper end is excluded, so the ids are 0 to 41: the 17 models and 25 refused ids, among them
// 41, just past the highest model.
INSTANTIATE_TEST_SUITE_P(EveryProductId, DemoProductIds, ::testing::Range(0u, 42u));

TEST(DemoDeviceInfo, SeventeenRecordsInTheHostOrderBeforeInit)
{
    ASSERT_FALSE(morvak_hw_is_initialized());
    const morvak_hw_demo_device_info* info = morvak_hw_devicelist_get_demo_device_info();
    EXPECT_EQ(status(), MORVAK_HW_STATUS_SUCCESS);
    ASSERT_NE(info, nullptr);
    // The order of the records as the export returns them, which is not by product id.
    const uint32_t order[] = {18, 13, 15, 20, 39, 40, 22, 35, 24, 25, 31, 32, 37, 38, 34, 36, 19};
    std::size_t i = 0;
    for (; info[i].product_id != 0; ++i) {
        // Stops before order is read past its end if the table has too many records or lacks its
        // closing entry with product id 0.
        ASSERT_LT(i, std::size(order));
        EXPECT_EQ(info[i].product_id, order[i]);
        const Expected* expected = expectedFor(info[i].product_id);
        ASSERT_NE(expected, nullptr);
        EXPECT_STREQ(info[i].name, expected->name);
        EXPECT_STREQ(info[i].name_short, expected->shortName);
    }
    EXPECT_EQ(i, 17u);
    EXPECT_EQ(info[i].name, nullptr);
    EXPECT_EQ(info[i].name_short, nullptr);
    // Two 8-byte pointers and an id padded to 8 bytes give 24, so the expected size is that of a
    // 64-bit build.
    EXPECT_EQ(sizeof(morvak_hw_demo_device_info), 24u);
}

TEST(DemoDeviceCreation, WithoutLibraryIsRefused)
{
    ASSERT_FALSE(morvak_hw_is_initialized());
    EXPECT_EQ(morvak_hw_devicelist_create_demo_device(13), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
}

// Follows the pool through its whole range. With 1 to 3 in use and 2 released, the next numbers
// are 2 and then 4; had the second release of 2 counted, 2 would come out twice.
TEST(DemoSerialNumberPool, LowestFreeNumberFirstAndNoneWhenFull)
{
    DemoSerialNumbers pool;
    EXPECT_EQ(pool.allocate(), 1u);
    EXPECT_EQ(pool.allocate(), 2u);
    EXPECT_EQ(pool.allocate(), 3u);
    pool.release(2);
    pool.release(2); // not in use: ignored
    pool.release(500);
    EXPECT_EQ(pool.allocate(), 2u);
    EXPECT_EQ(pool.allocate(), 4u);
    for (uint32_t n = 5; n <= 999; ++n)
        ASSERT_EQ(pool.allocate(), n);
    // 0 means that no number is free, so it can never be a serial number.
    EXPECT_EQ(pool.allocate(), 0u);
    EXPECT_EQ(pool.inUseCount(), 999u);
    pool.release(998);
    EXPECT_EQ(pool.allocate(), 998u);
}

TEST_F(DemoDevices, NumbersFollowEachOtherAndComeBackWhenTheEntryIsGone)
{
    EXPECT_EQ(morvak_hw_devicelist_create_demo_device(13), 1u);
    EXPECT_EQ(morvak_hw_devicelist_create_demo_device(15), 2u);

    // A handle keeps the removed entry, and so its number.
    const uint32_t handle = morvak_hw_devicelist_get_item_by_serial_number(1);
    ASSERT_NE(handle, 0u);
    // The entry leaves the list but lives on through the handle, so 1 stays taken and the next
    // device gets 3.
    removeBySerial(1);
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 1u);
    EXPECT_TRUE(pool().isInUse(1));
    EXPECT_EQ(morvak_hw_devicelist_create_demo_device(18), 3u);

    morvak_hw_object_close(handle);
    // Closing the handle finishes on the event loop; without this wait the check of number 1 could
    // run too early.
    sync();
    EXPECT_FALSE(pool().isInUse(1));
    EXPECT_EQ(morvak_hw_devicelist_create_demo_device(22), 1u);
    const uint32_t again = morvak_hw_devicelist_get_item_by_serial_number(1);
    EXPECT_EQ(morvak_hw_devicelistitem_get_product_id(again), 22u);
    morvak_hw_object_close(again);
}

TEST_F(DemoDevices, AFullPoolCreatesNothing)
{
    // Takes the numbers straight from the pool, so it is full while the device list is still
    // empty.
    for (uint32_t n = 1; n <= 999; ++n)
        ASSERT_EQ(pool().allocate(), n);
    EXPECT_EQ(morvak_hw_devicelist_create_demo_device(13), 0u);
    EXPECT_EQ(status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 0u);
}

// The serial-number pool with the context's lifetime, as the demo export hands it.
std::shared_ptr<DemoSerialNumbers> poolOf(const std::shared_ptr<LibraryContext>& context)
{
    // The aliasing constructor of shared_ptr: the result points at the pool but shares ownership
    // of the context, so the context lives at least as long as the result.
    return {context, context->getDemoSerialNumbers()};
}

void failingBuilder(OscilloscopeCapabilities&, uint32_t)
{
    throw std::runtime_error("builder failed");
}

TEST_F(DemoDevices, AFailedCreationGivesItsNumberBack)
{
    // A copy, so the model table stays intact and product 13 can still be created at the end of
    // the test.
    Demo::DemoModel broken = *Demo::findDemoModel(13);
    broken.builder = failingBuilder;
    // Calls the internal function because the export takes only a product id and could not be
    // given the altered model.
    EXPECT_THROW(createDemoDevice(*context->getDeviceList(), poolOf(context), broken), std::runtime_error);
    EXPECT_EQ(pool().inUseCount(), 0u);
    EXPECT_EQ(context->getDeviceList()->count(), 0u);
    EXPECT_EQ(morvak_hw_devicelist_create_demo_device(13), 1u);
}

TEST_F(DemoDevices, EntriesOutliveTheLibraryContextWithoutReleasingIntoIt)
{
    auto item = createDemoDevice(*context->getDeviceList(), poolOf(context), *Demo::findDemoModel(35));
    removeBySerial(item->getSerialNumber());
    // The list entry and the fixture's reference both go before the shutdown, leaving item as the
    // test's only hold on the device.
    context.reset();
    morvak_hw_fini();
    // The entry dies after the library: its number has nowhere to go and nothing breaks.
    item.reset();
    // Starts the library again, which also gives TearDown a running library to shut down. The new
    // pool must hand out 1, untouched by the entry that died in between.
    morvak_hw_init();
    context = getLibraryContext();
    EXPECT_EQ(morvak_hw_devicelist_create_demo_device(13), 1u);
}

} // namespace
