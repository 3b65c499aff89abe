// The drop-in's environment texts (MORVAK_USB_SIM and MORVAK_USB_SIM_DUT) as the simulated bus
// reads them: any text either plugs exactly one device per listed item, every one with the
// maker's vendor id, or plugs nothing and names the variable at fault. With flag bit 2 the
// network text is read as MORVAK_USB_SIM_CLOCK too: a clock, or none and a line naming it.
//
// Input: one flag byte (bit 0: no device text, bit 1: no network text), then the device text,
// a NUL, the network text (each ends at its first NUL, as an environment value does).
#include "morvak_usb.h"
#include "simenv.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const std::string devices = rest.substr(0, nul);
    const std::string dut = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    const size_t items = devices.empty() ? 0 : size_t(std::count(devices.begin(), devices.end(), ',')) + 1;
    // Every plugged device holds its models' memories; long lists reach no other parser state.
    if (items > 32)
        return 0;

    // One bus for the whole run (its event thread is started once); emptied after every input.
    static UsbSim::SimBus bus;
    bus.setRecording(false);
    std::string error;
    const char* deviceText = (flags & 1) ? nullptr : devices.c_str();
    const char* dutText = (flags & 2) ? nullptr : dut.c_str();
    const bool ok = UsbSim::configureBus(bus, deviceText, dutText, error);
    const auto plugged = bus.devices();
    if (ok) {
        if (!error.empty() || plugged.size() != (deviceText ? items : 0))
            std::abort();
        for (const auto& entry : plugged)
            if (entry.vendor_id != MORVAK_USB_VENDOR_ID)
                std::abort();
    } else {
        if (!plugged.empty() || error.rfind("MORVAK_USB_SIM", 0) != 0)
            std::abort();
    }
    if (flags & 4) {
        std::string clockError;
        const auto clock = UsbSim::makeClock(dutText, clockError);
        if (clock ? !clockError.empty()
                  : clockError.rfind("MORVAK_USB_SIM_CLOCK", 0) != 0 || clockError.size() > 200)
            std::abort();
    }
    for (const auto& entry : plugged)
        bus.unplug(entry.device_id);
    bus.drain();
    return 0;
}
