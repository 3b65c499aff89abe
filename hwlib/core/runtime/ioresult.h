// Result codes of the io channel, shared by every handler of the chain (hardware, servers and
// the library-level commands).
#pragma once

#include <cstdint>

namespace Morvak::IoResult {
inline constexpr uint32_t DONE = 0;
inline constexpr uint32_t NOT_AVAILABLE = 1; // value not available, or the operation failed
inline constexpr uint32_t UNKNOWN_ID = 2;    // not handled here; the next handler may take it
inline constexpr uint32_t SERVER_ERROR = 3;
inline constexpr uint32_t BAD_ARGUMENTS = 4;
inline constexpr uint32_t BAD_OUTPUT = 5; // output missing, present where none is expected, or too small
} // namespace Morvak::IoResult
