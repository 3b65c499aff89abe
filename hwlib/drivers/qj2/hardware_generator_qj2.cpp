/*
 * Drives the QJ2's generator: it turns settings into DAC values, a sample table and frequency
 * registers, and sends them through the FX2 controller. Public calls take the mutex and end in
 * applyLocked, which compares the settings with a cache of what the instrument holds and programs
 * the differences. When an exchange has failed, the cache is dropped and the next apply programs
 * everything again. The control register is set to idle before a change and to running as the last
 * step, so the output does not run on half-written settings.
 */
#include "drivers/qj2/hardware_generator_qj2.h"

#include "core/runtime/status.h"
#include "core/samples/rawtypes.h"
#include "core/samples/saturate.h"
#include "drivers/qj2/family_qj2.h"
#include "drivers/qj2/verify_generator_qj2.h"
#include "morvak_m.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Morvak::QJ2 {

namespace {

constexpr int32_t SIGNAL_SINE = 0;
constexpr int32_t SIGNAL_TRIANGLE = 1;
constexpr int32_t SIGNAL_SQUARE = 2;
constexpr int32_t SIGNAL_DC = 3;
constexpr int32_t SIGNAL_NOISE = 4;
constexpr int32_t SIGNAL_ARBITRARY = 5;

constexpr uint8_t CONTROL_IDLE = 21;
constexpr uint8_t CONTROL_RUNNING = 0xD7;

// These arrays are indexed by range, smallest first. Full scale times gain is 12 in each range
// (0.12 × 100, 1.2 × 10, 12 × 1), so one set of amplitude steps serves the three.
constexpr std::array<double, 3> FULL_SCALE {0.12, 1.2, 12.0};
constexpr std::array<uint8_t, 3> RANGE_CODE {0, 6, 5};
constexpr std::array<double, 3> RANGE_GAIN {100.0, 10.0, 1.0};

// Nearest integer of a non-negative DAC quantity; NaN and negatives give 0.
uint32_t dacValue(double x)
{
    return static_cast<uint32_t>(nearestClamped(x, 0, 0xFFFFFFFFu));
}

std::size_t segment(int k)
{
    // Maps a step number to one of the fifteen columns of a step table. Near the end of a walk k =
    // 252 gives 15, which the clamp holds at 14; small negative values give 0.
    return static_cast<std::size_t>(std::clamp(k / 16, 0, 14));
}

bool valueChanged(double requested, double cached)
{
    return !nearlyEqual(requested, cached);
}

uint8_t transition(uint8_t next, uint8_t previous)
{
    // Codes 0, 6 and 5 select index 0, 1 and 2; another code, such as the 8 left by a failed DAC
    // write, counts as 5. With no change of range the table returns the code itself, for example 6
    // for 6 to 6.
    const int row = next == 0 ? 0 : next == 6 ? 1 : 2;
    const int column = previous == 0 ? 0 : previous == 6 ? 1 : 2;
    static constexpr uint8_t table[3][3] = {{0x00, 0x02, 0x01}, {0x02, 0x06, 0x07}, {0x01, 0x07, 0x05}};
    return table[row][column];
}

} // namespace

DacSettingsQJ2 dacSettingsQJ2(const GeneratorCalibrationQJ2& cal, int32_t type, uint64_t rangeIndex,
                              double amplitude, double offset)
{
    std::size_t range;
    double x;
    // For DC the size of the offset goes out through the amplitude DACs and the offset DACs are
    // set for 0 V; the sign comes from the sample table. The amplitude argument and the range
    // index are ignored. An offset of 0.5 V selects range 1, and exactly 0.12 V does too.
    if (type == SIGNAL_DC) {
        x = std::isfinite(offset) ? std::fabs(offset) : 0.0;
        range = x < 0.12 ? 0 : x < 1.2 ? 1 : 2;
        x = std::min(x, FULL_SCALE[range]);
        offset = 0.0;
    } else {
        // An index above 1 counts as the 12 V range, and an amplitude that is not finite as 0.
        range = rangeIndex == 0 ? 0 : rangeIndex == 1 ? 1 : 2;
        x = std::isfinite(amplitude) ? std::clamp(amplitude, 0.0, FULL_SCALE[range]) : 0.0;
    }
    // The words are stored 12 V range first.
    const std::size_t word = 2 - range;
    // With a gain word of 30000, 0.6 V in range 1 gives a target of 10 × 0.6 = 6, the same as 6 V
    // in range 2.
    const double h = cal.gain[word] / 30000.0 * RANGE_GAIN[range];
    const double g = cal.offset[word] / 10000.0;
    // In both tables rows 0 to 3 hold the widths the coarse walk adds up, and rows 4 to 6 the
    // widths that scale the fine value.
    const auto& t2 = cal.amplitudeSteps;
    const auto& t1 = cal.offsetSteps;

    DacSettingsQJ2 out;
    out.rangeCode = RANGE_CODE[range];

    // Coarse amplitude: steps until their sum exceeds the target.
    const double target = h * x;
    double sum = 0.0;
    double before = 0.0;
    int i = 1;
    bool saturated = true;
    // The walk ends at the first step that takes the sum past the target. The variable before then
    // holds the sum without that step, and what is left of the target goes to the fine DAC.
    for (; i <= 254; ++i) {
        double width;
        if (i == 1) {
            width = cal.firstSteps[0] / 400000.0;
        } else {
            // Step 2 is the first to read column 0 and step 18 the first to read column 1. Rows 1,
            // 2 and 3 serve the steps whose number modulo 16 is 14, 0 and 1.
            const std::size_t l = segment(i - 2);
            const int m = i % 16;
            const std::size_t row = m == 14 ? 1 : m == 0 ? 2 : m == 1 ? 3 : 0;
            width = t2[row][l] / 400000.0;
        }
        before = sum;
        sum += width;
        if (sum > target) {
            saturated = false;
            break;
        }
    }
    double t = 256.0;
    double r = 0.0;
    double u;
    if (saturated) {
        // A loop that ran out leaves i at 255 while before still excludes step 254, so the index
        // goes back to 254 to match it.
        i = 254;
        u = t2[4][14] / 400000.0;
    } else if (i == 1) {
        // In the first step the fine value starts at firstSteps[2] and has only the rest of the
        // 256 codes to use. With 56 stored and a target of half of u, it is 56 + 200 / 2 = 156.
        r = cal.firstSteps[2];
        t = cal.firstSteps[2] > 256 ? 0.0 : 256.0 - cal.firstSteps[2];
        // The lower limit, equal to a stored word of 4, keeps a zero word from giving a zero
        // divisor.
        u = std::max(cal.firstSteps[1] / 400000.0, 0.00001);
    } else {
        const int m = i % 16;
        const std::size_t row = m == 15 ? 5 : m == 0 ? 6 : 4;
        u = t2[row][segment(i - 3)] / 400000.0;
    }
    // A remainder of a quarter of u gives 64 of 256. The result can reach 256 or more;
    // writeAmplitudeDacs holds it at 255.
    const double fine = u > 0.0 ? t * (target - before) / u : 0.0;
    out.amplitudeCoarse = static_cast<uint32_t>(i);
    out.amplitudeFine = static_cast<uint32_t>(r) + dacValue(fine);

    // Offset: the same walk over the offset steps from -12 V upwards.
    const double a = g - std::clamp(std::isfinite(offset) ? offset : 0.0, -12.0, 12.0) + 12.0;
    // The target runs against the requested offset: with an offset word of 0, -12 V gives 24 and
    // +12 V gives 0.
    sum = 0.0;
    before = 0.0;
    int j = 0;
    saturated = true;
    // This walk starts at step 0, unlike the one for the amplitude, and has no special first step:
    // step 0 reads row 2 and step 1 row 3, both in column 0.
    for (; j <= 254; ++j) {
        const std::size_t row = (j + 2) % 16 == 0 ? 1 : j % 16 == 0 ? 2 : (j - 1) % 16 == 0 ? 3 : 0;
        before = sum;
        sum += t1[row][segment(j - 2)] / 100000.0;
        if (sum > a) {
            saturated = false;
            break;
        }
    }
    double p;
    if (saturated) {
        j = 254;
        p = t1[6][14] / 100000.0;
    } else {
        const std::size_t row = j % 16 == 15 ? 4 : j % 16 == 0 ? 5 : 6;
        p = t1[row][segment(j - 3)] / 100000.0;
    }
    out.offsetCoarse = static_cast<uint32_t>(j);
    out.offsetFine = dacValue(p > 0.0 ? 255.0 * (a - before) / p : 0.0);
    return out;
}

std::vector<uint16_t> waveformQJ2(const GeneratorSettings& s, bool positive)
{
    // The table length comes from dataLengthQJ2 and can differ from the data length in the
    // settings. The frequency step in applyUnchecked calls it with the same arguments, so both
    // must change together.
    const uint32_t n = dataLengthQJ2(static_cast<uint32_t>(s.signalType), s.symmetry,
                                     static_cast<uint32_t>(std::min<uint64_t>(s.dataLength, UINT32_MAX)));
    std::vector<uint16_t> table(n, 0);
    const double pi = std::numbers::pi;
    switch (s.signalType) {
    case SIGNAL_SINE: {
        const double sym = s.symmetry;
        if (nearlyEqual(sym, 0.5)) {
            for (uint32_t k = 0; k < n; ++k)
                table[k] = static_cast<uint16_t>(nearest32(32767.0 * std::sin(2.0 * pi * k / n)) + 0x8000);
        } else {
            // Keeps both parts of the period wider than zero, since each width is a divisor below.
            const double q = std::clamp(sym, 1e-9, 1.0 - 1e-9);
            for (uint32_t k = 0; k < n; ++k) {
                double x = 1.0 - q / 2.0 + static_cast<double>(k) / n;
                x -= std::floor(x);
                // The falling half of the cosine is spread over the first 1 - q of the period and
                // the rising half over the rest. Sample 0 sits in the middle of the rising half:
                // with q = 0.25, x is 0.875 and the angle 1.5 pi, so the table starts at the zero
                // code and rises.
                const double angle = x < 1.0 - q ? x * pi / (1.0 - q) : pi + (x - (1.0 - q)) * pi / q;
                table[k] = static_cast<uint16_t>(nearest32(32767.0 * std::cos(angle)) + 0x8000);
            }
        }
        break;
    }
    case SIGNAL_TRIANGLE: {
        const double m = std::clamp(s.symmetry, 1e-9, 1.0 - 1e-9);
        for (uint32_t k = 0; k < n; ++k) {
            // Starting at m / 2 puts sample 0 halfway up the rising edge, at 1 + 32767 = 32768,
            // the zero code.
            double x = m / 2.0 + static_cast<double>(k) / n;
            x -= std::floor(x);
            const double v = x < m ? 1.0 + x * 65534.0 / m : 65535.0 - (x - m) * 65534.0 / (1.0 - m);
            table[k] = static_cast<uint16_t>(nearestClamped(v, 0, 0xFFFF));
        }
        break;
    }
    case SIGNAL_SQUARE: {
        // With 1024 samples and a symmetry of 0.25 the first 256 are high and the rest low.
        const uint64_t high = nearestClamped(n * s.symmetry, 0, n);
        for (uint32_t k = 0; k < n; ++k)
            table[k] = k < high ? 0xFFFF : 1;
        break;
    }
    case SIGNAL_DC:
        std::fill(table.begin(), table.end(), positive ? 0xFFFF : 1);
        break;
    case SIGNAL_NOISE:
        std::fill(table.begin(), table.end(), 0x8000);
        morvak_m_add_noise_u16(table.data(), n, 0x7FFF, 0, 0xFFFF, nullptr);
        break;
    case SIGNAL_ARBITRARY: {
        // Held to the samples the data really has, at two bytes each, so that a larger data length
        // does not read past the end. With no data the table stays at zero.
        const uint64_t given = std::min<uint64_t>(s.dataLength, s.data.size() / 2);
        if (given > 0)
            resampleLinear(DataRawType::UINT16, s.data.data(), given, table.data(), n);
        break;
    }
    default:
        throw std::runtime_error("Signal type not supported!");
    }
    return table;
}

HardwareGeneratorQJ2::HardwareGeneratorQJ2(std::shared_ptr<FX2> fx2, const EepromImageQJ2& image)
    : AbstractHardware(), AbstractHardwareUSB(fx2->usb()), AbstractHardwareGeneratorFX2(fx2)
{
    GeneratorCapabilities& caps = capabilities();
    buildGeneratorCapabilitiesQJ2(caps);
    setVerify(createGeneratorVerifyQJ2(&caps));
    decodeIdentityQJ2(image, info());
    m_calibration = decodeGeneratorCalibrationQJ2(image);
    {
        // Built with its output off, from a unit that just opened: the cache's defaults hold.
        MutexLock lock(m_mutex);
        m_cacheEpoch = usb()->failureEpoch();
    }
    // Signal types that permit mode 0 take the calibrated maximum in place of the fixed 2e6; the
    // others keep their entry.
    for (std::size_t type = 0; type < caps.frequencyModes.size(); ++type)
        if (caps.frequencyModes[type] & 1u)
            caps.frequencyMax[0][type] = m_calibration.maxFrequency;
    // Started last, so that what the loop delivers finds the cache and calibration already set.
    startEventLoop();
}

HardwareGeneratorQJ2::~HardwareGeneratorQJ2()
{
    // Stopped here, while the members of this class that the event handler uses still exist.
    stopEventLoop();
}

void HardwareGeneratorQJ2::eventBurstCompleted()
{
    {
        MutexLock lock(m_mutex);
        // An event with no burst pending is dropped, so it cannot clear the running flag of a
        // later continuous run. The lock ends with this block, and the base handler runs without
        // it.
        if (!m_cache.burstPending)
            return;
        m_cache.running = false;
        m_cache.burstPending = false;
    }
    AbstractHardwareGeneratorFX2::eventBurstCompleted();
}

uint64_t HardwareGeneratorQJ2::getAmplitudeRangeIndex()
{
    MutexLock lock(m_mutex);
    // DC does not update the cached index, since its range follows from the offset; it stays as it
    // was before.
    return m_cache.rangeIndex;
}

void HardwareGeneratorQJ2::start(const GeneratorSettings& settings)
{
    MutexLock lock(m_mutex);
    applyRun(true, settings);
}

void HardwareGeneratorQJ2::stop(const GeneratorSettings& settings)
{
    MutexLock lock(m_mutex);
    applyRun(false, settings);
}

void HardwareGeneratorQJ2::applyRun(bool running, const GeneratorSettings& settings)
{
    // Whether it runs follows the front object's running flag, which only a start or stop that
    // went through changes: one that failed leaves the run as it was, and the next apply (which
    // programs everything again after the failure) brings the instrument back to it.
    const bool before = m_cache.running;
    m_cache.running = running;
    try {
        applyLocked(settings);
    } catch (...) {
        m_cache.running = before;
        throw;
    }
}

void HardwareGeneratorQJ2::setData(const GeneratorSettings& settings)
{
    MutexLock lock(m_mutex);
    m_cache.dataChanged = true;
    applyLocked(settings);
}

void HardwareGeneratorQJ2::apply(const GeneratorSettings& settings)
{
    MutexLock lock(m_mutex);
    applyLocked(settings);
}

void HardwareGeneratorQJ2::reloadAfterFpgaSwap()
{
    MutexLock lock(m_mutex);
    // With the output off there is nothing to restore: switching it on programs the instrument
    // from a reset cache.
    if (!m_cache.outputOn)
        return;
    const bool on = m_cache.outputOn;
    const bool running = m_cache.running;
    resetCache();
    m_cache.outputOn = on;
    m_cache.running = running;
    // A copy, because applyUnchecked assigns its argument to m_applied and would otherwise assign
    // the settings to themselves.
    const GeneratorSettings applied = m_applied;
    applyLocked(applied);
}

void HardwareGeneratorQJ2::resetCache()
{
    // Keeps the relay state and a pending burst, whose completion event would otherwise be
    // dropped. The running flag is not kept, so callers that need it save it first.
    const bool on = m_cache.outputOn;
    const bool pending = m_cache.burstPending;
    m_cache = Cache {};
    m_cache.outputOn = on;
    m_cache.burstPending = pending;
}

void HardwareGeneratorQJ2::writeControl(uint8_t value)
{
    fx2()->writeRegisterU8(48, value);
}

void HardwareGeneratorQJ2::applyLocked(const GeneratorSettings& s)
{
    // The cache stands for what the instrument holds only while no exchange with it failed since
    // the last apply that went through (a command whose reply failed may have arrived, whoever sent
    // it): otherwise everything is programmed again, the output relay included.
    const uint64_t epoch = fx2()->usb()->failureEpoch();
    if (m_cacheEpoch != epoch) {
        // Whether it runs is the host's request, kept: the apply below starts it again.
        const bool running = m_cache.running;
        resetCache();
        m_cache.running = running;
        // Makes the next apply send the relay command even if the requested state equals the
        // cached one.
        m_outputKnown = false;
    }
    // If applyUnchecked throws, this marker stays and the next apply starts from a reset cache. On
    // success the epoch read at the start is stored, so a failure counted in the meantime also
    // shows as a difference.
    m_cacheEpoch = FAILED_APPLY;
    applyUnchecked(s);
    m_cacheEpoch = epoch;
}

void HardwareGeneratorQJ2::applyUnchecked(const GeneratorSettings& s)
{
    m_applied = s;
    Cache& c = m_cache;
    const bool on = s.outputEnable != 0;

    if (on != c.outputOn || !m_outputKnown) {
        // Amplitude and offset go to zero before the relay switches. The zeros noted in the cache
        // make the comparison below program the requested values afterwards.
        setAmplitudeAndOffset(c.signalType, c.rangeIndex, 0.0, 0.0);
        c.amplitude = 0.0;
        c.offset = 0.0;
        const uint8_t command[2] = {0xF5, static_cast<uint8_t>(on ? 1 : 0)};
        uint8_t reply[2] = {};
        if (!fx2()->sendCommand(command, sizeof command, reply, sizeof reply))
            throw std::runtime_error("cmd failed");
        c.outputOn = on;
        m_outputKnown = true;
        if (!on) {
            // Dropping the cache makes the next switch-on compare against defaults instead of old
            // settings. The reference c stays valid, since resetCache assigns to m_cache in place.
            resetCache();
            c.outputOn = false;
            writeControl(CONTROL_IDLE);
            return;
        }
    } else if (!on) {
        writeControl(CONTROL_IDLE);
        return;
    }
    writeControl(CONTROL_IDLE);

    bool built = false;
    const int32_t type = s.signalType;
    // The signal type is part of the test because DC uses the DACs differently from the other
    // types, even with equal amplitude and offset.
    if (valueChanged(s.amplitude, c.amplitude) || valueChanged(s.offset, c.offset) || type != c.signalType) {
        setAmplitudeAndOffset(type, s.amplitudeRangeIndex, s.amplitude, s.offset);
        bool signChange = false;
        if (type == SIGNAL_DC) {
            c.offset = s.offset;
            c.dcSignRequested = s.offset > 0;
            signChange = c.dcSignRequested != c.dcSignApplied;
        } else {
            c.rangeIndex = s.amplitudeRangeIndex;
            c.amplitude = s.amplitude;
            c.offset = s.offset;
        }
        // A change of sign in DC needs a new table: going from 3 V to -3 V leaves the amplitude
        // DACs the same, and only the samples move from 0xFFFF to 1.
        if (type != c.signalType || (type == SIGNAL_DC && signChange)) {
            if (type == SIGNAL_DC) {
                c.dcSignRequested = c.dcSignApplied = s.offset >= 0;
                setAmplitudeAndOffset(SIGNAL_DC, c.rangeIndex, c.amplitude, s.offset);
            } else if (c.signalType == SIGNAL_DC) {
                setAmplitudeAndOffset(type, s.amplitudeRangeIndex, s.amplitude, s.offset);
                c.rangeIndex = s.amplitudeRangeIndex;
                c.amplitude = s.amplitude;
                c.offset = s.offset;
            }
            buildWaveform(s, type == SIGNAL_DC ? c.dcSignApplied : true);
            c.signalType = type;
            c.phase = s.phase;
            c.symmetry = s.symmetry;
            built = true;
        }
    }
    // New samples change none of the values compared above, so they need a flag of their own. It
    // is cleared after the upload, and a failed upload leaves it set.
    if (type == SIGNAL_ARBITRARY && c.dataChanged) {
        buildWaveform(s, true);
        c.dataChanged = false;
        c.signalType = type;
        c.phase = s.phase;
        c.symmetry = s.symmetry;
        built = true;
    }
    if (valueChanged(s.phase, c.phase) || valueChanged(s.symmetry, c.symmetry)) {
        buildWaveform(s, true);
        c.phase = s.phase;
        c.symmetry = s.symmetry;
        built = true;
    }
    if (s.burstCount != c.burstCount) {
        // The register takes 16 bits, which the burst limit of 65,535 in the capabilities just
        // fits.
        fx2()->writeRegisterU16(49, static_cast<uint16_t>(s.burstCount));
        c.burstCount = s.burstCount;
    }

    const int32_t mode = s.frequencyMode;
    if (mode == 0 || mode == 1) {
        const double requested = s.frequency[static_cast<std::size_t>(mode)];
        // A newly built table forces the frequency to be written again even when the request is
        // unchanged.
        if (mode != c.frequencyMode || valueChanged(requested, c.frequency[static_cast<std::size_t>(mode)])
            || built) {
            FrequencyRecordQJ2 record;
            if (type == SIGNAL_NOISE && built) {
                record.low = 0x20;
                record.clockCode = 0x11;
                c.frequencyMode = 1;
            } else {
                double f = requested;
                if (mode == 0) {
                    signalFrequencyQJ2(record, f, capabilities());
                } else {
                    // The accumulator's address step follows the table as uploaded.
                    const uint32_t n
                        = dataLengthQJ2(static_cast<uint32_t>(type), s.symmetry,
                                        static_cast<uint32_t>(std::min<uint64_t>(s.dataLength, UINT32_MAX)));
                    sampleFrequencyQJ2(record, f, n, capabilities());
                }
                c.frequencyMode = mode;
                // Stores the request and not f, so that the next apply compares one request with
                // another.
                c.frequency[static_cast<std::size_t>(mode)] = requested;
            }
            // The 24-bit step goes out lowest byte first: the two bytes of low, then high.
            const uint8_t step[3]
                = {static_cast<uint8_t>(record.low), static_cast<uint8_t>(record.low >> 8), record.high};
            uint8_t stepBytes[3] = {step[0], step[1], step[2]};
            fx2()->writeRegisters(44, ByteSpan {3, stepBytes});
            fx2()->writeRegisterU16(52, record.divider);
            fx2()->writeRegisterU8(41, record.clockCode);
        }
    }

    c.generatorMode = s.generatorMode;
    const bool gated = !s.triggerInputs.empty() && s.triggerInputs[0].enabled;
    // DC is put out even when the generator is not started. Mode 1 adds 0x20 and an enabled first
    // trigger input 0x08, so 0xD7 becomes 0xF7, 0xDF or, with both, 0xFF.
    if (c.running || type == SIGNAL_DC) {
        writeControl(
            static_cast<uint8_t>(CONTROL_RUNNING | (s.generatorMode == 1 ? 0x20 : 0) | (gated ? 0x08 : 0)));
        if (s.generatorMode == 1 && !gated) {
            if (!fx2()->setGeneratorState(1))
                throw std::runtime_error("Failed to enable event");
            // The caller still holds the mutex, so a completion event that arrives at once waits
            // in eventBurstCompleted and then finds the flag set.
            c.burstPending = true;
        }
    }
}

void HardwareGeneratorQJ2::setAmplitudeAndOffset(int32_t type, uint64_t rangeIndex, double amplitude,
                                                 double offset)
{
    const DacSettingsQJ2 d = dacSettingsQJ2(m_calibration, type, rangeIndex, amplitude, offset);
    writeAmplitudeDacs(d.amplitudeFine, d.amplitudeCoarse, d.rangeCode);
    writeOffsetDacs(d.offsetFine, d.offsetCoarse, d.rangeCode);
}

// A failed DAC write leaves the output at values nobody knows: the cache forgets amplitude,
// offset and range so that the next apply programs them again.
void HardwareGeneratorQJ2::sendDac(uint8_t address, uint8_t value, uint8_t code)
{
    const uint8_t command[4] = {0xF4, address, value, code};
    uint8_t reply[2] = {};
    if (!fx2()->sendCommand(command, sizeof command, reply, sizeof reply)) {
        // 24 V lies outside the limits for amplitude and offset, and 8 is none of the range codes,
        // so a valid request differs from these values.
        m_cache.amplitude = 24.0;
        m_cache.offset = 24.0;
        m_cache.rangeCode = 8;
        throw std::runtime_error("cmd failed");
    }
}

void HardwareGeneratorQJ2::writeAmplitudeDacs(uint32_t fine, uint32_t coarse, uint8_t code)
{
    // The limits leave room for the neighbours sent below: 254 goes out as 255 and 253, and 1 as 2
    // and 0.
    const auto c = static_cast<uint8_t>(std::clamp<uint32_t>(coarse, 1, 254));
    const auto f = static_cast<uint8_t>(std::min<uint32_t>(fine, 255));
    const uint8_t previous = m_cache.rangeCode;
    // Both coarse DACs go to zero under the old range code before DAC 2 gets the transition value;
    // the new code first goes out with the new coarse values.
    sendDac(0, 0, previous);
    sendDac(4, 0, previous);
    sendDac(2, transition(code, previous), previous);
    sendDac(0, static_cast<uint8_t>(c + 1), code);
    sendDac(4, static_cast<uint8_t>(c - 1), code);
    sendDac(2, f, code);
    // Stored after the last write went through; a failed one has already set the code to 8 and
    // thrown.
    m_cache.rangeCode = code;
}

void HardwareGeneratorQJ2::writeOffsetDacs(uint32_t fine, uint32_t coarse, uint8_t code)
{
    const auto c = static_cast<uint8_t>(std::clamp<uint32_t>(coarse, 1, 254));
    sendDac(3, static_cast<uint8_t>(c + 1), code);
    sendDac(1, static_cast<uint8_t>(c - 1), code);
    // The fine offset is sent inverted: 0 goes out as 255 and 200 as 55.
    sendDac(5, static_cast<uint8_t>(fine <= 255 ? 255 - fine : 255), code);
}

void HardwareGeneratorQJ2::buildWaveform(const GeneratorSettings& settings, bool positive)
{
    const std::vector<uint16_t> table = waveformQJ2(settings, positive);
    const auto n = static_cast<uint32_t>(table.size());
    // The span shrinks as the table grows, so that length times span stays at 2^23. For 1024
    // samples k is 13, the span 8192 and the upload address 0xFFE000. An empty table counts 32
    // trailing zeros, which makes k negative and the span 0.
    const int k = 23 - std::countr_zero(n);
    const uint32_t span = k >= 0 ? (1u << k) : 0;
    std::vector<uint8_t> bytes(2 * std::size_t(n));
    for (std::size_t i = 0; i < n; ++i) {
        // Samples are sent low byte first, whatever the byte order of the host.
        bytes[2 * i] = static_cast<uint8_t>(table[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(table[i] >> 8);
    }
    if (!fx2()->uploadDataAt((0u - span) & 0xFFFFFF, span, bytes.data(), bytes.size())) {
        // The table in the instrument is unknown now: the next apply builds it again.
        m_cache.signalType = GeneratorSettings::SIGNAL_TYPE_NONE;
        throw std::runtime_error("cmd failed");
    }
}

} // namespace Morvak::QJ2
