// The instrument families in one place: the capability builders and Verify twin creators
// of every USB family, as the drivers, the demo instruments and the network client use them.
//
// A builder fills a capability record (whose channel records the hardware base has already
// created); a creator makes the family's twin over a record that the caller keeps alive for
// as long as the twin. All builders and all creators of one kind share one function type, so
// that a demo model can hold its family's pair as plain function pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "hardware/generator_records.h"
#include "hardware/hardware_verify.h"
#include "hardware/oscilloscope_records.h"

namespace Morvak {

using OscilloscopeCapabilityBuilder = void (*)(OscilloscopeCapabilities& capabilities, uint32_t productId);
using OscilloscopeVerifyCreator
    = std::shared_ptr<AbstractHardwareOscilloscopeVerify> (*)(const OscilloscopeCapabilities* capabilities,
                                                              uint32_t productId);
using GeneratorCapabilityBuilder = void (*)(GeneratorCapabilities& capabilities);
using GeneratorVerifyCreator
    = std::shared_ptr<AbstractHardwareGeneratorVerify> (*)(const GeneratorCapabilities* capabilities);

// Each family's builders and twin creators, in its own namespace. Only the QJ9 and QJ3
// builders read the product id; QJ3::buildCapabilitiesQJ3 throws std::runtime_error "unknown
// product id" for an id outside its family (24, 25, 26, 31, 32, 34, 36, 37, 38) and then leaves
// the record untouched. Only QJ3::createVerifyQJ3 reads the product id (32 has slower ADC modes).
namespace QJ2 {
void buildCapabilitiesQJ2(OscilloscopeCapabilities& capabilities, uint32_t productId);
void buildGeneratorCapabilitiesQJ2(GeneratorCapabilities& capabilities);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ2(const OscilloscopeCapabilities* capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyQJ2(const GeneratorCapabilities* capabilities);
} // namespace QJ2

namespace QJ9 {
void buildCapabilitiesQJ9(OscilloscopeCapabilities& capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ9(const OscilloscopeCapabilities* capabilities, uint32_t productId);
} // namespace QJ9

namespace QP2 {
void buildCapabilitiesQP2(OscilloscopeCapabilities& capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQP2(const OscilloscopeCapabilities* capabilities, uint32_t productId);
} // namespace QP2

namespace QJ6 {
void buildCapabilitiesQJ6(OscilloscopeCapabilities& capabilities, uint32_t productId);
void buildGeneratorCapabilitiesQJ6(GeneratorCapabilities& capabilities);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ6(const OscilloscopeCapabilities* capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyQJ6(const GeneratorCapabilities* capabilities);
} // namespace QJ6

namespace QJ3 {
void buildCapabilitiesQJ3(OscilloscopeCapabilities& capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ3(const OscilloscopeCapabilities* capabilities, uint32_t productId);
} // namespace QJ3

namespace QT960 {
void buildCapabilitiesQT960(OscilloscopeCapabilities& capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQT960(const OscilloscopeCapabilities* capabilities, uint32_t productId);
} // namespace QT960

// Twins by kind id, with their default state: the oscilloscope kinds 4096 and 4098 to 4105
// and the generator kinds 8192 to 8194. Any other kind gives an empty pointer. (The
// network's own twins, 4106 and 8195, are built by the network client.)
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createOscilloscopeVerifyByKind(uint32_t kind, const OscilloscopeCapabilities* capabilities);
std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyByKind(uint32_t kind, const GeneratorCapabilities* capabilities);

// Rebuilds a twin from what another instance reports of it (io 76 to 79, or a network
// peer): the kind id, the version and the state block. The state is outside data and is
// checked before use.
//   - a kind the library has no twin for, or a version other than the local twin's: empty
//     pointer (the caller then has no local twin, which is not an error);
//   - a state block of another size than the twin's: std::runtime_error
//     "Verify data size doesn't match!!!";
//   - a state block whose values are out of range: std::runtime_error
//     "Verify data out of range".
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
restoreOscilloscopeVerify(uint32_t kind, uint32_t version, std::span<const uint8_t> state,
                          const OscilloscopeCapabilities* capabilities);
std::shared_ptr<AbstractHardwareGeneratorVerify>
restoreGeneratorVerify(uint32_t kind, uint32_t version, std::span<const uint8_t> state,
                       const GeneratorCapabilities* capabilities);

} // namespace Morvak
