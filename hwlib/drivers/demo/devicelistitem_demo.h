// The device-list entry of a demo device, and the creation of one.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "devicelist/devicelistitem.h"

namespace Morvak {
class DemoSerialNumbers;
class DeviceList;
} // namespace Morvak

namespace Morvak::Demo {

class HardwareOscilloscopeDemo;
class HardwareGeneratorDemo;
struct DemoModel;

class DeviceListItemDemo : public AbstractDeviceListItem {
public:
    // The generator may be empty. The identity is read from the hardware.
    DeviceListItemDemo(std::shared_ptr<HardwareOscilloscopeDemo>&& oscilloscope,
                       std::shared_ptr<HardwareGeneratorDemo>&& generator);

    bool isDemo() const override { return true; }
};

// Thrown when every demo serial number is in use; nothing was created.
class EDemoSerialNumbersExhausted : public std::runtime_error {
public:
    EDemoSerialNumbersExhausted() : std::runtime_error("All demo serial numbers are in use") { }
};

// Builds a demo entry of the model with the lowest free serial number of the pool and adds it
// to the list. The entry holds the pool only weakly: the number returns to it when the entry
// object is destroyed while the pool lives (the library hands a pointer that shares the
// library's lifetime), or at once when the creation fails.
std::shared_ptr<DeviceListItemDemo> createDemoDevice(DeviceList& list,
                                                     const std::shared_ptr<DemoSerialNumbers>& serialNumbers,
                                                     const DemoModel& model);

} // namespace Morvak::Demo
