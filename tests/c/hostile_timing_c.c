/* Compiled as C: hostile timing through the public header only, on demo devices.
 *   starts  four threads start one oscilloscope at the same moment, round after round, with
 *           ordinary settings and with the sweep application's wait-for-ever settings: exactly
 *           one start wins, the others report MEASUREMENT_RUNNING, a stop ends the run and the
 *           next start measures.
 *   stale   a stream whose data-ready events are still queued behind a slow callback is stopped
 *           and a block measurement started: none of the stream's events may count for the block.
 *   stress  eight threads call setters, start and stop, reads and the generator's functions on
 *           the handles of one demo device while the handles are closed under them.
 *   fini    a generator restarts itself from its burst-completed callback while the main thread
 *           calls fini and the process exits; run in child processes, which must exit cleanly. */
#define _POSIX_C_SOURCE 200809L

#include "libmorvakhw.h"

#include "check.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define DEMO_MODEL 13
#define RATE 1e6
#define MEASURED_LENGTH 1000
#define STREAM_MODE 1
#define BLOCK_MODE 2

static void sleep_us(long us)
{
    struct timespec t = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&t, NULL);
}

static int wait_data_ready(uint32_t scp, double seconds)
{
    const double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        if (morvak_hw_oscilloscope_is_data_ready(scp))
            return 1;
        sleep_us(200);
    }
    return 0;
}

static uint32_t open_demo_oscilloscope(uint32_t* item)
{
    const uint32_t serial = morvak_hw_devicelist_create_demo_device(DEMO_MODEL);
    CHECK(serial != 0);
    *item = morvak_hw_devicelist_get_item_by_serial_number(serial);
    CHECK(*item != 0);
    return morvak_hw_devicelistitem_open_oscilloscope(*item);
}

/* ---- four simultaneous starts ---- */

#define STARTERS 4
#define ROUNDS 200
/* The race's run must not end before every starter has tried: a start after its end is taken, as
 * it should be. The wait-for-ever run never ends by itself; the ordinary one ends a record after
 * its trigger, so its record lasts hours (the instrument rounds the length, to 131,072 samples:
 * 3.6 h at RACE_RATE), far beyond any time a loaded machine leaves a starter unscheduled (at
 * 1e5 samples a second it lasted 1.3 s, and a starter held that long won a second time). The stop
 * after the race ends the run, so the length costs no time. */
#define RACE_RATE 10.0
#define RACE_LENGTH_WANTED 250000

/* A round is armed first: the starters wake from the condition variable and spin on the round
 * number, and once all four spin it is raised, so all four call at the same moment. Between rounds
 * (the check, the stop, the measurement) they sleep instead of spinning: four spinning threads
 * took the processors the library's own threads measure with. */
struct Race {
    uint32_t scp;
    pthread_mutex_t lock;
    pthread_cond_t armed_changed;
    int armed; /* the round the starters get ready for (under lock); -1 ends the threads */
    int ready; /* starters spinning for the armed round */
    int round; /* the round to run */
    int done;  /* starters finished in this round */
    int result[STARTERS];
    morvak_hw_status status[STARTERS];
};

struct Starter {
    struct Race* race;
    int index;
};

static void* starter(void* arg)
{
    const struct Starter* self = arg;
    struct Race* race = self->race;
    int seen = 0;
    for (;;) {
        int armed;
        pthread_mutex_lock(&race->lock);
        while ((armed = race->armed) == seen)
            pthread_cond_wait(&race->armed_changed, &race->lock);
        pthread_mutex_unlock(&race->lock);
        if (armed < 0)
            return NULL;
        seen = armed;
        __atomic_add_fetch(&race->ready, 1, __ATOMIC_ACQ_REL);
        while (__atomic_load_n(&race->round, __ATOMIC_ACQUIRE) != armed)
            sched_yield();
        race->result[self->index] = morvak_hw_oscilloscope_start(race->scp);
        race->status[self->index] = morvak_hw_get_last_status();
        __atomic_add_fetch(&race->done, 1, __ATOMIC_ACQ_REL);
    }
}

/* Ordinary: a rising-edge trigger on channel 1 with a time-out. Wait for ever: the generator's
 * "new period" trigger input, no channel trigger, no time-out (only a forced trigger ends it). */
static void set_up_race(uint32_t scp, int wait_for_ever)
{
    uint16_t input = morvak_hw_device_trigger_get_input_index_by_id(scp, 0x200002);
    CHECK(input != MORVAK_HW_TRIGGERIO_INDEX_INVALID);
    CHECK(morvak_hw_oscilloscope_set_sample_rate(scp, RATE) == RATE);
    CHECK(morvak_hw_oscilloscope_channel_set_enabled(scp, 0, 1));
    if (wait_for_ever) {
        CHECK(morvak_hw_device_trigger_input_set_enabled(scp, input, 1));
        CHECK(!morvak_hw_oscilloscope_channel_trigger_set_enabled(scp, 0, 0));
        CHECK(morvak_hw_oscilloscope_trigger_set_timeout(scp, -1.0) == -1.0);
    } else {
        CHECK(!morvak_hw_device_trigger_input_set_enabled(scp, input, 0));
        CHECK(morvak_hw_oscilloscope_channel_trigger_set_enabled(scp, 0, 1));
        CHECK(morvak_hw_oscilloscope_trigger_set_timeout(scp, 0.1) == 0.1);
    }
}

/* A round goes on while its steps hold; the first that fails is reported. */
#define STEP(cond)                                                                                           \
    do {                                                                                                     \
        if (failed_at == 0 && !(cond))                                                                       \
            failed_at = __LINE__;                                                                            \
    } while (0)

static void race_rounds(struct Race* race, int wait_for_ever)
{
    static float samples[MEASURED_LENGTH];
    int round, i, bad_rounds = 0;
    set_up_race(race->scp, wait_for_ever);
    for (round = 0; round < ROUNDS; ++round) {
        int wins = 0, running = 0, failed_at = 0;
        STEP(morvak_hw_oscilloscope_set_sample_rate(race->scp, RACE_RATE) == RACE_RATE);
        STEP(morvak_hw_oscilloscope_set_record_length(race->scp, RACE_LENGTH_WANTED)
             >= RACE_LENGTH_WANTED / 2);
        __atomic_store_n(&race->done, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&race->ready, 0, __ATOMIC_RELAXED);
        pthread_mutex_lock(&race->lock);
        ++race->armed;
        pthread_cond_broadcast(&race->armed_changed);
        pthread_mutex_unlock(&race->lock);
        while (__atomic_load_n(&race->ready, __ATOMIC_ACQUIRE) != STARTERS)
            sleep_us(50);
        __atomic_add_fetch(&race->round, 1, __ATOMIC_ACQ_REL);
        while (__atomic_load_n(&race->done, __ATOMIC_ACQUIRE) != STARTERS)
            sleep_us(50);
        for (i = 0; i < STARTERS; ++i) {
            wins += race->result[i] != 0;
            running += !race->result[i] && race->status[i] == MORVAK_HW_STATUS_MEASUREMENT_RUNNING;
        }
        STEP(wins == 1 && running == STARTERS - 1);
        STEP(morvak_hw_oscilloscope_is_running(race->scp));
        /* The stop ends the run. */
        STEP(morvak_hw_oscilloscope_stop(race->scp));
        STEP(!morvak_hw_oscilloscope_is_running(race->scp));
        /* The next start measures. */
        STEP(morvak_hw_oscilloscope_set_sample_rate(race->scp, RATE) == RATE);
        STEP(morvak_hw_oscilloscope_set_record_length(race->scp, MEASURED_LENGTH) == MEASURED_LENGTH);
        STEP(morvak_hw_oscilloscope_start(race->scp));
        if (wait_for_ever)
            STEP(morvak_hw_oscilloscope_force_trigger(race->scp));
        STEP(wait_data_ready(race->scp, 30.0));
        STEP(morvak_hw_oscilloscope_get_data_1ch(race->scp, samples, 0, MEASURED_LENGTH) == MEASURED_LENGTH);
        STEP(!morvak_hw_oscilloscope_is_running(race->scp));
        if (failed_at != 0) {
            if (bad_rounds++ < 3)
                fprintf(stderr,
                        "%s settings, round %d: %d wins, %d MEASUREMENT_RUNNING, step at line %d failed\n",
                        wait_for_ever ? "wait-for-ever" : "ordinary", round, wins, running, failed_at);
            morvak_hw_oscilloscope_stop(race->scp);
        }
    }
    if (bad_rounds)
        fprintf(stderr, "%s settings: %d of %d rounds failed\n", wait_for_ever ? "wait-for-ever" : "ordinary",
                bad_rounds, ROUNDS);
    CHECK(bad_rounds == 0);
}

static void simultaneous_starts(void)
{
    struct Race race;
    struct Starter starters[STARTERS];
    pthread_t threads[STARTERS];
    uint32_t item;
    int i;

    memset(&race, 0, sizeof race);
    pthread_mutex_init(&race.lock, NULL);
    pthread_cond_init(&race.armed_changed, NULL);
    race.scp = open_demo_oscilloscope(&item);
    CHECK(race.scp != 0);
    for (i = 0; i < STARTERS; ++i) {
        starters[i].race = &race;
        starters[i].index = i;
        pthread_create(&threads[i], NULL, starter, &starters[i]);
    }
    race_rounds(&race, 0);
    race_rounds(&race, 1);
    pthread_mutex_lock(&race.lock);
    race.armed = -1;
    pthread_cond_broadcast(&race.armed_changed);
    pthread_mutex_unlock(&race.lock);
    for (i = 0; i < STARTERS; ++i)
        pthread_join(threads[i], NULL);
    pthread_cond_destroy(&race.armed_changed);
    pthread_mutex_destroy(&race.lock);

    /* Closed and opened again, the entry measures. */
    morvak_hw_object_close(race.scp);
    race.scp = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(race.scp != 0);
    CHECK(morvak_hw_oscilloscope_start(race.scp));
    CHECK(wait_data_ready(race.scp, 30.0));
    morvak_hw_object_close(race.scp);
    morvak_hw_object_close(item);
}

/* ---- a stopped stream's late events ---- */

#define STALE_ROUNDS 60
#define BLOCK_LENGTH 100000 /* 0.1 s at RATE */

/* The first data-ready callback of a round spins until released, then spins a little more and
 * returns: the stream's events queued meanwhile are delivered at a chosen moment of the next
 * start, a different one each round. */
static int g_hold = 0;     /* the next data-ready callback waits for the release */
static int g_held = 0;     /* a callback is waiting */
static int g_release = 0;  /* let the waiting callback return */
static int g_delay_ns = 0; /* how long after the release it returns */

static void spin_ns(long ns)
{
    const double end = now_seconds() + (double)ns * 1e-9;
    while (now_seconds() < end)
        ;
}

static void slow_callback(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event != MORVAK_HW_EVENT_DATA_READY || !__atomic_exchange_n(&g_hold, 0, __ATOMIC_ACQ_REL))
        return;
    __atomic_store_n(&g_held, 1, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&g_release, __ATOMIC_ACQUIRE))
        ;
    spin_ns(__atomic_load_n(&g_delay_ns, __ATOMIC_RELAXED));
    __atomic_store_n(&g_held, 0, __ATOMIC_RELEASE);
}

static void stale_stream_events(void)
{
    static float samples[BLOCK_LENGTH];
    uint32_t item;
    const uint32_t scp = open_demo_oscilloscope(&item);
    int round, early = 0, missing = 0;
    CHECK(scp != 0);
    morvak_hw_object_set_event_callback(scp, slow_callback, NULL);
    CHECK(morvak_hw_oscilloscope_channel_set_enabled(scp, 0, 1));

    for (round = 0; round < STALE_ROUNDS; ++round) {
        double started, ready_after = -1.0;
        /* A stream of short chunks whose data-ready events pile up behind the held callback. */
        CHECK(morvak_hw_oscilloscope_set_measure_mode(scp, STREAM_MODE) == STREAM_MODE);
        CHECK(morvak_hw_oscilloscope_set_sample_rate(scp, RATE) > 0.0); /* at most the stream's maximum */
        CHECK(morvak_hw_oscilloscope_set_record_length(scp, MEASURED_LENGTH) == MEASURED_LENGTH);
        __atomic_store_n(&g_release, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&g_delay_ns, round * 5000, __ATOMIC_RELAXED);
        __atomic_store_n(&g_hold, 1, __ATOMIC_RELEASE);
        CHECK(morvak_hw_oscilloscope_start(scp));
        while (!__atomic_load_n(&g_held, __ATOMIC_ACQUIRE))
            sleep_us(100);
        sleep_us(30000); /* more chunks are produced and their events queued */
        CHECK(morvak_hw_oscilloscope_stop(scp));

        CHECK(morvak_hw_oscilloscope_set_measure_mode(scp, BLOCK_MODE) == BLOCK_MODE);
        CHECK(morvak_hw_oscilloscope_set_sample_rate(scp, RATE) == RATE);
        CHECK(morvak_hw_oscilloscope_set_record_length(scp, BLOCK_LENGTH) == BLOCK_LENGTH);
        CHECK(morvak_hw_oscilloscope_trigger_set_timeout(scp, 0.0) == 0.0);
        __atomic_store_n(&g_release, 1, __ATOMIC_RELEASE);
        started = now_seconds();
        CHECK(morvak_hw_oscilloscope_start(scp));
        while (now_seconds() - started < 30.0) {
            if (morvak_hw_oscilloscope_is_data_ready(scp)) {
                ready_after = now_seconds() - started;
                break;
            }
            sleep_us(200);
        }
        /* The block lasts its record time at least; its own data ready must come. */
        if (ready_after < 0.0)
            ++missing;
        else if (ready_after < 0.9 * BLOCK_LENGTH / RATE)
            ++early;
        if (ready_after >= 0.0) {
            CHECK(morvak_hw_oscilloscope_get_data_1ch(scp, samples, 0, BLOCK_LENGTH) == BLOCK_LENGTH);
            CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
        }
        morvak_hw_oscilloscope_stop(scp);
    }
    if (early || missing)
        fprintf(stderr, "stale events: %d of %d blocks ready early, %d never ready\n", early, STALE_ROUNDS,
                missing);
    CHECK(early == 0 && missing == 0);
    morvak_hw_object_set_event_callback(scp, NULL, NULL);
    morvak_hw_object_close(scp);
    morvak_hw_object_close(item);
}

/* ---- many threads on one handle ---- */

#define STRESS_THREADS 8
#define STRESS_CALLS 400

struct Stress {
    uint32_t scp;
    uint32_t gen;
    int closed; /* the handles were closed: later calls must say INVALID_HANDLE */
    int unexpected;
};

static int allowed(morvak_hw_status status, int closed)
{
    if (closed && status == MORVAK_HW_STATUS_INVALID_HANDLE)
        return 1;
    return status == MORVAK_HW_STATUS_SUCCESS || status == MORVAK_HW_STATUS_UNSUCCESSFUL
        || status == MORVAK_HW_STATUS_VALUE_CLIPPED || status == MORVAK_HW_STATUS_VALUE_MODIFIED
        || status == MORVAK_HW_STATUS_MEASUREMENT_RUNNING || status == MORVAK_HW_STATUS_NOT_SUPPORTED
        || status == MORVAK_HW_STATUS_NOT_AVAILABLE || status == MORVAK_HW_STATUS_INVALID_HANDLE;
}

struct Worker {
    struct Stress* stress;
    int kind;
};

static void* stress_worker(void* arg)
{
    const struct Worker* self = arg;
    struct Stress* st = self->stress;
    static float buffers[STRESS_THREADS][2000];
    float* data = buffers[self->kind];
    int i;
    for (i = 0; i < STRESS_CALLS; ++i) {
        const int closed = __atomic_load_n(&st->closed, __ATOMIC_ACQUIRE);
        switch ((self->kind + i) % 6) {
        case 0: /* setters */
            morvak_hw_oscilloscope_set_record_length(st->scp, 500 + (uint64_t)(i % 3) * 500);
            morvak_hw_oscilloscope_set_sample_rate(st->scp, i % 2 ? 1e6 : 5e5);
            morvak_hw_oscilloscope_channel_set_enabled(st->scp, (uint16_t)(i % 2), 1);
            morvak_hw_oscilloscope_trigger_set_timeout(st->scp, i % 4 == 0 ? -1.0 : 0.01);
            break;
        case 1: /* start and stop */
            morvak_hw_oscilloscope_start(st->scp);
            if (i % 3 == 0)
                morvak_hw_oscilloscope_force_trigger(st->scp);
            if (i % 2 == 0)
                morvak_hw_oscilloscope_stop(st->scp);
            break;
        case 2: /* reads */
            if (morvak_hw_oscilloscope_is_data_ready(st->scp))
                morvak_hw_oscilloscope_get_data_1ch(st->scp, data, 0, 2000);
            morvak_hw_oscilloscope_is_running(st->scp);
            break;
        case 3: /* channel and trigger settings */
            morvak_hw_oscilloscope_channel_set_range(st->scp, 0, i % 2 ? 4.0 : 8.0);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(st->scp, 0, (uint8_t)(i % 2));
            morvak_hw_oscilloscope_set_pre_sample_ratio(st->scp, (i % 5) / 10.0);
            break;
        case 4: /* the generator of the same device */
            morvak_hw_generator_set_frequency(st->gen, 1e3 + i);
            morvak_hw_generator_set_amplitude(st->gen, 1.0 + (i % 3));
            if (i % 2)
                morvak_hw_generator_start(st->gen);
            else
                morvak_hw_generator_stop(st->gen);
            break;
        default: /* mode switches */
            morvak_hw_oscilloscope_set_measure_mode(st->scp, i % 7 == 0 ? 1u : 2u);
            morvak_hw_generator_set_output_enable(st->gen, (uint8_t)(i % 2));
            break;
        }
        if (!allowed(morvak_hw_get_last_status(), closed))
            __atomic_add_fetch(&st->unexpected, 1, __ATOMIC_RELAXED);
    }
    return NULL;
}

static void many_threads_one_handle(void)
{
    struct Stress st;
    struct Worker workers[STRESS_THREADS];
    pthread_t threads[STRESS_THREADS];
    uint32_t item;
    int i;
    memset(&st, 0, sizeof st);
    st.scp = open_demo_oscilloscope(&item);
    st.gen = morvak_hw_devicelistitem_open_generator(item);
    CHECK(st.scp != 0 && st.gen != 0);
    for (i = 0; i < STRESS_THREADS; ++i) {
        workers[i].stress = &st;
        workers[i].kind = i;
        pthread_create(&threads[i], NULL, stress_worker, &workers[i]);
    }
    /* Closed while the others are still calling. */
    sleep_us(200000);
    __atomic_store_n(&st.closed, 1, __ATOMIC_RELEASE);
    morvak_hw_object_close(st.scp);
    morvak_hw_object_close(st.gen);
    for (i = 0; i < STRESS_THREADS; ++i)
        pthread_join(threads[i], NULL);
    CHECK(st.unexpected == 0);
    CHECK(!morvak_hw_oscilloscope_is_running(st.scp));
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);

    /* The entry is whole: opened again, it measures. */
    st.scp = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(st.scp != 0);
    CHECK(morvak_hw_oscilloscope_set_measure_mode(st.scp, 2) == 2);
    CHECK(morvak_hw_oscilloscope_start(st.scp));
    CHECK(morvak_hw_oscilloscope_force_trigger(st.scp) || morvak_hw_oscilloscope_is_triggered(st.scp)
          || morvak_hw_oscilloscope_is_data_ready(st.scp));
    CHECK(wait_data_ready(st.scp, 30.0));
    morvak_hw_object_close(st.scp);
    morvak_hw_object_close(item);
}

/* ---- fini while a callback's exported call is in flight, then exit ---- */

#define FINI_TRIES 100

static void restart_generator(void* data, uint32_t event, uint32_t value)
{
    (void)value;
    if (event == MORVAK_HW_EVENT_GENERATOR_BURST_COMPLETED)
        morvak_hw_generator_start(*(const uint32_t*)data);
}

/* The child's work: fini right after a start, then the status the child exits with. */
static int fini_child(unsigned seed)
{
    static uint32_t gen;
    uint32_t item;
    const uint32_t serial = (morvak_hw_init(), morvak_hw_devicelist_create_demo_device(DEMO_MODEL));
    item = morvak_hw_devicelist_get_item_by_serial_number(serial);
    gen = morvak_hw_devicelistitem_open_generator(item);
    if (gen == 0)
        return 3;
    morvak_hw_generator_set_frequency(gen, 1e5);
    morvak_hw_generator_set_mode(gen, MORVAK_HW_GM_BURST_COUNT);
    morvak_hw_generator_set_burst_count(gen, 1);
    morvak_hw_generator_set_output_enable(gen, 1);
    morvak_hw_object_set_event_callback(gen, restart_generator, &gen);
    if (!morvak_hw_generator_start(gen))
        return 4;
    sleep_us((long)(seed % 20000u));
    morvak_hw_fini();
    /* Calls after fini find no library. */
    if (morvak_hw_generator_start(gen)
        || morvak_hw_get_last_status() != MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED)
        return 5;
    return 0;
}

/* Each try is a child forked from this process before it ever initialised the library: the
 * child starts from the library as loaded, as a fresh process does, and leaves by exit(), which is
 * what returning from main does (exit handlers, static destructors, a sanitizer's leak check).
 * Forked instead of started anew, a child skips loading and relocating the library and the
 * sanitizer's start-up, which under ASan cost more than its own work (0.6 s of processor time). */
static void fini_then_exit(void)
{
    int i, crashed = 0;
    fflush(NULL);
    for (i = 0; i < FINI_TRIES; ++i) {
        pid_t pid;
        int status = 0;
        pid = fork();
        if (pid < 0) {
            CHECK(!"fork");
            return;
        }
        if (pid == 0)
            exit(fini_child(i * 7919u + 13u));
        CHECK(waitpid(pid, &status, 0) == pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (crashed++ < 3)
                fprintf(stderr, "try %d: child %s %d\n", i, WIFEXITED(status) ? "exited with" : "killed by",
                        WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        }
    }
    if (crashed)
        fprintf(stderr, "%d of %d children did not exit cleanly\n", crashed, FINI_TRIES);
    CHECK(crashed == 0);
}

int main(int argc, char** argv)
{
    const char* what = argc > 1 ? argv[1] : "";
    if (strcmp(what, "fini") == 0) {
        fini_then_exit();
    } else if (strcmp(what, "starts") == 0 || strcmp(what, "stale") == 0 || strcmp(what, "stress") == 0) {
        morvak_hw_init();
        if (strcmp(what, "starts") == 0)
            simultaneous_starts();
        else if (strcmp(what, "stale") == 0)
            stale_stream_events();
        else
            many_threads_one_handle();
        morvak_hw_fini();
    } else {
        fprintf(stderr, "usage: %s starts|stale|stress|fini\n", argv[0]);
        return 2;
    }
    printf("%s: %d checks, %d failures\n", what, checks, failures);
    return failures == 0 ? 0 : 1;
}
