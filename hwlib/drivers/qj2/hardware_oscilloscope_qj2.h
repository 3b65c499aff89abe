// The QJ2's two-channel oscilloscope over its FX2 controller: input relays and calibration DACs
// per channel (sent only when they change, or after an FPGA image swap), one FPGA image per
// resolution, the 34-byte acquisition packet, the record's place in the circular acquisition
// memory after data ready, and the conversion of resistance channels to ohms.
//
// The FPGA registers it reads: 2 (status of a block measurement), 3 (memory write position in
// bytes, 19 bits), 7 and 9 (FPGA version words). Commands: 0xF0 {channel, relay word LE}, 0xF1
// {channel, three DAC words}.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "drivers/qj2/calibration_qj2.h"
#include "drivers/qj2/protocol_qj2.h"
#include "drivers/qj2/startplan_qj2.h"
#include "usb/deviceshadow.h"
#include "usb/hardware_fx2.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Morvak::QJ2 {

class HardwareGeneratorQJ2;

// The acquisition memory in samples: 256 Ki one-byte samples at 8 bits, 128 Ki two-byte above.
constexpr uint32_t memorySamplesQJ2(uint8_t resolution)
{
    return resolution <= 8 ? 262'144 : 131'072;
}

// The record's first sample after the trigger (the sample counter the FX2 base reads from) as
// a memory index, from the write position p' (register 3 in samples, less the FPGA's lag) of a
// record of recordLength samples with preSamples before its trigger: p' - post-trigger samples,
// reduced into the memory (p' may be negative: a failed register read gives -2).
uint32_t triggerPositionQJ2(int64_t writePosition, uint64_t recordLength, uint64_t preSamples,
                            uint32_t memorySamples);

// The FPGA's lag of register 3 behind the last stored sample, in samples, by resolution.
constexpr int64_t writePositionLagQJ2(uint8_t resolution)
{
    return resolution == 16 ? 1 : (resolution == 12 || resolution == 14) ? 2 : 0;
}

// What a QJ2 whose EEPROM holds a resistance record (calibration format 1 or 2) adds to the
// capability record: per channel the resistance coupling with its eight ranges and the
// probe-contact test.
void addResistanceCapabilitiesQJ2(OscilloscopeCapabilities& capabilities);

class HardwareOscilloscopeQJ2 final : public AbstractHardwareOscilloscopeFX2 {
public:
    // Relay word of voltage range index 0..8 (DC coupling adds 0x0020).
    static constexpr std::array<uint16_t, 9> VOLTAGE_RELAY_WORDS {0x8012, 0x4012, 0x2012, 0x8401, 0x4401,
                                                                  0x2401, 0x8204, 0x4204, 0x2204};
    static constexpr uint16_t DC_RELAY_BIT = 0x0020;
    static constexpr uint32_t PACKET_SIZE = CONFIGURE_PACKET_SIZE_QJ2;

    // Built while the FPGA runs the 12-bit image. Throws AbstractHardware::ENoCalibration when
    // the image cannot be decoded.
    HardwareOscilloscopeQJ2(std::shared_ptr<FX2> fx2, const EepromImageQJ2& image);
    ~HardwareOscilloscopeQJ2() override;

    void setGenerator(const std::weak_ptr<HardwareGeneratorQJ2>& generator);

    void eventDataReady() override;
    // The instrument sends a block's triggered with its data ready, once the block has ended: one
    // that comes while the block still acquires, or that is handled before this run's packet went
    // out, is a block before's and is dropped like its data ready.
    void eventTriggered() override;
    bool isTimeoutTriggered() override { return m_status.load() & STATUS_TIMEOUT_OR_FORCE; }
    bool isForceTriggered() override { return m_status.load() & STATUS_TIMEOUT_OR_FORCE; }
    bool isChannelTriggered(uint16_t channel) override;
    bool isTriggerInputTriggered(uint32_t id) override;
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    StopResult stop() override;
    const std::vector<uint8_t>* getTenaxilData() override { return &m_tenaxilResults; }
    uint64_t getDataRawMin(uint16_t) override { return m_rawMin.load(); }
    uint64_t getDataRawZero(uint16_t) override { return m_rawZero.load(); }
    uint64_t getDataRawMax(uint16_t) override { return m_rawMax.load(); }
    void setCombineMode(int32_t mode) override;
    bool getCombineTriggerFlag() override { return m_status.load() & STATUS_COMBINATION; }
    uint64_t getSampleCounterModulus() override { return memorySamplesQJ2(m_loadedResolution.load()); }
    uint32_t postProcessData(void** buffers, uint16_t channelCount, uint32_t count) override;

    // The resolution whose image the FPGA holds; 0 while unknown (a swap failed).
    uint8_t loadedResolution() const { return m_loadedResolution.load(); }
    const CalibrationQJ2& calibration() const { return m_calibration; }

    // One channel's front-end commands; each is skipped while its shadow (DeviceShadow) holds its
    // values unless forced, and changed is set when it was sent. A failed exchange throws (the
    // start fails: a block measured on a front end nobody knows is never delivered), and it, or any
    // other failure on the bus, leaves the shadows unknown, so the next start sends them again.
    void writeRelays(uint8_t channel, uint16_t word, bool& changed, bool force);
    void writeDacSetA(uint8_t channel, uint8_t gainIndex, bool& changed, bool force);
    void writeDacSetB(uint8_t channel, uint8_t gainIndex, bool& changed, bool force);

    // The ohms a raw code (after the shift) of a resistance channel stands for.
    double codeToOhms(uint8_t channel, uint64_t rangeIndex, double code) const;
    // Volts at the converter for a resistance r on a resistance range (the trigger levels).
    double resistanceToVolts(uint8_t channel, uint64_t rangeIndex, double ohms) const;

    static constexpr std::array<double, 8> RESISTANCE_RANGES {100,   200,   1000,   2000,
                                                              10000, 20000, 100000, 200000};

private:
    enum StatusBits : uint8_t {
        STATUS_CH1 = 0x01,
        STATUS_CH2 = 0x02,
        STATUS_INPUTS = 0x3C,
        STATUS_COMBINATION = 0x40,
        STATUS_TIMEOUT_OR_FORCE = 0x80,
    };
    struct FrontEndShadows {
        DeviceShadow<uint16_t> relay;
        DeviceShadow<std::pair<uint16_t, uint16_t>> setA; // high, low
        DeviceShadow<std::pair<uint16_t, uint16_t>> setB; // B1, B2
    };
    struct ResistanceChoice {
        uint16_t relay;
        uint8_t gainIndex;
        uint8_t voltageRange; // the voltage range whose full scale converts the codes
        bool seriesHigh;
    };

    void readFpgaVersion();
    // Registers 3 and 2 after a block measurement: the record's place and what triggered it.
    // False when register 3 could not be read: the record's place is unknown, and a record read
    // from a guessed place would hand out samples the block never took, so the block is not
    // reported ready (a stop ends it). A failed read of register 2 counts as status 0.
    bool locateRecord() REQUIRES(m_startMutex);
    void updateRawLimits();
    bool loadResolution(uint8_t resolution);
    ResistanceChoice resistanceChoice(uint64_t rangeIndex) const;
    double series(uint8_t channel, bool high) const;
    bool startLocked(const OscilloscopeSettings& settings, bool initOnly) REQUIRES(m_startMutex);
    // The start's steps, in the order startLocked runs them.
    bool startResolution(uint8_t bits) REQUIRES(m_startMutex);
    void startFrontEnds(const OscilloscopeSettings& settings, bool tenaxil, bool force)
        REQUIRES(m_startMutex);
    // Nothing when no stream block factor fits.
    std::optional<RecordWindowQJ2> startRecordWindow(const OscilloscopeSettings& settings)
        REQUIRES(m_startMutex);
    TriggerFieldsQJ2 startTriggerFields(const OscilloscopeSettings& settings) REQUIRES(m_startMutex);
    // False when the stream did not start or the instrument refused the packet.
    bool startSend(const RecordWindowQJ2& window, const ConfigurePacketFieldsQJ2& fields)
        REQUIRES(m_startMutex);

    struct OhmTableKey {
        uint64_t rangeIndex = UINT64_MAX;
        uint64_t zero = 0;
        uint64_t max = 0;
        uint32_t top = 0;
        uint32_t format = 0;
        bool operator==(const OhmTableKey&) const = default;
    };
    struct OhmTable {
        OhmTableKey key;
        std::vector<float> ohms; // by raw code
    };

    std::weak_ptr<HardwareGeneratorQJ2> m_generator;
    Mutex m_startMutex IN_LOCK_TIER(driverRun); // a start, or the data-ready handler's use of what it set
    Mutex m_ohmMutex;                           // a leaf: held only while a channel's codes are converted
    std::array<OhmTable, 2> m_ohmTables GUARDED_BY(m_ohmMutex);
    std::atomic<uint8_t> m_loadedResolution {12};
    std::atomic<bool> m_tenaxilPending {false};
    std::vector<uint8_t> m_tenaxilResults {0, 0};
    CalibrationQJ2 m_calibration;
    std::array<FrontEndShadows, 2> m_frontEnds {};
    std::atomic<uint8_t> m_status {0};
    // Whether a run's packet went out, and which runs ask whether a block's data ready is theirs.
    // The first run of an object asks too: its unit may come from another object that did not
    // take its last block (a combination hands its members back stopped).
    bool m_runSent GUARDED_BY(m_startMutex) = false;
    LateBlockNotices m_lateNotices GUARDED_BY(m_startMutex) {2};
    // The start tag of the last packet sent: a notice handled before it is a run before's. Never
    // armed: the QJ2 sends its triggered with the block's data ready, so the acquisition check
    // above, not a status read, tells a late one.
    TriggerNotices m_triggerNotices GUARDED_BY(m_startMutex);
    // Written by start on the caller's thread and by the data-ready handler on the loop, read by
    // pool tasks of the conversion.
    std::atomic<uint64_t> m_rawMin {0};
    std::atomic<uint64_t> m_rawZero {2048};
    std::atomic<uint64_t> m_rawMax {4095};
};

} // namespace Morvak::QJ2
