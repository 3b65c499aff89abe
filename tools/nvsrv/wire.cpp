/*
 * Lays out protocol messages as little-endian bytes and reads requests back from them. An encoder
 * fills a local Writer field by field in wire order and moves the result out with take(); nested
 * parts are built in a Writer of their own and appended behind a byte count. Decoders walk a
 * Reader whose reads all go through Reader::take(), which checks the bounds and advances the
 * position, so fields must be read in exactly the order they were written. Running short throws
 * ShortPayload, which some request readers turn into nullopt and others pass to their caller.
 */
#include "wire.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace Nvsrv::Wire {

// Emits the lowest byte first whatever the host's byte order: 0x0102 with size 2 becomes 02 01.
// The size may be at most 8, the width of the value.
void Writer::put(uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Writer::f64(double value)
{
    // The bit pattern travels unchanged, so NaN, infinities and negative zero survive the trip.
    u64(std::bit_cast<uint64_t>(value));
}

void Writer::doubles(std::span<const double> values)
{
    // Made to size: a reply of millions of rates is queued as it is, not in a buffer grown to twice it.
    reserve(4 + 8 * values.size());
    u32(static_cast<uint32_t>(values.size()));
    for (double value : values)
        f64(value);
}

void Writer::blob(std::span<const uint8_t> bytes)
{
    u32(static_cast<uint32_t>(bytes.size()));
    raw(bytes);
}

void Writer::text(const std::string& value)
{
    blob({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

void Writer::bits(const std::vector<bool>& values)
{
    u32(static_cast<uint32_t>(values.size()));
    // Rounded up to whole bytes, so 9 flags take 2 bytes and flag 8 is the top bit of the second
    // one. Spare bits stay zero.
    Bytes packed((values.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i])
            packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | (0x80 >> (i % 8)));
    // Appended without a byte count, because the reader derives it from the bit count already
    // written.
    raw(packed);
}

std::span<const uint8_t> Reader::take(std::size_t count)
{
    // Comparing with what remains, rather than adding count to the position, cannot overflow on a
    // huge count. A failed take leaves the position where it was.
    if (count > remaining())
        throw ShortPayload();
    const auto part = m_bytes.subspan(m_position, count);
    m_position += count;
    // The span points into the payload and owns nothing, so callers that keep the bytes must copy
    // them.
    return part;
}

uint8_t Reader::u8()
{
    return take(1)[0];
}

uint32_t Reader::u32()
{
    const auto part = take(4);
    // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
    // be shifted into the sign bit.
    return uint32_t(part[0]) | uint32_t(part[1]) << 8 | uint32_t(part[2]) << 16 | uint32_t(part[3]) << 24;
}

uint16_t Reader::u16()
{
    const auto part = take(2);
    return static_cast<uint16_t>(part[0] | part[1] << 8);
}

uint64_t Reader::u64()
{
    // Read in a statement of its own, since the operands of | have no fixed evaluation order and
    // the low half must be taken first.
    const uint64_t low = u32();
    return low | uint64_t(u32()) << 32;
}

double Reader::f64()
{
    return std::bit_cast<double>(u64());
}

double Reader::finite()
{
    // The eight bytes are consumed even when the check fails. NotFinite derives from ShortPayload,
    // so a handler for the latter catches both.
    const double value = f64();
    if (!std::isfinite(value))
        throw NotFinite();
    return value;
}

std::vector<bool> Reader::bits()
{
    const uint32_t count = u32();
    // Widened to 64 bits so that a count near the uint32 maximum does not wrap when 7 is added.
    // Taking the bytes before the vector is made means a count the payload cannot back throws
    // without a large allocation.
    const auto packed = take((uint64_t(count) + 7) / 8);
    std::vector<bool> values(count);
    for (uint32_t i = 0; i < count; ++i)
        values[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
    return values;
}

std::string Reader::text()
{
    const auto part = take(u32());
    return {part.begin(), part.end()};
}

namespace {

// Four uint16 from the low end of the packed form: build, release, minor, major.
void writeVersion(Writer& out, const Version& version, bool withSuffix)
{
    out.u16(version.build);
    out.u16(version.release);
    out.u16(version.minor);
    out.u16(version.major);
    // Without the suffix not even an empty length is written, so the version is exactly 8 bytes.
    if (withSuffix)
        out.text(version.suffix);
}

// The identity both records start with: serial number, product id, extra id and three names.
void writeIdentity(Writer& out, uint32_t serialNumber, uint32_t productId, const std::string& name,
                   const std::string& shortName, const std::string& third)
{
    out.u32(serialNumber);
    out.u32(productId);
    out.u32(0); // extra id
    out.text(name);
    out.text(shortName);
    out.text(third);
    writeVersion(out, {}, false); // not kept by the client
}

Bytes member(const Member& m)
{
    Writer out;
    writeIdentity(out, m.serialNumber, m.productId, m.name, m.shortName, m.shortestName);
    // Follows the zero version that ends writeIdentity, so 16 zero bytes stand before the
    // calibration date.
    writeVersion(out, {}, false);
    out.u32(m.calibrationDate);
    out.u16(m.channelCount);
    return out.take();
}

// Writes no length of its own: entryList wraps the body in a blob, while singleEntry sends it
// bare.
void writeEntryBody(Writer& out, const Entry& entry)
{
    out.text(entry.first);
    out.text(entry.second);
    for (uint32_t value : entry.values)
        out.u32(value);
}

} // namespace

Bytes identityBlock(const Identity& identity)
{
    Writer out;
    writeIdentity(out, identity.serialNumber, identity.productId, identity.name, identity.shortName,
                  identity.nameSuffix);
    // Comes after the one zero version from writeIdentity; deviceRecord has two before the real
    // version.
    writeVersion(out, identity.version, false);
    out.u32(identity.calibrationDate);
    return out.take();
}

Bytes serverInformation(const ServerInformation& info)
{
    Writer out;
    writeVersion(out, info.version, true);
    writeVersion(out, info.secondVersion, true);
    out.text(info.name);
    out.text(info.description);
    out.u32(0); // not interpreted by the client
    // Raw, as the size is fixed at 16 bytes and needs no count.
    out.raw(info.uuid);
    out.blob({});
    out.blob({});
    out.boolean(info.infoFlag1);
    out.boolean(info.infoFlag2);
    return out.take();
}

Bytes deviceRecord(const DeviceRecord& record)
{
    Writer out;
    writeIdentity(out, record.identity.serialNumber, record.identity.productId, record.identity.name,
                  record.identity.shortName, record.identity.nameSuffix);
    writeVersion(out, {}, false); // also skipped
    writeVersion(out, record.identity.version, false);
    out.u32(record.identity.calibrationDate);
    out.u32(record.typeMask);
    out.u64(0); // not interpreted by the client
    out.u32(record.availableMask);
    Writer contained;
    // For other product ids the blob below is empty, a bare zero length. Product id 2 without
    // members still sends a 4-byte blob holding the count 0.
    if (record.identity.productId == 2) {
        contained.u32(static_cast<uint32_t>(record.members.size()));
        for (const Member& m : record.members)
            contained.blob(member(m));
    }
    out.blob(contained.bytes());
    // No count precedes these texts, so their number and order must agree with the types set in
    // typeMask but clear in availableMask.
    for (const std::string& opener : record.openers)
        out.text(opener);
    return out.take();
}

Bytes deviceList(const std::vector<Bytes>& records)
{
    Writer out;
    // The list ends where the payload ends; no records give an empty payload.
    for (const Bytes& record : records)
        out.blob(record);
    return out.take();
}

Bytes openedChange(uint32_t serialNumber, unsigned typeIndex, bool available, const std::string& opener)
{
    Writer out;
    out.u32(serialNumber);
    // The index must be below 32 for the shift to be defined; index 3 gives the mask 8.
    out.u32(uint32_t(1) << typeIndex);
    out.boolean(available);
    if (!available)
        out.text(opener);
    return out.take();
}

std::optional<Entry> readEntrySet(std::span<const uint8_t> payload)
{
    Reader in(payload);
    Entry entry;
    try {
        entry.first = in.text();
        entry.second = in.text();
    } catch (const ShortPayload&) {
        return std::nullopt;
    }
    // Leftover bytes reject the request. In an accepted one the five values keep their zeros, as
    // the request does not carry them.
    if (in.remaining() != 0)
        return std::nullopt;
    return entry;
}

Bytes entryList(const std::vector<Entry>& entries)
{
    Writer out;
    for (const Entry& entry : entries) {
        Writer body;
        writeEntryBody(body, entry);
        out.blob(body.bytes());
    }
    return out.take();
}

Bytes singleEntry(const std::optional<Entry>& entry)
{
    Writer out;
    if (entry)
        writeEntryBody(out, *entry);
    return out.take();
}

std::optional<uint32_t> readOpenRequest(std::span<const uint8_t> payload)
{
    // 4 + 1 + 4 bytes. With the size settled the read below cannot throw; the last five bytes are
    // not examined.
    if (payload.size() != 9)
        return std::nullopt;
    return Reader(payload).u32();
}

IoRequest readIoRequest(std::span<const uint8_t> payload)
{
    Reader in(payload);
    IoRequest request;
    request.id = in.u32();
    const auto input = in.take(in.u32());
    // Copied, because the span only views the payload and the request may outlive it.
    request.input.assign(input.begin(), input.end());
    request.replyLimit = in.u32();
    return request;
}

Bytes ioReply(std::span<const uint8_t> output)
{
    Writer out;
    out.blob(output);
    return out.take();
}

Bytes deviceEvent(uint32_t event, uint32_t value)
{
    Writer out;
    out.u32(event);
    out.u32(value);
    return out.take();
}

Bytes batteryState(const Battery& battery)
{
    Writer out;
    out.boolean(battery.present);
    // Negative values travel as two's complement: a charge of -1 is the byte 0xFF, a time of -1
    // four of them.
    out.u8(static_cast<uint8_t>(battery.charge));
    out.u32(static_cast<uint32_t>(battery.timeToEmpty));
    out.u32(static_cast<uint32_t>(battery.timeToFull));
    out.boolean(battery.charging);
    out.boolean(battery.broken);
    out.boolean(battery.chargerConnected);
    return out.take();
}

Names splitNames(const std::string& name, const std::string& shortName, const std::string& shortest)
{
    Names names;
    names.shortName = shortest;
    // With "AB5-X" and "AB5" the suffix is "-X", and a name "Model AB5-X" is cut to "Model AB5".
    // If the short name does not start with the shortest one, the suffix is empty and the name
    // stays whole.
    names.suffix = shortName.starts_with(shortest) ? shortName.substr(shortest.size()) : std::string {};
    names.name = name.ends_with(names.suffix) ? name.substr(0, name.size() - names.suffix.size()) : name;
    return names;
}

uint32_t calibrationDateToWire(uint32_t hostDate)
{
    // Swaps the 16-bit halves, then the two bytes of the new low half: 0x11223344 becomes
    // 0x33442211.
    const uint32_t high = hostDate & 0xFFFF;
    const uint32_t swappedLow = hostDate >> 16;
    const uint32_t low = ((swappedLow & 0xFF) << 8) | (swappedLow >> 8);
    return (high << 16) | low;
}

} // namespace Nvsrv::Wire
