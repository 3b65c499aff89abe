// The device-list entries of instrument servers. An entry carries the device's identity exactly
// as its server describes it (one device record), follows who holds each of its types (the record,
// the server's opened-state changes and local opens), and keeps the member records of a combined
// instrument. It builds no hardware until it is opened: an open makes a new connection to the
// server, asks the server to open the device there (0x102, 0x103) and builds the remote
// oscilloscope or generator over that connection.
#pragma once

#include "devicelist/devicelistitem.h"
#include "network/wire/connection.h"
#include "network/wire/datapacker.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Morvak {

class AbstractHardware;
class AbstractNVLPServer;
class NVSRVServer;

// An entry that stands for a device of an instrument server. Not removable by the host.
class AbstractDeviceListItemNetwork : public AbstractDeviceListItem {
public:
    AbstractDeviceListItemNetwork() : AbstractDeviceListItem(false) { }

    virtual std::shared_ptr<AbstractNVLPServer> getServer() = 0;
    virtual std::shared_ptr<const AbstractNVLPServer> getServer() const = 0;
};

// One member of a combined instrument as its server describes it.
struct NVSRVDeviceInfo {
    uint32_t serialNumber = 0;
    uint32_t productId = 0;
    uint32_t extraId = 0;
    std::string name;
    std::string shortName;
    std::string shortestName;
    Version version;
    uint32_t calibrationDate = 0; // the instrument's own packing
    uint16_t channelCount = 0;
};

class DeviceListItemNVSRV : public AbstractDeviceListItemNetwork {
public:
    // The product id whose record carries member records.
    static constexpr uint32_t COMBINED_PRODUCT_ID = 2;

    // Reads one device record from the reader's position; a record shorter than its layout (or a
    // bad member list) throws std::out_of_range and no entry is made.
    DeviceListItemNVSRV(std::shared_ptr<NVSRVServer> server, Network::DataUnpacker& record);
    // Marks every instrument opened from here that still lives removed.
    ~DeviceListItemNVSRV() override;

    // Empty when the entry has no such type, when its oscilloscope is open here already (unless
    // force: then the same hardware, counted once more) or when the open fails; a server's
    // refusal throws Morvak::NVLP::ErrorException with the server's code.
    std::shared_ptr<AbstractHardwareOscilloscope> openOscilloscope(bool force) override;
    std::shared_ptr<AbstractHardwareGenerator> openGenerator() override;
    std::optional<std::vector<uint32_t>> getContainedSerialNumbers() const override;

    std::shared_ptr<AbstractNVLPServer> getServer() override;
    std::shared_ptr<const AbstractNVLPServer> getServer() const override;

    // The server's report that a type was taken (available false, by opener) or given back.
    // Nothing happens when the availability is the one already known.
    void updateOpened(uint8_t typeIndex, bool available, const std::string& opener) EXCLUDES(m_itemMutex);
    // True while an instrument opened from this entry still lives (the server's in-use test;
    // the open counts of the base also hold other clients' opens).
    bool hasOpenedInstrument() const EXCLUDES(m_itemMutex);
    // The member record with that serial number, or null.
    const NVSRVDeviceInfo* findContained(uint32_t serialNumber) const;

private:
    const std::shared_ptr<NVSRVServer> m_server;
    // Read once by the constructor, constant afterwards.
    std::vector<NVSRVDeviceInfo> m_contained;
    mutable Mutex m_itemMutex;
    // Per type, the instruments opened here (a generator may be opened again while an earlier
    // one lives).
    std::map<uint8_t, std::vector<std::weak_ptr<AbstractHardware>>> m_hardware GUARDED_BY(m_itemMutex);
    std::map<uint8_t, bool> m_available GUARDED_BY(m_itemMutex);
};

// The open exchange on a device connection: [serial][1][0]; an error reply throws
// Morvak::NVLP::ErrorException with its code.
void sendOpenRequest(const Network::Connection& connection, uint32_t command, uint32_t serialNumber);

// Reads one member record of a combined instrument (bytes after its last field are ignored).
NVSRVDeviceInfo readNVSRVDeviceInfo(Network::DataUnpacker& record);

} // namespace Morvak
