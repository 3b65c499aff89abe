// The simulated bus with one fx2test whose firmware runs (loaded through its boot ROM), opened as
// a USBIO and an FX2 channel through the USB front that test programs link; transcripts off,
// real-time clock. `ready` is false when any step failed.
#pragma once

#include "boards/fx2test.h"
#include "imagetag.h"
#include "morvak_usb.h"
#include "simbackend.h"
#include "simbus.h"

#include "usb/fx2.h"

#include <memory>
#include <string>
#include <vector>

// The fx2test firmware image as the boot ROM recognises it.
inline std::vector<uint8_t> fx2TestImage()
{
    const std::string tag = UsbSim::makeImageTag("fx2test", "1.0.1.0");
    std::vector<uint8_t> image(tag.begin(), tag.end());
    image.resize(1000, 0x5A);
    return image;
}

struct Fx2TestSim {
    std::shared_ptr<UsbSim::SimBus> bus = std::make_shared<UsbSim::SimBus>();
    std::shared_ptr<Morvak::USBIO> usb;
    std::shared_ptr<Morvak::FX2> fx;
    bool ready = false;

    Fx2TestSim()
    {
        bus->setRecording(false);
        UsbSim::BoardOptions options;
        options.serial = 7;
        const uint64_t bootId = bus->plug(UsbSim::makeFx2Test(options));
        if (!MorvakUsb::installBackend(UsbSim::makeSimBackend(bus)))
            return;
        morvak_usb_init();
        try {
            auto boot = Morvak::USBIO::open({bootId, 0, 0});
            std::vector<uint8_t> image = fx2TestImage();
            if (!Morvak::loadFirmwareFX2(boot, Morvak::ByteSpan {image.size(), image.data()}))
                return;
            boot.reset();
            bus->drain();
            usb = Morvak::USBIO::open(bus->devices().back());
            fx = std::make_shared<Morvak::FX2>(usb);
            ready = true;
        } catch (const std::exception&) {
        }
    }
    ~Fx2TestSim()
    {
        fx.reset();
        usb.reset();
        morvak_usb_fini();
    }
    Fx2TestSim(const Fx2TestSim&) = delete;
    Fx2TestSim& operator=(const Fx2TestSim&) = delete;
};
