#include "boards/qj3.h"

#include "fixtures/qj3.h"
#include "imagetag.h"
#include "kit/frontend.h"
#include "kit/signal.h"
#include "morvak_usb.h"

#include "core/formats/byteorder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace UsbSim {

namespace {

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
    // The factory firmware: a tag naming its version at address 0, the address byte at 0xFA00,
    // erased (0xFF) elsewhere. The 64 KiB are written out only when something reads or
    // programs them beyond what booting reads: a board is made at every plug, five
    // controllers each, and most never see their flash again.
    m_factoryTag = makeImageTag(imageName, version);
    m_flash.setInit([tag = m_factoryTag, i2cAddress](std::vector<uint8_t>& flash) {
        std::copy(tag.begin(), tag.end(), flash.begin());
        flash[kAddressByte] = i2cAddress;
    });
    boot();
}

void QorbitModel::boot()
{
    if (!m_flash.allocated()) {
        // Still the factory image: its tag line (which ends before the erased bytes) and this
        // controller's address byte.
        const auto tag
            = readImageTag(reinterpret_cast<const uint8_t*>(m_factoryTag.data()), m_factoryTag.size());
        m_versionWord = tag ? parseVersionWord(tag->version) : 0;
        m_answers = tag.has_value();
        return;
    }
    const auto& flash = m_flash.bytes();
    const auto tag = readImageTag(flash.data(), flash.size());
    m_versionWord = tag ? parseVersionWord(tag->version) : 0;
    m_answers = tag && flash[kAddressByte] == m_i2cAddress;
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
        if (m_cable && (data[0] == 22 || data[0] == 24))
            for (size_t port = 0; port < 2; ++port)
                m_cable->setDrive(port, portDrive(port));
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
    } else if (m_i2cAddress == 0x34 && m_selected == 22) {
        constexpr uint16_t ports = 0x0030;
        const auto released = static_cast<uint16_t>(ports & ~word(24));
        uint16_t outside = m_portsHigh;
        for (size_t port = 0; m_cable && port < 2; ++port)
            if (m_cable->sensedHigh(port))
                outside = static_cast<uint16_t>(outside | (port == 0 ? 0x0020 : 0x0010));
        const auto levels = static_cast<uint16_t>((word(22) & ~released) | (outside & released));
        value = {static_cast<uint8_t>(levels), static_cast<uint8_t>(levels >> 8)};
    } else if (auto it = m_registers.find(m_selected); it != m_registers.end()) {
        value = it->second;
    }
    value.resize(std::max(value.size(), length), 0);
    std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length), data);
    return kI2cOk;
}

uint16_t QorbitModel::word(uint8_t reg) const
{
    const auto it = m_registers.find(reg);
    if (it == m_registers.end())
        return 0;
    const auto& bytes = it->second;
    return static_cast<uint16_t>((bytes.empty() ? 0 : bytes[0]) | (bytes.size() > 1 ? bytes[1] << 8 : 0));
}

namespace {

uint16_t portBit(size_t port)
{
    return port == 0 ? 0x0020 : 0x0010;
}

} // namespace

std::optional<bool> QorbitModel::portDrive(size_t port) const
{
    const uint16_t bit = portBit(port);
    if ((word(24) & bit) == 0)
        return std::nullopt;
    return (word(22) & bit) != 0;
}

void QorbitModel::attachCable(std::shared_ptr<CablePorts> cable)
{
    m_cable = std::move(cable);
    if (m_cable)
        m_cable->markFitted();
    for (size_t port = 0; m_cable && port < 2; ++port)
        m_cable->setDrive(port, portDrive(port));
}

void QorbitModel::setPortInput(size_t port, std::optional<bool> level)
{
    const uint16_t bit = portBit(port);
    m_portsHigh = static_cast<uint16_t>(level.value_or(false) ? m_portsHigh | bit : m_portsHigh & ~bit);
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
            std::ranges::fill(m_flash.bytes(), 0xFF);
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
            if (!flashWriteProtected) {
                auto& flash = m_flash.bytes();
                for (size_t i = 0; i < m_block.size(); ++i)
                    flash[(m_blockAddress + i) % kFlashSize] &= m_block[i];
            }
            ++blockWrites;
            finish(Fpdat::Idle);
        }
        break;
    }
}

// ---- Qj3Board ----

Qj3Board::Qj3Board(uint16_t productId, const BoardOptions& options)
    : m_productId(productId), m_version(options.firmware.value_or(std::array<uint16_t, 4> {0, 8, 1, 1})),
      m_inputs(options.inputs), m_fields(Morvak::Fixtures::defaultQj3EepromFields())
{
    if (options.serial != 0)
        m_fields.serialNumber = options.serial;
    i2c().attach(0x11, m_terrabel);
    if (options.wirelessModule) {
        options.wirelessModule->attachTo(i2c());
        m_module = options.wirelessModule;
    }
    static constexpr uint8_t kDeviceIds[5] = {0x30, 0x32, 0x32, 0x32, 0x34};
    for (size_t i = 0; i < m_qorbits.size(); ++i) {
        const bool common = i == 4;
        m_qorbits[i] = std::make_shared<QorbitModel>(static_cast<uint8_t>(0x30 + i), kDeviceIds[i],
                                                     common ? "qorbit_common" : "qorbit_channel",
                                                     common ? "1.0.1.0" : "2.0.2.0");
        i2c().attach(static_cast<uint16_t>(0x30 + i), m_qorbits[i]);
    }
    m_cable = options.cable;
    if (m_cable)
        m_qorbits[4]->attachCable(m_cable);
    registers().readMap[C2ReplyStatus] = 0x01;
    setEepromInit([productId, serial = options.serial](std::vector<uint8_t>& bytes) {
        Morvak::Fixtures::Qj3EepromFields fields = Morvak::Fixtures::defaultQj3EepromFields();
        if (serial != 0)
            fields.serialNumber = serial;
        const auto image = Morvak::Fixtures::makeQj3EepromImage(fields, MORVAK_USB_VENDOR_ID, productId);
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
    if (address == kBlockRegister && count == kBlockSize) {
        lastBlock.assign(data, data + count);
        ++blockWrites;
    }
    if (address == kControlRegister && count == 1) {
        const uint8_t v = data[0];
        if (v == 0x04)
            serveRead(device);
        else if ((v & 0x0E) == 0x02)
            startBlock(device, static_cast<uint8_t>(v & 0x30));
        else if ((v & 0x0E) == 0x0E)
            startStream(device);
        else if (v == 0) {
            releaseLine();
            if (m_acq.armed && !m_acq.stream) {
                // A stop disarms a pending block: its trigger and data-ready events lapse, and no
                // carried or forced trigger is taken for it (a stream stops with register 19).
                m_acq.armed = false;
                m_runs.end(device);
            }
        }
    }
    if (address == kStreamRegister && count == 1 && data[0] == 0) {
        m_acq.stream = false;
        m_runs.end(device);
    }
    if (address == kForceRegister && count == 1 && data[0] == 1) {
        registers().readMap[kSourceRegister]
            = static_cast<uint8_t>(registers().readMap[kSourceRegister] | 0x01);
        // A trigger not yet come (an edge the search found ahead of the bus time, a time-out) is
        // taken back: its run's events lapse.
        const double now = std::chrono::duration<double>(device.clock().now()).count();
        if (m_acq.armed && !m_chainWait && (!m_acq.triggered || m_acq.triggerTime > now)) {
            m_runs.drop(device);
            trigger(device, now, 0x01, 0);
        }
    }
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
            data[i] = static_cast<uint8_t>((data[i] & ~0x20) | (ready ? 0x20 : 0x00) | m_statusBits);
        } else if (reg == C2ReplyData) {
            data[i] = m_replies.empty() ? 0xFF : m_replies.front();
            if (!m_replies.empty())
                m_replies.pop_front();
            m_polls = 0;
        }
    }
}

// ---- acquisition ----

namespace {

constexpr std::array<double, 9> kQj3VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
constexpr std::array<uint32_t, 9> kQj3RangeWords {0x8200, 0x8000, 0x8400, 0x4200, 0x4000,
                                                  0x4400, 0x2200, 0x2000, 0x2400};
constexpr std::array<double, 6> kQj3BaseClock {1e9, 5e8, 2e8, 5e8, 2e8, 2e8};
constexpr std::array<uint32_t, 6> kQj3Cores {8, 4, 2, 8, 4, 2};
constexpr std::array<uint32_t, 6> kQj3Served {1, 2, 4, 1, 2, 4};

// The sample rate the 112-byte block asks of ADC mode `mode` with `channels` enabled: the base
// clock over the phase step (bytes 16-19) and the decimation (byte 20) before its widening for
// fewer channels than the mode serves.
double blockRate(const uint8_t* blk, uint32_t mode, uint32_t channels)
{
    const uint64_t g = uint64_t {Morvak::readLE32(blk + 16)} + 1;
    uint32_t w = blk[20] + 1u;
    if (channels < kQj3Served[mode]) {
        static constexpr std::array<uint32_t, 5> spread {8, 8, 4, 2, 2};
        const uint32_t r = std::max<uint32_t>(spread[std::min<uint32_t>(channels, 4)] / kQj3Cores[mode], 1);
        w = std::max<uint32_t>(w / r, 1);
    }
    return kQj3BaseClock[mode] / static_cast<double>(g * w);
}

// Where a trigger input's edge lies inside the acquisition word: the first sample of it, which
// the event byte of the input (register 24 or 25) names by its lowest bit.
constexpr uint8_t kInputEventByte = 0x01;
// The trigger input's latency that the trigger position corrects, by ADC mode, then for one, two
// and more enabled channels: {K, L, J, which bits of the event byte: 0 all, 1 nibble, 2 pair}.
struct InputLatency {
    double k, l;
    uint32_t j;
    int bits;
};
constexpr InputLatency kQj3InputLatency[6][3] = {
    {{137, 1, 72, 0}, {137, 1, 36, 0}, {137, 1, 18, 0}}, {{75, 2, 72, 0}, {68, 1, 36, 1}, {0, 1, 18, 1}},
    {{36, 4, 72, 0}, {36, 2, 36, 1}, {34, 1, 18, 2}},    {{141, 1, 72, 0}, {141, 1, 36, 0}, {141, 1, 18, 0}},
    {{71, 2, 72, 0}, {71, 1, 36, 1}, {71, 1, 18, 1}},    {{18, 8, 72, 0}, {18, 4, 36, 1}, {17, 2, 18, 2}},
};
// The trigger output's latency after the trigger position, by ADC mode (seconds).
constexpr std::array<double, 6> kQj3OutputLatency {2.33e-7, 2.34e-7, 2.85e-7, 4.16e-7, 5.25e-7, 2.8e-7};

int16_t qj3EdraWord(const std::vector<uint8_t>& edra, size_t at)
{
    return at + 1 < edra.size() ? static_cast<int16_t>(edra[at] | edra[at + 1] << 8) : 0;
}

} // namespace

void Qj3Board::raiseTerrabel(SimDevice& device, uint8_t bits)
{
    m_terrabel->registers()[3] = bits;
    event(device, 8);
}

uint32_t Qj3Board::adcMode() const
{
    const auto at = [this](uint8_t reg) {
        const auto it = adcRegisters.find(reg);
        return it == adcRegisters.end() ? uint16_t {0} : it->second;
    };
    const uint16_t r31 = at(0x31), r53 = at(0x53);
    if (r53 == 0)
        return r31 == 1 ? 0 : r31 == 2 ? 1 : 2;
    if (r53 == 3)
        return r31 == 1 ? 3 : 4;
    return 5;
}

double Qj3Board::halfSpanOf(uint16_t c, uint32_t b, uint32_t r, uint32_t k, uint8_t p) const
{
    const auto& edra = m_fields.edra;
    const uint32_t i = 36 * c + 9 * b + r;
    const uint32_t pi = 72 * p + 9 * b + r;
    const bool two = m_acq.channels == 2;
    const auto byte = [&](size_t at) { return at < edra.size() ? double(edra[at]) : 0.0; };
    switch (m_acq.mode) {
    case 0:
        return byte(i);
    case 1:
        return !two ? byte(144 + i) : k == 0 ? byte(288 + pi) : byte(324 + pi);
    case 2:
        return byte(720 + i);
    case 3:
        return 16.0 * qj3EdraWord(edra, 864 + 2 * i);
    case 4:
        return 16.0
            * (!two         ? qj3EdraWord(edra, 1152 + 2 * i)
                   : k == 0 ? qj3EdraWord(edra, 1440 + 2 * pi)
                            : qj3EdraWord(edra, 1512 + 2 * pi));
    default:
        return 4.0 * qj3EdraWord(edra, 2304 + 2 * i);
    }
}

double Qj3Board::offsetOf(uint16_t c, uint32_t b, uint32_t r, uint32_t k) const
{
    const uint32_t i = 36 * c + 9 * b + r;
    const bool two = m_acq.channels == 2;
    uint32_t at = 0;
    switch (m_acq.mode) {
    case 0:
        at = 9 * c + r;
        break;
    case 1:
        at = (two && k == 1 ? 63 : 36) + 9 * c + r;
        break;
    case 2:
        at = 99 + 9 * c + r;
        break;
    case 3:
        at = 135 + i;
        break;
    case 4:
        at = (two && k == 1 ? 387 : 279) + i;
        break;
    default:
        at = 531 + i;
        break;
    }
    const auto& eoff = m_fields.eoff;
    return at < eoff.size() ? double(eoff[at]) : 2048.0;
}

void Qj3Board::decodeChannels()
{
    m_acq.mask = 0;
    std::vector<uint16_t> enabled;
    std::array<uint32_t, 4> control {}, offset {};
    for (uint16_t c = 0; c < 4; ++c) {
        const auto& regs = m_qorbits[c]->i2cRegisters();
        const auto it = regs.find(22);
        if (it == regs.end() || it->second.size() < 5)
            continue;
        const auto& v = it->second;
        control[c] = uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16;
        offset[c] = uint32_t(v[3]) | uint32_t(v[4]) << 8;
        if (!(control[c] == 0x82400 && offset[c] == 2048)) {
            m_acq.mask = static_cast<uint8_t>(m_acq.mask | 1u << c);
            enabled.push_back(c);
        }
    }
    static constexpr uint8_t pairs[4][4] = {{0, 0, 1, 2}, {0, 0, 3, 4}, {1, 3, 0, 5}, {2, 4, 5, 0}};
    const uint8_t pair = enabled.size() >= 2 ? pairs[enabled[0]][enabled[1]] : 0;
    for (size_t k = 0; k < enabled.size(); ++k) {
        const uint16_t c = enabled[k];
        uint32_t r = 0;
        for (uint32_t j = 0; j < kQj3RangeWords.size(); ++j)
            if ((control[c] & 0xE600) == kQj3RangeWords[j])
                r = j;
        const uint32_t bw = control[c] & 0x180000;
        const uint32_t b = bw == 0x80000 ? 0 : bw == 0 ? 1 : bw == 0x100000 ? 2 : 3;
        m_acq.range[c] = kQj3VoltRanges[r];
        m_acq.halfSpan[c] = halfSpanOf(c, b, r, static_cast<uint32_t>(k), pair);
        m_acq.offsetVolts[c]
            = (double(offset[c]) - offsetOf(c, b, r, static_cast<uint32_t>(k))) * m_acq.range[c] / 2048.0;
    }
}

double Qj3Board::timeOf(uint64_t index) const
{
    const auto ring = static_cast<int64_t>(std::max<uint64_t>(m_acq.ring, 1));
    int64_t d = (static_cast<int64_t>(index % m_acq.ring) - static_cast<int64_t>(m_acq.triggerIndex)) % ring;
    if (d > ring / 2)
        d -= ring;
    else if (d < -ring / 2)
        d += ring;
    return m_acq.triggerTime + m_acq.latency + static_cast<double>(d) / m_acq.rate;
}

double Qj3Board::syncLevel(uint16_t channel, double time) const
{
    const bool after = time >= m_acq.syncEdgeTime;
    return after == (channel % 2 == 0) ? 0.9 : 0.1;
}

void Qj3Board::render(uint16_t c, uint64_t firstIndex, size_t count, uint8_t* out)
{
    FrontEndSettings settings;
    settings.range = m_acq.range[c] > 0 ? m_acq.range[c] : 1.0;
    const unsigned bits = m_acq.bytes == 1 ? 8 : 16;
    settings.layout = CodeLayout {bits, m_acq.bytes, false, false, false};
    FrontEnd front(settings);
    const double zero = std::ldexp(1.0, int(bits) - 1);
    const double q = m_acq.halfSpan[c] > 0 ? m_acq.halfSpan[c] : zero / 2;
    front.setCalibration(
        CalibrationMap::fromRawCodes({{-settings.range, zero - q}, {settings.range, zero + q}}));
    SignalSpec spec;
    if (auto input = m_inputs ? m_inputs->get(c + 1u) : std::nullopt) {
        spec = input->spec();
    } else {
        spec.frequency = m_acq.rate / 100.0;
        spec.amplitude = settings.range * (c == 0 ? 0.5 : 0.25);
    }
    if (m_acq.sync) {
        const double full = bits == 8 ? 255.0 : 65535.0;
        for (size_t i = 0; i < count; ++i) {
            const auto code = static_cast<uint16_t>(std::lround(syncLevel(c, timeOf(firstIndex + i)) * full));
            out[i * m_acq.bytes] = static_cast<uint8_t>(code);
            if (m_acq.bytes == 2)
                out[i * 2 + 1] = static_cast<uint8_t>(code >> 8);
        }
        return;
    }
    SignalSource source(spec);
    if (m_volts.size() < count)
        m_volts.resize(count);
    float* const volts = m_volts.data();
    source.render(nullptr, timeOf(firstIndex), 1.0 / m_acq.rate, volts, count);
    const double offset = m_acq.offsetVolts[c];
    for (size_t i = 0; i < count; ++i) {
        // Code 0 where the ring holds nothing this arming recorded.
        const bool stale = timeOf(firstIndex + i) < m_acq.firstRecorded;
        front.store(stale ? 0 : front.word(front.code(volts[i] + offset)), out + i * m_acq.bytes);
    }
}

void Qj3Board::startBlock(SimDevice& device, uint8_t roles)
{
    ++blockStarts;
    m_runs.begin(device);
    m_chainWait = false;
    releaseLine();
    m_statusBits = 0;
    if (lastBlock.size() != kBlockSize)
        return;
    const uint8_t* blk = lastBlock.data();
    Acquisition& a = m_acq;
    a = Acquisition {};
    a.mode = adcMode();
    a.channels = blk[10];
    a.bytes = blk[9] == 0 ? 1 : 2;
    decodeChannels();
    const uint32_t n = std::max<uint32_t>(a.channels, 1);
    const uint32_t step = blk[14] == 0 ? 8 : blk[14];
    a.rate = blockRate(blk, a.mode, a.channels);
    const uint32_t post = Morvak::readLE32(blk + 38);
    a.postSamples = post > 26 ? uint64_t {post - 26} * step : 0;
    a.ring = n > 2 ? (a.bytes == 1 ? 0x4000000u : 0x2000000u) : 0x10000000u / (a.bytes * n);
    a.armed = true;
    a.combined = (roles & 0x10) != 0;
    a.master = (roles & 0x20) != 0;
    a.sync = blk[111] == 1;
    if (holdAcquisition)
        return;
    const double now = std::chrono::duration<double>(device.clock().now()).count();
    a.armedAt = now;
    m_inbox.remember(device);
    if (m_module)
        m_module->setTriggerSink(weak_from_this());
    if (a.combined && m_cable) {
        a.latency = static_cast<double>(kNominalSyncEdge - syncEdgeIndex) / a.rate;
        m_cable->setTriggerSink(weak_from_this());
        // The master's arming starts the chain (its clock and timestamp counter); a slave of a
        // sync run waits for the carried trigger; any other samples on its master's clock and
        // searches its own trigger from the chain's start on, as the master does from its arming.
        if (a.master) {
            m_cable->resetTimestamps(std::round(now * a.rate) / a.rate);
        } else if (a.sync) {
            takeHeldLine(device);
            return;
        } else {
            m_chainWait = true;
            return;
        }
    }
    acquireFrom(device, now);
}

void Qj3Board::chainStarted(double at)
{
    CarriedTrigger start;
    start.at = at;
    m_inbox.deliver(shared_from_this(), start, &Qj3Board::takeChainStart);
}

void Qj3Board::takeChainStart(SimDevice& device, const CarriedTrigger& carried)
{
    // Only the start of this block's chain (one before its arming was the run before's; the
    // master's grid may place one armed at the same moment up to a sample earlier).
    if (!m_chainWait || !m_acq.armed || m_acq.stream || carried.at < m_acq.armedAt - 1.0 / m_acq.rate)
        return;
    m_chainWait = false;
    m_acq.armedAt = carried.at;
    acquireFrom(device, carried.at);
}

void Qj3Board::acquireFrom(SimDevice& device, double now)
{
    const uint8_t* blk = lastBlock.data();
    Acquisition& a = m_acq;
    const uint32_t step = blk[14] == 0 ? 8 : blk[14];
    // In a cable combination the unit then takes the chain's trigger held on the cable when it
    // comes before its own, whichever road below ends the arming.
    struct TakeLineAtEnd {
        Qj3Board& board;
        SimDevice& device;
        bool on;
        ~TakeLineAtEnd()
        {
            if (on)
                board.takeHeldLine(device);
        }
    } takeLine {*this, device, a.combined && m_cable != nullptr};
    if (a.sync) {
        if (!syncWithheld())
            trigger(device, now, 0, 0);
        return;
    }

    // The armed channel's record (slot placement as the driver lays it out).
    std::vector<uint16_t> enabled;
    for (uint16_t c = 0; c < 4; ++c)
        if (a.mask & (1u << c))
            enabled.push_back(c);
    int triggerChannel = -1;
    int slot = 0;
    for (; slot < 4; ++slot)
        if (blk[52 + 11 * slot] != 0)
            break;
    if (slot < 4) {
        if (a.channels == 1 && !enabled.empty())
            triggerChannel = enabled[0];
        else if (a.channels == 2 && enabled.size() >= 2)
            triggerChannel = enabled[slot < 2 ? 0 : 1];
        else if (a.channels > 2)
            triggerChannel = slot;
    }
    const uint32_t timeoutWords = Morvak::readLE32(blk + 47);
    const double timeout = timeoutWords ? double(timeoutWords) * step / a.rate : -1.0;
    if (triggerChannel < 0) {
        // No channel triggers: the record waits for a forced trigger or a carried one (the
        // cable's, or the radio's to input EXT 1). Without a time-out (block byte 51 below 13)
        // nothing else ends the wait; with one, its timer runs from the arming whatever could
        // fire (bytes 47..50 in words; none, a time-out of 0, triggers at once) and the record
        // triggers by it when it runs out first, on the bus clock, so that a trigger that comes
        // sooner is still taken.
        if (blk[51] < 13)
            return;
        if (!(timeout > 0)) {
            trigger(device, now, 0x02, 0);
            return;
        }
        m_runs.whileWaiting(device, shared_from_this(), now + timeout,
                            [this, at = now + timeout](SimDevice& d) {
                                if (m_acq.armed && !m_acq.triggered)
                                    trigger(d, at, 0x02, 0);
                            });
        return;
    }
    const uint8_t* rec = blk + 52 + 11 * slot;
    const uint8_t u = rec[0] & 0xFE, v = rec[1];
    const bool rising = u == 12 && v == 160;
    const bool falling = u == 12 && v == 5;
    uint8_t bits = 0;
    if (a.channels == 1)
        bits = 0x01;
    else if (a.channels == 2)
        bits = slot < 2 ? 0x01 : 0x10;
    else
        bits = static_cast<uint8_t>(1u << (2 * triggerChannel));
    if (!rising && !falling) {
        trigger(device, now, 0, bits);
        return;
    }
    // The level as the threshold word names it: a fraction of the code space, in volts.
    const double h = Morvak::readLE16(rec + 7) / 65536.0;
    const auto c = static_cast<uint16_t>(triggerChannel);
    const double zero = a.bytes == 1 ? 128.0 : 32768.0;
    const double q = a.halfSpan[c] > 0 ? a.halfSpan[c] : zero / 2;
    const double level = ((h * 2 * zero) - zero) / q * a.range[c] - a.offsetVolts[c];
    SignalSpec spec;
    if (auto input = m_inputs ? m_inputs->get(c + 1u) : std::nullopt) {
        spec = input->spec();
    } else {
        spec.frequency = a.rate / 100.0;
        spec.amplitude = a.range[c] * (c == 0 ? 0.5 : 0.25);
    }
    m_searchKit.setInput(0, spec);
    // The edge is searched once the pre-trigger samples the block asks to be valid are recorded
    // (bytes 42..45: floor(48 / step) + ceil(valid / step) + 9 words; the time-out still counts
    // from the arming). The slaves of a wireless combination, armed before their master, so have
    // their own pre-trigger samples recorded when its trigger reaches them.
    const uint32_t validWords = Morvak::readLE32(blk + 42);
    const uint32_t overhead = 48 / step + 9;
    const uint64_t fill = validWords > overhead ? uint64_t {validWords - overhead} * step : 0;
    TriggerSettings ts;
    ts.kind = TriggerKind::Edge;
    ts.edge = rising ? TriggerEdge::Rising : TriggerEdge::Falling;
    ts.level = level;
    ts.recordLength = fill + 1;
    ts.preSamples = fill;
    // Without a time-out only a forced trigger ends the wait.
    ts.autoTrigger = timeout > 0;
    ts.timeoutSeconds = timeout;
    m_engine.configure(ts);
    m_engine.arm(m_searchKit, nullptr, now, a.rate);
    m_searchBits = bits;
    search(device);
}

void Qj3Board::search(SimDevice& device)
{
    if (!m_acq.armed || m_acq.triggered)
        return;
    const UsbSim::Acquisition& found
        = m_engine.look(m_searchKit, nullptr, m_engine.budgetAt(UsbSim::toSeconds(device.clock().now())));
    if (found.complete) {
        const TriggerSegment& segment = found.segments.front();
        if (segment.how == TriggerSegment::Triggered)
            trigger(device, segment.triggerTime, 0, m_searchBits);
        else
            trigger(device, segment.triggerTime, 0x02, 0);
        return;
    }
    const auto at = m_engine.nextLook();
    if (!at)
        return;
    // The next look, on the bus clock when its samples come; it lapses with the run.
    m_runs.whileWaiting(device, shared_from_this(), std::max(*at, 0.0), [this](SimDevice& d) { search(d); });
}

void Qj3Board::carriedTrigger(const CarriedTrigger& carried)
{
    m_inbox.deliver(shared_from_this(), carried, &Qj3Board::takeCarriedTrigger);
}

void Qj3Board::takeCarriedTrigger(SimDevice& device, const CarriedTrigger& carried)
{
    const Acquisition& a = m_acq;
    if (!a.armed || a.stream || m_chainWait)
        return;
    if (carried.medium == TriggerMedium::Radio) {
        // Input EXT 1 fires: while it is enabled, the record triggers there unless it triggered
        // earlier (a later trigger or time-out of its own lapses with its run).
        if (a.sync || !(lastBlock[110] & 0x01) || (a.triggered && a.triggerTime <= carried.at))
            return;
        m_runs.drop(device);
        trigger(device, carried.at, 0x08, 0);
        return;
    }
    takeHeldLine(device);
}

void Qj3Board::takeHeldLine(SimDevice& device)
{
    // The cable as it is now (a trigger its sender released by its next run changes nothing): a
    // unit whose own trigger has not come earlier records from the arrival, or from its arming
    // when the line was held active before.
    const Acquisition& a = m_acq;
    if (!m_cable || !a.armed || a.stream || !a.combined || m_chainWait)
        return;
    const auto held = m_cable->takeHeldTrigger();
    if (!held || (a.sync && syncWithheld()))
        return;
    // The kit's cable rule (cableTriggerAt): none when its own came first.
    const auto taken = cableTriggerAt(*held, a.rate, a.armedAt,
                                      a.triggered ? std::optional<double>(a.triggerTime) : std::nullopt);
    if (!taken)
        return;
    const double at = *taken;
    if (a.triggered) {
        // The record it had found is measured anew from the cable's trigger: the trigger it had
        // sent for it, and its events, never come.
        m_cable->releaseTrigger();
        m_runs.drop(device);
    }
    trigger(device, at, 0x04, 0, held->sentAt);
}

void Qj3Board::releaseLine()
{
    if (m_cable)
        m_cable->releaseTrigger();
}

uint32_t Qj3Board::inputCorrection() const
{
    // What the host adds to the trigger position for an input's trigger: the input's latency in
    // samples (K over the phase step times the decimation over L, rounded down from 10 samples
    // per step on, else up) plus J, plus the edge's place in the word from the event byte.
    const Acquisition& a = m_acq;
    if (a.mode > 5 || lastBlock.size() != kBlockSize)
        return 0;
    const uint32_t n = a.channels;
    const InputLatency& row = kQj3InputLatency[a.mode][n <= 1 ? 0 : n == 2 ? 1 : 2];
    const double decimation = lastBlock[20] + 1.0;
    const double phaseStep = lastBlock[16] + 1.0;
    const double w = decimation / row.l * phaseStep;
    const double ratio = row.k / w;
    uint32_t l = static_cast<uint32_t>(w >= 10 ? std::floor(ratio) : std::ceil(ratio)) + row.j;
    const uint32_t e = kInputEventByte;
    const uint32_t v = row.bits == 0 ? e : row.bits == 1 ? (e & 0x0F) : (e & 0x03);
    const bool kindZero = (lastBlock[110] & 0x10) != 0;
    if (v != 0)
        l += kindZero ? static_cast<uint32_t>(std::bit_width(v) - 1)
                      : static_cast<uint32_t>(std::countr_zero(v));
    return l;
}

void Qj3Board::stampTrigger()
{
    // The fine word b: the driver takes b - m + l as the timestamp, the chain counter at the
    // trigger. A trigger the search found ahead of the bus time is stamped again when it comes,
    // on the counter a master armed meanwhile restarted.
    const Acquisition& a = m_acq;
    if (!a.combined || !m_cable)
        return;
    const double at = a.triggerTime;
    const uint32_t n = std::max<uint32_t>(a.channels, 1);
    const unsigned step = n < 2 ? 8 : n == 2 ? 4 : 2;
    const auto stamp = static_cast<int64_t>(std::llround((at - m_cable->timestampEpoch(at)) * a.rate))
        + stampLatencySamples(StampFamily::QJ3, a.rate, step);
    const auto b = static_cast<uint16_t>(stamp + a.stampOffset);
    registers().readMap[15] = static_cast<uint8_t>(b);
    registers().readMap[16] = static_cast<uint8_t>(b >> 8);
}

void Qj3Board::trigger(SimDevice& device, double at, uint8_t sourceBits, uint8_t channelBits,
                       std::optional<double> syncBase)
{
    Acquisition& a = m_acq;
    a.triggered = true;
    a.sourceBits = sourceBits;
    a.channelBits = channelBits;
    if (a.combined && m_cable)
        at = std::round(at * a.rate) / a.rate; // on the shared clock's grid
    // The driver reads register 9 as A and takes (A - 14) words of 8, 4 or 2 samples, then the
    // correction l (0 for a channel trigger here, 40/20/10 for the time-out), as the trigger's
    // address, and every address from 48 up to it as a valid pre-trigger sample. The ring records
    // from address 48 on from the arming, so the trigger lies where the samples recorded since
    // then put it; on the word grid at or before that, so that no sample counts as valid which
    // was not recorded. Its word is one the ring recorded: a trigger that comes sooner than l
    // samples after the arming (a time-out at once) is taken that much later.
    const uint32_t n = std::max<uint32_t>(a.channels, 1);
    const uint32_t unit = n < 2 ? 8 : n == 2 ? 4 : 2;
    const uint32_t l = sourceBits & 0x02 ? (n < 2        ? 40
                                                : n == 2 ? 20
                                                         : 10)
        : sourceBits & 0x08              ? inputCorrection()
                                         : 0;
    const uint64_t recorded
        = static_cast<uint64_t>(std::max<int64_t>(0, std::llround((at - a.armedAt) * a.rate)));
    const uint64_t address = kRecordStart + recorded;
    const uint64_t firstWord = kRecordStart / unit;
    const uint64_t ringWords = std::max<uint64_t>(a.ring / unit, 1);
    const uint64_t grid = std::max<uint64_t>(address > l ? (address - l) / unit : 0, firstWord);
    if (grid * unit + l > address)
        at += static_cast<double>(grid * unit + l - address) / a.rate;
    const auto words = static_cast<uint32_t>(grid % ringWords);
    a.triggerTime = at;
    // Half a sample before the edge's sample, so that no rounding of the sample times moves it.
    a.syncEdgeTime = syncBase.value_or(at) + (static_cast<double>(kNominalSyncEdge) - 0.5) / a.rate;
    a.triggerIndex = (uint64_t {words} * unit + l) % std::max<uint64_t>(a.ring, 1);
    // The first sample this arming recorded is the one of its arming (the chain's start), however
    // the trigger's word places the record: a record moved back by a cable member's alignment
    // over the part of the trigger's word before the trigger holds samples it took. Counted
    // without the ring's wrap: a record whose samples after the trigger run past the ring's end and
    // on over its start holds them as recorded, not as stale.
    a.firstRecorded
        = address >= a.ring ? -std::numeric_limits<double>::infinity() : a.armedAt + a.latency - 0.5 / a.rate;
    registers().setRead32(9, 14 + words);
    registers().readMap[13] = channelBits;
    registers().readMap[14] = sourceBits;
    if (sourceBits & 0x08)
        registers().readMap[24] = kInputEventByte;
    const uint16_t m = n < 2 ? 112 : n == 2 ? 56 : 28;
    // The fine word b (the driver takes b - m + l as the timestamp): m alone, or stampTrigger's.
    registers().readMap[15] = static_cast<uint8_t>(m);
    registers().readMap[16] = static_cast<uint8_t>(m >> 8);
    a.stampOffset = int64_t {m} - int64_t {l};
    stampTrigger();
    if (a.combined && m_cable && sourceBits != 0x04) // a trigger of its own, not the cable's
        m_cable->sendTrigger(at, CablePorts::kTriggerHopClocks / std::max(a.rate, 1.0));
    // Output EXT 1 set for the trigger event (block byte 13, bits 0x01 and 0x10) sends its edge
    // over the module's radio where the host's trigger offset word places it: the position's
    // correction, the word's samples m and the output's latency of the ADC mode.
    if (m_module && lastBlock.size() == kBlockSize && (lastBlock[13] & 0x11) == 0x11) {
        const double latency = a.mode <= 5 ? std::floor(m + a.rate * kQj3OutputLatency[a.mode]) : double(m);
        carryTrigger(m_fields.serialNumber, at + (l + latency) / a.rate, m_module->triggerReach());
    }
    const bool twoEvents = lastBlock.size() == kBlockSize && lastBlock[11] == 3;
    // The run's notices, which lapse with it (a stop, the next block, a trigger taken back).
    const auto post = [this](uint8_t bits) {
        return [this, bits](SimDevice& d) {
            stampTrigger(); // the master's arming may have restarted the counter since
            m_statusBits = static_cast<uint8_t>(m_statusBits | bits);
            if (bits & 0x04) {
                m_acq.armed = false;
                m_runs.finished();
            }
            event(d, 1);
        };
    };
    const double ready = std::max(at + static_cast<double>(a.postSamples) / a.rate, 0.0) + 1e-6;
    if (twoEvents)
        m_runs.at(device, shared_from_this(), std::max(at, 0.0), post(0x02));
    m_runs.at(device, shared_from_this(), ready, post(twoEvents ? 0x04 : 0x06));
}

void Qj3Board::serveRead(SimDevice& device)
{
    ++reads;
    const uint32_t n = std::max<uint32_t>(m_acq.channels, 1);
    const unsigned s = m_acq.bytes;
    const uint64_t u = n > 2 ? (s == 1 ? 4 : 2) : 16 / (s * n);
    const uint64_t first = uint64_t {registers().written32(kReadAddressRegister)} / 16 * u;
    const uint64_t size = uint64_t {registers().written32(kBlockRegister)} * 4;
    const uint32_t routing = registers().written32(kRoutingRegister);
    std::vector<uint16_t> enabled;
    for (uint16_t c = 0; c < 4; ++c)
        if (m_acq.mask & (1u << c))
            enabled.push_back(c);
    int channel = -1;
    if (n == 1 && !enabled.empty()) {
        channel = enabled[0];
    } else if (n == 2 && enabled.size() >= 2) {
        if (routing == 16945184 || routing == 16879632)
            channel = enabled[0];
        else if (routing == 17018930 || routing == 17027124)
            channel = enabled[1];
    } else {
        static constexpr uint32_t r8[4] = {16384, 20481, 24578, 28675};
        static constexpr uint32_t r16[4] = {4096, 12290, 20484, 28678};
        for (int c = 0; c < 4; ++c)
            if (routing == (s == 1 ? r8[c] : r16[c]))
                channel = c;
    }
    if (channel < 0 || size == 0 || size > (uint64_t {64} << 20) || m_acq.ring == 0)
        return;
    // The ring holds what was acquired: the same window of the same acquisition reads the same
    // bytes, kept from the last read instead of produced again.
    const ReadWindow window {
        m_runs.generation(), channel, first, size, m_acq.triggerTime, m_inputs ? m_inputs->changes() : 0};
    if (!m_lastRead || !(m_lastWindow == window)) {
        auto bytes = m_readBuffers.take(size);
        render(static_cast<uint16_t>(channel), first, size / s, bytes->data());
        m_lastRead = std::move(bytes);
        m_lastWindow = window;
    }
    device.pushIn(0x81, m_lastRead);
}

void Qj3Board::startStream(SimDevice& device)
{
    m_runs.begin(device);
    m_chainWait = false;
    m_statusBits = 0;
    if (lastBlock.size() != kBlockSize)
        return;
    const uint8_t* blk = lastBlock.data();
    Acquisition& a = m_acq;
    a = Acquisition {};
    a.stream = true;
    a.mode = adcMode();
    a.channels = blk[10];
    a.bytes = blk[9] == 0 ? 1 : 2;
    decodeChannels();
    a.rate = blockRate(blk, a.mode, a.channels);
    const uint32_t step = blk[14] == 0 ? 8 : blk[14];
    const uint32_t post = Morvak::readLE32(blk + 38);
    m_streamRecord = post > 26 ? uint64_t {post - 26} * step : 0;
    a.ring = uint64_t {1} << 40;
    a.triggerIndex = 0;
    a.triggerTime = std::chrono::duration<double>(device.clock().now()).count();
    m_streamStart = a.triggerTime;
    m_streamSent = 0;
    if (m_streamRecord == 0 || a.channels == 0 || a.rate <= 0)
        return;
    // Event 4 each time a record is due by the bus clock.
    std::weak_ptr<SimDevice> weakDevice = device.shared_from_this();
    std::weak_ptr<Qj3Board> weakBoard = shared_from_this();
    const double period = static_cast<double>(m_streamRecord) / a.rate;
    auto job = std::make_shared<std::function<void(uint64_t)>>();
    *job = [weakDevice, weakBoard, run = m_runs.generation(), period, job = std::weak_ptr(job)](uint64_t k) {
        auto d = weakDevice.lock();
        auto board = weakBoard.lock();
        auto self = job.lock();
        if (!d || !board || !self)
            return;
        d->withModel<DeviceModel>([&](DeviceModel&) {
            if (board->m_runs.generation() != run || !board->m_acq.stream)
                return;
            board->event(*d, 4);
            const auto at
                = Nanos(static_cast<int64_t>((board->m_streamStart + period * double(k + 2)) * 1e9));
            d->clock().schedule(at, [self, k] { (*self)(k + 1); });
        });
    };
    m_streamJob = job;
    device.clock().schedule(Nanos(static_cast<int64_t>((m_streamStart + period) * 1e9)),
                            [job] { (*job)(0); });
}

uint64_t Qj3Board::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    if (endpoint != 0x81 || !m_acq.stream || m_acq.channels == 0)
        return 0;
    const double now = std::chrono::duration<double>(device.clock().now()).count();
    const uint64_t frame = uint64_t {m_acq.channels} * m_acq.bytes;
    const auto due = static_cast<uint64_t>(std::max(0.0, (now - m_streamStart) * m_acq.rate)) * frame;
    if (due <= m_streamSent)
        return 0;
    uint64_t take = std::min(max, due - m_streamSent) / frame * frame;
    if (take == 0)
        return 0;
    const uint64_t firstFrame = m_streamSent / frame;
    const uint64_t frames = take / frame;
    std::vector<uint8_t> channel(frames * m_acq.bytes);
    uint64_t k = 0;
    for (uint16_t c = 0; c < 4; ++c) {
        if (!(m_acq.mask & (1u << c)))
            continue;
        render(c, firstFrame, frames, channel.data());
        for (uint64_t i = 0; i < frames; ++i)
            std::copy_n(channel.data() + i * m_acq.bytes, m_acq.bytes, data + i * frame + k * m_acq.bytes);
        ++k;
    }
    m_streamSent += take;
    return take;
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
            auto firmware = std::make_unique<Fx3Firmware>(board);
            // The FPGA configures at once: a host on the real clock with no-op sleeps polls its
            // status only a few hundred times.
            firmware->fpgaDelay = Nanos(0);
            return firmware;
        });
}

namespace {
constexpr ProductToken kQj3Products[] = {
    {"qj3", 32},        {"qw3", 37},         {"qj3d", 33},       {"qw3d", 38},
    {"rqb370009d", 35}, {"rqb370009dw", 39}, {"rqb306009d", 36}, {"rqb306009dw", 40},
};
} // namespace

constinit const BoardDeclaration kQj3BoardDeclaration {
    kQj3Products,
    [](const BoardOptions& options, uint16_t productId) { return makeQj3(productId, options); }};

} // namespace UsbSim
