// The server side of the instrument-server protocol: the payloads morvak-nvsrv writes and the
// requests it reads, each laid out as the client reads it. Written on their own from the message
// tables; only the little-endian writer and reader below are shared between encoders and decoders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Nvsrv::Wire {

using Bytes = std::vector<uint8_t>;

// Commands of the control connection and of device connections.
enum Command : uint16_t {
    SERVER_HELLO = 0x101,
    OPEN_OSCILLOSCOPE = 0x102,
    OPEN_GENERATOR = 0x103,
    SERVER_INFORMATION = 0x105,
    SERVER_FLAG_1 = 0x109,
    ENTRY_SET = 0x10A,
    ENTRY_LIST = 0x10B,
    ENTRY_GET = 0x10C,
    ENTRY_CLEAR = 0x10D,
    SERVER_FLAG_2 = 0x10E,
    DEVICE_ADDED = 0x205,
    DEVICE_REMOVED = 0x206,
    DEVICE_LIST = 0x207,
    DEVICE_OPENED = 0x208,
    DEVICE_EVENT = 0x300,
    DEVICE_IO = 0x301,
    DEVICE_BATTERY_STATE = 0x302,
};

// Error codes of error replies. The client maps 6 and 7 of a device io to "id not supported"
// and "invalid value"; 5 answers an open of a device that has left the list.
enum ErrorCode : uint16_t {
    FAILED = 1,
    IN_USE = 4,
    DEVICE_GONE = 5,
    NOT_SUPPORTED = 6,
    INVALID_VALUE = 7,
};

// A read past the end of a payload.
class ShortPayload : public std::out_of_range {
public:
    ShortPayload() : std::out_of_range("payload too short") { }
};

// A real number that is not finite (NaN, an infinity) where the library's C boundary takes finite
// ones only: the request is refused as one that does not hold what it should.
class NotFinite : public ShortPayload {
public:
    NotFinite() = default;
};

class Writer {
public:
    // Room for `count` more bytes, so that a large payload is laid out without moving.
    void reserve(std::size_t count) { m_bytes.reserve(m_bytes.size() + count); }
    void u8(uint8_t value) { m_bytes.push_back(value); }
    void boolean(bool value) { u8(value ? 1 : 0); }
    void u16(uint16_t value) { put(value, 2); }
    void u32(uint32_t value) { put(value, 4); }
    void u64(uint64_t value) { put(value, 8); }
    void f64(double value);
    // [uint32 n][n doubles]
    void doubles(std::span<const double> values);
    void raw(std::span<const uint8_t> bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }
    // [uint32 n][n bytes]; texts and blobs travel alike.
    void blob(std::span<const uint8_t> bytes);
    void text(const std::string& value);
    // [uint32 bit count][the bits, bit i in byte i/8 at bit 7 - i%8].
    void bits(const std::vector<bool>& values);
    // [uint32 n][the nested bytes]
    void block(const Writer& nested) { blob(nested.bytes()); }
    const Bytes& bytes() const { return m_bytes; }
    Bytes take() { return std::move(m_bytes); }

private:
    void put(uint64_t value, int size);
    Bytes m_bytes;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : m_bytes(bytes) { }
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    double f64();
    // An f64 that must be finite; throws NotFinite otherwise.
    double finite();
    std::span<const uint8_t> take(std::size_t count);
    std::string text();
    // A bit set as Writer::bits writes it.
    std::vector<bool> bits();
    // [uint32 n][n bytes] read as a nested reader.
    Reader block() { return Reader(take(u32())); }
    std::size_t remaining() const { return m_bytes.size() - m_position; }

private:
    std::span<const uint8_t> m_bytes;
    std::size_t m_position = 0;
};

struct Version {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t release = 0;
    uint16_t build = 0;
    std::string suffix; // written only where the message carries one
};

// Reply to 0x105.
struct ServerInformation {
    Version version;
    Version secondVersion;
    std::string name;
    std::string description;
    std::array<uint8_t, 16> uuid {};
    bool infoFlag1 = false;
    bool infoFlag2 = false;
};
Bytes serverInformation(const ServerInformation& info);

// The instrument's identity, as the information replies of both families start and as a device
// record carries it (with one more skipped version before `version`).
struct Identity {
    uint32_t serialNumber = 0;
    uint32_t productId = 0;
    std::string name;
    std::string shortName;
    std::string nameSuffix;
    Version version;
    uint32_t calibrationDate = 0; // as the instrument packs it
};
// The identity block of those replies.
Bytes identityBlock(const Identity& identity);

// The instrument's own Verify twin as both families' information replies carry it, for the client
// to rebuild; kind 0 is none (the client then asks the server its verify questions).
struct VerifyTwin {
    uint32_t kind = 0;
    uint32_t version = 0;
    Bytes state;
};

// One member of a combined instrument (inside a record of product id 2).
struct Member {
    uint32_t serialNumber = 0;
    uint32_t productId = 0;
    std::string name;
    std::string shortName;
    std::string shortestName;
    uint32_t calibrationDate = 0; // as the instrument packs it
    uint16_t channelCount = 0;
};

// One device record (0x205, and each record of the 0x207 reply).
struct DeviceRecord {
    Identity identity;
    uint32_t typeMask = 0;
    uint32_t availableMask = 0;
    std::vector<Member> members;      // written for product id 2 only
    std::vector<std::string> openers; // one per offered type that is taken, ascending
};
Bytes deviceRecord(const DeviceRecord& record);
// The 0x207 reply: each record as [uint32 n][n bytes].
Bytes deviceList(const std::vector<Bytes>& records);
// 0x208: the device, the type's bit, whether it is free and, when it is taken, by whom.
Bytes openedChange(uint32_t serialNumber, unsigned typeIndex, bool available, const std::string& opener);

struct Entry {
    std::string first;
    std::string second;
    std::array<uint32_t, 5> values {};
};
// 0x10A request: two texts and nothing after them; nullopt when it ends early or carries more.
std::optional<Entry> readEntrySet(std::span<const uint8_t> payload);
// 0x10B reply: each entry as [uint32 n][text][text][five uint32].
Bytes entryList(const std::vector<Entry>& entries);
// 0x10C reply: one entry without length prefix, or nothing.
Bytes singleEntry(const std::optional<Entry>& entry);

// 0x102 / 0x103 request: [uint32 serial][uint8 1][uint32 0]; nullopt unless exactly 9 bytes.
std::optional<uint32_t> readOpenRequest(std::span<const uint8_t> payload);

// 0x301 request: [uint32 id][uint32 n][n bytes input][uint32 largest reply].
struct IoRequest {
    uint32_t id = 0;
    Bytes input;
    uint32_t replyLimit = 0;
};
IoRequest readIoRequest(std::span<const uint8_t> payload);
// 0x301 reply: [uint32 n][n bytes].
Bytes ioReply(std::span<const uint8_t> output);

// 0x300: an event of the device and its value.
Bytes deviceEvent(uint32_t event, uint32_t value);

// 0x302: the battery as the client stores it.
struct Battery {
    bool present = false;
    int8_t charge = -1;
    int32_t timeToEmpty = -1;
    int32_t timeToFull = -1;
    bool charging = false;
    bool broken = false;
    bool chargerConnected = false;
};
Bytes batteryState(const Battery& battery);

// The names of an instrument as the wire carries them: the name and the short name without the
// model variant text that the library's name functions append, and that text on its own.
struct Names {
    std::string name;
    std::string shortName;
    std::string suffix;
};
Names splitNames(const std::string& name, const std::string& shortName, const std::string& shortest);

// The calibration date the library's item and device functions return is repacked for hosts;
// the wire carries the instrument's own packing, which this undoes.
uint32_t calibrationDateToWire(uint32_t hostDate);

} // namespace Nvsrv::Wire
