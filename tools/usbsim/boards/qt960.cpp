/*
 * Simulates a board that streams one input channel as 16-bit codes. A configure packet is decoded
 * first: its slot and clock choose the calibration points of the front end, its divider the sample
 * rate. Configuring also notes the start time and zeroes the sample count, and produceIn compares
 * both with the bus clock to find how many samples are owed. Without a packet that has the stream
 * bit set, or after a stop, produceIn returns nothing.
 */
#include "boards/qt960.h"
#include "core/formats/byteorder.h"

#include "morvak_usb.h"

#include <algorithm>
#include <chrono>

namespace UsbSim {

namespace {

// The last field starts at byte 27 and takes two, so this length check keeps the fixed offsets
// below inside the packet.
constexpr size_t kPacketLength = 29;
// The calibration range of each slot, volts.
constexpr double kSlotRanges[2] = {80.0, 450.0};

} // namespace

std::optional<Qt960Configuration> decodeQt960Packet(const uint8_t* packet, size_t length)
{
    if (!packet || length != kPacketLength || packet[0] != 5)
        return std::nullopt;
    Qt960Configuration c;
    c.stream = (packet[1] & 1) != 0;
    c.packetSize = Morvak::readLE16(packet + 2);
    c.clock200k = packet[4] != 0;
    const uint32_t code = Morvak::readLE32(packet + 5);
    // Adding 1 to this code would wrap to 0, which sampleRate() divides by. Code 0 gives divider
    // 1, the full clock; code 249 gives 250, so 1000 Hz from the 250 kHz clock.
    if (code == UINT32_MAX)
        return std::nullopt;
    c.divider = code + 1;
    c.highVoltage = packet[9] != 0;
    c.extensionMode = packet[10];
    // Levels lie at bytes 11, 13, 15 and 17 and are signed: 0xFFFF reads as -1.
    for (size_t k = 0; k < 4; ++k)
        c.levels[k] = static_cast<int16_t>(Morvak::readLE16(packet + 11 + 2 * k));
    c.time0 = Morvak::readLE16(packet + 19);
    c.value = Morvak::readLE16(packet + 21);
    c.time1 = Morvak::readLE16(packet + 23);
    // The packet carries half period 1 ahead of half period 0.
    c.halfPeriod1 = Morvak::readLE16(packet + 25);
    c.halfPeriod0 = Morvak::readLE16(packet + 27);
    return c;
}

Morvak::Fixtures::Qt960EepromFields qt960Fields(const BoardOptions& options)
{
    auto fields = Morvak::Fixtures::defaultQt960EepromFields();
    fields.serialNumber = options.serial;
    return fields;
}

Qt960Board::Qt960Board(const BoardOptions& options, const Morvak::Fixtures::Qt960EepromFields& fields,
                       std::optional<std::vector<uint8_t>> eeprom)
    : calibration(fields), m_version(options.firmware.value_or(std::array<uint16_t, 4> {0, 38, 2, 2})),
      m_eeprom(std::make_shared<PagedEeprom>(4096, 32)), m_inputs(options.inputs)
{
    // Signed when first read (the EEPROM fills itself on first use): an idle board costs no RSA.
    m_eeprom->setInit([fields, eeprom = std::move(eeprom)](std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> contents
            = eeprom ? *eeprom : Morvak::Fixtures::makeQt960EepromImage(fields, fields.serialNumber);
        // Pads a short image with 0xFF and cuts a long one, so the copy into bytes cannot run past
        // its end.
        contents.resize(bytes.size(), 0xFF);
        // The FX2 boot header in front of the block at address 9.
        const uint8_t header[8] = {0xC0,
                                   uint8_t(MORVAK_USB_VENDOR_ID & 0xFF),
                                   uint8_t(MORVAK_USB_VENDOR_ID >> 8),
                                   uint8_t(kUsbProductIdQt960 & 0xFF),
                                   uint8_t(kUsbProductIdQt960 >> 8),
                                   0,
                                   0,
                                   1};
        // Overwrites the first eight bytes of an image passed in as well, so the boot header names
        // this product whatever the image held there.
        std::copy(header, header + 8, contents.begin());
        std::copy(contents.begin(), contents.end(), bytes.begin());
    });
    registers().readMap[1] = kQt960FpgaRevision;
    // The 16-bit version spans two read registers, low byte first: 0x0126 puts 0x26 in register 3
    // and 0x01 in register 4.
    registers().readMap[3] = static_cast<uint8_t>(kQt960FpgaVersion);
    registers().readMap[4] = static_cast<uint8_t>(kQt960FpgaVersion >> 8);
    i2c().attach(0x51, m_eeprom);
}

uint8_t Qt960Board::configure(SimDevice& device, const uint8_t* packet, size_t length)
{
    // A packet that does not decode returns 1 before anything is changed, so a stream already
    // running goes on with its old settings.
    const auto c = decodeQt960Packet(packet, length);
    if (!c)
        return 1;
    lastConfiguration = c;
    const size_t slot = c->highVoltage ? 1 : 0;
    // Index into the calibration codes: the slot, plus 2 for the 200 kHz clock. The 450 V slot at
    // 200 kHz uses entry 3, the 80 V slot at 250 kHz entry 0.
    const size_t i = slot + (c->clock200k ? 2 : 0);
    const double range = kSlotRanges[slot];
    FrontEndSettings fe;
    fe.range = range;
    fe.layout = CodeLayout {16, 2, true, false, false};
    FrontEnd& frontEnd = m_kit.frontEnd(0);
    frontEnd.configure(fe);
    // Offset-binary codes of the calibration map: the signed code + 32768.
    frontEnd.setCalibration(
        CalibrationMap::fromRawCodes({{-range, double(calibration.dataMin[i]) + 32768.0},
                                      {range, double(calibration.dataMax[i]) + 32768.0}}));
    SignalSpec spec;
    spec.shape = Waveform::Sine;
    spec.frequency = 1000.0;
    spec.amplitude = 1.0;
    // Input 1 of the options feeds channel 0 of the kit. It is looked up once per packet.
    if (const auto input = m_inputs ? m_inputs->get(1) : std::nullopt) {
        spec = input->spec();
    }
    m_kit.setInput(0, spec);
    m_streaming = c->stream;
    m_rate = c->sampleRate();
    // The start time and the sample count must be reset together: produceIn subtracts one from the
    // samples elapsed since the other.
    m_start = device.clock().now();
    m_samples = 0;
    return 0;
}

int16_t Qt960Board::codeOf(double volts) const
{
    const FrontEnd& frontEnd = const_cast<AcquisitionKit&>(m_kit).frontEnd(0);
    return static_cast<int16_t>(frontEnd.word(frontEnd.code(volts)));
}

uint64_t Qt960Board::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    if (endpoint != 0x86 || !m_streaming || !(m_rate > 0.0))
        return 0;
    // Counts from the start of the stream, not from the last call, so rounding does not add up and
    // a late call catches up. At 1000 Hz, 10.5 ms after the start, 10 samples are due; with 4
    // already sent, 6 remain.
    const double elapsed = toSeconds(device.clock().now() - m_start);
    const auto due = static_cast<uint64_t>(std::max(0.0, elapsed * m_rate));
    if (due <= m_samples)
        return 0;
    // A sample takes two bytes, so an odd max is rounded down. Samples that do not fit stay due
    // for the next call.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(due - m_samples, max / 2));
    if (n == 0)
        return 0;
    m_volts.resize(n);
    m_words.resize(n);
    const double dt = 1.0 / m_rate;
    // The time of the first sample comes from its index, so the waveform continues without a jump
    // between calls.
    m_kit.render(0, toSeconds(m_start) + double(m_samples) * dt, dt, m_volts.data(), n);
    FrontEnd& frontEnd = m_kit.frontEnd(0);
    frontEnd.convert(m_volts.data(), n, dt, m_words.data());
    for (size_t k = 0; k < n; ++k)
        frontEnd.store(m_words[k], data + 2 * k);
    m_samples += n;
    // The stream asks for what its block still lacks: filling it all completes a block, which
    // the firmware reports as data ready (the event reaches the host once the block is queued).
    if (2 * n == max)
        event(device, MORVAK_USB_EVENT_DATA_READY);
    return 2 * n;
}

std::unique_ptr<DeviceModel> makeQt960(const BoardOptions& options, std::shared_ptr<Qt960Board> board)
{
    if (!board)
        board = std::make_shared<Qt960Board>(options, qt960Fields(options));
    return makeFx2BootRom(kUsbProductIdQt960, board, "qt960_fx2_firmware");
}

namespace {
constexpr ProductToken kQt960Products[] = {{"qt960", kUsbProductIdQt960}};
} // namespace

// constinit has the declaration ready before dynamic initialisation starts, so other static
// initialisers can read it. The product id argument is ignored, as the table lists a single
// product.
constinit const BoardDeclaration kQt960BoardDeclaration {
    kQt960Products, [](const BoardOptions& options, uint16_t) { return makeQt960(options); }};

} // namespace UsbSim
