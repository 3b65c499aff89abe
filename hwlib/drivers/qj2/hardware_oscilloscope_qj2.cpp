/*
 * Drives the oscilloscope half of the instrument over the FX2 controller that the generator also
 * uses. Construction decodes the EEPROM calibration, trims the capabilities to it and then starts
 * the event loop. A start goes through a fixed order: FPGA image, relays and DACs, record window,
 * configuration packet. Notices from the instrument come back through the event handlers, which
 * take the same start mutex, place a finished block's record in sample memory and then report it.
 * Samples of resistance channels are turned into ohms during post-processing, with the same
 * divider model that converts trigger levels from ohms to volts.
 */
#include "drivers/qj2/hardware_oscilloscope_qj2.h"

#include "core/formats/byteorder.h"
#include "core/runtime/status.h"
#include "core/samples/saturate.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qj2/family_qj2.h"
#include "drivers/qj2/hardware_generator_qj2.h"
#include "drivers/qj2/verify_qj2.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace Morvak::QJ2 {

namespace {

// Serves both as the coupling value in the settings and as the index of the voltage ranges in a
// channel's capabilities.
constexpr uint32_t COUPLING_DC = 0;
constexpr uint32_t PACKET_ENDPOINT_HIGH_SPEED = 512;

std::optional<EmbeddedImage> fpgaImageOf(uint8_t resolution)
{
    switch (resolution) {
    case 8:
        return EmbeddedImage::Qj2Fpga8Bit;
    case 12:
        return EmbeddedImage::Qj2Fpga12Bit;
    case 14:
        return EmbeddedImage::Qj2Fpga14Bit;
    case 16:
        return EmbeddedImage::Qj2Fpga16Bit;
    default:
        return std::nullopt;
    }
}

} // namespace

// Sample memory is a ring, so the trigger lies the post-trigger samples back from the write
// position, wrapped into 0 to memorySamples - 1. With a write position of 100, a record of 1000,
// 200 pre-samples and a memory of 262144, post is 800 and -700 wraps to 261444.
uint32_t triggerPositionQJ2(int64_t writePosition, uint64_t recordLength, uint64_t preSamples,
                            uint32_t memorySamples)
{
    const int64_t post = static_cast<int64_t>(recordLength) - static_cast<int64_t>(preSamples);
    const int64_t m = memorySamples;
    // The remainder takes the sign of the dividend, so a trigger before the start of memory comes
    // out negative and needs the correction that follows. The signed types matter here: unsigned
    // ones would wrap at the wrong modulus.
    int64_t position = (writePosition - post) % m;
    if (position < 0)
        position += m;
    return static_cast<uint32_t>(position);
}

// The coupling value is used twice, as the bit number in the couplings mask and as the index of
// the range list, so the two must stay in step. The constructor calls this only for a calibration
// format other than 0.
void addResistanceCapabilitiesQJ2(OscilloscopeCapabilities& capabilities)
{
    const auto& ranges = HardwareOscilloscopeQJ2::RESISTANCE_RANGES;
    for (auto& channel : capabilities.channels) {
        channel.couplings |= 1u << AbstractHardwareOscilloscopeUSB::COUPLING_RESISTANCE;
        channel.tenaxil = 1;
        channel.ranges[AbstractHardwareOscilloscopeUSB::COUPLING_RESISTANCE].assign(ranges.begin(),
                                                                                    ranges.end());
    }
}

HardwareOscilloscopeQJ2::HardwareOscilloscopeQJ2(std::shared_ptr<FX2> fx2, const EepromImageQJ2& image)
    : AbstractHardware(), AbstractHardwareUSB(fx2->usb()), AbstractHardwareOscilloscopeFX2(fx2, 2)
{
    readFpgaVersion();
    // Whatever goes wrong in decoding, the caller sees one exception type, and no object is built
    // without a calibration.
    try {
        m_calibration = decodeCalibrationQJ2(image);
        decodeIdentityQJ2(image, info());
    } catch (const std::exception&) {
        throw ENoCalibration();
    }
    // These are only the values until the first start, when startResolution derives them again
    // from the requested resolution. The shift of 4 fits 12-bit samples in 16-bit words.
    if (nearlyEqual(m_calibration.maxSampleRate, 1e8)) {
        m_rawType = DataRawType::UINT8;
        m_codeShift = 0;
    } else {
        m_rawType = DataRawType::UINT16;
        m_codeShift = 4;
    }
    m_resolution = 12;
    updateRawLimits();

    OscilloscopeCapabilities& caps = capabilities();
    buildCapabilitiesQJ2(caps, info().productId);
    // A rate that is no positive number clamps nothing (the EEPROM may hold anything).
    const double maxRate = m_calibration.maxSampleRate;
    if (maxRate > 0.0 && std::isfinite(maxRate)) {
        // The calibrated maximum can only lower the rates of the capability table, never raise
        // them.
        for (double& r : caps.sampleRateMaxStream)
            r = std::min(r, maxRate);
        for (double& r : caps.sampleRateMaxBlock)
            r = std::min(r, maxRate);
    }
    // The clamp above can push the maximum 8-bit rate below its minimum, which leaves no valid
    // rate. The entry then goes from all six lists, because they are parallel and share one index
    // per resolution.
    if (!caps.resolutions.empty() && caps.resolutions.front() == 8
        && caps.sampleRateMinBlock.front() > caps.sampleRateMaxBlock.front()) {
        caps.resolutions.erase(caps.resolutions.begin());
        caps.enhancedResolutions.erase(caps.enhancedResolutions.begin());
        caps.sampleRateMaxBlock.erase(caps.sampleRateMaxBlock.begin());
        caps.sampleRateMinBlock.erase(caps.sampleRateMinBlock.begin());
        caps.sampleRateMaxStream.erase(caps.sampleRateMaxStream.begin());
        caps.sampleRateMinStream.erase(caps.sampleRateMinStream.begin());
    }
    // The stream length depends on the bytes one sample of the first resolution takes: 8 bits give
    // 1 byte and an eighth of the stream memory, 12 bits give (12 + 7) / 8 = 2 bytes and a
    // sixteenth.
    const uint8_t firstBits = caps.resolutions.empty() ? 8 : caps.resolutions.front();
    const uint64_t bytes = (firstBits + 7u) / 8u;
    caps.recordLengthMax[MODE_STREAM] = usb()->getDataStreamMemorySizeMax() / (8 * bytes);
    if (m_calibration.format != 0)
        addResistanceCapabilitiesQJ2(caps);
    // The verifier gets a pointer to the capabilities, so it is created after they have been
    // trimmed and extended.
    setVerify(createVerifyQJ2(&caps, info().productId));
    // Comes last because the event handlers read the calibration, raw limits and capabilities set
    // up above.
    startEventLoop();
}

HardwareOscilloscopeQJ2::~HardwareOscilloscopeQJ2()
{
    // The loop ends here, while the members its handlers use still exist; they are destroyed after
    // this body.
    stopEventLoop();
}

void HardwareOscilloscopeQJ2::setGenerator(const std::weak_ptr<HardwareGeneratorQJ2>& generator)
{
    // Held weakly, so the oscilloscope does not keep the generator alive; startResolution checks
    // that it still exists before using it.
    m_generator = generator;
}

// Runs at construction and again after each image swap, since these registers are served by the
// FPGA and the loaded image may have changed them.
void HardwareOscilloscopeQJ2::readFpgaVersion()
{
    const uint16_t high = fx2()->readRegisterU16(7);
    const uint8_t low = fx2()->readRegisterU8(9);
    info().hardwareVersionWords = {high, low};
}

// The 16-bit limits are those of a code after the right shift. With 12 bits the shift is 4, giving
// a zero of 2048 and a maximum of 4095; with 14 bits it is 2, giving 8192 and 16383. m_rawType and
// m_codeShift must therefore be set before the call.
void HardwareOscilloscopeQJ2::updateRawLimits()
{
    if (m_rawType == DataRawType::UINT8) {
        m_rawMin = 0;
        m_rawZero = 128;
        m_rawMax = 255;
    } else {
        m_rawMin = 0;
        m_rawZero = 0x8000u >> m_codeShift;
        m_rawMax = 0xFFFFu >> m_codeShift;
    }
}

bool HardwareOscilloscopeQJ2::isChannelTriggered(uint16_t channel)
{
    if (channel > 1)
        return false;
    // The status belongs to the last located block: startLocked clears it and locateRecord fills
    // it.
    return m_status.load() & (channel == 0 ? STATUS_CH1 : STATUS_CH2);
}

bool HardwareOscilloscopeQJ2::isTriggerInputTriggered(uint32_t id)
{
    const auto& inputs = capabilities().triggerInputs;
    // The bit follows from the input's place in the capability list, not from its id: the first
    // input tests 0x04, the third 0x10. Only the first four inputs have a bit.
    for (std::size_t n = 0; n < inputs.size() && n < 4; ++n)
        if (inputs[n].id == id)
            return m_status.load() & (0x04u << n);
    return false;
}

void HardwareOscilloscopeQJ2::setCombineMode(int32_t mode)
{
    AbstractHardwareOscilloscopeFX2::setCombineMode(mode);
    // Mode 1 leaves 40 samples less for a block than the full 262144.
    capabilities().recordLengthMax[MODE_BLOCK] = mode == 1 ? 262'104 : 262'144;
}

StopResult HardwareOscilloscopeQJ2::stop()
{
    const StopResult result = AbstractHardwareOscilloscopeFX2::stop();
    // A run that is over has no second probe-contact start to come, whether or not the stop failed.
    if (result.ended)
        m_tenaxilPending = false;
    return result;
}

// The resolution is known again only once its image is in: a failed load leaves it unknown, so
// that the next start loads an image whatever it asks for.
bool HardwareOscilloscopeQJ2::loadResolution(uint8_t bits)
{
    m_loadedResolution = 0;
    // The four images are inflated once and kept: a resolution swap only transfers one.
    if (const std::optional<EmbeddedImage> image = fpgaImageOf(bits))
        loadEmbeddedFpgaImage(*fx2(), *image);
    m_loadedResolution = bits;
    return true;
}

// Gives the relay word, the DAC gain index, the voltage range the samples are scaled with, and
// which series resistance is in the circuit. Trigger levels, front-end setup and the ohm
// conversion all take it from here, so they agree. With format 2, range 5 gives relay 0x2132, gain
// 2, voltage range 2 and the high series resistance.
HardwareOscilloscopeQJ2::ResistanceChoice HardwareOscilloscopeQJ2::resistanceChoice(uint64_t rangeIndex) const
{
    static constexpr std::array<uint16_t, 8> relays1 {0x8832, 0x8832, 0x4832, 0x2832,
                                                      0x8C21, 0x8C21, 0x4C21, 0x4C21};
    static constexpr std::array<uint16_t, 8> relays2 {0x4832, 0x2832, 0x8C21, 0x4C21,
                                                      0x4132, 0x2132, 0x8521, 0x4521};
    static constexpr std::array<uint8_t, 8> gains {1, 2, 3, 4, 1, 2, 3, 4};
    static constexpr std::array<uint8_t, 8> ranges1 {0, 0, 1, 2, 3, 3, 4, 4};
    // A range index beyond the tables uses the last of the eight ranges.
    const std::size_t i = std::min<uint64_t>(rangeIndex, 7);
    switch (m_calibration.format) {
    case 1:
        return {relays1[i], gains[i], ranges1[i], true};
    case 2:
        return {relays2[i], gains[i], gains[i], i >= 4};
    default:
        return {0, static_cast<uint8_t>(i), static_cast<uint8_t>(i), true};
    }
}

double HardwareOscilloscopeQJ2::series(uint8_t channel, bool high) const
{
    const ResistanceRecordQJ2& r = m_calibration.resistance[channel & 1];
    return high ? r.seriesHigh : r.seriesLow;
}

// Models the source feeding the unknown resistance through the series resistance, with the input
// resistance in parallel to it; format 1 adds aux in series with the unknown. codeToOhms solves
// the same equations for the resistance, so a change to one formula needs the matching change in
// the other.
double HardwareOscilloscopeQJ2::resistanceToVolts(uint8_t channel, uint64_t rangeIndex, double ohms) const
{
    // Written as a negated comparison so that NaN also gives 0 volts, along with zero and negative
    // values.
    if (!(ohms > 0.0))
        return 0.0;
    const ResistanceRecordQJ2& rec = m_calibration.resistance[channel & 1];
    const double s = series(channel, resistanceChoice(rangeIndex).seriesHigh);
    const double ri = rec.inputResistance;
    if (m_calibration.format == 1) {
        const double a = rec.aux;
        return rec.source * ri * (ohms + a) / (ohms * ri + a * ri + s * ri + s * ohms + s * a);
    }
    return rec.source * ohms / (ohms + s + s * ohms / ri);
}

void HardwareOscilloscopeQJ2::writeRelays(uint8_t channel, uint16_t word, bool& changed, bool force)
{
    FX2& fx = *fx2();
    const std::array<uint8_t, 4> command = relayCommandQJ2(channel, word);
    // The bitwise assignment runs the write whatever changed already holds, and keeps an earlier
    // true. startFrontEnds can thus pass one flag through all its writes and settle once.
    changed |= m_frontEnds[channel & 1].relay.write(*fx.usb(), word, force, [&] {
        uint8_t reply[2] = {};
        fx.command(command.data(), command.size(), reply, sizeof reply);
    });
}

void HardwareOscilloscopeQJ2::writeDacSetA(uint8_t channel, uint8_t gainIndex, bool& changed, bool force)
{
    const std::size_t ch = channel & 1;
    // The table entry is the gain index plus 3, held to the last entry, 11: gain 4 reads entry 7,
    // gain 8 reads entry 11. The table depends on the loaded resolution, so the image must be in
    // place before this call.
    const std::size_t at = std::min<std::size_t>(gainIndex + 3u, 11);
    const uint16_t v = m_loadedResolution.load() == 8 ? m_calibration.dacTableA8[ch][at]
                                                      : m_calibration.dacTableA12[ch][at];
    // The high part is never sent below 2: 0x1234 goes out as 0x12 and 0x34, but 0x0150 as 2 and
    // 0x50.
    const uint16_t high = v <= 0x1FF ? 2 : static_cast<uint16_t>(v >> 8);
    const uint16_t low = v & 0xFF;
    FX2& fx = *fx2();
    const std::array<uint8_t, 8> command = dacSetACommandQJ2(channel, high, low);
    changed |= m_frontEnds[ch].setA.write(*fx.usb(), {high, low}, force, [&] {
        uint8_t reply[2] = {};
        fx.command(command.data(), command.size(), reply, sizeof reply);
    });
}

void HardwareOscilloscopeQJ2::writeDacSetB(uint8_t channel, uint8_t gainIndex, bool& changed, bool force)
{
    const std::size_t ch = channel & 1;
    const std::size_t at = std::min<std::size_t>(gainIndex + 3u, 11);
    // Uses the same entry number as set A, but from tables that do not depend on the resolution.
    const uint16_t b = m_calibration.dacTableB1[ch][at];
    const uint16_t cv = m_calibration.dacTableB2[ch][at];
    FX2& fx = *fx2();
    const std::array<uint8_t, 8> command = dacSetBCommandQJ2(channel, b, cv);
    changed |= m_frontEnds[ch].setB.write(*fx.usb(), {b, cv}, force, [&] {
        uint8_t reply[2] = {};
        fx.command(command.data(), command.size(), reply, sizeof reply);
    });
}

bool HardwareOscilloscopeQJ2::start(const OscilloscopeSettings& settings, bool initOnly)
{
    m_tenaxilPending = settings.tenaxil != 0;
    try {
        // The event handlers take the same mutex, so no notice is handled halfway through a start.
        // An exception releases it on the way out and becomes a plain false for the caller.
        MutexLock lock(m_startMutex);
        return startLocked(settings, initOnly);
    } catch (const std::exception&) {
        return false;
    }
}

bool HardwareOscilloscopeQJ2::startLocked(const OscilloscopeSettings& settings, bool initOnly)
{
    const bool tenaxil = settings.tenaxil != 0;
    // Must come before the front ends: writeDacSetA picks its table by the loaded resolution, and
    // an image swap makes every front-end command go out again.
    const bool force = startResolution(settings.resolution);
    startFrontEnds(settings, tenaxil, force);
    // An init-only start leaves the image and front ends ready but sends no packet and leaves the
    // trigger status as it was.
    if (initOnly)
        return true;

    // Without this the trigger queries would still answer for the previous block.
    m_status = 0;
    const std::optional<RecordWindowQJ2> window = startRecordWindow(settings);
    if (!window)
        return false;
    // Only a run outside block mode on 512-byte packets counts as high speed here.
    const bool highSpeed = !window->block && getDataPacketSize() == PACKET_ENDPOINT_HIGH_SPEED;
    ConfigurePacketFieldsQJ2 fields = packetHeaderQJ2(*window, settings.clockSource == 0, highSpeed);
    // Streams and Tenaxil tests keep the trigger fields as packetHeaderQJ2 left them.
    if (window->block && !window->tenaxil)
        fields.trigger = startTriggerFields(settings);
    // eventTriggered checks the start tag of an incoming notice against this record to drop those
    // from before this start.
    m_triggerNotices.sent(startTag(), false);
    const bool sent = startSend(*window, fields);
    // A packet whose exchange failed may have armed the instrument all the same (only its reply
    // may have failed): its block's notices may still come, and the next runs ask before they
    // take one.
    m_lateNotices.sent(m_runSent);
    // Set only after the call above, which needs the flag as it stood before this packet.
    m_runSent = true;
    return sent;
}

// The FPGA image of a new resolution, and the raw type and limits of the resolution; true when
// the image was swapped, so that every front-end command goes out again.
bool HardwareOscilloscopeQJ2::startResolution(uint8_t bits)
{
    bool force = false;
    if (bits != m_loadedResolution.load()) {
        loadResolution(bits);
        // The generator plays through the same FPGA, so a new image makes it program a running
        // output again. A generator that is gone is skipped.
        if (auto generator = m_generator.lock())
            generator->reloadAfterFpgaSwap();
        readFpgaVersion();
        force = true;
    }
    m_rawType = bits <= 8 ? DataRawType::UINT8 : DataRawType::UINT16;
    // The unused low bits of the raw word: 16 - 12 = 4 for 12-bit samples, 16 - 14 = 2 for 14-bit,
    // 8 - 8 = 0 for 8-bit.
    m_codeShift = static_cast<uint8_t>(8 * dataRawTypeSize(static_cast<uint32_t>(m_rawType)) - bits);
    m_resolution = bits;
    updateRawLimits();
    return force;
}

// The relays and both DAC sets of the enabled channels, then the relays' settle time.
void HardwareOscilloscopeQJ2::startFrontEnds(const OscilloscopeSettings& settings, bool tenaxil, bool force)
{
    bool changed = false;
    for (uint8_t ch = 0; ch < 2; ++ch) {
        const OscilloscopeChannelSettings none;
        // A channel missing from the settings takes a default-constructed record, so the loop
        // covers both inputs whatever the list's length.
        const OscilloscopeChannelSettings& cs = ch < settings.channels.size() ? settings.channels[ch] : none;
        m_channelEntries[ch].enabled = cs.enabled != 0;
        // A disabled channel gets no commands, so its relays and DACs stay as they were.
        if (cs.enabled) {
            uint16_t word;
            uint8_t gain;
            if (tenaxil) {
                // These fixed values match what resistanceChoice gives for its last range, 7:
                // relay 0x4C21 with gain 4 in format 1, 0x4521 with gain 4 in format 2, and no
                // relay with gain 7 in format 0.
                word = m_calibration.format == 1 ? 0x4C21 : m_calibration.format == 2 ? 0x4521 : 0;
                gain = m_calibration.format == 0 ? 7 : 4;
            } else if (cs.coupling == COUPLING_RESISTANCE) {
                const ResistanceChoice choice = resistanceChoice(cs.rangeIndex);
                word = choice.relay;
                gain = choice.gainIndex;
            } else {
                // Voltage ranges use one index for both the relay word and the gain, held to 8.
                const std::size_t r = std::min<uint64_t>(cs.rangeIndex, 8);
                word = VOLTAGE_RELAY_WORDS[r];
                if (cs.coupling == COUPLING_DC)
                    word |= DC_RELAY_BIT;
                gain = static_cast<uint8_t>(r);
            }
            writeRelays(ch, word, changed, force);
            writeDacSetA(ch, gain, changed, force);
            writeDacSetB(ch, gain, changed, force);
        }
        // A Tenaxil test is recorded as DC on range 4 whatever the channel asks for, so
        // postProcessData leaves its samples as voltage codes instead of converting them to ohms.
        m_channelEntries[ch].coupling = tenaxil ? COUPLING_DC : cs.coupling;
        m_rangeIndexes[ch] = tenaxil ? 4 : cs.rangeIndex;
    }
    // One wait covers both channels, and a start that changes nothing on the front ends does not
    // pay for it.
    if (changed)
        settle(std::chrono::milliseconds(20));
}

// The rate, record length and pre-samples (a Tenaxil test's own), and for a stream its block
// factor. Nothing when no stream block factor fits.
std::optional<RecordWindowQJ2>
HardwareOscilloscopeQJ2::startRecordWindow(const OscilloscopeSettings& settings)
{
    RecordWindowQJ2 w;
    w.tenaxil = settings.tenaxil != 0;
    w.block = settings.measureMode == MODE_BLOCK;
    w.stream = settings.measureMode == MODE_STREAM;
    // A Tenaxil test ignores the requested record: 1000 samples at 50 million per second, or 20
    // microseconds.
    w.length = w.tenaxil ? 1000 : settings.recordLength;
    w.rate = w.tenaxil ? 5e7 : settings.sampleRate;
    w.bits = settings.resolution;
    // A trigger time-out of exactly -1 means no time-out.
    w.timeout = settings.triggerTimeout != -1.0;
    if (w.stream && !w.tenaxil) {
        std::vector<bool> channels;
        for (const auto& cs : settings.channels)
            channels.push_back(cs.enabled != 0);
        // The block factor search gets exactly two channels: missing ones count as disabled and
        // extra ones are cut off.
        channels.resize(2, false);
        m_streamBlockFactor = findStreamBlockFactor(w.rate, w.length, w.bits, channels);
        if (m_streamBlockFactor == 0)
            return std::nullopt;
    }
    w.rateCode = snapSampleRateQJ2(w.rate, w.bits);
    m_sampleRate = w.rate;
    m_recordLength = w.length;
    if (w.tenaxil) {
        m_preSamples = 0;
        m_blockTrigger = false;
        m_requiredValidPreSamples = 0;
    } else {
        // A record of 10000 samples with a ratio of 0.25 has 2500 pre-samples. A ratio above 1 is
        // held to the record length, so the post-trigger part never becomes negative.
        w.preSamples = std::min<uint64_t>(
            nearestClamped(static_cast<double>(w.length) * settings.preSampleRatio, 0, UINT64_MAX), w.length);
        m_preSamples = w.preSamples;
        m_requiredValidPreSamples = settings.presamplesValid ? m_preSamples : 0;
        m_blockTrigger = w.block;
    }
    return w;
}

// A triggered block's time-out, trigger inputs, combination line and the channels' trigger
// entries, a resistance channel's levels taken through its resistance model.
TriggerFieldsQJ2 HardwareOscilloscopeQJ2::startTriggerFields(const OscilloscopeSettings& settings)
{
    const bool cable = combineMode() == 1;
    TriggerFieldsQJ2 t;
    if (settings.triggerTimeout != -1.0) {
        t.timeoutSteps = timeoutToSteps(settings.triggerTimeout);
        // A time-out that comes to zero steps starts the record at once instead of waiting for a
        // trigger.
        if (*t.timeoutSteps == 0)
            t.sources |= START_AT_ONCE_QJ2;
    }
    const auto& inputs = settings.triggerInputs;
    // In combine mode 1 the first trigger input is not used as a source; the combination line
    // takes part instead, and the mode changes from 2 to 3.
    if (!inputs.empty() && inputs[0].enabled && !cable) {
        t.sources |= SOURCE_INPUT_QJ2;
        t.inputKind = inputs[0].kind == 1 ? 3 : 2;
    }
    // Each further input takes the next source bit, so the third input sets SOURCE_INPUT_QJ2
    // shifted by 2.
    for (std::size_t n = 1; n < 4 && n < inputs.size(); ++n)
        if (inputs[n].enabled)
            t.sources |= static_cast<uint8_t>(SOURCE_INPUT_QJ2 << n);
    if (cable)
        t.sources |= SOURCE_COMBINATION_QJ2;
    t.mode = cable ? 3 : 2;
    for (uint8_t ch = 0; ch < 2 && ch < settings.channels.size(); ++ch) {
        const OscilloscopeChannelSettings& cs = settings.channels[ch];
        if (!cs.enabled || !cs.triggerEnabled)
            continue;
        TriggerLevelsQJ2 levels = triggerLevelsQJ2(cs);
        // A resistance level is a fraction of the range in ohms, while the comparison is made on
        // the voltage. The level is turned into ohms, through the divider into volts, and then
        // scaled so that 0 V is 0.5 and full scale is 1: 1 V on a 4 V range gives 0.625. The
        // mapping is not linear, so the fraction cannot be used directly.
        if (cs.coupling == COUPLING_RESISTANCE && m_calibration.format != 0) {
            const ResistanceChoice choice = resistanceChoice(cs.rangeIndex);
            const double h = RESISTANCE_RANGES[std::min<uint64_t>(cs.rangeIndex, 7)];
            const auto& volts = capabilities().channels[ch].ranges[COUPLING_DC];
            const double full = choice.voltageRange < volts.size() ? volts[choice.voltageRange] : 1.0;
            levels.first = resistanceToVolts(ch, cs.rangeIndex, levels.first * h) / full * 0.5 + 0.5;
            levels.second = resistanceToVolts(ch, cs.rangeIndex, levels.second * h) / full * 0.5 + 0.5;
        }
        t.sources |= static_cast<uint8_t>(1u << ch);
        t.entries[ch] = {triggerLevelCodeQJ2(levels.first), triggerLevelCodeQJ2(levels.second), levels.kind};
    }
    return t;
}

// The packet sent; a stream starts first and is stopped again when the packet is refused.
bool HardwareOscilloscopeQJ2::startSend(const RecordWindowQJ2& window, const ConfigurePacketFieldsQJ2& fields)
{
    ConfigurePacketQJ2 packet = encodeConfigurePacketQJ2(fields);
    if (window.stream) {
        // Overrides the enabled flags from startFrontEnds, so a stream runs with every channel
        // entry on, even one the settings disable.
        for (auto& entry : m_channelEntries)
            entry.enabled = true;
        if (startDataStream(window.rate, window.length, 10.0, 32) == 0)
            return false;
    }
    if (sendConfiguration(packet.data(), PACKET_SIZE))
        return true;
    // The instrument never started: a stream already running would fill its buffers for nobody.
    if (window.stream)
        stopDataStream();
    return false;
}

bool HardwareOscilloscopeQJ2::locateRecord()
{
    const uint8_t bits = m_loadedResolution.load();
    uint32_t reg3 = 0;
    try {
        reg3 = fx2()->readRegisterU32(3);
    } catch (const std::exception&) {
        // With the position unknown the old status is dropped too, and eventDataReady ends the
        // block as aborted.
        m_status = 0;
        return false;
    }
    // Its trigger status: a failed read leaves the block's account unknown, and the block is not
    // handed out (takeLostTriggerNotice).
    m_status = readTriggerStatus(2).value_or(0);
    // Only the low 19 bits hold the write position. Above 8 bits it is halved to count samples:
    // 1000 becomes 500.
    int64_t p = reg3 & 0x7FFFF;
    if (bits > 8)
        p /= 2;
    // May go below zero just after the ring wraps; triggerPositionQJ2 takes a signed position and
    // folds it back into memory.
    const int64_t written = p - writePositionLagQJ2(bits);
    updateValidSampleCount(triggerPositionQJ2(written, m_recordLength, m_preSamples, memorySamplesQJ2(bits)));
    return true;
}

void HardwareOscilloscopeQJ2::eventTriggered()
{
    {
        MutexLock lock(m_startMutex);
        // Drops a notice from before the current start, or one that belongs to an earlier block,
        // so that it cannot mark this run as triggered.
        if (m_triggerNotices.before(eventStartTag())
            || isLateBlockNotice(m_lateNotices, m_measureMode == MODE_BLOCK))
            return;
        // Latched under the start mutex, so that a start's clearing never comes before it.
        m_triggered = true;
    }
    // Called after the mutex is released, so a listener that starts a new measurement does not
    // find it held by this thread.
    announceTriggered();
}

void HardwareOscilloscopeQJ2::eventDataReady()
{
    {
        // A start on the caller's thread sets what this reads (raw type, shift, record length,
        // pre-samples) for the next measurement: one at a time.
        MutexLock lock(m_startMutex);
        // The instrument reports a block's data ready once it has ended: a notice that comes while
        // the block still acquires was sent for a block before it. Taking it would read the record
        // from where this block has written so far.
        if (!takeBlockDataReady(m_lateNotices, m_measureMode == MODE_BLOCK))
            return;
        updateRawLimits();
        // Without the record's place the block is not reported ready but ends aborted (the USB
        // base's rule for a data ready whose handling failed).
        if (m_measureMode == MODE_BLOCK && !locateRecord()) {
            m_tenaxilPending = false;
            throw std::runtime_error("The record's position could not be read");
        }
    }
    // Evaluated before the base reports the data, so the results are in place when the data ready
    // goes out. A failed evaluation does not hold the data back, and the pending flag is cleared
    // either way, so the test is evaluated once.
    if (m_tenaxilPending.load()) {
        const float references[2] = {static_cast<float>(m_calibration.resistance[0].source),
                                     static_cast<float>(m_calibration.resistance[1].source)};
        try {
            evaluateTenaxilData(1, references, 0.5, m_tenaxilResults, false);
        } catch (const std::exception&) {
        }
        m_tenaxilPending = false;
    }
    AbstractHardwareOscilloscopeFX2::eventDataReady();
}

// Turns a shifted raw code into volts, then solves the divider of resistanceToVolts for the
// resistance. In format 2, with a 3 V source, 1000 ohms in series and an input of 1 megohm, 1 V
// gives 1 / (2 / 1000 - 1 / 1000000), about 500.25 ohms.
double HardwareOscilloscopeQJ2::codeToOhms(uint8_t channel, uint64_t rangeIndex, double code) const
{
    const ResistanceChoice choice = resistanceChoice(rangeIndex);
    const auto& volts = capabilities().channels[channel].ranges[COUPLING_DC];
    const double full = choice.voltageRange < volts.size() ? volts[choice.voltageRange] : 1.0;
    const double zero = static_cast<double>(m_rawZero.load());
    const double max = static_cast<double>(m_rawMax.load());
    // Volts per code above zero: a 4 V range at 12 bits gives 4 / (4095 - 2048), about 1.95 mV.
    const double w = max > zero ? full / (max - zero) : 0.0;
    const double h = RESISTANCE_RANGES[std::min<uint64_t>(rangeIndex, 7)];
    const double s = series(channel, choice.seriesHigh);
    const ResistanceRecordQJ2& rec = m_calibration.resistance[channel & 1];
    const double a = (code - zero) * w;
    // Close to the source voltage the formulas below divide by almost nothing or turn negative, so
    // the top of the range is returned before they are reached.
    if (a >= rec.source - (m_calibration.format == 1 ? 0.2 : 0.45))
        return h; // an open input
    double r;
    if (m_calibration.format == 1)
        r = 1.0 / ((rec.source - a) / (a * s) - 1.0 / rec.inputResistance) - rec.aux;
    else
        r = a / ((rec.source - a) / s - a / rec.inputResistance);
    // Also catches NaN, as a negated comparison. In format 1 a reading of 0 V solves to minus aux
    // and ends here as 0 ohms.
    if (!(r >= 0.0))
        r = 0.0;
    return std::min(r, h);
}

uint32_t HardwareOscilloscopeQJ2::postProcessData(void** buffers, uint16_t channelCount, uint32_t count)
{
    if (!buffers)
        return AbstractHardwareOscilloscopeFX2::postProcessData(buffers, channelCount, count);
    // Resistance channels are shifted and converted in one pass below; the others as the base does.
    std::array<bool, 2> ohms {};
    // The base works on a copy of the pointer list, in which the ohm channels are null; the
    // originals in buffers are still needed for the conversion below.
    std::vector<void*> others(buffers, buffers + channelCount);
    for (uint16_t ch = 0; ch < std::min<uint16_t>(channelCount, 2); ++ch) {
        ohms[ch] = m_calibration.format != 0 && buffers[ch]
            && m_channelEntries[ch].coupling == COUPLING_RESISTANCE;
        if (ohms[ch])
            others[ch] = nullptr;
    }
    const uint32_t n = AbstractHardwareOscilloscopeFX2::postProcessData(others.data(), channelCount, count);
    for (uint16_t ch = 0; ch < 2; ++ch) {
        if (!ohms[ch])
            continue;
        if (m_rawType != DataRawType::UINT8 && m_rawType != DataRawType::UINT16)
            return 0;
        const bool bytes = m_rawType == DataRawType::UINT8;
        const uint8_t shift = bytes ? 0 : m_codeShift;
        // The highest code after the shift, 4095 for a shift of 4, so the table has 4096 entries
        // and no shifted sample can index past its end.
        const uint32_t top = bytes ? 0xFFu : (0xFFFFu >> shift);
        const uint64_t rangeIndex = std::min<uint64_t>(m_rangeIndexes[ch], 7);
        // A different range, or the raw limits of a new resolution, makes the key differ and the
        // table is rebuilt. Each channel has its own table, as the resistance calibration differs
        // by channel.
        const OhmTableKey key {rangeIndex, m_rawZero.load(), m_rawMax.load(), top, m_calibration.format};
        MutexLock lock(m_ohmMutex);
        OhmTable& table = m_ohmTables[ch];
        // Every code's ohms once per range and raw limits: the conversion is then one look-up.
        if (!(table.key == key) || table.ohms.size() != size_t(top) + 1) {
            table.key = key;
            table.ohms.resize(size_t(top) + 1);
            for (uint32_t code = 0; code <= top; ++code)
                table.ohms[code] = static_cast<float>(codeToOhms(static_cast<uint8_t>(ch), rangeIndex, code));
        }
        const float* lut = table.ohms.data();
        // The buffer must have room for count floats, 4 bytes each. Result i covers 16-bit codes
        // 2i and 2i + 1, which the backward loop has already read; a forward loop would overwrite
        // code 1 when writing result 0.
        auto* out = static_cast<float*>(buffers[ch]);
        // Last sample first: the 4-byte results overwrite the 1- or 2-byte codes of the same buffer.
        if (bytes) {
            const auto* in = static_cast<const uint8_t*>(buffers[ch]);
            for (uint32_t i = count; i-- > 0;)
                out[i] = lut[in[i]];
        } else {
            const auto* in = static_cast<const uint16_t*>(buffers[ch]);
            for (uint32_t i = count; i-- > 0;)
                out[i] = lut[in[i] >> shift];
        }
    }
    return n;
}

} // namespace Morvak::QJ2
