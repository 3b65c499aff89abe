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
constexpr uint32_t PRE_SAMPLE_OFFSET = 4;
constexpr uint32_t BYTES_PER_SAMPLE = 2;

uint8_t reversed(uint8_t v)
{
    v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// The pair written for a high byte: one above and one below it, kept inside 0..255.
std::array<uint8_t, 2> highPair(uint8_t high)
{
    if (high == 0)
        return {2, 0};
    if (high == 255)
        return {255, 253};
    return {static_cast<uint8_t>(high + 1), static_cast<uint8_t>(high - 1)};
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A level (fraction of the range) as a code of 65535, clamped.
uint16_t levelCode(double fraction)
{
    return static_cast<uint16_t>(nearestClamped(fraction * 65535.0, 0, 65535));
}

uint16_t clampCode(int64_t code)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(code, 0, 65535));
}

} // namespace

std::array<uint8_t, 25> dacCommandQP2(uint16_t offset, uint16_t gain)
{
    const auto offsetPair = highPair(static_cast<uint8_t>(offset >> 8));
    const auto gainPair = highPair(static_cast<uint8_t>(gain >> 8));
    const std::array<std::array<uint8_t, 2>, 6> writes {{
        {0x80, offsetPair[0]},
        {0xA0, offsetPair[1]},
        {0xC0, static_cast<uint8_t>(~offset & 0xFF)},
        {0x00, gainPair[0]},
        {0x20, gainPair[1]},
        {0x40, static_cast<uint8_t>(gain & 0xFF)},
    }};
    std::array<uint8_t, 25> command {};
    command[0] = static_cast<uint8_t>(FX2Opcode::Spi);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        uint8_t* group = command.data() + 1 + 4 * i;
        group[0] = SPI_DAC_TARGET;
        group[1] = 2;
        group[2] = writes[i][0];
        group[3] = reversed(writes[i][1]);
    }
    return command;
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
        // A failed read counts as position 0, so that the host still hears of the data.
        uint32_t position = 0;
        try {
            position = fx2()->readRegisterU24(REGISTER_POSITION);
        } catch (const std::exception&) {
        }
        MutexLock lock(m_runMutex);
        updateValidSampleCount(position);
    }
    AbstractHardwareOscilloscopeFX2::eventDataReady();
}

void HardwareOscilloscopeQP2::eventTriggered()
{
    try {
        const uint8_t status = fx2()->readRegisterU8(REGISTER_STATUS);
        m_channelTriggered = (status & 0x01) != 0;
        m_timeoutTriggered = (status & 0x40) != 0;
        m_forceTriggered = (status & 0x20) != 0;
    } catch (const std::exception&) {
    }
    AbstractHardwareOscilloscopeFX2::eventTriggered();
}

void HardwareOscilloscopeQP2::configureFrontEnd(uint8_t gainCode, uint16_t offset, uint16_t gain)
{
    if (gainCode == m_gainCode && offset == m_offsetWord && gain == m_gainWord)
        return;
    fx2()->i2cWriteRegU8(I2C_FRONT_END, 2, gainCode);
    const auto command = dacCommandQP2(offset, gain);
    uint8_t reply[8] = {};
    if (!fx2()->sendCommand(command.data(), static_cast<uint32_t>(command.size()), reply, sizeof reply))
        throw std::runtime_error("cmd failed");
    usbSleep(std::chrono::milliseconds(100));
    m_gainCode = gainCode;
    m_offsetWord = offset;
    m_gainWord = gain;
}

bool HardwareOscilloscopeQP2::start(const OscilloscopeSettings& settings, bool)
{
    MutexLock lock(m_runMutex);
    const OscilloscopeChannelSettings channel
        = settings.channels.empty() ? OscilloscopeChannelSettings {} : settings.channels.front();
    m_channelEntries[0].enabled = channel.enabled != 0;
    if (m_channelEntries[0].enabled) {
        const std::size_t range = channel.rangeIndex;
        if (range >= RANGE_COUNT)
            throw std::out_of_range("range index");
        const auto code = static_cast<uint8_t>(GainCodes[range] | (channel.coupling == 0 ? 1 : 0));
        configureFrontEnd(code, m_calibration.offsets[range], m_calibration.gains[range]);
        m_channelEntries[0].coupling = channel.coupling;
        m_rangeIndexes[0] = range;
    }

    const bool stream = settings.measureMode == MODE_STREAM;
    double rate = settings.sampleRate;
    uint64_t length = settings.recordLength;
    m_resolution = settings.resolution;
    if (stream) {
        m_blockTrigger = false;
        const uint32_t factor
            = findStreamBlockFactor(rate, length, m_resolution, {m_channelEntries[0].enabled});
        if (factor == 0)
            return false;
        m_streamBlockFactor = factor;
    } else {
        m_blockTrigger = std::fabs(settings.triggerTimeout) >= 1e-12;
    }
    m_recordLength = length;
    m_sampleRate = rate;
    m_preSamples = roundedCount(static_cast<double>(length) * settings.preSampleRatio, length);
    m_requiredValidPreSamples = settings.presamplesValid ? m_preSamples : 0;

    const auto divider = static_cast<uint32_t>(nearestClamped(1e8 / rate, 1, 0xFFFFFFFFu));
    const bool waitForEver = settings.triggerTimeout == -1.0;
    const uint32_t timeoutSamples
        = stream || waitForEver ? 0 : timeoutToSamples(settings.triggerTimeout, rate);

    std::array<uint8_t, PACKET_SIZE> packet {};
    packet[0] = static_cast<uint8_t>(FX2Opcode::Configure);
    packet[1]
        = static_cast<uint8_t>((stream ? 0x01 : 0) | (m_blockTrigger ? 0x02 : 0) | (waitForEver ? 0 : 0x08));
    put32(&packet[2], divider - 1);
    put32(&packet[6], static_cast<uint32_t>(PRE_SAMPLE_OFFSET + m_requiredValidPreSamples));
    uint64_t post = length - m_preSamples + (divider != 1 ? 1 : 0);
    if (post > 4)
        post -= 4;
    put32(&packet[10], static_cast<uint32_t>(post));
    put32(&packet[14], timeoutSamples);
    put16(&packet[18], static_cast<uint16_t>(getDataPacketSize() / 2));
    packet[20] = m_blockTrigger ? 1 : 3;

    const uint16_t level0 = levelCode(channel.levels[0]);
    const uint16_t level1 = levelCode(channel.levels[1]);
    const int64_t h = std::clamp<int64_t>(nearest(channel.hystereses[0] * 65535.0), -65535, 65535);
    uint16_t a = 0;
    uint16_t b = 0;
    switch (channel.triggerKind) {
    case 0: // rising
        a = level0;
        b = clampCode(int64_t {level0} - h);
        break;
    case 1: // falling
        a = level0;
        b = clampCode(int64_t {level0} + h);
        break;
    case 2: // inside window
    case 3: // outside window
        a = std::max(level0, level1);
        b = std::min(level0, level1);
        break;
    default:
        throw std::runtime_error("Trigger kind not supported!");
    }
    packet[21] = static_cast<uint8_t>(channel.triggerKind);
    put16(&packet[22], b);
    put16(&packet[24], a);
    packet[26] = stream ? 22 : (waitForEver ? 2 : 34);

    m_channelTriggered = false;
    m_timeoutTriggered = false;
    m_forceTriggered = false;
    if (!stream)
        return sendConfiguration(packet.data(), static_cast<uint32_t>(packet.size()));

    if (startDataStream(rate, length, 10.0, 32) == 0)
        return false;
    // The stream must not outlive a configuration the instrument never took.
    bool sent = false;
    try {
        sent = sendConfiguration(packet.data(), static_cast<uint32_t>(packet.size()));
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

bool HardwareOscilloscopeQP2::stop()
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
