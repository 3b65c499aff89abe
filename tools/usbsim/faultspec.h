// One fault set on one simulated instrument, as parsed from the fault grammar (simgrammar.h) or
// armed by a test. The device takes the transfer faults itself; each controller model takes the
// ones it understands (DeviceModel::armFault), and the rest wait with the instrument's unit.
#pragma once

#include "transcript.h"

#include <cstdint>

namespace UsbSim {

// Counts are from the moment the fault is set, over the instrument's whole life (a fault not yet
// met moves with it through a re-enumeration).
struct FaultSpec {
    enum Kind {
        FailTransfer,   // the n-th transfer of `transfer` kind fails with `status`
        RemoveAt,       // the instrument is pulled out when its n-th transfer starts
        ReplyStatus,    // FX2: the next reply to opcode `code` carries status byte `status`;
                        // FX3: the next control transfer of vendor request `code` fails with `status`
        FpgaWithheld,   // FX3: FPGA status phase `count` (1 ready, 2 data taken, 3 done) never shows
        EepromRead,     // the next `count` EEPROM reads fail (FX2: status 1; FX3: read-back differs)
        WirelessModule, // the wireless trigger module's fault `code` (WirelessModuleFault), for
                        // Register the MCU register `count`, for Latency the microseconds `count`
        SyncSignal,     // the unit's cable sync line: `count` 1 broken (a QJ3 sync record never
                        // gets ready), 0 mended
        LateBlock,      // every stream block reaches the host's ring `count` milliseconds of the
                        // bus clock after its last packet (a slow host controller completing late)
        HoldIn,         // `count` 1: the instrument's bulk-in transfers get no data (they stay
                        // pending) until `count` 0 lets them go on
    } kind
        = FailTransfer;
    TransferKind transfer = TransferKind::Control;
    uint64_t count = 1;
    uint32_t status = 7; // MORVAK_USB_STATUS_IO
    uint8_t code = 0;
    bool operator==(const FaultSpec&) const = default;
};

enum WirelessModuleFault : uint8_t { WtmAbsent = 1, WtmRegister, WtmDelay, WtmCount0, WtmLatency };

} // namespace UsbSim
