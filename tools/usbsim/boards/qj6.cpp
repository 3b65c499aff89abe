#include "boards/qj6.h"
#include "core/formats/byteorder.h"

#include "fixtures/qj6.h"
#include "imagetag.h"
#include "kit/frontend.h"
#include "kit/signal.h"

#include <algorithm>
#include <cmath>

namespace UsbSim {

namespace {

constexpr std::array<double, 9> kVoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
constexpr std::array<uint8_t, 9> kRelayCodes {0x10, 0x14, 0x18, 0x20, 0x24, 0x28, 0x40, 0x44, 0x48};
constexpr std::array<double, 4> kClockBase {5e8, 2e8, 1e8, 1e8};

uint8_t qj6BitReversed(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

} // namespace

// ---- synthesiser ----

uint8_t Qj6Synthesizer::write(const uint8_t* data, size_t length, bool)
{
    if (length == 0)
        return kI2cOk;
    writes.emplace_back(data, data + length);
    m_pointer = data[0];
    const uint16_t page = m_registers[255] & 1 ? 0x100 : 0;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t reg = static_cast<uint8_t>(m_pointer + i - 1);
        if (reg == 255) {
            m_registers[255] = m_registers[0x1FF] = data[i];
            continue;
        }
        m_registers[page | reg] = data[i];
        if (reg == 230 && data[i] == 0x10 && page == 0)
            m_losLeft = losReads;
        if (reg == 246 && page == 0)
            m_lockLeft = lockReads;
    }
    return kI2cOk;
}

uint8_t Qj6Synthesizer::read(uint8_t* data, size_t length)
{
    const uint16_t page = m_registers[255] & 1 ? 0x100 : 0;
    for (size_t i = 0; i < length; ++i) {
        const auto reg = static_cast<uint8_t>(m_pointer + i);
        uint8_t value = m_registers[page | reg];
        if (reg == 218 && page == 0) {
            value = 0;
            if (m_losLeft > 0) {
                --m_losLeft;
                value |= 0x0C;
            } else if (m_lockLeft > 0) {
                --m_lockLeft;
                value |= 0x1D;
            }
        }
        data[i] = value;
    }
    return kI2cOk;
}

// ---- board ----

Qj6Board::Qj6Board(const BoardOptions& options, uint16_t usbProductId)
    : m_productId(usbProductId), m_version(options.firmware.value_or(std::array<uint16_t, 4> {0, 37, 2, 2})),
      m_eeprom(std::make_shared<PagedEeprom>(4096, 4)), m_inputs(options.inputs)
{
    registers().readMap[8] = 0x21;
    registers().readMap[21] = 0x06;
    m_eeprom->setInit([serial = options.serial, usbProductId](std::vector<uint8_t>& bytes) {
        const uint8_t header[8] = {0xC0,
                                   uint8_t(MORVAK_USB_VENDOR_ID & 0xFF),
                                   uint8_t(MORVAK_USB_VENDOR_ID >> 8),
                                   uint8_t(usbProductId & 0xFF),
                                   uint8_t(usbProductId >> 8),
                                   0,
                                   0,
                                   1};
        std::copy(header, header + 8, bytes.begin());
        auto fields = Morvak::Fixtures::defaultEepromFieldsQJ6(3);
        fields.serialNumber = serial;
        const auto block = Morvak::Fixtures::makeEepromBlockQJ6(fields, serial);
        std::copy(block.begin(), block.end(), bytes.begin() + 9);
    });
    i2c().attach(0x51, m_eeprom);
    for (uint16_t address : {0x21, 0x22, 0x23, 0x09, 0x0A, 0x0F, 0x0C, 0x2C, 0x4C, 0x27}) {
        devices[address] = std::make_shared<RegisterDevice>();
        i2c().attach(address, devices[address]);
    }
    i2c().attach(0x70, synthesizer);
    generator = std::make_shared<Qj6Generator>(*this, synthesizer, options.dut);
    setTemperature(25.0);
}

void Qj6Board::setTemperature(double celsius)
{
    const auto raw = static_cast<int16_t>(std::lround(celsius * 256.0));
    auto& r = devices[0x4C]->registers();
    r[0] = static_cast<uint8_t>(static_cast<uint16_t>(raw) >> 8);
    r[1] = static_cast<uint8_t>(raw);
}

void Qj6Board::onSpi(SimDevice&, uint8_t target, const uint8_t* data, size_t length)
{
    if (target != 2)
        return;
    for (size_t at = 0; at + 3 <= length; at += 3)
        adcWrites.push_back(
            {qj6BitReversed(data[at]), qj6BitReversed(data[at + 1]), qj6BitReversed(data[at + 2])});
}

std::optional<std::vector<uint8_t>> Qj6Board::command(SimDevice&, const uint8_t* cmd, size_t length)
{
    if (cmd[0] == 243 && length >= 11) {
        ohmCalibration.assign(cmd + 1, cmd + 11);
        return std::vector<uint8_t> {243, 0};
    }
    if (cmd[0] == 0xF6) {
        ++readsDone;
        return std::vector<uint8_t> {0xF6, 0};
    }
    return std::nullopt;
}

void Qj6Board::presentSegment(size_t index)
{
    m_presented = index;
    const Qj6Segment s = index < m_segments.size() ? m_segments[index] : Qj6Segment {};
    registers().setRead32(2, s.reg2);
    registers().readMap[22] = static_cast<uint8_t>(s.reg22);
    registers().readMap[23] = static_cast<uint8_t>(s.reg22 >> 8);
    registers().readMap[1] = s.reg1;
    registers().readMap[9] = s.reg9;
    registers().readMap[16] = s.reg16;
    registers().readMap[20] = s.reg20;
    registers().readMap[10] = static_cast<uint8_t>(missingSegments);
    registers().readMap[11] = static_cast<uint8_t>(missingSegments >> 8);
}

void Qj6Board::afterRegisterRead(SimDevice&, uint16_t address, size_t count)
{
    if (address <= 20 && address + count > 20)
        presentSegment(m_presented + 1);
}

void Qj6Board::record(SimDevice& device, const uint8_t* packet)
{
    const auto& w = registers().writeMap;
    const int mode = packet[62] & 3;
    const uint8_t enabled = (packet[62] >> 2) & 3;
    const bool two = enabled == 3;
    uint32_t divider = Morvak::readLE32(packet + 2) + 1;
    if (mode == 1 && w[109] == 8)
        divider = 5;
    const double rate = kClockBase[static_cast<size_t>(mode)] / divider;
    const uint64_t ticks = mode == 3 ? 1 : mode == 1 ? 4 : 8;
    const uint64_t latency = mode == 3 ? 7 : mode == 1 ? 28 : 56;
    const uint64_t blocks = uint64_t(registers().written32(93)) * 4;
    const uint64_t range = two ? blocks / 2 : blocks;
    const uint32_t segments = std::max<uint32_t>(1, uint32_t(w[91] | w[92] << 8));
    const bool inputs = w[68] != 0;
    const uint64_t e = inputs ? 24 : 20;
    const uint64_t postField = Morvak::readLE32(packet + 10);
    const uint64_t post = postField > e ? (postField - e) * ticks : 0;
    const bool armed = registers().written32(97) != 2;
    const uint64_t trigger = range / 2 / 8 * 8;

    unsigned bits = 12;
    if (packet[62] & 0x10)
        bits = 8;
    else if (mode == 3)
        bits = w[4] == 5 ? 16 : 14;

    m_memory.assign(3, {});
    const double start = std::chrono::duration<double>(device.clock().now()).count();
    for (unsigned c = 0; c < 2; ++c) {
        if (!(enabled & (1u << c)) || range == 0)
            continue;
        const uint8_t relay = devices[uint16_t(0x21 + c)]->registers()[2];
        size_t r = 0;
        for (size_t i = 0; i < kRelayCodes.size(); ++i)
            if ((relay & 0x7C) == kRelayCodes[i])
                r = i;
        FrontEndSettings settings;
        settings.range = kVoltRanges[r];
        settings.layout = CodeLayout {bits, 2, false, true, false};
        FrontEnd front(settings);
        SignalSpec spec;
        if (auto input = m_inputs ? m_inputs->get(c + 1) : std::nullopt) {
            spec.shape = input->waveform;
            spec.frequency = input->frequency;
            spec.amplitude = input->amplitude;
            spec.offset = input->offset;
        } else {
            spec.frequency = rate / 100.0;
            spec.amplitude = settings.range * (c == 0 ? 0.5 : 0.25);
        }
        SignalSource source(spec);
        const bool fromGenerator = !(m_inputs && m_inputs->get(c + 1)) && generator->everOn();
        auto& memory = m_memory[c];
        memory.assign(size_t(segments * range), 0);
        std::vector<float> volts(static_cast<size_t>(range));
        std::vector<uint16_t> words(static_cast<size_t>(range));
        for (uint32_t k = 0; k < segments; ++k) {
            // Sample i of the segment is (i - trigger) samples from the trigger, counted
            // backwards beyond the record's post-trigger part, so that the record is one piece.
            double t0 = start + k * 1e-3;
            if (inputs && (w[68] & 0x80))
                t0 = generator->nextPeriodStart(t0).value_or(t0); // "Generator new period"
            for (uint64_t i = 0; i < range; ++i) {
                const uint64_t d = (i + range - trigger) % range;
                const double s = d <= post + ticks ? double(d) : double(d) - double(range);
                const double t = t0 + s / rate;
                volts[size_t(i)]
                    = static_cast<float>(fromGenerator ? generator->valueAt(c, t) : source.valueAt(t));
            }
            front.convert(volts.data(), volts.size(), 1.0 / rate, words.data());
            std::copy(words.begin(), words.end(), memory.begin() + ptrdiff_t(k * range));
        }
    }
    m_segments.assign(segments, {});
    for (uint32_t k = 0; k < segments; ++k) {
        Qj6Segment& s = m_segments[k];
        // A channel's trigger when one is armed, else the time-out; the driver adds the tick of
        // a forced or timed-out trigger to the position, which the register value allows for.
        const bool channelTrigger = armed && packet[19] != 0;
        s.reg1 = channelTrigger ? 0x01 : 0;
        if (inputs && (w[68] & 0x80))
            s.reg16 = 0x20; // the generator's new period triggered
        s.reg20 = channelTrigger ? 0 : 0x02;
        const uint64_t offset = !channelTrigger && armed ? ticks : 0;
        const uint64_t p = range == 0 ? 0 : ((2 * range + offset - latency - trigger) % range) / ticks;
        s.reg2 = static_cast<uint32_t>(p & 0x3FFFFFF);
        s.reg22 = static_cast<uint16_t>(k * 100);
    }
    presentSegment(0);
}

uint8_t Qj6Board::configure(SimDevice& device, const uint8_t* packet, size_t length)
{
    if (length < 63)
        return 1;
    lastPacket.assign(packet, packet + length);
    ++configures;
    if (packet[1] & 1)
        return 0; // stream mode: not modelled
    record(device, packet);
    const bool armedOne = (packet[1] & 2) != 0;
    const int mode = packet[62] & 3;
    uint32_t divider = Morvak::readLE32(packet + 2) + 1;
    const double rate = kClockBase[static_cast<size_t>(mode)] / divider;
    const double seconds = (Morvak::readLE32(packet + 6) + Morvak::readLE32(packet + 10))
        * (mode == 3       ? 1
               : mode == 1 ? 4
                           : 8)
        / rate;
    const auto at = device.clock().now() + std::chrono::nanoseconds(int64_t(seconds * 1e9) + 1000);
    std::weak_ptr<SimDevice> weakDevice = device.shared_from_this();
    std::weak_ptr<Qj6Board> weakBoard = shared_from_this();
    device.clock().schedule(at, [weakDevice, weakBoard, armedOne] {
        auto d = weakDevice.lock();
        auto board = weakBoard.lock();
        if (d && board)
            d->withModel<DeviceModel>([&](DeviceModel&) {
                if (armedOne)
                    board->event(*d, MORVAK_USB_EVENT_TRIGGERED);
                board->event(*d, MORVAK_USB_EVENT_DATA_READY);
            });
    });
    return 0;
}

bool Qj6Board::readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                        uint8_t bytesPerSample)
{
    if (bytesPerSample != 2 || lastPacket.size() < 63)
        return false;
    const uint8_t enabled = (lastPacket[62] >> 2) & 3;
    // Code 0 is the first channel; codes from 1 count the enabled channels.
    int c = 0;
    if (channel > 0) {
        int seen = 0;
        c = -1;
        for (int i = 0; i < 2; ++i)
            if ((enabled >> i) & 1)
                if (++seen == channel)
                    c = i;
        if (c < 0)
            return false;
    }
    const auto& memory = m_memory.size() > size_t(c) ? m_memory[size_t(c)] : std::vector<uint16_t> {};
    const uint64_t first = uint64_t(start) * 4;
    if (first + count > memory.size())
        return false;
    std::vector<uint8_t> bytes(size_t(count) * 2);
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t word = memory[size_t(first + i)];
        bytes[size_t(i) * 2] = static_cast<uint8_t>(word);
        bytes[size_t(i) * 2 + 1] = static_cast<uint8_t>(word >> 8);
    }
    ++dataReads;
    device.pushIn(0x86, std::move(bytes));
    return true;
}

void storeQj6EepromBlock(Qj6Board& board, const std::vector<uint8_t>& block)
{
    auto& bytes = board.eeprom().bytes();
    std::fill(bytes.begin() + 9, bytes.end(), 0xFF);
    std::copy(block.begin(), block.begin() + ptrdiff_t(std::min<size_t>(block.size(), bytes.size() - 9)),
              bytes.begin() + 9);
}

std::unique_ptr<DeviceModel> makeQj6Over(std::shared_ptr<Qj6Board> board)
{
    const uint16_t id = board->productId();
    return std::make_unique<Fx2BootRom>(
        id, [board](const std::vector<uint8_t>& image) -> std::unique_ptr<DeviceModel> {
            auto tag = readImageTag(image.data(), image.size());
            if (!tag || tag->name != "qj6_fx2_firmware")
                return nullptr;
            return std::make_unique<Fx2Firmware>(board);
        });
}

std::unique_ptr<DeviceModel> makeQj6(const BoardOptions& options, uint16_t usbProductId)
{
    return makeQj6Over(std::make_shared<Qj6Board>(options, usbProductId));
}

void registerQj6(BoardRegistry& registry)
{
    registry.add("qj6", [](const BoardOptions& o) { return makeQj6(o, 27); });
    registry.add("qw6", [](const BoardOptions& o) { return makeQj6(o, 70); });
    registry.add("7860-80", [](const BoardOptions& o) { return makeQj6(o, 68); });
}

} // namespace UsbSim
