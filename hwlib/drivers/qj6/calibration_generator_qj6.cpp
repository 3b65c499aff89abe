/*
 * Reads the signal generator's calibration out of the chunk tree of the instrument's EEPROM. The
 * public parse function wraps parseTree, which takes the identity first and then, if a generator
 * container exists, has parseGenerator fill in the codes, tables and limits. Some chunks must be
 * there and others may be absent, in which case their fields keep their initial values. A standard
 * exception on the way discards the partial result and reaches the caller as a missing
 * calibration.
 */
#include "core/formats/byteorder.h"
#include "core/formats/iffchunk.h"
#include "drivers/common/calibration_chunks.h"
#include "drivers/qj6/calibration_qj6.h"
#include "drivers/qj6/hardware_generator_qj6.h"
#include "hardware/hardware.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace Morvak::QJ6 {

namespace generator_calibration {

using namespace CalibrationChunks;

constexpr uint32_t ID_EGEN = IffChunk::makeId("EGEN");
constexpr uint32_t ID_EFOF = IffChunk::makeId("EFOF");
constexpr uint32_t ID_EGAR = IffChunk::makeId("EGAR");
constexpr uint32_t ID_EGAO = IffChunk::makeId("EGAO");
constexpr uint32_t ID_CFRQ = IffChunk::makeId("CFRQ");
constexpr uint32_t ID_ESIF = IffChunk::makeId("ESIF");
constexpr uint32_t ID_EDLM = IffChunk::makeId("EDLM");

// Stored 16-bit words kept as 12-bit DAC codes.
template <std::size_t N>
void readCodes(std::array<uint16_t, N>& out, const uint8_t* p)
{
    // The code sits in the upper 12 bits of the word, so 0x8000 becomes 0x800 (2048) and the
    // result is at most 4095.
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<uint16_t>(readLE<uint16_t>(p + 2 * i) >> 4);
}

// Reads 8 x N bytes without a check, so the chunk's size has to be verified before the call.
template <std::size_t N>
void readDoubles(std::array<double, N>& out, const uint8_t* p)
{
    for (std::size_t i = 0; i < N; ++i)
        out[i] = readLE<double>(p + 8 * i);
}

void parseGenerator(const IffChunk& gen, QJ6GeneratorCalibration& cal)
{
    // The chunk's size tells its two forms apart: 96 bytes are three range tables of 32 bytes, 50
    // bytes a single table of 25 words. rangeOffsetTables records which form was read, and without
    // the chunk neither table is filled.
    if (const IffChunk* efof = gen.findChunk(ID_EFOF)) {
        if (efof->getSize() == 96) {
            cal.rangeOffsetTables = true;
            for (std::size_t r = 0; r < 3; ++r)
                readCodes(cal.rangeOffset[r], efof->getData() + 32 * r);
        } else if (efof->getSize() == 50) {
            readCodes(cal.fineOffset, efof->getData());
        } else {
            throw std::length_error("Invalid size");
        }
    }
    readCodes(cal.offsetCodes, required(gen, ID_EOFF, 50).getData());
    const uint8_t* gains = required(gen, ID_EGAI, 72).getData();
    // 72 bytes are three ranges of 24, twelve codes each.
    for (std::size_t r = 0; r < 3; ++r)
        readCodes(cal.amplitudeCodes[r], gains + 24 * r);
    // 288 bytes are three ranges of twelve doubles, one breakpoint for each amplitude code.
    if (const IffChunk* egar = exactly(gen, ID_EGAR, 288))
        for (std::size_t r = 0; r < 3; ++r)
            readDoubles(cal.amplitudeBreakpoints[r], egar->getData() + 96 * r);
    if (const IffChunk* egao = exactly(gen, ID_EGAO, 384))
        for (std::size_t r = 0; r < 3; ++r)
            readDoubles(cal.offsetCorrections[r], egao->getData() + 128 * r);
    if (const IffChunk* cfrq = exactly(gen, ID_CFRQ, 24))
        readDoubles(cal.bandwidth, cfrq->getData());
    // From here on longer chunks are accepted too, and only the leading value is read.
    if (const IffChunk* esfm = atLeast(gen, ID_ESFM, 8))
        cal.maxSampleFrequency = readLE<double>(esfm->getData());
    if (const IffChunk* esif = atLeast(gen, ID_ESIF, 8))
        cal.maxSignalFrequency = readLE<double>(esif->getData());
    if (const IffChunk* edlm = atLeast(gen, ID_EDLM, 4))
        cal.maxDataLength = readLE<uint32_t>(edlm->getData());
}

QJ6GeneratorCalibration parseTree(const EepromIFF& eeprom)
{
    IdentityQJ6 identity;
    // The root belongs to the EEPROM tree, which must outlive this pointer.
    const IffChunk* root = &readIdentityQJ6(eeprom, identity);
    QJ6GeneratorCalibration cal;
    cal.identification = std::move(identity.identification);
    cal.nameSuffix = std::move(identity.nameSuffix);
    cal.pcbVersion = identity.pcbVersion;
    // An instrument without this container is no error: the identity is returned and hasGenerator
    // is not set.
    if (const IffChunk* gen = root->findContainer(IffChunk::RIFF, ID_EGEN)) {
        cal.hasGenerator = true;
        parseGenerator(*gen, cal);
    }
    return cal;
}

} // namespace generator_calibration

using namespace generator_calibration;

// One curve of twelve ascending points, scaled per range: the last point, 12.6, becomes 0.126,
// 1.26 and 12.6.
std::array<std::array<double, 12>, 3> QJ6GeneratorCalibration::defaultBreakpoints()
{
    constexpr std::array<double, 12> volts {0, 1.2, 2.4, 3.6, 4.8, 6.0, 7.2, 8.4, 9.6, 10.8, 12.0, 12.6};
    constexpr std::array<double, 3> scale {0.01, 0.1, 1.0};
    std::array<std::array<double, 12>, 3> out {};
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t i = 0; i < 12; ++i)
            out[r][i] = scale[r] * volts[i];
    return out;
}

QJ6GeneratorCalibration parseGeneratorCalibrationQJ6(const EepromIFF& eeprom)
{
    try {
        return parseTree(eeprom);
    } catch (const std::exception&) {
        throw AbstractHardware::ENoCalibration();
    }
}

} // namespace Morvak::QJ6
