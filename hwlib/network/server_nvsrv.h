// The instrument server kind NVSRV. Once its control connection is up it asks, without waiting,
// for the server's information, two flags, a hello and the device list (0x105, 0x109, 0x10E,
// 0x101, 0x207) and reports CONNECTED when the device list has been handled. It keeps one
// device-list entry per server device, current through the server's own messages (0x205 added,
// 0x206 removed, 0x208 opened or closed by a client), and offers its properties through io
// 0x90001 to 0x9000C. The server mutex (AbstractNVLPServer::m_mutex) guards every field here.
//
// The server takes its entries out of the device list itself, in the same step that forgets them
// (a disconnect, a removal message), not through the list's removal task on the library's loop:
// otherwise the entries of a connection that has gone could still be listed beside those the next
// connection lists, the same instruments twice, for as long as the loop is busy.
#pragma once

#include "network/abstractnvlpserver.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Morvak {

class DeviceList;
class DeviceListItemNVSRV;

namespace Network {
class DataUnpacker;
class Message;
} // namespace Network

class NVSRVServer : public AbstractNVLPServer {
public:
    static constexpr const char* KIND = "NVSRV";
    // The record io 0x90006 and 0x90007 write per entry: two 32-byte texts, five uint32.
    static constexpr uint32_t SERVER_ENTRY_SIZE = 84;
    // More instruments than any server has: a server listing more is disconnected with last
    // error CONNECT_FAILED, rather than growing the host's device list without bound.
    static constexpr std::size_t MAX_DEVICES = 1024;

    NVSRVServer(std::string url, DeviceList* deviceList);
    ~NVSRVServer() override;

    bool isDeviceInUse() const override EXCLUDES(m_mutex);
    void leaveDeviceList() override EXCLUDES(m_entriesMutex);
    std::string getId() const override;
    Version getVersion() const override EXCLUDES(m_mutex);
    std::string getDescription() const override EXCLUDES(m_mutex);
    int io(uint32_t id, const void* in, uint32_t inLength, void* out, uint32_t* outLength) override
        EXCLUDES(m_mutex);

    // A new connection to the same server for one opened instrument; empty on failure.
    std::shared_ptr<Network::Connection> newConnection() const;

    // Test seam: `hook` is called with each message of the control connection that passed the
    // handler's first check (its connection is the current one), before it is handled, on the
    // connection's dispatch thread with no lock held (nullptr: none). A test can disconnect and
    // connect the server there.
    static void setMessageCheckedHook(void (*hook)(NVSRVServer& server, uint32_t command));
    // Test seam: `hook` is called before each opening request goes, on the connecting thread with
    // no lock held (nullptr: none). It may throw, as a send on a connection that has just closed
    // does.
    static void setOpeningRequestHook(void (*hook)(NVSRVServer& server, uint32_t command));

protected:
    void afterConnect() override EXCLUDES(m_mutex);
    void onDisconnect() override EXCLUDES(m_mutex);
    void onFailedStart(const Network::Connection* connection) override EXCLUDES(m_mutex);

private:
    // Handles one message of the control connection `from`; messages of a connection that is no
    // longer the current one are dropped. Each handler checks that again in the step that acts
    // (under the server mutex, beside the devices or the status it changes): a disconnect and
    // a new connect can come between the first check and that step.
    void onMessage(const Network::Message& message, const Network::Connection* from) EXCLUDES(m_mutex);
    void onConnectionClosed(const Network::Connection* from) EXCLUDES(m_mutex);
    bool isCurrent(const Network::Connection* connection) const EXCLUDES(m_mutex);
    // Takes the control connection and the devices (out of the device list, then marked
    // removed): any connection's when `only` is null, else only while `only` is the current one.
    void sweep(const Network::Connection* only) EXCLUDES(m_mutex, m_entriesMutex);
    void readInformation(Network::DataUnpacker& reader) EXCLUDES(m_mutex);
    void addDevice(Network::DataUnpacker record, const Network::Connection* from) EXCLUDES(m_mutex);
    void removeDevice(uint32_t serialNumber, const Network::Connection* from) EXCLUDES(m_mutex);
    void deviceOpenedOrClosed(Network::DataUnpacker& reader, const Network::Connection* from)
        EXCLUDES(m_mutex);
    // CONNECTED for the attempt of `from` only: never for a later attempt whose list has not come.
    void reportConnected(const Network::Connection* from) EXCLUDES(m_mutex);
    int boolProperty(bool value, const void* in, uint32_t inLength, void* out, uint32_t* outLength) const;
    int entryExchange(uint32_t id, const void* in, uint32_t inLength, void* out, uint32_t* outLength);

    DeviceList* m_deviceList GUARDED_BY(m_entriesMutex); // none once the server left it
    Version m_version GUARDED_BY(m_mutex);
    Version m_secondVersion GUARDED_BY(m_mutex);
    std::string m_description GUARDED_BY(m_mutex);
    std::array<uint8_t, 16> m_uuid GUARDED_BY(m_mutex) {};
    bool m_infoFlag1 GUARDED_BY(m_mutex) = false;
    bool m_infoFlag2 GUARDED_BY(m_mutex) = false;
    bool m_flag1 GUARDED_BY(m_mutex) = false;
    bool m_flag2 GUARDED_BY(m_mutex) = false;
    std::map<uint32_t, std::weak_ptr<DeviceListItemNVSRV>> m_devices GUARDED_BY(m_mutex);
    // Held while entries enter or leave the device list, and by the disconnect that takes the
    // control connection and the devices: an entry is listed only while its connection is the
    // current one, and a disconnect finds every entry it sweeps already listed. Taken before the
    // server mutex and the device list's locks; nothing is emitted under it.
    Mutex m_entriesMutex ACQUIRED_BEFORE(m_mutex);
};

} // namespace Morvak
