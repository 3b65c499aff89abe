// The io a network client may ask of a served instrument: an allow-list per family and device
// type, checked before anything reaches the library. What is not on it is refused by the server
// itself (the refused-io error, NOT_SUPPORTED) and never reaches the driver.
//
// The rules, as built:
// - every family: the identity and Verify reads at the end of every io chain (20, 21, 76 to 79,
//   0x40003 to 0x40005, 0x40009, 0x4000E, 0x2000009); an oscilloscope also its largest stream rate
//   (81), the skip of the active-channel check (0x50014) and the combination controls the
//   library's remote oscilloscope sends (0x5000C, 0x5000E to 0x50011, 0x50013, 0x50015 to
//   0x50017, 0x50019, 0x5001A); a generator its three limits (73 to 75);
// - the USB families: the USB identity (22, 23, 0x40001, 0x40002) and the controller's firmware
//   version (0x5000001 on FX2 boards, 0x4000002 on FX3 boards); and each family's own ids that
//   read or set the running instrument (QJ6, QJ3, QT960, the demo);
// - raw I2C (0x4000A to 0x4000C) only on a QJ6 or QJ3 family oscilloscope and only to the
//   wireless trigger module's devices (0x36, 0x37, 0x38), named by the input's first byte;
// - never: io that writes or reads an instrument's EEPROM image (0x40006, 0x3000000 to
//   0x3000002), resets its controller (0x4000001), works the combination port detectors that
//   the server's own cable combiner uses (0x50005 to 0x50009), writes a microcontroller register
//   past the driver (0x40008), or applies the server-side front's requested settings (0x50012);
//   nor any id not listed for the family, whatever the library would answer.
#pragma once

#include <cstdint>
#include <span>

namespace Nvsrv {

enum class IoFamily : uint8_t { Other, Demo, QJ2, QJ9, QP2, QJ6, QJ3, QT960 };

// The family of a product id of the library's USB product table; Other for any other id (a
// combined instrument, another server's): its io gets the common ids only. A device-list entry
// that is a demo is the demo family whatever model it emulates (the peer asks the entry).
IoFamily ioFamilyOfProduct(uint32_t productId);

// Whether a client's io `id` with `input` goes to the instrument (an oscilloscope, or a generator
// when `generator`) of `family`.
bool ioForwarded(IoFamily family, bool generator, uint32_t id, std::span<const uint8_t> input);

} // namespace Nvsrv
