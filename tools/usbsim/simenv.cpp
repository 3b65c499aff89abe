#include "simenv.h"

#include "boards.h"
#include "simbackend.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace UsbSim {

bool configureBus(SimBus& bus, const char* devices, const char* dut, std::string& error)
{
    BoardOptions base;
    if (dut && !NetworkModel::parse(dut, base.dut)) {
        error = "MORVAK_USB_SIM_DUT: '" + std::string(dut).substr(0, 60)
            + "' is not lowpass:<Hz>, highpass:<Hz> or through [+gain=|delay=|distortion=|noise=]";
        return false;
    }
    if (!devices)
        return true;
    std::string reason;
    auto specs = parseDeviceList(devices, reason);
    if (!specs) {
        error = "MORVAK_USB_SIM: " + reason;
        return false;
    }
    for (const auto& spec : *specs) {
        BoardOptions options = base;
        options.serial = spec.serial;
        bus.plug((*BoardRegistry::instance().find(spec.family))(options));
    }
    return true;
}

std::shared_ptr<SimClock> makeClock(const char* text, std::string& error)
{
    const std::string value = text ? text : "real";
    if (value == "real")
        return std::make_shared<RealClock>();
    const std::string number = value.substr(0, 6) == "scale:" ? value.substr(6) : std::string();
    char* end = nullptr;
    const double scale
        = number.empty() || number.size() > 24 || !std::isdigit(static_cast<unsigned char>(number[0]))
        ? 0.0
        : std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !(scale >= 1e-3 && scale <= 1e6)) {
        error = "MORVAK_USB_SIM_CLOCK: '" + value.substr(0, 60)
            + "' is not real or scale:<N> (0.001 to 1000000)";
        return nullptr;
    }
    return std::make_shared<RealClock>(scale);
}

} // namespace UsbSim

// The simulator's backend for the drop-in library and for test programs: the devices of
// MORVAK_USB_SIM on a bus in real time.
std::unique_ptr<MorvakUsb::Backend> MorvakUsb::createBackend()
{
    std::string error;
    auto clock = UsbSim::makeClock(std::getenv("MORVAK_USB_SIM_CLOCK"), error);
    if (!clock) {
        std::fprintf(stderr, "libmorvak-usb (simulated): %s; real time\n", error.c_str());
        clock = std::make_shared<UsbSim::RealClock>();
        error.clear();
    }
    auto bus = std::make_shared<UsbSim::SimBus>(std::move(clock));
    bus->setRecording(false);
    if (!UsbSim::configureBus(*bus, std::getenv("MORVAK_USB_SIM"), std::getenv("MORVAK_USB_SIM_DUT"), error))
        std::fprintf(stderr, "libmorvak-usb (simulated): %s; no simulated devices\n", error.c_str());
    return UsbSim::makeSimBackend(std::move(bus));
}
