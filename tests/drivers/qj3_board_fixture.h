// A simulated QJ3 board running its FX3 firmware, with an FX3 command channel over it, on a
// manual bus clock that the library's sleeps advance.
#pragma once

#include "boards/qj3.h"
#include "core/runtime/handoff.h"
#include "simfixture.h"
#include "usb/fx3.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Morvak {

class QJ3BoardTest : public SimUsbTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>(std::chrono::milliseconds(100));
        start(clock);
        setUsbSleeper([this](std::chrono::microseconds d) { clock->advance(d); });
        options.serial = 30001;
        const uint64_t bootId = bus->plug((*UsbSim::BoardRegistry::instance().find(token))(options));
        {
            auto boot = USBIO::open(entryOf(bootId));
            const std::string tag = UsbSim::makeImageTag("qj3_fx3_firmware_1", "1.1.8.0");
            const std::vector<uint8_t> image
                = UsbSim::makeFx3BootImage(std::vector<uint8_t>(tag.begin(), tag.end()));
            ASSERT_TRUE(loadFirmwareFX3(boot, ByteSpan {image.size(), const_cast<uint8_t*>(image.data())}));
        }
        id = bus->devices().back().device_id;
        device = bus->find(id);
        if (createChannel)
            fx = std::make_shared<FX3>(USBIO::open(entryOf(id)));
    }
    void TearDown() override
    {
        fx.reset();
        device.reset();
        joinHandOffs();
        setUsbSleeper({});
        SimUsbTest::TearDown();
    }
    template <typename F>
    void board(F f)
    {
        device->withModel<UsbSim::Fx3Firmware>(
            [&](UsbSim::Fx3Firmware& fw) { f(static_cast<UsbSim::Qj3Board&>(fw.board())); });
    }
    template <typename F>
    void qorbit(size_t index, F f)
    {
        board([&](UsbSim::Qj3Board& b) { f(b.qorbit(index)); });
    }
    // Puts a firmware of that version into the controller's flash and restarts it.
    void setFirmware(size_t index, const std::string& version)
    {
        qorbit(index, [&](UsbSim::QorbitModel& q) {
            const std::string tag
                = UsbSim::makeImageTag(index == 4 ? "qorbit_common" : "qorbit_channel", version);
            std::fill(q.flash().begin(), q.flash().begin() + 64, 0xFF);
            std::copy(tag.begin(), tag.end(), q.flash().begin());
            q.c2Reset();
        });
    }
    std::vector<UsbSim::TranscriptEntry> bulkOuts()
    {
        std::vector<UsbSim::TranscriptEntry> out;
        for (const auto& e : device->transcript().entries())
            if (e.kind == UsbSim::TransferKind::BulkOut)
                out.push_back(e);
        return out;
    }

    // Set before SetUp: the product's token, the board's options (serial 30001), and whether the
    // fixture opens an FX3 channel of its own.
    std::string token = "qj3";
    UsbSim::BoardOptions options;
    bool createChannel = true;

    std::shared_ptr<UsbSim::ManualClock> clock;
    uint64_t id = 0;
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<FX3> fx;
};

} // namespace Morvak
