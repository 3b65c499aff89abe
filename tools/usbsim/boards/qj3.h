// qj3: the QJ3 family's FX3 board (one token per product: qj3, qw3, qj3d, qw3d, rqb370009d,
// rqb370009dw, rqb306009d, rqb306009dw). It runs the firmware of an FX3 image tagged
// qj3_fx3_firmware_1 or _2, holds the signed EEPROM of the family's fixture (serial number from
// the options) and five Qorbit controllers at I2C 0x30 to 0x34.
//
// The Qorbits are reached two ways: as I2C register devices (register 16 the firmware version,
// the others kept as last written), and through the FPGA's C2 bridge: register 3 selects them
// (one bit each), a bulk packet {0x66, 0x04, L, 0x14, 0x40, 0, 0, 0, message} runs the message's
// C2 commands on the selected one, and the reply bytes queue behind registers 20 (bit 0 set while
// none waits) and 21 (the next byte). Each Qorbit models C2 flash programming: the programming
// key on register 0x02, device erase armed by 0xDE 0xAD 0xA5, block writes; a C2 reset restarts
// its firmware, which reports the version of the tag at flash address 0 and answers on I2C only
// when the byte at 0xFA00 holds its own address.
//
// Serial write records (8 bytes each, several per bulk packet) are decoded for the clock
// synthesizer {0x70, 0x0A, 0x03, 0x05, 0x01, register BE16, value} and the ADC {0x70, 0x05, 0x03,
// 0x05, 0x02, register, value BE16}; FPGA register 8 reports the ADC ready (bit 0x20) a settable
// delay after its mode change.
//
// Acquisition (block mode): the 112-byte block written to register 20 names the channel count,
// the trigger records and the post-trigger words; register 24 := 2 (+ combination bits) arms it.
// A channel is enabled when its Qorbit's control (register 22) is not the parked 0x82400 with
// offset 2048; its range and bandwidth come from that word, its half span from the fixture's
// EDRA table for the ADC mode (decoded from ADC registers 0x31 and 0x53). The trigger is the
// first rising or falling crossing of the armed channel's level once the pre-trigger samples the
// block asks to be valid are recorded (other kinds trigger at once), else the time-out, else a
// forced trigger (register 66); with nothing armed the record triggers at once unless it has no
// time-out (byte 51 below 13: it waits for a forced trigger); status event 1 reports it with
// register 8 bits 0x02 and 0x04 (kind 3: two events). Registers 9, 13, 14 and 15 then read as
// the driver's arithmetic expects, and the acquisition ring holds each input's signal around the
// trigger, produced on each read (register 25 word address x 16, register 20 length in words,
// register 15 routing word, register 24 := 4) as 8-bit codes or 16-bit words. Stream mode
// (register 19 := 0x82) sends the enabled channels interleaved on 0x81 and event 4 per record.
// I2C 0x11 register 3 holds the Terrabel error bits; setting them raises event 8.
//
// Cable combination (kit/cable.h): register 24's arm value carries the roles (0x10 combined,
// 0x20 master). Master and slave (a slave without a time-out of its own; in a sync run it
// searches nothing) trigger as alone and carry their own trigger to the chain; each records from
// the chain's trigger instead when it comes before its own (kit/cable.h: a line held until its
// sender's next block or stop; from the arming when it was held before), reporting source bit
// 0x02 clear and the status flag 0x04 set. In cable mode registers 15/16 give the 16-bit timestamp of the
// chain's shared counter (samples since the master's last arming before the trigger, the trigger's bus time)
// at this board's trigger, plus its timestamp step (kit/cable.h, stampLatencySamples), and the board's
// samples lie kNominalSyncEdge - syncEdgeIndex samples after the times its timestamp names (its own latency,
// which only the synchronisation measures). With the sync signal on (byte 111 of the block), every enabled
// channel sees the master's sync edge kNominalSyncEdge samples after the master's trigger: rising on even
// channels, falling on odd ones, from 10% to 90% of the codes; the master triggers at its arming. So a sync
// record read through the timestamps' alignment shows the edge at syncEdgeIndex. A unit whose cable ends
// withhold the sync signal (CablePorts::setSyncWithheld) never finishes a sync record.
//
// Wireless trigger module (kit/wireless.h, +wtm): the trigger goes over the module's radio
// (kit/carriage.h) when output EXT 1 is set for the trigger event (block byte 13 bits 0x01 and
// 0x10), its edge where the host's trigger offset word places it (the position's correction
// plus floor(m + rate x the ADC mode's output latency)). A trigger the radio carries fires input
// EXT 1 at its arrival: with that input enabled (byte 110 bit 0x01) the record triggers there
// unless it triggered earlier, reporting source bit 0x08, event byte 0x01 in register 24 and the
// input's correction of the mode and channel count in its position; with nothing armed such a
// record waits for it until its time-out.
#pragma once

#include "boards.h"
#include "boards/readout.h"
#include "boards/trigger_inbox.h"
#include "fixtures/qj3.h"
#include "fx3.h"
#include "kit/acquisition.h"
#include "kit/carriage.h"
#include "simclock.h"
#include "siminputs.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace UsbSim {

class QorbitModel final : public I2cDevice {
public:
    static constexpr size_t kFlashSize = 65536;
    static constexpr uint16_t kAddressByte = 0xFA00;

    QorbitModel(uint8_t i2cAddress, uint8_t deviceId, const std::string& imageName,
                const std::string& version);

    // I2C: the first byte written selects a register, the rest are its new contents; reads
    // return the selected register (16: the firmware version, 32-bit little-endian).
    uint8_t write(const uint8_t* data, size_t length, bool stop) override;
    uint8_t read(uint8_t* data, size_t length) override;

    // C2 commands of the bridge; reply bytes are appended to `replies`.
    void c2Reset();
    void c2AddressWrite(uint8_t address) { m_c2Address = address; }
    void c2AddressRead(std::deque<uint8_t>& replies);
    void c2DataWrite(const uint8_t* data, size_t count);
    void c2DataRead(size_t count, std::deque<uint8_t>& replies);

    uint8_t i2cAddress() const { return m_i2cAddress; }
    uint8_t deviceId() const { return m_deviceId; }
    std::vector<uint8_t>& flash() { return m_flash.bytes(); }
    // The firmware version word the running firmware reports (0 when the flash holds no tag).
    uint32_t versionWord() const { return m_versionWord; }
    // Whether the running firmware answers on I2C (its address byte is right).
    bool answersI2c() const { return m_answers && !i2cSilent; }
    // Last contents written to each I2C register, and every write in order.
    const std::map<uint8_t, std::vector<uint8_t>>& i2cRegisters() const { return m_registers; }
    // The common controller's combination ports (0x0020 port 0, 0x0010 port 1 of its 16-bit
    // registers 22, the latch, and 24, the drive enable): register 22 reads each port's wire, the
    // latch where register 24 drives it, else what the outside drives (pulled down). portDrive
    // tells what this board puts on a port (none while released; published to the attached cable
    // ends, kit/cable.h, after every write of those registers), setPortInput what a neighbour
    // does (none: released).
    std::optional<bool> portDrive(size_t port) const;
    void setPortInput(size_t port, std::optional<bool> level);
    // The unit's cable ends (the common controller at 0x34 only): a released port also reads
    // high when the cable drives it high.
    void attachCable(std::shared_ptr<CablePorts> cable);
    std::vector<std::vector<uint8_t>> i2cWrites;
    // C2 writes to registers other than the programming data register: {register, value}.
    std::vector<std::pair<uint8_t, uint8_t>> c2RegisterWrites;
    int erases = 0;
    int blockWrites = 0;
    int resets = 0;

    // Faults.
    bool c2Silent = false;  // executes nothing and never replies over the bridge
    bool inputBusy = false; // the status reports the input busy for ever
    bool i2cSilent = false; // never acknowledges on I2C
    // Block writes are taken but not stored (the firmware after the reset is the old one).
    bool flashWriteProtected = false;

private:
    void boot();
    void programmingData(uint8_t value);
    uint16_t word(uint8_t reg) const; // a register's first two bytes, little-endian

    uint8_t m_i2cAddress;
    uint8_t m_deviceId;
    std::string m_factoryTag; // the tag line of the firmware it left the factory with
    // Written out on first use (see the constructor).
    LazyVector m_flash = LazyVector(kFlashSize, 0xFF);
    uint32_t m_versionWord = 0;
    bool m_answers = false;
    std::map<uint8_t, std::vector<uint8_t>> m_registers;
    uint8_t m_selected = 0;
    uint16_t m_portsHigh = 0; // port bits the outside drives high
    std::shared_ptr<CablePorts> m_cable;

    uint8_t m_c2Address = 0;
    std::vector<uint8_t> m_keySeen;
    bool m_programming = false;
    enum class Fpdat { Idle, Ack, EraseArm, BlockAddressHigh, BlockAddressLow, BlockLength, BlockData };
    Fpdat m_state = Fpdat::Idle;
    Fpdat m_afterAck = Fpdat::Idle;
    bool m_outputReady = false;
    uint8_t m_output = 0;
    int m_armed = 0;
    uint16_t m_blockAddress = 0;
    size_t m_blockLength = 0;
    std::vector<uint8_t> m_block;
};

class Qj3Board final : public Fx3Board, public TriggerSink, public std::enable_shared_from_this<Qj3Board> {
public:
    // FPGA registers of the C2 bridge.
    static constexpr uint16_t C2Select = 3;
    static constexpr uint16_t C2ReplyStatus = 20;
    static constexpr uint16_t C2ReplyData = 21;
    static constexpr uint16_t FpgaStatus = 8;
    static constexpr uint16_t kSourceRegister = 14;
    static constexpr uint16_t kRoutingRegister = 15;
    static constexpr uint16_t kStreamRegister = 19;
    static constexpr uint16_t kBlockRegister = 20;
    static constexpr uint16_t kControlRegister = 24;
    static constexpr uint16_t kReadAddressRegister = 25;
    static constexpr uint16_t kForceRegister = 66;
    static constexpr size_t kBlockSize = 112;
    // The ring address of the first sample an arming records (what the driver's valid count
    // leaves out: 48 addresses, as the block's pre-trigger word count adds them).
    static constexpr uint64_t kRecordStart = 48;

    Qj3Board(uint16_t productId, const BoardOptions& options);
    uint16_t productId() const override { return m_productId; }
    std::array<uint16_t, 4> firmwareVersion() const override { return m_version; }
    void fpgaLoaded(std::vector<uint8_t>, uint64_t length) override { fpgaBytes = length; }
    void packet(SimDevice& device, const uint8_t* data, size_t length) override;
    void onRegisterWrite(SimDevice& device, uint16_t address, const uint8_t* data, size_t count) override;
    void onRegisterRead(SimDevice& device, uint16_t address, uint8_t* data, size_t count) override;
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;

    // Index 0 to 4: the controllers at 0x30 to 0x34.
    QorbitModel& qorbit(size_t index) { return *m_qorbits[index]; }

    // The serial write records of the clock synthesizer ('C', 16-bit register, 8-bit value) and
    // the ADC ('A', 8-bit register, 16-bit value), one list per bulk transfer, and the registers'
    // values as last written.
    struct SerialRecord {
        char device;
        uint16_t reg;
        uint16_t value;
        bool operator==(const SerialRecord&) const = default;
    };
    std::vector<std::vector<SerialRecord>> serialTransfers;
    std::map<uint16_t, uint8_t> clockRegisters;
    std::map<uint8_t, uint16_t> adcRegisters;
    // Every value written to FPGA register 8, in order. A write of 8 (the ADC's mode change)
    // clears the ready bit 0x20 for adcReadyDelay of bus-clock time (none by default: a host on the
    // real clock with no-op sleeps polls only a few times), or for ever.
    std::vector<uint8_t> statusWrites;
    Nanos adcReadyDelay = std::chrono::milliseconds(0);
    bool adcNeverReady = false;
    // The C2 bridge's select mask as last written, the number of C2 packets taken.
    uint8_t c2Select() const { return m_select; }
    int c2Packets = 0;
    // The poll of register 20 (1 the first after a message) on which a waiting reply shows.
    int replyPoll = 1;
    uint64_t fpgaBytes = 0; // the length of the last bitstream loaded

    // The acquisition as the board decoded it.
    struct Acquisition {
        bool armed = false;     // waiting for its trigger
        bool triggered = false; // trigger reported (or due)
        bool stream = false;
        uint32_t mode = 5;
        uint32_t channels = 0; // enabled channel count
        uint8_t mask = 0;
        unsigned bytes = 1; // per sample on the wire
        double rate = 1e5;
        uint64_t postSamples = 0;
        uint64_t ring = 0;         // samples per channel in the ring
        uint64_t triggerIndex = 0; // ring index of the trigger sample
        double armedAt = 0.0;      // bus seconds of the arming, when the ring starts recording
        // Bus seconds (as timeOf gives them) of the first sample the arming recorded; what lies
        // before it in the ring is stale, from no acquisition of this arming.
        double firstRecorded = -std::numeric_limits<double>::infinity();
        double triggerTime = 0;  // bus seconds of the trigger sample
        int64_t stampOffset = 0; // the fine word less the chain counter at the trigger: m - l
        uint8_t sourceBits = 0;
        uint8_t channelBits = 0;
        std::array<double, 4> range {};
        std::array<double, 4> halfSpan {};
        // What the channel's offset word adds to the input: a 2048th of the range per step away
        // from the calibration's offset value (EOFF) of the channel's mode and range.
        std::array<double, 4> offsetVolts {};
        std::array<uint8_t, 4> pad {};
        // Cable combination.
        bool combined = false;
        bool master = false;
        bool sync = false;         // the sync signal is on
        double syncEdgeTime = 0.0; // bus seconds of the master's sync edge
        double latency = 0.0;      // seconds the samples lie after their timestamp's time
    };
    const Acquisition& acquisition() const { return m_acq; }
    std::vector<uint8_t> lastBlock; // the last 112-byte block
    int blockWrites = 0;            // 112-byte writes to register 20
    int blockStarts = 0;            // register 24 := 2 arms
    int reads = 0;                  // block reads served
    // Arms nothing: the block is taken but no trigger or status event follows (a test then sets
    // the trigger registers and raises the events itself).
    bool holdAcquisition = false;
    // ---- cable combination ----
    static constexpr int64_t kNominalSyncEdge = 1000;
    // Where this board's sync record shows the edge (see above); set before an arming.
    int64_t syncEdgeIndex = kNominalSyncEdge;

    // A trigger carried to this board (kit/carriage.h). Over the cable: taken while armed as a
    // combined slave. Over the wireless module's radio: input EXT 1 fires at its arrival; while
    // armed with that input enabled (block byte 110 bit 0x01) and not triggered earlier, the
    // record triggers there.
    void carriedTrigger(const CarriedTrigger& trigger) override;
    // A cable slave (not of a sync run) armed before its master acquires from the chain's start
    // (kit/cable.h).
    void chainStarted(double at) override;
    // Sets the Terrabel monitor's bits and raises event 8.
    void raiseTerrabel(SimDevice& device, uint8_t bits);
    // The board's calibration fields (the default EEPROM's), which its front ends follow; a test
    // may change them after the EEPROM was read (a unit whose offsets moved since).
    const Morvak::Fixtures::Qj3EepromFields& fields() const { return m_fields; }
    Morvak::Fixtures::Qj3EepromFields& fields() { return m_fields; }

private:
    void runC2(const uint8_t* message, size_t length);
    void startBlock(SimDevice& device, uint8_t roles);
    void startStream(SimDevice& device);
    // One look of the armed block's trigger search while nothing triggered it yet; while it
    // waits, the next look on the bus clock when its samples come (a job of the run).
    void search(SimDevice& device);
    // Under the device lock, on the bus clock: what a carried trigger does (see carriedTrigger).
    void takeCarriedTrigger(SimDevice& device, const CarriedTrigger& trigger);
    // A unit in a cable combination takes the cable's trigger held active now unless its own came
    // first.
    void takeHeldLine(SimDevice& device);
    // Under the device lock, on the bus clock: a slave waiting for the chain's start acquires from
    // there (carried.at).
    void takeChainStart(SimDevice& device, const CarriedTrigger& carried);
    // The armed block's acquisition from bus time `now` (its arming, or its chain's start): the
    // trigger search or the trigger, and then the cable's held line.
    void acquireFrom(SimDevice& device, double now);
    // The cable's trigger this unit held goes inactive with its run (a block's start, a stop).
    void releaseLine();
    // The samples the host adds to the trigger position for a trigger of input EXT 1.
    uint32_t inputCorrection() const;
    // Registers 15/16 in cable mode: the fine word from the chain counter running at the trigger.
    void stampTrigger();
    // syncBase: the master's trigger time (the sync edge follows it); none for the board's own.
    // The run's record and notices; a caller taking back a trigger scheduled before drops the
    // run's jobs first (BlockRuns::drop).
    void trigger(SimDevice& device, double at, uint8_t sourceBits, uint8_t channelBits,
                 std::optional<double> syncBase = std::nullopt);
    // While its cable ends withhold the sync signal (the fault grammar's sync=never), a board with
    // the sync signal on arms but never triggers nor reports data.
    bool syncWithheld() const { return m_cable && m_cable->syncWithheld(); }
    // The sync signal's level on a channel at a bus time, as a fraction of the code range.
    double syncLevel(uint16_t channel, double time) const;
    void serveRead(SimDevice& device);
    void decodeChannels();
    uint32_t adcMode() const;
    double halfSpanOf(uint16_t channel, uint32_t b, uint32_t r, uint32_t k, uint8_t pair) const;
    // The calibration's offset word for the channel (k: its place among two enabled ones).
    double offsetOf(uint16_t channel, uint32_t b, uint32_t r, uint32_t k) const;
    void render(uint16_t channel, uint64_t firstIndex, size_t count, uint8_t* out);
    double timeOf(uint64_t index) const;

    uint16_t m_productId;
    std::array<uint16_t, 4> m_version;
    std::array<std::shared_ptr<QorbitModel>, 5> m_qorbits;
    uint8_t m_select = 0;
    std::deque<uint8_t> m_replies;
    int m_polls = 0;
    Nanos m_adcReadyAt {0};
    bool m_adcProgrammed = false;
    std::shared_ptr<InputSignals> m_inputs;
    std::shared_ptr<CablePorts> m_cable;
    std::shared_ptr<WirelessModuleModel> m_module; // when the board carries one
    TriggerInbox m_inbox;                          // carried triggers, handed over on the bus clock
    Morvak::Fixtures::Qj3EepromFields m_fields;
    std::shared_ptr<RegisterDevice> m_terrabel = std::make_shared<RegisterDevice>();
    Acquisition m_acq;
    // The trigger search: the trigger channel's signal alone, and the status bits of its edge.
    AcquisitionKit m_searchKit {1};
    TriggerEngine m_engine;
    uint8_t m_searchBits = 0;
    uint8_t m_statusBits = 0;
    // The block (or stream) run: what it scheduled lapses with it (an arm, a stop, a trigger
    // taken back).
    BlockRuns m_runs;
    bool m_chainWait = false; // a cable slave armed and waiting for its chain's start
    double m_streamStart = 0;
    uint64_t m_streamSent = 0; // bytes of the stream sent
    uint64_t m_streamRecord = 0;
    std::shared_ptr<std::function<void(uint64_t)>> m_streamJob;
    struct ReadWindow {
        uint64_t run = 0;
        int channel = -1;
        uint64_t first = 0;
        uint64_t size = 0;
        double triggerTime = 0;
        uint64_t inputChanges = 0;
        bool operator==(const ReadWindow&) const = default;
    };
    ReadWindow m_lastWindow;
    std::shared_ptr<const std::vector<uint8_t>> m_lastRead;
    ReusedBytes m_readBuffers;
    std::vector<float> m_volts; // render()'s scratch, kept for the next window
};

std::unique_ptr<DeviceModel> makeQj3(uint16_t productId, const BoardOptions& options);
extern const BoardDeclaration kQj3BoardDeclaration;

} // namespace UsbSim
