// A reader-writer lock whose readers do not contend with each other: each thread counts
// itself in on a shard of its own (one counter on its own cache line); a writer raises a flag
// and waits until every shard is empty. Meant for tables read on every exported call and
// changed rarely. Not recursive in either mode.
#pragma once

#include "core/runtime/annotatedmutex.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace Morvak {

inline constexpr std::size_t READER_SHARDS = 64;

// The calling thread's shard number, fixed for the thread's life; threads are spread
// round-robin over the shards.
std::size_t readerShard();

// Annotated as a capability: hold it through WriterLock / ReaderLock.
class CAPABILITY("mutex") ShardedSharedMutex {
public:
    void lock() ACQUIRE();
    void unlock() RELEASE();
    void lock_shared() ACQUIRE_SHARED();
    void unlock_shared() RELEASE_SHARED();

private:
    struct alignas(64) Shard {
        std::atomic<std::size_t> readers {0};
    };
    std::array<Shard, READER_SHARDS> m_shards;
    alignas(64) std::atomic<bool> m_writer {false};
    std::mutex m_writers; // one writer at a time; held from lock() to unlock(), so not annotated
};

} // namespace Morvak
