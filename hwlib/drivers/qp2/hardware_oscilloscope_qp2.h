// The QP2: a one-channel probe-shaped oscilloscope on an FX2 controller, without a generator.
// Its front end takes a gain code through I2C (device 0x20, register 2) and its offset and gain
// DAC words as one SPI command of six 2-byte writes; the FPGA takes a 27-byte acquisition
// packet. Raw codes are 10 bits (0 .. 1023, zero 512) in 16-bit words.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "core/formats/iffchunk.h"
#include "core/runtime/annotatedmutex.h"
#include "drivers/qp2/calibration_qp2.h"
#include "drivers/qp2/protocol_qp2.h"
#include "usb/deviceshadow.h"
#include "usb/hardware_fx2.h"

namespace Morvak::QP2 {

// Gain code of each range index (AC coupling; DC adds 1).
inline constexpr std::array<uint8_t, RANGE_COUNT> GainCodes {0x36, 0x76, 0xB6, 0xC6, 0xD6, 0xE6,
                                                             0xCA, 0xDA, 0xEA, 0xCC, 0xDC, 0xEC};
inline constexpr uint8_t I2C_FRONT_END = 0x20;

// What the record window of a start settles, for the packet.
struct RecordWindowQP2 {
    bool stream = false;
    bool blockTrigger = false; // a block that waits for its trigger
    bool waitForEver = false;  // the trigger time-out is -1
    double rate = 0;
    uint64_t length = 0;
    uint64_t preSamples = 0;
    uint64_t validPreSamples = 0; // the valid pre-samples asked for
    uint32_t divider = 1;
    uint32_t timeoutSamples = 0; // 0 for a stream and for "wait for ever"
};

// The packet's mode bytes, divider and record counts from the window (no trigger).
// transferWords: half the data endpoint's packet size.
ConfigurePacketFieldsQP2 packetHeaderQP2(const RecordWindowQP2& window, uint16_t transferWords);
// The trigger entry of a channel's trigger kind and levels. Throws std::runtime_error "Trigger kind
// not supported!" for a kind the board lacks.
TriggerEntryQP2 triggerEntryQP2(const OscilloscopeChannelSettings& channel);

class HardwareOscilloscopeQP2 final : public AbstractHardwareOscilloscopeFX2 {
public:
    // Reads the FPGA version (register 1) and decodes the calibration for the device's USB
    // product id; the calibration's std::runtime_error leaves the constructor.
    HardwareOscilloscopeQP2(std::shared_ptr<FX2> fx2, const EepromIFF& eeprom);
    ~HardwareOscilloscopeQP2() override;

    void eventDataReady() override;
    void eventTriggered() override;
    bool isTimeoutTriggered() override { return m_timeoutTriggered; }
    bool isForceTriggered() override { return m_forceTriggered; }
    bool isChannelTriggered(uint16_t channel) override { return channel == 0 && m_channelTriggered; }
    // Exchange failures and "Trigger kind not supported!" pass to the caller as exceptions. A
    // start that fails after the data stream was started stops the stream again.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    StopResult stop() override;
    uint64_t getDataRawMin(uint16_t) override { return 0; }
    uint64_t getDataRawZero(uint16_t) override { return 512; }
    uint64_t getDataRawMax(uint16_t) override { return 1023; }
    uint64_t getSampleCounterModulus() override { return 0; }
    uint32_t readData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;

    const CalibrationQP2& calibration() const { return m_calibration; }

private:
    // Skipped while the instrument is known to hold all three (DeviceShadow); a failed exchange
    // throws (the start fails) and leaves them unknown.
    void configureFrontEnd(uint8_t gainCode, uint16_t offset, uint16_t gain);
    // The start's steps, in the order start runs them.
    void startFrontEnd(const OscilloscopeChannelSettings& channel) REQUIRES(m_runMutex);
    // Nothing when no stream block factor fits.
    std::optional<RecordWindowQP2> startRecordWindow(const OscilloscopeSettings& settings)
        REQUIRES(m_runMutex);
    // False when the stream did not start or the instrument refused the packet.
    bool startSend(const RecordWindowQP2& window, const ConfigurePacketFieldsQP2& fields)
        REQUIRES(m_runMutex);
    // The trigger flags cleared and the packet sent as the run's, under the status mutex.
    bool sendRunPacket(ConfigurePacketQP2& packet, bool armed) REQUIRES(m_runMutex);

    CalibrationQP2 m_calibration;
    // Held by start while it writes the run's settings (trigger kind, record, rate, pre-samples)
    // and by the data-ready handler while it counts the valid samples from them, so that a late
    // data ready of the previous run never reads a start half done.
    Mutex m_runMutex;
    // Which runs ask the instrument whether a block notice is theirs; the first two of a driver
    // ask too, since a unit reopened at once may still send its last run's notices.
    LateBlockNotices m_lateNotices GUARDED_BY(m_runMutex) {2};
    bool m_runSent GUARDED_BY(m_runMutex) = false;
    // The trigger flags below, latched from register 4 by the triggered handler, against the start
    // that clears them (from the clearing until its packet went out): register 4 names the cause of
    // the run in progress (the packet that arms a run clears it), so a notice of a run before finds
    // no cause once the next run's packet went out. A stop never takes it.
    Mutex m_statusMutex IN_LOCK_TIER(driverStatus);
    TriggerNotices m_triggerNotices GUARDED_BY(m_statusMutex);
    // The front end's gain code, offset word and gain word as the instrument holds them.
    DeviceShadow<std::tuple<uint8_t, uint16_t, uint16_t>> m_frontEnd;
    std::atomic<bool> m_channelTriggered {false};
    std::atomic<bool> m_timeoutTriggered {false};
    std::atomic<bool> m_forceTriggered {false};
};

} // namespace Morvak::QP2
