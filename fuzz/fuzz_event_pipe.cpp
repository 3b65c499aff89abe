// The libusb backend's event-pipe decoder: arbitrary transfer bytes. Every value passed on must be
// one of the firmware's event values, in order, and nothing past the transfer may be read (the
// bytes are copied to an allocation of exactly their size).
#include "event_pipe.h"
#include "exact_copy.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto bytes = MorvakFuzz::exactCopy(data, size);
    size_t delivered = 0;
    MorvakUsb::decodeEventPipe(bytes.get(), size, [&](uint32_t value) {
        if (!MorvakUsb::isPipeEvent(value))
            std::abort();
        ++delivered;
    });
    if (delivered > size / 4)
        std::abort();
    return 0;
}
