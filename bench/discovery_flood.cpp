// An announcer of never-seen `_nvsrv._tcp` instances at a steady rate against a host with
// automatic detection on: what the host's memory and the last fini cost. The announcer is a
// unicast DNS-SD peer on loopback that the library's discovery asks (the test target); once asked,
// it sends new instances every 10 ms whatever is asked, each with a time to live of 2^31 - 1 s and
// its own host on a loopback address and port where nothing listens, and never withdraws them.
//
// Printed: the host's resident memory when detection is on and after the run (its growth), the
// processor time it took per second of the run, and how long morvak_hw_fini took.
// Usage: bench_discovery_flood [seconds (30)] [instances per second (2000)]
#include "libmorvakhw.h"
#include "morvak_nw.h"

#include "dns.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
namespace Dns = MorvakNw::Dns;

// Resident memory of this process in MiB.
double residentMiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}

double processorSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class Announcer {
public:
    explicit Announcer(unsigned perSecond) : m_perTick(std::max(1u, perSecond / 100))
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
    ~Announcer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    uint16_t port() const { return m_port; }
    uint64_t named() const { return m_next.load(); }

private:
    void run()
    {
        uint8_t buffer[9000];
        sockaddr_in asker {};
        bool asked = false;
        auto nextTick = Clock::now();
        while (!m_stop) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
            pollfd poll {m_fd, POLLIN, 0};
            if (::poll(&poll, 1, asked ? std::max<int>(0, int(wait.count())) : 20) > 0) {
                socklen_t length = sizeof asker;
                if (::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&asker), &length)
                    > 0)
                    asked = true;
            }
            if (!asked || Clock::now() < nextTick)
                continue;
            nextTick += std::chrono::milliseconds(10);
            // At most 40 instances a packet, so that each fits one.
            for (unsigned sent = 0; sent < m_perTick; sent += 40)
                sendNew(asker, std::min(40u, m_perTick - sent));
        }
    }

    void sendNew(const sockaddr_in& to, unsigned count)
    {
        const Dns::Name service {"_nvsrv", "_tcp", "local"};
        Dns::Message answer;
        answer.flags = Dns::FLAG_RESPONSE;
        for (unsigned k = 0; k < count; ++k) {
            const uint64_t i = m_next++;
            const Dns::Name name {"Announced " + std::to_string(i), "_nvsrv", "_tcp", "local"};
            const Dns::Name host {"announced" + std::to_string(i), "local"};
            Dns::Record ptr;
            ptr.name = service;
            ptr.type = Dns::TYPE_PTR;
            ptr.ttl = 0x7FFFFFFF;
            ptr.target = name;
            answer.answers.push_back(ptr);
            Dns::Record srv;
            srv.name = name;
            srv.type = Dns::TYPE_SRV;
            srv.ttl = 0x7FFFFFFF;
            srv.target = host;
            srv.port = uint16_t(1 + i % 1000); // nothing listens there
            answer.additionals.push_back(srv);
            Dns::Record a;
            a.name = host;
            a.type = Dns::TYPE_A;
            a.ttl = 0x7FFFFFFF;
            a.ipv4 = {127, uint8_t(1 + (i >> 16) % 254), uint8_t(i >> 8), uint8_t(i)};
            answer.additionals.push_back(a);
        }
        if (const auto bytes = Dns::encode(answer))
            ::sendto(m_fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
    }

    const unsigned m_perTick;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<uint64_t> m_next {0};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 30.0;
    const unsigned perSecond = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 2000u;
    morvak_nw_test_set_loopback_only(1);
    Announcer announcer(perSecond);
    morvak_hw_init();
    if (morvak_nw_test_set_discovery_target("127.0.0.1", announcer.port(), 1000) != MORVAK_NW_SUCCESS
        || !morvak_hw_network_set_auto_detect_enabled(1)) {
        std::fprintf(stderr, "detection could not be switched on\n");
        return 1;
    }
    const double before = residentMiB();
    const double cpuBefore = processorSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double runSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double after = residentMiB();
    const double cores = (processorSeconds() - cpuBefore) / runSeconds;
    const uint64_t named = announcer.named();
    const uint32_t servers = morvak_hw_network_servers_get_count();
    const auto finiStart = Clock::now();
    morvak_hw_fini();
    const double fini = std::chrono::duration<double>(Clock::now() - finiStart).count();
    std::printf("%.0f s of %u new instances a second (%llu named), servers listed at the end: %u\n",
                runSeconds, perSecond, static_cast<unsigned long long>(named), servers);
    std::printf("  resident memory: %.1f MiB with detection on, %.1f MiB after the run (%+.1f MiB)\n", before,
                after, after - before);
    std::printf("  processor time: %.2f cores; morvak_hw_fini: %.2f s\n", cores, fini);
    std::printf("Target (resident memory grows less than 16 MB): %s\n",
                (after - before) * 1.048576 < 16.0 ? "met" : "not met");
    std::printf("Target (fini within 5 s): %s\n", fini <= 5.0 ? "met" : "not met");
    return 0;
}
