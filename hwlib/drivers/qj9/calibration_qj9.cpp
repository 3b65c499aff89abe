/*
 * Turns the record tree into plain identity and calibration values by walking down from the
 * identity record to the unit record and then through its channel records. A missing identity or
 * unit ends the walk early with what was read so far, while a malformed record throws. Each
 * record's data size is checked before its fields are read, because the tree itself vouches only
 * for record bounds, not for their contents.
 */
#include "drivers/qj9/calibration_qj9.h"

#include <cmath>
#include <stdexcept>

#include "core/formats/byteorder.h"

namespace Morvak::QJ9 {

namespace {

constexpr uint32_t RECORD_IDENTITY = 2;
constexpr uint32_t RECORD_UNIT = 3;
constexpr uint32_t RECORD_CHANNEL = 4;
constexpr uint32_t RECORD_RANGES = 5;
constexpr uint32_t RECORD_RESISTANCE = 7;

[[noreturn]] void invalidRecord()
{
    throw std::runtime_error("Invalid calibration record");
}

// The first enabled child of that id, or null.
const EepromTreeNode* enabledChild(const EepromTree& tree, const EepromTreeNode* parent, uint32_t id)
{
    // findChild leaves index at the match, so it must be advanced past a disabled record, or the
    // same one would be found again without end.
    int index = 0;
    for (const EepromTreeNode* node = tree.findChild(parent, id, index); node;
         node = tree.findChild(parent, id, ++index))
        if (!tree.isDisabled(node))
            return node;
    return nullptr;
}

// The record's data, checked to hold at least `size` bytes.
const uint8_t* dataOf(const EepromTree& tree, const EepromTreeNode* node, uint32_t size)
{
    if (tree.recordDataSize(node) < size)
        invalidRecord();
    return tree.recordData(node);
}

void parseRanges(const EepromTree& tree, const EepromTreeNode* node, ChannelCalibrationQJ9& channel,
                 uint16_t& offsetKind)
{
    const uint8_t* d = dataOf(tree, node, 6);
    const uint32_t n = readLE16(d);
    const uint32_t t = d[4];
    const uint32_t gainKind = d[5];
    if (t != 1 && t != 2)
        throw std::runtime_error("Unknown offset type");
    if (n < 3)
        invalidRecord(); // no usable range
    if (uint64_t {6} + uint64_t {n} * t + 2 * uint64_t {n} > tree.recordDataSize(node))
        invalidRecord();
    offsetKind = static_cast<uint16_t>(t);
    // The first three entries of both arrays are skipped, so range k reads entry k + 3; a count of
    // 12 fills all nine ranges.
    const uint32_t ranges = std::min<uint32_t>(n - 3, RANGE_COUNT);
    const uint8_t* offsets = d + 6;
    for (uint32_t k = 0; k < ranges; ++k)
        channel.offsets[k] = t == 1 ? offsets[k + 3] : readLE16(offsets + 2 * (k + 3));
    if (gainKind != 2)
        throw std::runtime_error("Unknown gain type");
    const uint8_t* gains = offsets + n * t;
    for (uint32_t k = 0; k < ranges; ++k) {
        const double g = readLE16(gains + 2 * (k + 3));
        // The stored value is a fraction above 1 whose reciprocal is kept: 0 gives 32768, and
        // 16384 means 1.25 and gives 26214.
        channel.gains[k] = static_cast<uint16_t>(std::lround(32768.0 / (g / 65536.0 + 1.0)));
    }
}

} // namespace

CalibrationQJ9 parseCalibrationQJ9(const EepromTree& tree)
{
    CalibrationQJ9 c;
    const EepromTreeNode* identity = enabledChild(tree, tree.root(), RECORD_IDENTITY);
    if (!identity)
        return c;
    const uint8_t* id = dataOf(tree, identity, 18);
    c.variant = readLE16(id + 2);
    if (c.variant == 0)
        c.variant = 2;
    c.serialNumber = readLE32(id + 4);
    // Bytes 13 to 17 of E8 07 05 00 11 (hex) give 0x07E80511; byte 16 is left out.
    c.calibrationDate = uint32_t {readLE16(id + 13)} << 16 | uint32_t {id[15]} << 8 | id[17];

    const EepromTreeNode* unit = enabledChild(tree, identity, RECORD_UNIT);
    if (!unit)
        return c;
    const uint8_t* u = dataOf(tree, unit, 8);
    const uint64_t rate = uint64_t {readLE32(u)} | uint64_t {readLE32(u + 4)} << 32;
    // The 64-bit value has 24 fraction bits: a low word of 0 and a high word of 1 give 256.
    c.sampleRateMax = std::ldexp(static_cast<double>(rate), -24);
    // Assumed true until an enabled channel with a valid index lacks its resistance record, so a
    // unit without channel records stays true.
    c.resistanceCalibrated = true;

    int index = 0;
    for (const EepromTreeNode* channel = tree.findChild(unit, RECORD_CHANNEL, index); channel;
         channel = tree.findChild(unit, RECORD_CHANNEL, ++index)) {
        if (tree.isDisabled(channel))
            continue;
        const uint32_t ch = dataOf(tree, channel, 1)[0];
        if (ch >= CHANNEL_COUNT)
            continue;
        ChannelCalibrationQJ9& cal = c.channels[ch];
        if (const EepromTreeNode* ranges = enabledChild(tree, channel, RECORD_RANGES))
            parseRanges(tree, ranges, cal, c.offsetKind);
        if (const EepromTreeNode* model = enabledChild(tree, channel, RECORD_RESISTANCE)) {
            const uint8_t* m = dataOf(tree, model, 16);
            cal.resistance = {readLE32(m + 12) / 65536.0, readLE32(m) / 256.0, readLE32(m + 4) / 256.0,
                              readLE32(m + 8) / 256.0};
        } else {
            c.resistanceCalibrated = false;
        }
    }
    return c;
}

} // namespace Morvak::QJ9
