/*
 * Computes how long transfers take on the modelled bus and sums up or subtracts the account of
 * them. transferTime adds a fixed number of round trips, chosen by the transfer kind, to the
 * payload's time at the controller's rate; i2cTransactionTime uses the same rounding helper with
 * bits in place of bytes.
 */
#include "bustiming.h"

#include <algorithm>
#include <cstring>

namespace UsbSim {

namespace {

constexpr Nanos kRoundTrip = std::chrono::microseconds(125);
constexpr Nanos kHalfTrip = std::chrono::nanoseconds(62'500);
constexpr uint64_t kHighSpeedRate = 40'000'000;   // bytes per second
constexpr uint64_t kSuperSpeedRate = 350'000'000; // bytes per second
constexpr uint64_t kLoadChunk = 4096;

Nanos payloadTime(uint64_t bytes, uint64_t rate)
{
    // Whole nanoseconds rounded up: no payload travels for free.
    const uint64_t rest = bytes % rate; // below rate, so rest * 1e9 stays inside 64 bits
    // Whole seconds and the remainder are converted apart to avoid overflow. One byte at
    // 40,000,000 per second takes 25 ns; 3 bytes at 350,000,000 take 8.57, rounded up to 9 ns.
    return Nanos(
        static_cast<int64_t>(bytes / rate * 1'000'000'000u + (rest * 1'000'000'000u + rate - 1) / rate));
}

} // namespace

bool parseBusTiming(const char* text, BusTiming& timing)
{
    // On an unknown word timing keeps its old value.
    if (!text || std::strcmp(text, "none") == 0)
        timing = BusTiming::None;
    else if (std::strcmp(text, "usb2") == 0)
        timing = BusTiming::Usb2;
    else if (std::strcmp(text, "usb3") == 0)
        timing = BusTiming::Usb3;
    else
        return false;
    return true;
}

Nanos transferTime(BusTiming timing, bool fx3, TransferKind kind, uint64_t bytes)
{
    if (timing == BusTiming::None)
        return Nanos(0);
    // The faster rate needs both an FX3 and a USB 3 bus; either one alone gets the high-speed
    // rate.
    const uint64_t rate = fx3 && timing == BusTiming::Usb3 ? kSuperSpeedRate : kHighSpeedRate;
    const uint64_t chunks = (bytes + kLoadChunk - 1) / kLoadChunk;
    switch (kind) {
    case TransferKind::Control:
        return kRoundTrip + payloadTime(bytes, rate);
    case TransferKind::BulkOut:
    case TransferKind::BulkIn:
    case TransferKind::InterruptOut:
    case TransferKind::InterruptIn:
        return kHalfTrip + payloadTime(bytes, rate);
    case TransferKind::Fx2Reset: // the halts cleared on the command and reply endpoints
        return 2 * kRoundTrip;
    case TransferKind::Fx2Renumerate:
        return kRoundTrip;
    case TransferKind::Fx2Load:
        // 8193 bytes need 3 chunks, so 5 round trips (625,000 ns) plus 204,825 ns of payload.
        return static_cast<int64_t>(chunks + 2) * kRoundTrip + payloadTime(bytes, rate);
    case TransferKind::Fx3Load:
        return static_cast<int64_t>(chunks + 1) * kRoundTrip + payloadTime(bytes, rate);
    }
    return Nanos(0);
}

Nanos i2cTransactionTime(uint64_t bytes, uint64_t hz)
{
    // Two bytes make 1 + 27 + 1 = 29 bits, which take 290 us at 100 kHz.
    const uint64_t bits = 1 + 9 * (bytes + 1) + 1;
    // A clock of 0 counts as 1 Hz, which keeps payloadTime from dividing by zero.
    const uint64_t rate = std::max<uint64_t>(hz, 1);
    return payloadTime(bits, rate);
}

uint64_t BusAccount::totalTransfers() const
{
    uint64_t total = 0;
    for (const uint64_t n : transfers)
        total += n;
    return total;
}

uint64_t BusAccount::totalBytes() const
{
    uint64_t total = 0;
    for (const uint64_t n : bytes)
        total += n;
    return total;
}

// The right operand must be the older reading: the counters are unsigned and would wrap the other
// way round.
BusAccount BusAccount::operator-(const BusAccount& earlier) const
{
    BusAccount span;
    span.busTime = busTime - earlier.busTime;
    span.deviceTime = deviceTime - earlier.deviceTime;
    span.cpuTime = cpuTime - earlier.cpuTime;
    span.readerCpuTime = readerCpuTime - earlier.readerCpuTime;
    span.threadsCpuTime = threadsCpuTime - earlier.threadsCpuTime;
    for (size_t i = 0; i < kTransferKinds; ++i) {
        span.transfers[i] = transfers[i] - earlier.transfers[i];
        span.bytes[i] = bytes[i] - earlier.bytes[i];
    }
    return span;
}

} // namespace UsbSim
