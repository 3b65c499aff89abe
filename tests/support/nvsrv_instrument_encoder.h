// Test-side messages of an instrument server on a device connection: the information replies of
// an oscilloscope (0x400) and a generator (0x500) from the library's capability records, and the
// oscilloscope's and generator's messages. The bytes come from the server program's wire
// encoders (tools/nvsrv), written apart from the library's readers so that a mistake in those is
// not repeated here; these helpers add what the server does not send and the tests still need: a
// combined instrument's member descriptions and the malformed tables below.
#pragma once

#include "hardware/generator_records.h"
#include "hardware/hardware_verify.h"
#include "hardware/oscilloscope_records.h"
#include "wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Morvak::Testing::Nvsrv {

namespace Wire = ::Nvsrv::Wire;
using Bytes = Wire::Bytes;

// A QJ6 (serial number 27001, product id 13, firmware 1.2.3.4), unless a test says otherwise.
struct Identity : Wire::Identity {
    Identity();
};

// The verify fields: kind, version and state.
using VerifyDescription = Wire::VerifyTwin;

// The wire form of the library's connector type.
uint32_t connectorToWire(uint32_t connectorType);

// An oscilloscope description block: capability block (scalars, channels, trigger inputs and
// outputs) and the verify fields. `presampleByte` adds the optional last scalar field.
struct ScopeDescription {
    OscilloscopeCapabilities capabilities;
    VerifyDescription verify;
    bool presampleByte = true;
    // Overrides for malformed tables (empty: as the record says).
    std::vector<uint32_t> triggerConditionCounts; // per channel: how many masks to write
};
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
// 0x302; unless a test says otherwise, a battery at half charge, 100 s from empty, not charging.
struct Battery : Wire::Battery {
    Battery();
};
Bytes battery(const Battery& state);
// A reply of the device io (0x301): [n][n bytes].
Bytes ioReply(const Bytes& data);

// Little-endian reads at an offset, for tests that check the library's requests field by field
// (tests that build a payload field by field use Wire::Writer); past the end: Wire::ShortPayload.
uint64_t get(const Bytes& in, std::size_t offset, int size);
double getDouble(const Bytes& in, std::size_t offset);

} // namespace Morvak::Testing::Nvsrv
