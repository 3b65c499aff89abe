/*
 * Models an instrument with two input channels, a table generator and triggered recording.
 * Commands and register writes set relays, DACs and generator, from which the front ends and the
 * generator's signal are recomputed. configure() either starts a paced stream or arms the trigger
 * engine; search() then looks for the trigger, finish() renders the record into sample memory and
 * schedules the status and events, and readData() serves that memory. A force or a trigger from
 * the cable goes through takeBack(), which discards a record that was found ahead of time and
 * searches again.
 */
#include "boards/qj2.h"

#include "fixtures/qj2.h"
#include "imagetag.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace UsbSim {

namespace {

// Stored with bit 0x20 clear, because that bit selects the coupling and is masked off before the
// lookup. Positions match kQj2VoltageRanges.
constexpr std::array<uint16_t, 9> kQj2VoltageRelays {0x8012, 0x4012, 0x2012, 0x8401, 0x4401,
                                                     0x2401, 0x8204, 0x4204, 0x2204};
constexpr std::array<double, 9> kQj2VoltageRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
// The resistance relay words of calibration format 2 with the voltage range they convert on.
constexpr std::array<std::pair<uint16_t, size_t>, 8> kQj2ResistanceRelays {
    {{0x4832, 1}, {0x2832, 2}, {0x8C21, 3}, {0x4C21, 4}, {0x4132, 1}, {0x2132, 2}, {0x8521, 3}, {0x4521, 4}}};
// Shared by the acquisition clock and the generator clock. The entry 5 is special in both: its
// divider is used as it stands, while the others divide by the value plus one.
constexpr std::array<uint32_t, 16> kQj2Prescalers {1,   2,   4,    5,     10,    20,     40,      80,
                                                   160, 640, 2560, 10240, 40960, 163840, 2621440, 41943040};
// The generator's base clocks by code - 16 (1 to 15).
constexpr std::array<double, 16> kQj2GeneratorClocks {
    0,      5e7,    2.5e7,   2e7,      1e7,        5e6,         2.5e6,          1.25e6,
    625000, 156250, 39062.5, 9765.625, 2441.40625, 610.3515625, 38.14697265625, 2.384185791015625};

// The DAC set A bytes {high, high - 2, low} of a table value.
std::array<uint8_t, 3> qj2SetA(uint16_t v)
{
    // The high byte is held at 2 or more so that high - 2 cannot go below zero: 0x0345 gives {3,
    // 1, 0x45} and 0x0123 gives {2, 0, 0x23}.
    const auto high = static_cast<uint8_t>(v <= 0x1FF ? 2 : v >> 8);
    return {high, static_cast<uint8_t>(high - 2), static_cast<uint8_t>(v)};
}

// The DAC set B words of two table values: b + 1, b - 1 and c, each with its register number.
std::array<uint16_t, 3> qj2SetB(uint16_t b, uint16_t c)
{
    // Bits 8 to 11 are replaced by the register number, so b = 0x1034 gives 0x1135 and 0x1533, and
    // c = 0x1034 gives 0x1334.
    return {static_cast<uint16_t>(((b + 1) & 0xF0FF) | 0x0100),
            static_cast<uint16_t>(((b - 1) & 0xF0FF) | 0x0500), static_cast<uint16_t>((c & 0xF0FF) | 0x0300)};
}

// The 12-bit value a set B word carries (its register number taken out).
double qj2Twelve(uint16_t word)
{
    // The top nibble moves down next to the low byte: 0xA13C carries 0xA3C, which is 2620.
    return double((word >> 12) << 8 | (word & 0xFF));
}

double qj2Ratio(double sent, double calibrated)
{
    // A zero calibration value yields the neutral ratio 1 in place of a division by zero.
    return calibrated == 0.0 ? 1.0 : sent / calibrated;
}

uint32_t qj2Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

double qj2Seconds(Nanos t)
{
    return std::chrono::duration<double>(t).count();
}

Nanos qj2Nanos(double s)
{
    // The cast drops any fraction of a nanosecond.
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(s));
}

uint32_t qj2MemorySamples(uint8_t bits)
{
    // Per channel this is 256 KiB at either sample width: 262144 single bytes or 131072 two-byte
    // samples.
    return bits <= 8 ? 262144 : 131072;
}

uint32_t qj2WriteLag(uint8_t bits)
{
    // Samples by which the reported write position runs past the record's end; finish() adds it.
    return bits == 16 ? 1 : (bits == 12 || bits == 14) ? 2 : 0;
}

// The sample rate of the acquisition packet's clock code at a resolution.
double qj2RateOf(uint32_t code, uint8_t bits)
{
    // The divisor is 0.5 at 8 bits, so the undivided clock gives 100 MHz there and 50 MHz at 12
    // bits.
    const double s = bits == 8 ? 0.5 : bits == 14 ? 16.0 : bits == 16 ? 256.0 : 1.0;
    // Bits 1 to 4 form the index, 0 to 15, which stays within the prescaler table.
    const size_t i = (code & 0x1F) >> 1;
    // Bit 0x40 takes precedence over 0x20 and adds the divider in the upper 16 bits. At 12 bits, a
    // code of 0x00310040 has prescaler 1 and divider 49 + 1, giving 1 MHz.
    if (code & 0x40) {
        const uint32_t h = code >> 16;
        const uint32_t t = kQj2Prescalers[i] == 5 ? std::max<uint32_t>(h, 1) : h + 1;
        return 5e7 / kQj2Prescalers[i] / t / s;
    }
    if (code & 0x20)
        return 5e7 / kQj2Prescalers[i] / s;
    return 5e7 / s;
}

} // namespace

Qj2Board::Qj2Board(const BoardOptions& options)
    : m_version(options.firmware.value_or(std::array<uint16_t, 4> {0, 37, 2, 2})),
      m_eeprom(std::make_shared<PagedEeprom>(4096, 32)), m_inputs(options.inputs)
{
    m_kit.network() = options.dut;
    // Must be filled in before configureFrontEnds() below, which compares the DAC settings with
    // these tables.
    calibration = Morvak::Fixtures::simulatedQj2EepromFields(options.serial);
    // Captures the board itself, so the image reflects calibration as it is when the initialiser
    // runs, and the board must still exist then.
    m_eeprom->setInit([this](std::vector<uint8_t>& bytes) {
        const auto image = Morvak::Fixtures::makeQj2EepromImage(calibration);
        std::copy(image.begin(), image.end(), bytes.begin());
    });
    i2c().attach(0x51, m_eeprom);
    configureFrontEnds();
    m_cable = options.cable;
    if (m_cable)
        m_cable->markFitted(CablePorts::Ends::TriggerLines);
}

void Qj2Board::fpgaLoaded(std::vector<uint8_t> bitstream, uint64_t)
{
    // An untagged bitstream, or one with a name not matched below, leaves resolution and registers
    // as they were.
    const auto tag = readImageTag(bitstream.data(), bitstream.size());
    if (!tag)
        return;
    for (uint8_t bits : {8, 12, 14, 16}) {
        if (tag->name == "qj2_fpga_" + std::to_string(bits) + "bit") {
            m_resolution = bits;
            // For 12 bits the version is 0x200C, so register 7 reads 0x0C, register 8 reads 0x20
            // and register 9 reads 12.
            const uint16_t version = static_cast<uint16_t>(0x2000 + bits);
            registers().readMap[7] = static_cast<uint8_t>(version);
            registers().readMap[8] = static_cast<uint8_t>(version >> 8);
            registers().readMap[9] = bits;
            // The sample layout and the choice of DAC table both depend on the resolution.
            configureFrontEnds();
            return;
        }
    }
}

void Qj2Board::configureFrontEnds()
{
    // Settings are rebuilt from relay words, DAC sets, calibration and resolution on each call, so
    // callers may change these in whatever order and call this afterwards.
    for (size_t c = 0; c < 2; ++c) {
        FrontEndSettings fe;
        fe.layout = m_resolution <= 8 ? CodeLayout {8, 1, false, false, false}
                                      : CodeLayout {m_resolution, 2, false, true, false};
        const uint16_t word = m_relay[c];
        // With the coupling bit masked off, 0x8032 matches 0x8012: index 0, the 0.2 V range, DC
        // coupled. Resistance words are compared whole.
        const auto voltage
            = std::find(kQj2VoltageRelays.begin(), kQj2VoltageRelays.end(), uint16_t(word & ~0x20));
        const auto resistance = std::find_if(kQj2ResistanceRelays.begin(), kQj2ResistanceRelays.end(),
                                             [word](const auto& r) { return r.first == word; });
        std::optional<size_t> gainIndex;
        if (voltage != kQj2VoltageRelays.end()) {
            gainIndex = size_t(voltage - kQj2VoltageRelays.begin());
            fe.range = kQj2VoltageRanges[*gainIndex];
            fe.coupling = (word & 0x20) ? Coupling::Dc : Coupling::Ac;
        } else if (resistance != kQj2ResistanceRelays.end()) {
            // Format 2 converts on the voltage range of its gain index.
            gainIndex = resistance->second;
            fe.range = kQj2VoltageRanges[*gainIndex];
        } else {
            // A relay word found in neither table grounds the input on the 0.8 V range, and the
            // DAC sets are left out of account.
            fe.range = kQj2VoltageRanges[2];
            fe.coupling = Coupling::Ground;
        }
        if (gainIndex) {
            // Gain index 0 uses entry 3 of the calibration tables.
            const size_t at = *gainIndex + 3;
            const auto& a = m_resolution <= 8 ? calibration.dacTableA8[c] : calibration.dacTableA12[c];
            const auto wantA = qj2SetA(a[at]);
            const auto wantB = qj2SetB(calibration.dacTableB1[c][at], calibration.dacTableB2[c][at]);
            const auto valueA
                = [](const std::array<uint8_t, 3>& set) { return double(set[0] << 8 | set[2]); };
            // Averaging undoes the +1 and -1 of qj2SetB: for b = 0x1034 the words carry 0x135 and
            // 0x133, whose mean is 0x134.
            const auto pairB = [](const std::array<uint16_t, 3>& set) {
                return (qj2Twelve(set[0]) + qj2Twelve(set[1])) / 2.0;
            };
            // Sending exactly the calibrated bytes gives no offset. A value 256 above them on the
            // 8 V range gives 256 * 8 / 32768 = 0.0625 V.
            fe.offsetVolts = (valueA(m_setA[c]) - valueA(wantA)) * fe.range / 32768.0;
            // The pair's ratio and the third word's ratio multiply, so the calibrated words give a
            // trim of 1.
            fe.gainTrim = qj2Ratio(pairB(m_setB[c]), pairB(wantB))
                * qj2Ratio(qj2Twelve(m_setB[c][2]), qj2Twelve(wantB[2]));
        }
        // The front end is reconfigured only if one of these settings differs. Exact comparison of
        // the doubles works because unchanged inputs compute to the same values.
        const FrontEndSettings& now = m_kit.frontEnd(c).settings();
        if (now.range != fe.range || now.coupling != fe.coupling || now.layout.bits != fe.layout.bits
            || now.layout.bytesPerSample != fe.layout.bytesPerSample
            || now.layout.leftJustified != fe.layout.leftJustified || now.offsetVolts != fe.offsetVolts
            || now.gainTrim != fe.gainTrim)
            m_kit.frontEnd(c).configure(fe);
    }
}

std::optional<std::vector<uint8_t>> Qj2Board::command(SimDevice& device, const uint8_t* cmd, size_t length)
{
    // Handled commands answer with their opcode and a status, 0 for done and 1 for refused; other
    // opcodes return nullopt. The opcode is read before the length is looked at, so at least one
    // byte must be passed.
    switch (cmd[0]) {
    case 0xF0:
        if (length < 4 || cmd[1] > 1)
            return std::vector<uint8_t> {0xF0, 1};
        // The relay word arrives low byte first, unlike the DAC words of 0xF1, which are high byte
        // first.
        m_relay[cmd[1]] = static_cast<uint16_t>(cmd[2] | cmd[3] << 8);
        configureFrontEnds();
        return std::vector<uint8_t> {0xF0, 0};
    case 0xF1: {
        if (length != 8 || cmd[1] > 1)
            return std::vector<uint8_t> {0xF1, 1};
        const auto word
            = [cmd](size_t i) { return static_cast<uint16_t>(cmd[2 + 2 * i] << 8 | cmd[3 + 2 * i]); };
        // The two sets share one command and are told apart by content: set A has the fixed bytes
        // 0x00, 0x04 and 0x02 ahead of its values, set B the register numbers 1, 5 and 3 in its
        // words.
        if (cmd[2] == 0x00 && cmd[4] == 0x04 && cmd[6] == 0x02)
            m_setA[cmd[1]] = {cmd[3], cmd[5], cmd[7]};
        else if ((word(0) & 0x0F00) == 0x0100 && (word(1) & 0x0F00) == 0x0500 && (word(2) & 0x0F00) == 0x0300)
            m_setB[cmd[1]] = {word(0), word(1), word(2)};
        configureFrontEnds();
        return std::vector<uint8_t> {0xF1, 0};
    }
    case 0xF4:
        if (length < 4 || cmd[1] > 5)
            return std::vector<uint8_t> {0xF4, 1};
        m_dac[cmd[1]] = cmd[2];
        // The range code comes with each DAC value and replaces the previous one.
        m_rangeCode = cmd[3];
        applyGenerator(device);
        return std::vector<uint8_t> {0xF4, 0};
    case 0xF5:
        if (length < 2)
            return std::vector<uint8_t> {0xF5, 1};
        m_outputOn = cmd[1] != 0;
        applyGenerator(device);
        return std::vector<uint8_t> {0xF5, 0};
    default:
        return std::nullopt;
    }
}

double Qj2Board::generatorAmplitude() const
{
    const double coarse = double(m_dac[0]) - 1.0;
    // With m_dac[0] = 21 and m_dac[2] = 128, coarse is 20 and the target is 19.5 amplitude steps.
    const double target = (coarse - 1.0 + m_dac[2] / 256.0) * kAmplitudeStep;
    const double gain = m_rangeCode == 0 ? 100.0 : m_rangeCode == 6 ? 10.0 : 1.0;
    // Settings below the first step would come out negative and are taken as zero.
    return std::max(target, 0.0) / gain;
}

double Qj2Board::generatorOffset() const
{
    const double coarse = double(m_dac[3]) - 1.0;
    const double fine = 255.0 - m_dac[5];
    // The scale runs downwards: m_dac[3] = 1 with m_dac[5] = 255 gives 12 V, and m_dac[5] = 0
    // lowers that by one whole offset step.
    return 12.0 - (coarse + fine / 255.0) * kOffsetStep;
}

void Qj2Board::uploaded(const std::vector<uint8_t>& data, const uint8_t*, size_t)
{
    // Two bytes make a point, low byte first; an odd last byte is dropped.
    m_table.assign(data.size() / 2, 0);
    for (size_t i = 0; i < m_table.size(); ++i)
        m_table[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    // Starts from the current signal so that rate, amplitude and offset survive a new table.
    SignalSpec spec = m_kit.generator().signal();
    spec.shape = Waveform::Arbitrary;
    spec.table.resize(m_table.size());
    // 32768 is the zero line, 65535 becomes 1 and 1 becomes -1.
    for (size_t i = 0; i < m_table.size(); ++i)
        spec.table[i] = static_cast<float>((double(m_table[i]) - 32768.0) / 32767.0);
    m_kit.generator().setSignal(std::move(spec));
}

void Qj2Board::onRegisterWrite(SimDevice& device, uint16_t address, const uint8_t*, size_t count)
{
    // Registers 41 .. 53 belong to the generator.
    if (address > 53 || size_t(address) + count <= 41)
        return;
    // Comes before the control register is acted on, so a run or burst starts with the values of
    // the same write.
    applyGenerator(device);
    // The control register acts only when the write covers it: four registers from 46 do, two do
    // not.
    if (address <= 48 && size_t(address) + count > 48) {
        const uint8_t control = registers().writeMap[48];
        const double now = qj2Seconds(device.clock().now());
        m_running = (control & 0x80) != 0;
        if (m_running && (control & 0x20)) {
            // The burst count is taken from the register map, so it may come in this write or an
            // earlier one.
            const uint16_t count16
                = static_cast<uint16_t>(registers().writeMap[49] | registers().writeMap[50] << 8);
            m_kit.generator().burst(count16, now);
        } else if (m_running && m_outputOn) {
            m_kit.generator().run(now);
        } else {
            m_kit.generator().stop();
        }
    }
}

void Qj2Board::applyGenerator(SimDevice&)
{
    const auto& w = registers().writeMap;
    const uint8_t code = w[41];
    const uint32_t step = uint32_t(w[44]) | uint32_t(w[45]) << 8 | uint32_t(w[46]) << 16;
    const uint16_t divider = static_cast<uint16_t>(w[52] | w[53] << 8);
    double clock = 0.0;
    // Codes 17 to 31 pick a fixed clock and 33 to 47 a prescaler with the divider. Other codes
    // leave the clock at zero, and the signal is then not updated.
    if (code >= 17 && code <= 31) {
        clock = kQj2GeneratorClocks[code - 16];
    } else if (code >= 33 && code <= 47) {
        const uint32_t p = kQj2Prescalers[code - 32];
        // Code 33 with divider 24 gives 5e7 / 2 / 25 = 1 MHz.
        clock = 5e7 / p / (p == 5 ? std::max<uint32_t>(divider, 1) : uint32_t(divider) + 1);
    }
    // The step is a fraction of 2^23 of a table period per clock: at 50 MHz a step of 168 gives
    // about 1001.4 Hz.
    m_generatorFrequency = m_table.empty() ? 0.0 : clock * step / 8388608.0;
    SignalSpec spec = m_kit.generator().signal();
    spec.shape = Waveform::Arbitrary;
    // The kit wants points per second, so a 1000-point table repeated 1000 times a second needs
    // 1e6.
    spec.tableRate = m_generatorFrequency * double(m_table.size());
    spec.amplitude = m_outputOn ? generatorAmplitude() : 0.0;
    spec.offset = m_outputOn ? generatorOffset() : 0.0;
    if (spec.tableRate > 0.0 && !spec.table.empty())
        m_kit.generator().setSignal(std::move(spec));
    if (!m_outputOn || m_table.empty())
        m_kit.generator().stop();
}

void Qj2Board::generatorState(SimDevice& device, uint8_t state)
{
    m_burstArmed = state == 1;
    // A job still pending is cancelled first, so that arming again cannot announce two bursts.
    if (m_burstJob) {
        device.clock().cancel(*m_burstJob);
        m_burstJob.reset();
    }
    // Arming has an effect only if the generator already has a burst end, so the burst must be
    // started before this call.
    const auto end = m_kit.generator().burstEnd();
    if (!m_burstArmed || !end)
        return;
    std::weak_ptr<SimDevice> weakDevice = device.shared_from_this();
    std::weak_ptr<Qj2Board> weakBoard = shared_from_this();
    m_burstJob = device.clock().schedule(qj2Nanos(*end), [weakDevice, weakBoard] {
        auto d = weakDevice.lock();
        auto board = weakBoard.lock();
        if (d && board)
            d->withModel<DeviceModel>([&](DeviceModel&) {
                // The handle is cleared because its job has run, and the next state change must
                // not cancel it.
                board->m_burstJob.reset();
                board->m_burstArmed = false;
                board->event(*d, MORVAK_USB_EVENT_GENERATOR_BURST_COMPLETED);
            });
    });
}

// The signals set on the inputs replace the generator's for the coming measurement.
void Qj2Board::takeInputs()
{
    for (size_t channel = 0; channel < 2; ++channel) {
        // Inputs are numbered from 1 and kit channels from 0. Without a signal an empty spec is
        // passed on, which clears an earlier one.
        const auto input = m_inputs ? m_inputs->get(unsigned(channel + 1)) : std::nullopt;
        std::optional<SignalSpec> spec;
        if (input)
            spec = input->spec();
        m_kit.setInput(channel, std::move(spec));
    }
}

uint8_t Qj2Board::configure(SimDevice& device, const uint8_t* packet, size_t length)
{
    if (length < m_packet.size())
        return 1;
    takeInputs();
    // Needed before the trigger is set up, because its levels are converted with the front ends'
    // settings.
    configureFrontEnds();
    if (packet[1] & 1) {
        stop(device);
        // Rebuilds the clock code from the packet: byte 9 without its lowest bit, and bytes 10 and
        // 11 as the divider in bits 16 to 31.
        m_rate
            = qj2RateOf(uint32_t(packet[9] & 0xFE) | uint32_t(packet[10]) << 16 | uint32_t(packet[11]) << 24,
                        m_resolution);
        m_stream.start(device.clock().now(), m_rate);
        return 0;
    }
    // Refused before stop(), so a measurement already under way continues.
    if (qj2Le32(packet + 4) == 0)
        return 1;
    // The old run ends before the fields it works with are overwritten.
    stop(device);
    std::copy(packet, packet + m_packet.size(), m_packet.begin());
    m_post = qj2Le32(packet + 4);
    m_rate = qj2RateOf(uint32_t(packet[9] & 0xFE) | uint32_t(packet[10]) << 16 | uint32_t(packet[11]) << 24,
                       m_resolution);
    m_armedAt = qj2Seconds(device.clock().now());
    m_runs.begin(device);
    m_cableMode = m_cable && m_packet[14] == 3 && (m_packet[15] & 0x40) != 0;
    if (m_cableMode) {
        // The combination's clock: the record's samples fall on the shared grid.
        m_armedAt = std::ceil(m_armedAt * m_rate) / m_rate;
        // The cable gets a weak reference, so it does not keep the board alive.
        m_inbox.remember(device);
        m_cable->setTriggerSink(weak_from_this());
    }
    // Arms the engine, so it must precede the force below, and search() must follow both.
    setUpTrigger();
    if ((m_packet[15] & 0x80) != 0)
        force(m_armedAt, 0x80); // at once
    search(device);
    takeHeldLine(device); // a line's edge that came before the arming is lost
    return 0;
}

void Qj2Board::carriedTrigger(const CarriedTrigger& carried)
{
    m_inbox.deliver(shared_from_this(), carried, &Qj2Board::takeCarriedTrigger);
}

void Qj2Board::takeCarriedTrigger(SimDevice& device, const CarriedTrigger&)
{
    // The trigger passed in is ignored; what counts is the state of the line when this runs.
    takeHeldLine(device);
}

void Qj2Board::takeHeldLine(SimDevice& device)
{
    // The line as it is now (a trigger its sender released by its next run changes nothing), for
    // a unit whose trigger has not come yet (still waiting, or its edge found ahead of the line's).
    // The combination line is an edge input: an edge that came before the arming is lost.
    // On the shared grid; half a sample early, so that rounding cannot push it a sample on.
    if (!m_runs.active() || !m_cableMode)
        return;
    const auto held = m_cable->takeHeldTrigger();
    if (!held)
        return;
    // The kit's cable rule (cableTriggerAt): none when the record it found triggers first.
    const auto& found = m_engine.acquisition().segments;
    const auto at = cableTriggerAt(
        *held, m_rate, m_armedAt,
        m_runs.recorded() && !found.empty() ? std::optional<double>(found.front().triggerTime) : std::nullopt,
        0.0, CableInput::Edge);
    if (!at)
        return;
    // Half a sample early could fall before the arming, so the time is held at m_armedAt.
    takeBack(device, std::max(*at - 0.5 / m_rate, m_armedAt), kCombineFlag);
}

void Qj2Board::takeBack(SimDevice& device, double at, uint8_t status)
{
    // The force goes in before the search is restarted, so that the new search can find it.
    force(at, status);
    m_runs.drop(device); // the search's next look, or the record taken back
    // The trigger it had sent for a record found ahead never comes: its line goes inactive.
    if (m_cable)
        m_cable->releaseTrigger();
    search(device);
}

void Qj2Board::forceTrigger(SimDevice& device)
{
    // A record whose trigger has not come yet (an edge the search found ahead of the bus time) is
    // taken back too; one that triggered finishes as it is.
    const double now = qj2Seconds(device.clock().now());
    // Nothing to force without a run, or when the recorded trigger already lies in the past.
    if (!m_runs.active() || (m_runs.recorded() && !m_engine.triggersAfter(now)))
        return;
    takeBack(device, now, 0x80);
}

void Qj2Board::force(double at, uint8_t status)
{
    // The status changes only if the engine takes the force, so a rejected one cannot relabel an
    // earlier trigger.
    if (m_engine.force(at))
        m_forcedStatus = status;
}

uint64_t Qj2Board::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    if (endpoint != 0x86)
        return 0;
    const uint64_t bytes = m_resolution <= 8 ? 1 : 2;
    // A frame is one sample of each channel, so the pacer counts in units of two samples.
    const StreamPacer::Take take = m_stream.take(device.clock().now(), max, size_t(2 * bytes));
    const uint64_t frames = take.frames;
    if (frames == 0)
        return 0;
    m_streamVolts.resize(frames);
    m_streamWords.resize(frames);
    for (size_t c = 0; c < 2; ++c) {
        m_kit.render(c, take.firstTime, take.interval, m_streamVolts.data(), frames);
        m_kit.frontEnd(c).convert(m_streamVolts.data(), frames, take.interval, m_streamWords.data());
        // Channels are interleaved: at two bytes per sample, frame 3 of the second channel starts
        // at byte (6 + 1) * 2 = 14.
        for (uint64_t i = 0; i < frames; ++i)
            m_kit.frontEnd(c).store(m_streamWords[i], data + (2 * i + c) * bytes);
    }
    // Sent once the buffer has been filled with both channels.
    if (take.completesBlock)
        event(device, MORVAK_USB_EVENT_DATA_READY);
    return frames * 2 * bytes;
}

void Qj2Board::stop(SimDevice& device)
{
    // The line this unit held for its trigger goes inactive with its run.
    if (m_cable)
        m_cable->releaseTrigger();
    m_stream.stop();
    m_runs.end(device);
}

// The packet's trigger for the engine, armed at the arming time.
void Qj2Board::setUpTrigger()
{
    const uint8_t sources = m_packet[15];
    TriggerSettings ts;
    // The engine is asked for the trigger instant alone; finish() renders the actual samples
    // around it.
    ts.recordLength = 1;
    ts.preSamples = 0;
    ts.kind = TriggerKind::None;
    uint8_t hitStatus = 0;
    if (sources & 0x03) {
        // The first channel wins if both source bits are set.
        const size_t c = (sources & 0x01) ? 0 : 1;
        // Five bytes per channel, from byte 17 and byte 22: two levels, low byte first, and the
        // trigger type.
        const uint8_t* entry = &m_packet[17 + 5 * c];
        // The FPGA compares the converter's codes: a level is the input that gives its code.
        const FrontEndSettings& fe = m_kit.frontEnd(c).settings();
        // Keeps the division below defined when the trim is zero.
        const double trim = std::max(fe.gainTrim, 1e-9);
        // Inverts the front end's scaling. On the 8 V range with trim 1 and no offset, code 0x8000
        // is 0 V and 0xC000 is 4 V.
        const auto volts = [&fe, trim](uint16_t code) {
            return (code / 65536.0 * 2.0 - 1.0) * fe.range / trim - fe.offsetVolts;
        };
        const double a = volts(static_cast<uint16_t>(entry[0] | entry[1] << 8));
        const double b = volts(static_cast<uint16_t>(entry[2] | entry[3] << 8));
        ts.channel = c;
        // For edges b is the trigger level and its distance to a the hysteresis; for windows a and
        // b are the lower and upper bounds. Another type leaves the kind at None, so the wait ends
        // by a force or the time-out.
        switch (entry[4]) {
        case 1:
            ts.kind = TriggerKind::Edge;
            ts.edge = TriggerEdge::Rising;
            ts.level = b;
            ts.hysteresis = b - a;
            break;
        case 2:
            ts.kind = TriggerKind::Edge;
            ts.edge = TriggerEdge::Falling;
            ts.level = b;
            ts.hysteresis = a - b;
            break;
        case 9:
        case 5:
            ts.kind = TriggerKind::Window;
            ts.windowLow = a;
            ts.windowHigh = b;
            ts.windowEnter = entry[4] == 9;
            break;
        default:
            break;
        }
        // The status bit mirrors the source bit: 1 for the first channel, 2 for the second.
        hitStatus = static_cast<uint8_t>(1u << c);
    } else if (sources & 0x38) {
        // Trigger inputs 2 to 4 are the generator's: its new period starts the record.
        ts.kind = TriggerKind::External;
        hitStatus = static_cast<uint8_t>(sources & 0x38);
    }
    if (m_packet[1] & 0x08) {
        // High byte first, in steps of 10 ms: 100 steps make a time-out of 1 s.
        const uint16_t steps = static_cast<uint16_t>(m_packet[32] << 8 | m_packet[33]);
        ts.autoTrigger = true;
        ts.timeoutSeconds = steps * 0.01;
    }
    m_hitStatus = hitStatus;
    // Resets what a cable trigger may have left from an earlier run.
    m_forcedStatus = 0x80;
    m_engine.configure(ts);
    m_engine.arm(m_kit, nullptr, m_armedAt, m_rate);
}

// Searches on for the trigger (a force or the time-out may end the wait); the record is stored
// and announced once found.
void Qj2Board::search(SimDevice& device)
{
    if (!searchOn(device, m_runs, shared_from_this(), m_engine, m_kit, nullptr,
                  [this](SimDevice& d) { search(d); })
        || m_engine.acquisition().segments.empty())
        return; // armed until a forced trigger
    const TriggerSegment& segment = m_engine.acquisition().segments.front();
    // Sample index counted from the arming: at 1 MHz a trigger 12.4 us after it is sample 12.
    // Results below zero are taken as 0.
    const double index = std::round((segment.triggerTime - m_armedAt) * m_rate);
    const uint64_t trigger = index > 0 ? static_cast<uint64_t>(index) : 0;
    // Also used below: a trigger forced with kCombineFlag came in over the cable and must not be
    // sent out on it again.
    const bool forced = segment.how == TriggerSegment::Forced;
    finish(device, trigger, segment.triggerTime,
           segment.how == TriggerSegment::Triggered ? m_hitStatus
               : forced                             ? m_forcedStatus
                                                    : uint8_t(0x80));
    // A trigger of the unit's own goes out on the combination line.
    if (m_cableMode && !(forced && m_forcedStatus == kCombineFlag))
        m_cable->sendTrigger(segment.triggerTime, CablePorts::kTriggerLineHopClocks / m_rate);
}

void Qj2Board::finish(SimDevice& device, uint64_t trigger, double triggerTime, uint8_t status)
{
    const uint32_t depth = qj2MemorySamples(m_resolution);
    const double dt = 1.0 / m_rate;
    // Counted from the arming. If more samples passed than the memory holds, the last ones are
    // kept: at 12 bits, trigger 100000 and m_post 100000 give end 200000, n 131072 and first
    // 68928.
    const uint64_t end = trigger + m_post;
    const uint64_t n = std::min<uint64_t>(end, depth);
    const uint64_t first = end - n;
    // Reallocated when the resolution changes the depth; otherwise places outside the new record
    // keep their old contents.
    if (m_memory.size() != 2 || m_memory[0].size() != depth)
        m_memory.assign(2, std::vector<uint16_t>(depth, 0));
    std::vector<float> volts(n);
    std::vector<uint16_t> words(n);
    for (size_t c = 0; c < 2; ++c) {
        m_kit.render(c, triggerTime - double(trigger - first) * dt, dt, volts.data(), n);
        m_kit.frontEnd(c).convert(volts.data(), n, dt, words.data());
        // The memory is a ring, so sample k of the run lies at k modulo depth.
        for (uint64_t i = 0; i < n; ++i)
            m_memory[c][(first + i) % depth] = words[i];
    }
    const uint32_t bytesPerSample = m_resolution <= 8 ? 1 : 2;
    // The position is in bytes. In the 12-bit example it is (200000 + 2) % 131072 = 68930 samples,
    // or 137860 bytes.
    const uint32_t position = uint32_t((end + qj2WriteLag(m_resolution)) % depth) * bytesPerSample;
    const double doneAt = triggerTime + double(m_post) * dt;
    // Status, position and events wait until the last sample is due, which leaves time for a force
    // to take the record back.
    m_runs.at(device, shared_from_this(), doneAt, [this, status, position](SimDevice& d) {
        m_runs.finished();
        // Both registers are set before the events, so a host that reacts to them reads the
        // finished values.
        registers().readMap[2] = static_cast<uint8_t>(status | (combineFlag ? kCombineFlag : 0));
        registers().setRead32(3, position);
        event(d, MORVAK_USB_EVENT_TRIGGERED);
        event(d, MORVAK_USB_EVENT_DATA_READY);
    });
}

bool Qj2Board::readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                        uint8_t bytesPerSample)
{
    const uint32_t bytes = m_resolution <= 8 ? 1 : 2;
    // The sample width must be that of the loaded resolution, since the samples are stored in its
    // layout.
    if (bytesPerSample != bytes || channel > 1)
        return false;
    const uint32_t depth = qj2MemorySamples(m_resolution);
    // Before a first record at this resolution the memory reads as zeros.
    if (m_memory.size() != 2 || m_memory[0].size() != depth)
        m_memory.assign(2, std::vector<uint16_t>(depth, 0));
    std::vector<uint8_t> out(size_t(count) * bytes);
    FrontEnd& fe = m_kit.frontEnd(channel);
    // The start is a sample index and wraps around the ring; the 64-bit sum keeps large starts
    // from overflowing first.
    for (uint32_t i = 0; i < count; ++i)
        fe.store(m_memory[channel][(uint64_t(start) + i) % depth], out.data() + size_t(i) * bytes);
    device.pushIn(0x86, std::move(out));
    return true;
}

std::unique_ptr<DeviceModel> makeQj2(const BoardOptions& options)
{
    // Shared ownership is required, because the scheduled jobs and the cable take weak references
    // from the board.
    auto board = std::make_shared<Qj2Board>(options);
    return makeFx2BootRom(kUsbProductIdQj2, board, "qj2_fx2_firmware");
}

namespace {
constexpr ProductToken kQj2Products[] = {{"qj2", kUsbProductIdQj2}};
} // namespace

constinit const BoardDeclaration kQj2BoardDeclaration {
    kQj2Products, [](const BoardOptions& options, uint16_t) { return makeQj2(options); }};

} // namespace UsbSim
