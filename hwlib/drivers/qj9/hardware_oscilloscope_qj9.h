// The four-channel oscilloscopes of the QJ9 family on their FX2 controller: input relays and
// offset DACs as SPI frames (opcode 36), the 50-byte acquisition packet, latched trigger
// status, valid-sample count, block reads, resistance conversion and the Tenaxil probe test one
// channel at a time.
//
// Threading: the data-ready handler (the instrument's loop) and the host's start and stop are
// serialised by one driver mutex, because the Tenaxil test restarts the measurement from the
// handler. The mutex is a leaf: the handler emits only after releasing it, and the triggered
// handler (which the FX2 base's stop may wait for) never takes it. The triggered handler takes
// the status mutex instead, which a start holds from clearing the trigger flags until its packet
// went out (a stop never takes it), and emits after releasing it. A host's block read takes the
// window the handler sets under the driver mutex; the raw limits, which the handler rewrites for
// every stream block while the host converts the last one, are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/runtime/annotatedmutex.h"
#include "drivers/qj9/calibration_qj9.h"
#include "drivers/qj9/protocol_qj9.h"
#include "usb/deviceshadow.h"
#include "usb/hardware_fx2.h"

namespace Morvak::QJ9 {

inline constexpr uint32_t PRODUCT_QJ9 = 15;
inline constexpr uint32_t PRODUCT_QJ9D = 20;
inline constexpr uint32_t PRODUCT_QW9D = 39;
inline constexpr uint32_t PRODUCT_RQB6009DW = 40;

// The voltage range index each resistance range index measures with.
inline constexpr std::array<uint8_t, RANGE_COUNT> ResistanceVoltageRange {0, 0, 1, 1, 3, 3, 4, 4, 4};
inline constexpr std::array<double, RANGE_COUNT> VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
inline constexpr std::array<double, RANGE_COUNT> ResistanceRanges {100,    200,     1'000,   2'000,    10'000,
                                                                   20'000, 100'000, 200'000, 1'000'000};

// The resistance model of one channel (a0 .. a3) and the scale of its codes.
struct ResistanceConversion {
    std::array<double, 4> a {};
    double zero = 0.0;         // the raw zero code
    double voltsPerCode = 0.0; // V / (maximum - zero)
    double resistanceRange = 0.0;
};

// The code to ohms conversion of a resistance channel, in place: `count` 16-bit codes at the
// start of `buffer` become `count` floats (the buffer holds 4 × count bytes), from the last to
// the first so that no code is overwritten before it is read. Ohms below 0 (or not a number)
// become 0.
void convertResistanceQJ9(void* buffer, uint32_t count, const ResistanceConversion& conversion);

// What the record window of a start settles, for the packet and the trigger records.
struct RecordWindowQJ9 {
    bool stream = false;
    bool combined = false; // combined through the cable
    double rate = 0;
    uint64_t length = 0;
    uint8_t bits = 0;
    uint64_t preSamples = 0;
    uint64_t validPreSamples = 0; // the valid pre-samples asked for
    bool armed = false;           // a block whose channels' triggers are armed
    bool timeoutActive = false;
    uint32_t divider = 0;
};

// The packet's mode bytes, divider and record counts from the window (no trigger, no lanes).
ConfigurePacketFieldsQJ9 packetHeaderQJ9(const RecordWindowQJ9& window);
// The armed block's time-out and the enabled channels' trigger entries and sources, their levels
// taken through the resistance model for resistance-coupled channels. Throws std::runtime_error
// "Trigger kind not supported!" for a kind the board lacks.
TriggerRecordsQJ9 triggerRecordsQJ9(const OscilloscopeSettings& settings, const CalibrationQJ9& calibration,
                                    const RecordWindowQJ9& window);

class HardwareOscilloscopeQJ9 final : public AbstractHardwareOscilloscopeFX2 {
public:
    HardwareOscilloscopeQJ9(std::shared_ptr<FX2> fx2, const EepromTree& tree);
    ~HardwareOscilloscopeQJ9() override;

    void eventDataReady() override;
    void eventTriggered() override;
    // A failed event-pipe transfer of a block run not yet triggered reads the trigger status back
    // first (the lost message may have been the triggered notice); the rest as the FX2 base does.
    void onDeviceEvent(uint32_t event) override;
    bool isTimeoutTriggered() override { return m_timeoutTriggered; }
    bool isForceTriggered() override { return m_forceTriggered; }
    bool isChannelTriggered(uint16_t channel) override;
    bool isTriggerInputTriggered(uint32_t id) override;
    // Failures (command failures, FPGA reloads, "Trigger kind not supported!") give false.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    StopResult stop() override;
    const std::vector<uint8_t>* getTenaxilData() override { return &m_tenaxilResults; }
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    bool isRangeMaxReachable(uint16_t channel) override;
    void setCombineMode(int32_t mode) override;
    bool getCombineTriggerFlag() override { return m_triggerInputTriggered; }
    uint64_t getSampleCounterModulus() override { return 0; }
    uint32_t readData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    uint32_t postProcessData(void** buffers, uint16_t channelCount, uint32_t count) override;

    const CalibrationQJ9& calibration() const { return m_calibration; }
    // The clock source the FPGA runs; -1 after a failed reload (the next start reloads).
    int clockSource() const { return m_clockSource; }
    bool tenaxilRunning() const { return m_tenaxilActive; }

private:
    // Rewritten by the data-ready handler (in stream mode for every block) while the host
    // converts a block with them: each field is read and written whole.
    struct RawLimits {
        std::atomic<uint64_t> min {1};
        std::atomic<uint64_t> zero {0x8000};
        std::atomic<uint64_t> max {0xFFFF};
        std::atomic<bool> maxReachable {true};
    };

    bool startLocked(const OscilloscopeSettings& settings, bool initOnly) REQUIRES(m_mutex);
    // The start's groups of steps, in the order startLocked runs them.
    void startTenaxil(const OscilloscopeSettings& given) REQUIRES(m_mutex);
    void startClockPath(const OscilloscopeSettings& s) REQUIRES(m_mutex);
    void startFrontEnds(const OscilloscopeSettings& s, bool tenaxil) REQUIRES(m_mutex);
    // Nothing when no stream block factor fits.
    std::optional<RecordWindowQJ9> startRecordWindow(const OscilloscopeSettings& s, bool tenaxil)
        REQUIRES(m_mutex);
    TriggerRecordsQJ9 startTriggerRecords(const OscilloscopeSettings& s, const RecordWindowQJ9& window)
        REQUIRES(m_mutex);
    // False when the stream did not start or the instrument refused the packet.
    bool startSend(const RecordWindowQJ9& window, ConfigurePacketFieldsQJ9 fields) REQUIRES(m_mutex);
    // The trigger flags cleared and the packet sent as the run's, under the status mutex.
    bool sendRunPacket(ConfigurePacketQJ9& packet, bool armed) REQUIRES(m_mutex);
    // Register 2 read and latched as a triggered notice of the run has it; `standIn`: for a notice a
    // failed pipe transfer may have carried, taken only when the status read names a cause.
    void latchTriggerStatus(bool standIn);
    // 1 when a frame was sent (the device was not known to hold the value: DeviceShadow), else 0;
    // a failed exchange throws (the start fails) and leaves the value unknown.
    int writeRelay(std::size_t channel, uint8_t code);
    int writeOffset(std::size_t channel, uint16_t value);
    std::size_t rangeOf(std::size_t channel) const; // mapped for resistance coupling
    void updateRawLimits();
    // Runs after a Tenaxil measurement; true when the test has ended (data ready goes out).
    bool tenaxilStep() REQUIRES(m_mutex);
    void endTenaxil() REQUIRES(m_mutex);

    Mutex m_mutex IN_LOCK_TIER(driverRun);
    // The trigger flags below, latched from register 2 by the triggered handler, against the start
    // that clears them: register 2 names the cause of the run in progress (the packet that arms a
    // run clears it), so a notice of a run before finds no cause once the next run's packet went out.
    Mutex m_statusMutex IN_LOCK_TIER(driverStatus);
    TriggerNotices m_triggerNotices GUARDED_BY(m_statusMutex);
    // The run's triggered event went out (a notice and a failed pipe transfer standing in for it
    // may both be taken): it goes out once a run.
    bool m_triggerAnnounced GUARDED_BY(m_statusMutex) = false;
    // Which runs ask the instrument whether a block notice is theirs; the first two of a driver
    // ask too, since a unit handed back (by a combination) may still send its last run's notices.
    LateBlockNotices m_lateNotices GUARDED_BY(m_mutex) {2};
    bool m_runSent GUARDED_BY(m_mutex) = false;
    CalibrationQJ9 m_calibration;
    std::array<DeviceShadow<uint16_t>, CHANNEL_COUNT> m_relay {};
    std::array<DeviceShadow<uint16_t>, CHANNEL_COUNT> m_offset {};
    std::array<std::optional<uint16_t>, CHANNEL_COUNT> m_savedRelay {};
    std::array<std::optional<uint16_t>, CHANNEL_COUNT> m_savedOffset {};
    std::array<RawLimits, CHANNEL_COUNT> m_limits {};
    std::array<std::atomic<bool>, CHANNEL_COUNT> m_channelTriggered {};
    std::atomic<bool> m_triggerInputTriggered {false};
    std::atomic<bool> m_timeoutTriggered {false};
    std::atomic<bool> m_forceTriggered {false};
    int m_clockSource = 1;
    int32_t m_combineMode = 0;
    int32_t m_combineCorrection = 0;
    std::atomic<bool> m_tenaxilActive {false};
    uint16_t m_tenaxilChannel = CHANNEL_COUNT;
    std::unique_ptr<OscilloscopeSettings> m_tenaxilSettings GUARDED_BY(m_mutex);
    std::vector<uint8_t> m_tenaxilResults = std::vector<uint8_t>(CHANNEL_COUNT, 0);
};

} // namespace Morvak::QJ9
