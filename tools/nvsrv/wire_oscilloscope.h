// The oscilloscope's payloads on a device connection, server side: the description it answers,
// the settings and questions it reads, the events and data it sends. Laid out from the message
// tables on their own (only the little-endian writer and reader of wire.h are shared with the
// rest of the program), so that a mistake made alike on both sides cannot hide.
#pragma once

#include "wire.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Nvsrv::Wire::Scope {

enum Command : uint16_t {
    INFORMATION = 0x400,
    VERIFY_RECORD_LENGTH = 0x402,
    VERIFY_SAMPLE_RATE = 0x403,
    VERIFY_SEGMENT_COUNT = 0x404,
    VERIFY_TRIGGER_DELAY = 0x405,
    VERIFY_TRIGGER_TIMEOUT = 0x406,
    IS_CHANNEL_AVAILABLE = 0x407,
    IS_CHANNEL_TRIGGER_AVAILABLE = 0x408,
    VERIFY_CHANNEL_TRIGGER_TIME = 0x409,
    START = 0x40A,
    STOP = 0x40B,
    FORCE_TRIGGER = 0x40C,
    GET_DATA = 0x40D,
    CHANNEL_CONFIGURATION = 0x40E,
    DATA_OVERFLOW = 0x40F,
    VERIFY_SAMPLE_RATES = 0x410,
    IS_TIMEOUT_TRIGGERED = 0x411,
    IS_FORCE_TRIGGERED = 0x412,
    IS_CHANNEL_TRIGGERED = 0x413,
    IS_TRIGGER_INPUT_TRIGGERED = 0x414,
    TRIGGERED = 0x415,
    STREAM_DATA = 0x416,
    START_TENAXIL = 0x417,
    TENAXIL_DATA = 0x418,
    SET_TERRABEL_ENABLED = 0x41B,
    SET_TERRABEL_THRESHOLD = 0x41C,
    START_INIT_ONLY = 0x421,
};

// An enumerated value whose "none" travels as this byte.
constexpr uint8_t NONE = 255;

// ---- the description (reply to 0x400) ----

struct ChannelCapabilities {
    uint64_t couplings = 0;
    bool differential = false;
    std::array<std::vector<double>, 5> ranges; // by coupling index
    uint64_t triggerKinds = 0;
    std::array<uint32_t, 15> triggerConditions {}; // by trigger kind index
    double impedance = 0.0;
    std::vector<double> bandwidths;
    uint32_t connectorType = 0; // 1, 2 or 4
    bool tenaxil = false;
    bool terrabel = false;
    double terrabelThresholdMin = 0.0;
    double terrabelThresholdMax = 0.0;
};

// A trigger input (mask: its kinds) or output (mask: its events).
struct TriggerPort {
    uint32_t id = 0;
    std::string name;
    uint64_t mask = 0;
};

struct Capabilities {
    uint32_t measureModes = 0;
    std::vector<uint8_t> resolutions;
    std::vector<bool> enhancedResolutions; // one per resolution
    uint32_t clockSources = 0;
    uint32_t clockOutputs = 0;
    uint64_t recordLengthMaxBlock = 0;
    uint64_t recordLengthMaxStream = 0;
    // One entry per resolution.
    std::vector<double> sampleRateMaxBlock;
    std::vector<double> sampleRateMaxStream;
    std::vector<double> sampleRateMinBlock;
    std::vector<double> sampleRateMinStream;
    uint32_t segmentCountMax = 0;
    bool presamplesValid = false;
    double streamDataRateMax = 0.0;
    std::vector<double> clockSourceFrequencies;
    std::vector<double> clockOutputFrequencies;
    std::vector<ChannelCapabilities> channels;
    std::vector<TriggerPort> inputs;
    std::vector<TriggerPort> outputs;
};

using Wire::VerifyTwin;

// The reply to 0x400 for an instrument that is no combination: identity block, description block
// (capability block, then the twin's fields, which carry no length of their own), no combination
// block.
Bytes information(const Identity& identity, const Capabilities& capabilities, const VerifyTwin& twin);

// ---- settings (0x40A, 0x421) ----

struct ChannelSettings {
    bool enabled = false;
    uint8_t coupling = NONE; // index
    double range = 0.0;
    bool triggerEnabled = false;
    uint8_t triggerKind = NONE; // index
    std::array<double, 2> levels {};
    std::array<double, 2> hystereses {};
    uint8_t triggerCondition = NONE; // index
    std::array<double, 2> times {};
    double bandwidth = 0.0;
};

// A trigger input's kind index or an output's event index, NONE for none.
struct PortSettings {
    bool enabled = false;
    uint8_t index = NONE;
};

struct Settings {
    uint8_t measureMode = NONE;
    uint8_t clockSource = NONE;
    uint8_t clockOutput = NONE;
    uint8_t resolution = 0;
    double sampleRate = 0.0;
    uint64_t recordLength = 0;
    uint32_t segmentCount = 0;
    double preSampleRatio = 0.0;
    double triggerTimeout = 0.0;
    double triggerDelay = 0.0;
    double clockSourceFrequency = 0.0;
    double clockOutputFrequency = 0.0;
    bool presamplesValid = false;
    std::vector<ChannelSettings> channels;
    std::vector<PortSettings> inputs;
    std::vector<PortSettings> outputs;
};

// Reads exactly as many channel blocks and trigger elements as the instrument has; throws
// ShortPayload when the message holds fewer.
Settings readSettings(std::span<const uint8_t> payload, std::size_t channels, std::size_t inputs,
                      std::size_t outputs);

// ---- block data (0x40D) ----

struct DataRequest {
    uint32_t start = 0;
    uint32_t count = 0;
    std::vector<bool> wanted; // one per buffer the client passed
};
DataRequest readDataRequest(std::span<const uint8_t> payload);

// A channel's raw samples, empty when the channel is not sent.
using ChannelData = std::span<const uint8_t>;
// [uint32 samples][uint16 channel count][2 bytes][per channel: 4 bytes, uint32 n, n bytes]; the
// layout of the block data reply and of the stream data message alike.
Bytes samples(uint32_t sampleCount, const std::vector<ChannelData>& channels);
// The same message as the pieces to send one after another: the small fields from `fields`, the
// samples straight from the channels' own bytes, which must outlive the pieces.
struct SamplesPieces {
    Bytes fields;
    std::vector<std::span<const uint8_t>> pieces;
};
SamplesPieces samplesPieces(uint32_t sampleCount, const std::vector<ChannelData>& channels);

// ---- events ----

struct ChannelFormat {
    uint32_t rawType = 0; // 1 << (type - 1)
    uint64_t minimum = 0;
    uint64_t zero = 0;
    uint64_t maximum = 0;
    bool rangeMaxReachable = false;
};
// 0x40E
Bytes channelConfiguration(uint64_t validSampleCount, const std::vector<ChannelFormat>& channels);
// 0x415
Bytes triggered(bool timeout, bool force, const std::vector<bool>& channels, const std::vector<bool>& inputs);
// 0x418
Bytes tenaxilData(std::span<const uint8_t> results);

// ---- questions ----

struct Terrabel {
    uint16_t channel = 0;
    double value = 0.0; // the flag as 0 or 1, or the threshold
};
Terrabel readTerrabelEnabled(std::span<const uint8_t> payload);
Terrabel readTerrabelThreshold(std::span<const uint8_t> payload);

// The verify questions, each with its arguments in the request's order.
struct VerifyQuestion {
    uint64_t recordLength = 0;
    double value = 0.0; // sample rate, delay, time-out or trigger time
    uint8_t measureMode = NONE;
    uint8_t autoResolution = NONE;
    uint8_t resolution = 0;
    std::vector<bool> enabled;
    std::vector<bool> triggered;
    uint32_t segmentCount = 0;
    double sampleRate = 0.0;
    uint16_t channel = 0;
    uint32_t timeIndex = 0;
    uint8_t triggerKind = NONE;
    uint8_t triggerCondition = NONE;
    std::vector<double> rates;
};
// Reads the payload of one of the commands 0x402-0x409 and 0x410; throws ShortPayload.
VerifyQuestion readVerifyQuestion(uint16_t command, std::span<const uint8_t> payload);
Bytes rates(const std::vector<double>& values);

} // namespace Nvsrv::Wire::Scope
