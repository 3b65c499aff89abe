// The block read the QP2 and the QJ9 share: their FPGAs hand out a channel's record through the
// FX2's read after its status reply, one byte per unit and in whole 512-byte granules, and take
// the command 0xF6 once the host is done reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "usb/fx2.h"

namespace Morvak::Drivers {

// Command 0xF6; its 2-byte reply is not looked at.
inline void sendReadDoneFX2(FX2& fx2)
{
    const uint8_t command[1] = {0xF6};
    uint8_t reply[2] = {};
    fx2.sendCommand(command, sizeof command, reply, sizeof reply);
}

// Reads count 16-bit samples per channel from sample position `first`: for each of the first
// `channels` buffers that is not null, a transfer of (count × 2 rounded down to a multiple of
// 512) + 512 bytes, of which count × 2 bytes go to the buffer; nothing is read when `anything`
// is false (no valid samples). 0xF6 follows, also after a failed read, which ends the reads.
// Returns count, 0 after a failed read, and 0 without sending anything for a count whose
// transfer does not fit 32 bits.
inline uint32_t readBlockFX2(FX2& fx2, void** buffers, std::size_t channels, uint32_t first, uint32_t count,
                             bool anything)
{
    constexpr uint64_t granule = 512;
    const uint64_t bytes = uint64_t {count} * 2;
    const uint64_t transfer = bytes / granule * granule + granule;
    if (transfer > 0xFFFFFFFFu)
        return 0;
    bool ok = true;
    if (buffers != nullptr && anything) {
        std::vector<uint8_t> buffer(transfer, 0);
        for (std::size_t ch = 0; ch < channels && ok; ++ch) {
            if (!buffers[ch])
                continue;
            ok = fx2.readDataAfterStatus(static_cast<uint8_t>(ch), first, static_cast<uint32_t>(transfer), 1,
                                         buffer.data());
            if (ok)
                std::memcpy(buffers[ch], buffer.data(), bytes);
        }
    }
    sendReadDoneFX2(fx2);
    return ok ? count : 0;
}

} // namespace Morvak::Drivers
