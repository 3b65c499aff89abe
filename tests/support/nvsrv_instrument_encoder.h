// Test-side encoder of what an instrument server sends on a device connection: the information
// replies of an oscilloscope (0x400) and a generator (0x500) from capability records, and the
// oscilloscope's and generator's messages. Written from the protocol's tables with its own
// little-endian writer, so that a mistake in the library's readers is not repeated here.
#pragma once

#include "hardware/generator_records.h"
#include "hardware/hardware_verify.h"
#include "hardware/oscilloscope_records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Morvak::Testing::Nvsrv {

using Bytes = std::vector<uint8_t>;

struct Identity {
    uint32_t serialNumber = 27001;
    uint32_t productId = 13;
    uint32_t extraValue = 0;
    std::string name = "QJ6";
    std::string shortName = "QJ6s";
    std::string nameSuffix;
    uint16_t version[4] = {1, 2, 3, 4}; // major, minor, release, build
    uint32_t calibrationDate = 0x20250102;
};

// The verify fields: kind, version and state.
struct VerifyDescription {
    uint32_t kind = 0;
    uint32_t version = 0;
    Bytes state;
};

// Wire forms of the library's enumerations.
uint32_t connectorToWire(uint32_t connectorType);
uint32_t rawTypeToWire(uint32_t dataRawType);

// An oscilloscope description block: capability block (scalars, channels, trigger inputs and
// outputs) and the verify fields. `presampleByte` adds the optional last scalar field.
struct ScopeDescription {
    OscilloscopeCapabilities capabilities;
    VerifyDescription verify;
    bool presampleByte = true;
    // Overrides for malformed tables (empty: as the record says).
    std::vector<uint32_t> triggerConditionCounts; // per channel: how many masks to write
};
Bytes scopeDescription(const ScopeDescription& description);
// The verify fields of a twin as it reports itself.
VerifyDescription describeTwin(const AbstractHardwareVerify& twin);
// A two-channel QJ6 (product 22) with its own twin's fields.
ScopeDescription qj6Scope();
// 0x400 reply: identity block, description block, combination block of the member descriptions.
Bytes scopeInformation(const Identity& identity, const ScopeDescription& description,
                       const std::vector<ScopeDescription>& members = {});

// 0x500 reply: identity block, capability block, trigger records, verify block.
struct GeneratorDescription {
    GeneratorCapabilities capabilities;
    VerifyDescription verify;
    uint32_t frequencyModeEntries = 7;  // entries written of the per-signal-type lists
    Bytes extraCapabilityBytes;         // appended to the capability block
    std::size_t cutCapabilityBlock = 0; // when non-zero: the capability block ends after this many bytes
};
Bytes generatorInformation(const Identity& identity, const GeneratorDescription& description);

// 0x40E: valid sample count and one format per channel.
struct ChannelFormat {
    uint32_t rawType = 6; // uint16
    uint64_t minimum = 0;
    uint64_t zero = 0x8000;
    uint64_t maximum = 0xFFFF;
    bool rangeMaxReachable = false;
};
Bytes channelConfiguration(uint64_t validSamples, const std::vector<ChannelFormat>& channels);
// 0x415.
Bytes triggered(bool timeout, bool force, const std::vector<bool>& channels, const std::vector<bool>& inputs);
// 0x416 and the 0x40D reply: samples per channel, then one blob per channel (empty: none).
Bytes samples(uint32_t samplesPerChannel, const std::vector<Bytes>& blobs);
// 0x418.
Bytes tenaxilResults(const Bytes& results);
// 0x300.
Bytes deviceEvent(uint32_t event, uint32_t value);
// 0x302.
struct Battery {
    bool present = true;
    int8_t charge = 50;
    int32_t timeToEmpty = 100;
    int32_t timeToFull = -1;
    bool charging = false;
    bool broken = false;
    bool chargerConnected = false;
};
Bytes battery(const Battery& state);
// A reply of the device io (0x301): [n][n bytes].
Bytes ioReply(const Bytes& data);

// Little-endian helpers for tests that build or read payloads field by field.
void put(Bytes& out, uint64_t value, int size);
void putDouble(Bytes& out, double value);
uint64_t get(const Bytes& in, std::size_t offset, int size);
double getDouble(const Bytes& in, std::size_t offset);

} // namespace Morvak::Testing::Nvsrv
