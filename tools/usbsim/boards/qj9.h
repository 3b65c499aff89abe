// qj9 / qj9d / qw9d / rqb6009dw: the QJ9 family's four-channel boards on their FX2 firmware
// (USB product ids 11, 15, 71, 72). 4 KiB EEPROM at I2C 0x51 with the family's enciphered
// record block in its first four copies (serial from the board options; no resistance models,
// so the capability record is the builder's; a test writes other contents). FPGA registers: 10
// and 13 the version, 12 the magic value 0x5A from the n-th read on (never, when made so), 2 the
// trigger status of the run in progress (bits 0..3 channels, 4 the trigger input, 5 forced, 6
// time-out; each packet clears it, its run's trigger sets it), 3 the trigger address. SPI: relay frames to
// targets 0x80/0x40/0x20/0x10 and offset frames (kind 1 to target 8, kind 2 to targets 8 and 4; DAC words
// bit-reversed). The 50-byte configure packet measures a record of the enabled channels through the kit (the
// input signal set on a channel, else a 1 kHz sine of a quarter of its range; a channel whose relay is the
// probe test's 0xE4 sees its tenaxilVolts), raising triggered and data ready by the bus clock (a block still
// waiting for its trigger records at once when the host forces one, with status bit 5; a stop or the next
// packet drops the notices of the run before, and opcode 11 says whether the block still acquires); in stream
// mode the lanes of bytes 45..48 stream interleaved on 0x86, with data ready each time a stream block the
// link asked for is full. Opcode 3 reads a channel's record in bytes; 0xF6 ends a read. Each channel's
// converter follows the calibration its EEPROM holds: over range r it spans 32768 / (G / 65536 + 1) 16-bit
// codes each side of 0x8000 (G the gain word of entry r + 3), and its offset DAC moves the input by a 32768th
// of the range per 16-bit step (a 128th per 8-bit step) away from the entry's offset value, which cancels the
// channel's own offset.
//
// Block memory: address a holds the a-th sample from the arming (32-bit addresses; the last
// 131,072 samples kept). A trigger, forced and timed-out ones too, counts once bytes 12..15 of
// them are recorded (the valid pre-samples asked for and the 7 the unit needs); register 3 is its
// address, and the record ends bytes 8..11 samples after it. Addresses from before the arming,
// past the record or no longer held read code 0.
//
// Cable combination (packet byte 1 bit 4): the unit's two trigger line sockets (kit/cable.h,
// Ends::TriggerLines) carry the combination's sample clock and trigger, and the line's trigger is
// the unit's EXT 1 input (0x300100), active low. Armed so, the record starts on the shared sample
// grid; a trigger of the unit's own (channel, time-out, forced) goes out on the line 7, 6 or 5
// samples late (at 50 MHz, 25 MHz, other rates); with EXT 1 a trigger source for falling edges
// (byte 23 bit 4, byte 44 = 1) a unit still waiting starts its record from a trigger coming in
// over the line, 1, 2 or 3 samples plus 200 ns after its arrival, with register 2 bit 4 (the
// trigger input) raised. The line is held by its sender until the sender's next run
// (kit/cable.h), but EXT 1 is an edge input: an edge that came before the arming, or before the
// memory holds the samples a trigger waits for, is lost (the unit goes on waiting). A unit's own line goes
// inactive at its next packet and its stop. The line adds CablePorts::kTriggerLineHopClocks per hop.
#pragma once

#include "boards.h"
#include "boards/readout.h"
#include "boards/trigger_inbox.h"
#include "fixtures/qj9.h"
#include "fx2.h"
#include "kit/acquisition.h"
#include "kit/cable.h"
#include "kit/stream.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace UsbSim {

// What the board decoded from the driver, per channel and in all.
struct Qj9Decoded {
    std::array<uint8_t, 4> relay {};
    std::array<uint16_t, 4> offset {};
    std::array<int, 4> relayFrames {};
    std::array<int, 4> offsetFrames {};
    int spiCommands = 0;
    std::array<uint8_t, 50> packet {};
    int packets = 0;
    int readDones = 0;
    std::vector<std::array<uint8_t, 4>> tenaxilRelays; // the relays at each configure in the probe test
};

class Qj9Board final : public Fx2Board, public TriggerSink, public std::enable_shared_from_this<Qj9Board> {
public:
    Qj9Board(const BoardOptions& options, uint16_t productId);
    uint16_t productId() const override { return m_productId; }
    std::array<uint16_t, 4> firmwareVersion() const override { return m_version; }
    PagedEeprom& eeprom() override { return *m_eeprom; }
    bool readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                  uint8_t bytesPerSample) override;
    uint8_t configure(SimDevice& device, const uint8_t* packet, size_t length) override;
    void stop(SimDevice& device) override;
    void forceTrigger(SimDevice& device) override;
    bool acquisitionActive(SimDevice&) override { return m_runs.active(); }
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    void onSpi(SimDevice& device, uint8_t target, const uint8_t* data, size_t length) override;
    void beforeRegisterRead(SimDevice& device, uint16_t address, size_t count) override;
    void fpgaLoaded(std::vector<uint8_t>, uint64_t) override { ++fpgaLoads; }
    std::optional<std::vector<uint8_t>> command(SimDevice& device, const uint8_t* cmd,
                                                size_t length) override;
    void carriedTrigger(const CarriedTrigger& trigger) override;

    const Qj9Decoded& decoded() const { return m_decoded; }
    // The calibration the EEPROM holds (written into it at its first use, so a test may change
    // the fields first; a test that writes other contents sets them here too) and that the
    // front ends follow.
    Morvak::Fixtures::Qj9EepromFields calibration;
    // The offset frames' kind the driver sends: that of the calibration's last channel.
    int offsetKind() const;
    // Register 12 answers 0x5A from this read on (1: the first); 0: never.
    uint64_t magicFromRead = 1;
    uint64_t magicReads = 0;
    std::array<double, 4> tenaxilVolts {1.0, 1.0, 1.0, 1.0};
    // Fails the n-th configure from now (1: the next); 0: none.
    int failConfigure = 0;
    int fpgaLoads = 0;
    // Forces the combine flag, register 2 bit 4 (the cable's trigger input), into each
    // measurement's status, as if the board had taken its trigger from the line (a test's
    // shortcut; the line raises it too).
    static constexpr uint8_t kCombineFlag = 0x10;
    bool combineFlag = false;
    // The block memory: the last this many samples of each channel.
    static constexpr uint64_t kMemoryDepth = uint64_t(1) << 17;

private:
    // Under the device lock, on the bus clock: what a carried trigger does (see carriedTrigger).
    void takeCarriedTrigger(SimDevice& device, const CarriedTrigger& trigger);
    // A unit armed for the line's trigger whose trigger has not come yet takes the line's edge
    // that reached it in time.
    void takeHeldLine(SimDevice& device);
    // This unit's own trigger on the line ends with its run.
    void releaseLine();
    double rangeOf(size_t channel) const;
    size_t rangeIndexOf(size_t channel) const;
    // The calibration entry of the channel's range: its gain word and offset value (none when
    // the fields have no such entry: an ideal converter without offset).
    std::optional<std::pair<uint16_t, uint16_t>> calibrated(size_t channel) const;
    // 16-bit codes from 0x8000 to the range's top, and the volts the offset DAC adds.
    double span(size_t channel) const;
    double offsetVolts(size_t channel) const;
    void setUpFrontEnds(unsigned bits);
    // The memory address (samples since the arming) of the grid sample at bus time t.
    uint64_t addressOf(double t) const;
    // Records the block around the trigger the search found (its time and how it came): the
    // memory, status, trigger address, events; a trigger of the unit's own (not fromLine) goes
    // out on the combination line.
    void record(SimDevice& device, const TriggerSegment& found, size_t source, bool armed, bool fromLine);
    // One look of the trigger search while the block waits (the next is scheduled while it still
    // does); the record once found.
    void search(SimDevice& device);

    uint16_t m_productId;
    std::array<uint16_t, 4> m_version {0, 37, 2, 2};
    std::shared_ptr<PagedEeprom> m_eeprom;
    std::shared_ptr<const InputSignals> m_inputs;
    AcquisitionKit m_kit {4};
    // The trigger search, counting from m_triggerFrom samples after the arming on (it records
    // nothing: the block memory does).
    TriggerEngine m_engine;
    bool m_armed = false; // the packet armed a trigger (else it records at once)
    uint64_t m_triggerFrom = 0;
    uint64_t m_post = 0;
    ArmedMemory m_memory {4, kMemoryDepth, 32};
    StreamPacer m_stream;
    std::vector<size_t> m_lanes;
    std::array<std::array<int, 3>, 4> m_dacParts {};
    Qj9Decoded m_decoded;

    // The combination line.
    std::shared_ptr<CablePorts> m_cable;
    bool m_cableMode = false;
    bool m_lineArmed = false;   // armed on EXT 1 for the line's trigger
    double m_triggeredAt = 0.0; // the bus time of the recorded block's trigger
    // Armed and still waiting for a trigger: the trigger channel (4: none of the channels), which a
    // forced trigger ends.
    std::optional<size_t> m_waitingSource;
    size_t m_source = 4; // the armed block's trigger channel (4: none of the channels)
    double m_start = 0.0;
    double m_rate = 0.0;
    TriggerInbox m_inbox; // carried triggers, handed over on the bus clock
    BlockRuns m_runs;     // the block's notices, dropped with its run
};

extern const BoardDeclaration kQj9BoardDeclaration;

} // namespace UsbSim
