// The library functions Quibrel calls. The public header declares every one of
// them now; a function Quibrel starts to call before the header carries it is
// declared here, with the signature the library will give it, until it does
// (a declaration repeated there with the same signature is harmless, a
// different one fails to compile, which is what we want). While this file
// declares such a function, only the simulated build of the program is made.
#pragma once

#include "libmorvakhw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* None at present. */

#ifdef __cplusplus
}
#endif
