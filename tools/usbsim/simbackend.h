// libmorvak-usb's backend over a simulated bus.
#pragma once

#include "simbus.h"
#include "usb_backend.h"

#include <functional>
#include <memory>

namespace UsbSim {

// atEnd runs when the backend is destroyed, after the bus has let go of the library's sink.
std::unique_ptr<MorvakUsb::Backend> makeSimBackend(std::shared_ptr<SimBus> bus,
                                                   std::function<void()> atEnd = {});

} // namespace UsbSim
