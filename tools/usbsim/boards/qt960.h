// qt960: the QT960 board behind its FX2 firmware (USB product id 64, firmware 2.2.38.0 unless
// the grammar's "+fw=" says otherwise). FPGA read registers 1 (revision, 8 bits) and 3 (version,
// 16 bits LE); a 4 KiB EEPROM at I2C 0x51 holding the FX2 boot header and the signed "EINS"
// calibration block (fixtures/qt960.*) made for the board's serial. The 29-byte configure packet
// {5, mode (bit 0: stream), packet size LE16, clock200k, divider - 1 LE32, high-voltage bit,
// extension (mode, levels, times, frequencies)} starts the stream on 0x86: one int16 code per
// sample (LE) at clock / divider, the channel's input signal (CH1 of the grammar; a 1 kHz sine of
// 1 V by default) through a front end whose codes are the fixture's EDMI/EDMA for the slot and
// clock of the packet (linear between -calibration range and +calibration range, clipped there).
// Each time the stream's block is completed the firmware sends event 4 (data ready).
#pragma once

#include "boards.h"
#include "fixtures/qt960.h"
#include "fx2.h"
#include "kit/acquisition.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace UsbSim {

constexpr uint16_t kUsbProductIdQt960 = 64;
constexpr uint8_t kQt960FpgaRevision = 0x07;   // read register 1
constexpr uint16_t kQt960FpgaVersion = 0x0126; // read register 3

// The last configure packet as the board decoded it.
struct Qt960Configuration {
    bool stream = false;
    uint16_t packetSize = 0;
    bool clock200k = false;
    uint32_t divider = 0; // the packet's value + 1
    bool highVoltage = false;
    uint8_t extensionMode = 0;
    std::array<int16_t, 4> levels {};
    uint16_t time0 = 0;
    uint16_t value = 0;
    uint16_t time1 = 0;
    uint16_t halfPeriod1 = 0;
    uint16_t halfPeriod0 = 0;
    double sampleRate() const { return (clock200k ? 200'000.0 : 250'000.0) / divider; }
};

// Decodes a 29-byte packet; nothing for another length, a byte 0 other than 5 or a divider of 0.
std::optional<Qt960Configuration> decodeQt960Packet(const uint8_t* packet, size_t length);

class Qt960Board final : public Fx2Board {
public:
    // The EEPROM holds the fields' signed block (eeprom: those 4096 bytes instead); the front end
    // follows the fields' codes.
    Qt960Board(const BoardOptions& options, const Morvak::Fixtures::Qt960EepromFields& fields,
               std::optional<std::vector<uint8_t>> eeprom = std::nullopt);
    uint16_t productId() const override { return kUsbProductIdQt960; }
    std::array<uint16_t, 4> firmwareVersion() const override { return m_version; }
    PagedEeprom& eeprom() override { return *m_eeprom; }
    bool readData(SimDevice&, uint8_t, uint32_t, uint32_t, uint8_t) override { return false; }
    uint8_t configure(SimDevice& device, const uint8_t* packet, size_t length) override;
    void stop(SimDevice&) override { m_streaming = false; }
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    bool keepsBitstream() const override { return true; }
    void fpgaLoaded(std::vector<uint8_t> bitstream, uint64_t) override { fpgaImage = std::move(bitstream); }

    // The calibration the front end follows.
    Morvak::Fixtures::Qt960EepromFields calibration;
    std::optional<Qt960Configuration> lastConfiguration;
    std::vector<uint8_t> fpgaImage;
    // The front end's code of input volts for the current slot and clock (tests).
    int16_t codeOf(double volts) const;

private:
    std::array<uint16_t, 4> m_version;
    std::shared_ptr<PagedEeprom> m_eeprom;
    std::shared_ptr<const InputSignals> m_inputs;
    AcquisitionKit m_kit {1};
    bool m_streaming = false;
    double m_rate = 0.0;
    Nanos m_start {0};
    uint64_t m_samples = 0;
    std::vector<float> m_volts;
    std::vector<uint16_t> m_words;
};

// The fixture's default fields with the serial number of the options.
Morvak::Fixtures::Qt960EepromFields qt960Fields(const BoardOptions& options);

// The QT960 as it first appears: its FX2 boot ROM, which starts the QT960 firmware from an image
// tagged "qt960_fx2_firmware". The board is the one given, or one with the default fields.
std::unique_ptr<DeviceModel> makeQt960(const BoardOptions& options,
                                       std::shared_ptr<Qt960Board> board = nullptr);
extern const BoardDeclaration kQt960BoardDeclaration;

} // namespace UsbSim
