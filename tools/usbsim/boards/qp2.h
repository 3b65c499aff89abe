// qp2 / qp2alt: the QP2 probe (USB product id 19 or 65) on its FX2 firmware. 4 KiB EEPROM at
// I2C 0x51 with the calibration tree of its product id's format as a signed block at address 9
// (the serial from the board options); the front end at I2C 0x20 (register 2: the gain code,
// bit 0 DC coupling, the rest the range); the offset and gain DAC words as six SPI writes to
// target 4 (bit reversal undone). FPGA registers: 1 the version, 4 the trigger status of the run
// in progress (bit 0 channel, 5 forced, 6 time-out; each packet clears it, its run's trigger sets
// it), 5 the trigger address (24 bits). The 27-byte configure packet
// measures one record of channel 1 through the kit (the input signal set on channel 1, else a
// 1 kHz sine of a quarter of the range) and raises triggered and data ready by the bus clock (a
// block still waiting for its trigger records at once when the host forces one, with status bit
// 5; a stop or the next packet drops the notices of the run before, and opcode 11 says whether
// the block still acquires); in stream mode the codes stream on 0x86 at the rate, with data ready each time a
// stream block the link asked for is full. Opcode 3 reads the record in bytes (its reply comes before the
// data; 10-bit codes left-justified in 16-bit words); opcode 0xF6 ends a read. Packet size 512 on 0x86 (64
// when made so, for full-speed tests). The front end follows the calibration the EEPROM holds: the range's
// offset word cancels the probe's offset (each step off it moves the input by a 32768th of the range) and its
// gain word makes the gain exact (the gain goes with the word sent, in proportion). Block memory: address a
// holds the a-th sample from the arming (24-bit addresses; the last 2^21 samples kept); a trigger, forced and
// timed-out ones too, counts once bytes 6..9 of them are recorded (the valid pre-samples asked for and the 4
// the probe needs), register 5 is its address, and the record ends 16 samples past bytes 10..13 after it.
// Addresses from before the arming, past the record or no longer held read code 0.
#pragma once

#include "boards.h"
#include "boards/readout.h"
#include "fixtures/qp2.h"
#include "fx2.h"
#include "kit/acquisition.h"
#include "kit/stream.h"

#include <array>
#include <memory>
#include <optional>

namespace UsbSim {

constexpr uint16_t kUsbProductIdQp2 = 19;
constexpr uint16_t kUsbProductIdQp2Alt = 65;

// What the board decoded from the driver, for tests.
struct Qp2Decoded {
    uint8_t gainCode = 0;
    uint16_t offsetWord = 0;
    uint16_t gainWord = 0;
    int dacCommands = 0; // SPI commands to target 4 that carried all six writes
    std::array<uint8_t, 27> packet {};
    int packets = 0;
    int readDones = 0;
};

class Qp2Board final : public Fx2Board, public std::enable_shared_from_this<Qp2Board> {
public:
    Qp2Board(const BoardOptions& options, uint16_t productId, uint16_t packetSize = 512);
    uint16_t productId() const override { return m_productId; }
    std::array<uint16_t, 4> firmwareVersion() const override { return m_version; }
    uint16_t packetSize() const override { return m_packetSize; }
    PagedEeprom& eeprom() override { return *m_eeprom; }
    bool readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                  uint8_t bytesPerSample) override;
    uint8_t configure(SimDevice& device, const uint8_t* packet, size_t length) override;
    void stop(SimDevice& device) override;
    void forceTrigger(SimDevice& device) override;
    bool acquisitionActive(SimDevice&) override { return m_runs.active(); }
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    void onSpi(SimDevice& device, uint8_t target, const uint8_t* data, size_t length) override;
    std::optional<std::vector<uint8_t>> command(SimDevice& device, const uint8_t* cmd,
                                                size_t length) override;

    const Qp2Decoded& decoded() const { return m_decoded; }
    // The range (volts) and coupling the front end's gain code selects.
    double range() const;
    bool dcCoupled() const;
    // The calibration the EEPROM holds (written into it at its first use, so a test may change
    // the fields first) and that the front end follows.
    Morvak::Fixtures::Qp2EepromFields calibration;

private:
    void setUpFrontEnd();
    // Records the block around the trigger the search found: memory, status, position, events.
    void record(SimDevice& device, const TriggerSegment& found);
    // One look of the trigger search while the block waits (the next is scheduled while it still
    // does); the record once found.
    void search(SimDevice& device);
    size_t rangeIndex() const;
    void pendingDac(const uint8_t* data, size_t length);

    uint16_t m_productId;
    uint16_t m_packetSize;
    std::array<uint16_t, 4> m_version {0, 37, 2, 2};
    std::shared_ptr<PagedEeprom> m_eeprom;
    std::shared_ptr<RegisterDevice> m_frontEnd = std::make_shared<RegisterDevice>();
    std::shared_ptr<const InputSignals> m_inputs;
    AcquisitionKit m_kit {1};
    // The trigger search (it records nothing: the block memory does) and the block memory: the
    // last this many samples, 24-bit addresses.
    static constexpr uint64_t kMemoryDepth = uint64_t(1) << 21;
    TriggerEngine m_engine;
    ArmedMemory m_memory {1, kMemoryDepth, 24};
    StreamPacer m_stream;
    // The DAC writes of the SPI command being received (address -> value, bit order undone).
    std::array<int, 6> m_dac {};
    int m_dacSeen = 0;
    Qp2Decoded m_decoded;
    BlockRuns m_runs; // the block's notices, dropped with its run
    // The armed block: its arming, rate and post-trigger samples, whether its trigger is armed
    // and whether it still waits for it.
    double m_start = 0.0;
    double m_rate = 0.0;
    uint64_t m_post = 0;
    bool m_blockTrigger = false;
    bool m_waiting = false;
};

std::unique_ptr<DeviceModel> makeQp2(const BoardOptions& options);
std::unique_ptr<DeviceModel> makeQp2Alt(const BoardOptions& options);
extern const BoardDeclaration kQp2BoardDeclaration;

} // namespace UsbSim
