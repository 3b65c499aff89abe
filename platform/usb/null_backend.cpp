// The production library's backend until the libusb one lands: a bus without devices.
#include "usb_backend.h"

namespace MorvakUsb {

namespace {

class NullBackend final : public Backend {
public:
    uint32_t start(BusEventSink&) override { return MORVAK_USB_SUCCESS; }
    void stop() override { }
    uint32_t updateDeviceList() override { return MORVAK_USB_SUCCESS; }
    uint32_t deviceList(std::vector<morvak_usb_device_list_entry>& devices) override
    {
        devices.clear();
        return MORVAK_USB_SUCCESS;
    }
    uint32_t open(uint64_t, DeviceEventSink&, std::unique_ptr<Device>&) override
    {
        return MORVAK_USB_STATUS_NO_DEVICE;
    }
};

} // namespace

std::unique_ptr<Backend> createBackend()
{
    return std::make_unique<NullBackend>();
}

} // namespace MorvakUsb
