// A Verify twin as another instance reports it (kind id, version, state block), rebuilt
// over a QJ6 or QJ3 capability record: whatever the bytes, the twin is refused or it
// answers with finite rates, and reports back exactly the state it was given.
#include "drivers/families.h"
#include "exact_copy.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

uint32_t word(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    const auto bytes = MorvakFuzz::exactCopy(data, size);
    // The kinds that carry state, and the others, all reach the factory.
    const uint32_t kind = word(bytes.get());
    const uint32_t version = word(bytes.get() + 4);
    const std::span<const uint8_t> state(bytes.get() + 8, size - 8);

    Morvak::OscilloscopeCapabilities caps;
    caps.channels.resize(4);
    Morvak::QJ3::buildCapabilitiesQJ3(caps, 25);
    Morvak::GeneratorCapabilities generator;
    Morvak::QJ6::buildGeneratorCapabilitiesQJ6(generator);
    try {
        const auto twin = Morvak::restoreOscilloscopeVerify(kind, version, state, &caps);
        if (twin) {
            if (twin->stateSize() != state.size()
                || (!state.empty() && std::memcmp(twin->stateData(), state.data(), state.size()) != 0))
                std::abort();
            for (double request : {0.0, 1.0, 3e7, 4e8, 1e12}) {
                const double rate = twin->verifySampleRate(request, 1, 8, {true, true, false, false});
                if (!std::isfinite(rate) || rate < 0)
                    std::abort();
                (void)twin->verifyRecordLength(1'000'000'000, 1, 12, {true, true, true, true});
                (void)twin->isChannelAvailable(1, 1, rate, 8, {true, false, false, false});
            }
        }
        (void)Morvak::restoreGeneratorVerify(kind, version, state, &generator);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
