/*
 * Drives a generator that sits behind a server, over one connection. The constructor requests the
 * description, reads identity, capabilities and verify fields from that single reply in this
 * order, and then starts the event loop. Each setter packs the settings it concerns and waits for
 * the server's answer, a refusal being thrown as an exception; start sends the settings as one
 * message. In the other direction, onMessage and onDeviceEvent turn what the server reports into
 * local state and events.
 */
#include "network/hardware_generator_nvsrv.h"

#include "core/samples/rawtypes.h"
#include "network/verify_nvsrv.h"
#include "network/wire/commands.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace Morvak {

namespace {

constexpr uint32_t DEVICE_EVENT_BURST_COMPLETED = 6;
// The signal type for which startMessage includes the waveform bytes.
constexpr int32_t SIGNAL_TYPE_ARBITRARY = 5;
// A mask, not a bit number: it clears bit 2 in getStatus.
constexpr uint32_t STATUS_IGNORED_BIT = 4;

// The settings keep one frequency per mode and the mode is the index. A negative mode, or one past
// the list, gives 0.0 instead of an access outside it.
double currentFrequency(const GeneratorSettings& settings)
{
    const int32_t mode = settings.frequencyMode;
    return mode >= 0 && static_cast<std::size_t>(mode) < settings.frequency.size()
        ? settings.frequency[static_cast<std::size_t>(mode)]
        : 0.0;
}

} // namespace

HardwareGeneratorNVSRV::HardwareGeneratorNVSRV(std::shared_ptr<Network::Connection> connection)
    : AbstractHardwareNVSRV(std::move(connection))
{
    const auto reply = Network::requestAndWait(*this->connection(), Network::Command::GENERATOR_INFORMATION);
    Network::DataUnpacker unpacker = reply->unpacker();
    readHardwareInfo(unpacker, info());
    readCapabilities(unpacker, capabilities());
    std::shared_ptr<AbstractHardwareGeneratorVerify> twin = readGeneratorVerify(unpacker, &capabilities());
    // Without a local twin for the server's kind and version, verification is done by one that
    // works over the connection. It is handed a raw pointer and gains no share in the connection's
    // ownership from it.
    if (!twin) {
        auto remote = std::make_shared<HardwareGeneratorVerifyNVSRV>(&capabilities());
        remote->setConnection(this->connection().get());
        twin = std::move(remote);
    }
    setVerify(std::move(twin));
    // Comes last: messages may be handled from here on, and they should find capabilities and
    // verify already in place.
    startEventLoop();
}

// The shutdown belongs in this destructor and not just in the base: once this body is left,
// onMessage and onDeviceEvent no longer reach the overrides here and m_amplitudeRangeIndex is
// gone.
HardwareGeneratorNVSRV::~HardwareGeneratorNVSRV()
{
    shutDownNetworkEvents();
}

// Blocks until the server replies. The content of a good reply is not looked at, so this suits
// commands that return nothing of interest.
void HardwareGeneratorNVSRV::send(uint32_t command, const Network::DataPacker& payload)
{
    if (Network::requestAndWait(*connection(), command, &payload)->isError())
        throw std::runtime_error("NVSRVGen request refused");
}

void HardwareGeneratorNVSRV::sendDouble(uint32_t command, double value)
{
    Network::DataPacker payload;
    payload.writeDouble(value);
    send(command, payload);
}

// Converts the server's status bit into an index from 0 to 3. A mask of 5 loses bit 2, leaves 1
// and gives 0; 8 gives 3; 16 would give 4 and becomes STATUS_NONE. A reply that is not exactly 4
// bytes long gives STATUS_NONE too.
uint32_t HardwareGeneratorNVSRV::getStatus()
{
    const auto reply = Network::requestAndWait(*connection(), Network::Command::GEN_GET_STATUS);
    if (reply->dataSize() != 4)
        return STATUS_NONE;
    Network::DataUnpacker unpacker = reply->unpacker();
    const uint32_t mask = unpacker.readU32() & ~STATUS_IGNORED_BIT;
    // No bit or several bits have no single index. The test also keeps zero away from countr_zero,
    // which would return 32.
    if (std::popcount(mask) != 1)
        return STATUS_NONE;
    const auto index = static_cast<uint32_t>(std::countr_zero(mask));
    return index > 3 ? STATUS_NONE : index;
}

// Builds the message from its arguments alone, without touching the connection. The layout is a
// length-prefixed settings block followed by the trigger inputs and then the outputs; no field is
// tagged, so the order of the writes is the format.
Network::DataPacker HardwareGeneratorNVSRV::startMessage(const GeneratorSettings& settings,
                                                         const GeneratorCapabilities& capabilities)
{
    Network::DataPacker block;
    block.writeU64(settings.burstCount);
    block.writeU8(
        AbstractHardwareNVSRV::enumToWire(settings.generatorMode, GeneratorSettings::GENERATOR_MODE_NONE));
    block.writeBool(settings.outputEnable != 0);
    block.writeU8(
        AbstractHardwareNVSRV::enumToWire(settings.signalType, GeneratorSettings::SIGNAL_TYPE_NONE));
    block.writeDouble(settings.amplitude);
    block.writeBool(settings.amplitudeAutoRanging != 0);
    block.writeU32(static_cast<uint32_t>(settings.amplitudeRangeIndex));
    block.writeDouble(currentFrequency(settings));
    block.writeU8(
        AbstractHardwareNVSRV::enumToWire(settings.frequencyMode, GeneratorSettings::FREQUENCY_MODE_NONE));
    block.writeDouble(settings.offset);
    block.writeDouble(settings.phase);
    block.writeDouble(settings.symmetry);
    block.writeU64(settings.dataLength);
    // Other signal types still write a length of 0, because the width has to follow at a defined
    // place.
    if (settings.signalType == SIGNAL_TYPE_ARBITRARY) {
        block.writeU32(static_cast<uint32_t>(settings.data.size()));
        for (uint8_t byte : settings.data)
            block.writeU8(byte);
    } else {
        block.writeU32(0);
    }
    block.writeDouble(settings.width);
    block.writeDouble(settings.leadingEdgeTime);
    block.writeDouble(settings.trailingEdgeTime);
    block.writeU64(settings.burstSampleCount);
    block.writeU64(settings.burstSegmentCount);

    // The block is finished before the message is begun, since its length goes in front and
    // depends on the waveform: 100 waveform bytes make it 100 longer.
    Network::DataPacker message;
    message.writeU32(block.size());
    for (uint8_t byte : block.bytes())
        message.writeU8(byte);
    // The capabilities decide how many records are sent, not the settings. With three inputs there
    // and one in the settings, the second and third go out with default settings; surplus settings
    // are left out.
    const auto inputs = static_cast<uint16_t>(capabilities.triggerInputs.size());
    for (uint16_t i = 0; i < inputs; ++i)
        writeTriggerInputSettings(
            i < settings.triggerInputs.size() ? settings.triggerInputs[i] : TriggerInputSettings {}, message);
    const auto outputs = static_cast<uint16_t>(capabilities.triggerOutputs.size());
    for (uint16_t i = 0; i < outputs; ++i)
        writeTriggerOutputSettings(i < settings.triggerOutputs.size() ? settings.triggerOutputs[i]
                                                                      : TriggerOutputSettings {},
                                   message);
    return message;
}

void HardwareGeneratorNVSRV::start(const GeneratorSettings& settings)
{
    send(Network::Command::GEN_START, startMessage(settings, capabilities()));
}

void HardwareGeneratorNVSRV::stop(const GeneratorSettings&)
{
    send(Network::Command::GEN_STOP, Network::DataPacker {});
}

void HardwareGeneratorNVSRV::setOutputEnable(const GeneratorSettings& settings)
{
    Network::DataPacker payload;
    payload.writeBool(settings.outputEnable != 0);
    send(Network::Command::GEN_SET_OUTPUT_ENABLE, payload);
}

void HardwareGeneratorNVSRV::setOutputInvert(const GeneratorSettings& settings)
{
    Network::DataPacker payload;
    payload.writeBool(settings.outputInvert != 0);
    send(Network::Command::GEN_SET_OUTPUT_INVERT, payload);
}

void HardwareGeneratorNVSRV::setSignalType(const GeneratorSettings& settings)
{
    Network::DataPacker payload;
    payload.writeU8(
        AbstractHardwareNVSRV::enumToWire(settings.signalType, GeneratorSettings::SIGNAL_TYPE_NONE));
    send(Network::Command::GEN_SET_SIGNAL_TYPE, payload);
}

void HardwareGeneratorNVSRV::setAmplitude(const GeneratorSettings& settings)
{
    sendDouble(Network::Command::GEN_SET_AMPLITUDE, settings.amplitude);
}

// Mode and value travel together, and the value is the one stored for that mode, so changing the
// mode alone also sends the frequency that belongs to it.
void HardwareGeneratorNVSRV::setFrequency(const GeneratorSettings& settings)
{
    Network::DataPacker payload;
    payload.writeU8(
        AbstractHardwareNVSRV::enumToWire(settings.frequencyMode, GeneratorSettings::FREQUENCY_MODE_NONE));
    payload.writeDouble(currentFrequency(settings));
    send(Network::Command::GEN_SET_FREQUENCY, payload);
}

void HardwareGeneratorNVSRV::setOffset(const GeneratorSettings& settings)
{
    sendDouble(Network::Command::GEN_SET_OFFSET, settings.offset);
}

void HardwareGeneratorNVSRV::setPhase(const GeneratorSettings& settings)
{
    sendDouble(Network::Command::GEN_SET_PHASE, settings.phase);
}

void HardwareGeneratorNVSRV::setSymmetry(const GeneratorSettings& settings)
{
    sendDouble(Network::Command::GEN_SET_SYMMETRY, settings.symmetry);
}

void HardwareGeneratorNVSRV::setWidth(const GeneratorSettings& settings)
{
    sendDouble(Network::Command::GEN_SET_WIDTH, settings.width);
}

void HardwareGeneratorNVSRV::setLeadingEdgeTime(const GeneratorSettings& settings)
{
    sendDouble(Network::Command::GEN_SET_LEADING_EDGE, settings.leadingEdgeTime);
}

void HardwareGeneratorNVSRV::setTrailingEdgeTime(const GeneratorSettings& settings)
{
    sendDouble(Network::Command::GEN_SET_TRAILING_EDGE, settings.trailingEdgeTime);
}

void HardwareGeneratorNVSRV::setData(const GeneratorSettings& settings)
{
    // Never more than the stored waveform holds.
    const uint64_t wanted = uint32_t(settings.dataLength * dataRawTypeSize(capabilities().dataRawType));
    // With 1000 samples of 2 bytes, 2000 bytes are wanted; if the settings hold 1500, then 1500
    // are sent. An empty waveform sends an empty payload.
    const auto bytes = static_cast<std::size_t>(std::min<uint64_t>(wanted, settings.data.size()));
    Network::DataPacker payload;
    for (std::size_t i = 0; i < bytes; ++i)
        payload.writeU8(settings.data[i]);
    send(Network::Command::GEN_SET_DATA, payload);
}

// The local handler is asked first, and the request goes to the server only when the id is unknown
// there; other results, failures included, are returned as they are. Exceptions, such as those
// from a lost connection, become NOT_AVAILABLE, so callers need to check just the result code.
uint32_t HardwareGeneratorNVSRV::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                    uint32_t* outLength)
{
    try {
        const uint32_t result = AbstractHardwareGenerator::io(id, in, inLength, out, outLength);
        if (result != IoResult::UNKNOWN_ID)
            return result;
        return remoteIo(id, in, inLength, out, outLength);
    } catch (const std::exception&) {
        return IoResult::NOT_AVAILABLE;
    }
}

// Handles the two messages particular to generators and leaves the rest to the base, which must
// stay in the default branch or the common messages would be lost. The payload is read inside each
// case because its layout depends on the command.
void HardwareGeneratorNVSRV::onMessage(const Network::Message& message)
{
    switch (message.command()) {
    case Network::Command::GEN_CONTROLLABLE_CHANGED: {
        Network::DataUnpacker payload = message.unpacker();
        setControllable(payload.readBool());
        break;
    }
    case Network::Command::GEN_AMPLITUDE_RANGE_CHANGED: {
        Network::DataUnpacker payload = message.unpacker();
        m_amplitudeRangeIndex.store(payload.readU32());
        break;
    }
    default:
        AbstractHardwareNVSRV::onMessage(message);
        break;
    }
}

// Codes other than burst completed are ignored, and so is the second argument.
void HardwareGeneratorNVSRV::onDeviceEvent(uint32_t event, uint32_t)
{
    if (event == DEVICE_EVENT_BURST_COMPLETED)
        eventBurstCompleted();
}

} // namespace Morvak
