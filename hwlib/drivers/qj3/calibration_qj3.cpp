/*
 * Turns the EEPROM chunk tree into a CalibrationQJ3. parse checks the root and reads the identity,
 * then hands the "ESCP" container to readScope, which fills the rates and tables and calls
 * readChannel for each channel list it accepts. Absent optional chunks leave the defaults of the
 * struct in place, while required ones throw. parseCalibrationQJ3 turns every standard exception
 * into ENoCalibration, so a caller gets a complete record or none.
 */
#include "drivers/qj3/calibration_qj3.h"

#include "core/formats/byteorder.h"
#include "core/formats/iffchunk.h"
#include "drivers/common/calibration_chunks.h"
#include "hardware/hardware.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace Morvak::QJ3 {

namespace {

using namespace CalibrationChunks;

constexpr uint32_t ID_RESO = IffChunk::makeId("RESO");
constexpr uint32_t ID_AMFM = IffChunk::makeId("AMFM");
constexpr uint32_t ID_BRGA = IffChunk::makeId("BRGA");
constexpr uint32_t ID_EDRA = IffChunk::makeId("EDRA");
constexpr uint32_t ID_ECHS = IffChunk::makeId("ECHS");
constexpr uint32_t ID_ECHC = IffChunk::makeId("ECHC");
constexpr uint32_t ID_ECHB = IffChunk::makeId("ECHB");
constexpr uint32_t ID_ECHE = IffChunk::makeId("ECHE");
constexpr uint32_t ID_ECHO = IffChunk::makeId("ECHO");

// Six doubles of 8 bytes, one for each element of maxSampleRates; the two must change together.
constexpr uint32_t AMFM_SIZE = 48;

// A uint32 chunk: its value, 0 when shorter than 4 bytes.
uint32_t readU32(const IffChunk& chunk)
{
    return chunk.getSize() >= 4 ? readLE<uint32_t>(chunk.getData()) : 0;
}

// A flag byte: set when the chunk is present, not empty and its first byte is non-zero.
bool flag(const IffChunk& list, uint32_t id)
{
    const IffChunk* chunk = list.findChunk(id);
    return chunk != nullptr && chunk->getSize() > 0 && chunk->getData()[0] != 0;
}

// A required flag: a missing chunk throws EChunkMissing.
bool requiredFlag(const IffChunk& list, uint32_t id)
{
    // Called only for its exception: flag alone would report a missing chunk as false.
    list.getChunk(id);
    return flag(list, id);
}

// Returns the chunk's own data without copying it, so the pointer must not outlive the tree. The
// exact size check is what lets callers copy or loop over that many bytes without a check of their
// own.
const uint8_t* sized(const IffChunk& list, uint32_t id, uint32_t size)
{
    const IffChunk* chunk = list.findChunk(id);
    if (chunk == nullptr)
        throw IffChunk::EChunkMissing(id);
    if (chunk->getSize() != size)
        throw std::runtime_error("Invalid size");
    return chunk->getData();
}

// Reads each field at its fixed offset instead of copying the struct. The 16-bit codes sit in
// 4-byte slots: code1 is at 12 and value1 at 16, with bytes 14 and 15 skipped. The caller must
// have checked the 68 bytes, since the last float ends exactly there.
ResistanceRecordQJ3 readResistance(const uint8_t* p)
{
    ResistanceRecordQJ3 r;
    r.r0 = readLE<float>(p);
    r.s = {readLE<float>(p + 4), readLE<float>(p + 8)};
    r.code1 = readLE<uint16_t>(p + 12);
    r.value1 = readLE<float>(p + 16);
    r.code2 = readLE<uint16_t>(p + 20);
    r.value2 = readLE<float>(p + 24);
    r.tenaxilRef1 = readLE<float>(p + 28);
    r.r1 = readLE<float>(p + 32);
    r.t = {readLE<float>(p + 36), readLE<float>(p + 40)};
    r.r2 = readLE<float>(p + 44);
    r.code3 = readLE<uint16_t>(p + 48);
    r.value3 = readLE<float>(p + 52);
    r.code4 = readLE<uint16_t>(p + 56);
    r.value4 = readLE<float>(p + 60);
    r.tenaxilRef2 = readLE<float>(p + 64);
    return r;
}

// A record the conversions can divide by: both code pairs distinct, the second value
// non-zero (the current code divides by it) and every value finite.
bool usable(const ResistanceRecordQJ3& r)
{
    for (float v : {r.r0, r.s[0], r.s[1], r.value1, r.value2, r.tenaxilRef1, r.r1, r.t[0], r.t[1], r.r2,
                    r.value3, r.value4, r.tenaxilRef2})
        if (!std::isfinite(v))
            return false;
    return r.code1 != r.code2 && r.code3 != r.code4 && r.value2 != 0.0f;
}

void readChannel(const IffChunk& list, ChannelCalibrationQJ3& channel, int32_t& resistanceKind)
{
    channel.hasTerrabel = requiredFlag(list, ID_ECHS);
    channel.hasTenaxil = requiredFlag(list, ID_ECHC);
    const IffChunk* echb = list.findChunk(ID_ECHB);
    // Four floats are required; a missing chunk is reported in the same way as one of the wrong
    // size.
    if (echb == nullptr || echb->getSize() != 16)
        throw std::runtime_error("Invalid size");
    for (std::size_t i = 0; i < channel.bandwidth.size(); ++i)
        channel.bandwidth[i] = readLE<float>(echb->getData() + 4 * i);
    channel.flag = flag(list, ID_ECHE);

    const IffChunk* record = list.findChunk(ID_EOHM);
    bool enabled = true;
    int32_t kind = 1;
    // "EOHM" wins when both records are present and needs no flag. "EOH2" is looked up only
    // without it, and is enabled only when the first byte of "ECHO" is non-zero.
    if (record == nullptr) {
        record = list.findChunk(ID_EOH2);
        enabled = flag(list, ID_ECHO);
        kind = 2;
    }
    // A channel without a record is no fault: it stays disabled, and resistanceKind keeps what an
    // earlier channel set.
    if (record == nullptr)
        return;
    if (record->getSize() != QJ3_RESISTANCE_RECORD_SIZE)
        throw std::runtime_error("Invalid size");
    channel.hasResistanceRecord = true;
    channel.resistance = readResistance(record->getData());
    // An unusable record does not fail the calibration. It still counts as present and sets the
    // kind, but the channel is barred from measuring resistance.
    channel.resistanceEnabled = enabled && usable(channel.resistance);
    resistanceKind = kind;
}

void readScope(const IffChunk& scope, CalibrationQJ3& cal)
{
    if (const IffChunk* reso = scope.findChunk(ID_RESO)) {
        // One byte per resolution, so 1 to 4 entries replace the default list. An empty or longer
        // chunk is a fault, while an absent one keeps the default.
        if (reso->getSize() == 0 || reso->getSize() > 4)
            throw std::runtime_error("Invalid resolutions size");
        cal.resolutions.assign(reso->getData(), reso->getData() + reso->getSize());
    }
    // Unlike "RESO", a chunk too short for its value is treated as absent here and for "RLMB", and
    // the default stays.
    if (const IffChunk* drms = scope.findChunk(ID_DRMS); drms != nullptr && drms->getSize() >= 8)
        cal.maxStreamDataRate = readLE<double>(drms->getData());
    if (const IffChunk* rlmb = scope.findChunk(ID_RLMB); rlmb != nullptr && rlmb->getSize() >= 4)
        cal.memorySize = readLE<uint32_t>(rlmb->getData());

    // Six rates or none: a shorter chunk is refused like a missing one rather than read past.
    const IffChunk* amfm = scope.findChunk(ID_AMFM);
    if (amfm == nullptr || amfm->getSize() < AMFM_SIZE)
        throw std::runtime_error("Invalid Max sample rate");
    for (std::size_t i = 0; i < cal.maxSampleRates.size(); ++i)
        cal.maxSampleRates[i] = readLE<double>(amfm->getData() + 8 * i);

    // The destination arrays are declared with these same constants, so each copy fills its array
    // exactly.
    std::memcpy(cal.brga.data(), sized(scope, ID_BRGA, QJ3_BRGA_SIZE), QJ3_BRGA_SIZE);
    std::memcpy(cal.edra.data(), sized(scope, ID_EDRA, QJ3_EDRA_SIZE), QJ3_EDRA_SIZE);
    std::memcpy(cal.efsg.data(), sized(scope, ID_EFSG, QJ3_EFSG_SIZE), QJ3_EFSG_SIZE);
    const uint8_t* eoff = sized(scope, ID_EOFF, QJ3_EOFF_SIZE);
    for (std::size_t i = 0; i < cal.eoff.size(); ++i)
        cal.eoff[i] = readLE<int16_t>(eoff + 2 * i);

    for (const IffChunk* list = scope.findContainer(IffChunk::RIFF, ID_ECHN); list != nullptr;
         list = list->findNextContainer(IffChunk::RIFF, ID_ECHN)) {
        const IffChunk* num = list->findChunk(ID_NUM);
        // A list without a number, or with one shorter than 4 bytes, is read as channel 0. Indexes
        // of 4 and above are skipped, which keeps the array access in range.
        const uint32_t index = num != nullptr ? readU32(*num) : 0;
        if (index < QJ3_CHANNELS)
            readChannel(*list, cal.channels[index], cal.resistanceKind);
    }
}

CalibrationQJ3 parse(const EepromIFF& eeprom)
{
    const IffChunk* root = eeprom.getRoot();
    if (root == nullptr || root->getContainerId() != IffChunk::RIFF || root->getId() != ID_EINS)
        throw std::logic_error("Invalid root");

    CalibrationQJ3 cal;
    cal.calibrationDate = readU32(*root->getChunk(ID_CALD));
    cal.serialNumber = readU32(*root->getChunk(ID_ESN));
    if (const IffChunk* evid = root->findChunk(ID_EVID))
        cal.extraValue = readU32(*evid);
    if (const IffChunk* ewar = root->findChunk(ID_EWAR); ewar != nullptr && ewar->getSize() > 0)
        cal.flagByte = ewar->getData()[0];
    if (const IffChunk* mdln = root->findChunk(ID_MDLN); mdln != nullptr && mdln->getSize() > 0) {
        const char* text = reinterpret_cast<const char*>(mdln->getData());
        // The text need not end in a zero byte: it stops at the first zero or at the end of the
        // chunk.
        cal.nameSuffix.assign(text, strnlen(text, mdln->getSize()));
    }
    // A chunk of another size leaves both numbers at 0, so it fails the check below just as a
    // missing one does.
    if (const IffChunk* pcbv = root->findChunk(ID_PCBV); pcbv != nullptr && pcbv->getSize() == 4) {
        cal.pcbMajor = readLE<uint16_t>(pcbv->getData());
        cal.pcbMinor = readLE<uint16_t>(pcbv->getData() + 2);
    }
    if (cal.pcbMajor == 0 && cal.pcbMinor == 0)
        throw std::runtime_error("Invalid pcbVersion");

    readScope(*root->getContainer(IffChunk::RIFF, ID_ESCP), cal);
    return cal;
}

} // namespace

int16_t CalibrationQJ3::edraWord(std::size_t byteOffset) const
{
    // Both bytes must lie inside the table: with 2592 bytes, offset 2590 reads the last word and
    // 2591 gives 0.
    return byteOffset + 1 < edra.size() ? readLE<int16_t>(edra.data() + byteOffset) : 0;
}

CalibrationQJ3 parseCalibrationQJ3(const EepromIFF& eeprom)
{
    try {
        return parse(eeprom);
    } catch (const std::exception&) {
        throw AbstractHardware::ENoCalibration();
    }
}

} // namespace Morvak::QJ3
