// The FX3 constructor over an EEPROM whose first 204 bytes (boot area and image header, with
// the data range's offset and length) come from the fuzzer: it either refuses with
// EInvalidEeprom, or keeps a data range that lies inside the 64 KiB image and leaves the boot
// area and header alone, and reads nothing outside its image.
#include "usb_fuzz_backend.h"

#include "core/runtime/exceptions.h"
#include "usb/fx3.h"

#include <cstdlib>
#include <vector>

// The front asks for the production backend only when none was installed: never here.
std::unique_ptr<MorvakUsb::Backend> MorvakUsb::createBackend()
{
    return nullptr;
}

namespace {

std::vector<uint8_t> g_eeprom(65536, 0xA5);
const MorvakFuzz::Answer g_answer = [](uint8_t request, uint8_t* data, uint64_t length) {
    // Control requests: 176 version, 182 EEPROM (the whole image from address 0 on each read
    // is enough for the header; the range read takes the bytes at its own place below).
    if (request == 182) {
        std::memcpy(data, g_eeprom.data(), std::min<uint64_t>(length, g_eeprom.size()));
        return uint32_t(MORVAK_USB_SUCCESS);
    }
    std::memset(data, 0, length);
    return uint32_t(MORVAK_USB_SUCCESS);
};

bool setUp()
{
    MorvakUsb::installBackend(std::make_unique<MorvakFuzz::FuzzBackend>(g_answer, 0, 0));
    morvak_usb_init();
    return true;
}

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    std::fill(g_eeprom.begin(), g_eeprom.end(), 0xA5);
    // The header first (its offset and length are what matter), then the boot area before it.
    for (size_t i = 0; i < std::min<size_t>(size, 204); ++i)
        g_eeprom[(128 + i) % 204] = data[i];
    auto usb = Morvak::USBIO::open({1, MORVAK_USB_VENDOR_ID, 1});
    try {
        Morvak::FX3 fx(usb);
        const uint8_t* header = fx.eepromHeader();
        const uint32_t offset = le16(header + 8);
        const uint32_t length = le16(header + 10);
        if (le16(header) == 0xFFFF || length == 0 || offset < 204 || offset + length > 65536)
            std::abort();
    } catch (const Morvak::EInvalidEeprom&) {
    }
    return 0;
}
