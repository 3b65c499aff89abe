// libmorvak-usb's backend over a simulated bus.
#pragma once

#include "simbus.h"
#include "usb_backend.h"

#include <memory>

namespace UsbSim {

std::unique_ptr<MorvakUsb::Backend> makeSimBackend(std::shared_ptr<SimBus> bus);

} // namespace UsbSim
