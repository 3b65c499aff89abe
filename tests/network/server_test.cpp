// Instrument servers through the C interface against a scripted server: connecting, the requests
// and replies of the control connection, the device entries, the property io and the server list.
#include "api/librarycontext.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handlelist.h"
#include "devicelist/devicelist.h"
#include "drivers/families.h"
#include "dropping_listener.h"
#include "eventually.h"
#include "flood_announcer.h"
#include "mdns_announcer.h"
#include "network/devicelistitem_nvsrv.h"
#include "network/nvlpmanager.h"
#include "network/server_nvsrv.h"
#include "network/wire/connection.h"
#include "network/wire/datapacker.h"
#include "network/wire/status.h"
#include "nvsrv_instrument_encoder.h"
#include "nvsrv_records.h"
#include "nw_test_helpers.h"
#include "private_network.h"
#include "scripted_server.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace Morvak::Testing;
using namespace std::chrono_literals;
using NwTest::Watchdog;
namespace Rec = Morvak::Testing::Nvsrv;

namespace {

constexpr uint16_t INFO = 0x105, FLAG_A = 0x109, FLAG_B = 0x10E, HELLO = 0x101, LIST = 0x207;
constexpr uint16_t ADDED = 0x205, REMOVED = 0x206, OPENED = 0x208;

Rec::Bytes record(uint32_t serial, const std::string& name = "QJ6")
{
    Rec::DeviceRecord r;
    r.serialNumber = serial;
    r.name = name;
    r.shortName = name + "s";
    r.calibrationDate = 0x12345678;
    return Rec::deviceRecord(r);
}

// The replies of a working server, in request order; the device list is the last.
std::vector<ScriptStep> greeting(const Rec::Bytes& list)
{
    return {ScriptStep::reply(INFO, Rec::serverInformation({})), ScriptStep::reply(FLAG_A, {1}),
            ScriptStep::reply(FLAG_B, {0}), ScriptStep::reply(HELLO), ScriptStep::reply(LIST, list)};
}

std::string text(uint32_t (*get)(uint32_t, char*, uint32_t), uint32_t handle)
{
    char buffer[128] = {};
    get(handle, buffer, sizeof buffer);
    return buffer;
}

// Status events of one server as the host hears them.
struct Events {
    std::mutex mutex;
    std::vector<uint32_t> statuses;   // the status read at each event 8
    std::atomic<uint32_t> handle {0}; // set by the test while another server's events may come
    std::atomic<int> removed {0};

    static void callback(void* data, uint32_t event, uint32_t)
    {
        auto* self = static_cast<Events*>(data);
        if (event == MORVAK_HW_EVENT_SERVER_STATUS_CHANGED) {
            const uint32_t status = morvak_hw_server_get_status(self->handle);
            std::lock_guard lock(self->mutex);
            self->statuses.push_back(status);
        } else if (event == MORVAK_HW_EVENT_OBJECT_REMOVED) {
            ++self->removed;
        }
    }
    std::vector<uint32_t> snapshot()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

class Servers : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvak_hw_init();
        AbstractNVLPServer::connectBound() = 30s;
    }
    // The bound and the time scale are read by the library's connect threads: they go back to
    // their defaults once fini has ended those threads, not while one may still read them.
    void TearDown() override
    {
        morvak_hw_fini();
        AbstractNVLPServer::connectBound() = 30s;
        morvak_nw_test_set_time_scale(1.0);
    }

    uint32_t add(const std::string& url)
    {
        uint32_t handle = 0;
        EXPECT_TRUE(morvak_hw_network_servers_add(url.c_str(), 0, &handle));
        return handle;
    }
    uint32_t addScripted(std::vector<ScriptStep> steps)
    {
        server.setScript(0, std::move(steps));
        const uint32_t handle = add(server.url());
        events.handle = handle;
        morvak_hw_object_set_event_callback(handle, &Events::callback, &events);
        return handle;
    }
    std::shared_ptr<NVSRVServer> object(uint32_t handle)
    {
        return std::dynamic_pointer_cast<NVSRVServer>(getLibraryContext()->getHandleList()->get(handle));
    }
    uint32_t itemBySerial(uint32_t serial) { return morvak_hw_devicelist_get_item_by_serial_number(serial); }

    ScriptedServer server;
    Events events;
};

TEST_F(Servers, ConnectsAsksInOrderAndListsTheServersDevices)
{
    const uint32_t h = addScripted(greeting(Rec::deviceList({record(101, "Alpha"), record(102, "Beta")})));
    EXPECT_EQ(morvak_hw_server_get_status(h), MORVAK_HW_SERVER_STATUS_DISCONNECTED);
    EXPECT_EQ(morvak_hw_server_get_name(h, nullptr, 0), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);

    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_server_get_status(h), MORVAK_HW_SERVER_STATUS_CONNECTED);
    EXPECT_EQ(events.snapshot(), (std::vector<uint32_t> {1, 2}));

    const auto arrived = server.arrived();
    ASSERT_EQ(arrived.size(), 5u);
    const uint16_t order[] = {INFO, FLAG_A, FLAG_B, HELLO, LIST};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(arrived[i].command, order[i]);
        EXPECT_TRUE(arrived[i].payload.empty());
    }

    EXPECT_EQ(text(morvak_hw_server_get_name, h), "Bench server");
    EXPECT_EQ(text(morvak_hw_server_get_description, h), "Rack 3");
    EXPECT_EQ(text(morvak_hw_server_get_version, h), "1.2.3.4-srv");
    EXPECT_EQ(text(morvak_hw_server_get_id, h), "NVSRV");
    EXPECT_EQ(text(morvak_hw_server_get_url, h), server.url());
    EXPECT_EQ(text(morvak_hw_server_get_ip_address, h), "127.0.0.1");
    EXPECT_EQ(morvak_hw_server_get_ip_port(h), server.port());

    const uint32_t item = itemBySerial(102);
    ASSERT_NE(item, 0u);
    EXPECT_EQ(text(morvak_hw_devicelistitem_get_name, item), "Beta");
    EXPECT_EQ(morvak_hw_devicelistitem_get_calibration_date(item), 0x78561234u); // repacked
    EXPECT_TRUE(morvak_hw_devicelistitem_has_server(item));
    EXPECT_EQ(morvak_hw_devicelistitem_get_server(item), h);
    morvak_hw_object_close(h);
    EXPECT_EQ(morvak_hw_devicelistitem_get_ip_port(item), server.port());
    EXPECT_EQ(text(morvak_hw_devicelistitem_get_ip_address, item), "127.0.0.1");
    // An entry's handle serves every server function.
    EXPECT_EQ(morvak_hw_server_get_status(item), MORVAK_HW_SERVER_STATUS_CONNECTED);
    EXPECT_EQ(text(morvak_hw_server_get_name, item), "Bench server");
    EXPECT_EQ(morvak_hw_object_get_interfaces(h) & MORVAK_HW_INTERFACE_SERVER,
              uint64_t(MORVAK_HW_INTERFACE_SERVER));
    uint8_t flag = 9;
    uint32_t length = 1;
    EXPECT_TRUE(morvak_hw_object_io(item, 0x90004, nullptr, 0, &flag, &length));
    EXPECT_EQ(flag, 1);

    // Connected already: false, and still SUCCESS.
    EXPECT_FALSE(morvak_hw_server_connect(h, 0));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);

    EXPECT_TRUE(morvak_hw_server_disconnect(h, 0));
    EXPECT_EQ(events.snapshot(), (std::vector<uint32_t> {1, 2, 3, 0}));
    EXPECT_TRUE(eventually([&] { return morvak_hw_devicelist_get_count() == 0; }));
    EXPECT_FALSE(morvak_hw_server_disconnect(h, 0));
}

TEST_F(Servers, ErrorRepliesToInformationHelloAndListDisconnectThoseToTheFlagsDoNot)
{
    struct Case {
        uint16_t failing;
        bool connected;
    };
    for (const Case& c :
         std::vector<Case> {{INFO, false}, {HELLO, false}, {LIST, false}, {FLAG_A, true}, {FLAG_B, true}}) {
        ScriptedServer peer;
        auto steps = greeting(Rec::deviceList({record(7)}));
        for (auto& step : steps)
            if (step.command == c.failing)
                step = ScriptStep::errorReply(c.failing, 3);
        peer.setScript(0, steps);
        const uint32_t h = add(peer.url());
        EXPECT_EQ(morvak_hw_server_connect(h, 0), c.connected) << std::hex << c.failing;
        EXPECT_TRUE(eventually([&] { return morvak_hw_server_get_status(h) == (c.connected ? 2u : 0u); }))
            << std::hex << c.failing;
        EXPECT_EQ(morvak_hw_server_get_last_error(h), 0u);
        uint8_t flag = 9;
        uint32_t length = 1;
        EXPECT_TRUE(morvak_hw_object_io(h, 0x90004, nullptr, 0, &flag, &length));
        if (c.failing == FLAG_A) {
            EXPECT_EQ(flag, 0); // unchanged
        }
        EXPECT_TRUE(morvak_hw_server_remove(h, 1));
    }
}

TEST_F(Servers, AnUnreachableServerFailsWithConnectFailed)
{
    std::string url;
    {
        ScriptedServer gone;
        url = gone.url();
    }
    const uint32_t h = add(url);
    events.handle = h;
    morvak_hw_object_set_event_callback(h, &Events::callback, &events);
    EXPECT_FALSE(morvak_hw_server_connect(h, 0));
    EXPECT_EQ(morvak_hw_server_get_last_error(h), MORVAK_HW_SERVER_ERROR_CONNECT_FAILED);
    EXPECT_EQ(morvak_hw_server_get_status(h), 0u);
    EXPECT_EQ(events.snapshot(), (std::vector<uint32_t> {1, 0}));

    // Asynchronous: true at once, the failure follows.
    EXPECT_TRUE(morvak_hw_server_connect(h, 1));
    EXPECT_TRUE(
        eventually([&] { return morvak_hw_server_get_status(h) == 0 && events.snapshot().size() == 4; }));
    EXPECT_EQ(morvak_hw_server_get_last_error(h), 1u);
}

TEST_F(Servers, CloseBeforeTheDeviceListEndsTheConnectWithoutError)
{
    const uint32_t h
        = addScripted({ScriptStep::reply(INFO, Rec::serverInformation({})), ScriptStep::reply(FLAG_A, {1}),
                       ScriptStep::reply(FLAG_B, {0}), ScriptStep::reply(HELLO), ScriptStep::close()});
    EXPECT_FALSE(morvak_hw_server_connect(h, 0));
    EXPECT_EQ(morvak_hw_server_get_last_error(h), 0u);
    EXPECT_TRUE(eventually([&] { return events.snapshot().size() == 3; }));
    EXPECT_EQ(events.snapshot(), (std::vector<uint32_t> {1, 3, 0}));
}

// Synchronous or asynchronous, a connect ends at the bound when the server never finishes.
TEST_F(Servers, AServerThatNeverSendsItsListIsGivenUpAfterTheBound)
{
    AbstractNVLPServer::connectBound() = 300ms;
    for (const uint8_t asynchronous : {0, 1}) {
        SCOPED_TRACE(int(asynchronous));
        ScriptedServer silent;
        auto steps = greeting({});
        steps.back() = ScriptStep::silence(LIST);
        silent.setScript(0, steps);
        const uint32_t h = add(silent.url());
        EXPECT_EQ(morvak_hw_server_connect(h, asynchronous), asynchronous != 0);
        EXPECT_TRUE(eventually([&] { return morvak_hw_server_get_status(h) == 0u; }));
        EXPECT_EQ(morvak_hw_server_get_last_error(h), 1u);
        EXPECT_TRUE(silent.waitClosedByClient(0));
        morvak_hw_object_close(h);
    }
}

TEST_F(Servers, AShortRecordAfterTwoGoodOnesKeepsThemAndNeverConnects)
{
    AbstractNVLPServer::connectBound() = 300ms;
    Rec::Bytes bad = record(3);
    bad.resize(bad.size() - 6);
    const uint32_t h = addScripted(greeting(Rec::deviceList({record(1), record(2), bad})));
    EXPECT_TRUE(morvak_hw_server_connect(h, 1));
    EXPECT_TRUE(eventually([&] { return itemBySerial(2) != 0; }));
    EXPECT_EQ(morvak_hw_server_get_status(h), MORVAK_HW_SERVER_STATUS_CONNECTING);
    EXPECT_EQ(itemBySerial(3), 0u);
    EXPECT_TRUE(morvak_hw_server_disconnect(h, 1));
    EXPECT_TRUE(eventually([&] { return itemBySerial(1) == 0 && itemBySerial(2) == 0; }));
}

// Pushes that follow the reply to a clear-entry request (io 0x90008), so a test decides when
// they come.
std::vector<ScriptStep> afterTrigger(std::vector<ScriptStep> steps, std::vector<ScriptStep> pushes)
{
    steps.push_back(ScriptStep::reply(0x10D));
    steps.insert(steps.end(), pushes.begin(), pushes.end());
    return steps;
}

bool trigger(NVSRVServer& server)
{
    return server.io(0x90008, nullptr, 0, nullptr, nullptr) == 0;
}

TEST_F(Servers, DeviceMessagesKeepTheEntriesCurrent)
{
    auto steps
        = afterTrigger(greeting(Rec::deviceList({record(11, "First")})),
                       {
                           ScriptStep::push(ADDED, record(11, "Replacement")), // known: ignored
                           ScriptStep::push(REMOVED, {0x99, 0, 0, 0}),         // unknown: nothing
                           ScriptStep::push(OPENED, Rec::openedChange(11, 3, false, "Eve")), // two bits
                           ScriptStep::push(OPENED, Rec::openedChange(11, 4, false, "Eve")), // index 2
                           ScriptStep::push(OPENED, Rec::openedChange(11, 1, false, "Alice")),
                           ScriptStep::push(OPENED, Rec::openedChange(11, 2, false, {})),  // 9 bytes
                           ScriptStep::push(OPENED, Rec::Bytes {11, 0, 0, 0, 2, 0, 0, 0}), // 8: dropped
                           ScriptStep::push(ADDED, record(12, "Marker")),
                       });
    steps = afterTrigger(steps,
                         {
                             // Given back; a repeat of the same availability changes nothing.
                             ScriptStep::push(OPENED, Rec::openedChange(11, 1, true, {})),
                             ScriptStep::push(OPENED, Rec::openedChange(11, 1, true, {})),
                             ScriptStep::push(REMOVED, {12, 0, 0, 0}),
                         });
    steps = afterTrigger(steps, {ScriptStep::close()});
    const uint32_t h = addScripted(steps);
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    const uint32_t item = itemBySerial(11);
    ASSERT_NE(item, 0u);
    auto srv = object(h);

    ASSERT_TRUE(trigger(*srv));
    ASSERT_TRUE(eventually([&] { return itemBySerial(12) != 0; }));
    EXPECT_EQ(text(morvak_hw_devicelistitem_get_name, item), "First");
    char opener[32] = {};
    morvak_hw_devicelistitem_opened_by(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE, opener, sizeof opener);
    EXPECT_STREQ(opener, "Alice");
    EXPECT_FALSE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_GENERATOR));
    morvak_hw_devicelistitem_opened_by(item, MORVAK_HW_DEVICETYPE_GENERATOR, opener, sizeof opener);
    EXPECT_STREQ(opener, "Unknown");

    ASSERT_TRUE(trigger(*srv));
    ASSERT_TRUE(eventually([&] { return itemBySerial(12) == 0; }));
    EXPECT_TRUE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
    EXPECT_FALSE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_GENERATOR));

    // The server closes the control connection: entries gone, DISCONNECTING, DISCONNECTED.
    ASSERT_TRUE(trigger(*srv));
    ASSERT_TRUE(eventually([&] { return events.snapshot().size() == 4; }));
    EXPECT_EQ(events.snapshot(), (std::vector<uint32_t> {1, 2, 3, 0}));
    EXPECT_TRUE(eventually([&] { return morvak_hw_devicelist_get_count() == 0; }));
}

TEST_F(Servers, PropertyIo)
{
    auto steps = greeting({});
    const Rec::Entry a {"first", std::string(40, 'x'), {1, 2, 3, 4, 5}};
    steps.push_back(ScriptStep::reply(0x10B, Rec::entryList({a, a, a})));
    steps.push_back(ScriptStep::reply(0x10C, Rec::singleEntry(a)));
    steps.push_back(ScriptStep::reply(0x10C, {}));
    steps.push_back(ScriptStep::errorReply(0x10D, 1));
    const uint32_t h = addScripted(steps);
    auto srv = object(h);
    ASSERT_TRUE(srv);

    // Without a control connection the exchanges fail at once.
    uint8_t records[3 * 84] = {};
    uint32_t length = 2 * 84 + 83;
    EXPECT_EQ(srv->io(0x90006, nullptr, 0, records, &length), 1);
    EXPECT_EQ(srv->io(0x90008, nullptr, 0, nullptr, nullptr), 1);

    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    EXPECT_EQ(srv->io(0x90006, nullptr, 0, records, &length), 0);
    EXPECT_EQ(length, 168u);
    EXPECT_STREQ(reinterpret_cast<char*>(records), "first");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(records + 32), 32), std::string(32, 'x'));
    uint32_t value = 0;
    std::memcpy(&value, records + 84 + 80, 4);
    EXPECT_EQ(value, 5u);

    const std::size_t before = server.arrived().size();
    for (uint32_t wrong : {83u, 85u}) {
        length = wrong;
        EXPECT_EQ(srv->io(0x90007, nullptr, 0, records, &length), 4);
    }
    EXPECT_EQ(server.arrived().size(), before); // nothing was asked
    length = 84;
    EXPECT_EQ(srv->io(0x90007, nullptr, 0, records, &length), 0);
    EXPECT_EQ(length, 84u);
    EXPECT_EQ(srv->io(0x90007, nullptr, 0, records, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(srv->io(0x90008, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(srv->io(0x90008, nullptr, 0, records, nullptr), 5);

    // Second version 5.6.7.8 packed little-endian, suffix "-b".
    uint8_t packed[8] = {};
    length = 8;
    EXPECT_EQ(srv->io(0x90001, nullptr, 0, packed, &length), 0);
    EXPECT_EQ(packed[0], 8);
    EXPECT_EQ(packed[6], 5);
    char suffix[4] = {};
    length = 1;
    EXPECT_EQ(srv->io(0x90002, nullptr, 0, suffix, &length), 4);
    length = 4;
    EXPECT_EQ(srv->io(0x90002, nullptr, 0, suffix, &length), 0);
    EXPECT_EQ(length, 2u);

    const uint8_t on = 1;
    uint8_t out = 0;
    length = 1;
    EXPECT_EQ(srv->io(0x9000B, &on, 1, &out, &length), 5);
    EXPECT_EQ(srv->io(0x9000B, &on, 1, nullptr, nullptr), 0);
    length = 0;
    EXPECT_EQ(srv->io(0x9000A, nullptr, 0, &out, &length), 4);
    length = 1;
    EXPECT_EQ(srv->io(0x9000A, nullptr, 0, &out, &length), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(srv->io(0x9000D, nullptr, 0, nullptr, nullptr), 2);
}

TEST_F(Servers, AnEmptySuffixIsReadAsZeroBytes)
{
    Rec::ServerInformation info;
    info.secondVersion.suffix.clear();
    info.infoFlag2.reset();
    const uint32_t h
        = addScripted({ScriptStep::reply(INFO, Rec::serverInformation(info)), ScriptStep::reply(FLAG_A),
                       ScriptStep::reply(FLAG_B), ScriptStep::reply(HELLO), ScriptStep::reply(LIST)});
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    auto srv = object(h);
    char suffix[4] = {};
    uint32_t length = 4;
    EXPECT_EQ(srv->io(0x90002, nullptr, 0, suffix, &length), 0);
    EXPECT_EQ(length, 0u);
    uint8_t flag = 7;
    length = 1;
    EXPECT_EQ(srv->io(0x9000C, nullptr, 0, &flag, &length), 0);
    EXPECT_EQ(flag, 0); // the optional bool was absent: unchanged
}

TEST_F(Servers, RemoveOnDisconnectTakesTheServerOffTheList)
{
    const uint32_t h = addScripted(greeting({}));
    const uint8_t on = 1;
    ASSERT_TRUE(morvak_hw_object_io(h, 0x9000B, &on, 1, nullptr, nullptr));
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    EXPECT_TRUE(morvak_hw_server_disconnect(h, 1));
    EXPECT_EQ(morvak_hw_network_servers_get_count(), 0u);
    EXPECT_EQ(events.removed, 1);
}

TEST_F(Servers, ServerListExports)
{
    const uint32_t h = add("127.0.0.1:4000");
    EXPECT_EQ(morvak_hw_network_servers_get_count(), 1u);
    EXPECT_FALSE(morvak_hw_network_servers_add("127.0.0.1:4000", 0, nullptr));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    // A non-zero length bounds the url.
    EXPECT_TRUE(morvak_hw_network_servers_add("127.0.0.1:4001garbage", 14, nullptr));
    EXPECT_EQ(morvak_hw_network_servers_get_by_url("127.0.0.1:4001", 100),
              morvak_hw_network_servers_get_by_index(1));
    EXPECT_FALSE(morvak_hw_network_servers_add(nullptr, 0, nullptr));
    EXPECT_EQ(morvak_hw_network_servers_get_count(), 2u);

    EXPECT_EQ(morvak_hw_network_servers_get_by_index(2), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_INDEX);
    EXPECT_EQ(morvak_hw_network_servers_get_by_url("127.0.0.1:4000", 9), 0u); // "127.0.0." only
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_INDEX);
    EXPECT_EQ(morvak_hw_network_servers_get_by_url("127.0.0.1:40000", 14), h);

    EXPECT_EQ(morvak_hw_server_get_description(h, nullptr, 0), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(text(morvak_hw_server_get_version, h), "0.0.0.0");
    EXPECT_EQ(morvak_hw_server_get_ip_port(h), 0u);
    char buffer[8] = "keep";
    EXPECT_EQ(morvak_hw_server_get_ip_address(h, buffer, sizeof buffer), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);

    // Handles that are not servers or network entries.
    const uint32_t demo
        = morvak_hw_devicelist_get_item_by_serial_number(morvak_hw_devicelist_create_demo_device(13));
    for (uint32_t bad : {0u, 0xDEADu, demo}) {
        std::strcpy(buffer, "keep");
        EXPECT_EQ(morvak_hw_server_get_url(bad, buffer, sizeof buffer), 0u);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
        EXPECT_STREQ(buffer, "keep");
        EXPECT_FALSE(morvak_hw_server_connect(bad, 0));
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    }
    EXPECT_FALSE(morvak_hw_devicelistitem_has_server(demo));
    EXPECT_EQ(morvak_hw_devicelistitemcombined_get_product_id(demo, 1), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);

    EXPECT_TRUE(morvak_hw_network_servers_remove("127.0.0.1:4000", 14, 0));
    EXPECT_EQ(morvak_hw_network_servers_get_count(), 1u);
    EXPECT_TRUE(morvak_hw_object_is_removed(h)
                || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
    EXPECT_FALSE(morvak_hw_network_servers_remove("127.0.0.1:4000", 14, 0));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
}

struct Added {
    std::atomic<int> calls {0};
    std::atomic<uint32_t> handle {0};
    static void callback(void* data, uint32_t handle)
    {
        auto* self = static_cast<Added*>(data);
        self->handle = handle;
        ++self->calls;
    }
};

TEST_F(Servers, TheAddedCallbackAndTheAddShareOneHandle)
{
    Added added;
    morvak_hw_network_servers_set_callback_added(&Added::callback, &added);
    uint32_t h = 0;
    ASSERT_TRUE(morvak_hw_network_servers_add("127.0.0.1:4002", 0, &h));
    EXPECT_EQ(added.calls, 1);
    EXPECT_EQ(added.handle, h);
    morvak_hw_object_close(h);
    EXPECT_EQ(morvak_hw_server_get_status(h), 0u); // open count was 2
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    morvak_hw_network_servers_set_callback_added(nullptr, nullptr);
    ASSERT_TRUE(morvak_hw_network_servers_add("127.0.0.1:4003", 0, nullptr));
    EXPECT_EQ(added.calls, 1);
    // Without a callback no handle is made for it: the host's own handle is the only one, so
    // one close ends it.
    uint32_t own = 0;
    ASSERT_TRUE(morvak_hw_network_servers_add("127.0.0.1:4004", 0, &own));
    EXPECT_EQ(added.calls, 1);
    morvak_hw_object_close(own);
    morvak_hw_server_get_status(own);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    // Nor for a server added without a handle pointer: its lookup is the first handle.
    const uint32_t looked = morvak_hw_network_servers_get_by_url("127.0.0.1:4003", 100);
    ASSERT_NE(looked, 0u);
    morvak_hw_object_close(looked);
    morvak_hw_server_get_status(looked);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

TEST_F(Servers, CombinedEntriesAnswerFromTheirMemberRecords)
{
    Rec::DeviceRecord combined;
    combined.serialNumber = 500;
    combined.productId = 2;
    combined.members = {{31, 13, "QJ6 A", "A", "a", 0x0A0B0C0D, 2}, {32, 22, "QJ3 B", "B", "b", 0, 4}};
    const uint32_t h = addScripted(greeting(Rec::deviceList({Rec::deviceRecord(combined)})));
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    const uint32_t item = itemBySerial(500);
    ASSERT_NE(item, 0u);

    uint32_t serials[4] = {};
    EXPECT_EQ(morvak_hw_devicelistitem_get_contained_serial_numbers(item, serials, 4), 2u);
    EXPECT_EQ(serials[1], 32u);
    EXPECT_EQ(morvak_hw_devicelistitemcombined_get_product_id(item, 32), 22u);
    char name[16] = {};
    morvak_hw_devicelistitemcombined_get_name_shortest(item, 31, name, sizeof name);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(morvak_hw_devicelistitemcombined_get_calibration_date(item, 31), 0x0D0C0A0Bu);
    EXPECT_EQ(morvak_hw_devicelistitemcombined_get_calibration_date(item, 32), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(morvak_hw_devicelistitemcombined_get_oscilloscope_channel_count(item, 32), 4u);
    EXPECT_EQ(morvak_hw_devicelistitemcombined_get_oscilloscope_channel_count(item, 33), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_CONTAINED_DEVICE_SERIALNUMBER);
}

// The device record read directly: masks, openers, and the member blob of product id 2.
TEST(NvsrvRecord, Table)
{
    auto server = makeObject<NVSRVServer>("127.0.0.1:1", nullptr);
    struct Case {
        const char* what;
        Rec::DeviceRecord record;
        bool valid;
        bool generatorOpened;
        std::string generatorOpener;
    };
    Rec::DeviceRecord base;
    base.serialNumber = 5;
    std::vector<Case> cases;
    cases.push_back({"all free", base, true, false, ""});
    Rec::DeviceRecord withOpener = base;
    withOpener.availableMask = 1;
    withOpener.openers = {"Bob"};
    cases.push_back({"generator held, opener", withOpener, true, true, "Bob"});
    Rec::DeviceRecord noOpener = base;
    noOpener.availableMask = 1;
    cases.push_back({"generator held, record ends", noOpener, true, true, "Unknown"});
    Rec::DeviceRecord otherBlob = base;
    otherBlob.productId = 5;
    otherBlob.containedBlob = Rec::Bytes {1, 2, 3};
    cases.push_back({"blob of another product skipped", otherBlob, true, false, ""});
    Rec::DeviceRecord shortBlob = otherBlob;
    shortBlob.productId = 2;
    cases.push_back({"combined, 3-byte blob", shortBlob, false, false, ""});
    Rec::DeviceRecord pastBlob = base;
    pastBlob.productId = 2;
    pastBlob.containedBlob = Rec::memberBlob({{1, 13, "x", "x", "x", 0, 2}});
    pastBlob.containedBlob->pop_back();
    cases.push_back({"combined, member past the blob", pastBlob, false, false, ""});

    for (const Case& c : cases) {
        const Rec::Bytes bytes = Rec::deviceRecord(c.record);
        Network::DataUnpacker reader(bytes.data(), bytes.size());
        if (!c.valid) {
            EXPECT_THROW(makeObject<DeviceListItemNVSRV>(server, reader), std::out_of_range) << c.what;
            continue;
        }
        auto item = makeObject<DeviceListItemNVSRV>(server, reader);
        EXPECT_EQ(item->getTypes(), 3u) << c.what;
        EXPECT_FALSE(item->isOscilloscopeOpened()) << c.what;
        EXPECT_EQ(item->isGeneratorOpened(), c.generatorOpened) << c.what;
        EXPECT_EQ(item->getOpenedBy(DeviceType::GENERATOR), c.generatorOpener) << c.what;
        EXPECT_FALSE(item->openOscilloscope(false)) << c.what;
        EXPECT_FALSE(item->isRemovable());
    }
}

TEST_F(Servers, DiscoveryListsAndConnectsWhatAnswersAsNvsrv)
{
    MorvakNwPeer::DnsSdResponder responder;
    server.setScript(0, afterTrigger(greeting(Rec::deviceList({record(77)})), {ScriptStep::close()}));
    server.setScript(1, greeting(Rec::deviceList({record(78)})));
    MorvakNwPeer::DnsSdResponder::Options options;
    options.port = server.port();
    responder.setOptions(options);
    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", responder.port(), 20), MORVAK_NW_SUCCESS);

    Added added;
    morvak_hw_network_servers_set_callback_added(&Added::callback, &added);
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    ASSERT_TRUE(eventually([&] { return itemBySerial(77) != 0; }));
    EXPECT_EQ(added.calls, 1);
    EXPECT_TRUE(eventually([&] { return morvak_hw_server_get_status(added.handle) == 2; }));
    // Answered again and again: still one server.
    const int seen = responder.queries();
    EXPECT_TRUE(eventually([&] { return responder.queries() > seen + 2; }));
    EXPECT_EQ(morvak_hw_network_servers_get_count(), 1u);
    EXPECT_EQ(added.calls, 1);

    // The control connection closes: entries gone; the next report connects again.
    ASSERT_TRUE(trigger(*object(added.handle)));
    EXPECT_TRUE(eventually([&] { return itemBySerial(78) != 0; }));
    EXPECT_EQ(itemBySerial(77), 0u);
    EXPECT_EQ(morvak_hw_network_servers_get_count(), 1u);

    morvak_hw_network_set_auto_detect_enabled(0);
    morvak_hw_network_servers_set_callback_added(nullptr, nullptr);
    morvak_nw_test_set_discovery_target(nullptr, 0, 0);
}

// One service published on two interfaces: the answers that come in on each name the host's
// address there, and the one that comes first names an address this host cannot reach. Discovery
// reports the service there first, then moves it to the address that accepts; the server list
// follows the move, so the service is listed once, connected, at the reachable address.
TEST_F(Servers, AServiceAnsweredOnTwoInterfacesIsListedOnceAtTheAddressThatConnects)
{
    MorvakNwPeer::DnsSdResponder responder;
    // Discovery's probe of the addresses takes a connection of its own first, which it closes.
    for (std::size_t connection = 0; connection < 4; ++connection)
        server.setScript(connection, greeting(Rec::deviceList({record(79)})));
    MorvakNwPeer::DnsSdResponder::Options options;
    options.port = server.port();
    options.addresses = {0x7F000002, 0x7F000001}; // nothing listens at 127.0.0.2
    options.rotate = true;
    responder.setOptions(options);
    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", responder.port(), 20), MORVAK_NW_SUCCESS);
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    const NVLPServers& servers = getLibraryContext()->getNVLPManager()->servers();
    const std::string reachable = server.url();
    const bool once = eventually([&] {
        const auto first = servers.getByIndex(0);
        return servers.count() == 1 && first && first->getUrl() == reachable
            && first->getStatus() == AbstractNVLPServer::CONNECTED && itemBySerial(79) != 0;
    });
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < servers.count(); ++i)
        if (const auto each = servers.getByIndex(i))
            listed.push_back(each->getUrl() + " status " + std::to_string(each->getStatus()));
    morvak_hw_network_set_auto_detect_enabled(0);
    morvak_nw_test_set_discovery_target(nullptr, 0, 0);
    EXPECT_TRUE(once) << "listed: " << ::testing::PrintToString(listed);
}

TEST(NvlpManagerReports, OnlyFoundOrSeenNvsrvReportsWithAddressCreateServers)
{
    morvak_hw_init();
    NVLPManager& manager = *getLibraryContext()->getNVLPManager();
    struct Case {
        const char* type;
        const char* address;
        uint32_t state;
    };
    for (const Case& c : std::vector<Case> {{"NVSRV", "127.0.0.1", 2},
                                            {"NVSRV", "127.0.0.1", 7},
                                            {"OTHER", "127.0.0.1", 0},
                                            {nullptr, "127.0.0.1", 0},
                                            {"NVSRV", nullptr, 0}}) {
        const morvak_nw_discovery_client_callback_data report {c.type, c.address, 9, c.state};
        manager.onServerFound(&report);
    }
    manager.onServerFound(nullptr);
    EXPECT_EQ(manager.servers().count(), 0u);
    morvak_hw_fini();
}

// An announcer can name any number of servers, and every restart of a server on a new port leaves
// its old entry. Servers found by detection that never connected are kept to the 64 found last;
// one that connected once stays listed however many follow.
TEST_F(Servers, DetectedServersThatNeverConnectedAreBoundedAndOneThatConnectedStays)
{
    NVLPManager& manager = *getLibraryContext()->getNVLPManager();
    server.setScript(0, greeting(Rec::deviceList({record(77)})));
    const std::string port = std::to_string(server.port());
    const morvak_nw_discovery_client_callback_data good {"NVSRV", "127.0.0.1", server.port(), 0};
    manager.onServerFound(&good);
    ASSERT_TRUE(eventually([&] { return itemBySerial(77) != 0; }));
    // 200 more, each at an address where nothing listens (127.0.0.2 to .201, the good server's port).
    for (uint32_t i = 0; i < 200; ++i) {
        const std::string address = "127.0.0." + std::to_string(2 + i);
        const morvak_nw_discovery_client_callback_data report {"NVSRV", address.c_str(), server.port(), 0};
        manager.onServerFound(&report);
    }
    EXPECT_LE(manager.servers().count(), 1u + 64u);
    EXPECT_NE(manager.servers().getByUrl("127.0.0.1:" + port), nullptr);
    EXPECT_NE(manager.servers().getByUrl("127.0.0.201:" + port), nullptr);
    EXPECT_EQ(manager.servers().getByUrl("127.0.0.2:" + port), nullptr);
    EXPECT_NE(itemBySerial(77), 0u);
}

namespace {

// The threads of this process now.
int threadCount()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    int threads = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "Threads: %d", &threads) == 1)
            break;
    std::fclose(status);
    return threads;
}

// Counts the servers detection lists and the most threads the process ran at any of them.
struct FloodWatch {
    std::atomic<int> added {0};
    std::atomic<int> mostThreads {0};
    static void callback(void* data, uint32_t handle)
    {
        auto* self = static_cast<FloodWatch*>(data);
        const int threads = threadCount();
        int most = self->mostThreads.load();
        while (threads > most && !self->mostThreads.compare_exchange_weak(most, threads)) { }
        ++self->added;
        morvak_hw_object_close(handle);
    }
};

} // namespace

// An announcer names 5,000 instances, each its own host at its own loopback address, all at a
// port where connection requests are dropped: they are found and listed (the control: at least a
// thousand, all of them on a machine that is not slow), yet the host runs fewer than 100 threads
// more than before at any time. Detection keeps at most 64
// connects under way, and the connect of a server it drops from its list (it keeps the 64 found
// last) ends at once.
TEST_F(Servers, AFloodOfAnnouncedServersCostsTheHostFewThreads)
{
    constexpr std::size_t INSTANCES = 5000;
    const NwTest::DroppingListener dropping(true);
    const uint16_t port = dropping.port();
    NwTest::FloodAnnouncer announcer(INSTANCES, [port](std::size_t i) {
        return NwTest::FloodAnnouncer::Instance {0x7F010000u + uint32_t(i), port};
    });
    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", announcer.port(), 20), MORVAK_NW_SUCCESS);
    const int before = threadCount();
    FloodWatch watch;
    morvak_hw_network_servers_set_callback_added(&FloodWatch::callback, &watch);
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    // The whole flood is waited for; the threads are judged over what of it a slow machine (a
    // sanitizer on two cores lists some 70 a second) got through in the time: a thousand listed
    // servers are ten times the thread bound, so a connect thread per server cannot pass.
    constexpr int ENOUGH = 1000;
    eventually([&] { return watch.added.load() >= int(INSTANCES); }, 60s);
    const int listed = watch.added.load();
    morvak_hw_network_set_auto_detect_enabled(0);
    morvak_hw_network_servers_set_callback_added(nullptr, nullptr);
    morvak_nw_test_set_discovery_target(nullptr, 0, 0);
    ASSERT_GE(listed, ENOUGH) << "the flood did not run: " << listed << " servers listed, "
                              << announcer.named() << " instances named";
    EXPECT_LE(getLibraryContext()->getNVLPManager()->servers().count(),
              NVLPManager::MAX_DETECTED_UNCONNECTED);
    EXPECT_LT(watch.mostThreads.load() - before, 100) << "threads before the flood: " << before;
}

namespace {

// What the host sees of the servers detection lists: the status each is listed with, and the
// status events that report CONNECTING.
struct ListedServers {
    struct Server {
        ListedServers* host = nullptr;
        uint32_t handle = 0;
    };
    std::array<Server, 64> servers;
    std::atomic<std::size_t> added {0};
    std::atomic<int> addedNotConnecting {0};
    std::atomic<int> connectingEvents {0};

    static void onAdded(void* data, uint32_t handle)
    {
        auto* self = static_cast<ListedServers*>(data);
        if (morvak_hw_server_get_status(handle) != MORVAK_HW_SERVER_STATUS_CONNECTING)
            ++self->addedNotConnecting;
        const std::size_t index = self->added++;
        if (index >= self->servers.size()) {
            morvak_hw_object_close(handle);
            return;
        }
        self->servers[index] = {self, handle};
        morvak_hw_object_set_event_callback(handle, &onEvent, &self->servers[index]);
    }
    static void onEvent(void* data, uint32_t event, uint32_t)
    {
        const auto* server = static_cast<const Server*>(data);
        if (event == MORVAK_HW_EVENT_SERVER_STATUS_CHANGED
            && morvak_hw_server_get_status(server->handle) == MORVAK_HW_SERVER_STATUS_CONNECTING)
            ++server->host->connectingEvents;
    }
    // No callback of the library refers to this afterwards.
    void release()
    {
        morvak_hw_network_servers_set_callback_added(nullptr, nullptr);
        for (std::size_t i = 0; i < std::min(added.load(), servers.size()); ++i) {
            morvak_hw_object_set_event_callback(servers[i].handle, nullptr, nullptr);
            morvak_hw_object_close(servers[i].handle);
        }
    }
};

} // namespace

// 40 instances of one host, each at its own port where connection requests are dropped: all are
// listed, and no more than 8 of them have their attempt under way at once; the others wait for
// their turn. To the host each is CONNECTING from the first (a server waiting for its turn is
// connecting), listed so, with no status event until its connect's outcome (the network
// library's bound on a connection, 10 s, is beyond the test).
TEST_F(Servers, DetectionConnectsAtMostEightServersOfOneHostAtOnce)
{
    constexpr std::size_t INSTANCES = 40;
    std::vector<std::unique_ptr<NwTest::DroppingListener>> ports;
    for (std::size_t i = 0; i < INSTANCES; ++i)
        ports.push_back(std::make_unique<NwTest::DroppingListener>());
    NwTest::FloodAnnouncer announcer(INSTANCES, [&ports](std::size_t i) {
        return NwTest::FloodAnnouncer::Instance {0x7F000001u, ports[i]->port()};
    });
    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", announcer.port(), 20), MORVAK_NW_SUCCESS);
    NVLPManager& manager = *getLibraryContext()->getNVLPManager();
    const NVLPServers& servers = manager.servers();
    const auto connecting = [&] {
        std::size_t count = 0;
        for (std::size_t i = 0; i < servers.count(); ++i)
            if (const auto server = servers.getByIndex(i))
                count += server->getStatus() == AbstractNVLPServer::CONNECTING ? 1 : 0;
        return count;
    };
    const auto underWay = [&] { return manager.detectedConnectsUnderWay("127.0.0.1"); };
    ListedServers host;
    morvak_hw_network_servers_set_callback_added(&ListedServers::onAdded, &host);
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    std::size_t most = 0;
    const bool listed = eventually([&] {
        most = std::max(most, underWay());
        return servers.count() == INSTANCES && connecting() == INSTANCES && underWay() == 8;
    });
    const int connectingEvents = host.connectingEvents.load();
    morvak_hw_network_set_auto_detect_enabled(0);
    host.release();
    morvak_nw_test_set_discovery_target(nullptr, 0, 0);
    EXPECT_TRUE(listed) << servers.count() << " listed, " << connecting() << " connecting, " << underWay()
                        << " under way";
    EXPECT_LE(most, 8u);
    EXPECT_EQ(host.added.load(), INSTANCES);
    EXPECT_EQ(host.addedNotConnecting.load(), 0);
    EXPECT_EQ(connectingEvents, 0);
}

// Host threads read while the server connects, changes its devices and disconnects.
TEST_F(Servers, ReadersDuringConnectCyclesRemoveWhileConnectingAndConcurrentConnects)
{
    for (std::size_t i = 0; i < 6; ++i) {
        auto steps = greeting(Rec::deviceList({record(200 + uint32_t(i))}));
        steps.push_back(ScriptStep::push(ADDED, record(300)));
        steps.push_back(ScriptStep::push(REMOVED, {44, 1, 0, 0}));
        server.setScript(i, steps);
    }
    const uint32_t h = add(server.url());
    std::atomic<bool> stop {false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            char buffer[64];
            while (!stop) {
                morvak_hw_server_get_name(h, buffer, sizeof buffer);
                morvak_hw_server_get_version(h, buffer, sizeof buffer);
                morvak_hw_server_get_ip_address(h, buffer, sizeof buffer);
                morvak_hw_server_get_ip_port(h);
                morvak_hw_devicelist_get_count();
            }
        });
    for (int cycle = 0; cycle < 3; ++cycle) {
        std::atomic<int> won {0};
        std::thread a([&] { won += morvak_hw_server_connect(h, 0) ? 1 : 0; });
        std::thread b([&] { won += morvak_hw_server_connect(h, 0) ? 1 : 0; });
        a.join();
        b.join();
        EXPECT_EQ(won, 1);
        EXPECT_TRUE(morvak_hw_server_disconnect(h, 1));
    }
    // Removed while connecting: off the list, and no entries stay behind.
    EXPECT_TRUE(morvak_hw_server_connect(h, 1));
    EXPECT_TRUE(morvak_hw_server_remove(h, 1));
    EXPECT_EQ(morvak_hw_network_servers_get_count(), 0u);
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_TRUE(eventually([&] { return morvak_hw_devicelist_get_count() == 0; }));
}

// The entries of the device list that carry `serial`.
int entriesWithSerial(uint32_t serial)
{
    int found = 0;
    const uint32_t count = morvak_hw_devicelist_get_count();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
        if (item && morvak_hw_devicelistitem_get_serial_number(item) == serial)
            ++found;
        morvak_hw_object_close(item);
    }
    return found;
}

// Holds the library's event loop with a task that waits, as a host's slow list callback would,
// until released (at the latest when it goes).
class LoopHold {
public:
    LoopHold()
    {
        getLibraryContext()->getEventLoop()->post([state = m_state] {
            std::unique_lock lock(state->mutex);
            state->holding = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->holding; });
    }
    ~LoopHold() { release(); }
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;

    void release()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
    };
    const std::shared_ptr<State> m_state = std::make_shared<State>();
};

Rec::Bytes serialBytes(uint32_t serial)
{
    return {uint8_t(serial), uint8_t(serial >> 8), uint8_t(serial >> 16), uint8_t(serial >> 24)};
}

// The most entries that one serial number has in the device list, read in one step.
int mostEntriesOfOneSerial()
{
    DeviceList& list = *getLibraryContext()->getDeviceList();
    std::map<uint32_t, int> entries;
    DeviceList::Lock lock(list);
    int most = 0;
    for (const auto& item : list.items(lock))
        most = std::max(most, ++entries[item->getSerialNumber()]);
    return most;
}

// A server that loses its connection and connects again lists each instrument once, also while
// the library's loop is busy: the entries of the connection that went leave the list with the
// disconnect, not when the loop gets round to them. The same for an instrument that the server
// reports removed and then added again.
TEST_F(Servers, EntriesLeaveTheListWithTheirConnectionEvenWhileTheLoopIsBusy)
{
    constexpr uint32_t FIRST = 27010, SECOND = 27011, MARKER = 27012;
    const Rec::Bytes list = Rec::deviceList({record(FIRST), record(SECOND)});
    server.setScript(1,
                     afterTrigger(greeting(list),
                                  {ScriptStep::push(REMOVED, serialBytes(FIRST)),
                                   ScriptStep::push(ADDED, record(FIRST, "Again")),
                                   ScriptStep::push(ADDED, record(MARKER))}));
    const uint32_t h = addScripted(greeting(list));
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    ASSERT_EQ(morvak_hw_devicelist_get_count(), 2u);

    LoopHold hold;
    ASSERT_TRUE(morvak_hw_server_disconnect(h, 1));
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 0u);
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 2u);
    EXPECT_EQ(entriesWithSerial(FIRST), 1);
    EXPECT_EQ(entriesWithSerial(SECOND), 1);

    ASSERT_TRUE(trigger(*object(h)));
    ASSERT_TRUE(eventually([&] { return entriesWithSerial(MARKER) == 1; }));
    EXPECT_EQ(entriesWithSerial(FIRST), 1);
    const uint32_t again = itemBySerial(FIRST);
    EXPECT_EQ(text(morvak_hw_devicelistitem_get_name, again), "Again");
    morvak_hw_object_close(again);

    // Once the loop runs again, the host hears that the first connection's entries went.
    struct Removed {
        std::mutex mutex;
        std::vector<uint32_t> serials;
        static void callback(void* data, uint32_t, uint32_t serial)
        {
            auto* self = static_cast<Removed*>(data);
            std::lock_guard lock(self->mutex);
            self->serials.push_back(serial);
        }
        std::vector<uint32_t> sorted()
        {
            std::lock_guard lock(mutex);
            std::vector<uint32_t> copy = serials;
            std::sort(copy.begin(), copy.end());
            return copy;
        }
    } removed;
    morvak_hw_devicelist_set_callback_device_removed(&Removed::callback, &removed);
    hold.release();
    EXPECT_TRUE(eventually([&] { return removed.sorted() == std::vector<uint32_t> {FIRST, SECOND}; }));
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 3u);
    morvak_hw_devicelist_set_callback_device_removed(nullptr, nullptr);
}

// Puts a forced disconnect and an asynchronous connect of the server between a message
// handler's first check that its connection is current and what the handler does: at the first
// message `command` of the control connection, then `inGap` (say, wait until the new
// connection listed its entries). The old connection is held here, so the test can wait until
// its handler has ended.
class HandlerGap {
public:
    using InGap = std::function<void(NVSRVServer&)>;

    HandlerGap(uint32_t command, InGap inGap)
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.command = command;
        s.inGap = std::move(inGap);
        s.used = false;
        s.done = false;
        s.held.reset();
        NVSRVServer::setMessageCheckedHook(&HandlerGap::hook);
    }
    ~HandlerGap()
    {
        NVSRVServer::setMessageCheckedHook(nullptr);
        endHandler();
    }
    HandlerGap(const HandlerGap&) = delete;
    HandlerGap& operator=(const HandlerGap&) = delete;

    // Waits until the gap was used, then until the handler that stood in it has returned.
    bool waitUntilHandled()
    {
        State& s = state();
        {
            std::unique_lock lock(s.mutex);
            if (!s.changed.wait_for(lock, Morvak::Testing::HANG_GUARD, [&] { return s.done; }))
                return false;
        }
        endHandler();
        return true;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        uint32_t command = 0;
        InGap inGap;
        bool used = false;
        bool done = false;
        std::shared_ptr<Network::Connection> held;
    };
    // Lives as long as the process: a late message of another connection may still look here.
    static State& state()
    {
        static State s;
        return s;
    }
    static void hook(NVSRVServer& server, uint32_t command)
    {
        State& s = state();
        InGap inGap;
        {
            std::lock_guard lock(s.mutex);
            if (command != s.command || s.used)
                return;
            s.used = true;
            s.held = server.getConnection();
            inGap = s.inGap;
        }
        server.disconnect(true);
        server.connect(true);
        if (inGap)
            inGap(server);
        std::lock_guard lock(s.mutex);
        s.done = true;
        s.changed.notify_all();
    }
    // Removing the handler waits for a running call of it; the connection then goes.
    static void endHandler()
    {
        std::shared_ptr<Network::Connection> held;
        {
            std::lock_guard lock(state().mutex);
            held = std::move(state().held);
        }
        if (held)
            held->setEventHandler({});
    }
};

// The device-list reply of a connection that has gone never reports CONNECTED for the next
// attempt, whose own list has not come (here it never comes).
TEST_F(Servers, TheListReplyOfAGoneConnectionDoesNotReportTheNextAttemptConnected)
{
    constexpr uint32_t SERIAL = 27020;
    const uint32_t h = addScripted(greeting(Rec::deviceList({record(SERIAL)})));
    auto unanswered = greeting(Rec::deviceList({record(SERIAL)}));
    unanswered.back() = ScriptStep::silence(LIST);
    server.setScript(1, unanswered);
    HandlerGap gap(LIST, {});
    // Synchronous on a thread of its own (joined when it goes, also after a failed assertion):
    // it waits while an attempt is CONNECTING.
    std::jthread first([&] { morvak_hw_server_connect(h, 0); });
    ASSERT_TRUE(gap.waitUntilHandled());
    EXPECT_EQ(morvak_hw_server_get_status(h), MORVAK_HW_SERVER_STATUS_CONNECTING);
    EXPECT_EQ(events.snapshot(), (std::vector<uint32_t> {1, 3, 0, 1}));
    EXPECT_EQ(entriesWithSerial(SERIAL), 0);
    EXPECT_TRUE(morvak_hw_server_disconnect(h, 1));
    first.join();
}

// A removal or opened-state message of a connection that has gone never reaches the entry the
// next connection listed for the same serial number.
TEST_F(Servers, DeviceMessagesOfAGoneConnectionLeaveTheNextConnectionsEntryAlone)
{
    constexpr uint32_t SERIAL = 27030;
    struct Case {
        const char* name;
        uint16_t command;
        Rec::Bytes payload;
    };
    const std::vector<Case> cases {
        {"removed", REMOVED, serialBytes(SERIAL)},
        {"opened elsewhere", OPENED, Rec::openedChange(SERIAL, 1, false, "Eve")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer scripted;
        const Rec::Bytes list = Rec::deviceList({record(SERIAL)});
        scripted.setScript(0, afterTrigger(greeting(list), {ScriptStep::push(c.command, c.payload)}));
        scripted.setScript(1, greeting(list));
        const uint32_t h = add(scripted.url());
        ASSERT_TRUE(morvak_hw_server_connect(h, 0));
        HandlerGap gap(c.command, [&](NVSRVServer&) {
            // The new connection has listed its entry before the old handler goes on.
            EXPECT_TRUE(eventually(
                [&] { return morvak_hw_server_get_status(h) == MORVAK_HW_SERVER_STATUS_CONNECTED; }));
        });
        ASSERT_TRUE(trigger(*object(h)));
        ASSERT_TRUE(gap.waitUntilHandled());
        EXPECT_EQ(scripted.connectionsAccepted(), 2u);
        EXPECT_EQ(entriesWithSerial(SERIAL), 1);
        const uint32_t item = itemBySerial(SERIAL);
        EXPECT_TRUE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
        morvak_hw_object_close(item);
        EXPECT_TRUE(morvak_hw_network_servers_remove(scripted.url().c_str(),
                                                     static_cast<uint32_t>(scripted.url().size()), 1));
        morvak_hw_object_close(h);
    }
}

// At the first look of an asynchronous connect's wait, disconnects the server there and lets the
// wait look only once the next connect has claimed CONNECTING: the wait wakes only after a
// disconnect and a new connect both happened.
class StaleWait {
public:
    StaleWait()
    {
        looks() = 0;
        AbstractNVLPServer::setAttemptWaitHook(&StaleWait::hook);
    }
    ~StaleWait() { AbstractNVLPServer::setAttemptWaitHook(nullptr); }
    StaleWait(const StaleWait&) = delete;
    StaleWait& operator=(const StaleWait&) = delete;

    // How many looks the waits of all attempts have taken.
    static std::atomic<int>& looks()
    {
        static std::atomic<int> count {0};
        return count;
    }

private:
    static void hook(AbstractNVLPServer& server)
    {
        if (looks()++ != 0)
            return;
        server.disconnect(true);
        eventually([&] { return server.getStatus() == AbstractNVLPServer::CONNECTING; });
    }
};

// The waiting thread of an attempt that a disconnect ended leaves at once, even when the status
// is CONNECTING again by then: the next asynchronous connect, which waits for that thread before
// it starts its own, returns long before the connect bound and connects.
TEST_F(Servers, AnAttemptsWaitThatWakesAfterTheNextConnectsClaimEndsAtOnce)
{
    constexpr uint32_t SERIAL = 27040;
    constexpr auto BOUND = 5s;
    AbstractNVLPServer::connectBound() = BOUND;
    const Rec::Bytes list = Rec::deviceList({record(SERIAL)});
    server.setScript(1, greeting(list));
    const uint32_t h = addScripted(greeting(list));
    StaleWait stale;
    ASSERT_TRUE(morvak_hw_server_connect(h, 1));
    ASSERT_TRUE(eventually([&] { return events.snapshot().size() >= 3; }));
    ASSERT_EQ(morvak_hw_server_get_status(h), MORVAK_HW_SERVER_STATUS_DISCONNECTED);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(morvak_hw_server_connect(h, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, BOUND / 5);
    EXPECT_TRUE(
        eventually([&] { return morvak_hw_server_get_status(h) == MORVAK_HW_SERVER_STATUS_CONNECTED; }));
    EXPECT_EQ(entriesWithSerial(SERIAL), 1);
    EXPECT_EQ(server.connectionsAccepted(), 2u);
    // The next attempt's wait has read the bound before the fixture sets it back.
    EXPECT_TRUE(eventually([] { return StaleWait::looks() >= 2; }));
}

// Throws at the opening request `command` once the instrument `serial`, announced by the server
// before that request, is listed: a send failing on a connection that has just closed.
class FailingRequest {
public:
    FailingRequest(uint32_t command, uint32_t serial)
    {
        state() = {command, serial};
        NVSRVServer::setOpeningRequestHook(&FailingRequest::hook);
    }
    ~FailingRequest() { NVSRVServer::setOpeningRequestHook(nullptr); }
    FailingRequest(const FailingRequest&) = delete;
    FailingRequest& operator=(const FailingRequest&) = delete;

private:
    struct State {
        uint32_t command = 0;
        uint32_t serial = 0;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    static void hook(NVSRVServer&, uint32_t command)
    {
        if (command != state().command)
            return;
        eventually([] { return entriesWithSerial(state().serial) == 1; });
        throw Network::ErrorConnectionAlreadyStopped();
    }
};

// A start that fails after its connection is up leaves nothing behind: the connection is closed,
// the instrument the server announced meanwhile leaves the list, and the host hears CONNECTING,
// DISCONNECTED with CONNECT_FAILED. The next connect starts afresh.
TEST_F(Servers, AStartThatFailsAfterConnectingClosesItsConnectionAndTakesItsEntriesOut)
{
    constexpr uint32_t SERIAL = 27050;
    const uint32_t h = addScripted({ScriptStep::reply(INFO, Rec::serverInformation({})),
                                    ScriptStep::reply(FLAG_A, {1}), ScriptStep::reply(FLAG_B, {0}),
                                    ScriptStep::reply(HELLO), ScriptStep::push(ADDED, record(SERIAL))});
    server.setScript(1, greeting(Rec::deviceList({record(SERIAL, "Again")})));
    {
        FailingRequest failing(LIST, SERIAL);
        EXPECT_FALSE(morvak_hw_server_connect(h, 0));
    }
    EXPECT_EQ(morvak_hw_server_get_status(h), MORVAK_HW_SERVER_STATUS_DISCONNECTED);
    EXPECT_EQ(morvak_hw_server_get_last_error(h), MORVAK_HW_SERVER_ERROR_CONNECT_FAILED);
    EXPECT_EQ(events.snapshot(), (std::vector<uint32_t> {1, 0}));
    EXPECT_EQ(entriesWithSerial(SERIAL), 0);
    EXPECT_EQ(object(h)->getConnection(), nullptr);
    EXPECT_TRUE(server.waitClosedByClient(0, 2s));

    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    EXPECT_EQ(entriesWithSerial(SERIAL), 1);
    const uint32_t item = itemBySerial(SERIAL);
    EXPECT_EQ(text(morvak_hw_devicelistitem_get_name, item), "Again");
    morvak_hw_object_close(item);
}

// Asynchronous and synchronous connects, forced disconnects, lookups and removals of one server
// with two instruments race for many rounds: nothing hangs (a connection is never destroyed under
// a lock its own handler waits for), no listing while they race shows an instrument twice, and
// afterwards each instrument has exactly one entry.
TEST_F(Servers, RacingConnectsDisconnectsLookupsAndRemovalsNeitherHangNorDuplicateEntries)
{
    constexpr uint32_t SERIAL = 777, OTHER = 778;
    // Every connection greets, and the server lets go of each the host closes. The host closes a
    // connection it gave up asynchronously, a little later: connected as fast as the machine lets
    // them, the racing threads held 3,000 connections (10,000 descriptors) of one round at once
    // here, and on a quicker run the process's descriptor limit, so that the connect after the race
    // failed for want of one. So each round makes a bounded number of connects, then races on
    // with disconnects, lookups and listings only.
    server.setDefaultScript(greeting(Rec::deviceList({record(SERIAL), record(OTHER)})));
    const std::string url = server.url();
    Watchdog watchdog(120s, "racing connects and disconnects");
    // The host reads the list at every change, as a user interface does: the loop that delivers
    // the notices is kept busy.
    const auto relist = [](void*, uint32_t, uint32_t serial) { entriesWithSerial(serial); };
    morvak_hw_devicelist_set_callback_device_added(relist, nullptr);
    morvak_hw_devicelist_set_callback_device_removed(relist, nullptr);
    constexpr int ROUNDS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        const uint32_t h = add(url);
        ASSERT_NE(h, 0u);
        std::atomic<bool> stop {false};
        // Each connecting thread connects at most 600 times a round.
        const auto connecting = [&](uint8_t async) {
            return [&, async] {
                for (int i = 0; i < 600 && !stop; ++i)
                    morvak_hw_server_connect(h, async);
            };
        };
        std::vector<std::thread> threads;
        // First the pair alone: asynchronous connects against forced disconnects.
        threads.emplace_back(connecting(1));
        threads.emplace_back([&] {
            while (!stop)
                morvak_hw_server_disconnect(h, 1);
        });
        std::this_thread::sleep_for(500ms);
        threads.emplace_back(connecting(1));
        threads.emplace_back(connecting(0));
        threads.emplace_back([&] {
            while (!stop) {
                morvak_hw_server_disconnect(h, 1);
                std::this_thread::yield();
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                const uint32_t looked
                    = morvak_hw_network_servers_get_by_url(url.c_str(), static_cast<uint32_t>(url.size()));
                morvak_hw_devicelistitem_get_ip_port(morvak_hw_devicelist_get_item_by_serial_number(SERIAL));
                morvak_hw_object_close(looked);
            }
        });
        // Every listing while they race, not only the last.
        std::atomic<int> listings {0}, most {0};
        threads.emplace_back([&] {
            while (!stop) {
                most = std::max(most.load(), mostEntriesOfOneSerial());
                ++listings;
            }
        });
        std::this_thread::sleep_for(250ms);
        // At least one listing while they race, however late a loaded machine runs its thread.
        while (listings.load() == 0)
            std::this_thread::sleep_for(1ms);
        stop = true;
        for (auto& thread : threads)
            thread.join();
        EXPECT_GT(listings.load(), 0) << "round " << round;
        EXPECT_LE(most.load(), 1) << "round " << round << ": an instrument listed twice";
        // The state the races left, then a forced disconnect and a synchronous reconnect.
        morvak_hw_server_disconnect(h, 1);
        ASSERT_TRUE(morvak_hw_server_connect(h, 0)) << "round " << round;
        EXPECT_TRUE(eventually([&] { return entriesWithSerial(SERIAL) == 1; })) << "round " << round;
        EXPECT_EQ(entriesWithSerial(SERIAL), 1) << "round " << round;
        EXPECT_EQ(entriesWithSerial(OTHER), 1) << "round " << round;
        if (round + 1 < ROUNDS) {
            // Removed, in every other round while another thread still connects it.
            std::thread connector([&] {
                for (int i = 0; round % 2 == 0 && i < 20; ++i)
                    morvak_hw_server_connect(h, i % 2);
            });
            EXPECT_TRUE(morvak_hw_network_servers_remove(url.c_str(), static_cast<uint32_t>(url.size()), 1));
            connector.join();
            EXPECT_TRUE(eventually([&] { return entriesWithSerial(SERIAL) + entriesWithSerial(OTHER) == 0; }))
                << "round " << round;
        }
        morvak_hw_object_close(h);
    }
    morvak_hw_devicelist_set_callback_device_added(nullptr, nullptr);
    morvak_hw_devicelist_set_callback_device_removed(nullptr, nullptr);
    // Fini with a server still listed and connected ends too.
    morvak_hw_fini();
    morvak_hw_init();
}

} // namespace

// --- opening remote instruments ----------------------------------------------------------

namespace {

namespace Inst = Morvak::Testing::Nvsrv;

Inst::Bytes qj6GeneratorInformation()
{
    Inst::GeneratorDescription d;
    QJ6::buildGeneratorCapabilitiesQJ6(d.capabilities);
    d.verify = {8195, 5, {}};
    return Inst::generatorInformation({}, d);
}

// Closes its handle when the instrument is removed, from inside the callback.
struct ClosingHost {
    std::atomic<uint32_t> handle {0};
    std::atomic<int> removed {0};
    static void callback(void* data, uint32_t event, uint32_t)
    {
        auto* self = static_cast<ClosingHost*>(data);
        if (event == MORVAK_HW_EVENT_OBJECT_REMOVED) {
            morvak_hw_object_close(self->handle.exchange(0));
            ++self->removed;
        }
    }
};

// A device request of `scope`, made on a thread of its own, waits on the server's connection
// `connection`, which never answers it; then `end` must end the call with a failure at once (the
// watchdog, `what`, fires at 20 s otherwise; the request's own time-out is 30 s).
void endWaitingRequest(const ScriptedServer& server, std::size_t connection, uint32_t scope, const char* what,
                       const std::function<void()>& end)
{
    Watchdog watchdog(20s, what);
    std::atomic<bool> returned {false};
    std::thread caller([&] {
        uint8_t out[4] = {};
        uint32_t outLength = sizeof out;
        EXPECT_FALSE(morvak_hw_object_io(scope, 0x777, nullptr, 0, out, &outLength));
        returned = true;
    });
    const auto asked = [&] {
        const auto frames = server.arrived();
        return std::any_of(frames.begin(), frames.end(),
                           [&](const auto& f) { return f.connection == connection && f.command == 0x301; });
    };
    EXPECT_TRUE(eventually(asked));
    EXPECT_FALSE(returned.load());
    end();
    caller.join();
}

} // namespace

// A call waits for a frozen server's reply; closing the instrument's last handle, or the last
// fini, ends it at once with a failure instead of at the request's time-out.
TEST_F(Servers, ClosingTheHandleOrFiniEndsARequestWaitingOnAFrozenServer)
{
    const uint32_t h = addScripted(greeting(Rec::deviceList({record(27002)})));
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    const uint32_t item = itemBySerial(27002);
    ASSERT_NE(item, 0u);
    for (const bool byFini : {false, true}) {
        const std::size_t connection = server.connectionsAccepted();
        server.setScript(connection,
                         {ScriptStep::reply(0x102),
                          ScriptStep::reply(0x400, Inst::scopeInformation({}, Inst::qj6Scope())),
                          ScriptStep::silence(0x301)});
        const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        ASSERT_NE(scope, 0u);
        endWaitingRequest(server, connection, scope,
                          byFini ? "a request waiting through fini" : "a request waiting through close", [&] {
                              if (byFini)
                                  morvak_hw_fini();
                              else
                                  morvak_hw_object_close(scope);
                          });
        if (byFini)
            morvak_hw_init();
    }
}

// A synchronous connect that its server holds, by never answering once connected or by never
// taking the connection, ends with the last fini at once instead of at its bound (30 s; the
// network library's own bound on a connection made ten times longer here).
TEST_F(Servers, FiniEndsASynchronousConnectItsServerHolds)
{
    ASSERT_EQ(morvak_nw_test_set_time_scale(10.0), MORVAK_NW_SUCCESS);
    NwTest::DroppingListener dropping;
    ScriptedServer silent;
    auto steps = greeting({});
    steps.back() = ScriptStep::silence(LIST);
    silent.setScript(0, steps);
    struct Case {
        const char* what;
        std::string url;
    };
    for (const Case& c :
         {Case {"accepted and never answered", silent.url()}, Case {"never accepted", dropping.url()}}) {
        SCOPED_TRACE(c.what);
        Watchdog watchdog(25s, c.what);
        const uint32_t h = add(c.url);
        std::atomic<bool> connectReturned {false};
        std::thread caller([&] {
            EXPECT_FALSE(morvak_hw_server_connect(h, 0));
            connectReturned = true;
        });
        EXPECT_TRUE(
            eventually([&] { return morvak_hw_server_get_status(h) == MORVAK_HW_SERVER_STATUS_CONNECTING; }));
        std::mutex mutex;
        std::condition_variable cv;
        bool finiReturned = false;
        std::thread finisher([&] {
            morvak_hw_fini();
            std::lock_guard lock(mutex);
            finiReturned = true;
            cv.notify_all();
        });
        {
            // Far below either bound, far above what ending a wait takes.
            std::unique_lock lock(mutex);
            EXPECT_TRUE(cv.wait_for(lock, Morvak::Testing::HANG_GUARD, [&] { return finiReturned; }))
                << "fini waited for the connect";
        }
        finisher.join();
        caller.join();
        EXPECT_TRUE(connectReturned.load());
        morvak_hw_init();
    }
}

// The same for an oscilloscope that measures in stream mode only, which the host reaches through
// the virtual block mode wrapped around it: closing its handle ends the waiting request too.
TEST_F(Servers, ClosingTheHandleOfAStreamOnlyScopeEndsARequestWaitingOnAFrozenServer)
{
    const uint32_t h = addScripted(greeting(Rec::deviceList({record(27003)})));
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    const uint32_t item = itemBySerial(27003);
    ASSERT_NE(item, 0u);
    Inst::ScopeDescription streamOnly = Inst::qj6Scope();
    streamOnly.capabilities.measureModes = 1;
    const std::size_t connection = server.connectionsAccepted();
    server.setScript(connection,
                     {ScriptStep::reply(0x102),
                      ScriptStep::reply(0x400, Inst::scopeInformation({}, streamOnly)),
                      ScriptStep::silence(0x301)});
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    ASSERT_NE(scope, 0u);
    // Wrapped: block mode is offered although the instrument itself streams only.
    EXPECT_EQ(morvak_hw_oscilloscope_get_measure_modes(scope), 3u);
    endWaitingRequest(server, connection, scope, "a request of a stream-only scope waiting through close",
                      [&] { morvak_hw_object_close(scope); });
}

TEST_F(Servers, OpeningRemoteInstrumentsOnTheirOwnConnections)
{
    const uint32_t h = addScripted(greeting(Rec::deviceList({record(27001)})));
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    const uint32_t item = itemBySerial(27001);
    ASSERT_NE(item, 0u);

    // The server refuses: its device is gone; nothing counts as opened.
    server.setScript(1, {ScriptStep::errorReply(0x102, 5)});
    EXPECT_EQ(morvak_hw_devicelistitem_open_oscilloscope(item), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_OBJECT_GONE);
    EXPECT_TRUE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
    server.setScript(2, {ScriptStep::errorReply(0x102, 4)});
    EXPECT_EQ(morvak_hw_devicelistitem_open_oscilloscope(item), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);

    server.setScript(3,
                     {ScriptStep::reply(0x102),
                      ScriptStep::reply(0x400, Inst::scopeInformation({}, Inst::qj6Scope())),
                      ScriptStep::reply(0x301, Inst::ioReply({})), ScriptStep::close()});
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    ASSERT_NE(scope, 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    const auto open = server.arrived();
    const auto request
        = std::find_if(open.begin(), open.end(), [](const auto& f) { return f.connection == 3; });
    ASSERT_NE(request, open.end());
    EXPECT_EQ(request->payload, (Rec::Bytes {0x79, 0x69, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
    EXPECT_FALSE(morvak_hw_server_disconnect(h, 0)); // an instrument is open

    // A forced open hands out the same hardware without a new connection.
    auto entry
        = std::dynamic_pointer_cast<DeviceListItemNVSRV>(getLibraryContext()->getHandleList()->get(item));
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->openOscilloscope(false));
    auto first = entry->openOscilloscope(true);
    ASSERT_TRUE(first);
    EXPECT_EQ(entry->openOscilloscope(true), first);
    entry->setClosed(DeviceType::OSCILLOSCOPE);
    entry->setClosed(DeviceType::OSCILLOSCOPE);
    EXPECT_EQ(server.connectionsAccepted(), 4u);

    // Two generators opened one after the other both count as in use.
    server.setScript(4, {ScriptStep::reply(0x103), ScriptStep::reply(0x500, qj6GeneratorInformation())});
    server.setScript(5, {ScriptStep::reply(0x103), ScriptStep::reply(0x500, qj6GeneratorInformation())});
    const uint32_t g1 = morvak_hw_devicelistitem_open_generator(item);
    const uint32_t g2 = morvak_hw_devicelistitem_open_generator(item);
    ASSERT_NE(g1, 0u);
    ASSERT_NE(g2, 0u);
    EXPECT_NE(g1, g2);

    // The server closes the oscilloscope's connection: the host hears of it and closes its
    // handle from inside the callback.
    ClosingHost host;
    host.handle = scope;
    morvak_hw_object_set_event_callback(scope, &ClosingHost::callback, &host);
    first.reset();
    morvak_hw_object_io(scope, 0x777, nullptr, 0, nullptr, nullptr);
    ASSERT_TRUE(eventually([&] { return host.removed.load() == 1; }));

    morvak_hw_object_close(g1);
    EXPECT_TRUE(entry->hasOpenedInstrument()); // the second generator still lives
    morvak_hw_object_close(g2);
    EXPECT_TRUE(eventually([&] { return !entry->hasOpenedInstrument(); }));
    EXPECT_TRUE(morvak_hw_server_disconnect(h, 0));
}

// An open the server never answers fails after one request's time-out: one request on the wire,
// not a second attempt that doubles the wait. Held and closing front objects are still waited for
// (the local cases are in the API tests).
TEST_F(Servers, AnOpenTheServerNeverAnswersIsAskedOnce)
{
    const uint32_t h = addScripted(greeting(Rec::deviceList({record(27004)})));
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    const uint32_t item = itemBySerial(27004);
    ASSERT_NE(item, 0u);
    constexpr double SCALE = 0.005; // the open's 30 s -> 150 ms
    ASSERT_EQ(morvak_nw_test_set_time_scale(SCALE), MORVAK_NW_SUCCESS);
    struct Case {
        uint16_t command;
        uint32_t (*open)(uint32_t);
    };
    for (const Case c : {Case {0x102, morvak_hw_devicelistitem_open_oscilloscope},
                         Case {0x103, morvak_hw_devicelistitem_open_generator}}) {
        SCOPED_TRACE(c.command);
        const std::size_t before = server.connectionsAccepted();
        server.setScript(before, {ScriptStep::silence(c.command)});
        server.setScript(before + 1, {ScriptStep::silence(c.command)});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.open(item), 0u);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30s * SCALE);
        const auto frames = server.arrived();
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                                [&](const auto& f) { return f.command == c.command; }),
                  1);
        EXPECT_EQ(server.connectionsAccepted(), before + 1);
    }
}

// The frame cap and budget lowered to 8 MiB a frame and 32 MiB in all (so 8 MiB a server's share)
// while it lives.
struct LoweredFrameBudget {
    static constexpr uint32_t MiB = 1u << 20;
    LoweredFrameBudget()
    {
        EXPECT_EQ(morvak_nw_test_set_frame_cap(8 * MiB), MORVAK_NW_SUCCESS);
        EXPECT_EQ(morvak_nw_test_set_frame_budget(32 * MiB), MORVAK_NW_SUCCESS);
    }
    ~LoweredFrameBudget()
    {
        morvak_nw_test_set_frame_cap(256 * MiB);
        morvak_nw_test_set_frame_budget(1024 * MiB);
    }
};

// Four servers that answer the first request of each connection with a frame claiming the largest
// size, send a quarter of it (so that its buffer takes the whole length) and then hold it: between
// them they fill the lowered frame budget.
struct HostileServers {
    static constexpr std::size_t COUNT = 4;

    HostileServers()
    {
        RawFrame claim;
        claim.kind = 2;
        claim.command = INFO;
        claim.requestId = 1;
        claim.length = 8 * LoweredFrameBudget::MiB;
        claim.payload.assign(2 * LoweredFrameBudget::MiB + 1, 0x48);
        const std::vector<uint8_t> bytes = claim.bytes();
        // Every connection's script, however often a server is connected again (one found again
        // is); one copy a server, not one for each connection it might get.
        for (std::size_t i = 0; i < COUNT; ++i) {
            servers.push_back(std::make_unique<ScriptedServer>());
            servers.back()->setDefaultScript({ScriptStep::raw(bytes)});
        }
    }
    // Until each has had the greeting's five requests (and so sent its claim).
    bool waitForTheirClaims() const
    {
        return std::all_of(servers.begin(), servers.end(),
                           [](const auto& each) { return each->waitForArrivals(5); });
    }

    std::vector<std::unique_ptr<ScriptedServer>> servers;
};

// Holds the connect waits of the servers at the given URLs at their first look, once their bound
// has begun, until let go: while held, none of them can reach its bound and so free what it
// claims, however long the machine takes over what the test does meanwhile.
class HeldWaits {
public:
    explicit HeldWaits(const std::vector<std::unique_ptr<ScriptedServer>>& servers)
    {
        std::lock_guard lock(state().mutex);
        state().urls.clear();
        for (const auto& each : servers)
            state().urls.insert(each->url());
        state().held.clear();
        state().released = false;
        AbstractNVLPServer::setAttemptWaitHook(&HeldWaits::hook);
    }
    ~HeldWaits()
    {
        release();
        AbstractNVLPServer::setAttemptWaitHook(nullptr);
    }
    HeldWaits(const HeldWaits&) = delete;
    HeldWaits& operator=(const HeldWaits&) = delete;

    // Until every one's wait is held (false only at the hang guard).
    bool allHeld()
    {
        std::unique_lock lock(state().mutex);
        return state().cv.wait_for(lock, HANG_GUARD, [] { return state().held == state().urls; });
    }
    void release()
    {
        {
            std::lock_guard lock(state().mutex);
            state().released = true;
        }
        state().cv.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::set<std::string> urls;
        std::set<std::string> held;
        bool released = false;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    static void hook(AbstractNVLPServer& server)
    {
        std::unique_lock lock(state().mutex);
        if (state().urls.count(server.getUrl()) == 0)
            return;
        state().held.insert(server.getUrl());
        state().cv.notify_all();
        state().cv.wait(lock, [] { return state().released; });
    }
};

// The good server's instrument opened on the server's connection 1 and used once: the io request
// reaches the server.
void openAndMeasure(ScriptedServer& server, uint32_t item)
{
    server.setScript(1,
                     {ScriptStep::reply(0x102),
                      ScriptStep::reply(0x400, Inst::scopeInformation({}, Inst::qj6Scope())),
                      ScriptStep::reply(0x301, Inst::ioReply({}))});
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    ASSERT_NE(scope, 0u) << morvak_hw_get_last_status_str();
    uint8_t out[4] = {};
    uint32_t outLength = sizeof out;
    morvak_hw_object_io(scope, 0x777, nullptr, 0, out, &outLength);
    EXPECT_TRUE(eventually([&] {
        const auto frames = server.arrived();
        return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.command == 0x301; });
    }));
    morvak_hw_object_close(scope);
}

// Four hostile servers fill the frame budget between them. A good server still connects, lists its
// instrument, opens it and uses it: its frames take back the buffer of a server holding more,
// whose connection closes. The hostile servers end disconnected.
TEST_F(Servers, AGoodServerIsServedWhileFourHostileServersHoldTheFrameBudget)
{
    const LoweredFrameBudget lowered;
    AbstractNVLPServer::connectBound() = 5s;
    const HostileServers hostile;
    HeldWaits held(hostile.servers);
    std::vector<uint32_t> hostileHandles;
    for (const auto& each : hostile.servers) {
        hostileHandles.push_back(add(each->url()));
        ASSERT_TRUE(morvak_hw_server_connect(hostileHandles.back(), 1));
    }
    ASSERT_TRUE(hostile.waitForTheirClaims());
    ASSERT_TRUE(held.allHeld());
    // The hostile servers keep their bound; the good one is given up only at the hang guard.
    AbstractNVLPServer::connectBound() = HANG_GUARD;
    std::this_thread::sleep_for(200ms); // their claims are read meanwhile

    const uint32_t h = addScripted(greeting(Rec::deviceList({record(27005)})));
    ASSERT_TRUE(morvak_hw_server_connect(h, 0));
    const uint32_t item = itemBySerial(27005);
    ASSERT_NE(item, 0u);
    openAndMeasure(server, item);
    EXPECT_EQ(morvak_hw_server_get_status(h), uint32_t(MORVAK_HW_SERVER_STATUS_CONNECTED));
    held.release();
    for (const uint32_t each : hostileHandles) {
        EXPECT_TRUE(eventually([&] { return morvak_hw_server_get_status(each) == 0u; }));
        morvak_hw_object_close(each);
    }
}

// The same with every server found by automatic detection, each announced on multicast DNS (in a
// network namespace of its own): the hostile ones are found and hold the budget first, then the
// good one announces itself, is connected, lists its instrument and is used.
TEST_F(Servers, AGoodServerFoundByDiscoveryIsServedWhileFourHostileServersHoldTheFrameBudget)
{
    if (!PrivateNetwork::inside()) {
        PrivateNetwork::runCurrentTestInside();
        return;
    }
    ASSERT_TRUE(PrivateNetwork::onlyLoopback()) << "not in a network namespace of its own: nothing is sent";
    const LoweredFrameBudget lowered;
    AbstractNVLPServer::connectBound() = 5s;
    const HostileServers hostile;
    HeldWaits held(hostile.servers);
    const auto announce = [](const std::string& instance, uint16_t port) {
        MorvakNwPeer::MdnsAnnouncer::Options options;
        options.instance = instance;
        options.host = "servers.local";
        options.port = port;
        options.address = 0x7F000001;
        return std::make_unique<MorvakNwPeer::MdnsAnnouncer>(options);
    };
    std::vector<std::unique_ptr<MorvakNwPeer::MdnsAnnouncer>> announcers;
    for (std::size_t i = 0; i < hostile.servers.size(); ++i)
        announcers.push_back(announce("Hostile " + std::to_string(i), hostile.servers[i]->port()));

    Added added;
    morvak_hw_network_servers_set_callback_added(&Added::callback, &added);
    morvak_nw_test_set_loopback_only(0);
    struct Restore {
        ~Restore()
        {
            morvak_hw_network_set_auto_detect_enabled(0);
            morvak_nw_test_set_loopback_only(1);
            morvak_hw_network_servers_set_callback_added(nullptr, nullptr);
        }
    } restore;
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    ASSERT_TRUE(hostile.waitForTheirClaims());
    ASSERT_TRUE(held.allHeld());
    AbstractNVLPServer::connectBound() = HANG_GUARD; // for the good one
    std::this_thread::sleep_for(200ms);              // their claims are read meanwhile
    EXPECT_TRUE(eventually([&] { return added.calls.load() == int(HostileServers::COUNT); }));

    server.setScript(0, greeting(Rec::deviceList({record(27006)})));
    announcers.push_back(announce("Good", server.port()));
    ASSERT_TRUE(eventually([&] { return entriesWithSerial(27006) == 1; }));
    const uint32_t good = morvak_hw_network_servers_get_by_url(server.url().c_str(),
                                                               static_cast<uint32_t>(server.url().size()));
    ASSERT_NE(good, 0u);
    // Its entries are listed just before it is reported CONNECTED.
    EXPECT_TRUE(eventually(
        [&] { return morvak_hw_server_get_status(good) == uint32_t(MORVAK_HW_SERVER_STATUS_CONNECTED); }));
    openAndMeasure(server, itemBySerial(27006));
    EXPECT_EQ(morvak_hw_server_get_status(good), uint32_t(MORVAK_HW_SERVER_STATUS_CONNECTED));
    EXPECT_EQ(entriesWithSerial(27006), 1);
    EXPECT_EQ(morvak_hw_network_servers_get_count(), HostileServers::COUNT + 1);
    morvak_hw_object_close(good);
}

namespace {

std::size_t residentBytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (!statm)
        return 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace

// A connected server pushing valid device-list notices as fast as the host takes them: a new
// instrument each time, or one instrument added and removed over and over. The host's memory stays
// bounded (the server's messages wait in the socket while the host works through the ones it has
// read; a server listing more instruments than any server has is disconnected with its error), a
// good server beside it connects, lists, opens and is used, and the hostile server is removed
// within 5 s. The bound on growth leaves room for the sanitizer's quarantine of freed memory.
TEST_F(Servers, DeviceListChurnFromAHostileServerCostsTheHostBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t GROWTH = 400u << 20;
#else
    constexpr std::size_t GROWTH = 64u << 20;
#endif
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(uint64_t)> frames;
        bool disconnected; // the server listed too many and was disconnected
    } cases[] = {
        {"a new instrument each time",
         [](uint64_t n) {
             RawFrame frame;
             frame.command = ADDED;
             frame.payload = record(100000000u + static_cast<uint32_t>(n));
             return frame.bytes();
         },
         true},
        {"one instrument added and removed",
         [](uint64_t n) {
             RawFrame frame;
             frame.command = n % 2 ? REMOVED : ADDED;
             frame.payload = n % 2 ? Rec::Bytes {88, 0, 0, 0} : record(88);
             return frame.bytes();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer hostile;
        std::vector<ScriptStep> steps = greeting(Rec::deviceList({}));
        steps.push_back(ScriptStep::flood(c.frames));
        hostile.setScript(0, steps);
        const uint32_t h = add(hostile.url());
        const std::size_t before = residentBytes();
        ASSERT_TRUE(morvak_hw_server_connect(h, 0));
        std::size_t most = before;
        for (const auto end = std::chrono::steady_clock::now() + 3s;
             std::chrono::steady_clock::now() < end && most < before + GROWTH;) {
            std::this_thread::sleep_for(100ms);
            most = std::max(most, residentBytes());
        }
        EXPECT_LT(most, before + GROWTH) << "resident before " << before << ", at most " << most;
        if (c.disconnected)
            eventually(
                [&] { return morvak_hw_server_get_status(h) == MORVAK_HW_SERVER_STATUS_DISCONNECTED; });
        EXPECT_EQ(morvak_hw_server_get_status(h) == MORVAK_HW_SERVER_STATUS_DISCONNECTED, c.disconnected);
        if (c.disconnected) {
            EXPECT_EQ(morvak_hw_server_get_last_error(h), uint32_t(MORVAK_HW_SERVER_ERROR_CONNECT_FAILED));
        }
        EXPECT_LE(morvak_hw_devicelist_get_count(), 1025u);

        ScriptedServer good;
        good.setScript(0, greeting(Rec::deviceList({record(27005)})));
        uint32_t goodHandle = 0;
        ASSERT_TRUE(morvak_hw_network_servers_add(good.url().c_str(), 0, &goodHandle));
        ASSERT_TRUE(morvak_hw_server_connect(goodHandle, 0));
        const uint32_t item = itemBySerial(27005);
        ASSERT_NE(item, 0u);
        openAndMeasure(good, item);
        morvak_hw_object_close(item);

        const auto removing = std::chrono::steady_clock::now();
        EXPECT_TRUE(morvak_hw_network_servers_remove(hostile.url().c_str(),
                                                     static_cast<uint32_t>(hostile.url().size()), 1));
        EXPECT_LT(std::chrono::steady_clock::now() - removing, 5s);
        EXPECT_TRUE(morvak_hw_network_servers_remove(good.url().c_str(),
                                                     static_cast<uint32_t>(good.url().size()), 1));
        morvak_hw_object_close(goodHandle);
        morvak_hw_object_close(h);
    }
}
