// Quibrel's binding to the instrument library: the guard that starts the
// library before any form exists and stops it after every form and handle is
// gone, and the two name reads that turn the library's UTF-8 texts into strings.
#pragma once

#include "libmorvakhw.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quibrel {

// Starts the library on construction and stops it on destruction. main()
// keeps one on its stack around the application's whole life; a static
// object would stop the library at an undefined moment of the program's end.
class LibraryGuard {
public:
    LibraryGuard() { morvak_hw_init(); }
    ~LibraryGuard() { morvak_hw_fini(); }
    LibraryGuard(const LibraryGuard&) = delete;
    LibraryGuard& operator=(const LibraryGuard&) = delete;
};

// One text read of the library's two-call form: (nullptr, 0) returns the full
// length, (buffer, length) copies at most length - 1 bytes and a zero.
using TextRead = std::function<uint32_t(char* buffer, uint32_t length)>;

// Reads the text into result. A first answer of 0xFFFFFFFF leaves result as it
// was. The second answer is never trusted beyond the buffer it was given.
void ReadText(const TextRead& read, std::string& result);

// Name of a device-list entry, and of an opened device.
std::string DeviceListItemName(uint32_t item);
std::string DeviceName(uint32_t device);

} // namespace quibrel
