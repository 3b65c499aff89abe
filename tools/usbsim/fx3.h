// The FX3 controller: its boot loader (bcdDevice != 0; the boot image through vendor request
// 0xA0 or the library's firmware load) and the maker's firmware (vendor requests 176-190, the
// 0x77/0x72 register packets on 0x01/0x81, the FPGA configuration status, a 64 KiB EEPROM).
#pragma once

#include "parts.h"
#include "simdevice.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace UsbSim {

class Fx3Firmware;

class Fx3Board {
public:
    virtual ~Fx3Board() = default;
    virtual uint16_t productId() const = 0;
    virtual std::array<uint16_t, 4> firmwareVersion() const = 0; // build, release, minor, major
    I2cBus& i2c() { return m_i2c; }
    FpgaRegisters& registers() { return m_registers; }
    // The 64 KiB EEPROM, allocated on first use; setEepromInit gives its first contents.
    std::vector<uint8_t>& eeprom() { return m_eeprom.bytes(); }
    void setEepromInit(MemoryInit init) { m_eeprom.setInit(std::move(init)); }
    // Whether the board reads or keeps the FPGA bitstream's bytes. Only such a board has them
    // collected; for any other the firmware counts them as they arrive (an image of a few hundred
    // kilobytes at every open, in every test that opens one).
    virtual bool keepsBitstream() const { return false; }
    // The bitstream has arrived whole: its length as the load announced it, and its bytes where the
    // board keeps them (handed over without a copy; none for any other board).
    virtual void fpgaLoaded(std::vector<uint8_t> /*bitstream*/, uint64_t /*length*/) { }
    // A bulk packet on 0x01 that is not a register packet (the drivers' own commands).
    virtual void packet(SimDevice&, const uint8_t*, size_t) { }
    virtual uint64_t produceIn(SimDevice&, uint8_t, uint8_t*, uint64_t) { return 0; }
    // A register packet (0x77) wrote count registers from address; they are in registers() already.
    virtual void onRegisterWrite(SimDevice&, uint16_t /*address*/, const uint8_t* /*data*/, size_t /*count*/)
    {
    }
    // A register read packet (0x72) is answered with count bytes from address, taken from the read
    // map; the board may change them (registers whose reads have effects, like a reply queue).
    virtual void onRegisterRead(SimDevice&, uint16_t /*address*/, uint8_t* /*data*/, size_t /*count*/) { }
    // A firmware event from the board (under the device's lock, as every model call is).
    void event(SimDevice& device, uint32_t value);

private:
    friend class Fx3Firmware;
    I2cBus m_i2c;
    FpgaRegisters m_registers;
    Fx3Firmware* m_firmware = nullptr; // the firmware running the board now
    LazyVector m_eeprom = LazyVector(65536, 0xFF);
};

struct Fx3Faults {
    // The FPGA status bit of this phase (1: 0x02 ready, 2: 0x04 data taken, 3: 0x20 done) never shows.
    int fpgaWithheldPhase = 0;
    // The next k EEPROM read-backs (request 182 in) differ from what is stored.
    int eepromMismatches = 0;
    std::optional<uint32_t> i2cWriteResult;    // the next request 190 answer
    std::map<uint8_t, uint32_t> requestStatus; // request -> status of its next control transfer
};

// The FPGA status machine: each bit shows fpgaDelay of bus-clock time after its step.
class Fx3Firmware final : public DeviceModel {
public:
    explicit Fx3Firmware(std::shared_ptr<Fx3Board> board);
    ~Fx3Firmware() override;
    std::array<uint8_t, 18> descriptor() const override;
    uint16_t maxPacketSize(uint8_t endpoint) const override;
    uint32_t control(SimDevice& device, const Setup& setup, uint8_t* data, uint16_t& actual) override;
    uint32_t bulkOut(SimDevice& device, uint8_t endpoint, const uint8_t* data, uint64_t length) override;
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override;
    // Request statuses, a withheld FPGA status phase and EEPROM read-back mismatches.
    bool armFault(const FaultSpec& fault) override;
    bool fx3() const override { return true; }

    Fx3Board& board() { return *m_board; }
    Fx3Faults& faults() { return m_faults; }
    // A firmware event (MORVAK_USB_EVENT_*), delivered while the host's pipe is on.
    void event(SimDevice& device, uint32_t value);
    Nanos fpgaDelay = std::chrono::milliseconds(5);
    uint8_t idleFlag = 0xFF;
    uint32_t i2cClock = 100000;
    std::vector<uint8_t> requestsSeen; // every vendor request number, in order

private:
    uint8_t fpgaStatus(SimDevice& device);

    std::shared_ptr<Fx3Board> m_board;
    Fx3Faults m_faults;
    enum class Fpga { Idle, AwaitData, Taken, Done } m_fpga = Fpga::Idle;
    Nanos m_fpgaSince {0};
    uint32_t m_fpgaLength = 0;
    uint32_t m_fpgaTaken = 0;         // bitstream bytes so far
    std::vector<uint8_t> m_bitstream; // those bytes, where the board keeps them
    uint32_t m_lastI2cWrite = 0;
};

// Parses an FX3 boot image (see morvak_usb.h); nothing when the format or checksum is wrong.
struct Fx3BootImage {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sections;
    uint32_t entry = 0;
};
std::optional<Fx3BootImage> parseFx3BootImage(const uint8_t* data, size_t size);
std::vector<uint8_t> makeFx3BootImage(const std::vector<uint8_t>& payload, uint32_t address = 0x40000000,
                                      uint32_t entry = 0x40000000);

using Fx3FirmwareChooser = std::function<std::unique_ptr<DeviceModel>(const Fx3BootImage& image)>;

class Fx3BootLoader final : public DeviceModel {
public:
    Fx3BootLoader(uint16_t productId, Fx3FirmwareChooser chooser);
    std::array<uint8_t, 18> descriptor() const override;
    uint16_t maxPacketSize(uint8_t endpoint) const override;
    uint32_t control(SimDevice& device, const Setup& setup, uint8_t* data, uint16_t& actual) override;
    uint32_t fx3Load(SimDevice& device, const uint8_t* image, uint64_t size) override;
    bool fx3() const override { return true; }

private:
    bool run(SimDevice& device, const Fx3BootImage& image);
    uint16_t m_productId;
    Fx3FirmwareChooser m_chooser;
    std::map<uint32_t, std::vector<uint8_t>> m_written;
};

} // namespace UsbSim
