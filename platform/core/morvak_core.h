/* libmorvak-core: our stand-in for the maker's library of core services. Plain C interface. */
#ifndef MORVAK_CORE_H
#define MORVAK_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nestable: every init must be matched by one fini; the library is live while more inits
 * than finis have been made. Both return 0; a fini without a matching init is ignored. */
uint32_t morvak_core_init(void);
uint32_t morvak_core_fini(void);

/* The computer's physical memory in bytes (number of physical pages times the page size,
 * as the operating system reports them), or 0 when the system cannot tell. Works with or
 * without init; thread-safe. */
uint64_t morvak_core_memory_get_physical_size(void);

/* The published SHA-256 digest of length bytes at data into the 32 bytes at digest.
 * data may be null when length is 0. Returns 0 on success, 1 when digest is null, data
 * is null with a length, or the hash cannot be computed (digest then unchanged).
 * Thread-safe; works with or without init. */
uint32_t morvak_core_hash_sha256(const void* data, uint64_t length, uint8_t* digest);

/* Copies the 16 bytes of a unique identifier from source to destination. Returns 0, or 1 (nothing
 * copied) when either pointer is null. Thread-safe; works with or without init. */
uint32_t morvak_core_uuid_copy(uint8_t* destination, const uint8_t* source);

/* Test seam: from now on morvak_core_memory_get_physical_size returns bytes (0 included)
 * instead of the real size, in every thread, until morvak_core_test_clear_physical_memory_size
 * is called. Not for production use. */
void morvak_core_test_set_physical_memory_size(uint64_t bytes);
void morvak_core_test_clear_physical_memory_size(void);

/* Test seam: while a hook is set, morvak_core_init and morvak_core_fini call
 * hook("morvak_core_init" or "morvak_core_fini", user) on the calling thread before they
 * do anything else (see morvak_m_test_set_trace_hook; all five stand-ins have it). Pass a
 * null hook to remove it. Not for production use. */
void morvak_core_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user);

#ifdef __cplusplus
}
#endif

#endif
