// Fills a simulated bus from the drop-in's environment texts: MORVAK_USB_SIM (devices,
// "family:serial,...") and MORVAK_USB_SIM_DUT (the network: "lowpass:<Hz>", the default
// lowpass:10000, "highpass:<Hz>", "through").
#pragma once

#include "simbus.h"

#include <string>

namespace UsbSim {

// Plugs the devices in; false (and nothing plugged) with the reason in error for a malformed text.
// A null text is the default (no devices; the default network).
bool configureBus(SimBus& bus, const char* devices, const char* dut, std::string& error);

} // namespace UsbSim
