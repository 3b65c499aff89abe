// The library functions Quibrel calls. The public header declares the library
// family, the device list and its items; the functions of the network part,
// of opened devices, oscilloscopes and generators are declared here with the
// signatures the library gives them, until the public header carries them
// (a declaration repeated there with the same signature is harmless, a
// different one fails to compile, which is what we want).
#pragma once

#include "libmorvakhw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Network part. */
MORVAK_HW_API bool morvak_hw_network_set_auto_detect_enabled(bool value);

#ifdef __cplusplus
}
#endif
