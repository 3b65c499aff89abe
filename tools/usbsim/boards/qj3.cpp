#include "boards/qj3.h"

#include "fixtures/qj3.h"
#include "imagetag.h"
#include "morvak_usb.h"
#include "simgrammar.h"

#include <algorithm>
#include <cstdio>

namespace UsbSim {

namespace {

// The family's tokens of the device grammar.
constexpr const char* kQj3Tokens[]
    = {"qj3", "qw3", "qj3d", "qw3d", "rqb370009d", "rqb370009dw", "rqb306009d", "rqb306009dw"};

// "a.b.c.d" as the version word of register 16 (major in the high byte); 0 for anything else.
uint32_t parseVersionWord(const std::string& text)
{
    unsigned parts[4] = {};
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
        return 0;
    return (parts[0] & 0xFF) << 24 | (parts[1] & 0xFF) << 16 | (parts[2] & 0xFF) << 8 | (parts[3] & 0xFF);
}

constexpr uint8_t kC2ProgrammingControl = 0x02;
constexpr uint8_t kC2ProgrammingData = 0xB4;
constexpr uint8_t kC2StatusOk = 0x0D;

} // namespace

// ---- QorbitModel ----

QorbitModel::QorbitModel(uint8_t i2cAddress, uint8_t deviceId, const std::string& imageName,
                         const std::string& version)
    : m_i2cAddress(i2cAddress), m_deviceId(deviceId)
{
    // The factory firmware: a tag naming its version at address 0, the address byte at 0xFA00.
    const std::string tag = makeImageTag(imageName, version);
    std::copy(tag.begin(), tag.end(), m_flash.begin());
    m_flash[kAddressByte] = i2cAddress;
    boot();
}

void QorbitModel::boot()
{
    const auto tag = readImageTag(m_flash.data(), m_flash.size());
    m_versionWord = tag ? parseVersionWord(tag->version) : 0;
    m_answers = tag && m_flash[kAddressByte] == m_i2cAddress;
}

uint8_t QorbitModel::write(const uint8_t* data, size_t length, bool)
{
    if (!answersI2c())
        return kI2cNoAck;
    if (length == 0)
        return kI2cOk;
    m_selected = data[0];
    if (length > 1) {
        m_registers[data[0]] = std::vector<uint8_t>(data + 1, data + length);
        i2cWrites.emplace_back(data, data + length);
    }
    return kI2cOk;
}

uint8_t QorbitModel::read(uint8_t* data, size_t length)
{
    if (!answersI2c())
        return kI2cNoAck;
    std::vector<uint8_t> value;
    if (m_selected == 16) {
        for (int i = 0; i < 4; ++i)
            value.push_back(static_cast<uint8_t>(m_versionWord >> (8 * i)));
    } else if (auto it = m_registers.find(m_selected); it != m_registers.end()) {
        value = it->second;
    }
    value.resize(std::max(value.size(), length), 0);
    std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length), data);
    return kI2cOk;
}

void QorbitModel::c2Reset()
{
    ++resets;
    m_c2Address = 0;
    m_keySeen.clear();
    m_programming = false;
    m_state = Fpdat::Idle;
    m_outputReady = false;
    boot();
}

void QorbitModel::c2AddressRead(std::deque<uint8_t>& replies)
{
    replies.push_back(static_cast<uint8_t>((inputBusy ? 0x02 : 0x00) | (m_outputReady ? 0x01 : 0x00)));
}

void QorbitModel::c2DataRead(size_t count, std::deque<uint8_t>& replies)
{
    for (size_t i = 0; i < count; ++i) {
        uint8_t value = 0;
        if (m_c2Address == 0x00) {
            value = m_deviceId;
        } else if (m_c2Address == 0x01) {
            value = 0x01;
        } else if (m_c2Address == kC2ProgrammingData) {
            value = m_output;
            if (m_outputReady && m_state == Fpdat::Ack)
                m_state = m_afterAck;
            m_outputReady = false;
        }
        replies.push_back(value);
    }
}

void QorbitModel::c2DataWrite(const uint8_t* data, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (m_c2Address == kC2ProgrammingData) {
            programmingData(data[i]);
            continue;
        }
        c2RegisterWrites.emplace_back(m_c2Address, data[i]);
        if (m_c2Address == kC2ProgrammingControl) {
            m_keySeen.push_back(data[i]);
            const size_t n = m_keySeen.size();
            m_programming
                = n >= 3 && m_keySeen[n - 3] == 0x02 && m_keySeen[n - 2] == 0x04 && m_keySeen[n - 1] == 0x01;
        }
    }
}

void QorbitModel::programmingData(uint8_t value)
{
    if (!m_programming)
        return;
    const auto finish = [this](Fpdat next) {
        m_output = kC2StatusOk;
        m_outputReady = true;
        m_state = Fpdat::Ack;
        m_afterAck = next;
    };
    switch (m_state) {
    case Fpdat::Idle:
    case Fpdat::Ack:
        if (value == 0x03) {
            m_armed = 0;
            finish(Fpdat::EraseArm);
        } else if (value == 0x07) {
            finish(Fpdat::BlockAddressHigh);
        }
        break;
    case Fpdat::EraseArm: {
        static constexpr uint8_t kArm[3] = {0xDE, 0xAD, 0xA5};
        if (value != kArm[m_armed]) {
            m_state = Fpdat::Idle;
            break;
        }
        if (++m_armed == 3) {
            std::fill(m_flash.begin(), m_flash.end(), 0xFF);
            ++erases;
            finish(Fpdat::Idle);
        }
        break;
    }
    case Fpdat::BlockAddressHigh:
        m_blockAddress = static_cast<uint16_t>(value << 8);
        m_state = Fpdat::BlockAddressLow;
        break;
    case Fpdat::BlockAddressLow:
        m_blockAddress = static_cast<uint16_t>(m_blockAddress | value);
        m_state = Fpdat::BlockLength;
        break;
    case Fpdat::BlockLength:
        m_blockLength = value == 0 ? 256 : value;
        m_block.clear();
        m_state = Fpdat::BlockData;
        break;
    case Fpdat::BlockData:
        m_block.push_back(value);
        if (m_block.size() == m_blockLength) {
            // Flash cells only lose bits until the next erase.
            if (!flashWriteProtected)
                for (size_t i = 0; i < m_block.size(); ++i)
                    m_flash[(m_blockAddress + i) % kFlashSize] &= m_block[i];
            ++blockWrites;
            finish(Fpdat::Idle);
        }
        break;
    }
}

// ---- Qj3Board ----

Qj3Board::Qj3Board(uint16_t productId, const BoardOptions& options)
    : m_productId(productId), m_version(options.firmware.value_or(std::array<uint16_t, 4> {0, 8, 1, 1}))
{
    static constexpr uint8_t kDeviceIds[5] = {0x30, 0x32, 0x32, 0x32, 0x34};
    for (size_t i = 0; i < m_qorbits.size(); ++i) {
        const bool common = i == 4;
        m_qorbits[i] = std::make_shared<QorbitModel>(static_cast<uint8_t>(0x30 + i), kDeviceIds[i],
                                                     common ? "qorbit_common" : "qorbit_channel",
                                                     common ? "1.0.1.0" : "2.0.2.0");
        i2c().attach(static_cast<uint16_t>(0x30 + i), m_qorbits[i]);
    }
    registers().readMap[C2ReplyStatus] = 0x01;
    setEepromInit([productId, serial = options.serial](std::vector<uint8_t>& bytes) {
        Morvak::Fixtures::EepromFieldsQJ3 fields = Morvak::Fixtures::defaultEepromFieldsQJ3();
        if (serial != 0)
            fields.serialNumber = serial;
        const auto image = Morvak::Fixtures::makeEepromImageQJ3(fields, MORVAK_USB_VENDOR_ID, productId);
        std::copy(image.begin(), image.end(), bytes.begin());
    });
}

void Qj3Board::packet(SimDevice&, const uint8_t* data, size_t length)
{
    if (length >= 8 && length % 8 == 0 && data[0] == 0x70) {
        std::vector<SerialRecord> records;
        for (size_t at = 0; at < length; at += 8) {
            const uint8_t* r = data + at;
            if (r[0] == 0x70 && r[1] == 0x0A && r[2] == 0x03 && r[3] == 0x05 && r[4] == 0x01) {
                const auto reg = static_cast<uint16_t>(r[5] << 8 | r[6]);
                clockRegisters[reg] = r[7];
                records.push_back({'C', reg, r[7]});
            } else if (r[0] == 0x70 && r[1] == 0x05 && r[2] == 0x03 && r[3] == 0x05 && r[4] == 0x02) {
                const auto value = static_cast<uint16_t>(r[6] << 8 | r[7]);
                adcRegisters[r[5]] = value;
                records.push_back({'A', r[5], value});
            } else {
                records.push_back({'?', r[0], r[1]});
            }
        }
        serialTransfers.push_back(std::move(records));
        return;
    }
    if (length >= 8 && data[0] == 0x66 && data[1] == 0x04 && data[3] == 0x14 && data[4] == 0x40
        && data[2] <= length - 8) {
        ++c2Packets;
        runC2(data + 8, data[2]);
    }
}

void Qj3Board::runC2(const uint8_t* message, size_t length)
{
    // A new message drops what its predecessor's reader left behind.
    m_replies.clear();
    m_polls = 0;
    QorbitModel* target = nullptr;
    for (size_t i = 0; i < m_qorbits.size(); ++i)
        if (m_select & (1u << i)) {
            target = m_qorbits[i].get();
            break;
        }
    if (target == nullptr || target->c2Silent)
        return;
    size_t p = 0;
    while (p < length) {
        const uint8_t command = message[p++];
        if (command == 0x00 && p < length) {
            target->c2DataRead(size_t {message[p++]} + 1, m_replies);
        } else if (command == 0x01 && p < length) {
            const size_t n = size_t {message[p++]} + 1;
            if (length - p < n)
                return;
            target->c2DataWrite(message + p, n);
            p += n;
        } else if (command == 0x02) {
            target->c2AddressRead(m_replies);
        } else if (command == 0x03 && p < length) {
            target->c2AddressWrite(message[p++]);
        } else if (command == 0x04) {
            target->c2Reset();
        } else {
            return;
        }
    }
}

void Qj3Board::onRegisterWrite(SimDevice& device, uint16_t address, const uint8_t* data, size_t count)
{
    if (address <= C2Select && address + count > C2Select)
        m_select = data[C2Select - address];
    if (address <= FpgaStatus && address + count > FpgaStatus) {
        const uint8_t value = data[FpgaStatus - address];
        statusWrites.push_back(value);
        if (value == 8) {
            m_adcProgrammed = true;
            m_adcReadyAt = device.clock().now() + adcReadyDelay;
        }
    }
}

void Qj3Board::onRegisterRead(SimDevice& device, uint16_t address, uint8_t* data, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const auto reg = static_cast<uint16_t>(address + i);
        if (reg == C2ReplyStatus) {
            ++m_polls;
            data[i] = !m_replies.empty() && m_polls >= replyPoll ? 0x00 : 0x01;
        } else if (reg == FpgaStatus) {
            const bool ready = !m_adcProgrammed || (!adcNeverReady && device.clock().now() >= m_adcReadyAt);
            data[i] = static_cast<uint8_t>((data[i] & ~0x20) | (ready ? 0x20 : 0x00));
        } else if (reg == C2ReplyData) {
            data[i] = m_replies.empty() ? 0xFF : m_replies.front();
            if (!m_replies.empty())
                m_replies.pop_front();
            m_polls = 0;
        }
    }
}

std::unique_ptr<DeviceModel> makeQj3(uint16_t productId, const BoardOptions& options)
{
    auto board = std::make_shared<Qj3Board>(productId, options);
    return std::make_unique<Fx3BootLoader>(
        productId, [board](const Fx3BootImage& image) -> std::unique_ptr<DeviceModel> {
            if (image.sections.empty())
                return nullptr;
            const auto& first = image.sections.front().second;
            auto tag = readImageTag(first.data(), first.size());
            if (!tag || (tag->name != "qj3_fx3_firmware_1" && tag->name != "qj3_fx3_firmware_2"))
                return nullptr;
            return std::make_unique<Fx3Firmware>(board);
        });
}

void registerQj3(BoardRegistry& registry)
{
    for (const char* token : kQj3Tokens) {
        const ProductToken* product = findProductToken(token);
        if (product != nullptr)
            registry.add(token, [id = product->usbProductId](const BoardOptions& options) {
                return makeQj3(id, options);
            });
    }
}

} // namespace UsbSim
