// The wireless trigger module a QJ6 or QJ3 board may carry on its I2C bus, and the radio that
// joins the modules of one bus.
//
// A module is three I2C devices: two microcontrollers (0x36, 0x37) of sixteen 32-bit registers
// each, little-endian (a 1-byte write selects a register, a 5-byte write stores one, a read
// returns the selected one; every stored write is logged), and a logic device (0x38) whose
// registers are computed:
//   0  clock count, 4 bytes: kNominalClockCount off by the module's clock error (ppm)
//   4  sync state, 1 byte: 1 once MCU A register 10 := 1 was written on a module of the radio
//      group after MCU B register 11 := 1 on this one; 2 once MCU A register 11 := 1 was written
//      on a module of the group while this one was synchronised; 0 before
//   5  trigger latency, 5 bytes: count (ticks of 100.5 MHz) and status 2
//   10 trigger delay check, 5 bytes: the same count and status 2
//   15 band, 1 byte: 1 (868 MHz band) unless set otherwise
// The radio group of a module is every module of the radio whose MCU A registers 1 (channel
// frequency) and 15 (network identifier) equal its own.
//
// One number, radioDelaySeconds (the time from the master's trigger to the slaves' trigger),
// gives the latency and delay-check counts: count = (delay - fixed latency of the rate index in
// MCU A register 3) x 100.5 MHz. The same delay carries the trigger, through the seam every
// medium between boards uses (kit/carriage.h): a board takes carried triggers with the
// TriggerSink it hands its module (setTriggerSink); a board whose trigger output fires asks its
// module for triggerReach (every other module of the group whose board set a sink, one hop, the
// sender's radio delay, medium Radio) and calls carryTrigger, so that each of those boards'
// trigger input fires that much later.
//
// Thread-safe: the radio's lock guards every module of it (a transfer on one board's bus may
// change the state of modules on other boards).
#pragma once

#include "kit/carriage.h"
#include "parts.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace UsbSim {

class WirelessRadio;

class WirelessModuleModel : public std::enable_shared_from_this<WirelessModuleModel> {
public:
    static constexpr uint16_t kMcuA = 0x36;
    static constexpr uint16_t kMcuB = 0x37;
    static constexpr uint16_t kFpga = 0x38;
    static constexpr uint32_t kNominalClockCount = 16'369'000;
    static constexpr double kCountRate = 100.5e6;
    // What MCU A register 3 (the rate index) holds until the host writes it.
    static constexpr uint32_t kDefaultRateIndex = 2;
    static constexpr double kDefaultRadioDelaySeconds = 500e-6;

    struct Write {
        uint16_t device;
        uint8_t reg;
        uint32_t value;
        bool operator==(const Write&) const = default;
    };

    // Faults (the fault grammar's "wtm=..." items).
    struct Faults {
        bool absent = false;                       // no device acknowledges
        std::optional<uint8_t> failingRegister {}; // transfers of this MCU register are not acknowledged
        bool delayRefused = false;                 // the delay check reports a count above every limit
        bool countZero = false;                    // the clock count reads 0
        uint32_t transferMicros = 0; // every transfer holds its board's transfer this long (bus time)
    };

    // Made by WirelessRadio::makeModule, which joins it to the radio.
    explicit WirelessModuleModel(std::shared_ptr<WirelessRadio> radio);

    // Puts the three devices on a board's bus (they hold the module); a board that can carry a
    // module calls it.
    void attachTo(I2cBus& bus);
    bool attached() const;

    // ---- settings and faults (any time) ----
    void setClockErrorPpm(double ppm);
    void setRadioDelaySeconds(double seconds);
    void setBand(uint8_t value);
    void setLinkValue(int32_t value);
    void setFaults(const Faults& faults);
    Faults faults() const;

    // ---- the trigger over the radio (kit/carriage.h) ----
    // The sink the carrying board takes triggers from the radio with (replaces the previous one;
    // none: the board hears nothing). The module holds it weakly.
    void setTriggerSink(std::weak_ptr<TriggerSink> sink);
    // Whom a trigger this module sends reaches: the sink of every other module of the group,
    // one hop away, this module's radio delay later; nobody while this module is absent. Taken
    // under the radio's lock; the caller carries the trigger (carryTrigger) outside it.
    std::vector<TriggerReach> triggerReach();

    // ---- observations ----
    std::vector<Write> writes() const;
    uint32_t mcuRegister(uint16_t device, uint8_t reg) const;
    uint8_t syncState() const;
    // The latency count the logic device reports now (see above).
    uint32_t latencyCount() const;

private:
    class Device;
    friend class WirelessRadio;

    uint8_t write(uint16_t device, const uint8_t* data, size_t length);
    uint8_t read(uint16_t device, uint8_t* data, size_t length);
    // Under the radio's lock.
    uint32_t latencyCountLocked() const;
    uint64_t fpgaValueLocked(uint8_t reg) const;
    std::vector<std::shared_ptr<WirelessModuleModel>> groupLocked();
    std::array<uint32_t, 16>& mcu(uint16_t device) { return device == kMcuA ? m_mcuA : m_mcuB; }

    std::shared_ptr<WirelessRadio> m_radio;
    std::array<uint32_t, 16> m_mcuA {};
    std::array<uint32_t, 16> m_mcuB {};
    std::array<uint8_t, 3> m_selected {}; // per device, the register a read returns
    std::vector<Write> m_writes;
    Faults m_faults;
    double m_clockErrorPpm = 0.0;
    double m_radioDelay = kDefaultRadioDelaySeconds;
    uint8_t m_band = 1;
    bool m_syncRequested = false;
    uint8_t m_syncState = 0;
    bool m_attached = false;
    std::weak_ptr<TriggerSink> m_sink;
};

// Joins the modules of one simulated bus.
class WirelessRadio : public std::enable_shared_from_this<WirelessRadio> {
public:
    std::shared_ptr<WirelessModuleModel> makeModule();

private:
    friend class WirelessModuleModel;
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<WirelessModuleModel>> m_modules;
};

} // namespace UsbSim
