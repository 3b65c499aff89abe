// The firmware versions the QJ3 family expects of its auxiliary controllers.
#pragma once

#include "core/runtime/version.h"

namespace Morvak::QJ3 {

// Firmware the QJ3 family's auxiliary controllers must report (0x30 to 0x33, and 0x34);
// a controller whose version does not satisfy it gets the library's image loaded.
extern const Version QorbitFirmwareVersion;
extern const Version Qorbit34FirmwareVersion;

} // namespace Morvak::QJ3
