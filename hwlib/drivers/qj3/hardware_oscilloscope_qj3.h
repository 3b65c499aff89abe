// The QJ3 family's four-channel oscilloscope driver over its FX3: construction from the signed
// EEPROM's calibration, the io channel, the start (clock code and ADC mode, front ends, the
// 112-byte acquisition block with its trigger records, the start commands), the device events,
// the block read from the acquisition ring, stop, force, Terrabel and the resistance conversion.
//
// Settled contracts (the simulated board mirrors each):
// - io 0x40006 writes the image only when it passes the checks of 0x3000002 (signature, this
//   unit's serial number and calibration date), through the checked image writer that reads
//   back what it wrote; neither the flag byte nor a particular serial number bypasses them.
// - io 0x50018: a non-finite trim or one beyond +-1000 ppm answers 4 and stores nothing.
// - Calibration denominators never make NaN or infinity (see resistance_qj3.h); a start with a
//   resistance record that cannot be used keeps the channel in volts.
// - readData with no enabled channel outside the combinations reads nothing and returns 0.
// - A start failing after the stream started stops the stream again; the block-read sequence
//   (registers 25, 20, 15, the command transfer, the bulk read) runs under the driver's read
//   lock, so two readers never interleave their register settings.
// - stop on the instrument's own event-loop thread does not wait for the triggered flag (only
//   that thread could set it); an exception in an event handler ends the measurement with the
//   measurement-aborted event instead of leaving a host waiting.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "drivers/qj3/calibration_qj3.h"
#include "drivers/qj3/programming_qj3.h"
#include "drivers/qj3/protocol_qj3.h"
#include "drivers/qj3/resistance_qj3.h"
#include "drivers/qj3/startplan_qj3.h"
#include "usb/deviceshadow.h"
#include "usb/hardware_fx3.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Morvak {
class EepromIFF;
} // namespace Morvak

namespace Morvak::QJ3 {

class CombiDetectZCQQJ3;

namespace QJ3Io {
inline constexpr uint32_t EEPROM_WRITE_FLAGGED = 0x40006;
inline constexpr uint32_t COMMON_REGISTER_31 = 0x40007;
inline constexpr uint32_t SET_COMMON_REGISTER_31 = 0x40008;
inline constexpr uint32_t TEMPERATURE = 0x4000D;
inline constexpr uint32_t FULL_SPEED_MODEL = 0x4000E;
inline constexpr uint32_t CHANNEL_FLAG = 0x50001;
inline constexpr uint32_t TIMESTAMP_INFO = 0x50002;
inline constexpr uint32_t TIMESTAMP_WORD_1 = 0x50003;
inline constexpr uint32_t TIMESTAMP_WORD_2 = 0x50004;
inline constexpr uint32_t TIMESTAMP_STEP = 0x5000A;
inline constexpr uint32_t TRIGGER_TIMESTAMP = 0x5000B;
inline constexpr uint32_t CLOCK_TRIM_PPM = 0x50018;
inline constexpr uint32_t TRIGGER_OFFSET = 0x5001B;
inline constexpr uint32_t EEPROM_COMPARE = 0x3000001;
inline constexpr uint32_t EEPROM_WRITE = 0x3000002;
} // namespace QJ3Io

// The Qorbit registers the driver writes: channel controllers at 0x30 + channel.
namespace QJ3Qorbit {
inline constexpr uint16_t CHANNEL = 0x30;
inline constexpr uint16_t COMMON = 0x34;
inline constexpr uint8_t TEMPERATURE = 26;
inline constexpr uint8_t CURRENT = 27;
inline constexpr uint8_t POWER_COMMON = 28;
inline constexpr uint8_t TERRABEL = 29;
inline constexpr uint8_t POWER = 30;
inline constexpr uint8_t TENAXIL = 31;
inline constexpr uint8_t THRESHOLD = 32;
} // namespace QJ3Qorbit

// The published name (or short name) of a family ProductID; empty for any other id.
std::string productNameQJ3(uint32_t productId, bool shortName);

class HardwareOscilloscopeQJ3 final : public AbstractHardwareOscilloscopeFX3 {
public:
    static constexpr uint16_t CHANNELS = 4;

    // Throws AbstractHardware::ENoCalibration for a bad tree, and what the device accesses throw.
    HardwareOscilloscopeQJ3(std::shared_ptr<FX3> fx3, std::shared_ptr<EepromIFF> eeprom);
    ~HardwareOscilloscopeQJ3() override;

    // ---- hardware interface ----
    void onDeviceEvent(uint32_t event) override;
    bool isTimeoutTriggered() override;
    bool isForceTriggered() override;
    bool isChannelTriggered(uint16_t channel) override;
    bool isTriggerInputTriggered(uint32_t id) override;
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    // Register 24 := 0, then in block mode: a record already complete (status bit 0x04) is placed as
    // its notice would place it and the stop answers `completed` (false, the record readable);
    // otherwise the wait for the triggered flag of a long post-trigger block, `stopped`. Any
    // failed exchange answers `failed`: the run is over all the same.
    StopResult stop() override;
    // A stream's stop: false when a transfer of it failed, tried whole again by the next stop.
    bool stopStream();
    bool forceTrigger() override;
    const std::vector<uint8_t>* getTenaxilData() override { return &m_tenaxilResults; }
    uint64_t getValidPreSampleCount() override;
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    bool isRangeMaxReachable(uint16_t) override { return true; }
    bool setTerrabelEnabled(uint16_t channel, bool enabled) override;
    bool setTerrabelThreshold(uint16_t channel, double threshold) override;
    void setCombineMode(int32_t mode) override;
    uint64_t getSampleCounterModulus() override;
    uint64_t getSampleCounter() override;
    void setSampleCounter(uint64_t counter) override;
    bool getCombineTriggerFlag() override;
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;
    uint32_t readData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    // The USB base's shift, then ohms (float32, in place) for the resistance-coupled channels.
    uint32_t postProcessData(void** buffers, uint16_t channelCount, uint32_t count) override;

    // Offered to the combinations.
    uint8_t getTimestampStep() const;
    uint16_t getTriggerTimestamp() const { return m_triggerTimestamp; }

    // ---- state the tests read ----
    const CalibrationQJ3& calibration() const { return m_calibration; }
    ProgrammingQJ3& programming() { return *m_programming; }
    const AcquisitionBlockQJ3& lastBlock() const { return m_lastBlock; }
    uint32_t adcModeOfStart() const { return m_adcMode; }
    const DecimationQJ3& decimation() const { return m_decimation; }
    uint32_t triggerOffset() const { return m_triggerOffset; }
    CombiDetectZCQQJ3* combineDetector();

    // The Tenaxil evaluation of the data-ready handler, for 8- and 16-bit records.
    void evaluateTenaxilData8();
    void evaluateTenaxilData16();

private:
    void applyCalibrationQJ3();
    bool startLocked(const OscilloscopeSettings& settings, bool initOnly) REQUIRES(m_runMutex);
    bool startSteps(const OscilloscopeSettings& settings, bool initOnly) REQUIRES(m_runMutex);
    // The start's steps, in the order startSteps runs them.
    ChannelSetQJ3 startChannels(const OscilloscopeSettings& settings, bool tenaxil) REQUIRES(m_runMutex);
    ClockPathQJ3 startClockPath(const OscilloscopeSettings& settings, bool tenaxil, uint8_t mask)
        REQUIRES(m_runMutex);
    FrontEndsQJ3 startFrontEnds(const OscilloscopeSettings& settings, bool tenaxil, std::size_t described,
                                const ClockPathQJ3& clock) REQUIRES(m_runMutex);
    // One enabled channel's front end: its current code when resistance-coupled, its raw codes and
    // conversion data; hands back its calibration values.
    CalibrationValuesQJ3 startFrontEnd(uint16_t channel, const OscilloscopeChannelSettings& cs,
                                       const FrontEndQJ3& frontEnd, const ChannelPlaceQJ3& place,
                                       bool tenaxil, const ClockPathQJ3& clock, double half)
        REQUIRES(m_runMutex);
    // Nothing when no stream block factor fits.
    std::optional<AcquisitionWindowQJ3> startRecordWindow(const OscilloscopeSettings& settings, bool tenaxil,
                                                          bool block, const ClockPathQJ3& clock)
        REQUIRES(m_runMutex);
    BlockLayoutFieldsQJ3 startMemoryLayout(bool block, const ClockPathQJ3& clock,
                                           const AcquisitionWindowQJ3& window) REQUIRES(m_runMutex);
    BlockTriggerFieldsQJ3 startTriggerRecords(const OscilloscopeSettings& settings, bool tenaxil, bool block,
                                              const AcquisitionWindowQJ3& window, uint32_t sampleStep,
                                              const FrontEndsQJ3& frontEnds) REQUIRES(m_runMutex);
    // False when the stream did not start.
    bool startSend(const OscilloscopeSettings& settings, bool block, const ClockPathQJ3& clock,
                   const AcquisitionWindowQJ3& window, AcquisitionFieldsQJ3 fields) REQUIRES(m_runMutex);
    void handleStatus();
    void handleTriggered() REQUIRES(m_runMutex);
    void handleDataReady() REQUIRES(m_runMutex);
    void checkTerrabel();
    bool isBlockOfThisUnit(const uint8_t* image, uint64_t length);
    uint32_t currentCode(uint16_t channel, uint32_t n, bool setA, uint32_t r,
                         const OscilloscopeChannelSettings&);
    template <typename T>
    void evaluateTenaxil();

    // Start, stop, the handlers and the block read take it in turn (recursive: the data-ready
    // handler reads the Tenaxil record through readData).
    RecursiveMutex m_runMutex IN_LOCK_TIER(driverRun);
    std::shared_ptr<EepromIFF> m_eeprom;
    CalibrationQJ3 m_calibration;
    std::unique_ptr<ProgrammingQJ3> m_programming;

    // The running measurement.
    uint32_t m_enabledCount = 0;
    std::vector<uint16_t> m_enabled;
    uint32_t m_adcMode = 6;
    double m_sampleRate = 0;
    uint8_t m_resolution = 8;
    DecimationQJ3 m_decimation;
    uint32_t m_acquisitionKind = 0;
    bool m_triggerArmed = false;
    uint64_t m_recordLength = 0;
    uint64_t m_preSamples = 0;
    uint64_t m_validPreSamples = 0;
    uint64_t m_delaySamples = 0;
    bool m_triggeredRecorded = false;
    // The data-ready handler placed this run's record (the read address, the valid pre-samples).
    bool m_recordPlaced = false;
    uint8_t m_channelTriggerBits = 0;
    uint8_t m_sourceBits = 0;
    std::array<bool, 4> m_channelTriggered {};
    std::array<bool, 2> m_inputTriggered {};
    bool m_timeoutTriggered = false;
    bool m_forceTriggered = false;
    bool m_statusFlag = false;
    std::array<uint8_t, 2> m_inputEventByte {};
    std::array<uint32_t, 2> m_inputKind {};
    std::atomic<bool> m_triggered {false};
    // A status notice of this run could not be handled (its exchange failed) and ended the run:
    // no trigger notice of it is to come.
    std::atomic<bool> m_noticeFailed {false};
    // The start tag of the run the instrument is armed with (under the run mutex): 0 while a start
    // is on its way or failed. A notice handled before its run was armed reads the status of the
    // run before, not its own.
    uint64_t m_armedTag = 0;
    std::atomic<uint32_t> m_sampleCounter {0};
    uint16_t m_triggerTimestamp = 0;
    uint32_t m_triggerOffset = 0;
    // Samples the record holds before its trigger, counted from ring address 48, where the
    // arming's first sample lies, as a 32-bit count (a trigger below that address came after the
    // ring went round and counts as holding them all); below 0 once the record was moved back
    // past that sample, when it holds none.
    int64_t m_validCount = 0;
    int32_t m_tenaxilPhase = 0;
    std::array<std::atomic<bool>, 4> m_terrabelLatched {};
    std::array<uint16_t, 2> m_timestampWords {};

    // Written by start, read by the post-processing pool tasks: atomics, so those tasks never
    // wait for the run mutex.
    std::array<std::atomic<uint64_t>, 4> m_rawMin {}, m_rawZero {}, m_rawMax {};
    std::array<ResistanceConstantsQJ3, 4> m_resistance {};
    std::array<bool, 4> m_resistanceActive {};
    std::array<ResistanceChannelQJ3, 4> m_resistanceChannel {};

    // Forgets the register shadows below and the programming's when a transfer failed on the bus
    // since the last ask (ShadowEpoch).
    void forgetShadowsAfterFailure();
    ShadowEpoch m_shadowEpoch;
    std::array<uint16_t, 4> m_register27Shadow {};
    std::array<uint16_t, 4> m_register32Shadow {};
    AcquisitionBlockQJ3 m_lastBlock {};
    std::vector<uint8_t> m_tenaxilResults = std::vector<uint8_t>(CHANNELS, 0);
    // The block read's transfer buffer (under the run mutex).
    std::vector<uint8_t> m_readBuffer;
};

} // namespace Morvak::QJ3
