#include "usb/hardware_fx2.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace Morvak {

namespace {

uint16_t readLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

template <typename T>
double meanOf(const void* data, uint64_t count)
{
    const auto* p = static_cast<const T*>(data);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i)
        sum += p[i];
    return static_cast<double>(sum) / static_cast<double>(count);
}

} // namespace

// ---- AbstractHardwareFX2 ----

AbstractHardwareFX2::AbstractHardwareFX2(std::shared_ptr<FX2> fx2)
    : AbstractHardwareUSB(fx2->usb()), m_fx2(std::move(fx2))
{
    info().firmwareVersion = m_fx2->firmwareVersion();
}

AbstractHardwareFX2::~AbstractHardwareFX2() = default;

uint32_t AbstractHardwareFX2::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                 uint32_t* outLength)
{
    if (id == Fx2Io::FIRMWARE_VERSION)
        return answerVersionWordIo(m_fx2->firmwareVersion(), in, inLength, out, outLength);
    const uint32_t result = answerControllerI2cIo(*m_fx2, id, in, inLength, out, outLength);
    if (result != IoResult::UNKNOWN_ID)
        return result;
    return AbstractHardwareUSB::io(id, in, inLength, out, outLength);
}

void AbstractHardwareFX2::applyIdentification(AbstractHardware& hardware, const uint8_t* data, uint64_t size)
{
    if (!data || size < 19)
        return;
    HardwareInfo& info = hardware.info();
    info.extraValue = readLe16(data + 2);
    info.serialNumber
        = static_cast<uint32_t>(data[4] | data[5] << 8 | data[6] << 16) | uint32_t(data[7]) << 24;
    info.calibrationDate = uint32_t(readLe16(data + 14)) << 16 | uint32_t(data[16]) << 8 | data[18];
}

// ---- AbstractHardwareOscilloscopeFX2 ----

AbstractHardwareOscilloscopeFX2::AbstractHardwareOscilloscopeFX2(std::shared_ptr<FX2> fx2,
                                                                 uint16_t channelCount)
    : AbstractHardwareOscilloscopeUSB(channelCount), AbstractHardwareFX2(std::move(fx2))
{
    m_dataEndpoint = FX2::epSamples;
    m_rangeIndexes.assign(capabilities().channels.size(), 0);
    setVerify(std::make_shared<AbstractHardwareOscilloscopeVerifyFX2>(&capabilities()));
}

AbstractHardwareOscilloscopeFX2::~AbstractHardwareOscilloscopeFX2() = default;

void AbstractHardwareOscilloscopeFX2::onDeviceEvent(uint32_t event)
{
    if (event != MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED) {
        AbstractHardwareOscilloscopeUSB::onDeviceEvent(event);
        return;
    }
    // The instrument sends a block's data ready once, when its acquisition has ended; if it was
    // among the lost messages the block would wait for good. Lost messages read before the latest
    // start was asked for were of a run before it. One read since is handled once that start's
    // packet went out: until then the instrument answers for the run before, whose record would
    // be taken for this one (and the packet's exchange may end after the block did). A block still
    // acquiring has its notice to come (the lost one was another). One whose acquisition is over
    // has its record complete (only its end or a stop ends it, and a stop ends the run here
    // first): it is handled as its notice would have been, so the record is delivered. Whether
    // that notice was lost or is still on its way cannot be told, so the block's notice is not
    // counted as taken: should it still come, the next runs ask before they take it. One that
    // cannot be asked ends aborted, and costs no more than itself. The front takes either only
    // for the run in progress.
    const uint64_t tag = deliveringEventTag();
    if (tag != 0 && tag != startTag())
        return;
    // The lost messages may have held this run's triggered notice (its block may even have ended
    // before its packet's exchange did, and its data ready come before this is handed back).
    m_triggerLossMark = runMark();
    if (tag != 0) {
        if (tag != m_configuredTag.load()) {
            // The latest start's packet is still on its way (the instrument may have ended that
            // block, and its notice been lost, before the packet's exchange has ended here): the
            // question waits until the packet went out, when the start hands the report back.
            // Either side may see the other's mark first; the exchange lets one of them act.
            m_heldLoss.store(tag);
            if (m_configuredTag.load() != tag || m_heldLoss.exchange(0) != tag)
                return;
        }
    }
    if (m_measureMode != MODE_BLOCK)
        return;
    const std::optional<bool> active = fx2()->askAcquisitionActive();
    if (!active) {
        eventMeasurementAborted();
        return;
    }
    if (*active)
        return;
    // Set while the data ready stands in, however its handling ends.
    struct StandIn {
        bool& flag;
        explicit StandIn(bool& f) : flag(f) { flag = true; }
        StandIn(const StandIn&) = delete;
        StandIn& operator=(const StandIn&) = delete;
        ~StandIn() { flag = false; }
    } standIn(m_noticeStandIn);
    AbstractHardwareOscilloscopeUSB::onDeviceEvent(MORVAK_USB_EVENT_DATA_READY);
}

void AbstractHardwareOscilloscopeFX2::eventDataReady()
{
    if (m_measureMode == MODE_STREAM)
        m_validPreSamples = 0;
    takeLostTriggerNotice();
    AbstractHardwareOscilloscopeUSB::eventDataReady();
}

void AbstractHardwareOscilloscopeFX2::takeLostTriggerNotice()
{
    if (m_measureMode != MODE_BLOCK)
        return;
    // The driver's triggered handler reads the flags back where it reads them for the notice.
    const uint64_t mark = runMark();
    if (!m_triggered && m_triggerLossMark.load() == mark)
        eventTriggered();
    // A block whose trigger status could not be read is not handed out with a guessed account:
    // it ends aborted (the USB base's rule for a data ready whose handling failed), and the next
    // run reads its own.
    if (m_triggerStatusUnread.load() == mark)
        throw std::runtime_error("The block's trigger status could not be read");
}

std::optional<uint8_t> AbstractHardwareOscilloscopeFX2::readTriggerStatus(uint32_t reg) noexcept
{
    const uint64_t mark = runMark();
    try {
        const uint8_t status = fx2()->readRegisterU8(reg);
        // A read that succeeds makes the run's account known again (read back after one failed).
        uint64_t unread = mark;
        m_triggerStatusUnread.compare_exchange_strong(unread, 0);
        return status;
    } catch (...) {
        m_triggerStatusUnread = mark;
        return std::nullopt;
    }
}

void AbstractHardwareOscilloscopeFX2::eventTriggered()
{
    m_triggered = true;
    AbstractHardwareOscilloscopeUSB::eventTriggered();
}

StopResult AbstractHardwareOscilloscopeFX2::stop()
{
    const bool stopped = fx2()->stopAcquisition();
    if (m_measureMode == MODE_STREAM) {
        // A stream's run ends with the host's stream, which is the host's own: it ends also when
        // the instrument did not hear the stop (no block of the run is handed out any more, and
        // the next packet arms the instrument afresh). The stop still fails then: the instrument
        // may still be sending.
        try {
            stopDataStream();
        } catch (const std::exception&) {
        }
        return stopped ? StopResult::stopped() : StopResult::failed();
    }
    if (!stopped)
        return StopResult::failed();
    if (m_measureMode == MODE_BLOCK && eventLoop().threadId() != std::this_thread::get_id()
        && fx2()->isAcquisitionActive()) {
        for (int check = 0; check < 100 && !m_triggered; ++check)
            usbSleep(std::chrono::milliseconds(10));
    }
    return StopResult::stopped();
}

bool AbstractHardwareOscilloscopeFX2::forceTrigger()
{
    return fx2()->forceTrigger();
}

bool AbstractHardwareOscilloscopeFX2::isLateBlockNotice(const LateBlockNotices& notices, bool block)
{
    return block && notices.asks() && fx2()->isAcquisitionActive();
}

bool AbstractHardwareOscilloscopeFX2::takeBlockDataReady(LateBlockNotices& notices, bool block)
{
    // A block ends once: handled again (its own notice after a failed pipe transfer stood in for
    // it, or the other way round), its record would be placed anew, over a combination's move of
    // it, say, and reported ready twice. Whatever the second was, the run's record is out.
    const uint64_t tag = eventStartTag();
    if (block && tag != 0 && tag == m_blockEnded.load())
        return false;
    // A notice that arrived once the host had asked for a start whose packet has not yet begun to
    // go out belongs to a run before it (a combination asks all its members for the start first,
    // then arms them one by one): no block of that start has been armed that it could end, and
    // nothing acquires to tell it by. Taken, it would make the new run ready before its packet went
    // out, its record read from the old block's place.
    if (block && tag != 0 && tag != m_sendingTag.load())
        return false;
    const bool asks = block && notices.asks();
    if (asks && fx2()->isAcquisitionActive())
        return false;
    // Taken on the instrument's word that no block acquires, the notice may be a late one of a
    // run before (sent before this run's packet, its delivery held up past this start) standing in
    // for this run's own; the run's triggered notice is then still queued behind it, and is
    // handled now as a lost one would be (takeLostTriggerNotice).
    if (asks)
        m_triggerLossMark = runMark();
    if (block && tag != 0)
        m_blockEnded = tag;
    if (block && !standsInForLostNotice())
        notices.taken();
    return true;
}

AbstractHardwareOscilloscopeFX2::TriggerNotice
AbstractHardwareOscilloscopeFX2::takeTriggerNotice(const TriggerNotices& notices, uint32_t reg,
                                                   uint8_t causes) noexcept
{
    if (notices.before(eventStartTag()))
        return {};
    TriggerNotice notice;
    notice.status = readTriggerStatus(reg);
    notice.taken = notices.takes(notice.status, causes);
    return notice;
}

bool AbstractHardwareOscilloscopeFX2::isRangeMaxReachable(uint16_t)
{
    return m_rangeMaxReachable;
}

uint64_t AbstractHardwareOscilloscopeFX2::getMaxBlockRecordLength()
{
    return capabilities().recordLengthMax[MODE_BLOCK];
}

uint32_t AbstractHardwareOscilloscopeFX2::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                             uint32_t* outLength)
{
    const uint32_t result = AbstractHardwareOscilloscopeUSB::io(id, in, inLength, out, outLength);
    if (result != IoResult::UNKNOWN_ID)
        return result;
    return AbstractHardwareFX2::io(id, in, inLength, out, outLength);
}

uint32_t AbstractHardwareOscilloscopeFX2::readData(void** buffers, uint16_t channelCount, uint32_t start,
                                                   uint32_t count)
{
    if (m_measureMode != MODE_BLOCK)
        return AbstractHardwareOscilloscopeUSB::readData(buffers, channelCount, start, count);
    if (!buffers)
        return 0;
    const auto bytes = static_cast<uint8_t>(dataRawTypeSize(static_cast<uint32_t>(m_rawType)));
    const std::size_t channels = capabilities().channels.size();
    // Samples that hold data: the valid pre-samples and the record after the trigger.
    const uint64_t window = m_validPreSamples + m_recordLength;
    const uint64_t valid = window > m_preSamples ? window - m_preSamples : 0;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, valid));
    const auto offset = static_cast<uint32_t>(start + m_sampleCounter - m_preSamples);
    for (std::size_t i = 0; i < std::min<std::size_t>(channelCount, channels); ++i) {
        if (buffers[i] && n > 0 && !fx2()->readData(static_cast<uint8_t>(i), offset, n, bytes, buffers[i]))
            return 0;
    }
    return count;
}

uint16_t AbstractHardwareOscilloscopeFX2::getDataPacketSize()
{
    return usb()->getMaxPacketSize(FX2::epSamples);
}

bool AbstractHardwareOscilloscopeFX2::sendConfiguration(uint8_t* packet, uint32_t length)
{
    if (!packet || length < 2)
        return false;
    m_triggered = false;
    m_measureMode = (packet[1] & 1) ? MODE_STREAM : MODE_BLOCK;
    // A new acquisition (also one a driver sends within a run) ends with a notice of its own.
    m_blockEnded = 0;
    m_sendingTag = startTag();
    const bool configured = fx2()->configure(packet, length);
    // Also when the exchange failed: the packet may have armed the instrument all the same.
    const uint64_t tag = startTag();
    m_configuredTag = tag;
    // A failed pipe transfer handled while the packet was on its way is handled now.
    if (tag != 0 && m_heldLoss.exchange(0) == tag)
        eventLoop().post([this, tag] { dispatchDeviceEvent(MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED, tag); });
    return configured;
}

void AbstractHardwareOscilloscopeFX2::updateValidSampleCount(uint64_t position)
{
    const uint64_t p = m_preSamples;
    const uint64_t d = m_preSampleOffset;
    m_sampleCounter = position + m_triggerDelaySamples;
    const uint64_t c = m_sampleCounter;
    // max(C - D - P, D) as signed numbers, kept to its low 32 bits.
    const auto signedX = std::max(static_cast<int64_t>(c - d - p), static_cast<int64_t>(d));
    const uint64_t x = static_cast<uint32_t>(signedX);
    // A counter below the offset, or below 0 (a correction that took a position register past
    // its start wraps round 2^64), recorded nothing valid yet: C - x would wrap to a huge count
    // and claim every pre-sample valid.
    const uint64_t back = static_cast<int64_t>(c) >= static_cast<int64_t>(x) ? c - x : 0;
    if (m_blockTrigger)
        m_validPreSamples = p == 0 ? 0 : std::min(back, p);
    else
        m_validPreSamples
            = m_requiredValidPreSamples == 0 ? 0 : std::min({back, p, m_requiredValidPreSamples});
}

void AbstractHardwareOscilloscopeFX2::evaluateTenaxilData(int mode, const float* references, double threshold,
                                                          std::vector<uint8_t>& results, bool finalPass)
{
    const std::size_t channels = results.size();
    const uint64_t size = dataRawTypeSize(static_cast<uint32_t>(m_rawType));
    const auto length
        = static_cast<uint32_t>(std::min<uint64_t>(m_recordLength, std::numeric_limits<uint32_t>::max()));
    std::vector<std::vector<uint8_t>> storage(channels);
    std::vector<void*> buffers(channels, nullptr);
    for (std::size_t k = 0; k < channels && k < m_channelEntries.size(); ++k) {
        if (m_channelEntries[k].enabled) {
            storage[k].resize(static_cast<std::size_t>(length) * size);
            buffers[k] = storage[k].data();
        }
    }
    const uint32_t got
        = channels == 0 ? 0 : getData(buffers.data(), static_cast<uint16_t>(channels), 0, length);

    for (std::size_t k = 0; k < channels; ++k) {
        double v = std::numeric_limits<double>::quiet_NaN();
        if (got == m_recordLength && buffers[k] && length > 0) {
            double mean;
            if (m_rawType == DataRawType::UINT8)
                mean = meanOf<uint8_t>(buffers[k], length);
            else if (m_rawType == DataRawType::UINT16)
                mean = meanOf<uint16_t>(buffers[k], length);
            else
                throw std::invalid_argument("Unknown vt!");
            const auto ch = static_cast<uint16_t>(k);
            const double zero = static_cast<double>(getDataRawZero(ch));
            const double max = static_cast<double>(getDataRawMax(ch)) + (isRangeMaxReachable(ch) ? 0.0 : 1.0);
            const std::vector<double>& ranges
                = capabilities().channels.at(k).ranges.at(m_channelEntries[k].coupling);
            const double range = ranges.at(m_rangeIndexes.at(k));
            v = max == zero ? mean - zero : (mean - zero) * range / (max - zero);
        }
        classifyTenaxil(mode, v, references ? static_cast<double>(references[k]) : 0.0, threshold, results[k],
                        finalPass);
    }
}

void AbstractHardwareOscilloscopeFX2::classifyTenaxil(int mode, double v, double reference, double threshold,
                                                      uint8_t& result, bool finalPass)
{
    const bool undefined = std::isnan(v);
    if (mode == 2) {
        if (undefined) {
            if (finalPass)
                result = TENAXIL_UNDEFINED;
        } else if (std::fabs(v) > threshold) {
            result = TENAXIL_BEYOND;
        } else if (result != TENAXIL_WITHIN && result != TENAXIL_BEYOND) {
            result = TENAXIL_UNDEFINED;
        }
    } else if (mode == 1) {
        if (undefined) {
            if (finalPass)
                result = TENAXIL_UNDEFINED;
        } else {
            result = std::fabs(v - reference) > threshold ? TENAXIL_BEYOND : TENAXIL_WITHIN;
        }
    } else if (finalPass && undefined) {
        result = TENAXIL_UNDEFINED;
    }
}

uint16_t AbstractHardwareOscilloscopeFX2::timeoutToSteps(double seconds)
{
    if (!(seconds > 0.0))
        return 0;
    if (seconds > 655.35)
        return 65535;
    return static_cast<uint16_t>(std::llround(seconds / 0.01));
}

// ---- AbstractHardwareGeneratorFX2 ----

AbstractHardwareGeneratorFX2::AbstractHardwareGeneratorFX2(std::shared_ptr<FX2> fx2)
    : AbstractHardwareUSB(fx2->usb()), AbstractHardwareGeneratorUSB(fx2->usb()), AbstractHardwareFX2(fx2)
{
    setVerify(std::make_shared<AbstractHardwareGeneratorVerifyFX2>(&capabilities()));
}

AbstractHardwareGeneratorFX2::~AbstractHardwareGeneratorFX2() = default;

void AbstractHardwareGeneratorFX2::onDeviceEvent(uint32_t event)
{
    if (event == MORVAK_USB_EVENT_GENERATOR_LOST)
        setControllable(false);
    else if (event == MORVAK_USB_EVENT_GENERATOR_REGAINED)
        setControllable(true);
    else if (event == MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED)
        lostDeviceMessages();
    else
        AbstractHardwareGeneratorUSB::onDeviceEvent(event);
}

uint32_t AbstractHardwareGeneratorFX2::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                          uint32_t* outLength)
{
    const uint32_t result = AbstractHardwareUSB::io(id, in, inLength, out, outLength);
    if (result != IoResult::UNKNOWN_ID)
        return result;
    return AbstractHardwareFX2::io(id, in, inLength, out, outLength);
}

} // namespace Morvak
