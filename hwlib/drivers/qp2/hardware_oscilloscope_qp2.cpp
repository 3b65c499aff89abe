#include "drivers/qp2/hardware_oscilloscope_qp2.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/formats/byteorder.h"
#include "core/samples/saturate.h"
#include "drivers/common/block_read_fx2.h"
#include "drivers/common/capability_helpers.h"
#include "drivers/qp2/family_qp2.h"

namespace Morvak::QP2 {

namespace {

constexpr uint32_t REGISTER_FPGA_VERSION = 1;
constexpr uint32_t REGISTER_STATUS = 4;
constexpr uint32_t REGISTER_POSITION = 5;
constexpr uint32_t BYTES_PER_SAMPLE = 2;

uint16_t clampCode(int64_t code)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(code, 0, 65535));
}

} // namespace

ConfigurePacketFieldsQP2 packetHeaderQP2(const RecordWindowQP2& window, uint16_t transferWords)
{
    ConfigurePacketFieldsQP2 fields;
    fields.stream = window.stream;
    fields.blockTrigger = window.blockTrigger;
    fields.waitForEver = window.waitForEver;
    fields.divider = window.divider;
    fields.validPreSamples = static_cast<uint32_t>(window.validPreSamples);
    // One more when the clock is divided, and four fewer past four.
    uint64_t post = window.length - window.preSamples + (window.divider != 1 ? 1 : 0);
    if (post > 4)
        post -= 4;
    fields.postSamples = static_cast<uint32_t>(post);
    fields.timeoutSamples = window.timeoutSamples;
    fields.transferWords = transferWords;
    return fields;
}

TriggerEntryQP2 triggerEntryQP2(const OscilloscopeChannelSettings& channel)
{
    const uint16_t level0 = triggerLevelCodeQP2(channel.levels[0]);
    const uint16_t level1 = triggerLevelCodeQP2(channel.levels[1]);
    const int64_t h = std::clamp<int64_t>(nearest(channel.hystereses[0] * 65535.0), -65535, 65535);
    TriggerEntryQP2 entry;
    switch (channel.triggerKind) {
    case 0: // rising
        entry.high = level0;
        entry.low = clampCode(int64_t {level0} - h);
        break;
    case 1: // falling
        entry.high = level0;
        entry.low = clampCode(int64_t {level0} + h);
        break;
    case 2: // inside window
    case 3: // outside window
        entry.high = std::max(level0, level1);
        entry.low = std::min(level0, level1);
        break;
    default:
        throw std::runtime_error("Trigger kind not supported!");
    }
    entry.kind = static_cast<uint8_t>(channel.triggerKind);
    return entry;
}

HardwareOscilloscopeQP2::HardwareOscilloscopeQP2(std::shared_ptr<FX2> fx2, const EepromIFF& eeprom)
    : AbstractHardware(), AbstractHardwareUSB(fx2->usb()), AbstractHardwareOscilloscopeFX2(fx2, 1)
{
    m_rawType = DataRawType::UINT16;
    info().hardwareVersionWords[0] = fx2->readRegisterU16(REGISTER_FPGA_VERSION);
    m_preSampleOffset = PRE_SAMPLE_OFFSET;

    m_calibration = parseCalibrationQP2(eeprom.getRoot(), usb()->productId());
    if (!m_calibration.identity.empty())
        applyIdentification(*this, m_calibration.identity.data(), m_calibration.identity.size());
    applyIdentityQP2(m_calibration, info());
    info().name = "Ostravel QP2";
    info().shortName = "QP2";

    OscilloscopeCapabilities& caps = capabilities();
    buildCapabilitiesQP2(caps, info().productId);
    if (!caps.sampleRateMaxBlock.empty())
        caps.sampleRateMaxBlock.front()
            = std::min(caps.sampleRateMaxBlock.front(), m_calibration.sampleRateMaxBlock);
    if (!caps.sampleRateMaxStream.empty())
        caps.sampleRateMaxStream.front()
            = std::min(caps.sampleRateMaxStream.front(), m_calibration.sampleRateMaxStream);
    caps.recordLengthMax[MODE_BLOCK] = m_calibration.recordLengthMaxBlock;
    // The stream memory of the link for four bytes per sample frame (the builder's figure is
    // only a default for a twin without a link).
    caps.recordLengthMax[MODE_STREAM] = usb()->getDataStreamMemorySizeMax() / (4 * BYTES_PER_SAMPLE);

    setVerify(createVerifyQP2(&caps, info().productId));
    m_codeShift = static_cast<uint8_t>(16 - (caps.resolutions.empty() ? 16 : caps.resolutions.front()));
    startEventLoop();
}

HardwareOscilloscopeQP2::~HardwareOscilloscopeQP2()
{
    stopEventLoop();
}

void HardwareOscilloscopeQP2::eventDataReady()
{
    if (m_measureMode == MODE_BLOCK) {
        MutexLock lock(m_runMutex);
        // The instrument reports a block's data ready once it has ended: one that comes while the
        // block still acquires was sent for a run before it (stopped, or started over while it
        // ran). Taking it would hand out a record this block has not written.
        if (!takeBlockDataReady(m_lateNotices, true))
            return;
        // A record read from a guessed place would hand out samples the block never took:
        // without its position (a failed read throws) the block is not reported ready but ends
        // aborted (the USB base's rule for a data ready whose handling failed).
        updateValidSampleCount(fx2()->readRegisterU24(REGISTER_POSITION));
    }
    AbstractHardwareOscilloscopeFX2::eventDataReady();
}

// Register 4: bit 0 the channel, 5 forced, 6 timed out.
void HardwareOscilloscopeQP2::eventTriggered()
{
    constexpr uint8_t CAUSES = 0x61;
    {
        MutexLock lock(m_statusMutex);
        const TriggerNotice notice = takeTriggerNotice(m_triggerNotices, REGISTER_STATUS, CAUSES);
        if (!notice.taken)
            return;
        // A failed read leaves the flags.
        if (const auto read = notice.status) {
            m_channelTriggered = (*read & 0x01) != 0;
            m_timeoutTriggered = (*read & 0x40) != 0;
            m_forceTriggered = (*read & 0x20) != 0;
        }
        m_triggered = true;
    }
    announceTriggered();
}

void HardwareOscilloscopeQP2::configureFrontEnd(uint8_t gainCode, uint16_t offset, uint16_t gain)
{
    FX2& fx = *fx2();
    m_frontEnd.write(*fx.usb(), {gainCode, offset, gain}, false, [&] {
        fx.i2cWriteRegU8(I2C_FRONT_END, 2, gainCode);
        const auto command = dacCommandQP2(offset, gain);
        uint8_t reply[8] = {};
        fx.command(command.data(), static_cast<uint32_t>(command.size()), reply, sizeof reply);
        settle(std::chrono::milliseconds(100));
    });
}

bool HardwareOscilloscopeQP2::start(const OscilloscopeSettings& settings, bool)
{
    MutexLock lock(m_runMutex);
    const OscilloscopeChannelSettings channel
        = settings.channels.empty() ? OscilloscopeChannelSettings {} : settings.channels.front();
    startFrontEnd(channel);
    const std::optional<RecordWindowQP2> window = startRecordWindow(settings);
    if (!window)
        return false;
    ConfigurePacketFieldsQP2 fields
        = packetHeaderQP2(*window, static_cast<uint16_t>(getDataPacketSize() / 2));
    fields.trigger = triggerEntryQP2(channel);
    const bool sent = startSend(*window, fields);
    // A packet whose exchange failed may have armed the instrument all the same (only its reply
    // may have failed): its block's notices may still come, and the next runs ask before they
    // take one.
    m_lateNotices.sent(m_runSent);
    m_runSent = true;
    return sent;
}

void HardwareOscilloscopeQP2::startFrontEnd(const OscilloscopeChannelSettings& channel)
{
    m_channelEntries[0].enabled = channel.enabled != 0;
    if (!m_channelEntries[0].enabled)
        return;
    const std::size_t range = channel.rangeIndex;
    if (range >= RANGE_COUNT)
        throw std::out_of_range("range index");
    const auto code = static_cast<uint8_t>(GainCodes[range] | (channel.coupling == 0 ? 1 : 0));
    configureFrontEnd(code, m_calibration.offsets[range], m_calibration.gains[range]);
    m_channelEntries[0].coupling = channel.coupling;
    m_rangeIndexes[0] = range;
}

std::optional<RecordWindowQP2>
HardwareOscilloscopeQP2::startRecordWindow(const OscilloscopeSettings& settings)
{
    RecordWindowQP2 window;
    window.stream = settings.measureMode == MODE_STREAM;
    window.rate = settings.sampleRate;
    window.length = settings.recordLength;
    m_resolution = settings.resolution;
    if (window.stream) {
        m_blockTrigger = false;
        const uint32_t factor
            = findStreamBlockFactor(window.rate, window.length, m_resolution, {m_channelEntries[0].enabled});
        if (factor == 0)
            return std::nullopt;
        m_streamBlockFactor = factor;
    } else {
        m_blockTrigger = std::fabs(settings.triggerTimeout) >= 1e-12;
    }
    window.blockTrigger = m_blockTrigger;
    m_recordLength = window.length;
    m_sampleRate = window.rate;
    m_preSamples = roundedCount(static_cast<double>(window.length) * settings.preSampleRatio, window.length);
    m_requiredValidPreSamples = settings.presamplesValid ? m_preSamples : 0;
    window.preSamples = m_preSamples;
    window.validPreSamples = m_requiredValidPreSamples;

    window.divider = static_cast<uint32_t>(nearestClamped(1e8 / window.rate, 1, 0xFFFFFFFFu));
    window.waitForEver = settings.triggerTimeout == -1.0;
    window.timeoutSamples
        = window.stream || window.waitForEver ? 0 : timeoutToSamples(settings.triggerTimeout, window.rate);
    return window;
}

bool HardwareOscilloscopeQP2::startSend(const RecordWindowQP2& window, const ConfigurePacketFieldsQP2& fields)
{
    ConfigurePacketQP2 packet = encodeConfigurePacketQP2(fields);
    if (!window.stream)
        return sendRunPacket(packet, window.blockTrigger);

    if (startDataStream(window.rate, window.length, 10.0, 32) == 0)
        return false;
    // The stream must not outlive a configuration the instrument never took.
    bool sent = false;
    try {
        sent = sendRunPacket(packet, false);
    } catch (...) {
        try {
            stopDataStream();
        } catch (const std::exception&) {
        }
        throw;
    }
    if (!sent) {
        try {
            stopDataStream();
        } catch (const std::exception&) {
        }
    }
    return sent;
}

// A triggered notice handled before the packet went out reads the status of the run before: it
// waits for the status mutex, and then finds the notice older than the run (its tag) or the
// status of this run.
bool HardwareOscilloscopeQP2::sendRunPacket(ConfigurePacketQP2& packet, bool armed)
{
    MutexLock lock(m_statusMutex);
    m_channelTriggered = false;
    m_timeoutTriggered = false;
    m_forceTriggered = false;
    m_triggerNotices.sent(startTag(), armed);
    return sendConfiguration(packet.data(), static_cast<uint32_t>(packet.size()));
}

StopResult HardwareOscilloscopeQP2::stop()
{
    Drivers::sendReadDoneFX2(*fx2());
    return AbstractHardwareOscilloscopeFX2::stop();
}

uint32_t HardwareOscilloscopeQP2::readData(void** buffers, uint16_t channelCount, uint32_t start,
                                           uint32_t count)
{
    if (m_measureMode != MODE_BLOCK)
        return AbstractHardwareOscilloscopeFX2::readData(buffers, channelCount, start, count);
    const uint64_t postTrigger = m_recordLength > m_preSamples ? m_recordLength - m_preSamples : 0;
    const bool anything = count != 0 && m_validPreSamples + postTrigger != 0;
    const auto first = static_cast<uint32_t>(start + m_sampleCounter - m_preSamples);
    return Drivers::readBlockFX2(*fx2(), buffers, std::min<std::size_t>(channelCount, 1), first, count,
                                 anything);
}

} // namespace Morvak::QP2
