/*
 * Turns channel, trigger and record settings into relay codes, register values and the bytes of
 * the acquisition packet, keeping no state between calls. An armed channel's settings become a
 * trigger entry, which a resistance measurement passes through the divider conversion before two
 * entries are picked for the packet's slots. The encoder then lays those slots, the record counts
 * and the flag bytes at fixed offsets. Clock mode runs through most of it, choosing the clock
 * base, count size, data path and trigger codes.
 */
#include "drivers/qj6/protocol_qj6.h"

#include "core/runtime/status.h"
#include "core/samples/saturate.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Morvak::QJ6 {

namespace {

// Indexed by voltage range. Bits 0-1 and bit 0x80 are clear in each code, which leaves them free
// for the resistance source and the DC flag to be OR-ed in.
constexpr std::array<uint8_t, 9> relayCode {0x10, 0x14, 0x18, 0x20, 0x24, 0x28, 0x40, 0x44, 0x48};
constexpr std::array<uint32_t, 9> relaySettleMs {50, 20, 10, 10, 10, 0, 0, 0, 0};
constexpr std::array<uint8_t, 14> ohmVoltageRange03 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 2, 2};
constexpr std::array<uint8_t, 14> ohmHighSide03 {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
constexpr std::array<uint8_t, 14> ohmVoltageRange2 {1, 2, 3, 3, 3, 0, 1, 2, 3, 3, 3, 4, 4, 4};
constexpr std::array<uint8_t, 14> ohmHighSide2 {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Kind 1 has ten ranges where the other tables have fourteen, so range 10 and up throws for it.
constexpr std::array<uint8_t, 10> ohmVoltageRange1 {0, 1, 2, 2, 2, 3, 3, 4, 4, 4};
constexpr std::array<double, 4> clockBase {5e8, 2e8, 1e8, 1e8};
constexpr std::array<uint8_t, 6> triggerInputBit {0x01, 0x02, 0x04, 0x20, 0x40, 0x80};
constexpr std::array<uint16_t, 11> ch3VoltRelay {0x80, 0x80, 0x80, 0x80, 0x40, 0x40,
                                                 0x40, 0x20, 0x20, 0x20, 0x20};
constexpr std::array<uint16_t, 5> ch3CurrentRelay {0x0884, 0x0884, 0x0884, 0x0884, 0x0844};
constexpr std::array<uint16_t, 10> ch3OhmRelay {0x0597, 0x0597, 0x0597, 0x0595, 0x0497,
                                                0x0495, 0x0596, 0x0594, 0x0496, 0x0494};

using namespace CouplingQJ6;

// Only the low 32 bits are written; a larger 64-bit value loses its upper half silently, so
// callers must check the range first.
void putLE32(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putLE16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Maps a fraction of full scale to 16 bits: 0.25 gives 16384, 1.2 is held at 65535, and a
// negative, infinite or NaN level gives 0.
uint16_t levelWord(double x)
{
    if (!std::isfinite(x))
        return 0;
    return static_cast<uint16_t>(std::clamp<int64_t>(Morvak::nearest(x * 65535.0), 0, 65535));
}

// Level plus or minus hysteresis can leave the 16-bit range: 100 - 300 must become 0, not wrap
// round to 65336.
uint16_t clampWord(int64_t v)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

} // namespace

OhmRangeQJ6 ohmRangeQJ6(int ohmKind, std::size_t range)
{
    if (ohmKind == 1)
        return {ohmVoltageRange1.at(range), false};
    if (ohmKind == 2)
        return {ohmVoltageRange2.at(range), ohmHighSide2.at(range) != 0};
    return {ohmVoltageRange03.at(range), ohmHighSide03.at(range) != 0};
}

FrontEndRelayQJ6 frontEndRelayQJ6(uint32_t coupling, std::size_t range, int ohmKind, bool tenaxil,
                                  int32_t tenaxilPhase)
{
    FrontEndRelayQJ6 relay;
    // A probe test ignores coupling and range. The codes are those of voltage ranges 4 and 8, with
    // a source bit added in phase 1 only, and the early return keeps bit 0x80 off.
    if (tenaxil) {
        if (ohmKind < 3)
            relay = {4, static_cast<uint8_t>(tenaxilPhase == 1 ? (ohmKind == 1 ? 0x25 : 0x26) : 0x24)};
        else
            relay = {8, static_cast<uint8_t>(tenaxilPhase == 1 ? 0x4A : 0x48)};
        return relay;
    }
    if (coupling == OHM) {
        const OhmRangeQJ6 ohm = ohmRangeQJ6(ohmKind, range);
        // Kind 3 at range 10 uses voltage range 1 on the high side: 0x14 | 2 is 0x16, and the DC
        // flag below makes it 0x96.
        relay = {ohm.voltageRange,
                 static_cast<uint8_t>(relayCode.at(ohm.voltageRange) | (ohm.highSide ? 2 : 1))};
    } else {
        relay = {static_cast<uint32_t>(range), relayCode.at(range)};
    }
    if (coupling == DCV || coupling == OHM)
        relay.code |= 0x80;
    return relay;
}

uint32_t relaySettleMsQJ6(uint16_t previousCode, uint8_t code, uint32_t voltageRange)
{
    // Going from 0x96 to 0x94 at voltage range 1 waits 20 ms. A change from one source to another
    // does not wait, because the new code still has a source bit set.
    if (previousCode <= 0xFF && (previousCode & 0x3) != 0 && (code & 0x3) == 0)
        return relaySettleMs.at(voltageRange);
    return 0;
}

Channel3FrontQJ6 channel3FrontQJ6(bool enabled, uint32_t coupling, std::size_t range, int32_t clockMode)
{
    Channel3FrontQJ6 front;
    if (!enabled)
        return front;
    const auto m = static_cast<std::size_t>(clockMode);
    switch (coupling) {
    case DCV:
    case ACV:
        front.relay = static_cast<uint16_t>(ch3VoltRelay.at(range) | (coupling == DCV ? 0x10 : 0));
        // Each clock mode's voltage block is 66 bytes: 11 ranges of 4 DAC bytes, then 11 of 2 trim
        // bytes. Range 3 in mode 1 gives DAC offset 2 + 66 + 12 = 80 and trim offset 46 + 66 + 6 =
        // 118. Four such blocks end at 266, where the current blocks begin.
        front.dacWords = 2 + 66 * m + 4 * range, front.trimBytes = 46 + 66 * m + 2 * range;
        break;
    case DCA:
    case ACA:
        front.relay = static_cast<uint16_t>(ch3CurrentRelay.at(range) | (coupling == DCA ? 0x0814 : 0x0804));
        // Five ranges take 20 + 10 = 30 bytes per mode, so four modes end at 386, where the
        // resistance blocks of 40 + 20 = 60 bytes start. Changing the number of ranges shifts all
        // the offsets after it.
        front.dacWords = 266 + 30 * m + 4 * range, front.trimBytes = 286 + 30 * m + 2 * range;
        break;
    case OHM:
        front.relay = ch3OhmRelay.at(range);
        front.dacWords = 386 + 60 * m + 4 * range, front.trimBytes = 426 + 60 * m + 2 * range;
        break;
    default:
        throw std::runtime_error("Should not happen!");
    }
    return front;
}

uint64_t samplesPerCountQJ6(int32_t clockMode)
{
    return clockMode == 3 ? 1 : clockMode == 1 ? 4 : 8;
}

uint8_t adcFormatRegisterQJ6(int32_t clockMode, uint8_t bits)
{
    return clockMode == 3 ? (bits == 16 ? 5 : 1) : 0;
}

// In mode 0 a rate of 1e6 gives 5e8 / 1e6 = 500. The rate must be positive; a mode outside 0 to 3,
// negative ones included, throws from the table lookup.
uint32_t sampleClockDividerQJ6(int32_t clockMode, double rate)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(
        Morvak::nearest(clockBase.at(static_cast<std::size_t>(clockMode)) / rate), 1, 4294967295));
}

TriggerInputsQJ6 triggerInputsQJ6(std::span<const TriggerInputSettings> inputs, bool tenaxil)
{
    TriggerInputsQJ6 result;
    // Inputs past the sixth are ignored. With the first and fourth enabled the mask is 0x01 | 0x20
    // = 0x21, and both low and high are set.
    for (std::size_t k = 0; k < inputs.size() && k < triggerInputBit.size(); ++k) {
        if (!inputs[k].enabled || tenaxil)
            continue;
        result.enabled |= triggerInputBit[k];
        if (inputs[k].kind == 0)
            result.kindZero |= triggerInputBit[k];
        (k < 3 ? result.low : result.high) = true;
    }
    return result;
}

uint8_t triggerOutputsRegisterQJ6(std::span<const TriggerOutputSettings> outputs)
{
    uint8_t bits = 0;
    for (std::size_t k = 0; k < outputs.size() && k < 3; ++k) {
        if (!outputs[k].enabled)
            continue;
        bits |= static_cast<uint8_t>(1u << k);
        // Outputs 0 and 2 enabled, the latter with event 4, give 0x01 | 0x04 | 0x40 = 0x45.
        if (outputs[k].event == 4)
            bits |= static_cast<uint8_t>(0x10u << k);
    }
    return bits;
}

uint32_t triggerTimeoutRegisterQJ6(bool armed, double timeout, int32_t clockMode, double rate)
{
    if (!armed)
        return 2;
    const double per = rate / static_cast<double>(samplesPerCountQJ6(clockMode));
    // Has to come before the sign test, which would otherwise turn the endless time-out into the
    // minimum of 2.
    if (nearlyEqual(timeout, -1.0))
        return 0x80000000u;
    // In mode 0 at 1e8 samples/s, 1 ms is 0.001 * 1.25e7 = 12500 counts. The 1e18 cap keeps the
    // product within 64 bits before rounding, and the upper clamp keeps a long time-out clear of
    // the top bit that means for ever.
    if (timeout > 0)
        return static_cast<uint32_t>(
            std::clamp<int64_t>(Morvak::nearest(std::min(timeout * per, 1e18)), 2, 0x7FFFFFFF));
    return 2;
}

RecordFieldsQJ6 recordFieldsQJ6(int32_t clockMode, uint64_t recordLength, uint64_t pre, uint64_t usedPre,
                                uint64_t delay, bool triggerInputs, bool cable, bool wirelessMaster)
{
    RecordFieldsQJ6 fields;
    const uint64_t e = triggerInputs ? 24 : 20;
    // The min stops the unsigned subtraction from wrapping when the requested pre-samples exceed
    // the record. This uses the requested count, while the pre field is built from the usable one.
    uint64_t post = delay + recordLength - std::min(recordLength, pre);
    const uint64_t preTicks = usedPre + QJ6_PRE_SAMPLE_OFFSET;
    const uint64_t ticks = samplesPerCountQJ6(clockMode);
    // Post rounds up so no requested sample is lost, whereas pre rounds down. In mode 0, a
    // 1000-sample record with pre 100 and usedPre 96 has 900 samples after the trigger, rounded to
    // 904: post is 113 + 20 = 133, and pre is (96 + 24) / 8 = 15.
    post = (post + ticks - 1) / ticks * ticks;
    fields.ticks = ticks;
    fields.post = post / ticks + e;
    fields.pre = preTicks / ticks;
    if (cable)
        fields.pre += 120;
    if (wirelessMaster)
        fields.pre += 200;
    return fields;
}

DataPathQJ6 dataPathQJ6(int32_t clockMode, bool singleChannel, bool firstChannel)
{
    // Mode 0 has one layout whatever the channel count, and firstChannel matters only with a
    // single channel. Modes other than 0 and 1 use the layouts at the end.
    if (clockMode == 0 || (clockMode == 1 && !singleChannel))
        return {15, 15, {0x10, 0x32, 0x54, 0x76}, 0, 0xFF};
    if (clockMode == 1)
        return firstChannel ? DataPathQJ6 {15, 0, {0x10, 0x32, 0x10, 0x32}, 1, 0xF00F}
                            : DataPathQJ6 {0, 15, {0x54, 0x76, 0x54, 0x76}, 1, 0xF00F};
    if (!singleChannel)
        return {1, 1, {0x00, 0x00, 0x44, 0x44}, 3, 0x88442211};
    return firstChannel ? DataPathQJ6 {1, 0, {0, 0, 0, 0}, 7, 0x8040201008040201ull}
                        : DataPathQJ6 {0, 1, {0x44, 0x44, 0x44, 0x44}, 7, 0x8040201008040201ull};
}

// Each trigger kind fixes the kind, control and mask bytes and the four level words, while the
// condition adds qualifier bits, the channel byte and a time. Levels are held as 64-bit integers
// so that hysteresis sums may leave the word range until they are clamped on writing.
TriggerEntryQJ6 triggerEntryQJ6(const OscilloscopeChannelSettings& ch, int32_t clockMode, double sampleRate)
{
    TriggerEntryQJ6 e;
    const int64_t L = levelWord(ch.levels[0]), L2 = levelWord(ch.levels[1]);
    const int64_t H = levelWord(ch.hystereses[0]), H2 = levelWord(ch.hystereses[1]);
    // Two-level kinds work on the sorted pair, so the order in which the levels were set does not
    // matter.
    const int64_t lo = std::min(L, L2), hi = std::max(L, L2);
    const uint32_t c = ch.triggerCondition;
    const bool mode0 = clockMode == 0;
    // In clock mode 0 each kind code is 2 higher than in the other modes.
    const auto base = [&](int index) -> uint8_t {
        static constexpr uint8_t low[] = {13, 9, 5, 1};
        static constexpr uint8_t high[] = {15, 11, 7, 3};
        return mode0 ? high[index] : low[index];
    };
    uint8_t kind = 0, control = 0, mask = 0, q1 = 0, q2 = 0, byte = 0;
    std::array<int64_t, 4> w {};
    const auto notHere = [] { throw std::runtime_error("Should not happen!"); };
    switch (ch.triggerKind) {
    case 0:
        // With L 30000 and H 1000 the words are 29000, 29000, 30000, 30000; the next kind puts its
        // hysteresis above instead, at 31000.
        kind = base(0), control = 0x21, mask = 0xF0, w = {L - H, L - H, L, L};
        break;
    case 1:
        kind = base(0), control = 0x21, mask = 0x0F, w = {L + H, L + H, L, L};
        break;
    case 2:
        // This kind and the next use no hysteresis, and only condition 2 adds a qualifier; other
        // conditions are accepted without one.
        kind = base(1), control = 0x00, mask = 0x30, w = {lo, hi, lo, hi};
        if (c == 2)
            q2 = 0x22, byte = 0x83;
        break;
    case 3:
        kind = base(2), control = 0x00, mask = 0xC0, w = {lo, hi, lo, hi};
        if (c == 2)
            q2 = 0x88, byte = 0x85;
        break;
    case 4:
        kind = base(0), control = 0x21, mask = 0x3C, w = {L - H2, L + H, L, L};
        break;
    case 5:
        kind = c == 1 ? base(1) : base(0), control = c == 1 ? 0x00 : 0x21, mask = 0x24;
        // Hysteresis widens the band here and narrows it in the next kind. For levels 20000 and
        // 40000 with H 500 and H2 300, the outer words are 19700 and 40500 here, 20300 and 39500
        // there.
        w = {lo - H2, hi + H, lo, hi};
        if (c == 1)
            q2 = 0x88, byte = 0x45;
        else if (c == 2)
            q2 = 0x88, byte = 0x05;
        else if (c != 0)
            notHere();
        break;
    case 6:
        kind = base(0), control = 0x21, mask = 0x81, w = {lo + H2, hi - H, lo, hi};
        if (c == 1)
            q2 = 0x22, byte = 0x43;
        else if (c == 2)
            q2 = 0x22, byte = 0x03;
        else if (c != 0)
            notHere();
        break;
    case 7:
        // This kind and the next exist only with condition 1 or 2; even condition 0 throws.
        kind = base(3), control = 0x01, mask = 0x01, w = {L + H, L, L, L + H};
        if (c == 1)
            q2 = 0xA0, q1 = 0x02, byte = 0x41;
        else if (c == 2)
            q2 = 0xA0, q1 = 0x22, byte = 0x01;
        else
            notHere();
        break;
    case 8:
        kind = base(3), control = c == 2 ? 0x11 : 0x01, mask = 0x20, w = {L - H, L, L, L - H};
        if (c == 1)
            q2 = 0x04, q1 = 0x22, byte = 0x41;
        else if (c == 2)
            q2 = 0x04, q1 = 0x22, byte = 0x01;
        else
            notHere();
        break;
    default:
        throw std::runtime_error("Trigger kind not supported!");
    }
    uint64_t time = 0;
    if (c >= 1 && c <= 4) {
        // Times are held between 8 samples and 26 bits. At 1e8 samples/s, 1 µs is 100 samples,
        // written as 99 for condition 1 and 100 for conditions 2 to 4. Other conditions leave the
        // time 0.
        const int64_t t = std::clamp<int64_t>(Morvak::nearest(ch.times[0] * sampleRate), 8, 0x3FFFFFF);
        time = static_cast<uint64_t>(t - (c == 1 ? 1 : 0));
    }
    e.bytes[0] = kind, e.bytes[1] = control, e.bytes[2] = mask;
    for (std::size_t i = 0; i < 4; ++i)
        putLE16(&e.bytes[3 + 2 * i], clampWord(w[i]));
    e.bytes[11] = q1, e.bytes[12] = q2;
    putLE32(&e.bytes[13], time);
    e.channelByte = byte;
    return e;
}

OhmDividerQJ6 ohmDividerQJ6(int ohmKind, bool highSide, const std::array<float, 4>& f, double sourceCurrent,
                            double volts, double ohms)
{
    // The two calibration layouts order their constants differently, and only kind 2 takes its
    // current from them. For the other kinds the fourth constant is unused.
    if (ohmKind == 2)
        return {volts, ohms, f[2], highSide ? f[1] : f[0], f[3]};
    return {volts, ohms, f[0], highSide ? f[2] : f[1], sourceCurrent};
}

uint16_t ohmLevelWordQJ6(uint16_t word, const OhmDividerQJ6& divider)
{
    const double a = divider.parallel, b = divider.series, I = divider.current;
    const double x = word / 65535.0 * divider.ohms;
    // Takes the resistance in parallel with the input, finds the share of the source value left
    // after the series part, and halves it. Full scale with ohms, parallel, series, source and
    // volts of 1000, 1000, 500, 4 and 4 gives (4 - 2) / 2 = 1, so the word is 0.75 * 65535, cut to
    // 49151. Zero resistance skips the divisions and lands on mid-scale, 32767.
    const double v = x > 0.0 ? (I - (I / (1.0 / (1.0 / x + 1.0 / a) + b)) * b) / 2.0 : 0.0;
    const double scaled = std::trunc((v / divider.volts + 0.5) * 65535.0);
    if (!(scaled > 0.0)) // NaN too
        return 0;
    // Both ends are handled before the cast, because converting an out-of-range double to an
    // integer is undefined.
    return scaled >= 65535.0 ? uint16_t {65535} : static_cast<uint16_t>(scaled);
}

TriggerEntryQJ6 ohmTriggerEntryQJ6(TriggerEntryQJ6 entry, const OhmDividerQJ6& divider)
{
    // Converts all four words unconditionally, including the 0xFFFF of an unarmed entry. Run it
    // once per entry and before the slots are filled, since those hold copies of the bytes.
    for (std::size_t i = 0; i < 4; ++i) {
        uint8_t* at = &entry.bytes[3 + 2 * i];
        putLE16(at, ohmLevelWordQJ6(static_cast<uint16_t>(at[0] | at[1] << 8), divider));
    }
    return entry;
}

PacketTriggerEntriesQJ6 packetTriggerEntriesQJ6(const std::array<TriggerEntryQJ6, 3>& entries,
                                                bool thirdInSecondSlot, int32_t clockMode)
{
    if (clockMode == 0)
        return {entries[0].bytes, entries[0].bytes, entries[0].channelByte, entries[0].channelByte};
    return {entries[0].bytes, (thirdInSecondSlot ? entries[2] : entries[1]).bytes, entries[0].channelByte,
            entries[1].channelByte};
}

uint8_t triggerSourceByteQJ6(bool inputLow, bool inputHigh, bool cable)
{
    return static_cast<uint8_t>((inputLow ? 0x20 : 0) | (inputHigh ? 0x40 : 0) | (cable ? 0x10 : 0));
}

uint8_t packetFlagsQJ6(bool stream, bool armedSingleSegment, bool tenaxil, bool cable, bool master,
                       int ohmKind)
{
    uint8_t flags = 0;
    if (stream)
        flags |= 0x01;
    if (armedSingleSegment)
        flags |= 0x02;
    // The cable bits and the probe test bit 0x40 therefore never appear together, and master
    // without a cable sets nothing.
    if (!tenaxil) {
        if (cable)
            flags |= 0x10;
        if (cable && master)
            flags |= 0x20;
    }
    if (tenaxil && ohmKind == 3)
        flags |= 0x40;
    return flags;
}

uint8_t channelModeByteQJ6(uint8_t enabledSet, int32_t clockMode, uint8_t bits)
{
    // Both channels in mode 3 with 8 bits give 0x0C | 0x03 | 0x10 = 0x1F. The masks keep a stray
    // bit from spilling into a neighbouring field.
    return static_cast<uint8_t>((enabledSet & 0x3) << 2 | (clockMode & 0x3) | (bits == 8 ? 0x10 : 0));
}

AcquisitionPacketQJ6 encodeAcquisitionPacketQJ6(const AcquisitionPacketFieldsQJ6& fields)
{
    // Zero-filled first, so bytes no line below writes, such as 14 and 15, go out as 0.
    AcquisitionPacketQJ6 packet {};
    packet[0] = 5;
    packet[1] = fields.flags;
    // The divider must be at least 1, as sampleClockDividerQJ6 guarantees; 0 would wrap to
    // 0xFFFFFFFF.
    putLE32(&packet[2], fields.divideBy5 ? 0 : fields.divider - 1u);
    putLE32(&packet[6], fields.record.pre);
    putLE32(&packet[10], fields.record.post);
    putLE16(&packet[16], fields.dataPacketSize);
    packet[18] = fields.triggerSource;
    std::copy(fields.entries.first.begin(), fields.entries.first.end(), &packet[19]);
    std::copy(fields.entries.second.begin(), fields.entries.second.end(), &packet[36]);
    packet[53] = fields.divideBy5 ? 3 : 0;
    putLE32(&packet[54], fields.divideBy5 ? 0x88442211u : 0x000000FFu);
    packet[58] = 0x10, packet[59] = 0x32, packet[60] = 0x54, packet[61] = 0x76;
    packet[62] = fields.channelMode;
    return packet;
}

} // namespace Morvak::QJ6
