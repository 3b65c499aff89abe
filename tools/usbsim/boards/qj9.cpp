#include "boards/qj9.h"

#include "boards/readout.h"
#include "core/formats/byteorder.h"
#include "decoders.h"
#include "fixtures/qj9.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace UsbSim {

namespace {

constexpr std::array<double, 9> kQj9Ranges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
constexpr std::array<uint8_t, 9> kQj9Relays {0x12, 0x22, 0x02, 0x14, 0x24, 0x04, 0x18, 0x28, 0x08};
constexpr std::array<uint8_t, 4> kQj9RelayTargets {0x80, 0x40, 0x20, 0x10};
constexpr uint64_t kQj9MemoryDepth = Qj9Board::kMemoryDepth;
constexpr uint8_t kQj9TenaxilRelay = 0xE4;

// The rate's column of the trigger line's latencies: 50 MHz, 25 MHz, any other.
size_t qj9LatencyColumn(double rate)
{
    return std::fabs(rate - 5e7) < 1 ? 0 : std::fabs(rate - 2.5e7) < 1 ? 1 : 2;
}

// Samples from the unit's own trigger to its pulse on the line.
double qj9LineOut(double rate)
{
    constexpr std::array<double, 3> kOut {7, 6, 5};
    return kOut[qj9LatencyColumn(rate)];
}

// Samples from the line's trigger reaching EXT 1 to the record's trigger sample: a fixed part and
// 200 ns of the input path.
double qj9LineIn(double rate)
{
    constexpr std::array<double, 3> kIn {1, 2, 3};
    return kIn[qj9LatencyColumn(rate)] + std::round(10.0 * rate / 5e7);
}

} // namespace

Qj9Board::Qj9Board(const BoardOptions& options, uint16_t productId)
    : m_productId(productId), m_eeprom(std::make_shared<PagedEeprom>(4096, 32)), m_inputs(options.inputs)
{
    if (options.firmware)
        m_version = *options.firmware;
    registers().readMap[10] = 0x03;
    registers().readMap[11] = 0x00;
    registers().readMap[13] = 0x07;
    calibration = Morvak::Fixtures::defaultQj9EepromFields();
    calibration.serialNumber = options.serial;
    for (auto& channel : calibration.channels)
        channel.resistance.reset();
    m_eeprom->setInit([this](std::vector<uint8_t>& bytes) {
        const auto block = Morvak::Fixtures::encodeQj9Block(Morvak::Fixtures::makeQj9RecordTree(calibration));
        const auto image = Morvak::Fixtures::makeQj9EepromImage(block, 4);
        std::copy(image.begin(), image.end(), bytes.begin());
    });
    i2c().attach(0x51, m_eeprom);
    m_cable = options.cable;
    if (m_cable)
        m_cable->markFitted(CablePorts::Ends::TriggerLines);
}

void Qj9Board::beforeRegisterRead(SimDevice&, uint16_t address, size_t count)
{
    if (address > 12 || address + count <= 12)
        return;
    ++magicReads;
    registers().readMap[12] = magicFromRead != 0 && magicReads >= magicFromRead ? 0x5A : 0x00;
}

void Qj9Board::onSpi(SimDevice&, uint8_t target, const uint8_t* data, size_t length)
{
    const auto relay = std::find(kQj9RelayTargets.begin(), kQj9RelayTargets.end(), target);
    if (relay != kQj9RelayTargets.end() && length == 1) {
        const auto ch = size_t(relay - kQj9RelayTargets.begin());
        m_decoded.relay[ch] = data[0];
        ++m_decoded.relayFrames[ch];
        return;
    }
    if ((target != 8 && target != 4) || length != 2)
        return;
    const uint16_t word = static_cast<uint16_t>(reverseBits(data[0]) << 8 | reverseBits(data[1]));
    const unsigned address = word >> 8;
    const uint8_t value = static_cast<uint8_t>(word);
    if (offsetKind() == 1) {
        // One write to target 8: the channel's number, then its 8-bit value.
        if (target == 8 && address < 4) {
            m_decoded.offset[address] = value;
            ++m_decoded.offsetFrames[address];
        }
        return;
    }
    // Kind 2: addresses 0/1 (high - 1), 4/5 (high + 1), 2/3 (low byte) of the channel pair.
    const size_t pair = target == 8 ? 0 : 2;
    if (address <= 5) {
        const size_t ch = pair + address % 2;
        const size_t part = address / 2; // 0: high - 1, 1: low, 2: high + 1
        m_dacParts[ch][part] = value;
        if (part == 1) {
            const int high = m_dacParts[ch][0] == 0 && m_dacParts[ch][2] == 1 ? 0
                : m_dacParts[ch][2] == 255 && m_dacParts[ch][0] == 254
                ? 255
                : (m_dacParts[ch][0] + m_dacParts[ch][2]) / 2;
            m_decoded.offset[ch] = static_cast<uint16_t>(high << 8 | value);
            ++m_decoded.offsetFrames[ch];
        }
    }
}

int Qj9Board::offsetKind() const
{
    return calibration.channels.empty() ? 2 : calibration.channels.back().offsetKind;
}

size_t Qj9Board::rangeIndexOf(size_t channel) const
{
    const uint8_t code = static_cast<uint8_t>(m_decoded.relay[channel] & 0x3F);
    const auto it = std::find(kQj9Relays.begin(), kQj9Relays.end(), code);
    return it == kQj9Relays.end() ? kQj9Relays.size() - 1 : size_t(it - kQj9Relays.begin());
}

double Qj9Board::rangeOf(size_t channel) const
{
    return kQj9Ranges[rangeIndexOf(channel)];
}

std::optional<std::pair<uint16_t, uint16_t>> Qj9Board::calibrated(size_t channel) const
{
    // The entries of a channel's record start with three that no range uses.
    const size_t entry = rangeIndexOf(channel) + 3;
    for (const auto& fields : calibration.channels) {
        if (fields.index != channel)
            continue;
        if (entry >= fields.rangeCount || entry >= fields.offsets.size() || entry >= fields.gains.size())
            return std::nullopt;
        const uint16_t offset = fields.offsetKind == 1 ? fields.offsets[entry] & 0xFF : fields.offsets[entry];
        return std::pair {fields.gains[entry], offset};
    }
    return std::nullopt;
}

double Qj9Board::span(size_t channel) const
{
    const auto entry = calibrated(channel);
    return entry ? 32768.0 / (double(entry->first) / 65536.0 + 1.0) : 32768.0;
}

double Qj9Board::offsetVolts(size_t channel) const
{
    const auto entry = calibrated(channel);
    if (!entry)
        return 0.0;
    const double steps = double(m_decoded.offset[channel]) - double(entry->second);
    return steps * rangeOf(channel) / (offsetKind() == 1 ? 128.0 : 32768.0);
}

void Qj9Board::setUpFrontEnds(unsigned bits)
{
    for (size_t ch = 0; ch < 4; ++ch) {
        FrontEndSettings fe;
        fe.range = rangeOf(ch);
        fe.coupling = (m_decoded.relay[ch] & 0x40) ? Coupling::Dc : Coupling::Ac;
        fe.layout = CodeLayout {bits, 2, false, true, false};
        fe.offsetVolts = offsetVolts(ch);
        m_kit.frontEnd(ch).configure(fe);
        const double zero = double(1u << (bits - 1));
        const double top = span(ch) / double(1u << (16 - bits));
        m_kit.frontEnd(ch).setCalibration(
            CalibrationMap::fromRawCodes({{-fe.range, zero - top}, {fe.range, zero + top}}));
        SignalSpec spec;
        const auto input = m_inputs ? m_inputs->get(unsigned(ch + 1)) : std::nullopt;
        if (m_decoded.relay[ch] == kQj9TenaxilRelay) {
            spec.shape = Waveform::Dc;
            spec.offset = tenaxilVolts[ch];
            spec.amplitude = 0.0;
        } else if (input) {
            spec = input->spec();
        } else {
            spec.frequency = 1000.0;
            spec.amplitude = fe.range / 4;
        }
        m_kit.setInput(ch, std::move(spec));
    }
}

uint8_t Qj9Board::configure(SimDevice& device, const uint8_t* p, size_t length)
{
    if (length != 50)
        return 1;
    if (failConfigure > 0 && --failConfigure == 0)
        return 1;
    // A new packet ends the run before: its notices never come, the line it held goes inactive,
    // and the trigger status is the new run's, which has no cause yet.
    m_runs.end(device);
    releaseLine();
    registers().readMap[2] = 0;
    std::copy(p, p + 50, m_decoded.packet.begin());
    ++m_decoded.packets;
    if (std::any_of(m_decoded.relay.begin(), m_decoded.relay.end(),
                    [](uint8_t r) { return r == kQj9TenaxilRelay; }))
        m_decoded.tenaxilRelays.push_back(m_decoded.relay);
    const unsigned code = p[3];
    const unsigned bits = code == 0 ? 12 : (code == 1 ? 14 : 16);
    const double k = code == 0 ? 1 : (code == 1 ? 16 : 256);
    const double rate = 1e8 / (k * (double(Morvak::readLE32(p + 4)) + 1.0));
    const uint32_t post = Morvak::readLE32(p + 8);
    setUpFrontEnds(bits);
    m_memory.clear();
    m_lineArmed = false;
    m_waitingSource.reset();
    m_cableMode = m_cable && (p[1] & 0x10) != 0;
    if (p[1] & 1) {
        m_lanes.clear();
        for (size_t i = 45; i < 49 && i - 45 <= size_t(p[49]) / 2; ++i)
            m_lanes.push_back((p[i] & 0x0F) / 2);
        m_stream.start(device.clock().now(), rate);
        return 0;
    }
    m_stream.stop();
    if (post == 0 || post > kQj9MemoryDepth)
        return 1;
    // The memory's addresses count the samples from the arming on. A trigger (forced and
    // timed-out ones too) counts only once bytes 12..15 of them are recorded: the valid
    // pre-samples asked for and those the unit needs. The search looks for it from then on.
    m_post = post;
    m_triggerFrom = std::min<uint64_t>(Morvak::readLE32(p + 12), kQj9MemoryDepth);
    TriggerSettings ts;
    ts.recordLength = m_triggerFrom + 1;
    ts.preSamples = m_triggerFrom;
    const bool armed = (p[1] & 2) != 0;
    const uint8_t sources = p[23];
    size_t source = 0;
    while (source < 4 && !(sources & (1u << source)))
        ++source;
    if (armed && source < 4) {
        // The FPGA compares the converter's codes: a level is the input that gives its code.
        const double range = rangeOf(source);
        const double codeSpan = span(source);
        const double offset = offsetVolts(source);
        const auto volts = [=](uint16_t c) { return (double(c) - 32768.0) / codeSpan * range - offset; };
        const uint8_t* entry = p + 24 + 5 * source;
        const uint16_t a = Morvak::readLE16(entry);
        const uint16_t b = Morvak::readLE16(entry + 2);
        ts.channel = source;
        if (entry[4] <= 1) {
            ts.kind = TriggerKind::Edge;
            ts.edge = entry[4] == 0 ? TriggerEdge::Rising : TriggerEdge::Falling;
            ts.level = volts(b);
            ts.hysteresis = std::fabs(volts(b) - volts(a));
        } else {
            ts.kind = TriggerKind::Window;
            ts.windowLow = volts(a);
            ts.windowHigh = volts(b);
            ts.windowEnter = entry[4] == 2;
        }
    } else {
        ts.kind = TriggerKind::None;
    }
    const uint32_t timeoutSamples = (p[2] & 0x20) ? Morvak::readLE32(p + 16) : 0;
    ts.autoTrigger = armed && timeoutSamples > 0;
    ts.timeoutSeconds = double(timeoutSamples) / rate;
    m_engine.configure(ts);
    double start = toSeconds(device.clock().now());
    const bool lineArmed = m_cableMode && armed && (sources & 0x10) != 0 && p[44] == 1;
    if (m_cableMode) {
        // The combination's clock: the record's samples fall on the shared grid.
        start = std::ceil(start * rate) / rate;
        m_inbox.remember(device);
        m_cable->setTriggerSink(weak_from_this());
    }
    const bool waits = armed && (source < 4 || lineArmed);
    m_start = start;
    m_rate = rate;
    m_runs.begin(device);
    m_armed = armed;
    m_engine.arm(m_kit, nullptr, start, rate);
    if (!waits)
        m_engine.force(start);
    // Waits for a trigger: its own, the line's when EXT 1 listens to it (an edge: a line already
    // held active at the arming does not trigger it), or a forced one.
    m_lineArmed = lineArmed;
    m_waitingSource = m_source = source;
    search(device);
    takeHeldLine(device);
    return 0;
}

void Qj9Board::search(SimDevice& device)
{
    // A record the line's trigger started ends the search.
    if (!m_waitingSource)
        return;
    if (searchOn(device, m_runs, shared_from_this(), m_engine, m_kit, nullptr,
                 [this](SimDevice& d) { search(d); }))
        record(device, m_engine.acquisition().segments.front(), *m_waitingSource, m_armed, false);
}

uint64_t Qj9Board::addressOf(double t) const
{
    // The search's trigger times lie on the grid, give or take rounding.
    const double s = std::round((t - m_start) * m_rate);
    return s > 0 ? static_cast<uint64_t>(s) : 0;
}

void Qj9Board::record(SimDevice& device, const TriggerSegment& found, size_t source, bool armed,
                      bool fromLine)
{
    m_waitingSource.reset();
    // The record: what the memory holds of the samples up to the trigger and the post-trigger
    // samples after it.
    const uint64_t trigger = addressOf(found.triggerTime);
    const uint64_t end = trigger + m_post;
    m_memory.record(m_kit, m_start, m_rate, end);
    uint8_t status = 0;
    if (found.how == TriggerSegment::Triggered && source < 4)
        status = static_cast<uint8_t>(1u << source);
    else if (fromLine)
        status = 0x10;
    else if (found.how == TriggerSegment::TimedOut)
        status = 0x40;
    else if (armed)
        status = 0x20;
    registers().readMap[2] = static_cast<uint8_t>(status | (combineFlag ? kCombineFlag : 0));
    registers().setRead32(3, static_cast<uint32_t>(trigger));

    const double triggerTime = m_start + double(trigger) / m_rate;
    m_triggeredAt = triggerTime;
    m_runs.notices(device, shared_from_this(), triggerTime, m_start + double(end) / m_rate);
    if (m_cableMode && !fromLine)
        m_cable->sendTrigger(triggerTime + qj9LineOut(m_rate) / m_rate,
                             CablePorts::kTriggerLineHopClocks / m_rate);
}

void Qj9Board::carriedTrigger(const CarriedTrigger& carried)
{
    m_inbox.deliver(shared_from_this(), carried, &Qj9Board::takeCarriedTrigger);
}

void Qj9Board::takeCarriedTrigger(SimDevice& device, const CarriedTrigger&)
{
    takeHeldLine(device);
}

void Qj9Board::takeHeldLine(SimDevice& device)
{
    // The line as it is now: a trigger its sender released (by its next run) changes nothing.
    if (!m_cableMode || !m_runs.active())
        return;
    const auto held = m_cable->takeHeldTrigger();
    if (!held || !m_lineArmed)
        return;
    const double rate = m_rate;
    // By the kit's cable rule (cableTriggerAt), with the line input's latency: EXT 1 is an edge
    // input, so a line's edge that came before the arming, or before the memory holds the samples
    // a trigger waits for, is lost. A trigger that came first (its own, a forced one, the line's
    // taken before) stays; a record found ahead of the line's is taken back, and the trigger it
    // sent for it never comes.
    const auto at = cableTriggerAt(*held, rate, m_start + double(m_triggerFrom) / rate,
                                   m_runs.recorded() ? std::optional<double>(m_triggeredAt) : std::nullopt,
                                   qj9LineIn(rate), CableInput::Edge);
    if (!at)
        return;
    TriggerSegment found;
    found.how = TriggerSegment::Triggered;
    found.triggerTime = *at;
    m_runs.drop(device);
    releaseLine();
    record(device, found, 4, true, true);
}

void Qj9Board::releaseLine()
{
    if (m_cable)
        m_cable->releaseTrigger();
}

bool Qj9Board::readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                        uint8_t bytesPerSample)
{
    if ((bytesPerSample != 1 && bytesPerSample != 2) || channel >= 4)
        return false;
    device.pushIn(0x86, m_memory.read(m_kit, channel, start, count, bytesPerSample));
    return true;
}

void Qj9Board::stop(SimDevice& device)
{
    m_runs.end(device);
    releaseLine();
    m_stream.stop();
    m_lineArmed = false;
    m_waitingSource.reset();
}

void Qj9Board::forceTrigger(SimDevice& device)
{
    // Only a block still waiting for its trigger takes it, one whose trigger lies ahead of the bus
    // time too (an edge the search found ahead, the line's: its record is taken back, and a
    // trigger it sent for it never comes); a record already taken stays.
    const double now = std::max(toSeconds(device.clock().now()), m_start);
    const bool ahead = m_runs.active() && m_runs.recorded() && m_triggeredAt > now;
    if (!m_waitingSource && !ahead)
        return;
    m_waitingSource = m_source;
    m_engine.force(now);
    m_runs.drop(device); // the search's next look, or the record's notices
    releaseLine();
    search(device);
}

std::optional<std::vector<uint8_t>> Qj9Board::command(SimDevice&, const uint8_t* cmd, size_t length)
{
    return readDoneReply(cmd, length, 0xF6, m_decoded.readDones);
}

uint64_t Qj9Board::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    if (endpoint != 0x86 || m_lanes.empty())
        return 0;
    return producePacedFrames(device, *this, m_kit, m_stream, m_lanes, data, max);
}

namespace {
constexpr ProductToken kQj9Products[] = {{"qj9", 11}, {"qj9d", 15}, {"qw9d", 71}, {"rqb6009dw", 72}};
} // namespace

constinit const BoardDeclaration kQj9BoardDeclaration {
    kQj9Products, [](const BoardOptions& options, uint16_t productId) -> std::unique_ptr<DeviceModel> {
        return makeFx2BootRom(productId, std::make_shared<Qj9Board>(options, productId), "qj9_fx2_firmware");
    }};

} // namespace UsbSim
