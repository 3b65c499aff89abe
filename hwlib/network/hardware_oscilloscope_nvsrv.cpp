/*
 * Builds the instrument from one information reply and answers questions about raw sample formats
 * from state kept here. The constructor consumes the reply strictly in wire order: hardware
 * information, a description block holding capabilities and then Verify fields, and a combination
 * block. The per-channel lists sized along the way are later filled by the message handlers, so
 * the event loop starts after them. The format getters read the latest channel configuration under
 * the state mutex.
 */
#include "network/hardware_oscilloscope_nvsrv.h"

#include "network/verify_nvsrv.h"
#include "network/wire/commands.h"

#include <stdexcept>

namespace Morvak {

HardwareOscilloscopeNVSRV::HardwareOscilloscopeNVSRV(std::shared_ptr<Network::Connection> connection)
    : AbstractHardwareOscilloscope(0), AbstractHardwareNVSRV(std::move(connection))
{
    const auto reply
        = Network::requestAndWait(*this->connection(), Network::Command::OSCILLOSCOPE_INFORMATION);
    Network::DataUnpacker unpacker = reply->unpacker();
    readHardwareInfo(unpacker, info());
    Network::DataUnpacker description = unpacker.readBlock();
    readCapabilities(description, capabilities());
    const std::size_t channels = capabilities().channels.size();
    {
        // m_run gets an empty run with mode NONE, so it is never null: ofCurrentRun and getData
        // dereference it without a check, even before the first start.
        MutexLock lock(m_stateMutex);
        m_formats.assign(channels, ChannelFormat {});
        m_channelTriggered.assign(channels, false);
        m_inputTriggered.assign(capabilities().triggerInputs.size(), false);
        m_run = std::make_shared<StreamRun>();
        m_run->channels.assign(channels, false);
    }
    // Sized once and afterwards only written element by element, which keeps the pointer returned
    // by getTenaxilData valid for the life of the instrument.
    m_tenaxil.assign(channels, 0);

    auto remote = std::make_shared<HardwareOscilloscopeVerifyNVSRV>(&capabilities());
    remote->setConnection(this->connection().get());
    // Continues in the same unpacker where readCapabilities stopped, so these two reads of the
    // description cannot change places.
    std::shared_ptr<AbstractHardwareOscilloscopeVerify> local
        = readOscilloscopeVerify(description, &capabilities());
    remote->setLocalTwin(local);
    setVerify(remote);

    // An instrument that is no combination may end its reply here.
    Network::DataUnpacker combination
        = unpacker.remaining() > 0 ? unpacker.readBlock() : Network::DataUnpacker(nullptr, 0);
    if (auto combined = std::dynamic_pointer_cast<AbstractHardwareOscilloscopeVerifyCombined>(local)) {
        if (combination.remaining() == 0)
            throw std::runtime_error("No combi data available");
        std::vector<std::shared_ptr<AbstractHardwareOscilloscopeVerify>> members;
        while (combination.remaining() > 0) {
            Network::DataUnpacker head = combination.readBlock();
            head.readU32();
            Network::DataUnpacker memberDescription = combination.readBlock();
            // Each record has its own heap allocation because the member's twin keeps a pointer to
            // it, and growth of the vector must not move it.
            m_memberCapabilities.push_back(std::make_unique<OscilloscopeCapabilities>());
            OscilloscopeCapabilities& memberCapabilities = *m_memberCapabilities.back();
            readCapabilities(memberDescription, memberCapabilities);
            auto twin = readOscilloscopeVerify(memberDescription, &memberCapabilities);
            if (!twin)
                throw std::runtime_error("Verify versions do not match");
            members.push_back(std::move(twin));
        }
        combined->setMemberVerifies(std::move(members));
    }
    startEventLoop();
}

HardwareOscilloscopeNVSRV::~HardwareOscilloscopeNVSRV()
{
    // Has to happen here and not in a base destructor, which would run after the members used by
    // the handlers are gone.
    shutDownNetworkEvents();
}

const std::vector<uint8_t>* HardwareOscilloscopeNVSRV::getTenaxilData()
{
    return &m_tenaxil;
}

uint64_t HardwareOscilloscopeNVSRV::getValidPreSampleCount()
{
    MutexLock lock(m_stateMutex);
    return m_validSampleCount;
}

// Reads 0 for a channel past the list, and also until the first channel configuration arrives,
// since the formats start out zeroed.
uint64_t HardwareOscilloscopeNVSRV::getDataRawMin(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    return channel < m_formats.size() ? m_formats[channel].minimum : 0;
}

uint64_t HardwareOscilloscopeNVSRV::getDataRawZero(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    return channel < m_formats.size() ? m_formats[channel].zero : 0;
}

uint64_t HardwareOscilloscopeNVSRV::getDataRawMax(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    return channel < m_formats.size() ? m_formats[channel].maximum : 0;
}

bool HardwareOscilloscopeNVSRV::isRangeMaxReachable(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    return channel < m_formats.size() && m_formats[channel].rangeMaxReachable;
}

DataRawType HardwareOscilloscopeNVSRV::getDataRawType(uint16_t channel)
{
    MutexLock lock(m_stateMutex);
    return static_cast<DataRawType>(channel < m_formats.size() ? m_formats[channel].rawType : 0);
}

} // namespace Morvak
