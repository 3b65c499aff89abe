/*
 * Reads, edits and writes a tree of tagged chunks, where a chunk holds either bytes or, as a
 * container, a form type and child chunks. Parsing checks each size against the enclosing space
 * and builds the tree recursively; serializing walks it in the same order. A container owns its
 * children through m_children, while m_next is a plain link to the following sibling that append
 * and takeOut must keep in step with that list. A container id of 0 marks a data chunk, which is
 * why the searches refuse 0 as an id. EepromIFF owns the root of one such tree.
 */
#include "core/formats/iffchunk.h"

#include "core/formats/byteorder.h"

#include <cstring>
#include <stdexcept>

namespace Morvak {

namespace {

constexpr uint32_t HEADER_SIZE = 8;

[[noreturn]] void invalidSize()
{
    throw std::runtime_error("Invalid size.");
}

[[noreturn]] void bufferTooSmall()
{
    throw std::runtime_error("Buffer to small.");
}

// Bytes a chunk of the given size field takes inside its container.
uint64_t paddedChunkBytes(uint64_t size)
{
    // Data is padded to an even length, but the size field counts it without the pad. A size of 5
    // takes 8 + 5 + 1 = 14 bytes.
    return HEADER_SIZE + size + (size & 1);
}

} // namespace

IffChunk::EChunkMissing::EChunkMissing(uint32_t id_, uint32_t containerId_)
    : id(id_), containerId(containerId_), message("EChunkMissing")
{
}

const char* IffChunk::EChunkMissing::what() const noexcept
{
    // The text belongs to the exception object, so the pointer is good only as long as that object
    // lives.
    return message.c_str();
}

IffChunk::IffChunk(uint32_t const& containerId, uint32_t const& formType)
    : m_id(formType), m_containerId(containerId)
{
}

IffChunk::IffChunk(uint32_t const& id, const void* data, uint32_t size) : m_id(id), m_containerId(0)
{
    setData(data, size);
}

IffChunk::~IffChunk() = default;

IffChunk* IffChunk::parse(const uint8_t* block, uint32_t available)
{
    // Ownership passes to the caller as a raw pointer; EepromIFF hands it to m_root.
    return parseAt(block, available, 0).release();
}

// All size arithmetic is done in 64 bits: a size field near 2^32 must not
// wrap around and pass a bounds check.
std::unique_ptr<IffChunk> IffChunk::parseAt(const uint8_t* block, uint64_t available, unsigned depth)
{
    if (available < HEADER_SIZE)
        invalidSize();
    const uint32_t id = readLE32(block);
    const uint64_t size = readLE32(block + 4);
    // Bytes beyond the chunk are tolerated here, since a child is parsed with all the space left
    // in its container.
    if (available < size + HEADER_SIZE)
        invalidSize();

    // Only RIFF is descended into; a chunk with any other id keeps its content as plain bytes.
    if (id != RIFF)
        return std::make_unique<IffChunk>(id, block + HEADER_SIZE, static_cast<uint32_t>(size));

    // A container's size includes its 4-byte form type. Without this test, size - 4 below would
    // wrap to a huge count.
    if (size < 4)
        invalidSize();
    // Limits the recursion, so a deeply nested block cannot exhaust the stack. Data chunks have
    // returned before this point and are not limited.
    if (depth >= MAX_DEPTH)
        throw std::runtime_error("Chunk tree too deep.");
    auto container = std::make_unique<IffChunk>(RIFF, readLE32(block + HEADER_SIZE));
    uint64_t remaining = size - 4;
    uint64_t position = HEADER_SIZE + 4;
    while (remaining != 0) {
        // The child's size field is read next, so a full header must be left; one to seven stray
        // bytes make the block invalid.
        if (remaining < HEADER_SIZE)
            invalidSize();
        const uint64_t childBytes = paddedChunkBytes(readLE32(block + position + 4));
        // The pad byte counts too: an odd-sized last child without its pad is refused.
        if (childBytes > remaining)
            invalidSize();
        container->append(parseAt(block + position, remaining, depth + 1));
        position += childBytes;
        remaining -= childBytes;
    }
    return container;
}

IffChunk* IffChunk::getChild(uint32_t index) const
{
    return index < m_children.size() ? m_children[index].get() : nullptr;
}

IffChunk* IffChunk::findChunk(uint32_t const& id) const
{
    if (id == 0)
        return nullptr;
    for (const auto& child : m_children) {
        // Containers are skipped even when their form type equals the id.
        if (child->m_containerId == 0 && child->m_id == id)
            return child.get();
    }
    return nullptr;
}

IffChunk* IffChunk::findNextChunk(uint32_t const& id) const
{
    if (id == 0)
        return nullptr;
    for (IffChunk* sibling = m_next; sibling != nullptr; sibling = sibling->m_next) {
        if (sibling->m_id == id)
            return sibling;
    }
    return nullptr;
}

IffChunk* IffChunk::findContainer(uint32_t const& containerId, uint32_t const& formType) const
{
    if (containerId == 0 || formType == 0)
        return nullptr;
    for (const auto& child : m_children) {
        if (child->m_containerId == containerId && child->m_id == formType)
            return child.get();
    }
    return nullptr;
}

IffChunk* IffChunk::findNextContainer(uint32_t const& containerId, uint32_t const& formType) const
{
    if (containerId == 0 || formType == 0)
        return nullptr;
    for (IffChunk* sibling = m_next; sibling != nullptr; sibling = sibling->m_next) {
        if (sibling->m_containerId == containerId && sibling->m_id == formType)
            return sibling;
    }
    return nullptr;
}

IffChunk* IffChunk::getChunk(uint32_t const& id) const
{
    IffChunk* chunk = findChunk(id);
    // Unlike findChunk, this never returns null: a missing chunk is an exception carrying the id.
    if (chunk == nullptr)
        throw EChunkMissing(id);
    return chunk;
}

IffChunk* IffChunk::getContainer(uint32_t const& containerId, uint32_t const& formType) const
{
    IffChunk* chunk = findContainer(containerId, formType);
    if (chunk == nullptr)
        throw EChunkMissing(formType, containerId);
    return chunk;
}

void IffChunk::setData(const void* src, uint32_t size)
{
    if (src != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(src);
        m_data.assign(bytes, bytes + size);
    } else {
        // Without a source the chunk gets size zero bytes, which addChunk uses with size 0 to
        // create an empty chunk.
        m_data.assign(size, 0);
    }
}

void IffChunk::append(std::unique_ptr<IffChunk> child)
{
    // The link is made before the new child joins the list, while back() is still its predecessor.
    // Growth of the vector moves only the owning pointers, so m_next stays good.
    if (!m_children.empty())
        m_children.back()->m_next = child.get();
    child->m_next = nullptr;
    m_children.push_back(std::move(child));
}

void IffChunk::addChild(IffChunk* child)
{
    // Takes ownership, so the child must come from new and belong to no other container. Null is
    // ignored.
    if (child != nullptr)
        append(std::unique_ptr<IffChunk>(child));
}

IffChunk* IffChunk::addChunk(uint32_t const& id)
{
    append(std::make_unique<IffChunk>(id, nullptr, 0));
    return m_children.back().get();
}

IffChunk* IffChunk::addContainer(uint32_t const& containerId, uint32_t const& formType)
{
    append(std::make_unique<IffChunk>(containerId, formType));
    return m_children.back().get();
}

IffChunk* IffChunk::getOrAddChunk(uint32_t const& id)
{
    // Works on the first match, so duplicates further on stay as they are.
    IffChunk* chunk = findChunk(id);
    return chunk != nullptr ? chunk : addChunk(id);
}

IffChunk* IffChunk::getOrAddContainer(uint32_t const& containerId, uint32_t const& formType)
{
    IffChunk* container = findContainer(containerId, formType);
    return container != nullptr ? container : addContainer(containerId, formType);
}

void IffChunk::setChunkByte(uint32_t const& id, uint8_t value)
{
    getOrAddChunk(id)->setData(&value, 1);
}

void IffChunk::setChunkData(uint32_t const& id, const void* src, uint32_t size)
{
    getOrAddChunk(id)->setData(src, size);
}

void IffChunk::setChunkData(uint32_t const& id, std::span<const uint8_t> data)
{
    // An empty span removes the first chunk with this id, whereas the pointer overload with size 0
    // leaves an empty chunk behind.
    if (data.empty())
        removeChunk(id);
    else
        setChunkData(id, data.data(), static_cast<uint32_t>(data.size()));
}

// Detaches one child and closes the gap in the sibling links; index must be below the number of
// children. For A, B, C and index 1, A is linked to C. If the last child goes, its null link makes
// the predecessor the new end.
std::unique_ptr<IffChunk> IffChunk::takeOut(size_t index)
{
    std::unique_ptr<IffChunk> child = std::move(m_children[index]);
    m_children.erase(m_children.begin() + static_cast<std::ptrdiff_t>(index));
    if (index > 0)
        m_children[index - 1]->m_next = child->m_next;
    child->m_next = nullptr;
    return child;
}

bool IffChunk::removeChild(IffChunk* child)
{
    for (size_t i = 0; i < m_children.size(); ++i) {
        // Matches by address, not by id. When nothing matches, ownership stays where it was.
        if (m_children[i].get() == child) {
            // The caller holds the pointer and owns the chunk from here on.
            static_cast<void>(takeOut(i).release());
            return true;
        }
    }
    return false;
}

bool IffChunk::removeChunk(uint32_t const& id)
{
    // Nobody else can reach the removed chunk, so it is deleted here.
    for (size_t i = 0; i < m_children.size(); ++i) {
        if (m_children[i]->m_containerId == 0 && m_children[i]->m_id == id) {
            // The returned pointer is dropped at once, which deletes the chunk and its content.
            takeOut(i);
            return true;
        }
    }
    return false;
}

uint32_t IffChunk::getTotalSize() const
{
    if (m_containerId == 0)
        return HEADER_SIZE + getSize();
    // Header plus form type: an empty container takes 12 bytes.
    uint32_t total = HEADER_SIZE + 4;
    for (const auto& child : m_children)
        total += child->getTotalSize();
    return total;
}

uint32_t IffChunk::serialize(const IffChunk* chunk, uint8_t* buffer, uint32_t size)
{
    if (chunk == nullptr)
        return 0;
    uint64_t position = 0;
    // Throws when the buffer is too small, by which time earlier chunks may already be written.
    serializeAt(chunk, buffer, size, position);
    return static_cast<uint32_t>(position);
}

void IffChunk::serializeAt(const IffChunk* chunk, uint8_t* buffer, uint64_t size, uint64_t& position)
{
    const uint64_t start = position;
    if (chunk->m_containerId == 0) {
        const uint64_t dataSize = chunk->m_data.size();
        // position never passes size, so this unsigned subtraction cannot wrap; the checks before
        // each write keep it so.
        if (size - position < HEADER_SIZE)
            bufferTooSmall();
        writeLE32(buffer + position, chunk->m_id);
        writeLE32(buffer + position + 4, static_cast<uint32_t>(dataSize));
        position += HEADER_SIZE;
        if (size - position < dataSize + (dataSize & 1))
            bufferTooSmall();
        if (dataSize != 0)
            std::memcpy(buffer + position, chunk->m_data.data(), dataSize);
        position += dataSize;
        // The pad byte is written but left out of the size field.
        if ((dataSize & 1) != 0)
            buffer[position++] = 0;
        return;
    }
    if (size - position < HEADER_SIZE + 4)
        bufferTooSmall();
    writeLE32(buffer + position, chunk->m_containerId);
    // The form type goes to offset 8; the size at offset 4 is still unknown and stays open until
    // the children are written.
    writeLE32(buffer + position + 8, chunk->m_id);
    position += HEADER_SIZE + 4;
    for (const auto& child : chunk->m_children)
        serializeAt(child.get(), buffer, size, position);
    // With one 5-byte child, position has moved 12 + 14 = 26 bytes, so the size field becomes 18:
    // 4 for the form type and 14 for the child.
    writeLE32(buffer + start + 4, static_cast<uint32_t>(position - start - HEADER_SIZE));
}

EepromIFF::EepromIFF(const uint8_t* data, uint32_t size) : m_root(IffChunk::parse(data, size)) { }

EepromIFF::EepromIFF(IffChunk* root) : m_root(root) { }

void EepromIFF::load(const uint8_t* data, uint32_t size)
{
    // Parsing finishes before reset runs, so a block that throws leaves the current tree in place.
    m_root.reset(IffChunk::parse(data, size));
}

void EepromIFF::setRoot(IffChunk* root)
{
    // Setting the current root again must do nothing, as reset would delete the very tree that is
    // to be kept.
    if (root != m_root.get())
        m_root.reset(root);
}

uint32_t EepromIFF::getTotalSize() const
{
    return m_root ? m_root->getTotalSize() : 0;
}

} // namespace Morvak
