// Members and a concrete combination for the combined-instrument suites: a fake oscilloscope
// with per-resolution rates, a start/stop recorder shared by the members of one combination,
// getData that tags every sample with its member and channel, and a combination over them with
// its own event loop.
#pragma once

#include "combined/hardware_oscilloscope_combined.h"
#include "fake_hardware.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Morvak::Fakes {

// What the members of one combination were asked, in order: "<serial> init", "<serial> start",
// "<serial> stop".
class StartRecorder {
public:
    void add(std::string entry);
    std::vector<std::string> take();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// One rate row: resolution, maximum stream and block rates, minimum stream and block rates.
struct ResolutionRates {
    uint8_t resolution = 8;
    double maxStream = 0.0;
    double maxBlock = 0.0;
    double minStream = 0.0;
    double minBlock = 0.0;
    bool enhanced = false;
};

class FakeMemberScope : public FakeHardwareOscilloscope {
public:
    // Product id 22 by default; capabilities with both measure modes, 8 bits, one trigger input
    // "EXT 1" (id 0x300100) and one output "EXT 1" (id 0x300100); channels of 16-bit samples
    // with DC/AC ranges {0.2 .. 4} V and every trigger kind.
    static std::shared_ptr<FakeMemberScope> create(uint32_t serialNumber, uint16_t channelCount = 2,
                                                   std::shared_ptr<StartRecorder> recorder = nullptr,
                                                   uint32_t productId = 22);
    // Use create(); public only for makeHardware.
    FakeMemberScope(HardwareInfo info, uint16_t channelCount, std::shared_ptr<StartRecorder> recorder);
    ~FakeMemberScope() override;

    void setRates(const std::vector<ResolutionRates>& rows);
    // Sample value of a member's channel in getData: tag * 16 + channel, tag set here (default 1).
    void setTag(uint16_t tag) { m_tag = tag; }
    static uint16_t sample(uint16_t tag, uint16_t channel)
    {
        return static_cast<uint16_t>(tag * 16 + channel);
    }
    // Run at the start of every getData, on the reading thread.
    void setGetDataHook(std::function<void()> hook) { m_getDataHook = std::move(hook); }
    // getData answers this count (clipped to the request) or throws this text.
    void setGetDataResult(uint32_t result) { m_getDataResult = result; }
    void failGetData(std::string message) { m_getDataFailure = std::move(message); }
    // The combine-mode reset throws (as an instrument unplugged mid-call does).
    void failCombineReset(bool fail) { m_failCombineReset = fail; }
    // A combine mode other than 0 is not taken (as a server that refuses the change).
    void refuseCombineMode(bool refuse) { m_refuseCombineMode = refuse; }
    // releaseRecord reports that the record could not be dropped.
    void failRelease(bool fail) { m_failRelease = fail; }
    // Raises the event from this member's own event loop.
    void raise(Event event, uint32_t value = 0);
    // Start tags as a USB instrument keeps them: each requested start takes the next tag, and an
    // event raised here is delivered with the given tag (that of the run it belongs to).
    void startRequested() override { ++m_startTag; }
    uint64_t startTag() const override { return m_startTag.load(); }
    uint64_t eventStartTag() const override;
    void raiseTagged(Event event, uint64_t tag);

    // Whether the wireless trigger module's devices answer the io channel's I2C reads.
    void setWirelessModule(bool present) { m_wirelessModule = present; }
    // isTriggerInputTriggered answers true for this id only.
    void setTriggeredInput(uint32_t id) { m_triggeredInput = id; }
    // What getCombineTriggerFlag answers (whether the member's trigger came over the cable).
    void setCombineTriggerFlag(bool flag) { m_combineTriggerFlag = flag; }
    bool getCombineTriggerFlag() override { return m_combineTriggerFlag.load(); }

    int getDataCount() const { return m_getDataCount.load(); }
    int releaseCount() const { return m_releaseCount.load(); }
    // The threads getData ran on, in call order.
    std::vector<std::thread::id> getDataThreads();

    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    StopResult stop() override;
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    bool releaseRecord() noexcept override
    {
        ++m_releaseCount;
        return !m_failRelease.load();
    }
    bool isTriggerInputTriggered(uint32_t id) override { return id == m_triggeredInput.load(); }
    void setCombineMode(int32_t mode) override;
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

private:
    std::shared_ptr<StartRecorder> m_recorder;
    uint16_t m_tag = 1;
    std::function<void()> m_getDataHook;
    std::optional<uint32_t> m_getDataResult;
    std::optional<std::string> m_getDataFailure;
    bool m_failCombineReset = false;
    bool m_refuseCombineMode = false;
    std::atomic<bool> m_failRelease {false};
    std::atomic<bool> m_wirelessModule {false};
    std::atomic<uint32_t> m_triggeredInput {0xFFFFFFFF};
    std::atomic<bool> m_combineTriggerFlag {false};
    std::atomic<uint64_t> m_startTag {0};
    std::atomic<int> m_getDataCount {0};
    std::atomic<int> m_releaseCount {0};
    std::mutex m_threadsMutex;
    std::vector<std::thread::id> m_getDataThreads;
};

// The combination base with an event loop of its own and configurable internal trigger inputs
// and outputs ((member index, member input index) pairs).
class TestCombinedOscilloscope : public AbstractHardwareOscilloscopeCombined {
public:
    struct Options {
        std::set<std::pair<std::size_t, uint16_t>> internalInputs;
        std::set<std::pair<std::size_t, uint16_t>> internalOutputs;
        // Thrown by adjustSlaveSettings when set.
        std::string failSlaveHook;
    };
    // makeHardware, then afterConstruction.
    static std::shared_ptr<TestCombinedOscilloscope> create(Members members, Options options = {});
    // Use create(); public only for makeHardware.
    TestCombinedOscilloscope(Members members, Options options);
    ~TestCombinedOscilloscope() override;

    void waitForEventLoop() { FakeHardwareCommon::waitForEventLoop(eventLoop()); }

    bool isInternalTriggerInput(const AbstractHardwareOscilloscope& member, uint16_t index) override;
    TriggerInputSettings internalTriggerInputSettings(const AbstractHardwareOscilloscope& member,
                                                      const OscilloscopeSettings& memberSettings,
                                                      uint16_t index) override;
    bool isInternalTriggerOutput(const AbstractHardwareOscilloscope& member, uint16_t index) override;
    TriggerOutputSettings internalTriggerOutputSettings(const AbstractHardwareOscilloscope& member,
                                                        const OscilloscopeSettings& memberSettings,
                                                        uint16_t index) override;
    void adjustSlaveSettings(const OscilloscopeSettings& settings, const OscilloscopeCapabilities& caps,
                             OscilloscopeSettings& slaveSettings) override;

private:
    std::size_t indexOf(const AbstractHardwareOscilloscope& member) const;
    Options m_options;
};

} // namespace Morvak::Fakes
