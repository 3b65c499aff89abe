// Chunk tree of an instrument's EEPROM content: tagged chunks in a RIFF-like
// little-endian byte form, where a chunk with the id "RIFF" is a container of
// further chunks and any other id is a data chunk.
//
//   data chunk:  id (4) | size (4) | size data bytes | pad byte when size is odd
//   container:   "RIFF" | size (4) = 4 + children's bytes | form type (4) | children
//
// The library parses such trees and reads them; the building and
// serialising operations exist for tools and tests that make trees.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Morvak {

class IffChunk {
public:
    class EChunkMissing;

    // "RIFF" read as a little-endian uint32.
    static constexpr uint32_t RIFF = 0x46464952;
    // Deepest nesting the parser accepts. Real trees are a few levels deep;
    // the bound keeps a hostile block from exhausting the stack.
    static constexpr unsigned MAX_DEPTH = 32;

    // The four characters as an id, the first at the lowest address: "EINS" is 0x534E4945.
    static constexpr uint32_t makeId(const char (&text)[5])
    {
        return uint32_t {static_cast<uint8_t>(text[0])} | uint32_t {static_cast<uint8_t>(text[1])} << 8
            | uint32_t {static_cast<uint8_t>(text[2])} << 16 | uint32_t {static_cast<uint8_t>(text[3])} << 24;
    }

    // An empty container.
    IffChunk(uint32_t const& containerId, uint32_t const& formType);
    // A data chunk holding a copy of size bytes (zeros when data is null).
    IffChunk(uint32_t const& id, const void* data, uint32_t size);
    virtual ~IffChunk();
    IffChunk(IffChunk const&) = delete;
    IffChunk& operator=(IffChunk const&) = delete;

    // Builds a new tree from the block; the caller owns the result. Throws
    // std::runtime_error "Invalid size." when a chunk does not fit in the
    // block or its container, and "Chunk tree too deep." when containers nest
    // deeper than MAX_DEPTH; nothing built so far survives the exception. Bytes after the root chunk
    // are ignored.
    static IffChunk* parse(const uint8_t* block, uint32_t available);

    uint32_t getId() const { return m_id; }
    uint32_t getContainerId() const { return m_containerId; }
    const uint8_t* getData() const { return m_data.empty() ? nullptr : m_data.data(); }
    uint32_t getSize() const { return static_cast<uint32_t>(m_data.size()); }
    uint64_t getChildCount() const { return m_children.size(); }
    IffChunk* getChild(uint32_t index) const;
    IffChunk* getNext() const { return m_next; }

    // Finders over the direct children (or, for the "Next" forms, over the
    // following siblings); null when nothing matches or an id is 0.
    IffChunk* findChunk(uint32_t const& id) const;
    IffChunk* findNextChunk(uint32_t const& id) const;
    IffChunk* findContainer(uint32_t const& containerId, uint32_t const& formType) const;
    IffChunk* findNextContainer(uint32_t const& containerId, uint32_t const& formType) const;
    // As the finders, but a missing chunk throws EChunkMissing.
    IffChunk* getChunk(uint32_t const& id) const;
    IffChunk* getContainer(uint32_t const& containerId, uint32_t const& formType) const;

    void setData(const void* src, uint32_t size);
    // Appends a chunk and takes it over; null is ignored.
    void addChild(IffChunk* child);
    IffChunk* addChunk(uint32_t const& id);
    IffChunk* addContainer(uint32_t const& containerId, uint32_t const& formType);
    IffChunk* getOrAddChunk(uint32_t const& id);
    IffChunk* getOrAddContainer(uint32_t const& containerId, uint32_t const& formType);
    void setChunkByte(uint32_t const& id, uint8_t value);
    void setChunkData(uint32_t const& id, const void* src, uint32_t size);
    // A non-empty span sets the data; an empty one removes that chunk.
    void setChunkData(uint32_t const& id, std::span<const uint8_t> data);
    // Takes the child out of the tree and hands it back to the caller, who
    // owns it from then on.
    bool removeChild(IffChunk* child);
    // Takes the data chunk with that id out of the tree and deletes it.
    bool removeChunk(uint32_t const& id);

    // 8 plus the data size for a data chunk, 12 plus the children's totals for
    // a container; pad bytes are not counted.
    uint32_t getTotalSize() const;

    // Writes the tree in its byte form and returns the number of bytes
    // written (0 for a null chunk). Throws std::runtime_error
    // "Buffer to small." when the buffer cannot hold the next part, without
    // writing past the buffer.
    static uint32_t serialize(const IffChunk* chunk, uint8_t* buffer, uint32_t size);

private:
    static std::unique_ptr<IffChunk> parseAt(const uint8_t* block, uint64_t available, unsigned depth);
    void append(std::unique_ptr<IffChunk> child);
    std::unique_ptr<IffChunk> takeOut(size_t index);
    static void serializeAt(const IffChunk* chunk, uint8_t* buffer, uint64_t size, uint64_t& position);

    uint32_t m_id;
    uint32_t m_containerId;
    std::vector<uint8_t> m_data;
    IffChunk* m_next = nullptr; // next sibling; not owned
    std::vector<std::unique_ptr<IffChunk>> m_children;
};

// Thrown by IffChunk::getChunk and IffChunk::getContainer. what() is always
// "EChunkMissing"; the missing ids stay readable.
class IffChunk::EChunkMissing : public std::exception {
public:
    explicit EChunkMissing(uint32_t id, uint32_t containerId = 0);
    const char* what() const noexcept override;

    uint32_t id;          // data chunk id or form type
    uint32_t containerId; // 0 for a data chunk lookup
    std::string message;
};

// The parsed chunk tree of one instrument's EEPROM, shared (std::shared_ptr)
// between the reader that built it and the driver that reads it.
class EepromIFF {
public:
    // Parses the block; exceptions of the parse leave the constructor.
    EepromIFF(const uint8_t* data, uint32_t size);
    // Takes over the root.
    explicit EepromIFF(IffChunk* root);
    EepromIFF(EepromIFF const&) = delete;
    EepromIFF& operator=(EepromIFF const&) = delete;

    IffChunk* getRoot() const { return m_root.get(); }
    // Replaces the root by a newly parsed tree; on a parse failure the old
    // tree stays.
    void load(const uint8_t* data, uint32_t size);
    // Replaces the root, deleting the old one when it is a different chunk.
    void setRoot(IffChunk* root);
    uint32_t getTotalSize() const;

private:
    std::unique_ptr<IffChunk> m_root;
};

} // namespace Morvak
