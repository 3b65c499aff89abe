/* Preloaded into the compilers, assemblers and linkers of this tree's build (never into a program
 * it builds): every anonymous mapping of 2 MiB or more they make is advised for transparent huge
 * pages (MADV_HUGEPAGE). A compiler touches hundreds of megabytes of fresh memory per source, most
 * of it in GCC's collected heap, which GCC maps itself; on virtual machines whose guest page tables
 * are kept by the host, each 4 KiB page fault costs tens of microseconds, and the faults made up
 * a quarter to a third of a compile (a test source: 138,000 faults, 13.8 s; with huge pages 5,600
 * faults, 8.9-10.9 s, the same object file). Where the kernel gives huge pages only on request (the
 * common "madvise" setting), nothing else asks for them; where it gives them always or never, the
 * advice changes nothing. glibc's own allocator maps through an internal call this does not see;
 * the launchers ask it for huge pages through its tunable instead. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);

static void* advised(void* start, size_t length, int flags)
{
    if (start != MAP_FAILED && (flags & MAP_ANONYMOUS) && length >= ((size_t)2 << 20))
        madvise(start, length, MADV_HUGEPAGE);
    return start;
}

void* mmap(void* start, size_t length, int prot, int flags, int fd, off_t offset)
{
    static mmap_fn next;
    mmap_fn call = __atomic_load_n(&next, __ATOMIC_RELAXED);
    if (call == NULL) {
        call = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
        if (call == NULL) {
            errno = ENOSYS;
            return MAP_FAILED;
        }
        __atomic_store_n(&next, call, __ATOMIC_RELAXED);
    }
    return advised(call(start, length, prot, flags, fd, offset), length, flags);
}

void* mmap64(void* start, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(start, length, prot, flags, fd, offset);
}
