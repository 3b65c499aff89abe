// qj2: the QJ2 board behind its FX2 firmware (USB product id 9), on the acquisition kit.
//
// EEPROM (I2C 0x51): the fixed-layout image of fixtures/qj2.h with the board's serial, uniform
// generator step widths (so that the DAC words give volts by a closed formula) and maximum
// sample rate 1e8. FPGA images are known by their tags ("qj2_fpga_<n>bit"): the loaded one sets
// the resolution and the version registers 7 (0x2000 + bits, 16 bits) and 9 (bits).
//
// Oscilloscope: 0xF0 {channel, relay word LE} sets range and coupling (voltage words; the
// resistance words of format 2 select their conversion range, DC); 0xF1 carries a channel's DAC
// set A (three register bytes) or set B (three 12-bit words with their register numbers). The
// front end follows the calibration's DAC tables for the channel's gain index (its range, or the
// conversion range of a resistance word) and resolution: set A is the offset (each step of
// high << 8 | low away from the table's value moves the input by a 32768th of the range), set B
// the gain (in proportion to the 12-bit values of its pair and of its third word); a channel
// whose relay word is unknown has no trims.
// The 34-byte configure packet: block mode arms the memory (written from address 0 at
// arming, circular, 256 Ki samples at 8 bits, 128 Ki above); the trigger is a channel's level
// crossing or window (its 5-byte entry), a generator notice (trigger inputs 2-4: the new period),
// at once (byte 15 bit 7), the time-out (bytes 32-33, 10 ms steps) or opcode 10; post-trigger
// samples from bytes 4-7; the rate from bytes 9-11 at the image's resolution. When the record is
// done by the bus clock: register 2 the status (channel bits, input bits, bit 7 forced or timed
// out), register 3 the write position in bytes (after the record's last sample plus the FPGA's lag
// of 2 samples at 12 and 14 bits, 1 at 16), then events 6 and 4. Opcode 3 reads the memory from any
// address, wrapping. Stream mode (byte 1 bit 0): both channels' samples interleaved frame by frame
// on 0x86 at the packet's rate, from the configuration on by the bus clock, with data ready (event
// 4) each time a stream block the link asked for is full.
//
// Generator: registers 41 (clock code), 44 (accumulator step, 3 bytes LE), 52 (divider), 48
// (control: bit 7 runs, 0x20 a burst of register 49's count), 0xF4 DAC words (amplitude and offset
// by the closed formula of the uniform steps, the range by the code), 0xF5 the output relay, the
// long upload (opcode 9) the sample table, which plays at the accumulator's rate. Opcode 65 with 1
// arms the burst-completed event (7) at the burst's end. CH1 sees the output, CH2 the output
// through the network under test; an input signal set on a channel replaces that.
//
// Cable combination (packet byte 14 = 3 and byte 15 bit 6, the combination line as a trigger
// source): the unit's two trigger line sockets (kit/cable.h, Ends::TriggerLines) carry the
// combination's sample clock and trigger. Armed so, the record starts on the shared sample grid;
// a trigger of the unit's own (channel, input, time-out, forced) goes out on the line, held there
// until the unit's next packet or stop. The combination line is an edge input (kit/cable.h,
// cableTriggerAt): the line's edge starts the record of a unit still waiting, from its arrival,
// with register 2 bit 6 (combination line) raised; an edge that came before the arming is lost. The QJ2's
// trigger leaves and enters the line without a latency of its own; the line adds
// CablePorts::kTriggerLineHopClocks per hop.
#pragma once

#include "boards.h"
#include "boards/readout.h"
#include "boards/trigger_inbox.h"
#include "fixtures/qj2.h"
#include "fx2.h"
#include "kit/acquisition.h"
#include "kit/cable.h"
#include "kit/stream.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace UsbSim {

constexpr uint16_t kUsbProductIdQj2 = 9;

class Qj2Board final : public Fx2Board, public TriggerSink, public std::enable_shared_from_this<Qj2Board> {
public:
    // Volts per step of the simulated calibration (the fixture's uniform widths).
    static constexpr double kAmplitudeStep = 0.05;
    static constexpr double kOffsetStep = 0.1;

    static constexpr uint8_t kCombineFlag = 0x40;

    explicit Qj2Board(const BoardOptions& options);
    uint16_t productId() const override { return kUsbProductIdQj2; }
    std::array<uint16_t, 4> firmwareVersion() const override { return m_version; }
    PagedEeprom& eeprom() override { return *m_eeprom; }
    bool readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                  uint8_t bytesPerSample) override;
    uint8_t configure(SimDevice& device, const uint8_t* packet, size_t length) override;
    void stop(SimDevice& device) override;
    void forceTrigger(SimDevice& device) override;
    bool acquisitionActive(SimDevice&) override { return m_runs.active(); }
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    // The image's tag names the resolution it gives.
    bool keepsBitstream() const override { return true; }
    void fpgaLoaded(std::vector<uint8_t> bitstream, uint64_t length) override;
    void uploaded(const std::vector<uint8_t>& data, const uint8_t* header, size_t headerLength) override;
    void generatorState(SimDevice& device, uint8_t state) override;
    void onRegisterWrite(SimDevice& device, uint16_t address, const uint8_t* data, size_t count) override;
    std::optional<std::vector<uint8_t>> command(SimDevice& device, const uint8_t* command,
                                                size_t length) override;
    void carriedTrigger(const CarriedTrigger& trigger) override;

    // What the board decoded, for tests.
    uint8_t resolution() const { return m_resolution; }
    // The signals on the inputs (shared with the device's unit when it has one).
    InputSignals& inputs() { return *m_inputs; }
    AcquisitionKit& kit() { return m_kit; }
    // The generator's output as decoded: frequency (0 without a table), amplitude, offset, on.
    double generatorFrequency() const { return m_generatorFrequency; }
    double generatorAmplitude() const;
    double generatorOffset() const;
    bool outputOn() const { return m_outputOn; }
    bool generatorRunning() const { return m_running; }
    uint16_t relayWord(size_t channel) const { return m_relay.at(channel); }
    const std::vector<uint16_t>& table() const { return m_table; }
    // The calibration the EEPROM holds (written into it at its first use, so a test may change
    // the fields first) and that the front ends follow.
    Morvak::Fixtures::Qj2EepromFields calibration;
    // Forces the combine flag (register 2 bit 6) into each measurement's status, as if the board
    // had taken its trigger from the combination line (a test's shortcut; the line raises it too).
    bool combineFlag = false;

private:
    // Under the device lock, on the bus clock: what a carried trigger does (see carriedTrigger).
    void takeCarriedTrigger(SimDevice& device, const CarriedTrigger& trigger);
    // A unit in cable mode whose trigger has not come yet takes the line's edge that reached it
    // since its arming.
    void takeHeldLine(SimDevice& device);
    void applyGenerator(SimDevice& device);
    void takeInputs();
    void configureFrontEnds();
    // The packet's trigger, armed in the engine at the arming time.
    void setUpTrigger();
    // A forced trigger at bus time `at`; status: register 2 when it starts the record (a forced
    // trigger, or the one the combination line brought).
    void force(double at, uint8_t status);
    // A trigger at `at` (forced, or the line's) ends the wait, or takes back a record found ahead
    // whose trigger lies after it: the search goes on to it.
    void takeBack(SimDevice& device, double at, uint8_t status);
    // One look of the trigger search (the next is scheduled while it waits); when the record is
    // found, it is stored and announced.
    void search(SimDevice& device);
    void finish(SimDevice& device, uint64_t triggerIndex, double triggerTime, uint8_t status);

    std::array<uint16_t, 4> m_version;
    std::shared_ptr<PagedEeprom> m_eeprom;
    std::shared_ptr<InputSignals> m_inputs;
    AcquisitionKit m_kit;
    uint8_t m_resolution = 12;

    // Front end: the relay words and the DAC sets as the driver left them.
    std::array<uint16_t, 2> m_relay {0, 0};
    std::array<std::array<uint8_t, 3>, 2> m_setA {};
    std::array<std::array<uint16_t, 3>, 2> m_setB {};

    // The armed block measurement.
    std::array<uint8_t, 34> m_packet {};
    double m_armedAt = 0.0;
    double m_rate = 0.0;
    uint64_t m_post = 0;
    BlockRuns m_runs; // the block's one record: acquiring, waiting, its notices dropped with it
    TriggerEngine m_engine;
    uint8_t m_hitStatus = 0;       // register 2 for the record's own trigger
    uint8_t m_forcedStatus = 0x80; // and for a forced one
    std::vector<std::vector<uint16_t>> m_memory;

    // The combination line.
    std::shared_ptr<CablePorts> m_cable;
    bool m_cableMode = false;
    TriggerInbox m_inbox; // carried triggers, handed over on the bus clock

    // The stream.
    StreamPacer m_stream;
    std::vector<float> m_streamVolts;
    std::vector<uint16_t> m_streamWords;

    // Generator.
    std::array<uint8_t, 6> m_dac {};
    uint8_t m_rangeCode = 5;
    bool m_outputOn = false;
    bool m_running = false;
    bool m_burstArmed = false;
    std::vector<uint16_t> m_table;
    double m_generatorFrequency = 0.0;
    std::optional<uint64_t> m_burstJob;
};

std::unique_ptr<DeviceModel> makeQj2(const BoardOptions& options);
extern const BoardDeclaration kQj2BoardDeclaration;

} // namespace UsbSim
