/*
 * Turns register writes, I2C writes and uploads into the signal played on the acquisition kit's
 * generator. The I2C devices and the board hooks store raw values and call refresh(), which
 * decodes them through the calibration and hands table, rate and levels to the kit. Decoded rates
 * and volts are recomputed from the raw state at each call rather than cached. Control values
 * start and stop play, and the end of an armed burst arrives through a job on the device's clock,
 * which updates the status register and sends the event.
 */
#include "boards/qj6_generator.h"

#include "boards/qj6.h"
#include "fx2.h"
#include "simdevice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace UsbSim {

namespace {

constexpr double kClockMax = 2.4e8;
constexpr double kClockWord = 3221225469.0;

double seconds(Nanos t)
{
    return std::chrono::duration<double>(t).count();
}

Nanos nanosOf(double s)
{
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(s));
}

// x where y(x) = value on the piecewise-linear curve (xs, ys), ys rising; outside, the end
// segments go on.
template <std::size_t N, typename X, typename Y>
double inverse(const std::array<X, N>& xs, const std::array<Y, N>& ys, double value)
{
    // The search stops at the last segment, so values beyond either end are extrapolated from the
    // nearest segment instead of clamped.
    std::size_t l = 1;
    while (l + 1 < N && double(ys[l]) < value)
        ++l;
    const double dy = double(ys[l]) - double(ys[l - 1]);
    // A flat segment has no slope to divide by; its right-hand x is the answer.
    if (dy == 0.0)
        return double(xs[l]);
    return double(xs[l - 1]) + (value - double(ys[l - 1])) * (double(xs[l]) - double(xs[l - 1])) / dy;
}

} // namespace

// I2C 31: four 16-bit big-endian registers.
class Qj6Generator::Dacs final : public I2cDevice {
public:
    explicit Dacs(Qj6Generator& owner) : m_owner(owner) { }
    uint8_t write(const uint8_t* data, size_t length, bool) override
    {
        // A write needs the register byte and a full word; a shorter one is acknowledged but
        // changes and logs nothing. The logs keep the register byte as sent, while the state uses
        // its low two bits, so register 5 lands in slot 1.
        if (length >= 3) {
            m_owner.dacWrites.push_back({data[0], data[1], data[2]});
            m_owner.writeOrder.emplace_back(31, data[0]);
            m_owner.m_dac[data[0] & 3] = static_cast<uint16_t>(data[1] << 8 | data[2]);
            m_owner.refresh();
        }
        return kI2cOk;
    }
    uint8_t read(uint8_t* data, size_t length) override
    {
        // Reads give zeros whatever was written; the stored words are reachable only through the
        // generator's own accessors.
        std::fill(data, data + length, 0);
        return kI2cOk;
    }

private:
    Qj6Generator& m_owner;
};

// I2C 32: byte registers; 2 the range relay, 3 the output relay.
class Qj6Generator::Relays final : public I2cDevice {
public:
    explicit Relays(Qj6Generator& owner) : m_owner(owner) { }
    uint8_t write(const uint8_t* data, size_t length, bool) override
    {
        if (length >= 2) {
            m_owner.relayWrites.emplace_back(data[0], data[1]);
            m_owner.writeOrder.emplace_back(32, data[0]);
            m_owner.m_relays[data[0] & 3] = data[1];
            m_owner.refresh();
        }
        return kI2cOk;
    }
    uint8_t read(uint8_t* data, size_t length) override
    {
        std::fill(data, data + length, 0);
        return kI2cOk;
    }

private:
    Qj6Generator& m_owner;
};

Qj6Generator::Qj6Generator(Fx2Board& board, AcquisitionKit& kit, std::shared_ptr<Qj6Synthesizer> synthesizer,
                           NetworkModel dut)
    : m_board(board), m_synth(std::move(synthesizer)), m_cal(Morvak::Fixtures::defaultQj6GeneratorFields()),
      m_kit(kit)
{
    // The device adapters attached below hold a plain reference to this object, so it must outlive
    // their use on the bus.
    m_kit.network() = dut;
    board.i2c().attach(31, std::make_shared<Dacs>(*this));
    board.i2c().attach(32, std::make_shared<Relays>(*this));
    board.registers().readMap[18] = 1;
}

double Qj6Generator::now(SimDevice& device) const
{
    return seconds(device.clock().now());
}

double Qj6Generator::sampleClock() const
{
    uint64_t v = 0;
    // Seven registers, most significant first. A word of 0 gives the full 2.4e8, and one above
    // kClockWord gives a negative clock, for which refresh() leaves the kit's signal as it is.
    for (uint16_t reg = 159; reg <= 165; ++reg)
        v = v << 8 | m_synth->reg(reg);
    return kClockMax * (1.0 - double(v) / kClockWord);
}

double Qj6Generator::tableRate() const
{
    // Divider 0 plays at the full sample clock, divider 3 at a quarter of it.
    return sampleClock() / (double(m_board.registers().written32(73)) + 1.0);
}

std::vector<uint16_t> Qj6Generator::table() const
{
    // Widened before adding 1, so a register value of 0xFFFFFFFF does not wrap to an empty table;
    // the length is then cut to what memory holds.
    const uint64_t n = uint64_t(m_board.registers().written32(81)) + 1;
    if (memory.empty())
        return {};
    return {memory.begin(), memory.begin() + ptrdiff_t(std::min<uint64_t>(n, memory.size()))};
}

double Qj6Generator::frequency() const
{
    const auto n = table().size();
    return n == 0 ? 0.0 : tableRate() / double(n);
}

double Qj6Generator::amplitude() const
{
    const uint8_t relay = m_relays[2];
    if (relay < 4 || relay > 6)
        return 0.0;
    // Relay 6 selects calibration range 0, relay 5 range 1 and relay 4 range 2.
    const size_t range = size_t(6 - relay);
    // The fine word is centred on 2048 and worth a thousandth of an amplitude code per step: 1048
    // lowers the code by exactly 1. The result may fall below the curve's first point, hence the
    // floor at 0.
    const double code = double(m_dac[1] >> 4) - (2048.0 - double(m_dac[3] >> 4)) / 1000.0;
    return std::max(0.0, inverse(m_cal.amplitudeBreakpoints[range], m_cal.amplitudeCodes[range], code));
}

double Qj6Generator::offset() const
{
    std::array<double, 25> volts {};
    std::array<double, 25> words {};
    // Builds the calibration curve at 1 V steps from -12 to +12, in fine steps: one coarse code
    // counts as 2000, and a higher fine word lowers the sum. Without the 50-byte fine table both
    // sides use 2048, which cancels the fine term.
    for (size_t j = 0; j < 25; ++j) {
        volts[j] = double(j) - 12.0;
        const double fine = m_cal.fineOffsetSize == 50 ? double(m_cal.fineOffset[j]) : 2048.0;
        words[j] = double(m_cal.offsetCodes[j]) * 2000.0 - fine + 2048.0;
    }
    const double coarse = double(m_dac[0] >> 4);
    const double fine = m_cal.fineOffsetSize == 50 ? double(m_dac[2] >> 4) : 2048.0;
    return inverse(volts, words, coarse * 2000.0 + (2048.0 - fine));
}

bool Qj6Generator::outputConnected() const
{
    return m_relays[3] == 128 && m_board.registers().writeMap[70] == 1;
}

uint8_t Qj6Generator::status() const
{
    return m_board.registers().readMap[18];
}

void Qj6Generator::refresh()
{
    const bool inverted = m_board.registers().writeMap[118] != 0;
    const uint64_t length = memory.empty()
        ? 0
        : std::min<uint64_t>(uint64_t(m_board.registers().written32(81)) + 1, memory.size());
    // The upload counter stands for the memory's contents in this key, so a change to memory that
    // does not raise uploads would keep the old table playing.
    const PlayedTable made {uploads, length, inverted};
    const bool connected = outputConnected();
    const double rate = tableRate();
    // A disconnected output plays at zero level and offset with its table still installed, so
    // connecting it needs only new levels.
    const double level = connected ? amplitude() : 0.0;
    const double centre = connected ? offset() : 0.0;
    if (length > 0 && rate > 0.0) {
        if (m_played == made) {
            m_kit.generator().setLevels(rate, level, centre, 0.0);
        } else {
            const SignalSpec& current = m_kit.generator().signal();
            // The spare still carries values from an earlier swap, so each field used here is set
            // again. Frequency, symmetry and seed come from the signal now playing and must be
            // read before the swap.
            SignalSpec& spec = m_spare;
            spec.frequency = current.frequency;
            spec.symmetry = current.symmetry;
            spec.seed = current.seed;
            spec.shape = Waveform::Arbitrary;
            spec.table.resize(length);
            const double sign = inverted ? -1.0 : 1.0;
            // Word 32768 maps to 0 and 65535 to 1; word 0 lands just below -1.
            for (size_t i = 0; i < length; ++i)
                spec.table[i] = static_cast<float>(sign * (double(memory[i]) - 32768.0) / 32767.0);
            spec.tableRate = rate;
            spec.amplitude = level;
            spec.offset = centre;
            spec.phase = 0.0;
            m_kit.generator().swapSignal(spec);
            m_played = made;
        }
    }
    if (connected)
        m_everOn = true;
}

void Qj6Generator::uploaded(const std::vector<uint8_t>& data)
{
    // Data counts only while the last control value was 130; any other write to register 71 closes
    // the upload.
    if (!m_uploading)
        return;
    // Little-endian words: on a little-endian host the bytes are the words already.
    memory.resize(data.size() / 2);
    if constexpr (std::endian::native == std::endian::little) {
        // An empty vector's data() may be null, which memcpy must not be given. An odd last byte
        // is dropped by the halving above.
        if (!memory.empty())
            std::memcpy(memory.data(), data.data(), memory.size() * 2);
    } else {
        for (size_t i = 0; i < memory.size(); ++i)
            memory[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    ++uploads;
    refresh();
}

void Qj6Generator::control(SimDevice& device, uint8_t value)
{
    auto& status = m_board.registers().readMap[18];
    m_uploading = value == 130;
    if (value == 0) {
        m_running = false;
        m_halted = true;
        m_kit.generator().stop();
        status = 0x02;
        return;
    }
    if (value == 1 || value == 130) {
        m_running = false;
        m_kit.generator().stop();
        status = 1;
        return;
    }
    // Synthesizer writes do not call refresh() from here, so the rate is brought up to date before
    // play starts.
    refresh();
    m_running = true;
    status = 0;
    const bool burst = value == 192 || value == 224;
    const auto& w = m_board.registers().writeMap;
    // Registers 85 and 86 hold the low 16 bits, 121 and 122 the high 16, low byte first. A burst
    // with count 0 runs continuously.
    const uint64_t count = uint64_t(w[85] | w[86] << 8) | uint64_t(w[121] | w[122] << 8) << 16;
    if (burst && count > 0)
        m_kit.generator().burst(count, now(device));
    else
        m_kit.generator().run(now(device));
    scheduleBurstEnd(device);
}

void Qj6Generator::onRegisterWrite(SimDevice& device, uint16_t address, size_t count)
{
    // The write map must already hold the whole write, because control() and refresh() read from
    // it. A write of four registers from 70 refreshes, runs the control value, skips 72 and
    // refreshes again.
    for (size_t i = 0; i < count; ++i) {
        const auto reg = uint16_t(address + i);
        if (reg == 71)
            control(device, m_board.registers().writeMap[71]);
        else if (reg == 70 || reg == 73 || reg == 81 || reg == 118)
            refresh();
    }
}

void Qj6Generator::generatorState(SimDevice& device, uint8_t state)
{
    // Arming works before or after the burst starts, since both paths reschedule; any state but 1
    // disarms and cancels the pending job.
    m_burstArmed = state == 1;
    scheduleBurstEnd(device);
}

void Qj6Generator::scheduleBurstEnd(SimDevice& device)
{
    // Cancelling first keeps at most one completion job pending.
    if (m_burstJob) {
        device.clock().cancel(*m_burstJob);
        m_burstJob.reset();
    }
    const auto end = m_kit.generator().burstEnd();
    if (!m_burstArmed || !end || !m_running)
        return;
    // Weak pointers let the job outlive the device or generator without keeping either alive; it
    // then does nothing.
    std::weak_ptr<SimDevice> weakDevice = device.shared_from_this();
    std::weak_ptr<Qj6Generator> weakSelf = shared_from_this();
    m_burstJob = device.clock().schedule(nanosOf(*end), [weakDevice, weakSelf] {
        auto d = weakDevice.lock();
        auto self = weakSelf.lock();
        if (d && self)
            d->withModel<DeviceModel>([&](DeviceModel&) {
                // The job has run, so its id is dropped before anything could try to cancel it.
                // Disarming gives one completion event per arming.
                self->m_burstJob.reset();
                self->m_burstArmed = false;
                self->m_running = false;
                self->m_board.registers().readMap[18] = 1;
                self->m_board.event(*d, MORVAK_USB_EVENT_GENERATOR_BURST_COMPLETED);
            });
    });
}

void Qj6Generator::sendControllable(SimDevice& device, bool controllable)
{
    m_board.event(device,
                  controllable ? MORVAK_USB_EVENT_GENERATOR_REGAINED : MORVAK_USB_EVENT_GENERATOR_LOST);
}

} // namespace UsbSim
