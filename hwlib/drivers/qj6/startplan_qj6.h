// The QJ6 start's pure arithmetic: the plans one step of the start hands to the next and the
// functions that compute them from the settings, without a bus. The encoders that turn them into
// packets and registers are protocol_qj6's; the steps that write to the instrument are the
// driver's (start_qj6.cpp).
#pragma once

#include "drivers/qj6/protocol_qj6.h"
#include "hardware/oscilloscope_records.h"

#include <cstdint>

namespace Morvak::QJ6 {

// The start's plans: each step takes what it needs and hands on a small named result.

// What kind of start this is: a probe test (Tenaxil), a stream or a block; the calibration's
// ohm kind; and the combination the unit is in (by cable or wireless).
struct StartKindQJ6 {
    bool tenaxil = false;
    bool stream = false;
    int ohmKind = 0;
    bool cable = false;
    bool wireless = false;
};

// The clock path of a start: the clock mode, the rate and record length (a probe test's own),
// the enabled channels as a bit mask and the resolution in bits.
struct ClockPathQJ6 {
    int32_t mode = 3;
    double rate = 0;
    uint64_t length = 0;
    uint8_t enabledSet = 0;
    uint8_t bits = 0;
};
// The clock path the settings ask for. Above 12 bits mode 3; above 2e8 with neither channel 2
// nor 3 enabled mode 0; up to 1e8 mode 3, or mode 1 where the nearest divider of 2e8 gives 4e7;
// otherwise mode 1. The rate stays as asked. A probe test keeps the clock mode in use (1, or
// else 3) with its own rate and length (the longer ones for ohm kind 3), measures with channels
// 1 and 2 and at 12 bits where 8 or none is asked.
ClockPathQJ6 clockPathQJ6(const OscilloscopeSettings& settings, uint16_t channelCount, bool tenaxil,
                          int ohmKind, int32_t currentClockMode);

// The record window in samples: the length, the pre-samples, the valid pre-samples the start asks
// for (the pre-samples less the trigger delay, when valid pre-samples are asked for) and the
// trigger delay. A probe test has its clock path's length and nothing else.
struct RecordWindowQJ6 {
    uint64_t length = 0;
    uint64_t preSamples = 0;
    uint64_t validPreSamples = 0;
    uint64_t delay = 0;
};
RecordWindowQJ6 recordWindowQJ6(const OscilloscopeSettings& settings, bool tenaxil, uint64_t tenaxilLength);

// The channels of 1 and 2 that record, and the memory blocks of one record.
struct MemoryLayoutQJ6 {
    int enabledCount = 0;
    uint64_t blocks = 0;
};

// The sample clock of the packet: its pre and post fields, the divider and whether the
// divide-by-5 data path is in use.
struct SampleClockQJ6 {
    RecordFieldsQJ6 record;
    uint32_t divider = 1;
    bool divideBy5 = false;
};

} // namespace Morvak::QJ6
