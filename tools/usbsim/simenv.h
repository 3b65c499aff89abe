// The drop-in's environment (grammar in morvak_usbsim.h): MORVAK_USB_SIM (the instruments),
// MORVAK_USB_SIM_DUT (the network: "lowpass:<Hz>", the default lowpass:10000, "highpass:<Hz>",
// "through"), MORVAK_USB_SIM_FAULTS (faults armed from the start) and MORVAK_USB_SIM_TRANSCRIPT
// (a file the bus transcript is written to when the bus ends).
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
    // The variables of this process.
    static SimEnvironment fromProcess();
};

// A control over the bus with the environment's network, its instruments plugged and faults
// armed, recording when a transcript file is named. A text refused leaves the bus empty and
// error one line naming the variable at fault; the control is made either way.
std::shared_ptr<SimControl> configureBus(std::shared_ptr<SimBus> bus, const SimEnvironment& environment,
                                         std::string& error);

} // namespace UsbSim
