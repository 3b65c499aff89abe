/*
 * Turns the texts for devices, faults and cables into structs, reading each list from left to
 * right and giving up at the first bad item with one line in error. split cuts a list into views
 * of the caller's text, and the number parsers accept a field only when the whole of it is a
 * number in range. parseDevices passes channel options to parseSignal, and parseFaults passes each
 * fault to parseFault. Lists are built in locals, so a refused text leaves no half-read one
 * behind.
 */
#include "simgrammar.h"

#include "boards.h"

#include <charconv>
#include <cmath>
#include <set>

namespace UsbSim {

namespace {

// Gives one part more than there are separators, so callers may read parts[0] unchecked: "a,,b"
// gives three parts with an empty middle one, and an empty text gives one empty part. The parts
// are views into text and last only as long as its characters do.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Takes plain decimal digits only, as from_chars reads no sign, space or 0x for an unsigned value.
// The value is compared with max in 64 bits before the cast, so 70000 for a uint16_t is refused
// and doesn't wrap to 4464. out is untouched on failure.
template <typename T>
bool parseUnsigned(std::string_view text, T& out, T max)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use and still succeeds, so the end test is
    // what refuses "12x".
    if (ec != std::errc() || end != text.data() + text.size() || value > max)
        return false;
    out = static_cast<T>(value);
    return true;
}

bool parseDouble(std::string_view text, double& out)
{
    if (text.empty() || text.size() > 40)
        return false;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan", which isfinite keeps out of the signals.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return false;
    out = value;
    return true;
}

// Lets 0 through; the callers refuse it themselves.
bool parseSerial(std::string_view text, uint32_t& serial)
{
    return parseUnsigned<uint32_t>(text, serial, UINT32_MAX);
}

bool parseVersion(std::string_view text, std::array<uint16_t, 4>& out)
{
    const auto parts = split(text, '.');
    if (parts.size() != 4)
        return false;
    // Written major.minor.release.build; kept as the firmware reports it.
    for (size_t i = 0; i < 4; ++i)
        if (!parseUnsigned<uint16_t>(parts[i], out[3 - i], UINT16_MAX))
            return false;
    return true;
}

struct TransferName {
    const char* name;
    TransferKind kind;
};
constexpr TransferName kTransfers[] = {
    {"control", TransferKind::Control},
    {"bulkout", TransferKind::BulkOut},
    {"bulkin", TransferKind::BulkIn},
    {"intout", TransferKind::InterruptOut},
    {"intin", TransferKind::InterruptIn},
    {"reset", TransferKind::Fx2Reset},
    {"renumerate", TransferKind::Fx2Renumerate},
    {"fx2load", TransferKind::Fx2Load},
    {"fx3load", TransferKind::Fx3Load},
};

} // namespace

const ProductToken* findProductToken(std::string_view token)
{
    for (const BoardDeclaration* board : boardDeclarations())
        for (const ProductToken& product : board->products)
            if (token == product.token)
                return &product;
    return nullptr;
}

bool parseWaveform(std::string_view text, Waveform& out)
{
    static constexpr std::pair<const char*, Waveform> kNames[] = {{"sine", Waveform::Sine},
                                                                  {"square", Waveform::Square},
                                                                  {"triangle", Waveform::Triangle},
                                                                  {"dc", Waveform::Dc},
                                                                  {"noise", Waveform::Noise}};
    for (const auto& [name, waveform] : kNames)
        if (text == name) {
            out = waveform;
            return true;
        }
    return false;
}

// Frequency and amplitude can't be negative, the offset can. The frequency field is required
// whatever the waveform, so even dc is written with one, as in "dc:0:1"; without a fourth field
// the offset stays 0.
bool parseSignal(std::string_view text, InputSignal& out)
{
    const auto parts = split(text, ':');
    if (parts.size() < 3 || parts.size() > 4)
        return false;
    InputSignal signal;
    if (!parseWaveform(parts[0], signal.waveform) || !parseDouble(parts[1], signal.frequency)
        || !parseDouble(parts[2], signal.amplitude) || signal.frequency < 0 || signal.amplitude < 0)
        return false;
    if (parts.size() == 4 && !parseDouble(parts[3], signal.offset))
        return false;
    out = signal;
    return true;
}

std::optional<std::vector<DeviceSpec>> parseDevices(std::string_view text, std::string& error)
{
    std::vector<DeviceSpec> specs;
    // split would turn an empty text into one empty item, which the colon test below would refuse.
    if (text.empty())
        return specs;
    std::set<uint32_t> serials;
    for (std::string_view item : split(text, ',')) {
        const size_t colon = item.find(':');
        if (colon == std::string_view::npos) {
            error = "device " + quoted(item) + " is not token:serial";
            return std::nullopt;
        }
        DeviceSpec spec;
        const std::string_view token = item.substr(0, colon);
        if (!findProductToken(token)) {
            error = "unknown product " + quoted(token);
            return std::nullopt;
        }
        spec.token = std::string(token);
        // The serial comes first, the options after it. Since plus separates options, an exponent
        // in a signal is written 1e3; 1e+3 would be cut in two.
        auto fields = split(item.substr(colon + 1), '+');
        if (!parseSerial(fields[0], spec.serial)) {
            error = "bad serial " + quoted(fields[0]) + " (1 to 4294967295)";
            return std::nullopt;
        }
        if (spec.serial == 0) {
            error = "serial 0 is not allowed in " + quoted(item);
            return std::nullopt;
        }
        if (!serials.insert(spec.serial).second) {
            error = "serial " + std::to_string(spec.serial) + " is listed twice";
            return std::nullopt;
        }
        for (size_t i = 1; i < fields.size(); ++i) {
            const std::string_view option = fields[i];
            const size_t equals = option.find('=');
            // Without an equals sign the name is the whole option and the value is empty, so a
            // bare "fw" fails as a bad version and a bare "ch1" as a bad signal.
            const std::string_view name = option.substr(0, equals);
            const std::string_view value
                = equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
            unsigned channel = 0;
            // Each branch also asks that its option hasn't been given yet, so a repeat falls
            // through to the last branch, as does a channel outside 1 to 8.
            if (option == "wtm" && !spec.wirelessModule) {
                spec.wirelessModule = true;
            } else if (name == "fw" && !spec.firmware) {
                std::array<uint16_t, 4> version {};
                if (!parseVersion(value, version)) {
                    error = "bad firmware version " + quoted(option) + " (fw=a.b.c.d)";
                    return std::nullopt;
                }
                spec.firmware = version;
            } else if (name.size() >= 3 && name.starts_with("ch")
                       && parseUnsigned<unsigned>(name.substr(2), channel, InputSignals::kMaxChannels)
                       && channel >= 1 && !spec.inputs.contains(channel)) {
                InputSignal signal;
                if (!parseSignal(value, signal)) {
                    error = "bad signal " + quoted(option) + " (ch<N>=<waveform>:<Hz>:<V>[:<V offset>])";
                    return std::nullopt;
                }
                spec.inputs[channel] = signal;
            } else {
                error = "unknown or repeated option " + quoted(option);
                return std::nullopt;
            }
        }
        specs.push_back(std::move(spec));
    }
    return specs;
}

// Picks the kind by the name before the first '=' or '@', and puts the numbers that kind carries
// in the shared count, code and status fields. An unknown name leaves ok false, so it ends in the
// same error as a bad value; out is written only on success.
bool parseFault(std::string_view text, FaultSpec& out, std::string& error)
{
    FaultSpec fault;
    const size_t equals = text.find('=');
    const std::string_view name = text.substr(0, std::min(equals, text.find('@')));
    const std::string_view value
        = equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    bool ok = false;
    // "remove=5" has the same name, so the '@' is tested too; 7 is the length of "remove@".
    if (name == "remove" && text.starts_with("remove@")) {
        fault.kind = FaultSpec::RemoveAt;
        ok = parseUnsigned<uint64_t>(text.substr(7), fault.count, UINT64_MAX) && fault.count > 0;
    } else if (name == "fail") {
        fault.kind = FaultSpec::FailTransfer;
        const size_t at = value.find('@');
        const std::string_view kind = value.substr(0, at);
        for (const auto& transfer : kTransfers)
            if (kind == transfer.name) {
                fault.transfer = transfer.kind;
                ok = true;
            }
        // The count after '@' is required; the status is optional but can't be 0 when written.
        // "bulkin@3:5" gives count 3 and status 5, and "bulkin@3" leaves status at its default.
        if (ok && at != std::string_view::npos) {
            const auto rest = split(value.substr(at + 1), ':');
            ok = rest.size() <= 2 && parseUnsigned<uint64_t>(rest[0], fault.count, UINT64_MAX)
                && fault.count > 0
                && (rest.size() == 1
                    || (parseUnsigned<uint32_t>(rest[1], fault.status, UINT32_MAX) && fault.status != 0));
        } else {
            ok = false;
        }
    } else if (name == "reply") {
        fault.kind = FaultSpec::ReplyStatus;
        const auto parts = split(value, ':');
        // Unlike in fail, a status of 0 is accepted here.
        ok = parts.size() == 2 && parseUnsigned<uint8_t>(parts[0], fault.code, UINT8_MAX)
            && parseUnsigned<uint32_t>(parts[1], fault.status, UINT32_MAX);
    } else if (name == "fpga") {
        fault.kind = FaultSpec::FpgaWithheld;
        ok = parseUnsigned<uint64_t>(value, fault.count, 3) && fault.count >= 1;
    } else if (name == "wtm") {
        fault.kind = FaultSpec::WirelessModule;
        // Starts true here, and the last else takes it back for an unknown value; the two branches
        // with a number set it from their parse.
        ok = true;
        if (value == "absent")
            fault.code = WtmAbsent;
        else if (value == "delay")
            fault.code = WtmDelay;
        else if (value == "count0")
            fault.code = WtmCount0;
        else if (value.starts_with("register:")) {
            fault.code = WtmRegister;
            ok = parseUnsigned<uint64_t>(value.substr(9), fault.count, 15);
        } else if (value.starts_with("latency:")) {
            fault.code = WtmLatency;
            ok = parseUnsigned<uint64_t>(value.substr(8), fault.count, 1'000'000);
        } else
            ok = false;
    } else if (name == "eeprom") {
        fault.kind = FaultSpec::EepromRead;
        ok = parseUnsigned<uint64_t>(value, fault.count, 1000000) && fault.count >= 1;
    } else if (name == "sync") {
        fault.kind = FaultSpec::SyncSignal;
        // never is kept as count 1 and ready as 0; any other value also gets 0 here but is refused
        // by the next line.
        fault.count = value == "never" ? 1 : 0;
        ok = value == "never" || value == "ready";
    } else if (name == "late") {
        fault.kind = FaultSpec::LateBlock;
        ok = parseUnsigned<uint64_t>(value, fault.count, 60000);
    } else if (name == "hold") {
        fault.kind = FaultSpec::HoldIn;
        fault.count = value == "bulkin" ? 1 : 0;
        ok = value == "bulkin" || value == "off";
    }
    if (!ok) {
        error = "bad fault " + quoted(text)
            + " (fail=<kind>@<n>[:<status>], remove@<n>, reply=<code>:<status>, fpga=<1-3>, eeprom=<k>, "
              "wtm=absent|register:<r>|delay|count0|latency:<us>, sync=never|ready, late=<ms>, "
              "hold=bulkin|off)";
        return false;
    }
    out = fault;
    return true;
}

// Only the first colon ends the serial, so a fault keeps its own: "7:fail=bulkin@3:5+late=20"
// gives two entries for serial 7. A serial may come back in a later item, and none is compared
// with a device list here.
std::optional<std::vector<DeviceFault>> parseFaults(std::string_view text, std::string& error)
{
    std::vector<DeviceFault> faults;
    if (text.empty())
        return faults;
    for (std::string_view item : split(text, ',')) {
        const size_t colon = item.find(':');
        uint32_t serial = 0;
        if (colon == std::string_view::npos || !parseSerial(item.substr(0, colon), serial) || serial == 0) {
            error = "fault item " + quoted(item) + " is not serial:fault[+fault...]";
            return std::nullopt;
        }
        for (std::string_view one : split(item.substr(colon + 1), '+')) {
            DeviceFault entry {serial, {}};
            if (!parseFault(one, entry.fault, error))
                return std::nullopt;
            faults.push_back(entry);
        }
    }
    return faults;
}

std::optional<std::vector<CableSpec>> parseCables(std::string_view text, std::string& error)
{
    std::vector<CableSpec> cables;
    if (text.empty())
        return cables;
    // Reads one end, "7:1" as serial 7 and port 1; the limit of 1 passed to parseUnsigned refuses
    // higher ports.
    const auto end = [](std::string_view pin, uint32_t& serial, size_t& port) {
        const size_t colon = pin.find(':');
        return colon != std::string_view::npos && parseSerial(pin.substr(0, colon), serial) && serial != 0
            && parseUnsigned<size_t>(pin.substr(colon + 1), port, 1);
    };
    for (std::string_view item : split(text, ',')) {
        const auto pins = split(item, '-');
        CableSpec cable;
        // The size is tested first, as pins[1] exists only when the item holds a dash.
        if (pins.size() != 2 || !end(pins[0], cable.serialA, cable.portA)
            || !end(pins[1], cable.serialB, cable.portB)) {
            error = "cable " + quoted(item) + " is not <serial>:<port>-<serial>:<port> (port 0 or 1)";
            return std::nullopt;
        }
        cables.push_back(cable);
    }
    return cables;
}

} // namespace UsbSim
