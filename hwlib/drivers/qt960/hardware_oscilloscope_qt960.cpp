/*
 * Runs a QT960 stream measurement, from the calibration read in the constructor to the
 * configuration packet sent at start. start picks the clock and divider, stores the range, clock
 * and raw limits in atomics, builds the packet and sends it once the data stream is running. io
 * only stores or drops the extension block, under its mutex, so a change reaches the instrument
 * with the next start. The getDataRaw methods report the limits that start and the data-ready
 * handler keep up to date.
 */
#include "drivers/qt960/hardware_oscilloscope_qt960.h"

#include "core/formats/byteorder.h"
#include "core/runtime/ioresult.h"
#include "drivers/qt960/family_qt960.h"
#include "drivers/qt960/verify_qt960.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Morvak::QT960 {

namespace {

constexpr double PACKET_CLOCK_200K = 200'000;
constexpr double PACKET_CLOCK_250K = 250'000;
constexpr uint32_t PRODUCT_ID_QT960 = 19;

// The bytes are put together by shifts, so the result does not depend on the host's byte order; 00
// 00 80 3F gives 0x3F800000, which is 1.0. The copy through memcpy reinterprets the bits without
// breaking the aliasing rules.
float floatAt(const uint8_t* bytes, std::size_t at)
{
    const uint32_t bits = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16
        | uint32_t(bytes[at + 3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Nearest integer (halves away from zero) of x limited to [lo, hi]; the limits apply in double
// first, so that no product of the host's values reaches an integer conversion out of range.
int64_t nearestWithin(double x, double lo, double hi)
{
    // std::clamp would pass a NaN through, and converting that to an integer is undefined.
    if (std::isnan(x))
        return static_cast<int64_t>(lo);
    return static_cast<int64_t>(std::round(std::clamp(x, lo, hi)));
}

} // namespace

// The caller must supply all 36 bytes, since only a pointer arrives here; io checks the length
// first. Byte 17 is the spare one and is skipped.
std::optional<ExtensionQT960> ExtensionQT960::decode(const uint8_t* bytes)
{
    ExtensionQT960 e;
    for (std::size_t k = 0; k < 4; ++k)
        e.levels[k] = floatAt(bytes, 4 * k);
    e.mode = bytes[16];
    e.value = static_cast<uint16_t>(bytes[18] | bytes[19] << 8);
    e.time0 = floatAt(bytes, 20);
    e.time1 = floatAt(bytes, 24);
    e.frequency0 = floatAt(bytes, 28);
    e.frequency1 = floatAt(bytes, 32);
    const bool finite
        = std::all_of(e.levels.begin(), e.levels.end(), [](float v) { return std::isfinite(v); })
        && std::isfinite(e.time0) && std::isfinite(e.time1);
    // Zero has to be refused as well, because buildPacketQT960 divides by both frequencies.
    const auto positive = [](float f) { return std::isfinite(f) && f > 0.0f; };
    if (!finite || !positive(e.frequency0) || !positive(e.frequency1))
        return std::nullopt;
    return e;
}

std::array<uint8_t, 29> buildPacketQT960(uint16_t packetSize, bool clock200k, uint32_t divider,
                                         bool highVoltage, const ExtensionQT960* extension,
                                         const RawLimitsQT960& limits, double rangeValue)
{
    std::array<uint8_t, 29> p {};
    p[0] = 5;
    p[1] = 1; // stream mode
    writeLE16(&p[2], packetSize);
    p[4] = clock200k ? 1 : 0;
    // The instrument gets the divider less one, so a divider of 1 is sent as 0. A divider of 0
    // would wrap around; snapSampleRateQT960 returns at least 1.
    writeLE32(&p[5], divider - 1);
    p[9] = highVoltage ? 1 : 0;
    // Without an extension, bytes 10 to 28 stay zero and the packet keeps its full length.
    if (!extension)
        return p;
    const double clock = clock200k ? PACKET_CLOCK_200K : PACKET_CLOCK_250K;
    const double rmin = static_cast<double>(limits.min);
    const double rmax = static_cast<double>(limits.max);
    // m is codes per volt over the span from -rangeValue to +rangeValue, and u is the code of 0 V.
    // Limits of -8000 and 8000 on the 20 V range give m = 400, so a level of 5 V becomes 2000, and
    // one of 30 V is held at 8000.
    const double m = (rmax - rmin) / (2.0 * rangeValue);
    const double u = static_cast<double>((limits.max + limits.min) / 2);
    p[10] = extension->mode;
    for (std::size_t k = 0; k < 4; ++k) {
        const double level = static_cast<double>(extension->levels[k]) * m + u;
        // Clamping needs rmin <= rmax, which holds because the parser accepts rising code pairs
        // only. The limits fit 16 bits because no range of the model exceeds its slot's
        // calibration range.
        writeLE16(&p[11 + 2 * k],
                  static_cast<uint16_t>(static_cast<int16_t>(nearestWithin(level, rmin, rmax))));
    }
    // Times are sent as ticks of the selected clock: 0.01 s at 250 kHz is 2500. The word is full
    // at 65535 ticks, about 0.26 s at that clock.
    writeLE16(&p[19], static_cast<uint16_t>(nearestWithin(double(extension->time0) * clock, 0, 65535)));
    writeLE16(&p[21], extension->value);
    writeLE16(&p[23], static_cast<uint16_t>(nearestWithin(double(extension->time1) * clock, 1, 65535)));
    // This is half a period in ticks, so 50 Hz at 200 kHz gives 2000. frequency1 comes before
    // frequency0 in the packet, the reverse of their order in the extension block.
    writeLE16(&p[25], static_cast<uint16_t>(nearestWithin(clock / (2.0 * extension->frequency1), 1, 32767)));
    writeLE16(&p[27], static_cast<uint16_t>(nearestWithin(clock / (2.0 * extension->frequency0), 1, 32767)));
    return p;
}

HardwareOscilloscopeQT960::HardwareOscilloscopeQT960(std::shared_ptr<FX2> fx2,
                                                     std::shared_ptr<EepromIFF> eeprom)
    : AbstractHardware(), AbstractHardwareUSB(fx2->usb()), AbstractHardwareOscilloscopeFX2(fx2, 1),
      m_eeprom(std::move(eeprom))
{
    setVerify(createVerifyQT960(&capabilities(), PRODUCT_ID_QT960));
    m_measureMode = MODE_NONE;
    m_rawType = DataRawType::INT16;
    m_clipRawCodes = true;
    // The raw limits are the codes at the range's ends: the top code is the full range value.
    m_rangeMaxReachable = true;
    const uint16_t version = fx2->readRegisterU16(3);
    const uint8_t revision = fx2->readRegisterU8(1);
    info().hardwareVersionWords = {version, revision};
    // A missing EEPROM object is passed on as a null root, which the parser reports as "Invalid
    // root".
    m_calibration = parseCalibrationQT960(m_eeprom ? m_eeprom->getRoot() : nullptr);
    applyIdentityQT960(m_calibration, info());
    const uint64_t streamMemory = usb()->getDataStreamMemorySizeMax();
    // The builder assigns whole fields, so it has to run before the adjustment; the other way
    // round it would overwrite the instrument's own limits.
    buildCapabilitiesQT960(capabilities(), PRODUCT_ID_QT960);
    adjustCapabilitiesQT960(capabilities(), m_calibration, streamMemory);
    // The loop starts last because its data-ready handler uses the calibration and the
    // capabilities set above.
    startEventLoop();
}

HardwareOscilloscopeQT960::~HardwareOscilloscopeQT960()
{
    // The loop has to end here, while the members its handler reads still exist.
    stopEventLoop();
}

void HardwareOscilloscopeQT960::updateRawLimits()
{
    const auto& ranges = capabilities().channels.at(0).ranges[0];
    const RawLimitsQT960 limits
        = rawLimitsQT960(m_calibration, ranges, m_rangeIndex.load(), m_clock200k.load());
    m_rawMin.store(limits.min);
    m_rawMax.store(limits.max);
}

void HardwareOscilloscopeQT960::eventDataReady()
{
    // The limits are refreshed first, so that the base handler works with those of the current
    // range and clock.
    updateRawLimits();
    AbstractHardwareOscilloscopeFX2::eventDataReady();
}

bool HardwareOscilloscopeQT960::start(const OscilloscopeSettings& settings, bool)
{
    const auto& ranges = capabilities().channels.at(0).ranges[0];
    bool enabled = false;
    uint64_t rangeIndex = m_rangeIndex.load();
    if (!settings.channels.empty()) {
        const OscilloscopeChannelSettings& channel = settings.channels.front();
        enabled = channel.enabled != 0;
        m_channelEntries.at(0).enabled = enabled;
        if (enabled) {
            m_channelEntries.at(0).coupling = channel.coupling;
            rangeIndex = channel.rangeIndex;
        }
    } else {
        m_channelEntries.at(0).enabled = false;
    }
    // With the channel disabled or absent, this checks the range index kept from the last start.
    if (rangeIndex >= ranges.size())
        throw std::out_of_range("range index");
    const bool highVoltage = enabled && calibrationSlotQT960(rangeIndex) == 1;

    double rate = settings.sampleRate;
    uint64_t length = settings.recordLength;
    const uint32_t factor
        = findStreamBlockFactor(rate, length, settings.resolution, std::vector<bool> {true});
    // Returning here leaves the stored rate, length, range and raw limits of the last start in
    // place.
    if (factor == 0)
        return false;
    m_streamBlockFactor = factor;
    m_sampleRate = rate;
    m_recordLength = length;
    m_resolution = settings.resolution;
    m_preSamples = 0;

    bool clock200k = false;
    const uint32_t divider = snapSampleRateQT960(rate, clock200k);
    m_rangeIndex.store(rangeIndex);
    m_clock200k.store(clock200k);
    m_rangeIndexes.at(0) = rangeIndex;
    const RawLimitsQT960 limits = rawLimitsQT960(m_calibration, ranges, rangeIndex, clock200k);
    m_rawMin.store(limits.min);
    m_rawMax.store(limits.max);

    std::array<uint8_t, 29> packet;
    {
        // The pointer into m_extension is valid only under the lock, since io may replace or reset
        // the block from elsewhere. The finished packet is a copy and can be sent after the lock
        // is released.
        MutexLock lock(m_extensionMutex);
        packet = buildPacketQT960(getDataPacketSize(), clock200k, divider, highVoltage,
                                  m_extension ? &*m_extension : nullptr, limits, ranges[rangeIndex]);
    }

    if (startDataStream(rate, length, 180.0, 128) == 0)
        return false;
    // From here the stream runs: a start that fails stops it again, so that no stream is left
    // reading from an instrument that was never configured.
    bool configured = false;
    try {
        configured = sendConfiguration(packet.data(), static_cast<uint32_t>(packet.size()));
    } catch (...) {
        // An error while stopping is swallowed so that the caller gets the original one from
        // sendConfiguration.
        try {
            stopDataStream();
        } catch (const std::exception&) {
        }
        m_measureMode = MODE_NONE;
        throw;
    }
    if (!configured) {
        try {
            stopDataStream();
        } catch (const std::exception&) {
        }
        m_measureMode = MODE_NONE;
    }
    return configured;
}

uint64_t HardwareOscilloscopeQT960::getDataRawMin(uint16_t)
{
    // Negative limits travel as two's complement, so -8000 is returned as 2^64 - 8000 and a cast
    // back to int64_t restores it.
    return static_cast<uint64_t>(m_rawMin.load());
}

uint64_t HardwareOscilloscopeQT960::getDataRawZero(uint16_t)
{
    // This is the same truncating midpoint that buildPacketQT960 uses for its 0 V code; -7425 and
    // 7625 give 100.
    return static_cast<uint64_t>((m_rawMax.load() + m_rawMin.load()) / 2);
}

uint64_t HardwareOscilloscopeQT960::getDataRawMax(uint16_t)
{
    return static_cast<uint64_t>(m_rawMax.load());
}

uint32_t HardwareOscilloscopeQT960::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                       uint32_t* outLength)
{
    if (id == QT960Io::EXTENSION_SET) {
        if (!in || inLength != ExtensionQT960::SIZE)
            return IoResult::BAD_ARGUMENTS;
        // Neither request returns data, so even a lone outLength pointer is refused.
        if (out || outLength)
            return IoResult::BAD_OUTPUT;
        auto extension = ExtensionQT960::decode(in);
        if (!extension)
            return IoResult::BAD_ARGUMENTS;
        MutexLock lock(m_extensionMutex);
        m_extension = *extension;
        return IoResult::DONE;
    }
    if (id == QT960Io::EXTENSION_OFF) {
        if (in || inLength != 0)
            return IoResult::BAD_ARGUMENTS;
        if (out || outLength)
            return IoResult::BAD_OUTPUT;
        MutexLock lock(m_extensionMutex);
        m_extension.reset();
        return IoResult::DONE;
    }
    return AbstractHardwareOscilloscopeFX2::io(id, in, inLength, out, outLength);
}

} // namespace Morvak::QT960
