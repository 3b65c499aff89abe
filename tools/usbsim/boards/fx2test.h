// fx2test: the FX2 test board. FPGA read registers 0..3 = serial (LE), 4 = 0xF2; 4 KiB EEPROM
// at I2C 0x51 (page 32; boot header C0, then the serial LE at byte 8); a register device at
// 0x20, an expander at 0x38. The configure packet (opcode 5): block mode finishes at once and
// sends event 4 (reads then give the tagged samples); stream mode produces the tagged stream on
// 0x86; measure mode (TestBoardKit) records through the kit and sends event 4 when the record is
// done by the bus clock (reads then give the record). The generator state (opcode 65) runs and
// stops the kit's generator.
#pragma once

#include "boards.h"
#include "boards/testboards.h"
#include "fx2.h"

#include <memory>

namespace UsbSim {

constexpr uint16_t kUsbProductIdFx2Test = 0x0F21;

class Fx2TestBoard final : public Fx2Board, public std::enable_shared_from_this<Fx2TestBoard> {
public:
    explicit Fx2TestBoard(const BoardOptions& options, uint16_t packetSize = 512);
    uint16_t productId() const override { return kUsbProductIdFx2Test; }
    std::array<uint16_t, 4> firmwareVersion() const override { return m_version; }
    bool eepromWriteViaI2c() const override { return writeViaI2c; }
    uint16_t packetSize() const override { return m_packetSize; }
    PagedEeprom& eeprom() override { return *m_eeprom; }
    bool readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                  uint8_t bytesPerSample) override;
    uint8_t configure(SimDevice& device, const uint8_t* packet, size_t length) override;
    void stop(SimDevice& device) override;
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    bool keepsBitstream() const override { return true; }
    void fpgaLoaded(std::vector<uint8_t> bitstream, uint64_t) override { fpgaImage = std::move(bitstream); }
    void onRegisterWrite(SimDevice& device, uint16_t address, const uint8_t* data, size_t count) override;
    void generatorState(SimDevice& device, uint8_t state) override;
    TestBoardKit& measurement() { return m_kit; }

    bool writeViaI2c = false;
    std::vector<uint8_t> fpgaImage;
    std::shared_ptr<RegisterDevice> registerDevice = std::make_shared<RegisterDevice>();
    std::shared_ptr<PortExpander> expander = std::make_shared<PortExpander>();

private:
    uint16_t m_packetSize;
    std::array<uint16_t, 4> m_version;
    std::shared_ptr<PagedEeprom> m_eeprom;
    TaggedStream m_stream;
    TestBoardKit m_kit;
};

// The fx2test device as it first appears: its FX2 boot ROM, which starts the fx2test firmware
// from an image tagged "fx2test".
std::unique_ptr<DeviceModel> makeFx2Test(const BoardOptions& options);
extern const BoardDeclaration kFx2TestBoardDeclaration;

} // namespace UsbSim
