// The generator of an instrument server, reached over its own device connection. Built from the
// server's information reply (identity, capabilities, Verify description); every setting the
// front applies is one request, start, stop and the status one each; the server's events
// (controllable changed, amplitude range changed, burst completed) update it on its event loop.
//
// A refused request (the server's error reply to a start, stop or setting) throws
// std::runtime_error, as the oscilloscope's start does, so the front reports the failure.
#pragma once

#include "hardware/hardware_generator.h"
#include "network/hardware_nvsrv.h"

#include <atomic>
#include <memory>

namespace Morvak {

class HardwareGeneratorNVSRV : public AbstractHardwareGenerator, public AbstractHardwareNVSRV {
public:
    // Asks the server for the information (0x500) and builds everything from it; throws the
    // network errors, std::out_of_range for a short reply and std::runtime_error for a twin
    // state that does not fit.
    explicit HardwareGeneratorNVSRV(std::shared_ptr<Network::Connection> connection);
    ~HardwareGeneratorNVSRV() override;

    uint64_t getAmplitudeRangeIndex() override { return m_amplitudeRangeIndex.load(); }
    // A status index 0 to 3, or STATUS_NONE when the reply names none or several.
    uint32_t getStatus() override;
    void start(const GeneratorSettings& settings) override;
    void stop(const GeneratorSettings& settings) override;
    void setOutputEnable(const GeneratorSettings& settings) override;
    void setOutputInvert(const GeneratorSettings& settings) override;
    void setSignalType(const GeneratorSettings& settings) override;
    void setAmplitude(const GeneratorSettings& settings) override;
    void setFrequency(const GeneratorSettings& settings) override;
    void setOffset(const GeneratorSettings& settings) override;
    void setPhase(const GeneratorSettings& settings) override;
    void setSymmetry(const GeneratorSettings& settings) override;
    void setWidth(const GeneratorSettings& settings) override;
    void setLeadingEdgeTime(const GeneratorSettings& settings) override;
    void setTrailingEdgeTime(const GeneratorSettings& settings) override;
    void setData(const GeneratorSettings& settings) override;
    // The local ids first; ids unknown here go to the server. Never throws.
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    // Reads the capability block of the information reply into `capabilities`.
    static void readCapabilities(Network::DataUnpacker& unpacker, GeneratorCapabilities& capabilities);
    // The payload of GEN_START.
    static Network::DataPacker startMessage(const GeneratorSettings& settings,
                                            const GeneratorCapabilities& capabilities);

protected:
    void onMessage(const Network::Message& message) override;
    void onDeviceEvent(uint32_t event, uint32_t value) override;

private:
    // A request whose error reply throws.
    void send(uint32_t command, const Network::DataPacker& payload);
    void sendDouble(uint32_t command, double value);

    std::atomic<uint64_t> m_amplitudeRangeIndex {0};
};

} // namespace Morvak
