// Inside the package only: the error hook and allocator (mq.cpp) as the two layers use them, and
// a temporary digit array.
#pragma once

#include "usb/crypto/mq.h"

#include <cstddef>
#include <cstdint>

namespace Morvak::MqMemory {

// Passes an allocation failure's text to the error hook.
void reportError(const char* text);
// A zero-filled block from the allocator, or null; its release (wiped first; null is allowed).
void* allocateBytes(size_t bytes);
void releaseBytes(void* block, size_t bytes);

// A temporary digit array released (wiped) on every path.
class TempDigits {
public:
    explicit TempDigits(uint64_t n) : m_n(n), m_d(mqdAlloc(n)) { }
    ~TempDigits() { mqdFree(m_d, m_n); }
    TempDigits(TempDigits const&) = delete;
    TempDigits& operator=(TempDigits const&) = delete;
    MqDigit* get() const { return m_d; }
    explicit operator bool() const { return m_d != nullptr; }

private:
    uint64_t m_n;
    MqDigit* m_d;
};

} // namespace Morvak::MqMemory
