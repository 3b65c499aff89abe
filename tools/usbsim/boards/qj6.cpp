#include "boards/qj6.h"
#include "core/formats/byteorder.h"

#include "fixtures/qj6.h"
#include "kit/frontend.h"
#include "kit/signal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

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

// ---- synthesizer ----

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
    calibration = Morvak::Fixtures::defaultQj6EepromFields(3);
    calibration.serialNumber = options.serial;
    // Signed when first read, from the fields as they are then (a test may change them first).
    m_eeprom->setInit([this, usbProductId](std::vector<uint8_t>& bytes) {
        const uint8_t header[8] = {0xC0,
                                   uint8_t(MORVAK_USB_VENDOR_ID & 0xFF),
                                   uint8_t(MORVAK_USB_VENDOR_ID >> 8),
                                   uint8_t(usbProductId & 0xFF),
                                   uint8_t(usbProductId >> 8),
                                   0,
                                   0,
                                   1};
        std::copy(header, header + 8, bytes.begin());
        const auto block = Morvak::Fixtures::makeQj6EepromBlock(calibration, calibration.serialNumber);
        std::copy(block.begin(), block.end(), bytes.begin() + 9);
    });
    i2c().attach(0x51, m_eeprom);
    for (uint16_t address : {0x21, 0x22, 0x23, 0x0F, 0x0C, 0x2C, 0x4C}) {
        devices[address] = std::make_shared<RegisterDevice>();
        i2c().attach(address, devices[address]);
    }
    i2c().attach(0x27, expander);
    m_cable = options.cable;
    if (m_cable)
        expander->attachCable(m_cable);
    for (size_t c = 0; c < 2; ++c) {
        m_inputDacs[c] = std::make_shared<Qj6InputDac>();
        i2c().attach(uint16_t(0x09 + c), m_inputDacs[c]);
    }
    i2c().attach(0x70, synthesizer);
    if (options.wirelessModule) {
        options.wirelessModule->attachTo(i2c());
        m_module = options.wirelessModule;
    }
    generator = std::make_shared<Qj6Generator>(*this, m_kit, synthesizer, options.dut);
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

namespace {

// The codes of 0 V and of the range's top in the fixture's column for the ADC's resolution:
// the host scales by these two, so the bottom of the range lies as far below zero.
std::pair<double, double> qj6ZeroAndTop(const Morvak::Fixtures::Qj6EepromFields& calibration, unsigned bits)
{
    switch (bits) {
    case 12:
        return {2048.0, double(calibration.dataMax[0]) + 1.0};
    case 14:
        return {8192.0, double(calibration.dataMax[1]) + 1.0};
    case 16:
        return {32768.0, double(calibration.dataMax[2]) + 1.0};
    default:
        return {128.0, 256.0};
    }
}

// The trigger engine's settings of a 17-byte trigger entry (levels are 0 .. 65535 of the
// channel's span); false for an entry without an armed trigger. Pulse-width triggers are not
// modelled: they wait for the time-out or a forced trigger.
bool qj6EntryTrigger(const uint8_t* entry, double range, TriggerSettings& ts)
{
    if (entry[0] == 0)
        return false;
    const auto level
        = [&](int i) { return (Morvak::readLE16(entry + 3 + 2 * i) / 65535.0 * 2.0 - 1.0) * range; };
    ts.kind = TriggerKind::Edge;
    switch (entry[2]) {
    case 0xF0:
        ts.edge = TriggerEdge::Rising, ts.level = level(2), ts.hysteresis = level(2) - level(0);
        break;
    case 0x0F:
        ts.edge = TriggerEdge::Falling, ts.level = level(2), ts.hysteresis = level(0) - level(2);
        break;
    case 0x3C:
        ts.edge = TriggerEdge::Either, ts.level = level(2), ts.hysteresis = level(1) - level(2);
        break;
    case 0x30:
    case 0xC0:
        ts.kind = TriggerKind::Window, ts.windowLow = level(0), ts.windowHigh = level(1);
        ts.windowEnter = entry[2] == 0x30;
        break;
    case 0x24:
    case 0x81:
        ts.kind = TriggerKind::Window, ts.windowLow = level(2), ts.windowHigh = level(3);
        ts.windowEnter = entry[2] == 0x24;
        break;
    default:
        ts.kind = TriggerKind::None;
        break;
    }
    ts.hysteresis = std::max(0.0, ts.hysteresis);
    return true;
}

constexpr std::array<uint8_t, 6> kInputBits {0x01, 0x02, 0x04, 0x20, 0x40, 0x80};

// The trigger output's latency behind the trigger word in samples, by clock mode.
int64_t qj6OutputLatency(int mode, double rate)
{
    switch (mode) {
    case 0:
        return static_cast<int64_t>(rate * 3.9e-7 + 44);
    case 1:
        return static_cast<int64_t>(rate * 4.83e-7 + 28);
    case 3:
        return static_cast<int64_t>(rate * 2.5e-7 + 7);
    default:
        return 0;
    }
}

} // namespace

uint8_t Qj6InputDac::write(const uint8_t* data, size_t length, bool)
{
    if (length >= 2)
        value = static_cast<uint16_t>(data[0] << 8 | data[1]);
    return kI2cOk;
}

uint8_t Qj6InputDac::read(uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i == 0 ? value >> 8 : i == 1 ? value : 0);
    return kI2cOk;
}

void Qj6Board::setUpFrontEnds(const uint8_t* packet)
{
    const auto& w = registers().writeMap;
    m_mode = packet[62] & 3;
    m_enabled = (packet[62] >> 2) & 3;
    m_divider = Morvak::readLE32(packet + 2) + 1;
    if (m_mode == 1 && w[109] == 8)
        m_divider = 5;
    m_ticks = m_mode == 3 ? 1 : m_mode == 1 ? 4 : 8;
    m_rate = kClockBase[static_cast<size_t>(m_mode)] / m_divider;
    m_bits = 12;
    if (packet[62] & 0x10)
        m_bits = 8;
    else if (m_mode == 3)
        m_bits = w[4] == 5 ? 16 : 14;
    for (unsigned c = 0; c < 2; ++c) {
        const uint8_t relay = devices[uint16_t(0x21 + c)]->registers()[2];
        size_t r = 0;
        for (size_t i = 0; i < kRelayCodes.size(); ++i)
            if ((relay & 0x7C) == kRelayCodes[i])
                r = i;
        FrontEndSettings settings;
        settings.range = kVoltRanges[r];
        settings.layout = CodeLayout {m_bits, 2, false, true, false};
        // The input DAC moves the input by a 128th of the range per code away from the value
        // that the calibration found to cancel this clock path's and range's offset.
        const auto calibrated = static_cast<uint16_t>(calibration.channels[c].offsetDac[size_t(m_mode)][r]);
        const double codes = double(m_inputDacs[c]->value) - double((calibrated >> 4) & 0xFFF);
        settings.offsetVolts = codes * settings.range / 128.0;
        FrontEnd& front = m_kit.frontEnd(c);
        front.configure(settings);
        const auto [zero, top] = qj6ZeroAndTop(calibration, m_bits);
        front.setCalibration(m_bits == 8 ? CalibrationMap {}
                                         : CalibrationMap::fromRawCodes(
                                             {{-settings.range, 2.0 * zero - top}, {settings.range, top}}));
        SignalSpec spec;
        if (auto input = m_inputs ? m_inputs->get(c + 1) : std::nullopt) {
            spec = input->spec();
        } else {
            spec.frequency = m_rate / 100.0;
            spec.amplitude = settings.range * (c == 0 ? 0.5 : 0.25);
        }
        // Once the generator has played, a channel with no input of its own measures the
        // generator's output: CH1 directly, CH2 through the network under test.
        const bool fromGenerator = !(m_inputs && m_inputs->get(c + 1)) && generator->everOn();
        m_kit.setInput(c, fromGenerator ? std::nullopt : std::optional<SignalSpec>(spec));
    }
}

void Qj6Board::armSearch()
{
    // What the search looks for is decided here alone, at the arming, for every road into it.
    TriggerSettings settings = m_trigger;
    // A cable slave has no time-out of its own: its own channel's trigger or the cable's ends its
    // wait.
    if (m_cableSlave)
        settings.autoTrigger = false;
    m_engine.configure(settings);
    m_engine.arm(m_kit, &m_memory, m_armedAt, m_rate);
}

void Qj6Board::applyForces()
{
    const auto& w = registers().writeMap;
    // A trigger input fires at its time unless the host forced earlier.
    double inputAt = std::numeric_limits<double>::infinity();
    int input = firingInput;
    if (input >= 0 && input < 6 && (w[68] & kInputBits[size_t(input)]))
        inputAt = m_armedAt + firingDelaySeconds;
    // A playing generator fires input 5 ("Generator new period") at each period start.
    if ((w[68] & kInputBits[5]) && generator->everOn()) {
        const double earliest = m_armedAt + double(m_trigger.preSamples) / m_rate;
        if (const auto start = m_kit.generator().nextPeriodStart(earliest); start && *start < inputAt) {
            inputAt = *start;
            input = 5;
        }
    }
    if (m_carriedInputAt && (w[68] & kInputBits[0]) && *m_carriedInputAt < inputAt) {
        inputAt = *m_carriedInputAt;
        input = 0;
    }
    m_input = input;
    m_inputFirst = inputAt < m_forceAt;
    // The radio's edge counts once the memory holds what the packet asks for before a trigger,
    // even when the record's own pre-trigger samples reach further back.
    const bool radio = m_inputFirst && input == 0 && m_carriedInputAt;
    m_engine.force(std::min(inputAt, m_forceAt), radio ? m_asked : TriggerEngine::kNoEarlierForce);
}

bool Qj6Board::search(SimDevice& device)
{
    if (!searchOn(device, m_runs, shared_from_this(), m_engine, m_kit, &m_memory,
                  [this](SimDevice& d) { search(d); }))
        return false; // armed until a trigger, or a forced one
    const auto& w = registers().writeMap;
    const Acquisition& result = m_engine.acquisition();
    const bool inputFirst = m_inputFirst;
    const int input = m_input;
    const uint64_t R = m_trigger.recordLength;
    const uint64_t L = m_mode == 3 ? 7 : m_mode == 1 ? 28 : 56;
    const bool both = m_enabled == 3;
    m_pending.assign(result.segments.size(), {});
    // Samples from the first trigger to the trigger output's edge: the trigger's place in its
    // word (a channel's phase, or what the driver adds for any other trigger) and the output's
    // latency of the clock mode. The instrument reports the same number as its correction word.
    int64_t outputLatency = 0;
    for (size_t k = 0; k < result.segments.size(); ++k) {
        const TriggerSegment& seg = result.segments[k];
        Qj6Segment& s = m_pending[k];
        const uint64_t T = seg.trigger % R;
        // What the driver adds to the position for this kind of trigger.
        int64_t extra = 0;
        if (seg.how == TriggerSegment::Forced && inputFirst) {
            static constexpr int64_t high[] = {195, 97, 0, 5};
            static constexpr int64_t low[] = {184, 95, 0, 4};
            const bool generator = input >= 3;
            extra = (generator ? high : low)[m_mode]
                - (m_mode == 1 && m_divider == 5 ? (generator ? 71 : 73) : 0);
            if (m_mode == 3)
                extra += std::llround(20.0 / m_divider);
            (generator ? s.reg16 : s.reg9) = static_cast<uint8_t>(1u << (3 + input % 3));
        } else if (seg.how == TriggerSegment::Forced && m_fromCable) {
            s.reg20 = 0x04; // the cable's trigger: no correction of its own
        } else if (seg.how != TriggerSegment::Triggered) {
            extra = int64_t(m_ticks);
            s.reg20 = seg.how == TriggerSegment::Forced ? 0x01 : 0x02;
        }
        // The count runs down from the arming: while it has not passed zero, it places the trigger
        // that far from the arming, unreduced, so that the host learns how many samples before it
        // were recorded; once the ring has gone (nearly) round, bit 26 says so and the count is
        // taken from the ring address, which still places the trigger in the memory.
        const auto r = static_cast<int64_t>(R);
        const int64_t fromArming
            = static_cast<int64_t>(std::min<uint64_t>(seg.fromArming, uint64_t(INT64_MAX / 4)));
        const int64_t unwrapped = r - int64_t(L) + extra - fromArming;
        const bool wrapped = unwrapped < 0;
        const uint64_t Y
            = wrapped ? uint64_t((((r - int64_t(L) + extra - int64_t(T)) % r) + r) % r) : uint64_t(unwrapped);
        // The memory counts words of m_ticks samples: the status names the word that holds
        // the trigger sample, whose first sample lies at or before it (the host reads the record
        // from there). A channel's trigger also gives its phase inside the word; any other
        // trigger is taken at the word's start, and the record after it is recorded in full.
        const uint64_t phase = (m_ticks - Y % m_ticks) % m_ticks;
        if (seg.how == TriggerSegment::Triggered) {
            const bool secondChannel = both && m_trigger.channel == 1;
            s.reg1 = static_cast<uint8_t>(1u << (phase + (secondChannel ? 4 : 0)));
        }
        if (k == 0)
            outputLatency = (seg.how == TriggerSegment::Triggered ? int64_t(phase) : extra)
                + qj6OutputLatency(m_mode, m_rate);
        s.reg2 = static_cast<uint32_t>(((Y + phase) / m_ticks) & 0x3FFFFFF) | (wrapped ? 1u << 26 : 0u);
        // Register 22 is stamped once the record is done (stamp).
        s.triggerTime = seg.triggerTime;
        s.added = seg.how == TriggerSegment::Triggered ? int64_t(phase) : extra;
    }
    m_triggeredAt = result.segments.front().triggerTime;
    // Output EXT 1 set for the trigger event sends its edge over the module's radio.
    if (m_module && (w[125] & 0x11) == 0x11)
        carryTrigger(calibration.serialNumber, m_triggeredAt + double(outputLatency) / m_rate,
                     m_module->triggerReach());
    // In cable mode a trigger of the unit's own, master or slave, goes out to the chain.
    const bool fromCable
        = m_fromCable && !inputFirst && result.segments.front().how == TriggerSegment::Forced;
    if ((m_cableMaster || m_cableSlave) && !fromCable)
        m_cable->sendTrigger(m_triggeredAt, CablePorts::kTriggerHopClocks / std::max(m_rate, 1.0));
    m_runs.at(device, shared_from_this(), result.endTime, [this](SimDevice& d) {
        m_runs.finished();
        for (Qj6Segment& s : m_pending)
            stamp(s);
        m_segments = std::move(m_pending);
        presentSegment(0);
        if (m_announce)
            event(d, MORVAK_USB_EVENT_TRIGGERED);
        event(d, MORVAK_USB_EVENT_DATA_READY);
    });
    return true;
}

void Qj6Board::stamp(Qj6Segment& s) const
{
    // The chain counter at the trigger sample, less what the driver adds to the timestamp for this
    // kind of trigger (the channel's phase, an input's offset, k for a forced or timed-out record),
    // so that the timestamp it ends with is the counter at the trigger: the counter running then,
    // which a master armed after the search found the trigger ahead may have restarted.
    const bool cable = m_cableSlave || m_cableMaster;
    const double epoch = cable ? m_cable->timestampEpoch(s.triggerTime) : 0.0;
    // On the chain's counter the family's stamp lies after the trigger's sample (kit/cable.h).
    const int64_t latency = cable ? stampLatencySamples(StampFamily::QJ6, m_rate, m_ticks) : 0;
    s.reg22 = static_cast<uint16_t>(
        (std::llround((s.triggerTime - epoch) * m_rate) + latency) / int64_t(m_ticks) - s.added);
}

uint8_t Qj6Board::configure(SimDevice& device, const uint8_t* packet, size_t length)
{
    if (length < 63)
        return 1;
    if (configureStatus != 0)
        return configureStatus;
    stop(device);
    lastPacket.assign(packet, packet + length);
    ++configures;
    setUpFrontEnds(packet);
    if (packet[1] & 1) {
        m_streaming = true;
        m_streamStart = toSeconds(device.clock().now());
        m_streamFrames = 0;
        return 0;
    }
    const auto& w = registers().writeMap;
    const uint64_t blocks = uint64_t(registers().written32(93)) * 4;
    const uint64_t range = m_enabled == 3 ? blocks / 2 : blocks;
    const uint32_t segments = std::max<uint32_t>(1, uint32_t(w[91] | w[92] << 8));
    const uint64_t e = w[68] != 0 ? 24 : 20;
    const uint64_t postField = Morvak::readLE32(packet + 10);
    const uint64_t post = postField > e ? (postField - e) * m_ticks : 0;

    TriggerSettings ts;
    ts.kind = TriggerKind::None;
    // The first armed entry: channel 1's, else the second (channel 2's).
    for (size_t c = 0; c < 2; ++c)
        if (qj6EntryTrigger(packet + 19 + 17 * c, m_kit.frontEnd(c).settings().range, ts)) {
            ts.channel = c;
            break;
        }
    const uint32_t timeout = registers().written32(97);
    ts.autoTrigger = timeout != 0x80000000u;
    ts.timeoutSeconds = double(timeout) * double(m_ticks) / m_rate;
    ts.recordLength = range;
    // The memory keeps what came before the trigger, up to what the post-trigger part leaves.
    ts.preSamples = range == 0 ? 0 : std::min(range - 1, range - std::min(post, range));
    ts.segments = segments;
    m_trigger = ts;
    // The samples the packet asks the memory to hold before a trigger: bytes 6..9, in words of
    // the clock mode's samples.
    m_asked = uint64_t(Morvak::readLE32(packet + 6)) * m_ticks;
    m_memory = SampleMemory(2, size_t(segments * range));
    m_segments.clear();
    presentSegment(0);
    m_armedAt = toSeconds(device.clock().now());
    if (m_cable && w[119] == 1)
        // The master's clock drives the chain: every member samples on its one grid.
        m_armedAt = std::ceil(m_armedAt * m_rate) / m_rate;
    m_runs.begin(device);
    m_announce = (packet[1] & 2) != 0;
    m_carriedInputAt.reset();
    m_inbox.remember(device);
    if (m_module)
        m_module->setTriggerSink(weak_from_this());
    m_cableSlave = m_cableMaster = false;
    m_fromCable = false;
    if (m_cable && w[119] == 1) {
        m_cable->setTriggerSink(weak_from_this());
        m_cableMaster = (expander->reg(2) & 0x0002) == 0;
        m_cableSlave = !m_cableMaster;
        if (m_cableMaster)
            m_cable->resetTimestamps(m_armedAt);
    }
    m_forceAt = std::numeric_limits<double>::infinity();
    m_packetAt = m_armedAt;
    armSearch();
    // A slave samples on its master's clock: it acquires from the chain's start, which its
    // master's arming (after it) gives.
    m_chainWait = m_cableSlave;
    if (!m_chainWait)
        acquire(device);
    return 0;
}

void Qj6Board::acquire(SimDevice& device)
{
    armSearch();
    applyForces();
    search(device);
    takeHeldLine(device); // a cable trigger held before the arming
}

void Qj6Board::chainStarted(double at)
{
    CarriedTrigger start;
    start.at = at;
    m_inbox.deliver(shared_from_this(), start, &Qj6Board::takeChainStart);
}

void Qj6Board::takeChainStart(SimDevice& device, const CarriedTrigger& carried)
{
    // Only the start of this block's chain (one before its packet was the run before's; the
    // master's grid may place one armed at the same moment up to a sample earlier).
    if (!m_chainWait || !m_runs.active() || carried.at < m_packetAt - 1.0 / m_rate)
        return;
    m_chainWait = false;
    m_armedAt = carried.at;
    acquire(device);
}

void Qj6Board::carriedTrigger(const CarriedTrigger& carried)
{
    m_inbox.deliver(shared_from_this(), carried, &Qj6Board::takeCarriedTrigger);
}

void Qj6Board::takeCarriedTrigger(SimDevice& device, const CarriedTrigger& carried)
{
    if (!m_runs.active() || m_chainWait)
        return;
    if (carried.medium == TriggerMedium::Radio) {
        // Input EXT 1 fires: the record triggers there unless it triggered earlier (acquire
        // takes the input only while it is enabled).
        if (m_runs.recorded() && m_triggeredAt <= carried.at)
            return;
        // An edge before the memory holds the samples the packet asks for before a trigger
        // (bytes 6..9) is not taken: the board waits on, rather than moving the trigger to where
        // its samples would be. Once it holds them the edge is taken, as the hardware takes it,
        // even where the record's pre-trigger part reaches back before the arming; whether such
        // a record can be aligned is the host's to say.
        if ((carried.at - m_armedAt) * m_rate < double(m_asked) - 1e-9)
            return;
        m_carriedInputAt = carried.at;
        measureAnew(device);
        return;
    }
    takeHeldLine(device);
}

void Qj6Board::takeHeldLine(SimDevice& device)
{
    // The cable as it is now (a trigger its sender released by its next run changes nothing), by
    // the kit's cable rule (cableTriggerAt).
    if (!m_runs.active() || m_chainWait || !(m_cableSlave || m_cableMaster))
        return;
    const auto held = m_cable->takeHeldTrigger();
    if (!held)
        return;
    // What it has already: a force or a cable's trigger taken before, or a trigger of its own.
    std::optional<double> first;
    if (std::isfinite(m_forceAt))
        first = m_forceAt;
    if (!m_fromCable && m_runs.recorded())
        first = std::min(first.value_or(m_triggeredAt), m_triggeredAt);
    const auto at = cableTriggerAt(*held, m_rate, m_armedAt, first);
    if (!at)
        return;
    m_forceAt = *at;
    m_fromCable = true;
    measureAnew(device);
}

void Qj6Board::measureAnew(SimDevice& device)
{
    // The record it had found (or the search's next look) is dropped: the trigger it had sent for
    // a record found ahead never comes.
    m_runs.drop(device);
    if (m_cable)
        m_cable->releaseTrigger();
    applyForces();
    search(device);
}

void Qj6Board::forceTrigger(SimDevice& device)
{
    // Once a trigger came, the record finishes as it is; an earlier force stands.
    const double now = toSeconds(device.clock().now());
    if (!m_runs.active() || m_chainWait || (m_runs.recorded() && m_triggeredAt <= now) || now >= m_forceAt)
        return;
    m_forceAt = now;
    m_fromCable = false;
    measureAnew(device);
}

void Qj6Board::stop(SimDevice& device)
{
    // The cable's trigger this unit held goes inactive with its run.
    if (m_cable)
        m_cable->releaseTrigger();
    m_streaming = false;
    m_chainWait = false;
    m_runs.end(device);
}

uint64_t Qj6Board::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    if (endpoint != 0x86 || !m_streaming || !(m_rate > 0.0) || m_enabled == 0)
        return 0;
    const uint64_t channels = m_enabled == 3 ? 2 : 1;
    const uint64_t bytes = m_bits == 8 ? 1 : 2;
    const double elapsed = toSeconds(device.clock().now()) - m_streamStart;
    const uint64_t due = elapsed > 0.0 ? static_cast<uint64_t>(elapsed * m_rate) : 0;
    const uint64_t frames
        = std::min<uint64_t>(due > m_streamFrames ? due - m_streamFrames : 0, max / (channels * bytes));
    if (frames == 0)
        return 0;
    const double dt = 1.0 / m_rate;
    m_streamVolts.resize(size_t(frames));
    m_streamWords.resize(size_t(frames));
    uint64_t slot = 0;
    for (size_t c = 0; c < 2; ++c) {
        if (!((m_enabled >> c) & 1))
            continue;
        m_kit.render(c, m_streamStart + double(m_streamFrames) * dt, dt, m_streamVolts.data(),
                     size_t(frames));
        m_kit.frontEnd(c).convert(m_streamVolts.data(), size_t(frames), dt, m_streamWords.data());
        for (uint64_t i = 0; i < frames; ++i) {
            uint8_t* out = data + (i * channels + slot) * bytes;
            const uint16_t word = m_streamWords[size_t(i)];
            if (bytes == 1) {
                out[0] = static_cast<uint8_t>(word >> 8);
            } else {
                out[0] = static_cast<uint8_t>(word);
                out[1] = static_cast<uint8_t>(word >> 8);
            }
        }
        ++slot;
    }
    m_streamFrames += frames;
    // The stream asks for what its block still lacks: filling it completes a block, which the
    // firmware reports as data ready.
    if (frames * channels * bytes == max) {
        ++streamBlocks;
        event(device, MORVAK_USB_EVENT_DATA_READY);
    }
    return frames * channels * bytes;
}

bool Qj6Board::readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                        uint8_t bytesPerSample)
{
    if (bytesPerSample != 2 || lastPacket.size() < 63)
        return false;
    const uint8_t enabled = (lastPacket[62] >> 2) & 3;
    const bool interleaved = enabled != 3;
    // Code 0 reads the one channel of an interleaved configuration; codes from 1 name the
    // memory of channel code - 1, which must be recording. Any other code is refused.
    int c = -1;
    if (channel == 0 && interleaved)
        c = enabled == 2 ? 1 : 0;
    else if (channel >= 1 && channel <= 2 && !interleaved)
        c = channel - 1;
    if (c < 0 || !((enabled >> c) & 1))
        return false;
    // A segment takes m = 2 x ring words of a channel's memory, its record the first ring words
    // and the rest read as 0; an address counts 4 words, 8 when interleaved (both converters).
    const uint64_t ring = m_trigger.recordLength;
    const uint64_t m = 2 * ring;
    const uint64_t first = uint64_t(start) * (interleaved ? 8 : 4);
    const uint64_t segments = ring == 0 ? 0 : m_memory.depth() / ring;
    if (m == 0 || first + count > segments * m)
        return false;
    const uint16_t* memory = m_memory.data(size_t(c));
    std::vector<uint8_t> bytes(size_t(count) * 2);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = first + i;
        const uint64_t offset = at % m;
        const uint16_t word = offset < ring ? memory[(at / m) * ring + offset] : 0;
        bytes[size_t(i) * 2] = static_cast<uint8_t>(word);
        bytes[size_t(i) * 2 + 1] = static_cast<uint8_t>(word >> 8);
    }
    ++dataReads;
    device.pushIn(0x86, std::move(bytes));
    return true;
}

std::vector<uint16_t> Qj6Board::segmentWords(size_t channel, size_t segment)
{
    const uint64_t ring = m_trigger.recordLength;
    if (channel >= m_memory.channels() || ring == 0 || (segment + 1) * ring > m_memory.depth())
        return {};
    const uint16_t* words = m_memory.data(channel) + segment * ring;
    return std::vector<uint16_t>(words, words + ring);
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
    return makeFx2BootRom(id, board, "qj6_fx2_firmware");
}

std::unique_ptr<DeviceModel> makeQj6(const BoardOptions& options, uint16_t usbProductId)
{
    return makeQj6Over(std::make_shared<Qj6Board>(options, usbProductId));
}

namespace {
constexpr ProductToken kQj6Products[] = {{"qj6", 27}, {"qw6", 70}, {"7860-80", 68}};
} // namespace

constinit const BoardDeclaration kQj6BoardDeclaration {kQj6Products, makeQj6};

} // namespace UsbSim
