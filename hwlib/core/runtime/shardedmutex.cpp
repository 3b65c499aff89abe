#include "core/runtime/shardedmutex.h"

#include <thread>

namespace Morvak {

std::size_t readerShard()
{
    static std::atomic<std::size_t> next {0};
    // Constant-initialised, so reading it needs no initialisation guard.
    thread_local std::size_t shard = READER_SHARDS;
    if (shard == READER_SHARDS)
        shard = next.fetch_add(1, std::memory_order_relaxed) % READER_SHARDS;
    return shard;
}

// Readers and the writer each publish themselves before looking at the other (sequentially
// consistent), so at least one of them sees the other and backs off.

void ShardedSharedMutex::lock_shared()
{
    Shard& shard = m_shards[readerShard()];
    for (;;) {
        shard.readers.fetch_add(1, std::memory_order_seq_cst);
        if (!m_writer.load(std::memory_order_seq_cst))
            return;
        shard.readers.fetch_sub(1, std::memory_order_release);
        while (m_writer.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
}

void ShardedSharedMutex::unlock_shared()
{
    m_shards[readerShard()].readers.fetch_sub(1, std::memory_order_release);
}

void ShardedSharedMutex::lock()
{
    m_writers.lock();
    m_writer.store(true, std::memory_order_seq_cst);
    for (auto& shard : m_shards) {
        while (shard.readers.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }
}

void ShardedSharedMutex::unlock()
{
    m_writer.store(false, std::memory_order_release);
    m_writers.unlock();
}

} // namespace Morvak
