// What a server describes of its instruments, the information replies of an oscilloscope (0x400)
// and a generator (0x500): the first byte chooses which, the rest is the reply. Whatever the
// bytes, the readers either throw a standard exception or fill a record whose per-resolution
// tables match its resolutions, reading nothing outside the reply.
#include "exact_copy.h"
#include "network/hardware_generator_nvsrv.h"
#include "network/hardware_oscilloscope_nvsrv.h"

#include <cstdlib>
#include <stdexcept>

using namespace Morvak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const auto bytes = MorvakFuzz::exactCopy(data + 1, size - 1);
    Network::DataUnpacker reply(bytes.get(), size - 1);
    try {
        HardwareInfo info;
        AbstractHardwareNVSRV::readHardwareInfo(reply, info);
        if (data[0] & 1) {
            GeneratorCapabilities capabilities;
            HardwareGeneratorNVSRV::readCapabilities(reply, capabilities);
            AbstractHardwareNVSRV::readGeneratorVerify(reply, &capabilities);
        } else {
            OscilloscopeCapabilities capabilities;
            Network::DataUnpacker description = reply.readBlock();
            HardwareOscilloscopeNVSRV::readCapabilities(description, capabilities);
            if (capabilities.sampleRateMaxBlock.size() != capabilities.resolutions.size()
                || capabilities.enhancedResolutions.size() != capabilities.resolutions.size())
                std::abort();
            AbstractHardwareNVSRV::readOscilloscopeVerify(description, &capabilities);
        }
    } catch (const std::exception&) {
        // Refused: the open fails.
    }
    return 0;
}
