// The QJ3 start's pure arithmetic: the plans one step of the start hands to the next and the
// functions that compute them from the settings, the calibration and the mode, without a bus.
// The encoders that turn the plans into bytes are protocol_qj3's; the steps that write to the
// instrument are the driver's (start_qj3.cpp).
#pragma once

#include "drivers/qj3/calibration_qj3.h"
#include "drivers/qj3/protocol_qj3.h"
#include "drivers/qj3/resistance_qj3.h"
#include "hardware/oscilloscope_records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Morvak::QJ3 {

// The decimation of a start.
struct DecimationQJ3 {
    uint64_t clocksPerSample = 1;           // base clock periods per sample at the rate, 1 .. 2^32 - 1
    uint32_t factor = 1;                    // the power of two the block decimates by, after the widening
                                            // for fewer channels than the mode serves
    uint64_t phaseStep = 0;                 // the smallest of the four quarter steps
    uint8_t phaseFlags = 0;                 // which quarter steps exceed it (spread over the cores)
    uint32_t exponent = 0;                  // log2 of the factor before the widening
    uint32_t widenedExponent = 0;           // log2 of the factor after the widening; 0 without one
    std::array<uint8_t, 8> phaseOffsets {}; // (k x clocksPerSample) mod cores per channel
};
// Mode 0 to 5, the rate, the number of enabled channels.
DecimationQJ3 decimationQJ3(uint32_t mode, double rate, uint32_t enabledCount);

// Core timing bytes, core masks and the final phase offsets of a mode (after decimationQJ3),
// for the enabled channels (ascending indexes) and the measure mode.
struct CoreLayoutQJ3 {
    std::array<uint8_t, 4> timing {};
    std::array<uint8_t, 8> masks {};
    std::array<uint8_t, 8> phase {};
};
CoreLayoutQJ3 coreLayoutQJ3(uint32_t mode, const DecimationQJ3& d, const std::vector<uint16_t>& enabled,
                            bool stream);

// The record window of a start: the record length (the probe test's own for a Tenaxil start),
// the pre-samples, the pre-samples that must be valid (less the trigger delay) and the delay in
// samples at the rate.
struct RecordWindowQJ3 {
    uint64_t length = 0;
    uint64_t pre = 0;
    uint64_t valid = 0;
    uint64_t delay = 0;
};
RecordWindowQJ3 recordWindowQJ3(const OscilloscopeSettings& settings, double rate, bool tenaxil);

// The start's plans: each step takes what it needs and hands on a small named result.

// The record window a start measures with and the rate it measures at (a stream's block factor
// may have moved both).
struct AcquisitionWindowQJ3 {
    RecordWindowQJ3 record;
    double rate = 0;
};

// The enabled channels of a start as a bit mask, and how many channels the settings describe.
struct ChannelSetQJ3 {
    uint8_t mask = 0;
    std::size_t described = 0;
};

// The clock path of a start: the combination roles, the rate and resolution in use (a Tenaxil
// start's own), the ADC mode and whether the ADC was reprogrammed.
struct ClockPathQJ3 {
    bool combined = false;
    bool master = false;
    double rate = 0;
    uint8_t bits = 0;
    uint32_t mode = 6;
    bool adcChanged = false;
};

// The ADC gain bytes of a mode for the enabled channels (ascending indexes), from the BRGA table.
std::array<uint8_t, 8> adcGainBytesQJ3(const CalibrationQJ3& calibration, uint32_t mode,
                                       const std::vector<uint16_t>& enabled);

// One enabled channel's front end: the bandwidth index, the range word index after the
// resistance and Tenaxil substitutions, the control word, and for resistance coupling the
// resistance range index n and the set's reference index.
struct FrontEndQJ3 {
    uint32_t bandwidth = 0;
    uint32_t range = 0;
    uint32_t control = 0;
    bool resistance = false;
    uint32_t resistanceRange = 0;
    uint8_t voltageRange = 0; // the set's range word index, for the voltage range
    uint8_t reference = 0;
};
// differential selects set A of the resistance tables, terrabel the channel's Terrabel flag.
FrontEndQJ3 frontEndQJ3(const OscilloscopeChannelSettings& channel, bool differential, bool terrabel,
                        bool tenaxil);

// The pair number of two channels ({0,1} 0, {0,2} 1, {0,3} 2, {1,2} 3, {1,3} 4, {2,3} 5).
uint8_t channelPairQJ3(uint16_t a, uint16_t b);

// Where an enabled channel stands among the enabled ones, for the two-channel lookups.
struct ChannelPlaceQJ3 {
    uint8_t pair = 0;    // channelPairQJ3 of the first two enabled channels
    bool two = false;    // exactly two channels enabled
    bool second = false; // this channel is the second of them
};

// A channel's calibration values in a mode: the half span in raw codes, the 12-bit offset
// (before masking) and the ADC fine-gain byte where the mode's lookup has one.
struct CalibrationValuesQJ3 {
    int64_t halfSpan = 0;
    int16_t offset = 0;
    std::optional<uint16_t> gain;
};
CalibrationValuesQJ3 calibrationValuesQJ3(const CalibrationQJ3& calibration, uint32_t mode, uint8_t bits,
                                          uint16_t channel, const FrontEndQJ3& frontEnd,
                                          const ChannelPlaceQJ3& place);

// What the front ends hand to the trigger records: half = 2^(resolution - 1) and each channel's
// half span in raw codes.
struct FrontEndsQJ3 {
    double half = 0;
    std::array<int64_t, 4> halfSpan {};
};

// One channel's trigger source: its four thresholds relative to the range, U, V and S of its
// record, and the block's trigger fields after its combination rule (and its times, when its kind
// and condition are timed). Throws std::runtime_error for a kind or condition the board lacks.
struct TriggerSourceQJ3 {
    std::array<double, 4> thresholds {};
    // The record's first three bytes by trigger kind: its mode (bit 0 the encoder's own), its
    // event pattern and its sequence byte.
    uint8_t modeByte = 0;
    uint8_t eventByte = 0;
    uint8_t sequenceByte = 0;
    BlockTriggerFieldsQJ3 fields;
};
// index is the channel's number (the window rules of some kinds apply to the first only),
// channelBit the bit of the enabled channel count the rules set (1, 2 or 4).
TriggerSourceQJ3 triggerSourceQJ3(const OscilloscopeChannelSettings& channel, uint16_t index,
                                  uint8_t channelBit, double rate, const BlockTriggerFieldsQJ3& before);
// The trigger control byte of a block start and the time-out in words (0 without a positive one).
uint8_t triggerControlQJ3(uint32_t enabledCount, bool tenaxil, double timeout);
uint32_t triggerTimeoutWordsQJ3(double timeout, double rate, uint32_t sampleStep);
// The records in the block's four slots: one enabled channel fills all four, two fill two each,
// otherwise slot k holds channel k's.
std::array<TriggerRecordQJ3, 4> triggerSlotsQJ3(const std::array<TriggerRecordQJ3, 4>& records,
                                                const std::vector<uint16_t>& enabled);

// The block's layout fields from the decimation, the core layout and the record window.
BlockLayoutFieldsQJ3 blockLayoutQJ3(uint32_t mode, uint8_t bits, uint32_t enabledCount,
                                    const DecimationQJ3& d, const CoreLayoutQJ3& layout,
                                    const RecordWindowQJ3& window);

// The range word index of resistance range n (0 to 15) in set A (a differential channel) or B.
uint8_t resistanceRangeWordQJ3(bool setA, uint32_t n);
// A resistance-coupled channel's current code (the channel Qorbit's register 27) from its record:
// set A (differential) with or without Terrabel, or set B; r the set's reference index, vr the
// voltage range at the set's range word index, rn the resistance range in ohms. The record's
// first code when the quotient is not finite or the sum leaves 16 bits, else at most code2.
uint32_t currentCodeQJ3(const ResistanceRecordQJ3& record, bool setA, bool terrabel, uint32_t r, double vr,
                        double rn);
// A resistance-coupled channel's thresholds, relative to its resistance range, moved into the
// voltage domain through its record and current code.
std::array<double, 4> resistanceThresholdsQJ3(const ResistanceChannelQJ3& channel, std::array<double, 4> t);

} // namespace Morvak::QJ3
