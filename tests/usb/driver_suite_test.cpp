// The driver suite: the same road for every product-table row that has a getter and a board in
// the simulator's registry (the board named after the getter: "getDeviceInfo" + board, in lower
// case). Plugged, the device is listed with the record's name and product id and the board's
// serial; its oscilloscope (and generator, where the family has one) opens with the capability
// record and Verify twin of its family's builder and creator; one block comes from the board;
// the objects go while the instrument's events are posted; and a device that leaves at any
// transfer of that road reaches every open handle as OBJECT_REMOVED. Today the rows are the
// dummy table's over the test boards; a family joins with its board, its getter and its line in
// suiteFamilies() (driver_suite_rows.cpp).
#include "driver_suite_rows.h"
#include "dummy_product_table.h"
#include "event_flood.h"
#include "eventually.h"
#include "record_text.h"
#include "removal_count.h"
#include "simfixture.h"
#include "usb_test_drivers.h"

#include "api/exportframe.h"
#include "core/samples/rawtypes.h"
#include "devicelist/devicelistitem.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"
#include "libmorvakhw.h"
#include "usb/usbio.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Morvak::Test {
// Names a row in gtest's messages.
void PrintTo(const SuiteRow& row, std::ostream* out)
{
    *out << row.row.getterName << " on " << row.board;
}
} // namespace Morvak::Test

namespace {

using namespace Morvak;

using Morvak::Test::familyOf;
using Morvak::Test::SuiteFamily;
using Morvak::Test::SuiteRow;
using Morvak::Test::suiteRows;

TEST(DriverSuiteRows, EveryRowWithAGetterAndABoardNamesItsFamily)
{
    const auto rows = suiteRows();
    EXPECT_GE(rows.size(), 2u) << "the dummy table's fx2test and fx3test rows at least";
    for (const SuiteRow& row : rows)
        EXPECT_NE(familyOf(row), nullptr)
            << row.row.getterName << " has a board (" << row.board << ") but no line in suiteFamilies()";
}

class DriverSuite : public SimUsbTest, public ::testing::WithParamInterface<SuiteRow> {
protected:
    void SetUp() override
    {
        SimUsbTest::SetUp();
        // Simulated instruments need no settling time: the drivers' pauses cost nothing here.
        setUsbSleeper([](std::chrono::microseconds) {});
        info = &GetParam().row.getter();
        if (GetParam().dummy)
            table.emplace(DeviceInfoTable {*info});
        family = familyOf(GetParam());
        ASSERT_NE(family, nullptr);
        morvak_hw_init();
        morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    }
    void TearDown() override
    {
        morvak_hw_fini();
        setUsbSleeper(nullptr);
        table.reset();
        SimUsbTest::TearDown();
    }

    uint64_t newestDevice() const
    {
        const auto devices = bus->devices();
        return devices.empty() ? 0 : devices.back().device_id;
    }
    // Plugs the row's board and gives it its firmware as the record's loader does (the library
    // lists nothing yet: hot-plug detection is off), prepares it as its family asks, sets the
    // fault (if any) and lists it; the id of the device running the firmware, 0 when it never ran.
    uint64_t bringUp(uint32_t serial, std::optional<uint64_t> removeAtRoadTransfer = std::nullopt)
    {
        const uint64_t plugged = plug(GetParam().board, serial);
        bus->drain();
        {
            const std::shared_ptr<USBIO> boot = USBIO::open(entryOf(plugged));
            if (!info->usb->isFirmwareRunning(boot)
                && !(info->usb->loadFirmware && info->usb->loadFirmware(boot)))
                return 0;
        }
        bus->drain();
        const uint64_t id = newestDevice();
        auto device = bus->find(id);
        if (!device)
            return 0;
        if (family->prepareBoard)
            family->prepareBoard(*device);
        if (removeAtRoadTransfer) {
            const uint64_t before = device->transcript().size();
            device->faults(
                [at = before + *removeAtRoadTransfer](UsbSim::DeviceFaults& f) { f.removeAtTransfer = at; });
        }
        morvak_hw_devicelist_update();
        bus->drain();
        return id;
    }
    bool hasGenerator() const { return family->generatorBuilder != nullptr; }

    // One untriggered block of channel 0 (a stream-only instrument measures it through the
    // library's virtual block mode); the samples, empty when the start or the data failed.
    // A device that left the bus before its data-ready event (the event lost with it) is given
    // up on as soon as `gone` says so.
    static std::vector<float> oneBlock(uint32_t scope, uint64_t length,
                                       const std::function<bool()>& gone = {})
    {
        morvak_hw_oscilloscope_set_measure_mode(scope, 2);
        morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
        morvak_hw_oscilloscope_set_record_length(scope, length);
        const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
        for (uint16_t c = 0; c < channels; ++c) {
            morvak_hw_oscilloscope_channel_set_enabled(scope, c, c == 0 ? 1 : 0);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0); // untriggered: any raw type
        }
        if (!morvak_hw_oscilloscope_start(scope))
            return {};
        bool ready = false;
        // A device gone before its data-ready event arrived never reports data: stop waiting.
        for (const auto begun = std::chrono::steady_clock::now(); !ready
             && !morvak_hw_object_is_removed(scope) && !(gone && gone())
             && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;) {
            ready = morvak_hw_oscilloscope_is_data_ready(scope);
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ready)
            return {};
        const uint64_t recordLength = morvak_hw_oscilloscope_get_record_length(scope);
        std::vector<float> samples(recordLength, NAN);
        samples.resize(morvak_hw_oscilloscope_get_data_1ch(scope, samples.data(), 0, recordLength));
        return samples;
    }

    std::optional<Morvak::Test::DummyProductTable> table;
    const DeviceInfo* info = nullptr;
    const SuiteFamily* family = nullptr;
};

std::string rowName(const ::testing::TestParamInfo<SuiteRow>& param)
{
    return param.param.board;
}

TEST_P(DriverSuite, ListedOpenedWithItsFamilysRecordAndTwinAndMeasuresOneBlock)
{
    constexpr uint32_t kSerial = 4711;
    ASSERT_NE(bringUp(kSerial), 0u);
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(kSerial);
    ASSERT_NE(item, 0u);
    char name[128] = {};
    morvak_hw_devicelistitem_get_name(item, name, sizeof name);
    EXPECT_EQ(std::string(name).rfind(info->name, 0), 0u) << name;
    EXPECT_EQ(morvak_hw_devicelistitem_get_product_id(item), info->productId);
    EXPECT_EQ(morvak_hw_devicelistitem_get_serial_number(item), kSerial);
    EXPECT_TRUE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
    EXPECT_EQ(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_GENERATOR), hasGenerator());

    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    ASSERT_NE(scope, 0u) << morvak_hw_get_last_status();
    const uint32_t generator = hasGenerator() ? morvak_hw_devicelistitem_open_generator(item) : 0;
    EXPECT_EQ(generator != 0, hasGenerator());
    EXPECT_EQ(morvak_hw_oscilloscope_get_channel_count(scope), family->channels);
    {
        // The instruments the entry opened, before any wrapping, against the family's builders
        // and twins. The stream limits in a record are the USB transport's, not the family's.
        ContextPin pin;
        const auto entry = objectFromHandle<AbstractDeviceListItem>(pin.get(), item);
        ASSERT_NE(entry, nullptr);
        const auto hardware = entry->getHardwareOscilloscope();
        ASSERT_NE(hardware, nullptr);
        OscilloscopeCapabilities expected;
        expected.channels.resize(family->channels);
        family->scopeBuilder(expected, info->productId);
        expected.streamBufferMemoryMax = hardware->capabilities().streamBufferMemoryMax;
        expected.streamDataRateMax = hardware->capabilities().streamDataRateMax;
        expected.recordLengthMax[0] = hardware->capabilities().recordLengthMax[0];
        EXPECT_EQ(TestText::text(hardware->capabilities()), TestText::text(expected));
        const auto twin = family->scopeTwin(&expected, info->productId);
        const auto actualTwin = hardware->verify();
        ASSERT_NE(actualTwin, nullptr);
        EXPECT_EQ(actualTwin->kind(), twin->kind());
        EXPECT_EQ(actualTwin->version(), twin->version());
        EXPECT_EQ(actualTwin->stateSize(), twin->stateSize());
        if (hasGenerator()) {
            const auto generatorHardware = entry->getHardwareGenerator();
            ASSERT_NE(generatorHardware, nullptr);
            GeneratorCapabilities expectedGenerator;
            family->generatorBuilder(expectedGenerator);
            EXPECT_EQ(TestText::text(generatorHardware->capabilities()), TestText::text(expectedGenerator));
            const auto generatorTwin = family->generatorTwin(&expectedGenerator);
            ASSERT_NE(generatorHardware->verify(), nullptr);
            EXPECT_EQ(generatorHardware->verify()->kind(), generatorTwin->kind());
            EXPECT_EQ(generatorHardware->verify()->version(), generatorTwin->version());
        }
    }
    morvak_hw_object_close(item);

    const std::vector<float> block = oneBlock(scope, 256);
    ASSERT_EQ(block.size(), 256u) << morvak_hw_get_last_status();
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_NE(*std::min_element(block.begin(), block.end()), *std::max_element(block.begin(), block.end()))
        << "the board's samples vary";
    morvak_hw_object_close(generator);
    morvak_hw_object_close(scope);
}

// Blocks around the front's read piece (a piece less one, a piece and a piece more, in samples
// of both channels' raw words) and a long one (the family's record-length maximum, at most a
// million samples or half a second of samples, so that CI stays cheap) come back whole: read raw twice they
// give the same samples, their volts are those raw codes converted by the front's rule, and the host's read,
// which takes the block's data-ready count, gives the same volts.
TEST_P(DriverSuite, LongBlocksReadWholeRawTwiceAndInVoltsAlike)
{
    constexpr uint32_t kSerial = 4712;
    ASSERT_NE(bringUp(kSerial), 0u);
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(kSerial);
    ASSERT_NE(item, 0u);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    morvak_hw_object_close(item);
    ASSERT_NE(scope, 0u) << morvak_hw_get_last_status();
    ContextPin pin;
    const auto o = objectFromHandle<Oscilloscope>(pin.get(), scope);
    ASSERT_NE(o, nullptr);
    const auto hardware = o->oscilloscopeHardware();
    const uint16_t n = std::min<uint16_t>(2, o->getChannelCount());

    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e7);
    for (uint16_t c = 0; c < o->getChannelCount(); ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, c < n ? 1 : 0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0);
    }
    uint64_t wordBytes = 0;
    for (uint16_t c = 0; c < n; ++c)
        wordBytes += dataRawTypeSize(static_cast<uint32_t>(hardware->getDataRawType(c)));
    ASSERT_GT(wordBytes, 0u);
    const uint64_t piece = Oscilloscope::READ_PIECE_BYTES / wordBytes;
    // The boards record in real time: the long block lasts at most half a second.
    const double rate = morvak_hw_oscilloscope_get_sample_rate(scope);
    const uint64_t longest = std::clamp<uint64_t>(static_cast<uint64_t>(rate / 2), piece + 2, 1000000);
    for (const uint64_t asked : {piece - 1, piece, piece + 1, longest}) {
        SCOPED_TRACE(testing::Message() << asked << " samples asked for");
        const uint64_t length = morvak_hw_oscilloscope_set_record_length(scope, asked);
        ASSERT_TRUE(morvak_hw_oscilloscope_start(scope)) << morvak_hw_get_last_status();
        bool ready = false;
        for (const auto begun = std::chrono::steady_clock::now();
             !ready && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;) {
            ready = morvak_hw_oscilloscope_is_data_ready(scope);
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(ready);

        std::array<std::vector<uint8_t>, 2> raw, again;
        std::array<std::vector<float>, 2> volts, hostVolts;
        std::array<void*, 2> rawBuffers {}, againBuffers {};
        std::array<float*, 2> voltBuffers {}, hostBuffers {};
        for (uint16_t c = 0; c < n; ++c) {
            const uint64_t size = dataRawTypeSize(static_cast<uint32_t>(hardware->getDataRawType(c)));
            raw[c].assign(length * size, 0);
            again[c].assign(length * size, 0xA5);
            volts[c].assign(length, NAN);
            hostVolts[c].assign(length, NAN);
            rawBuffers[c] = raw[c].data();
            againBuffers[c] = again[c].data();
            voltBuffers[c] = volts[c].data();
            hostBuffers[c] = hostVolts[c].data();
        }
        ASSERT_EQ(o->readDataRaw(rawBuffers.data(), n, 0, length), length);
        ASSERT_EQ(o->readDataRaw(againBuffers.data(), n, 0, length), length);
        ASSERT_EQ(o->readData(voltBuffers.data(), n, 0, length), length);
        const uint64_t hostRead = n == 2
            ? morvak_hw_oscilloscope_get_data_2ch(scope, hostBuffers[0], hostBuffers[1], 0, length)
            : morvak_hw_oscilloscope_get_data_1ch(scope, hostBuffers[0], 0, length);
        EXPECT_EQ(hostRead, length) << morvak_hw_get_last_status();
        EXPECT_FALSE(morvak_hw_oscilloscope_is_data_ready(scope));
        for (uint16_t c = 0; c < n; ++c) {
            SCOPED_TRACE(testing::Message() << "channel " << c);
            EXPECT_EQ(again[c], raw[c]);
            EXPECT_EQ(hostVolts[c], volts[c]);
            const DataRawType type = hardware->getDataRawType(c);
            const double zero = double(hardware->getDataRawZero(c));
            const double top
                = double(hardware->getDataRawMax(c)) + (hardware->isRangeMaxReachable(c) ? 0.0 : 1.0);
            const double scale = o->getChannel(c)->getDataValueMax() / (top - zero);
            uint64_t wrong = 0, first = length;
            for (uint64_t i = 0; i < length; ++i) {
                const double code = visitRawType(type, NAN, [&]<class T>(RawTypeTag<T>) {
                    T word;
                    std::memcpy(&word, raw[c].data() + i * sizeof(T), sizeof(T));
                    return static_cast<double>(word);
                });
                if (!(std::fabs(volts[c][i] - (code - zero) * scale) <= std::fabs(scale) * 1e-3)) {
                    first = std::min(first, i);
                    ++wrong;
                }
            }
            EXPECT_EQ(wrong, 0u) << "first at sample " << first;
        }
    }
    morvak_hw_object_close(scope);
}

// The objects are let go while the device keeps raising events (each posted to the instrument's
// loop): the last handle can go with events queued for it.
TEST_P(DriverSuite, DestroyedWhileEventsArePosted)
{
    constexpr uint32_t kSerial = 33;
    const uint64_t id = bringUp(kSerial);
    ASSERT_NE(id, 0u);
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(kSerial);
    ASSERT_NE(item, 0u);
    openAndCloseDuringAFlood(bus->find(id), item, 30, hasGenerator());
    morvak_hw_object_close(item);
    bus->unplug(id);
    bus->drain();
}

// The device leaves at transfer N of the road (listing, opening the instruments, one block), for
// every N until the road runs clear: every handle open by then hears OBJECT_REMOVED and a later
// call on it says so. N counts from the device's transfers before the road (its transcript: one
// entry per transfer).
TEST_P(DriverSuite, UnpluggedAtEveryTransferEveryOpenHandleHearsTheRemoval)
{
    int removedOnTheRoad = 0;
    for (uint64_t n = 1; n <= 400; ++n) {
        SCOPED_TRACE(n);
        const auto serial = static_cast<uint32_t>(5000 + n);
        const uint64_t id = bringUp(serial, n);
        ASSERT_NE(id, 0u);
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (item == 0) {
            EXPECT_TRUE(bus->find(id) == nullptr || bus->find(id)->gone()) << "not listed, yet still plugged";
            ++removedOnTheRoad;
            continue; // gone while listed
        }
        std::vector<uint32_t> handles;
        if (const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item))
            handles.push_back(scope);
        if (hasGenerator())
            if (const uint32_t generator = morvak_hw_devicelistitem_open_generator(item))
                handles.push_back(generator);
        morvak_hw_object_close(item);
        std::vector<Removals> removals(handles.size());
        for (size_t h = 0; h < handles.size(); ++h)
            morvak_hw_object_set_event_callback(handles[h], &Removals::callback, &removals[h]);
        if (!handles.empty())
            oneBlock(handles[0], 256, [this, id] {
                const auto device = bus->find(id);
                return device == nullptr || device->gone();
            });
        const bool goneOnTheRoad = bus->find(id) == nullptr || bus->find(id)->gone();
        if (goneOnTheRoad)
            ++removedOnTheRoad;
        else
            bus->unplug(id);
        bus->drain();
        for (size_t h = 0; h < handles.size(); ++h) {
            EXPECT_TRUE(removals[h].waitForRemoval()) << "handle " << h;
            // Removed, or its handle already erased after the removal: either way a later call
            // says so.
            const bool removed = morvak_hw_object_is_removed(handles[h]);
            EXPECT_TRUE(removed || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE)
                << "handle " << h;
            morvak_hw_object_set_event_callback(handles[h], nullptr, nullptr);
            morvak_hw_object_close(handles[h]);
        }
        if (!goneOnTheRoad) {
            std::printf("%s: the road ran clear at transfer %llu, %d removals on it\n",
                        GetParam().board.c_str(), static_cast<unsigned long long>(n), removedOnTheRoad);
            break;
        }
    }
    EXPECT_GT(removedOnTheRoad, 5);
}

INSTANTIATE_TEST_SUITE_P(ProductTable, DriverSuite, ::testing::ValuesIn(suiteRows()), rowName);

} // namespace
