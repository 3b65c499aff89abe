/*
 * Reads the firmware version of the Qorbit controllers over I2C and reflashes those that are
 * outdated through a C2 link tunnelled in FX3 bulk packets. QorbitC2Link selects a controller and
 * moves raw messages, reporting failure as false; QorbitFlasher builds the programming commands on
 * it and turns failure into exceptions. updateQorbit ties them together: check the version,
 * inflate the image, flash, then check the version again. The link's selection is state held by
 * the bridge, so a controller must be selected before any message and deselected afterwards.
 */
#include "drivers/qj3/qorbit_qj3.h"

#include "core/formats/decompress.h"
#include "core/runtime/exceptions.h"
#include "usb/abstractfx.h"
#include "usb/fx3.h"
#include "usb/usbio.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

namespace Morvak::QJ3 {

namespace {

// Operation codes of the steps in a message. Several steps may share one message, as when
// readRegister sends an address write followed by a data read; data steps carry their byte count
// less one.
constexpr uint8_t C2_DATA_READ = 0x00;
constexpr uint8_t C2_DATA_WRITE = 0x01;
constexpr uint8_t C2_ADDRESS_READ = 0x02;
constexpr uint8_t C2_ADDRESS_WRITE = 0x03;
constexpr uint8_t C2_RESET = 0x04;

// Commands, their parameters and the block data all pass through this one register.
constexpr uint8_t C2_REG_PROGRAMMING_DATA = 0xB4;
constexpr uint8_t C2_CMD_DEVICE_ERASE = 0x03;
constexpr uint8_t C2_CMD_BLOCK_WRITE = 0x07;

// Bits of the status byte that answers C2_ADDRESS_READ.
constexpr uint8_t STATUS_INPUT_BUSY = 0x02;
constexpr uint8_t STATUS_OUTPUT_READY = 0x01;

constexpr int64_t REPLY_POLL_DELAY_US = 100;

} // namespace

Version qorbitVersionFromWord(uint32_t v)
{
    // The major number is in the top byte: 0x02000200 reads as 2.0.2.0.
    return Version(static_cast<uint16_t>(v >> 24), static_cast<uint16_t>((v >> 16) & 0xFF),
                   static_cast<uint16_t>((v >> 8) & 0xFF), static_cast<uint16_t>(v & 0xFF));
}

Version readQorbitVersion(AbstractFX& fx, uint8_t i2cAddress)
{
    return qorbitVersionFromWord(fx.i2cReadRegU32(i2cAddress, QORBIT_VERSION_REGISTER));
}

// ---- QorbitC2Link ----

QorbitC2Link::QorbitC2Link(std::shared_ptr<AbstractFX> fx) : m_fx(std::move(fx)) { }

bool QorbitC2Link::select(uint8_t index)
{
    // Indexes count from 1; 0 would make the shift below negative.
    if (index < 1 || index > QORBITS.size())
        return false;
    try {
        // One bit per controller, so selecting index 3 writes 0x04 and replaces the former
        // selection.
        m_fx->writeRegisterU8(C2_SELECT_REGISTER, static_cast<uint8_t>(1u << (index - 1)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool QorbitC2Link::deselect()
{
    try {
        m_fx->writeRegisterU8(C2_SELECT_REGISTER, 0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool QorbitC2Link::send(const uint8_t* message, uint32_t length)
{
    // A null message is accepted only with length 0.
    if (length > C2_MAX_MESSAGE || (message == nullptr && length != 0))
        return false;
    // Messages travel by bulk write, which this link uses only on an FX3; with another bridge
    // sending fails.
    auto* fx3 = dynamic_cast<FX3*>(m_fx.get());
    if (fx3 == nullptr)
        return false;
    // The payload follows an 8-byte header. Byte 2 holds the payload's own length, not the padded
    // size, so the zero padding does not count as message bytes.
    std::vector<uint8_t> packet(fx3PacketSize(length + 8), 0);
    packet[0] = 0x66;
    packet[1] = 0x04;
    packet[2] = static_cast<uint8_t>(length);
    packet[3] = 0x14;
    packet[4] = 0x40;
    std::copy(message, message + length, packet.begin() + 8);
    return fx3->bulkWrite(packet.data(), static_cast<uint32_t>(packet.size()));
}

bool QorbitC2Link::read(uint8_t* buffer, uint32_t count, int64_t delayMicros)
{
    try {
        // Each byte gets a fresh allowance of polls. On failure the bytes already received stay in
        // the buffer, so its content counts only when the result is true.
        for (uint32_t i = 0; i < count; ++i) {
            bool arrived = false;
            for (int poll = 1; poll <= C2_REPLY_POLLS && !arrived; ++poll) {
                // The delay comes before the first status read too, so every byte costs at least
                // one delay.
                if (delayMicros > 0)
                    usbSleep(std::chrono::microseconds(delayMicros));
                const uint8_t status = m_fx->readRegisterU8(C2_REPLY_STATUS_REGISTER);
                // A byte that shows only on the last poll is not taken: the reply is late.
                if ((status & 0x01) == 0 && poll < C2_REPLY_POLLS)
                    arrived = true;
            }
            if (!arrived)
                return false;
            buffer[i] = m_fx->readRegisterU8(C2_REPLY_DATA_REGISTER);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool QorbitC2Link::dataRead(uint8_t* buffer, uint32_t count)
{
    if (count < 1 || count > 4)
        return false;
    // The count goes out less one: four bytes are requested with 3.
    const uint8_t message[2] = {C2_DATA_READ, static_cast<uint8_t>(count - 1)};
    return send(message, 2) && read(buffer, count, REPLY_POLL_DELAY_US);
}

bool QorbitC2Link::dataWrite(const uint8_t* data, uint32_t count)
{
    if (count < 1 || count > 4 || data == nullptr)
        return false;
    // Sized for the largest case, two leading bytes and four of data.
    uint8_t message[6] = {C2_DATA_WRITE, static_cast<uint8_t>(count - 1)};
    std::copy(data, data + count, message + 2);
    return send(message, count + 2);
}

// ---- QorbitFlasher ----

QorbitFlasher::QorbitFlasher(std::shared_ptr<AbstractFX> fx) : m_link(std::move(fx)) { }

void QorbitFlasher::sendMessage(std::initializer_list<uint8_t> message)
{
    // Throwing here lets the programming sequences run as plain lists of steps that stop at the
    // first message not sent.
    if (!m_link.send(message.begin(), static_cast<uint32_t>(message.size())))
        throw std::runtime_error("Qorbit command not sent");
}

uint8_t QorbitFlasher::readReply()
{
    uint8_t byte = 0;
    if (!m_link.read(&byte, 1, REPLY_POLL_DELAY_US))
        throw std::runtime_error("Qorbit reply missing");
    return byte;
}

void QorbitFlasher::dataRead(uint8_t& out)
{
    // Every data read leaves a reply to fetch; it must be read before the next request, or that
    // request would receive this byte.
    sendMessage({C2_DATA_READ, 0x00});
    out = readReply();
}

void QorbitFlasher::dataWrite(uint8_t value)
{
    sendMessage({C2_DATA_WRITE, 0x00, value});
}

uint8_t QorbitFlasher::readStatus()
{
    sendMessage({C2_ADDRESS_READ});
    return readReply();
}

void QorbitFlasher::waitInputIdle(int polls)
{
    // Each round is a full status request and reply followed by a 1 ms pause, so the wait lasts
    // longer than polls milliseconds. With polls at 0 it throws without asking.
    for (int i = 0; i < polls; ++i) {
        if ((readStatus() & STATUS_INPUT_BUSY) == 0)
            return;
        usbSleep(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("c2 inBusy() failed");
}

void QorbitFlasher::waitOutputReady(int polls)
{
    // Same pacing as waitInputIdle, but waiting for a bit to be set rather than cleared.
    for (int i = 0; i < polls; ++i) {
        if ((readStatus() & STATUS_OUTPUT_READY) != 0)
            return;
        usbSleep(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("c2 outReady() failed");
}

uint8_t QorbitFlasher::readDeviceId()
{
    // Resets the controller first, then reads one byte at address 0, all in one message.
    sendMessage({C2_RESET, C2_ADDRESS_WRITE, 0x00, C2_DATA_READ, 0x00});
    return readReply();
}

uint8_t QorbitFlasher::readRegister(uint8_t address)
{
    // The address write and the read share a message, so no other step can change the address
    // between them.
    sendMessage({C2_ADDRESS_WRITE, address, C2_DATA_READ, 0x00});
    return readReply();
}

void QorbitFlasher::writeRegister(uint8_t address, uint8_t value)
{
    sendMessage({C2_ADDRESS_WRITE, address, C2_DATA_WRITE, 0x00, value});
}

void QorbitFlasher::enableProgramming()
{
    // Reset, then the programming-control key 0x02, 0x04, 0x01.
    sendMessage({C2_RESET, C2_ADDRESS_WRITE, 0x02, C2_DATA_WRITE, 0x00, 0x02, C2_DATA_WRITE, 0x00, 0x04,
                 C2_DATA_WRITE, 0x00, 0x01});
    usbSleep(std::chrono::milliseconds(20));
    // Relies on identify having run: before that m_deviceId does not describe the connected
    // controller and these extra register writes could be missed.
    if (m_deviceId == 0x30) {
        writeRegister(0xFF, 0x80);
        usbSleep(std::chrono::milliseconds(20));
        writeRegister(0xEF, 0x02);
        writeRegister(0xA9, 0x00);
    }
}

void QorbitFlasher::endCommand(int polls)
{
    // The input wait comes first: until the controller has taken the command, a ready output could
    // not be its answer.
    waitInputIdle(polls);
    waitOutputReady(polls);
    uint8_t status = 0;
    dataRead(status); // the programming status byte, read and not judged
}

void QorbitFlasher::eraseDevice()
{
    // The address stays on the programming register, since status reads do not write it, so the
    // plain data writes that follow all go there.
    sendMessage({C2_ADDRESS_WRITE, C2_REG_PROGRAMMING_DATA});
    dataWrite(C2_CMD_DEVICE_ERASE);
    endCommand();
    // The three bytes 0xDE, 0xAD, 0xA5 confirm the erase. Each must be taken before the next is
    // written, and only the last is followed by the full command wait.
    dataWrite(0xDE);
    waitInputIdle();
    dataWrite(0xAD);
    waitInputIdle();
    dataWrite(0xA5);
    // The erase runs now: the two waits allow for it.
    endCommand(C2_ERASE_WAIT_POLLS);
}

void QorbitFlasher::beginBlockWrite(uint16_t address, uint8_t lengthByte)
{
    sendMessage({C2_ADDRESS_WRITE, C2_REG_PROGRAMMING_DATA});
    dataWrite(C2_CMD_BLOCK_WRITE);
    endCommand();
    // The flash address goes high byte first, unlike the little-endian register blocks: 0x1FFE is
    // sent as 0x1F, then 0xFE.
    dataWrite(static_cast<uint8_t>(address >> 8));
    waitInputIdle();
    dataWrite(static_cast<uint8_t>(address & 0xFF));
    waitInputIdle();
    dataWrite(lengthByte);
}

void QorbitFlasher::writeBlock(uint16_t address, const uint8_t* data, uint32_t length)
{
    if (length < 1 || length > 256 || data == nullptr)
        throw std::invalid_argument("Invalid block length");
    // A length of 256 does not fit the byte and is sent as 0.
    beginBlockWrite(address, static_cast<uint8_t>(length));
    for (uint32_t i = 0; i < length; ++i) {
        // Waiting before each byte also covers the length byte, after which beginBlockWrite
        // returns without a wait.
        waitInputIdle();
        dataWrite(data[i]);
    }
    endCommand();
}

void QorbitFlasher::identify()
{
    // This read brings the reset with it; its value is replaced at once by the plain register read
    // that follows.
    m_deviceId = readDeviceId();
    m_deviceId = readRegister(0x00);
    m_revisionId = readRegister(0x01);
}

// ---- sequences ----

bool resetQorbits(const std::shared_ptr<AbstractFX>& fx)
{
    QorbitC2Link link(fx);
    const uint8_t reset[1] = {C2_RESET};
    // Each controller is deselected before the next is selected, and the first failure ends the
    // loop, leaving the remaining ones without a reset.
    for (const QorbitController& q : QORBITS)
        if (!link.select(q.selectIndex) || !link.send(reset, 1) || !link.deselect())
            return false;
    usbSleep(std::chrono::milliseconds(1));
    return true;
}

bool flashQorbit(const std::shared_ptr<AbstractFX>& fx, const std::vector<IntelHexRecord>& records,
                 uint16_t flashAddress, uint8_t addressByte, uint8_t selectIndex)
{
    QorbitFlasher flasher(fx);
    // Stricter than a flasher that goes on regardless: without the select the bridge drives no
    // controller (or the one selected before), so the erase and writes would reach nothing, or
    // the wrong controller, and the opening would go on with outdated firmware as if flashed.
    if (!flasher.link().select(selectIndex))
        throw std::runtime_error("Qorbit not selected");
    // Identification must precede enableProgramming, which chooses its extra writes by the device
    // id.
    flasher.identify();
    flasher.enableProgramming();
    flasher.eraseDevice();
    // Only data records (type 0) are written; others, such as the end-of-file record, carry no
    // flash content. Empty ones are skipped because writeBlock would throw on them.
    for (const IntelHexRecord& record : records)
        if (record.type == 0 && !record.data.empty() && record.data.size() <= 255)
            flasher.writeBlock(record.address, record.data.data(), static_cast<uint32_t>(record.data.size()));
    // Written after the erase, which would wipe it, and after the image, so that no record can
    // overwrite the controller's address.
    flasher.writeBlock(flashAddress, &addressByte, 1);
    // Reset, so that the controller starts its new firmware; a reset that was not sent leaves it
    // in its programming state, which is a failed flashing too.
    const uint8_t reset[1] = {C2_RESET};
    if (!flasher.link().send(reset, 1))
        throw std::runtime_error("Qorbit command not sent");
    // False here means the flash was written and the reset sent, but the bridge may still have the
    // controller selected.
    return flasher.link().deselect();
}

namespace {

Version versionOrZero(AbstractFX& fx, uint8_t address)
{
    // A controller that cannot be read is treated as having the default version, so a failed read
    // leads to the version comparison instead of ending the update.
    try {
        return readQorbitVersion(fx, address);
    } catch (const std::exception&) {
        return Version();
    }
}

std::vector<IntelHexRecord> inflateRecords(std::span<const uint8_t> container)
{
    const CompressedImage image(container);
    if (!image.isComplete())
        throw std::runtime_error("Invalid image");
    std::vector<uint8_t> hex(image.uncompressedSize());
    // The size test comes first so that nothing is decompressed into an empty buffer; a result
    // shorter than announced is rejected, because a partial image must not reach the flash.
    if (hex.empty()
        || decompress(image.stream(), image.compressedSize(), hex.data(), static_cast<uint32_t>(hex.size()),
                      0)
            != hex.size())
        throw std::runtime_error("Invalid image");
    return parseIntelHexBinary(hex);
}

} // namespace

bool updateQorbit(const std::shared_ptr<AbstractFX>& fx, const QorbitController& controller,
                  const Version& required, std::span<const uint8_t> imageContainer)
{
    // False means the firmware was already sufficient and nothing was flashed.
    if (required.isSatisfiedBy(versionOrZero(*fx, controller.i2cAddress)))
        return false;
    try {
        // The image is inflated and parsed as an argument, before flashQorbit starts, so a damaged
        // image fails while the old firmware is still in place.
        if (!flashQorbit(fx, inflateRecords(imageContainer), QORBIT_ADDRESS_BYTE_FLASH, controller.i2cAddress,
                         controller.selectIndex))
            throw std::runtime_error("Qorbit not deselected");
    } catch (const std::exception&) {
        // Callers see one exception type whatever the cause, from an invalid image to a missing
        // reply.
        throw EInitializationErrorQorbitFlashingFailed();
    }
    // The flasher reads none of its status replies, so a flashing that did not take (a write-
    // protected or failing flash) would pass unseen and the driver would talk to old firmware.
    // The controller runs what was just flashed only if it now reports what is required; it is
    // given a moment to start after its reset.
    usbSleep(std::chrono::milliseconds(10));
    if (!required.isSatisfiedBy(versionOrZero(*fx, controller.i2cAddress)))
        throw EInitializationErrorQorbitFlashingFailed();
    return true;
}

} // namespace Morvak::QJ3
