/* Preloaded into the compilers, assemblers and linkers of this tree's build (never into a program
 * it builds): every anonymous mapping of 2 MiB or more they make is advised for transparent huge
 * pages (MADV_HUGEPAGE). A compiler touches hundreds of megabytes of fresh memory per source, most
 * of it in GCC's collected heap, which GCC maps itself; on virtual machines whose guest page tables
 * are kept by the host, a 4 KiB page fault costs more than on bare metal.
 * Measured on this project's build machines (8-core AMD EPYC virtual machines, the kernel giving
 * huge pages on request): one unity source of the test programs, compiled with the release flags,
 * faults about 137,700 times without the preload and 5,200-10,200 times with it, and the object
 * file is the same byte for byte. The compile's processor time falls by 4-8 % on a nearly idle
 * machine; beside other builds (load 10-37 on 8 cores) alternated pairs scattered from 20 to 60 %
 * less, too widely to say more than that it does not cost.
 * Where the kernel gives huge pages only on request (the common "madvise" setting), nothing else
 * asks for them; where it gives them always or never, the advice changes nothing. glibc's own
 * allocator maps through an internal call this does not see; the launchers ask it for huge pages
 * through its tunable instead. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);

/* The advice is a hint: where it fails (a kernel without transparent huge pages answers EINVAL),
 * the caller's mmap still succeeded, and a caller may read errno after a successful call, so the
 * errno it had is kept. */
static void* advised(void* start, size_t length, int flags)
{
    if (start != MAP_FAILED && (flags & MAP_ANONYMOUS) && length >= ((size_t)2 << 20)) {
        const int saved = errno;
        madvise(start, length, MADV_HUGEPAGE);
        errno = saved;
    }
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

/* mmap64 is mmap where off_t has 64 bits, the only hosts this is built for: elsewhere it fails to
 * build, and the launchers run the tools without it. */
_Static_assert(sizeof(off_t) == sizeof(off64_t), "mmap64 is not mmap on this host");

void* mmap64(void* start, size_t length, int prot, int flags, int fd, off64_t offset)
{
    return mmap(start, length, prot, flags, fd, (off_t)offset);
}
