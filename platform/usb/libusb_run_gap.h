// Test seam of the libusb backend (defined by it alone): how long its event thread stays out of
// libusb's event handling after a synchronous transfer of a run ended (200 us unless set). A test
// sets it long, so that a caller the machine's load holds up between two transfers does not let
// the event thread back in. Returns the value it replaces.
#pragma once

#include <cstdint>

namespace MorvakUsb {

int64_t setLibusbRunGapNs(int64_t nanoseconds);

// Test seam of the libusb backend: the time-out of its synchronous transfers (a test that lets one
// time out need not wait MORVAK_USB_TRANSFER_TIMEOUT_MS). Returns the value it replaces.
unsigned setLibusbTransferTimeoutMs(unsigned milliseconds);

// Test seam of the libusb backend: the completion waits the callers of synchronous transfers have
// made so far in the backend now running (0 when none runs).
uint64_t libusbCompletionWaits();

} // namespace MorvakUsb
