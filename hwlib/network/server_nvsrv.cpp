/*
 * Represents one instrument server: its connection, what it says about itself, and the devices it
 * offers. Once connected, afterConnect installs an event handler and sends the opening requests;
 * the replies and later notices reach onMessage, which fills the fields and keeps m_devices and
 * the shared device list in step. The reply to the device list request makes the server connected,
 * and sweep takes connection and devices away again. m_entriesMutex is taken before m_mutex: the
 * first covers changes to the device list, the second the fields. Messages carry the connection
 * they came from, so those of a replaced connection are ignored. The io call reads stored values
 * or exchanges entries with the server.
 */
#include "network/server_nvsrv.h"

#include "devicelist/devicelist.h"
#include "network/devicelistitem_nvsrv.h"
#include "network/wire/commands.h"
#include "network/wire/connection.h"

#include "morvak_core.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <variant>
#include <vector>

namespace Morvak {

namespace {

namespace Cmd = Network::Command;

// Writes one ServerEntry: each text at most 32 bytes, zero-filled, then five uint32.
void writeServerEntry(uint8_t* out, const uint8_t* first, uint32_t firstSize, const uint8_t* second,
                      uint32_t secondSize, Network::DataUnpacker& values)
{
    std::memset(out, 0, NVSRVServer::SERVER_ENTRY_SIZE);
    // A text of 32 bytes or more fills its field completely and has no terminating zero there.
    if (firstSize)
        std::memcpy(out, first, std::min<uint32_t>(firstSize, 32));
    if (secondSize)
        std::memcpy(out + 32, second, std::min<uint32_t>(secondSize, 32));
    for (int i = 0; i < 5; ++i) {
        // Written lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
        // 01. The five values take bytes 64 to 83.
        const uint32_t value = values.readU32();
        for (int b = 0; b < 4; ++b)
            out[64 + 4 * i + b] = static_cast<uint8_t>(value >> (8 * b));
    }
}

// One hook for the whole process, shared by every server object; null means none.
std::atomic<void (*)(NVSRVServer&, uint32_t)> g_messageCheckedHook {nullptr};
std::atomic<void (*)(NVSRVServer&, uint32_t)> g_openingRequestHook {nullptr};

// The form a flag reading must have: no input, and room for at least one byte of output.
bool isBoolReading(const void* in, uint32_t inLength, const void* out, const uint32_t* outLength)
{
    return !in && !inLength && out && outLength && *outLength >= 1;
}

} // namespace

NVSRVServer::NVSRVServer(std::string url, DeviceList* deviceList)
    : AbstractNVLPServer(std::move(url), false), m_deviceList(deviceList)
{
}

NVSRVServer::~NVSRVServer()
{
    // Both calls belong in this destructor: in the base's, the fields of this class would be gone
    // and its overrides no longer reached.
    beginDestruction();
    disconnect(true);
}

void NVSRVServer::leaveDeviceList()
{
    // Waits for a change to the list that is under way. Each use of m_deviceList in this class
    // tests it under the same mutex, so the list is not touched after this returns.
    MutexLock entries(m_entriesMutex);
    m_deviceList = nullptr;
}

std::string NVSRVServer::getId() const
{
    return KIND;
}

Version NVSRVServer::getVersion() const
{
    MutexLock lock(m_mutex);
    return m_version;
}

std::string NVSRVServer::getDescription() const
{
    MutexLock lock(m_mutex);
    return m_description;
}

void NVSRVServer::setMessageCheckedHook(void (*hook)(NVSRVServer& server, uint32_t command))
{
    g_messageCheckedHook.store(hook);
}

void NVSRVServer::setOpeningRequestHook(void (*hook)(NVSRVServer& server, uint32_t command))
{
    g_openingRequestHook.store(hook);
}

// A null pointer is not current, even while there is no connection. The answer can be outdated as
// soon as the lock is released, so the device methods compare again under the lock they make their
// change in.
bool NVSRVServer::isCurrent(const Network::Connection* connection) const
{
    MutexLock lock(m_mutex);
    return connection && m_connection.get() == connection;
}

void NVSRVServer::afterConnect()
{
    const std::shared_ptr<Network::Connection> connection = getConnection();
    if (!connection)
        throw std::runtime_error("Disconnected");
    // Weak, because the connection keeps the handler and the server keeps the connection; a strong
    // pointer here would close a cycle and neither would be freed.
    const std::weak_ptr<NVSRVServer> weak = std::static_pointer_cast<NVSRVServer>(shared_from_this());
    // Serves as an identity to compare with m_connection and is not dereferenced by the handler.
    const Network::Connection* from = connection.get();
    // Installed before the first request is sent, so that no reply can arrive without a handler.
    connection->setEventHandler(
        [weak, from](Network::Connection::Event event, const Network::Connection::Payload& payload) {
            const std::shared_ptr<NVSRVServer> self = weak.lock();
            if (!self)
                return;
            if (event == Network::Connection::Event::Closed) {
                self->onConnectionClosed(from);
                return;
            }
            if (event != Network::Connection::Event::MessageArrived)
                return;
            if (const auto* message = std::get_if<std::shared_ptr<const Network::Message>>(&payload))
                if (*message)
                    self->onMessage(**message, from);
        });
    // The requests are sent without waiting for replies. The device list is asked for last, and
    // its reply is what ends CONNECTING.
    for (uint32_t command : {Cmd::SERVER_INFORMATION, Cmd::SERVER_FLAG_A, Cmd::SERVER_FLAG_B,
                             Cmd::SERVER_HELLO, Cmd::DEVICE_LIST}) {
        // Loaded once into a local, so a hook cleared at the same moment cannot turn null between
        // the test and the call.
        if (auto* hook = g_openingRequestHook.load())
            hook(*this, command);
        connection->sendMessage(Network::Message::newRequest(command, 0, nullptr));
    }
}

void NVSRVServer::onConnectionClosed(const Network::Connection* from)
{
    // The late end of a connection already replaced must not tear down its successor.
    if (isCurrent(from))
        disconnect(true);
}

void NVSRVServer::onMessage(const Network::Message& message, const Network::Connection* from)
{
    if (!isCurrent(from))
        return;
    const uint32_t command = message.command();
    if (auto* hook = g_messageCheckedHook.load())
        hook(*this, command);
    const bool error = message.isError();
    Network::DataUnpacker reader = message.unpacker();
    switch (command) {
    case Cmd::SERVER_HELLO:
        if (error)
            disconnect(true);
        break;
    case Cmd::SERVER_INFORMATION:
        if (error)
            disconnect(true);
        else
            readInformation(reader);
        break;
    case Cmd::SERVER_FLAG_A:
    case Cmd::SERVER_FLAG_B:
        // An error or an empty reply leaves the flag at its previous value.
        if (!error && reader.remaining() >= 1) {
            const bool value = reader.readBool();
            MutexLock lock(m_mutex);
            (command == Cmd::SERVER_FLAG_A ? m_flag1 : m_flag2) = value;
        }
        break;
    case Cmd::DEVICE_ADDED:
        addDevice(reader, from);
        break;
    case Cmd::DEVICE_REMOVED:
        removeDevice(reader.readU32(), from);
        break;
    case Cmd::DEVICE_LIST:
        if (error) {
            disconnect(true);
            break;
        }
        // A bad record ends the handling here: the records before it stay, and the server stays
        // CONNECTING until it is disconnected.
        while (reader.remaining() > 0)
            addDevice(reader.readBlock(), from);
        // Reached with an empty list too: a server without devices still becomes connected.
        reportConnected(from);
        break;
    case Cmd::DEVICE_OPENED_OR_CLOSED:
        deviceOpenedOrClosed(reader, from);
        break;
    default:
        break;
    }
}

// The fields must be read in wire order. Each is decoded without the lock and stored under a short
// one, so a getter can run in between and see some fields new and others still old.
void NVSRVServer::readInformation(Network::DataUnpacker& reader)
{
    // Each field is kept as soon as it is read: a short reply keeps what came before its end.
    Version version = Network::readVersion(reader, true);
    {
        MutexLock lock(m_mutex);
        m_version = std::move(version);
    }
    Version second = Network::readVersion(reader, true);
    {
        MutexLock lock(m_mutex);
        m_secondVersion = std::move(second);
    }
    setName(reader.readText());
    std::string description = reader.readText();
    {
        MutexLock lock(m_mutex);
        m_description = std::move(description);
    }
    // Four bytes for the number and sixteen for the identifier, checked together before either is
    // read.
    reader.require(20);
    reader.readU32(); // not interpreted
    std::array<uint8_t, 16> uuid {};
    for (uint8_t& byte : uuid)
        byte = reader.readU8();
    {
        MutexLock lock(m_mutex);
        morvak_core_uuid_copy(m_uuid.data(), uuid.data());
    }
    // Two blobs are passed over to reach the flag behind them.
    reader.readBlob();
    reader.readBlob();
    const bool infoFlag1 = reader.readBool();
    {
        MutexLock lock(m_mutex);
        m_infoFlag1 = infoFlag1;
    }
    // The second flag is optional; when it is missing, m_infoFlag2 keeps its value.
    if (reader.remaining() > 0) {
        const bool infoFlag2 = reader.readBool();
        MutexLock lock(m_mutex);
        m_infoFlag2 = infoFlag2;
    }
}

// Serves both the device list reply and the notice of a single new device. A serial number already
// listed is ignored, so a device named by both gets one entry.
void NVSRVServer::addDevice(Network::DataUnpacker record, const Network::Connection* from)
{
    // A second reader over the same record: the serial number is read from it, while the original
    // stays at the start for the item's constructor.
    Network::DataUnpacker peek = record;
    const uint32_t serialNumber = peek.readU32();
    bool tooMany = false;
    {
        MutexLock lock(m_mutex);
        if (m_connection.get() != from || m_devices.count(serialNumber))
            return;
        // Noted here and acted on below, after the lock is released, since disconnect leads back
        // to code that takes m_mutex. A known serial number has returned by now, so just a new
        // device can exceed the limit.
        tooMany = m_devices.size() >= MAX_DEVICES;
    }
    if (tooMany) {
        setLastError(CONNECT_FAILED);
        disconnect(true);
        return;
    }
    // Made before the lock (it reads the record); released after it when it is not listed.
    auto item
        = makeObject<DeviceListItemNVSRV>(std::static_pointer_cast<NVSRVServer>(shared_from_this()), record);
    // Held over both the map and the list, so that a removal or a sweep cannot come between the
    // two. The test is repeated because the lock was released while the item was made.
    MutexLock entries(m_entriesMutex);
    {
        MutexLock lock(m_mutex);
        if (m_connection.get() != from || m_devices.count(serialNumber))
            return;
        m_devices[serialNumber] = item;
    }
    if (m_deviceList)
        m_deviceList->add(item);
}

void NVSRVServer::removeDevice(uint32_t serialNumber, const Network::Connection* from)
{
    std::shared_ptr<DeviceListItemNVSRV> item;
    {
        MutexLock entries(m_entriesMutex);
        {
            MutexLock lock(m_mutex);
            // While `from` is current, every device here is one it listed: a gone connection
            // never takes out an entry the next one listed for the same serial number.
            auto it = m_devices.find(serialNumber);
            if (m_connection.get() != from || it == m_devices.end())
                return;
            // The map holds items weakly, so this may be empty; the entry is erased all the same
            // and the steps for the item are skipped.
            item = it->second.lock();
            m_devices.erase(it);
        }
        // Out of the list before the server can list the same serial number again.
        if (item && m_deviceList)
            m_deviceList->remove(item);
    }
    // Called with both mutexes released, since those told of the removal may call back into this
    // server.
    if (item)
        item->markRemoved();
}

void NVSRVServer::deviceOpenedOrClosed(Network::DataUnpacker& reader, const Network::Connection* from)
{
    // Two numbers of four bytes and one flag byte; the opener's text behind them is optional.
    reader.require(9);
    const uint32_t serialNumber = reader.readU32();
    const uint32_t mask = reader.readU32();
    const bool available = reader.readBool();
    const std::string opener = reader.remaining() > 0 ? reader.readText() : std::string {};
    // Exactly one bit must be set: masks 0 and 3 are ignored, while mask 4 gives index 2.
    if (!std::has_single_bit(mask))
        return;
    const auto index = static_cast<uint8_t>(std::countr_zero(mask));
    std::shared_ptr<DeviceListItemNVSRV> item;
    {
        MutexLock lock(m_mutex);
        auto it = m_devices.find(serialNumber);
        if (m_connection.get() == from && it != m_devices.end())
            item = it->second.lock();
    }
    // The entry is one `from` listed: should a disconnect come before the update, the update
    // reaches an entry already out of the list, never the next connection's.
    if (item)
        item->updateOpened(index, available, opener);
}

void NVSRVServer::reportConnected(const Network::Connection* from)
{
    bool changed = false;
    {
        // While `from` is current, a disconnect may have claimed the status but cannot have
        // ended, so no later attempt's CONNECTING can be what the change finds.
        MutexLock lock(m_mutex);
        changed = m_connection.get() == from && enterConnected();
    }
    // Announced after the lock is released, and just by the call that really made the change.
    if (changed)
        statusChanged();
}

// Takes whatever connection is current, unlike onFailedStart, which acts just while the given one
// still is.
void NVSRVServer::onDisconnect()
{
    sweep(nullptr);
}

void NVSRVServer::onFailedStart(const Network::Connection* connection)
{
    sweep(connection);
}

// Takes the connection and its devices out together. A null argument means no condition on the
// connection. Calling it again does no more, because the first call left the map and the
// connection pointer empty.
void NVSRVServer::sweep(const Network::Connection* only)
{
    // Declared first, so released last, outside every lock: the last holder of the connection
    // ends its events (allowed from its own handler).
    std::shared_ptr<Network::Connection> connection;
    std::vector<DeviceList::ItemPtr> items;
    {
        MutexLock entries(m_entriesMutex);
        std::map<uint32_t, std::weak_ptr<DeviceListItemNVSRV>> devices;
        {
            MutexLock lock(m_mutex);
            // While a connection is current, every device here is one it listed.
            if (only && m_connection.get() != only)
                return;
            devices.swap(m_devices);
            connection = std::move(m_connection);
        }
        // Out of the list before a new connection can list them again, in one step; newest
        // first, so the list finds each at its end (thousands of entries go linearly).
        for (auto it = devices.rbegin(); it != devices.rend(); ++it)
            if (auto item = it->second.lock())
                items.push_back(std::move(item));
        if (m_deviceList)
            m_deviceList->remove(items);
    }
    // The host hears of each removal with no lock held.
    for (const auto& item : items)
        item->markRemoved();
}

// The items are collected under the lock as strong pointers and asked after it is released, so no
// item is called with m_mutex held. Expired items are passed over.
bool NVSRVServer::isDeviceInUse() const
{
    std::vector<std::shared_ptr<DeviceListItemNVSRV>> items;
    {
        MutexLock lock(m_mutex);
        for (const auto& [serialNumber, weak] : m_devices)
            if (auto item = weak.lock())
                items.push_back(std::move(item));
    }
    return std::any_of(items.begin(), items.end(),
                       [](const auto& item) { return item->hasOpenedInstrument(); });
}

// Opens an additional connection to the same url and leaves m_connection alone. A nonzero result
// and an exception both come back as an empty pointer.
std::shared_ptr<Network::Connection> NVSRVServer::newConnection() const
{
    try {
        std::shared_ptr<Network::Connection> connection;
        if (Network::connectAndWait(getUrl(), connection) == 0)
            return connection;
    } catch (const std::exception&) {
    }
    return nullptr;
}

int NVSRVServer::boolProperty(bool value, const void* in, uint32_t inLength, void* out,
                              uint32_t* outLength) const
{
    if (!isBoolReading(in, inLength, out, outLength))
        return 4;
    static_cast<uint8_t*>(out)[0] = value ? 1 : 0;
    *outLength = 1;
    return 0;
}

// On entry *outLength is the room in out, on success the number of bytes written. Status 0 means
// done and 4 arguments of the wrong form; a refused reading leaves the output as it was.
int NVSRVServer::io(uint32_t id, const void* in, uint32_t inLength, void* out, uint32_t* outLength)
{
    switch (id) {
    case 0x90001: {
        if (in || inLength || !out || !outLength || *outLength < 8)
            return 4;
        uint64_t packed = 0;
        {
            MutexLock lock(m_mutex);
            // Copied under the lock, then written lowest byte first without it.
            packed = m_secondVersion.toUInt64();
        }
        for (int b = 0; b < 8; ++b)
            static_cast<uint8_t*>(out)[b] = static_cast<uint8_t>(packed >> (8 * b));
        *outLength = 8;
        return 0;
    }
    case 0x90002: {
        std::string suffix;
        {
            MutexLock lock(m_mutex);
            suffix = m_secondVersion.getSuffix();
        }
        // The suffix is written without a terminating zero, so the caller must go by the length.
        // An empty suffix succeeds with length 0, but out must still be given.
        if (in || inLength || !out || !outLength || *outLength < suffix.size())
            return 4;
        if (!suffix.empty())
            std::memcpy(out, suffix.data(), suffix.size());
        *outLength = static_cast<uint32_t>(suffix.size());
        return 0;
    }
    case 0x90003:
    case 0x90004:
    case 0x90009:
    case 0x9000C: {
        bool value = false;
        {
            MutexLock lock(m_mutex);
            value = id == 0x90003 ? m_infoFlag1
                : id == 0x90004   ? m_flag1
                : id == 0x90009   ? m_flag2
                                  : m_infoFlag2;
        }
        return boolProperty(value, in, inLength, out, outLength);
    }
    case 0x90005:
    case 0x90006:
    case 0x90007:
    case 0x90008:
        return entryExchange(id, in, inLength, out, outLength);
    default:
        return AbstractNVLPServer::io(id, in, inLength, out, outLength);
    }
}

int NVSRVServer::entryExchange(uint32_t id, const void* in, uint32_t inLength, void* out, uint32_t* outLength)
{
    // The arguments are checked before anything goes to the server.
    struct TextPair {
        // The input is two pointers to texts, not the texts themselves, so inLength is twice the
        // size of a pointer.
        const char* first;
        const char* second;
    };
    switch (id) {
    case 0x90005:
        if (!in || inLength != sizeof(TextPair) || !out || !outLength || *outLength < 1)
            return 4;
        break;
    case 0x90006:
        // A list needs room for at least one entry, while the single entry below asks for exactly
        // one entry's size.
        if (in || inLength || !out || !outLength || *outLength < SERVER_ENTRY_SIZE)
            return 4;
        break;
    case 0x90007:
        if (in || inLength || !out || !outLength || *outLength != SERVER_ENTRY_SIZE)
            return 4;
        break;
    default: // 0x90008
        if (in || inLength)
            return 4;
        // Clearing returns nothing, so an output argument is refused with a status of its own.
        if (out || outLength)
            return 5;
        break;
    }
    // This copy keeps the connection object alive during the wait, even if a disconnect drops
    // m_connection meanwhile.
    const std::shared_ptr<Network::Connection> connection = getConnection();
    if (!connection)
        return 1;
    auto* bytes = static_cast<uint8_t*>(out);
    if (id == 0x90005) {
        TextPair texts {};
        // Copied because the caller's buffer need not be aligned for pointers.
        std::memcpy(&texts, in, sizeof texts);
        Network::DataPacker payload;
        payload.writeText(texts.first ? texts.first : "");
        payload.writeText(texts.second ? texts.second : "");
        const auto reply = Network::requestAndWait(*connection, Cmd::SERVER_ENTRY_SET, &payload);
        // The byte is written for a refused set as well, so the caller gets both a 0 here and a
        // failing status.
        bytes[0] = reply->isError() ? 0 : 1;
        *outLength = 1;
        // A refused set says why through the status: a text the server will not store (its
        // invalid-value code) is an invalid value, a full table a failure.
        if (reply->isError())
            return reply->errorCode() == 7 ? 3 : 1;
        return 0;
    }
    const uint32_t command = id == 0x90006 ? Cmd::SERVER_ENTRY_LIST
        : id == 0x90007                    ? Cmd::SERVER_ENTRY_GET
                                           : Cmd::SERVER_ENTRY_CLEAR;
    const auto reply = Network::requestAndWait(*connection, command);
    if (reply->isError())
        return 1;
    if (id == 0x90008)
        return 0;
    Network::DataUnpacker reader = reply->unpacker();
    if (id == 0x90007) {
        // An empty reply means there is no entry: success with length 0, which the caller must
        // tell apart from a filled one.
        if (reader.remaining() == 0) {
            *outLength = 0;
            return 0;
        }
        const auto first = reader.readBlob();
        const auto second = reader.readBlob();
        writeServerEntry(bytes, first.data, first.size, second.data, second.size, reader);
        *outLength = SERVER_ENTRY_SIZE;
        return 0;
    }
    // Rounded down to whole entries: a buffer for two and a half entries takes two. Entries beyond
    // that are left out without an error.
    const uint32_t room = *outLength / SERVER_ENTRY_SIZE;
    uint32_t filled = 0;
    while (filled < room && reader.remaining() > 0) {
        // Each entry has its own block, so data behind the fields read here does not shift the
        // next entry.
        Network::DataUnpacker entry = reader.readBlock();
        const auto first = entry.readBlob();
        const auto second = entry.readBlob();
        writeServerEntry(bytes + std::size_t(filled) * SERVER_ENTRY_SIZE, first.data, first.size, second.data,
                         second.size, entry);
        ++filled;
    }
    *outLength = filled * SERVER_ENTRY_SIZE;
    return 0;
}

} // namespace Morvak
