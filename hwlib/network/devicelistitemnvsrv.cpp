/*
 * Builds a device-list entry from one server record and follows who holds its types. The
 * constructor reads the record strictly in wire order, including the members of a combined
 * instrument, and seeds the availability map. Later reports go through updateOpened, which
 * compares them with that map and passes real changes on to the open counts of the base. The map
 * and the weak hardware references are shared state under the item mutex; the member list is fixed
 * after construction and is read without it.
 */
#include "network/devicelistitemnvsrv.h"

#include "hardware/hardware.h"
#include "network/nvsrvserver.h"

namespace Morvak {

namespace {

// Only the two types the library knows are kept; others on the wire are skipped.
constexpr uint32_t KNOWN_TYPE_COUNT = 2;

} // namespace

// Takes its fields from the reader's position in a fixed order. The constructor passes a block per
// member, so a longer record does not disturb the next one.
NVSRVDeviceInfo readNVSRVDeviceInfo(Network::DataUnpacker& record)
{
    NVSRVDeviceInfo info;
    info.serialNumber = record.readU32();
    info.productId = record.readU32();
    info.extraId = record.readU32();
    info.name = record.readText();
    info.shortName = record.readText();
    info.shortestName = record.readText();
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
    // Two versions are skipped to reach the third, which is the one kept.
    Network::readVersion(record, false);
    Network::readVersion(record, false);
    m_version = Network::readVersion(record, false);
    m_calibrationDate = record.readU32();
    const uint32_t typeMask = record.readU32();
    for (uint32_t index = 0; index < KNOWN_TYPE_COUNT; ++index)
        if (typeMask & (1u << index))
            m_types.insert(static_cast<DeviceType>(index));
    record.readU64(); // not interpreted
    const uint32_t availableMask = record.readU32();
    const Network::DataUnpacker::Blob blob = record.readBlob();
    // For other products the blob is stepped over unread. A member that cannot be read throws out
    // of the constructor, so no entry with half a member list comes into being.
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
    // With type mask 7 and available mask 2, types 0 and 2 are held and two texts follow: the
    // first is type 0's opener, the second is read and dropped. Leaving the loop at the known
    // types would leave that second text unread.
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
    // The map is built in a local and moved in under the lock, so setOpened above runs without the
    // item mutex.
    MutexLock lock(m_itemMutex);
    m_available = std::move(availability);
}

// markRemoved is called after the lock is released, on strong references that keep the hardware
// alive through the loop; weak references that have expired are left out.
DeviceListItemNVSRV::~DeviceListItemNVSRV()
{
    std::vector<std::shared_ptr<AbstractHardware>> living;
    {
        MutexLock lock(m_itemMutex);
        for (auto& [type, weak] : m_hardware)
            if (auto hardware = weak.lock())
                living.push_back(std::move(hardware));
    }
    for (auto& hardware : living)
        hardware->markRemoved();
}

std::shared_ptr<AbstractHardwareOscilloscope> DeviceListItemNVSRV::openOscilloscope(bool)
{
    return nullptr;
}

std::shared_ptr<AbstractHardwareGenerator> DeviceListItemNVSRV::openGenerator()
{
    return nullptr;
}

// Serials keep the order of the member records, and duplicates are not removed.
std::optional<std::vector<uint32_t>> DeviceListItemNVSRV::getContainedSerialNumbers() const
{
    std::vector<uint32_t> serials;
    serials.reserve(m_contained.size());
    for (const NVSRVDeviceInfo& info : m_contained)
        serials.push_back(info.serialNumber);
    return serials;
}

// Returns the first match in record order. The pointer belongs to the entry and must not be used
// after it is destroyed.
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
        // Missing and false are treated alike: after "taken" has been recorded, a second "taken"
        // returns early and the open count does not rise twice.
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

// Looks at living hardware only; the availability map, which also reflects other clients, plays no
// part.
bool DeviceListItemNVSRV::hasOpenedInstrument() const
{
    MutexLock lock(m_itemMutex);
    for (const auto& [type, weak] : m_hardware)
        if (!weak.expired())
            return true;
    return false;
}

} // namespace Morvak
