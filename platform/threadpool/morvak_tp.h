/* libmorvak-tp: a fixed pool of worker threads that runs short tasks (our stand-in for the
 * maker's library). Plain C interface. */
#ifndef MORVAK_TP_H
#define MORVAK_TP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVAK_TP_STATUS_SUCCESS 0u
/* A null task array with a non-zero count. */
#define MORVAK_TP_STATUS_NULL_POINTER 1u
/* morvak_tp_fini would stop the pool from one of the pool's own threads (it cannot join
 * itself); the call is refused and the pool keeps running. */
#define MORVAK_TP_STATUS_CALLED_FROM_POOL_THREAD 2u
/* morvak_tp_init could not start the worker threads; tasks run on the creating thread. */
#define MORVAK_TP_STATUS_NO_THREADS 3u

typedef struct morvak_tp_task morvak_tp_task;
/* A task context. Only the null context exists in this library. */
typedef struct morvak_tp_context morvak_tp_context;

/* Nestable: every init must be matched by one fini.
 * - The first init (count 0 to 1) starts one worker thread per hardware thread of the
 *   machine (std::thread::hardware_concurrency, at least one). Nested inits only count.
 * - The fini that brings the count back to 0 stops the pool: tasks already handed to the
 *   pool still run (so no wait is left hanging), then the workers are joined. Tasks are
 *   not freed by fini: their creator still calls morvak_tp_task_delete.
 * - A fini without a matching init is ignored. A fini that would stop the pool from
 *   inside one of its tasks is refused (MORVAK_TP_STATUS_CALLED_FROM_POOL_THREAD).
 * - A pool still running when the library is unloaded is stopped the same way.
 * Thread-safe: any thread may call init and fini. */
uint32_t morvak_tp_init(void);
uint32_t morvak_tp_fini(void);

/* Creates a task that calls function(argument) exactly once, on a pool thread, possibly
 * before this returns. While no pool runs (no init, or after the last fini) the function
 * is called on the calling thread before this returns. Returns null (and calls nothing)
 * when function is null or memory runs out. Every task returned must be released with
 * morvak_tp_task_delete. */
morvak_tp_task* morvak_tp_new_task(void (*function)(void* argument), void* argument);

/* The same within a task context. Only the null context exists: a non-null context
 * returns null without calling function. */
morvak_tp_task* morvak_tp_context_new_task(morvak_tp_context* context, void (*function)(void* argument),
                                           void* argument);

/* Returns when every listed task has finished its function (null entries are skipped).
 * A listed task that no pool thread has started yet is run by the waiting thread itself,
 * so waiting from inside a task cannot starve the pool. After the return the caller may
 * read what the tasks wrote. Several threads may wait, also for the same task. */
uint32_t morvak_tp_wait(morvak_tp_task* const* tasks, uint64_t count);

/* Releases a task (null allowed). Normally called after the task was waited for; a task
 * released earlier still runs once and is freed when it has finished. */
void morvak_tp_task_delete(morvak_tp_task* task);

/* Test seam: while a hook is set, morvak_tp_init and morvak_tp_fini call
 * hook("morvak_tp_init" or "morvak_tp_fini", user) on the calling thread before they do
 * anything else (see morvak_m_test_set_trace_hook; all five stand-ins have it). Pass a
 * null hook to remove it. Not for production use. */
void morvak_tp_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user);

#ifdef __cplusplus
}
#endif

#endif
