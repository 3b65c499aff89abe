// A multicast DNS announcement of one DNS-SD service instance, as standard browsers (avahi-browse,
// the library's own discovery) look for it: on the group 224.0.0.251:5353, shared with a system
// responder already bound there. It announces the instance at start and once more a second later,
// answers the questions for its names (the service type's PTR, the instance's SRV and TXT, the
// host's A, and the service-type enumeration "_services._dns-sd._udp.local"), and says goodbye (the same
// records with TTL 0) when destroyed. It does not probe for name conflicts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace MorvakNwPeer {

class MdnsAnnouncer {
public:
    struct Options {
        std::string instance;
        std::string serviceType = "nvsrv"; // "_nvsrv._tcp.local"
        std::string host;                  // "<machine's host name>.local" when empty
        uint16_t port = 0;
        // The address the service listens on (host order). It is the A record and the interface
        // the announcement goes out on; 0 (every interface) gives an A record for each IPv4
        // address of the machine's interfaces that are up, loopback only when there is no other.
        uint32_t address = 0;
        uint32_t ttl = 120;
    };

    // Joins the group and announces; throws std::runtime_error when it cannot.
    explicit MdnsAnnouncer(Options options);
    // Says goodbye.
    ~MdnsAnnouncer();
    MdnsAnnouncer(const MdnsAnnouncer&) = delete;
    MdnsAnnouncer& operator=(const MdnsAnnouncer&) = delete;

    const std::string& host() const { return m_host; }
    // The addresses of the A records (host order).
    const std::vector<uint32_t>& addresses() const { return m_addresses; }

private:
    void run();
    void announce(uint32_t ttl);
    void answer(const uint8_t* bytes, std::size_t size, uint32_t fromAddress, uint16_t fromPort);

    const Options m_options;
    std::string m_host;
    std::vector<uint32_t> m_addresses;
    int m_fd = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

} // namespace MorvakNwPeer
