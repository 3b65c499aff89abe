// Test-side encoder of the server messages the library reads on a control connection: the server
// information (0x105 reply), device records and the device list (0x207 reply), the opened-state
// change (0x208) and server entries (0x10B, 0x10C). Written from the protocol's tables with its own
// little-endian writer, so that a mistake in the library's reader is not repeated here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvak::Testing::Nvsrv {

using Bytes = std::vector<uint8_t>;

struct WireVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t release = 0;
    uint16_t build = 0;
    std::string suffix; // written only where the message carries one
};

struct ServerInformation {
    WireVersion version {1, 2, 3, 4, "-srv"};
    WireVersion secondVersion {5, 6, 7, 8, "-b"};
    std::string name = "Bench server";
    std::string description = "Rack 3";
    uint32_t reserved = 0xA5A5A5A5;
    std::array<uint8_t, 16> uuid {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes blob1 {0xEE};
    Bytes blob2 {};
    bool infoFlag1 = true;
    std::optional<bool> infoFlag2 = true;
};
Bytes serverInformation(const ServerInformation& info);

// One member of a combined instrument (inside the record of product id 2).
struct Member {
    uint32_t serialNumber = 0;
    uint32_t productId = 0;
    uint32_t extraId = 0;
    std::string name;
    std::string shortName;
    std::string shortestName;
    WireVersion skipped;
    WireVersion version;
    uint32_t calibrationDate = 0;
    uint16_t channelCount = 0;
};
// [count][n, member]...
Bytes memberBlob(const std::vector<Member>& members);

struct DeviceRecord {
    uint32_t serialNumber = 0;
    uint32_t productId = 13;
    uint32_t extraId = 0;
    std::string name = "QJ6";
    std::string shortName = "QJ6";
    std::string nameSuffix;
    WireVersion skipped1;
    WireVersion skipped2;
    WireVersion version {1, 0, 0, 0, {}};
    uint32_t calibrationDate = 0;
    uint32_t typeMask = 3;
    uint64_t reserved = 0;
    uint32_t availableMask = 3;
    Bytes containedBlob;
    std::vector<std::string> openers;
};
Bytes deviceRecord(const DeviceRecord& record);
// Records, each [uint32 n][n bytes].
Bytes deviceList(const std::vector<Bytes>& records);

// 0x208: [serial][mask][available] and, when given, the opener text.
Bytes openedChange(uint32_t serialNumber, uint32_t mask, bool available, std::optional<std::string> opener);

struct Entry {
    std::string first;
    std::string second;
    std::array<uint32_t, 5> values {};
};
// 0x10B reply: entries, each [uint32 n][text, text, five uint32].
Bytes entryList(const std::vector<Entry>& entries);
// 0x10C reply: one entry without length prefix.
Bytes singleEntry(const Entry& entry);

} // namespace Morvak::Testing::Nvsrv
