// A record of every transfer a simulated device saw, for byte-exact tests. Long data is kept as
// its first bytes plus the CRC-32 of the whole.
#pragma once

#include "annotated_mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace UsbSim {

enum class TransferKind {
    Control,
    BulkOut,
    BulkIn,
    InterruptOut,
    InterruptIn,
    Fx2Reset,
    Fx2Renumerate,
    Fx2Load,
    Fx3Load
};

struct TranscriptEntry {
    TransferKind kind;
    uint8_t endpoint = 0;    // with the direction bit; 0 for control and controller operations
    uint8_t requestType = 0; // control only
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint64_t length = 0;         // bytes requested (IN) or sent (OUT)
    uint64_t actual = 0;         // bytes moved
    std::vector<uint8_t> prefix; // the first kPrefix bytes moved
    uint32_t crc = 0;            // CRC-32 of all bytes moved
    uint32_t status = 0;
    std::chrono::nanoseconds time {0};    // bus clock when the transfer started
    uint64_t sequence = 0;                // order on the bus, across its devices and events
    std::chrono::nanoseconds busTime {0}; // the transfer's modelled time (bustiming.h), 0 untimed

    static constexpr size_t kPrefix = 64;
    // The bytes moved when they fit in the prefix (short transfers are kept whole).
    bool whole() const { return actual <= kPrefix; }
};

uint32_t crc32(const uint8_t* data, size_t length);

class Transcript {
public:
    void add(TranscriptEntry entry);
    std::vector<TranscriptEntry> entries() const;
    // The entries from index mark on; mark moves past them.
    std::vector<TranscriptEntry> since(size_t& mark) const;
    void clear();
    size_t size() const;
    // Off: nothing is recorded (the drop-in and the benchmark run without a transcript).
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool enabled() const { return m_enabled; }

private:
    std::atomic<bool> m_enabled {true};
    mutable Morvak::Mutex m_mutex;
    std::vector<TranscriptEntry> m_entries GUARDED_BY(m_mutex);
};

} // namespace UsbSim
