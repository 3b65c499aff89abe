/*
 * Lets C tests list an instrument on fake hardware and then make it deliver data. One function
 * builds the hardware and wraps it in a device-list entry. Once a test has opened that entry's
 * oscilloscope, the other goes from its handle back to the fake hardware, loads samples and raises
 * the event.
 */
#include "fake_device_item.h"

#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "devicelist/devicelist.h"
#include "fake_devicelistitem.h"
#include "fake_hardware.h"
#include "instruments/oscilloscope.h"

using namespace Morvak;

namespace {

// Block and stream mode, 8 and 12 bits, voltage ranges {0.2 .. 4} V, every trigger kind.
void fillCapabilities(OscilloscopeCapabilities& caps)
{
    caps.measureModes = 3;
    caps.resolutions = {8, 12};
    caps.enhancedResolutions = {false, false};
    caps.recordLengthMax = {1'000'000, 10'000'000};
    caps.sampleRateMaxStream = {10e6, 5e6};
    caps.sampleRateMinStream = {1.0, 1.0};
    caps.sampleRateMaxBlock = {1e9, 5e8};
    caps.sampleRateMinBlock = {1.0, 1.0};
    caps.segmentCountMax = 10;
    // Fills only channels already in the record, so the list must have its size before this call.
    for (auto& ch : caps.channels) {
        ch.couplings = 0b00011;
        ch.bandwidths = {20e6};
        ch.ranges[0] = {0.2, 0.4, 0.8, 2, 4};
        ch.ranges[1] = {0.2, 0.4, 0.8, 2, 4};
        ch.triggerKinds = 0x7FFF;
        ch.triggerConditions.fill(0b00111);
    }
}

} // namespace

extern "C" uint8_t morvak_test_add_fake_item(uint32_t serialNumber, uint8_t oscilloscope, uint8_t generator)
{
    ContextPin context;
    if (!context)
        return 0;
    const HardwareInfo info = Fakes::fakeHardwareInfo(serialNumber);
    std::shared_ptr<AbstractHardwareOscilloscope> scope;
    std::shared_ptr<AbstractHardwareGenerator> gen;
    if (oscilloscope) {
        auto fake = Fakes::FakeHardwareOscilloscope::create(info);
        // Done before the entry is built, because the entry reads its identity and device types
        // from the hardware.
        fillCapabilities(fake->capabilities());
        scope = fake;
    }
    if (generator)
        gen = Fakes::FakeHardwareGenerator::create(info);
    // A pointer stays null for a device not asked for; with both flags 0 an entry is still added.
    context->getDeviceList()->add(makeObject<Test::FakeHardwareDeviceListItem>(scope, gen));
    return 1;
}

extern "C" void morvak_test_fake_oscilloscope_data_ready(uint32_t handle, uint32_t count)
{
    ContextPin context;
    auto oscilloscope = objectFromHandle<Oscilloscope>(context.get(), handle);
    if (!oscilloscope)
        return;
    // Null for an oscilloscope on other hardware, which is left untouched.
    auto fake = std::dynamic_pointer_cast<Fakes::FakeHardwareOscilloscope>(oscilloscope->hardware());
    if (!fake)
        return;
    for (uint16_t ch = 0; ch < oscilloscope->getChannelCount(); ++ch) {
        std::vector<uint8_t> samples(count);
        // A ramp that wraps at 256: with a count of 300 the last sample is 43.
        for (uint32_t i = 0; i < count; ++i)
            samples[i] = uint8_t(i);
        fake->setChannelSamples(ch, DataRawType::UINT8, samples);
    }
    // Raised only after every channel has its samples, so whoever handles the event finds them in
    // place.
    fake->raiseDataReady();
    fake->waitForEventLoop();
}
