// The event-pipe wire format shared by the backends: one little-endian uint32 per message; a
// transfer may carry several; trailing bytes short of 4 are dropped; only the firmware's event
// values (1, 4-8, 257, 258) are passed on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MorvakUsb {

inline bool isPipeEvent(uint32_t value)
{
    return value == 1 || (value >= 4 && value <= 8) || value == 257 || value == 258;
}

// Calls deliver(value) for every pipe event in bytes[0..length), in order. Reads nothing past
// length.
template <typename Deliver>
void decodeEventPipe(const uint8_t* bytes, std::size_t length, Deliver&& deliver)
{
    for (std::size_t at = 0; at + 4 <= length; at += 4) {
        const uint32_t value = static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8
            | static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
        if (isPipeEvent(value))
            deliver(value);
    }
}

} // namespace MorvakUsb
