// Fills a simulated bus from the drop-in's environment texts: MORVAK_USB_SIM (devices,
// "family:serial,...") and MORVAK_USB_SIM_DUT (the network: "lowpass:<Hz>", the default
// lowpass:10000, "highpass:<Hz>", "through", each optionally followed by "+gain=<g>",
// "+delay=<s>", "+distortion=<ratio>", "+noise=<V>"; see NetworkModel::parse).
#pragma once

#include "simbus.h"

#include <memory>
#include <string>

namespace UsbSim {

// Plugs the devices in; false (and nothing plugged) with the reason in error for a malformed text.
// A null text is the default (no devices; the default network).
bool configureBus(SimBus& bus, const char* devices, const char* dut, std::string& error);

// MORVAK_USB_SIM_CLOCK: null or "real" is real time, "scale:<N>" real time running N times as
// fast (0.001 <= N <= 1000000: "scale:10" makes a second of real time ten seconds of the
// simulator's). Nothing, with the reason in error, for anything else.
std::shared_ptr<SimClock> makeClock(const char* text, std::string& error);

} // namespace UsbSim
