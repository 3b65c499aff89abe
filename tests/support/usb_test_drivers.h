// Test drivers over the USB hardware bases, for the simulator's test boards: a two-channel FX2
// oscilloscope and an FX2 generator for fx2test, an FX3 oscilloscope for fx3test. The
// oscilloscopes speak the boards' configure packet {5, channel mask, bytes per sample, mode
// (0 block, 1 stream), rate LE32} (through the FX2 configure command, or as a bulk packet to the
// FX3); block data-ready handling takes the whole record as valid.
// Calls are recorded for the tests; every raw limit is the full range of the raw type.
#pragma once

#include "drivers/families.h"
#include "usb/hardware_fx2.h"
#include "usb/hardware_fx3.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Morvak::Test {

// Events a test driver's handlers saw, with the thread each ran on.
struct HandlerLog {
    std::mutex mutex;
    std::vector<uint32_t> events;
    std::vector<std::thread::id> threads;
    void add(uint32_t event);
    std::vector<uint32_t> snapshot();
};

// The test family's builders and twin creators, as families.h declares a real family's: what
// each test driver adds to its base's record (the generator: nothing; the FX3 oscilloscope streams
// only) and the twin its base installs. The driver suite compares an opened instrument with them.
void buildCapabilitiesTestFX2(OscilloscopeCapabilities& capabilities, uint32_t productId);
void buildCapabilitiesTestFX3(OscilloscopeCapabilities& capabilities, uint32_t productId);
void buildGeneratorCapabilitiesTestFX2(GeneratorCapabilities& capabilities);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyTestFX2(const OscilloscopeCapabilities* capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyTestFX3(const OscilloscopeCapabilities* capabilities, uint32_t productId);
std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyTestFX2(const GeneratorCapabilities* capabilities);

class TestOscilloscopeFX2 final : public AbstractHardwareOscilloscopeFX2 {
public:
    // hook runs at the end of the constructor, before the loop starts (it may throw).
    explicit TestOscilloscopeFX2(std::shared_ptr<FX2> fx2, uint16_t channels = 2,
                                 std::function<void()> hook = {});
    ~TestOscilloscopeFX2() override;

    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    uint64_t getDataRawMin(uint16_t) override { return rawMin; }
    uint64_t getDataRawZero(uint16_t) override;
    uint64_t getDataRawMax(uint16_t) override;
    uint64_t getSampleCounterModulus() override { return 0; }
    void eventDataReady() override;
    void onDeviceEvent(uint32_t event) override;

    // Settings the next start takes from the record (and fills itself where the record is empty).
    uint8_t bytesPerSample = 1;
    uint64_t rawMin = 0;
    uint64_t rawMaxOverride = 0; // 0: the type's maximum
    // Thrown by onDeviceEvent for this event (0: none).
    std::atomic<uint32_t> throwOnEvent {0};
    HandlerLog log;
};

class TestGeneratorFX2 final : public AbstractHardwareGeneratorFX2 {
public:
    explicit TestGeneratorFX2(std::shared_ptr<FX2> fx2);
    ~TestGeneratorFX2() override;
    // Generator state 1 / 0 through the controller; std::runtime_error when it fails.
    void start(const GeneratorSettings&) override;
    void stop(const GeneratorSettings&) override;
    void onDeviceEvent(uint32_t event) override;

    HandlerLog log;
};

class TestOscilloscopeFX3 final : public AbstractHardwareOscilloscopeFX3 {
public:
    explicit TestOscilloscopeFX3(std::shared_ptr<FX3> fx3);
    ~TestOscilloscopeFX3() override;

    // Stream mode only (block mode is refused): the configure packet followed by the record
    // length LE32 through FX3::bulkWrite, then the stream on 0x81.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    // Packet {6} and the stream stopped (its error swallowed).
    StopResult stop() override;
    bool forceTrigger() override { return false; }
    uint64_t getValidPreSampleCount() override { return 0; }
    uint64_t getDataRawMin(uint16_t) override { return 0; }
    uint64_t getDataRawZero(uint16_t) override { return 0x8000; }
    uint64_t getDataRawMax(uint16_t) override { return 0xFFFF; }
    bool isRangeMaxReachable(uint16_t) override { return false; }
    uint64_t getSampleCounterModulus() override { return 0; }
    uint64_t getSampleCounter() override { return 0; }
    void setSampleCounter(uint64_t) override { }

    uint8_t bytesPerSample = 2;
};

} // namespace Morvak::Test
