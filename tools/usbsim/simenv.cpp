/*
 * Builds the simulated USB bus from environment variables and lets C callers steer it while it
 * runs. createBackend reads the variables, makes the clock, has configureBus fill the bus,
 * publishes the control in g_control and hands the bus to the backend. The C functions that act on
 * the bus go through run(), which borrows that control for one call and keeps the error text for
 * morvak_usbsim_last_error on the same thread. A bad setting does not stop the creation: a bad
 * clock text falls back to real time, another bad setting leaves a bus without devices.
 */
#include "simenv.h"

#include "boards.h"
#include "morvak_usbsim.h"
#include "simbackend.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace UsbSim {

// The values are matched to the members by position, and a swapped pair would still compile. An
// unset variable gives null, not an empty string. The pointers refer to the process environment,
// so a later setenv or putenv may invalidate them.
SimEnvironment SimEnvironment::fromProcess()
{
    return {std::getenv("MORVAK_USB_SIM"),        std::getenv("MORVAK_USB_SIM_DUT"),
            std::getenv("MORVAK_USB_SIM_FAULTS"), std::getenv("MORVAK_USB_SIM_TRANSCRIPT"),
            std::getenv("MORVAK_USB_SIM_CLOCK"),  std::getenv("MORVAK_USB_SIM_TIMING"),
            std::getenv("MORVAK_USB_SIM_CABLE")};
}

// Each step runs only while ok holds, so the first failure is the one reported. error must come in
// empty, because the caller takes an empty text for success. The control is returned after a
// failure too, so devices can still be plugged through the C functions.
std::shared_ptr<SimControl> configureBus(std::shared_ptr<SimBus> bus, const SimEnvironment& environment,
                                         std::string& error)
{
    BoardOptions base;
    bool ok = true;
    if (environment.dut && !NetworkModel::parse(environment.dut, base.dut)) {
        error = "MORVAK_USB_SIM_DUT: " + quoted(environment.dut)
            + " is not lowpass:<Hz>, highpass:<Hz> or through [+gain=|delay=|distortion=|noise=]";
        ok = false;
    }
    // Unset means no transcript, but set and empty is an error; createBackend can therefore use an
    // empty path for "none".
    if (ok && environment.transcript && !*environment.transcript) {
        error = "MORVAK_USB_SIM_TRANSCRIPT: empty file name";
        ok = false;
    }
    BusTiming timing = BusTiming::None;
    if (ok && !parseBusTiming(environment.timing, timing)) {
        error = "MORVAK_USB_SIM_TIMING: " + quoted(environment.timing) + " is not none, usb2 or usb3";
        ok = false;
    }
    // Recording and timing are in force before the first device is plugged.
    if (ok) {
        bus->setRecording(environment.transcript != nullptr);
        bus->setTiming(timing);
    }
    auto control = std::make_shared<SimControl>(bus, base);
    if (ok && environment.devices && !control->plug(environment.devices, error)) {
        error = "MORVAK_USB_SIM: " + error;
        ok = false;
    }
    if (ok && environment.faults && !control->setFaults(environment.faults, error)) {
        error = "MORVAK_USB_SIM_FAULTS: " + error;
        ok = false;
    }
    if (ok && environment.cables && !control->joinCables(environment.cables, error)) {
        error = "MORVAK_USB_SIM_CABLE: " + error;
        ok = false;
    }
    // A step can fail after devices were plugged, as when a good device text is followed by a bad
    // fault text. They are all unplugged again, so the host finds an empty bus and not a
    // half-configured one.
    if (!ok) {
        for (const auto& entry : bus->devices())
            bus->unplug(entry.device_id);
        error = oneLine(error);
    }
    return control;
}

// Null counts as "real". "scale:2.5" leaves "2.5" as the number and gives a clock made with 2.5; a
// text that fits neither form returns null with error set.
std::shared_ptr<SimClock> makeClock(const char* text, std::string& error)
{
    const std::string value = text ? text : "real";
    if (value == "real")
        return std::make_shared<RealClock>();
    const std::string number = value.substr(0, 6) == "scale:" ? value.substr(6) : std::string();
    char* end = nullptr;
    // The leading digit is required because strtod alone would also take spaces, a sign, "inf" or
    // "nan". So "scale:0.5" passes and "scale:.5" does not.
    const double scale
        = number.empty() || number.size() > 24 || !std::isdigit(static_cast<unsigned char>(number[0]))
        ? 0.0
        : std::strtod(number.c_str(), &end);
    // When strtod was skipped, end is still null and this first test refuses the text, an empty
    // number included. Otherwise it catches trailing characters: for "2x" end stops at the x, one
    // short of the end.
    if (end != number.c_str() + number.size() || !(scale >= 1e-3 && scale <= 1e6)) {
        error = oneLine("MORVAK_USB_SIM_CLOCK: " + quoted(value)
                        + " is not real or scale:<N> (0.001 to 1000000)");
        return nullptr;
    }
    return std::make_shared<RealClock>(scale);
}

} // namespace UsbSim

namespace {

// The bus of the running backend, for the C control; empty before morvak_usb_init and after
// morvak_usb_fini.
Morvak::Mutex g_controlMutex;
// Weak, so that this global does not keep the bus alive; the callback given to makeSimBackend
// holds the strong reference.
std::weak_ptr<UsbSim::SimControl> g_control GUARDED_BY(g_controlMutex);
thread_local std::string t_lastError;

std::shared_ptr<UsbSim::SimControl> control()
{
    Morvak::MutexLock lock(g_controlMutex);
    return g_control.lock();
}

// The strong reference in current keeps the control alive while f runs, even if the backend ends
// on another thread meanwhile. g_controlMutex is not held during f, so calls from several threads
// can overlap.
template <typename F>
int32_t run(F f)
{
    t_lastError.clear();
    auto current = control();
    if (!current) {
        t_lastError = "no simulated bus: morvak_usb_init has not run";
        return MORVAK_USBSIM_ERROR_NOT_RUNNING;
    }
    std::string error;
    const int32_t status = f(*current, error);
    t_lastError = UsbSim::oneLine(error);
    return status;
}

} // namespace

// The simulator's backend for the drop-in library and for test programs: the instruments of the
// environment on a bus in real time, reachable through the C control until the backend ends.
std::unique_ptr<MorvakUsb::Backend> MorvakUsb::createBackend()
{
    const auto environment = UsbSim::SimEnvironment::fromProcess();
    std::string error;
    auto clock = UsbSim::makeClock(environment.clock, error);
    if (!clock) {
        std::fprintf(stderr, "libmorvak-usb (simulated): %s; real time\n", error.c_str());
        clock = std::make_shared<UsbSim::RealClock>();
        // Without this the clock's message would be read below as a failed configuration, and the
        // transcript would be dropped.
        error.clear();
    }
    auto bus = std::make_shared<UsbSim::SimBus>(std::move(clock));
    auto control = UsbSim::configureBus(bus, environment, error);
    if (!error.empty())
        std::fprintf(stderr, "libmorvak-usb (simulated): %s; no simulated devices\n", error.c_str());
    {
        // Published only after configureBus, so a C call on another thread cannot reach a bus that
        // is still being set up.
        Morvak::MutexLock lock(g_controlMutex);
        g_control = control;
    }
    std::string transcript = environment.transcript && error.empty() ? environment.transcript : "";
    return UsbSim::makeSimBackend(bus, [control, transcript] {
        std::string failure;
        if (!transcript.empty() && !control->writeTranscript(transcript, failure))
            std::fprintf(stderr, "libmorvak-usb (simulated): %s\n", failure.c_str());
    });
}

extern "C" int32_t morvak_usbsim_plug(const char* devices)
{
    return run([&](UsbSim::SimControl& c, std::string& error) {
        if (!devices) {
            error = "no device text";
            return MORVAK_USBSIM_ERROR_INVALID;
        }
        return c.plug(devices, error) ? MORVAK_USBSIM_OK : MORVAK_USBSIM_ERROR_INVALID;
    });
}

extern "C" int32_t morvak_usbsim_unplug(uint32_t serial)
{
    return run([&](UsbSim::SimControl& c, std::string& error) {
        if (c.unplug(serial))
            return MORVAK_USBSIM_OK;
        error = "no simulated instrument with serial " + std::to_string(serial);
        return MORVAK_USBSIM_ERROR_NO_DEVICE;
    });
}

extern "C" int32_t morvak_usbsim_set_signal(uint32_t serial, uint32_t channel, const char* waveform,
                                            double frequency, double amplitude, double offset)
{
    return run([&](UsbSim::SimControl& c, std::string& error) {
        UsbSim::InputSignal signal {UsbSim::Waveform::Sine, frequency, amplitude, offset};
        if (!waveform || !UsbSim::parseWaveform(waveform, signal.waveform)) {
            error = "waveform " + UsbSim::quoted(waveform ? waveform : "(null)")
                + " is not sine, square, triangle, dc or noise";
            return MORVAK_USBSIM_ERROR_INVALID;
        }
        if (c.setSignal(serial, channel, signal, error))
            return MORVAK_USBSIM_OK;
        // setSignal reports only success or failure, so the status is worked out afterwards: a
        // known serial means the arguments were wrong.
        return c.bus().findSerial(serial) ? MORVAK_USBSIM_ERROR_INVALID : MORVAK_USBSIM_ERROR_NO_DEVICE;
    });
}

extern "C" int32_t morvak_usbsim_set_fault(uint32_t serial, const char* fault)
{
    return run([&](UsbSim::SimControl& c, std::string& error) {
        // Parsed here only to tell a bad text from an unknown serial; the result is dropped and
        // setFault gets the text itself.
        UsbSim::FaultSpec parsed;
        if (!fault || !UsbSim::parseFault(fault, parsed, error)) {
            if (!fault)
                error = "no fault text";
            return MORVAK_USBSIM_ERROR_INVALID;
        }
        return c.setFault(serial, fault, error) ? MORVAK_USBSIM_OK : MORVAK_USBSIM_ERROR_NO_DEVICE;
    });
}

extern "C" int32_t morvak_usbsim_unmet_faults(uint32_t serial)
{
    return run([&](UsbSim::SimControl& c, std::string& error) -> int32_t {
        const auto unmet = c.unmetFaults(serial, error);
        if (!unmet)
            return MORVAK_USBSIM_ERROR_NO_DEVICE;
        // Clamped so that the cast cannot turn a huge count negative: 3000000000 is returned as
        // 2147483647.
        return static_cast<int32_t>(std::min<size_t>(*unmet, INT32_MAX));
    });
}

// count is written only on success; after an error the caller's value is unchanged.
extern "C" int32_t morvak_usbsim_transfer_count(uint32_t serial, uint32_t kind, uint64_t* count)
{
    return run([&](UsbSim::SimControl& c, std::string& error) -> int32_t {
        if (!count || kind >= MORVAK_USBSIM_KINDS) {
            error = count ? "no transfer kind " + std::to_string(kind) : "no count to fill";
            return MORVAK_USBSIM_ERROR_INVALID;
        }
        const auto n = c.transferCount(serial, kind, error);
        if (!n)
            return MORVAK_USBSIM_ERROR_NO_DEVICE;
        *count = *n;
        return MORVAK_USBSIM_OK;
    });
}

extern "C" int32_t morvak_usbsim_held_transfers(uint32_t serial, uint64_t* count)
{
    return run([&](UsbSim::SimControl& c, std::string& error) -> int32_t {
        if (!count) {
            error = "no count to fill";
            return MORVAK_USBSIM_ERROR_INVALID;
        }
        const auto n = c.heldTransfers(serial, error);
        if (!n)
            return MORVAK_USBSIM_ERROR_NO_DEVICE;
        *count = *n;
        return MORVAK_USBSIM_OK;
    });
}

extern "C" int32_t morvak_usbsim_raise_event(uint32_t serial, uint32_t event)
{
    return run([&](UsbSim::SimControl& c, std::string& error) {
        if (c.raiseEvent(serial, event, error))
            return MORVAK_USBSIM_OK;
        return c.bus().findSerial(serial) ? MORVAK_USBSIM_ERROR_INVALID : MORVAK_USBSIM_ERROR_NO_DEVICE;
    });
}

extern "C" int32_t morvak_usbsim_cable(uint32_t serial_a, uint32_t port_a, uint32_t serial_b, uint32_t port_b,
                                       uint32_t joined)
{
    return run([&](UsbSim::SimControl& c, std::string& error) {
        if (c.cable(serial_a, port_a, serial_b, port_b, joined != 0, error))
            return MORVAK_USBSIM_OK;
        // Both serials must be on the bus for the failure to count as a bad argument; one unknown
        // serial is enough for the no-device status.
        return c.bus().findSerial(serial_a) && c.bus().findSerial(serial_b) ? MORVAK_USBSIM_ERROR_INVALID
                                                                            : MORVAK_USBSIM_ERROR_NO_DEVICE;
    });
}

extern "C" int32_t morvak_usbsim_record(uint32_t on)
{
    return run([&](UsbSim::SimControl& c, std::string&) {
        c.bus().setRecording(on != 0);
        return MORVAK_USBSIM_OK;
    });
}

extern "C" int32_t morvak_usbsim_dump_transcript(const char* path)
{
    return run([&](UsbSim::SimControl& c, std::string& error) {
        if (!path || !*path) {
            error = "no file name";
            return MORVAK_USBSIM_ERROR_INVALID;
        }
        return c.writeTranscript(path, error) ? MORVAK_USBSIM_OK : MORVAK_USBSIM_ERROR_FILE;
    });
}

extern "C" int32_t morvak_usbsim_account(morvak_usbsim_account_t* account)
{
    return run([&](UsbSim::SimControl& c, std::string& error) {
        if (!account) {
            error = "no account to fill";
            return MORVAK_USBSIM_ERROR_INVALID;
        }
        // The loop below runs to the C++ count while C callers size by the C constant, so a
        // transfer kind added on one side only must stop the build.
        static_assert(MORVAK_USBSIM_KINDS == UsbSim::kTransferKinds);
        // Taken once, so that all the figures come from the same account. The durations are passed
        // on without conversion and must stay in nanoseconds.
        const UsbSim::BusAccount now = c.bus().account();
        account->bus_time_ns = static_cast<uint64_t>(now.busTime.count());
        account->sim_cpu_ns = static_cast<uint64_t>(now.cpuTime.count());
        account->sim_cpu_caller_ns = static_cast<uint64_t>(now.readerCpuTime.count());
        account->device_time_ns = static_cast<uint64_t>(now.deviceTime.count());
        for (size_t i = 0; i < UsbSim::kTransferKinds; ++i) {
            account->transfers[i] = now.transfers[i];
            account->bytes[i] = now.bytes[i];
        }
        return MORVAK_USBSIM_OK;
    });
}

// The text belongs to the calling thread. The pointer holds until that thread's next call through
// run(), which clears the string, so a caller that needs it longer must copy it.
extern "C" const char* morvak_usbsim_last_error(void)
{
    return t_lastError.c_str();
}
