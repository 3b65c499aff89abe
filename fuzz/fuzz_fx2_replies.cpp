// The FX2 command channel over a device that answers every read with the fuzzer's bytes (replies
// of any length and status, short or missing data phases). Every operation must end in its
// documented way: a result, or one of the exceptions its class reports by; nothing is read or
// written outside the caller's buffers.
#include "usb_fuzz_backend.h"

#include "core/runtime/exceptions.h"
#include "usb/fx2.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

// The front asks for the production backend only when none was installed: never here.
std::unique_ptr<MorvakUsb::Backend> MorvakUsb::createBackend()
{
    return nullptr;
}

namespace {

MorvakFuzz::ByteSource g_source;
const MorvakFuzz::Answer g_answer
    = [](uint8_t, uint8_t* data, uint64_t length) { return g_source.fill(data, length); };

bool setUp()
{
    Morvak::setUsbSleeper([](std::chrono::microseconds) {});
    MorvakUsb::installBackend(std::make_unique<MorvakFuzz::FuzzBackend>(g_answer, 0, 0));
    morvak_usb_init();
    return true;
}

template <class F>
void expectThrowsOnlyKnown(F f)
{
    try {
        f();
    } catch (const Morvak::FX2ResultError&) {
    } catch (const Morvak::MorvakUSBStatusError&) {
    } catch (const std::runtime_error&) { // the I2C classes
    } catch (...) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    g_source = {data, size, 0};
    std::shared_ptr<Morvak::USBIO> usb;
    try {
        usb = Morvak::USBIO::open({1, MORVAK_USB_VENDOR_ID, 1});
    } catch (...) {
        return 0;
    }
    std::unique_ptr<Morvak::FX2> fx;
    try {
        fx = std::make_unique<Morvak::FX2>(usb);
    } catch (const Morvak::EInitializationErrorFX2GetInfoFailed&) {
        return 0;
    } catch (const Morvak::MorvakUSBStatusError&) {
        return 0;
    }
    std::vector<uint8_t> buffer(256, 0);
    Morvak::FX2::Info info;
    fx->getInfo(info);
    fx->readData(1, 0, 64, 2, buffer.data());
    fx->readDataAfterStatus(0, 0, 100, 1, buffer.data());
    fx->readEeprom(10, buffer.data(), 100);
    fx->writeEeprom(10, buffer.data(), 40);
    fx->setEepromPageSize(4);
    fx->writeEeprom(30, buffer.data(), 70);
    fx->isAcquisitionActive();
    fx->uploadDataAt(1, 2, buffer.data(), 16);
    fx->spiTransfer(1, buffer.data(), 61);
    uint8_t reply[8];
    fx->sendCommand(buffer.data(), 1, reply, sizeof reply);
    if (fx->enableEventEndpoint())
        fx->readEeprom(4000, buffer.data(), 96);
    Morvak::ByteSpan registers {255, buffer.data()};
    expectThrowsOnlyKnown([&] { fx->readRegisters(0, registers); });
    Morvak::ByteSpan i2c {61, buffer.data()};
    expectThrowsOnlyKnown([&] { fx->i2cRead(0x51, i2c, true); });
    expectThrowsOnlyKnown([&] { fx->i2cWrite(0x51, Morvak::ByteSpan {58, buffer.data()}, false); });
    expectThrowsOnlyKnown([&] { fx->getI2cClock(); });
    expectThrowsOnlyKnown([&] { fx->loadFpga(Morvak::ByteSpan {32, buffer.data()}); });
    fx.reset();
    return 0;
}
