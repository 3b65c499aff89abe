// fx3test: the FX3 test board. Read registers 0..3 = serial (LE), 4 = 0xF3; EEPROM with the
// boot header, the serial LE at byte 8 and an image header at byte 128 naming 16 bytes at
// 0xF000. Packets on 0x01: the test boards' configure packet (opcode 5; a stream configuration
// starts the tagged stream, and when it goes on with a block length LE32 in frames sends event 4
// each time a block is due by the bus clock; measure mode records through the kit and sends
// event 4 when the record is done by the bus clock), {6} stops the stream, {7, channel, bytes per
// sample, start LE32, count LE32} sends count samples of the measured record on 0x81. The stream
// comes on 0x81, the FX3's IN endpoint of bulk data and replies (a reply pending there is read
// first). Register packets reaching 0x10..0x16 drive the kit's generator.
#pragma once

#include "boards.h"
#include "boards/testboards.h"
#include "fx3.h"

#include <memory>

namespace UsbSim {

constexpr uint16_t kUsbProductIdFx3Test = 0x0F31;

class Fx3TestBoard final : public Fx3Board, public std::enable_shared_from_this<Fx3TestBoard> {
public:
    explicit Fx3TestBoard(const BoardOptions& options);
    uint16_t productId() const override;
    std::array<uint16_t, 4> firmwareVersion() const override { return m_version; }
    bool keepsBitstream() const override { return true; }
    void fpgaLoaded(std::vector<uint8_t> bitstream, uint64_t) override { fpgaImage = std::move(bitstream); }
    void packet(SimDevice& device, const uint8_t* data, size_t length) override;
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    void onRegisterWrite(SimDevice& device, uint16_t address, const uint8_t* data, size_t count) override;
    TestBoardKit& measurement() { return m_kit; }
    std::vector<uint8_t> fpgaImage;

private:
    // Event 4 when the stream's next block of frames is due at rate, by the bus clock.
    void scheduleBlockReady(SimDevice& device, uint32_t rate, uint32_t frames);

    std::array<uint16_t, 4> m_version;
    TaggedStream m_stream;
    uint64_t m_streamRun = 0; // raised by every configuration and stop: older block events lapse
    TestBoardKit m_kit;
};

std::unique_ptr<DeviceModel> makeFx3Test(const BoardOptions& options);
extern const BoardDeclaration kFx3TestBoardDeclaration;

} // namespace UsbSim
