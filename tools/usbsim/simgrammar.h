// The texts that describe simulated USB instruments, their input signals and their faults. The
// grammar itself is documented once, for every host, in morvak_usbsim.h (and in the README's
// "Simulated USB instruments" section); this is its parser.
//
// Every error is one line of at most kMaxErrorLength characters that names the bad item (cut
// short when the item is long), and a refused text has no effect.
#pragma once

#include "errorline.h"
#include "faultspec.h"
#include "siminputs.h"
#include "transcript.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace UsbSim {

constexpr size_t kMaxErrorLength = 200;

// One token per product (qp2alt for the QP2's second USB product id), and the two test boards:
// the products the boards declare (boards.h); null for any other token.
struct ProductToken;
const ProductToken* findProductToken(std::string_view token);

struct DeviceSpec {
    std::string token;
    uint32_t serial = 0;
    // fw=<major.minor.release.build>, kept as the firmware reports it: build, release, minor, major.
    std::optional<std::array<uint16_t, 4>> firmware;
    std::map<unsigned, InputSignal> inputs; // ch<N>=..., N from 1
    bool wirelessModule = false;            // wtm: a wireless trigger module on the I2C bus
};

// "token:serial[+option...]" items, comma-separated; an empty text is no device. Serial 0 and a
// serial listed twice are refused; tokens are checked against the product list (not against the
// boards there are).
std::optional<std::vector<DeviceSpec>> parseDevices(std::string_view text, std::string& error);

// "<waveform>:<Hz>:<V peak>[:<V offset>]", waveform sine, square, triangle, dc or noise.
bool parseSignal(std::string_view text, InputSignal& out);
// A waveform's name; false for an unknown one.
bool parseWaveform(std::string_view text, Waveform& out);

// "fail=<kind>@<n>[:<status>]", "remove@<n>", "reply=<code>:<status>", "fpga=<phase>",
// "eeprom=<k>", "wtm=absent|register:<r>|delay|count0|latency:<us>", "sync=never|ready",
// "late=<ms>", "hold=bulkin|off".
bool parseFault(std::string_view text, FaultSpec& out, std::string& error);

struct DeviceFault {
    uint32_t serial = 0;
    FaultSpec fault;
};
// "<serial>:<fault>[+<fault>...]" items, comma-separated; an empty text is no fault.
std::optional<std::vector<DeviceFault>> parseFaults(std::string_view text, std::string& error);

// One combining cable: port portA of the instrument with serial serialA to port portB of serialB.
struct CableSpec {
    uint32_t serialA = 0;
    size_t portA = 0;
    uint32_t serialB = 0;
    size_t portB = 0;
    bool operator==(const CableSpec&) const = default;
};
// "<serial>:<port>-<serial>:<port>" items, comma-separated (ports 0 or 1, serials 1 and up); an
// empty text is no cable.
std::optional<std::vector<CableSpec>> parseCables(std::string_view text, std::string& error);

} // namespace UsbSim
