/*
 * Runs a simulated FX3 in two stages, each a device model that answers USB transfers. The boot
 * loader gathers an image, through control writes or one parsed buffer, and asks a chooser for the
 * firmware that replaces it on the device. That firmware shares a board object with its creator
 * and passes EEPROM, I2C, register and stream traffic to it. Loading the FPGA needs an order of
 * calls: request 180 announces the length, bulk data follows once the ready bit shows, and request
 * 181 finishes. Delays are measured on the device's clock, so status bits depend on simulated
 * time.
 */
#include "fx3.h"

#include "bustiming.h"
#include "core/formats/byteorder.h"

#include <algorithm>
#include <cstring>

namespace UsbSim {

namespace {

// Appends the value low byte first, whatever the host's byte order: 0x12345678 becomes 78 56 34
// 12.
void putLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

Fx3Firmware::Fx3Firmware(std::shared_ptr<Fx3Board> board) : m_board(std::move(board))
{
    m_board->m_firmware = this;
}

Fx3Firmware::~Fx3Firmware()
{
    // The board is shared and may already be run by a newer firmware, whose constructor took over
    // the pointer. Clearing it unconditionally would cut that one off from the board's events.
    if (m_board->m_firmware == this)
        m_board->m_firmware = nullptr;
}

void Fx3Firmware::event(SimDevice& device, uint32_t value)
{
    device.emitEvent(value);
}

void Fx3Board::event(SimDevice& device, uint32_t value)
{
    // An event raised while no firmware runs the board is dropped.
    if (m_firmware)
        m_firmware->event(device, value);
}

std::array<uint8_t, 18> Fx3Firmware::descriptor() const
{
    return makeDescriptor(0, MORVAK_USB_VENDOR_ID, m_board->productId(), 0x0000);
}

uint16_t Fx3Firmware::maxPacketSize(uint8_t endpoint) const
{
    return endpoint == 0x01 || endpoint == 0x81 || endpoint == 0x82 ? 512 : 0;
}

// Shows at most one bit, that of the current step, and 0 until fpgaDelay has passed since the step
// began. With the default 5 ms, a poll 4 ms after request 180 reads 0 and one at 5 ms reads 0x02.
// A withheld phase reads 0 for as long as the fault stays set.
uint8_t Fx3Firmware::fpgaStatus(SimDevice& device)
{
    const bool due = device.clock().now() - m_fpgaSince >= fpgaDelay;
    switch (m_fpga) {
    case Fpga::Idle:
        return 0;
    case Fpga::AwaitData:
        return due && m_faults.fpgaWithheldPhase != 1 ? 0x02 : 0;
    case Fpga::Taken:
        return due && m_faults.fpgaWithheldPhase != 2 ? 0x04 : 0;
    case Fpga::Done:
        return due && m_faults.fpgaWithheldPhase != 3 ? 0x20 : 0;
    }
    return 0;
}

uint32_t Fx3Firmware::control(SimDevice& device, const Setup& setup, uint8_t* data, uint16_t& actual)
{
    if (setup.type() != 2)
        return MORVAK_USB_STATUS_STALL;
    // Recorded before faults and checks, so refused vendor requests are listed too.
    requestsSeen.push_back(setup.request);
    // An armed status is used once and returns before the switch, so the request it hits has no
    // effect on the firmware's state.
    if (auto it = m_faults.requestStatus.find(setup.request); it != m_faults.requestStatus.end()) {
        const uint32_t status = it->second;
        m_faults.requestStatus.erase(it);
        return status;
    }
    // Clips the reply to the length the host asked for: the 8 version bytes of request 176 become
    // 4 when setup.length is 4.
    auto answer = [&](const std::vector<uint8_t>& bytes) {
        actual = static_cast<uint16_t>(std::min<size_t>(bytes.size(), setup.length));
        std::copy_n(bytes.begin(), actual, data);
        return MORVAK_USB_SUCCESS;
    };
    switch (setup.request) {
    case 176: {
        if (!setup.in())
            return MORVAK_USB_STATUS_STALL;
        std::vector<uint8_t> r;
        for (uint16_t word : m_board->firmwareVersion()) {
            r.push_back(static_cast<uint8_t>(word));
            r.push_back(static_cast<uint8_t>(word >> 8));
        }
        return answer(r);
    }
    // These requests are accepted in the OUT direction and change nothing here.
    case 177:
    case 178:
    case 184:
    case 185:
    case 189:
        return setup.in() ? MORVAK_USB_STATUS_STALL : MORVAK_USB_SUCCESS;
    case 179:
        if (!setup.in())
            return MORVAK_USB_STATUS_STALL;
        return answer({fpgaStatus(device)});
    case 180:
        if (setup.in() || setup.length != 4)
            return MORVAK_USB_STATUS_STALL;
        // A new announcement restarts the load from any state and discards what an unfinished one
        // had collected.
        m_fpgaLength = Morvak::readLE32(data);
        m_fpgaTaken = 0;
        m_bitstream.clear();
        m_fpga = Fpga::AwaitData;
        m_fpgaSince = device.clock().now();
        return MORVAK_USB_SUCCESS;
    case 181:
        // Out of turn, the request succeeds but changes nothing. The test is on the step itself,
        // not on whether its status bit has shown yet.
        if (setup.in() || m_fpga != Fpga::Taken)
            return setup.in() ? MORVAK_USB_STATUS_STALL : MORVAK_USB_SUCCESS;
        m_fpga = Fpga::Done;
        m_fpgaSince = device.clock().now();
        m_board->fpgaLoaded(std::move(m_bitstream), m_fpgaLength);
        // A moved-from vector has unspecified contents, so it is emptied explicitly.
        m_bitstream.clear();
        return MORVAK_USB_SUCCESS;
    case 182: {
        if (setup.value != 0x50 || setup.length == 0 || setup.length > 2048)
            return MORVAK_USB_STATUS_STALL;
        auto& eeprom = m_board->eeprom();
        if (setup.in()) {
            for (uint16_t i = 0; i < setup.length; ++i)
                data[i] = eeprom[uint16_t(setup.index + i)];
            if (m_faults.eepromMismatches > 0) {
                --m_faults.eepromMismatches;
                // Inverting the byte makes sure it differs from the stored one, which stays
                // intact.
                data[0] = static_cast<uint8_t>(~data[0]);
            }
            actual = setup.length;
        } else {
            for (uint16_t i = 0; i < setup.length; ++i)
                eeprom[uint16_t(setup.index + i)] = data[i];
        }
        return MORVAK_USB_SUCCESS;
    }
    case 183: {
        const uint16_t address = setup.index & 0x7F;
        if (setup.in()) {
            const uint8_t status = m_board->i2c().read(address, data, setup.length);
            // A failed transfer is charged as one with no data bytes. The time the bus was
            // stretched is added separately.
            device.busyFor(i2cTransactionTime(status == kI2cOk ? setup.length : 0, i2cClock));
            device.holdFor(m_board->i2c().takeStretched());
            if (status != kI2cOk)
                return MORVAK_USB_STATUS_STALL;
            actual = setup.length;
        } else {
            // A failed write still completes the control transfer with success. The host learns
            // the bus status from request 190, which reports the latest write.
            m_lastI2cWrite = m_board->i2c().write(address, data, setup.length, true);
            device.busyFor(i2cTransactionTime(m_lastI2cWrite == kI2cOk ? setup.length : 0, i2cClock));
            device.holdFor(m_board->i2c().takeStretched());
        }
        return MORVAK_USB_SUCCESS;
    }
    case 186:
        if (setup.in())
            return MORVAK_USB_STATUS_STALL;
        idleFlag = static_cast<uint8_t>(setup.value);
        return MORVAK_USB_SUCCESS;
    case 187:
        if (setup.in() || setup.length != 4)
            return MORVAK_USB_STATUS_STALL;
        i2cClock = Morvak::readLE32(data);
        return MORVAK_USB_SUCCESS;
    case 188: {
        if (!setup.in())
            return MORVAK_USB_STATUS_STALL;
        std::vector<uint8_t> r;
        putLe32(r, i2cClock);
        return answer(r);
    }
    case 190: {
        if (!setup.in())
            return MORVAK_USB_STATUS_STALL;
        uint32_t result = m_lastI2cWrite;
        // The armed result replaces one answer only; the real status is kept for the next request
        // 190.
        if (m_faults.i2cWriteResult) {
            result = *m_faults.i2cWriteResult;
            m_faults.i2cWriteResult.reset();
        }
        std::vector<uint8_t> r;
        putLe32(r, result);
        return answer(r);
    }
    default:
        return MORVAK_USB_STATUS_STALL;
    }
}

uint32_t Fx3Firmware::bulkOut(SimDevice& device, uint8_t endpoint, const uint8_t* data, uint64_t length)
{
    if (endpoint != 0x01)
        return MORVAK_USB_STATUS_STALL;
    // While a bitstream is awaited, all data on 0x01 belongs to it, even a transfer that starts
    // with 0x77 or 0x72.
    if (m_fpga == Fpga::AwaitData) {
        // The bitstream goes only once the firmware said it is ready for it.
        if (!(fpgaStatus(device) & 0x02))
            return MORVAK_USB_STATUS_STALL;
        // Bytes beyond the announced length are ignored: with 1000 announced and 600 taken, a
        // 512-byte transfer adds 400.
        const uint64_t take = std::min<uint64_t>(length, m_fpgaLength - m_fpgaTaken);
        if (m_board->keepsBitstream())
            m_bitstream.insert(m_bitstream.end(), data, data + take);
        m_fpgaTaken += static_cast<uint32_t>(take);
        if (m_fpgaTaken == m_fpgaLength) {
            m_fpga = Fpga::Taken;
            m_fpgaSince = device.clock().now();
        }
        return MORVAK_USB_SUCCESS;
    }
    // The length is tested first, so data[0] is not read from an empty transfer.
    const bool registerPacket = length >= 32 && length % 4 == 0 && (data[0] == 0x77 || data[0] == 0x72);
    if (!registerPacket) {
        m_board->packet(device, data, length);
        return MORVAK_USB_SUCCESS;
    }
    const uint8_t address = data[1];
    const uint8_t count = data[2];
    if (data[0] == 0x77) {
        if (length < 4u + count)
            return MORVAK_USB_STATUS_STALL;
        // Register addresses wrap at 256: four registers from 0xFE are 0xFE, 0xFF, 0x00 and 0x01.
        for (uint8_t i = 0; i < count; ++i)
            m_board->registers().writeMap[uint8_t(address + i)] = data[4 + i];
        m_board->onRegisterWrite(device, address, data + 4, count);
        // Write packets may follow back to back in the same transfer (the padding is zeros).
        for (uint64_t p = 4u + count; p + 4 <= length && data[p] == 0x77 && p + 4 + data[p + 2] <= length;
             p += 4u + data[p + 2]) {
            const uint8_t next = data[p + 1];
            for (uint8_t i = 0; i < data[p + 2]; ++i)
                m_board->registers().writeMap[uint8_t(next + i)] = data[p + 4 + i];
            m_board->onRegisterWrite(device, next, data + p + 4, data[p + 2]);
        }
        return MORVAK_USB_SUCCESS;
    }
    // The reply is rounded up to whole 32-bit words with zeros, so 5 registers give 8 bytes. The
    // board hook is told the real count, not the padded size.
    std::vector<uint8_t> reply((count + 3u) / 4u * 4u, 0);
    for (uint8_t i = 0; i < count; ++i)
        reply[i] = m_board->registers().readMap[uint8_t(address + i)];
    m_board->onRegisterRead(device, address, reply.data(), count);
    device.pushIn(0x81, std::move(reply));
    return MORVAK_USB_SUCCESS;
}

uint64_t Fx3Firmware::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    return m_board->produceIn(device, endpoint, data, max);
}

bool Fx3Firmware::armFault(const FaultSpec& fault)
{
    switch (fault.kind) {
    case FaultSpec::ReplyStatus:
        m_faults.requestStatus[fault.code] = fault.status;
        return true;
    case FaultSpec::FpgaWithheld:
        // The count field carries the phase number here, and a later call replaces it, while
        // EEPROM mismatches below add up.
        m_faults.fpgaWithheldPhase = static_cast<int>(fault.count);
        return true;
    case FaultSpec::EepromRead:
        m_faults.eepromMismatches += static_cast<int>(fault.count);
        return true;
    default:
        return false;
    }
}

std::optional<Fx3BootImage> parseFx3BootImage(const uint8_t* data, size_t size)
{
    // The smallest image is 16 bytes: the 4-byte header, a terminating pair of words and the
    // checksum. The third header byte is not checked.
    if (!data || size < 4 + 8 + 4 || data[0] != 'C' || data[1] != 'Y' || data[3] != 0xB0)
        return std::nullopt;
    Fx3BootImage image;
    uint32_t checksum = 0;
    size_t p = 4;
    for (;;) {
        if (size - p < 8)
            return std::nullopt;
        const uint32_t words = Morvak::readLE32(data + p);
        const uint32_t address = Morvak::readLE32(data + p + 4);
        p += 8;
        if (words == 0) {
            image.entry = address;
            break;
        }
        // Dividing the remaining size, rather than multiplying the untrusted word count, keeps a
        // huge count from overflowing the check.
        if (words > (size - p) / 4)
            return std::nullopt;
        std::vector<uint8_t> bytes(data + p, data + p + size_t(words) * 4);
        for (uint32_t i = 0; i < words; ++i)
            checksum += Morvak::readLE32(data + p + size_t(i) * 4);
        p += size_t(words) * 4;
        image.sections.emplace_back(address, std::move(bytes));
    }
    // Exactly the checksum must remain, so trailing bytes fail the parse. The sum covers section
    // data only, not lengths or addresses, and wraps at 32 bits.
    if (size - p != 4 || Morvak::readLE32(data + p) != checksum)
        return std::nullopt;
    return image;
}

std::vector<uint8_t> makeFx3BootImage(const std::vector<uint8_t>& payload, uint32_t address, uint32_t entry)
{
    std::vector<uint8_t> padded = payload;
    // Sections are counted in 32-bit words, so the payload is padded with zeros: 5 bytes become 8,
    // a count of 2, and the whole image takes 32 bytes.
    padded.resize((padded.size() + 3) / 4 * 4, 0);
    std::vector<uint8_t> out {'C', 'Y', 0x1C, 0xB0};
    putLe32(out, static_cast<uint32_t>(padded.size() / 4));
    putLe32(out, address);
    out.insert(out.end(), padded.begin(), padded.end());
    putLe32(out, 0);
    putLe32(out, entry);
    uint32_t checksum = 0;
    for (size_t i = 0; i < padded.size(); i += 4)
        checksum += Morvak::readLE32(padded.data() + i);
    putLe32(out, checksum);
    return out;
}

Fx3BootLoader::Fx3BootLoader(uint16_t productId, Fx3FirmwareChooser chooser)
    : m_productId(productId), m_chooser(std::move(chooser))
{
}

std::array<uint8_t, 18> Fx3BootLoader::descriptor() const
{
    return makeDescriptor(0, MORVAK_USB_VENDOR_ID, m_productId, 0x0100);
}

uint16_t Fx3BootLoader::maxPacketSize(uint8_t) const
{
    return 0;
}

uint32_t Fx3BootLoader::control(SimDevice& device, const Setup& setup, uint8_t* data, uint16_t&)
{
    if (setup.type() != 2 || setup.request != 0xA0 || setup.in())
        return MORVAK_USB_STATUS_STALL;
    // The value holds the low half of the address and the index the high half: index 0x4000 with
    // value 0 is 0x40000000.
    const uint32_t address = uint32_t(setup.value) | uint32_t(setup.index) << 16;
    if (setup.length > 0) {
        // A second write to the same start address replaces the first.
        auto& bytes = m_written[address];
        bytes.assign(data, data + setup.length);
        return MORVAK_USB_SUCCESS;
    }
    // A write without data is the jump to the entry point.
    Fx3BootImage image;
    image.entry = address;
    // Each stored write becomes its own section, in ascending address order rather than order of
    // arrival; adjacent ones are not joined.
    for (auto& [start, bytes] : m_written)
        image.sections.emplace_back(start, bytes);
    m_written.clear();
    run(device, image);
    return MORVAK_USB_SUCCESS;
}

uint32_t Fx3BootLoader::fx3Load(SimDevice& device, const uint8_t* data, uint64_t size)
{
    auto image = parseFx3BootImage(data, size);
    if (!image)
        return MORVAK_USB_STATUS_INVALID_ARGUMENT;
    // An image that parses but starts no firmware is an I/O error, distinct from the invalid
    // argument of a malformed one.
    return run(device, *image) ? MORVAK_USB_SUCCESS : MORVAK_USB_STATUS_IO;
}

bool Fx3BootLoader::run(SimDevice& device, const Fx3BootImage& image)
{
    // Without a chooser, or when it returns nothing, the device is left as the boot loader.
    auto firmware = m_chooser ? m_chooser(image) : nullptr;
    if (!firmware)
        return false;
    device.reenumerateAs(std::move(firmware));
    return true;
}

} // namespace UsbSim
