// The production libmorvak-usb (libusb backend) against an emulated device node: umockdev's
// testbed provides sysfs and /dev/bus/usb, and a bridge answers the usbdevfs requests libusb sends
// (capabilities, claim, URB submit and reap). Runs under umockdev-wrapper (LD_PRELOAD).
#include "boards/fx2test.h"
#include "eventually.h"
#include "imagetag.h"
#include "libusb_run_gap.h"
#include "morvak_usb.h"
#include "umockdev_echo_node.h"
#include "umockdev_rerun.h"
#include "umockdev_sim_bridge.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <linux/usbdevice_fs.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The echo node, refusing requests it does not know with ENOTTY; control IN requests are answered
// with bytes 1..n, control OUT requests recorded.
class Bridge : public UmockdevEcho::Node {
public:
    Bridge() : Node(ENOTTY) { }
    std::vector<std::string> controlOut;  // "request value index length", under mutex
    std::atomic<pid_t> servingThread {0}; // umockdev's thread that answers the requests

protected:
    void noteRequest() override { servingThread = static_cast<pid_t>(::syscall(SYS_gettid)); }
    bool control(usbdevfs_urb& urb, uint8_t* buffer) override
    {
        const uint8_t* setup = buffer;
        const int length = setup[6] | setup[7] << 8;
        if (setup[0] & 0x80) {
            for (int i = 0; i < length; ++i)
                buffer[8 + i] = static_cast<uint8_t>(i + 1);
        } else {
            controlOut.push_back(std::to_string(setup[1]) + " " + std::to_string(setup[2] | setup[3] << 8)
                                 + " " + std::to_string(setup[4] | setup[5] << 8) + " "
                                 + std::to_string(length));
        }
        urb.actual_length = length;
        return true;
    }
};

// Context switches of every thread of the process so far (voluntary and not, or its sleeps alone),
// by thread id: a thread that sleeps until something happens adds none.
std::map<std::string, uint64_t> switchesOfThreads(bool sleepsOnly = false)
{
    const char* const counted = sleepsOnly ? "voluntary_ctxt_switches:" : "ctxt_switches:";
    std::map<std::string, uint64_t> switches;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        uint64_t sum = 0;
        while (std::getline(status, line))
            if (line.find(counted) != std::string::npos)
                sum += std::stoull(line.substr(line.find(':') + 1));
        switches[task.path().filename().string()] = sum;
    }
    return switches;
}

// Wake-ups of the threads that are not in before, between two counts.
uint64_t wakeUpsOfNewThreads(const std::map<std::string, uint64_t>& before,
                             const std::map<std::string, uint64_t>& from,
                             const std::map<std::string, uint64_t>& to)
{
    uint64_t woke = 0;
    for (const auto& [thread, count] : to) {
        if (before.count(thread) != 0)
            continue;
        const auto it = from.find(thread);
        woke += count - (it == from.end() ? 0 : it->second);
    }
    return woke;
}

class LibusbUnderUmockdev : public ::testing::Test {
protected:
    void SetUp() override
    {
        testbed = umockdev_testbed_new();
        handler = umockdev_ioctl_base_new();
        ASSERT_TRUE(UmockdevEcho::addDevice(testbed, handler, bridge));
        morvak_usb_init();
    }
    void TearDown() override
    {
        morvak_usb_fini();
        UmockdevEcho::dropTestbed(testbed, handler, bridge);
        UmockdevEcho::dropUnreaped(bridge);
    }

    morvak_usb_device_handle openTheDevice()
    {
        morvak_usb_device_list_entry** list = nullptr;
        EXPECT_EQ(morvak_usb_get_device_list(&list, 0), MORVAK_USB_SUCCESS);
        morvak_usb_device_handle handle = nullptr;
        for (auto** e = list; e && *e; ++e) {
            if ((*e)->vendor_id == 0x4D56 && (*e)->product_id == 9) {
                EXPECT_EQ(morvak_usb_open(*e, nullptr, nullptr, &handle), MORVAK_USB_SUCCESS);
            }
        }
        morvak_usb_free_device_list(list);
        return handle;
    }

    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    Bridge bridge;
};

TEST_F(LibusbUnderUmockdev, EnumeratesOpensAndReadsTheDescriptor)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    uint8_t descriptor[16] = {};
    ASSERT_EQ(morvak_usb_get_device_descriptor(handle, descriptor, sizeof descriptor), MORVAK_USB_SUCCESS);
    EXPECT_EQ(descriptor[0], 0x00); // bcdUSB 0x0200
    EXPECT_EQ(descriptor[1], 0x02);
    EXPECT_EQ(descriptor[6] | descriptor[7] << 8, 0x4D56);
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, 9);
    EXPECT_EQ(descriptor[10] | descriptor[11] << 8, 0xA001);
    uint16_t packet = 0;
    EXPECT_EQ(morvak_usb_get_max_packet_size(handle, 0x81, &packet), MORVAK_USB_SUCCESS);
    EXPECT_EQ(packet, 512);
    EXPECT_EQ(morvak_usb_close(handle), MORVAK_USB_SUCCESS);
}

TEST_F(LibusbUnderUmockdev, AControlTransferRoundTrip)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    uint8_t data[8] = {};
    ASSERT_EQ(morvak_usb_control_transfer(handle, 1, 2, 0, 176, 0, 0, data, sizeof data), MORVAK_USB_SUCCESS);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[7], 8);
    uint8_t out[4] = {1, 0, 0, 0};
    ASSERT_EQ(morvak_usb_control_transfer(handle, 0, 2, 0, 180, 0, 0, out, sizeof out), MORVAK_USB_SUCCESS);
    {
        std::lock_guard lock(bridge.mutex);
        EXPECT_EQ(bridge.controlOut, std::vector<std::string> {"180 0 0 4"});
    }
    morvak_usb_close(handle);
}

// A read asks for whole packets: what the device sends beyond the caller's buffer waits for the
// next read.
TEST_F(LibusbUnderUmockdev, BulkRoundTripKeepsTheRestForTheNextRead)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    uint8_t sent[10];
    for (uint8_t i = 0; i < 10; ++i)
        sent[i] = static_cast<uint8_t>(0x30 + i);
    ASSERT_EQ(morvak_usb_bulk_write(handle, 0x01, sent, sizeof sent), MORVAK_USB_SUCCESS);
    uint8_t first[4] = {};
    ASSERT_EQ(morvak_usb_bulk_read(handle, 0x81, first, sizeof first), MORVAK_USB_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(first, first + 4), std::vector<uint8_t>(sent, sent + 4));
    uint8_t rest[16];
    std::memset(rest, 0xEE, sizeof rest);
    ASSERT_EQ(morvak_usb_bulk_read(handle, 0x81, rest, sizeof rest), MORVAK_USB_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(rest, rest + 6), std::vector<uint8_t>(sent + 4, sent + 10));
    EXPECT_EQ(rest[6], 0xEE); // a short transfer leaves the rest of the buffer alone
    morvak_usb_close(handle);
}

// A run of synchronous transfers is completed on the thread that makes them: no thread of the
// library (libusb's event handling above all) wakes for each transfer to hand it back, only around
// the run. Sleeps are counted, not time: a hand-off per transfer would be one sleep each.
TEST_F(LibusbUnderUmockdev, ARunOfTransfersWakesNoLibraryThreadForEach)
{
    // Once the run has begun, the event thread stays out however long the machine's load holds
    // the caller up between two transfers (by default it comes back after 200 us without one).
    struct RunGap {
        int64_t before = MorvakUsb::setLibusbRunGapNs(int64_t {60} * 1'000'000'000);
        ~RunGap() { MorvakUsb::setLibusbRunGapNs(before); }
    } gap;
    morvak_usb_fini(); // the library's threads start anew below, after the count of the others
    const auto harness = switchesOfThreads(true);
    ASSERT_EQ(morvak_usb_init(), MORVAK_USB_SUCCESS);
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> data(512, 0x5A);
    const auto roundTrip = [&] {
        return morvak_usb_bulk_write(handle, 0x01, data.data(), data.size()) == MORVAK_USB_SUCCESS
            && morvak_usb_bulk_read(handle, 0x81, data.data(), data.size()) == MORVAK_USB_SUCCESS;
    };
    // The first transfers of the run find the event thread handling events: it hands the run's
    // transfers to their callers once it comes out of the handling. That is done once ten round
    // trips pass without a wake-up of the library's threads.
    // The caller's own sleeps (waiting for the device) and umockdev's thread's are not the library's.
    const auto libraryWakeUps = [&](std::map<std::string, uint64_t> from,
                                    std::map<std::string, uint64_t> to) {
        for (const pid_t own : {static_cast<pid_t>(::syscall(SYS_gettid)), bridge.servingThread.load()}) {
            from.erase(std::to_string(own));
            to.erase(std::to_string(own));
        }
        return wakeUpsOfNewThreads(harness, from, to);
    };
    auto from = switchesOfThreads(true);
    bool settled = false;
    for (int window = 0; window < 20 && !settled; ++window) {
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(roundTrip());
        const auto to = switchesOfThreads(true);
        settled = libraryWakeUps(from, to) == 0;
        from = to;
    }
    EXPECT_TRUE(settled);
    constexpr int kRoundTrips = 200;
    from = switchesOfThreads(true);
    for (int i = 0; i < kRoundTrips; ++i)
        ASSERT_TRUE(roundTrip());
    const uint64_t woke = libraryWakeUps(from, switchesOfThreads(true));
    std::printf("Wake-ups of the library's threads in %d synchronous transfers: %llu\n", 2 * kRoundTrips,
                static_cast<unsigned long long>(woke));
    // A hand-off per transfer would be 400 at least; the library's threads may still wake for a
    // cause of their own now and then (up to 16 times in 200 runs seen).
    EXPECT_LE(woke, static_cast<uint64_t>(2 * kRoundTrips / 10));
    morvak_usb_close(handle);
}

// A read of whole packets goes straight into the caller's buffer: all of it when the device sends
// that much, and a shorter transfer leaves the rest of the buffer alone.
TEST_F(LibusbUnderUmockdev, AWholePacketReadFillsTheCallersBufferAndNoMore)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    for (const size_t sent : {size_t {1024}, size_t {10}}) {
        SCOPED_TRACE(sent);
        std::vector<uint8_t> data(sent);
        for (size_t i = 0; i < sent; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_EQ(morvak_usb_bulk_write(handle, 0x01, data.data(), sent), MORVAK_USB_SUCCESS);
        std::vector<uint8_t> read(1024, 0xEE);
        ASSERT_EQ(morvak_usb_bulk_read(handle, 0x81, read.data(), read.size()), MORVAK_USB_SUCCESS);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), read.begin()));
        EXPECT_TRUE(std::all_of(read.begin() + static_cast<std::ptrdiff_t>(sent), read.end(),
                                [](uint8_t b) { return b == 0xEE; }));
    }
    morvak_usb_close(handle);
}

// A transfer that is to time out waits 100 ms, not the contract's 5 s.
struct ShortTransferTimeout {
    unsigned before = MorvakUsb::setLibusbTransferTimeoutMs(100);
    ~ShortTransferTimeout() { MorvakUsb::setLibusbTransferTimeoutMs(before); }
};

// A read that the device stops answering part-way fails with TIMEOUT, whatever it had moved: whole
// packets into the caller's buffer, or through the bounce buffer.
TEST_F(LibusbUnderUmockdev, AReadThatTimesOutPartWayFailsWithTimeout)
{
    const ShortTransferTimeout timeout;
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    for (const uint64_t length : {uint64_t {1024}, uint64_t {100}}) {
        SCOPED_TRACE(length);
        const uint8_t sent[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        ASSERT_EQ(morvak_usb_bulk_write(handle, 0x01, sent, sizeof sent), MORVAK_USB_SUCCESS);
        uint64_t discards = 0;
        {
            std::lock_guard lock(bridge.mutex);
            bridge.heldEndpoints = {0x81};
            discards = bridge.discards;
        }
        std::vector<uint8_t> read(length);
        EXPECT_EQ(morvak_usb_bulk_read(handle, 0x81, read.data(), length), MORVAK_USB_STATUS_TIMEOUT);
        std::lock_guard lock(bridge.mutex);
        bridge.heldEndpoints.clear();
        EXPECT_EQ(bridge.discards, discards + 1); // the read had taken the 10 bytes when it was cancelled
    }
    morvak_usb_close(handle);
}

// A command and its reply as one exchange read the reply as the two calls would (the rest of a
// longer one kept for the next read), and wait once for both: a run of exchanges makes about one
// completion wait each (two calls make two at least).
TEST_F(LibusbUnderUmockdev, AWriteReadExchangeReadsAsTheTwoCallsAndWaitsOnce)
{
    struct RunGap {
        int64_t before = MorvakUsb::setLibusbRunGapNs(int64_t {60} * 1'000'000'000);
        ~RunGap() { MorvakUsb::setLibusbRunGapNs(before); }
    } gap;
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    uint8_t sent[10];
    for (uint8_t i = 0; i < 10; ++i)
        sent[i] = static_cast<uint8_t>(0x40 + i);
    uint8_t reply[4] = {};
    ASSERT_EQ(morvak_usb_bulk_write_read(handle, 0x01, sent, sizeof sent, 0x81, reply, sizeof reply),
              MORVAK_USB_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), std::vector<uint8_t>(sent, sent + 4));
    uint8_t rest[16];
    std::memset(rest, 0xEE, sizeof rest);
    ASSERT_EQ(morvak_usb_bulk_read(handle, 0x81, rest, sizeof rest), MORVAK_USB_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(rest, rest + 6), std::vector<uint8_t>(sent + 4, sent + 10));
    EXPECT_EQ(rest[6], 0xEE);

    std::vector<uint8_t> command(512, 0x5A), answer(512);
    const auto exchange = [&] {
        return morvak_usb_bulk_write_read(handle, 0x01, command.data(), command.size(), 0x81, answer.data(),
                                          answer.size())
            == MORVAK_USB_SUCCESS;
    };
    for (int i = 0; i < 10; ++i) // the run begins: the event thread leaves the handling to the caller
        ASSERT_TRUE(exchange());
    constexpr uint64_t kExchanges = 200;
    const uint64_t before = MorvakUsb::libusbCompletionWaits();
    for (uint64_t i = 0; i < kExchanges; ++i)
        ASSERT_TRUE(exchange());
    const uint64_t waits = MorvakUsb::libusbCompletionWaits() - before;
    std::printf("Completion waits in %llu exchanges: %llu\n", static_cast<unsigned long long>(kExchanges),
                static_cast<unsigned long long>(waits));
    EXPECT_GE(waits, kExchanges);
    EXPECT_LT(waits, kExchanges * 3 / 2);
    morvak_usb_close(handle);
}

// The read system calls the calling thread has made so far (the kernel's account of the thread).
uint64_t readCallsOfThisThread()
{
    std::ifstream io("/proc/thread-self/io");
    std::string line;
    while (std::getline(io, line))
        if (line.rfind("syscr:", 0) == 0)
            return std::stoull(line.substr(line.find(':') + 1));
    return 0;
}

// A transfer reads no file: what a read plans from the endpoint's packet size is known from the
// open on (libusb looks the active configuration up in sysfs at every question about it). On
// usbfs a transfer's own requests are ioctls, so the calling thread makes no read at all.
TEST_F(LibusbUnderUmockdev, TransfersReadNoFile)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> command(64, 0x5A), answer(64), odd(100);
    uint16_t packet = 0;
    ASSERT_EQ(morvak_usb_get_max_packet_size(handle, 0x81, &packet), MORVAK_USB_SUCCESS);
    EXPECT_EQ(packet, 512);
    constexpr int kRounds = 50;
    const uint64_t before = readCallsOfThisThread();
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(morvak_usb_bulk_write_read(handle, 0x01, command.data(), command.size(), 0x81,
                                             answer.data(), answer.size()),
                  MORVAK_USB_SUCCESS);
        ASSERT_EQ(morvak_usb_bulk_write(handle, 0x01, odd.data(), odd.size()), MORVAK_USB_SUCCESS);
        ASSERT_EQ(morvak_usb_bulk_read(handle, 0x81, odd.data(), odd.size()), MORVAK_USB_SUCCESS);
    }
    // The reads of the account itself (the file read twice: once for its lines, once for its end).
    const uint64_t reads = readCallsOfThisThread() - before;
    EXPECT_LE(reads, 4u) << "read calls in " << 3 * kRounds << " transfers";
    morvak_usb_close(handle);
}

// An exchange fails as its failing transfer does: a command that times out cancels its reply (the
// reply waits no time-out of its own), a reply that times out after the command went fails alone,
// a transfer the system refuses gives its status.
TEST_F(LibusbUnderUmockdev, AWriteReadExchangeFailsAsItsFailingTransfer)
{
    const ShortTransferTimeout timeout;
    struct Row {
        const char* what;
        std::set<uint8_t> held;
        int submitsBeforeRefusal;
        uint32_t status;
        uint64_t discards; // transfers cancelled
    };
    const Row rows[] = {
        {"the command times out", {0x01, 0x81}, -1, MORVAK_USB_STATUS_TIMEOUT, 2},
        {"the reply times out", {0x81}, -1, MORVAK_USB_STATUS_TIMEOUT, 1},
        {"the command is refused", {}, 0, MORVAK_USB_STATUS_NO_MEMORY, 0},
        {"the reply is refused", {}, 1, MORVAK_USB_STATUS_NO_MEMORY, 0},
    };
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        uint64_t discards = 0;
        {
            std::lock_guard lock(bridge.mutex);
            bridge.echo.clear();
            bridge.heldEndpoints = row.held;
            bridge.submitsBeforeRefusal = row.submitsBeforeRefusal;
            discards = bridge.discards;
        }
        const uint8_t command[8] = {7, 7, 7, 7, 7, 7, 7, 7};
        uint8_t reply[8] = {};
        EXPECT_EQ(
            morvak_usb_bulk_write_read(handle, 0x01, command, sizeof command, 0x81, reply, sizeof reply),
            row.status);
        std::lock_guard lock(bridge.mutex);
        bridge.heldEndpoints.clear();
        bridge.submitsBeforeRefusal = -1;
        EXPECT_EQ(bridge.discards - discards, row.discards);
    }
    morvak_usb_close(handle);
}

// A stream start that the system refuses part-way is undone: no stream runs (a stop finds none, a
// new start goes), the transfers that went having been handed back.
TEST_F(LibusbUnderUmockdev, AStreamStartRefusedPartWayLeavesNoStream)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    {
        std::lock_guard lock(bridge.mutex);
        bridge.submitsBeforeRefusal = 2;
    }
    EXPECT_EQ(morvak_usb_data_stream_start(handle, 0x81, 512, 4), MORVAK_USB_STATUS_NO_MEMORY);
    {
        std::lock_guard lock(bridge.mutex);
        bridge.submitsBeforeRefusal = -1;
    }
    void* data = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(morvak_usb_data_stream_buffer_lock(handle, &data, &size), MORVAK_USB_SUCCESS);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(morvak_usb_data_stream_stop(handle), MORVAK_USB_STATUS_WRONG_STATE);
    EXPECT_EQ(morvak_usb_data_stream_start(handle, 0x81, 512, 4), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_data_stream_stop(handle), MORVAK_USB_SUCCESS);
    morvak_usb_close(handle);
}

TEST_F(LibusbUnderUmockdev, Fx2RamLoadHoldsTheCpuInResetWhileWriting)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> image(5000, 0x5A);
    ASSERT_EQ(morvak_usb_fx2_load_firmware(handle, image.data(), image.size()), MORVAK_USB_SUCCESS);
    {
        std::lock_guard lock(bridge.mutex);
        EXPECT_EQ(
            bridge.controlOut,
            (std::vector<std::string> {"160 58880 0 1", "160 0 0 4096", "160 4096 0 904", "160 58880 0 1"}));
    }
    morvak_usb_close(handle);
}

// The simulator's devices on the testbed: the libusb backend talks to the controller models.
class LibusbOverSimulator : public ::testing::Test {
protected:
    struct Log {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<uint32_t> events;
        std::vector<morvak_usb_device_list_entry> entries;

        void add(uint32_t event, const morvak_usb_device_list_entry* entry)
        {
            std::lock_guard lock(mutex);
            events.push_back(event);
            if (entry)
                entries.push_back(*entry);
            changed.notify_all();
        }
        bool waitFor(std::size_t count)
        {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= count; });
        }
        // The events about one device, in order.
        std::vector<uint32_t> about(uint64_t id)
        {
            std::lock_guard lock(mutex);
            std::vector<uint32_t> heard;
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries[i].device_id == id)
                    heard.push_back(events[i]);
            return heard;
        }
        // The device of the first arrival heard of a device other than this one (0: none yet).
        morvak_usb_device_list_entry arrivalOtherThan(uint64_t id)
        {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (events[i] == MORVAK_USB_DEVICE_ARRIVED && entries[i].device_id != id)
                    return entries[i];
            return {};
        }
        std::vector<uint32_t> snapshot()
        {
            std::lock_guard lock(mutex);
            return events;
        }
        static void onDevice(uint32_t event, void* self) { static_cast<Log*>(self)->add(event, nullptr); }
        static void onList(void* self, uint32_t event, const morvak_usb_device_list_entry* entry)
        {
            static_cast<Log*>(self)->add(event, entry);
        }
    };

    // A device-list registration for a log, removed before the log goes (a later repetition's
    // log must not hear it).
    struct ListRegistration {
        explicit ListRegistration(Log& log)
        {
            EXPECT_EQ(morvak_usb_register_device_list_event_callback(&Log::onList, &log, &id),
                      MORVAK_USB_SUCCESS);
        }
        ~ListRegistration() { morvak_usb_deregister_device_list_event_callback(id); }
        ListRegistration(const ListRegistration&) = delete;
        ListRegistration& operator=(const ListRegistration&) = delete;
        uint32_t id = 0;
    };

    void SetUp() override
    {
        testbed = umockdev_testbed_new();
        bus = std::make_unique<UsbSim::SimBus>();
        bridge = std::make_unique<UmockdevSim::Bridge>(testbed, *bus);
    }
    void TearDown() override
    {
        morvak_usb_fini();
        bridge.reset();
        bus.reset();
        g_object_unref(testbed);
    }

    // Plugs an fx2test board in; returns once the bridge has put it on the testbed (the bus
    // delivers its arrival on a thread of its own), so a library started after this finds it
    // present.
    uint64_t plug(uint32_t serial)
    {
        UsbSim::BoardOptions options;
        options.serial = serial;
        const uint64_t id = bus->plug((*UsbSim::BoardRegistry::instance().find("fx2test"))(options));
        bus->drain();
        return id;
    }

    static std::vector<uint8_t> fx2Image()
    {
        const std::string tag = UsbSim::makeImageTag("fx2test", "1.0.1.0");
        std::vector<uint8_t> image(tag.begin(), tag.end());
        image.resize(1000, 0x5A);
        return image;
    }

    // Plugs an fx2test board in, loads its firmware through the libusb backend and waits for the
    // running device; returns its entry.
    morvak_usb_device_list_entry bootFx2(uint32_t serial)
    {
        plug(serial);
        morvak_usb_init();
        const auto boot = waitForProduct(0, true);
        EXPECT_NE(boot.device_id, 0u);
        morvak_usb_device_handle handle = nullptr;
        EXPECT_EQ(morvak_usb_open(&boot, nullptr, nullptr, &handle), MORVAK_USB_SUCCESS);
        const auto image = fx2Image();
        EXPECT_EQ(morvak_usb_fx2_load_firmware(handle, image.data(), image.size()), MORVAK_USB_SUCCESS);
        morvak_usb_close(handle);
        return waitForProduct(UsbSim::kUsbProductIdFx2Test);
    }

    // Boots an fx2test board and opens it with its events going to the log and its event pipe on,
    // returning once the pipe's first read is waiting (events raised before it are dropped); the
    // simulated device's id.
    void openWithPipe(Log& log, morvak_usb_device_handle& h, uint64_t& simId)
    {
        const auto entry = bootFx2(7);
        ASSERT_NE(entry.device_id, 0u);
        simId = bus->devices().back().device_id;
        ASSERT_EQ(morvak_usb_open(&entry, &Log::onDevice, &log, &h), MORVAK_USB_SUCCESS);
        ASSERT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
        ASSERT_TRUE(bridge->waitForPipe(simId));
    }

    // Waits until the list holds a device of this product (any vendor device when any is set).
    morvak_usb_device_list_entry waitForProduct(uint16_t product, bool any = false)
    {
        bus->drain(); // the bridge has put every plugged device on the testbed
        const auto until = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
        for (;;) {
            morvak_usb_update_device_list();
            morvak_usb_device_list_entry found {};
            morvak_usb_device_list_entry** list = nullptr;
            EXPECT_EQ(morvak_usb_get_device_list(&list, 0), MORVAK_USB_SUCCESS);
            for (auto** e = list; e && *e; ++e)
                if ((*e)->vendor_id == MORVAK_USB_VENDOR_ID && (any || (*e)->product_id == product))
                    found = **e;
            morvak_usb_free_device_list(list);
            if (found.device_id != 0 || std::chrono::steady_clock::now() > until)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Puts the board in stream mode: channels 0 and 1, 1 byte, 1 MS/s (its samples due from now).
    static void startTwoChannelStream(morvak_usb_device_handle h)
    {
        const uint8_t configure[8] = {5, 3, 1, 1, 0x40, 0x42, 0x0F, 0x00};
        ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, configure, 8), MORVAK_USB_SUCCESS);
        uint8_t reply[2] = {0xFF, 0xFF};
        ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, reply, 2), MORVAK_USB_SUCCESS);
        ASSERT_EQ(reply[1], 0);
    }

    // Locks the next full block, waiting for one until the hang guard; the first failing status ends it.
    static uint32_t lockBlock(morvak_usb_device_handle h, void*& data, uint64_t& size)
    {
        const auto until = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
        for (;;) {
            const uint32_t status = morvak_usb_data_stream_buffer_lock(h, &data, &size);
            if (status != MORVAK_USB_SUCCESS || data || std::chrono::steady_clock::now() > until)
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The board's tagged samples of channels 0 and 1 interleaved, from frame on.
    static void expectTwoChannelSamples(const uint8_t* bytes, uint64_t size, uint64_t& frame)
    {
        for (std::size_t i = 0; i + 1 < size; i += 2, ++frame) {
            ASSERT_EQ(bytes[i], UsbSim::testSample(0, frame, 1)) << i;
            ASSERT_EQ(bytes[i + 1], UsbSim::testSample(1, frame, 1)) << i;
        }
    }

    // Locks the stream's next full block, checks it holds the board's samples from frame on, and
    // unlocks it; its size in size.
    static void expectNextBlock(morvak_usb_device_handle h, uint64_t& frame, uint64_t& size)
    {
        void* data = nullptr;
        ASSERT_EQ(lockBlock(h, data, size), MORVAK_USB_SUCCESS);
        ASSERT_NE(data, nullptr);
        expectTwoChannelSamples(static_cast<const uint8_t*>(data), size, frame);
        ASSERT_EQ(morvak_usb_data_stream_buffer_unlock(h), MORVAK_USB_SUCCESS);
    }

    // A board clock a hundred times as fast (before anything is plugged): the board's transfer
    // time-out is 50 ms of wall.
    void useFastBoardClock()
    {
        bridge.reset();
        bus = std::make_unique<UsbSim::SimBus>(std::make_shared<UsbSim::RealClock>(100.0));
        bridge = std::make_unique<UmockdevSim::Bridge>(testbed, *bus);
    }

    UMockdevTestbed* testbed = nullptr;
    std::unique_ptr<UsbSim::SimBus> bus;
    std::unique_ptr<UmockdevSim::Bridge> bridge;
};

// The FX2 boot ROM takes the RAM download; the device leaves and comes back running our
// firmware: the list hears the boot device leave, then the running one arrive under a new id.
TEST_F(LibusbOverSimulator, Fx2LoadReEnumeratesAsTheRunningFirmware)
{
    Log list;
    plug(7);
    morvak_usb_init();
    const ListRegistration registration(list);
    const auto boot = waitForProduct(0, true);
    ASSERT_NE(boot.device_id, 0u);
    morvak_usb_device_handle handle = nullptr;
    ASSERT_EQ(morvak_usb_open(&boot, nullptr, nullptr, &handle), MORVAK_USB_SUCCESS);
    uint8_t descriptor[16] = {};
    ASSERT_EQ(morvak_usb_get_device_descriptor(handle, descriptor, sizeof descriptor), MORVAK_USB_SUCCESS);
    EXPECT_NE(descriptor[2], 0); // the boot ROM's class
    const auto image = fx2Image();
    ASSERT_EQ(morvak_usb_fx2_load_firmware(handle, image.data(), image.size()), MORVAK_USB_SUCCESS);
    ASSERT_TRUE(list.waitFor(2));
    morvak_usb_close(handle);
    std::lock_guard lock(list.mutex);
    ASSERT_EQ(list.events, (std::vector<uint32_t> {MORVAK_USB_DEVICE_GONE, MORVAK_USB_DEVICE_ARRIVED}));
    EXPECT_EQ(list.entries[0].device_id, boot.device_id);
    EXPECT_NE(list.entries[1].device_id, boot.device_id);
    EXPECT_EQ(list.entries[1].product_id, UsbSim::kUsbProductIdFx2Test);
}

// The firmware's events reach the handle in order while the pipe is on, values outside the set
// are dropped, and none after the disable; the disable ends the read that was waiting for the
// next event.
TEST_F(LibusbOverSimulator, PipeEventsArriveInOrderWhileThePipeIsOn)
{
    Log log;
    morvak_usb_device_handle h = nullptr;
    uint64_t simId = 0;
    ASSERT_NO_FATAL_FAILURE(openWithPipe(log, h, simId));
    const std::shared_ptr<UsbSim::SimDevice> device = bus->find(simId);
    for (uint32_t event : {1u, 4u, 5u, 9u, 257u, 258u})
        device->raiseEvent(event);
    ASSERT_TRUE(log.waitFor(5));
    ASSERT_EQ(morvak_usb_event_pipe_disable(h), MORVAK_USB_SUCCESS);
    device->raiseEvent(MORVAK_USB_EVENT_DATA_READY); // off: never delivered
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.snapshot(), (std::vector<uint32_t> {1, 4, 5, 257, 258}));
    morvak_usb_close(h);
}

// A pipe transfer that failed on the bus (its messages lost) reaches the handle as 259 where it
// stood, once for a run of failures; the pipe reads on and the events after it arrive in order.
TEST_F(LibusbOverSimulator, AFailedPipeTransferIsReportedInItsPlace)
{
    Log log;
    morvak_usb_device_handle h = nullptr;
    uint64_t simId = 0;
    ASSERT_NO_FATAL_FAILURE(openWithPipe(log, h, simId));
    const std::shared_ptr<UsbSim::SimDevice> device = bus->find(simId);
    auto lose = [&](uint32_t event, uint32_t status) {
        device->addFault({UsbSim::FaultSpec::FailTransfer, UsbSim::TransferKind::InterruptIn, 1, status});
        device->raiseEvent(event);
    };
    device->raiseEvent(MORVAK_USB_EVENT_CONTROLLER_STATUS);
    lose(MORVAK_USB_EVENT_DATA_READY, MORVAK_USB_STATUS_IO);
    lose(MORVAK_USB_EVENT_TRIGGERED, MORVAK_USB_STATUS_STALL);
    device->raiseEvent(MORVAK_USB_EVENT_DATA_OVERFLOW);
    lose(MORVAK_USB_EVENT_GENERATOR_BURST_COMPLETED, MORVAK_USB_STATUS_STALL);
    device->raiseEvent(MORVAK_USB_EVENT_MODEL_SPECIFIC);
    EXPECT_TRUE(log.waitFor(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.snapshot(),
              (std::vector<uint32_t> {1, MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED, 5,
                                      MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED, 8}));
    ASSERT_EQ(morvak_usb_event_pipe_disable(h), MORVAK_USB_SUCCESS);
    morvak_usb_close(h);
}

// The pipe's read waits for the device's next event however long it takes: through a quiet spell
// the device sees one read and no cancel; an event ends that read and the next one waits; the
// disable cancels it.
TEST_F(LibusbOverSimulator, AQuietPipeKeepsOneReadWaiting)
{
    Log log;
    morvak_usb_device_handle h = nullptr;
    uint64_t simId = 0;
    ASSERT_NO_FATAL_FAILURE(openWithPipe(log, h, simId));
    const std::shared_ptr<UsbSim::SimDevice> device = bus->find(simId);
    const auto [readsBefore, cancelsBefore] = bridge->urbCounts(device->id(), 0x88);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(bridge->urbCounts(device->id(), 0x88), std::make_pair(readsBefore, cancelsBefore));
    device->raiseEvent(MORVAK_USB_EVENT_DATA_READY);
    ASSERT_TRUE(log.waitFor(1));
    ASSERT_EQ(morvak_usb_event_pipe_disable(h), MORVAK_USB_SUCCESS);
    EXPECT_EQ(bridge->urbCounts(device->id(), 0x88), std::make_pair(readsBefore + 1, cancelsBefore + 1));
    EXPECT_EQ(log.snapshot(), std::vector<uint32_t> {MORVAK_USB_EVENT_DATA_READY});
    morvak_usb_close(h);
}

// Unplugged with the pipe on: the handle hears 256 once, and the close (which turns the pipe
// off) returns, the waiting read having ended with the device.
TEST_F(LibusbOverSimulator, AnUnplugEndsTheWaitingPipeRead)
{
    Log log;
    morvak_usb_device_handle h = nullptr;
    uint64_t simId = 0;
    ASSERT_NO_FATAL_FAILURE(openWithPipe(log, h, simId));
    ASSERT_TRUE(bus->unplug(simId));
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(morvak_usb_close(h), MORVAK_USB_SUCCESS);
    EXPECT_EQ(log.snapshot(), std::vector<uint32_t> {MORVAK_USB_EVENT_DEVICE_REMOVED});
}

// A rescan that meets a device before its hot-plug notice has been handed on neither hides the
// notice nor tells it twice: a board plugged in and pulled out while the host rescans in a loop
// is heard arriving once and leaving once.
TEST_F(LibusbOverSimulator, RescansHideNoArrivalAndNoDeparture)
{
    morvak_usb_init();
    Log list;
    const ListRegistration registration(list);
    for (uint32_t serial = 20; serial < 30; ++serial) {
        SCOPED_TRACE(serial);
        const std::size_t heard = list.snapshot().size();
        const uint64_t simId = plug(serial);
        const auto listed = [] {
            morvak_usb_device_list_entry** entries = nullptr;
            EXPECT_EQ(morvak_usb_get_device_list(&entries, 0), MORVAK_USB_SUCCESS);
            std::size_t n = 0;
            for (auto** e = entries; e && *e; ++e)
                ++n;
            morvak_usb_free_device_list(entries);
            return n;
        };
        while (listed() == 0)
            ASSERT_EQ(morvak_usb_update_device_list(), MORVAK_USB_SUCCESS);
        ASSERT_TRUE(list.waitFor(heard + 1));
        ASSERT_TRUE(bus->unplug(simId));
        bus->drain();
        while (listed() != 0)
            ASSERT_EQ(morvak_usb_update_device_list(), MORVAK_USB_SUCCESS);
        ASSERT_TRUE(list.waitFor(heard + 2));
        const auto events = list.snapshot();
        ASSERT_EQ(std::vector<uint32_t>(events.begin() + static_cast<std::ptrdiff_t>(heard), events.end()),
                  (std::vector<uint32_t> {MORVAK_USB_DEVICE_ARRIVED, MORVAK_USB_DEVICE_GONE}));
    }
}

TEST_F(LibusbOverSimulator, StreamHandsOutTheBoardsSamplesInOrder)
{
    const auto entry = bootFx2(7);
    ASSERT_NE(entry.device_id, 0u);
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    startTwoChannelStream(h);
    ASSERT_EQ(morvak_usb_data_stream_start(h, 0x86, 1024, 4), MORVAK_USB_SUCCESS);
    uint64_t frame = 0;
    for (int block = 0; block < 6; ++block) {
        SCOPED_TRACE(block);
        uint64_t size = 0;
        ASSERT_NO_FATAL_FAILURE(expectNextBlock(h, frame, size));
        ASSERT_EQ(size, 1024u);
    }
    EXPECT_EQ(morvak_usb_data_stream_stop(h), MORVAK_USB_SUCCESS);
    morvak_usb_close(h);
}

// usbfs gives a URB no time-out of its own (only the host's cancel ends one that waits): a stream
// whose ring goes out before the board streams, with its first samples due after several
// transfer time-outs of the board's clock, hands out its blocks whole and in order.
TEST_F(LibusbOverSimulator, AStreamWaitsForItsFirstSamplesPastTheTransferTimeOut)
{
    useFastBoardClock();
    const auto entry = bootFx2(7);
    ASSERT_NE(entry.device_id, 0u);
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_data_stream_start(h, 0x86, 1024, 4), MORVAK_USB_SUCCESS);
    // The ring waits three of the board's time-outs (and more on a busy machine) before any sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * MORVAK_USB_TRANSFER_TIMEOUT_MS / 100));
    startTwoChannelStream(h);
    uint64_t frame = 0;
    for (int block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        uint64_t size = 0;
        ASSERT_NO_FATAL_FAILURE(expectNextBlock(h, frame, size));
    }
    EXPECT_EQ(morvak_usb_data_stream_stop(h), MORVAK_USB_SUCCESS);
    morvak_usb_close(h);
}

// A read the host gives up on while the board is silent ends with nothing; what the board sends
// after that cancel stays with it and goes, whole, to the next read (as a controller moves data only
// for a URB it still holds).
TEST_F(LibusbOverSimulator, DataSentAfterACancelledReadGoesWholeToTheNextRead)
{
    useFastBoardClock();
    const auto entry = bootFx2(7);
    ASSERT_NE(entry.device_id, 0u);
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    std::vector<uint8_t> data(1000);
    const ShortTransferTimeout restored; // at the end
    // The host's time-out well within the board's own.
    MorvakUsb::setLibusbTransferTimeoutMs(10);
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x86, data.data(), data.size()), MORVAK_USB_STATUS_TIMEOUT);
    MorvakUsb::setLibusbTransferTimeoutMs(MORVAK_USB_TRANSFER_TIMEOUT_MS);
    // At once: channel 0's first 1000 samples, one byte each (opcode 3, start 0, count 1000).
    const uint8_t command[11] = {3, 0, 0, 0, 0, 0, 0xE8, 0x03, 0, 0, 1};
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, command, sizeof command), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x86, data.data(), data.size()), MORVAK_USB_SUCCESS);
    uint8_t reply[2] = {0xFF, 0xFF};
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, reply, sizeof reply), MORVAK_USB_SUCCESS);
    EXPECT_EQ(reply[1], 0);
    for (std::size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(data[i], UsbSim::testSample(0, i, 1)) << "sample " << i;
    morvak_usb_close(h);
}

// A pipe reset while the stream and the event pipe run leaves their endpoints alone: the stream's
// blocks go on in order, and the reset cleared every other endpoint of the device.
TEST_F(LibusbOverSimulator, APipeResetLeavesTheRunningStreamAndPipeAlone)
{
    const auto entry = bootFx2(7);
    ASSERT_NE(entry.device_id, 0u);
    const uint64_t simId = bus->devices().back().device_id;
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
    startTwoChannelStream(h);
    ASSERT_EQ(morvak_usb_data_stream_start(h, 0x86, 1024, 4), MORVAK_USB_SUCCESS);
    uint64_t frame = 0;
    for (int block = 0; block < 6; ++block) {
        SCOPED_TRACE(block);
        if (block == 2) {
            ASSERT_EQ(morvak_usb_fx2_reset(h), MORVAK_USB_SUCCESS);
        }
        uint64_t size = 0;
        ASSERT_NO_FATAL_FAILURE(expectNextBlock(h, frame, size));
    }
    std::vector<uint8_t> cleared = bridge->clearedHalts(simId);
    std::sort(cleared.begin(), cleared.end());
    std::vector<uint8_t> others;
    const auto device = bus->find(simId);
    for (uint8_t number = 1; number < 16; ++number)
        for (const uint8_t endpoint : {number, static_cast<uint8_t>(number | 0x80)})
            if (device->model().maxPacketSize(endpoint) != 0 && endpoint != 0x86 && endpoint != 0x88)
                others.push_back(endpoint);
    std::sort(others.begin(), others.end());
    ASSERT_FALSE(others.empty());
    EXPECT_EQ(cleared, others);
    EXPECT_EQ(morvak_usb_data_stream_stop(h), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_event_pipe_disable(h), MORVAK_USB_SUCCESS);
    morvak_usb_close(h);
}

// The board ends the stream's second transfer with a short packet: the first block comes whole
// and in order, the short one is never handed out as a whole block (nor are the blocks behind
// it), and every lock then reports the failure until the stream is stopped.
TEST_F(LibusbOverSimulator, AShortPacketEndsTheStreamInsteadOfPassingAsAWholeBlock)
{
    const auto entry = bootFx2(7);
    ASSERT_NE(entry.device_id, 0u);
    const uint64_t simId = bus->devices().back().device_id;
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    startTwoChannelStream(h);
    ASSERT_TRUE(bridge->shortenIn(simId, 0x86, 1, 100));
    ASSERT_EQ(morvak_usb_data_stream_start(h, 0x86, 1024, 4), MORVAK_USB_SUCCESS);
    void* data = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(lockBlock(h, data, size), MORVAK_USB_SUCCESS);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(size, 1024u);
    uint64_t frame = 0;
    expectTwoChannelSamples(static_cast<const uint8_t*>(data), size, frame);
    ASSERT_EQ(morvak_usb_data_stream_buffer_unlock(h), MORVAK_USB_SUCCESS);
    for (int again = 0; again < 2; ++again) {
        data = nullptr;
        EXPECT_EQ(lockBlock(h, data, size), MORVAK_USB_STATUS_IO);
        EXPECT_EQ(data, nullptr);
    }
    EXPECT_EQ(morvak_usb_data_stream_buffer_unlock(h), MORVAK_USB_STATUS_WRONG_STATE);
    EXPECT_EQ(morvak_usb_data_stream_stop(h), MORVAK_USB_SUCCESS);
    // A new stream starts clean.
    startTwoChannelStream(h);
    ASSERT_EQ(morvak_usb_data_stream_start(h, 0x86, 1024, 4), MORVAK_USB_SUCCESS);
    ASSERT_EQ(lockBlock(h, data, size), MORVAK_USB_SUCCESS);
    ASSERT_NE(data, nullptr);
    frame = 0;
    expectTwoChannelSamples(static_cast<const uint8_t*>(data), size, frame);
    ASSERT_EQ(morvak_usb_data_stream_buffer_unlock(h), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_data_stream_stop(h), MORVAK_USB_SUCCESS);
    morvak_usb_close(h);
}

// Hot-plug: a board plugged in after init arrives with its ids; unplugged during a read that
// waits for data, the read ends "no device", the handle hears 256 once, the list a departure.
TEST_F(LibusbOverSimulator, HotPlugAndUnplugDuringAWaitingRead)
{
    const auto entry = bootFx2(7);
    ASSERT_NE(entry.device_id, 0u);
    const uint64_t simId = bus->devices().back().device_id;
    // Changes that bootFx2's rescans showed before their hot-plug notices were handed on may
    // still be told here (the running device's arrival, the boot device's departure): the checks
    // below look at the running device and the new board only.
    Log list;
    const ListRegistration registration(list);
    plug(8); // another board's boot ROM
    for (const auto begun = std::chrono::steady_clock::now();
         list.arrivalOtherThan(entry.device_id).device_id == 0
         && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto other = list.arrivalOtherThan(entry.device_id);
    ASSERT_NE(other.device_id, 0u);
    EXPECT_EQ(other.vendor_id, MORVAK_USB_VENDOR_ID);

    Log events;
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, &Log::onDevice, &events, &h), MORVAK_USB_SUCCESS);
    std::atomic<uint32_t> status {UINT32_MAX};
    std::thread reader([&] {
        uint8_t data[4];
        status = morvak_usb_bulk_read(h, 0x81, data, sizeof data); // nothing to send: it waits
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status.load(), UINT32_MAX);
    ASSERT_TRUE(bus->unplug(simId));
    reader.join();
    EXPECT_EQ(status.load(), MORVAK_USB_STATUS_NO_DEVICE);
    ASSERT_TRUE(events.waitFor(1));
    const auto departures = [&] {
        const auto heard = list.about(entry.device_id);
        return std::count(heard.begin(), heard.end(), MORVAK_USB_DEVICE_GONE);
    };
    for (const auto begun = std::chrono::steady_clock::now();
         departures() == 0 && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(events.snapshot(), std::vector<uint32_t> {MORVAK_USB_EVENT_DEVICE_REMOVED});
    uint8_t data[4];
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, data, sizeof data), MORVAK_USB_STATUS_NO_DEVICE);
    const auto running = list.about(entry.device_id);
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(running.back(), MORVAK_USB_DEVICE_GONE);
    EXPECT_EQ(departures(), 1);
    EXPECT_EQ(list.about(other.device_id), std::vector<uint32_t> {MORVAK_USB_DEVICE_ARRIVED});
    morvak_usb_close(h);
}

// Nothing plugged, nothing open: once its start-up work is done, the library's threads (its own
// and libusb's) sleep until a hot-plug notice, a transfer or the fini; none wakes on a timer.
TEST_F(LibusbOverSimulator, AnIdleLibraryWakesNoThread)
{
    const auto harness = switchesOfThreads(); // the test's and the testbed's threads
    ASSERT_EQ(morvak_usb_init(), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_update_device_list(), MORVAK_USB_SUCCESS);
    // The start-up work (the first scan, the hot-plug registration) is done once a short window
    // passes without a wake-up; a library that wakes on a timer never gets there.
    auto from = switchesOfThreads();
    bool settled = false;
    for (int window = 0; window < 20 && !settled; ++window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto to = switchesOfThreads();
        settled = wakeUpsOfNewThreads(harness, from, to) == 0;
        from = to;
    }
    EXPECT_TRUE(settled);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t perSecond = wakeUpsOfNewThreads(harness, from, switchesOfThreads());
    std::printf("Idle wake-ups of the production USB library's threads, nothing plugged: %llu per second\n",
                static_cast<unsigned long long>(perSecond));
    EXPECT_EQ(perSecond, 0u);
}

} // namespace

int main(int argc, char** argv)
{
    UmockdevRerun::underWrapper(UMOCKDEV_WRAPPER, argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
