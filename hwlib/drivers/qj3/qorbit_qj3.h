// The QJ3 family's five Qorbit microcontrollers: their I2C addressing and firmware version,
// the C2 programming bridge inside the FPGA (reached through the FX3's register and bulk
// command channels) and the reset and flashing sequences built on it.
//
// Every bridge exchange that goes wrong makes its operation fail: a select, a command packet
// or a reply byte that does not arrive throws std::runtime_error from the flasher's primitives,
// and every status wait gives up after a bounded number of polls, so a silent or stuck
// controller ends a flashing in bounded time instead of writing into a busy controller.
#pragma once

#include "core/formats/intelhexrecord.h"
#include "core/runtime/version.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace Morvak {
class AbstractFX;
}

namespace Morvak::QJ3 {

struct QorbitController {
    uint8_t i2cAddress;
    uint8_t selectIndex;
};

// Channel controllers 1 to 4, then the common one.
inline constexpr std::array<QorbitController, 5> QORBITS {
    {{0x30, 1}, {0x31, 2}, {0x32, 3}, {0x33, 4}, {0x34, 5}}};
inline constexpr uint8_t QORBIT_COMMON_ADDRESS = 0x34;

// FPGA registers of the bridge: select mask, reply status (bit 0 set while no reply byte
// waits), reply data.
inline constexpr uint16_t C2_SELECT_REGISTER = 3;
inline constexpr uint16_t C2_REPLY_STATUS_REGISTER = 20;
inline constexpr uint16_t C2_REPLY_DATA_REGISTER = 21;
// Longest message a command packet carries.
inline constexpr uint32_t C2_MAX_MESSAGE = 247;
// Polls of the reply status per reply byte; a byte seen only on the last poll counts as missing.
inline constexpr int C2_REPLY_POLLS = 100;
// Flash address of the byte holding the controller's own I2C address.
inline constexpr uint16_t QORBIT_ADDRESS_BYTE_FLASH = 64000;
// I2C register of the firmware version (32-bit little-endian).
inline constexpr uint8_t QORBIT_VERSION_REGISTER = 16;

// Status waits: 1 ms between polls, at most this many polls; the two waits that follow the
// erase arming bytes wait for the whole device erase and get the longer bound.
inline constexpr int C2_WAIT_POLLS = 100;
inline constexpr int C2_ERASE_WAIT_POLLS = 2000;

// The firmware version in register 16: major, minor, release, build from the high byte down.
Version qorbitVersionFromWord(uint32_t v);
// Reads register 16 of the controller; throws what the I2C read throws.
Version readQorbitVersion(AbstractFX& fx, uint8_t i2cAddress);

// The bridge: selects controllers and carries C2 command messages to the selected one.
class QorbitC2Link {
public:
    explicit QorbitC2Link(std::shared_ptr<AbstractFX> fx);

    // Index 1 to 5 selects that controller (register 3 := 1 << (index - 1)); any other index
    // writes nothing. False for another index or a failing write.
    bool select(uint8_t index);
    // Register 3 := 0; false on a failing write.
    bool deselect();
    // One command packet {0x66, 0x04, L, 0x14, 0x40, 0, 0, 0, message} of fx3PacketSize(L + 8)
    // bytes. False for L above 247 (nothing sent), when the channel is no FX3 or the transfer fails.
    bool send(const uint8_t* message, uint32_t length);
    // Reads count reply bytes, polling the reply status up to 100 times per byte (sleeping
    // delayMicros before each poll when positive). False when a byte did not show on one of
    // the first 99 polls or a transfer failed.
    bool read(uint8_t* buffer, uint32_t count, int64_t delayMicros);

    // C2 data reads and writes of 1 to 4 bytes as single messages (false outside 1 to 4).
    bool dataRead(uint8_t* buffer, uint32_t count);
    bool dataWrite(const uint8_t* data, uint32_t count);

    const std::shared_ptr<AbstractFX>& fx() const { return m_fx; }

private:
    std::shared_ptr<AbstractFX> m_fx;
};

// C2 flash programming of the selected controller. Each primitive sends one message and reads
// its reply with a 100-microsecond poll delay; a message that cannot be sent or a reply that
// does not arrive throws std::runtime_error.
class QorbitFlasher {
public:
    explicit QorbitFlasher(std::shared_ptr<AbstractFX> fx);

    QorbitC2Link& link() { return m_link; }
    uint8_t deviceId() const { return m_deviceId; }
    uint8_t revisionId() const { return m_revisionId; }

    void dataRead(uint8_t& out);
    void dataWrite(uint8_t value);
    uint8_t readStatus();
    // Poll the status every 1 ms until the input is idle (bit 1 clear) / output ready (bit 0
    // set), at most `polls` times; throws std::runtime_error when the bit never changes.
    void waitInputIdle(int polls = C2_WAIT_POLLS);
    void waitOutputReady(int polls = C2_WAIT_POLLS);
    uint8_t readDeviceId();
    uint8_t readRegister(uint8_t address);
    void writeRegister(uint8_t address, uint8_t value);
    void enableProgramming();
    void eraseDevice();
    // Writes length bytes (1 to 256; 256 is sent as length byte 0) from data at a flash address;
    // other lengths throw std::invalid_argument before anything is sent.
    void writeBlock(uint16_t address, const uint8_t* data, uint32_t length);

    // Reads the device and revision ids of the selected controller into the flasher.
    void identify();

private:
    void sendMessage(std::initializer_list<uint8_t> message);
    uint8_t readReply();
    void beginBlockWrite(uint16_t address, uint8_t lengthByte);
    void endCommand(int polls = C2_WAIT_POLLS);

    QorbitC2Link m_link;
    uint8_t m_deviceId = 0;
    uint8_t m_revisionId = 0;
};

// Sends the C2 reset to each controller in turn (select, {0x04}, deselect); false at the first
// step that fails. Sleeps 1 ms after the last.
bool resetQorbits(const std::shared_ptr<AbstractFX>& fx);

// Flashes the records (data records of 1 to 255 bytes, in file order; other types skipped) into
// the controller at selectIndex, then the address byte at flashAddress, then resets it so it
// starts the new firmware. False when the final deselect fails; every other fault throws.
bool flashQorbit(const std::shared_ptr<AbstractFX>& fx, const std::vector<IntelHexRecord>& records,
                 uint16_t flashAddress, uint8_t addressByte, uint8_t selectIndex);

// The opening's step for one controller: reads its version (a failing read counts as 0.0.0.0)
// and, when `required` is not satisfied by it, inflates the image, flashes it, and reads the
// version again, which must now satisfy `required`. Any failure of the flashing path (image,
// flashing, the version after the reset) throws EInitializationErrorQorbitFlashingFailed.
// Returns whether the controller was flashed.
bool updateQorbit(const std::shared_ptr<AbstractFX>& fx, const QorbitController& controller,
                  const Version& required, std::span<const uint8_t> imageContainer);

} // namespace Morvak::QJ3
