// The DNS-SD discovery client: one thread per client that queries for "_<type>._tcp.local",
// follows PTR answers to SRV and A records (asking again for what an answer left out), and
// reports each server when first seen, at each refresh and when it leaves.
//
// A server is one service instance, reported at one address. Its host may have several (one per
// interface, seen in the answers that come in on each, or all in one answer); the one reported
// is chosen by connecting to its port, so that the address a host can reach is the one it gets,
// and then kept while the host still announces it.
//
// What a client keeps is bounded, so that announcements at any rate cost the host bounded memory
// and work: at most INSTANCES_MAX instances (a new one beyond takes the place of the oldest not yet
// reported, else of the oldest, which is reported gone), the addresses only of hosts that a kept
// instance names, and no record longer than TTL_MAX_SECONDS after it was last heard, whatever
// time to live it announced.
#pragma once

#include "dns.h"
#include "morvak_nw.h"
#include "runtime.h"

#include "annotated_mutex.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

namespace MorvakNw {

// "NVSRV" -> "_nvsrv._tcp.local"; empty when the type is not 1 to 15 letters, digits and hyphens.
std::optional<Dns::Name> serviceName(const std::string& type);

// How often the threads of every discovery client came back from a wait, since the library was
// loaded (the test seam that shows an idle client sleeps).
uint64_t discoveryWakeUps();
// The instances and host addresses that every discovery client holds now (the test seam that
// shows the table is bounded).
uint64_t discoveryRecordsHeld();

class DiscoveryClient {
public:
    // Instances kept at once: the library lists far fewer servers (those found last), so a
    // legitimate network never comes near it.
    static constexpr std::size_t INSTANCES_MAX = 256;
    // The longest a record is kept without being heard again: 75 minutes, the time to live that
    // multicast DNS gives records other than host addresses. A server still there answers the
    // questions, asked at most an hour apart, before its records run out.
    static constexpr uint32_t TTL_MAX_SECONDS = 4500;

    // Opens the socket (unicast to the test target when one is set, else the multicast group).
    // Returns a status through `status` and null on failure.
    static std::shared_ptr<DiscoveryClient> create(const std::string& type, int32_t& status);
    ~DiscoveryClient();
    DiscoveryClient(const DiscoveryClient&) = delete;
    DiscoveryClient& operator=(const DiscoveryClient&) = delete;

    int32_t setCallback(morvak_nw_discovery_callback callback, void* user);
    // Ends the thread (waiting for a running report unless called from it).
    void destroy();

private:
    using Clock = std::chrono::steady_clock;
    struct Instance {
        Dns::Name name;
        Clock::time_point expiry;
        Clock::duration lifetime {}; // the last PTR's TTL
        bool haveService = false;
        Dns::Name host;
        uint16_t port = 0;
        bool reported = false;
        uint32_t reportedAddress = 0;
        uint16_t reportedPort = 0;
        // The reported address accepted a connection (or was the host's only address).
        bool confirmed = false;
        // The host's addresses when the choice was last made: a new one is a reason to try again.
        std::size_t addressesTried = 0;
        bool seenNow = false;
        Clock::time_point lastFollowUp {};
        uint64_t firstSeen = 0; // the order of first sighting: smaller is older
    };
    struct Address {
        uint32_t address = 0;
        Clock::time_point expiry;
    };
    struct Host {
        std::vector<Address> addresses; // in the order first announced
    };

    DiscoveryClient(std::string type, Dns::Name service, int fd, int wakeFd,
                    std::optional<DiscoveryTarget> target);
    void run();
    void drainWake();
    // Questions, with the answers already known (RFC 6762 §7.1), to the target or out of every
    // multicast interface.
    void sendQuery(std::vector<Dns::Question> questions, std::vector<Dns::Record> knownAnswers = {});
    std::vector<Dns::Record> knownAnswers(Clock::time_point now) const;
    void onPacket(const uint8_t* bytes, std::size_t size);
    void evaluate(Clock::time_point now);
    // The instance of that key, made when new (taking the place of the oldest when the table is
    // full).
    Instance& instanceFor(const std::string& key);
    void forget(std::map<std::string, Instance>::iterator instance);
    // Drops the hosts no kept instance names, then publishes the count of records held.
    void pruneHosts();
    void report(uint32_t address, uint16_t port, uint32_t state);
    // Chooses the address to report for an instance whose host has these addresses: the first
    // that accepts a TCP connection to the port within PROBE_SECONDS, else (none does, or
    // connecting is not allowed) the current one when there is one, else the first. Sets
    // instance.confirmed; an only address is taken untried.
    uint32_t chooseAddress(Instance& instance, const Host& host);
    Clock::duration nextInterval();

    const std::string m_type;
    const Dns::Name m_service;
    const int m_fd;
    const int m_wakeFd;
    const std::optional<DiscoveryTarget> m_target;
    std::vector<uint32_t> m_interfaces; // set once at creation, before the thread reads it
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_started {false}; // a callback was installed once
    // Thread only.
    std::map<std::string, Instance> m_instances; // by lower-case instance name
    std::map<std::string, Host> m_hosts;         // by lower-case host name
    Clock::duration m_interval {};
    uint16_t m_queryId = 0;
    uint64_t m_sightings = 0;
    uint64_t m_recordsPublished = 0;

    Morvak::Mutex m_mutex;
    std::condition_variable m_idleCv;
    morvak_nw_discovery_callback m_callback GUARDED_BY(m_mutex) = nullptr;
    void* m_user GUARDED_BY(m_mutex) = nullptr;
    bool m_inReport GUARDED_BY(m_mutex) = false;
    std::thread m_thread;
    std::thread::id m_threadId;
};

} // namespace MorvakNw
