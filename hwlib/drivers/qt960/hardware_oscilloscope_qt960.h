// The QT960's hardware object: a one-channel, stream-only oscilloscope on an FX2 controller. The
// FX2 base does the streaming, reading, stop and event handling; this class reads the
// calibration, narrows the capabilities, builds the 29-byte configuration packet at start (with
// the optional extension block of io 0x1060002) and keeps the raw limits of the range in use.
#pragma once

#include "core/formats/iffchunk.h"
#include "core/runtime/annotatedmutex.h"
#include "drivers/qt960/calibration_qt960.h"
#include "usb/hardware_fx2.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace Morvak::QT960 {

namespace QT960Io {
inline constexpr uint32_t EXTENSION_OFF = 0x1060001;
inline constexpr uint32_t EXTENSION_SET = 0x1060002;
} // namespace QT960Io

// The extension block of io 0x1060002 (36 bytes, little-endian): levels L0..L3 (volts), a mode
// byte, a spare byte, a 16-bit value, times T0, T1 (seconds), frequencies F0, F1 (Hz).
struct ExtensionQT960 {
    static constexpr uint32_t SIZE = 36;
    std::array<float, 4> levels {};
    uint8_t mode = 0;
    uint16_t value = 0;
    float time0 = 0;
    float time1 = 0;
    float frequency0 = 0;
    float frequency1 = 0;
    // Decodes the 36 bytes; nothing for a level or time that is not finite, or a frequency that
    // is not a finite positive number (the packet's half-period words would be meaningless).
    static std::optional<ExtensionQT960> decode(const uint8_t* bytes);
};

// The 29-byte configuration packet of a start (byte 0 is the configure opcode 5).
std::array<uint8_t, 29> buildPacketQT960(uint16_t packetSize, bool clock200k, uint32_t divider,
                                         bool highVoltage, const ExtensionQT960* extension,
                                         const RawLimitsQT960& limits, double rangeValue);

class HardwareOscilloscopeQT960 final : public AbstractHardwareOscilloscopeFX2 {
public:
    // Reads the version words (FPGA registers 3 and 1) and the calibration from eeprom's root;
    // the calibration reader's errors leave the constructor.
    HardwareOscilloscopeQT960(std::shared_ptr<FX2> fx2, std::shared_ptr<EepromIFF> eeprom);
    ~HardwareOscilloscopeQT960() override;

    // Recomputes the raw limits of the range and clock of the last start, then the FX2 base.
    void eventDataReady() override;
    // A stream measurement of channel 1. False without touching the device when no block factor
    // fits; a failure after the stream started stops the stream again.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    uint64_t getSampleCounterModulus() override { return 0; }
    // 0x1060002 takes the extension block, 0x1060001 drops it; others to the FX2 base.
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    const CalibrationQT960& calibration() const { return m_calibration; }

private:
    void updateRawLimits();

    std::shared_ptr<EepromIFF> m_eeprom;
    CalibrationQT960 m_calibration;
    // Written by start on the caller's thread, read by the data-ready handler on the loop and by
    // the conversion tasks.
    std::atomic<uint64_t> m_rangeIndex {0};
    std::atomic<bool> m_clock200k {false};
    std::atomic<int64_t> m_rawMax {32767};
    std::atomic<int64_t> m_rawMin {-32767};
    Mutex m_extensionMutex;
    std::optional<ExtensionQT960> m_extension GUARDED_BY(m_extensionMutex);
};

} // namespace Morvak::QT960
