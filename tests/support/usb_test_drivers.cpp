/*
 * Drives the simulator's boards through the USB hardware bases. A start turns the settings into a
 * configure packet, taking the channel entries and the raw type over on the way; the FX2
 * oscilloscope sends it with sendConfiguration, the FX3 one lengthens it and sends it with
 * bulkWrite, and for streaming both then call startDataStream. Each constructor starts the event
 * loop as its last step and each destructor stops it, so event handlers find a complete object.
 * The capability builders and verify creators are free functions beside the drivers.
 */
#include "usb_test_drivers.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace Morvak::Test {

void HandlerLog::add(uint32_t event)
{
    // One lock covers both vectors, so the same index in events and threads belongs to the same
    // call.
    std::lock_guard lock(mutex);
    events.push_back(event);
    threads.push_back(std::this_thread::get_id());
}

std::vector<uint32_t> HandlerLog::snapshot()
{
    // The copy is made while the lock is held, so a handler may go on adding events while the test
    // reads its own list.
    std::lock_guard lock(mutex);
    return events;
}

void buildCapabilitiesTestFX2(OscilloscopeCapabilities& c, uint32_t)
{
    c.measureModes = 3;
    c.resolutions = {8};
    c.enhancedResolutions = {false};
    c.recordLengthMax = {1u << 20, 1u << 16};
    c.sampleRateMaxStream = c.sampleRateMaxBlock = {1e6};
    c.sampleRateMinStream = c.sampleRateMinBlock = {1.0};
    // Fills only the channels that the record already holds: the base has to create them before
    // this runs, as the loop adds none.
    for (auto& channel : c.channels) {
        channel.couplings = 1;
        channel.bandwidths = {1e6};
        channel.ranges[0] = {1.0, 2.0, 4.0};
    }
}

// The FX3 test driver streams only: a block comes through the library's virtual block mode. Its
// channels have no trigger kinds (the tagged samples are unsigned, which the software trigger
// does not search).
void buildCapabilitiesTestFX3(OscilloscopeCapabilities& c, uint32_t)
{
    c.measureModes = 1;
    c.resolutions = {16};
    c.enhancedResolutions = {false};
    c.recordLengthMax = {1u << 20, 1u << 16};
    c.sampleRateMaxStream = {1e6};
    c.sampleRateMinStream = {1.0};
    for (auto& channel : c.channels) {
        channel.couplings = 1;
        channel.bandwidths = {1e6};
        channel.ranges[0] = {1.0, 2.0, 4.0};
    }
}

void buildGeneratorCapabilitiesTestFX2(GeneratorCapabilities&) { }

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyTestFX2(const OscilloscopeCapabilities* capabilities, uint32_t)
{
    return std::make_shared<AbstractHardwareOscilloscopeVerifyFX2>(capabilities);
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyTestFX3(const OscilloscopeCapabilities* capabilities, uint32_t)
{
    return std::make_shared<AbstractHardwareOscilloscopeVerifyFX3>(capabilities);
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyTestFX2(const GeneratorCapabilities* capabilities)
{
    return std::make_shared<AbstractHardwareGeneratorVerifyFX2>(capabilities);
}

TestOscilloscopeFX2::TestOscilloscopeFX2(std::shared_ptr<FX2> fx2, uint16_t channels,
                                         std::function<void()> hook)
    : AbstractHardware(), AbstractHardwareUSB(fx2->usb()), AbstractHardwareOscilloscopeFX2(fx2, channels)
{
    m_rawType = DataRawType::UINT8;
    buildCapabilitiesTestFX2(capabilities(), 0);
    // The hook has to run before the loop starts: if it throws, the constructor is left and this
    // class's destructor, which would stop the loop, does not run.
    if (hook)
        hook();
    startEventLoop();
}

TestOscilloscopeFX2::~TestOscilloscopeFX2()
{
    // Stopped here and not left to a base, because onDeviceEvent uses log and throwOnEvent, which
    // are gone once this destructor has ended.
    stopEventLoop();
}

uint64_t TestOscilloscopeFX2::getDataRawZero(uint16_t)
{
    // The middle of the unsigned range: 128 of 0 to 255, or 32768 of 0 to 65535. It follows the
    // raw type that the last start chose.
    return m_rawType == DataRawType::UINT16 ? 0x8000 : 0x80;
}

uint64_t TestOscilloscopeFX2::getDataRawMax(uint16_t)
{
    if (rawMaxOverride)
        return rawMaxOverride;
    return m_rawType == DataRawType::UINT16 ? 0xFFFF : 0xFF;
}

namespace {

// Takes the settings into the oscilloscope's channel entries and raw type and gives the
// boards' configure packet for them.
std::array<uint8_t, 8> takeSettings(AbstractHardwareOscilloscopeUSB& scope,
                                    const OscilloscopeSettings& settings, uint8_t bytesPerSample)
{
    uint8_t mask = 0;
    auto& entries = scope.m_channelEntries;
    // Goes only as far as both lists reach: an entry without settings keeps its old state and gets
    // no mask bit. With channels 0 and 1 enabled the mask is 3, with channel 1 alone it is 2.
    for (std::size_t c = 0; c < entries.size() && c < settings.channels.size(); ++c) {
        entries[c].enabled = settings.channels[c].enabled != 0;
        entries[c].coupling = settings.channels[c].coupling;
        if (entries[c].enabled)
            mask = static_cast<uint8_t>(mask | 1u << c);
    }
    // Any sample size other than 2 counts as one byte here, although the packet carries the number
    // as given.
    scope.m_rawType = bytesPerSample == 2 ? DataRawType::UINT16 : DataRawType::UINT8;
    // The fraction is dropped and the low byte goes first: 1000000 is 0x000F4240 and leaves as 40
    // 42 0F 00.
    const auto rate = static_cast<uint32_t>(settings.sampleRate);
    const bool stream = settings.measureMode == AbstractHardwareOscilloscopeUSB::MODE_STREAM;
    return {5,
            mask,
            bytesPerSample,
            uint8_t(stream ? 1 : 0),
            uint8_t(rate),
            uint8_t(rate >> 8),
            uint8_t(rate >> 16),
            uint8_t(rate >> 24)};
}

} // namespace

bool TestOscilloscopeFX2::start(const OscilloscopeSettings& settings, bool initOnly)
{
    // Returns before any setting is taken over, so an init-only call changes nothing and sends
    // nothing.
    if (initOnly)
        return true;
    auto packet = takeSettings(*this, settings, bytesPerSample);
    m_recordLength = settings.recordLength;
    m_sampleRate = settings.sampleRate;
    m_preSamples = 0;
    m_blockTrigger = true;
    const bool stream = settings.measureMode == MODE_STREAM;
    const bool sent = sendConfiguration(packet.data(), packet.size());
    // The board's byte 1 is a channel mask: the mode is the driver's own.
    m_measureMode = stream ? MODE_STREAM : MODE_BLOCK;
    if (!sent)
        return false;
    // Block mode is done once the configuration is sent; a stream also needs startDataStream to
    // give a non-zero result.
    if (stream)
        return startDataStream(settings.sampleRate, settings.recordLength, 10.0, 32) != 0;
    return true;
}

void TestOscilloscopeFX2::eventDataReady()
{
    // The count is updated before the base handles the event, so the base already finds it set.
    // Streaming skips this step.
    if (m_measureMode == MODE_BLOCK)
        updateValidSampleCount(0);
    AbstractHardwareOscilloscopeFX2::eventDataReady();
}

void TestOscilloscopeFX2::onDeviceEvent(uint32_t event)
{
    // Logged before the possible throw, so the test also sees the event whose handler failed. The
    // base never gets that event.
    log.add(event);
    if (event != 0 && event == throwOnEvent)
        throw std::runtime_error("handler failed");
    AbstractHardwareOscilloscopeFX2::onDeviceEvent(event);
}

TestGeneratorFX2::TestGeneratorFX2(std::shared_ptr<FX2> fx2)
    : AbstractHardware(), AbstractHardwareUSB(fx2->usb()), AbstractHardwareGeneratorFX2(fx2)
{
    startEventLoop();
}

TestGeneratorFX2::~TestGeneratorFX2()
{
    stopEventLoop();
}

void TestGeneratorFX2::onDeviceEvent(uint32_t event)
{
    log.add(event);
    AbstractHardwareGeneratorFX2::onDeviceEvent(event);
}

void TestGeneratorFX2::start(const GeneratorSettings&)
{
    // The settings are ignored, and as start returns nothing, an exception is the only way to
    // report the failed command.
    if (!fx2()->setGeneratorState(1))
        throw std::runtime_error("generator start failed");
}

void TestGeneratorFX2::stop(const GeneratorSettings&)
{
    if (!fx2()->setGeneratorState(0))
        throw std::runtime_error("generator stop failed");
}

TestOscilloscopeFX3::TestOscilloscopeFX3(std::shared_ptr<FX3> fx3)
    : AbstractHardware(), AbstractHardwareUSB(fx3->usb()), AbstractHardwareOscilloscopeFX3(fx3, 4)
{
    m_rawType = DataRawType::UINT16;
    buildCapabilitiesTestFX3(capabilities(), 0);
    startEventLoop();
}

TestOscilloscopeFX3::~TestOscilloscopeFX3()
{
    stopEventLoop();
}

bool TestOscilloscopeFX3::start(const OscilloscopeSettings& settings, bool initOnly)
{
    if (initOnly)
        return true;
    // Refused before takeSettings, so that a block request leaves the channel entries and the raw
    // type as they were.
    if (settings.measureMode != MODE_STREAM)
        return false;
    // The board's packet, then the stream's block length: the board announces each block by
    // event 4, as a streaming firmware does.
    const auto configure = takeSettings(*this, settings, bytesPerSample);
    const auto frames = static_cast<uint32_t>(settings.recordLength);
    std::array<uint8_t, 12> packet {};
    std::copy(configure.begin(), configure.end(), packet.begin());
    // The record length fills bytes 8 to 11, low byte first, behind the eight configure bytes:
    // 1000 is 0x3E8 and gives E8 03 00 00.
    for (int i = 0; i < 4; ++i)
        packet[8 + i] = static_cast<uint8_t>(frames >> (8 * i));
    if (!fx3()->bulkWrite(packet.data(), static_cast<uint32_t>(packet.size())))
        return false;
    // Set only after the write succeeded; a failed write leaves the old mode, but the channel
    // entries and the raw type are already the new ones.
    m_measureMode = MODE_STREAM;
    return startDataStream(settings.sampleRate, settings.recordLength, 10.0, 32) != 0;
}

StopResult TestOscilloscopeFX3::stop()
{
    const uint8_t packet[1] = {6};
    // The result is kept for the end, because the stream has to be stopped even when the board did
    // not take the packet.
    const bool sent = fx3()->bulkWrite(packet, sizeof packet);
    try {
        stopDataStream();
    } catch (const std::exception&) {
    }
    m_measureMode = MODE_NONE;
    // Reports the packet's fate alone: an exception from stopDataStream does not turn the result
    // into a failure.
    return sent ? StopResult::stopped() : StopResult::failed();
}

} // namespace Morvak::Test
