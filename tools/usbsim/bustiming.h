// How long transfers take on the simulated bus, and the bus's running account of them.
//
// A synchronous transfer costs a fixed turn-around plus its payload at the bulk rate: a control
// transfer is a whole round trip (125 us at high speed), a bulk or interrupt transfer half of one,
// so that a command and its reply cost one round trip together. An FX2 controller is a high-speed
// device on either bus (about 40 MB/s); an FX3 moves about 350 MB/s on a USB 3 bus and 40 MB/s on a
// USB 2 bus. A firmware load costs the control writes a host sends for it: 4096-byte RAM writes,
// plus the two CPU control writes of an FX2 or the entry-point write of an FX3.
#pragma once

#include "simclock.h"
#include "transcript.h"

#include <array>
#include <cstdint>
#include <string>

namespace UsbSim {

enum class BusTiming { None, Usb2, Usb3 };

// "none", "usb2" or "usb3" (null is none); false for anything else.
bool parseBusTiming(const char* text, BusTiming& timing);

// The modelled time of one transfer that moved `bytes` of payload (0 under BusTiming::None).
Nanos transferTime(BusTiming timing, bool fx3, TransferKind kind, uint64_t bytes);

// One I2C transaction of the controller's that moves `bytes` after the address byte, at a clock of
// `hz`: a start, the address and each byte with its acknowledge bit, a stop.
Nanos i2cTransactionTime(uint64_t bytes, uint64_t hz);

inline constexpr size_t kTransferKinds = static_cast<size_t>(TransferKind::Fx3Load) + 1;

// Transfers the devices of a bus began, by kind, with their payload bytes and modelled time, and
// the CPU time the simulator spent serving them (the thread CPU clock of whatever thread made the
// transfer, from the call's start to its end: the device's own work, the transcript and the
// pacing of the modelled bus time, whose sleeps cost no CPU) and on its own threads (the real
// clock's timer, the bus's event thread, less the host's sinks called there), and the share of
// the transfers' CPU time spent on the thread that reads the account (on every bus of the
// process); threadsCpuTime is the own threads' part of cpuTime, so that cpuTime less it is the
// transfers' alone. A span of the run is the difference of two readings on one thread. Beside the bus
// time: the devices' own modelled time in those transfers (their controllers' I2C transactions),
// which holds the caller but not the bus.
struct BusAccount {
    Nanos busTime {0};
    Nanos deviceTime {0};
    std::array<uint64_t, kTransferKinds> transfers {};
    std::array<uint64_t, kTransferKinds> bytes {};
    Nanos cpuTime {0};
    Nanos readerCpuTime {0};
    Nanos threadsCpuTime {0};

    uint64_t count(TransferKind kind) const { return transfers[static_cast<size_t>(kind)]; }
    uint64_t moved(TransferKind kind) const { return bytes[static_cast<size_t>(kind)]; }
    uint64_t totalTransfers() const;
    uint64_t totalBytes() const;
    BusAccount operator-(const BusAccount& earlier) const;
};

} // namespace UsbSim
