// The board registry (driver work adds its families here) and the two test boards: fx2test
// (FX2 controller) and fx3test (FX3 controller), each with registers that carry its serial, an
// EEPROM, channel-tagged samples in memory and stream, and a small configure packet of its own.
#pragma once

#include "fx2.h"
#include "parts.h"
#include "simdevice.h"
#include "siminputs.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace UsbSim {

struct BoardOptions {
    uint32_t serial = 0;
    DutNetwork dut;
    // The version the firmware reports (build, release, minor, major) instead of the board's own.
    std::optional<std::array<uint16_t, 4>> firmware;
    // The signals on the inputs, set from the grammar and at run time; a board reads them.
    std::shared_ptr<InputSignals> inputs = std::make_shared<InputSignals>();
};

// Makes the device as it first appears on the bus (usually its controller's boot ROM or loader).
using BoardFactory = std::function<std::unique_ptr<DeviceModel>(const BoardOptions&)>;

class BoardRegistry {
public:
    static BoardRegistry& instance();
    void add(const std::string& family, BoardFactory factory);
    const BoardFactory* find(const std::string& family) const;

private:
    BoardRegistry();
    std::map<std::string, BoardFactory> m_factories;
};

constexpr uint16_t kFx2TestProductId = 0x0F21;
constexpr uint16_t kFx3TestProductId = 0x0F31;

// Sample i of channel c as the test boards send it: 1 byte (c << 6) | (i & 0x3F), 2 bytes
// little-endian (c << 12) | (i & 0xFFF).
uint16_t testSample(uint8_t channel, uint64_t index, uint8_t bytesPerSample);

// The test boards' configure packet {5, channel mask, bytes per sample (1 or 2), mode 0 block /
// 1 stream, rate LE32 per channel} and their stream: the channels of the mask interleaved in
// channel order, sample frame by frame as testSample gives them, due at the rate by the bus clock
// from the configuration on.
class TaggedStream {
public:
    // False (nothing changed) for a malformed packet.
    bool configure(const uint8_t* packet, size_t length, Nanos now);
    bool streaming() const { return m_streaming; }
    void stop() { m_streaming = false; }
    // Up to max bytes of what is due by now; 0 when not streaming.
    uint64_t produce(Nanos now, uint8_t* data, uint64_t max);

private:
    uint8_t m_mask = 1;
    uint8_t m_bytesPerSample = 1;
    bool m_streaming = false;
    uint32_t m_rate = 0;
    Nanos m_start {0};
    uint64_t m_samples = 0;   // sample frames sent so far
    size_t m_frameOffset = 0; // bytes of the current frame already sent
};

// fx2test: FPGA read registers 0..3 = serial (LE), 4 = 0xF2; 4 KiB EEPROM at I2C 0x51 (page
// 32; boot header C0, then the serial LE at byte 8); a register device at 0x20, an expander at
// 0x38. The configure packet (opcode 5): block mode finishes at once and sends event 4; stream
// mode produces the tagged stream on 0x86.
class Fx2TestBoard final : public Fx2Board {
public:
    explicit Fx2TestBoard(const BoardOptions& options, uint16_t packetSize = 512);
    uint16_t productId() const override { return kFx2TestProductId; }
    std::array<uint16_t, 4> firmwareVersion() const override { return m_firmware; }
    bool eepromWriteViaI2c() const override { return writeViaI2c; }
    uint16_t packetSize() const override { return m_packetSize; }
    PagedEeprom& eeprom() override { return *m_eeprom; }
    bool readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                  uint8_t bytesPerSample) override;
    uint8_t configure(SimDevice& device, const uint8_t* packet, size_t length) override;
    void stop(SimDevice& device) override;
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    void fpgaLoaded(const std::vector<uint8_t>& bitstream) override { fpgaImage = bitstream; }

    bool writeViaI2c = false;
    std::vector<uint8_t> fpgaImage;
    std::shared_ptr<RegisterDevice> registerDevice = std::make_shared<RegisterDevice>();
    std::shared_ptr<PortExpander> expander = std::make_shared<PortExpander>();

private:
    uint16_t m_packetSize;
    std::array<uint16_t, 4> m_firmware;
    std::shared_ptr<PagedEeprom> m_eeprom;
    TaggedStream m_stream;
};

// The fx2test device as it first appears: its FX2 boot ROM, which starts the fx2test firmware
// from an image tagged "fx2test".
std::unique_ptr<DeviceModel> makeFx2Test(const BoardOptions& options);

} // namespace UsbSim
