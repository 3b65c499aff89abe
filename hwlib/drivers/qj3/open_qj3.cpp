/*
 * Turns a USB channel into a ready controller plus its EEPROM tree, or throws. The order is fixed:
 * the controller firmware is checked before the FPGA image is loaded, and the Qorbits are reset
 * before their firmware is brought up to date. Nothing is kept between calls; both results leave
 * through the returned struct.
 */
#include "drivers/qj3/open_qj3.h"

#include "core/formats/iffchunk.h"
#include "core/runtime/exceptions.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qj3/protocol_qj3.h"
#include "drivers/qj3/qorbit_qj3.h"
#include "usb/fx3.h"

#include <exception>
#include <string>

namespace Morvak::QJ3 {

const Version Fx3FirmwareVersionQJ3(1, 1, 8, 0, std::string());

namespace {

constexpr uint16_t FPGA_OPEN_REGISTER = 13;
constexpr uint16_t FPGA_OPEN_VALUE = 0x3000;

} // namespace

OpenedControllerQJ3 openControllerQJ3(const std::shared_ptr<USBIO>& usbio, const Version& firmwareVersion)
{
    auto fx3 = std::make_shared<FX3>(usbio);
    try {
        fx3->checkFirmwareVersion(firmwareVersion);
    } catch (const EInvalidFirmwareVersion&) {
        // The reset makes the controller start over from its boot loader, which then gets the
        // family's firmware; this channel is done with either way.
        try {
            fx3->resetController();
        } catch (const std::exception&) {
        }
        throw ENoFirmware(ENoFirmware::OLD_FIRMWARE);
    }

    try {
        // The image object is built inside the try as well, so a failure there ends in the same
        // exception as a failed load.
        fx3->loadFpgaImage(CompressedImage(embeddedImageContainer(EmbeddedImage::Qj3Fpga)));
    } catch (const std::exception&) {
        throw EInitializationErrorFPGAConfigurationFailed();
    }
    fx3->writeRegisterU16(FPGA_OPEN_REGISTER, FPGA_OPEN_VALUE);

    if (!resetQorbits(fx3))
        throw EInitializationErrorResetQorbitsFailed();
    for (const QorbitController& controller : QORBITS) {
        // The controller at the common address has its own version and image; the others share the
        // channel pair.
        const bool common = controller.i2cAddress == QORBIT_COMMON_ADDRESS;
        updateQorbit(
            fx3, controller, common ? Qorbit34FirmwareVersion : QorbitFirmwareVersion,
            embeddedImageContainer(common ? EmbeddedImage::QorbitCommon : EmbeddedImage::QorbitChannel));
    }

    std::shared_ptr<EepromIFF> eeprom = fx3->readSignedEepromIFF();
    // A tree without a root is refused like a missing one.
    if (!eeprom || eeprom->getRoot() == nullptr)
        throw EInvalidEeprom(EInvalidEeprom::EEPROM_READ);
    return {std::move(fx3), std::move(eeprom)};
}

} // namespace Morvak::QJ3
