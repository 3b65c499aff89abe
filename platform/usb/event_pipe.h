// The event-pipe wire format shared by the backends: one little-endian uint32 per message; a
// transfer may carry several; trailing bytes short of 4 are dropped; only the firmware's event
// values (1, 4-8, 257, 258) are passed on. A transfer that failed is no message: the backend reports
// it as MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED (PipeFailures), never read from the wire.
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

// The one report for a run of failed pipe transfers: each transfer's end says whether it failed;
// report() is true for the first failure after a transfer that completed (or after the pipe went
// on). Plain data: its backend guards it with the pipe's lock.
class PipeFailures {
public:
    void reset() { m_failing = false; }
    void completed() { m_failing = false; }
    // A transfer failed: true when the report is due.
    bool failed()
    {
        const bool report = !m_failing;
        m_failing = true;
        return report;
    }

private:
    bool m_failing = false;
};

} // namespace MorvakUsb
