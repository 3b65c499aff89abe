// Test-side server messages of a control connection: the server information (0x105 reply),
// device records and the device list (0x207 reply), the opened-state change (0x208) and server
// entries (0x10B, 0x10C). The bytes come from the server program's wire encoders (tools/nvsrv),
// written apart from the library's readers so that a mistake in those is not repeated here;
// these helpers add only what a working server never sends and the tests still need (fields it
// leaves zero or empty, a contained blob of any bytes, an opened change it would not write).
#pragma once

#include "wire.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvak::Testing::Nvsrv {

namespace Wire = ::Nvsrv::Wire;
using Bytes = Wire::Bytes;
using Wire::Entry;
using Wire::Member;
using WireVersion = Wire::Version;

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
    std::optional<bool> infoFlag2 = true; // nullopt: the message ends before it
};
Bytes serverInformation(const ServerInformation& info);

struct DeviceRecord {
    uint32_t serialNumber = 0;
    uint32_t productId = 13;
    std::string name = "QJ6";
    std::string shortName = "QJ6";
    std::string nameSuffix;
    WireVersion version {1, 0, 0, 0, {}};
    uint32_t calibrationDate = 0;
    uint32_t typeMask = 3;
    uint32_t availableMask = 3;
    std::vector<Member> members; // written for product id 2 only
    // When set: the contained blob as these bytes, whatever the product id and the members say.
    std::optional<Bytes> containedBlob;
    std::vector<std::string> openers;
};
Bytes deviceRecord(const DeviceRecord& record);
// The contained blob of a record of product id 2 with these members: [count][n, member]...
Bytes memberBlob(const std::vector<Member>& members);
// Records, each [uint32 n][n bytes].
Bytes deviceList(const std::vector<Bytes>& records);

// 0x208: [serial][mask][available] and, when given, the opener text; any mask, and the opener
// present or not whatever `available` says.
Bytes openedChange(uint32_t serialNumber, uint32_t mask, bool available, std::optional<std::string> opener);

// 0x10B reply: entries, each [uint32 n][text, text, five uint32].
Bytes entryList(const std::vector<Entry>& entries);
// 0x10C reply: one entry without length prefix.
Bytes singleEntry(const Entry& entry);

} // namespace Morvak::Testing::Nvsrv
