// The QJ2's signal generator over the FX2 controller it shares with the oscilloscope. The FPGA
// plays a table of 16-bit samples through a 23-bit phase accumulator; amplitude and offset are
// two calibrated DAC groups behind an output range relay. Every setting re-applies the whole
// record, and a cache of what the instrument holds keeps the exchanges to what changed.
//
// FPGA registers (little-endian): 41 clock code, 44 accumulator step {low & 0xFF, low >> 8,
// high}, 52 divider, 48 control (21 idle; 0xD7 running, + 0x20 burst, + 0x08 gated by the first
// trigger input), 49 burst count. Commands: 0xF4 {DAC address, value, output range code}, 0xF5
// {on}; the table goes with the long upload (opcode 9) and the burst event is armed with
// opcode 65.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "drivers/qj2/calibration_qj2.h"
#include "usb/hardware_fx2.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Morvak::QJ2 {

// The DAC settings of one amplitude and offset (what setAmplitudeAndOffset sends).
struct DacSettingsQJ2 {
    uint32_t amplitudeFine = 0; // r + fine, before the clamp of the write
    uint32_t amplitudeCoarse = 0;
    uint32_t offsetFine = 0;
    uint32_t offsetCoarse = 0;
    uint8_t rangeCode = 0;
};

// The calibrated walk over the step tables: which DAC words give an amplitude (or, for DC, the
// level |offset|) and an offset on a range. Pure arithmetic, shared by the driver and its tests.
DacSettingsQJ2 dacSettingsQJ2(const GeneratorCalibrationQJ2& calibration, int32_t signalType,
                              uint64_t rangeIndex, double amplitude, double offset);

// The sample table of a signal type (N from dataLengthQJ2). Throws std::runtime_error
// "Signal type not supported!" for a type without a table.
std::vector<uint16_t> waveformQJ2(const GeneratorSettings& settings, bool positive);

class HardwareGeneratorQJ2 final : public AbstractHardwareGeneratorFX2 {
public:
    HardwareGeneratorQJ2(std::shared_ptr<FX2> fx2, const EepromImageQJ2& image);
    ~HardwareGeneratorQJ2() override;

    void eventBurstCompleted() override;
    uint64_t getAmplitudeRangeIndex() override;
    void start(const GeneratorSettings& settings) override;
    void stop(const GeneratorSettings& settings) override;
    void setOutputEnable(const GeneratorSettings& settings) override { apply(settings); }
    void setOutputInvert(const GeneratorSettings& settings) override { apply(settings); }
    void setSignalType(const GeneratorSettings& settings) override { apply(settings); }
    void setAmplitude(const GeneratorSettings& settings) override { apply(settings); }
    void setFrequency(const GeneratorSettings& settings) override { apply(settings); }
    void setOffset(const GeneratorSettings& settings) override { apply(settings); }
    void setPhase(const GeneratorSettings& settings) override { apply(settings); }
    void setSymmetry(const GeneratorSettings& settings) override { apply(settings); }
    void setData(const GeneratorSettings& settings) override;

    // Programs the instrument from the record, sending what differs from the cache. Throws
    // std::runtime_error "cmd failed" when a relay, DAC or table exchange fails (the affected
    // cache entries are forgotten, so the next apply sends them again), "Failed to enable
    // event" when the burst event cannot be armed; register writes throw their own errors.
    void apply(const GeneratorSettings& settings);
    // After the FPGA took another image: an output that is on is programmed again from scratch.
    void reloadAfterFpgaSwap();

    const GeneratorCalibrationQJ2& calibration() const { return m_calibration; }

private:
    struct Cache {
        bool outputOn = false;
        bool running = false;
        int32_t generatorMode = GeneratorSettings::GENERATOR_MODE_NONE;
        int32_t signalType = GeneratorSettings::SIGNAL_TYPE_NONE;
        double amplitude = 24.0;
        double offset = 24.0;
        double phase = 0.0;
        double symmetry = 0.0;
        uint64_t rangeIndex = 2;
        std::array<double, 2> frequency {0.0, 0.0};
        int32_t frequencyMode = GeneratorSettings::FREQUENCY_MODE_NONE;
        uint64_t burstCount = 0;
        bool dcSignRequested = false;
        bool dcSignApplied = true;
        uint8_t rangeCode = 8;
        bool dataChanged = false;
        bool burstPending = false;
    };

    // A start (true) or stop (false): the run changes only when the apply went through.
    void applyRun(bool running, const GeneratorSettings& settings) REQUIRES(m_mutex);
    void applyLocked(const GeneratorSettings& settings) REQUIRES(m_mutex);
    void applyUnchecked(const GeneratorSettings& settings) REQUIRES(m_mutex);
    void resetCache() REQUIRES(m_mutex);
    void setAmplitudeAndOffset(int32_t type, uint64_t rangeIndex, double amplitude, double offset)
        REQUIRES(m_mutex);
    void writeAmplitudeDacs(uint32_t fine, uint32_t coarse, uint8_t code) REQUIRES(m_mutex);
    void writeOffsetDacs(uint32_t fine, uint32_t coarse, uint8_t code) REQUIRES(m_mutex);
    void sendDac(uint8_t address, uint8_t value, uint8_t code) REQUIRES(m_mutex);
    void buildWaveform(const GeneratorSettings& settings, bool positive) REQUIRES(m_mutex);
    void writeControl(uint8_t value) REQUIRES(m_mutex);

    GeneratorCalibrationQJ2 m_calibration;
    Mutex m_mutex IN_LOCK_TIER(generator);
    GeneratorSettings m_applied GUARDED_BY(m_mutex);
    Cache m_cache GUARDED_BY(m_mutex);
    // USBIO's failure epoch of the last apply that went through (or of the construction): the
    // cache holds while it is current. FAILED_APPLY while an apply runs and after one failed.
    static constexpr uint64_t FAILED_APPLY = UINT64_MAX;
    uint64_t m_cacheEpoch GUARDED_BY(m_mutex) = FAILED_APPLY;
    // Whether the output relay is known to be as the cache says.
    bool m_outputKnown GUARDED_BY(m_mutex) = true;
};

} // namespace Morvak::QJ2
