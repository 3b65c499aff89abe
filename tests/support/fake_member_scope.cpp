/*
 * Fake member oscilloscopes and a concrete combination over them, both scripted by the test.
 * Members log starts and stops to a recorder they may share, post events to their own loop, and
 * fill reads with values that tell which member and channel they came from. The combination
 * answers its base class's questions about internal triggers from its Options. The tag, read hook,
 * read result and failure text are plain fields without a lock, so set them before another thread
 * starts reading.
 */
#include "fake_member_scope.h"

#include <stdexcept>

#include "core/runtime/deliveringtag.h"

namespace Morvak::Fakes {

void StartRecorder::add(std::string entry)
{
    std::lock_guard lock(m_mutex);
    m_entries.push_back(std::move(entry));
}

std::vector<std::string> StartRecorder::take()
{
    std::lock_guard lock(m_mutex);
    // Hands over the list and leaves an empty one, so each call gives only the entries added since
    // the one before.
    return std::exchange(m_entries, {});
}

std::shared_ptr<FakeMemberScope> FakeMemberScope::create(uint32_t serialNumber, uint16_t channelCount,
                                                         std::shared_ptr<StartRecorder> recorder,
                                                         uint32_t productId)
{
    return makeHardware<FakeMemberScope>(HardwareInfo(serialNumber, productId, 0, "Fake member", "QJ6", ""),
                                         channelCount, std::move(recorder));
}

// AbstractHardware is a virtual base, so this most derived class has to initialise it itself, with
// the same info that goes to the fake base.
FakeMemberScope::FakeMemberScope(HardwareInfo info, uint16_t channelCount,
                                 std::shared_ptr<StartRecorder> recorder)
    : AbstractHardware(info), FakeHardwareOscilloscope(info, channelCount), m_recorder(std::move(recorder))
{
    auto& caps = capabilities();
    caps.measureModes = 3;
    caps.recordLengthMax = {1'000'000, 1'000'000};
    caps.segmentCountMax = 1;
    caps.triggerInputs = {TriggerInputInfo {0x300100, "EXT 1", 1}};
    caps.triggerOutputs = {TriggerOutputInfo {0x300100, "EXT 1", 1}};
    // Default row: 8 bits, at most 1e7 streaming and 1e8 in block mode, at least 1 in both, not
    // enhanced. A later setRates() replaces it entirely.
    setRates({ResolutionRates {8, 1e7, 1e8, 1, 1, false}});
    for (auto& ch : caps.channels) {
        ch.couplings = 0b00011;
        ch.bandwidths = {20e6};
        ch.ranges[0] = {0.2, 0.4, 0.8, 2, 4};
        ch.ranges[1] = {0.2, 0.4, 0.8, 2, 4};
        ch.triggerKinds = 0x7FFF;
        ch.triggerConditions.fill(0b00111);
    }
    for (uint16_t c = 0; c < channelCount; ++c) {
        // getData() writes uint16_t values, so the raw type declared here has to stay UINT16 for
        // callers to size their buffers correctly.
        setChannelData(c, DataRawType::UINT16, {});
        setRawLimits(c, 0, 0x8000, 0xFFFF, true);
    }
}

FakeMemberScope::~FakeMemberScope() = default;

// The six lists run in parallel: index i in each describes the same resolution. Clearing them all
// and adding one element to each per row keeps their lengths equal.
void FakeMemberScope::setRates(const std::vector<ResolutionRates>& rows)
{
    auto& caps = capabilities();
    caps.resolutions.clear();
    caps.enhancedResolutions.clear();
    caps.sampleRateMaxStream.clear();
    caps.sampleRateMaxBlock.clear();
    caps.sampleRateMinStream.clear();
    caps.sampleRateMinBlock.clear();
    for (const auto& row : rows) {
        caps.resolutions.push_back(row.resolution);
        caps.enhancedResolutions.push_back(row.enhanced);
        caps.sampleRateMaxStream.push_back(row.maxStream);
        caps.sampleRateMaxBlock.push_back(row.maxBlock);
        caps.sampleRateMinStream.push_back(row.minStream);
        caps.sampleRateMinBlock.push_back(row.minBlock);
    }
}

void FakeMemberScope::raise(Event event, uint32_t value)
{
    // Returns before the event is delivered; wait for the loop to see its effects. The task holds
    // a bare this, so the member must outlive it.
    eventLoop().post([this, event, value] { emitEvent(event, value); });
}

uint64_t FakeMemberScope::eventStartTag() const
{
    return DeliveringTag::of(this);
}

void FakeMemberScope::raiseTagged(Event event, uint64_t tag)
{
    eventLoop().post([this, event, tag] {
        // Has to stay in scope across emitEvent(), so a handler that calls eventStartTag() during
        // delivery sees this tag.
        const DeliveringTag::Scope delivering(this, tag);
        emitEvent(event, 0);
    });
}

std::vector<std::thread::id> FakeMemberScope::getDataThreads()
{
    std::lock_guard lock(m_threadsMutex);
    return m_getDataThreads;
}

bool FakeMemberScope::start(const OscilloscopeSettings& settings, bool initOnly)
{
    // Logged before the base is called, so a start that fails is listed too. Serial 1001 gives
    // "1001 init" or "1001 start".
    if (m_recorder)
        m_recorder->add(std::to_string(info().serialNumber) + (initOnly ? " init" : " start"));
    return FakeHardwareOscilloscope::start(settings, initOnly);
}

StopResult FakeMemberScope::stop()
{
    if (m_recorder)
        m_recorder->add(std::to_string(info().serialNumber) + " stop");
    return FakeHardwareOscilloscope::stop();
}

uint32_t FakeMemberScope::getData(void** buffers, uint16_t channelCount, uint32_t, uint32_t count)
{
    // The count and the thread are noted before the hook and the failure, so a read that throws is
    // still counted.
    ++m_getDataCount;
    {
        std::lock_guard lock(m_threadsMutex);
        m_getDataThreads.push_back(std::this_thread::get_id());
    }
    // Runs with m_threadsMutex released, so the hook may block or call getDataThreads().
    if (m_getDataHook)
        m_getDataHook();
    if (m_getDataFailure)
        throw std::runtime_error(*m_getDataFailure);
    // With a set result of 100, a request for 40 gets 40 and a request for 250 gets 100; with none
    // set, the request is met in full.
    const uint32_t got = m_getDataResult ? std::min(*m_getDataResult, count) : count;
    for (uint16_t c = 0; c < channelCount; ++c) {
        // A null buffer skips that channel without changing the returned count.
        if (buffers[c] == nullptr)
            continue;
        auto* samples = static_cast<uint16_t*>(buffers[c]);
        // Tag 3, channel 1 reads 3 * 16 + 1 = 49. Values tell members apart only below 16
        // channels: tag 1, channel 16 and tag 2, channel 0 both give 32.
        std::fill(samples, samples + got, sample(m_tag, c));
    }
    return got;
}

void FakeMemberScope::setCombineMode(int32_t mode)
{
    if (m_failCombineReset && mode == COMBINE_MODE_NONE)
        throw std::runtime_error("Object removed");
    // The refusal is silent: the old mode stays and no error is raised, so a caller must read the
    // mode back to notice.
    if (m_refuseCombineMode && mode != COMBINE_MODE_NONE)
        return;
    FakeHardwareOscilloscope::setCombineMode(mode);
}

uint32_t FakeMemberScope::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                             uint32_t* outLength)
{
    // The instrument's I2C write-then-read pass-through, as the module's devices answer it.
    constexpr uint32_t I2C_WRITE_READ = 0x4000C;
    // *outLength is the buffer's size on entry and is left unchanged; the whole buffer is zeroed.
    // Without the module, or with a null pointer, the request goes to the base.
    if (id == I2C_WRITE_READ && m_wirelessModule.load() && out != nullptr && outLength != nullptr) {
        std::fill_n(static_cast<uint8_t*>(out), *outLength, uint8_t {0});
        return IoResult::DONE;
    }
    return FakeHardwareOscilloscope::io(id, in, inLength, out, outLength);
}

// ---- the combination ----

std::shared_ptr<TestCombinedOscilloscope> TestCombinedOscilloscope::create(Members members, Options options)
{
    auto combined = makeHardware<TestCombinedOscilloscope>(std::move(members), std::move(options));
    // Needs the finished object, so it follows makeHardware here instead of running in the
    // constructor.
    combined->afterConstruction();
    return combined;
}

TestCombinedOscilloscope::TestCombinedOscilloscope(Members members, Options options)
    : AbstractHardware(HardwareInfo()), AbstractHardwareOscilloscopeCombined(std::move(members)),
      m_options(std::move(options))
{
    startEventLoop();
}

TestCombinedOscilloscope::~TestCombinedOscilloscope()
{
    // Stopped here, while m_options and this class's overrides still exist for any task that is
    // running.
    stopEventLoop();
}

// Compares addresses. A stranger gets members().size(), one past the last valid index, which
// matches no pair in Options that names a real member.
std::size_t TestCombinedOscilloscope::indexOf(const AbstractHardwareOscilloscope& member) const
{
    for (std::size_t i = 0; i < members().size(); ++i)
        if (members()[i].get() == &member)
            return i;
    return members().size();
}

bool TestCombinedOscilloscope::isInternalTriggerInput(const AbstractHardwareOscilloscope& member,
                                                      uint16_t index)
{
    // The pair {1, 0} makes input 0 of the second member internal and leaves the same input of
    // other members alone.
    return m_options.internalInputs.count({indexOf(member), index}) != 0;
}

TriggerInputSettings
TestCombinedOscilloscope::internalTriggerInputSettings(const AbstractHardwareOscilloscope&,
                                                       const OscilloscopeSettings&, uint16_t)
{
    return TriggerInputSettings {true, 7}; // recognisable in the member's slice
}

bool TestCombinedOscilloscope::isInternalTriggerOutput(const AbstractHardwareOscilloscope& member,
                                                       uint16_t index)
{
    return m_options.internalOutputs.count({indexOf(member), index}) != 0;
}

TriggerOutputSettings
TestCombinedOscilloscope::internalTriggerOutputSettings(const AbstractHardwareOscilloscope&,
                                                        const OscilloscopeSettings&, uint16_t)
{
    return TriggerOutputSettings {true, 3};
}

void TestCombinedOscilloscope::adjustSlaveSettings(const OscilloscopeSettings&,
                                                   const OscilloscopeCapabilities&, OscilloscopeSettings&)
{
    // An empty text means no failure, and the slave settings then pass through unchanged.
    if (!m_options.failSlaveHook.empty())
        throw std::runtime_error(m_options.failSlaveHook);
}

} // namespace Morvak::Fakes
