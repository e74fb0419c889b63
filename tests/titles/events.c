/* Events between title threads: a ping-pong on guest events and on event
 * handles, a mutant and a semaphore built on synchronization events under
 * contention, and waits whose time-outs expire.
 * expect-exit: 0
 * expect-log: DbgPrint: events: all checks passed$
 * expect-log: HalReturnToFirmware\(0\) - game exited
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 * expect-nolog: wait failed
 */
#include "title.h"

KIMPORT(PsCreateSystemThreadEx);
KIMPORT(NtWaitForSingleObject);
KIMPORT(NtCreateEvent);
KIMPORT(NtSetEvent);
KIMPORT(NtClose);
KIMPORT(KeSetEvent);
KIMPORT(KeWaitForSingleObject);
KIMPORT(KeWaitForMultipleObjects);
KIMPORT(KeQueryPerformanceCounter);
KIMPORT(KeQuerySystemTime);
KIMPORT(KeDelayExecutionThread);
KIMPORT(KeStallExecutionProcessor);
KIMPORT(DbgPrint);
KIMPORT(HalReturnToFirmware);

#define TIMEOUT 0x102u
/* The performance counter runs at 3.375 MHz. */
#define TICKS_PER_MS 3375u

struct KEVENT {
    u8 Type, Absolute, Size, Inserted;
    volatile s32 SignalState;
    u32 Flink, Blink;
};

static int failures;

static void check(int ok, const char* what)
{
    if (!ok) {
        failures++;
        DbgPrint("events: FAIL %s\n", what);
    }
}

/* Type 1 makes a synchronization event, whose signal is consumed by the one wait it satisfies;
   type 0 makes a notification event, which stays set. Size counts 32-bit words: the structure is
   16 bytes, so 4. */
static void init_event(struct KEVENT* e, u8 type, s32 signal)
{
    memset(e, 0, sizeof *e);
    e->Type = type;
    e->Size = 4;
    e->SignalState = signal;
}

/* The tick difference is cut to 32 bits before the division, so the result holds for spans up to
   about 21 minutes. */
static u32 ms_since(u64 start) { return (u32)(KeQueryPerformanceCounter() - start) / TICKS_PER_MS; }

static const s64 kLost = -50000000; /* 5 s: a lost signal, not a slow machine */

static u32 start_thread(void (KSTD* routine)(u32), void* ctx)
{
    u32 handle = 0;
    check(PsCreateSystemThreadEx(&handle, 0, 0, 0, 0, routine, ctx, 0, 0, 0) == 0, "a thread starts");
    return handle;
}

/* The limit is far above kLost, so a thread that misses a signal gives up by itself and can still
   be joined. */
static void join(u32 handle)
{
    s64 limit = -600000000; /* 60 s */
    check(NtWaitForSingleObject(handle, 0, &limit) == 0, "a thread ends");
    NtClose(handle);
}

/* Ping-pong on guest synchronization events. */
#define ROUNDS 2000
static struct KEVENT ping, pong;
static volatile u32 pongs;

static void KSTD ponger(u32 ctx)
{
    for (int i = 0; i < ROUNDS; i++) {
        if (KeWaitForSingleObject(&ping, 0, 0, 0, &kLost) != 0) return;
        pongs++;
        KeSetEvent(&pong, 1, 0);
    }
}

static void ping_pong(void)
{
    init_event(&ping, 1, 0);
    init_event(&pong, 1, 0);
    u32 t = start_thread(ponger, 0);
    int ok = 1;
    for (int i = 0; i < ROUNDS && ok; i++) {
        /* Ping is set again only after the previous pong arrived. Setting an event that is already
           signalled would merge two signals into one and lose a round. */
        KeSetEvent(&ping, 1, 0);
        ok = KeWaitForSingleObject(&pong, 0, 0, 0, &kLost) == 0;
    }
    check(ok, "every ping is answered");
    join(t);
    check(pongs == ROUNDS, "the ponger saw every ping once");
    check(ping.SignalState == 0 && pong.SignalState == 0, "both events end consumed");
}

/* The same over event handles. */
static u32 hping, hpong;
static volatile u32 hpongs;

static void KSTD handle_ponger(u32 ctx)
{
    for (int i = 0; i < ROUNDS / 4; i++) {
        if (NtWaitForSingleObject(hping, 0, &kLost) != 0) return;
        hpongs++;
        NtSetEvent(hpong, 0);
    }
}

static void handle_ping_pong(void)
{
    check(NtCreateEvent(&hping, 0, 1, 0) == 0 && NtCreateEvent(&hpong, 0, 1, 0) == 0, "events are created");
    u32 t = start_thread(handle_ponger, 0);
    int ok = 1;
    for (int i = 0; i < ROUNDS / 4 && ok; i++) {
        /* 7 is no valid event state, so the test below also shows that NtSetEvent stored the
           previous state, 0 or 1. */
        u32 prev = 7;
        NtSetEvent(hping, &prev);
        ok = prev <= 1 && NtWaitForSingleObject(hpong, 0, &kLost) == 0;
    }
    check(ok, "every handle ping is answered");
    join(t);
    check(hpongs == ROUNDS / 4, "the handle ponger saw every ping once");
    NtClose(hping);
    NtClose(hpong);
}

/* A mutant: owned, recursive, released by its owner; built on a synchronization event. */
struct Mutant {
    struct KEVENT ev;
    volatile u32 owner;
    u32 depth;
};

static u32 self_id(void)
{
    u32 v;
    __asm__ volatile("movl %%fs:0x24, %0" : "=r"(v)); /* the host thread id */
    return v;
}

/* Owner can be read without holding the event: a thread's id is stored there only by that thread,
   so a stale value never equals me unless this thread owns the mutant. 0 means free. */
static int mutant_acquire(struct Mutant* m)
{
    u32 me = self_id();
    if (m->owner == me) {
        m->depth++;
        return 1;
    }
    if (KeWaitForSingleObject(&m->ev, 0, 0, 0, &kLost) != 0) return 0;
    m->owner = me;
    m->depth = 1;
    return 1;
}

/* The caller must be the owner. Two nested acquires bring depth to 2, and only the second release
   frees the mutant. */
static void mutant_release(struct Mutant* m)
{
    if (--m->depth) return;
    /* Clear the owner before setting the event; otherwise the next thread could store its id and
       have it overwritten with 0. */
    m->owner = 0;
    KeSetEvent(&m->ev, 1, 0);
}

/* A counting semaphore: the count, and a synchronization event that wakes one waiter. */
struct Semaphore {
    struct KEVENT ev;
    volatile s32 count;
};

/* The count decides who gets in and the event is only a hint, so a woken thread reads the count
   again and may have to wait once more. */
static int semaphore_acquire(struct Semaphore* s)
{
    for (;;) {
        s32 c = s->count;
        if (c > 0) {
            if (__sync_bool_compare_and_swap(&s->count, c, c - 1)) {
                /* The event holds one signal at most. If two releases raise the count from 0 to 2
                   before a waiter runs, one signal may be left for two waiters; the first takes
                   its unit with c = 2 and sets the event for the other. */
                if (c > 1) KeSetEvent(&s->ev, 1, 0); /* more to take: pass the wake-up on */
                return 1;
            }
            continue;
        }
        /* A release between reading the count and this wait is not missed, because the event stays
           signalled until a wait consumes it. */
        if (KeWaitForSingleObject(&s->ev, 0, 0, 0, &kLost) != 0) return 0;
    }
}

static void semaphore_release(struct Semaphore* s)
{
    /* The count goes up before the event is set, or a woken waiter could still see 0 and sleep
       again. */
    __sync_fetch_and_add(&s->count, 1);
    KeSetEvent(&s->ev, 1, 0);
}

#define WORKERS 4
#define ITERATIONS 1500
static struct Mutant mutant;
static struct Semaphore sem;
static volatile u32 in_mutant, mutant_overlaps, counter, in_sem, sem_max, sem_over, stalls;

static void KSTD mutant_contender(u32 ctx)
{
    for (int i = 0; i < ITERATIONS; i++) {
        /* The second acquire takes the recursive path, hence the two releases at the end of the
           loop. */
        if (!mutant_acquire(&mutant) || !mutant_acquire(&mutant)) {
            stalls++;
            return;
        }
        if (__sync_add_and_fetch(&in_mutant, 1) != 1) mutant_overlaps++;
        /* A plain read and a later write: if two threads were inside, one increment would be lost.
           Every eighth round gives up the processor between them to widen that window. */
        u32 v = counter;
        if ((i & 7) == 0) KeDelayExecutionThread(0, 0, &(s64){0});
        counter = v + 1;
        __sync_sub_and_fetch(&in_mutant, 1);
        mutant_release(&mutant);
        mutant_release(&mutant);
    }
}

static void KSTD semaphore_contender(u32 ctx)
{
    for (int i = 0; i < ITERATIONS / 4; i++) {
        if (!semaphore_acquire(&sem)) {
            stalls++;
            return;
        }
        u32 n = __sync_add_and_fetch(&in_sem, 1);
        if (n > 2) sem_over++;
        if (n > sem_max) sem_max = n;
        /* Holding the unit for 50 microseconds lets holders overlap, which the check that sem_max
           reaches 2 depends on. */
        KeStallExecutionProcessor(50);
        __sync_sub_and_fetch(&in_sem, 1);
        semaphore_release(&sem);
    }
}

static void contention(void)
{
    /* The mutant's event starts signalled, meaning free. The semaphore's starts clear, since its
       count of 2 admits the first threads without a wait. */
    init_event(&mutant.ev, 1, 1);
    init_event(&sem.ev, 1, 0);
    sem.count = 2;
    u32 t[WORKERS];
    for (int i = 0; i < WORKERS; i++) t[i] = start_thread(mutant_contender, 0);
    for (int i = 0; i < WORKERS; i++) join(t[i]);
    for (int i = 0; i < WORKERS; i++) t[i] = start_thread(semaphore_contender, 0);
    for (int i = 0; i < WORKERS; i++) join(t[i]);
    check(stalls == 0, "no contender waits for a lost wake-up");
    check(mutant_overlaps == 0, "the mutant has one owner at a time");
    check(counter == WORKERS * ITERATIONS, "every increment under the mutant counts");
    check(mutant.owner == 0 && mutant.ev.SignalState == 1, "the mutant ends free");
    check(sem_over == 0, "the semaphore admits at most two");
    check(sem_max == 2, "the semaphore was contended");
    check(sem.count == 2, "the semaphore ends with its count");
}

/* Waits whose time-outs expire, and one satisfied before its time-out. */
static struct KEVENT later;

static void KSTD set_later(u32 ms)
{
    s64 d = -(s64)ms * 10000;
    KeDelayExecutionThread(0, 0, &d);
    KeSetEvent(&later, 1, 0);
}

static void timeouts(void)
{
    struct KEVENT a, b;
    init_event(&a, 1, 0);
    init_event(&b, 0, 0);
    s64 zero = 0, rel50 = -500000, rel30 = -300000, now = 0;
    u64 t0 = KeQueryPerformanceCounter();
    check(KeWaitForSingleObject(&a, 0, 0, 0, &zero) == TIMEOUT && ms_since(t0) < 100, "a zero time-out polls");

    t0 = KeQueryPerformanceCounter();
    check(KeWaitForSingleObject(&a, 0, 0, 0, &rel50) == TIMEOUT, "a relative time-out expires");
    u32 ms = ms_since(t0);
    /* ms_since rounds down, so a wait of 49.9 ms reads as 49. */
    check(ms >= 49 && ms < 500, "a 50 ms time-out takes about 50 ms");

    void* both[2] = {&a, &b};
    KeQuerySystemTime(&now);
    /* A positive time-out is an absolute system time in units of 100 ns; 400000 of them are 40 ms. */
    s64 due = now + 400000;
    t0 = KeQueryPerformanceCounter();
    /* Wait type 1 is satisfied by either object, so the time-out shows that neither event was
       signalled. */
    check(KeWaitForMultipleObjects(2, both, 1, 0, 0, 0, &due, 0) == TIMEOUT, "an absolute time-out expires");
    ms = ms_since(t0);
    check(ms >= 38 && ms < 500, "a time-out 40 ms ahead takes about 40 ms");

    u32 h = 0;
    NtCreateEvent(&h, 0, 0, 0);
    t0 = KeQueryPerformanceCounter();
    check(NtWaitForSingleObject(h, 0, &rel30) == TIMEOUT, "a handle wait's time-out expires");
    ms = ms_since(t0);
    check(ms >= 29 && ms < 500, "a 30 ms handle time-out takes about 30 ms");
    NtClose(h);

    init_event(&later, 0, 0);
    s64 long_limit = -20000000; /* 2 s */
    t0 = KeQueryPerformanceCounter();
    /* The context pointer carries the delay itself, 20 ms. The clock starts before the thread
       does, so its start-up counts in the measured time. */
    u32 t = start_thread(set_later, (void*)20);
    check(KeWaitForSingleObject(&later, 0, 0, 0, &long_limit) == 0, "a wait ends when its event is set");
    ms = ms_since(t0);
    check(ms >= 15 && ms < 1000, "the wait ended at the set, not at the time-out");
    join(t);
}

void title_main(void)
{
    ping_pong();
    handle_ping_pong();
    contention();
    timeouts();
    /* A failed check doesn't stop later tests or change the exit code; only the log tells the
       outcome. */
    if (failures == 0) DbgPrint("events: all checks passed\r\n");
    HalReturnToFirmware(0);
}
