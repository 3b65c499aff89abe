/*
 * Turns a negative library status into a C++ exception, through a switch generated from the same
 * table that declares the exception classes.
 */
#include "network/wire/status.h"

#include "morvak_nw.h"

namespace Morvak::Network {

void checkStatus(Status status)
{
    if (status >= 0)
        return;
    // Widened before negating, since INT32_MIN has no positive int32_t; -5 becomes 5 and throws
    // ErrorTimeoutException.
    switch (-static_cast<int64_t>(status)) {
#define MORVAK_NETWORK_THROW(name, magnitude, text)                                                          \
    case magnitude:                                                                                          \
        throw name();
        MORVAK_NETWORK_EXCEPTIONS(MORVAK_NETWORK_THROW)
#undef MORVAK_NETWORK_THROW
    default:
        throw std::runtime_error("libmorvak-nw error " + std::to_string(status) + ": "
                                 + morvak_nw_get_status_str(status));
    }
}

} // namespace Morvak::Network
