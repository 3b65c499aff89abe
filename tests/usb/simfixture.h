// A simulated bus behind the statically linked USB front, initialised for one test.
#pragma once

#include "boards/fx2test.h"
#include "boards/fx3test.h"
#include "fx2.h"
#include "imagetag.h"
#include "morvak_usb.h"
#include "simbackend.h"
#include "simbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimUsbTest : public ::testing::Test {
protected:
    void SetUp() override { start(std::make_shared<UsbSim::RealClock>()); }
    void TearDown() override
    {
        morvak_usb_fini();
        bus.reset();
    }
    void start(std::shared_ptr<UsbSim::SimClock> clock)
    {
        bus = std::make_shared<UsbSim::SimBus>(clock);
        ASSERT_TRUE(MorvakUsb::installBackend(UsbSim::makeSimBackend(bus)));
        morvak_usb_init();
    }
    uint64_t plug(const std::string& family, uint32_t serial)
    {
        UsbSim::BoardOptions options;
        options.serial = serial;
        return bus->plug((*UsbSim::BoardRegistry::instance().find(family))(options));
    }
    // Plugs an instrument as the simulator's control does: as a unit with its serial and, for the
    // boards that have combination ports, its cable ends (so that bus->cable joins it).
    // A wireless trigger module (WirelessRadio::makeModule) goes onto its I2C bus when given.
    uint64_t plugUnit(const std::string& family, uint32_t serial,
                      std::shared_ptr<UsbSim::WirelessModuleModel> module = nullptr)
    {
        UsbSim::BoardOptions options;
        options.serial = serial;
        options.wirelessModule = std::move(module);
        options.cable = std::make_shared<UsbSim::CablePorts>(serial);
        auto unit = std::make_shared<UsbSim::SimUnit>();
        unit->token = family;
        unit->serial = serial;
        unit->inputs = options.inputs;
        auto model = (*UsbSim::BoardRegistry::instance().find(family))(options);
        if (options.cable->fitted())
            unit->cable = options.cable;
        return bus->plug(std::move(model), std::move(unit));
    }
    static morvak_usb_device_list_entry entryOf(uint64_t id) { return {id, 0, 0}; }
    static std::vector<uint8_t> fx2Image(const std::string& name = "fx2test")
    {
        const std::string tag = UsbSim::makeImageTag(name, "1.0.1.0");
        std::vector<uint8_t> image(tag.begin(), tag.end());
        image.resize(1000, 0x5A);
        return image;
    }
    // Loads the fx2test firmware into the boot ROM of device id; returns the new device id.
    uint64_t bootFx2(uint64_t id)
    {
        morvak_usb_device_handle handle = nullptr;
        auto entry = entryOf(id);
        EXPECT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &handle), MORVAK_USB_SUCCESS);
        auto image = fx2Image();
        EXPECT_EQ(morvak_usb_fx2_load_firmware(handle, image.data(), image.size()), MORVAK_USB_SUCCESS);
        morvak_usb_close(handle);
        auto devices = bus->devices();
        return devices.empty() ? 0 : devices.back().device_id;
    }

    std::shared_ptr<UsbSim::SimBus> bus;
};

// Collects events delivered on library threads.
struct EventLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> events;
    std::vector<morvak_usb_device_list_entry> entries;
    std::vector<std::thread::id> threads;

    void add(uint32_t event, const morvak_usb_device_list_entry* entry = nullptr)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
        if (entry)
            entries.push_back(*entry);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return events.size() >= count; });
    }
    std::vector<uint32_t> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    static void onDevice(uint32_t event, void* context) { static_cast<EventLog*>(context)->add(event); }
    static void onList(void* user, uint32_t event, const morvak_usb_device_list_entry* entry)
    {
        static_cast<EventLog*>(user)->add(event, entry);
    }
};
