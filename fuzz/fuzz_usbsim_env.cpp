// The drop-in's environment texts as the simulated bus reads them (MORVAK_USB_SIM,
// MORVAK_USB_SIM_DUT, MORVAK_USB_SIM_FAULTS, MORVAK_USB_SIM_TRANSCRIPT): any texts either plug
// exactly one device per listed item, every one with the maker's vendor id, or plug nothing
// and give one line of at most 200 characters that names the variable at fault. The fifth text
// is MORVAK_USB_SIM_CLOCK: a clock, or none and such a line naming it. The sixth is
// MORVAK_USB_SIM_TIMING: a bus timed as it names, or the same refusal as a bad device text. The
// seventh is MORVAK_USB_SIM_CABLE: accepted, every cable it names joins its two ports (each
// reads the other's drive), or the same refusal as a bad device text.
//
// Input: one flag byte (bit n < 5 set: variable n is not set; bit 5 set: the timing is set; bit
// 6 set: the cables are set), then the seven texts in that order, each ended by a NUL (as an
// environment value is). The transcript file is only named, never written here.
#include "morvak_usb.h"
#include "simenv.h"

#include "bustiming.h"
#include "kit/cable.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    std::string texts[7];
    size_t at = 1;
    for (auto& text : texts) {
        while (at < size && data[at] != 0)
            text.push_back(static_cast<char>(data[at++]));
        ++at;
    }
    const std::string& devices = texts[0];
    const size_t items = devices.empty() ? 0 : size_t(std::count(devices.begin(), devices.end(), ',')) + 1;
    // Every plugged device holds its models; long lists reach no other parser state.
    if (items > 32)
        return 0;

    // A bus of its own for every input: a named transcript file turns recording on, and what a
    // bus records stays with it.
    auto bus = std::make_shared<UsbSim::SimBus>();
    const char* values[7];
    for (int i = 0; i < 5; ++i)
        values[i] = (flags & (1u << i)) ? nullptr : texts[i].c_str();
    values[5] = (flags & (1u << 5)) ? texts[5].c_str() : nullptr;
    values[6] = (flags & (1u << 6)) ? texts[6].c_str() : nullptr;
    UsbSim::SimEnvironment environment {values[0], values[1], values[2], values[3],
                                        values[4], values[5], values[6]};
    std::string error;
    auto control = UsbSim::configureBus(bus, environment, error);
    const auto plugged = bus->devices();
    if (!control)
        std::abort();
    UsbSim::BusTiming timing;
    const bool timingKnown = UsbSim::parseBusTiming(values[5], timing);
    if (error.empty()) {
        if (!timingKnown || bus->timing() != timing)
            std::abort();
        if (plugged.size() != (values[0] ? items : 0))
            std::abort();
        for (const auto& entry : plugged)
            if (entry.vendor_id != MORVAK_USB_VENDOR_ID)
                std::abort();
        // Every cable named joins its two ports both ways.
        std::string cableError;
        const auto cables = UsbSim::parseCables(values[6] ? values[6] : "", cableError);
        if (!cables)
            std::abort();
        for (const auto& cable : *cables) {
            const auto a = bus->findSerial(cable.serialA);
            const auto b = bus->findSerial(cable.serialB);
            if (!a || !b || !a->unit()->cable || !b->unit()->cable)
                std::abort();
            const auto end = a->unit()->cable->peer(cable.portA);
            if (!end || end->unit != b->unit()->cable || end->port != cable.portB)
                std::abort();
        }
    } else {
        if (!plugged.empty() || error.rfind("MORVAK_USB_SIM", 0) != 0 || error.size() > 200
            || error.find('\n') != std::string::npos)
            std::abort();
    }
    std::string clockError;
    const auto clock = UsbSim::makeClock(values[4], clockError);
    if (clock ? !clockError.empty()
              : clockError.rfind("MORVAK_USB_SIM_CLOCK", 0) != 0 || clockError.size() > 200
                || clockError.find('\n') != std::string::npos)
        std::abort();
    return 0;
}
