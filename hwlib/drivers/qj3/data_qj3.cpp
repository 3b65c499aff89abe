// The device events, the triggered and data-ready handlers, the block read from the
// acquisition ring, stop, force, the resistance conversion and the Tenaxil evaluation.
#include "drivers/qj3/hardware_oscilloscope_qj3.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace Morvak::QJ3 {

namespace {

constexpr uint16_t REG_STATUS = 8;
constexpr uint16_t REG_TRIGGER_ADDRESS = 9;
constexpr uint16_t REG_CHANNEL_TRIGGER = 13;
constexpr uint16_t REG_SOURCE = 14;
constexpr uint16_t REG_FINE = 15;
constexpr uint16_t REG_STREAM = 19;
constexpr uint16_t REG_READ_LENGTH = 20;
constexpr uint16_t REG_CONTROL = 24;
constexpr uint16_t REG_READ_ADDRESS = 25;
constexpr uint16_t REG_FORCE = 66;
constexpr uint16_t I2C_TERRABEL = 0x11;
constexpr uint32_t EVENT_STATUS = 1;
constexpr uint32_t EVENT_TERRABEL = 8;

constexpr std::array<double, 6> triggerLatency {2.33e-7, 2.34e-7, 2.85e-7, 4.16e-7, 5.25e-7, 2.8e-7};

struct InputCorrection {
    uint32_t k, l, j;
    int v; // 0 e, 1 nibble, 2 pair
};

// By mode, then n = 1, 2, 3-4.
constexpr InputCorrection inputCorrection[6][3] = {
    {{137, 1, 72, 0}, {137, 1, 36, 0}, {137, 1, 18, 0}}, {{75, 2, 72, 0}, {68, 1, 36, 1}, {0, 1, 18, 1}},
    {{36, 4, 72, 0}, {36, 2, 36, 1}, {34, 1, 18, 2}},    {{141, 1, 72, 0}, {141, 1, 36, 0}, {141, 1, 18, 0}},
    {{71, 2, 72, 0}, {71, 1, 36, 1}, {71, 1, 18, 1}},    {{18, 8, 72, 0}, {18, 4, 36, 1}, {17, 2, 18, 2}},
};

uint32_t lowestBit(uint32_t v)
{
    return static_cast<uint32_t>(std::countr_zero(v));
}

} // namespace

void HardwareOscilloscopeQJ3::onDeviceEvent(uint32_t event)
{
    try {
        if (event == EVENT_STATUS || event == MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED) {
            // A notice of a run before the latest start (one that a stop ended before the notice
            // came, see stop) would read the new run's status as its own.
            const uint64_t tag = deliveringEventTag();
            if (tag != 0 && tag != startTag())
                return;
            // A failed pipe transfer may have carried a status notice (or a terrabel one): the
            // registers say what it would have told. A complete record is delivered, a run still
            // recording goes on (its notice is still to come).
            handleStatus();
            if (event == MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED)
                checkTerrabel();
            return;
        }
        if (event == EVENT_TERRABEL) {
            checkTerrabel();
            return;
        }
    } catch (const std::exception&) {
        // A handler that cannot talk to the device ends the measurement instead of leaving the
        // host waiting for an event that never comes.
        if (event == EVENT_STATUS)
            m_noticeFailed = true;
        eventMeasurementAborted();
        return;
    }
    AbstractHardwareOscilloscopeFX3::onDeviceEvent(event);
}

void HardwareOscilloscopeQJ3::handleStatus()
{
    bool triggered = false, ready = false, overflow = false;
    {
        RecursiveMutexLock hold(m_runMutex);
        // A combination asks for each member's next run before it arms them one by one: a notice
        // that came since, handled before this member's run was armed, would read the status (a
        // ready record) of the run before as the new run's. Once it is armed (the start holds the
        // run mutex), a notice reads the new run's own status.
        const uint64_t tag = deliveringEventTag();
        if (tag != 0 && tag != m_armedTag)
            return;
        if (m_measureMode == MODE_STREAM) {
            overflow = true;
        } else if (m_measureMode == MODE_BLOCK) {
            const uint8_t s = fx3()->readRegisterU8(REG_STATUS);
            bool check = true;
            if (m_acquisitionKind == 3) {
                if (!m_triggeredRecorded) {
                    if (s & 0x02) {
                        handleTriggered();
                        triggered = true;
                    }
                    check = false;
                }
            } else if (m_triggerArmed && (s & 0x02)) {
                handleTriggered();
                triggered = true;
            }
            if (check && (s & 0x04)) {
                handleDataReady();
                ready = true;
            }
        }
    }
    // Emitted outside the run lock: a host callback may call back into the driver.
    if (overflow)
        eventDataOverflow();
    if (triggered) {
        m_triggered = true;
        eventTriggered();
    }
    if (ready)
        eventDataReady();
}

void HardwareOscilloscopeQJ3::handleTriggered()
{
    FX3& f = *fx3();
    m_triggeredRecorded = true;
    m_channelTriggerBits = f.readRegisterU8(REG_CHANNEL_TRIGGER);
    m_sourceBits = f.readRegisterU8(REG_SOURCE);
    const uint32_t n = m_enabledCount;
    const uint8_t bits = m_channelTriggerBits;
    m_channelTriggered = {};
    for (std::size_t k = 0; k < m_enabled.size(); ++k) {
        const uint16_t c = m_enabled[k];
        if (n == 1)
            m_channelTriggered[c] = bits != 0;
        else if (n == 2)
            m_channelTriggered[c] = ((k == 0 ? bits : bits >> 4) & 0x0F) != 0;
        else
            m_channelTriggered[c] = ((bits >> (2 * c)) & 3) != 0;
    }
    const uint8_t s = m_sourceBits;
    m_inputTriggered = {(s & 0x08) != 0, (s & 0x10) != 0};
    m_timeoutTriggered = (s & 0x02) != 0;
    m_forceTriggered = (s & 0x01) != 0;
    m_statusFlag = (s & 0x04) != 0;
    if (s & 0x08)
        m_inputEventByte[0] = f.readRegisterU8(24);
    if (s & 0x10)
        m_inputEventByte[1] = f.readRegisterU8(25);
}

void HardwareOscilloscopeQJ3::handleDataReady()
{
    if (m_measureMode != MODE_BLOCK)
        return;
    FX3& f = *fx3();
    const uint32_t a = f.readRegisterU32(REG_TRIGGER_ADDRESS);
    const uint16_t b = f.readRegisterU16(REG_FINE);
    const uint32_t n = m_enabledCount;
    uint32_t d = a - 14;
    uint32_t m = 0, fTimeout = 0;
    if (n < 2) {
        m = 112, d *= 8, fTimeout = 40;
    } else if (n == 2) {
        m = 56, d *= 4, fTimeout = 20;
    } else {
        m = 28, d *= 2, fTimeout = 10;
    }
    uint32_t g = static_cast<uint32_t>(b) - m;
    uint32_t l = 0;
    const uint8_t bits = m_channelTriggerBits;
    if (bits != 0) {
        if (n == 1) {
            l = lowestBit(bits);
        } else if (n == 2) {
            l = (bits & 0x0F) ? lowestBit(bits & 0x0F) : 127;
            if (bits & 0xF0)
                l = std::min(l, lowestBit(bits >> 4));
        } else {
            l = 127;
            for (uint32_t k = 0; k < 4; ++k)
                if ((bits >> (2 * k)) & 3)
                    l = std::min(l, lowestBit((bits >> (2 * k)) & 3));
        }
    } else if (m_timeoutTriggered) {
        l = fTimeout;
    } else if (m_inputTriggered[0] || m_inputTriggered[1]) {
        const std::size_t which = m_inputTriggered[0] ? 0 : 1;
        const uint8_t e = m_inputEventByte[which];
        if (m_adcMode > 5)
            throw std::runtime_error("Should not happen!");
        const InputCorrection& row = inputCorrection[m_adcMode][n <= 1 ? 0 : n == 2 ? 1 : 2];
        // In real division: the decimation over L, times the phase step.
        const double w
            = static_cast<double>(m_decimation.factor) / row.l * static_cast<double>(m_decimation.phaseStep);
        const double ratio = w != 0 ? row.k / w : 0.0;
        const double rounded = w >= 10 ? std::floor(ratio) : std::ceil(ratio);
        const auto q = static_cast<uint32_t>(std::clamp(rounded, 0.0, 4294967295.0));
        l = q + row.j;
        const uint32_t v = row.v == 0 ? e : row.v == 1 ? (e & 0x0F) : (e & 0x03);
        if (v != 0)
            l += m_inputKind[which] != 0 ? lowestBit(v) : static_cast<uint32_t>(std::bit_width(v) - 1);
    }
    g += l;
    m_triggerTimestamp = static_cast<uint16_t>(g);
    const double latency = m_adcMode <= 5 ? m_sampleRate * triggerLatency[m_adcMode] : 0.0;
    m_triggerOffset = l + static_cast<uint32_t>(std::floor(m + latency));
    m_sampleCounter = static_cast<uint32_t>(d + l + m_delaySamples);
    const uint64_t pre = m_triggerArmed ? m_preSamples : m_validPreSamples;
    m_validCount = pre == 0 ? 0 : int64_t {static_cast<uint32_t>(m_sampleCounter.load() - 48u)};
    if (m_tenaxilPhase != 0) {
        if (m_rawType == DataRawType::UINT8)
            evaluateTenaxilData8();
        else
            evaluateTenaxilData16();
        m_tenaxilPhase = 0;
    }
    m_recordPlaced = true;
}

void HardwareOscilloscopeQJ3::checkTerrabel()
{
    const uint8_t bits = fx3()->i2cReadRegU8(I2C_TERRABEL, 3);
    for (uint16_t c = 0; c < CHANNELS; ++c)
        if ((bits & (1u << c)) && !m_terrabelLatched[c].exchange(true))
            eventScpTerrabelError(c);
}

template <typename T>
void HardwareOscilloscopeQJ3::evaluateTenaxil()
{
    std::vector<std::vector<T>> records(CHANNELS);
    std::vector<void*> buffers(CHANNELS, nullptr);
    for (uint16_t c : m_enabled) {
        records[c].assign(TENAXIL_RECORD_LENGTH, 0);
        buffers[c] = records[c].data();
    }
    const uint32_t got = readData(buffers.data(), CHANNELS, 0, TENAXIL_RECORD_LENGTH);
    std::fill(m_tenaxilResults.begin(), m_tenaxilResults.end(), 0);
    const OscilloscopeCapabilities& caps = capabilities();
    for (uint16_t c : m_enabled) {
        TenaxilChannelQJ3 ch;
        ch.rawMin = m_rawMin[c];
        ch.rawZero = m_rawZero[c];
        ch.rawMax = m_rawMax[c];
        ch.set = caps.channels[c].differential ? ResistanceSetQJ3::A : ResistanceSetQJ3::B;
        ch.terrabel = m_calibration.channels[c].hasTerrabel;
        ch.tenaxilRef1 = m_calibration.channels[c].resistance.tenaxilRef1;
        ch.tenaxilRef2 = m_calibration.channels[c].resistance.tenaxilRef2;
        // Codes as the post-processing leaves them: shifted down to the resolution.
        if constexpr (sizeof(T) == 2)
            for (T& v : records[c])
                v = static_cast<T>(v >> m_codeShift);
        m_tenaxilResults[c] = evaluateTenaxilQJ3(records[c].data(), got, m_calibration.resistanceKind, ch);
    }
}

void HardwareOscilloscopeQJ3::evaluateTenaxilData8()
{
    evaluateTenaxil<uint8_t>();
}

void HardwareOscilloscopeQJ3::evaluateTenaxilData16()
{
    evaluateTenaxil<uint16_t>();
}

uint32_t HardwareOscilloscopeQJ3::readData(void** buffers, uint16_t channelCount, uint32_t start,
                                           uint32_t count)
{
    RecursiveMutexLock hold(m_runMutex);
    if (m_measureMode != MODE_BLOCK)
        return AbstractHardwareOscilloscopeFX3::readData(buffers, channelCount, start, count);
    const uint32_t n = m_enabledCount;
    if (n == 0)
        return combineMode() == 1 || combineMode() == 2 ? count : 0;
    if (!buffers || count == 0)
        return 0;
    const uint32_t s = m_resolution == 8 ? 1 : 2;
    uint64_t u = 0, ringSize = 0;
    if (n > 2) {
        u = s == 1 ? 4 : 2;
        ringSize = s == 1 ? 0x4000000 : 0x2000000;
    } else {
        u = 16 / (s * n);
        ringSize = 0x10000000 / (s * n);
    }
    FX3& f = *fx3();
    f.writeRegisterU8(REG_CONTROL, 0);
    const uint64_t a
        = (uint64_t {start} + ringSize + m_sampleCounter.load() - m_preSamples % ringSize) % ringSize;
    const uint64_t word = a / u;
    const uint64_t bytes = uint64_t {count} * s;
    const uint64_t size = bytes / 1024 * 1024 + 2048;
    if (size > 0xFFFFFFFFull)
        return 0;
    // Kept from read to read (zeroed each time): a fresh megabyte would cost its page faults again.
    std::vector<uint8_t>& buffer = m_readBuffer;
    buffer.assign(size, 0);
    static constexpr std::array<uint32_t, 4> route8 {16384, 20481, 24578, 28675};
    static constexpr std::array<uint32_t, 4> route16 {4096, 12290, 20484, 28678};
    for (std::size_t k = 0; k < m_enabled.size(); ++k) {
        const uint16_t c = m_enabled[k];
        if (c >= channelCount || !buffers[c])
            continue;
        uint32_t routing = 0;
        if (n == 1)
            routing = 66428176;
        else if (n == 2)
            routing = s == 1 ? std::array<uint32_t, 2> {16945184, 17018930}[k]
                             : std::array<uint32_t, 2> {16879632, 17027124}[k];
        else
            routing = s == 1 ? route8[c] : route16[c];
        f.writeRegisterU32(REG_READ_ADDRESS, static_cast<uint32_t>(word * 16));
        f.writeRegisterU32(REG_READ_LENGTH, static_cast<uint32_t>(size / 4));
        f.writeRegisterU32(REG_FINE, routing);
        std::vector<uint8_t> cmd;
        for (const auto& [reg, v] :
             {std::pair<uint8_t, uint8_t> {REG_STREAM, 0x01}, {REG_STREAM, 0x81}, {REG_CONTROL, 0x04}})
            cmd.insert(cmd.end(), {0x77, reg, 1, 0, v});
        cmd.resize(fx3PacketSize(cmd.size()), 0);
        if (!f.bulkWrite(cmd.data(), static_cast<uint32_t>(cmd.size())))
            throw std::runtime_error("cmd failed");
        const bool ok = f.bulkRead(buffer.data(), static_cast<uint32_t>(size));
        f.writeRegisterU8(REG_CONTROL, 0);
        if (!ok)
            return 0;
        std::memcpy(buffers[c], buffer.data() + s * (a % u), bytes);
    }
    return count;
}

StopResult HardwareOscilloscopeQJ3::stop()
{
    if (m_measureMode == MODE_STREAM)
        return stopStream() ? StopResult::stopped() : StopResult::failed();
    try {
        FX3& f = *fx3();
        const uint32_t mode = m_measureMode;
        f.writeRegisterU8(REG_CONTROL, 0);
        if (mode != MODE_BLOCK)
            return StopResult::failed();
        const uint8_t s = f.readRegisterU8(REG_STATUS);
        if (s & 0x04) {
            // The block had ended with its record: the stop fails and the record stays readable.
            // Its status notice may have been lost on the way (a failed event-pipe transfer), and a
            // run waiting for it would refuse every later start, so the record is placed here
            // as its notice would have placed it; a notice still to come finds the run over (the
            // front object) or a newer start (onDeviceEvent).
            RecursiveMutexLock hold(m_runMutex);
            if (!m_recordPlaced) {
                if (!m_triggeredRecorded && (s & 0x02))
                    handleTriggered();
                handleDataReady();
            }
            return StopResult::completed();
        }
        uint32_t kind = 0;
        {
            RecursiveMutexLock hold(m_runMutex);
            kind = m_acquisitionKind;
        }
        // Only the loop thread sets the flag: waiting there would wait for itself.
        const bool onLoop = eventLoop().threadId() == std::this_thread::get_id();
        // A run whose notice failed is over: its trigger notice will not come.
        if (kind == 3 && (s & 0x02) && !onLoop && !m_noticeFailed) {
            int i = 0;
            for (; i < 100 && !m_triggered && !m_noticeFailed; ++i)
                settle(std::chrono::milliseconds(10)); // a removal ends the wait
            if (!m_triggered && !m_noticeFailed)
                throw std::runtime_error("Timeout");
        }
        RecursiveMutexLock hold(m_runMutex);
        m_tenaxilPhase = 0;
        return StopResult::stopped();
    } catch (const std::exception&) {
        // What the failed exchange changed is unknown; the run is over here all the same (the
        // next start arms the instrument afresh, and a notice of this run finds it over).
        return StopResult::failed();
    }
}

bool HardwareOscilloscopeQJ3::stopStream()
{
    // Every step is tried whatever the one before did, and the host's stream ends in any case (no
    // block of the run is handed out any more). A stop whose transfer failed returns false and the
    // next stop goes through the whole of it again: a host stream already ended is no failure of
    // that one, so one failed transfer never leaves a handle whose every later stop fails.
    FX3& f = *fx3();
    bool stopped = true;
    const auto step = [&](auto&& action) {
        try {
            action();
        } catch (const std::exception&) {
            stopped = false;
        }
    };
    step([&] { f.writeRegisterU8(REG_STREAM, 0); });
    step([&] { f.writeRegisterU8(REG_CONTROL, 0); });
    try {
        stopDataStream();
    } catch (const std::exception&) {
    }
    step([&] { f.stopStream(); });
    return stopped;
}

void HardwareOscilloscopeQJ3::forgetShadowsAfterFailure()
{
    m_programming->forgetAfterFailure();
    if (!m_shadowEpoch.stale(*usb()))
        return;
    // 0xFFFF: no current code (12 bits) and no threshold a finite level below 49 V gives.
    m_register27Shadow.fill(0xFFFF);
    m_register32Shadow.fill(0xFFFF);
}

bool HardwareOscilloscopeQJ3::forceTrigger()
{
    try {
        fx3()->writeRegisterU8(REG_FORCE, 1);
        return (fx3()->readRegisterU8(REG_SOURCE) & 1) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

uint32_t HardwareOscilloscopeQJ3::postProcessData(void** buffers, uint16_t channelCount, uint32_t count)
{
    const uint32_t result = AbstractHardwareOscilloscopeFX3::postProcessData(buffers, channelCount, count);
    if (result == 0 || !buffers)
        return result;
    const bool eightBit = m_rawType == DataRawType::UINT8;
    for (uint16_t c = 0; c < std::min<uint16_t>(channelCount, CHANNELS); ++c) {
        if (!buffers[c] || c >= m_channelEntries.size()
            || m_channelEntries[c].coupling != COUPLING_RESISTANCE)
            continue;
        convertResistanceInPlaceQJ3(buffers[c], result, eightBit, m_resistance[c]);
    }
    return result;
}

} // namespace Morvak::QJ3
