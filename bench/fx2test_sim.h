// The simulated bus with one fx2test, through the USB front that test programs link (transcripts
// off, real-time clock): in its boot state (Fx2TestBus), or with its firmware running (loaded
// through its boot ROM) and opened as a USBIO and an FX2 channel (Fx2TestSim; `ready` is false
// when any step failed).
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

// The bus with the fx2test (serial 7) in its boot state as the front's backend, the front
// initialised; `installed` is false when the backend was refused (then nothing more is set up).
struct Fx2TestBus {
    std::shared_ptr<UsbSim::SimBus> bus = std::make_shared<UsbSim::SimBus>();
    uint64_t bootId = 0;
    bool installed = false;

    Fx2TestBus()
    {
        bus->setRecording(false);
        UsbSim::BoardOptions options;
        options.serial = 7;
        bootId = bus->plug(UsbSim::makeFx2Test(options));
        if (!MorvakUsb::installBackend(UsbSim::makeSimBackend(bus)))
            return;
        morvak_usb_init();
        installed = true;
    }
    ~Fx2TestBus() { morvak_usb_fini(); }
    Fx2TestBus(const Fx2TestBus&) = delete;
    Fx2TestBus& operator=(const Fx2TestBus&) = delete;
};

struct Fx2TestSim : Fx2TestBus {
    std::shared_ptr<Morvak::USBIO> usb;
    std::shared_ptr<Morvak::FX2> fx;
    bool ready = false;

    Fx2TestSim()
    {
        if (!installed)
            return;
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
    }
};
