// The package's version and its seams: the error hook and the allocator every digit array and
// record comes from (wiped before it is released).
#include "usb/crypto/mq.h"

#include "usb/crypto/mq_memory.h"

#include <atomic>
#include <cstdlib>

#include <string.h> // explicit_bzero

namespace Morvak {

namespace {

void defaultErrorHook(const char*) { }
void* defaultAllocate(size_t bytes)
{
    return std::calloc(1, bytes);
}
void defaultRelease(void* block, size_t)
{
    std::free(block);
}
constexpr MqAllocator kDefaultAllocator {defaultAllocate, defaultRelease};

std::atomic<MqErrorHook> g_errorHook {defaultErrorHook};
std::atomic<const MqAllocator*> g_allocator {&kDefaultAllocator};

} // namespace

namespace MqMemory {

void reportError(const char* text)
{
    g_errorHook.load(std::memory_order_acquire)(text);
}

void* allocateBytes(size_t bytes)
{
    return g_allocator.load(std::memory_order_acquire)->allocate(bytes);
}
void releaseBytes(void* block, size_t bytes)
{
    if (block == nullptr)
        return;
    explicit_bzero(block, bytes);
    g_allocator.load(std::memory_order_acquire)->release(block, bytes);
}

} // namespace MqMemory

int mqVersion()
{
    return MQ_VERSION;
}

void mqSetErrorHookForTest(MqErrorHook hook)
{
    g_errorHook.store(hook ? hook : defaultErrorHook);
}
void mqSetAllocatorForTest(const MqAllocator* allocator)
{
    g_allocator.store(allocator ? allocator : &kDefaultAllocator);
}

} // namespace Morvak
