/*
 * Keeps the process-wide firmware selection in a function-local static atomic, created on first
 * call.
 */
#include "usb/firmwarechoice.h"

namespace Morvak {

std::atomic<bool>& fx3SecondFirmwareImage()
{
    static std::atomic<bool> second {false};
    return second;
}

} // namespace Morvak
