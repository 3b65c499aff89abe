// For the benchmark programs that run the library over the simulator's drop-in libmorvak-usb.so:
// the drop-in is found through a symbol only it has; when the production libmorvak-usb.so was
// loaded instead, the program starts itself again with the drop-in's folder first on the library
// path.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The drop-in's `symbol`. Without it the program is started again (this does not return unless
// that fails); null when the program was already started again and still lacks it, or the
// restart failed, each reported on stderr under `program`.
inline void* dropinSymbolOrRestart(char** argv, const char* symbol, const char* program,
                                   const char* dropinDir)
{
    if (void* found = dlsym(RTLD_DEFAULT, symbol))
        return found;
    if (std::getenv("MORVAK_BENCH_DROPIN_AGAIN")) {
        std::fprintf(stderr, "%s: the simulator's drop-in did not load from %s\n", program, dropinDir);
        return nullptr;
    }
    const char* path = std::getenv("LD_LIBRARY_PATH");
    const std::string libraries = std::string(dropinDir) + (path && *path ? ":" + std::string(path) : "");
    ::setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
    ::setenv("MORVAK_BENCH_DROPIN_AGAIN", "1", 1);
    ::execv("/proc/self/exe", argv);
    std::perror(program);
    return nullptr;
}
