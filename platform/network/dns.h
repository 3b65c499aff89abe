// A small DNS message codec for DNS-SD: PTR, SRV, TXT, A and AAAA records are decoded, any other
// record keeps its raw data. Names are label lists (a label may hold any byte, dots included).
// The decoder follows compression pointers only backwards (so it cannot loop) and refuses names
// above 255 bytes in wire form, labels above 63 bytes, and record data that does not end where
// its length says. The encoder writes names uncompressed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace MorvakNw::Dns {

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_PTR = 12;
constexpr uint16_t TYPE_TXT = 16;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t TYPE_SRV = 33;
constexpr uint16_t CLASS_IN = 1;
constexpr uint16_t FLAG_RESPONSE = 0x8400; // QR and AA

using Name = std::vector<std::string>;

struct Question {
    Name name;
    uint16_t type = 0;
    uint16_t cls = CLASS_IN;
    bool operator==(const Question&) const = default;
};

struct Record {
    Name name;
    uint16_t type = 0;
    uint16_t cls = CLASS_IN;
    uint32_t ttl = 0;
    Name target;                                 // PTR: the instance; SRV: the host
    uint16_t priority = 0, weight = 0, port = 0; // SRV
    std::vector<std::string> texts;              // TXT
    std::array<uint8_t, 4> ipv4 {};              // A
    std::array<uint8_t, 16> ipv6 {};             // AAAA
    std::vector<uint8_t> raw;                    // any other type
    bool operator==(const Record&) const = default;
};

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;
    bool operator==(const Message&) const = default;
};

// Empty when the bytes are not a well-formed message.
std::optional<Message> decode(std::span<const uint8_t> bytes);
// Empty when a name or record cannot be written (label above 63 bytes, name above 255 bytes,
// a text above 255 bytes, more than 65535 entries or record data above 65535 bytes).
std::optional<std::vector<uint8_t>> encode(const Message& message);

// "a.b.c" as labels (no escapes; empty labels dropped).
Name nameFromText(const std::string& text);
std::string nameToText(const Name& name);
// Equal ignoring ASCII case, as DNS compares names.
bool sameName(const Name& a, const Name& b);

} // namespace MorvakNw::Dns
