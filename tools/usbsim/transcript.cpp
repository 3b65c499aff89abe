/*
 * Keeps the transfer record in a vector behind a mutex and hands readers copies, so they can work
 * on them while more entries are added.
 */
#include "transcript.h"

#include "annotated_mutex.h"

#include <zlib.h>

namespace UsbSim {

uint32_t crc32(const uint8_t* data, size_t length)
{
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (length > 0) {
        // zlib takes the length as a uInt, so longer data goes in pieces of at most 1 GiB, with
        // crc carried along.
        const uInt piece = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
        crc = ::crc32(crc, data, piece);
        data += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

void Transcript::add(TranscriptEntry entry)
{
    Morvak::MutexLock lock(m_mutex);
    m_entries.push_back(std::move(entry));
}

std::vector<TranscriptEntry> Transcript::entries() const
{
    Morvak::MutexLock lock(m_mutex);
    return m_entries;
}

std::vector<TranscriptEntry> Transcript::since(size_t& mark) const
{
    Morvak::MutexLock lock(m_mutex);
    std::vector<TranscriptEntry> entries;
    // After a clear the mark can lie past the end; nothing is copied then, and the mark drops to
    // the current size.
    if (mark < m_entries.size())
        entries.assign(m_entries.begin() + static_cast<long>(mark), m_entries.end());
    mark = m_entries.size();
    return entries;
}

void Transcript::clear()
{
    Morvak::MutexLock lock(m_mutex);
    m_entries.clear();
}

size_t Transcript::size() const
{
    Morvak::MutexLock lock(m_mutex);
    return m_entries.size();
}

} // namespace UsbSim
