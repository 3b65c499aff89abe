// The instrument server program under the attacks of a cheap peer with many addresses (every
// local user has all of 127/8 on loopback): sessions that fill the cap, waiting connections that
// crowd out first requests, large first requests, connections in an order that walks past a cap,
// and threads that cannot be made. Each attack is checked to have run, and a well-behaved client
// from 127.0.0.1 to be served through it. The caps are lowered by the server's --test-limits so
// that each attack stays small; its shape is the real one.
#include "libmorvakhw.h"

#include "entries.h"

#include "frame.h"
#include "nw_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nvsrv_peer_fixture.h"
#include "nvsrv_wire_client.h"

namespace {

using namespace NvsrvPeerTest;
using Received = MorvakNwPeer::PeerConnection::Received;

constexpr uint16_t HELLO = 0x101;
constexpr uint16_t OPEN_OSCILLOSCOPE = 0x102;
constexpr uint16_t OPEN_GENERATOR = 0x103;
constexpr uint16_t SERVER_FLAG_1 = 0x109;

// The server on a port the system picks, started with `arguments` after that (what it serves and
// the limits it is given): its process, the port it says it listens on (0 when it says something
// else first) and the address a client of the library connects to.
struct Served {
    explicit Served(std::vector<std::string> arguments = {})
        : process(onAnyPort(std::move(arguments))), port(process.readPort("listening on ")),
          url("127.0.0.1:" + std::to_string(port))
    {
    }
    PeerProcess process;
    const uint16_t port;
    const std::string url;

private:
    static std::vector<std::string> onAnyPort(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--port", "0"});
        return arguments;
    }
};

// Ends an attack thread however the test ends.
struct Attack {
    std::atomic<bool> stop {false};
    std::thread thread;
    ~Attack() { end(); }
    void end()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

class AttackTest : public PeerTest {
protected:
    // Opens the one served oscilloscope, or says why it cannot.
    uint32_t openScope(const std::string& url)
    {
        const uint32_t item = soleEntryOf(url);
        return item == 0 ? 0 : morvak_hw_devicelistitem_open_oscilloscope(item);
    }
    // Measures one block of the opened oscilloscope: empty, or what failed.
    std::string measure(uint32_t scope)
    {
        std::vector<float> a(1000), b(1000);
        if (morvak_hw_oscilloscope_set_record_length(scope, 1000) != 1000
            || !morvak_hw_oscilloscope_start(scope))
            return std::string("start failed: ") + morvak_hw_get_last_status_str();
        if (!notices.waitFor([&] { return morvak_hw_oscilloscope_is_data_ready(scope); }))
            return "no data";
        if (morvak_hw_oscilloscope_get_data_2ch(scope, a.data(), b.data(), 0, 1000) != 1000)
            return std::string("no block: ") + morvak_hw_get_last_status_str();
        return {};
    }
};

// ---- sessions ----

// The kernel counts when a connection's last byte came in scheduler ticks: the server may see a
// quiet connection's last byte up to a tick or two later than it came.
constexpr auto TICK_SLACK = 100ms;

// Scenario: as many addresses as the server serves sessions each say hello and then sit, while a
// client from 127.0.0.1 measures through its control connection and its device connection; once
// they are idle, as many again come from fresh addresses. The client is never ended to make room
// (it holds an open instrument, and its device connection is part of its session, not a second
// one): it measures on, and reconnects and opens again. The attack ran: the cap was reached
// (newcomers were answered "busy" while every session was recent, and later ended idle ones).
//
// A wave's last hello is refused only if the wave's sessions were all still recent when the
// server decided it, which the clock says when the whole wave took less than a request keeps a
// session. A wave for which the clock does not say so (the test's thread or the server was held
// up that long) proves nothing: the scenario is run again on a new server.
TEST_F(AttackTest, AClientHoldingAnInstrumentKeepsItsSessionWhileManyAddressesFillTheCap)
{
    constexpr uint32_t SESSIONS = 16;
    constexpr auto RECENT = 1500ms;
    const auto run = [&](bool& certain) {
        Served nvsrv(
            {"--demo", "22", "--test-limits",
             "sessions=" + std::to_string(SESSIONS) + ",recent_ms=" + std::to_string(RECENT.count())});
        ASSERT_NE(nvsrv.port, 0);
        const uint32_t server = connect(nvsrv.url);
        uint32_t scope = openScope(nvsrv.url);
        ASSERT_NE(scope, 0u) << morvak_hw_get_last_status_str();
        ASSERT_EQ(measure(scope), "");
        const auto leave = [&] {
            morvak_hw_object_close(scope);
            morvak_hw_server_disconnect(server, 1);
        };

        // A wave of hellos from fresh addresses, each sitting afterwards; what their hellos heard,
        // and whether the wave's sessions were certainly all recent when its last was decided.
        std::vector<std::unique_ptr<Client>> attackers;
        struct Heard {
            int served = 0, busy = 0;
            bool allRecent = false;
        };
        const auto wave = [&](uint32_t first) {
            Heard heard;
            const auto start = Clock::now();
            for (uint32_t i = 0; i < SESSIONS; ++i) {
                attackers.push_back(std::make_unique<Client>(0x7F010000 + first + i, nvsrv.port));
                const auto reply = attackers.back()->request(HELLO);
                heard.served += isReply(reply) ? 1 : 0;
                heard.busy += isBusy(reply) ? 1 : 0;
            }
            heard.allRecent = Clock::now() - start < RECENT;
            return heard;
        };
        const Heard first = wave(1);
        if (!first.allRecent)
            return leave();
        RecordProperty("first_wave_served", first.served);
        RecordProperty("first_wave_busy", first.busy);
        // The client's session counts once: all but one of the hellos were served, the last was
        // refused while every session was recent.
        EXPECT_EQ(first.served, int(SESSIONS) - 1);
        EXPECT_EQ(first.busy, 1);
        EXPECT_EQ(measure(scope), "");
        EXPECT_EQ(morvak_hw_server_get_status(server), uint32_t(MORVAK_HW_SERVER_STATUS_CONNECTED));

        // Once they are idle, a second wave ends them one by one, never the client.
        std::this_thread::sleep_for(RECENT + TICK_SLACK);
        const Heard second = wave(1000);
        if (!second.allRecent)
            return leave();
        RecordProperty("second_wave_served", second.served);
        EXPECT_EQ(second.served, int(SESSIONS) - 1);
        EXPECT_EQ(second.busy, 1);
        // Every session of the first wave was ended to make room.
        int ended = 0;
        for (uint32_t i = 0; i < SESSIONS; ++i)
            ended += attackers[i]->request(HELLO) ? 0 : 1;
        EXPECT_EQ(ended, int(SESSIONS));
        EXPECT_EQ(measure(scope), "");
        EXPECT_EQ(morvak_hw_server_get_status(server), uint32_t(MORVAK_HW_SERVER_STATUS_CONNECTED));
        certain = true;

        // The client reconnects: its new control connection ends an idle session, and its open
        // joins its own session instead of ending it.
        morvak_hw_object_close(scope);
        std::this_thread::sleep_for(RECENT + TICK_SLACK);
        ASSERT_TRUE(morvak_hw_server_disconnect(server, 1));
        ASSERT_TRUE(morvak_hw_server_connect(server, 0));
        scope = openScope(nvsrv.url);
        ASSERT_NE(scope, 0u) << morvak_hw_get_last_status_str();
        EXPECT_EQ(measure(scope), "");
        EXPECT_EQ(morvak_hw_server_get_status(server), uint32_t(MORVAK_HW_SERVER_STATUS_CONNECTED));
        leave();
    };
    bool certain = false;
    int runs = 0;
    for (const auto bound = Clock::now() + HANG_GUARD; !certain && Clock::now() < bound;) {
        ++runs;
        run(certain);
        if (HasFatalFailure())
            return;
    }
    RecordProperty("runs", runs);
    EXPECT_TRUE(certain);
}

// Clients at the wire level kept active by one thread: each makes a cheap request (0x109; a device
// connection answers it "not supported") in turn, one every `interval` between them all; a client
// the server ended is counted and left.
class ActiveClients {
public:
    ActiveClients(std::vector<std::unique_ptr<Client>> clients, std::chrono::milliseconds interval)
        : m_clients(std::move(clients))
    {
        m_attack.thread = std::thread([this, interval] {
            while (!m_attack.stop) {
                for (std::size_t i = 0; i < m_clients.size() && !m_attack.stop; ++i) {
                    if (m_ended[i].load())
                        continue;
                    if (!m_clients[i]->request(SERVER_FLAG_1))
                        m_ended[i] = true; // not even an error reply came
                    std::this_thread::sleep_for(interval / m_clients.size());
                }
                ++m_rounds;
            }
        });
    }
    ~ActiveClients() { m_attack.end(); }
    // Waits until every client still served has made a request that began after this call (or
    // was found ended): two whole rounds, since the one under way may have passed a client
    // already. False only when the thread hangs.
    bool eachAskedAgain() const
    {
        const std::size_t from = m_rounds.load();
        for (const auto bound = Clock::now() + HANG_GUARD; m_rounds.load() < from + 2;) {
            if (Clock::now() >= bound)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::size_t ended() const
    {
        return static_cast<std::size_t>(std::count_if(m_ended.begin(), m_ended.end(),
                                                      [](const std::atomic<bool>& e) { return e.load(); }));
    }

private:
    std::vector<std::unique_ptr<Client>> m_clients;
    std::vector<std::atomic<bool>> m_ended = std::vector<std::atomic<bool>>(m_clients.size());
    std::atomic<std::size_t> m_rounds {0};
    Attack m_attack;
};

// Sessions of one side of a test, kept active by the thread that judges what the server decides
// for a newcomer: each makes a cheap request (0x109) right before the newcomer comes, so no other
// thread has to be scheduled in time. Whether they were still recent when the server decided is
// then known from the clock around it: the server marks a session active when its request comes
// (after `touched`) and decides a newcomer's admission before it answers it (before the answer is
// here). A session the server ended (no reply came) leaves the list and is counted.
struct TouchedSessions {
    std::vector<std::unique_ptr<Client>> clients;
    std::size_t ended = 0;

    void touch()
    {
        for (auto it = clients.begin(); it != clients.end();) {
            if ((*it)->request(SERVER_FLAG_1)) {
                ++it;
            } else {
                ++ended;
                it = clients.erase(it);
            }
        }
    }
};

// Scenario: one host (127.0.0.1) takes every session the server serves but one, held by a
// client from 127.0.0.3 that only listed and sits quiet, and keeps each active with a cheap
// request. The host's own newcomers hear "busy" and cannot end the quiet client. Once the quiet
// client has left and the host holds every session, a newcomer from another address is served at
// once by ending one of the host's sessions: its first hello is served (the server answers a hello
// as it comes, served or "busy"; none is kept waiting), however long the answer takes on a loaded
// machine. The attack ran: the host held every session and kept them active (the one ended for
// the newcomer is the only one it lost, as each of its sessions finds by a request after the
// newcomer's).
//
// The host's sessions are active by the server's rule only if the newcomer came within the rule's
// second of their last requests. A newcomer for which the clock says that may not hold (the test's
// thread or the server was held up that long) proves nothing about the share: the one whose hello
// was served ended one of the host's sessions that had become idle, which the rule allows, and the
// test asks again until a newcomer came while the host's sessions were certainly active.
TEST(AttackLimits, OneAddressHoldingEverySessionGivesUpItsShareToANewcomerFromAnother)
{
    constexpr uint32_t SESSIONS = 16;
    constexpr auto RECENT = 1000ms;
    Served nvsrv({"--test-limits",
                  "sessions=" + std::to_string(SESSIONS) + ",recent_ms=" + std::to_string(RECENT.count())});
    ASSERT_NE(nvsrv.port, 0);
    Client quiet(0x7F000003, nvsrv.port);
    ASSERT_TRUE(isReply(quiet.request(HELLO)));
    auto quietLast = Clock::now(); // its last request came before this
    TouchedSessions host;
    for (uint32_t i = 1; i < SESSIONS; ++i) {
        host.clients.push_back(std::make_unique<Client>(INADDR_LOOPBACK, nvsrv.port));
        ASSERT_TRUE(isReply(host.clients.back()->request(HELLO))) << "session " << i;
    }
    const auto bound = Clock::now() + HANG_GUARD;

    // The host's own newcomers, each coming once the quiet client is idle and right after the
    // host's sessions were active: busy, and the quiet client stays. Three whose sessions were
    // certainly active.
    int certain = 0, hostServed = 0, servedUncertain = 0;
    bool quietKept = true;
    while (quietKept && certain < 3 && Clock::now() < bound) {
        std::this_thread::sleep_until(quietLast + RECENT + TICK_SLACK);
        const auto touched = Clock::now();
        host.touch();
        const int wanted = 3 - certain;
        for (int i = 0; i < wanted; ++i) {
            auto more = std::make_unique<Client>(INADDR_LOOPBACK, nvsrv.port);
            const bool served = isReply(more->request(HELLO));
            if (Clock::now() - touched < RECENT) {
                ++certain;
                hostServed += served ? 1 : 0;
            } else {
                servedUncertain += served ? 1 : 0;
            }
            if (served)
                host.clients.push_back(std::move(more)); // it holds the session it took
        }
        quietKept = isReply(quiet.request(HELLO));
        quietLast = Clock::now();
    }
    host.touch(); // each finds whether it was ended
    RecordProperty("quiet_client_kept", quietKept ? 1 : 0);
    RecordProperty("host_newcomers_served", hostServed);
    RecordProperty("host_newcomers_uncertain_served", servedUncertain);
    EXPECT_TRUE(quietKept) << "the host's newcomer ended the quiet client";
    EXPECT_EQ(certain, 3);
    EXPECT_EQ(hostServed, 0);
    // One served while its sessions may have been idle took the place of one of them: the host
    // never held more than the cap.
    EXPECT_EQ(host.ended, std::size_t(hostServed + servedUncertain));
    ASSERT_EQ(host.clients.size(), SESSIONS - 1);

    // The quiet client leaves; the host takes its session once the server has found it closed
    // (the server does so in its own time), and then holds every session: all answer.
    quiet.connection().close();
    while (host.clients.size() < SESSIONS && Clock::now() < bound) {
        host.touch();
        auto more = std::make_unique<Client>(INADDR_LOOPBACK, nvsrv.port);
        if (isReply(more->request(HELLO)))
            host.clients.push_back(std::move(more));
        else
            std::this_thread::sleep_for(100ms);
    }
    host.touch();
    ASSERT_EQ(host.clients.size(), SESSIONS) << "the freed session was not taken";

    // A newcomer from another address right after the host's sessions were active: served at
    // once by ending one of the host's sessions, and that one alone. Newcomers of earlier rounds
    // (from other addresses, each holding one session) are kept active with the host's.
    TouchedSessions others;
    bool shareTaken = false;
    for (uint32_t from = 0x7F000002; !shareTaken && Clock::now() < bound; from += 0x10000) {
        const std::size_t hostEndedBefore = host.ended;
        const std::size_t othersEndedBefore = others.ended;
        const auto touched = Clock::now();
        host.touch();
        others.touch();
        auto newcomer = std::make_unique<Client>(from, nvsrv.port);
        const bool servedAtOnce = isReply(newcomer->request(HELLO));
        shareTaken = Clock::now() - touched < RECENT;
        RecordProperty("newcomer_served_at_once", servedAtOnce ? 1 : 0);
        ASSERT_TRUE(servedAtOnce) << "the newcomer's first hello was not served";
        EXPECT_TRUE(isReply(newcomer->request(SERVER_FLAG_1)));
        others.clients.push_back(std::move(newcomer));
        host.touch();
        others.touch();
        const std::size_t hostLost = host.ended - hostEndedBefore;
        RecordProperty("host_sessions_ended", static_cast<int>(hostLost));
        EXPECT_EQ(hostLost + others.ended - othersEndedBefore, 1u);
        if (shareTaken) {
            EXPECT_EQ(hostLost, 1u);
        }
    }
    EXPECT_TRUE(shareTaken);
    EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
}

// Scenario: programs on one machine share 127.0.0.1. Client A says hello and keeps its session
// active; client B says hello and, once A has made a request since, opens the generator on a
// device connection of its own and makes a request there now and then, its control connection
// quiet; client L (the library) connects, opens the oscilloscope and measures. More sessions of
// 127.0.0.1 fill the cap and stay active. Once the control connections of B and L have been quiet
// longer than a request keeps a session, newcomers come from 127.0.0.1 and from 127.0.0.9: B and
// L keep both their connections and L measures on without a failure, and A keeps its session.
// The attack ran: the newcomer from 127.0.0.9 was served by ending one of the other sessions.
//
// A and the other sessions of 127.0.0.1 are made active by the judging thread right before each
// newcomer (the fillers first, A last, as A is the busiest). A newcomer for which the clock says
// they may have been idle by the time the server decided proves nothing (one served took an idle
// session, as the rule allows) and another comes, until one came while they were certainly active.
TEST_F(AttackTest, ClientsSharingAnAddressDoNotDisturbEachOthersInstruments)
{
    constexpr uint32_t SESSIONS = 8;
    constexpr auto RECENT = 1000ms;
    Served nvsrv({"--demo", "22", "--test-limits",
                  "sessions=" + std::to_string(SESSIONS) + ",recent_ms=" + std::to_string(RECENT.count())});
    ASSERT_NE(nvsrv.port, 0);

    TouchedSessions clientA;
    clientA.clients.push_back(std::make_unique<Client>(INADDR_LOOPBACK, nvsrv.port));
    ASSERT_TRUE(isReply(clientA.clients[0]->request(HELLO)));
    const uint32_t server = connect(nvsrv.url);
    const uint32_t item = soleEntryOf(nvsrv.url);
    ASSERT_NE(item, 0u);
    const uint32_t serialNumber = morvak_hw_devicelistitem_get_serial_number(item);
    Client bControl(INADDR_LOOPBACK, nvsrv.port);
    ASSERT_TRUE(isReply(bControl.request(HELLO)));
    clientA.touch(); // A has made a request since B's last
    ASSERT_EQ(clientA.clients.size(), 1u);
    TouchedSessions clientB;
    clientB.clients.push_back(std::make_unique<Client>(INADDR_LOOPBACK, nvsrv.port));
    ASSERT_TRUE(isReply(clientB.clients[0]->request(OPEN_GENERATOR, openRequest(serialNumber))));
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    ASSERT_NE(scope, 0u) << morvak_hw_get_last_status_str();

    // L measures in a loop: its failures and its longest gap between blocks.
    std::atomic<int> blocks {0}, failures {0};
    std::atomic<long> longestGapMs {0};
    Attack measuring;
    measuring.thread = std::thread([&] {
        auto last = Clock::now();
        while (!measuring.stop) {
            if (measure(scope).empty()) {
                ++blocks;
            } else {
                ++failures;
                std::this_thread::sleep_for(50ms); // as a program would before it tries again
            }
            const auto now = Clock::now();
            longestGapMs
                = std::max<long>(longestGapMs.load(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last = now;
        }
    });

    // The rest of the cap from 127.0.0.1.
    TouchedSessions rest;
    for (uint32_t i = 3; i < SESSIONS; ++i) {
        rest.clients.push_back(std::make_unique<Client>(INADDR_LOOPBACK, nvsrv.port));
        ASSERT_TRUE(isReply(rest.clients.back()->request(HELLO))) << "filler " << i;
    }
    // The control connections of B and L are quiet that long from here (B's hello and L's connect
    // came before).
    std::this_thread::sleep_for(RECENT + TICK_SLACK);
    const auto touchAll = [&] {
        rest.touch();
        clientB.touch();
        // The server sees A's last byte later than theirs, however it counts in ticks: A is the
        // one active most recently, as the busiest client is.
        std::this_thread::sleep_for(TICK_SLACK);
        clientA.touch();
    };
    const auto bound = Clock::now() + HANG_GUARD;

    // A newcomer of 127.0.0.1 right after its sessions were active: busy.
    bool localCertain = false;
    int localServed = 0, localServedUncertain = 0;
    while (!localCertain && Clock::now() < bound) {
        const auto touched = Clock::now();
        touchAll();
        auto local = std::make_unique<Client>(INADDR_LOOPBACK, nvsrv.port);
        const bool served = isReply(local->request(HELLO));
        localCertain = Clock::now() - touched < RECENT;
        (localCertain ? localServed : localServedUncertain) += served ? 1 : 0;
        if (served)
            rest.clients.push_back(std::move(local)); // it holds the session it took
    }
    RecordProperty("local_newcomer_served", localServed);
    RecordProperty("local_newcomer_uncertain_served", localServedUncertain);
    EXPECT_TRUE(localCertain);
    EXPECT_EQ(localServed, 0);

    // A newcomer of another address right after the sessions of 127.0.0.1 were active: served at
    // once by ending one of the fillers. Newcomers of earlier rounds (each of its own address,
    // holding one session) are kept active with the others.
    TouchedSessions others;
    bool otherCertain = false;
    std::size_t restEndedBefore = rest.ended;
    for (uint32_t from = 0x7F000009; !otherCertain && Clock::now() < bound; from += 0x10000) {
        restEndedBefore = rest.ended;
        const std::size_t aEndedBefore = clientA.ended, othersEndedBefore = others.ended;
        const auto touched = Clock::now();
        others.touch();
        touchAll();
        auto other = std::make_unique<Client>(from, nvsrv.port);
        const bool served = isReply(other->request(HELLO));
        otherCertain = Clock::now() - touched < RECENT;
        RecordProperty("other_newcomer_served", served ? 1 : 0);
        ASSERT_TRUE(served) << "the newcomer's first hello was not served";
        others.clients.push_back(std::move(other));
        // Every other client makes a request after the newcomer's (so it finds whether it was
        // ended).
        others.touch();
        touchAll();
        EXPECT_EQ(rest.ended - restEndedBefore + clientA.ended - aEndedBefore + others.ended
                      - othersEndedBefore,
                  1u);
    }
    EXPECT_TRUE(otherCertain);

    // L measures on.
    const int measuredBefore = blocks.load() + failures.load();
    ASSERT_TRUE(notices.waitFor([&] { return blocks.load() + failures.load() > measuredBefore + 2; }));
    measuring.end();
    const bool bControlKept = isReply(bControl.request(HELLO));
    RecordProperty("b_control_kept", bControlKept ? 1 : 0);
    EXPECT_TRUE(bControlKept);
    RecordProperty("b_device_ended", static_cast<int>(clientB.ended));
    EXPECT_EQ(clientB.ended, 0u);
    RecordProperty("l_blocks", blocks.load());
    RecordProperty("l_failures", failures.load());
    RecordProperty("l_longest_gap_ms", static_cast<int>(longestGapMs.load()));
    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(morvak_hw_server_get_status(server), uint32_t(MORVAK_HW_SERVER_STATUS_CONNECTED));
    EXPECT_EQ(measure(scope), "");
    RecordProperty("a_ended", static_cast<int>(clientA.ended));
    EXPECT_EQ(clientA.ended, 0u);
    // The one the certain newcomer took was a filler.
    RecordProperty("fillers_ended", static_cast<int>(rest.ended - restEndedBefore));
    EXPECT_EQ(rest.ended - restEndedBefore, 1u);
    morvak_hw_object_close(scope);
}

// Scenario: one address (127.5.0.1) holds every session the server serves: each of its control
// connections made one listing request, and a device connection of the address opened the served
// oscilloscope; then it sends nothing. An open keeps one control connection of its address, not
// the whole address: newcomers from 127.0.0.1 and from a fresh address, and the library's connect,
// are served at once, each ending one of the address's other sessions. The attack ran: the
// address held every session (its own newcomer hears "busy"), and it keeps its instrument and the
// control connection that came last before the open.
TEST_F(AttackTest, OneAddressHoldingAnInstrumentGivesUpItsOtherSessionsToNewcomersAtOnce)
{
    constexpr uint32_t SESSIONS = 16;
    constexpr uint32_t ATTACKER = 0x7F050001;
    // Every session stays recent throughout, so that only the share decides.
    Served nvsrv(
        {"--demo", "22", "--test-limits", "sessions=" + std::to_string(SESSIONS) + ",recent_ms=600000"});
    ASSERT_NE(nvsrv.port, 0);
    std::vector<std::unique_ptr<Client>> controls;
    uint32_t serial = 0;
    for (uint32_t i = 0; i < SESSIONS; ++i) {
        controls.push_back(std::make_unique<Client>(ATTACKER, nvsrv.port));
        const auto list = controls.back()->request(0x207);
        ASSERT_TRUE(isReply(list)) << "listing " << i;
        ASSERT_GE(list->payload.size(), 8u);
        std::memcpy(&serial, list->payload.data() + 4, 4); // the first record's serial number
    }
    Client device(ATTACKER, nvsrv.port);
    ASSERT_TRUE(isReply(device.request(OPEN_OSCILLOSCOPE, openRequest(serial))));
    Client own(ATTACKER, nvsrv.port);
    const bool ownBusy = isBusy(own.request(HELLO));
    RecordProperty("attackers_own_newcomer_busy", ownBusy ? 1 : 0);
    EXPECT_TRUE(ownBusy) << "the address did not hold every session";

    // Newcomers from 127.0.0.1 and from a fresh address, each staying. At once: the first hello of
    // each is served (the server answers a hello as it comes, served or "busy"; none is kept
    // waiting), however long the answer takes on a loaded machine.
    std::vector<std::unique_ptr<Client>> newcomers;
    int served = 0;
    for (uint32_t from : {uint32_t(INADDR_LOOPBACK), uint32_t(INADDR_LOOPBACK), 0x7F000009u, 0x7F00000Au}) {
        newcomers.push_back(std::make_unique<Client>(from, nvsrv.port));
        served += isReply(newcomers.back()->request(HELLO)) ? 1 : 0;
    }
    RecordProperty("newcomers_served", served);
    EXPECT_EQ(served, 4) << "newcomers served at once of 4";
    uint32_t server = 0;
    ASSERT_TRUE(morvak_hw_network_servers_add(nvsrv.url.c_str(), 0, &server));
    handles.push_back(server);
    const bool libraryConnected = morvak_hw_server_connect(server, 0);
    RecordProperty("library_connected", libraryConnected ? 1 : 0);
    EXPECT_TRUE(libraryConnected) << morvak_hw_get_last_status_str();

    // The attacker keeps its instrument and the control connection that came last before its open;
    // five of its others were ended.
    EXPECT_TRUE(device.request(SERVER_FLAG_1).has_value()) << "the device connection was ended";
    EXPECT_TRUE(isReply(controls.back()->request(HELLO))) << "the kept control connection was ended";
    int ended = 0;
    for (uint32_t i = 0; i + 1 < SESSIONS; ++i)
        ended += controls[i]->request(HELLO) ? 0 : 1;
    RecordProperty("attacker_sessions_ended", ended);
    EXPECT_EQ(ended, 5);
    EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
}

// Scenario: 15 silent control connections of 127.0.0.1 (each said hello), then the library on
// the same address connects, opens the served oscilloscope and measures; the cap is reached. Five
// newcomers from other addresses are served, each ending a silent connection of 127.0.0.1, while
// the library measures on without a failure: its control connection is the one its instrument
// keeps. The attack ran: five silent connections were ended, which only a full server does.
TEST_F(AttackTest, AMeasuringClientMeasuresOnWhileSilentConnectionsOfItsAddressAreEndedForNewcomers)
{
    constexpr uint32_t SESSIONS = 16;
    Served nvsrv(
        {"--demo", "22", "--test-limits", "sessions=" + std::to_string(SESSIONS) + ",recent_ms=600000"});
    ASSERT_NE(nvsrv.port, 0);
    std::vector<std::unique_ptr<Client>> silent;
    for (uint32_t i = 1; i < SESSIONS; ++i) {
        silent.push_back(std::make_unique<Client>(INADDR_LOOPBACK, nvsrv.port));
        ASSERT_TRUE(isReply(silent.back()->request(HELLO))) << "silent " << i;
    }
    const uint32_t server = connect(nvsrv.url);
    const uint32_t scope = openScope(nvsrv.url);
    ASSERT_NE(scope, 0u) << morvak_hw_get_last_status_str();
    ASSERT_EQ(measure(scope), "");

    std::atomic<int> blocks {0}, failures {0};
    Attack measuring;
    measuring.thread = std::thread([&] {
        while (!measuring.stop) {
            if (measure(scope).empty()) {
                ++blocks;
            } else {
                ++failures;
                std::this_thread::sleep_for(50ms);
            }
        }
    });
    ASSERT_TRUE(notices.waitFor([&] { return blocks.load() > 0; }));
    std::vector<std::unique_ptr<Client>> newcomers;
    int served = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        newcomers.push_back(std::make_unique<Client>(0x7F000009 + i, nvsrv.port));
        served += isReply(newcomers.back()->request(HELLO)) ? 1 : 0;
    }
    const int before = blocks.load();
    ASSERT_TRUE(notices.waitFor([&] { return blocks.load() > before + 2; })); // measuring on
    measuring.end();
    int ended = 0;
    for (const auto& client : silent)
        ended += client->request(HELLO) ? 0 : 1;
    RecordProperty("newcomers_served", served);
    RecordProperty("silent_ended", ended);
    RecordProperty("blocks", blocks.load());
    RecordProperty("measure_failures", failures.load());
    EXPECT_EQ(served, 5);
    EXPECT_EQ(ended, 5);
    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(morvak_hw_server_get_status(server), uint32_t(MORVAK_HW_SERVER_STATUS_CONNECTED));
    EXPECT_EQ(measure(scope), "");
    morvak_hw_object_close(scope);
}

// Scenario: the server serves one session, a client from 127.0.0.2 that said hello and then
// uploads a 48 KiB request in pieces; once its hello is older than a request keeps its session, a
// newcomer from 127.0.0.3 comes right after a piece. The request still arriving is activity: the
// newcomer hears "busy" and the upload is answered. (The rules that end a request arriving too
// slowly are lifted: they are not what is judged here.) A newcomer for which the clock says the
// server may have decided more than the rule's second after the last piece came proves nothing
// (the upload may have been idle by then): the scenario is run again on a new server.
TEST(AttackLimits, ARequestStillArrivingKeepsItsSession)
{
    constexpr auto RECENT = 1000ms;
    constexpr uint32_t SIZE = 48 * 1024;
    constexpr uint32_t PIECE = 1024;
    const Bytes piece(PIECE, 0);
    const auto bound = Clock::now() + HANG_GUARD;
    bool certain = false;
    int runs = 0;
    while (!certain && Clock::now() < bound) {
        ++runs;
        Served nvsrv(
            {"--test-limits",
             "sessions=1,recent_ms=" + std::to_string(RECENT.count()) + ",stall_ms=600000,grace_ms=600000"});
        ASSERT_NE(nvsrv.port, 0);
        Client uploader(0x7F000002, nvsrv.port);
        ASSERT_TRUE(isReply(uploader.request(HELLO)));
        const auto hello = Clock::now(); // the server took the hello as activity before this
        // The id the uploader's reply() waits for.
        ASSERT_TRUE(uploader.connection().sendRaw(requestFrame(HELLO, 1, SIZE)));
        uint32_t done = 0;
        while (Clock::now() < hello + RECENT) {
            ASSERT_TRUE(uploader.connection().sendRaw(piece));
            done += PIECE;
            std::this_thread::sleep_for(60ms);
        }
        const auto lastPiece = Clock::now();
        ASSERT_TRUE(uploader.connection().sendRaw(piece));
        done += PIECE;
        Client newcomer(0x7F000003, nvsrv.port);
        const auto newcomerReply = newcomer.request(HELLO);
        certain = Clock::now() - lastPiece < RECENT - TICK_SLACK;
        if (!certain)
            continue;
        ASSERT_TRUE(uploader.connection().sendRaw(Bytes(SIZE - done, 0)));
        const auto reply = uploader.reply(HANG_GUARD);
        RecordProperty("upload_answered", isReply(reply) ? 1 : 0);
        RecordProperty("newcomer_busy", isBusy(newcomerReply) ? 1 : 0);
        EXPECT_TRUE(isReply(reply));
        EXPECT_TRUE(isBusy(newcomerReply));
    }
    RecordProperty("runs", runs);
    EXPECT_TRUE(certain);
}

// Scenario: sessions from many addresses in descending text order, each saying hello and
// sitting. The cap holds whatever the order: beyond it every newcomer is answered "busy", and the
// server's threads stay within two for each session.
TEST(AttackLimits, TheSessionCapHoldsWhateverOrderAddressesComeIn)
{
    constexpr uint32_t SESSIONS = 16;
    Served nvsrv({"--test-limits", "sessions=" + std::to_string(SESSIONS)});
    ASSERT_NE(nvsrv.port, 0);
    const std::size_t before = nvsrv.process.threads();
    std::vector<std::unique_ptr<Client>> clients;
    int served = 0, busy = 0;
    // 127.1.0.99 down to 127.1.0.10: each later one is first in text order.
    for (uint32_t last = 99; last >= 10; --last) {
        clients.push_back(std::make_unique<Client>(0x7F010000 + last, nvsrv.port));
        const auto reply = clients.back()->request(HELLO);
        served += isReply(reply) ? 1 : 0;
        busy += isBusy(reply) ? 1 : 0;
    }
    RecordProperty("served", served);
    RecordProperty("threads", static_cast<int>(nvsrv.process.threads() - before));
    EXPECT_EQ(served, int(SESSIONS));
    EXPECT_EQ(busy, 90 - int(SESSIONS));
    EXPECT_LE(nvsrv.process.threads(), before + 2 * SESSIONS) << "threads before " << before;
    EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
}

// A thread the server cannot make costs the request that needed it an error reply, and nothing
// else: here the server may run five (its accepting one, and two for each of a control session
// and a device connection), so an open finds no thread for its instrument's events and is
// refused; the server serves on.
TEST(AttackLimits, AThreadThatCannotBeMadeRefusesItsRequestAndTheServerServesOn)
{
    Served nvsrv({"--demo", "22", "--test-limits", "threads=5"});
    ASSERT_NE(nvsrv.port, 0);
    Client control(INADDR_LOOPBACK, nvsrv.port);
    const auto list = control.request(0x207);
    ASSERT_TRUE(isReply(list));
    ASSERT_GE(list->payload.size(), 8u);
    uint32_t serial = 0;
    std::memcpy(&serial, list->payload.data() + 4, 4); // the first record's serial number
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Client device(INADDR_LOOPBACK, nvsrv.port);
        const auto reply = device.request(OPEN_OSCILLOSCOPE, openRequest(serial));
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_TRUE(isErrorWith(*reply, FAILED))
            << "kind " << int(reply->kind) << " code " << reply->errorCode;
    }
    EXPECT_TRUE(isReply(control.request(0x101)));
    EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
}

// ---- waiting connections ----

// An attacker that keeps the server's waiting connections full: `standing` silent connections
// from as many addresses, then new ones from fresh addresses, one every `interval`. It closes
// its end of a connection only once the server has ended it.
//
// A hello's connection counts as silent from its accepting until its first byte arrives (one
// silent for a second is the first to end for a newcomer), and from one byte to the next its age
// counts from its last byte: how long these take is the machine's scheduling of the hello's
// thread, not the rule. So while a hello's bytes are under way (a `Lull`), newcomers are held to
// what cannot end it, however long its thread is held up: none before its first byte (nor
// another hello's connect), and after it at most `kWithinLull` from one byte to the next, far
// fewer than the waiting connections accepted before it, each of which a newcomer must end first
// before age alone could pick the hello's. Between lulls the crowd comes at its full rate, and a
// hello whose bytes have arrived waits among it for its reading.
class Crowd {
public:
    static constexpr int kWithinLull = 16;

    Crowd(uint16_t port, uint32_t standing, std::chrono::microseconds interval)
    {
        for (uint32_t i = 0; i < standing; ++i)
            add(port);
        m_attack.thread = std::thread([this, port, interval] {
            while (!m_attack.stop) {
                add(port);
                if (m_fds.size() > 1500)
                    sweep();
                std::this_thread::sleep_for(interval);
            }
        });
    }
    ~Crowd() { end(); }
    void end()
    {
        m_attack.end();
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }
    // Connections made, and of them ended by the server.
    std::size_t made() const { return m_made.load(); }
    std::size_t endedByServer() const { return m_ended.load(); }

    // A hello's bytes under way: begun before its connect (once no other hello is before its
    // first byte), `sent` after each byte sent, over once its last byte is sent (or at its end).
    class Lull {
    public:
        explicit Lull(Crowd& crowd) : m_crowd(crowd)
        {
            std::unique_lock lock(m_crowd.m_lullMutex);
            m_crowd.m_lullChanged.wait(lock, [this] { return m_crowd.m_beforeFirstByte == 0; });
            ++m_crowd.m_beforeFirstByte;
        }
        ~Lull() { over(); }
        void sent()
        {
            std::lock_guard lock(m_crowd.m_lullMutex);
            if (m_phase == Phase::BeforeFirstByte) {
                leaveFirstPhase();
                m_crowd.m_lulls.push_back(&m_count);
                m_phase = Phase::Bytes;
            }
            m_count = 0;
        }
        void over()
        {
            std::lock_guard lock(m_crowd.m_lullMutex);
            if (m_phase == Phase::BeforeFirstByte)
                leaveFirstPhase();
            else if (m_phase == Phase::Bytes)
                std::erase(m_crowd.m_lulls, &m_count);
            m_phase = Phase::Over;
        }

    private:
        void leaveFirstPhase()
        {
            --m_crowd.m_beforeFirstByte;
            m_crowd.m_lullChanged.notify_all();
        }
        enum class Phase { BeforeFirstByte, Bytes, Over };
        Crowd& m_crowd;
        Phase m_phase = Phase::BeforeFirstByte;
        int m_count = 0; // newcomers since its last byte
    };

private:
    void add(uint16_t port)
    {
        // Held while the connection is made, so that no lull begins between the count and it.
        std::lock_guard lock(m_lullMutex);
        if (m_beforeFirstByte > 0
            || std::any_of(m_lulls.begin(), m_lulls.end(), [](const int* n) { return *n >= kWithinLull; }))
            return;
        for (int* n : m_lulls)
            ++*n;
        // 127.2.0.1 onwards: every connection from an address of its own.
        const uint32_t n = ++m_next;
        const int fd = connectFrom(0x7F020000 + (n / 250) * 256 + n % 250 + 1, port);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            m_fds.push_back(fd);
            ++m_made;
        }
    }
    void sweep()
    {
        std::erase_if(m_fds, [this](int fd) {
            if (!closedByServer(fd))
                return false;
            ::close(fd);
            ++m_ended;
            return true;
        });
    }

    std::vector<int> m_fds;
    uint32_t m_next = 0;
    std::atomic<std::size_t> m_made {0};
    std::atomic<std::size_t> m_ended {0};
    std::mutex m_lullMutex;
    std::condition_variable m_lullChanged;
    int m_beforeFirstByte = 0; // hellos connecting, before their first byte (one at a time)
    std::vector<int*> m_lulls; // the newcomer counts of the hellos past their first byte
    Attack m_attack;
};

// Scenario: the waiting connections are full of silent ones from many addresses and new ones
// keep coming from fresh addresses. A client from 127.0.0.1 whose hello takes a second to arrive
// (a slow link) is never the one ended (it has sent something, and arrives steadily), nor is an
// ordinary hello, though a fresh connection comes every quarter of a millisecond: every hello is
// answered, however long the answer takes. The server's own limits on a request's arrival (a
// stall, a slow average) are lifted here: they are not what is tested. The attack ran: the server
// ended many of its connections to make room.
TEST(AttackLimits, SlowAndQuickHellosGetThroughACrowdOfSilentConnectionsFromManyAddresses)
{
    constexpr uint32_t WAITING = 64;
    static_assert(static_cast<uint32_t>(Crowd::kWithinLull) + 5
                  < WAITING - 1); // a lull's newcomers and hellos
    Served nvsrv({"--test-limits",
                  "waiting=" + std::to_string(WAITING)
                      + ",connections=64,idle_ms=60000,stall_ms=600000,grace_ms=600000"});
    ASSERT_NE(nvsrv.port, 0);
    {
        // Slow hellos, five at once, each a byte every 64 ms, while 20 new connections a second
        // come.
        Crowd crowd(nvsrv.port, WAITING, 50ms);
        std::atomic<int> answered {0};
        std::vector<std::thread> slow;
        for (int i = 0; i < 5; ++i)
            slow.emplace_back([&, i] {
                // One after another, a quarter of a second apart.
                std::this_thread::sleep_for(i * 250ms);
                Crowd::Lull lull(crowd);
                Client client(INADDR_LOOPBACK, nvsrv.port);
                if (!client.connected())
                    return;
                const Bytes hello = requestFrame(HELLO, 0); // the id reply() waits for
                for (uint8_t byte : hello) {
                    if (!client.connection().sendRaw({&byte, 1}))
                        return;
                    lull.sent();
                    std::this_thread::sleep_for(64ms);
                }
                lull.over();
                if (isReply(client.reply(HANG_GUARD)))
                    ++answered;
            });
        for (auto& thread : slow)
            thread.join();
        crowd.end();
        RecordProperty("slow_hellos_answered", answered.load());
        EXPECT_EQ(answered.load(), 5) << "slow hellos answered of 5";
    }
    {
        // Quick hellos, 300 of them from four clients at once, each one hello after another, while
        // about 4,000 new connections a second come.
        Crowd crowd(nvsrv.port, WAITING, 250us);
        std::atomic<int> answered {0};
        std::vector<std::thread> quick;
        for (int i = 0; i < 4; ++i)
            quick.emplace_back([&] {
                for (int j = 0; j < 75; ++j) {
                    Crowd::Lull lull(crowd);
                    Client client(INADDR_LOOPBACK, nvsrv.port);
                    if (!client.connected() || !client.connection().sendRaw(requestFrame(HELLO, 0)))
                        continue;
                    lull.over();
                    answered += isReply(client.reply(HANG_GUARD)) ? 1 : 0;
                }
            });
        for (auto& thread : quick)
            thread.join();
        // The hellos took as long as they took; the crowd goes on until it made its number, so
        // that how quickly they were answered does not decide whether the attack counts as run.
        const auto bound = Clock::now() + HANG_GUARD;
        while (crowd.made() <= 4 * WAITING && Clock::now() < bound)
            std::this_thread::sleep_for(10ms);
        const std::size_t made = crowd.made();
        crowd.end();
        RecordProperty("quick_hellos_answered", answered.load());
        RecordProperty("crowd_connections", static_cast<int>(made));
        EXPECT_EQ(answered.load(), 300) << "quick hellos answered of 300";
        // The attack ran: far more connections came than may wait.
        EXPECT_GT(made, 4 * WAITING);
    }
    EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
}

// Scenario: on 127.0.0.1 itself, 200 connections a second each send one byte of a request and
// nothing more. The library, from the same address, connects and opens the served oscilloscope:
// a connection that stalled is ended for a newcomer before one whose request is arriving.
// Until its first byte, the library's new connection counts from its accepting, as one that stalled
// then; how long it waits for that byte is the machine's scheduling (a busy machine delays the
// library's threads by tens of milliseconds), not the rule. So while a call of the library runs,
// the attack makes at most half the waiting cap of newcomers: too few to end the library's
// connection by age alone, however long its first byte takes, and still a newcomer for each
// stalled connection the library's one must outlast.
TEST_F(AttackTest, OneByteConnectionsOfTheLocalAddressDoNotCutTheLibrarysConnect)
{
    constexpr int CONNECTIONS = 16;
    Served nvsrv(
        {"--demo", "22", "--test-limits", "connections=" + std::to_string(CONNECTIONS) + ",idle_ms=60000"});
    ASSERT_NE(nvsrv.port, 0);
    std::atomic<std::size_t> made {0};
    std::atomic<int> allowance {-1}; // newcomers still allowed in the running call; -1: any number
    Attack attack;
    attack.thread = std::thread([&] {
        std::vector<int> fds;
        const uint8_t byte = 0x01;
        while (!attack.stop) {
            int left = allowance.load();
            if (left == 0 || (left > 0 && !allowance.compare_exchange_strong(left, left - 1))) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const int fd = connectFrom(INADDR_LOOPBACK, nvsrv.port);
            if (fd >= 0) {
                ::send(fd, &byte, 1, MSG_NOSIGNAL);
                fds.push_back(fd);
                ++made;
            }
            std::this_thread::sleep_for(5ms);
        }
        for (int fd : fds)
            ::close(fd);
    });
    // A call of the library, with the attack held to its allowance meanwhile.
    const auto during = [&](const auto& call) {
        allowance = CONNECTIONS / 2;
        const auto result = call();
        allowance = -1;
        return result;
    };
    ASSERT_TRUE(notices.waitFor([&] { return made.load() >= 100; }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        uint32_t server = 0;
        ASSERT_TRUE(morvak_hw_network_servers_add(nvsrv.url.c_str(), 0, &server));
        // The slots are full of stalled connections again before each call.
        const std::size_t before = made.load();
        ASSERT_TRUE(notices.waitFor([&] { return made.load() >= before + CONNECTIONS; }));
        EXPECT_TRUE(during([&] { return morvak_hw_server_connect(server, 0); }))
            << morvak_hw_get_last_status_str();
        const std::size_t between = made.load();
        ASSERT_TRUE(notices.waitFor([&] { return made.load() >= between + CONNECTIONS; }));
        const uint32_t scope = during([&] { return openScope(nvsrv.url); });
        EXPECT_NE(scope, 0u) << morvak_hw_get_last_status_str();
        if (scope)
            morvak_hw_object_close(scope);
        for (uint32_t handle : handles)
            morvak_hw_object_close(handle);
        handles.clear();
        morvak_hw_network_servers_remove(nvsrv.url.c_str(), static_cast<uint32_t>(nvsrv.url.size()), 1);
        morvak_hw_object_close(server);
    }
    attack.end();
    EXPECT_GT(made.load(), 100u);
}

// ---- large first requests ----

// Scenario: 96 connections from 16 addresses each announce a first request of 16 MiB - 1 and
// send its bytes as fast as they can, reconnecting when ended. While the attack goes on, a hello
// from 127.0.0.1 is answered and the library connects and opens the served oscilloscope: a first
// request is a few KiB, so such a header ends its connection at once, and no connection holds
// up the reading of the others (a server that read such a request to its end would answer only
// after the attack, which lasts until the test ends it: the wait's guard would run out). How
// long they took is recorded, not judged: a loaded machine may take seconds. The attack ran:
// its headers were refused with error replies.
TEST_F(AttackTest, LargeFirstRequestsFromManyConnectionsDoNotHoldUpAHelloOrTheLibrary)
{
    Served nvsrv({"--demo", "22"});
    ASSERT_NE(nvsrv.port, 0);
    std::atomic<std::size_t> sent {0};
    std::atomic<std::size_t> refused {0};
    std::vector<std::unique_ptr<Attack>> attacks;
    for (uint32_t group = 0; group < 4; ++group) {
        attacks.push_back(std::make_unique<Attack>());
        Attack& attack = *attacks.back();
        attack.thread = std::thread([&, group] {
            const Bytes header = requestFrame(0x105, 1, (16u << 20) - 1);
            const Bytes chunk(64 * 1024, 0x5A);
            std::vector<int> fds(24, -1);
            std::vector<std::size_t> left(24, 0);
            while (!attack.stop) {
                for (std::size_t i = 0; i < fds.size() && !attack.stop; ++i) {
                    if (fds[i] >= 0) {
                        // An error reply, or the end: the request was refused.
                        uint8_t head[MorvakNw::FRAME_HEADER_SIZE];
                        const ssize_t got = ::recv(fds[i], head, sizeof head, MSG_DONTWAIT);
                        if (got != 0 && !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                            refused += got > 0 ? 1 : 0;
                            ::close(fds[i]);
                            fds[i] = -1;
                        }
                    }
                    if (fds[i] < 0) {
                        // 16 addresses, six connections each.
                        fds[i] = connectFrom(0x7F030000 + group * 4 + i / 6 + 1, nvsrv.port);
                        if (fds[i] < 0)
                            continue;
                        ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
                        ::send(fds[i], header.data(), header.size(), MSG_NOSIGNAL);
                        left[i] = 8u << 20;
                    }
                    if (left[i] > 0) {
                        const ssize_t put
                            = ::send(fds[i], chunk.data(), std::min(chunk.size(), left[i]), MSG_NOSIGNAL);
                        if (put > 0) {
                            left[i] -= static_cast<std::size_t>(put);
                            sent += static_cast<std::size_t>(put);
                        }
                    } else {
                        ::send(fds[i], chunk.data(), 1, MSG_NOSIGNAL); // then it trickles
                    }
                }
            }
            for (int fd : fds)
                if (fd >= 0)
                    ::close(fd);
        });
    }
    ASSERT_TRUE(notices.waitFor([&] { return sent.load() >= (64u << 20); })) << sent.load();

    Client hello(INADDR_LOOPBACK, nvsrv.port);
    ASSERT_TRUE(hello.connected());
    const auto asked = Clock::now();
    EXPECT_TRUE(isReply(hello.request(HELLO, {}, HANG_GUARD))) << "no reply to a hello";
    RecordProperty("hello_ms",
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));

    // The library connects and opens, each call returning on its own.
    const auto start = Clock::now();
    uint32_t server = 0;
    ASSERT_TRUE(morvak_hw_network_servers_add(nvsrv.url.c_str(), 0, &server));
    handles.push_back(server);
    const bool connected = morvak_hw_server_connect(server, 0);
    EXPECT_TRUE(connected) << "no connect: " << morvak_hw_server_get_last_error(server);
    const uint32_t scope = connected ? openScope(nvsrv.url) : 0;
    EXPECT_NE(scope, 0u) << "no open";
    RecordProperty("connect_open_ms",
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    if (scope)
        morvak_hw_object_close(scope);
    for (auto& attack : attacks)
        attack->end();
    EXPECT_GT(refused.load(), 96u) << "the attack's headers were refused";
    EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
}

// ---- what a client can make the server store or queue ----

constexpr uint16_t ENTRY_SET = 0x10A;
constexpr uint16_t ENTRY_LIST = 0x10B;

// Scenario: a client sets entries whose values are 1 MiB each, one with bytes after its two
// texts, and clients from 12 addresses each set 40 entries of 512 bytes. Each text is capped (an
// error reply "invalid value"), as is the request with bytes after its texts, and the table is
// capped per address and in all (an error reply beyond): the server's memory stays where it was,
// and the list reply (the whole table) stays within what the server bounds it to.
TEST(AttackLimits, EntriesAreBoundedInTheirTextsTheirNumberAndTheirBytes)
{
    Served nvsrv;
    ASSERT_NE(nvsrv.port, 0);
    Client setter(0x7F000002, nvsrv.port);
    ASSERT_TRUE(isReply(setter.request(HELLO)));
    const std::size_t before = nvsrv.process.residentBytes();
    const std::string huge(MiB, 'v');
    int refused = 0;
    for (int i = 0; i < 24; ++i) {
        const auto reply = setter.request(ENTRY_SET, entrySet("key" + std::to_string(i), huge));
        refused += reply && isErrorWith(*reply, INVALID_VALUE) ? 1 : 0;
    }
    const std::size_t afterHuge = nvsrv.process.residentBytes();
    RecordProperty("huge_sets_refused", refused);
    RecordProperty("resident_growth_kib", static_cast<int>((afterHuge - std::min(afterHuge, before)) >> 10));
    EXPECT_EQ(refused, 24);
    if (RESIDENT_MEMORY_TELLS) {
        EXPECT_LT(afterHuge, before + 8 * MiB);
    }
    const auto trailing = setter.request(ENTRY_SET, entrySet("a", "b", {0}));
    EXPECT_TRUE(trailing && isErrorWith(*trailing, INVALID_VALUE)) << "bytes after the two texts";

    // 12 addresses, 40 sets of 512 bytes each: stored until the address's or the table's bound.
    int stored = 0, full = 0;
    std::vector<int> storedByAddress;
    for (uint32_t a = 0; a < 12; ++a) {
        Client client(0x7F060001 + a, nvsrv.port);
        int ofAddress = 0;
        for (int i = 0; i < 40; ++i) {
            std::string key = std::to_string(a) + "/" + std::to_string(i);
            key.resize(256, '.');
            const auto reply = client.request(ENTRY_SET, entrySet(key, std::string(256, 'v')));
            ASSERT_TRUE(reply.has_value());
            ofAddress += isReply(reply) ? 1 : 0;
            full += isErrorWith(*reply, FAILED) ? 1 : 0;
        }
        stored += ofAddress;
        storedByAddress.push_back(ofAddress);
    }
    RecordProperty("entries_stored", stored);
    RecordProperty("entry_sets_refused", full);
    // 8 KiB of an address: 16 such entries; 64 KiB in all: 128.
    EXPECT_EQ(storedByAddress.front(), 16);
    EXPECT_EQ(stored, 128);
    EXPECT_EQ(full, 12 * 40 - 128);
    const auto list = setter.request(ENTRY_LIST);
    ASSERT_TRUE(isReply(list));
    RecordProperty("list_reply_bytes", static_cast<int>(list->payload.size()));
    EXPECT_LE(list->payload.size(), Nvsrv::entryListLimit(Nvsrv::EntryLimits {}));
    EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
}

// Scenario: with the entry table full, clients from 16 addresses each send 200 list requests and
// never read a reply. A control connection's replies wait in a queue of 256 KiB at most (its
// next request is not read beyond it), so the server holds a few hundred KiB for each; its
// threads stay two for each session.
TEST(AttackLimits, ClientsThatListWithoutReadingHoldABoundedQueueEach)
{
    Served nvsrv;
    ASSERT_NE(nvsrv.port, 0);
    for (uint32_t a = 0; a < 8; ++a) {
        Client client(0x7F060001 + a, nvsrv.port);
        for (int i = 0; i < 16; ++i) {
            std::string key = std::to_string(a) + "/" + std::to_string(i);
            key.resize(256, '.');
            ASSERT_TRUE(isReply(client.request(ENTRY_SET, entrySet(key, std::string(256, 'v')))));
        }
    }
    const std::size_t threads = nvsrv.process.threads();
    const std::size_t before = nvsrv.process.residentBytes();
    std::vector<std::unique_ptr<Client>> listers;
    for (uint32_t a = 0; a < 16; ++a) {
        listers.push_back(std::make_unique<Client>(0x7F070001 + a, nvsrv.port));
        ASSERT_TRUE(isReply(listers.back()->request(HELLO)));
        Bytes requests;
        for (uint32_t id = 2; id < 202; ++id) {
            const Bytes frame = requestFrame(ENTRY_LIST, id);
            requests.insert(requests.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(listers.back()->connection().sendRaw(requests));
    }
    // Watched for a second: without the bound each queue keeps growing to megabytes.
    std::size_t held = before;
    for (const auto end = Clock::now() + 1s; Clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        held = std::max(held, nvsrv.process.residentBytes());
    }
    RecordProperty("resident_growth_kib", static_cast<int>((held - before) >> 10));
    RecordProperty("threads_added",
                   static_cast<int>(nvsrv.process.threads() - std::min(nvsrv.process.threads(), threads)));
    if (RESIDENT_MEMORY_TELLS) {
        EXPECT_LT(held, before + 16 * MiB) << "resident before " << before << ", at most " << held;
    }
    EXPECT_LE(nvsrv.process.threads(), threads + 2 * 16);
    // A client that reads is served meanwhile.
    Client reader(0x7F000003, nvsrv.port);
    const auto list = reader.request(ENTRY_LIST);
    ASSERT_TRUE(isReply(list));
    EXPECT_GT(list->payload.size(), 64u << 10);
    EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
}

// ---- frames of the wrong kind ----

// A client sends requests only: a frame it marks as a reply, an error reply or an unsolicited
// message is a bad frame, which ends its connection unanswered, whether it comes first or on a
// served connection (here after a hello).
TEST(AttackLimits, AClientFrameThatIsNoRequestEndsItsConnection)
{
    Served nvsrv;
    ASSERT_NE(nvsrv.port, 0);
    for (const auto kind :
         {MorvakNw::FrameKind::Reply, MorvakNw::FrameKind::ErrorReply, MorvakNw::FrameKind::Unsolicited})
        for (const bool served : {false, true}) {
            Client client(INADDR_LOOPBACK, nvsrv.port);
            ASSERT_TRUE(client.connected());
            if (served) {
                ASSERT_TRUE(isReply(client.request(HELLO)));
            }
            MorvakNw::FrameHeader header;
            header.kind = kind;
            header.command = HELLO;
            header.requestId = 77;
            ASSERT_TRUE(client.connection().sendRaw(MorvakNw::encodeFrame(header, {})));
            bool answered = false;
            const auto deadline = Clock::now() + HANG_GUARD;
            while (Clock::now() < deadline && !client.connection().ended())
                answered = client.connection().receive(100ms).has_value() || answered;
            EXPECT_TRUE(client.connection().ended())
                << "kind " << int(kind) << (served ? " on a served connection" : " first");
            EXPECT_FALSE(answered) << "kind " << int(kind) << (served ? " on a served connection" : " first");
        }
    EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
}

// ---- idle sessions ----

// The voluntary context switches of each thread of a process, by thread id.
std::map<std::string, std::size_t> contextSwitches(int pid)
{
    std::map<std::string, std::size_t> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return threads;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string field;
        while (status >> field)
            if (field == "voluntary_ctxt_switches:")
                status >> threads[entry->d_name];
    }
    ::closedir(dir);
    return threads;
}

// Four served clients that sit idle cost the server no wake-ups: each session blocks until its
// connection has something (the threads counted are those that came with the clients; the
// library's own are not the server's).
TEST(AttackLimits, IdleSessionsDoNotWakeTheServer)
{
    Served nvsrv;
    ASSERT_NE(nvsrv.port, 0);
    const auto server = contextSwitches(nvsrv.process.pid());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(INADDR_LOOPBACK, nvsrv.port));
        ASSERT_TRUE(isReply(clients.back()->request(HELLO)));
    }
    const auto sessions = [&] {
        auto threads = contextSwitches(nvsrv.process.pid());
        std::erase_if(threads, [&](const auto& thread) { return server.count(thread.first) != 0; });
        return threads;
    };
    const auto before = sessions();
    EXPECT_GE(before.size(), 8u) << "two threads for each session";
    std::this_thread::sleep_for(1s);
    const auto after = sessions();
    std::size_t wakeUps = 0;
    for (const auto& [thread, count] : after)
        wakeUps += count - (before.count(thread) ? before.at(thread) : 0);
    RecordProperty("wake_ups", static_cast<int>(wakeUps));
    EXPECT_LE(wakeUps, 4u) << "wake-ups of the sessions in one second";
}

// ---- refused connections ----

// True once the server has closed a refused connection. It shut its sending side after the error
// reply, so an end of stream tells nothing: a byte is sent, which a lingering connection reads and
// drops and a closed one answers with a reset.
bool closedAfterRefusal(int fd)
{
    const uint8_t probe = 0;
    if (::send(fd, &probe, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return true;
    tcp_info info {};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

// Scenario: a client from 127.0.0.1 holds the one session the server serves, and connections from
// fresh addresses come one after another, each refused: a hello answered "busy", or a first
// request over 4 KiB answered as one. They keep their ends open and send now and then. A refused
// connection costs a socket and no thread. First three times as many come as refused connections
// may linger, with a linger far longer than the test: the server's threads do not grow, its
// descriptors stay within the cap, the oldest beyond the cap are closed and the newest stay, so
// what is closed was closed for the cap however slowly the burst ran. Then, with a short linger,
// connections within the cap are closed once their linger is over and never seen closed before.
// The client is served throughout.
TEST(AttackLimits, RefusedConnectionsLingerWithinTheirCapAndTheOldestAreClosed)
{
    constexpr std::size_t CAP = 16; // refused connections linger at most as many as may wait
    constexpr auto SHORT_LINGER = 300ms;
    struct Refusal {
        const char* name;
        bool busy; // a hello while the session is held; else a first request over 4 KiB
    };
    uint32_t next = 0; // every refused connection from an address of its own
    for (const Refusal refusal : {Refusal {"busy", true}, Refusal {"first request too large", false}}) {
        SCOPED_TRACE(refusal.name);
        const auto refuse = [&](uint16_t port, std::vector<std::unique_ptr<Client>>& refused) {
            ++next;
            auto client = std::make_unique<Client>(0x7F030000 + (next / 250) * 256 + next % 250 + 1, port);
            ASSERT_TRUE(client->connected()) << refused.size();
            std::optional<Received> reply;
            if (refusal.busy) {
                reply = client->request(HELLO);
            } else {
                // Only the header: the request is refused before its payload is read.
                ASSERT_TRUE(client->connection().sendRaw(requestFrame(HELLO, 0, 1u << 20)));
                reply = client->reply(HANG_GUARD);
            }
            ASSERT_TRUE(reply.has_value()) << "no refusal for connection " << refused.size();
            EXPECT_TRUE(isErrorWith(*reply, refusal.busy ? FAILED : INVALID_VALUE))
                << "kind " << int(reply->kind) << " code " << reply->errorCode;
            refused.push_back(std::move(client));
        };
        const auto closed = [](const std::unique_ptr<Client>& client) {
            return closedAfterRefusal(client->connection().descriptor());
        };
        const auto limits = [](std::chrono::milliseconds linger) {
            return "waiting=" + std::to_string(CAP)
                + ",sessions=1,recent_ms=600000,linger_ms=" + std::to_string(linger.count());
        };
        {
            Served nvsrv({"--test-limits", limits(600s)});
            ASSERT_NE(nvsrv.port, 0);
            Client holder(INADDR_LOOPBACK, nvsrv.port);
            ASSERT_TRUE(isReply(holder.request(HELLO)));
            const std::size_t threads = nvsrv.process.threads();
            const std::size_t descriptors = openDescriptors(nvsrv.process.pid());
            ASSERT_GT(descriptors, 0u);
            std::size_t mostThreads = 0, mostDescriptors = 0;
            std::vector<std::unique_ptr<Client>> refused;
            for (std::size_t i = 0; i < 3 * CAP; ++i) {
                refuse(nvsrv.port, refused);
                if (HasFatalFailure())
                    return;
                mostThreads = std::max(mostThreads, nvsrv.process.threads());
                mostDescriptors = std::max(mostDescriptors, openDescriptors(nvsrv.process.pid()));
            }
            const auto oldestClosed
                = [&] { return std::all_of(refused.begin(), refused.begin() + 2 * CAP, closed); };
            const auto bound = Clock::now() + HANG_GUARD;
            while (!oldestClosed() && Clock::now() < bound)
                std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(oldestClosed()) << "the oldest refused connections beyond the cap were not closed";
            EXPECT_EQ(std::count_if(refused.begin() + 2 * CAP, refused.end(), closed), 0)
                << "refused connections within the cap closed before their time";
            RecordProperty(std::string(refusal.busy ? "busy" : "large") + "_most_descriptors",
                           static_cast<int>(mostDescriptors - descriptors));
            EXPECT_LE(mostThreads, threads) << "a refused connection cost a thread";
            // The lingering ones, one more before the oldest goes, and the one being accepted.
            EXPECT_LE(mostDescriptors, descriptors + CAP + 2) << "descriptors before " << descriptors;
            EXPECT_TRUE(isReply(holder.request(SERVER_FLAG_1)));
            EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
        }
        {
            Served nvsrv({"--test-limits", limits(SHORT_LINGER)});
            ASSERT_NE(nvsrv.port, 0);
            Client holder(INADDR_LOOPBACK, nvsrv.port);
            ASSERT_TRUE(isReply(holder.request(HELLO)));
            // Each linger starts at its refusal, after this: a connection seen closed sooner was
            // closed before its time.
            const auto start = Clock::now();
            std::vector<std::unique_ptr<Client>> refused;
            for (std::size_t i = 0; i < CAP; ++i) {
                refuse(nvsrv.port, refused);
                if (HasFatalFailure())
                    return;
            }
            std::vector<bool> seen(CAP, false);
            std::size_t early = 0, gone = 0;
            const auto bound = start + 10s;
            while (gone < CAP && Clock::now() < bound) {
                for (std::size_t i = 0; i < CAP; ++i) {
                    if (seen[i] || !closed(refused[i]))
                        continue;
                    seen[i] = true;
                    ++gone;
                    early += Clock::now() < start + SHORT_LINGER ? 1 : 0;
                }
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(gone, CAP) << "refused connections lingering past 10 s";
            EXPECT_EQ(early, 0u) << "refused connections closed before their linger was over";
            EXPECT_TRUE(isReply(holder.request(SERVER_FLAG_1)));
            EXPECT_FALSE(nvsrv.process.waitExit(0ms).has_value());
        }
    }
}

} // namespace
