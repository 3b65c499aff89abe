// The QJ3 oscilloscope's conversion of resistance-coupled raw codes into ohms and its Tenaxil
// (probe-contact) evaluation, from a channel's 68-byte resistance record.
//
// Per channel the three formulas reduce to one form, R = -L x Kn / (L x Kd - Kc), with L the
// voltage of the code clamped to 0..Vr; the constants are computed once per channel and the
// samples converted in place, from the last to the first, so that the wider float results can
// overwrite the 8- or 16-bit codes. Long buffers evaluate the formula once per code in their range and
// look the samples up, which gives the same floats. Every result lies in 0..Rn: a degenerate calibration (a
// zero span, a zero denominator) yields 0 or Rn, never NaN or infinity.
#pragma once

#include "drivers/qj3/calibration_qj3.h"

#include <array>
#include <cstdint>

namespace Morvak::QJ3 {

// Set A for a differential channel, set B otherwise.
enum class ResistanceSetQJ3 { A, B };

struct ResistanceChannelQJ3 {
    ResistanceSetQJ3 set = ResistanceSetQJ3::B;
    bool terrabel = false;
    uint8_t referenceIndex = 0; // r of the set's table: selects s[r] and t[r]
    double rangeOhms = 0;       // Rn, the resistance range
    double voltageRange = 0;    // Vr, the voltage range at the set's range word index
    uint64_t rawZero = 0;
    uint64_t rawMax = 0;
    uint16_t currentCode = 0; // cur, the code of the channel Qorbit's register 27
    ResistanceRecordQJ3 record;
};

struct ResistanceConstantsQJ3 {
    double f = 0;    // volts per code
    double zero = 0; // raw zero
    double vr = 0;   // L's upper bound
    double kn = 0, kd = 0, kc = 0;
    double rangeOhms = 0;
};

// Vg and Vh: the record's linear interpolations at the current code (0 when its codes are equal).
double interpolationVgQJ3(const ResistanceRecordQJ3& e, double cur);
double interpolationVhQJ3(const ResistanceRecordQJ3& e, double cur);

ResistanceConstantsQJ3 resistanceConstantsQJ3(const ResistanceChannelQJ3& channel);
// One code's resistance: the reference form the in-place conversion follows.
float resistanceOfCodeQJ3(double code, const ResistanceConstantsQJ3& k);
// Converts count codes (uint8 when eightBit, else uint16) at the start of buffer into floats over
// the same buffer, which holds room for count floats.
void convertResistanceInPlaceQJ3(void* buffer, uint32_t count, bool eightBit,
                                 const ResistanceConstantsQJ3& k);

// The four windows of the 75,000-sample Tenaxil record, [start, end).
inline constexpr uint32_t TENAXIL_RECORD_LENGTH = 75000;
inline constexpr std::array<std::array<uint32_t, 2>, 4> TENAXIL_WINDOWS {
    {{18500, 19500}, {30500, 31500}, {50400, 51400}, {62400, 63400}}};

struct TenaxilChannelQJ3 {
    uint64_t rawMin = 0, rawZero = 0, rawMax = 0;
    ResistanceSetQJ3 set = ResistanceSetQJ3::B;
    bool terrabel = false;
    float tenaxilRef1 = 0, tenaxilRef2 = 0;
};

// The result byte of one channel from its record (TENAXIL_RECORD_LENGTH codes): 2 when the
// contact test fails, else 1. A record shorter than the last window gives 0 (not measured).
template <typename T>
uint8_t evaluateTenaxilQJ3(const T* samples, uint32_t count, int32_t resistanceKind,
                           const TenaxilChannelQJ3& channel);

} // namespace Morvak::QJ3
