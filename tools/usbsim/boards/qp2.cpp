#include "boards/qp2.h"

#include "boards/readout.h"
#include "core/formats/byteorder.h"
#include "decoders.h"
#include "fixtures/qp2.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace UsbSim {

namespace {

// The full scale of each range index, as the QP2's capability record lists them.
constexpr std::array<double, 12> kQp2Ranges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80, 200, 400, 800};
constexpr std::array<uint8_t, 12> kQp2GainCodes {0x36, 0x76, 0xB6, 0xC6, 0xD6, 0xE6,
                                                 0xCA, 0xDA, 0xEA, 0xCC, 0xDC, 0xEC};
constexpr uint8_t kQp2ReadDone = 0xF6;

// The high byte a pair {high + 1, high - 1} stands for (with the ends the driver uses).
uint8_t qp2HighOfPair(int up, int down)
{
    if (up == 2 && down == 0)
        return 0;
    if (up == 255 && down == 253)
        return 255;
    return static_cast<uint8_t>((up + down) / 2);
}

} // namespace

Qp2Board::Qp2Board(const BoardOptions& options, uint16_t productId, uint16_t packetSize)
    : m_productId(productId), m_packetSize(packetSize), m_eeprom(std::make_shared<PagedEeprom>(4096, 32)),
      m_inputs(options.inputs)
{
    if (options.firmware)
        m_version = *options.firmware;
    registers().readMap[1] = 0x02;
    registers().readMap[2] = 0x01;
    calibration = Morvak::Fixtures::defaultQp2EepromFields(productId);
    calibration.serialNumber = options.serial;
    m_eeprom->setInit([this](std::vector<uint8_t>& bytes) {
        const auto image = Morvak::Fixtures::makeQp2EepromImage(calibration, calibration.serialNumber + 1);
        std::copy(image.begin(), image.end(), bytes.begin());
    });
    i2c().attach(0x51, m_eeprom);
    i2c().attach(0x20, m_frontEnd);
}

size_t Qp2Board::rangeIndex() const
{
    const uint8_t code = static_cast<uint8_t>(m_frontEnd->registers()[2] & 0xFE);
    const auto it = std::find(kQp2GainCodes.begin(), kQp2GainCodes.end(), code);
    return it == kQp2GainCodes.end() ? 0 : size_t(it - kQp2GainCodes.begin());
}

double Qp2Board::range() const
{
    return kQp2Ranges[rangeIndex()];
}

bool Qp2Board::dcCoupled() const
{
    return (m_frontEnd->registers()[2] & 1) != 0;
}

void Qp2Board::onSpi(SimDevice&, uint8_t target, const uint8_t* data, size_t length)
{
    if (target != 4 || length != 2)
        return;
    static constexpr std::array<uint8_t, 6> addresses {0x80, 0xA0, 0xC0, 0x00, 0x20, 0x40};
    const auto it = std::find(addresses.begin(), addresses.end(), data[0]);
    if (it == addresses.end())
        return;
    const auto slot = size_t(it - addresses.begin());
    m_dac[slot] = reverseBits(data[1]);
    m_dacSeen |= 1 << slot;
    if (slot != 5 || m_dacSeen != 0x3F)
        return;
    m_dacSeen = 0;
    m_decoded.offsetWord = static_cast<uint16_t>(qp2HighOfPair(m_dac[0], m_dac[1]) << 8 | (~m_dac[2] & 0xFF));
    m_decoded.gainWord = static_cast<uint16_t>(qp2HighOfPair(m_dac[3], m_dac[4]) << 8 | m_dac[5]);
    m_decoded.gainCode = m_frontEnd->registers()[2];
    ++m_decoded.dacCommands;
}

void Qp2Board::setUpFrontEnd()
{
    FrontEndSettings fe;
    fe.range = range();
    fe.coupling = dcCoupled() ? Coupling::Dc : Coupling::Ac;
    fe.layout = CodeLayout {10, 2, false, true, false};
    const size_t r = rangeIndex();
    fe.offsetVolts = (double(m_decoded.offsetWord) - double(calibration.offsets[r])) * fe.range / 32768.0;
    fe.gainTrim = calibration.gains[r] == 0 ? 1.0 : double(m_decoded.gainWord) / double(calibration.gains[r]);
    m_kit.frontEnd(0).configure(fe);
    const auto input = m_inputs ? m_inputs->get(1) : std::nullopt;
    SignalSpec spec;
    if (input) {
        spec = input->spec();
    } else {
        spec.frequency = 1000.0;
        spec.amplitude = fe.range / 4;
    }
    m_kit.setInput(0, std::move(spec));
}

uint8_t Qp2Board::configure(SimDevice& device, const uint8_t* p, size_t length)
{
    if (length != 27)
        return 1;
    // A new packet ends the run before: its notices never come, and the trigger status is the new
    // run's, which has no cause yet.
    m_runs.end(device);
    registers().readMap[4] = 0;
    std::copy(p, p + 27, m_decoded.packet.begin());
    ++m_decoded.packets;
    const double rate = 1e8 / (double(Morvak::readLE32(p + 2)) + 1.0);
    const uint32_t post = Morvak::readLE32(p + 10);
    const uint32_t timeoutSamples = Morvak::readLE32(p + 14);
    setUpFrontEnd();
    m_memory.clear();
    m_waiting = false;
    if (p[1] & 1) {
        m_stream.start(device.clock().now(), rate);
        return 0;
    }
    m_stream.stop();
    if (post == 0 || post > (1u << 20))
        return 1;
    // The memory's addresses count the samples from the arming on. A trigger (forced and
    // timed-out ones too) counts only once bytes 6..9 of them are recorded: the valid
    // pre-samples asked for and those the probe needs. The search looks for it from then on.
    const uint64_t triggerFrom = std::min<uint64_t>(Morvak::readLE32(p + 6), kMemoryDepth);

    // The FPGA compares the converter's codes: a level is the input that gives its code (none
    // reaches one while no gain word was sent).
    const FrontEndSettings& fe = m_kit.frontEnd(0).settings();
    const double trim = std::max(fe.gainTrim, 1e-9);
    const auto volts = [&fe, trim](uint16_t code) {
        return (double(code) / 65535.0 - 0.5) * 2.0 * fe.range / trim - fe.offsetVolts;
    };
    const uint16_t b = Morvak::readLE16(p + 22);
    const uint16_t a = Morvak::readLE16(p + 24);
    TriggerSettings ts;
    ts.recordLength = triggerFrom + 1;
    ts.preSamples = triggerFrom;
    ts.channel = 0;
    switch (p[21]) {
    case 0:
    case 1:
        ts.kind = TriggerKind::Edge;
        ts.edge = p[21] == 0 ? TriggerEdge::Rising : TriggerEdge::Falling;
        ts.level = volts(a);
        ts.hysteresis = std::fabs(volts(a) - volts(b));
        break;
    default:
        ts.kind = TriggerKind::Window;
        ts.windowLow = volts(b);
        ts.windowHigh = volts(a);
        ts.windowEnter = p[21] == 2;
        break;
    }
    const bool blockTrigger = (p[1] & 2) != 0;
    const bool forEver = p[26] == 2;
    ts.autoTrigger = !forEver && timeoutSamples > 0;
    ts.timeoutSeconds = double(timeoutSamples) / rate;
    m_engine.configure(ts);
    const double start = toSeconds(device.clock().now());
    m_runs.begin(device);
    m_start = start;
    m_rate = rate;
    m_post = post;
    m_blockTrigger = blockTrigger;
    m_engine.arm(m_kit, nullptr, start, rate);
    if (!blockTrigger)
        m_engine.force(start);
    m_waiting = true; // waits for a trigger: a forced one, the time-out or a stop ends it
    search(device);
    return 0;
}

void Qp2Board::search(SimDevice& device)
{
    if (m_waiting
        && searchOn(device, m_runs, shared_from_this(), m_engine, m_kit, nullptr,
                    [this](SimDevice& d) { search(d); }))
        record(device, m_engine.acquisition().segments.front());
}

void Qp2Board::record(SimDevice& device, const TriggerSegment& found)
{
    m_waiting = false;
    const double index = std::round((found.triggerTime - m_start) * m_rate);
    const uint64_t trigger = index > 0 ? static_cast<uint64_t>(index) : 0;
    // The FPGA counts the post-trigger samples short by the pre-sample offset (4): a few more
    // are kept, so that a read of the whole record finds them.
    const uint64_t end = trigger + m_post + 16;
    m_memory.record(m_kit, m_start, m_rate, end);
    uint8_t status = 0;
    switch (found.how) {
    case TriggerSegment::Triggered:
        status = 0x01;
        break;
    case TriggerSegment::Forced:
        status = m_blockTrigger ? 0x20 : 0x00;
        break;
    case TriggerSegment::TimedOut:
        status = 0x40;
        break;
    }
    registers().readMap[4] = status;
    registers().setRead32(5, static_cast<uint32_t>(trigger & 0xFFFFFF));
    registers().readMap[8] = 0;
    m_runs.notices(device, shared_from_this(), m_start + double(trigger) / m_rate,
                   m_start + double(end) / m_rate);
}

void Qp2Board::forceTrigger(SimDevice& device)
{
    // Only a block still waiting for its trigger takes it, one whose edge the search found ahead
    // of the bus time too (its record is taken back); a record already taken stays.
    const double now = std::max(toSeconds(device.clock().now()), m_start);
    const bool ahead = m_runs.active() && m_engine.acquisition().complete && m_engine.triggersAfter(now);
    if (!m_waiting && !ahead)
        return;
    m_waiting = true;
    m_engine.force(now);
    m_runs.drop(device); // the search's next look, or the record's notices
    search(device);
}

bool Qp2Board::readData(SimDevice& device, uint8_t, uint32_t start, uint32_t count, uint8_t bytesPerSample)
{
    if (bytesPerSample != 1 && bytesPerSample != 2)
        return false;
    // One byte per unit: start in samples, count in bytes.
    device.pushIn(0x86, m_memory.read(m_kit, 0, start, count, bytesPerSample));
    return true;
}

void Qp2Board::stop(SimDevice& device)
{
    m_runs.end(device);
    m_waiting = false;
    m_stream.stop();
}

std::optional<std::vector<uint8_t>> Qp2Board::command(SimDevice&, const uint8_t* cmd, size_t length)
{
    return readDoneReply(cmd, length, kQp2ReadDone, m_decoded.readDones);
}

uint64_t Qp2Board::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    if (endpoint != 0x86)
        return 0;
    static constexpr size_t kLanes[] = {0};
    return producePacedFrames(device, *this, m_kit, m_stream, kLanes, data, max);
}

namespace {

std::unique_ptr<DeviceModel> makeQp2Device(const BoardOptions& options, uint16_t productId)
{
    auto board = std::make_shared<Qp2Board>(options, productId);
    return makeFx2BootRom(productId, board, "qp2_fx2_firmware");
}

} // namespace

std::unique_ptr<DeviceModel> makeQp2(const BoardOptions& options)
{
    return makeQp2Device(options, kUsbProductIdQp2);
}

std::unique_ptr<DeviceModel> makeQp2Alt(const BoardOptions& options)
{
    return makeQp2Device(options, kUsbProductIdQp2Alt);
}

namespace {
constexpr ProductToken kQp2Products[] = {{"qp2", kUsbProductIdQp2}, {"qp2alt", kUsbProductIdQp2Alt}};
} // namespace

constinit const BoardDeclaration kQp2BoardDeclaration {kQp2Products, makeQp2Device};

} // namespace UsbSim
