// qj6: the QJ6 family's board (QJ6, QW6 and the three-channel 7860-80) behind the FX2 firmware.
//
// - FPGA: read registers 8 and 21 (version words); the write map as the driver leaves it. The
//   status registers 1, 2, 9, 10, 16, 20 and 22 hold the current segment's trigger status; a
//   read of register 20 moves them on to the next recorded segment.
// - I2C: input relays 0x21/0x22 and the channel-3 devices 0x23, 0x0C, 0x2C, the DACs 0x09/0x0A
//   and 0x0F (register devices, readable); the temperature sensor 0x4C (settable); the port
//   expander 0x27 (16-bit registers as register pairs); the clock synthesiser 0x70 (paged, with
//   its status register 218 reporting loss of signal and no lock for a settable number of
//   reads after each programming); the EEPROM 0x51 (4 KiB, page size 4) holding the signed
//   calibration block of the fixture.
// - SPI target 2: the ADC's frames, bit order restored, kept as register writes.
// - Commands 243 (the resistance calibration, kept) and 0xF6 (read done, counted).
// - The acquisition packet (opcode 5): block mode records every segment into per-channel sample
//   memory from the input signals (the decoded relay range, left-justified codes), places the
//   trigger at a multiple of 8 inside each segment and reports it in register 2 so that the
//   driver's position formula gives it back; with the hardware trigger armed it sends event 6,
//   then event 4 when the record is done by the bus clock. Stream mode is not modelled.
#pragma once

#include "boards.h"
#include "boards/qj6_generator.h"
#include "fx2.h"

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace UsbSim {

// The clock synthesiser: registers in two pages, register 255 the page. Register 218 reads
// with the loss-of-signal bits (2 and 3) for losReads reads after each write of register 230
// := 0x10 (a programming starts), and with the no-lock bits for lockReads reads after each
// write of register 246.
class Qj6Synthesizer final : public I2cDevice {
public:
    uint8_t write(const uint8_t* data, size_t length, bool stop) override;
    uint8_t read(uint8_t* data, size_t length) override;
    uint8_t reg(uint16_t pagedRegister) const { return m_registers[pagedRegister & 0x1FF]; }
    std::vector<std::vector<uint8_t>> writes; // every write as sent (register byte first)
    int losReads = 0;
    int lockReads = 0;

private:
    std::array<uint8_t, 512> m_registers {};
    uint8_t m_pointer = 0;
    int m_losLeft = 0;
    int m_lockLeft = 0;
};

struct Qj6Segment {
    uint32_t reg2 = 0;
    uint16_t reg22 = 0;
    uint8_t reg1 = 0, reg9 = 0, reg16 = 0, reg20 = 0;
};

class Qj6Board final : public Fx2Board, public std::enable_shared_from_this<Qj6Board> {
public:
    Qj6Board(const BoardOptions& options, uint16_t usbProductId);
    uint16_t productId() const override { return m_productId; }
    std::array<uint16_t, 4> firmwareVersion() const override { return m_version; }
    PagedEeprom& eeprom() override { return *m_eeprom; }
    bool readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                  uint8_t bytesPerSample) override;
    uint8_t configure(SimDevice& device, const uint8_t* packet, size_t length) override;
    void fpgaLoaded(const std::vector<uint8_t>& bitstream) override { fpgaBytes = bitstream.size(); }
    void onSpi(SimDevice& device, uint8_t target, const uint8_t* data, size_t length) override;
    void afterRegisterRead(SimDevice& device, uint16_t address, size_t count) override;
    void onRegisterWrite(SimDevice& device, uint16_t address, const uint8_t*, size_t count) override
    {
        registerWrites.push_back(address);
        generator->onRegisterWrite(device, address, count);
    }
    void uploaded(const std::vector<uint8_t>& data, const uint8_t*, size_t) override
    {
        generator->uploaded(data);
    }
    void generatorState(SimDevice& device, uint8_t state) override
    {
        generator->generatorState(device, state);
    }
    std::optional<std::vector<uint8_t>> command(SimDevice& device, const uint8_t* cmd,
                                                size_t length) override;

    // What the driver left (tests decode their transcripts from these).
    std::shared_ptr<Qj6Synthesizer> synthesizer = std::make_shared<Qj6Synthesizer>();
    std::shared_ptr<Qj6Generator> generator; // its output is CH1, through the network CH2
    std::map<uint16_t, std::shared_ptr<RegisterDevice>> devices;
    std::vector<std::array<uint8_t, 3>> adcWrites; // {register, high, low}
    std::vector<uint8_t> ohmCalibration;           // command 243's payload
    std::vector<uint8_t> lastPacket;
    size_t fpgaBytes = 0;
    int readsDone = 0;                    // commands 0xF6
    int configures = 0;                   // acquisition packets
    int dataReads = 0;                    // opcode 3 transfers
    std::vector<uint16_t> registerWrites; // FPGA register writes by address, in order
    void setTemperature(double celsius);
    // Segments not recorded (register 10).
    uint16_t missingSegments = 0;

private:
    void record(SimDevice& device, const uint8_t* packet);
    void presentSegment(size_t index);

    uint16_t m_productId;
    std::array<uint16_t, 4> m_version;
    std::shared_ptr<PagedEeprom> m_eeprom;
    std::shared_ptr<InputSignals> m_inputs;
    std::vector<std::vector<uint16_t>> m_memory; // per channel, segments x range samples
    std::vector<Qj6Segment> m_segments;
    size_t m_presented = 0;
};

std::unique_ptr<DeviceModel> makeQj6(const BoardOptions& options, uint16_t usbProductId);
void registerQj6(BoardRegistry& registry);

} // namespace UsbSim

namespace UsbSim {
// The device as it first appears (the FX2 boot ROM) over a board the caller keeps, for tests
// that change the board's contents or faults before the firmware starts.
std::unique_ptr<DeviceModel> makeQj6Over(std::shared_ptr<Qj6Board> board);
// Replaces the EEPROM contents from address 9 on with a calibration block.
void storeQj6EepromBlock(Qj6Board& board, const std::vector<uint8_t>& block);
} // namespace UsbSim
