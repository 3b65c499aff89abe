#include "nvsrv_records.h"

namespace Morvak::Testing::Nvsrv {

namespace {

void put(Bytes& out, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putText(Bytes& out, const std::string& text)
{
    put(out, text.size(), 4);
    out.insert(out.end(), text.begin(), text.end());
}

void putBlob(Bytes& out, const Bytes& blob)
{
    put(out, blob.size(), 4);
    out.insert(out.end(), blob.begin(), blob.end());
}

// Build, release, minor, major: the little-endian image of the packed 64-bit form.
void putVersion(Bytes& out, const WireVersion& version, bool withSuffix)
{
    put(out, version.build, 2);
    put(out, version.release, 2);
    put(out, version.minor, 2);
    put(out, version.major, 2);
    if (withSuffix)
        putText(out, version.suffix);
}

// The three ids and three texts both record kinds begin with.
void putIdentity(Bytes& out, uint32_t serialNumber, uint32_t productId, uint32_t extraId,
                 const std::string& name, const std::string& shortName, const std::string& third)
{
    put(out, serialNumber, 4);
    put(out, productId, 4);
    put(out, extraId, 4);
    putText(out, name);
    putText(out, shortName);
    putText(out, third);
}

void putEntryBody(Bytes& out, const Entry& entry)
{
    putText(out, entry.first);
    putText(out, entry.second);
    for (uint32_t value : entry.values)
        put(out, value, 4);
}

} // namespace

Bytes serverInformation(const ServerInformation& info)
{
    Bytes out;
    putVersion(out, info.version, true);
    putVersion(out, info.secondVersion, true);
    putText(out, info.name);
    putText(out, info.description);
    put(out, info.reserved, 4);
    out.insert(out.end(), info.uuid.begin(), info.uuid.end());
    putBlob(out, info.blob1);
    putBlob(out, info.blob2);
    put(out, info.infoFlag1 ? 1 : 0, 1);
    if (info.infoFlag2)
        put(out, *info.infoFlag2 ? 1 : 0, 1);
    return out;
}

Bytes memberBlob(const std::vector<Member>& members)
{
    Bytes out;
    put(out, members.size(), 4);
    for (const Member& member : members) {
        Bytes body;
        putIdentity(body, member.serialNumber, member.productId, member.extraId, member.name,
                    member.shortName, member.shortestName);
        putVersion(body, member.skipped, false);
        putVersion(body, member.version, false);
        put(body, member.calibrationDate, 4);
        put(body, member.channelCount, 2);
        putBlob(out, body);
    }
    return out;
}

Bytes deviceRecord(const DeviceRecord& record)
{
    Bytes out;
    putIdentity(out, record.serialNumber, record.productId, record.extraId, record.name, record.shortName,
                record.nameSuffix);
    putVersion(out, record.skipped1, false);
    putVersion(out, record.skipped2, false);
    putVersion(out, record.version, false);
    put(out, record.calibrationDate, 4);
    put(out, record.typeMask, 4);
    put(out, record.reserved, 8);
    put(out, record.availableMask, 4);
    putBlob(out, record.containedBlob);
    for (const std::string& opener : record.openers)
        putText(out, opener);
    return out;
}

Bytes deviceList(const std::vector<Bytes>& records)
{
    Bytes out;
    for (const Bytes& record : records)
        putBlob(out, record);
    return out;
}

Bytes openedChange(uint32_t serialNumber, uint32_t mask, bool available, std::optional<std::string> opener)
{
    Bytes out;
    put(out, serialNumber, 4);
    put(out, mask, 4);
    put(out, available ? 1 : 0, 1);
    if (opener)
        putText(out, *opener);
    return out;
}

Bytes entryList(const std::vector<Entry>& entries)
{
    Bytes out;
    for (const Entry& entry : entries) {
        Bytes body;
        putEntryBody(body, entry);
        putBlob(out, body);
    }
    return out;
}

Bytes singleEntry(const Entry& entry)
{
    Bytes out;
    putEntryBody(out, entry);
    return out;
}

} // namespace Morvak::Testing::Nvsrv
