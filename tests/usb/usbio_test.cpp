// USBIO over the real libmorvak-usb front with a scripted backend: what each wrapper passes, how
// statuses become exceptions, and event emission racing slot changes and close.
#include "usb/usbio.h"

#include "eventually.h"
#include "usb/deviceshadow.h"
#include "usb_backend.h"

#include <boost/signals2/shared_connection_block.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Morvak {
namespace {

using MorvakUsb::Backend;
using MorvakUsb::BusEventSink;
using MorvakUsb::Device;
using MorvakUsb::DeviceEventSink;

// What the scripted device saw and what it answers; shared by the test and the device.
struct Script {
    std::mutex mutex;
    std::vector<std::string> calls;
    uint32_t status = MORVAK_USB_SUCCESS; // answer of every transfer call
    uint32_t descriptorStatus = MORVAK_USB_SUCCESS;
    uint32_t openStatus = MORVAK_USB_SUCCESS;
    uint64_t rate = 0;
    uint8_t streamBlock[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    bool streamFull = true;
    std::atomic<int> devicesAlive {0};
    DeviceEventSink* sink = nullptr; // of the open device
    std::atomic<bool> flood {false}; // the device's own thread sends events while set

    uint32_t record(std::string call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        return status;
    }
    std::string last()
    {
        std::lock_guard lock(mutex);
        return calls.empty() ? std::string() : calls.back();
    }
};

std::string hexOf(const uint8_t* data, uint64_t length)
{
    std::string s;
    char b[4];
    for (uint64_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, "%02X", data[i]);
        s += b;
    }
    return s;
}

class ScriptedDevice final : public Device {
public:
    ScriptedDevice(Script& s, DeviceEventSink& sink) : m_s(s)
    {
        ++m_s.devicesAlive;
        m_s.sink = &sink;
        // The backend's event thread: floods the sink while asked to, as a firmware would.
        m_thread = std::thread([this, &sink] {
            while (!m_stop.load()) {
                if (m_s.flood.load())
                    sink.deviceEvent(MORVAK_USB_EVENT_DATA_READY);
                else
                    std::this_thread::yield();
            }
        });
    }
    ~ScriptedDevice() override
    {
        m_stop = true;
        m_thread.join();
        --m_s.devicesAlive;
    }
    uint32_t deviceDescriptor(uint8_t (&d)[18]) override
    {
        for (uint8_t i = 0; i < 18; ++i)
            d[i] = static_cast<uint8_t>(0xA0 + i);
        return m_s.descriptorStatus;
    }
    uint32_t controlTransfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                             uint16_t length) override
    {
        return m_s.record("control " + std::to_string(type) + " " + std::to_string(request) + " "
                          + std::to_string(value) + " " + std::to_string(index) + " " + hexOf(data, length));
    }
    uint32_t bulkRead(uint8_t ep, uint8_t*, uint64_t length) override
    {
        return m_s.record("bulkRead " + std::to_string(ep) + " " + std::to_string(length));
    }
    uint32_t bulkWrite(uint8_t ep, const uint8_t* data, uint64_t length) override
    {
        return m_s.record("bulkWrite " + std::to_string(ep) + " " + hexOf(data, length));
    }
    uint32_t interruptRead(uint8_t ep, uint8_t*, uint64_t length) override
    {
        return m_s.record("interruptRead " + std::to_string(ep) + " " + std::to_string(length));
    }
    uint32_t interruptWrite(uint8_t ep, const uint8_t* data, uint64_t length) override
    {
        return m_s.record("interruptWrite " + std::to_string(ep) + " " + hexOf(data, length));
    }
    uint32_t eventPipeEnable(uint8_t ep) override { return m_s.record("pipeOn " + std::to_string(ep)); }
    uint32_t eventPipeDisable() override { return m_s.record("pipeOff"); }
    uint32_t streamStart(uint8_t ep, uint64_t size, uint64_t count) override
    {
        return m_s.record("streamStart " + std::to_string(ep) + " " + std::to_string(size) + " "
                          + std::to_string(count));
    }
    uint32_t streamStop() override { return m_s.record("streamStop"); }
    uint32_t streamMemorySizeMax(uint64_t& size) override
    {
        size = 123456789012ull;
        return m_s.record("memoryMax");
    }
    uint32_t streamRateMax(uint64_t& rate) override
    {
        rate = m_s.rate;
        return m_s.record("rateMax");
    }
    uint32_t streamLock(uint8_t*& data, uint64_t& size) override
    {
        data = m_s.streamFull ? m_s.streamBlock : nullptr;
        size = m_s.streamFull ? sizeof m_s.streamBlock : 0;
        return m_s.record("lock");
    }
    uint32_t streamUnlock() override { return m_s.record("unlock"); }
    uint32_t maxPacketSize(uint8_t ep, uint16_t& size) override
    {
        size = 512;
        return m_s.record("maxPacket " + std::to_string(ep));
    }
    uint32_t fx2Reset() override { return m_s.record("fx2Reset"); }
    uint32_t fx2Renumerate() override { return m_s.record("fx2Renumerate"); }
    uint32_t fx2LoadFirmware(const uint8_t*, uint64_t) override { return m_s.record("fx2Load"); }
    uint32_t fx3LoadFirmware(const uint8_t*, uint64_t) override { return m_s.record("fx3Load"); }

private:
    Script& m_s;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

class ScriptedBackend final : public Backend {
public:
    explicit ScriptedBackend(Script& s) : m_s(s) { }
    uint32_t start(BusEventSink&) override { return MORVAK_USB_SUCCESS; }
    void stop() override { }
    uint32_t updateDeviceList() override { return MORVAK_USB_SUCCESS; }
    uint32_t deviceList(std::vector<morvak_usb_device_list_entry>& devices) override
    {
        devices = {{1, MORVAK_USB_VENDOR_ID, 9}};
        return MORVAK_USB_SUCCESS;
    }
    uint32_t open(uint64_t id, DeviceEventSink& sink, std::unique_ptr<Device>& device) override
    {
        if (id != 1)
            return MORVAK_USB_STATUS_NO_DEVICE;
        if (m_s.openStatus != MORVAK_USB_SUCCESS)
            return m_s.openStatus;
        device = std::make_unique<ScriptedDevice>(m_s, sink);
        return MORVAK_USB_SUCCESS;
    }

private:
    Script& m_s;
};

class USBIOTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(MorvakUsb::installBackend(std::make_unique<ScriptedBackend>(script)));
        morvak_usb_init();
    }
    void TearDown() override
    {
        // Every test has released its USBIO; one released on the event thread closes a moment later.
        waitForNoDevice();
        morvak_usb_fini();
    }
    std::shared_ptr<USBIO> open() { return USBIO::open({1, MORVAK_USB_VENDOR_ID, 9}); }
    // The front may finish releasing a device on its own thread; every device goes.
    void waitForNoDevice()
    {
        const auto deadline = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
        while (script.devicesAlive.load() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(script.devicesAlive.load(), 0);
    }

    Script script;
};

TEST_F(USBIOTest, OpenKeepsTheDescriptorWithoutItsFirstTwoBytes)
{
    auto usb = open();
    for (uint8_t i = 0; i < 16; ++i)
        EXPECT_EQ(usb->descriptor()[i], 0xA2 + i);
    EXPECT_EQ(usb->bcdUSB(), 0xA3A2);
    EXPECT_EQ(usb->deviceClass(), 0xA4);
    EXPECT_EQ(usb->vendorId(), 0xA9A8);
    EXPECT_EQ(usb->productId(), 0xABAA);
    EXPECT_EQ(usb->bcdDevice(), 0xADAC);
}

TEST_F(USBIOTest, AFailedOpenOrDescriptorThrowsAndLeavesNoDeviceOpen)
{
    script.openStatus = MORVAK_USB_STATUS_BUSY;
    EXPECT_THROW(open(), MorvakUSBStatusError);
    script.openStatus = MORVAK_USB_SUCCESS;
    script.descriptorStatus = MORVAK_USB_STATUS_IO;
    try {
        open();
        FAIL() << "no exception";
    } catch (const MorvakUSBStatusError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("USB Error: ") + morvak_usb_get_status_str(MORVAK_USB_STATUS_IO));
    }
    EXPECT_EQ(script.devicesAlive.load(), 0); // closed again
}

TEST_F(USBIOTest, EveryWrapperPassesItsArgumentsAndEveryFailureThrowsTheLibraryText)
{
    auto usb = open();
    uint8_t d[3] = {0x11, 0x22, 0x33};
    struct Row {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"control", [&] { usb->controlTransfer(1, 2, 1, 0x55, 0x1234, 0x5678, d, 3); },
         "control 193 85 4660 22136 112233"},
        {"vendorIn", [&] { usb->vendorRequestIn(176, 1, 2, d, 3); }, "control 192 176 1 2 112233"},
        {"vendorOut", [&] { usb->vendorRequestOut(180, 0, 0, d, 3); }, "control 64 180 0 0 112233"},
        {"classIn", [&] { usb->classRequestIn(1, 2, 3, d, 1); }, "control 161 1 2 3 11"},
        {"classOut", [&] { usb->classRequestOut(9, 2, 3, d, 2); }, "control 33 9 2 3 1122"},
        {"standardIn", [&] { usb->standardRequestIn(6, 0x100, 0, d, 2); }, "control 128 6 256 0 1122"},
        {"bulkRead", [&] { usb->bulkRead(0x81, d, 3); }, "bulkRead 129 3"},
        {"bulkWrite", [&] { usb->bulkWrite(0x01, d, 3); }, "bulkWrite 1 112233"},
        {"interruptRead", [&] { usb->interruptRead(0x83, d, 2); }, "interruptRead 131 2"},
        {"interruptWrite", [&] { usb->interruptWrite(0x03, d, 1); }, "interruptWrite 3 11"},
        {"pipeOn", [&] { usb->enableEventEndpoint(0x88); }, "pipeOn 136"},
        {"pipeOff", [&] { usb->disableEventEndpoint(); }, "pipeOff"},
        {"streamStart", [&] { usb->startDataStream(0x86, 512, 4); }, "streamStart 134 512 4"},
        {"streamStop", [&] { usb->stopDataStream(); }, "streamStop"},
        {"memoryMax", [&] { EXPECT_EQ(usb->getDataStreamMemorySizeMax(), 123456789012ull); }, "memoryMax"},
        {"rateMax", [&] { usb->getDataStreamRateMax(); }, "rateMax"},
        {"maxPacket", [&] { EXPECT_EQ(usb->getMaxPacketSize(0x86), 512); }, "maxPacket 134"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script.status = MORVAK_USB_SUCCESS;
        EXPECT_NO_THROW(row.call());
        EXPECT_EQ(script.last(), row.expected);
        script.status = MORVAK_USB_STATUS_STALL;
        try {
            row.call();
            ADD_FAILURE() << "no exception";
        } catch (const MorvakUSBStatusError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("USB Error: ") + morvak_usb_get_status_str(MORVAK_USB_STATUS_STALL));
        }
    }
}

// What a failed transfer leaves behind, by status: one that went out on the bus and failed there
// (the device may have taken part of it) makes every shadow of the device unknown and, on an
// endpoint other than the control one, marks it out of step; one that touched nothing on the wire
// does neither.
TEST_F(USBIOTest, OnlyAFailureOnTheBusMakesTheDevicesShadowsUnknownAndMarksItsEndpoint)
{
    auto usb = open();
    uint8_t d[3] = {};
    struct Kind {
        const char* name;
        std::function<void()> call;
        uint32_t mark; // out-of-step bit of the endpoint, 0 for the control endpoint
    };
    const std::vector<Kind> kinds = {
        {"control", [&] { usb->vendorRequestOut(180, 0, 0, d, 3); }, 0},
        {"bulkWrite", [&] { usb->bulkWrite(0x01, d, 3); }, 1u << 1},
        {"bulkRead", [&] { usb->bulkRead(0x81, d, 3); }, 1u << 17},
        {"interruptRead", [&] { usb->interruptRead(0x83, d, 2); }, 1u << 19},
    };
    for (const Kind& kind : kinds) {
        for (uint32_t status = MORVAK_USB_STATUS_INVALID_ARGUMENT; status <= MORVAK_USB_STATUS_WRONG_STATE;
             ++status) {
            SCOPED_TRACE(std::string(kind.name) + " status " + std::to_string(status));
            const bool onBus = status == MORVAK_USB_STATUS_TIMEOUT || status == MORVAK_USB_STATUS_STALL
                || status == MORVAK_USB_STATUS_IO;
            EXPECT_EQ(USBIO::reachedBus(status), onBus);
            DeviceShadow<int> shadow;
            script.status = MORVAK_USB_SUCCESS;
            EXPECT_TRUE(shadow.write(*usb, 5, false, [] {}));
            EXPECT_FALSE(shadow.write(*usb, 5, false, [] { FAIL() << "sent although held"; }));
            const uint64_t epoch = usb->failureEpoch();
            script.status = status;
            EXPECT_THROW(kind.call(), MorvakUSBStatusError);
            EXPECT_EQ(usb->failureEpoch(), epoch + (onBus ? 1 : 0));
            EXPECT_EQ(usb->takeEndpointsOutOfStep(), onBus ? kind.mark : 0u);
            EXPECT_EQ(shadow.holds(*usb, 5), !onBus);
            // Unknown or not, a write that fails leaves it unknown, and the next one sends again.
            script.status = MORVAK_USB_SUCCESS;
            EXPECT_THROW(shadow.write(*usb, 6, false, [] { throw std::runtime_error("refused"); }),
                         std::runtime_error);
            EXPECT_EQ(shadow.known(*usb), std::nullopt);
            EXPECT_TRUE(shadow.write(*usb, 5, false, [] {}));
            EXPECT_TRUE(shadow.holds(*usb, 5));
        }
    }
}

TEST_F(USBIOTest, TheMessageIsUsbErrorAndTheTextExactlyEmptyForAnUnknownCode)
{
    EXPECT_STREQ(morvak_usb_get_status_str(0xFFFFu), "");
    EXPECT_EQ(std::string(usbStatusError(0xFFFFu).what()), "USB Error: ");
    const std::string text = morvak_usb_get_status_str(MORVAK_USB_STATUS_TIMEOUT);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string(usbStatusError(MORVAK_USB_STATUS_TIMEOUT).what()).size(), text.size() + 11);
    EXPECT_NO_THROW(checkUsbStatus(MORVAK_USB_SUCCESS));
    EXPECT_THROW(checkUsbStatus(MORVAK_USB_STATUS_TIMEOUT), MorvakUSBStatusError);
}

TEST_F(USBIOTest, RateMaxAtAndAbove2To63IsTheCorrectPositiveDouble)
{
    auto usb = open();
    for (uint64_t rate :
         {uint64_t {1} << 63, (uint64_t {1} << 63) + 4096, ~uint64_t {0}, uint64_t {48000000}}) {
        script.rate = rate;
        const double got = usb->getDataStreamRateMax();
        EXPECT_GT(got, 0.0);
        EXPECT_EQ(got, static_cast<double>(rate));
    }
    script.rate = uint64_t {1} << 63;
    EXPECT_EQ(usb->getDataStreamRateMax(), std::ldexp(1.0, 63));
    script.rate = ~uint64_t {0};
    EXPECT_EQ(usb->getDataStreamRateMax(), std::ldexp(1.0, 64));
}

TEST_F(USBIOTest, ABufferLockHoldsTheBlockAndAlwaysUnlocks)
{
    auto usb = open();
    usb->startDataStream(0x86, 8, 2);
    {
        DataStreamBufferLock lock(*usb);
        ASSERT_TRUE(lock.holdsSamples());
        EXPECT_EQ(lock.size(), 8u);
        EXPECT_EQ(lock.data()[7], 8);
        EXPECT_EQ(script.last(), "lock");
    }
    EXPECT_EQ(script.last(), "unlock");
    script.streamFull = false;
    {
        DataStreamBufferLock lock(*usb);
        EXPECT_FALSE(lock.holdsSamples());
    }
    EXPECT_EQ(script.last(), "unlock");
    script.status = MORVAK_USB_STATUS_IO;
    EXPECT_THROW(DataStreamBufferLock lock(*usb), MorvakUSBStatusError);
    EXPECT_EQ(script.last(), "lock"); // a refused lock unlocks nothing
}

// Events arrive on the backend's thread while slots are connected, disconnected and blocked: a
// slot connected throughout hears every event, nothing is torn (label concurrency, TSan).
TEST_F(USBIOTest, EmissionWhileSlotsConnectDisconnectAndBlock)
{
    auto usb = open();
    // A slot may still be running when its disconnect returns: the slots own their counters.
    auto steady = std::make_shared<std::atomic<uint64_t>>(0);
    auto churn = std::make_shared<std::atomic<uint64_t>>(0);
    auto wrong = std::make_shared<std::atomic<uint64_t>>(0);
    auto kept = usb->deviceEventSignal().connect([steady, wrong](uint32_t e) {
        if (e != MORVAK_USB_EVENT_DATA_READY)
            ++*wrong;
        ++*steady;
    });
    script.flood = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&usb, churn, t] {
            for (int i = 0; i < 300; ++i) {
                auto c = usb->deviceEventSignal().connect([churn](uint32_t) { ++*churn; });
                if (t == 0) {
                    boost::signals2::shared_connection_block block(c);
                    std::this_thread::yield();
                }
                c.disconnect();
            }
        });
    for (auto& t : threads)
        t.join();
    while (steady->load() < 1000)
        std::this_thread::yield();
    script.flood = false;
    EXPECT_EQ(wrong->load(), 0u);
    kept.disconnect();
    usb.reset();
    waitForNoDevice();
}

// The event function's context is the raw USBIO: only the close guarantee keeps it valid. Close
// (the last release) races a flood of events; then a slot itself drops the last reference, so
// the USBIO is destroyed on the event thread inside its own callback.
TEST_F(USBIOTest, CloseRacingAnEventFloodAndTheLastReleaseInsideASlot)
{
    for (int round = 0; round < 20; ++round) {
        auto usb = open();
        // A running emission holds the USBIO, so the last release (and the close) may happen on
        // the event thread after ours: the slot owns what it touches.
        auto heard = std::make_shared<std::atomic<uint64_t>>(0);
        usb->deviceEventSignal().connect([heard](uint32_t) { ++*heard; });
        script.flood = true;
        while (heard->load() < 50)
            std::this_thread::yield();
        usb.reset(); // close while events keep coming
        script.flood = false;
    }
    waitForNoDevice();

    auto usb = open();
    auto holder = std::make_shared<std::shared_ptr<USBIO>>(usb);
    std::atomic<bool> released {false};
    usb->deviceEventSignal().connect([holder, &released](uint32_t) {
        if (*holder) {
            holder->reset(); // the last reference: destroyed right here, on the event thread
            released = true;
        }
    });
    usb.reset();
    script.flood = true;
    while (!released.load())
        std::this_thread::yield();
    script.flood = false;
    // Closed inside its own callback, the device is released on the front's own thread.
    waitForNoDevice();
}

TEST(UsbSleeper, ATestSleeperReplacesTheRealWaitUntilRemoved)
{
    std::vector<std::chrono::microseconds> slept;
    setUsbSleeper([&](std::chrono::microseconds d) { slept.push_back(d); });
    usbSleep(std::chrono::milliseconds(100));
    usbSleep(std::chrono::microseconds(1));
    setUsbSleeper({});
    const auto start = std::chrono::steady_clock::now();
    usbSleep(std::chrono::milliseconds(2));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
    EXPECT_EQ(slept,
              (std::vector<std::chrono::microseconds> {std::chrono::milliseconds(100),
                                                       std::chrono::microseconds(1)}));
}

} // namespace
} // namespace Morvak
