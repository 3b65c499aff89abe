// The object behind a generator handle: keeps the settings the host asked for, verifies each
// change with the instrument's verify twin, hands accepted changes to the instrument while its
// output is enabled, loads arbitrary waveforms and runs the small start/stop/burst state machine.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "hardware/hardware_generator.h"
#include "instruments/abstractdevice.h"
#include "instruments/triggerinputs.h"
#include "instruments/triggeroutputs.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace Morvak {

// Signal type indices; SIGNAL_TYPE_NONE (7) means none.
namespace SignalType {
inline constexpr int32_t SINE = 0;
inline constexpr int32_t TRIANGLE = 1;
inline constexpr int32_t SQUARE = 2;
inline constexpr int32_t DC = 3;
inline constexpr int32_t NOISE = 4;
inline constexpr int32_t ARBITRARY = 5;
inline constexpr int32_t PULSE = 6;
inline constexpr int32_t NONE = 7;
} // namespace SignalType

// Which signal types have a setting (bit = type index).
namespace SignalTypeMask {
inline constexpr uint32_t AMPLITUDE = 0x77; // also frequency
inline constexpr uint32_t OFFSET = 0x7F;
inline constexpr uint32_t PHASE = 0x67;
inline constexpr uint32_t SYMMETRY = 0x07;
inline constexpr uint32_t PULSE = 0x40; // width and edge times
inline constexpr uint32_t ARBITRARY = 0x20;
} // namespace SignalTypeMask

// Generator mode groups (bit = mode index 0..11; 12 means none).
namespace GeneratorModeMask {
inline constexpr uint64_t ALL = 0xFFF;
inline constexpr uint64_t CONTINUOUS = 0x1;
inline constexpr uint64_t BURST_COUNT = 0x2;
inline constexpr uint64_t BURST_SAMPLE_COUNT = 0x300;
inline constexpr uint64_t BURST_SEGMENT_COUNT = 0xC00;
inline constexpr uint64_t NEEDS_TRIGGER_INPUT = 0xFFC;
inline constexpr uint64_t BURST = 0xF02;
} // namespace GeneratorModeMask

// Generator io ids (read-only, no input).
namespace GeneratorIo {
inline constexpr uint32_t AMPLITUDE_KEEPS_OUTPUT_LIMITS = 73;
inline constexpr uint32_t WIDTH_MIN = 74;
inline constexpr uint32_t EDGE_TIME_MIN = 75;
} // namespace GeneratorIo

// Samples in one period of a synthesised signal of the given type and symmetry.
uint32_t pointsPerPeriod(uint32_t type, double symmetry);

// The AND mask that clears the low bits a DAC of `resolution` bits lacks in 16-bit samples of
// `rawType`; 0xFFFF (nothing cleared) for other raw types and for a resolution of 0 (unknown)
// or of 16 bits and more.
uint16_t dacLowBitMask(uint32_t rawType, uint8_t resolution);

class Generator : public AbstractDevice, public TriggerInputs, public TriggerOutputs {
public:
    uint64_t interfaces() const override { return AbstractDevice::interfaces() | Interface::GENERATOR; }

    // What a float waveform upload did.
    enum class Upload {
        STORED,
        REFUSED,    // wrong signal type, not controllable, too long, failed scan
        NON_FINITE, // a sample is NaN or infinite; nothing changed
    };

    // Makes a generator over the hardware; the only way to make one.
    static std::shared_ptr<Generator> create(std::shared_ptr<AbstractHardwareGenerator> hardware);
    explicit Generator(std::shared_ptr<AbstractHardwareGenerator> hardware);
    // Switches the output off and stops generation.
    ~Generator() override;

    // ---- state ----
    bool isControllable() const;
    bool isRunning() const;
    bool isBurstActive() const;
    bool hasEnabledTriggerInput() const;
    // Bit 1 << i for the hardware's status index i (0..3; 1 when stopped), 4 or-ed in while a
    // burst runs; 0 when a running instrument reports no status.
    uint32_t getStatus();
    bool start();
    bool stop();

    void onEvent(Event event, uint32_t value) override;
    int32_t io(uint32_t id, const void* in, uint64_t inLength, void* out, uint32_t* outLength) override;
    void settingsChanged(TriggerOutput& output) override;
    // The trigger inputs' and outputs' records.
    void useRecord(uint16_t index, const std::function<void(TriggerInputSettings&)>& use) override;
    void useRecord(uint16_t index, const std::function<void(TriggerOutputSettings&)>& use) override;
    bool trigger(uint32_t id) override;

    const GeneratorCapabilities& capabilities() const { return m_capabilities; }
    // A copy of the record handed to every hook.
    GeneratorSettings settings() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings;
    }
    // The record itself, for a caller that holds the call lock (the export frame: assert it
    // with assertCallLockHeld()).
    const GeneratorSettings& settingsRecord() const REQUIRES(m_callMutex) { return m_settings; }

    // ---- which signal types have which setting ----
    bool isSignalTypeSupported(int32_t type) const;
    static bool hasAmplitude(int32_t type);
    static bool hasFrequency(int32_t type) { return hasAmplitude(type); }
    static bool hasOffset(int32_t type);
    bool hasPhase(int32_t type) const;
    static bool hasSymmetry(int32_t type);
    static bool hasWidth(int32_t type);
    bool hasEdgeTime(int32_t type) const;
    static bool hasData(int32_t type);

    // ---- signal type ----
    uint32_t getSignalTypes() const { return m_capabilities.signalTypes; }
    int32_t getSignalType() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.signalType;
    }
    void setSignalType(int32_t type);

    // ---- frequency mode ----
    uint32_t getFrequencyModes() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getFrequencyModes(m_settings.signalType);
    }
    uint32_t getFrequencyModes(int32_t type) const;
    int32_t getFrequencyMode() const;
    void setFrequencyMode(int32_t mode);

    // ---- generator mode ----
    uint64_t getModesNative() const { return m_capabilities.generatorModes; }
    uint64_t getModes() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getModes(m_settings.signalType, m_settings.frequencyMode);
    }
    uint64_t getModes(int32_t type, int32_t frequencyMode) const;
    int32_t getMode() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.generatorMode;
    }
    void setMode(int32_t mode);

    // ---- amplitude and ranges ----
    double getAmplitude() const;
    double getAmplitudeMin() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getAmplitudeMin(m_settings.signalType);
    }
    double getAmplitudeMin(int32_t type) const;
    double getAmplitudeMax() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getAmplitudeMax(m_settings.signalType);
    }
    double getAmplitudeMax(int32_t type) const;
    double verifyAmplitude(double amplitude) const;
    double verifyAmplitude(double amplitude, int32_t type, bool autoRanging, uint64_t rangeIndex,
                           double offset, bool outputInvert) const;
    void setAmplitude(double amplitude);
    const std::vector<double>& getAmplitudeRanges() const { return m_capabilities.amplitudeRanges; }
    uint64_t getAmplitudeRangeIndex() const;
    double getAmplitudeRange() const;
    void setAmplitudeRange(double range);
    bool getAmplitudeAutoRanging() const;
    void setAmplitudeAutoRanging(bool value);

    // ---- frequency ----
    double getFrequency() const;
    double getFrequencyMin() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getFrequencyMin(m_settings.frequencyMode, m_settings.signalType);
    }
    double getFrequencyMin(int32_t frequencyMode) const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getFrequencyMin(frequencyMode, m_settings.signalType);
    }
    double getFrequencyMin(int32_t frequencyMode, int32_t type) const;
    double getFrequencyMax() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getFrequencyMax(m_settings.frequencyMode, m_settings.signalType);
    }
    double getFrequencyMax(int32_t frequencyMode) const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getFrequencyMax(frequencyMode, m_settings.signalType);
    }
    double getFrequencyMax(int32_t frequencyMode, int32_t type) const;
    double verifyFrequency(double frequency) const;
    double verifyFrequency(double frequency, int32_t frequencyMode, int32_t type, uint64_t dataLength,
                           double width) const;
    void setFrequency(double frequency);

    // ---- offset ----
    double getOffset() const;
    double getOffsetMin() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getOffsetMin(m_settings.signalType);
    }
    double getOffsetMin(int32_t type) const;
    double getOffsetMax() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getOffsetMax(m_settings.signalType);
    }
    double getOffsetMax(int32_t type) const;
    double verifyOffset(double offset) const;
    double verifyOffset(double offset, int32_t type, double amplitude, bool outputInvert) const;
    void setOffset(double offset);

    // ---- phase ----
    double getPhase() const;
    double getPhaseMin() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getPhaseMin(m_settings.signalType);
    }
    double getPhaseMin(int32_t type) const;
    double getPhaseMax() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getPhaseMax(m_settings.signalType);
    }
    double getPhaseMax(int32_t type) const;
    double verifyPhase(double phase) const
    {
        const RecursiveMutexLock call(m_callMutex);
        return verifyPhase(phase, m_settings.signalType);
    }
    double verifyPhase(double phase, int32_t type) const;
    void setPhase(double phase);

    // ---- symmetry (0.5 for types without) ----
    double getSymmetry() const;
    double getSymmetryMin() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getSymmetryMin(m_settings.signalType);
    }
    double getSymmetryMin(int32_t type) const;
    double getSymmetryMax() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getSymmetryMax(m_settings.signalType);
    }
    double getSymmetryMax(int32_t type) const;
    double verifySymmetry(double symmetry) const
    {
        const RecursiveMutexLock call(m_callMutex);
        return verifySymmetry(symmetry, m_settings.signalType);
    }
    double verifySymmetry(double symmetry, int32_t type) const;
    void setSymmetry(double symmetry);

    // ---- pulse width ----
    double getWidth() const;
    double getWidthMin() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getWidthMin(m_settings.signalType, getFrequency());
    }
    double getWidthMin(int32_t type, double frequency) const;
    double getWidthMax() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getWidthMax(m_settings.signalType, getFrequency());
    }
    double getWidthMax(int32_t type, double frequency) const;
    double verifyWidth(double width) const
    {
        const RecursiveMutexLock call(m_callMutex);
        return verifyWidth(width, m_settings.signalType, getFrequency());
    }
    double verifyWidth(double width, int32_t type, double frequency) const;
    void setWidth(double width);

    // ---- edge times; the explicit forms take the other edge time last ----
    double getLeadingEdgeTime() const;
    double getLeadingEdgeTimeMin() const;
    double getLeadingEdgeTimeMin(int32_t type, double frequency, double symmetry, double width,
                                 double trailingEdgeTime) const;
    double getLeadingEdgeTimeMax() const;
    double getLeadingEdgeTimeMax(int32_t type, double frequency, double symmetry, double width,
                                 double trailingEdgeTime) const;
    double verifyLeadingEdgeTime(double time) const;
    double verifyLeadingEdgeTime(double time, int32_t type, double frequency, double symmetry, double width,
                                 double trailingEdgeTime) const;
    void setLeadingEdgeTime(double time);
    double getTrailingEdgeTime() const;
    double getTrailingEdgeTimeMin() const;
    double getTrailingEdgeTimeMin(int32_t type, double frequency, double symmetry, double width,
                                  double leadingEdgeTime) const;
    double getTrailingEdgeTimeMax() const;
    double getTrailingEdgeTimeMax(int32_t type, double frequency, double symmetry, double width,
                                  double leadingEdgeTime) const;
    double verifyTrailingEdgeTime(double time) const;
    double verifyTrailingEdgeTime(double time, int32_t type, double frequency, double symmetry, double width,
                                  double leadingEdgeTime) const;
    void setTrailingEdgeTime(double time);

    // ---- burst counts (stored only; they reach the instrument with the next start) ----
    bool hasBurstCount(int32_t mode) const;
    uint64_t getBurstCount() const;
    uint64_t getBurstCountMin() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getBurstCountMin(m_settings.generatorMode);
    }
    uint64_t getBurstCountMin(int32_t mode) const;
    uint64_t getBurstCountMax() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getBurstCountMax(m_settings.generatorMode);
    }
    uint64_t getBurstCountMax(int32_t mode) const;
    void setBurstCount(uint64_t count);
    bool hasBurstSampleCount(int32_t mode) const;
    uint64_t getBurstSampleCount() const;
    uint64_t getBurstSampleCountMin() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getBurstSampleCountMin(m_settings.generatorMode);
    }
    uint64_t getBurstSampleCountMin(int32_t mode) const;
    uint64_t getBurstSampleCountMax() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getBurstSampleCountMax(m_settings.generatorMode);
    }
    uint64_t getBurstSampleCountMax(int32_t mode) const;
    void setBurstSampleCount(uint64_t count);
    bool hasBurstSegmentCount(int32_t mode, int32_t type, int32_t frequencyMode) const;
    bool hasBurstSegmentCount() const;
    uint64_t getBurstSegmentCount() const;
    uint64_t getBurstSegmentCountMin() const;
    uint64_t getBurstSegmentCountMax() const;
    uint64_t getBurstSegmentCountMax(int32_t type, int32_t frequencyMode, double frequency,
                                     uint64_t dataLength) const;
    uint64_t verifyBurstSegmentCount(uint64_t count) const;
    uint64_t verifyBurstSegmentCount(uint64_t count, int32_t type, int32_t frequencyMode, double frequency,
                                     uint64_t dataLength) const;
    void setBurstSegmentCount(uint64_t count);

    // ---- output ----
    bool getOutputEnable() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.outputEnable != 0;
    }
    void setOutputEnable(bool value);
    bool hasOutputInvert() const { return m_capabilities.outputInvert != 0; }
    bool getOutputInvert() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.outputInvert != 0;
    }
    void setOutputInvert(bool value);
    uint32_t getConnectorType() const { return m_capabilities.connectorType; }
    bool isDifferential() const { return m_capabilities.differential != 0; }
    double getImpedance() const { return m_capabilities.impedance; }
    uint8_t getResolution() const { return m_capabilities.resolution; }
    double getOutputValueMin() const { return m_capabilities.outputValueMin; }
    double getOutputValueMax() const { return m_capabilities.outputValueMax; }

    // ---- arbitrary waveform ----
    uint64_t getDataLength() const;
    uint64_t getDataLengthMin() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getDataLengthMin(m_settings.signalType);
    }
    uint64_t getDataLengthMin(int32_t type) const;
    uint64_t getDataLengthMax() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return getDataLengthMax(m_settings.signalType);
    }
    uint64_t getDataLengthMax(int32_t type) const;
    uint64_t verifyDataLength(uint64_t length) const
    {
        const RecursiveMutexLock call(m_callMutex);
        return verifyDataLength(length, m_settings.signalType);
    }
    uint64_t verifyDataLength(uint64_t length, int32_t type) const;
    uint32_t getDataRawType() const { return m_capabilities.dataRawType; }
    uint64_t getDataRawValueMin() const { return m_capabilities.dataRawMin; }
    uint64_t getDataRawValueZero() const { return m_capabilities.dataRawZero; }
    uint64_t getDataRawValueMax() const { return m_capabilities.dataRawMax; }
    // Raw codes of the instrument's sample type; null or 0 clears to the least length of zero
    // codes. False when the type is not a supported arbitrary type, the instrument is not
    // controllable or the count exceeds the longest waveform.
    bool setDataRaw(const void* samples, uint64_t count)
    {
        const RecursiveMutexLock call(m_callMutex);
        return setDataRaw(samples, count, m_settings.signalType);
    }
    bool setDataRaw(const void* samples, uint64_t count, int32_t type);
    // Float samples, normalised to their own peak and scaled to the raw codes.
    Upload setData(const float* values, uint64_t count)
    {
        const RecursiveMutexLock call(m_callMutex);
        return setData(values, count, m_settings.signalType);
    }
    Upload setData(const float* values, uint64_t count, int32_t type);

private:
    // Generator modes are indices 0..11; the index past them means none.
    static constexpr int32_t GENERATOR_MODE_COUNT = GeneratorSettings::GENERATOR_MODE_NONE;
    static constexpr uint64_t LARGEST_COUNT = std::numeric_limits<uint64_t>::max();

    const std::shared_ptr<AbstractHardwareGenerator>& hw() const { return m_generator; }
    std::shared_ptr<AbstractHardwareGeneratorVerify> twin() const;
    using Hook = void (AbstractHardwareGenerator::*)(const GeneratorSettings&);
    // Calls the hook with the settings record while the output is enabled.
    void push(Hook hook) REQUIRES(m_callMutex);
    // Index of the frequency entry of the current frequency mode (entry 0 when there is none).
    size_t frequencyEntry() const REQUIRES(m_callMutex);
    // When the mode is not among `allowed`, the lowest allowed mode (if any).
    void repickMode(uint64_t allowed) REQUIRES(m_callMutex);
    void fitEdgeTimes() REQUIRES(m_callMutex);
    // Makes the waveform buffer hold `length` samples, reusing its storage when it can, stores the
    // length and re-picks the mode when the length changed; returns the buffer. Called only once
    // the new waveform can no longer be refused.
    uint8_t* prepareWaveform(uint64_t length) REQUIRES(m_callMutex);
    // Hands the record to the instrument when it plays arbitrary waveforms.
    void finishWaveform() REQUIRES(m_callMutex);
    // Fills `length` samples with the zero code; only 16-bit unsigned waveforms have one.
    void fillZeroCodes(uint8_t* data, uint64_t length) const REQUIRES(m_callMutex);
    void requireZeroCode() const REQUIRES(m_callMutex);
    uint64_t sampleSize() const REQUIRES(m_callMutex);

    std::shared_ptr<AbstractHardwareGenerator> m_generator;
    GeneratorCapabilities m_capabilities;
    // Guarded by the call lock, like the oscilloscope's: each member function that reads or
    // changes it holds the lock itself (it is recursive, so a call under the export frame takes it
    // again); no reference to it leaves the object except to a holder of the lock.
    GeneratorSettings m_settings GUARDED_BY(m_callMutex);

    // Serialises start, stop and status with each other; held across those hardware calls. The
    // event path never takes it, so an instrument may deliver events while it is held.
    Mutex m_runMutex IN_LOCK_TIER(frontRun);
    // Guards only the flags below; never held across a call into the hardware or the host.
    mutable Mutex m_stateMutex;
    bool m_running GUARDED_BY(m_stateMutex) = false;
    bool m_burstActive GUARDED_BY(m_stateMutex) = false;
    bool m_starting GUARDED_BY(m_stateMutex) = false; // a start is between its hardware call and its flags
    bool m_burstCompletedWhileStarting GUARDED_BY(m_stateMutex) = false;
};

} // namespace Morvak
