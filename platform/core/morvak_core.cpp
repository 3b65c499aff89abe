/*
 * Provides a small C interface: init and fini calls, a physical memory query, a 16-byte copy and a
 * SHA-256 digest. Init and fini report to a replaceable hook, then adjust a shared count that no
 * other call here checks, so nothing requires init first. Tests can override the memory size
 * through two atomics that the query consults before asking the system.
 */
#include "morvak_core.h"

#include "trace_hook.h"

#include <atomic>
#include <cstring>

#include <openssl/evp.h>

#include <unistd.h>

namespace {
MorvakPlatform::TraceHook g_trace;
MorvakPlatform::InitCount g_initCount;

// The pretended size and whether it is in force; the flag is written last and read
// first, so a reader that sees it set also sees the size stored before it.
std::atomic<uint64_t> g_pretendedMemorySize {0};
// Kept apart from the size so that a pretended size of 0 still counts as an override.
std::atomic<bool> g_memorySizePretended {false};

uint64_t realPhysicalMemorySize()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Widened before multiplying, so a 32-bit long cannot overflow: 4194304 pages of 4096 bytes
    // give 17179869184.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}
} // namespace

extern "C" uint32_t morvak_core_init(void)
{
    // Reported before counting, so the hook runs while the count still has its old value.
    g_trace.report("morvak_core_init");
    g_initCount.up();
    return 0;
}

extern "C" uint32_t morvak_core_fini(void)
{
    g_trace.report("morvak_core_fini");
    g_initCount.down();
    return 0;
}

extern "C" uint64_t morvak_core_memory_get_physical_size(void)
{
    if (g_memorySizePretended.load(std::memory_order_acquire))
        return g_pretendedMemorySize.load(std::memory_order_relaxed);
    return realPhysicalMemorySize();
}

extern "C" void morvak_core_test_set_physical_memory_size(uint64_t bytes)
{
    g_pretendedMemorySize.store(bytes, std::memory_order_relaxed);
    g_memorySizePretended.store(true, std::memory_order_release);
}

extern "C" void morvak_core_test_clear_physical_memory_size(void)
{
    // The stored size stays; a reader that already saw the flag set may still return it.
    g_memorySizePretended.store(false, std::memory_order_release);
}

extern "C" void morvak_core_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user)
{
    g_trace.set(hook, user);
}

extern "C" uint32_t morvak_core_uuid_copy(uint8_t* destination, const uint8_t* source)
{
    if (destination == nullptr || source == nullptr)
        return 1;
    // memmove, so the two 16-byte ranges may overlap.
    std::memmove(destination, source, 16);
    return 0;
}

extern "C" uint32_t morvak_core_hash_sha256(const void* data, uint64_t length, uint8_t* digest)
{
    // Null data is accepted only with length 0, which hashes as the empty message.
    if (digest == nullptr || (data == nullptr && length > 0))
        return 1;
    static const unsigned char kEmpty = 0;
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int resultLength = 0;
    if (EVP_Digest(data == nullptr ? &kEmpty : data, static_cast<size_t>(length), result, &resultLength,
                   EVP_sha256(), nullptr)
            != 1
        || resultLength != 32)
        return 1;
    // Copied only after success, so a failed call leaves digest untouched.
    for (unsigned i = 0; i < 32; ++i)
        digest[i] = result[i];
    return 0;
}
