// The QJ6 family's oscilloscope driver: the register and command layer (FPGA registers, the I2C
// devices behind the FX2, SPI frames to the ADC), construction from the EEPROM calibration,
// start (clock path, synthesizer, front end, the 63-byte acquisition packet) and the data-ready
// handling, the per-segment status records and the block read.
//
// Settled contracts (the simulated board, tools/usbsim/boards/qj6.cpp, answers the register and
// read layouts below as the driver uses them):
// - Names follow the core's register layer: setChannelRelays, writeAdcConfiguration,
//   writeAdcGains, readTemperature, readTriggerStatus, writeOhmCalibration; the hardware
//   interface's overrides keep the hardware layer's names.
// - writeAdcGains's 8 gain bytes are the ADC trims t0..t7: clock mode 0 the 8 bytes of the
//   double gain500[r]; mode 1 the float gain200[r] of channel 1 then of channel 2; mode 3 the
//   int16 gain100[r] of channel 1 in t0-t1 and of channel 2 in t4-t5. The coarse step n is the
//   "EFSG" byte of the clock mode; the temperature factors are g0, g1.
// - Status records: counter range R = the per-channel segment depth (the start's blocks value,
//   halved with two channels enabled), interleave flag = singleChannel, clock divider = the start's, segment
//   count = segments, pre-sample offset 24. A multi-segment status read takes s - min(register 10, s)
//   records. Each record's six register reads end with register 20, after which the board presents the next
//   segment.
// - Block read (opcode 3): segment k takes m = 2 * R words of a channel's sample memory from k * m,
//   its record the first R of them (the board reads the rest as 0); the start address counts
//   words of four (of eight in the single-channel configuration, whose one channel has both
//   converters). Channel code 0 reads that one channel, else 1 + the channel's place among the
//   recording channels. Each channel keeps a read-ahead from the oldest waiting segment on: that
//   segment's m words while at most one waits or a segment has more than 0xFFFFF words, every
//   waiting segment when they make at most 0x200000 words, else about a mebiword (two segments
//   at least). Reads copy from it, as often as asked, from (position - preSamples + start) mod R
//   of the front segment's ring, wrapping inside it; releaseRecord moves every read-ahead on by m
//   and drops the front status record, and a used-up read-ahead is read anew.
// - Command 243 carries "EOH3" of "ESCP" as a uint64 and a uint16 sent big-endian, only for
//   ohmKind 3.
// - io 0x50018 is the clock trim in ppm (double): non-finite or |ppm| > 1000 answers 4;
//   |ppm| < 1e-9 counts as 0. setCombineMode resets it to 0.
// - Caches (relay codes, DAC values, channel-3 words, the synthesizer setting) change only when
//   their write is issued and, after a failure, hold what was written; they start at values no
//   request has, so the first start writes everything.
// - An exception in the triggered or data-ready handler ends the measurement with the
//   measurement-aborted event instead of leaving a host waiting; the Tenaxil second start, host
//   start and stop are serialised by one driver mutex; the Tenaxil second start runs only for
//   ohmKind < 3.
// - Post-trigger fields are computed in 64 bits; a field that would exceed 32 bits makes start
//   return false. A start failing after the stream started stops the stream.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "drivers/qj6/calibration_qj6.h"
#include "drivers/qj6/protocol_qj6.h"
#include "drivers/qj6/startplan_qj6.h"
#include "drivers/qj6/synthesizer_qj6.h"
#include "usb/deviceshadow.h"
#include "usb/hardware_fx2.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace Morvak {
class EepromIFF;
class AbstractHardwareGenerator;
} // namespace Morvak

namespace Morvak::QJ6 {

class CombiDetectZCQQJ6;

// One segment's trigger status, 28 bytes as the hardware interface reads it.
struct StatusRecordQJ6 {
    uint32_t position = 0;
    uint32_t preSamplePosition = 0;
    uint16_t timestamp = 0;
    std::array<uint8_t, 3> channelFlags {};
    std::array<uint8_t, 6> inputFlags {};
    uint8_t timeout = 0;
    uint8_t force = 0;
    uint8_t combination = 0;
    int32_t correction = 0;
};

namespace QJ6Io {
inline constexpr uint32_t TEMPERATURE = 0x4000D;
inline constexpr uint32_t TIMESTAMP_STEP = 0x5000A;
inline constexpr uint32_t TIMESTAMP = 0x5000B;
inline constexpr uint32_t CLOCK_TRIM_PPM = 0x50018;
inline constexpr uint32_t FINE_CORRECTION = 0x5001B;
// The raw calibration block: read it, compare a block with it, write a block (the last two only
// for a block that decodes and names this unit's serial number).
inline constexpr uint32_t EEPROM_READ = 0x3000000;
inline constexpr uint32_t EEPROM_COMPARE = 0x3000001;
inline constexpr uint32_t EEPROM_WRITE = 0x3000002;
} // namespace QJ6Io

class HardwareOscilloscopeQJ6 final : public AbstractHardwareOscilloscopeFX2 {
public:
    static constexpr uint32_t PRE_SAMPLE_OFFSET = QJ6_PRE_SAMPLE_OFFSET;
    static constexpr uint32_t PACKET_SIZE = QJ6_PACKET_SIZE;

    // Throws AbstractHardware::ENoCalibration for a bad tree, and what the device accesses and
    // the synthesizer programming throw.
    HardwareOscilloscopeQJ6(std::shared_ptr<FX2> fx2, const EepromIFF& eeprom, uint16_t channelCount);
    ~HardwareOscilloscopeQJ6() override;

    // ---- hardware interface ----
    void eventDataReady() override;
    void eventTriggered() override;
    bool isTimeoutTriggered() override;
    bool isForceTriggered() override;
    bool isChannelTriggered(uint16_t channel) override;
    bool isTriggerInputTriggered(uint32_t id) override;
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    StopResult stop() override;
    const std::vector<uint8_t>* getTenaxilData() override { return &m_tenaxilResults; }
    uint32_t getCompletedSegmentCount() override;
    uint64_t getValidPreSampleCount() override;
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    DataRawType getDataRawType(uint16_t channel) override;
    void setCombineMode(int32_t mode) override;
    uint64_t getSampleCounterModulus() override;
    bool getCombineTriggerFlag() override;
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;
    // Block mode: any range of the front segment, as often as asked; the memory of the waiting
    // segments is read ahead once per channel (the read-ahead), then copied from.
    uint32_t readData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    // Block mode: the front segment is done with; its status record goes and the read-ahead
    // moves to the next segment.
    bool releaseRecord() noexcept override;
    // The USB base's shift, then ohms (float32, in place) for the resistance-coupled channels
    // other than the third; a calibration that would divide by zero gives the range's ends, never
    // NaN.
    uint32_t postProcessData(void** buffers, uint16_t channelCount, uint32_t count) override;
    uint64_t getSampleCounter() override;
    // Moves the front record's position to counter; the pre-sample position follows by the
    // step, a step beyond half the counter range counting as a wrap.
    void setSampleCounter(uint64_t counter) override;

    // ---- register and command layer ----
    void setChannelRelays(uint16_t channel, uint8_t code, uint16_t offsetDac);
    // Forgets every shadow below (front ends, channel 3, the clock programming) when a transfer
    // failed on the bus since the last ask (ShadowEpoch): what a failed exchange may have changed
    // is unknown, and the next start sends it again.
    void forgetShadowsAfterFailure() REQUIRES(m_runMutex);
    // The offset DAC (0x0F) of channel 0 or 1 at volts along the channel's calibrated code
    // span [low, high] and volt span: low + nearest(volts / step), limited to the span; the
    // volts actually set. Without a span (high <= low, a volt span not above 0) or for NaN
    // volts it writes the low code and returns 0.
    double setChannelOffset(uint16_t channel, double volts);
    void writeAdcConfiguration(int32_t clockMode, uint8_t enabledSet);
    void writeAdcGains(int32_t clockMode, uint8_t coarseStep, std::array<uint8_t, 8> trims,
                       std::optional<std::array<double, 2>> factors);
    void writeAdcRegisters(std::span<const std::array<uint8_t, 3>> entries);
    float readTemperature() REQUIRES(m_runMutex);
    void readTriggerStatus() REQUIRES(m_runMutex);
    bool writeOhmCalibration();
    void sendReadDone();
    // The probe test of the "EOH3" instruments: six windows of the record per enabled channel.
    void evaluateTenaxilKind3() REQUIRES(m_runMutex);

    // One resistance conversion (kinds 1, 2 and 3) of a code; limited to [0, rTop].
    static float ohmsOf(int kind, double code, double zero, double volts, double rTop,
                        const std::array<float, 4>& p, int parameter, double q);

    // ---- state the tests read ----
    const CalibrationQJ6& calibration() const { return m_calibration; }
    int32_t clockMode()
    {
        RecursiveMutexLock hold(m_runMutex);
        return m_clockMode;
    }
    bool ohmSupport() const { return m_ohmSupport; }
    double clockTrimPpm()
    {
        RecursiveMutexLock hold(m_runMutex);
        return m_clockTrimPpm;
    }
    std::deque<StatusRecordQJ6> statusRecords()
    {
        RecursiveMutexLock hold(m_runMutex);
        return m_status;
    }
    CombiDetectZCQQJ6* combineDetector();

    // The generator that follows the sample clock (set by the opener); a weak link.
    void linkGenerator(const std::shared_ptr<AbstractHardwareGenerator>& generator);
    // The clock synthesizer (and its lock), shared with the generator.
    const std::shared_ptr<ClockSynthesizerQJ6>& synthesizer() const { return m_synth; }

    // The trim byte encoding of -63..63, and its decoding.
    static uint8_t encodeTrim(int value);
    static int decodeTrim(uint8_t byte);
    // The ADC trims after the temperature gains (clock mode, coarse step n in/out).
    static std::array<uint8_t, 8> applyGainFactors(int32_t clockMode, uint8_t& coarseStep,
                                                   std::array<uint8_t, 8> trims, double g0, double g1);

private:
    class SynthesizerBus;

    bool isBlockOfThisUnit(const uint8_t* block, uint64_t length);

    bool startLocked(const OscilloscopeSettings& settings, bool initOnly) REQUIRES(m_runMutex);
    bool startSteps(const OscilloscopeSettings& settings, bool initOnly) REQUIRES(m_runMutex);
    // The start's steps, in the order startSteps runs them.
    ClockPathQJ6 startClockPath(const OscilloscopeSettings& settings, const StartKindQJ6& kind)
        REQUIRES(m_runMutex);
    void startFrontEnds(const OscilloscopeSettings& settings, const StartKindQJ6& kind, uint8_t bits)
        REQUIRES(m_runMutex);
    RecordWindowQJ6 startRecordWindow(const OscilloscopeSettings& settings, const StartKindQJ6& kind,
                                      uint64_t tenaxilLength) REQUIRES(m_runMutex);
    // Nothing for a record longer than the hardware counts.
    std::optional<MemoryLayoutQJ6> startMemoryLayout(const OscilloscopeSettings& settings,
                                                     const StartKindQJ6& kind, double rate, uint64_t length)
        REQUIRES(m_runMutex);
    TriggerInputsQJ6 startTriggerIo(const OscilloscopeSettings& settings, bool tenaxil) REQUIRES(m_runMutex);
    // The rate measured at; nothing when no stream block factor fits.
    std::optional<double> startStreamRate(const StartKindQJ6& kind, uint8_t bits, double rate)
        REQUIRES(m_runMutex);
    // Nothing for a packet field beyond 32 bits.
    std::optional<SampleClockQJ6> startDataPath(const StartKindQJ6& kind, double rate,
                                                const TriggerInputsQJ6& inputs, const RecordWindowQJ6& window)
        REQUIRES(m_runMutex);
    PacketTriggerEntriesQJ6 startTriggerEntries(const OscilloscopeSettings& settings,
                                                const StartKindQJ6& kind, double rate) REQUIRES(m_runMutex);
    // False when the stream did not start or the packet was refused.
    bool startSend(const OscilloscopeSettings& settings, const StartKindQJ6& kind, const ClockPathQJ6& clock,
                   double rate, const MemoryLayoutQJ6& layout, const TriggerInputsQJ6& inputs,
                   const SampleClockQJ6& sampleClock, const PacketTriggerEntriesQJ6& entries)
        REQUIRES(m_runMutex);
    void updateRawLimits();
    void channel3Front(const OscilloscopeSettings& settings) REQUIRES(m_runMutex);
    void ohmCurrentSource(uint16_t channel, const OscilloscopeSettings& settings, uint32_t r)
        REQUIRES(m_runMutex);
    // Whether the device notice being handled (triggered or data ready) is one of the block or
    // stream in progress; the caller holds the run mutex.
    bool isNoticeOfCurrentRun() REQUIRES(m_runMutex);

    // Start, stop, the event handlers and the record queries: the Tenaxil restart on the event
    // loop and the host's calls take it in turn (recursive: the handlers read data through it).
    // Each field below says what keeps it whole: the run mutex (GUARDED_BY, checked by the `tsa`
    // pass), or, in a comment, why it needs none.
    RecursiveMutex m_runMutex IN_LOCK_TIER(driverRun);
    // Set by the constructor, read only afterwards.
    CalibrationQJ6 m_calibration;
    std::shared_ptr<SynthesizerBus> m_synthBus;
    std::shared_ptr<ClockSynthesizerQJ6> m_synth; // keeps its bus alive for the generator
    uint16_t m_channelCount;
    bool m_ohmSupport = false;
    // The clock path and the synthesizer's last programming.
    int32_t m_clockMode GUARDED_BY(m_runMutex) = 0;
    ClockSettingQJ6 m_clockSetting GUARDED_BY(m_runMutex);
    bool m_clockProgrammed GUARDED_BY(m_runMutex) = false;
    bool m_clockOutputOn GUARDED_BY(m_runMutex) = false;
    uint8_t m_resolutionLast GUARDED_BY(m_runMutex) = 0;
    uint8_t m_enabledChannelsLast GUARDED_BY(m_runMutex) = 0xFF;
    double m_clockTrimPpm GUARDED_BY(m_runMutex) = 0.0;
    // The memory layout of the run.
    bool m_singleChannel GUARDED_BY(m_runMutex) = true;
    uint32_t m_segments GUARDED_BY(m_runMutex) = 1;
    uint64_t m_blocks GUARDED_BY(m_runMutex) = 0;
    uint32_t m_divider GUARDED_BY(m_runMutex) = 1;
    bool m_triggerEnabled GUARDED_BY(m_runMutex) = false;
    // Written by start and the data-ready handler, read by the post-processing pool tasks, which
    // must never wait for the run mutex: the Tenaxil evaluation holds it while it waits for them.
    std::atomic<uint64_t> m_rawMin {0}, m_rawZero {0}, m_rawMax {0};
    bool m_unipolarHalf GUARDED_BY(m_runMutex) = true;
    float m_temperature GUARDED_BY(m_runMutex) = 0.0f / 0.0f;
    int32_t m_tenaxilPhase GUARDED_BY(m_runMutex) = 0;
    std::unique_ptr<OscilloscopeSettings> m_tenaxilSettings GUARDED_BY(m_runMutex);
    // Written under the run mutex by the probe test's evaluation; the host reads it through
    // getTenaxilData once the test has ended (its data ready emitted), never while it runs.
    std::vector<uint8_t> m_tenaxilResults;
    std::weak_ptr<AbstractHardwareGenerator> m_generator GUARDED_BY(m_runMutex);
    std::deque<StatusRecordQJ6> m_status GUARDED_BY(m_runMutex);
    // A notice is tagged with the start that was latest when it arrived, which may be the next
    // start already: the instrument sent it before the stop or the new packet, but it was still on
    // its way. The tag of the start whose packet the instrument took last, and of the start whose
    // run is over (stopped, or its block's data ready taken): notices of neither are the run's.
    uint64_t m_sentTag GUARDED_BY(m_runMutex) = 0;
    uint64_t m_endedTag GUARDED_BY(m_runMutex) = 0;
    // Which runs ask the instrument whether a block notice can be the block's own.
    LateBlockNotices m_lateNotices GUARDED_BY(m_runMutex);
    // The valid pre-samples of the last record released, which the count keeps describing
    // once the queue is empty, until the next start.
    uint64_t m_releasedValidPreSamples GUARDED_BY(m_runMutex) = 0;
    // The front ends' shadows.
    ShadowEpoch m_shadowEpoch GUARDED_BY(m_runMutex);
    std::array<uint16_t, 2> m_relayShadow GUARDED_BY(m_runMutex) {0xFFFF, 0xFFFF};
    std::array<uint32_t, 2> m_dacShadow GUARDED_BY(m_runMutex) {0xFFFFFFFF, 0xFFFFFFFF};
    std::array<uint32_t, 2> m_channelCoupling GUARDED_BY(m_runMutex) {};
    uint32_t m_ch3Relay GUARDED_BY(m_runMutex) = 0xFFFFFFFF;
    std::array<uint32_t, 2> m_ch3Dac GUARDED_BY(m_runMutex) {0xFFFFFFFF, 0xFFFFFFFF};
    std::array<uint32_t, 2> m_ch3Bytes GUARDED_BY(m_runMutex) {0xFFFFFFFF, 0xFFFFFFFF};
    // Written by start under the run mutex; read without it by postProcessData, whose pool tasks
    // must not wait for it (as the raw limits above) and which the front object's call lock keeps
    // apart from a start; the probe test's evaluation reads them under it.
    std::array<double, 2> m_ohmCurrent {};
    std::array<uint32_t, 2> m_channelRange {};
    // Block read caches, one per channel.
    std::vector<std::vector<uint16_t>> m_cache GUARDED_BY(m_runMutex);
    std::vector<uint64_t> m_readOffset GUARDED_BY(m_runMutex);
};

} // namespace Morvak::QJ6
