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
/* A context that morvak_tp_context_create did not return, or one already destroyed. */
#define MORVAK_TP_STATUS_UNKNOWN_CONTEXT 4u
/* morvak_tp_context_destroy called from inside one of that context's own tasks (it would
 * wait for itself); the call is refused and the context stays usable. */
#define MORVAK_TP_STATUS_CALLED_FROM_OWN_TASK 5u

typedef struct morvak_tp_task morvak_tp_task;
/* A task context: a group of tasks that shares a limit on how many of them occupy pool
 * threads at once, so that one user of the pool cannot take every worker, and that gets
 * that many threads of its own when it needs them (its tasks may block, on a device say,
 * so they never wait for one of the workers). The null context has no limit and runs on
 * the workers. */
typedef struct morvak_tp_context morvak_tp_context;

/* Nestable: every init must be matched by one fini.
 * - The first init (count 0 to 1) starts one worker thread per processor the calling thread
 *   may run on (its affinity mask; where that cannot be read, every hardware thread of the
 *   machine, at least one). Nested inits only count. Context tasks have runner threads of
 *   their own, started as they are needed (see morvak_tp_context_create).
 * - The fini that brings the count back to 0 stops the pool: tasks already handed to the
 *   pool still run (so no wait is left hanging), then the workers and runners are joined.
 *   Tasks are not freed by fini: their creator still calls morvak_tp_task_delete.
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

/* Creates a context whose tasks run on at most task_count pool threads at once; further
 * tasks of the context queue in creation order until one of its running tasks ends.
 * Tasks run by a waiting or destroying thread (below) are not pool threads and do not
 * count. While a pool runs, the context gets its task_count threads whatever the number
 * of workers: its tasks do not queue behind the workers' tasks but go to runner threads,
 * and a runner is started whenever a task would find none free (so task_count tasks that
 * wait for each other all start, on one processor too). Runners stay until the last fini;
 * there are never more of them than context tasks were running or queued at the pool at
 * once (each context counting at most its task_count). Should no runner start and none
 * exist, a task runs on the creating thread before the creation returns.
 * Returns null when task_count is 0 or memory runs out. A context does not depend
 * on init and fini: it may be created before the pool starts and outlive it. Release it
 * with morvak_tp_context_destroy. Thread-safe. */
morvak_tp_context* morvak_tp_context_create(uint32_t task_count);

/* Destroys a context (null: nothing, SUCCESS). Every task already created in it still runs
 * exactly once: the ones no thread has started yet are run by the calling thread, then the
 * call waits for the ones running elsewhere. After it returns no task of the context runs
 * and the handle is invalid; the tasks themselves stay valid until morvak_tp_task_delete.
 * Creating tasks in a context while it is being destroyed is the caller's error (such a
 * creation returns null once the destruction began).
 * Refused: UNKNOWN_CONTEXT for a handle that is not a live context, CALLED_FROM_OWN_TASK
 * when called inside one of the context's tasks. */
uint32_t morvak_tp_context_destroy(morvak_tp_context* context);

/* The same as morvak_tp_new_task within a task context: with the null context exactly
 * morvak_tp_new_task; with a live context the task counts against the context's limit
 * (and, with no pool running, runs on the calling thread before this returns). A
 * non-null handle that is not a live context returns null without calling function. */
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
