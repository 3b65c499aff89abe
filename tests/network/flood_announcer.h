// An announcer as an attacker runs it: a unicast DNS-SD responder on loopback that names any number
// of `_nvsrv._tcp` instances, each with its own host, address and port. Every question it gets is
// answered with the next few packets of instances (PTR answers, their SRV and A records beside),
// in turn, so the whole set is named again and again while the asker keeps asking. Without their
// SRV records the instances name no host, and their A records belong to no instance.
#pragma once

#include "dns.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace NwTest {

class FloodAnnouncer {
public:
    struct Instance {
        uint32_t address; // host order
        uint16_t port;
    };
    // `count` instances; instance i at instanceAt(i).
    FloodAnnouncer(std::size_t count, std::function<Instance(std::size_t)> instanceAt,
                   bool withService = true)
        : m_count(count), m_instanceAt(std::move(instanceAt)), m_withService(withService)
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
                sendPacket(from);
        }
    }

    void sendPacket(const sockaddr_in& to)
    {
        namespace Dns = MorvakNw::Dns;
        using Dns::Name;
        using Dns::Record;
        const Name service {"_nvsrv", "_tcp", "local"};
        Dns::Message answer;
        answer.flags = Dns::FLAG_RESPONSE;
        for (std::size_t k = 0; k < PER_PACKET; ++k) {
            const std::size_t i = m_next++ % m_count;
            const Instance instance = m_instanceAt(i);
            const Name name {"Flood " + std::to_string(i), "_nvsrv", "_tcp", "local"};
            const Name host {"flood" + std::to_string(i), "local"};
            Record ptr;
            ptr.name = service;
            ptr.type = Dns::TYPE_PTR;
            ptr.ttl = 120;
            ptr.target = name;
            answer.answers.push_back(ptr);
            Record srv;
            srv.name = name;
            srv.type = Dns::TYPE_SRV;
            srv.ttl = 120;
            srv.target = host;
            srv.port = instance.port;
            if (m_withService)
                answer.additionals.push_back(srv);
            Record a;
            a.name = host;
            a.type = Dns::TYPE_A;
            a.ttl = 120;
            a.ipv4 = {uint8_t(instance.address >> 24), uint8_t(instance.address >> 16),
                      uint8_t(instance.address >> 8), uint8_t(instance.address)};
            answer.additionals.push_back(a);
        }
        if (const auto bytes = Dns::encode(answer))
            ::sendto(m_fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
        m_named += PER_PACKET;
    }

    const std::size_t m_count;
    const std::function<Instance(std::size_t)> m_instanceAt;
    const bool m_withService;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::size_t m_next = 0; // the announcer's thread only
    std::atomic<std::size_t> m_named {0};
    std::atomic<std::size_t> m_questions {0};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

} // namespace NwTest
