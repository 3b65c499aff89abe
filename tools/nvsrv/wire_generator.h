// The generator's messages on a device connection, from the server's side: the information
// reply (identity, capabilities, trigger records, Verify description), the start and setting
// requests, the verify questions and the generator's pushes. Written on their own from the
// message tables; only the little-endian writer and reader of wire.h are shared.
#pragma once

#include "wire.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Nvsrv::GeneratorWire {

using Wire::Bytes;
using Wire::Identity;

enum Command : uint16_t {
    INFORMATION = 0x500,
    VERIFY_AMPLITUDE = 0x501,
    VERIFY_FREQUENCY = 0x502,
    VERIFY_OFFSET = 0x503,
    VERIFY_PHASE = 0x504,
    VERIFY_SYMMETRY = 0x505,
    VERIFY_DATA_LENGTH = 0x506,
    START = 0x507,
    STOP = 0x508,
    SET_OUTPUT_ENABLE = 0x509,
    SET_SIGNAL_TYPE = 0x50A,
    SET_AMPLITUDE = 0x50B,
    SET_FREQUENCY = 0x50C,
    SET_OFFSET = 0x50D,
    SET_PHASE = 0x50E,
    SET_SYMMETRY = 0x50F,
    SET_DATA = 0x510,
    SET_OUTPUT_INVERT = 0x511,
    SET_WIDTH = 0x512,
    VERIFY_WIDTH = 0x513,
    VERIFY_BURST_SEGMENT_COUNT = 0x514,
    CONTROLLABLE_CHANGED = 0x516,
    SET_LEADING_EDGE = 0x517,
    SET_TRAILING_EDGE = 0x518,
    VERIFY_LEADING_EDGE = 0x519,
    VERIFY_TRAILING_EDGE = 0x520,
    GET_STATUS = 0x521,
    AMPLITUDE_RANGE_CHANGED = 0x522,
};

// An enumerated value whose "none" travels as this byte.
inline constexpr uint8_t NONE = 255;
inline constexpr std::size_t SIGNAL_TYPES = 7;

// One trigger input (kinds) or output (events).
struct TriggerRecord {
    uint32_t id = 0;
    std::string name;
    uint64_t mask = 0;
};

// What the 0x500 reply describes. Masks are the interface's (1 << index).
struct Description {
    Identity identity;
    uint32_t connectorMask = 0;
    uint32_t rawTypeMask = 0;
    bool differential = false;
    double impedance = 0;
    uint8_t resolution = 0;
    uint64_t generatorModes = 0;
    uint64_t burstCountMax = 0;
    uint32_t signalTypes = 0;
    double amplitudeMin = 0;
    double amplitudeMax = 0;
    std::vector<double> amplitudeRanges;
    uint64_t dataLengthMin = 0;
    uint64_t dataLengthMax = 0;
    std::array<uint32_t, SIGNAL_TYPES> frequencyModes {};
    std::array<double, 2> frequencyMin {};
    std::array<std::array<double, SIGNAL_TYPES>, 2> frequencyMax {};
    double offsetMin = 0;
    double offsetMax = 0;
    double phaseMin = 0;
    double phaseMax = 0;
    double symmetryMin = 0;
    double symmetryMax = 0;
    double outputValueMin = 0;
    double outputValueMax = 0;
    bool outputLimits = false;
    double widthMin = 0;
    bool outputInvertible = false;
    double edgeTimeMin = 0;
    uint32_t edgeSignalTypes = 0;
    uint64_t burstSampleCountMin = 0;
    uint64_t burstSampleCountMax = 0;
    uint32_t phaseSignalTypes = 0;
    std::vector<TriggerRecord> inputs;
    std::vector<TriggerRecord> outputs;
    Wire::VerifyTwin verify;
};
// The 0x500 reply.
Bytes information(const Description& description);

// An enabled flag and a kind (input) or event (output) index; NONE for none.
struct TriggerSetting {
    bool enabled = false;
    uint8_t index = NONE;
};

// The 0x507 request. Indices (mode, signal type, frequency mode) are NONE for none.
struct StartSettings {
    uint64_t burstCount = 0;
    uint8_t generatorMode = NONE;
    bool outputEnable = false;
    uint8_t signalType = NONE;
    double amplitude = 0;
    bool amplitudeAutoRanging = false;
    uint32_t amplitudeRangeIndex = 0;
    double frequency = 0;
    uint8_t frequencyMode = NONE;
    double offset = 0;
    double phase = 0;
    double symmetry = 0;
    uint64_t dataLength = 0;
    Bytes data; // present for arbitrary waveforms only
    double width = 0;
    double leadingEdgeTime = 0;
    double trailingEdgeTime = 0;
    uint64_t burstSampleCount = 0;
    uint64_t burstSegmentCount = 0;
    std::vector<TriggerSetting> inputs;
    std::vector<TriggerSetting> outputs;
};
// Reads the settings block and then one setting per trigger input and output the generator
// describes (the message carries no counts). Throws Wire::ShortPayload when it runs short.
StartSettings readStart(std::span<const uint8_t> payload, std::size_t inputCount, std::size_t outputCount);

// One-field setting requests; each throws Wire::ShortPayload when the field is missing.
bool readFlag(std::span<const uint8_t> payload);
uint8_t readIndex(std::span<const uint8_t> payload);
double readValue(std::span<const uint8_t> payload);
struct FrequencySetting {
    uint8_t frequencyMode = NONE;
    double frequency = 0;
};
FrequencySetting readFrequency(std::span<const uint8_t> payload);

// The verify questions, one record per message layout.
struct AmplitudeQuestion {
    double amplitude = 0;
    uint8_t signalType = NONE;
    bool autoRanging = false;
    uint32_t rangeIndex = 0;
    double offset = 0;
    bool outputInvert = false;
};
AmplitudeQuestion readAmplitudeQuestion(std::span<const uint8_t> payload);

struct FrequencyQuestion {
    double frequency = 0;
    uint8_t frequencyMode = NONE;
    uint8_t signalType = NONE;
    uint64_t dataLength = 0;
    double width = 0;
};
FrequencyQuestion readFrequencyQuestion(std::span<const uint8_t> payload);

struct OffsetQuestion {
    double offset = 0;
    uint8_t signalType = NONE;
    double amplitude = 0;
    bool outputInvert = false;
};
OffsetQuestion readOffsetQuestion(std::span<const uint8_t> payload);

// Phase and symmetry.
struct TypedQuestion {
    double value = 0;
    uint8_t signalType = NONE;
};
TypedQuestion readTypedQuestion(std::span<const uint8_t> payload);

struct WidthQuestion {
    double width = 0;
    uint8_t signalType = NONE;
    double frequency = 0;
};
WidthQuestion readWidthQuestion(std::span<const uint8_t> payload);

// Leading and trailing edge: `other` is the other edge's time.
struct EdgeQuestion {
    double time = 0;
    uint8_t signalType = NONE;
    double frequency = 0;
    double symmetry = 0;
    double width = 0;
    double other = 0;
};
EdgeQuestion readEdgeQuestion(std::span<const uint8_t> payload);

struct DataLengthQuestion {
    uint64_t length = 0;
    uint8_t signalType = NONE;
};
DataLengthQuestion readDataLengthQuestion(std::span<const uint8_t> payload);

struct SegmentCountQuestion {
    uint64_t count = 0;
    uint8_t generatorMode = NONE;
    uint8_t signalType = NONE;
    uint8_t frequencyMode = NONE;
    double frequency = 0;
    uint64_t dataLength = 0;
};
SegmentCountQuestion readSegmentCountQuestion(std::span<const uint8_t> payload);

// Answers (8 bytes each) and the pushes.
Bytes valueAnswer(double value);
Bytes countAnswer(uint64_t value);
Bytes statusReply(uint32_t mask);
Bytes controllableChanged(bool controllable);
Bytes amplitudeRangeChanged(uint32_t index);

} // namespace Nvsrv::GeneratorWire
