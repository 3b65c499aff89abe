/*
 * Packs front-end settings and acquisition fields into the byte sequences the instrument takes.
 * The relay and DAC encoders return complete commands, while the packet encoder starts from zeros
 * and writes only what the fields call for. The functions share no state, so they can be called in
 * any order.
 */
#include "drivers/qj2/protocol_qj2.h"

#include "core/formats/byteorder.h"
#include "core/samples/saturate.h"

namespace Morvak::QJ2 {

std::array<uint8_t, 4> relayCommandQJ2(uint8_t channel, uint16_t word)
{
    return {0xF0, channel, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
}

std::array<uint8_t, 8> dacSetACommandQJ2(uint8_t channel, uint16_t high, uint16_t low)
{
    return {0xF1, channel,
            0x00, static_cast<uint8_t>(high),
            0x04, static_cast<uint8_t>(high - 2),
            0x02, static_cast<uint8_t>(low)};
}

std::array<uint8_t, 8> dacSetBCommandQJ2(uint8_t channel, uint16_t b, uint16_t c)
{
    // The mask clears bits 8 to 11 after the addition, then the DAC's number goes in: b = 0x80
    // gives w1 = 0x0181 and w2 = 0x057F.
    const uint16_t w1 = static_cast<uint16_t>(((b + 1) & 0xF0FF) | 0x0100);
    const uint16_t w2 = static_cast<uint16_t>(((b - 1) & 0xF0FF) | 0x0500);
    const uint16_t w3 = static_cast<uint16_t>((c & 0xF0FF) | 0x0300);
    return {0xF1,
            channel,
            static_cast<uint8_t>(w1 >> 8),
            static_cast<uint8_t>(w1),
            static_cast<uint8_t>(w2 >> 8),
            static_cast<uint8_t>(w2),
            static_cast<uint8_t>(w3 >> 8),
            static_cast<uint8_t>(w3)};
}

uint16_t triggerLevelCodeQJ2(double level)
{
    // Level 0.5 gives 32768; 1.0 would give 65536, one too many for 16 bits, and is held at 65535.
    return static_cast<uint16_t>(nearestClamped(level * 65536.0, 0, 65535));
}

ConfigurePacketQJ2 encodeConfigurePacketQJ2(const ConfigurePacketFieldsQJ2& f)
{
    ConfigurePacketQJ2 p {};
    p[0] = 5;
    p[1] = static_cast<uint8_t>((f.stream ? 0x01 : 0) | (f.triggered ? 0x02 : 0) | (f.timeout ? 0x08 : 0));
    writeLE16(&p[2], 1);
    writeLE32(&p[4], f.samples);
    p[8] = f.streamTransfer;
    p[9] = static_cast<uint8_t>((f.rateCode & 0xFE) | (f.clockSource0 ? 1 : 0));
    writeLE16(&p[10], static_cast<uint16_t>(f.rateCode >> 16));
    writeLE16(&p[12], 2);
    const TriggerFieldsQJ2& t = f.trigger;
    p[14] = t.mode;
    p[15] = t.sources;
    for (std::size_t ch = 0; ch < t.entries.size(); ++ch) {
        // Channel 0 fills bytes 17 to 21 and channel 1 bytes 22 to 26, right up to the input kind
        // at 27.
        uint8_t* entry = &p[17 + 5 * ch];
        writeLE16(entry, t.entries[ch].low);
        writeLE16(entry + 2, t.entries[ch].high);
        entry[4] = t.entries[ch].kind;
    }
    p[27] = t.inputKind;
    writeLE16(&p[28], f.streamLayout ? 255 : 511);
    p[30] = 1;
    p[31] = f.streamLayout ? 43 : 22;
    // Without a time-out both bytes keep the zeros of the initializer.
    if (t.timeoutSteps) {
        p[32] = static_cast<uint8_t>(*t.timeoutSteps >> 8);
        p[33] = static_cast<uint8_t>(*t.timeoutSteps);
    }
    return p;
}

} // namespace Morvak::QJ2
