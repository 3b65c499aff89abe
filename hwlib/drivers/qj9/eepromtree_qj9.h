// The QJ9 family's calibration storage: up to eight copies of one record block in the 4 KiB
// EEPROM behind the FX2, each with a CRC-32/MPEG-2 over its enciphered body, and the decoded
// block as a tree of records.
//
//   block: uint32 L | uint32 root id | uint8 flag (0) | uint8 c | c × uint32 table | uint32 CRC
//          of the body | 4 bytes | body (L - 18 - 4c bytes, Blowfish under a text key)
//   record (the root too): uint32 length | uint32 id | uint8 disabled | uint8 count |
//          count × uint32 table (the first entry: the first child's offset from the record's
//          start) | data; the children lie back to back inside their parent.
//
// The key is public text, so deciphering is no protection and the CRC covers only the cipher
// text: every deciphered byte is outside data. The tree is checked as it is built (no record
// outside its parent or the block, no child inside its parent's header or table, at most
// MAX_DEPTH levels below the root), so that no lookup reads outside the block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace Morvak::QJ9 {

struct EepromTreeNode {
    uint32_t offset = 0; // of the record in the block
    EepromTreeNode* parent = nullptr;
    EepromTreeNode* firstChild = nullptr;
    EepromTreeNode* nextSibling = nullptr;
};

class EepromTree {
public:
    static constexpr unsigned MAX_DEPTH = 8;
    static constexpr uint32_t HEADER_SIZE = 10;

    // Copies the block and builds the tree from the root at offset 0, iteratively. Throws
    // std::runtime_error "Invalid EEPROM tree" for a malformed tree (nothing is kept).
    EepromTree(const uint8_t* bytes, uint32_t length);
    EepromTree(const EepromTree&) = delete;
    EepromTree& operator=(const EepromTree&) = delete;

    const EepromTreeNode* root() const { return m_nodes.front().get(); }
    // The children of parent (of the root for null) from position index on: the first whose
    // record id is id, with index left at its position (children passed over advance it); null
    // when fewer children follow or none matches.
    const EepromTreeNode* findChild(const EepromTreeNode* parent, uint32_t id, int& index) const;
    const EepromTreeNode* nextSibling(const EepromTreeNode* node) const { return node->nextSibling; }
    // The record's first byte (length, id, flag, count) and its first data byte.
    const uint8_t* recordHeader(const EepromTreeNode* node) const { return m_bytes.data() + node->offset; }
    const uint8_t* recordData(const EepromTreeNode* node) const;
    // Bytes of data the record holds (its length less header and table; children included).
    uint32_t recordDataSize(const EepromTreeNode* node) const;
    uint32_t recordId(const EepromTreeNode* node) const;
    bool isDisabled(const EepromTreeNode* node) const { return recordHeader(node)[8] != 0; }
    std::span<const uint8_t> bytes() const { return m_bytes; }
    std::size_t nodeCount() const { return m_nodes.size(); }

private:
    uint32_t lengthOf(uint32_t offset) const;
    uint32_t countOf(uint32_t offset) const { return m_bytes[offset + 9]; }

    std::vector<uint8_t> m_bytes;
    std::vector<std::unique_ptr<EepromTreeNode>> m_nodes; // owns every node; the root first
};

// The addresses of the copies, in the order they are tried.
inline constexpr uint16_t EepromAddressesQJ9[8] = {9, 2048, 1024, 3072, 512, 2560, 1536, 3584};
inline constexpr char EepromKeyQJ9[] = "Qx7";
inline constexpr uint32_t EepromSizeQJ9 = 4096;

using EepromReaderQJ9 = std::function<bool(uint16_t address, uint8_t* data, uint32_t length)>;

// The first copy that passes every check (readable, 10 <= L < 4096 - address, flag 0, room for
// table and CRC, CRC of the cipher text, decipher, a well-formed tree), or null. At most two
// reads per address; a header that fails is not read further.
// (The open function hands in the FX2 channel's EEPROM read.)
std::unique_ptr<EepromTree> readEepromQJ9(const EepromReaderQJ9& read);

} // namespace Morvak::QJ9
