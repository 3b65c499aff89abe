// Multi-byte fields in the simulated firmwares' command and image bytes.
#pragma once

#include <cstdint>

namespace UsbSim {

inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace UsbSim
