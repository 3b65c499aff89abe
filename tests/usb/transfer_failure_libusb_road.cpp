// The road of the failure table and its walk through the production libmorvak-usb (libusb backend):
// the simulated bus runs in this program, its instruments on umockdev's testbed through the bridge
// (tests/usb/umockdev_sim_bridge.h), so every transfer of the library goes through libusb and
// usbdevfs requests to the simulated controllers. The simulator's control, which the table finds
// with dlsym as the drop-in's C interface, is given by this program over the same bus (exported
// alone: tests/usb/transfer_failure_libusb_road.map). The bus clock runs a hundred times as fast,
// as on the drop-in's road. Runs under umockdev-wrapper (it starts itself again under it).
#include "morvak_usbsim.h"
#include "simclock.h"
#include "simcontrol.h"
#include "umockdev_rerun.h"
#include "umockdev_sim_bridge.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The bus, its control and its mirror on the testbed, from before the tests to after them.
struct Road {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    std::shared_ptr<UsbSim::SimBus> bus
        = std::make_shared<UsbSim::SimBus>(std::make_shared<UsbSim::RealClock>(100.0));
    std::shared_ptr<UsbSim::SimControl> control = std::make_shared<UsbSim::SimControl>(bus);
    std::unique_ptr<UmockdevSim::Bridge> bridge = std::make_unique<UmockdevSim::Bridge>(testbed, *bus);

    Road() { bus->setRecording(false); }
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;
    ~Road()
    {
        bridge.reset();
        control.reset();
        bus.reset();
        g_object_unref(testbed);
    }
};

Road* g_road = nullptr;

} // namespace

extern "C" int32_t morvak_usbsim_plug(const char* devices)
{
    std::string error;
    return devices && g_road->control->plug(devices, error) ? MORVAK_USBSIM_OK : MORVAK_USBSIM_ERROR_INVALID;
}

extern "C" int32_t morvak_usbsim_unplug(uint32_t serial)
{
    return g_road->control->unplug(serial) ? MORVAK_USBSIM_OK : MORVAK_USBSIM_ERROR_NO_DEVICE;
}

extern "C" int32_t morvak_usbsim_set_fault(uint32_t serial, const char* fault)
{
    std::string error;
    return fault && g_road->control->setFault(serial, fault, error) ? MORVAK_USBSIM_OK
                                                                    : MORVAK_USBSIM_ERROR_NO_DEVICE;
}

extern "C" int32_t morvak_usbsim_unmet_faults(uint32_t serial)
{
    std::string error;
    const auto unmet = g_road->control->unmetFaults(serial, error);
    return unmet ? static_cast<int32_t>(std::min<size_t>(*unmet, INT32_MAX)) : MORVAK_USBSIM_ERROR_NO_DEVICE;
}

extern "C" int32_t morvak_usbsim_record(uint32_t on)
{
    g_road->bus->setRecording(on != 0);
    return MORVAK_USBSIM_OK;
}

extern "C" int32_t morvak_usbsim_dump_transcript(const char* path)
{
    std::string error;
    return path && g_road->control->writeTranscript(path, error) ? MORVAK_USBSIM_OK
                                                                 : MORVAK_USBSIM_ERROR_FILE;
}

extern "C" int32_t morvak_usbsim_account(morvak_usbsim_account_t* account)
{
    if (!account)
        return MORVAK_USBSIM_ERROR_INVALID;
    const UsbSim::BusAccount now = g_road->bus->account();
    *account = {};
    account->bus_time_ns = static_cast<uint64_t>(now.busTime.count());
    for (size_t i = 0; i < UsbSim::kTransferKinds; ++i) {
        account->transfers[i] = now.transfers[i];
        account->bytes[i] = now.bytes[i];
    }
    return MORVAK_USBSIM_OK;
}

int main(int argc, char** argv)
{
    UmockdevRerun::underWrapper(UMOCKDEV_WRAPPER, argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The share of the table and of the walk this run takes, to run a failure again.
    const auto setting = [](const char* name) {
        const char* text = std::getenv(name);
        return text && *text ? text : "1";
    };
    std::printf("libusb road: every %s. row from row %s, every %s. walk position from position %s\n",
                setting("MORVAK_ROW_STRIDE"), setting("MORVAK_ROW_FIRST"), setting("MORVAK_WALK_STRIDE"),
                setting("MORVAK_WALK_FIRST"));
    Road road;
    g_road = &road;
    const int result = RUN_ALL_TESTS();
    g_road = nullptr;
    return result;
}
