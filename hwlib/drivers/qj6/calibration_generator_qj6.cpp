#include "core/formats/byteorder.h"
#include "core/formats/iffchunk.h"
#include "drivers/qj6/hardware_generator_qj6.h"
#include "hardware/hardware.h"

#include <cstring>
#include <stdexcept>

namespace Morvak::QJ6 {

namespace generator_calibration {

constexpr uint32_t ID_EINS = IffChunk::makeId("EINS");
constexpr uint32_t ID_EIDT = IffChunk::makeId("EIDT");
constexpr uint32_t ID_MDLN = IffChunk::makeId("MDLN");
constexpr uint32_t ID_PCBV = IffChunk::makeId("PCBV");
constexpr uint32_t ID_EGEN = IffChunk::makeId("EGEN");
constexpr uint32_t ID_EFOF = IffChunk::makeId("EFOF");
constexpr uint32_t ID_EOFF = IffChunk::makeId("EOFF");
constexpr uint32_t ID_EGAI = IffChunk::makeId("EGAI");
constexpr uint32_t ID_EGAR = IffChunk::makeId("EGAR");
constexpr uint32_t ID_EGAO = IffChunk::makeId("EGAO");
constexpr uint32_t ID_CFRQ = IffChunk::makeId("CFRQ");
constexpr uint32_t ID_ESFM = IffChunk::makeId("ESFM");
constexpr uint32_t ID_ESIF = IffChunk::makeId("ESIF");
constexpr uint32_t ID_EDLM = IffChunk::makeId("EDLM");

// Stored 16-bit words kept as 12-bit DAC codes.
template <std::size_t N>
void readCodes(std::array<uint16_t, N>& out, const uint8_t* p)
{
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<uint16_t>(readLE<uint16_t>(p + 2 * i) >> 4);
}

template <std::size_t N>
void readDoubles(std::array<double, N>& out, const uint8_t* p)
{
    for (std::size_t i = 0; i < N; ++i)
        out[i] = readLE<double>(p + 8 * i);
}

const IffChunk& required(const IffChunk& list, uint32_t id, uint32_t size)
{
    const IffChunk* chunk = list.findChunk(id);
    if (chunk == nullptr || chunk->getSize() != size)
        throw std::length_error("Invalid size");
    return *chunk;
}

const IffChunk* exactly(const IffChunk& list, uint32_t id, uint32_t size)
{
    const IffChunk* chunk = list.findChunk(id);
    return chunk != nullptr && chunk->getSize() == size ? chunk : nullptr;
}

const IffChunk* atLeast(const IffChunk& list, uint32_t id, uint32_t size)
{
    const IffChunk* chunk = list.findChunk(id);
    return chunk != nullptr && chunk->getSize() >= size ? chunk : nullptr;
}

void parseGenerator(const IffChunk& gen, QJ6GeneratorCalibration& cal)
{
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
    for (std::size_t r = 0; r < 3; ++r)
        readCodes(cal.amplitudeCodes[r], gains + 24 * r);
    if (const IffChunk* egar = exactly(gen, ID_EGAR, 288))
        for (std::size_t r = 0; r < 3; ++r)
            readDoubles(cal.amplitudeBreakpoints[r], egar->getData() + 96 * r);
    if (const IffChunk* egao = exactly(gen, ID_EGAO, 384))
        for (std::size_t r = 0; r < 3; ++r)
            readDoubles(cal.offsetCorrections[r], egao->getData() + 128 * r);
    if (const IffChunk* cfrq = exactly(gen, ID_CFRQ, 24))
        readDoubles(cal.bandwidth, cfrq->getData());
    if (const IffChunk* esfm = atLeast(gen, ID_ESFM, 8))
        cal.maxSampleFrequency = readLE<double>(esfm->getData());
    if (const IffChunk* esif = atLeast(gen, ID_ESIF, 8))
        cal.maxSignalFrequency = readLE<double>(esif->getData());
    if (const IffChunk* edlm = atLeast(gen, ID_EDLM, 4))
        cal.maxDataLength = readLE<uint32_t>(edlm->getData());
}

QJ6GeneratorCalibration parseTree(const EepromIFF& eeprom)
{
    const IffChunk* root = eeprom.getRoot();
    if (root == nullptr || root->getContainerId() != IffChunk::RIFF || root->getId() != ID_EINS)
        throw std::logic_error("Invalid root");
    QJ6GeneratorCalibration cal;
    const IffChunk* eidt = root->findChunk(ID_EIDT);
    if (eidt == nullptr || eidt->getSize() <= 33)
        throw std::length_error("Invalid size");
    cal.identification.assign(eidt->getData(), eidt->getData() + eidt->getSize());
    if (const IffChunk* mdln = root->findChunk(ID_MDLN); mdln != nullptr && mdln->getSize() > 0) {
        const char* text = reinterpret_cast<const char*>(mdln->getData());
        cal.nameSuffix.assign(text, strnlen(text, mdln->getSize()));
    }
    if (const IffChunk* pcbv = exactly(*root, ID_PCBV, 4))
        cal.pcbVersion = readLE<uint32_t>(pcbv->getData());
    if (const IffChunk* gen = root->findContainer(IffChunk::RIFF, ID_EGEN)) {
        cal.hasGenerator = true;
        parseGenerator(*gen, cal);
    }
    return cal;
}

} // namespace generator_calibration

using namespace generator_calibration;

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
