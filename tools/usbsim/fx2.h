// The FX2 controller: its boot ROM (takes the RAM download) and the maker's firmware (the
// command packets on 0x01 with replies on 0x81). Board-specific commands go to an Fx2Board.
#pragma once

#include "parts.h"
#include "simdevice.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace UsbSim {

class Fx2Firmware;

// What sits behind an FX2 firmware: the instrument's board.
class Fx2Board {
public:
    virtual ~Fx2Board() = default;
    virtual uint16_t productId() const = 0;
    // build, release, minor, major as the firmware reports them.
    virtual std::array<uint16_t, 4> firmwareVersion() const = 0;
    // True: the firmware answers opcode 2 with status 2 (EEPROM written through I2C pages).
    virtual bool eepromWriteViaI2c() const { return false; }
    virtual uint16_t packetSize() const { return 512; }
    I2cBus& i2c() { return m_i2c; }
    SpiSinks& spi() { return m_spi; }
    FpgaRegisters& registers() { return m_registers; }
    // The EEPROM the firmware's opcodes 1 and 2 reach (I2C 0x51).
    virtual PagedEeprom& eeprom() = 0;

    // Opcode 3: push count × bytes per sample to 0x86; false: nothing (status 1).
    virtual bool readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                          uint8_t bytesPerSample)
        = 0;
    // Opcode 5: the board's own configure packet; the reply status.
    virtual uint8_t configure(SimDevice& device, const uint8_t* packet, size_t length) = 0;
    virtual void stop(SimDevice&) { }
    virtual void forceTrigger(SimDevice&) { }
    virtual bool acquisitionActive(SimDevice&) { return false; }
    // Whether the board reads or keeps the FPGA bitstream's bytes. Only such a board has them
    // collected; for any other the firmware counts them as they arrive (an image of a few hundred
    // kilobytes at every open, in every test that opens one).
    virtual bool keepsBitstream() const { return false; }
    // The bitstream has arrived whole: its length as the load announced it, and its bytes where the
    // board keeps them (handed over without a copy; none for any other board).
    virtual void fpgaLoaded(std::vector<uint8_t> /*bitstream*/, uint64_t /*length*/) { }
    virtual void uploaded(const std::vector<uint8_t>&, const uint8_t* /*header*/, size_t /*headerLength*/) { }
    // Opcode 65: the generator's state (1 runs, 0 stops).
    virtual void generatorState(SimDevice&, uint8_t) { }
    // Heard as they arrive, after the firmware stored them: an FPGA register write (opcode 18;
    // the registers are in registers() already) and each SPI transfer (opcode 36).
    virtual void onRegisterWrite(SimDevice&, uint16_t /*address*/, const uint8_t* /*data*/, size_t /*count*/)
    {
    }
    virtual void onSpi(SimDevice&, uint8_t /*target*/, const uint8_t* /*data*/, size_t /*length*/) { }
    // Heard before an FPGA register read (opcode 17) is answered from registers(): a board whose
    // registers change as they are read (a status that settles) updates them here.
    virtual void beforeRegisterRead(SimDevice&, uint16_t /*address*/, size_t /*count*/) { }
    // After an FPGA register read was answered: a board whose status registers move on once read
    // updates them here.
    virtual void afterRegisterRead(SimDevice&, uint16_t /*address*/, size_t /*count*/) { }
    // A firmware event from the board (sent while the firmware's event pipe is on), under the
    // device's lock as every model call is.
    void event(SimDevice& device, uint32_t value);
    // A continuous source on an IN endpoint (the stream).
    virtual uint64_t produceIn(SimDevice&, uint8_t /*endpoint*/, uint8_t* /*data*/, uint64_t /*max*/)
    {
        return 0;
    }
    // Any other opcode (driver commands): the reply, or nothing for an unknown command (status 1).
    virtual std::optional<std::vector<uint8_t>> command(SimDevice&, const uint8_t*, size_t)
    {
        return std::nullopt;
    }

private:
    friend class Fx2Firmware;
    I2cBus m_i2c;
    SpiSinks m_spi;
    FpgaRegisters m_registers;
    Fx2Firmware* m_firmware = nullptr; // the firmware running the board now
};

// Faults of the FX2 firmware; each applies once unless said otherwise.
struct Fx2Faults {
    std::map<uint8_t, uint8_t> replyStatus; // opcode -> status byte of its next reply
    std::map<uint8_t, size_t> shortReply;   // opcode -> the next reply cut to this many bytes
    std::optional<uint8_t> i2cStatus;       // the next I2C transfer's status
    std::optional<uint8_t> spiStatus;       // the next SPI transfer's status
    bool dropReplies = false;               // every reply is swallowed (a dead firmware)
    int eepromReadFailures = 0;             // the next k EEPROM reads (opcode 1) send 0xFF, then status 1
};

class Fx2Firmware final : public DeviceModel {
public:
    explicit Fx2Firmware(std::shared_ptr<Fx2Board> board);
    ~Fx2Firmware() override;
    std::array<uint8_t, 18> descriptor() const override;
    uint16_t maxPacketSize(uint8_t endpoint) const override;
    uint32_t control(SimDevice& device, const Setup& setup, uint8_t* data, uint16_t& actual) override;
    uint32_t bulkOut(SimDevice& device, uint8_t endpoint, const uint8_t* data, uint64_t length) override;
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    void pipeReset(SimDevice& device) override;
    uint32_t renumerate(SimDevice& device) override;
    // Reply status bytes and EEPROM read failures (it has no FPGA status phases to withhold).
    bool armFault(const FaultSpec& fault) override;

    Fx2Board& board() { return *m_board; }
    Fx2Faults& faults() { return m_faults; }
    bool eventPipeOn() const { return m_eventPipe; }
    uint8_t i2cClockCode() const { return m_i2cClock; }
    uint8_t generatorStateValue() const { return m_generatorState; }
    bool fpgaConfigured() const { return m_fpgaConfigured; }
    // Firmware events (MORVAK_USB_EVENT_*) are sent only while its own pipe is on (opcode 49).
    void event(SimDevice& device, uint32_t value);

private:
    // The command packets of endpoint 0x01, one function for each opcode (or pair of opcodes)
    // with more to do than one reply; a command refused answers {opcode, 1}.
    void command(SimDevice& device, const uint8_t* cmd, size_t length);
    void refuse(SimDevice& device, uint8_t op);
    void versionCommand(SimDevice& device);
    void eepromReadCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void eepromWriteCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void readDataCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void uploadCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void fpgaLoadCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void registerReadCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void registerWriteCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void i2cCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void i2cClockCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void spiCommand(SimDevice& device, const uint8_t* cmd, size_t length);
    void reply(SimDevice& device, uint8_t opcode, std::vector<uint8_t> bytes);
    // An I2C transaction of `bytes` after the address byte, at the firmware's I2C clock (its code
    // in 100 kHz steps).
    void chargeI2c(SimDevice& device, uint64_t bytes);

    enum class Phase { None, EepromData, FpgaData, UploadData };
    std::shared_ptr<Fx2Board> m_board;
    Fx2Faults m_faults;
    Phase m_phase = Phase::None;
    uint32_t m_phaseAddress = 0;
    uint64_t m_phaseLength = 0;
    uint64_t m_phaseTaken = 0; // bytes of the EEPROM or FPGA data phase so far
    std::vector<uint8_t> m_phaseData;
    std::vector<uint8_t> m_uploadHeader;
    bool m_eventPipe = false;
    bool m_fpgaConfigured = false;
    uint8_t m_i2cClock = 1;
    uint8_t m_generatorState = 0;
};

// Picks the firmware a RAM image starts, or nothing for an image the board does not know.
using Fx2FirmwareChooser = std::function<std::unique_ptr<DeviceModel>(const std::vector<uint8_t>& image)>;

// The FX2 boot ROM: vendor id and product id from the EEPROM boot header, bDeviceClass 0xFF,
// the RAM download through vendor request 0xA0 (CPUCS at 0xE600: 1 holds the CPU in reset, 0
// lets it run) or through the library's firmware load.
class Fx2BootRom final : public DeviceModel {
public:
    Fx2BootRom(uint16_t productId, Fx2FirmwareChooser chooser);
    std::array<uint8_t, 18> descriptor() const override;
    uint16_t maxPacketSize(uint8_t endpoint) const override;
    uint32_t control(SimDevice& device, const Setup& setup, uint8_t* data, uint16_t& actual) override;
    uint32_t fx2Load(SimDevice& device, const uint8_t* image, uint64_t size) override;
    const LazyBytes& ram() const { return m_ram; }
    // Images that did not start (not recognised), for tests.
    int rejectedImages() const { return m_rejected; }

private:
    bool run(SimDevice& device);

    uint16_t m_productId;
    Fx2FirmwareChooser m_chooser;
    LazyBytes m_ram = LazyBytes(16384);
    uint64_t m_extent = 0;
    bool m_inReset = false;
    int m_rejected = 0;
};

// The boot ROM of a board: an image whose tag names imageName starts the board's firmware, any
// other image is refused.
std::unique_ptr<DeviceModel> makeFx2BootRom(uint16_t productId, std::shared_ptr<Fx2Board> board,
                                            std::string imageName);

} // namespace UsbSim
