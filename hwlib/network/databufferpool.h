// The ring of equal buffers that holds one channel's chunks of a streamed remote measurement:
// the message thread fills buffers while a caller's thread empties them. A buffer's atomic state
// decides who may touch its bytes; the writer's and the reader's positions are their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Morvak {

// The memory budget of one ring: physical memory / 8 within [64 MiB, 256 MiB], computed once.
uint64_t bufferMemoryLimit();
// The rule behind it, as a pure function of the machine's memory.
uint64_t bufferMemoryLimitFor(uint64_t physicalBytes);

class DataBufferPool {
public:
    enum State : int32_t { FREE = 0, FILLING = 1, FULL = 2, READING = 3 };

    // Its bytes are left as they come: a buffer is read only once it has been filled, so its
    // memory is touched only as chunks arrive (a ring sized for the budget costs little more than
    // the chunks a stream brings).
    struct Buffer {
        explicit Buffer(std::size_t size) : data(std::make_unique_for_overwrite<uint8_t[]>(size)) { }
        std::unique_ptr<uint8_t[]> data;
        std::atomic<int32_t> state {FREE};
    };

    // count buffers of bufferSize bytes, fewer when they would pass the memory limit;
    // std::runtime_error "hier" when none is left or bufferSize is 0.
    DataBufferPool(std::size_t bufferSize, std::size_t count);
    DataBufferPool(std::size_t bufferSize, std::size_t count, uint64_t memoryLimit);

    std::size_t count() const { return m_buffers.size(); }
    std::size_t bufferSize() const { return m_bufferSize; }
    Buffer& buffer(std::size_t index) { return *m_buffers[index]; }

    // Writer: appends bytes; returns false (overflow) when the buffer to fill next is still full
    // or being read, having written what fitted before it. `filled` is called once per buffer
    // that became FULL.
    template <class Filled>
    bool write(const uint8_t* bytes, std::size_t size, Filled&& filled);

    // Reader: the next FULL buffer moved to READING, or null when there is none.
    Buffer* claim();
    // Gives a claimed buffer back unread (it stays the next to read).
    void unclaim(Buffer& buffer) { buffer.state.store(FULL); }
    // Frees the claimed buffer and moves to the next.
    void release(Buffer& buffer);

private:
    std::vector<std::unique_ptr<Buffer>> m_buffers;
    std::size_t m_bufferSize;
    std::size_t m_writeIndex = 0; // the writer's
    std::size_t m_fill = 0;       // the writer's
    std::size_t m_readIndex = 0;  // the reader's
};

template <class Filled>
bool DataBufferPool::write(const uint8_t* bytes, std::size_t size, Filled&& filled)
{
    while (size > 0) {
        Buffer& target = *m_buffers[m_writeIndex];
        if (target.state.load() != FILLING) {
            int32_t expected = FREE;
            if (!target.state.compare_exchange_strong(expected, FILLING))
                return false;
        }
        const std::size_t part = std::min(size, m_bufferSize - m_fill);
        std::copy(bytes, bytes + part, target.data.get() + m_fill);
        bytes += part;
        size -= part;
        m_fill += part;
        if (m_fill == m_bufferSize) {
            target.state.store(FULL);
            m_writeIndex = m_writeIndex + 1 == m_buffers.size() ? 0 : m_writeIndex + 1;
            m_fill = 0;
            filled();
        }
    }
    return true;
}

} // namespace Morvak
