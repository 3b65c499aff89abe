// Construction, the register and command layer, the status records and the block read.
#include "drivers/qj6/hardware_oscilloscope_qj6.h"

#include "core/formats/iffchunk.h"
#include "core/runtime/ioresult.h"
#include "core/runtime/status.h"
#include "drivers/qj6/combidetect_qj6.h"
#include "drivers/qj6/family_qj6.h"
#include "drivers/qj6/product_qj6.h"
#include "drivers/qj6/resistance_qj6.h"
#include "drivers/qj6/verify_qj6.h"
#include "hardware/hardware_generator.h"
#include "usb/eepromblock.h"

#include "morvak_m.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Morvak::QJ6 {

namespace {

// The two relay expanders and the two DACs of channels 0 and 1 sit at consecutive addresses, so
// setChannelRelays adds the channel number to the base: channel 1 uses relay address 0x22 and DAC
// address 0x0A. The third channel has its own constants and must not be reached by that addition.
constexpr uint16_t I2C_RELAY_BASE = 0x21;
constexpr uint16_t I2C_DAC_BASE = 0x09;
constexpr uint16_t I2C_OFFSET_DAC = 0x0F;
constexpr uint16_t I2C_CH3_RELAY = 0x23;
constexpr uint16_t I2C_CH3_DAC = 0x0C;
constexpr uint16_t I2C_CH3_BYTES = 0x2C;
constexpr uint16_t I2C_TEMPERATURE = 0x4C;
constexpr uint8_t SPI_ADC = 2;
constexpr uint8_t CMD_OHM_CALIBRATION = 243;
constexpr uint8_t CMD_READ_DONE = 0xF6;

// Mirrors a byte by swapping nibbles, then bit pairs, then single bits. For example 0x01 becomes
// 0x10, then 0x40, then 0x80. writeAdcRegisters puts each byte through this before it goes onto
// the SPI bus.
uint8_t reverseBits(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

} // namespace

// The synthesizer's transfers over the FX2's I2C.
class HardwareOscilloscopeQJ6::SynthesizerBus final : public I2CTransfersQJ6 {
public:
    // Members are initialised in declaration order, so m_fx2 binds to the object while the
    // parameter still points to it, and the pointer is moved afterwards. Declaring m_owner first
    // would make the constructor dereference a moved-from pointer.
    explicit SynthesizerBus(std::shared_ptr<FX2> fx2) : m_fx2(*fx2), m_owner(std::move(fx2)) { }
    void i2cWrite(uint16_t device, std::span<const uint8_t> data) override
    {
        // ByteSpan is built from a writable pointer, while the caller's data is const, so the
        // bytes go through a local vector that lives until the transfer has returned.
        std::vector<uint8_t> copy(data.begin(), data.end());
        m_fx2.i2cWrite(device, ByteSpan {copy.size(), copy.data()}, true);
    }
    void i2cWriteRead(uint16_t device, std::span<const uint8_t> out, std::span<uint8_t> in) override
    {
        std::vector<uint8_t> copy(out.begin(), out.end());
        ByteSpan inSpan {in.size(), in.data()};
        m_fx2.i2cWriteRead(device, ByteSpan {copy.size(), copy.data()}, inSpan);
    }
    void sleep(std::chrono::microseconds duration) override { usbSleep(duration); }

private:
    FX2& m_fx2;
    // Keeps the FX2 object alive for as long as the bus exists; the transfers themselves use the
    // reference.
    std::shared_ptr<FX2> m_owner;
};

// Brings the instrument up in a fixed order: bus and synthesizer, calibration and identification,
// clock and ADC registers, then the capabilities, and the event loop last. The product id set by
// applyIdentification selects the relay writes, the names and the capabilities, so those steps
// have to follow it.
HardwareOscilloscopeQJ6::HardwareOscilloscopeQJ6(std::shared_ptr<FX2> fx2, const EepromIFF& eeprom,
                                                 uint16_t channelCount)
    : AbstractHardwareUSB(fx2->usb()), AbstractHardwareOscilloscopeFX2(fx2, channelCount),
      m_channelCount(channelCount), m_tenaxilResults(channelCount, 0), m_cache(channelCount),
      m_readOffset(channelCount, 0)
{
    m_preSampleOffset = PRE_SAMPLE_OFFSET;
    m_resolution = 12;
    m_rawType = DataRawType::UINT16;
    m_clockSetting.cableCombined = combineMode() == 1;
    m_synthBus = std::make_shared<SynthesizerBus>(this->fx2());
    // The synthesizer is handed the bus by reference, so the deleter captures a shared pointer to
    // the bus. Whoever holds the last copy of m_synth then also keeps the bus alive until the
    // synthesizer has been deleted.
    m_synth = std::shared_ptr<ClockSynthesizerQJ6>(new ClockSynthesizerQJ6(*m_synthBus),
                                                   [bus = m_synthBus](ClockSynthesizerQJ6* s) { delete s; });

    info().hardwareVersionWords[0] = this->fx2()->readRegisterU8(8);
    info().hardwareVersionWords[1] = this->fx2()->readRegisterU8(21);
    combiDetect() = std::make_unique<CombiDetectZCQQJ6>(this->fx2());
    m_synth->setClockOutputs(false);

    // Must come before updateRawLimits, the resistance setup and the rate limits below, since they
    // read m_calibration.
    m_calibration = parseCalibrationQJ6(eeprom);
    applyIdentification(*this, m_calibration.identification.data(), m_calibration.identification.size());
    info().nameSuffix = m_calibration.nameSuffix;
    if (m_calibration.pcbVersion)
        info().pcbVersionMinor = static_cast<uint16_t>(*m_calibration.pcbVersion);
    updateRawLimits();

    programClockSynthesizerQJ6(*m_synth, 0, m_clockSetting);
    // Records that the clock is set up; forgetShadowsAfterFailure clears the flag again once the
    // shadow epoch has gone stale.
    m_clockProgrammed = true;
    // Bit 4 of register 63 is set and then cleared, so the two writes form a pulse and have to
    // stay in this order, after the clock has been programmed.
    m_synth->writeRegister(63, 0x10);
    m_synth->writeRegister(63, 0x00);
    this->fx2()->writeRegisterU8(4, 0);
    this->fx2()->writeRegisterU8(2, 0);
    this->fx2()->writeRegisterU8(71, 0);
    this->fx2()->writeRegisterU8(1, 255);
    writeAdcConfiguration(0, 1);
    m_enabledChannelsLast = 0xFF; // the first start configures the ADCs for its own set
    if (info().productId == PRODUCT_ID_VIRTUAL_INSTRUMENT)
        for (uint8_t reg : {2, 3, 6, 7})
            this->fx2()->i2cWriteRegU8(I2C_CH3_RELAY, reg, 0);
    // Kept because the capabilities further down offer tenaxil for this resistance kind only if
    // the device has accepted its calibration here.
    if (m_calibration.ohmKind == OhmKindQJ6::Ohm3)
        m_ohmSupport = writeOhmCalibration();

    info().name = productNameQJ6(info().productId, false);
    info().shortName = productNameQJ6(info().productId, true);

    OscilloscopeCapabilities& caps = capabilities();
    buildCapabilitiesQJ6(caps, info().productId);
    if (m_calibration.rlmbValue != QJ6_DEFAULT_RLMB)
        caps.segmentCountMax = 1;
    const double usbRate = usb()->getDataStreamRateMax();
    caps.streamDataRateMax = std::min(usbRate, m_calibration.maxStreamDataRate);
    // Narrows the rates per resolution. A block rate can only be lowered, while the stream rate is
    // set afresh from the calibrated limit and the data rate divided by the sample size: with
    // 200e6 bytes per second, a 16-bit sample of 2 bytes streams at no more than 100e6 samples per
    // second. A resolution other than 8, 12, 14 or 16 bits keeps the limit of 1.0.
    for (std::size_t i = 0; i < std::min<std::size_t>(4, caps.resolutions.size()); ++i) {
        const uint8_t bits = caps.resolutions[i];
        const double bytes = bits < 9 ? 1.0 : 2.0;
        double limit = 1.0;
        if (bits == 8 || bits == 12)
            limit = m_calibration.maxRate[0];
        else if (bits == 14)
            limit = m_calibration.maxRate[2];
        else if (bits == 16)
            limit = m_calibration.maxRate[2] / 16;
        if (i < caps.sampleRateMaxBlock.size())
            caps.sampleRateMaxBlock[i] = std::min(caps.sampleRateMaxBlock[i], limit);
        if (i < caps.sampleRateMaxStream.size())
            caps.sampleRateMaxStream[i] = std::min(limit, caps.streamDataRateMax / bytes);
    }
    if (!caps.resolutions.empty()) {
        // Four times the whole bytes per sample of the first resolution: 12 bits round up to 2
        // bytes and give 8, while 8 bits give 4. The stream memory size divided by this is the
        // longest stream record.
        const float perSample = 4.0f * std::ceil(static_cast<float>(caps.resolutions[0]) / 8.0f);
        caps.recordLengthMax[MODE_STREAM]
            = static_cast<uint64_t>(static_cast<float>(usb()->getDataStreamMemorySizeMax()) / perSample);
    }
    for (std::size_t c = 0; c < std::min<std::size_t>(2, caps.channels.size()); ++c) {
        OscilloscopeChannelCapabilities& ch = caps.channels[c];
        // Fits the resistance offer of the first two channels to the calibration kind. Without
        // one, coupling bit 4, tenaxil and the range list at index 4 are withdrawn together, so no
        // caller can select a range that postProcessData has no constants for.
        switch (m_calibration.ohmKind) {
        case OhmKindQJ6::None:
            ch.couplings &= ~uint64_t {1u << 4};
            ch.tenaxil = 0;
            ch.ranges[4].clear();
            break;
        case OhmKindQJ6::Ohm1:
            // These ten values pair up with the ten entries of ohmVoltageRangeKind1, which
            // postProcessData indexes with the same range number. Change the two lists together.
            ch.ranges[4] = {100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000};
            break;
        case OhmKindQJ6::Ohm2:
            break;
        case OhmKindQJ6::Ohm3:
            ch.tenaxil = m_ohmSupport ? 1 : 0;
            break;
        }
    }
    m_rawType = DataRawType::UINT16;

    // Built after the capabilities have been narrowed to this unit, so the checker works from the
    // same limits as the instrument itself.
    auto twin = std::make_shared<HardwareOscilloscopeVerifyQJ6>(&caps);
    twin->setMaxRates(m_calibration.maxRate[0], m_calibration.maxRate[1], m_calibration.maxRate[2]);
    setVerify(twin);
    startEventLoop();
}

HardwareOscilloscopeQJ6::~HardwareOscilloscopeQJ6()
{
    // The loop is stopped before the slots are disconnected and before the members go away,
    // because its handlers work on this object's state, such as the status queue.
    stopEventLoop();
    eventSignal().disconnect_all_slots();
}

CombiDetectZCQQJ6* HardwareOscilloscopeQJ6::combineDetector()
{
    // The cast is unchecked and relies on the constructor having stored a CombiDetectZCQQJ6. A
    // null pointer passes through as null, which setCombineMode tests for.
    return static_cast<CombiDetectZCQQJ6*>(combiDetect().get());
}

void HardwareOscilloscopeQJ6::linkGenerator(const std::shared_ptr<AbstractHardwareGenerator>& generator)
{
    RecursiveMutexLock hold(m_runMutex);
    m_generator = generator;
}

// The limits depend on the calibration, the resolution and the clock mode, so this has to run
// again whenever one of them changes. The conversions and the getDataRaw methods use the stored
// results.
void HardwareOscilloscopeQJ6::updateRawLimits()
{
    RecursiveMutexLock hold(m_runMutex);
    const RawLimitsQJ6 limits = rawLimitsQJ6(m_calibration, m_resolution, m_clockMode);
    m_rawMin = limits.minimum;
    m_rawZero = limits.zero;
    m_rawMax = limits.maximum;
    m_unipolarHalf = limits.unipolarHalf;
}

// ---- register and command layer ----

void HardwareOscilloscopeQJ6::forgetShadowsAfterFailure()
{
    // While the epoch still holds, the shadows are believed and repeated writes are skipped. Once
    // it is stale the device's registers are no longer known, and everything remembered about them
    // is dropped.
    if (!m_shadowEpoch.stale(*usb()))
        return;
    // The fill values lie outside the range of real codes: relay codes have 8 bits and offset
    // codes 16. The next setChannelRelays therefore finds a difference and writes both again.
    m_relayShadow = {0xFFFF, 0xFFFF};
    m_dacShadow = {0xFFFFFFFF, 0xFFFFFFFF};
    m_ch3Relay = 0xFFFFFFFF;
    m_ch3Dac = {0xFFFFFFFF, 0xFFFFFFFF};
    m_ch3Bytes = {0xFFFFFFFF, 0xFFFFFFFF};
    m_clockProgrammed = false;
}

// Writes a channel's relay code and offset DAC, skipping values the shadows say are already set.
// Channels other than 0 and 1 throw, since the addresses and shadows exist for two channels.
void HardwareOscilloscopeQJ6::setChannelRelays(uint16_t channel, uint8_t code, uint16_t offsetDac)
{
    if (channel > 1)
        throw std::out_of_range("channel");
    RecursiveMutexLock hold(m_runMutex);
    forgetShadowsAfterFailure();
    const auto device = static_cast<uint16_t>(I2C_RELAY_BASE + channel);
    if (m_relayShadow[channel] != code) {
        // When bits 4 to 6 change, or the present state is unknown, the new code is first written
        // with those bits cleared. Going from 0x13 to 0x25 writes 0x05 and then 0x25, so old and
        // new settings of these bits never overlap. Going from 0x13 to 0x11 leaves them alone and
        // takes one write.
        if (m_relayShadow[channel] > 0xFF || ((m_relayShadow[channel] ^ code) & 0x70) != 0) {
            fx2()->i2cWriteRegU8(device, 2, static_cast<uint8_t>(code & 0x8F));
            // The shadow follows each write separately. Should the second write throw, it still
            // holds the code of the write that completed.
            m_relayShadow[channel] = static_cast<uint8_t>(code & 0x8F);
        }
        fx2()->i2cWriteRegU8(device, 2, code);
        m_relayShadow[channel] = code;
    }
    if (m_dacShadow[channel] != offsetDac) {
        // The DAC takes the upper 12 of the 16 bits: 0x8000 is sent as 0x800. The shadow compares
        // the full 16 bits, so a change in the lowest four alone still causes a write.
        fx2()->i2cWriteU16BE(static_cast<uint16_t>(I2C_DAC_BASE + channel),
                             static_cast<uint16_t>((offsetDac >> 4) & 0xFFF));
        m_dacShadow[channel] = offsetDac;
    }
}

// Sets the nearest reachable offset and returns the voltage it stands for, which may differ from
// the request. With codes 1000 to 3000 over a span of 2 V a step is 1 mV: 0.5 V gives code 1500,
// while 5 V is clamped to code 3000 and returns 2 V.
double HardwareOscilloscopeQJ6::setChannelOffset(uint16_t channel, double volts)
{
    if (channel > 1)
        throw std::out_of_range("channel");
    // The code span and volt span share the calibration storage of the resistance constants.
    const auto& storage = m_calibration.channels[channel].ohm;
    uint16_t low = 0, high = 0;
    float span = 0.0f;
    std::memcpy(&low, &storage[12], 2);
    std::memcpy(&high, &storage[14], 2);
    std::memcpy(&span, &storage[16], 4);
    uint16_t code = low;
    double step = 0.0;
    // Without a span there is nothing to divide by: the low code, 0 V.
    if (high > low && std::isfinite(span) && span > 0.0f) {
        step = static_cast<double>(span) / (high - low);
        // A NaN request keeps the low code and returns 0 V; it would pass through std::clamp
        // unchanged and make the rounding meaningless.
        if (!std::isnan(volts)) {
            const double n = std::clamp(volts / step, 0.0, static_cast<double>(high - low));
            code = static_cast<uint16_t>(low + std::llround(n));
        }
    }
    fx2()->i2cWriteRegU16BE(I2C_OFFSET_DAC, channel == 0 ? 0x31 : 0x38, code);
    return (code - low) * step;
}

// Sends the entries as one SPI transfer, each as address, high byte, low byte with the bits
// mirrored: address 0x31 goes out as 0x8C. Too long a frame or a failed transfer throws, so a
// caller that gets control back knows the transfer was reported good.
void HardwareOscilloscopeQJ6::writeAdcRegisters(std::span<const std::array<uint8_t, 3>> entries)
{
    std::vector<uint8_t> frame;
    for (const auto& e : entries)
        for (uint8_t b : e)
            frame.push_back(reverseBits(b));
    if (frame.size() > FX2::maxSpi)
        throw std::length_error("SPI frame too long");
    if (!fx2()->spiTransfer(SPI_ADC, frame.data(), static_cast<uint32_t>(frame.size())))
        throw std::runtime_error("SPI transfer failed");
}

// Sets up the ADC for a clock mode, which doubles as the index into the four-entry tables and so
// is checked first.
void HardwareOscilloscopeQJ6::writeAdcConfiguration(int32_t clockMode, uint8_t enabledSet)
{
    if (clockMode < 0 || clockMode > 3)
        throw std::runtime_error("Should not happen!");
    // The flag needs bit 0 of the enabled set together with bit 1 or bit 2: set 3 raises it, sets
    // 1 and 6 do not. It selects which of the two tables supplies register 0x3B.
    const int flags = (enabledSet & 0x6) != 0 && (enabledSet & 1) != 0 ? 4 : 0;
    const auto i = static_cast<std::size_t>(clockMode);
    static constexpr uint16_t r31[] = {1, 2, 4, 8};
    static constexpr uint16_t r3a[] = {0x1010, 0x1010, 0x1010, 0x0810};
    static constexpr uint16_t r3bSet[] = {0x1010, 0x0404, 0x0404, 0x0404};
    static constexpr uint16_t r3bClear[] = {0x1010, 0x0202, 0x0202, 0x0402};
    static constexpr uint16_t r53[] = {1, 1, 1, 4};
    // The array order is the order on the bus. Register 0x0F appears twice, first with 0x0200 and
    // then with 0, so sorting the list or merging entries by address would lose that pulse.
    const std::array<std::pair<uint8_t, uint16_t>, 10> writes {{{0x00, 0x0001},
                                                                {0x31, r31[i]},
                                                                {0x3A, r3a[i]},
                                                                {0x3B, (flags & 4) ? r3bSet[i] : r3bClear[i]},
                                                                {0x46, 0x0000},
                                                                {0x53, r53[i]},
                                                                {0x25, 0x0000},
                                                                {0x33, 0x0002},
                                                                {0x0F, 0x0200},
                                                                {0x0F, 0x0000}}};
    std::array<std::array<uint8_t, 3>, 10> entries {};
    for (std::size_t k = 0; k < writes.size(); ++k)
        entries[k] = {writes[k].first, static_cast<uint8_t>(writes[k].second >> 8),
                      static_cast<uint8_t>(writes[k].second)};
    writeAdcRegisters(entries);
}

// Packs a trim of -63 to 63 into seven bits, with bit 6 marking a negative value and 63 added to
// the rest: 5 stays 0x05, -1 becomes 0x7E and -63 becomes 0x40. Values outside the range are
// clamped.
uint8_t HardwareOscilloscopeQJ6::encodeTrim(int value)
{
    value = std::clamp(value, -63, 63);
    return value >= 0 ? static_cast<uint8_t>(value) : static_cast<uint8_t>(0x40 | (63 + value));
}

// Inverse of encodeTrim, ignoring bit 7: 0x7E gives 62 - 63 = -1. The byte 0x7F also decodes to 0,
// so zero has two encodings and a round trip may turn 0x7F into 0x00.
int HardwareOscilloscopeQJ6::decodeTrim(uint8_t byte)
{
    byte &= 0x7F;
    return (byte & 0x40) ? static_cast<int>(byte & 0x3F) - 63 : byte;
}

// Folds two gain factors into the calibrated trims and, where the fine range of 63 codes is too
// small, into the coarse step, which is changed in place. Factors that are not finite count as 1,
// and two factors of about 1 return the trims untouched.
std::array<uint8_t, 8> HardwareOscilloscopeQJ6::applyGainFactors(int32_t clockMode, uint8_t& coarseStep,
                                                                 std::array<uint8_t, 8> trims, double g0,
                                                                 double g1)
{
    const auto finiteOr1 = [](double g) { return std::isfinite(g) ? g : 1.0; };
    g0 = finiteOr1(g0);
    g1 = finiteOr1(g1);
    if (nearlyEqual(g0, 1.0) && nearlyEqual(g1, 1.0))
        return trims;
    // In clock mode 3 only these four trims are adjusted; the other four are returned as they came
    // and do not limit the search below.
    static constexpr std::array<std::size_t, 4> mode3 {0, 1, 4, 5};
    std::vector<std::size_t> used;
    if (clockMode == 3)
        used.assign(mode3.begin(), mode3.end());
    else
        for (std::size_t k = 0; k < 8; ++k)
            used.push_back(k);
    // F ends as the largest and G as the smallest trim in use. If these two stay within -63 to 63
    // after a shift, the trims between them do as well.
    int F = -64, G = 64;
    for (std::size_t k : used) {
        F = std::max(F, decodeTrim(trims[k]));
        G = std::min(G, decodeTrim(trims[k]));
    }
    // One trim code stands for a gain change of 1/16384. In clock mode 0 with trims of 0 and
    // coarse step 10, a factor of 1.01 asks for 163.84 codes; four steps of 25.6 bring that to
    // 61.44, so the trims become 61 and the coarse step 6.
    double D = (g0 - 1.0) * 16384.0;
    double E = (g1 - 1.0) * 16384.0;
    const bool both = clockMode != 0;
    int n = coarseStep;
    // Each step moves the fine trims by 25.6 codes and the coarse step by one; bounded, so a
    // wild factor cannot loop for ever.
    for (int guard = 0; guard < 4096 && (D + F > 63 || (both && E + F > 63)); ++guard) {
        D -= 25.6, E -= 25.6;
        --n;
    }
    for (int guard = 0; guard < 4096 && (D + G < -63 || (both && E + G < -63)); ++guard) {
        D += 25.6, E += 25.6;
        ++n;
    }
    // The second loop can undo the first when the two factors lie too far apart for one common
    // coarse step. The trims then stay as calibrated, while the coarse step still takes the value
    // the loops reached.
    const bool fits = D + F <= 63 && D + G >= -63 && (!both || (E + F <= 63 && E + G >= -63));
    if (fits) {
        for (std::size_t k : used) {
            // In clock mode 0 the first factor applies to all eight trims; otherwise trims 0 to 3
            // follow the first factor and trims 4 to 7 the second.
            const double add = (clockMode == 0 || k < 4) ? D : E;
            trims[k] = encodeTrim(decodeTrim(trims[k]) + static_cast<int>(std::lround(add)));
        }
    }
    coarseStep = static_cast<uint8_t>(std::clamp(n, 0, 63));
    return trims;
}

// Writes the coarse step and the eight trims, two to a register. The factors act on local copies,
// so the caller's calibrated values stay unchanged and repeated calls do not pile up corrections.
void HardwareOscilloscopeQJ6::writeAdcGains(int32_t clockMode, uint8_t coarseStep,
                                            std::array<uint8_t, 8> trims,
                                            std::optional<std::array<double, 2>> factors)
{
    uint8_t n = std::min<uint8_t>(coarseStep, 63);
    if (factors)
        trims = applyGainFactors(clockMode, n, trims, (*factors)[0], (*factors)[1]);
    const std::array<std::array<uint8_t, 3>, 5> entries {{{0x55, 0, n},
                                                          {0x34, trims[0], trims[1]},
                                                          {0x35, trims[2], trims[3]},
                                                          {0x36, trims[4], trims[5]},
                                                          {0x37, trims[6], trims[7]}}};
    writeAdcRegisters(entries);
}

float HardwareOscilloscopeQJ6::readTemperature()
{
    // The register is a signed 16-bit count of 1/256 degrees, so the cast to int16_t is what makes
    // readings below zero come out right: 0x1980 gives 25.5 and 0xFF00 gives -1. The result is
    // also kept for io, which answers from it without a bus access.
    const auto raw = static_cast<int16_t>(fx2()->i2cReadRegU16BE(I2C_TEMPERATURE, 0));
    m_temperature = static_cast<float>(raw) / 256.0f;
    return m_temperature;
}

// Sends the common resistance constants in one 11-byte command and reports success only if the
// transfer worked and the second reply byte is 0. Other resistance kinds send nothing and return
// false.
bool HardwareOscilloscopeQJ6::writeOhmCalibration()
{
    if (m_calibration.ohmKind != OhmKindQJ6::Ohm3)
        return false;
    const auto& common = m_calibration.ohmCommon;
    uint64_t wide = 0;
    // The stored bytes are little-endian and the command is big-endian, so each group goes out
    // reversed: command byte 1 carries stored byte 7, byte 8 carries stored byte 0, and the last
    // two carry stored bytes 9 and 8.
    for (int i = 7; i >= 0; --i)
        wide = wide << 8 | common[static_cast<std::size_t>(i)];
    const auto narrow = static_cast<uint16_t>(common[8] | common[9] << 8);
    uint8_t command[11] = {CMD_OHM_CALIBRATION};
    for (int i = 0; i < 8; ++i)
        command[1 + i] = static_cast<uint8_t>(wide >> (56 - 8 * i));
    command[9] = static_cast<uint8_t>(narrow >> 8);
    command[10] = static_cast<uint8_t>(narrow);
    uint8_t reply[2] = {};
    return fx2()->sendCommand(command, sizeof command, reply, sizeof reply) && reply[1] == 0;
}

// Follows a successful memory read in readData. The outcome of the command is not looked at, since
// the samples are already in the cache by then.
void HardwareOscilloscopeQJ6::sendReadDone()
{
    uint8_t command[1] = {CMD_READ_DONE};
    uint8_t reply[2] = {};
    fx2()->sendCommand(command, sizeof command, reply, sizeof reply);
}

// Turns the device's trigger registers into one StatusRecordQJ6 per finished segment and appends
// it to m_status. The front record describes the segment being read until releaseRecord removes
// it.
void HardwareOscilloscopeQJ6::readTriggerStatus()
{
    uint32_t s = m_segments;
    if (s > 1)
        s -= std::min<uint32_t>(fx2()->readRegisterU16(10), s);
    const uint64_t R = getSampleCounterModulus();
    // k is the number of samples per counter step in this clock mode, and L is a fixed delay of
    // seven such steps.
    const uint64_t k = m_clockMode == 3 ? 1 : m_clockMode == 1 ? 4 : 8;
    const uint64_t L = m_clockMode == 3 ? 7 : m_clockMode == 1 ? 28 : 56;
    for (uint32_t i = 0; i < s; ++i) {
        const uint32_t r2 = fx2()->readRegisterU32(2);
        const uint16_t r22 = fx2()->readRegisterU16(22);
        const uint8_t r1 = fx2()->readRegisterU8(1);
        const uint8_t r9 = fx2()->readRegisterU8(9);
        const uint8_t r16 = fx2()->readRegisterU8(16);
        const uint8_t r20 = fx2()->readRegisterU8(20);
        StatusRecordQJ6 rec;
        const uint64_t P = r2 & 0x3FFFFFF;
        const bool W = (r2 >> 26) & 1;
        const uint64_t range = R == 0 ? 1 : R;
        // Computed signed and left unreduced. With a ring of 10000 samples, clock mode 1, a count
        // of 4000 and no delay this is 10000 - 16000 - 28 = -6028, or 3972 with the wrap flag.
        // Both name the same place in the ring, but only the second tells how much was recorded
        // before it.
        int64_t position = static_cast<int64_t>(R) - static_cast<int64_t>(k * P)
            + (W ? static_cast<int64_t>(R) : 0) + static_cast<int64_t>(m_triggerDelaySamples)
            - static_cast<int64_t>(L);
        int64_t correction = 0;
        int64_t timestamp = r22;
        if (m_blockTrigger) {
            const uint8_t c1 = m_channelEntries.size() > 0 && m_channelEntries[0].enabled;
            const uint8_t c2 = m_channelEntries.size() > 1 && m_channelEntries[1].enabled;
            const bool bothOn = c1 && c2;
            // The mask has as many bits as there are samples in one counter step. With both
            // channels on, the low nibble belongs to channel 0 and the high nibble to channel 1
            // instead.
            const uint8_t firstMask = m_clockMode == 3 ? 0x01 : m_clockMode == 1 ? 0x0F : 0xFF;
            const uint8_t first = bothOn ? (r1 & 0x0F) : (r1 & firstMask);
            const uint8_t second = bothOn ? static_cast<uint8_t>(r1 >> 4) : 0;
            const std::size_t firstChannel = c1 ? 0 : 1;
            int phase = -1;
            if (first || second) {
                const int p1 = first ? std::countr_zero(first) : 99;
                const int p2 = second ? std::countr_zero(second) : 99;
                // The lowest set bit is the earliest sample. For r1 = 0x48 channel 0 has bit 3 and
                // channel 1 has bit 2, so channel 1 alone is flagged and the phase is 2. For 0x42
                // channel 0 comes first with phase 1, and channel 1 is flagged too because its
                // nibble is not empty.
                if (second && p2 < p1) {
                    rec.channelFlags[1] = 1;
                    phase = p2;
                } else {
                    rec.channelFlags[firstChannel] = 1;
                    if (second)
                        rec.channelFlags[1] = 1;
                    phase = p1;
                }
                position += phase, timestamp += phase, correction += phase;
            } else {
                // With no channel bit set, the trigger came from another source with its own
                // delay, listed by clock mode. Register 16 is tested before register 9 and wins if
                // both have bits set. In clock mode 1 with divider 5 the offsets shrink to 97 - 71
                // = 26 and 95 - 73 = 22.
                static constexpr int64_t high[] = {195, 97, 0, 5};
                static constexpr int64_t low[] = {184, 95, 0, 4};
                const auto mode = static_cast<std::size_t>(std::clamp(m_clockMode, 0, 3));
                int64_t offset = 0;
                bool input = false;
                if (r16 & 0x38) {
                    offset = high[mode] - (m_clockMode == 1 && m_divider == 5 ? 71 : 0);
                    for (int b = 0; b < 3; ++b)
                        rec.inputFlags[3 + b] = (r16 >> (3 + b)) & 1;
                    input = true;
                } else if (r9 & 0x38) {
                    offset = low[mode] - (m_clockMode == 1 && m_divider == 5 ? 73 : 0);
                    for (int b = 0; b < 3; ++b)
                        rec.inputFlags[b] = (r9 >> (3 + b)) & 1;
                    input = true;
                } else if (r20 & 0x03) {
                    offset = static_cast<int64_t>(k);
                }
                // Adds a part that shrinks with the divider, for trigger inputs in clock mode 3
                // only: divider 1 gives 5 + 20 = 25 for the first table, divider 3 gives 5 + 7 =
                // 12.
                if (input && m_clockMode == 3)
                    offset += std::llround(20.0 / m_divider);
                position += offset, timestamp += offset, correction += offset;
            }
        }
        // A share growing with the sample rate plus a constant, cut to whole samples: 125e6 in
        // clock mode 0 gives 48.75 + 44, so 92. It goes into the correction alone, which io hands
        // out as FINE_CORRECTION; the position is not moved by it.
        if (m_clockMode == 0)
            correction += static_cast<int64_t>(m_sampleRate * 3.9e-7 + 44);
        else if (m_clockMode == 1)
            correction += static_cast<int64_t>(m_sampleRate * 4.83e-7 + 28);
        else if (m_clockMode == 3)
            correction += static_cast<int64_t>(m_sampleRate * 2.5e-7 + 7);
        // C++ remainders keep the sign of the dividend, so the range is added and the remainder
        // taken again: -6028 in a ring of 10000 becomes 3972. An empty ring uses a range of 1,
        // which avoids a division by zero and yields position 0.
        const auto wrapped
            = static_cast<uint64_t>(((position % static_cast<int64_t>(range)) + range) % range);
        rec.position = static_cast<uint32_t>(wrapped);
        // The samples recorded before the trigger follow from the position before it is reduced:
        // the wrap flag adds a whole ring, so a trigger after the ring went round keeps them all.
        const bool keep = m_blockTrigger ? m_preSamples > 0 : m_requiredValidPreSamples > 0;
        const int64_t before = position - static_cast<int64_t>(PRE_SAMPLE_OFFSET);
        rec.preSamplePosition = keep && before > 0
            ? static_cast<uint32_t>(std::min<int64_t>(before, std::numeric_limits<uint32_t>::max()))
            : 0;
        // Kept to 16 bits like the register it came from, so it rolls over: 65530 plus a phase of
        // 8 is stored as 2.
        rec.timestamp = static_cast<uint16_t>(timestamp);
        rec.timeout = (r20 >> 1) & 1;
        rec.force = r20 & 1;
        rec.combination = combineMode() == 1 ? (r20 >> 2) & 1 : 0;
        rec.correction = static_cast<int32_t>(correction);
        m_status.push_back(rec);
    }
}

// ---- hardware interface ----

bool HardwareOscilloscopeQJ6::isTimeoutTriggered()
{
    RecursiveMutexLock hold(m_runMutex);
    // These queries describe the oldest segment not yet released, and answer false when none is
    // waiting.
    return !m_status.empty() && m_status.front().timeout;
}

bool HardwareOscilloscopeQJ6::isForceTriggered()
{
    RecursiveMutexLock hold(m_runMutex);
    return !m_status.empty() && m_status.front().force;
}

bool HardwareOscilloscopeQJ6::isChannelTriggered(uint16_t channel)
{
    RecursiveMutexLock hold(m_runMutex);
    return !m_status.empty() && channel < 3 && m_status.front().channelFlags[channel];
}

bool HardwareOscilloscopeQJ6::isTriggerInputTriggered(uint32_t id)
{
    RecursiveMutexLock hold(m_runMutex);
    if (m_status.empty())
        return false;
    // An input's place in the capability list is its index into inputFlags: readTriggerStatus
    // fills 0 to 2 from register 9 and 3 to 5 from register 16. Reordering the list would make the
    // flags answer for the wrong inputs.
    const auto& inputs = capabilities().triggerInputs;
    for (std::size_t i = 0; i < inputs.size() && i < 6; ++i)
        if (inputs[i].id == id)
            return m_status.front().inputFlags[i] != 0;
    return false;
}

uint32_t HardwareOscilloscopeQJ6::getCompletedSegmentCount()
{
    RecursiveMutexLock hold(m_runMutex);
    return static_cast<uint32_t>(m_status.size());
}

uint64_t HardwareOscilloscopeQJ6::getValidPreSampleCount()
{
    RecursiveMutexLock hold(m_runMutex);
    if (m_status.empty())
        return m_releasedValidPreSamples;
    return std::min<uint64_t>(m_preSamples, m_status.front().preSamplePosition);
}

uint64_t HardwareOscilloscopeQJ6::getDataRawMin(uint16_t)
{
    return m_rawMin;
}

uint64_t HardwareOscilloscopeQJ6::getDataRawZero(uint16_t channel)
{
    // Resistance on the third channel is measured up from the lowest code, so its zero is the
    // minimum and not the middle of the range.
    if (channel == 2 && m_channelEntries.size() > 2 && m_channelEntries[2].coupling == COUPLING_RESISTANCE)
        return m_rawMin;
    return m_rawZero;
}

uint64_t HardwareOscilloscopeQJ6::getDataRawMax(uint16_t)
{
    return m_rawMax;
}

DataRawType HardwareOscilloscopeQJ6::getDataRawType(uint16_t channel)
{
    RecursiveMutexLock hold(m_runMutex);
    // For resistance on channels 0 and 1 postProcessData replaces the codes with floats in the
    // caller's buffer. The type reported here has to match that, while the third channel keeps its
    // raw codes.
    if (channel != 2 && channel < m_channelEntries.size()
        && m_channelEntries[channel].coupling == COUPLING_RESISTANCE)
        return DataRawType::FLOAT32;
    return m_rawType;
}

void HardwareOscilloscopeQJ6::setCombineMode(int32_t mode)
{
    AbstractHardwareOscilloscopeFX2::setCombineMode(mode);
    {
        RecursiveMutexLock hold(m_runMutex);
        // A trim set through io does not survive a change of mode and has to be sent again
        // afterwards.
        m_clockTrimPpm = 0.0;
    }
    if (auto twin = std::dynamic_pointer_cast<HardwareOscilloscopeVerifyQJ6>(verify()))
        twin->setBlockAddend(mode == 0 ? 1024 : mode == 1 ? 1204 : 301024);
    try {
        if (auto* detector = combineDetector())
            detector->setAuxLine(1, mode != 2);
        fx2()->writeRegisterU8(119, mode == 1 ? 1 : 0);
        fx2()->writeRegisterU8(126, mode == 2 ? 29 : 21);
    } catch (const std::exception&) {
        // The mode is taken; the lines follow with the next start's writes.
    }
}

uint64_t HardwareOscilloscopeQJ6::getSampleCounterModulus()
{
    RecursiveMutexLock hold(m_runMutex);
    // With more than one channel in use each gets half of m_blocks. The mutex is recursive, so
    // methods that already hold it, such as readData, can call this.
    return m_singleChannel ? m_blocks : m_blocks / 2;
}

bool HardwareOscilloscopeQJ6::getCombineTriggerFlag()
{
    RecursiveMutexLock hold(m_runMutex);
    return !m_status.empty() && m_status.front().combination;
}

// Handles the driver's own requests and passes unknown ids to the base class. Arguments are
// checked before any device access, and the status queue is read under the lock.
uint32_t HardwareOscilloscopeQJ6::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                     uint32_t* outLength)
{
    // For requests that only return a value: input must be absent and the output size must match
    // exactly, so a caller expecting another type gets BAD_OUTPUT and not a partly filled buffer.
    const auto answer = [&](const void* value, uint32_t size) -> uint32_t {
        if (inLength != 0)
            return IoResult::BAD_ARGUMENTS;
        if (!out || !outLength || *outLength != size)
            return IoResult::BAD_OUTPUT;
        std::memcpy(out, value, size);
        return IoResult::DONE;
    };
    switch (id) {
    case QJ6Io::TEMPERATURE: {
        RecursiveMutexLock hold(m_runMutex);
        const float celsius = m_temperature;
        return answer(&celsius, 4);
    }
    case QJ6Io::TIMESTAMP_STEP: {
        RecursiveMutexLock hold(m_runMutex);
        // The same samples-per-step figure that readTriggerStatus uses as k; the two have to stay
        // equal.
        const uint8_t step = m_clockMode == 3 ? 1 : m_clockMode == 1 ? 4 : 8;
        return answer(&step, 1);
    }
    case QJ6Io::TIMESTAMP: {
        // The status queue is the data-ready handler's on the event loop.
        RecursiveMutexLock hold(m_runMutex);
        const uint32_t value = m_status.empty() ? 0 : m_status.front().timestamp;
        return answer(&value, 4);
    }
    case QJ6Io::FINE_CORRECTION: {
        RecursiveMutexLock hold(m_runMutex);
        const int32_t value = m_status.empty() ? 0 : m_status.front().correction;
        return answer(&value, 4);
    }
    case QJ6Io::CLOCK_TRIM_PPM: {
        if (!in || inLength != 8)
            return IoResult::BAD_ARGUMENTS;
        if (outLength && *outLength != 0)
            return IoResult::BAD_OUTPUT;
        double ppm;
        // Copied bytewise because the input buffer need not be aligned for a double. NaN,
        // infinities and amounts beyond 1000 ppm are refused, and anything under 1e-9 is stored as
        // exactly 0.
        std::memcpy(&ppm, in, 8);
        if (!std::isfinite(ppm) || std::fabs(ppm) > 1000.0)
            return IoResult::BAD_ARGUMENTS;
        RecursiveMutexLock hold(m_runMutex);
        m_clockTrimPpm = std::fabs(ppm) < 1e-9 ? 0.0 : ppm;
        return IoResult::DONE;
    }
    case QJ6Io::EEPROM_READ: {
        if (inLength != 0)
            return IoResult::BAD_ARGUMENTS;
        if (!out || !outLength || *outLength == 0)
            return IoResult::BAD_OUTPUT;
        return readRawEepromBlock(fx2(), out, outLength) ? IoResult::DONE : IoResult::NOT_AVAILABLE;
    }
    case QJ6Io::EEPROM_COMPARE:
    case QJ6Io::EEPROM_WRITE: {
        if (!in || inLength == 0 || inLength > kEepromBlockMaxSize)
            return IoResult::BAD_ARGUMENTS;
        const bool compare = id == QJ6Io::EEPROM_COMPARE;
        // A comparison needs exactly one byte for its answer, where 0 means equal. A write has no
        // answer, so an output size other than 0 is an error.
        if (compare ? (!out || !outLength || *outLength != 1) : (outLength && *outLength != 0))
            return IoResult::BAD_OUTPUT;
        // Only a block that decodes under the instruments' key and names this unit: a check of
        // its format and owner, nothing more.
        if (!isBlockOfThisUnit(in, inLength))
            return IoResult::NOT_AVAILABLE;
        const auto length = static_cast<uint32_t>(inLength);
        if (compare) {
            *static_cast<uint8_t*>(out) = matchesEepromBlock(fx2(), in, length) ? 0 : 1;
            return IoResult::DONE;
        }
        return writeEepromBlock(fx2(), in, length) ? IoResult::DONE : IoResult::NOT_AVAILABLE;
    }
    default:
        return AbstractHardwareOscilloscopeFX2::io(id, in, inLength, out, outLength);
    }
}

bool HardwareOscilloscopeQJ6::isBlockOfThisUnit(const uint8_t* block, uint64_t length)
{
    // The chunk pointers below point into the tree, so the shared pointer has to stay in scope
    // until the serial number has been read.
    const std::shared_ptr<EepromIFF> tree = decodeEepromBlock(block, length);
    const IffChunk* root = tree ? tree->getRoot() : nullptr;
    const IffChunk* identity = root ? root->findChunk(IffChunk::makeId("EIDT")) : nullptr;
    if (!identity || identity->getSize() < 8)
        return false;
    const uint8_t* d = identity->getData();
    // Bytes 4 to 7 are put together little-endian whatever the host: 39 30 00 00 in hex is serial
    // 12345. The size check above guarantees that all four exist.
    const uint32_t serial
        = uint32_t(d[4]) | uint32_t(d[5]) << 8 | uint32_t(d[6]) << 16 | uint32_t(d[7]) << 24;
    return serial == info().serialNumber;
}

namespace {

// Samples of one channel's read-ahead: one segment's memory (m samples) while at most one
// segment waits or a segment is that large; about a mebisample (at least two segments) when
// all waiting segments would make more than two; else all of them.
uint64_t readAheadSamples(uint64_t waiting, uint64_t m)
{
    if (waiting < 2 || m > 0xFFFFF)
        return m;
    if (waiting * m > 0x200000)
        return std::max<uint64_t>(2, (0x100000 + m - 1) / m) * m;
    return waiting * m;
}

} // namespace

// In block mode, copies part of the front segment out of a per-channel cache that is filled from
// the device on first use. It returns count on success and 0 on failure, with no partial counts.
// Other modes go to the base class.
uint32_t HardwareOscilloscopeQJ6::readData(void** buffers, uint16_t channelCount, uint32_t start,
                                           uint32_t count)
{
    RecursiveMutexLock hold(m_runMutex);
    if (m_measureMode != MODE_BLOCK)
        return AbstractHardwareOscilloscopeFX2::readData(buffers, channelCount, start, count);
    if (!buffers || m_status.empty())
        return 0;
    // A segment takes m samples of a channel's memory; its record is the ring of the first m / 2.
    const uint64_t ring = getSampleCounterModulus();
    const uint64_t m = 2 * ring;
    // A request longer than the ring would need more than the two runs used below, and would
    // return some samples twice.
    if (ring == 0 || count > ring)
        return 0;
    const uint64_t E = m_status.size();
    const StatusRecordQJ6& front = m_status.front();
    const bool eightBit = m_rawType == DataRawType::UINT8;
    const bool secondOnly = m_channelCount > 1 && m_channelEntries.size() > 1 && m_channelEntries[1].enabled
        && !(m_channelEntries.size() > 0 && m_channelEntries[0].enabled);
    // The memory a channel is read from: 0 for the one interleaved channel, else 1 + the
    // channel's place, counting a disabled channel 0 before an enabled channel 1 and every
    // enabled channel whether it is wanted or not (a channel read alone keeps its own code).
    uint8_t place = secondOnly ? 1 : 0;
    for (uint16_t c = 0; c < std::min<uint16_t>(channelCount, m_channelCount); ++c) {
        const bool enabled = c < m_channelEntries.size() && m_channelEntries[c].enabled;
        if (!enabled)
            continue;
        const uint8_t channelCode = m_singleChannel ? 0 : static_cast<uint8_t>(1 + place);
        // Advanced before the buffer test, so leaving out one channel's buffer does not shift the
        // memory code of the next.
        ++place;
        if (!buffers[c])
            continue;
        std::vector<uint16_t>& cache = m_cache[c];
        // An empty cache is the sign that nothing is loaded for this channel. Later calls for the
        // same segment, and for further segments within the read-ahead, are served without
        // touching the device.
        if (cache.empty()) {
            cache.resize(static_cast<std::size_t>(readAheadSamples(E, m)));
            // The start moves on by m_blocks / 4 for each record that has been released. The sum
            // is done in 64 bits and narrowed only after the division.
            const auto address = static_cast<uint32_t>((m_segments - E) * m_blocks / 4);
            m_readOffset[c] = 0;
            if (!fx2()->readData(channelCode, address, static_cast<uint32_t>(cache.size()), 2,
                                 cache.data())) {
                // Emptied again so that the next call retries the transfer; otherwise the failed
                // buffer would pass for loaded data.
                cache.clear();
                return 0;
            }
            sendReadDone();
        }
        // The record starts m_preSamples before the trigger and may reach back past the start of
        // the ring. With a ring of 1000, position 100 and 400 pre-samples it starts at -300, which
        // is place 700; a request for 500 samples then takes 300 from there and 200 from the
        // ring's start.
        const int64_t from
            = static_cast<int64_t>(start) + front.position - static_cast<int64_t>(m_preSamples);
        const auto r = static_cast<int64_t>(ring);
        const auto at = static_cast<uint64_t>(((from % r) + r) % r);
        // The ring from at to its end, then from its start: two runs, no wrap test per sample.
        const uint64_t base = m_readOffset[c];
        const uint64_t head = std::min<uint64_t>(count, ring - at);
        const std::array<std::pair<uint64_t, uint64_t>, 2> runs {{{base + at, head}, {base, count - head}}};
        uint64_t done = 0;
        for (const auto& [first, n] : runs) {
            if (n == 0)
                continue;
            if (eightBit) {
                // An 8-bit sample is the high byte of its memory word.
                const uint64_t high = std::endian::native == std::endian::little ? 1 : 0;
                if (morvak_m_deinterleave(cache.data(), 2 * first + high, 2, n, 1,
                                          static_cast<uint8_t*>(buffers[c]) + done)
                    != MORVAK_M_STATUS_SUCCESS)
                    return 0;
            } else {
                std::memcpy(static_cast<uint16_t*>(buffers[c]) + done, cache.data() + first,
                            n * sizeof(uint16_t));
            }
            done += n;
        }
    }
    return count;
}

// Drops the front segment and moves the caches on to the next one. With nothing waiting it still
// succeeds. Exceptions end here as false, since one leaving a noexcept function would terminate
// the program.
bool HardwareOscilloscopeQJ6::releaseRecord() noexcept
{
    try {
        RecursiveMutexLock hold(m_runMutex);
        if (m_measureMode != MODE_BLOCK)
            return AbstractHardwareOscilloscopeFX2::releaseRecord();
        if (m_status.empty())
            return true;
        // The next segment lies m samples further in every read-ahead; a used-up one is read anew.
        const uint64_t m = 2 * getSampleCounterModulus();
        for (uint16_t c = 0; c < m_channelCount; ++c) {
            if (m_cache[c].empty())
                continue;
            m_readOffset[c] += m;
            // A cache of four segments is used for four releases and emptied by the last, which
            // makes the next readData load from the device.
            if (m_readOffset[c] >= m_cache[c].size())
                m_cache[c].clear();
        }
        // Has to be saved before the pop, because getValidPreSampleCount falls back on it once the
        // queue is empty.
        m_releasedValidPreSamples = std::min<uint64_t>(m_preSamples, m_status.front().preSamplePosition);
        m_status.pop_front();
        return true;
    } catch (...) {
        return false;
    }
}

// ---- results ----

namespace {

// The tables are indexed by the resistance range and give the index of the voltage range measured
// in. For the first kind, range 3 (1000 ohms) uses voltage range 2. The parameter tables run
// parallel to the voltage tables of the same kind.
constexpr std::array<uint8_t, 10> ohmVoltageRangeKind1 {0, 1, 2, 2, 2, 3, 3, 4, 4, 4};
constexpr std::array<uint8_t, 14> ohmVoltageRangeKind2 {1, 2, 3, 3, 3, 0, 1, 2, 3, 3, 3, 4, 4, 4};
constexpr std::array<uint8_t, 14> ohmParameterKind2 {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr std::array<uint8_t, 14> ohmVoltageRangeOther {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 2, 2};
constexpr std::array<uint8_t, 14> ohmParameterOther {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2};

float floatAt(const std::array<uint8_t, 32>& bytes, std::size_t at)
{
    // Copying avoids a misaligned or wrongly typed read from the byte array. The offset must be 28
    // at most, so that four bytes remain.
    float v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
}

} // namespace

float HardwareOscilloscopeQJ6::ohmsOf(int kind, double x, double zero, double volts, double rTop,
                                      const std::array<float, 4>& p, int parameter, double q)
{
    return ohmsQJ6(OhmConversionQJ6 {kind, zero, volts, rTop, p, parameter, q}, x);
}

// Runs the base class first and then turns the codes of resistance channels into ohms in place.
// The buffers of those channels therefore need room for a 4-byte float per sample, though the
// codes take one or two bytes.
uint32_t HardwareOscilloscopeQJ6::postProcessData(void** buffers, uint16_t channelCount, uint32_t count)
{
    const uint32_t n = AbstractHardwareOscilloscopeFX2::postProcessData(buffers, channelCount, count);
    const int kind = static_cast<int>(m_calibration.ohmKind);
    if (n == 0 || kind == 0 || !buffers)
        return n;
    if (m_rawType != DataRawType::UINT8 && m_rawType != DataRawType::UINT16)
        return 0;
    const double zero = static_cast<double>(m_rawZero);
    const double span = static_cast<double>(m_rawMax) - zero;
    for (uint16_t c = 0; c < std::min<uint16_t>(channelCount, 2); ++c) {
        if (!buffers[c] || c >= m_channelEntries.size()
            || m_channelEntries[c].coupling != COUPLING_RESISTANCE)
            continue;
        // The lookups with at() throw on a range index that the tables or capabilities do not
        // have, so a mismatch shows up here and does not read past an array.
        const auto range = static_cast<std::size_t>(m_channelRange[c]);
        const auto& chCaps = capabilities().channels.at(c);
        const double rTop = chCaps.ranges[4].at(range);
        std::size_t voltageIndex;
        int parameter;
        if (kind == 1) {
            voltageIndex = ohmVoltageRangeKind1.at(range);
            parameter = 0;
        } else if (kind == 2) {
            voltageIndex = ohmVoltageRangeKind2.at(range);
            parameter = ohmParameterKind2.at(range);
        } else {
            voltageIndex = ohmVoltageRangeOther.at(range);
            parameter = ohmParameterOther.at(range);
        }
        // Volts per code, counted from zero to the top code: 20 V over 2000 codes is 0.01 V. An
        // empty span gives 0 and avoids the division.
        const double volts = span > 0 ? chCaps.ranges[0].at(voltageIndex) / span : 0.0;
        const auto& ohm = m_calibration.channels[c].ohm;
        const std::array<float, 4> p {floatAt(ohm, 0), floatAt(ohm, 4), floatAt(ohm, 8), floatAt(ohm, 12)};
        const OhmConversionQJ6 conversion {kind, zero, volts, rTop, p, parameter, m_ohmCurrent[c]};
        auto* out = static_cast<float*>(buffers[c]);
        // Back to front in blocks: the floats take the place of the narrower codes in the same
        // buffer, so each block's codes are copied out before its floats are written.
        constexpr uint32_t block = 1024;
        std::array<uint16_t, block> codes16;
        std::array<uint8_t, block> codes8;
        // For 2500 samples the blocks are 1476 to 2499, 452 to 1475 and 0 to 451. A block's floats
        // start at byte 4 * begin, while the codes still to be converted end at byte 2 * begin or
        // earlier, so they are not overwritten. Going front to back would destroy them.
        for (uint32_t end = n; end > 0;) {
            const uint32_t begin = end > block ? end - block : 0;
            const uint32_t length = end - begin;
            if (m_rawType == DataRawType::UINT8) {
                std::memcpy(codes8.data(), static_cast<const uint8_t*>(buffers[c]) + begin, length);
                convertOhmsQJ6(conversion, codes8.data(), out + begin, length);
            } else {
                std::memcpy(codes16.data(), static_cast<const uint16_t*>(buffers[c]) + begin, length * 2u);
                convertOhmsQJ6(conversion, codes16.data(), out + begin, length);
            }
            end = begin;
        }
    }
    return n;
}

uint64_t HardwareOscilloscopeQJ6::getSampleCounter()
{
    RecursiveMutexLock hold(m_runMutex);
    return m_status.empty() ? 0 : m_status.front().position;
}

// Moves the front record's trigger position and shifts the pre-sample figure by the same distance,
// so the amount of valid data before the trigger stays consistent. Without a waiting record it
// does nothing.
void HardwareOscilloscopeQJ6::setSampleCounter(uint64_t counter)
{
    RecursiveMutexLock hold(m_runMutex);
    if (m_status.empty())
        return;
    StatusRecordQJ6& front = m_status.front();
    const auto old = static_cast<int64_t>(front.position);
    front.position = static_cast<uint32_t>(counter);
    int64_t d = static_cast<int64_t>(counter) - old;
    const auto r = static_cast<int64_t>(getSampleCounterModulus());
    // The step modulo the range, taken the short way (see the QJ3 driver's counter).
    if (r > 0) {
        // In a ring of 1000, going from 900 to 100 is a step of +200 across the end and not -800;
        // going from 100 to 900 is -200. With an empty ring the plain difference is used.
        d = ((d % r) + r) % r;
        if (d > r / 2)
            d -= r;
    }
    // Held at 0, since a step backwards may exceed the samples recorded before the trigger.
    front.preSamplePosition
        = static_cast<uint32_t>(std::max<int64_t>(0, int64_t {front.preSamplePosition} + d));
}

// Averages six short windows of the record per enabled channel and compares three differences with
// calibrated values. The results are cleared first, so a channel that is not reached, because of a
// short read or a short record, reports 0.
void HardwareOscilloscopeQJ6::evaluateTenaxilKind3()
{
    std::fill(m_tenaxilResults.begin(), m_tenaxilResults.end(), 0);
    const auto length = static_cast<uint32_t>(m_recordLength);
    std::vector<std::vector<uint16_t>> data(m_channelCount);
    std::vector<void*> buffers(m_channelCount, nullptr);
    for (uint16_t c = 0; c < std::min<uint16_t>(2, m_channelCount); ++c) {
        if (m_channelEntries[c].enabled) {
            data[c].resize(length);
            buffers[c] = data[c].data();
        }
    }
    if (getData(buffers.data(), m_channelCount, 0, length) < length)
        return;
    // Window starts in seconds; each window lasts 0.5 ms, so the record has to cover 14.25 ms. At
    // 1e6 samples per second a window holds 500 samples. Below 2000 samples per second it would
    // hold none, and the evaluation stops.
    static constexpr std::array<double, 6> starts {0.00175, 0.00375, 0.00675, 0.00875, 0.01175, 0.01375};
    const double zero = static_cast<double>(m_rawZero);
    const double span = static_cast<double>(m_rawMax) - static_cast<double>(m_rawMin);
    for (uint16_t c = 0; c < std::min<uint16_t>(2, m_channelCount); ++c) {
        if (!buffers[c])
            continue;
        const double v = capabilities().channels.at(c).ranges[0].at(m_channelRange[c]);
        std::array<double, 6> w {};
        for (std::size_t k = 0; k < 6; ++k) {
            const auto first = static_cast<std::size_t>(starts[k] * m_sampleRate);
            const auto count = static_cast<std::size_t>(0.0005 * m_sampleRate);
            if (count == 0 || first + count > data[c].size())
                return;
            uint64_t sum = 0;
            for (std::size_t i = first; i < first + count; ++i)
                sum += data[c][i];
            // Converts the mean code, counted from zero, with a fifth of the range over the full
            // code span: a mean 100 codes above zero, a 20 V range and 4000 codes give 100 * 0.2 *
            // 20 / 4000 = 0.1.
            w[k] = span > 0 ? (static_cast<double>(sum) / count - zero) * 0.2 * v / span : 0.0;
        }
        const auto& ohm = m_calibration.channels[c].ohm;
        // Each pair's difference is compared with its own constant, stored at bytes 20, 24 and 28.
        // With averages 1.0 and 0.4 and a constant of 0.1 the deviation is 0.5 and exceeds 0.25.
        // The three pairs must all exceed it to count as beyond; one that fits is enough for
        // within.
        const bool beyond = std::fabs(w[0] - w[1] - floatAt(ohm, 20)) > 0.25
            && std::fabs(w[2] - w[3] - floatAt(ohm, 24)) > 0.25
            && std::fabs(w[4] - w[5] - floatAt(ohm, 28)) > 0.25;
        m_tenaxilResults[c] = beyond ? TENAXIL_BEYOND : TENAXIL_WITHIN;
    }
}

} // namespace Morvak::QJ6
