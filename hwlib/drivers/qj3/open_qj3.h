// The controller part of opening a QJ3-family instrument: everything before its driver exists.
#pragma once

#include "core/runtime/version.h"

#include <memory>

namespace Morvak {
class USBIO;
class FX3;
class EepromIFF;
} // namespace Morvak

namespace Morvak::QJ3 {

// The controller firmware the family requires (1.1.8 or a later release of 1.1).
extern const Version Fx3FirmwareVersionQJ3;

struct OpenedControllerQJ3 {
    std::shared_ptr<FX3> fx3;
    std::shared_ptr<EepromIFF> eeprom;
};

// Creates the FX3 channel and checks its firmware; loads the FPGA, writes register 13, resets
// the five Qorbits and brings each to its required firmware (flashing it when needed); reads the
// signed EEPROM. Throws:
// - ENoFirmware "Old firmware!" when the controller runs an incompatible firmware: it is sent the
//   reset request (after which it comes back re-enumerated) and the opening ends here, whether
//   the request succeeded or not;
// - EInitializationErrorFPGAConfigurationFailed (10001) when the FPGA cannot be loaded;
// - EInitializationErrorResetQorbitsFailed (10002), EInitializationErrorQorbitFlashingFailed (10007);
// - EInvalidEeprom "Eeprom read" when the signed EEPROM does not verify.
// Other exceptions (USB errors of the channel's creation or of register 13) pass unchanged.
OpenedControllerQJ3 openControllerQJ3(const std::shared_ptr<USBIO>& usbio,
                                      const Version& firmwareVersion = Fx3FirmwareVersionQJ3);

} // namespace Morvak::QJ3
