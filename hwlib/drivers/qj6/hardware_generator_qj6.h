// The QJ6 family's arbitrary waveform generator. The instrument has no shapes of its own: one
// period of every signal is computed here as unsigned 16-bit samples (0x8000 is zero output),
// uploaded into the generator memory, played at a sample clock from the clock synthesizer it
// shares with the oscilloscope, and scaled by an amplitude DAC behind a range relay plus an
// offset DAC, both corrected by the "EGEN" calibration.
//
// FPGA registers: 18 status (bit 1 set once a halt took effect), 70 output stage, 71 control
// (0 halt, 1 idle, 130 upload, otherwise the run code), 73 divider, 77 samples in memory, 81
// waveform length - 1, 85/121 burst count low/high, 87/89 trigger output routing, 88/90
// enabled trigger inputs and those of kind 0, 113 burst samples - 2, 117 gated code, 118
// invert, 124 software trigger. I2C 31: registers 0/2 offset coarse/fine, 1/3 amplitude
// code/fine (12-bit codes shifted left by 4, big-endian); I2C 32: register 2 the amplitude
// range relay, register 3 the output relay sequence.
//
// Settled contracts:
// - Host calls and the oscilloscope's clock resynchronisation take one driver mutex; the
//   synthesizer sequence additionally holds the synthesizer's own lock, shared with the
//   oscilloscope once the opener linked the two (lock order: driver mutex, then synthesizer).
// - An upload the controller refuses throws std::runtime_error "Upload failed" and leaves
//   waveLength 0, so the next change uploads again.
// - Calibration breakpoints or offset codes that would give a zero-width segment never divide;
//   every DAC code is limited to 12 bits in double before it becomes an integer.
// - Whether the generator runs follows the front object's running flag: only a start or stop
//   that went through changes it (a failed one leaves it, as the front does), and a failed
//   change keeps a run in force, so the next change plays it again.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "drivers/qj6/synthesizer_qj6.h"
#include "usb/deviceshadow.h"
#include "usb/hardware_fx2.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Morvak {
class EepromIFF;
}

namespace Morvak::QJ6 {

class HardwareGeneratorVerifyQJ6;

// The generator calibration of the "EGEN" list (codes kept as 12-bit DAC codes).
struct QJ6GeneratorCalibration {
    std::vector<uint8_t> identification; // "EIDT"
    std::string nameSuffix;              // "MDLN"
    std::optional<uint32_t> pcbVersion;  // "PCBV"
    bool hasGenerator = false;           // the "EGEN" list exists
    bool rangeOffsetTables = false;      // "EFOF" of 96 bytes
    std::array<std::array<uint16_t, 16>, 3> rangeOffset {};
    std::array<uint16_t, 25> fineOffset {}; // "EFOF" of 50 bytes
    std::array<uint16_t, 25> offsetCodes {};
    std::array<std::array<uint16_t, 12>, 3> amplitudeCodes {};
    std::array<std::array<double, 12>, 3> amplitudeBreakpoints = defaultBreakpoints();
    std::array<std::array<double, 16>, 3> offsetCorrections {};
    std::array<double, 3> bandwidth {};
    double maxSampleFrequency = 2.4e8;
    double maxSignalFrequency = 3e7;
    uint32_t maxDataLength = 67'108'864;

    static std::array<std::array<double, 12>, 3> defaultBreakpoints();
};

// Reads the identity and the "EGEN" list. A tree without "EGEN" gives zero codes and the
// default limits; a bad root, identity or chunk size throws AbstractHardware::ENoCalibration.
QJ6GeneratorCalibration parseGeneratorCalibrationQJ6(const EepromIFF& eeprom);

// One period of a signal type as synthesised (before the phase rotation and the 0xFFFC mask).
// e and c are the square wave's edge emphasis, minEdgeTime the capability's minimum edge time.
// Throws std::runtime_error "Signal type not supported!" above type 6.
std::vector<uint16_t> synthesizeWaveformQJ6(const GeneratorSettings& settings, uint64_t length, double e,
                                            double c, double minEdgeTime);
// How many copies of an N-sample waveform the generator memory gets.
uint64_t waveformRepetitionsQJ6(uint64_t length);

// The amplitude DAC for a target: code and fine word (12 bits each), the range used and the
// amplitude that results.
struct AmplitudeDacQJ6 {
    uint16_t code = 0;
    uint16_t fine = 2048;
    uint64_t range = 0;
    double applied = 0.0;
};
// The amplitude DAC for amplitude A in range r (auto-ranging as the settings say), with the
// gain corrections of the signal type, frequency, waveform length and ioFactor.
AmplitudeDacQJ6 amplitudeToDacQJ6(const QJ6GeneratorCalibration& calibration,
                                  const std::vector<double>& amplitudeRanges, double amplitude,
                                  uint64_t range, const GeneratorSettings& settings, double ioFactor,
                                  uint64_t waveLength);
// The offset DAC words of a level x (volts): coarse and, without per-range tables, fine.
struct OffsetDacQJ6 {
    uint16_t coarse = 0;
    uint16_t fine = 2048;
};
OffsetDacQJ6 offsetToDacQJ6(const QJ6GeneratorCalibration& calibration, double x);

class HardwareGeneratorQJ6 final : public AbstractHardwareGeneratorFX2 {
public:
    static constexpr uint32_t TRIGGER_OUTPUT_SOFTWARE = 0x300300;

    // Throws AbstractHardware::ENoCalibration for a malformed calibration, and what the device
    // accesses throw.
    HardwareGeneratorQJ6(std::shared_ptr<FX2> fx2, const EepromIFF& eeprom);
    ~HardwareGeneratorQJ6() override;

    void eventBurstCompleted() override;
    // A pending burst whose end notice may have been lost: the status register tells whether it
    // has ended, and an ended one is completed as its notice would have done.
    void lostDeviceMessages() override;
    uint64_t getAmplitudeRangeIndex() override;
    uint32_t getStatus() override;
    void start(const GeneratorSettings& settings) override;
    void stop(const GeneratorSettings& settings) override;
    void setOutputEnable(const GeneratorSettings& settings) override;
    void setOutputInvert(const GeneratorSettings& settings) override;
    void setSignalType(const GeneratorSettings& settings) override;
    void setAmplitude(const GeneratorSettings& settings) override;
    void setFrequency(const GeneratorSettings& settings) override;
    void setOffset(const GeneratorSettings& settings) override;
    void setPhase(const GeneratorSettings& settings) override;
    void setSymmetry(const GeneratorSettings& settings) override;
    void setWidth(const GeneratorSettings& settings) override;
    void setLeadingEdgeTime(const GeneratorSettings& settings) override;
    void setTrailingEdgeTime(const GeneratorSettings& settings) override;
    void setData(const GeneratorSettings& settings) override;
    void setTriggerOutput(uint32_t id, const TriggerOutputSettings& settings) override;
    bool triggerOutput(uint32_t id) override;
    // 7 the bandwidth doubles, 8 and 9 ioFactor (9 sets it, finite input clamped to [1, 2]),
    // 10 the constant 12.6; others to the FX2 generator base.
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    // After the oscilloscope changed the sample clock: a generator with its output on is
    // halted (when running), re-clocked and started again.
    void resyncClock();
    // The synthesizer shared with the oscilloscope (the opener's link); until then the
    // generator reaches the device through a synthesizer object of its own.
    void useSynthesizer(std::shared_ptr<ClockSynthesizerQJ6> synthesizer);

    // ---- state the tests read ----
    const QJ6GeneratorCalibration& calibration() const { return m_calibration; }
    uint64_t waveLength() const;
    double sampleClock() const;
    double ioFactor() const;
    double appliedAmplitude() const;

private:
    class OwnBus;

    void applySignalType(const GeneratorSettings& s) REQUIRES(m_mutex);
    // Uploads the table (repeated as the memory needs), each sample's bits outside `keep` cleared.
    void uploadWaveform(const uint16_t* samples, uint64_t length, uint16_t keep = 0xFFFF) REQUIRES(m_mutex);
    void applyData(const GeneratorSettings& s) REQUIRES(m_mutex);
    void applyFrequency(const GeneratorSettings& s) REQUIRES(m_mutex);
    void applyAmplitude(const GeneratorSettings& s) REQUIRES(m_mutex);
    void applyOffsetValues(double offset, double correction) REQUIRES(m_mutex);
    // Programs the sample clock fs; skipped when the device already runs on it: the same code
    // was the last programmed and nothing has written the synthesizer since. `always` programs
    // anyway (the oscilloscope's re-clocking asks for it).
    void setSampleClock(double fs, bool always = false) REQUIRES(m_mutex);
    void startLocked(const GeneratorSettings& s) REQUIRES(m_mutex);
    // Runs change with the generator halted; one that ran before runs again afterwards, also
    // when change throws (its exception passes on). A run stays in force when the halt, the
    // change or the restart fails: the next change starts it again.
    void whileHalted(const GeneratorSettings& s, const std::function<void()>& change) REQUIRES(m_mutex);
    void rebuildWaveform(const GeneratorSettings& s, int32_t type, uint64_t n, double e, double c)
        REQUIRES(m_mutex);
    void retune(const GeneratorSettings& s) REQUIRES(m_mutex);
    void stopLocked() REQUIRES(m_mutex);
    void haltAndWait() REQUIRES(m_mutex);
    void writeAmplitude(uint16_t code, uint16_t fine, uint8_t relay) REQUIRES(m_mutex);
    void writeI2c31(uint8_t reg, uint16_t code, uint16_t& shadow) REQUIRES(m_mutex);
    // Forgets the DAC, range relay and clock code shadows when a transfer failed on the bus since
    // the last ask (ShadowEpoch): the next change sends them again.
    void forgetShadowsAfterFailure() REQUIRES(m_mutex);

    QJ6GeneratorCalibration m_calibration;
    // The twin the opener's capabilities were narrowed for; the clock computation is its own.
    std::shared_ptr<HardwareGeneratorVerifyQJ6> m_twin;
    std::shared_ptr<ClockSynthesizerQJ6> m_synth GUARDED_BY(m_mutex);
    mutable Mutex m_mutex IN_LOCK_TIER(generator);

    bool m_outputOn GUARDED_BY(m_mutex) = false;
    bool m_running GUARDED_BY(m_mutex) = false;
    bool m_burstPending GUARDED_BY(m_mutex) = false;
    uint8_t m_runCode GUARDED_BY(m_mutex) = 0;
    int32_t m_runMode GUARDED_BY(m_mutex) = 0;
    GeneratorSettings m_runSettings GUARDED_BY(m_mutex);
    int32_t m_signalType GUARDED_BY(m_mutex) = 0;
    uint64_t m_waveLength GUARDED_BY(m_mutex) = 0;
    double m_storedPhase GUARDED_BY(m_mutex) = 0.0;
    double m_storedSymmetry GUARDED_BY(m_mutex) = 0.0;
    double m_storedLead GUARDED_BY(m_mutex) = 0.0;
    double m_storedTrail GUARDED_BY(m_mutex) = 0.0;
    int64_t m_pulseHigh GUARDED_BY(m_mutex) = 0;
    double m_emphasisHigh GUARDED_BY(m_mutex) = 0.0;
    double m_emphasisLow GUARDED_BY(m_mutex) = 0.0;
    double m_sampleClock GUARDED_BY(m_mutex) = 0.0;
    // The shadow of the synthesizer's clock code: valid while m_clockCodeKnown, and only as long
    // as the synthesizer's write count still equals m_clockWritesAfter.
    bool m_clockCodeKnown GUARDED_BY(m_mutex) = false;
    uint64_t m_clockCode GUARDED_BY(m_mutex) = 0;
    uint64_t m_clockWritesAfter GUARDED_BY(m_mutex) = 0;
    uint64_t m_amplitudeRange GUARDED_BY(m_mutex) = 0;
    double m_appliedAmplitude GUARDED_BY(m_mutex) = 0.0;
    uint16_t m_amplitudeCode GUARDED_BY(m_mutex) = 0xFFFF;
    uint16_t m_amplitudeFine GUARDED_BY(m_mutex) = 0xFFFF;
    uint8_t m_rangeRelay GUARDED_BY(m_mutex) = 0;
    bool m_rangeRelayKnown GUARDED_BY(m_mutex) = true;
    ShadowEpoch m_shadowEpoch GUARDED_BY(m_mutex);
    uint16_t m_offsetCoarse GUARDED_BY(m_mutex) = 0xFFFF;
    uint16_t m_offsetFine GUARDED_BY(m_mutex) = 0xFFFF;
    double m_offset GUARDED_BY(m_mutex) = 0.0;
    double m_offsetCorrection GUARDED_BY(m_mutex) = 0.0;
    uint8_t m_routing GUARDED_BY(m_mutex) = 0;
    double m_ioFactor GUARDED_BY(m_mutex) = 1.0;
};

} // namespace Morvak::QJ6
