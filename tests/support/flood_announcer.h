// An announcer as an attacker runs it: a unicast DNS-SD responder on loopback that names any number
// of `_nvsrv._tcp` instances, each with its own host, address and port. Every question it gets is
// answered with the next few packets of instances (PTR answers, their SRV and A records beside),
// in turn, so the whole set is named again and again while the asker keeps asking. Without their
// SRV records the instances name no host, and their A records belong to no instance.
// Paced (a rate given): once asked, it sends the next instances every 10 ms to the last asker,
// whatever is asked, and never withdraws them (the discovery flood benchmark: `count` as large as
// the run, so every instance is new).
#pragma once

#include "dns.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace NwTest {

struct FloodPacing {
    unsigned perSecond = 0; // 0: answers each question; else instances a second once asked
    uint32_t ttl = 120;     // of every record, in seconds
};

class FloodAnnouncer {
public:
    struct Instance {
        uint32_t address; // host order
        uint16_t port;
    };
    using Pacing = FloodPacing;
    // `count` instances; instance i at instanceAt(i).
    FloodAnnouncer(std::size_t count, std::function<Instance(std::size_t)> instanceAt,
                   bool withService = true, Pacing pacing = {})
        : m_count(count), m_instanceAt(std::move(instanceAt)), m_withService(withService),
          m_perTick(pacing.perSecond ? std::max(1u, pacing.perSecond / 100) : 0), m_ttl(pacing.ttl)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FloodAnnouncer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    FloodAnnouncer(const FloodAnnouncer&) = delete;
    FloodAnnouncer& operator=(const FloodAnnouncer&) = delete;

    uint16_t port() const { return m_port; }
    // Instances named so far, counting repeats, and the questions answered.
    std::size_t named() const { return m_named.load(); }
    std::size_t questions() const { return m_questions.load(); }

private:
    static constexpr std::size_t PER_PACKET = 40;
    static constexpr std::size_t PACKETS_PER_QUESTION = 4;

    void run()
    {
        if (m_perTick)
            return runPaced();
        uint8_t buffer[9000];
        while (!m_stop) {
            pollfd wait {m_fd, POLLIN, 0};
            if (::poll(&wait, 1, 20) <= 0)
                continue;
            sockaddr_in from {};
            socklen_t length = sizeof from;
            if (::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) <= 0)
                continue;
            ++m_questions;
            for (std::size_t p = 0; p < PACKETS_PER_QUESTION; ++p)
                sendPacket(from, PER_PACKET);
        }
    }

    void runPaced()
    {
        uint8_t buffer[9000];
        sockaddr_in asker {};
        bool asked = false;
        auto nextTick = std::chrono::steady_clock::now();
        while (!m_stop) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                nextTick - std::chrono::steady_clock::now());
            pollfd poll {m_fd, POLLIN, 0};
            if (::poll(&poll, 1, asked ? std::max<int>(0, int(wait.count())) : 20) > 0) {
                socklen_t length = sizeof asker;
                if (::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&asker), &length)
                    > 0) {
                    asked = true;
                    ++m_questions;
                }
            }
            if (!asked || std::chrono::steady_clock::now() < nextTick)
                continue;
            nextTick += std::chrono::milliseconds(10);
            for (unsigned sent = 0; sent < m_perTick; sent += PER_PACKET)
                sendPacket(asker, std::min<std::size_t>(PER_PACKET, m_perTick - sent));
        }
    }

    // `instances` (at most PER_PACKET, so that they fit one packet) from the next one on.
    void sendPacket(const sockaddr_in& to, std::size_t instances)
    {
        namespace Dns = MorvakNw::Dns;
        using Dns::Name;
        using Dns::Record;
        const Name service {"_nvsrv", "_tcp", "local"};
        Dns::Message answer;
        answer.flags = Dns::FLAG_RESPONSE;
        for (std::size_t k = 0; k < instances; ++k) {
            const std::size_t i = m_next++ % m_count;
            const Instance instance = m_instanceAt(i);
            const Name name {"Flood " + std::to_string(i), "_nvsrv", "_tcp", "local"};
            const Name host {"flood" + std::to_string(i), "local"};
            Record ptr;
            ptr.name = service;
            ptr.type = Dns::TYPE_PTR;
            ptr.ttl = m_ttl;
            ptr.target = name;
            answer.answers.push_back(ptr);
            Record srv;
            srv.name = name;
            srv.type = Dns::TYPE_SRV;
            srv.ttl = m_ttl;
            srv.target = host;
            srv.port = instance.port;
            if (m_withService)
                answer.additionals.push_back(srv);
            Record a;
            a.name = host;
            a.type = Dns::TYPE_A;
            a.ttl = m_ttl;
            a.ipv4 = {uint8_t(instance.address >> 24), uint8_t(instance.address >> 16),
                      uint8_t(instance.address >> 8), uint8_t(instance.address)};
            answer.additionals.push_back(a);
        }
        if (const auto bytes = Dns::encode(answer))
            ::sendto(m_fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
        m_named += instances;
    }

    const std::size_t m_count;
    const std::function<Instance(std::size_t)> m_instanceAt;
    const bool m_withService;
    const unsigned m_perTick; // paced: instances every 10 ms, else 0
    const uint32_t m_ttl;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::size_t m_next = 0; // the announcer's thread only
    std::atomic<std::size_t> m_named {0};
    std::atomic<std::size_t> m_questions {0};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

} // namespace NwTest
