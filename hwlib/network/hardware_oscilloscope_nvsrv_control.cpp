/*
 * Turns control operations into requests to the server and keeps the local state that goes with
 * them. A start installs a fresh StreamRun, drops the old rings and then sends its request, so
 * that messages arriving under the new tag find their run in place. Trigger questions are answered
 * from the flags of the last trigger message while there are fewer than two segments, and by the
 * server otherwise. Combination settings reach the base class only once the server has taken them,
 * so the base mirrors what was accepted.
 */
#include "network/hardware_oscilloscope_nvsrv.h"
#include "network/wire/commands.h"

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace Morvak {

namespace {

constexpr uint32_t COMBINE_ACTIVE = 0x50014;

// How long a refused stop waits for this instrument's loop to handle what came before the refusal
// (a loop that is being stopped runs nothing more).
constexpr auto STOP_FLUSH_LIMIT = std::chrono::seconds(5);

// The entry at index, 0.0 when the list has none there.
double entryOrZero(const std::vector<double>& list, uint64_t index)
{
    return index < list.size() ? list[index] : 0.0;
}

// Packs one channel into a block of its own first, because the block's length goes out ahead of
// its bytes. The order of the writes is the wire layout.
void writeChannel(Network::DataPacker& message, const OscilloscopeChannelSettings& settings,
                  const OscilloscopeChannelCapabilities& capabilities)
{
    Network::DataPacker block;
    block.writeBool(settings.enabled != 0);
    const bool coupled = settings.coupling < COUPLING_COUNT;
    // A coupling outside the known ones goes out as 255 with range 0.0. With a known coupling,
    // at() throws std::out_of_range for a range index past the list, which ends the start before
    // its request is sent.
    block.writeU8(coupled ? static_cast<uint8_t>(settings.coupling) : 255);
    // Without a coupling there is no range list: 0.0 stands for no range.
    block.writeDouble(coupled ? capabilities.ranges[settings.coupling].at(settings.rangeIndex) : 0.0);
    block.writeBool(settings.triggerEnabled != 0);
    block.writeU8(AbstractHardwareNVSRV::enumToWire(settings.triggerKind,
                                                    OscilloscopeChannelSettings::TRIGGER_KIND_NONE));
    block.writeDouble(settings.levels[0]);
    block.writeDouble(settings.levels[1]);
    block.writeDouble(settings.hystereses[0]);
    block.writeDouble(settings.hystereses[1]);
    block.writeU8(AbstractHardwareNVSRV::enumToWire(settings.triggerCondition,
                                                    OscilloscopeChannelSettings::TRIGGER_CONDITION_NONE));
    block.writeDouble(settings.times[0]);
    // The bandwidth sits between the two times on the wire. Unlike the range, an index past its
    // list does not throw but sends 0.0.
    block.writeDouble(entryOrZero(capabilities.bandwidths, settings.bandwidthIndex));
    block.writeDouble(settings.times[1]);
    message.writeU32(block.size());
    for (uint8_t byte : block.bytes())
        message.writeU8(byte);
}

} // namespace

// Lays out a length-prefixed general block, then one entry for each channel, trigger input and
// trigger output. The capabilities set the number of entries, not the settings: with four channels
// in the capabilities and two in the settings, channels 2 and 3 are written from default settings,
// and surplus settings are left out.
Network::DataPacker HardwareOscilloscopeNVSRV::settingsMessage(const OscilloscopeSettings& settings,
                                                               const OscilloscopeCapabilities& capabilities)
{
    Network::DataPacker block;
    block.writeU8(
        AbstractHardwareNVSRV::enumToWire(settings.measureMode, OscilloscopeSettings::MEASURE_MODE_NONE));
    block.writeU8(
        AbstractHardwareNVSRV::enumToWire(settings.clockSource, OscilloscopeSettings::CLOCK_SOURCE_NONE));
    block.writeU8(
        AbstractHardwareNVSRV::enumToWire(settings.clockOutput, OscilloscopeSettings::CLOCK_OUTPUT_NONE));
    block.writeU8(settings.resolution);
    block.writeDouble(settings.sampleRate);
    block.writeU64(settings.recordLength);
    block.writeU32(settings.segmentCount);
    block.writeDouble(settings.preSampleRatio);
    // The flag is sent twice: here as a 64-bit value with every bit set or none, and as a bool at
    // the end of the block.
    block.writeU64(settings.presamplesValid ? ~uint64_t {0} : 0);
    block.writeDouble(settings.triggerTimeout);
    block.writeDouble(settings.triggerDelay);
    block.writeDouble(entryOrZero(capabilities.clockSourceFrequencies, settings.clockSourceFrequencyIndex));
    block.writeDouble(entryOrZero(capabilities.clockOutputFrequencies, settings.clockOutputFrequencyIndex));
    block.writeBool(settings.presamplesValid != 0);

    Network::DataPacker message;
    message.writeU32(block.size());
    for (uint8_t byte : block.bytes())
        message.writeU8(byte);
    const OscilloscopeChannelSettings noChannel;
    for (std::size_t c = 0; c < capabilities.channels.size(); ++c)
        writeChannel(message, c < settings.channels.size() ? settings.channels[c] : noChannel,
                     capabilities.channels[c]);
    for (std::size_t i = 0; i < capabilities.triggerInputs.size(); ++i)
        writeTriggerInputSettings(
            i < settings.triggerInputs.size() ? settings.triggerInputs[i] : TriggerInputSettings {}, message);
    for (std::size_t i = 0; i < capabilities.triggerOutputs.size(); ++i)
        writeTriggerOutputSettings(i < settings.triggerOutputs.size() ? settings.triggerOutputs[i]
                                                                      : TriggerOutputSettings {},
                                   message);
    return message;
}

bool HardwareOscilloscopeNVSRV::requestAccepted(uint32_t command, const Network::DataPacker* payload)
{
    return !Network::requestAndWait(*connection(), command, payload)->isError();
}

// The init-only start is absent on purpose of the tag scheme: start sends it as a plain request,
// so it opens no run and the current one keeps its tag.
bool HardwareOscilloscopeNVSRV::opensRun(uint32_t command) const
{
    return command == Network::Command::SCP_START || command == Network::Command::SCP_START_TENAXIL;
}

// These are the commands this class sends through requestOpeningRun and requestAnsweredInPlace; a
// command moved to or from those calls has to change here too.
bool HardwareOscilloscopeNVSRV::answeredInPlace(uint32_t command) const
{
    return opensRun(command) || command == Network::Command::SCP_STOP;
}

// Installs the new run, then sends either the probe-test start or the full settings. An init-only
// call leaves m_run and m_rings as they are. Returns true or throws, never false.
bool HardwareOscilloscopeNVSRV::start(const OscilloscopeSettings& settings, bool initOnly)
{
    std::shared_ptr<StreamRun> started;
    // The run learns its tag before its start is sent: a message that arrives under it is its.
    const auto numbered = [&started](uint64_t tag) {
        // Null in an init-only call, which still comes through here when the settings ask for the
        // probe test.
        if (started)
            started->tag.store(tag);
    };
    if (!initOnly) {
        auto run = std::make_shared<StreamRun>();
        started = run;
        run->mode = settings.measureMode;
        run->recordLength = settings.recordLength;
        run->channels.assign(capabilities().channels.size(), false);
        // Only stream mode marks channels, since makeRings creates a pool for each marked one; in
        // the other modes the list stays all false.
        if (settings.measureMode == MeasureMode::STREAM)
            for (std::size_t c = 0; c < run->channels.size() && c < settings.channels.size(); ++c)
                run->channels[c] = settings.channels[c].enabled != 0;
        // Declared before the lock because locals are destroyed in reverse order: the mutex is
        // released first, and the ring buffers are freed after it.
        std::shared_ptr<Rings> old;
        MutexLock lock(m_stateMutex);
        m_run = std::move(run);
        // Freed outside the lock; a handler or reader still holding the rings keeps them.
        old = std::move(m_rings);
    }
    if (settings.tenaxil) {
        // Takes its length from the capabilities, so channels the settings do not mention are sent
        // as disabled and extra ones are ignored.
        std::vector<bool> enabled(capabilities().channels.size(), false);
        for (std::size_t c = 0; c < enabled.size() && c < settings.channels.size(); ++c)
            enabled[c] = settings.channels[c].enabled != 0;
        Network::DataPacker payload;
        payload.writeBits(enabled);
        if (requestOpeningRun(Network::Command::SCP_START_TENAXIL, &payload, numbered)->isError())
            throw std::runtime_error("NVSRVScpStartTenaxil failed!");
        return true;
    }
    // Built before the segment count is stored, so a range index that throws leaves the count of
    // the previous start in place.
    const Network::DataPacker message = settingsMessage(settings, capabilities());
    {
        // Set ahead of the request because the trigger questions choose by this count between the
        // local flags and the server, and a trigger message can follow the start at once.
        MutexLock lock(m_stateMutex);
        m_segmentCount = settings.segmentCount;
    }
    const bool accepted = initOnly
        ? requestAccepted(Network::Command::SCP_START_INIT_ONLY, &message)
        : !requestOpeningRun(Network::Command::SCP_START, &message, numbered)->isError();
    if (!accepted)
        throw std::runtime_error("NVSRVScpStart failed!");
    return true;
}

StopResult HardwareOscilloscopeNVSRV::stop()
{
    if (!requestAnsweredInPlace(Network::Command::SCP_STOP, nullptr)->isError())
        return StopResult::stopped();
    // A refused stop has ended the server's run all the same (its front follows its instrument).
    // A record the run had completed was announced before the refusal, on this connection, and
    // the refusal was taken in its place after it: its data ready waits on this instrument's loop
    // already, which is let run to here first, so that the front takes the record before it ends
    // the run (a refusal that went straight to this thread could overtake it, and the record
    // would then find the run over).
    if (eventLoop().threadId() != std::this_thread::get_id()) {
        // Shared with the posted task, which may run after the wait has given up and this method
        // has returned; a promise on the stack would be gone by then.
        auto handled = std::make_shared<std::promise<void>>();
        std::future<void> done = handled->get_future();
        eventLoop().post([handled] { handled->set_value(); });
        // The outcome of the wait is not looked at, as the stop is reported as failed either way.
        done.wait_for(STOP_FLUSH_LIMIT);
    }
    return StopResult::failed();
}

bool HardwareOscilloscopeNVSRV::forceTrigger()
{
    return requestAccepted(Network::Command::SCP_FORCE_TRIGGER, nullptr);
}

// Only a reply of exactly one nonzero byte means yes; a reply of any other length reads as no.
bool HardwareOscilloscopeNVSRV::askFlag(uint32_t command, const Network::DataPacker* payload)
{
    const auto reply = Network::requestAndWait(*connection(), command, payload);
    return reply->dataSize() == 1 && reply->data()[0] != 0;
}

bool HardwareOscilloscopeNVSRV::isTimeoutTriggered()
{
    {
        // The lock covers just the local answer and is released before the request below. The
        // event loop's handlers take the same mutex and would stall for a whole network exchange
        // if it were held. With a segment count of 0 or 1 the flag from onTriggered is returned;
        // with 10 the server is asked.
        MutexLock lock(m_stateMutex);
        if (m_segmentCount < 2)
            return m_timeoutTriggered;
    }
    return askFlag(Network::Command::SCP_IS_TIMEOUT_TRIGGERED, nullptr);
}

bool HardwareOscilloscopeNVSRV::isForceTriggered()
{
    {
        MutexLock lock(m_stateMutex);
        if (m_segmentCount < 2)
            return m_forceTriggered;
    }
    return askFlag(Network::Command::SCP_IS_FORCE_TRIGGERED, nullptr);
}

bool HardwareOscilloscopeNVSRV::isChannelTriggered(uint16_t channel)
{
    {
        MutexLock lock(m_stateMutex);
        // A channel past the list is simply not triggered here, while with several segments its
        // number is passed on to the server.
        if (m_segmentCount < 2)
            return channel < m_channelTriggered.size() && m_channelTriggered[channel];
    }
    Network::DataPacker payload;
    payload.writeU16(channel);
    return askFlag(Network::Command::SCP_IS_CHANNEL_TRIGGERED, &payload);
}

bool HardwareOscilloscopeNVSRV::isTriggerInputTriggered(uint32_t id)
{
    {
        MutexLock lock(m_stateMutex);
        if (m_segmentCount < 2) {
            const auto& inputs = capabilities().triggerInputs;
            // The flags are stored by position in the capabilities' list, not by id, so the id is
            // first looked up there. With inputs of ids 7 and 9, a question about 9 reads entry 1.
            for (std::size_t i = 0; i < inputs.size() && i < m_inputTriggered.size(); ++i)
                if (inputs[i].id == id)
                    return m_inputTriggered[i];
            // An id the capabilities do not list gives false without a request.
            return false;
        }
    }
    Network::DataPacker payload;
    payload.writeU32(id);
    return askFlag(Network::Command::SCP_IS_TRIGGER_INPUT_TRIGGERED, &payload);
}

bool HardwareOscilloscopeNVSRV::setTerrabelEnabled(uint16_t channel, bool enabled)
{
    Network::DataPacker payload;
    payload.writeU16(channel);
    payload.writeBool(enabled);
    // False means the server answered with an error; the setting is not recorded on this side.
    return requestAccepted(Network::Command::SCP_SET_TERRABEL_ENABLED, &payload);
}

bool HardwareOscilloscopeNVSRV::setTerrabelThreshold(uint16_t channel, double threshold)
{
    Network::DataPacker payload;
    payload.writeU16(channel);
    payload.writeDouble(threshold);
    return requestAccepted(Network::Command::SCP_SET_TERRABEL_THRESHOLD, &payload);
}

void HardwareOscilloscopeNVSRV::setCombineMode(int32_t mode)
{
    using namespace OscilloscopeIo;
    // 0 marks a mode that has no command of its own. Such a mode skips the request below and
    // leaves the base unchanged.
    const uint32_t id = mode == COMBINE_MODE_NONE ? SET_COMBINE_MODE_NONE
        : mode == COMBINE_MODE_CABLE              ? SET_COMBINE_MODE_CABLE
        : mode == COMBINE_MODE_WIRELESS           ? SET_COMBINE_MODE_WIRELESS
                                                  : 0;
    if (id != 0 && remoteIo(id, nullptr, 0, nullptr, nullptr) == IoResult::DONE)
        AbstractHardwareOscilloscope::setCombineMode(mode);
    // Sent after every call, whatever became of the mode request: 1 for cable or wireless, 0 for
    // everything else. Its result is not used.
    const uint8_t active = mode == COMBINE_MODE_CABLE || mode == COMBINE_MODE_WIRELESS ? 1 : 0;
    remoteIo(COMBINE_ACTIVE, &active, 1, nullptr, nullptr);
}

bool HardwareOscilloscopeNVSRV::sendCombineFlag(uint32_t id, bool value, bool current)
{
    // False covers both nothing to send and not taken by the server. The callers need no
    // distinction, since in both cases the base must keep its value.
    if (value == current)
        return false;
    const uint8_t byte = value ? 1 : 0;
    return remoteIo(id, &byte, 1, nullptr, nullptr) == IoResult::DONE;
}

void HardwareOscilloscopeNVSRV::setCombineMaster(bool master)
{
    // The base is updated only after acceptance, and its value is what the next call compares
    // with. A refused change therefore still counts as a difference and is sent again when asked
    // for again. The three setters below work the same way.
    if (sendCombineFlag(OscilloscopeIo::SET_COMBINE_MASTER, master, isCombineMaster()))
        AbstractHardwareOscilloscope::setCombineMaster(master);
}

void HardwareOscilloscopeNVSRV::setCombineClockOutput(bool output)
{
    if (sendCombineFlag(OscilloscopeIo::SET_COMBINE_CLOCK_OUTPUT, output, combineClockOutput()))
        AbstractHardwareOscilloscope::setCombineClockOutput(output);
}

void HardwareOscilloscopeNVSRV::setCombineClockInput(bool input)
{
    if (sendCombineFlag(OscilloscopeIo::SET_COMBINE_CLOCK_INPUT, input, combineClockInput()))
        AbstractHardwareOscilloscope::setCombineClockInput(input);
}

void HardwareOscilloscopeNVSRV::setCombineSyncSignal(bool sync)
{
    if (sendCombineFlag(OscilloscopeIo::SET_COMBINE_SYNC_SIGNAL, sync, combineSyncSignal()))
        AbstractHardwareOscilloscope::setCombineSyncSignal(sync);
}

// Gives 0 for a failed request as well as for a counter that stands at 0, so callers cannot tell
// the two apart.
uint64_t HardwareOscilloscopeNVSRV::readCounter(uint32_t id)
{
    uint8_t bytes[8] = {};
    // Goes in as the room in the buffer and comes back as the length of the answer, which must be
    // all eight bytes to count.
    uint32_t length = sizeof bytes;
    if (remoteIo(id, nullptr, 0, bytes, &length) != IoResult::DONE || length != sizeof bytes)
        return 0;
    uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

uint64_t HardwareOscilloscopeNVSRV::getSampleCounterModulus()
{
    return readCounter(OscilloscopeIo::SAMPLE_COUNTER_MODULUS);
}

uint64_t HardwareOscilloscopeNVSRV::getSampleCounter()
{
    return readCounter(OscilloscopeIo::SAMPLE_COUNTER);
}

void HardwareOscilloscopeNVSRV::setSampleCounter(uint64_t counter)
{
    uint8_t bytes[8];
    // The bytes are copied in the host's order, the counterpart of the copy in readCounter.
    std::memcpy(bytes, &counter, sizeof bytes);
    remoteIo(OscilloscopeIo::SET_SAMPLE_COUNTER, bytes, sizeof bytes, nullptr, nullptr);
}

bool HardwareOscilloscopeNVSRV::getCombineTriggerFlag()
{
    uint8_t flag = 0;
    uint32_t length = 1;
    // A failed request, an answer of another length and a zero byte all read as no flag.
    return remoteIo(OscilloscopeIo::COMBINE_TRIGGER_FLAG, nullptr, 0, &flag, &length) == IoResult::DONE
        && length == 1 && flag != 0;
}

uint32_t HardwareOscilloscopeNVSRV::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                       uint32_t* outLength)
{
    try {
        const uint32_t result = AbstractHardwareOscilloscope::io(id, in, inLength, out, outLength);
        // Any other result of the base is final, a failure included; only an id it does not know
        // is passed to the server.
        if (result != IoResult::UNKNOWN_ID)
            return result;
        return remoteIo(id, in, inLength, out, outLength);
    } catch (const std::exception&) {
        // A lost connection or a malformed reply: the io did not happen.
        return IoResult::NOT_AVAILABLE;
    }
}

} // namespace Morvak
