#include "drivers/qj9/eepromtree_qj9.h"

#include <stdexcept>

#include "core/formats/byteorder.h"
#include "core/formats/decompress.h"
#include "usb/crypto/blowfish.h"

namespace Morvak::QJ9 {

namespace {

[[noreturn]] void invalidTree()
{
    throw std::runtime_error("Invalid EEPROM tree");
}

} // namespace

uint32_t EepromTree::lengthOf(uint32_t offset) const
{
    return readLE32(m_bytes.data() + offset);
}

uint32_t EepromTree::recordId(const EepromTreeNode* node) const
{
    return readLE32(m_bytes.data() + node->offset + 4);
}

const uint8_t* EepromTree::recordData(const EepromTreeNode* node) const
{
    return m_bytes.data() + node->offset + HEADER_SIZE + 4 * countOf(node->offset);
}

uint32_t EepromTree::recordDataSize(const EepromTreeNode* node) const
{
    return lengthOf(node->offset) - HEADER_SIZE - 4 * countOf(node->offset);
}

EepromTree::EepromTree(const uint8_t* bytes, uint32_t length) : m_bytes(bytes, bytes + length)
{
    // A record at `offset` must lie within [lower, upper): its header, its table and its whole
    // length; its children then lie inside it, past its table.
    const auto checkRecord = [this](uint32_t offset, uint32_t upper) {
        if (offset > upper || upper - offset < HEADER_SIZE)
            invalidTree();
        const uint32_t size = lengthOf(offset);
        if (size < HEADER_SIZE + 4 * countOf(offset) || size > upper - offset)
            invalidTree();
    };
    if (length < HEADER_SIZE)
        invalidTree();
    checkRecord(0, length);
    m_nodes.push_back(std::make_unique<EepromTreeNode>());

    // Pending parents: each with its children still to be read (the cursor and how many).
    struct Pending {
        EepromTreeNode* node;
        uint32_t cursor;
        uint32_t remaining;
        EepromTreeNode* last;
        unsigned depth;
    };
    std::vector<Pending> stack;
    const auto open = [&](EepromTreeNode* node, unsigned depth) {
        const uint32_t count = countOf(node->offset);
        if (count == 0)
            return;
        if (depth >= MAX_DEPTH)
            invalidTree();
        const uint32_t first = readLE32(m_bytes.data() + node->offset + HEADER_SIZE);
        // The first child past the header and the table: a child at its parent's own offset
        // (or inside its table) would be read again and again.
        if (first < HEADER_SIZE + 4 * count || first >= lengthOf(node->offset))
            invalidTree();
        stack.push_back({node, node->offset + first, count, nullptr, depth});
    };
    open(m_nodes.front().get(), 0);
    while (!stack.empty()) {
        Pending& top = stack.back();
        if (top.remaining == 0) {
            stack.pop_back();
            continue;
        }
        EepromTreeNode* parent = top.node;
        const uint32_t parentEnd = parent->offset + lengthOf(parent->offset);
        checkRecord(top.cursor, parentEnd);
        auto child = std::make_unique<EepromTreeNode>();
        child->offset = top.cursor;
        child->parent = parent;
        if (top.last)
            top.last->nextSibling = child.get();
        else
            parent->firstChild = child.get();
        top.last = child.get();
        top.cursor += lengthOf(child->offset);
        --top.remaining;
        const unsigned depth = top.depth + 1;
        EepromTreeNode* raw = child.get();
        m_nodes.push_back(std::move(child));
        open(raw, depth); // may grow the stack: `top` is not used after this
    }
}

const EepromTreeNode* EepromTree::findChild(const EepromTreeNode* parent, uint32_t id, int& index) const
{
    if (index < 0)
        return nullptr;
    const EepromTreeNode* node = (parent ? parent : root())->firstChild;
    for (int i = 0; i < index && node; ++i)
        node = node->nextSibling;
    for (; node; node = node->nextSibling, ++index)
        if (recordId(node) == id)
            return node;
    return nullptr;
}

std::unique_ptr<EepromTree> readEepromQJ9(const EepromReaderQJ9& read)
{
    for (const uint16_t address : EepromAddressesQJ9) {
        uint8_t header[EepromTree::HEADER_SIZE] = {};
        if (!read(address, header, sizeof header))
            continue;
        const uint32_t length = readLE32(header);
        const uint32_t count = header[9];
        if (length < EepromTree::HEADER_SIZE || length >= EepromSizeQJ9 - address || header[8] != 0)
            continue;
        const uint32_t bodyOffset = 18 + 4 * count;
        if (length < bodyOffset)
            continue; // no room for the table and the CRC: no body to check
        std::vector<uint8_t> block(length, 0);
        if (!read(address, block.data(), length))
            continue;
        // The copy read whole must still be the one whose header was checked.
        if (readLE32(block.data()) != length || block[8] != 0 || block[9] != count)
            continue;
        const uint32_t bodyLength = length - bodyOffset;
        if (crc32Mpeg2(block.data() + bodyOffset, bodyLength) != readLE32(block.data() + 10 + 4 * count))
            continue;
        std::vector<uint8_t> plain(bodyLength, 0);
        if (!blowfishDecrypt(EepromKeyQJ9, block.data() + bodyOffset, static_cast<int>(bodyLength),
                             plain.data(), nullptr))
            continue;
        std::copy(plain.begin(), plain.end(), block.begin() + bodyOffset);
        try {
            return std::make_unique<EepromTree>(block.data(), length);
        } catch (const std::runtime_error&) {
            continue;
        }
    }
    return nullptr;
}

} // namespace Morvak::QJ9
