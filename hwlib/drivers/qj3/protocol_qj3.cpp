#include "drivers/qj3/protocol_qj3.h"

#include <string>

namespace Morvak::QJ3 {

const Version QorbitFirmwareVersion(2, 0, 2, 0, std::string());
const Version Qorbit34FirmwareVersion(1, 0, 1, 0, std::string());

} // namespace Morvak::QJ3
