// An announcer of never-seen `_nvsrv._tcp` instances at a steady rate against a host with
// automatic detection on: what the host's memory and the last fini cost. The announcer is a
// unicast DNS-SD peer on loopback that the library's discovery asks (the test target); once asked,
// it sends new instances every 10 ms whatever is asked, each with a time to live of 2^31 - 1 s and
// its own host on a loopback address and port where nothing listens, and never withdraws them.
//
// Printed: the host's resident memory when detection is on and after the run (its growth), the
// processor time it took per second of the run, and how long morvak_hw_fini took.
// Usage: bench_discovery_flood [seconds (30)] [instances per second (2000)]
#include "flood_announcer.h"
#include "libmorvakhw.h"
#include "morvak_nw.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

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

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 30.0;
    const unsigned perSecond = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 2000u;
    morvak_nw_test_set_loopback_only(1);
    // Every instance new, its own host on a loopback address and a port where nothing listens.
    NwTest::FloodAnnouncer announcer(SIZE_MAX,
                                     [](std::size_t i) {
                                         return NwTest::FloodAnnouncer::Instance {
                                             0x7F000000u | uint32_t(1 + (i >> 16) % 254) << 16
                                                 | uint32_t(i & 0xFFFF),
                                             uint16_t(1 + i % 1000)};
                                     },
                                     true, {perSecond, 0x7FFFFFFF});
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
