/*
 * Describes four USB products that share one driver, and brings a connected unit from bare
 * controller to working oscilloscope. Each product record carries the same firmware test, loader,
 * required version and open function, so the products differ only in names and ids. Opening builds
 * on the loader: the controller firmware must already run before the FPGA image is sent through
 * it. The two name functions are plain table lookups that touch no hardware and answer unknown
 * input with an empty string.
 */
#include "drivers/qj9/product_qj9.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/runtime/exceptions.h"
#include "core/runtime/status.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qj9/eepromtree_qj9.h"
#include "drivers/qj9/hardware_oscilloscope_qj9.h"
#include "usb/fx2.h"

namespace Morvak::QJ9 {

namespace {

constexpr uint16_t REGISTER_MAGIC = 12;
constexpr uint8_t FPGA_MAGIC = 0x5A;

const Version& requiredFirmware()
{
    static const Version version(2, 2, 37, 0);
    return version;
}

DeviceInfoUSB usbPart(uint16_t usbProductId)
{
    return DeviceInfoUSB {usbProductId, isFirmwareRunningFX2, loadFirmwareQJ9, requiredFirmware(), openQJ9};
}

// Turns a read failure derived from std::exception into the magic mismatch error, so callers of
// loadFpgaQJ9 see one error type whether the register could not be read or held the wrong value.
uint8_t readMagic(FX2& fx2)
{
    try {
        return fx2.readRegisterU8(REGISTER_MAGIC);
    } catch (const std::exception&) {
        throw EInitializationErrorFPGAMagicValueMismatch();
    }
}

} // namespace

// The record is built on the first call and lives until the program ends, so the returned
// reference stays valid and can be kept. The three functions below work the same way.
const DeviceInfo& getDeviceInfoQJ9()
{
    static const ProductRecord record("Vantiqor QJ9", "QJ9", PRODUCT_QJ9, usbPart(11));
    return record.info;
}

const DeviceInfo& getDeviceInfoQJ9D()
{
    static const ProductRecord record("Vantiqor QJ9 DIFF", "QJ9D", PRODUCT_QJ9D, usbPart(15));
    return record.info;
}

const DeviceInfo& getDeviceInfoQW9D()
{
    static const ProductRecord record("Aerolanth QW9D", "QW9D", PRODUCT_QW9D, usbPart(71));
    return record.info;
}

const DeviceInfo& getDeviceInfoRQB6009DW()
{
    static const ProductRecord record("RQB6009DW", "RQB6009DW", PRODUCT_RQB6009DW, usbPart(72));
    return record.info;
}

// The inflated size is written both in the header's constant and in the image table; this stops
// the build when a new firmware image updates only one of them.
static_assert(FIRMWARE_QJ9.inflatedSize == imageRow(EmbeddedImage::Qj9Fx2Firmware).inflatedSize);

bool loadFirmwareQJ9(const std::shared_ptr<USBIO>& usb)
{
    return loadFirmwareImage(usb, FIRMWARE_QJ9);
}

void loadFpgaQJ9(FX2& fx2, int clockSource)
{
    switch (clockSource) {
    case 0:
        loadEmbeddedFpgaImage(fx2, EmbeddedImage::Qj9FpgaClock0);
        break;
    case 1:
        loadEmbeddedFpgaImage(fx2, EmbeddedImage::Qj9FpgaClock1);
        break;
    case 2:
        throw std::runtime_error("Invalid clock source");
    default:
        break;
    }
    // Returns on the first matching answer. A read that throws ends the polling at once, because
    // readMagic does not retry.
    for (uint32_t read = 0; read < FPGA_MAGIC_READS; ++read)
        if (readMagic(fx2) == FPGA_MAGIC)
            return;
    readMagic(fx2);
    throw EInitializationErrorFPGAMagicValueMismatch();
}

// The order matters: the EEPROM and the event pipe are reached through the controller whose
// firmware version was just checked. hardware is assigned last, so an exception from an earlier
// step leaves it as it was. info.usb must be set.
void openQJ9(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& hardware)
{
    auto fx2 = std::make_shared<FX2>(usb);
    fx2->checkFirmwareVersion(info.usb->firmwareVersion);
    usbSleep(std::chrono::milliseconds(100));
    loadFpgaQJ9(*fx2, 1);
    std::unique_ptr<EepromTree> tree
        = readEepromQJ9([&fx2](uint16_t address, uint8_t* data, uint32_t length) {
              return fx2->readEeprom(address, data, length);
          });
    if (!tree)
        throw EInvalidEeprom(EInvalidEeprom::EEPROM_READ);
    if (!fx2->enableEventEndpoint())
        throw EInitializationErrorEventPipeEnableFailed();
    // The tree is destroyed when this function returns, so the oscilloscope has to take what it
    // needs from it during construction, while fx2 is shared.
    hardware.oscilloscope = makeHardware<HardwareOscilloscopeQJ9>(fx2, *tree);
}

std::string productNameQJ9(uint32_t productId, uint32_t variant, bool shortName)
{
    struct Names {
        uint32_t productId;
        const char* variant1;
        const char* longName;
        const char* shortName;
    };
    static constexpr Names names[] = {
        {PRODUCT_QJ9, "RQB6009", "Vantiqor QJ9", "QJ9"},
        {PRODUCT_QJ9D, "RQB6009D", "Vantiqor QJ9 DIFF", "QJ9D"},
        {PRODUCT_QW9D, "Aerolanth QW9D", "Aerolanth QW9D", "QW9D"},
        {PRODUCT_RQB6009DW, "RQB6009DW", "RQB6009DW", "RQB6009DW"},
    };
    // Variant 1 overrides shortName: PRODUCT_QJ9 gives "RQB6009" for variant 1 with either flag,
    // and "QJ9" for variant 0 with shortName set.
    for (const Names& n : names)
        if (n.productId == productId)
            return variant == 1 ? n.variant1 : (shortName ? n.shortName : n.longName);
    return "";
}

std::string nameSuffixQJ9(uint32_t, uint32_t variant, double sampleRateMax)
{
    if (variant == 1 || !std::isfinite(sampleRateMax))
        return "";
    struct Suffix {
        double rate;
        const char* text;
    };
    static constexpr Suffix suffixes[] = {{5e7, "-60"}, {2.5e7, "-86"}, {1e7, "-70"}, {5e6, "-6"}};
    // The rate is compared with a tolerance because it is a floating-point value; 1e7 gives "-70",
    // while 1e8 matches no row and gets no suffix.
    for (const Suffix& s : suffixes)
        if (nearlyEqual(sampleRateMax, s.rate))
            return s.text;
    return "";
}

} // namespace Morvak::QJ9
