// The DNS-SD discovery client of libmorvak-nw against the unicast responder of the peer library.
#include "eventually.h"
#include "flood_announcer.h"
#include "nw_peer.h"
#include "nw_test_helpers.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace NwTest;
using MorvakNwPeer::DnsSdResponder;

namespace {

struct Reports {
    struct Entry {
        std::string type;
        std::string address;
        uint16_t port;
        uint32_t state;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Entry> entries;
    std::atomic<bool> slow {false};
    std::atomic<bool> slowDone {false};

    static void callback(void* user, const morvak_nw_discovery_client_callback_data* data)
    {
        auto* self = static_cast<Reports*>(user);
        {
            std::lock_guard lock(self->mutex);
            self->entries.push_back({data->service_type, data->address, data->port, data->state});
        }
        self->cv.notify_all();
        if (self->slow) {
            std::this_thread::sleep_for(150ms);
            self->slowDone = true;
        }
    }
    // Waits for a report with that state; false after the time-out.
    bool waitState(uint32_t state, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] {
            for (const Entry& entry : entries)
                if (entry.state == state)
                    return true;
            return false;
        });
    }
    // Waits until there are at least n reports; false after the time-out.
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return entries.size() >= n; });
    }
    std::vector<Entry> snapshot()
    {
        std::lock_guard lock(mutex);
        return entries;
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        entries.clear();
    }
};

class NwDiscovery : public NwLibrary {
protected:
    void SetUp() override
    {
        NwLibrary::SetUp();
        ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", responder.port(), 20), MORVAK_NW_SUCCESS);
    }
    void TearDown() override
    {
        if (client)
            morvak_nw_discovery_client_delete(client);
        NwLibrary::TearDown();
    }
    void start(const char* type = "NVSRV")
    {
        const morvak_nw_discovery_client_settings settings {type, 0};
        ASSERT_EQ(morvak_nw_discovery_client_new(&settings, &client), MORVAK_NW_SUCCESS);
        ASSERT_EQ(morvak_nw_discovery_client_set_callback(client, &Reports::callback, &reports),
                  MORVAK_NW_SUCCESS);
    }
    // Lets the client ask n more questions.
    void letAsk(int n)
    {
        const int until = responder.queries() + n;
        ASSERT_TRUE(Morvak::Testing::eventually([&] { return responder.queries() >= until; }));
    }

    DnsSdResponder responder;
    Reports reports;
    morvak_nw_handle client = 0;
};

} // namespace

TEST_F(NwDiscovery, FirstSightingReportsTypeAsGivenAddressAndPort)
{
    DnsSdResponder::Options options;
    options.port = 6123;
    responder.setOptions(options);
    start("NVSRV");
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
    const auto first = reports.snapshot().front();
    EXPECT_EQ(first.type, "NVSRV");
    EXPECT_EQ(first.address, "127.0.0.1");
    EXPECT_EQ(first.port, 6123);
    EXPECT_EQ(first.state, MORVAK_NW_DISCOVERY_FOUND);
    // Every later answer while the record lives is a refresh.
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_REFRESHED));
    const auto all = reports.snapshot();
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_EQ(all[i].state, MORVAK_NW_DISCOVERY_REFRESHED);
}

TEST_F(NwDiscovery, ServiceTypeIsMatchedWithoutRegardToCase)
{
    start("nvsrv");
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
    EXPECT_EQ(reports.snapshot().front().type, "nvsrv");
}

// A question asked again carries the instances already known with more than half their lifetime
// left, so that responders need not repeat them.
TEST_F(NwDiscovery, RepeatedQuestionsCarryTheKnownAnswers)
{
    start();
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
    letAsk(2);
    const auto query = responder.lastQuery();
    ASSERT_TRUE(query.has_value());
    ASSERT_EQ(query->answers.size(), 1u);
    const auto& known = query->answers.front();
    EXPECT_EQ(known.type, MorvakNw::Dns::TYPE_PTR);
    EXPECT_EQ(MorvakNw::Dns::nameToText(known.name), "_nvsrv._tcp.local");
    EXPECT_EQ(MorvakNw::Dns::nameToText(known.target), "Test server._nvsrv._tcp.local");
    EXPECT_GT(known.ttl, 60u);
    EXPECT_LE(known.ttl, 120u);
}

TEST_F(NwDiscovery, MissingServiceRecordsAreAskedForAgain)
{
    DnsSdResponder::Options options;
    options.additionals = false; // only the PTR: the client must ask for SRV, then A
    options.port = 7000;
    responder.setOptions(options);
    start();
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
    EXPECT_EQ(reports.snapshot().front().port, 7000);
}

// A host with several addresses (one per interface: all in one answer, or each in the answers that
// come in on its own interface) is one server, reported at the address a connection reaches. Only
// 127.0.0.1 listens at the port; 127.0.0.2 refuses. Once the reachable one is reported it stays.
TEST_F(NwDiscovery, AServiceWithSeveralAddressesIsReportedAtTheOneThatConnects)
{
    const MorvakNwPeer::Listener listener; // on 127.0.0.1 only
    struct Case {
        const char* what;
        std::vector<uint32_t> addresses;
        bool rotate;
    };
    const std::vector<Case> cases {
        {"one answer, unreachable first", {0x7F000002, 0x7F000001}, false},
        {"one answer, reachable first", {0x7F000001, 0x7F000002}, false},
        {"an answer each, reachable first", {0x7F000001, 0x7F000002}, true},
        {"an answer each, unreachable first", {0x7F000002, 0x7F000001}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsSdResponder::Options options;
        options.port = listener.port();
        options.addresses = c.addresses;
        options.rotate = c.rotate;
        responder.setOptions(options);
        reports.clear();
        start();
        ASSERT_TRUE(reports.waitCount(8));
        morvak_nw_discovery_client_delete(client);
        client = 0;
        const auto all = reports.snapshot();
        const auto reached = std::find_if(all.begin(), all.end(), [](const Reports::Entry& e) {
            return e.address == "127.0.0.1" && e.state != MORVAK_NW_DISCOVERY_GONE;
        });
        ASSERT_NE(reached, all.end());
        for (auto it = reached; it != all.end(); ++it)
            EXPECT_EQ(it->address, "127.0.0.1") << "report " << (it - all.begin()) << " state " << it->state;
        // Named together, the addresses are chosen among before the first report.
        if (!c.rotate) {
            EXPECT_EQ(reached, all.begin());
        }
    }
}

// With more instances known than their known answers fit one packet, the client still asks: the
// answers that fit go with the question (a question too large to send was not asked at all, and
// every instance expired unrefreshed).
TEST_F(NwDiscovery, AQuestionWithMoreKnownAnswersThanFitAPacketIsStillAsked)
{
    // The client keeps 256 of them, about 60 bytes of known answer each: 15 KB in all.
    constexpr std::size_t INSTANCES = 1500;
    constexpr std::size_t KEPT = 256;
    NwTest::FloodAnnouncer announcer(INSTANCES, [](std::size_t i) {
        return NwTest::FloodAnnouncer::Instance {0x7F000001u, uint16_t(20000 + i)};
    });
    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", announcer.port(), 20), MORVAK_NW_SUCCESS);
    start();
    ASSERT_TRUE(Morvak::Testing::eventually(
        [&] {
            const auto all = reports.snapshot();
            return std::size_t(std::count_if(
                       all.begin(), all.end(),
                       [](const Reports::Entry& e) { return e.state == MORVAK_NW_DISCOVERY_FOUND; }))
                >= KEPT;
        },
        20s));
    const std::size_t asked = announcer.questions();
    EXPECT_TRUE(Morvak::Testing::eventually([&] { return announcer.questions() >= asked + 3; }));
}

// An announcer of new instances without end costs the client a bounded table: the instances it
// keeps are capped, a new one beyond takes the place of the oldest not reported, else of the
// oldest (reported gone), and a host's addresses are kept only while a kept instance names it.
TEST_F(NwDiscovery, TheTableOfInstancesIsBoundedWhateverIsAnnounced)
{
    constexpr std::size_t INSTANCES = 3000;
    constexpr std::size_t KEPT = 256;
    const struct {
        bool withService;
        uint64_t recordsMax; // instances and addresses
    } cases[] = {{true, 2 * KEPT}, {false, KEPT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.withService ? "instances with their hosts" : "addresses of hosts no instance names");
        NwTest::FloodAnnouncer announcer(
            INSTANCES,
            [](std::size_t i) {
                return NwTest::FloodAnnouncer::Instance {0x7F000001u, uint16_t(20000 + i)};
            },
            c.withService);
        ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", announcer.port(), 20), MORVAK_NW_SUCCESS);
        reports.clear();
        start();
        uint64_t most = 0;
        ASSERT_TRUE(Morvak::Testing::eventually(
            [&] {
                most = std::max(most, morvak_nw_test_discovery_records());
                return announcer.named() >= 2 * INSTANCES;
            },
            20s));
        EXPECT_LE(most, c.recordsMax);
        EXPECT_LE(morvak_nw_test_discovery_records(), c.recordsMax);
        if (c.withService) {
            const auto all = reports.snapshot();
            const auto count = [&](uint32_t state) {
                return std::size_t(std::count_if(all.begin(), all.end(),
                                                 [&](const Reports::Entry& e) { return e.state == state; }));
            };
            // Reported ones were dropped too, each reported gone: at no time are more reported
            // than kept.
            EXPECT_GT(count(MORVAK_NW_DISCOVERY_FOUND), KEPT);
            EXPECT_LE(count(MORVAK_NW_DISCOVERY_FOUND) - count(MORVAK_NW_DISCOVERY_GONE), KEPT);
        }
        ASSERT_EQ(morvak_nw_discovery_client_delete(client), MORVAK_NW_SUCCESS);
        client = 0;
        EXPECT_EQ(morvak_nw_test_discovery_records(), 0u);
    }
}

// A time to live from the wire is capped: an instance announced for 68 years and then silent
// leaves after 75 minutes (here scaled to 0.45 s).
TEST_F(NwDiscovery, AnAnnouncedTimeToLiveIsCapped)
{
    ASSERT_EQ(morvak_nw_test_set_time_scale(1e-4), MORVAK_NW_SUCCESS);
    DnsSdResponder::Options options;
    options.ttl = 0x7FFFFFFF;
    responder.setOptions(options);
    // Questions every 200 s, scaled to 20 ms.
    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", responder.port(), 200000), MORVAK_NW_SUCCESS);
    start();
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
    options.drop = true;
    responder.setOptions(options);
    const auto silent = std::chrono::steady_clock::now();
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_GONE, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - silent, 3s);
    EXPECT_TRUE(Morvak::Testing::eventually([] { return morvak_nw_test_discovery_records() == 0; }));
}

TEST_F(NwDiscovery, GoodbyeReportsGone)
{
    start();
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
    DnsSdResponder::Options options;
    options.ttl = 0;
    responder.setOptions(options);
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_GONE));
    EXPECT_EQ(reports.snapshot().back().state, MORVAK_NW_DISCOVERY_GONE);
}

TEST_F(NwDiscovery, SilentServerExpiresAfterItsTimeToLive)
{
    ASSERT_EQ(morvak_nw_test_set_time_scale(0.05), MORVAK_NW_SUCCESS); // 2 s -> 100 ms
    DnsSdResponder::Options options;
    options.ttl = 2;
    responder.setOptions(options);
    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", responder.port(), 100), MORVAK_NW_SUCCESS);
    start();
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
    options.drop = true;
    responder.setOptions(options);
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_GONE));
}

TEST_F(NwDiscovery, WrongServiceAndMalformedAnswersReportNothing)
{
    const std::vector<std::vector<uint8_t>> garbage = {
        {},
        {0x00, 0x01, 0x84, 0x00, 0x00, 0x00, 0x00, 0x05}, // five answers announced, none there
        {0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xC0, 0x0C}, // pointer to itself
    };
    DnsSdResponder::Options options;
    options.serviceType = "other";
    responder.setOptions(options);
    start();
    letAsk(3);
    for (const auto& bytes : garbage) {
        if (bytes.empty())
            continue;
        options = {};
        options.raw = bytes;
        responder.setOptions(options);
        letAsk(3);
    }
    EXPECT_TRUE(reports.snapshot().empty());
    // The client is still alive and finds the right service afterwards.
    responder.setOptions({});
    EXPECT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
}

TEST_F(NwDiscovery, NothingIsReportedAfterDelete)
{
    start();
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
    ASSERT_EQ(morvak_nw_discovery_client_delete(client), MORVAK_NW_SUCCESS);
    EXPECT_EQ(morvak_nw_discovery_client_delete(client), MORVAK_NW_ERROR_INVALID_HANDLE);
    client = 0;
    const std::size_t count = reports.snapshot().size();
    const int asked = responder.queries();
    std::this_thread::sleep_for(150ms); // several query intervals
    EXPECT_EQ(reports.snapshot().size(), count);
    EXPECT_LE(responder.queries(), asked + 1); // a question already on its way at most
}

TEST_F(NwDiscovery, ClearingTheCallbackWaitsForARunningReport)
{
    reports.slow = true;
    start();
    ASSERT_TRUE(reports.waitState(MORVAK_NW_DISCOVERY_FOUND));
    EXPECT_EQ(morvak_nw_discovery_client_set_callback(client, nullptr, nullptr), MORVAK_NW_SUCCESS);
    EXPECT_TRUE(reports.slowDone.load());
    const std::size_t count = reports.snapshot().size();
    letAsk(3);
    EXPECT_EQ(reports.snapshot().size(), count);
}

// An idle client sleeps between its questions: its thread wakes for each question and each
// answer, not for a wake-up signal left unread. The callback is installed at once after each client
// is made, which is when the first signal used to land before the thread was waiting for it.
TEST_F(NwDiscovery, AnIdleClientWakesOnlyForItsQuestionsAndAnswers)
{
    DnsSdResponder::Options options;
    options.serviceType = "other"; // nothing to find: the clients stay idle
    responder.setOptions(options);
    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", responder.port(), 50), MORVAK_NW_SUCCESS);
    constexpr int CLIENTS = 4;
    std::vector<morvak_nw_handle> clients(CLIENTS);
    const uint64_t wokeBefore = morvak_nw_test_discovery_wake_ups();
    const int askedBefore = responder.queries();
    for (morvak_nw_handle& idle : clients) {
        const morvak_nw_discovery_client_settings settings {"NVSRV", 0};
        ASSERT_EQ(morvak_nw_discovery_client_new(&settings, &idle), MORVAK_NW_SUCCESS);
        ASSERT_EQ(morvak_nw_discovery_client_set_callback(idle, &Reports::callback, &reports),
                  MORVAK_NW_SUCCESS);
    }
    letAsk(4 * CLIENTS);
    for (const morvak_nw_handle idle : clients)
        ASSERT_EQ(morvak_nw_discovery_client_delete(idle), MORVAK_NW_SUCCESS);
    const uint64_t woke = morvak_nw_test_discovery_wake_ups() - wokeBefore;
    const auto asked = static_cast<uint64_t>(responder.queries() - askedBefore);
    ASSERT_GE(asked, 4u * CLIENTS);
    // Per question: its own time-out and one answer at most, and one early return of a rounded
    // wait; per client: its start and its end.
    EXPECT_LE(woke, 3 * asked + 2 * CLIENTS);
    EXPECT_TRUE(reports.snapshot().empty());
}

namespace {
struct DeletingReport {
    morvak_nw_handle client = 0;
    std::atomic<int> calls {0};
    std::atomic<int32_t> status {1};
    static void callback(void* user, const morvak_nw_discovery_client_callback_data*)
    {
        auto* self = static_cast<DeletingReport*>(user);
        if (self->calls++ == 0)
            self->status = morvak_nw_discovery_client_delete(self->client);
    }
};
} // namespace

TEST_F(NwDiscovery, ReportMayDeleteItsClient)
{
    DeletingReport state;
    const morvak_nw_discovery_client_settings settings {"NVSRV", 0};
    ASSERT_EQ(morvak_nw_discovery_client_new(&settings, &state.client), MORVAK_NW_SUCCESS);
    ASSERT_EQ(morvak_nw_discovery_client_set_callback(state.client, &DeletingReport::callback, &state),
              MORVAK_NW_SUCCESS);
    for (const auto begun = std::chrono::steady_clock::now();
         state.status == 1 && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state.status.load(), MORVAK_NW_SUCCESS);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(state.calls.load(), 1);
}

TEST_F(NwDiscovery, BadSettingsAndTargetsAreRefused)
{
    morvak_nw_handle handle = 0;
    for (const char* type : {"", "NV_SRV", "nv.srv", "ABCDEFGHIJKLMNOP", "NV SRV"}) {
        const morvak_nw_discovery_client_settings settings {type, 0};
        EXPECT_EQ(morvak_nw_discovery_client_new(&settings, &handle), MORVAK_NW_ERROR_INVALID_ARGUMENT)
            << type;
    }
    const morvak_nw_discovery_client_settings flagged {"NVSRV", 1};
    EXPECT_EQ(morvak_nw_discovery_client_new(&flagged, &handle), MORVAK_NW_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(morvak_nw_discovery_client_new(nullptr, &handle), MORVAK_NW_ERROR_NULLPTR);
    // The guard keeps the test target on loopback.
    EXPECT_EQ(morvak_nw_test_set_discovery_target("10.0.0.1", 5353, 20), MORVAK_NW_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", 0, 20), MORVAK_NW_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", 53, 0), MORVAK_NW_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(morvak_nw_test_set_time_scale(0.0), MORVAK_NW_ERROR_INVALID_ARGUMENT);
}

TEST_F(NwDiscovery, WithoutTargetUnderTheGuardNothingIsAsked)
{
    morvak_nw_test_set_discovery_target(nullptr, 0, 0);
    start();
    std::this_thread::sleep_for(300ms); // the first multicast question would go after 20-120 ms
    EXPECT_EQ(responder.queries(), 0);
    EXPECT_TRUE(reports.snapshot().empty());
}
