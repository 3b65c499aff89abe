// The product record: what binds one USB product to its names, its ProductID, its controller
// firmware and its driver. The device-list item drives the record's operations in order:
// isFirmwareRunning, then loadFirmware (when the controller runs none) or open.
//
// Records are built once by their getters (function-local statics) and never copied: items
// and open functions keep references to them, so DeviceInfo cannot be copied or moved.
#pragma once

#include "core/runtime/version.h"
#include "devicelist/devicelistitem.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Morvak {

class USBIO;
class AbstractHardwareOscilloscope;
class AbstractHardwareGenerator;
struct DeviceInfo;

// What open fills: either member may stay empty (the instrument has no such part).
struct HardwarePair {
    std::shared_ptr<AbstractHardwareOscilloscope> oscilloscope;
    std::shared_ptr<AbstractHardwareGenerator> generator;
};

struct DeviceInfoUSB {
    using FirmwareTest = std::function<bool(const std::shared_ptr<USBIO>&)>;
    using FirmwareLoader = std::function<bool(const std::shared_ptr<USBIO>&)>;
    using OpenFunction = std::function<void(const std::shared_ptr<USBIO>&, const DeviceInfo&, HardwarePair&)>;

    // USB product id of the controller while it runs the maker's firmware.
    uint16_t usbProductId = 0;
    FirmwareTest isFirmwareRunning;
    // Downloads the firmware; the controller then re-enumerates. May be empty.
    FirmwareLoader loadFirmware;
    // The controller firmware the open function requires.
    Version firmwareVersion;
    // Builds the hardware objects; failures are exceptions.
    OpenFunction open;
};

struct DeviceInfo {
    DeviceInfo(const char* name_, const char* nameShort_, ProductID productId_, const DeviceInfoUSB* usb_)
        : name(name_), nameShort(nameShort_), productId(productId_), usb(usb_)
    {
    }
    DeviceInfo(const DeviceInfo&) = delete;
    DeviceInfo& operator=(const DeviceInfo&) = delete;

    const char* name;
    const char* nameShort;
    ProductID productId;
    uint32_t one = 1;         // 1 in every record
    const DeviceInfoUSB* usb; // never null; lives in the same static object
};

// One product's static object: the record followed by its USB part. A getter builds one
// (function-local static) and returns record.info.
struct ProductRecord {
    ProductRecord(const char* name, const char* nameShort, ProductID productId, DeviceInfoUSB usbPart)
        : info(name, nameShort, productId, &usb), usb(std::move(usbPart))
    {
    }
    ProductRecord(const ProductRecord&) = delete;
    ProductRecord& operator=(const ProductRecord&) = delete;

    DeviceInfo info;
    DeviceInfoUSB usb;
};

} // namespace Morvak
