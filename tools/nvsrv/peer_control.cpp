/*
 * Serves control connections: it answers server information, the device list and the shared entry
 * table, and tells control clients when devices come and go. Each connection runs a loop that
 * takes one request, queues its reply in the session's outbox and fetches the next. The library's
 * device notices arrive as callbacks and reach the outboxes through the broadcast functions
 * instead. The entry table, the opened instruments and the session list are used under m_mutex.
 * Device records are built without that lock held, because building one takes it for a moment
 * itself.
 */
#include "peer.h"

#include "instrument_session.h"
#include "peer_session.h"

#include "libmorvakhw.h"

namespace Nvsrv {

using MorvakNwPeer::PeerConnection;
using Received = PeerConnection::Received;

namespace {

// A list reply carries the whole entry table: bounded so that it fits a control connection's
// room, and a client that does not read holds at most the room and one such reply.
static_assert(entryListLimit(EntryLimits {}) <= Outbox::CONTROL.roomBytes);

// Binds the item so that the getter takes just a buffer and a length, the form libraryText works
// with; memberText does the same with an item and a serial number.
std::string itemText(uint32_t (*getter)(uint32_t, char*, uint32_t), uint32_t item)
{
    return libraryText([&](char* buffer, uint32_t length) { return getter(item, buffer, length); });
}

std::string memberText(uint32_t (*getter)(uint32_t, uint32_t, char*, uint32_t), uint32_t item,
                       uint32_t serial)
{
    return libraryText([&](char* buffer, uint32_t length) { return getter(item, serial, buffer, length); });
}

Wire::Version libraryVersion()
{
    const morvak_hw_version* v = morvak_hw_get_version();
    // Without a version from the library the reply still goes out, with a default-constructed
    // version. A null extra text becomes an empty string, since a std::string must not be built
    // from a null pointer.
    if (!v)
        return {};
    return {v->major, v->minor, v->release, v->build, v->extra ? v->extra : ""};
}

} // namespace

// The first request was already read by the caller, so it is answered before next is asked for
// more. The loop ends when next returns nothing.
void Peer::serveControl(Session& session, Received first)
{
    // From here on broadcastLocked includes this session, so a notice may be queued even before
    // the first reply.
    session.control = true;
    std::optional<Received> request = std::move(first);
    while (request) {
        answerControl(session, *request);
        request = next(session);
    }
}

void Peer::answerControl(Session& session, const Received& request)
{
    Outbox& out = *session.outbox;
    switch (request.command) {
    case Wire::SERVER_HELLO:
        out.reply(request.id, request.command);
        break;
    case Wire::SERVER_INFORMATION: {
        Wire::ServerInformation info;
        info.version = libraryVersion();
        info.secondVersion = info.version;
        info.name = m_options.name;
        info.description = m_options.description;
        info.uuid = m_uuid;
        out.reply(request.id, request.command, Wire::serverInformation(info));
        break;
    }
    case Wire::SERVER_FLAG_1:
    case Wire::SERVER_FLAG_2:
        // Both flags get the same fixed payload, whatever the request carries.
        out.reply(request.id, request.command, {0});
        break;
    case Wire::DEVICE_LIST:
        out.reply(request.id, request.command, deviceListReply());
        break;
    case Wire::ENTRY_SET: {
        std::optional<Wire::Entry> entry = Wire::readEntrySet(request.payload);
        if (!entry) {
            out.errorReply(request.id, request.command, Wire::INVALID_VALUE);
            break;
        }
        // Declared outside the locked block so that the reply is queued after m_mutex is released.
        EntryTable::SetResult result;
        {
            std::lock_guard lock(m_mutex);
            // Each entry command expires old entries first, under the same lock as its own step,
            // so that it never works on an entry already due to go.
            expireEntriesLocked();
            result = m_entries.set(std::move(*entry), session.address);
        }
        if (result == EntryTable::SetResult::Stored)
            out.reply(request.id, request.command);
        else
            out.errorReply(request.id, request.command,
                           result == EntryTable::SetResult::TextTooLong ? Wire::INVALID_VALUE : Wire::FAILED);
        break;
    }
    case Wire::ENTRY_LIST: {
        std::vector<Wire::Entry> entries;
        {
            std::lock_guard lock(m_mutex);
            expireEntriesLocked();
            // The entries are taken out under the lock and encoded after it, which keeps the time
            // other sessions wait short.
            entries = m_entries.list();
        }
        out.reply(request.id, request.command, Wire::entryList(entries));
        break;
    }
    case Wire::ENTRY_GET: {
        std::optional<Wire::Entry> entry;
        {
            std::lock_guard lock(m_mutex);
            expireEntriesLocked();
            entry = m_entries.current();
        }
        out.reply(request.id, request.command, Wire::singleEntry(entry));
        break;
    }
    case Wire::ENTRY_CLEAR: {
        std::lock_guard lock(m_mutex);
        expireEntriesLocked();
        m_entries.clear();
        out.reply(request.id, request.command);
        break;
    }
    // An open request sent on a control connection also ends up here: it is refused and the
    // connection goes on.
    default:
        out.errorReply(request.id, request.command, Wire::NOT_SUPPORTED);
        break;
    }
}

void Peer::broadcast(uint16_t command, const Wire::Bytes& payload)
{
    std::lock_guard lock(m_mutex);
    broadcastLocked(command, payload);
}

// The caller must hold m_mutex, which guards the session list. serveDevice calls this directly so
// that a notice is queued under the same lock as the change it reports. Device connections are
// passed over because their control flag stays false.
void Peer::broadcastLocked(uint16_t command, const Wire::Bytes& payload)
{
    for (const auto& session : m_sessions)
        if (session->control.load() && session->outbox)
            session->outbox->push(command, payload);
}

Wire::Bytes Peer::deviceListReply()
{
    std::vector<Wire::Bytes> records;
    const uint32_t count = morvak_hw_devicelist_get_count();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
        if (item == 0)
            continue; // left the list meanwhile
        records.push_back(Wire::deviceRecord(recordOf(item)));
        // Each item obtained from the list is a handle that must be closed, once its record has
        // been built.
        morvak_hw_object_close(item);
    }
    return Wire::deviceList(records);
}

// The caller keeps ownership of the item and closes it. It must not hold m_mutex, which is locked
// here for each type looked up.
Wire::DeviceRecord Peer::recordOf(uint32_t item)
{
    Wire::DeviceRecord record;
    record.identity.serialNumber = morvak_hw_devicelistitem_get_serial_number(item);
    record.identity.productId = morvak_hw_devicelistitem_get_product_id(item);
    // The item functions append the model variant text to the name and the short name; the
    // record carries it once, as its own field.
    const std::string name = itemText(morvak_hw_devicelistitem_get_name, item);
    const std::string shortName = itemText(morvak_hw_devicelistitem_get_name_short, item);
    const std::string shortest = itemText(morvak_hw_devicelistitem_get_name_shortest, item);
    Wire::Names names = Wire::splitNames(name, shortName, shortest);
    record.identity.name = std::move(names.name);
    record.identity.shortName = std::move(names.shortName);
    record.identity.nameSuffix = std::move(names.suffix);
    record.identity.calibrationDate
        = Wire::calibrationDateToWire(morvak_hw_devicelistitem_get_calibration_date(item));
    record.typeMask = morvak_hw_devicelistitem_get_types(item);
    for (unsigned type = 0; type < 2; ++type) {
        // Type 0 gives bit 1 and type 1 gives bit 2, so a typeMask of 3 examines both and a
        // typeMask of 2 only the second.
        const uint32_t bit = uint32_t(1) << type;
        if (!(record.typeMask & bit))
            continue;
        std::optional<std::string> opener;
        {
            std::lock_guard lock(m_mutex);
            // serveDevice enters the same serial number and type before it opens the instrument,
            // so one still being opened already counts as taken.
            const auto it = m_opened.find({record.identity.serialNumber, type});
            if (it != m_opened.end())
                opener = it->second.opener;
        }
        // This server's own record is consulted first, and the library is asked only when there is
        // none. Openers are added only for types that are not available, in type order: with
        // typeMask 3 and availableMask 1, the single opener belongs to type 1.
        if (!opener && morvak_hw_devicelistitem_can_open(item, bit))
            record.availableMask |= bit;
        else
            record.openers.push_back(opener ? *opener : libraryText([&](char* buffer, uint32_t length) {
                return morvak_hw_devicelistitem_opened_by(item, bit, buffer, length);
            }));
    }
    if (record.identity.productId == 2) {
        // The first call passes no buffer and only yields the count; the second fills the vector
        // sized from it. A count of zero leaves the record without members.
        const uint32_t count = morvak_hw_devicelistitem_get_contained_serial_numbers(item, nullptr, 0);
        std::vector<uint32_t> serials(count);
        if (count)
            morvak_hw_devicelistitem_get_contained_serial_numbers(item, serials.data(), count);
        for (uint32_t serial : serials) {
            Wire::Member member;
            member.serialNumber = serial;
            member.productId = morvak_hw_devicelistitemcombined_get_product_id(item, serial);
            member.name = memberText(morvak_hw_devicelistitemcombined_get_name, item, serial);
            member.shortName = memberText(morvak_hw_devicelistitemcombined_get_name_short, item, serial);
            member.shortestName
                = memberText(morvak_hw_devicelistitemcombined_get_name_shortest, item, serial);
            member.calibrationDate = Wire::calibrationDateToWire(
                morvak_hw_devicelistitemcombined_get_calibration_date(item, serial));
            member.channelCount
                = morvak_hw_devicelistitemcombined_get_oscilloscope_channel_count(item, serial);
            record.members.push_back(std::move(member));
        }
    }
    return record;
}

// A library callback whose data is the Peer. The record is complete before the item is closed, and
// m_mutex is taken only afterwards, by broadcast.
void Peer::deviceAdded(void* data, uint32_t, uint32_t serialNumber)
{
    auto* self = static_cast<Peer*>(data);
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serialNumber);
    if (item == 0)
        return; // gone again before this notice
    const Wire::Bytes record = Wire::deviceRecord(self->recordOf(item));
    morvak_hw_object_close(item);
    self->broadcast(Wire::DEVICE_ADDED, record);
}

// The notice carries the serial number alone, so nothing has to be looked up for a device that has
// already left the list.
void Peer::deviceRemoved(void* data, uint32_t, uint32_t serialNumber)
{
    Wire::Writer payload;
    payload.u32(serialNumber);
    static_cast<Peer*>(data)->broadcast(Wire::DEVICE_REMOVED, payload.bytes());
}

} // namespace Nvsrv
