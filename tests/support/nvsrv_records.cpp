#include "nvsrv_records.h"

#include <span>

namespace Morvak::Testing::Nvsrv {

namespace {

// The server ends its information with the reserved word, the identifier, two blobs and two
// flags; it writes the word as 0 and the blobs empty, which these tests vary.
constexpr std::size_t SERVED_INFORMATION_TAIL = 4 + 16 + 4 + 4 + 1 + 1;

Wire::DeviceRecord wireRecord(const DeviceRecord& record)
{
    return {{record.serialNumber, record.productId, record.name, record.shortName, record.nameSuffix,
             record.version, record.calibrationDate},
            record.typeMask,
            record.availableMask,
            record.members,
            record.openers};
}

// Where the server's record begins its contained blob, the last field before the openers: the
// record of another product, without openers, ends with that blob empty (its length alone).
std::size_t containedBlobAt(Wire::DeviceRecord record)
{
    record.identity.productId = 0;
    record.openers.clear();
    return Wire::deviceRecord(record).size() - 4;
}

} // namespace

Bytes serverInformation(const ServerInformation& info)
{
    Wire::ServerInformation head;
    head.version = info.version;
    head.secondVersion = info.secondVersion;
    head.name = info.name;
    head.description = info.description;
    const Bytes served = Wire::serverInformation(head);
    Wire::Writer out;
    out.raw(std::span(served).first(served.size() - SERVED_INFORMATION_TAIL));
    out.u32(info.reserved);
    out.raw(info.uuid);
    out.blob(info.blob1);
    out.blob(info.blob2);
    out.boolean(info.infoFlag1);
    if (info.infoFlag2)
        out.boolean(*info.infoFlag2);
    return out.take();
}

Bytes deviceRecord(const DeviceRecord& record)
{
    const Wire::DeviceRecord wire = wireRecord(record);
    const Bytes bytes = Wire::deviceRecord(wire);
    if (!record.containedBlob)
        return bytes;
    Wire::Writer out;
    out.raw(std::span(bytes).first(containedBlobAt(wire)));
    out.blob(*record.containedBlob);
    for (const std::string& opener : record.openers)
        out.text(opener);
    return out.take();
}

Bytes memberBlob(const std::vector<Member>& members)
{
    DeviceRecord record;
    record.productId = 2;
    record.members = members;
    const Wire::DeviceRecord wire = wireRecord(record);
    const Bytes bytes = Wire::deviceRecord(wire);
    // The blob's content, past its length.
    return Bytes(bytes.begin() + std::ptrdiff_t(containedBlobAt(wire) + 4), bytes.end());
}

Bytes deviceList(const std::vector<Bytes>& records)
{
    return Wire::deviceList(records);
}

Bytes openedChange(uint32_t serialNumber, uint32_t mask, bool available, std::optional<std::string> opener)
{
    // The server sets one bit and writes the opener exactly when the type is taken.
    Wire::Writer out;
    out.u32(serialNumber);
    out.u32(mask);
    out.boolean(available);
    if (opener)
        out.text(*opener);
    return out.take();
}

Bytes entryList(const std::vector<Entry>& entries)
{
    return Wire::entryList(entries);
}

Bytes singleEntry(const Entry& entry)
{
    return Wire::singleEntry(entry);
}

} // namespace Morvak::Testing::Nvsrv
