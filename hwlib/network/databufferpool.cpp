/*
 * Sizes a ring of equal buffers to a memory budget and hands them to the reader in ring order. The
 * count is fixed at construction; afterwards claim and release take each buffer from FULL through
 * READING back to FREE for the writer.
 */
#include "network/databufferpool.h"

#include "morvak_core.h"

#include <algorithm>
#include <stdexcept>

namespace Morvak {

namespace {

constexpr uint64_t MEMORY_LIMIT_MIN = 64ull << 20;
constexpr uint64_t MEMORY_LIMIT_MAX = 256ull << 20;

// 0 until first computed; racing first callers compute the same value.
std::atomic<uint64_t> g_bufferMemoryLimit {0};

} // namespace

uint64_t bufferMemoryLimitFor(uint64_t physicalBytes)
{
    // 1 GiB gives 128 MiB; 16 GiB is cut to 256 MiB. The lower bound also keeps the result from
    // being 0, which the cache takes as not yet computed.
    return std::clamp<uint64_t>(physicalBytes / 8, MEMORY_LIMIT_MIN, MEMORY_LIMIT_MAX);
}

uint64_t bufferMemoryLimit()
{
    uint64_t limit = g_bufferMemoryLimit.load();
    if (limit == 0) {
        limit = bufferMemoryLimitFor(morvak_core_memory_get_physical_size());
        g_bufferMemoryLimit.store(limit);
    }
    return limit;
}

DataBufferPool::DataBufferPool(std::size_t bufferSize, std::size_t count)
    : DataBufferPool(bufferSize, count, bufferMemoryLimit())
{
}

DataBufferPool::DataBufferPool(std::size_t bufferSize, std::size_t count, uint64_t memoryLimit)
    : m_bufferSize(bufferSize)
{
    // Compared by division: bufferSize x count may not fit in 64 bits.
    if (bufferSize != 0 && count > memoryLimit / bufferSize)
        count = static_cast<std::size_t>(memoryLimit / bufferSize);
    if (count == 0 || bufferSize == 0)
        throw std::runtime_error("hier");
    m_buffers.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        m_buffers.push_back(std::make_unique<Buffer>(bufferSize));
}

DataBufferPool::Buffer* DataBufferPool::claim()
{
    Buffer& next = *m_buffers[m_readIndex];
    int32_t expected = FULL;
    // The position stays put, so a second claim before release finds READING and returns null.
    return next.state.compare_exchange_strong(expected, READING) ? &next : nullptr;
}

void DataBufferPool::release(Buffer& buffer)
{
    // From this store on the writer may refill the buffer, so the caller must be done with its
    // bytes.
    buffer.state.store(FREE);
    m_readIndex = m_readIndex + 1 == m_buffers.size() ? 0 : m_readIndex + 1;
}

} // namespace Morvak
