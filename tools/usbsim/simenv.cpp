#include "simenv.h"

#include "boards.h"
#include "simbackend.h"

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

} // namespace UsbSim

// The simulator's backend for the drop-in library and for test programs: the devices of
// MORVAK_USB_SIM on a bus in real time.
std::unique_ptr<MorvakUsb::Backend> MorvakUsb::createBackend()
{
    auto bus = std::make_shared<UsbSim::SimBus>();
    bus->setRecording(false);
    std::string error;
    if (!UsbSim::configureBus(*bus, std::getenv("MORVAK_USB_SIM"), std::getenv("MORVAK_USB_SIM_DUT"), error))
        std::fprintf(stderr, "libmorvak-usb (simulated): %s; no simulated devices\n", error.c_str());
    return UsbSim::makeSimBackend(std::move(bus));
}
