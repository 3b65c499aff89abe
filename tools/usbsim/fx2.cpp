/*
 * Answers the bulk and control transfers a host sends to a simulated FX2, both before and after
 * firmware has been loaded into it. The boot ROM collects an image in RAM and, once the CPU leaves
 * reset, asks a chooser for the model to re-enumerate as. The firmware model parses command
 * packets from endpoint 0x01, works on a shared board and queues its answers on 0x81. Uploads,
 * EEPROM writes and FPGA loads span several transfers: a command opens a phase, later bulk data
 * fills it, and one phase and one buffer serve all three. Armed faults alter replies on their way
 * out.
 */
#include "fx2.h"

#include "bustiming.h"
#include "core/formats/byteorder.h"
#include "imagetag.h"

#include <algorithm>

namespace UsbSim {

namespace {

// High byte first, so 12 34 gives 0x1234. It reads two bytes unchecked; callers test the command
// length first.
uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

} // namespace

// The board outlives any one firmware object, and its plain back pointer lets board code raise
// events through whichever firmware was built last.
Fx2Firmware::Fx2Firmware(std::shared_ptr<Fx2Board> board) : m_board(std::move(board))
{
    m_board->m_firmware = this;
}

Fx2Firmware::~Fx2Firmware()
{
    // On a re-enumeration the successor is built on the same board before this object goes, and
    // has already put itself in the pointer. Clearing it unconditionally would cut the new
    // firmware off from the board's events.
    if (m_board->m_firmware == this)
        m_board->m_firmware = nullptr;
}

std::array<uint8_t, 18> Fx2Firmware::descriptor() const
{
    // The USB version follows the packet size: 512-byte packets announce 2.00, anything smaller
    // 1.10.
    return makeDescriptor(0, MORVAK_USB_VENDOR_ID, m_board->productId(), 0x0000,
                          m_board->packetSize() == 512 ? 0x0200 : 0x0110);
}

uint16_t Fx2Firmware::maxPacketSize(uint8_t endpoint) const
{
    switch (endpoint) {
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x04:
    case 0x86:
    case 0x88:
        return m_board->packetSize();
    default:
        return 0;
    }
}

uint32_t Fx2Firmware::control(SimDevice&, const Setup&, uint8_t*, uint16_t&)
{
    return MORVAK_USB_STATUS_STALL;
}

// The clock setting counts in steps of 100 kHz, so 4 means 400,000 Hz. A setting of 0 is charged
// as 1, which keeps the rate above zero. Time the I2C bus was stretched is held separately.
void Fx2Firmware::chargeI2c(SimDevice& device, uint64_t bytes)
{
    device.busyFor(i2cTransactionTime(bytes, std::max<uint64_t>(m_i2cClock, 1) * 100'000));
    device.holdFor(m_board->i2c().takeStretched());
}

// Replies pass through here so that faults apply in one place. Dropping comes first and leaves the
// one-shot faults armed; a status or length fault is used up by the first reply to its opcode,
// refusals included.
void Fx2Firmware::reply(SimDevice& device, uint8_t opcode, std::vector<uint8_t> bytes)
{
    if (m_faults.dropReplies)
        return;
    if (auto it = m_faults.replyStatus.find(opcode); it != m_faults.replyStatus.end()) {
        // Byte 1 is the status in the common reply form {opcode, status, ...}. A one-byte reply
        // has no room for it, yet the fault is still spent.
        if (bytes.size() > 1)
            bytes[1] = it->second;
        m_faults.replyStatus.erase(it);
    }
    if (auto it = m_faults.shortReply.find(opcode); it != m_faults.shortReply.end()) {
        bytes.resize(std::min(bytes.size(), it->second));
        m_faults.shortReply.erase(it);
    }
    // A length fault of 0 empties the reply, and then nothing is queued at all, not even a
    // zero-length packet.
    if (bytes.empty())
        return;
    device.pushIn(0x81, std::move(bytes));
}

void Fx2Firmware::event(SimDevice& device, uint32_t value)
{
    // Events raised while the pipe is off are dropped, not kept for later; opcode 49 turns it on
    // and 48 off.
    if (m_eventPipe)
        device.emitEvent(value);
}

void Fx2Board::event(SimDevice& device, uint32_t value)
{
    if (m_firmware)
        m_firmware->event(device, value);
}

uint32_t Fx2Firmware::bulkOut(SimDevice& device, uint8_t endpoint, const uint8_t* data, uint64_t length)
{
    switch (endpoint) {
    case 0x01:
        command(device, data, length);
        return MORVAK_USB_SUCCESS;
    case 0x02:
        if (m_phase == Phase::EepromData || m_phase == Phase::FpgaData) {
            // Bytes beyond the announced length are ignored: with 100 still due, a 512-byte
            // transfer adds 100 and ends the phase.
            const uint64_t take = std::min<uint64_t>(length, m_phaseLength - m_phaseTaken);
            // A bitstream is stored only when the board wants it, but the count below advances
            // either way, so completion does not depend on the buffer's size.
            if (m_phase == Phase::EepromData || m_board->keepsBitstream())
                m_phaseData.insert(m_phaseData.end(), data, data + take);
            m_phaseTaken += take;
            if (m_phaseTaken == m_phaseLength) {
                if (m_phase == Phase::EepromData) {
                    auto& bytes = m_board->eeprom().bytes();
                    // Addresses wrap at the end of the EEPROM: in one of 256 bytes, a write of 10
                    // bytes at 250 puts its last four at 0 to 3.
                    for (size_t i = 0; i < m_phaseData.size(); ++i)
                        bytes[(m_phaseAddress + i) % bytes.size()] = m_phaseData[i];
                    m_phase = Phase::None;
                    // This is the second reply to opcode 2. The first accepted the command; this
                    // one tells the host that all the data has arrived and been stored.
                    reply(device, 2, {2, 0});
                } else {
                    m_board->fpgaLoaded(std::move(m_phaseData), m_phaseLength);
                    m_fpgaConfigured = true;
                    m_phase = Phase::None;
                    reply(device, 16, {16, 0});
                }
                // The FPGA branch has moved the buffer away, which leaves its content unspecified,
                // so it is cleared before another phase can append to it.
                m_phaseData.clear();
            }
        }
        return MORVAK_USB_SUCCESS;
    case 0x04:
        // An upload announces no length that is checked here, so data gathers until opcode 8
        // closes it. Outside that phase the transfer succeeds and its bytes are discarded.
        if (m_phase == Phase::UploadData)
            m_phaseData.insert(m_phaseData.end(), data, data + length);
        return MORVAK_USB_SUCCESS;
    default:
        return MORVAK_USB_STATUS_STALL;
    }
}

void Fx2Firmware::refuse(SimDevice& device, uint8_t op)
{
    reply(device, op, {op, 1});
}

// One transfer on 0x01 is one command. The transfer itself succeeds even when the command is
// refused; the host learns of the refusal from status 1 in the reply.
void Fx2Firmware::command(SimDevice& device, const uint8_t* cmd, size_t length)
{
    if (length == 0)
        return;
    const uint8_t op = cmd[0];
    switch (op) {
    case 0:
        return versionCommand(device);
    case 1:
        return eepromReadCommand(device, cmd, length);
    case 2:
        return eepromWriteCommand(device, cmd, length);
    case 3:
        return readDataCommand(device, cmd, length);
    case 5:
        // The board's return value goes out as the status byte, so it can report more than plain
        // success or refusal.
        reply(device, op, {op, m_board->configure(device, cmd, length)});
        return;
    case 6:
        m_board->stop(device);
        reply(device, op, {op, 0});
        return;
    case 8:
    case 9:
        return uploadCommand(device, cmd, length);
    case 10:
        m_board->forceTrigger(device);
        reply(device, op, {op, 0});
        return;
    case 11:
        reply(device, op, {op, 0, uint8_t(m_board->acquisitionActive(device) ? 1 : 0)});
        return;
    case 16:
        return fpgaLoadCommand(device, cmd, length);
    case 17:
        return registerReadCommand(device, cmd, length);
    case 18:
        return registerWriteCommand(device, cmd, length);
    case 32:
        return i2cCommand(device, cmd, length);
    case 33:
    case 34:
        return i2cClockCommand(device, cmd, length);
    case 36:
        return spiCommand(device, cmd, length);
    case 48:
    case 49:
        m_eventPipe = op == 49;
        reply(device, op, {op, 0});
        return;
    case 65:
        if (length < 2)
            return refuse(device, op);
        m_generatorState = cmd[1];
        m_board->generatorState(device, cmd[1]);
        reply(device, op, {op, 0});
        return;
    default:
        // Opcodes not handled above go to the board. No value means it does not know the opcode,
        // while an empty vector counts as handled and sends no reply.
        if (auto r = m_board->command(device, cmd, length))
            reply(device, op, std::move(*r));
        else
            refuse(device, op);
        return;
    }
}

void Fx2Firmware::versionCommand(SimDevice& device)
{
    const auto v = m_board->firmwareVersion();
    // Three fixed bytes, then each version word high byte first: 0x0102 is sent as 01 02.
    std::vector<uint8_t> r {0, 0, 11};
    for (uint16_t word : v) {
        r.push_back(static_cast<uint8_t>(word >> 8));
        r.push_back(static_cast<uint8_t>(word));
    }
    reply(device, 0, std::move(r));
}

void Fx2Firmware::eepromReadCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    const uint8_t op = cmd[0];
    // Reads are refused while the event pipe is on, and then no data is queued on 0x88.
    if (length < 5 || m_eventPipe)
        return refuse(device, op);
    const uint16_t address = be16(cmd + 1);
    const uint16_t count = be16(cmd + 3);
    if (m_faults.eepromReadFailures > 0) {
        --m_faults.eepromReadFailures;
        // The firmware's I2C read went unanswered: it still sends the bytes it announced
        // (the bus's idle level) before its failing reply, so the host's read order holds.
        device.pushIn(0x88, std::vector<uint8_t>(count, 0xFF));
        return refuse(device, op);
    }
    auto& bytes = m_board->eeprom().bytes();
    std::vector<uint8_t> data(count);
    for (size_t i = 0; i < count; ++i)
        data[i] = bytes[(address + i) % bytes.size()];
    // The data is queued on 0x88 before the status on 0x81, the same order as in the failing case
    // above.
    device.pushIn(0x88, std::move(data));
    reply(device, op, {op, 0});
}

void Fx2Firmware::eepromWriteCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    const uint8_t op = cmd[0];
    if (length < 5)
        return refuse(device, op);
    // Status 2, distinct from a plain refusal, is the answer on a board whose EEPROM is written
    // through I2C commands. No phase opens, so data sent on 0x02 afterwards is not taken as EEPROM
    // content.
    if (m_board->eepromWriteViaI2c()) {
        reply(device, op, {op, 2});
        return;
    }
    m_phase = Phase::EepromData;
    m_phaseAddress = be16(cmd + 1);
    m_phaseLength = be16(cmd + 3);
    m_phaseTaken = 0;
    m_phaseData.clear();
    reply(device, op, {op, 0});
    // With no bytes announced, no data transfer would ever finish the phase, so the completing
    // reply follows the accepting one at once.
    if (m_phaseLength == 0) {
        m_phase = Phase::None;
        reply(device, op, {op, 0});
    }
}

void Fx2Firmware::readDataCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    const uint8_t op = cmd[0];
    if (length < 11)
        return refuse(device, op);
    // These two 32-bit fields are little-endian, unlike the big-endian addresses and counts of the
    // other commands. The board runs before the reply is queued, so whatever it queues itself goes
    // ahead of the status.
    const bool ok
        = m_board->readData(device, cmd[1], Morvak::readLE32(cmd + 2), Morvak::readLE32(cmd + 6), cmd[10]);
    reply(device, op, {op, uint8_t(ok ? 0 : 1)});
}

void Fx2Firmware::uploadCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    const uint8_t op = cmd[0];
    if (op == 9) {
        // The header; the data follows on endpoint 0x04 until opcode 8 ends it.
        m_phase = Phase::UploadData;
        m_phaseData.clear();
        // The whole command is kept, opcode included, so the board's offsets into the header start
        // at the opcode byte.
        m_uploadHeader.assign(cmd, cmd + length);
    } else if (m_phase == Phase::UploadData) {
        m_board->uploaded(m_phaseData, m_uploadHeader.data(), m_uploadHeader.size());
        m_phase = Phase::None;
        m_phaseData.clear();
    }
    // Opcode 8 is acknowledged with status 0 even when no upload is open; the board is then not
    // called. Opening an EEPROM or FPGA phase in between discards the upload.
    reply(device, op, {op, 0});
}

void Fx2Firmware::fpgaLoadCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    const uint8_t op = cmd[0];
    if (length < 5)
        return refuse(device, op);
    m_phase = Phase::FpgaData;
    m_phaseLength = Morvak::readBE32(cmd + 1);
    m_phaseTaken = 0;
    m_phaseData.clear();
    // The FPGA counts as unconfigured from here until the last announced byte arrives, so an
    // interrupted load leaves it unconfigured.
    m_fpgaConfigured = false;
    reply(device, op, {op, 0});
    if (m_phaseLength == 0) {
        m_board->fpgaLoaded({}, 0);
        m_fpgaConfigured = true;
        m_phase = Phase::None;
        reply(device, op, {op, 0});
    }
}

void Fx2Firmware::registerReadCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    const uint8_t op = cmd[0];
    if (length < 4)
        return refuse(device, op);
    const uint16_t address = be16(cmd + 1);
    m_board->beforeRegisterRead(device, address, cmd[3]);
    std::vector<uint8_t> r {op, 0};
    // The address wraps in 16 bits: two registers from 0xFFFF are 0xFFFF and 0x0000. Reads use a
    // map of their own, so a written value shows up here only if the board puts it there.
    for (size_t i = 0; i < cmd[3]; ++i)
        r.push_back(m_board->registers().readMap[uint16_t(address + i)]);
    m_board->afterRegisterRead(device, address, cmd[3]);
    reply(device, op, std::move(r));
}

void Fx2Firmware::registerWriteCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    const uint8_t op = cmd[0];
    // The first test makes reading cmd[3] valid, the second makes sure that many values follow: a
    // count of 2 needs 6 bytes.
    if (length < 4 || length < 4u + cmd[3])
        return refuse(device, op);
    const uint16_t address = be16(cmd + 1);
    for (size_t i = 0; i < cmd[3]; ++i)
        m_board->registers().writeMap[uint16_t(address + i)] = cmd[4 + i];
    // The board is told after the map is updated, so its handler finds the new values there.
    m_board->onRegisterWrite(device, address, cmd + 4, cmd[3]);
    reply(device, op, {op, 0});
}

void Fx2Firmware::i2cCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    const uint8_t op = cmd[0];
    if (length < 6)
        return refuse(device, op);
    const uint16_t address = be16(cmd + 1);
    const uint8_t flags = cmd[3];
    const uint16_t count = be16(cmd + 4);
    uint8_t status;
    // Bit 2 of the flags, value 4, selects a read. The reply is {opcode, 0, I2C status, data}, so
    // a read of 2 bytes gives 5, and the I2C result sits in byte 2, not in byte 1.
    if (flags & 4) {
        std::vector<uint8_t> r(3 + size_t(count), 0);
        status = m_board->i2c().read(address, r.data() + 3, count);
        if (m_faults.i2cStatus) {
            status = *m_faults.i2cStatus;
            m_faults.i2cStatus.reset();
        }
        // A failed transaction is charged as one without data bytes, since the announced count did
        // not cross the bus.
        chargeI2c(device, status == kI2cOk ? count : 0);
        r[0] = op;
        r[2] = status;
        reply(device, op, std::move(r));
        return;
    }
    if (length < 6u + count)
        return refuse(device, op);
    status = m_board->i2c().write(address, cmd + 6, count, (flags & 2) == 0);
    chargeI2c(device, status == kI2cOk ? count : 0);
    if (m_faults.i2cStatus) {
        status = *m_faults.i2cStatus;
        m_faults.i2cStatus.reset();
    }
    reply(device, op, {op, 0, status});
}

void Fx2Firmware::i2cClockCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    const uint8_t op = cmd[0];
    if (op == 33) {
        reply(device, op, {op, 0, m_i2cClock});
        return;
    }
    if (length < 2)
        return refuse(device, op);
    // Stored as given, so opcode 33 reads back exactly what was set, even 0.
    m_i2cClock = cmd[1];
    reply(device, op, {op, 0});
}

void Fx2Firmware::spiCommand(SimDevice& device, const uint8_t* cmd, size_t length)
{
    // Groups {target, length, data} back to back; the reply carries one SPI status per group.
    // A group cut short refuses the whole command before anything is sent.
    const uint8_t op = cmd[0];
    if (length < 3)
        return refuse(device, op);
    // The tests run in this order so that the length byte is known to exist before it is read, and
    // the subtraction cannot wrap. For {36, 2, 3, a, b, c} the group at 1 has 6 - 1 - 2 = 3 bytes
    // left, enough for its 3, and the next position, 6, ends the loop.
    for (size_t at = 1; at < length; at += 2u + cmd[at + 1])
        if (length - at < 2 || length - at - 2 < cmd[at + 1])
            return refuse(device, op);
    std::vector<uint8_t> r {op, 0};
    for (size_t at = 1; at < length; at += 2u + cmd[at + 1]) {
        uint8_t status = m_board->spi().transfer(cmd[at], cmd + at + 2, cmd[at + 1]);
        m_board->onSpi(device, cmd[at], cmd + at + 2, cmd[at + 1]);
        // The fault is cleared on use, so in a command of several groups only the first reports
        // it. The transfer has already taken place by then.
        if (m_faults.spiStatus) {
            status = *m_faults.spiStatus;
            m_faults.spiStatus.reset();
        }
        r.push_back(status);
    }
    reply(device, op, std::move(r));
}

uint64_t Fx2Firmware::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    return m_board->produceIn(device, endpoint, data, max);
}

// Abandons a half-finished phase. Data that still arrives on 0x02 or 0x04 is swallowed until a new
// command opens a phase.
void Fx2Firmware::pipeReset(SimDevice&)
{
    m_phase = Phase::None;
    m_phaseData.clear();
}

uint32_t Fx2Firmware::renumerate(SimDevice& device)
{
    // The new firmware object takes the same board, so registers, EEPROM and other board state
    // survive, while an open phase does not.
    device.reenumerateAs(std::make_unique<Fx2Firmware>(m_board));
    return MORVAK_USB_SUCCESS;
}

bool Fx2Firmware::armFault(const FaultSpec& fault)
{
    switch (fault.kind) {
    case FaultSpec::ReplyStatus:
        // A second status fault for the same opcode replaces the first, whereas EEPROM read
        // failures add up: 2 and then 3 make 5. The status is cut to its low byte.
        m_faults.replyStatus[fault.code] = static_cast<uint8_t>(fault.status);
        return true;
    case FaultSpec::EepromRead:
        m_faults.eepromReadFailures += static_cast<int>(fault.count);
        return true;
    // False tells the caller that this model did not take the fault.
    default:
        return false;
    }
}

Fx2BootRom::Fx2BootRom(uint16_t productId, Fx2FirmwareChooser chooser)
    : m_productId(productId), m_chooser(std::move(chooser))
{
}

std::array<uint8_t, 18> Fx2BootRom::descriptor() const
{
    return makeDescriptor(0xFF, MORVAK_USB_VENDOR_ID, m_productId, 0xA001);
}

// Before firmware runs, the device offers no bulk endpoints; loading goes through control requests
// alone.
uint16_t Fx2BootRom::maxPacketSize(uint8_t) const
{
    return 0;
}

uint32_t Fx2BootRom::control(SimDevice& device, const Setup& setup, uint8_t* data, uint16_t& actual)
{
    constexpr uint16_t kCpucs = 0xE600;
    // Only vendor request 0xA0 is served, reading or writing memory at the address in the setup
    // value.
    if (setup.type() != 2 || setup.request != 0xA0)
        return MORVAK_USB_STATUS_STALL;
    const uint16_t address = setup.value;
    if (address == kCpucs && setup.length == 1) {
        if (setup.in()) {
            data[0] = m_inReset ? 1 : 0;
            actual = 1;
            return MORVAK_USB_SUCCESS;
        }
        const bool hold = (data[0] & 1) != 0;
        const bool wasHeld = m_inReset;
        m_inReset = hold;
        // Only the change from held to released starts the image; writing 0 again to a running CPU
        // does nothing.
        if (wasHeld && !hold && !run(device))
            return MORVAK_USB_SUCCESS; // an unknown image runs nothing the host can see
        return MORVAK_USB_SUCCESS;
    }
    // The sum is formed in size_t, so it does not wrap at 16 bits: 0xFFFF plus 2 is 0x10001 and is
    // compared as such.
    if (size_t(address) + setup.length > m_ram.size())
        return MORVAK_USB_STATUS_STALL;
    if (setup.in()) {
        m_ram.read(address, data, setup.length);
        actual = setup.length;
    } else {
        if (!m_inReset)
            return MORVAK_USB_STATUS_STALL; // RAM is written only while the CPU is held
        m_ram.write(address, data, setup.length);
        // Tracks the end of the highest block written, so blocks may come in any order: 0x40 bytes
        // at 0x100 make it at least 0x140. The image handed to the chooser runs from 0 to here,
        // gaps included.
        m_extent = std::max<uint64_t>(m_extent, address + setup.length);
    }
    return MORVAK_USB_SUCCESS;
}

// Loads a whole image in one call. Unlike the reset write in control(), it reports an image that
// nothing accepts as an I/O error. The extent is set, not raised, so the chooser sees exactly this
// image.
uint32_t Fx2BootRom::fx2Load(SimDevice& device, const uint8_t* image, uint64_t size)
{
    m_inReset = true;
    m_ram.write(0, image, size);
    m_extent = size;
    m_inReset = false;
    return run(device) ? MORVAK_USB_SUCCESS : MORVAK_USB_STATUS_IO;
}

bool Fx2BootRom::run(SimDevice& device)
{
    std::vector<uint8_t> image(m_extent);
    m_ram.read(0, image.data(), image.size());
    // Without a chooser, or when it returns null, the device stays a boot ROM and the rejection is
    // counted.
    auto firmware = m_chooser ? m_chooser(image) : nullptr;
    if (!firmware) {
        ++m_rejected;
        return false;
    }
    device.reenumerateAs(std::move(firmware));
    return true;
}

std::unique_ptr<DeviceModel> makeFx2BootRom(uint16_t productId, std::shared_ptr<Fx2Board> board,
                                            std::string imageName)
{
    return std::make_unique<Fx2BootRom>(
        productId,
        [board = std::move(board), imageName = std::move(imageName)](
            const std::vector<uint8_t>& image) -> std::unique_ptr<DeviceModel> {
            auto tag = readImageTag(image.data(), image.size());
            // An image without a readable tag, or tagged with another name, is turned down, and
            // run() counts it as rejected.
            if (!tag || tag->name != imageName)
                return nullptr;
            // The board pointer is copied, not moved, because the chooser may be called again and
            // must still hold the board.
            return std::make_unique<Fx2Firmware>(board);
        });
}

} // namespace UsbSim
