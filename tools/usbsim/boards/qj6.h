// qj6: the QJ6 family's board (QJ6, QW6 and the three-channel 7860-80) behind the FX2 firmware.
//
// - FPGA: read registers 8 and 21 (version words); the write map as the driver leaves it. The
//   status registers 1, 2, 9, 10, 16, 20 and 22 hold the current segment's trigger status; a
//   read of register 20 moves them on to the next recorded segment.
// - I2C: input relays 0x21/0x22 and the channel-3 devices 0x23, 0x0C, 0x2C, the DAC 0x0F
//   (register devices, readable); the input DACs 0x09/0x0A (one value each); the temperature
//   sensor 0x4C (settable); the combination-port expander 0x27 (boards/zcq_expander.h); the
//   clock synthesizer 0x70 (paged, with its status register 218 reporting loss of signal and
//   no lock for a settable number of reads after each programming); the EEPROM 0x51 (4 KiB,
//   page size 4) holding the signed calibration block of the fixture.
// - SPI target 2: the ADC's frames, bit order restored, kept as register writes.
// - Commands 243 (the resistance calibration, kept) and 0xF6 (read done, counted).
// - The acquisition packet (opcode 5) configures the kit: each enabled channel's front end
//   takes the range of its relay code, the offset of its input DAC (what the calibrated
//   value of the clock mode and range cancels) and the fixture's raw-code column of the ADC's
//   resolution. Block mode records every segment into per-channel sample memory through the
//   kit's trigger engine (the first armed trigger entry's edge or window, the time-out of
//   register 97, a forced trigger, a trigger input that a test fires or, with a wireless module,
//   a trigger the radio carries (kit/carriage.h) firing input 0; an edge that arrives before the
//   memory holds the samples packet bytes 6..9 ask for is dropped and the wait goes on, one after
//   it is taken even where the record reaches back before the arming, whose samples the memory
//   does not hold and which read code 0) and reports each
//   trigger in registers 1, 2, 9, 16 and 20 so that the driver's position formula gives the
//   trigger sample back; a trigger while output 0 is enabled for the trigger event (register
//   125, bits 0 and 4) goes out over the module's radio; with the hardware trigger armed it
//   sends event 6, then event 4 when
//   the record is done by the bus clock. A data read names its memory by code (0 for the one
//   channel of an interleaved configuration, else 1 + the channel) and its start in units of
//   4 words (8 interleaved); each segment takes twice its record's words of memory, the record
//   first, the rest reading as 0. Stream mode sends the enabled channels' samples
//   interleaved at the packet's rate and event 4 for every block the stream fills.
// - Cable combination (kit/cable.h): with FPGA register 119 = 1 the board is in cable mode and
//   samples on the chain's one time grid; the master (expander master line 0x0002 driven low)
//   restarts the chain's timestamp counter at its arming; master and slave (a slave without a
//   time-out of its own) search their own trigger and carry their first segment's trigger to the
//   chain, and each takes the chain's trigger (kit/cable.h: a line held until its sender's next
//   packet or stop) when it comes before its own, recording from its arrival (from the arming,
//   when the line was held before) and reporting it with register 20 bit 2 (the combination
//   flag). A slave triggered before the master's arming stamps its trigger on the counter of the
//   run before, as the hardware would: such records are not aligned; one whose trigger comes
//   after it is stamped on the master's counter, however far ahead its search found it. In cable mode
//   register 22 gives the chain counter's samples at the trigger, plus the family's stamp latency
//   (kit/cable.h, stampLatencySamples), in words of the clock mode's
//   samples, less what the driver adds to the timestamp for the record's kind of trigger (the
//   channel's phase, an input's offset, k for a forced or timed-out record).
#pragma once

#include "boards.h"
#include "boards/qj6_generator.h"
#include "boards/readout.h"
#include "boards/trigger_inbox.h"
#include "boards/zcq_expander.h"
#include "fixtures/qj6.h"
#include "fx2.h"
#include "kit/acquisition.h"
#include "kit/carriage.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace UsbSim {

// The clock synthesizer: registers in two pages, register 255 the page. Register 218 reads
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

// An input DAC (0x09, 0x0A): one 16-bit value, two bytes big-endian without a register byte.
class Qj6InputDac final : public I2cDevice {
public:
    uint8_t write(const uint8_t* data, size_t length, bool stop) override;
    uint8_t read(uint8_t* data, size_t length) override;
    uint16_t value = 0;
};

struct Qj6Segment {
    uint32_t reg2 = 0;
    uint16_t reg22 = 0;
    uint8_t reg1 = 0, reg9 = 0, reg16 = 0, reg20 = 0;
    double triggerTime = 0.0; // bus seconds
    int64_t added = 0;        // what the driver adds to the timestamp for the kind of trigger
};

class Qj6Board final : public Fx2Board, public TriggerSink, public std::enable_shared_from_this<Qj6Board> {
public:
    Qj6Board(const BoardOptions& options, uint16_t usbProductId);
    uint16_t productId() const override { return m_productId; }
    std::array<uint16_t, 4> firmwareVersion() const override { return m_version; }
    PagedEeprom& eeprom() override { return *m_eeprom; }
    bool readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                  uint8_t bytesPerSample) override;
    uint8_t configure(SimDevice& device, const uint8_t* packet, size_t length) override;
    void stop(SimDevice& device) override;
    void forceTrigger(SimDevice& device) override;
    bool acquisitionActive(SimDevice&) override { return m_runs.active(); }
    // The bus time of the latest arming (read under the device's lock, e.g. through withModel).
    double armedAt() const { return m_armedAt; }
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    void fpgaLoaded(std::vector<uint8_t>, uint64_t length) override { fpgaBytes = length; }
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

    // The calibration the EEPROM holds (read at its first use) and that the front ends follow:
    // the raw-code columns and the offset DAC values that cancel each range's offset.
    Morvak::Fixtures::Qj6EepromFields calibration;
    // A trigger input (0-2 the connector's, 3-5 the generator's) that fires this long after
    // each arming; -1 none.
    int firingInput = -1;
    double firingDelaySeconds = 0.0;
    // The status acquisition packets are answered with (0: taken).
    uint8_t configureStatus = 0;
    // Stream blocks filled (events 4 of the stream).
    int streamBlocks = 0;

    // What the driver left (tests decode their transcripts from these).
    std::shared_ptr<Qj6Synthesizer> synthesizer = std::make_shared<Qj6Synthesizer>();
    std::shared_ptr<Qj6Generator> generator; // its output is CH1, through the network CH2
    std::map<uint16_t, std::shared_ptr<RegisterDevice>> devices;
    std::shared_ptr<Qj6ZcqExpander> expander = std::make_shared<Qj6ZcqExpander>();
    std::vector<std::array<uint8_t, 3>> adcWrites; // {register, high, low}
    std::vector<uint8_t> ohmCalibration;           // command 243's payload
    std::vector<uint8_t> lastPacket;
    size_t fpgaBytes = 0;
    int readsDone = 0;                    // commands 0xF6
    int configures = 0;                   // acquisition packets
    int dataReads = 0;                    // opcode 3 transfers
    std::vector<uint16_t> registerWrites; // FPGA register writes by address, in order
    void setTemperature(double celsius);
    // A trigger carried to this board (kit/carriage.h). Over the cable: taken while armed in
    // cable mode and not triggered earlier, the record starting from its arrival. Over the wireless module's
    // radio: input 0 (EXT 1) fires at its arrival; while armed with that input enabled and not
    // yet triggered earlier, the record triggers there.
    void carriedTrigger(const CarriedTrigger& trigger) override;
    // A cable slave armed before its master acquires from the chain's start (kit/cable.h).
    void chainStarted(double at) override;
    // Segments not recorded (register 10).
    uint16_t missingSegments = 0;
    // The record ring of a segment of channel 0 or 1 as the memory holds it (oldest sample
    // anywhere in it); empty when there is no such segment.
    std::vector<uint16_t> segmentWords(size_t channel, size_t segment);

private:
    void setUpFrontEnds(const uint8_t* packet);
    // Configures the trigger engine for the block and arms it at the arming time.
    void armSearch();
    // Hands the engine the earliest forced trigger: a trigger input (a test's firing input, the
    // generator's new period, the radio's edge) or the host's force, whichever comes first.
    void applyForces();
    // One look of the trigger search (the next is scheduled while the block waits); true when
    // every segment finished, whose records and status then wait for their data-ready event.
    bool search(SimDevice& device);
    void presentSegment(size_t index);
    // Register 22 of a segment: the chain counter at its trigger, in cable mode.
    void stamp(Qj6Segment& segment) const;
    // Under the device lock, on the bus clock: what a carried trigger does (see carriedTrigger).
    void takeCarriedTrigger(SimDevice& device, const CarriedTrigger& trigger);
    // A unit in cable mode whose trigger has not come yet takes the cable's trigger held active now.
    void takeHeldLine(SimDevice& device);
    // Under the device lock, on the bus clock: a slave waiting for the chain's start acquires from
    // there (carried.at).
    void takeChainStart(SimDevice& device, const CarriedTrigger& carried);
    // The arming's search from m_armedAt: armed, forces applied, the first look, the held line.
    void acquire(SimDevice& device);
    // The block is measured anew from its search, with the forces as they are now.
    void measureAnew(SimDevice& device);

    uint16_t m_productId;
    std::array<uint16_t, 4> m_version;
    std::shared_ptr<PagedEeprom> m_eeprom;
    std::shared_ptr<InputSignals> m_inputs;
    std::shared_ptr<WirelessModuleModel> m_module; // when the board carries one
    std::optional<double> m_carriedInputAt;        // input EXT 1 fired by a carried trigger
    std::shared_ptr<CablePorts> m_cable;
    TriggerInbox m_inbox;       // carried triggers, handed over on the bus clock
    bool m_cableSlave = false;  // armed in cable mode as a slave
    bool m_cableMaster = false; // armed in cable mode as the master
    bool m_fromCable = false;   // the block's record starts from the cable's trigger
    bool m_chainWait = false;   // a cable slave armed and waiting for the chain's start
    double m_packetAt = 0.0;    // bus time of the block's packet
    std::array<std::shared_ptr<Qj6InputDac>, 2> m_inputDacs;
    AcquisitionKit m_kit {2};
    SampleMemory m_memory {2, 0}; // per channel, segments x range samples
    std::vector<Qj6Segment> m_segments;
    size_t m_presented = 0;
    // The acquisition in progress.
    TriggerSettings m_trigger;
    uint64_t m_asked = 0; // samples held before a radio edge counts (packet bytes 6..9)
    TriggerEngine m_engine;
    double m_forceAt = 0.0;            // the host's forced trigger, or the cable's when m_fromCable
    int m_input = -1;                  // the earliest trigger input
    bool m_inputFirst = false;         // it comes before the force
    std::vector<Qj6Segment> m_pending; // the status of an acquisition not yet announced
    uint8_t m_enabled = 0;
    unsigned m_bits = 12;
    int m_mode = 0;
    uint32_t m_divider = 1;
    uint64_t m_ticks = 8;
    double m_rate = 0.0;
    double m_armedAt = 0.0;
    bool m_announce = false; // event 6 before event 4
    double m_triggeredAt = 0.0;
    BlockRuns m_runs; // the block's one record: acquiring, waiting, its notices dropped with it
    // The stream.
    bool m_streaming = false;
    double m_streamStart = 0.0;
    uint64_t m_streamFrames = 0;
    std::vector<float> m_streamVolts;
    std::vector<uint16_t> m_streamWords;
};

std::unique_ptr<DeviceModel> makeQj6(const BoardOptions& options, uint16_t usbProductId);
extern const BoardDeclaration kQj6BoardDeclaration;

} // namespace UsbSim

namespace UsbSim {
// The device as it first appears (the FX2 boot ROM) over a board the caller keeps, for tests
// that change the board's contents or faults before the firmware starts.
std::unique_ptr<DeviceModel> makeQj6Over(std::shared_ptr<Qj6Board> board);
// Replaces the EEPROM contents from address 9 on with a calibration block.
void storeQj6EepromBlock(Qj6Board& board, const std::vector<uint8_t>& block);
} // namespace UsbSim
