// A QJ3 resistance channel for the conversion's tests and benchmark: a calibration record of
// plausible magnitudes (reference resistors, the current source's two interpolation pairs) on a
// 1 GOhm range read through the 2 V input range, 30,000 codes above zero at full scale.
#pragma once

#include "drivers/qj3/resistance_qj3.h"

#include <cstdint>

namespace Morvak::QJ3 {

inline ResistanceRecordQJ3 resistanceRecordFixtureQJ3()
{
    ResistanceRecordQJ3 e;
    e.r0 = 1e6f;
    e.s = {1e5f, 1e3f};
    e.code1 = 100;
    e.value1 = 0.1f;
    e.code2 = 3000;
    e.value2 = 2.9f;
    e.r1 = 1e4f;
    e.t = {1e5f, 2e3f};
    e.r2 = 5e5f;
    e.code3 = 200;
    e.value3 = 0.2f;
    e.code4 = 3500;
    e.value4 = 3.5f;
    return e;
}

inline ResistanceChannelQJ3 resistanceChannelFixtureQJ3(ResistanceSetQJ3 set, bool terrabel,
                                                        uint8_t referenceIndex)
{
    ResistanceChannelQJ3 c;
    c.set = set;
    c.terrabel = terrabel;
    c.referenceIndex = referenceIndex;
    c.rangeOhms = 1e9;
    c.voltageRange = 2.0;
    c.rawZero = 32768;
    c.rawMax = 32768 + 30000;
    c.currentCode = 1500;
    c.record = resistanceRecordFixtureQJ3();
    return c;
}

} // namespace Morvak::QJ3
