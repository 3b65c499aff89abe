// A witness of the io that reaches the library in the instrument server's process, preloaded into
// it by the io tests: every call of morvak_hw_object_io is noted as a line "<id in hex> <input
// length>" at the end of the file named by MORVAK_TEST_IO_WITNESS, then passed on to the library.
// What the server refuses itself leaves no line.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) bool morvak_hw_object_io(uint32_t handle, uint32_t id,
                                                                           const void* in, uint32_t inLength,
                                                                           void* out, uint32_t* outLength)
{
    using Io = bool (*)(uint32_t, uint32_t, const void*, uint32_t, void*, uint32_t*);
    static const Io next = reinterpret_cast<Io>(::dlsym(RTLD_NEXT, "morvak_hw_object_io"));
    if (const char* path = std::getenv("MORVAK_TEST_IO_WITNESS")) {
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char line[32];
            const int length = std::snprintf(line, sizeof line, "%x %u\n", id, inLength);
            if (length > 0)
                (void)!::write(fd, line, static_cast<std::size_t>(length));
            ::close(fd);
        }
    }
    return next && next(handle, id, in, inLength, out, outLength);
}
