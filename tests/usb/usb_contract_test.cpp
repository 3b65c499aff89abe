// The contract of morvak_usb.h, run over the simulated bus.
#include "eventually.h"
#include "simfixture.h"

#include <cstring>

namespace {

using Contract = SimUsbTest;

// Walks every code from 0 to MORVAK_USB_STATUS_WRONG_STATE, so it relies on the codes having no
// gaps. It also relies on 12 lying outside that range: a new status that takes the value 12 needs
// the unknown-code check below moved to a free value.
TEST(UsbStatus, EveryCodeHasATextAndUnknownCodesGiveEmpty)
{
    for (uint32_t status = 0; status <= MORVAK_USB_STATUS_WRONG_STATE; ++status) {
        // This has to stop the test on null, because strlen on a null pointer is undefined
        // behaviour.
        ASSERT_NE(morvak_usb_get_status_str(status), nullptr);
        EXPECT_GT(std::strlen(morvak_usb_get_status_str(status)), 0u) << status;
    }
    // An unknown code gives an empty string rather than null, so a caller can print the result
    // without testing it first.
    EXPECT_STREQ(morvak_usb_get_status_str(12), "");
    EXPECT_STREQ(morvak_usb_get_status_str(UINT32_MAX), "");
}

// A plain TEST without the Contract fixture, so nothing here starts the library before the calls
// are made.
TEST(UsbLifecycle, DeviceCallsBeforeInitAreNotInitialised)
{
    morvak_usb_device_list_entry** list = nullptr;
    EXPECT_EQ(morvak_usb_update_device_list(), MORVAK_USB_STATUS_NOT_INITIALISED);
    EXPECT_EQ(morvak_usb_get_device_list(&list, 0), MORVAK_USB_STATUS_NOT_INITIALISED);
    // The entry and the handle pointer are both non-null, so the open below cannot be refused for
    // a missing argument and the status shows the lifecycle check alone.
    morvak_usb_device_list_entry entry {1, 0, 0};
    morvak_usb_device_handle handle = nullptr;
    EXPECT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &handle), MORVAK_USB_STATUS_NOT_INITIALISED);
}

// The array ends at a null pointer, as no count is returned, and holds the devices in the order
// they were plugged in. Two plugs therefore give list[0], list[1] and a null list[2].
TEST_F(Contract, ListsDevicesAsANullEndedArray)
{
    const uint64_t a = plug("fx2test", 7);
    const uint64_t b = plug("fx3test", 8);
    morvak_usb_device_list_entry** list = nullptr;
    ASSERT_EQ(morvak_usb_update_device_list(), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_get_device_list(&list, 0), MORVAK_USB_SUCCESS);
    // Both entries are asserted before the checks below dereference them; a shorter list then ends
    // the test instead of crashing it.
    ASSERT_NE(list[0], nullptr);
    ASSERT_NE(list[1], nullptr);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(list[0]->device_id, a);
    EXPECT_EQ(list[0]->vendor_id, MORVAK_USB_VENDOR_ID);
    EXPECT_EQ(list[0]->product_id, UsbSim::kUsbProductIdFx2Test);
    EXPECT_EQ(list[1]->device_id, b);
    EXPECT_EQ(list[1]->product_id, UsbSim::kUsbProductIdFx3Test);
    morvak_usb_free_device_list(list);
    // Null has to be accepted, so a caller can free unconditionally. No result is looked at here;
    // only a crash would fail this line.
    morvak_usb_free_device_list(nullptr);
}

// One open handle serves a whole table of calls. The calls run while the table is being
// initialised, top to bottom, and the loop afterwards only compares the stored statuses.
TEST_F(Contract, ArgumentErrors)
{
    // The device must already run its firmware: the row that loads FX2 firmware expects
    // NOT_SUPPORTED for exactly that reason. No row may enable the pipe or start a stream, since
    // several rows expect WRONG_STATE from an idle handle.
    const uint64_t id = bootFx2(plug("fx2test", 7));
    auto entry = entryOf(id);
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    // Only 16 bytes long, although some rows claim 65536 or 16385 bytes. Those calls must refuse
    // the length before they touch the memory. 65536 is one more than a 16-bit length can hold,
    // and 16385 is 16 * 1024 + 1.
    uint8_t buffer[16] = {};
    uint64_t u64 = 0;
    uint16_t u16 = 0;
    void* data = nullptr;
    morvak_usb_device_list_entry** list = nullptr;
    uint32_t id32 = 0;
    // Row order matters. The first row passes &h to an open that must fail; if that open cleared
    // h, the rows after it would report INVALID_HANDLE. The overflow row asks for (2^63 - 1) * 4
    // bytes, which does not fit in 64 bits, while the row after it asks for 2^30 * 4 = 4 GiB,
    // which fits but is above the limit. The row with a null handle and bad arguments fixes the
    // precedence: the handle is judged before the arguments.
    const struct {
        const char* what;
        uint32_t status;
        uint32_t expected;
    } cases[] = {
        {"open without entry", morvak_usb_open(nullptr, nullptr, nullptr, &h),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"open without handle", morvak_usb_open(&entry, nullptr, nullptr, nullptr),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"list without pointer", morvak_usb_get_device_list(nullptr, 0), MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"list with flags", morvak_usb_get_device_list(&list, 1), MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"register without callback", morvak_usb_register_device_list_event_callback(nullptr, nullptr, &id32),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"deregister unknown", morvak_usb_deregister_device_list_event_callback(12345),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"descriptor size 0", morvak_usb_get_device_descriptor(h, buffer, 0),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"descriptor null", morvak_usb_get_device_descriptor(h, nullptr, 16),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"control direction 2", morvak_usb_control_transfer(h, 2, 2, 0, 0, 0, 0, buffer, 1),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"control type 3", morvak_usb_control_transfer(h, 1, 3, 0, 0, 0, 0, buffer, 1),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"control recipient 4", morvak_usb_control_transfer(h, 1, 2, 4, 0, 0, 0, buffer, 1),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"control too long", morvak_usb_control_transfer(h, 1, 2, 0, 0, 0, 0, buffer, 65536),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"control null data", morvak_usb_control_transfer(h, 1, 2, 0, 0, 0, 0, nullptr, 4),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"bulk read on OUT endpoint", morvak_usb_bulk_read(h, 0x01, buffer, 4),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"bulk write on IN endpoint", morvak_usb_bulk_write(h, 0x81, buffer, 4),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"bulk read null", morvak_usb_bulk_read(h, 0x81, nullptr, 4), MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"interrupt write on IN", morvak_usb_interrupt_write(h, 0x81, buffer, 4),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"bulk read length 0", morvak_usb_bulk_read(h, 0x81, nullptr, 0), MORVAK_USB_SUCCESS},
        {"pipe on OUT endpoint", morvak_usb_event_pipe_enable(h, 0x01), MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"pipe off while off", morvak_usb_event_pipe_disable(h), MORVAK_USB_STATUS_WRONG_STATE},
        {"stream block 0", morvak_usb_data_stream_start(h, 0x86, 0, 4), MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"stream overflowing size", morvak_usb_data_stream_start(h, 0x86, UINT64_MAX / 2, 4),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"stream above memory max", morvak_usb_data_stream_start(h, 0x86, 1ull << 30, 4),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"stream stop while stopped", morvak_usb_data_stream_stop(h), MORVAK_USB_STATUS_WRONG_STATE},
        {"unlock without lock", morvak_usb_data_stream_buffer_unlock(h), MORVAK_USB_STATUS_WRONG_STATE},
        {"lock null", morvak_usb_data_stream_buffer_lock(h, nullptr, &u64),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"memory max null", morvak_usb_data_stream_memory_size_max(h, nullptr),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"rate max null", morvak_usb_data_stream_rate_max(h, nullptr), MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"packet size null", morvak_usb_get_max_packet_size(h, 0x81, nullptr),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"packet size of missing endpoint", morvak_usb_get_max_packet_size(h, 0x8F, &u16),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"fx2 load null", morvak_usb_fx2_load_firmware(h, nullptr, 10), MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"fx2 load above 16 KiB", morvak_usb_fx2_load_firmware(h, buffer, 16385),
         MORVAK_USB_STATUS_INVALID_ARGUMENT},
        {"fx2 load on running firmware", morvak_usb_fx2_load_firmware(h, buffer, 16),
         MORVAK_USB_STATUS_NOT_SUPPORTED},
        {"fx3 load on FX2", morvak_usb_fx3_load_firmware(h, buffer, 16), MORVAK_USB_STATUS_NOT_SUPPORTED},
        {"bad handle",
         morvak_usb_bulk_read(reinterpret_cast<morvak_usb_device_handle>(buffer), 0x81, buffer, 4),
         MORVAK_USB_STATUS_INVALID_HANDLE},
        {"null handle", morvak_usb_fx2_reset(nullptr), MORVAK_USB_STATUS_INVALID_HANDLE},
        {"bad handle with bad argument", morvak_usb_get_device_descriptor(nullptr, nullptr, 0),
         MORVAK_USB_STATUS_INVALID_HANDLE},
        {"lock without stream", morvak_usb_data_stream_buffer_lock(h, &data, &u64), MORVAK_USB_SUCCESS},
    };
    // EXPECT rather than ASSERT, so one run reports every wrong row, each named by its text.
    for (const auto& c : cases)
        EXPECT_EQ(c.status, c.expected) << c.what;
    // Locking with no stream running is a success with null data and size 0, the same answer a
    // polling reader gets while no block is ready.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(u64, 0u);
    EXPECT_EQ(morvak_usb_close(h), MORVAK_USB_SUCCESS);
    // A closed handle is recognised as stale, so closing twice gives a status instead of acting on
    // a released device.
    EXPECT_EQ(morvak_usb_close(h), MORVAK_USB_STATUS_INVALID_HANDLE);
}

// A device has one open handle at a time. The boot ROM is enough for this, so no firmware is
// loaded.
TEST_F(Contract, SecondOpenIsBusyUntilClosed)
{
    auto entry = entryOf(plug("fx2test", 7));
    morvak_usb_device_handle first = nullptr, second = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &first), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &second), MORVAK_USB_STATUS_BUSY);
    ASSERT_EQ(morvak_usb_close(first), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &second), MORVAK_USB_SUCCESS);
    morvak_usb_close(second);
    // No device with id 999 was plugged in, so a well-formed entry for an absent device gives
    // NO_DEVICE, not INVALID_ARGUMENT.
    auto missing = entryOf(999);
    EXPECT_EQ(morvak_usb_open(&missing, nullptr, nullptr, &second), MORVAK_USB_STATUS_NO_DEVICE);
}

// The standard device descriptor has 18 bytes; without its length and type bytes 16 remain, so
// every field sits two places lower than in the USB specification. The vendor id, for example, is
// at 6 and 7 instead of 8 and 9.
TEST_F(Contract, DescriptorIsTheStandardOneWithoutItsFirstTwoBytes)
{
    auto entry = entryOf(plug("fx2test", 7));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    uint8_t d[20];
    // The buffer is four bytes longer than the result and filled with a marker, so a write past
    // byte 15 becomes visible.
    std::memset(d, 0xEE, sizeof d);
    ASSERT_EQ(morvak_usb_get_device_descriptor(h, d, sizeof d), MORVAK_USB_SUCCESS);
    // Two-byte fields are low byte first: 0x00, 0x02 is USB 2.00. The three 0xFF bytes are class,
    // subclass and protocol, followed by the packet size 64 of endpoint 0.
    const uint8_t bootRom[16] = {0x00,
                                 0x02,
                                 0xFF,
                                 0xFF,
                                 0xFF,
                                 64,
                                 MORVAK_USB_VENDOR_ID & 0xFF,
                                 MORVAK_USB_VENDOR_ID >> 8,
                                 UsbSim::kUsbProductIdFx2Test & 0xFF,
                                 UsbSim::kUsbProductIdFx2Test >> 8,
                                 0x01,
                                 0xA0,
                                 1,
                                 2,
                                 0,
                                 1};
    EXPECT_EQ(0, std::memcmp(d, bootRom, 16));
    EXPECT_EQ(d[16], 0xEE); // only 16 bytes are written
    // A buffer shorter than the descriptor is no error; it receives the leading bytes, here just
    // the USB version.
    uint8_t two[2] = {};
    ASSERT_EQ(morvak_usb_get_device_descriptor(h, two, 2), MORVAK_USB_SUCCESS);
    EXPECT_EQ(two[0], 0x00);
    EXPECT_EQ(two[1], 0x02);
    morvak_usb_close(h);
}

// A bulk read returns a status and no byte count, so a caller has to know the reply's length from
// the protocol. The test covers both mismatches: a buffer larger than the reply, then one smaller.
TEST_F(Contract, ShortReadLeavesTheRestAndLongDeviceTransferWaitsForTheNextRead)
{
    auto entry = entryOf(bootFx2(plug("fx2test", 7)));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    // Opcode 17 reads 6 registers: an 8-byte reply {17, 0, serial LE, 0xF2, 0}.
    const uint8_t cmd[4] = {17, 0, 0, 6};
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, cmd, 4), MORVAK_USB_SUCCESS);
    uint8_t big[16];
    std::memset(big, 0xEE, sizeof big);
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, big, sizeof big), MORVAK_USB_SUCCESS);
    // The serial 7 given to plug comes back as 7, 0, 0, 0 in bytes 2 to 5.
    const uint8_t expected[8] = {17, 0, 7, 0, 0, 0, 0xF2, 0};
    EXPECT_EQ(0, std::memcmp(big, expected, 8));
    // The 8-byte reply ends the 16-byte read with success, and the second half of the buffer keeps
    // its marker.
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(big[i], 0xEE) << i;

    // The same command gives the same 8 bytes again, this time collected as 3 + 5.
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, cmd, 4), MORVAK_USB_SUCCESS);
    uint8_t small[3] = {};
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, small, 3), MORVAK_USB_SUCCESS);
    EXPECT_EQ(0, std::memcmp(small, expected, 3));
    // Bytes 3 to 7 must have been kept for this read; losing the tail of an oversized transfer
    // would leave it waiting for data.
    uint8_t rest[5] = {};
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, rest, 5), MORVAK_USB_SUCCESS);
    EXPECT_EQ(0, std::memcmp(rest, expected + 3, 5));
    morvak_usb_close(h);
}

TEST_F(Contract, ReadWithNothingComingTimesOutOnTheSimulatedClock)
{
    // The fixture's library is already running, so it is shut down before being started again on a
    // clock that the test moves by hand.
    morvak_usb_fini();
    auto clock = std::make_shared<UsbSim::ManualClock>(std::chrono::milliseconds(20000));
    start(clock);
    auto entry = entryOf(bootFx2(plug("fx2test", 7)));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    // UINT32_MAX is no status code, so it marks a read that has not returned yet.
    std::atomic<uint32_t> status {UINT32_MAX};
    std::thread reader([&] {
        uint8_t b[4];
        status = morvak_usb_bulk_read(h, 0x81, b, 4);
    });
    // Real time, to let the reader get into its wait before the simulated clock moves; a read
    // begun after the advance would count its timeout from the new time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // EXPECT and not ASSERT: leaving the test here would destroy a joinable std::thread, which
    // terminates the process.
    EXPECT_EQ(status.load(), UINT32_MAX); // still waiting: the clock has not moved
    // Moves the clock by exactly the timeout, so reaching the limit already counts as expired.
    clock->advance(std::chrono::milliseconds(MORVAK_USB_TRANSFER_TIMEOUT_MS));
    reader.join();
    EXPECT_EQ(status.load(), MORVAK_USB_STATUS_TIMEOUT);
    morvak_usb_close(h);
}

TEST_F(Contract, PipeEventsOnlyWhileThePipeIsOnAndOnALibraryThread)
{
    auto entry = entryOf(bootFx2(plug("fx2test", 7)));
    const auto device = bus->find(entry.device_id);
    EventLog log;
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, &EventLog::onDevice, &log, &h), MORVAK_USB_SUCCESS);
    device->raiseEvent(MORVAK_USB_EVENT_TRIGGERED); // pipe off: dropped
    ASSERT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
    // Enabling is not idempotent: a second enable, even on the same endpoint, is a state error.
    EXPECT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_STATUS_WRONG_STATE);
    // Eleven codes go in and eight come out: 2, 256 and 9 must be filtered. 256 is the code the
    // library itself reports for a removed device, so a device cannot fake its own removal over
    // the pipe.
    for (uint32_t event : {1u, 4u, 5u, 6u, 7u, 8u, 257u, 258u, 2u, 256u, 9u})
        device->raiseEvent(event);
    ASSERT_TRUE(log.waitFor(8));
    // The wait ends at the eighth event; draining lets the three codes at the end of the list be
    // processed too, so a leaked one would show in the snapshot.
    bus->drain();
    ASSERT_EQ(morvak_usb_event_pipe_disable(h), MORVAK_USB_SUCCESS);
    device->raiseEvent(MORVAK_USB_EVENT_DATA_READY); // off again: dropped
    bus->drain();
    EXPECT_EQ(log.snapshot(), (std::vector<uint32_t> {1, 4, 5, 6, 7, 8, 257, 258}));
    // This thread raised the events, so a callback run directly from raiseEvent would carry its
    // id.
    for (auto thread : log.threads)
        EXPECT_NE(thread, std::this_thread::get_id());
    morvak_usb_close(h);
}

// A pipe transfer that fails loses its message; the handle hears 259 where it stood, once for a
// run of failures, whatever the failure was, and the events around it in order.
TEST_F(Contract, AFailedPipeTransferIsReportedInItsPlace)
{
    // Three different causes must all give the same event; the caller is not told which one it
    // was.
    for (uint32_t status : {MORVAK_USB_STATUS_IO, MORVAK_USB_STATUS_STALL, MORVAK_USB_STATUS_TIMEOUT}) {
        SCOPED_TRACE(morvak_usb_get_status_str(status));
        auto entry = entryOf(bootFx2(plug("fx2test", 7)));
        const auto device = bus->find(entry.device_id);
        EventLog log;
        morvak_usb_device_handle h = nullptr;
        ASSERT_EQ(morvak_usb_open(&entry, &EventLog::onDevice, &log, &h), MORVAK_USB_SUCCESS);
        ASSERT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
        // The fault is set before the event is raised, so that it hits the transfer carrying this
        // very message.
        auto lose = [&](uint32_t event) {
            device->addFault({UsbSim::FaultSpec::FailTransfer, UsbSim::TransferKind::InterruptIn, 1, status});
            device->raiseEvent(event);
        };
        // Six events are raised: 1, lost, lost, 5, lost, 8. The two neighbouring losses merge into
        // one report and the single one gets its own, which makes five callbacks: 1, 259, 5, 259,
        // 8.
        device->raiseEvent(MORVAK_USB_EVENT_CONTROLLER_STATUS);
        lose(MORVAK_USB_EVENT_DATA_READY);
        lose(MORVAK_USB_EVENT_TRIGGERED);
        device->raiseEvent(MORVAK_USB_EVENT_DATA_OVERFLOW);
        lose(MORVAK_USB_EVENT_GENERATOR_BURST_COMPLETED);
        device->raiseEvent(MORVAK_USB_EVENT_MODEL_SPECIFIC);
        EXPECT_TRUE(log.waitFor(5));
        bus->drain();
        EXPECT_EQ(log.snapshot(),
                  (std::vector<uint32_t> {1, MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED, 5,
                                          MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED, 8}));
        // The handle holds a pointer to log, which dies at the end of this round, so the close has
        // to come first. The unplug then clears the bus for the next round, which plugs in the
        // same device again.
        morvak_usb_close(h);
        bus->unplug(entry.device_id);
    }
}

TEST_F(Contract, UnplugGives256OnceThenNoDeviceAndAListDeparture)
{
    EventLog list;
    uint32_t registration = 0;
    ASSERT_EQ(morvak_usb_register_device_list_event_callback(&EventLog::onList, &list, &registration),
              MORVAK_USB_SUCCESS);
    auto entry = entryOf(bootFx2(plug("fx2test", 7)));
    // The three events of booting must be in before the unplug, so that the fourth one awaited
    // below is the departure.
    ASSERT_TRUE(list.waitFor(3)); // arrival, departure of the boot ROM, arrival of the firmware
    EventLog log;
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, &EventLog::onDevice, &log, &h), MORVAK_USB_SUCCESS);
    // The event pipe was not enabled on this handle: the removal event comes from the library and
    // does not depend on the pipe.
    ASSERT_TRUE(bus->unplug(entry.device_id));
    ASSERT_TRUE(log.waitFor(1));
    ASSERT_TRUE(list.waitFor(4));
    // Gives a second removal event the chance to arrive before the log is compared with exactly
    // one.
    bus->drain();
    EXPECT_EQ(log.snapshot(), (std::vector<uint32_t> {MORVAK_USB_EVENT_DEVICE_REMOVED}));
    EXPECT_EQ(list.snapshot().back(), MORVAK_USB_DEVICE_GONE);
    EXPECT_EQ(list.entries.back().device_id, entry.device_id);
    uint8_t b[4] = {};
    uint16_t size = 0;
    // The handle outlives its device. Calls on it give NO_DEVICE, not INVALID_HANDLE, and the
    // owner still has to close it, which succeeds.
    EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, b, 1), MORVAK_USB_STATUS_NO_DEVICE);
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, b, 4), MORVAK_USB_STATUS_NO_DEVICE);
    EXPECT_EQ(morvak_usb_get_max_packet_size(h, 0x81, &size), MORVAK_USB_STATUS_NO_DEVICE);
    EXPECT_EQ(morvak_usb_fx2_reset(h), MORVAK_USB_STATUS_NO_DEVICE);
    EXPECT_EQ(morvak_usb_close(h), MORVAK_USB_SUCCESS);
    morvak_usb_deregister_device_list_event_callback(registration);
}

TEST_F(Contract, RemovalDuringAWaitingReadEndsItWithNoDevice)
{
    auto entry = entryOf(bootFx2(plug("fx2test", 7)));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    std::atomic<uint32_t> status {UINT32_MAX};
    std::thread reader([&] {
        uint8_t b[4];
        status = morvak_usb_bulk_read(h, 0x81, b, 4);
    });
    // Gives the reader time to block. A read begun after the unplug would also give NO_DEVICE, but
    // would not show that a waiting one is woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    bus->unplug(entry.device_id);
    reader.join();
    EXPECT_EQ(status.load(), MORVAK_USB_STATUS_NO_DEVICE);
    morvak_usb_close(h);
}

TEST_F(Contract, PresentDevicesAreNotReplayedToANewRegistration)
{
    plug("fx2test", 1);
    // Lets the first arrival be dealt with before anyone is registered; otherwise it could reach
    // the new callback as a live event and look like a replay.
    bus->drain();
    EventLog list;
    uint32_t registration = 0;
    ASSERT_EQ(morvak_usb_register_device_list_event_callback(&EventLog::onList, &list, &registration),
              MORVAK_USB_SUCCESS);
    // A successful registration gives a non-zero id, so 0 can stand for "not registered".
    EXPECT_NE(registration, 0u);
    bus->drain();
    EXPECT_TRUE(list.snapshot().empty());
    const uint64_t later = plug("fx3test", 2);
    ASSERT_TRUE(list.waitFor(1));
    EXPECT_EQ(list.snapshot(), (std::vector<uint32_t> {MORVAK_USB_DEVICE_ARRIVED}));
    EXPECT_EQ(list.entries[0].device_id, later);
    EXPECT_EQ(list.entries[0].product_id, UsbSim::kUsbProductIdFx3Test);
    morvak_usb_deregister_device_list_event_callback(registration);
}

TEST_F(Contract, FirmwareLoadGivesDepartureOfTheOldIdThenArrivalOfTheRunningDevice)
{
    const uint64_t bootId = plug("fx2test", 7);
    // As above, the boot ROM's own arrival must be over before the registration, or it would come
    // first in the list.
    bus->drain();
    EventLog list;
    uint32_t registration = 0;
    ASSERT_EQ(morvak_usb_register_device_list_event_callback(&EventLog::onList, &list, &registration),
              MORVAK_USB_SUCCESS);
    EventLog log;
    auto entry = entryOf(bootId);
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, &EventLog::onDevice, &log, &h), MORVAK_USB_SUCCESS);
    auto image = fx2Image();
    ASSERT_EQ(morvak_usb_fx2_load_firmware(h, image.data(), image.size()), MORVAK_USB_SUCCESS);
    // The list callback and the handle's callback are awaited separately; the test fixes the order
    // within each log, not between the two.
    ASSERT_TRUE(list.waitFor(2));
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(list.snapshot(), (std::vector<uint32_t> {MORVAK_USB_DEVICE_GONE, MORVAK_USB_DEVICE_ARRIVED}));
    EXPECT_EQ(list.entries[0].device_id, bootId);
    // The restarted device has a new id, and this arrival is where a host learns it. The old entry
    // and handle do not carry over.
    const uint64_t newId = list.entries[1].device_id;
    EXPECT_NE(newId, bootId);
    EXPECT_EQ(log.snapshot(), (std::vector<uint32_t> {MORVAK_USB_EVENT_DEVICE_REMOVED}));
    morvak_usb_close(h);

    auto running = entryOf(newId);
    ASSERT_EQ(morvak_usb_open(&running, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    uint8_t d[16];
    ASSERT_EQ(morvak_usb_get_device_descriptor(h, d, 16), MORVAK_USB_SUCCESS);
    EXPECT_EQ(d[2], 0); // bDeviceClass 0: the maker's firmware runs
    // Shift binds tighter than or, so this joins the low byte at 6 with the high byte at 7.
    EXPECT_EQ(d[6] | d[7] << 8, MORVAK_USB_VENDOR_ID);
    morvak_usb_close(h);
    morvak_usb_deregister_device_list_event_callback(registration);
}

TEST_F(Contract, UnknownImageDoesNotStart)
{
    auto entry = entryOf(plug("fx2test", 7));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    auto image = fx2Image("qj2");
    // The load reports a failure when the device does not come up with the image, and the check
    // below shows that nothing has left the bus or joined it.
    EXPECT_EQ(morvak_usb_fx2_load_firmware(h, image.data(), image.size()), MORVAK_USB_STATUS_IO);
    EXPECT_EQ(bus->devices().size(), 1u);
    morvak_usb_close(h);
}

TEST_F(Contract, StreamHandsOutFullBlocksInOrder)
{
    auto entry = entryOf(bootFx2(plug("fx2test", 7)));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    uint64_t max = 0, rate = 0;
    uint16_t packet = 0;
    ASSERT_EQ(morvak_usb_data_stream_memory_size_max(h, &max), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_data_stream_rate_max(h, &rate), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_get_max_packet_size(h, 0x86, &packet), MORVAK_USB_SUCCESS);
    EXPECT_GT(max, 0u);
    EXPECT_GT(rate, 0u);
    EXPECT_EQ(packet, 512);
    // Stream mode, channels 0 and 1, 1 byte, 1 MS/s.
    const uint8_t configure[8] = {5, 3, 1, 1, 0x40, 0x42, 0x0F, 0x00};
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, configure, 8), MORVAK_USB_SUCCESS);
    uint8_t reply[2];
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, reply, 2), MORVAK_USB_SUCCESS);
    ASSERT_EQ(reply[1], 0);
    ASSERT_EQ(morvak_usb_data_stream_start(h, 0x86, 1024, 4), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_data_stream_start(h, 0x86, 1024, 4), MORVAK_USB_STATUS_WRONG_STATE);
    // Runs on across the blocks and is not reset: 512 after the first, 1536 after the third. A
    // lost, repeated or swapped block therefore shows up as a wrong sample.
    uint64_t frame = 0;
    for (int block = 0; block < 3; ++block) {
        void* data = nullptr;
        uint64_t size = 0;
        // A real-time limit for each block, so a stream that delivers nothing fails the test
        // instead of hanging it.
        const auto until = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
        while (!data && std::chrono::steady_clock::now() < until) {
            // The lock does not wait. Success with null data means no full block is ready yet,
            // hence the polling.
            ASSERT_EQ(morvak_usb_data_stream_buffer_lock(h, &data, &size), MORVAK_USB_SUCCESS);
            if (!data)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(size, 1024u);
        void* again = nullptr;
        // Only one block can be held at a time; the first must be unlocked before the next is
        // asked for.
        EXPECT_EQ(morvak_usb_data_stream_buffer_lock(h, &again, &size), MORVAK_USB_STATUS_WRONG_STATE);
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The channels are interleaved: even offsets are channel 0, odd ones channel 1. Offsets 2
        // and 3 of the first block are frame 1.
        for (size_t i = 0; i < 1024; i += 2, ++frame) {
            ASSERT_EQ(bytes[i], UsbSim::testSample(0, frame, 1)) << i;
            ASSERT_EQ(bytes[i + 1], UsbSim::testSample(1, frame, 1)) << i;
        }
        ASSERT_EQ(morvak_usb_data_stream_buffer_unlock(h), MORVAK_USB_SUCCESS);
    }
    EXPECT_EQ(morvak_usb_data_stream_stop(h), MORVAK_USB_SUCCESS);
    morvak_usb_close(h);
}

TEST_F(Contract, Fx2ResetIsAPipeResetTheDeviceStaysEnumerated)
{
    auto entry = entryOf(bootFx2(plug("fx2test", 7)));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    const uint8_t cmd[1] = {0};
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, cmd, 1), MORVAK_USB_SUCCESS); // a reply now waits
    ASSERT_EQ(morvak_usb_fx2_reset(h), MORVAK_USB_SUCCESS);
    EXPECT_EQ(bus->devices().size(), 1u);
    // The id is unchanged, unlike after a firmware load, so the open handle stays usable for the
    // second command.
    EXPECT_EQ(bus->devices()[0].device_id, entry.device_id);
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, cmd, 1), MORVAK_USB_SUCCESS);
    uint8_t reply[11];
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, reply, 11), MORVAK_USB_SUCCESS);
    EXPECT_EQ(reply[2], 11); // the reply of the second command, the first was dropped
    morvak_usb_close(h);
}

} // namespace
