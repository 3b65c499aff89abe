// The QJ3 oscilloscope's calibration reader over any chunk tree: bytes that start with
// "RIFF" are the whole tree, any other bytes become the children of an "EINS" root so that
// the reader's own checks are reached at once. A tree is either refused with ENoCalibration
// or read into values the driver can use: a PCB version other than 0.0, one to four
// resolutions, a resistance kind of 0 to 2, and resistance records enabled only when their
// interpolations cannot divide by zero or produce a non-finite value.
#include "core/formats/iffchunk.h"
#include "drivers/qj3/calibration_qj3.h"
#include "exact_copy.h"
#include "hardware/hardware.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

using namespace Morvak;
using namespace Morvak::QJ3;

namespace {

void check(const CalibrationQJ3& cal)
{
    if (cal.pcbMajor == 0 && cal.pcbMinor == 0)
        std::abort();
    if (cal.resolutions.empty() || cal.resolutions.size() > 4)
        std::abort();
    if (cal.resistanceKind < 0 || cal.resistanceKind > 2)
        std::abort();
    for (const ChannelCalibrationQJ3& ch : cal.channels) {
        if (ch.resistanceEnabled && !ch.hasResistanceRecord)
            std::abort();
        if (!ch.resistanceEnabled)
            continue;
        const ResistanceRecordQJ3& r = ch.resistance;
        // The current code's step and the two interpolations of the conversion.
        const double step = double {r.value2} / (int {r.code2} - int {r.code1});
        const double vh = (double {r.value4} - r.value3) / (int {r.code4} - int {r.code3});
        if (!std::isfinite(step) || step == 0.0 || !std::isfinite(vh) || !std::isfinite(r.r0))
            std::abort();
    }
    for (std::size_t offset = 0; offset <= cal.edra.size(); ++offset)
        cal.edraWord(offset);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::vector<uint8_t> tree = MorvakFuzz::asEinsTree(data, size);
    const auto block = MorvakFuzz::exactCopy(tree.data(), tree.size());
    try {
        const EepromIFF eeprom(block.get(), static_cast<uint32_t>(tree.size()));
        check(parseCalibrationQJ3(eeprom));
    } catch (const std::runtime_error&) {
        // A block that is no chunk tree; the driver never sees one.
    } catch (const AbstractHardware::ENoCalibration&) {
        // A tree the instrument cannot be calibrated from.
    }
    return 0;
}
