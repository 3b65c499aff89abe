// Construction, destruction, the calibration's effect on the capability record, the io channel,
// the queries, Terrabel and the combination lines.
#include "drivers/qj3/hardware_oscilloscope_qj3.h"

#include "core/formats/iffchunk.h"
#include "core/runtime/ioresult.h"
#include "drivers/qj3/combidetect_qj3.h"
#include "drivers/qj3/family_qj3.h"
#include "drivers/qj3/protocol_qj3.h"
#include "drivers/qj3/qorbit_qj3.h"
#include "drivers/qj3/verify_qj3.h"
#include "usb/eepromblock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Morvak::QJ3 {

namespace {

// The code setTerrabelThreshold computes for 0.03 V (0.03 * 3.333 * 4095 / 2.4 = 170.6,
// truncated), written to each channel at construction.
constexpr uint16_t INITIAL_THRESHOLD = 170;
// One leading byte, the 65536 bytes of the image and four more bytes. The handler in io takes the
// image from in + 1 and reads none of the others.
constexpr uint32_t EEPROM_FLAGGED_INPUT = 65541;
constexpr int EEPROM_IMAGE_SIZE = 65536;

struct ProductNames {
    uint32_t productId;
    const char* name;
    const char* shortName;
};

// Searched from front to back by product id, so the rows need no order, but an id must appear
// once: a second row with the same id would never be reached.
constexpr std::array<ProductNames, 8> productNames {{
    {24, "Vantiqor QJ3", "QJ3"},
    {25, "Vantiqor QJ3 DIFF", "QJ3D"},
    {34, "Aerolanth QW3", "QW3"},
    {36, "Aerolanth QW3 DIFF", "QW3D"},
    {31, "RQB370009D", "RQB370009D"},
    {32, "RQB306009D", "RQB306009D"},
    {37, "RQB370009DW", "RQB370009DW"},
    {38, "RQB306009DW", "RQB306009DW"},
}};

// Sent in exactly this order. Some pairs repeat and some first values come back with another
// second value (0x0019 gets 0xA0 twice, then 0xE0), so sorting the list or dropping duplicates
// would change the sequence.
constexpr std::array<ClockRecordQJ3, 14> initialClock {{{0x0005, 0x01},
                                                        {0x000E, 0x74},
                                                        {0x0005, 0x01},
                                                        {0x000E, 0x74},
                                                        {0x0014, 0x08},
                                                        {0x0019, 0xA0},
                                                        {0x000E, 0x74},
                                                        {0x0005, 0x01},
                                                        {0x0014, 0x08},
                                                        {0x0019, 0xA0},
                                                        {0x0019, 0xE0},
                                                        {0x001E, 0xE0},
                                                        {0x0026, 0xE0},
                                                        {0x0005, 0x01}}};

// The order matters here too: the last two records both address 0x0F, first with 0x0200 and then
// with 0x0000, so the zero must stay last. The destructor sends the 0x0200 record again.
constexpr std::array<AdcRecordQJ3, 20> initialAdc {
    {{0x00, 0x0001}, {0x31, 0x0001}, {0x3A, 0x1010}, {0x3B, 0x1010}, {0x46, 0x0000},
     {0x53, 0x0000}, {0x25, 0x0000}, {0x26, 0xFFD0}, {0x27, 0x0000}, {0x55, 0x0000},
     {0x33, 0x0002}, {0x2A, 0x0000}, {0x2B, 0x0000}, {0x34, 0x0000}, {0x35, 0x0000},
     {0x36, 0x0000}, {0x37, 0x0000}, {0x12, 0x4666}, {0x0F, 0x0200}, {0x0F, 0x0000}}};

// Builds the value byte by byte, so p needs no alignment and the host's byte order plays no part:
// 78 56 34 12 gives 0x12345678. The casts come before the shifts because a byte promoted to int
// could be shifted into the sign bit.
uint32_t readLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The id is a literal of four characters plus its terminator. A null root, an absent chunk and one
// shorter than four bytes all give 0, so a caller that must tell these from a stored 0 has to look
// for the chunk itself.
uint32_t chunkU32(const IffChunk* root, const char (&id)[5])
{
    const IffChunk* chunk = root ? root->findChunk(IffChunk::makeId(id)) : nullptr;
    return chunk && chunk->getSize() >= 4 ? readLE32(chunk->getData()) : 0;
}

} // namespace

// An id without a row gives an empty string, not an error.
std::string productNameQJ3(uint32_t productId, bool shortName)
{
    for (const ProductNames& row : productNames)
        if (row.productId == productId)
            return shortName ? row.shortName : row.name;
    return {};
}

// Both pointers must be set: fx is dereferenced already for the base classes and the EEPROM during
// the calibration step. The body goes from power to calibration, capabilities, clock and ADC, and
// starts the event loop last. Outside the inner try blocks a device error leaves the constructor
// as an exception.
HardwareOscilloscopeQJ3::HardwareOscilloscopeQJ3(std::shared_ptr<FX3> fx, std::shared_ptr<EepromIFF> eeprom)
    : AbstractHardware(), AbstractHardwareUSB(fx->usb()), AbstractHardwareOscilloscopeFX3(fx, CHANNELS),
      m_eeprom(std::move(eeprom))
{
    m_rawType = DataRawType::UINT8;
    FX3& f = *fx3();

    info().hardwareVersionWords = {f.readRegisterU16(2), f.readRegisterU16(26)};
    for (const QorbitController& q : QORBITS)
        info().componentVersions.push_back(readQorbitVersion(f, q.i2cAddress));

    // The combination detector is optional. If it cannot be created the pointer stays null and the
    // oscilloscope still opens, which is why setCombineMode tests it before use.
    try {
        combiDetect() = std::make_unique<CombiDetectZCQQJ3>(fx3());
    } catch (const std::exception&) {
        combiDetect().reset();
    }

    // The programming needs the record's clock sources and the channels' kind before the
    // calibration is applied: both come from the family's limits of this product.
    {
        // A temporary record, because capabilities() is filled only further down, after the
        // calibration has been read. The channels are sized before the builder runs, as they are
        // for the real record.
        OscilloscopeCapabilities limits;
        limits.channels.resize(CHANNELS);
        buildCapabilitiesQJ3(limits, info().productId);
        // Four entries, so CHANNELS must not exceed four while the loop below indexes both lists.
        std::array<bool, 4> differential {};
        for (std::size_t c = 0; c < CHANNELS; ++c)
            differential[c] = limits.channels[c].differential != 0;
        // The callback captures this, so the programming object must not be used after this
        // oscilloscope is gone.
        m_programming = std::make_unique<ProgrammingQJ3>(fx3(), limits.clockSourceFrequencies, differential,
                                                         [this](std::chrono::microseconds d) { settle(d); });
    }

    // The common controller is powered before the channel controllers, with a millisecond before
    // each channel. The destructor switches off in the opposite order, channels first.
    f.i2cWriteRegU16(QJ3Qorbit::COMMON, QJ3Qorbit::POWER, 1);
    f.i2cWriteRegU8(QJ3Qorbit::COMMON, QJ3Qorbit::POWER_COMMON, 1);
    for (uint16_t c = 0; c < CHANNELS; ++c) {
        usbSleep(std::chrono::milliseconds(1));
        f.i2cWriteRegU8(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::POWER, 1);
    }
    for (uint16_t c = 0; c < CHANNELS; ++c) {
        m_programming->setChannelControl(c, 2048, 0x82400);
        // The shadow holds the last code written successfully, so an equal value saves the bus
        // write. A failure here is not fatal: the shadow keeps its old value and a later
        // setTerrabelThreshold with another code writes again.
        if (m_register32Shadow[c] != INITIAL_THRESHOLD) {
            try {
                f.i2cWriteRegU16(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::THRESHOLD,
                                 INITIAL_THRESHOLD);
                m_register32Shadow[c] = INITIAL_THRESHOLD;
            } catch (const std::exception&) {
            }
        }
        m_terrabelLatched[c] = false;
    }

    // Must come before applyCalibrationQJ3, which works from m_calibration alone, and before io
    // can compare an image's serial number and calibration date with it.
    m_calibration = parseCalibrationQJ3(*m_eeprom);
    info().serialNumber = m_calibration.serialNumber;
    info().calibrationDate = m_calibration.calibrationDate;
    info().extraValue = m_calibration.extraValue;
    info().flagA = m_calibration.flagByte;
    info().nameSuffix = m_calibration.nameSuffix;
    info().pcbVersionMajor = m_calibration.pcbMajor;
    info().pcbVersionMinor = m_calibration.pcbMinor;

    capabilities().channels.resize(CHANNELS);
    buildCapabilitiesQJ3(capabilities(), info().productId);
    SampleRateTableQJ3 table = SampleRateTableQJ3::forProduct(info().productId);
    // The twin has to exist before applyCalibrationQJ3 runs, since that method fetches it through
    // verify() and gives it the calibrated rates and memory size. It also receives the address of
    // the record that the calibration then narrows.
    setVerify(std::make_shared<HardwareOscilloscopeVerifyQJ3>(&capabilities(), table));
    applyCalibrationQJ3();

    m_programming->sendClockRecords(initialClock);
    m_programming->setClock(3, 1, 0, OscilloscopeSettings::CLOCK_OUTPUT_NONE);
    {
        // Eight records of five bytes that differ only in the last one, 40 bytes in total, filled
        // up with zeros to the length fx3PacketSize returns for them.
        std::vector<uint8_t> bytes;
        for (uint8_t v : {4, 4, 0, 2, 0, 0, 0, 0})
            bytes.insert(bytes.end(), {0x77, 8, 1, 0, v});
        bytes.resize(fx3PacketSize(bytes.size()), 0);
        // Unlike the threshold writes above, a failed transfer here ends the construction.
        if (!f.bulkWrite(bytes.data(), static_cast<uint32_t>(bytes.size())))
            throw std::runtime_error("cmd failed");
    }
    m_programming->sendAdcRecords(initialAdc);
    m_programming->setAdcMode(5, 0x0F);
    // Started last, so that events are handled only once the calibration, the twin and the
    // converters are set up.
    startEventLoop();
}

HardwareOscilloscopeQJ3::~HardwareOscilloscopeQJ3()
{
    // The loop is stopped before the controllers lose power, and the slots are disconnected so
    // that listeners get no further events from an object being destroyed.
    stopEventLoop();
    eventSignal().disconnect_all_slots();
    // Best effort: a failing write ends the device part, the destruction goes on.
    try {
        FX3& f = *fx3();
        for (uint16_t c = 0; c < CHANNELS; ++c)
            f.i2cWriteRegU8(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::POWER, 0);
        f.i2cWriteRegU8(QJ3Qorbit::COMMON, QJ3Qorbit::POWER_COMMON, 0);
        for (uint16_t c = 0; c < CHANNELS; ++c) {
            m_terrabelLatched[c] = false;
            // Each channel has its own try, so one that does not answer keeps neither the other
            // channels nor the reset and shutdown below from running.
            try {
                f.i2cWriteRegU8(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::TERRABEL, 0);
            } catch (const std::exception&) {
            }
        }
        resetQorbits(fx3());
        const AdcRecordQJ3 adc[1] = {{0x0F, 0x0200}};
        m_programming->sendAdcRecords(adc);
        const ClockRecordQJ3 clock[2] = {{0x0032, 0x40}, {0x0034, 0x40}};
        m_programming->sendClockRecords(clock);
        usbSleep(std::chrono::milliseconds(1));
        // Last of the device steps, because all the writes above go through this same FX3.
        f.shutdown();
    } catch (const std::exception&) {
    }
}

// Narrows the record that buildCapabilitiesQJ3 has just filled. List entries are erased, rates
// only lowered and coupling bits only cleared, so applying another calibration needs a freshly
// built record first.
void HardwareOscilloscopeQJ3::applyCalibrationQJ3()
{
    info().name = productNameQJ3(info().productId, false);
    info().shortName = productNameQJ3(info().productId, true);

    OscilloscopeCapabilities& caps = capabilities();
    // Resolutions the unit does not offer go with their entries in every per-resolution list.
    for (std::size_t i = caps.resolutions.size(); i-- > 0;) {
        // The loop runs from the last index down, so an erase never shifts an entry still to be
        // visited. With resolutions {8, 12, 14} and a unit offering 8 and 14, index 1 goes here
        // and in each list below that is long enough, which keeps the lists parallel.
        const uint8_t bits = caps.resolutions[i];
        if (std::find(m_calibration.resolutions.begin(), m_calibration.resolutions.end(), bits)
            != m_calibration.resolutions.end())
            continue;
        const auto at = static_cast<std::ptrdiff_t>(i);
        caps.resolutions.erase(caps.resolutions.begin() + at);
        for (auto* list : {&caps.sampleRateMaxStream, &caps.sampleRateMaxBlock, &caps.sampleRateMinStream,
                           &caps.sampleRateMinBlock})
            if (i < list->size())
                list->erase(list->begin() + at);
        if (i < caps.enhancedResolutions.size())
            caps.enhancedResolutions.erase(caps.enhancedResolutions.begin() + at);
    }
    // The slower of the USB connection and the unit's calibration sets the limit. It is needed
    // before the loop below, which derives the streaming rates from it.
    caps.streamDataRateMax = std::min(usb()->getDataStreamRateMax(), m_calibration.maxStreamDataRate);
    const auto& t = m_calibration.maxSampleRates;
    for (std::size_t i = 0; i < caps.resolutions.size(); ++i) {
        const uint8_t bits = caps.resolutions[i];
        // Bytes per sample: one up to 8 bits, two above. A stream limit of 200e6 thus allows 200e6
        // samples per second at 8 bits but 100e6 at 12 bits.
        const double s = bits <= 8 ? 1.0 : 2.0;
        // The calibrated top rate for this resolution. At 16 bits it is a sixteenth of the 14-bit
        // rate, so 125e6 becomes 7.8125e6. A resolution not named here is held to 1.0.
        const double m = bits == 8 ? t[0]
            : bits == 12           ? t[3]
            : bits == 14           ? t[5]
            : bits == 16           ? t[5] / 16
                                   : 1.0;
        if (i < caps.sampleRateMaxBlock.size())
            caps.sampleRateMaxBlock[i] = std::min(caps.sampleRateMaxBlock[i], m);
        if (i < caps.sampleRateMaxStream.size())
            caps.sampleRateMaxStream[i]
                = std::min({caps.sampleRateMaxStream[i], m, caps.streamDataRateMax / s});
    }
    // Entry 1 takes the unit's own memory, entry 0 the host's stream memory. The latter is divided
    // by the whole bytes per sample times four: 8 bits give (8 + 7) / 8 * 4 = 4, 12 bits give 8.
    // It uses the first resolution left after the erasing above.
    caps.recordLengthMax[1] = m_calibration.memorySize;
    if (!caps.resolutions.empty())
        caps.recordLengthMax[0] = usb()->getDataStreamMemorySizeMax()
            / ((static_cast<uint64_t>(caps.resolutions[0]) + 7) / 8 * 4);
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        OscilloscopeChannelCapabilities& ch = caps.channels[c];
        const ChannelCalibrationQJ3& cal = m_calibration.channels[c];
        ch.tenaxil = cal.hasTenaxil ? 1 : 0;
        ch.terrabel = cal.hasTerrabel ? 1 : 0;
        // Both the channel and the unit must support resistance for the coupling to remain. The
        // bit is widened to 64 bits before it is inverted; a 32-bit mask would also clear the
        // upper half of couplings.
        if (!cal.resistanceEnabled || m_calibration.resistanceKind == 0)
            ch.couplings &= ~uint64_t {1u << COUPLING_RESISTANCE};
        ch.bandwidths.assign(cal.bandwidth.begin(), cal.bandwidth.end());
        // The last of the 36 values stored per channel, at index 35, 71, 107 and so on. It is the
        // distance from raw zero to either end of the range: 100 gives 28 to 228 around 128.
        const uint64_t d = m_calibration.edra[36 * c + 35];
        m_rawZero[c] = 128;
        m_rawMax[c] = 128 + d;
        m_rawMin[c] = 128 - d;
    }
    // The table is copied, changed and set back, so its other fields keep what forProduct gave
    // them. A twin of another type is left alone.
    if (auto twin = std::dynamic_pointer_cast<HardwareOscilloscopeVerifyQJ3>(verify())) {
        SampleRateTableQJ3 table = twin->table();
        table.maxRates = m_calibration.maxSampleRates;
        table.memorySamples = m_calibration.memorySize;
        twin->setTable(table);
    }
}

CombiDetectZCQQJ3* HardwareOscilloscopeQJ3::combineDetector()
{
    // The cast is unchecked and relies on the constructor storing only this type. A null pointer
    // stays null.
    return static_cast<CombiDetectZCQQJ3*>(combiDetect().get());
}

// ---- queries ----

bool HardwareOscilloscopeQJ3::isTimeoutTriggered()
{
    RecursiveMutexLock hold(m_runMutex);
    return m_timeoutTriggered;
}

bool HardwareOscilloscopeQJ3::isForceTriggered()
{
    RecursiveMutexLock hold(m_runMutex);
    return m_forceTriggered;
}

bool HardwareOscilloscopeQJ3::isChannelTriggered(uint16_t channel)
{
    RecursiveMutexLock hold(m_runMutex);
    return channel < CHANNELS && m_channelTriggered[channel];
}

bool HardwareOscilloscopeQJ3::isTriggerInputTriggered(uint32_t id)
{
    RecursiveMutexLock hold(m_runMutex);
    const auto& inputs = capabilities().triggerInputs;
    // The flags are parallel to the trigger inputs by index, and the loop stops at the shorter
    // list. An id that is not found counts as not triggered.
    for (std::size_t i = 0; i < inputs.size() && i < m_inputTriggered.size(); ++i)
        if (inputs[i].id == id)
            return m_inputTriggered[i];
    return false;
}

uint64_t HardwareOscilloscopeQJ3::getValidPreSampleCount()
{
    RecursiveMutexLock hold(m_runMutex);
    // The sign is tested before the cast, because a negative count would turn into a huge unsigned
    // one. A count of -20 gives 0, and 500 with 300 pre-samples gives 300.
    return m_validCount > 0 ? std::min<uint64_t>(static_cast<uint64_t>(m_validCount), m_preSamples) : 0;
}

uint64_t HardwareOscilloscopeQJ3::getDataRawMin(uint16_t channel)
{
    // The raw limits are read atomically without m_runMutex. A channel out of range reads as 0 in
    // all three getters.
    return channel < CHANNELS ? m_rawMin[channel].load() : 0;
}

uint64_t HardwareOscilloscopeQJ3::getDataRawZero(uint16_t channel)
{
    return channel < CHANNELS ? m_rawZero[channel].load() : 0;
}

uint64_t HardwareOscilloscopeQJ3::getDataRawMax(uint16_t channel)
{
    return channel < CHANNELS ? m_rawMax[channel].load() : 0;
}

// The counter value at which the sample counter wraps, in samples per channel: 0x10000000 divided
// by channels and bytes per sample. Two channels at 12 bits give 0x10000000 / 4 = 0x4000000. Three
// channels count as four, hence the fixed values at the end. With no channel enabled it is 0,
// which setSampleCounter takes as no wrapping.
uint64_t HardwareOscilloscopeQJ3::getSampleCounterModulus()
{
    RecursiveMutexLock hold(m_runMutex);
    const uint32_t n = m_enabledCount;
    if (n == 0)
        return 0;
    if (n <= 2)
        return 0x10000000u / (n * (m_resolution == 8 ? 1u : 2u));
    return m_resolution == 8 ? 0x4000000u : 0x2000000u;
}

uint64_t HardwareOscilloscopeQJ3::getSampleCounter()
{
    return m_sampleCounter.load();
}

void HardwareOscilloscopeQJ3::setSampleCounter(uint64_t v)
{
    const auto period = static_cast<int64_t>(getSampleCounterModulus());
    RecursiveMutexLock hold(m_runMutex);
    int64_t diff = static_cast<int64_t>(v) - static_cast<int64_t>(uint64_t {m_sampleCounter.load()});
    m_sampleCounter = static_cast<uint32_t>(v);
    // The step modulo the period, taken the short way: a counter written below its old value
    // across the wrap is a step back, not one of almost two periods forward.
    if (period > 0) {
        // The remainder keeps the sign of diff in C++, so the period is added and the remainder
        // taken again to land in 0 to period - 1. With a period of 67108864, going from 67108860
        // to 10 gives -67108850, then 14, a step forward. The reverse gives 67108850, more than
        // half, and becomes -14.
        diff = ((diff % period) + period) % period;
        if (diff > period / 2)
            diff -= period;
    }
    // Kept signed: a step back past the first recorded sample leaves none valid, and a step
    // forward again counts from there, never wrapping round to a count of them all.
    m_validCount += diff;
}

bool HardwareOscilloscopeQJ3::getCombineTriggerFlag()
{
    RecursiveMutexLock hold(m_runMutex);
    return m_statusFlag;
}

uint8_t HardwareOscilloscopeQJ3::getTimestampStep() const
{
    // The step halves as channels are added: 8 for one channel, 4 for two, 2 for three or more. No
    // enabled channel counts as one.
    return m_enabledCount < 2 ? 8 : m_enabledCount == 2 ? 4 : 2;
}

// ---- Terrabel and combination ----

bool HardwareOscilloscopeQJ3::setTerrabelEnabled(uint16_t channel, bool enabled)
{
    if (channel >= CHANNELS)
        return false;
    try {
        // Cleared for switching on as well as off, and before the write, so the latch is gone even
        // when the write fails and false is returned.
        m_terrabelLatched[channel] = false;
        fx3()->i2cWriteRegU8(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + channel), QJ3Qorbit::TERRABEL,
                             enabled ? 1 : 0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool HardwareOscilloscopeQJ3::setTerrabelThreshold(uint16_t channel, double volts)
{
    // NaN would pass through the clamp below unchanged, and converting it to an integer is
    // undefined, so non-finite values are refused first.
    if (channel >= CHANNELS || !std::isfinite(volts))
        return false;
    try {
        // Converts volts to a register code, scaled by 3.333 with 2.4 / 4095 volts per step: 1.0 V
        // gives 5686.9, truncated to 5686. Negative voltages become 0, and the upper clamp keeps
        // the cast to 16 bits in range.
        const double scaled = std::clamp(std::trunc(volts * 3.333 / (2.4 / 4095)), 0.0, 65535.0);
        const auto code = static_cast<uint16_t>(scaled);
        RecursiveMutexLock hold(m_runMutex);
        // Has to precede the comparison, because the shadow alone decides whether the write is
        // skipped.
        forgetShadowsAfterFailure();
        if (m_register32Shadow[channel] != code) {
            fx3()->i2cWriteRegU16(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + channel), QJ3Qorbit::THRESHOLD,
                                  code);
            // Updated only after the write returned. If it throws, the old value stays and the
            // next call with this code tries again.
            m_register32Shadow[channel] = code;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void HardwareOscilloscopeQJ3::setCombineMode(int32_t mode)
{
    AbstractHardwareOscilloscopeFX3::setCombineMode(mode);
    {
        RecursiveMutexLock hold(m_runMutex);
        // Each mode change drops the clock trim, so a trim set through CLOCK_TRIM_PPM has to be
        // set again afterwards.
        m_programming->clockTrim = 0.0;
        m_programming->combineMode = mode;
    }
    try {
        // Mode 1 sets register 132 to 1, mode 2 sets register 133 to 2 and drops the auxiliary
        // line, and other modes leave both registers at 0 with the line raised. An exception skips
        // the remaining writes.
        fx3()->writeRegisterU8(132, mode == 1 ? 1 : 0);
        if (auto* detector = combineDetector())
            detector->setAuxLine(1, mode != 2);
        fx3()->writeRegisterU8(133, mode == 2 ? 2 : 0);
    } catch (const std::exception&) {
        // The mode is taken; the lines follow with the next start.
    }
}

// ---- io ----

bool HardwareOscilloscopeQJ3::isBlockOfThisUnit(const uint8_t* image, uint64_t length)
{
    if (!image || length != EEPROM_IMAGE_SIZE)
        return false;
    const std::shared_ptr<EepromIFF> tree = verifyEepromImage(image, EEPROM_IMAGE_SIZE);
    const IffChunk* root = tree ? tree->getRoot() : nullptr;
    // Presence is tested separately because chunkU32 returns 0 for a missing chunk, which would
    // otherwise equal a serial number of 0.
    if (!root || !root->findChunk(IffChunk::makeId("ESN ")))
        return false;
    return chunkU32(root, "ESN ") == m_calibration.serialNumber
        && chunkU32(root, "CALD") == m_calibration.calibrationDate;
}

uint32_t HardwareOscilloscopeQJ3::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                     uint32_t* outLength)
{
    // Finishes the queries that take no input. The caller's length must equal the size exactly, a
    // larger buffer is refused too, and out is untouched on refusal.
    const auto answer = [&](const void* value, uint32_t size) -> uint32_t {
        if (inLength != 0)
            return IoResult::BAD_ARGUMENTS;
        if (!out || !outLength || *outLength != size)
            return IoResult::BAD_ARGUMENTS;
        std::memcpy(out, value, size);
        return IoResult::DONE;
    };
    const bool noOutput = !outLength || *outLength == 0;
    try {
        switch (id) {
        case QJ3Io::EEPROM_WRITE_FLAGGED: {
            if (!in || inLength != EEPROM_FLAGGED_INPUT)
                return IoResult::BAD_ARGUMENTS;
            // An output buffer gives BAD_OUTPUT here, while EEPROM_WRITE answers the same case
            // with BAD_ARGUMENTS.
            if (!noOutput)
                return IoResult::BAD_OUTPUT;
            // The image must be this unit's, signed; written through the checked writer, which
            // reads back what it wrote. The flag byte no longer bypasses anything.
            const uint8_t* image = in + 1;
            if (!isBlockOfThisUnit(image, EEPROM_IMAGE_SIZE))
                return IoResult::NOT_AVAILABLE;
            return fx3()->writeEepromImage(image, EEPROM_IMAGE_SIZE) ? IoResult::DONE
                                                                     : IoResult::NOT_AVAILABLE;
        }
        case QJ3Io::COMMON_REGISTER_31: {
            // Checked before the bus access, so a malformed call causes no register read.
            if (inLength != 0 || !out || !outLength || *outLength != 1)
                return IoResult::BAD_ARGUMENTS;
            const uint8_t v = fx3()->i2cReadRegU8(QJ3Qorbit::COMMON, QJ3Qorbit::TENAXIL);
            return answer(&v, 1);
        }
        case QJ3Io::SET_COMMON_REGISTER_31:
            if (!in || inLength != 1 || !noOutput)
                return IoResult::BAD_ARGUMENTS;
            fx3()->i2cWriteRegU8(QJ3Qorbit::COMMON, QJ3Qorbit::TENAXIL, in[0]);
            return IoResult::DONE;
        case QJ3Io::TEMPERATURE: {
            // The sensor is read before the arguments are checked.
            const uint16_t code = fx3()->i2cReadRegU16(QJ3Qorbit::COMMON, QJ3Qorbit::TEMPERATURE);
            // The code becomes volts at 2.4 / 4095 per step, then degrees with an offset of 0.5 V
            // and 0.01 V per degree: 1280 is about 0.750 V, or 25.0 degrees.
            const float celsius = static_cast<float>((code * 2.4 / 4095 - 0.5) / 0.01);
            return answer(&celsius, 4);
        }
        case QJ3Io::FULL_SPEED_MODEL: {
            // Answers 1 only if the 8-bit rate is 1e9 within the tolerance and the memory has the
            // default size; a unit calibrated to 500e6 answers 0.
            const uint8_t v = std::fabs(m_calibration.maxSampleRates[0] - 1e9) < 1e-6
                    && m_calibration.memorySize == QJ3_DEFAULT_MEMORY_SIZE
                ? 1
                : 0;
            return answer(&v, 1);
        }
        case QJ3Io::CHANNEL_FLAG: {
            if (!in || inLength != 2 || !out || !outLength || *outLength != 1)
                return IoResult::BAD_ARGUMENTS;
            // The channel arrives as two bytes, low byte first: {2, 0} is channel 2, while {0, 1}
            // is 256 and refused. The result is written directly because answer rejects calls with
            // input.
            const uint16_t c = static_cast<uint16_t>(in[0] | in[1] << 8);
            if (c >= CHANNELS)
                return IoResult::BAD_ARGUMENTS;
            *static_cast<uint8_t*>(out) = m_calibration.channels[c].flag ? 1 : 0;
            return IoResult::DONE;
        }
        case QJ3Io::TIMESTAMP_INFO: {
            const uint8_t v = 1;
            return answer(&v, 1);
        }
        case QJ3Io::TIMESTAMP_WORD_1:
        case QJ3Io::TIMESTAMP_WORD_2: {
            RecursiveMutexLock hold(m_runMutex);
            const uint16_t v = m_timestampWords[id == QJ3Io::TIMESTAMP_WORD_1 ? 0 : 1];
            return answer(&v, 2);
        }
        case QJ3Io::TIMESTAMP_STEP: {
            const uint8_t v = getTimestampStep();
            return answer(&v, 1);
        }
        case QJ3Io::TRIGGER_TIMESTAMP: {
            const uint32_t v = m_triggerTimestamp;
            return answer(&v, 4);
        }
        case QJ3Io::TRIGGER_OFFSET: {
            const uint32_t v = m_triggerOffset;
            return answer(&v, 4);
        }
        case QJ3Io::CLOCK_TRIM_PPM: {
            if (!in || inLength != 8 || !noOutput)
                return IoResult::BAD_ARGUMENTS;
            double ppm;
            // Copied rather than cast, since the byte buffer need not be aligned for a double. The
            // value must be in the host's own format.
            std::memcpy(&ppm, in, 8);
            if (!isValidClockTrimQJ3(ppm))
                return IoResult::BAD_ARGUMENTS;
            RecursiveMutexLock hold(m_runMutex);
            // Only stored here, under the same mutex setCombineMode holds when it resets the
            // value.
            m_programming->clockTrim = ppm;
            return IoResult::DONE;
        }
        case QJ3Io::EEPROM_COMPARE:
        case QJ3Io::EEPROM_WRITE: {
            const bool compare = id == QJ3Io::EEPROM_COMPARE;
            if (!in || inLength != EEPROM_IMAGE_SIZE)
                return IoResult::BAD_ARGUMENTS;
            // Comparing needs exactly one output byte, writing must have none. Both then require
            // an image of this unit.
            if (compare ? (!out || !outLength || *outLength != 1) : !noOutput)
                return IoResult::BAD_ARGUMENTS;
            if (!isBlockOfThisUnit(in, inLength))
                return IoResult::NOT_AVAILABLE;
            // The answer is 0 for an equal signature and 1 for a different one.
            if (compare) {
                *static_cast<uint8_t*>(out) = fx3()->hasSameEepromSignature(in, EEPROM_IMAGE_SIZE) ? 0 : 1;
                return IoResult::DONE;
            }
            return fx3()->writeEepromImage(in, EEPROM_IMAGE_SIZE) ? IoResult::DONE : IoResult::NOT_AVAILABLE;
        }
        default:
            break;
        }
    } catch (const std::exception&) {
        // Device errors thrown in the cases above end here as a result code.
        return IoResult::NOT_AVAILABLE;
    }
    // Reached by ids this class does not handle. It lies outside the try block, so exceptions of
    // the base class pass on to the caller.
    return AbstractHardwareOscilloscopeFX3::io(id, in, inLength, out, outLength);
}

} // namespace Morvak::QJ3
