/*
 * Turns one device record from an instrument server into a list entry and opens the device on
 * request. The constructor reads identity, types, combined members and current holders in wire
 * order. An open asks the server over a new connection, builds the hardware on it and keeps a weak
 * reference, so the entry does not keep instruments alive. Server reports arrive through
 * updateOpened and local opens through the open methods; both end in the open counts of the base.
 * The item mutex guards the availability map and the weak references, and is released before the
 * calls that emit signals or go to the network.
 */
#include "network/devicelistitem_nvsrv.h"

#include "hardware/hardware.h"
#include "network/hardware_generator_nvsrv.h"
#include "network/hardware_oscilloscope_nvsrv.h"
#include "network/server_nvsrv.h"
#include "network/wire/commands.h"

namespace Morvak {

namespace {

// Only the two types the library knows are kept; others on the wire are skipped.
constexpr uint32_t KNOWN_TYPE_COUNT = 2;
// Opener text given to setOpened for opens made through this entry, where other opens carry the
// text sent by the server.
constexpr std::string_view OPENED_BY_THIS_HOST = "Local";

// Opens the device on a new connection and builds its hardware there. A server's refusal
// throws Morvak::NVLP::ErrorException (the open export reports its code); any other failure
// gives empty.
template <class Hardware>
std::shared_ptr<Hardware> openRemote(const NVSRVServer& server, uint32_t command, uint32_t serialNumber)
{
    try {
        std::shared_ptr<Network::Connection> connection = server.newConnection();
        if (!connection)
            return nullptr;
        // The request must come before the hardware is built: the generator's constructor at once
        // asks for its description over this same connection.
        sendOpenRequest(*connection, command, serialNumber);
        return makeHardware<Hardware>(std::move(connection));
    } catch (const NVLP::ErrorException&) {
        throw;
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace

NVSRVDeviceInfo readNVSRVDeviceInfo(Network::DataUnpacker& record)
{
    NVSRVDeviceInfo info;
    info.serialNumber = record.readU32();
    info.productId = record.readU32();
    info.extraId = record.readU32();
    info.name = record.readText();
    info.shortName = record.readText();
    info.shortestName = record.readText();
    // Two versions are on the wire and the second is kept; the first is read to move past it.
    Network::readVersion(record, false);
    info.version = Network::readVersion(record, false);
    info.calibrationDate = record.readU32();
    info.channelCount = record.readU16();
    return info;
}

DeviceListItemNVSRV::DeviceListItemNVSRV(std::shared_ptr<NVSRVServer> server, Network::DataUnpacker& record)
    : m_server(std::move(server))
{
    m_serialNumber = record.readU32();
    m_productId = record.readU32();
    m_extraId = record.readU32();
    m_name = record.readText();
    m_shortName = record.readText();
    m_nameSuffix = record.readText();
    // A device record has three versions where a member record has two; the last one is kept.
    Network::readVersion(record, false);
    Network::readVersion(record, false);
    m_version = Network::readVersion(record, false);
    m_calibrationDate = record.readU32();
    const uint32_t typeMask = record.readU32();
    // A type's number is its bit position: a mask of 5 (bits 0 and 2) gives type 0, and bit 2 is
    // passed over.
    for (uint32_t index = 0; index < KNOWN_TYPE_COUNT; ++index)
        if (typeMask & (1u << index))
            m_types.insert(static_cast<DeviceType>(index));
    record.readU64(); // not interpreted
    const uint32_t availableMask = record.readU32();
    const Network::DataUnpacker::Blob blob = record.readBlob();
    // The blob has been read whatever the product is, so the opener texts below start at the right
    // place even when its content is ignored.
    if (m_productId == COMBINED_PRODUCT_ID) {
        Network::DataUnpacker members(blob.data, blob.size);
        const uint32_t count = members.readU32();
        for (uint32_t i = 0; i < count; ++i) {
            Network::DataUnpacker member = members.readBlock();
            m_contained.push_back(readNVSRVDeviceInfo(member));
        }
    }
    // One opener text per type held by a client, in type order, while bytes remain; types the
    // library does not know still consume theirs.
    std::map<uint8_t, bool> availability;
    // With type mask 5 and available mask 1, type 0 is free and has no text, while type 2 is held:
    // its text is read and then dropped. If the bytes have run out, a held type is still counted
    // as opened, with an empty opener.
    for (uint32_t index = 0; index < 32; ++index) {
        if (!(typeMask & (1u << index)))
            continue;
        const bool available = (availableMask & (1u << index)) != 0;
        std::string opener;
        if (!available && record.remaining() > 0)
            opener = record.readText();
        if (index >= KNOWN_TYPE_COUNT)
            continue;
        if (!available)
            setOpened(static_cast<DeviceType>(index), opener); // no slot is connected yet
        availability[static_cast<uint8_t>(index)] = available;
    }
    MutexLock lock(m_itemMutex);
    m_available = std::move(availability);
}

// Strong references are gathered under the lock and markRemoved is called after it, so the
// hardware's reaction does not run with the item mutex held. The references also keep the
// instruments alive until the loop is done.
DeviceListItemNVSRV::~DeviceListItemNVSRV()
{
    std::vector<std::shared_ptr<AbstractHardware>> living;
    {
        MutexLock lock(m_itemMutex);
        for (auto& [type, list] : m_hardware)
            for (auto& weak : list)
                if (auto hardware = weak.lock())
                    living.push_back(std::move(hardware));
    }
    for (auto& hardware : living)
        hardware->markRemoved();
}

void sendOpenRequest(const Network::Connection& connection, uint32_t command, uint32_t serialNumber)
{
    Network::DataPacker payload;
    payload.writeU32(serialNumber);
    payload.writeU8(1);
    payload.writeU32(0);
    const auto reply = Network::requestAndWait(connection, command, &payload);
    if (reply->isError())
        throw NVLP::ErrorException(reply->errorCode());
}

// Looks for a living instrument first and goes to the server only when there is none. The mutex is
// not held during the network exchange, so a slow server does not block updateOpened or
// hasOpenedInstrument.
std::shared_ptr<AbstractHardwareOscilloscope> DeviceListItemNVSRV::openOscilloscope(bool force)
{
    if (!hasType(DeviceType::OSCILLOSCOPE))
        return nullptr;
    const auto type = static_cast<uint8_t>(DeviceType::OSCILLOSCOPE);
    std::shared_ptr<AbstractHardware> living;
    {
        MutexLock lock(m_itemMutex);
        for (const auto& weak : m_hardware[type])
            if ((living = weak.lock()))
                break;
    }
    if (living) {
        auto oscilloscope = std::dynamic_pointer_cast<AbstractHardwareOscilloscope>(living);
        if (!force || !oscilloscope)
            return nullptr;
        setOpened(DeviceType::OSCILLOSCOPE, OPENED_BY_THIS_HOST);
        return oscilloscope;
    }
    std::shared_ptr<AbstractHardwareOscilloscope> opened = openRemote<HardwareOscilloscopeNVSRV>(
        *m_server, Network::Command::OPEN_OSCILLOSCOPE, m_serialNumber);
    if (!opened)
        return nullptr;
    {
        MutexLock lock(m_itemMutex);
        // Replaces the whole list, since the search above found nothing alive in it; the
        // generator's list is extended instead.
        m_hardware[type] = {opened};
    }
    setOpened(DeviceType::OSCILLOSCOPE, OPENED_BY_THIS_HOST);
    return opened;
}

std::shared_ptr<AbstractHardwareGenerator> DeviceListItemNVSRV::openGenerator()
{
    if (!hasType(DeviceType::GENERATOR))
        return nullptr;
    // The server decides whether its generator can be opened again.
    std::shared_ptr<AbstractHardwareGenerator> opened
        = openRemote<HardwareGeneratorNVSRV>(*m_server, Network::Command::OPEN_GENERATOR, m_serialNumber);
    if (!opened)
        return nullptr;
    {
        // Earlier generators that still live stay known: they count as in use and are marked
        // removed with the entry.
        MutexLock lock(m_itemMutex);
        auto& generators = m_hardware[static_cast<uint8_t>(DeviceType::GENERATOR)];
        // Drops the references to generators that are gone, so that repeated opening does not make
        // the list grow without end.
        std::erase_if(generators, [](const auto& weak) { return weak.expired(); });
        generators.push_back(opened);
    }
    setOpened(DeviceType::GENERATOR, OPENED_BY_THIS_HOST);
    return opened;
}

// For a device that is not combined the result is an empty list, not an empty optional.
std::optional<std::vector<uint32_t>> DeviceListItemNVSRV::getContainedSerialNumbers() const
{
    std::vector<uint32_t> serials;
    serials.reserve(m_contained.size());
    for (const NVSRVDeviceInfo& info : m_contained)
        serials.push_back(info.serialNumber);
    return serials;
}

// The pointer leads into m_contained, which does not change after construction, so it is valid as
// long as the entry lives.
const NVSRVDeviceInfo* DeviceListItemNVSRV::findContained(uint32_t serialNumber) const
{
    for (const NVSRVDeviceInfo& info : m_contained)
        if (info.serialNumber == serialNumber)
            return &info;
    return nullptr;
}

std::shared_ptr<AbstractNVLPServer> DeviceListItemNVSRV::getServer()
{
    return m_server;
}

std::shared_ptr<const AbstractNVLPServer> DeviceListItemNVSRV::getServer() const
{
    return m_server;
}

void DeviceListItemNVSRV::updateOpened(uint8_t typeIndex, bool available, const std::string& opener)
{
    if (typeIndex >= KNOWN_TYPE_COUNT)
        return;
    {
        MutexLock lock(m_itemMutex);
        auto it = m_available.find(typeIndex);
        // A type without an entry counts as not available. A report that it was taken therefore
        // changes nothing, while a report that it is free is recorded and closes it.
        const bool known = it != m_available.end() && it->second;
        if (known == available)
            return;
        m_available[typeIndex] = available;
    }
    // The open counts emit canOpenChanged: outside the item mutex.
    const auto type = static_cast<DeviceType>(typeIndex);
    if (available)
        setClosed(type);
    else
        setOpened(type, opener);
}

bool DeviceListItemNVSRV::hasOpenedInstrument() const
{
    MutexLock lock(m_itemMutex);
    for (const auto& [type, list] : m_hardware)
        for (const auto& weak : list)
            if (!weak.expired())
                return true;
    return false;
}

} // namespace Morvak
