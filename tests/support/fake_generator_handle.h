/* For C test programs: enters generators over fake hardware into the running library's handle
 * table, as opening a listed instrument would. Link with morvak_test_support and the static
 * library (the handles live in that copy of the library). */
#ifndef MORVAK_TESTS_FAKE_GENERATOR_HANDLE_H
#define MORVAK_TESTS_FAKE_GENERATOR_HANDLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A generator over a fake with the full test capability record, offering only the given signal
 * types (0: none). The library must be initialised; 0 when it is not. */
uint32_t morvak_test_open_fake_generator(uint32_t signal_types);
/* Changes the fake's controllable flag as the instrument would (on its event loop) and waits. */
void morvak_test_fake_generator_set_controllable(uint32_t handle, uint8_t controllable);
/* The instrument's status index (0..3, or anything else for none). */
void morvak_test_fake_generator_set_status(uint32_t handle, uint32_t status);
/* Number of hook calls of the given name ("setData", "start", ...) the fake has seen. */
uint32_t morvak_test_fake_generator_call_count(uint32_t handle, const char* name);

#ifdef __cplusplus
}
#endif

#endif
