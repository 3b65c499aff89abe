#include "drivers/qj9/hardware_oscilloscope_qj9.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/formats/byteorder.h"
#include "core/samples/saturate.h"
#include "drivers/common/block_read_fx2.h"
#include "drivers/common/capability_helpers.h"
#include "drivers/qj9/family_qj9.h"
#include "drivers/qj9/product_qj9.h"
#include "drivers/qj9/verify_qj9.h"

namespace Morvak::QJ9 {

namespace {

constexpr uint16_t REGISTER_CONTROL = 1;
constexpr uint16_t REGISTER_STATUS = 2;
constexpr uint16_t REGISTER_POSITION = 3;
constexpr uint16_t REGISTER_VERSION_HIGH = 10;
constexpr uint16_t REGISTER_VERSION_LOW = 13;
constexpr uint8_t CONTROL_VALUE = 0xC0;
constexpr uint8_t TENAXIL_RELAY = 0xE4;
constexpr std::size_t TENAXIL_RANGE = 4;
constexpr uint8_t INITIAL_RELAY = 0x48;
constexpr std::size_t INITIAL_RANGE = 8;
constexpr uint32_t COUPLING_DC = 0;
constexpr uint32_t BYTES_PER_SAMPLE = 2;
constexpr int32_t COMBINE_CABLE = 1;
constexpr uint64_t BLOCK_LENGTH_MAX = 131'072;
constexpr uint64_t BLOCK_LENGTH_MAX_COMBINED = 131'052;

// The volts a resistance fraction of the range stands for, as a fraction of the voltage range.
double resistanceLevel(double x, double resistanceRange, double voltRange, const std::array<double, 4>& a)
{
    const double r = x * resistanceRange;
    double y = 0.0;
    if (r > 0.0)
        y = (2 * a[2] * a[3] + a[3] * r) * a[0]
            / (r * (a[1] + a[3]) + 2 * (a[1] * a[3] + a[1] * a[2] + a[2] * a[3]));
    return y / voltRange * 0.5 + 0.5;
}

// The two levels of a trigger kind, as fractions of the range: a level with its hysteresis
// below (rising) or above (falling) it, or a window's two bounds in order.
std::pair<double, double> triggerBounds(const OscilloscopeChannelSettings& cs,
                                        const std::array<double, 2>& levels)
{
    switch (cs.triggerKind) {
    case 0:
        return {std::clamp(levels[0] - cs.hystereses[0], 0.0, 1.0), levels[0]};
    case 1:
        return {std::clamp(levels[0] + cs.hystereses[0], 0.0, 1.0), levels[0]};
    case 2:
    case 3:
        return {std::min(levels[0], levels[1]), std::max(levels[0], levels[1])};
    default:
        throw std::runtime_error("Trigger kind not supported!");
    }
}

} // namespace

HardwareOscilloscopeQJ9::HardwareOscilloscopeQJ9(std::shared_ptr<FX2> fx2, const EepromTree& tree)
    : AbstractHardware(), AbstractHardwareUSB(fx2->usb()), AbstractHardwareOscilloscopeFX2(fx2, CHANNEL_COUNT)
{
    info().hardwareVersionWords[0] = fx2->readRegisterU16(REGISTER_VERSION_HIGH);
    info().hardwareVersionWords[1] = fx2->readRegisterU8(REGISTER_VERSION_LOW);
    m_rawType = DataRawType::UINT16;
    m_preSampleOffset = PRE_SAMPLE_OFFSET;
    m_clipRawCodes = true;

    m_calibration = parseCalibrationQJ9(tree);
    fx2->writeRegisterU8(REGISTER_CONTROL, CONTROL_VALUE);
    for (std::size_t ch = 0; ch < CHANNEL_COUNT; ++ch) {
        // A failure here leaves the shadows unknown: the first start sends them.
        try {
            writeRelay(ch, INITIAL_RELAY);
            writeOffset(ch, m_calibration.channels[ch].offsets[INITIAL_RANGE]);
        } catch (const std::exception&) {
        }
    }

    const uint32_t productId = info().productId;
    info().serialNumber = m_calibration.serialNumber;
    info().calibrationDate = m_calibration.calibrationDate;
    info().extraValue = m_calibration.variant;
    info().name = productNameQJ9(productId, m_calibration.variant, false);
    info().shortName = productNameQJ9(productId, m_calibration.variant, true);
    info().nameSuffix = nameSuffixQJ9(productId, m_calibration.variant, m_calibration.sampleRateMax);

    OscilloscopeCapabilities& caps = capabilities();
    buildCapabilitiesQJ9(caps, productId);
    for (double& rate : caps.sampleRateMaxBlock)
        rate = std::min(rate, m_calibration.sampleRateMax);
    for (double& rate : caps.sampleRateMaxStream)
        rate = std::min(rate, m_calibration.sampleRateMax * 0.01);
    // The stream memory of the link for four channels of two bytes (the builder's figure is
    // only a default for a twin without a link).
    caps.recordLengthMax[MODE_STREAM]
        = usb()->getDataStreamMemorySizeMax() / (BYTES_PER_SAMPLE * CHANNEL_COUNT);
    if (m_calibration.resistanceCalibrated) {
        for (auto& channel : caps.channels) {
            channel.couplings |= 0x10;
            channel.ranges[COUPLING_RESISTANCE].assign(ResistanceRanges.begin(), ResistanceRanges.end());
        }
    }
    setVerify(createVerifyQJ9(&caps, productId));
    startEventLoop();
}

HardwareOscilloscopeQJ9::~HardwareOscilloscopeQJ9()
{
    stopEventLoop();
}

namespace {

// Sends one SPI frame through the command channel and takes its reply; throws on any failure.
void sendFrameQJ9(FX2& fx, const SpiFrameQJ9& frame)
{
    std::array<uint8_t, 5> reply {};
    fx.command(frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()), reply.data(),
               static_cast<uint32_t>(frame.replyLength));
}

} // namespace

int HardwareOscilloscopeQJ9::writeRelay(std::size_t channel, uint8_t code)
{
    FX2& fx = *fx2();
    const SpiFrameQJ9 frame = relayFrameQJ9(channel, code);
    return m_relay[channel].write(*fx.usb(), code, false, [&] { sendFrameQJ9(fx, frame); }) ? 1 : 0;
}

int HardwareOscilloscopeQJ9::writeOffset(std::size_t channel, uint16_t value)
{
    FX2& fx = *fx2();
    const SpiFrameQJ9 frame = offsetFrameQJ9(m_calibration.offsetKind, channel, value);
    return m_offset[channel].write(*fx.usb(), value, false, [&] { sendFrameQJ9(fx, frame); }) ? 1 : 0;
}

std::size_t HardwareOscilloscopeQJ9::rangeOf(std::size_t channel) const
{
    const std::size_t range = std::min<std::size_t>(m_rangeIndexes[channel], RANGE_COUNT - 1);
    return m_channelEntries[channel].coupling == COUPLING_RESISTANCE ? ResistanceVoltageRange[range] : range;
}

bool HardwareOscilloscopeQJ9::start(const OscilloscopeSettings& settings, bool initOnly)
{
    MutexLock lock(m_mutex);
    return startLocked(settings, initOnly);
}

bool HardwareOscilloscopeQJ9::startLocked(const OscilloscopeSettings& given, bool initOnly)
{
    try {
        startTenaxil(given);
        const bool tenaxil = m_tenaxilActive && m_tenaxilSettings;
        const OscilloscopeSettings& s = tenaxil ? *m_tenaxilSettings : given;
        startClockPath(s);
        startFrontEnds(s, tenaxil);
        if (initOnly)
            return true;

        const std::optional<RecordWindowQJ9> window = startRecordWindow(s, tenaxil);
        if (!window)
            return false;
        ConfigurePacketFieldsQJ9 fields = packetHeaderQJ9(*window);
        if (window->armed)
            fields.trigger = startTriggerRecords(s, *window);
        const bool sent = startSend(*window, fields);
        // A packet whose exchange failed may have armed the instrument all the same (only its
        // reply may have failed): its block's notices may still come, and the next runs ask
        // before they take one.
        m_lateNotices.sent(m_runSent);
        m_runSent = true;
        return sent;
    } catch (const std::exception&) {
        return false;
    }
}

// A Tenaxil start that is not yet running keeps its settings and measures its channels one by one.
void HardwareOscilloscopeQJ9::startTenaxil(const OscilloscopeSettings& given)
{
    if (given.tenaxil && !m_tenaxilActive) {
        m_tenaxilSettings = std::make_unique<OscilloscopeSettings>(given);
        m_tenaxilSettings->triggerInputs.clear();
        m_tenaxilActive = true;
        std::fill(m_tenaxilResults.begin(), m_tenaxilResults.end(), 0);
        m_tenaxilChannel = CHANNEL_COUNT;
        for (std::size_t ch = 0; ch < CHANNEL_COUNT && ch < given.channels.size(); ++ch)
            if (given.channels[ch].enabled) {
                m_tenaxilChannel = static_cast<uint16_t>(ch);
                break;
            }
    }
}

// The FPGA loaded again for a new clock source.
void HardwareOscilloscopeQJ9::startClockPath(const OscilloscopeSettings& s)
{
    if (s.clockSource != m_clockSource) {
        // Unknown until the load has succeeded: a failed load is retried by the next start.
        m_clockSource = -1;
        loadFpgaQJ9(*fx2(), s.clockSource);
        fx2()->writeRegisterU8(REGISTER_CONTROL, CONTROL_VALUE);
        m_clockSource = s.clockSource;
    }
}

// The relays and offsets of the enabled channels (the others are not touched), then the relays'
// settle time.
void HardwareOscilloscopeQJ9::startFrontEnds(const OscilloscopeSettings& s, bool tenaxil)
{
    int changed = 0;
    for (std::size_t ch = 0; ch < CHANNEL_COUNT; ++ch) {
        uint8_t relay = 0;
        std::size_t range = 0;
        if (tenaxil) {
            m_channelEntries[ch] = {ch == m_tenaxilChannel, COUPLING_DC};
            m_rangeIndexes[ch] = TENAXIL_RANGE;
            if (ch != m_tenaxilChannel)
                continue;
            m_savedRelay[ch] = m_relay[ch].known(*usb());
            m_savedOffset[ch] = m_offset[ch].known(*usb());
            relay = TENAXIL_RELAY;
            range = TENAXIL_RANGE;
        } else {
            const OscilloscopeChannelSettings cs
                = ch < s.channels.size() ? s.channels[ch] : OscilloscopeChannelSettings {};
            if (!cs.enabled)
                continue; // not touched
            if (cs.rangeIndex >= RANGE_COUNT)
                throw std::out_of_range("range index");
            m_channelEntries[ch] = {true, cs.coupling};
            m_rangeIndexes[ch] = cs.rangeIndex;
            range = cs.rangeIndex;
            if (cs.coupling == COUPLING_RESISTANCE) {
                range = ResistanceVoltageRange[range];
                relay = static_cast<uint8_t>(RelayCodes[range] | 0xC0);
            } else {
                relay = static_cast<uint8_t>(RelayCodes[range] | (cs.coupling == COUPLING_DC ? 0x40 : 0));
            }
        }
        changed += writeRelay(ch, relay);
        changed += writeOffset(ch, m_calibration.channels[ch].offsets[range]);
    }
    for (std::size_t ch = 0; ch < CHANNEL_COUNT && !tenaxil; ++ch)
        if (ch >= s.channels.size() || !s.channels[ch].enabled)
            m_channelEntries[ch].enabled = false;
    if (changed > 0)
        settle(std::chrono::milliseconds(20));
}

// The rate, record length, resolution and pre-samples, and for a stream its block factor. Nothing
// when no stream block factor fits.
std::optional<RecordWindowQJ9> HardwareOscilloscopeQJ9::startRecordWindow(const OscilloscopeSettings& s,
                                                                          bool tenaxil)
{
    RecordWindowQJ9 w;
    w.stream = s.measureMode == MODE_STREAM;
    w.combined = m_combineMode == COMBINE_CABLE;
    w.rate = s.sampleRate;
    w.length = s.recordLength;
    w.bits = s.resolution;

    if (tenaxil && !w.stream) {
        w.rate = 5e7;
        w.length = 1000;
        w.bits = 12;
        m_codeShift = 4;
        w.timeoutActive = true;
    } else {
        m_codeShift = static_cast<uint8_t>(16 - std::min<uint8_t>(w.bits, 16));
        w.preSamples = roundedCount(static_cast<double>(w.length) * s.preSampleRatio, w.length);
        w.validPreSamples = s.presamplesValid ? w.preSamples : 0;
        if (w.combined && w.validPreSamples != 0)
            w.validPreSamples += 20;
        if (w.stream) {
            std::vector<bool> enabled;
            for (const auto& entry : m_channelEntries)
                enabled.push_back(entry.enabled);
            const uint32_t factor = findStreamBlockFactor(w.rate, w.length, w.bits, enabled);
            if (factor == 0) {
                m_preSamples = w.preSamples;
                m_requiredValidPreSamples = w.validPreSamples;
                return std::nullopt;
            }
            m_streamBlockFactor = factor;
        } else {
            w.timeoutActive = s.triggerTimeout != -1.0;
            w.armed = !(std::fabs(s.triggerTimeout) < 1e-12);
        }
    }
    m_preSamples = w.preSamples;
    m_requiredValidPreSamples = w.validPreSamples;
    m_resolution = w.bits;
    w.divider = snapSampleRateQJ9(w.rate, w.bits);
    m_sampleRate = w.rate;
    m_recordLength = w.length;
    m_blockTrigger = w.armed;
    return w;
}

ConfigurePacketFieldsQJ9 packetHeaderQJ9(const RecordWindowQJ9& w)
{
    ConfigurePacketFieldsQJ9 f;
    f.stream = w.stream;
    f.armed = w.armed;
    f.timeoutActive = w.timeoutActive;
    f.combined = w.combined;
    f.resolution = w.bits;
    f.divider = w.divider;
    // The instrument refuses a block without a sample after its trigger: a record of pre-samples
    // only (ratio 1) takes one, as the other FX2 families do.
    f.postSamples = static_cast<uint32_t>(std::max<uint64_t>(w.length - w.preSamples, 1));
    f.validPreSamples = static_cast<uint32_t>(w.validPreSamples);
    return f;
}

TriggerRecordsQJ9 triggerRecordsQJ9(const OscilloscopeSettings& s, const CalibrationQJ9& calibration,
                                    const RecordWindowQJ9& window)
{
    TriggerRecordsQJ9 t;
    if (window.timeoutActive)
        t.timeoutSamples = timeoutToSamples(s.triggerTimeout, window.rate);
    for (std::size_t ch = 0; ch < CHANNEL_COUNT && ch < s.channels.size(); ++ch) {
        const OscilloscopeChannelSettings& cs = s.channels[ch];
        if (!cs.enabled || !cs.triggerEnabled)
            continue;
        t.sources |= static_cast<uint8_t>(1u << ch);
        std::array<double, 2> levels = cs.levels;
        const std::size_t range = std::min<std::size_t>(cs.rangeIndex, RANGE_COUNT - 1);
        if (cs.coupling == AbstractHardwareOscilloscopeUSB::COUPLING_RESISTANCE) {
            for (double& x : levels)
                x = resistanceLevel(x, ResistanceRanges[range], VoltRanges[ResistanceVoltageRange[range]],
                                    calibration.channels[ch].resistance);
        }
        const auto [a, b] = triggerBounds(cs, levels);
        const uint16_t gain = calibration.channels[ch].gains[range];
        t.entries[ch] = {triggerLevelCodeQJ9(a, gain), triggerLevelCodeQJ9(b, gain),
                         static_cast<uint8_t>(cs.triggerKind)};
    }
    if (!s.triggerInputs.empty() && s.triggerInputs[0].enabled) {
        t.sources |= 0x10;
        t.inputKind = s.triggerInputs[0].kind == 1 ? 1 : 0;
    }
    return t;
}

// An armed block's time-out and the channels' trigger entries and sources; a cable combination
// moves the trigger point by the cable's delay at the rate.
TriggerRecordsQJ9 HardwareOscilloscopeQJ9::startTriggerRecords(const OscilloscopeSettings& s,
                                                               const RecordWindowQJ9& window)
{
    TriggerRecordsQJ9 records = triggerRecordsQJ9(s, m_calibration, window);
    if (window.combined)
        m_combineCorrection = -static_cast<int32_t>(nearest(10.0 * window.rate / 5e7));
    return records;
}

// The packet sent; a stream starts first and is stopped again when the packet is refused.
bool HardwareOscilloscopeQJ9::startSend(const RecordWindowQJ9& window, ConfigurePacketFieldsQJ9 fields)
{
    if (window.stream) {
        fields.streamPacketSize = getDataPacketSize();
        for (std::size_t ch = 0; ch < CHANNEL_COUNT; ++ch)
            fields.streamChannels[ch] = m_channelEntries[ch].enabled;
        ConfigurePacketQJ9 packet = encodeConfigurePacketQJ9(fields);
        if (startDataStream(window.rate, window.length, 10.0, 32) == 0)
            return false;
        // The stream must not outlive a configuration the instrument never took.
        bool sent = false;
        try {
            sent = sendRunPacket(packet, false);
        } catch (const std::exception&) {
        }
        if (!sent) {
            try {
                stopDataStream();
            } catch (const std::exception&) {
            }
        }
        return sent;
    }
    ConfigurePacketQJ9 packet = encodeConfigurePacketQJ9(fields);
    return sendRunPacket(packet, window.armed);
}

// A triggered notice handled before the packet went out reads the status of the run before: it
// waits for the status mutex, and then finds the notice older than the run (its tag) or the
// status of this run.
bool HardwareOscilloscopeQJ9::sendRunPacket(ConfigurePacketQJ9& packet, bool armed)
{
    MutexLock lock(m_statusMutex);
    for (auto& flag : m_channelTriggered)
        flag = false;
    m_triggerInputTriggered = false;
    m_timeoutTriggered = false;
    m_forceTriggered = false;
    m_triggerAnnounced = false;
    m_triggerNotices.sent(startTag(), armed);
    return sendConfiguration(packet.data(), static_cast<uint32_t>(packet.size()));
}

bool HardwareOscilloscopeQJ9::isChannelTriggered(uint16_t channel)
{
    return channel < CHANNEL_COUNT && m_channelTriggered[channel];
}

bool HardwareOscilloscopeQJ9::isTriggerInputTriggered(uint32_t id)
{
    const auto& inputs = capabilities().triggerInputs;
    return !inputs.empty() && inputs.front().id == id && m_triggerInputTriggered;
}

void HardwareOscilloscopeQJ9::eventTriggered()
{
    latchTriggerStatus(false);
}

// The instrument sends a block's triggered notice once, while the block still records; lost with a
// failed pipe transfer, the run's trigger flags (the cable input's among them, which a combination
// places the record by) would stay clear for good. Register 2 says what the notice would have: a
// status naming a cause is this run's trigger (the packet that armed the run cleared it), one
// naming none, or a failed read, proves nothing and leaves the block as it is. This comes before
// the FX2 base's stand-in for a lost data ready, which places the record by these flags.
void HardwareOscilloscopeQJ9::onDeviceEvent(uint32_t event)
{
    if (event == MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED && m_measureMode == MODE_BLOCK && !m_triggered)
        latchTriggerStatus(true);
    AbstractHardwareOscilloscopeFX2::onDeviceEvent(event);
}

// Register 2: bits 0..3 the channels, 4 the trigger input, 5 forced, 6 timed out.
void HardwareOscilloscopeQJ9::latchTriggerStatus(bool standIn)
{
    constexpr uint8_t CAUSES = 0x7F;
    {
        MutexLock lock(m_statusMutex);
        const TriggerNotice notice = takeTriggerNotice(m_triggerNotices, REGISTER_STATUS, CAUSES);
        if (!notice.taken || (standIn && (!notice.status || (*notice.status & CAUSES) == 0)))
            return;
        const uint8_t status = notice.status.value_or(0); // a failed read counts as no flags
        for (std::size_t ch = 0; ch < CHANNEL_COUNT; ++ch)
            m_channelTriggered[ch] = (status >> ch & 1) != 0;
        m_triggerInputTriggered = (status & 0x10) != 0;
        m_forceTriggered = (status & 0x20) != 0;
        m_timeoutTriggered = (status & 0x40) != 0;
        m_triggered = true;
        if (std::exchange(m_triggerAnnounced, true))
            return;
    }
    announceTriggered();
}

void HardwareOscilloscopeQJ9::updateRawLimits()
{
    const unsigned s = m_codeShift;
    for (std::size_t ch = 0; ch < CHANNEL_COUNT; ++ch) {
        const uint64_t g = m_calibration.channels[ch].gains[rangeOf(ch)];
        const int64_t zero = 0x8000 >> s;
        // The rounding bit is the one below the shift; at 16 bits (no shift) there is none.
        const int64_t d = static_cast<int64_t>((g >> s) + (s > 0 ? (g >> (s - 1)) & 1 : 0));
        const int64_t top = 0xFFFF >> s;
        const auto min = static_cast<uint64_t>(std::clamp<int64_t>(zero - d, 0, top));
        const auto max = static_cast<uint64_t>(std::min(d + zero, top));
        RawLimits& l = m_limits[ch];
        l.zero = static_cast<uint64_t>(zero);
        l.min = min;
        l.max = max;
        l.maxReachable = max - static_cast<uint64_t>(zero) >= static_cast<uint64_t>(zero) - min;
    }
}

uint64_t HardwareOscilloscopeQJ9::getDataRawMin(uint16_t channel)
{
    return channel < CHANNEL_COUNT ? m_limits[channel].min.load() : 0;
}

uint64_t HardwareOscilloscopeQJ9::getDataRawZero(uint16_t channel)
{
    return channel < CHANNEL_COUNT ? m_limits[channel].zero.load() : 0;
}

uint64_t HardwareOscilloscopeQJ9::getDataRawMax(uint16_t channel)
{
    return channel < CHANNEL_COUNT ? m_limits[channel].max.load() : 0;
}

bool HardwareOscilloscopeQJ9::isRangeMaxReachable(uint16_t channel)
{
    return channel < CHANNEL_COUNT && m_limits[channel].maxReachable;
}

void HardwareOscilloscopeQJ9::eventDataReady()
{
    bool emit = true;
    {
        MutexLock lock(m_mutex);
        // The instrument reports a block's data ready once it has ended: one that comes while the
        // block still acquires was sent for a run before it (stopped, or started over while it
        // ran). Taking it would hand out a record this block has not written.
        if (!takeBlockDataReady(m_lateNotices, m_measureMode == MODE_BLOCK))
            return;
        updateRawLimits();
        // The FX2 base's stream step, taken here under the mutex that a host read takes.
        if (m_measureMode == MODE_STREAM)
            m_validPreSamples = 0;
        if (m_measureMode == MODE_BLOCK) {
            // A record read from a guessed place would hand out samples the block never took:
            // without its position the block is not reported ready but ends aborted (the USB
            // base's rule for a data ready whose handling failed).
            uint64_t n = 0;
            try {
                n = fx2()->readRegisterU32(REGISTER_POSITION);
            } catch (const std::exception&) {
                if (m_tenaxilActive)
                    endTenaxil();
                throw;
            }
            if (m_combineMode == COMBINE_CABLE && m_triggerInputTriggered)
                n += static_cast<uint64_t>(static_cast<int64_t>(m_combineCorrection));
            updateValidSampleCount(n);
        }
        if (m_tenaxilActive)
            emit = tenaxilStep();
    }
    // Outside the driver's mutex: the host hears of the data (and of a trigger whose notice was
    // lost) through a signal.
    if (emit) {
        takeLostTriggerNotice();
        AbstractHardwareOscilloscopeUSB::eventDataReady();
    }
}

void HardwareOscilloscopeQJ9::endTenaxil()
{
    m_tenaxilActive = false;
    m_tenaxilChannel = CHANNEL_COUNT;
    m_tenaxilSettings.reset();
}

bool HardwareOscilloscopeQJ9::tenaxilStep()
{
    const uint16_t ch = m_tenaxilChannel;
    if (ch >= CHANNEL_COUNT || !m_tenaxilSettings) {
        endTenaxil();
        return true;
    }
    try {
        // The channel's own relay and offset again; a failing restore ends the test.
        if (m_savedRelay[ch])
            writeRelay(ch, static_cast<uint8_t>(*m_savedRelay[ch]));
        if (m_savedOffset[ch])
            writeOffset(ch, *m_savedOffset[ch]);
        std::array<float, CHANNEL_COUNT> references {};
        for (std::size_t k = 0; k < CHANNEL_COUNT; ++k)
            references[k] = static_cast<float>(m_calibration.channels[k].resistance[0]);
        evaluateTenaxilData(1, references.data(), 0.27, m_tenaxilResults, false);
    } catch (const std::exception&) {
        endTenaxil();
        return true;
    }
    const auto& channels = m_tenaxilSettings->channels;
    for (std::size_t next = ch + 1u; next < CHANNEL_COUNT && next < channels.size(); ++next) {
        if (!channels[next].enabled)
            continue;
        m_tenaxilChannel = static_cast<uint16_t>(next);
        const OscilloscopeSettings copy = *m_tenaxilSettings;
        if (startLocked(copy, false))
            return false; // the next channel measures: nothing reaches the host yet
        endTenaxil();     // unmeasured channels keep 0
        return true;
    }
    endTenaxil();
    return true;
}

StopResult HardwareOscilloscopeQJ9::stop()
{
    MutexLock lock(m_mutex);
    Drivers::sendReadDoneFX2(*fx2());
    const StopResult result = AbstractHardwareOscilloscopeFX2::stop();
    if (result.ended && m_tenaxilActive)
        endTenaxil();
    return result;
}

void HardwareOscilloscopeQJ9::setCombineMode(int32_t mode)
{
    AbstractHardwareOscilloscopeFX2::setCombineMode(mode);
    m_combineMode = mode;
    capabilities().recordLengthMax[MODE_BLOCK]
        = mode == COMBINE_CABLE ? BLOCK_LENGTH_MAX_COMBINED : BLOCK_LENGTH_MAX;
}

uint32_t HardwareOscilloscopeQJ9::readData(void** buffers, uint16_t channelCount, uint32_t start,
                                           uint32_t count)
{
    // The data-ready handler sets the window (and a Tenaxil restart the whole measurement)
    // under the driver mutex, so a host thread takes it from there. On the instrument's loop
    // no handler runs beside this read, and the Tenaxil handler reading its record there
    // already holds the mutex.
    struct Window {
        uint32_t mode;
        uint64_t post;
        uint64_t valid;
        uint64_t first;
    };
    const auto window = [this] {
        return Window {m_measureMode, m_recordLength > m_preSamples ? m_recordLength - m_preSamples : 0,
                       m_validPreSamples, m_sampleCounter - m_preSamples};
    };
    Window w {};
    if (eventLoop().threadId() == std::this_thread::get_id()) {
        w = window();
    } else {
        MutexLock lock(m_mutex);
        w = window();
    }
    if (w.mode != MODE_BLOCK)
        return AbstractHardwareOscilloscopeFX2::readData(buffers, channelCount, start, count);
    const bool anything = std::min<uint64_t>(count, w.valid + w.post) != 0;
    return Drivers::readBlockFX2(*fx2(), buffers, std::min<std::size_t>(channelCount, CHANNEL_COUNT),
                                 static_cast<uint32_t>(start + w.first), count, anything);
}

uint32_t HardwareOscilloscopeQJ9::postProcessData(void** buffers, uint16_t channelCount, uint32_t count)
{
    const uint32_t result = AbstractHardwareOscilloscopeFX2::postProcessData(buffers, channelCount, count);
    if (!buffers)
        return result;
    for (std::size_t ch = 0; ch < std::min<std::size_t>(channelCount, CHANNEL_COUNT); ++ch) {
        if (!buffers[ch] || m_channelEntries[ch].coupling != COUPLING_RESISTANCE)
            continue;
        const std::size_t range = std::min<std::size_t>(m_rangeIndexes[ch], RANGE_COUNT - 1);
        const RawLimits& l = m_limits[ch];
        ResistanceConversion c;
        c.a = m_calibration.channels[ch].resistance;
        c.zero = static_cast<double>(l.zero);
        c.voltsPerCode = VoltRanges[ResistanceVoltageRange[range]] / (static_cast<double>(l.max) - c.zero);
        c.resistanceRange = ResistanceRanges[range];
        convertResistanceQJ9(buffers[ch], count, c);
    }
    return result;
}

} // namespace Morvak::QJ9
