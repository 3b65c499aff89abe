// Starts the running program again under umockdev-wrapper (at the path `wrapper`), unless
// umockdev's preload is in place already: the programs that talk to emulated device nodes call it
// first thing in main, and only go on when it returns.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace UmockdevRerun {

inline void underWrapper(const char* wrapper, int argc, char** argv)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload"))
        return;
    // The wrapper's preload comes before the sanitizer runtime; let the sanitizer accept that.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options
        = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    std::vector<char*> args {const_cast<char*>(wrapper)};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    execv(wrapper, args.data());
    std::perror("umockdev-wrapper");
    std::exit(1);
}

} // namespace UmockdevRerun
