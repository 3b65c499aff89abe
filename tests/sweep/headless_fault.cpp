// Quibrel's headless run (tools/quibrel_headless) over the real libmorvak-hw and the simulated USB
// bus (the drop-in libmorvak-usb.so first on the library path, MORVAK_USB_SIM naming the
// instrument), with one fault armed on the instrument through the drop-in's C control once the
// sweep has stored its first point:
//
//   quibrel_headless_fault <folder> <points> <network> <fault>
//
// A transient fault (a failed transfer) costs the sweep a point or two at most: the run must end
// with 0 (the run itself fails a sweep that lost more, with its reason), its CSV file must hold
// all the points but two at most, each the network's response, and the fault must have been
// armed mid-sweep. A watchdog ends the program with a message instead of letting a hang stall the test.
#include "bode_check.h"
#include "headless.h"

#include "morvak_usbsim.h"
#include "watchdog.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

class ArmMidSweep final : public quibrel_headless::SweepSpanWatch {
public:
    ArmMidSweep(uint32_t serial, std::string fault) : serial_(serial), fault_(std::move(fault)) { }
    void SpanBegins() override
    {
        const auto setFault
            = reinterpret_cast<morvak_usbsim_set_fault_fn>(::dlsym(RTLD_DEFAULT, "morvak_usbsim_set_fault"));
        armed = setFault && setFault(serial_, fault_.c_str()) == MORVAK_USBSIM_OK;
    }
    void SpanEnds(uint32_t, uint32_t) override { }
    bool armed = false;

private:
    uint32_t serial_;
    std::string fault_;
};

// The serial of the one instrument MORVAK_USB_SIM plugs ("board:serial..."), 0 without one.
uint32_t pluggedSerial()
{
    const char* devices = std::getenv("MORVAK_USB_SIM");
    const char* colon = devices ? std::strchr(devices, ':') : nullptr;
    return colon ? static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10)) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: quibrel_headless_fault <folder> <points> <network> <fault>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const auto points = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto network = bode_check::ParseNetwork(argv[3]);
    const uint32_t serial = pluggedSerial();
    if (!network || points < 2 || serial == 0) {
        std::fprintf(stderr, "quibrel_headless_fault: bad network, point count or MORVAK_USB_SIM\n");
        return 2;
    }
    const Morvak::Testing::Watchdog watchdog {std::chrono::seconds(240), "quibrel_headless_fault"};
    std::filesystem::remove_all(folder);
    ArmMidSweep arm(serial, argv[4]);
    const int status = quibrel_headless::RunHeadless("quibrel-headless", folder, points, &arm);
    if (!arm.armed) {
        std::fprintf(stderr, "quibrel_headless_fault: the fault %s was not armed mid-sweep\n", argv[4]);
        return 1;
    }
    if (status != 0)
        return status;
    std::ifstream in(folder / "quibrel_sweep.csv", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The points the fault cost are missing from the file, two at most: the file is judged as
    // the sweep it would be without them (its four header lines before the points).
    std::size_t lines = 0;
    for (const char c : text.str())
        lines += c == '\n' ? 1 : 0;
    const std::size_t stored = lines > 4 ? lines - 4 : 0;
    std::vector<std::string> faults;
    for (std::string& fault : bode_check::CheckBodeCsv(text.str(), *network, {}, {0.25, 2.0}))
        if (fault.find("was not measured") == std::string::npos) // counted below
            faults.push_back(std::move(fault));
    if (stored + 2 < points)
        faults.push_back(std::to_string(stored) + " points in the file, " + std::to_string(points)
                         + " swept");
    for (const std::string& fault : faults)
        std::fprintf(stderr, "quibrel_headless_fault: %s\n", fault.c_str());
    return faults.empty() ? 0 : 1;
}
