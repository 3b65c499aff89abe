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

// The decimation of a start: h, the power of two w (after the channel-count adjustment), the
// phase step g, the phase flags, the exponent e and j, and the eight phase offsets.
struct DecimationQJ3 {
    uint64_t h = 1;
    uint32_t w = 1;
    uint64_t g = 0;
    uint8_t flags = 0;
    uint32_t e = 0;
    uint32_t j = 0;
    std::array<uint8_t, 8> phase {};
};
// Mode 0 to 5, the rate, the number of enabled channels.
DecimationQJ3 decimationQJ3(uint32_t mode, double rate, uint32_t enabledCount);

// Core timing bytes, core masks and the final phase offsets of a mode (after decimationQJ3),
// for the enabled channels (ascending indexes) and the measure mode.
struct CoreLayoutQJ3 {
    std::array<uint8_t, 4> timing {};
    std::array<uint8_t, 8> masks {};
    std::array<uint8_t, 8> phase {};
};
CoreLayoutQJ3 coreLayoutQJ3(uint32_t mode, const DecimationQJ3& d, const std::vector<uint16_t>& enabled,
                            bool stream);

// The record window of a start: the record length (the probe test's own for a Tenaxil start),
// the pre-samples, the pre-samples that must be valid (less the trigger delay) and the delay in
// samples at the rate.
struct RecordWindowQJ3 {
    uint64_t length = 0;
    uint64_t pre = 0;
    uint64_t valid = 0;
    uint64_t delay = 0;
};
RecordWindowQJ3 recordWindowQJ3(const OscilloscopeSettings& settings, double rate, bool tenaxil);

// The start's plans: each step takes what it needs and hands on a small named result.

// The record window a start measures with and the rate it measures at (a stream's block factor
// may have moved both).
struct AcquisitionWindowQJ3 {
    RecordWindowQJ3 record;
    double rate = 0;
};

// The enabled channels of a start as a bit mask, and how many channels the settings describe.
struct ChannelSetQJ3 {
    uint8_t mask = 0;
    std::size_t described = 0;
};

// The clock path of a start: the combination roles, the rate and resolution in use (a Tenaxil
// start's own), the ADC mode and whether the ADC was reprogrammed.
struct ClockPathQJ3 {
    bool combined = false;
    bool master = false;
    double rate = 0;
    uint8_t bits = 0;
    uint32_t mode = 6;
    bool adcChanged = false;
};

// The ADC gain bytes of a mode for the enabled channels (ascending indexes), from the BRGA table.
std::array<uint8_t, 8> adcGainBytesQJ3(const CalibrationQJ3& calibration, uint32_t mode,
                                       const std::vector<uint16_t>& enabled);

// One enabled channel's front end: the bandwidth index, the range word index after the
// resistance and Tenaxil substitutions, the control word, and for resistance coupling the
// resistance range index n and the set's reference index.
struct FrontEndQJ3 {
    uint32_t bandwidth = 0;
    uint32_t range = 0;
    uint32_t control = 0;
    bool resistance = false;
    uint32_t resistanceRange = 0;
    uint8_t voltageRange = 0; // the set's range word index, for the voltage range
    uint8_t reference = 0;
};
// differential selects set A of the resistance tables, terrabel the channel's Terrabel flag.
FrontEndQJ3 frontEndQJ3(const OscilloscopeChannelSettings& channel, bool differential, bool terrabel,
                        bool tenaxil);

// The pair number of two channels ({0,1} 0, {0,2} 1, {0,3} 2, {1,2} 3, {1,3} 4, {2,3} 5).
uint8_t channelPairQJ3(uint16_t a, uint16_t b);

// Where an enabled channel stands among the enabled ones, for the two-channel lookups.
struct ChannelPlaceQJ3 {
    uint8_t pair = 0;    // channelPairQJ3 of the first two enabled channels
    bool two = false;    // exactly two channels enabled
    bool second = false; // this channel is the second of them
};

// A channel's calibration values in a mode: the half span in raw codes, the 12-bit offset
// (before masking) and the ADC fine-gain byte where the mode's lookup has one.
struct CalibrationValuesQJ3 {
    int64_t halfSpan = 0;
    int16_t offset = 0;
    std::optional<uint16_t> gain;
};
CalibrationValuesQJ3 calibrationValuesQJ3(const CalibrationQJ3& calibration, uint32_t mode, uint8_t bits,
                                          uint16_t channel, const FrontEndQJ3& frontEnd,
                                          const ChannelPlaceQJ3& place);

// What the front ends hand to the trigger records: half = 2^(resolution - 1) and each channel's
// half span in raw codes.
struct FrontEndsQJ3 {
    double half = 0;
    std::array<int64_t, 4> halfSpan {};
};

// One channel's trigger source: its four thresholds relative to the range, U, V and S of its
// record, and the block's trigger fields after its combination rule (and its times, when its kind
// and condition are timed). Throws std::runtime_error for a kind or condition the board lacks.
struct TriggerSourceQJ3 {
    std::array<double, 4> thresholds {};
    uint8_t u = 0;
    uint8_t v = 0;
    uint8_t s = 0;
    BlockTriggerFieldsQJ3 fields;
};
// index is the channel's number (the window rules of some kinds apply to the first only),
// channelBit the bit of the enabled channel count the rules set (1, 2 or 4).
TriggerSourceQJ3 triggerSourceQJ3(const OscilloscopeChannelSettings& channel, uint16_t index,
                                  uint8_t channelBit, double rate, const BlockTriggerFieldsQJ3& before);
// The trigger control byte of a block start and the time-out in words (0 without a positive one).
uint8_t triggerControlQJ3(uint32_t enabledCount, bool tenaxil, double timeout);
uint32_t triggerTimeoutWordsQJ3(double timeout, double rate, uint32_t sampleStep);
// The records in the block's four slots: one enabled channel fills all four, two fill two each,
// otherwise slot k holds channel k's.
std::array<TriggerRecordQJ3, 4> triggerSlotsQJ3(const std::array<TriggerRecordQJ3, 4>& records,
                                                const std::vector<uint16_t>& enabled);

// The block's layout fields from the decimation, the core layout and the record window.
BlockLayoutFieldsQJ3 blockLayoutQJ3(uint32_t mode, uint8_t bits, uint32_t enabledCount,
                                    const DecimationQJ3& d, const CoreLayoutQJ3& layout,
                                    const RecordWindowQJ3& window);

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
    bool stop() override;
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
    std::atomic<uint32_t> m_sampleCounter {0};
    uint16_t m_triggerTimestamp = 0;
    uint32_t m_triggerOffset = 0;
    uint64_t m_validCount = 0;
    int32_t m_tenaxilPhase = 0;
    std::array<std::atomic<bool>, 4> m_terrabelLatched {};
    std::array<uint16_t, 2> m_timestampWords {};

    // Written by start, read by the post-processing pool tasks: atomics, so those tasks never
    // wait for the run mutex.
    std::array<std::atomic<uint64_t>, 4> m_rawMin {}, m_rawZero {}, m_rawMax {};
    std::array<ResistanceConstantsQJ3, 4> m_resistance {};
    std::array<bool, 4> m_resistanceActive {};
    std::array<ResistanceChannelQJ3, 4> m_resistanceChannel {};

    std::array<uint16_t, 4> m_register27Shadow {};
    std::array<uint16_t, 4> m_register32Shadow {};
    AcquisitionBlockQJ3 m_lastBlock {};
    std::vector<uint8_t> m_tenaxilResults = std::vector<uint8_t>(CHANNELS, 0);
    // The block read's transfer buffer (under the run mutex).
    std::vector<uint8_t> m_readBuffer;
};

} // namespace Morvak::QJ3
