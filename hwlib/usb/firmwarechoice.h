// Process-wide choice between the two FX3 controller firmware images carried by the library:
// false (at load) the first, true the second. Kept across fini and init.
#pragma once

#include <atomic>

namespace Morvak {

std::atomic<bool>& fx3SecondFirmwareImage();

} // namespace Morvak
