// The drop-in's environment (grammar in morvak_usbsim.h): MORVAK_USB_SIM (the instruments),
// MORVAK_USB_SIM_DUT (the network: "lowpass:<Hz>", the default lowpass:10000, "highpass:<Hz>",
// "through", each optionally followed by "+gain=<g>", "+delay=<s>", "+distortion=<ratio>",
// "+noise=<V>"; see NetworkModel::parse), MORVAK_USB_SIM_FAULTS (faults armed from the start),
// MORVAK_USB_SIM_TRANSCRIPT (a file the bus transcript is written to when the bus ends) and
// MORVAK_USB_SIM_CLOCK (the bus's clock, see makeClock) and MORVAK_USB_SIM_TIMING (the bus's
// modelled USB timing: "none", the default, "usb2" or "usb3"; bustiming.h) and
// MORVAK_USB_SIM_CABLE (combining cables joined at the start: "<serial>:<port>-<serial>:<port>",
// comma-separated).
#pragma once

#include "simbus.h"
#include "simcontrol.h"

#include <memory>
#include <string>

namespace UsbSim {

struct SimEnvironment {
    const char* devices = nullptr;
    const char* dut = nullptr;
    const char* faults = nullptr;
    const char* transcript = nullptr;
    const char* clock = nullptr;
    const char* timing = nullptr;
    const char* cables = nullptr;
    // The variables of this process.
    static SimEnvironment fromProcess();
};

// A control over the bus with the environment's network, its instruments plugged and faults
// armed, recording when a transcript file is named. A text refused leaves the bus empty and
// error one line naming the variable at fault; the control is made either way.
std::shared_ptr<SimControl> configureBus(std::shared_ptr<SimBus> bus, const SimEnvironment& environment,
                                         std::string& error);

// MORVAK_USB_SIM_CLOCK: null or "real" is real time, "scale:<N>" real time running N times as
// fast (0.001 <= N <= 1000000: "scale:10" makes a second of real time ten seconds of the
// simulator's). Nothing, with the reason in error, for anything else.
std::shared_ptr<SimClock> makeClock(const char* text, std::string& error);

} // namespace UsbSim
