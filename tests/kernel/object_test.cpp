// Dispatcher objects, handles and waits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kconc.h"

namespace {

// Kernel status values as the tested calls return them; 0 stands for success throughout. A wait
// that timed out gives 0x102, one ended by a user APC gives 0xC0.
constexpr uint32_t kTimeout = 0x102, kUserApc = 0xC0, kInvalidHandle = 0xC0000008;
// A zero timeout makes a wait test the object and return at once. It is a named constant because
// the waits take the timeout by pointer.
const int64_t kPoll = 0;

// Waits on one object with a poll as the default, so a test can probe the state without blocking.
// The probe is not free of effects: a successful wait on a synchronization object uses up its
// signal.
uint32_t wait1(void* obj, const int64_t* timeout = &kPoll, bool alertable = false)
{
    return kc().KeWaitForSingleObject(obj, 0, 0, alertable, timeout);
}

TEST(Waits, SignalStateDecidesAndAutoResetTypesConsumeIt)
{
    // signal is the state before the wait, want the status of a poll, and signal_after the state
    // the guest header must show afterwards. Types 1 and 9 fall from 1 to 0 on success; 0, 8 and 5
    // keep their value, so the last row still holds 3.
    struct Case {
        const char* what;
        uint8_t type;
        int32_t signal;
        uint32_t want;
        int32_t signal_after;
    } cases[] = {
        {"synchronization event, signalled", 1, 1, 0, 0},
        {"notification event, signalled", 0, 1, 0, 1},
        {"synchronization event, not signalled", 1, 0, kTimeout, 0},
        {"notification event, not signalled", 0, 0, kTimeout, 0},
        {"synchronization timer, signalled", 9, 1, 0, 0},
        {"notification timer, signalled", 8, 1, 0, 1},
        {"an unknown type behaves like a notification", 5, 3, 0, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        X_DISPATCHER_HEADER ev = guest_event(c.type, c.signal);
        EXPECT_EQ(wait1(&ev), c.want);
        EXPECT_EQ(ev.SignalState, c.signal_after);
        // The title clears and sets the state itself, without a kernel call.
        ev.SignalState = 0;
        // For the notification types the state was still 1 before it was cleared by hand, so a
        // timeout here proves that the header field decides and no earlier signal lingers behind
        // it.
        EXPECT_EQ(wait1(&ev), kTimeout);
        ev.SignalState = 1;
        EXPECT_EQ(wait1(&ev), 0u);
    }
}

TEST(Waits, KeSetEventReturnsThePreviousState)
{
    X_DISPATCHER_HEADER ev = guest_event(1, 0);
    // The result is the state before the call: 0 the first time, 1 the second. Two sets without a
    // wait between them still make one signal, so the first wait below succeeds and the second
    // times out.
    EXPECT_EQ(kc().KeSetEvent(&ev, 1, 0), 0);
    EXPECT_EQ(ev.SignalState, 1);
    EXPECT_EQ(kc().KeSetEvent(&ev, 1, 0), 1);
    EXPECT_EQ(wait1(&ev), 0u);
    EXPECT_EQ(wait1(&ev), kTimeout);
    // Asks for the host event that stands behind the guest header, to check both sides separately.
    // It must be clear here, since the earlier sets have already been used up by the waits.
    HANDLE h = (HANDLE)ke_object_host_event(addr(&ev));
    EXPECT_EQ(WaitForSingleObject(h, 0), (DWORD)WAIT_TIMEOUT);
    // Signalling by guest address has to update both the header field and the host event, as a
    // thread already blocked in a host wait would not notice a change of the field alone.
    ke_signal_object(addr(&ev));
    EXPECT_EQ(ev.SignalState, 1);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // the host event was set (and is now consumed)
}

TEST(Waits, TimeoutsExpire)
{
    // Nothing sets this event, so a wait can end only through its timeout.
    X_DISPATCHER_HEADER ev = guest_event(1, 0);
    struct Case {
        const char* what;
        bool absolute;
        // Negative values are relative, positive ones absolute, as in the kernel's own convention.
        // With 100 ns units, -400000 is 40 ms. A value of -1 is just 100 ns, and the 0.5 ms
        // minimum shows that it is rounded up instead of becoming a poll.
        int64_t value;  // relative or zero; for absolute ones, 100 ns units from now
        double min_s;
    } cases[] = {
        {"zero polls", false, 0, 0.0},
        {"relative -1 is 1 ms", false, -1, 0.0005},
        {"relative 40 ms", false, -400000, 0.039},
        {"absolute, 30 ms ahead", true, 300000, 0.029},
        {"absolute, in the past", true, -10000000, 0.0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t t = c.value;
        if (c.absolute) {
            // An absolute timeout is a point in system time, so it is built from the current time
            // just before the wait: 300000 added gives 30 ms ahead, -10000000 gives one second
            // ago, which must expire at once.
            kc().KeQuerySystemTime(&t);
            t += c.value;
        }
        double t0 = now_s();
        EXPECT_EQ(wait1(&ev, &t), kTimeout);
        double took = now_s() - t0;
        EXPECT_GE(took, c.min_s);
        // The generous upper bound catches a wrong sign or unit, which could turn a short timeout
        // into a very long one, without failing on a busy machine.
        EXPECT_LT(took, 2.0);
    }
}

// Argument block for set_later. The thread reads it through a pointer, so the block and the object
// it names must stay alive until the thread has ended.
struct SetLater {
    void* obj;
    DWORD delay_ms;
};

DWORD WINAPI set_later(void* p)
{
    SetLater* s = (SetLater*)p;
    Sleep(s->delay_ms);
    kc().KeSetEvent(s->obj, 0, 0);
    return 0;
}

TEST(Waits, MultipleObjects)
{
    X_DISPATCHER_HEADER a = guest_event(0, 0), b = guest_event(1, 1), c = guest_event(0, 1);
    void* any[] = {&a, &b, &c};
    // The third argument selects the kind of wait: 1 for any, 0 for all. With a clear, and b and c
    // set, the lowest signalled index wins, so this returns 1 and consumes b; the same call then
    // finds c and returns 2.
    EXPECT_EQ(kc().KeWaitForMultipleObjects(3, any, 1, 0, 0, 0, &kPoll, nullptr), 1u);
    EXPECT_EQ(b.SignalState, 0);
    EXPECT_EQ(kc().KeWaitForMultipleObjects(3, any, 1, 0, 0, 0, &kPoll, nullptr), 2u);
    EXPECT_EQ(c.SignalState, 1);
    // Waiting for all fails here because a and b are both clear, even though c is set.
    EXPECT_EQ(kc().KeWaitForMultipleObjects(3, any, 0, 0, 0, 0, &kPoll, nullptr), kTimeout);

    // All: returns once the last one is set, and clears every synchronization object.
    X_DISPATCHER_HEADER s1 = guest_event(1, 1), n1 = guest_event(0, 1), s2 = guest_event(1, 0);
    void* all[] = {&s1, &n1, &s2};
    // s2 is set about 30 ms from now by another thread, so the wait has to block first and then
    // wake up, well inside its 5 s limit.
    SetLater later{&s2, 30};
    HANDLE t = CreateThread(nullptr, 0, set_later, &later, 0, nullptr);
    int64_t limit = -50000000;  // 5 s
    EXPECT_EQ(kc().KeWaitForMultipleObjects(3, all, 0, 0, 0, 0, &limit, nullptr), 0u);
    // The thread uses later and s2, which live on this stack frame, so it is joined before they
    // can go out of scope.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(s1.SignalState, 0);
    EXPECT_EQ(n1.SignalState, 1);
    EXPECT_EQ(s2.SignalState, 0);

    // Only the first 64 objects take part.
    std::vector<X_DISPATCHER_HEADER> many(65, guest_event(0, 1));
    // Index 64 is the 65th object and the single clear one. If it took part, the wait for all
    // would time out; success shows that it was left out.
    many[64].SignalState = 0;
    std::vector<void*> ptrs;
    // The addresses are collected once the vector has its final size, because growing it later
    // would move the headers.
    for (auto& e : many) ptrs.push_back(&e);
    EXPECT_EQ(kc().KeWaitForMultipleObjects(65, ptrs.data(), 0, 0, 0, 0, &kPoll, nullptr), 0u);

    LogCapture log;
    // With a count of zero there is nothing to wait on: the call must return a failure status, not
    // a timeout, and log the failure exactly once.
    EXPECT_EQ(kc().KeWaitForMultipleObjects(0, ptrs.data(), 1, 0, 0, 0, &kPoll, nullptr), 0xC0000001u);
    EXPECT_EQ(log.lines_with("ke_wait_objects: wait failed r=ffffffff err=").size(), 1u);
}

// The body can be empty, because merely running an APC is what ends an alertable wait.
void __stdcall nop_apc(ULONG_PTR) {}

TEST(Waits, AlertableWaitsReturnUserApc)
{
    X_DISPATCHER_HEADER ev = guest_event(1, 0);
    int64_t t = -2000000;  // 200 ms
    // An APC queued to the calling thread stays pending until that thread waits alertably. The
    // first wait therefore runs its full 200 ms, the second delivers the APC, and the third finds
    // none left and times out.
    QueueUserAPC(nop_apc, GetCurrentThread(), 0);
    double t0 = now_s();
    EXPECT_EQ(wait1(&ev, &t, false), kTimeout);  // not alertable: the APC waits
    EXPECT_GE(now_s() - t0, 0.19);
    EXPECT_EQ(wait1(&ev, &t, true), kUserApc);
    EXPECT_EQ(wait1(&ev, &kPoll, true), kTimeout);
    HANDLE h = nullptr;
    ASSERT_EQ(kc().NtCreateEvent(&h, nullptr, 1, 0), 0u);
    QueueUserAPC(nop_apc, GetCurrentThread(), 0);
    // The same rule through a handle: the third argument is the alertable flag, and the freshly
    // queued APC ends the wait before its timeout.
    EXPECT_EQ(kc().NtWaitForSingleObjectEx(h, 1, 1, &t), kUserApc);
    EXPECT_EQ(kc().NtWaitForSingleObjectEx(h, 1, 0x100, &kPoll), kTimeout);  // only the low byte counts
    kc().NtClose(h);
}

// A lock made of a synchronization event: acquire by waiting, release by
// setting. Every set must let exactly one waiter through.
struct EventLock {
    // Starts signalled, meaning the lock is free and the first waiter gets it without a set.
    X_DISPATCHER_HEADER ev = guest_event(1, 1);
    // inside counts the threads currently holding the lock, overlaps the times a second one got
    // in, and timeouts the threads that gave up. They change through interlocked calls because
    // they must stay right even if the lock fails.
    volatile LONG inside = 0, overlaps = 0, timeouts = 0;
    long counter = 0;  // changed only inside the lock
    int rounds = 0;
};

// Each round acquires, updates the counter and releases. A thread whose wait fails stops at once,
// so one lost signal is recorded instead of being repeated for the remaining rounds.
DWORD WINAPI contend(void* p)
{
    EventLock* l = (EventLock*)p;
    int64_t limit = -100000000;  // 10 s: a lost signal, not a slow machine
    for (int i = 0; i < l->rounds; i++) {
        if (wait1(&l->ev, &limit) != 0) {
            InterlockedIncrement(&l->timeouts);
            return 1;
        }
        // InterlockedIncrement returns the new value, so anything but 1 means another thread is
        // inside too.
        if (InterlockedIncrement(&l->inside) != 1) InterlockedIncrement(&l->overlaps);
        // Read and write are split on purpose, with a yield between them every eighth round. If
        // two threads were let in together, both could read the same value and one increment would
        // vanish from the total.
        long v = l->counter;
        if (i % 8 == 0) SwitchToThread();
        l->counter = v + 1;
        // This must come before the set. After the set the next thread may enter immediately, and
        // it would count an overlap if this one were still registered as inside.
        InterlockedDecrement(&l->inside);
        kc().KeSetEvent(&l->ev, 0, 0);
    }
    return 0;
}

TEST(Waits, ASynchronizationEventLetsOneWaiterThroughPerSet)
{
    EventLock l;
    l.rounds = 3000;
    HANDLE t[4];
    for (auto& h : t) h = CreateThread(nullptr, 0, contend, &l, 0, nullptr);
    // Waits for all four threads; the two-minute cap keeps a hang from blocking the run forever.
    EXPECT_EQ(WaitForMultipleObjects(4, t, TRUE, 120000), WAIT_OBJECT_0);
    for (auto& h : t) CloseHandle(h);
    EXPECT_EQ(l.overlaps, 0);
    EXPECT_EQ(l.timeouts, 0);
    // Four threads with 3000 rounds each must give exactly 12000. The event ends up set because
    // the last release has no waiter left to consume it.
    EXPECT_EQ(l.counter, 4 * 3000);
    EXPECT_EQ(l.ev.SignalState, 1);
}

// Rebuilds the host name expected for a title's event name. For process 12, "\Wm\Ready" becomes
// "Local\xbox_12__Wm_Ready".
std::string host_name_of(const char* title_name)
{
    char n[300];
    snprintf(n, sizeof n, "Local\\xbox_%lu_%s", GetCurrentProcessId(), title_name);
    // Starts after the six characters of "Local\", whose backslash separates the host namespace
    // and must remain. Later backslashes come from the title and are not allowed in a host object
    // name.
    for (char* p = n + 6; *p; p++)
        if (*p == '\\') *p = '_';
    return n;
}

TEST(Events, NtCreateEventNamesAreScopedToTheProcess)
{
    LogCapture log;
    const char text[] = "\\Wm\\Ready";
    // The length leaves out the terminator and the maximum length includes it: 9 and 10 for this
    // text.
    X_ANSI_STRING name = {(uint16_t)strlen(text), (uint16_t)sizeof text, addr(text)};
    X_OBJECT_ATTRIBUTES attrs = {0, addr(&name), 0};
    HANDLE a = nullptr, b = nullptr;
    EXPECT_EQ(kc().NtCreateEvent(&a, &attrs, 0, 0), 0u);
    std::string host = host_name_of(text);
    EXPECT_NE(host.find("__Wm_Ready"), std::string::npos) << host;
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, host.c_str());
    ASSERT_NE(opened, nullptr) << host;
    // Creating an existing name still succeeds, with the status that says the name exists, and
    // yields a second handle to the same event. The set through b is therefore visible through a
    // and through the host's own handle.
    EXPECT_EQ(kc().NtCreateEvent(&b, &attrs, 0, 0), 0x40000000u);
    EXPECT_NE(a, b);
    EXPECT_EQ(kc().NtSetEvent(b, nullptr), 0u);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);  // manual reset: still set
    // The unscoped name is not the title's event.
    HANDLE bare = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Local\\xbox__Wm_Ready");
    EXPECT_EQ(bare, nullptr);
    kc().NtClose(a);
    kc().NtClose(b);
    CloseHandle(opened);
    EXPECT_TRUE(log.lines_with("NtCreateEvent(").empty()) << "logged only with -vk";

    struct Case {
        const char* what;
        uint32_t type, initial;
        // Results of two host polls in a row. The second tells the types apart: a notification
        // event is still set, while a synchronization event was reset by the first poll.
        DWORD first, second;
    } cases[] = {
        {"notification, set", 0, 1, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"synchronization, set", 1, 1, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"synchronization, clear", 1, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {"only the low byte of the initial state", 1, 0x100, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h = nullptr;
        EXPECT_EQ(kc().NtCreateEvent(&h, nullptr, c.type, c.initial), 0u);
        EXPECT_EQ(WaitForSingleObject(h, 0), c.first);
        EXPECT_EQ(WaitForSingleObject(h, 0), c.second);
        EXPECT_EQ(kc().NtClose(h), 0u);
    }
}

TEST(Events, NtSetEventReportsThePreviousStateAndKeepsTheSignal)
{
    HANDLE h = nullptr;
    kc().NtCreateEvent(&h, nullptr, 1, 0);
    // 7 is neither possible state, so a call that forgot to write the previous state would be
    // noticed.
    uint32_t prev = 7;
    EXPECT_EQ(kc().NtSetEvent(h, &prev), 0u);
    EXPECT_EQ(prev, 0u);
    EXPECT_EQ(kc().NtSetEvent(h, &prev), 0u);
    EXPECT_EQ(prev, 1u);
    // Both sets above collapse into one signal: one poll takes it and the next times out.
    EXPECT_EQ(kc().NtWaitForSingleObject(h, 0, &kPoll), 0u);
    EXPECT_EQ(kc().NtWaitForSingleObject(h, 0, &kPoll), kTimeout);
    EXPECT_EQ(kc().NtClose(h), 0u);
    EXPECT_EQ(kc().NtSetEvent(h, nullptr), kInvalidHandle);
    EXPECT_EQ(kc().NtClose(h), kInvalidHandle);
}

TEST(Handles, ReferencingAHandleGivesOneRecordPerHandle)
{
    HANDLE h = nullptr;
    kc().NtCreateEvent(&h, nullptr, 0, 1);
    void *o1 = nullptr, *o2 = nullptr;
    EXPECT_EQ(kc().ObReferenceObjectByHandle(h, 0, &o1), 0u);
    EXPECT_EQ(kc().ObReferenceObjectByHandle(h, 0, &o2), 0u);
    EXPECT_EQ(o1, o2);
    X_DISPATCHER_HEADER* rec = (X_DISPATCHER_HEADER*)o1;
    EXPECT_EQ(rec->Size, 4);
    EXPECT_EQ(rec->SignalState, 1);
    kc().ObfDereferenceObject(o1);

    void* self = nullptr;
    // 0xFFFFFFFE is the pseudo handle for the current thread. It must resolve to the thread object
    // that the guest side already knows, not to a new record.
    EXPECT_EQ(kc().ObReferenceObjectByHandle((HANDLE)(uintptr_t)0xFFFFFFFE, 0, &self), 0u);
    EXPECT_EQ(self, (void*)(uintptr_t)xthread_current()->CurrentThread);
    EXPECT_EQ(wait1(self), kTimeout);  // this thread has not ended

    // A marker value, to show that a failed lookup leaves the output pointer alone.
    void* untouched = (void*)0x1234;
    EXPECT_EQ(kc().ObReferenceObjectByHandle((HANDLE)(uintptr_t)0xDEAD0000, 0, &untouched), kInvalidHandle);
    EXPECT_EQ(untouched, (void*)0x1234);
    kc().NtClose(h);

    LogCapture log;
    const char text[] = "\\Device\\Nothing";
    // The string is counted, not terminated: length 7 covers just "\Device" although the buffer
    // goes on. The log line below has to stop there as well.
    X_ANSI_STRING name = {7, 8, addr(text)};
    void* obj = (void*)0x5678;
    EXPECT_EQ(kc().ObReferenceObjectByName(&name, 0, 0, 0, &obj), 0xC0000034u);
    EXPECT_EQ(obj, (void*)0x5678);
    EXPECT_EQ(log.lines_with("ObReferenceObjectByName(\\Device) -> not found").size(), 1u);
}

// The records of handles take their state from the host object alone.
TEST(Handles, RecordsNeitherReplayNorLoseSignals)
{
    struct Case {
        const char* what;
        uint32_t type, initial;
        // What happens between the reference and the waits.
        enum { NOTHING, HOST_SET, NT_SET, KE_SET } between;
        // Expected results of two polls on the record. A record that kept its own copy of the
        // signal would satisfy the second poll again; one that missed changes to the handle would
        // fail the first.
        uint32_t first, second;
    } cases[] = {
        {"a consumed auto-reset event blocks again", 1, 1, Case::NOTHING, 0, kTimeout},
        {"a signal given to the handle by the host is seen", 1, 0, Case::HOST_SET, 0, kTimeout},
        {"a signal through NtSetEvent is seen once", 1, 0, Case::NT_SET, 0, kTimeout},
        {"a signal through KeSetEvent on the record is seen once", 1, 0, Case::KE_SET, 0, kTimeout},
        {"a notification event stays set", 0, 1, Case::NOTHING, 0, 0},
        {"an unsignalled notification event", 0, 0, Case::NOTHING, kTimeout, kTimeout},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h = nullptr;
        kc().NtCreateEvent(&h, nullptr, c.type, c.initial);
        void* rec = nullptr;
        ASSERT_EQ(kc().ObReferenceObjectByHandle(h, 0, &rec), 0u);
        EXPECT_EQ(((X_DISPATCHER_HEADER*)rec)->SignalState, (int32_t)c.initial);
        // An auto-reset event cannot be tested by a host wait without consuming its signal, so
        // this checks that the signal is still there after the reference read the state.
        if (c.initial) {
            EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "the reference gave the signal back";
        }
        // The check above used up the signal of an auto-reset event, so it is restored for the
        // polls below. A manual-reset event is still set and needs nothing.
        if (c.initial && c.type == 1) SetEvent(h);
        if (c.between == Case::HOST_SET) SetEvent(h);
        if (c.between == Case::NT_SET) kc().NtSetEvent(h, nullptr);
        if (c.between == Case::KE_SET) kc().KeSetEvent(rec, 0, 0);
        EXPECT_EQ(wait1(rec), c.first);
        EXPECT_EQ(wait1(rec), c.second);
        kc().NtClose(h);
    }
}

TEST(Handles, ARecordOutlivesTheTitlesHandle)
{
    HANDLE h = nullptr, dup = nullptr;
    kc().NtCreateEvent(&h, nullptr, 1, 0);
    void* rec = nullptr;
    ASSERT_EQ(kc().ObReferenceObjectByHandle(h, 0, &rec), 0u);
    // The copy keeps the event alive after h is closed and gives the test a way to signal it
    // later.
    ASSERT_EQ(kc().NtDuplicateObject(h, &dup, 0), 0u);
    EXPECT_EQ(kc().NtClose(h), 0u);
    // The host may hand the closed value to a new object; the record must not follow it.
    HANDLE other = nullptr;
    kc().NtCreateEvent(&other, nullptr, 0, 1);
    // The new event is set and may have received the value of h. A record that looked its object
    // up by that value would see it as signalled; the timeout shows it still refers to the first,
    // clear event.
    EXPECT_EQ(wait1(rec), kTimeout);
    SetEvent(dup);
    EXPECT_EQ(wait1(rec), 0u);
    void* rec2 = nullptr;
    // Only when the value was really reused can the second check be made: the new handle must get
    // a fresh record, not the one left from the closed handle.
    if (other == h) {
        ASSERT_EQ(kc().ObReferenceObjectByHandle(other, 0, &rec2), 0u);
        EXPECT_NE(rec2, rec);
    }
    kc().NtClose(other);
    kc().NtClose(dup);
}

TEST(Handles, NtDuplicateObject)
{
    HANDLE h = nullptr, d1 = nullptr, d2 = nullptr;
    kc().NtCreateEvent(&h, nullptr, 0, 0);
    EXPECT_EQ(kc().NtDuplicateObject(h, &d1, 0), 0u);
    EXPECT_NE(d1, h);
    // Setting the copy and seeing it through the source proves that both handles name one event.
    SetEvent(d1);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    void* rec = nullptr;
    kc().ObReferenceObjectByHandle(h, 0, &rec);
    EXPECT_EQ(kc().NtDuplicateObject(h, &d2, 1), 0u);  // closes the source
    if (d2 != h) {  // the host may give the copy the same value
        EXPECT_EQ(kc().NtClose(h), kInvalidHandle);
    }
    // Holds even if d2 received the value of h: closing the source has to drop its record, so a
    // lookup by the same value makes a new one.
    void* rec2 = nullptr;
    EXPECT_EQ(kc().ObReferenceObjectByHandle(d2, 0, &rec2), 0u);
    EXPECT_NE(rec2, rec);  // the copy has no entry of its own
    HANDLE none = (HANDLE)1;
    EXPECT_EQ(kc().NtDuplicateObject((HANDLE)(uintptr_t)0xDEAD0000, &none, 0), kInvalidHandle);
    EXPECT_EQ(none, (HANDLE)1);
    kc().NtClose(d1);
    kc().NtClose(d2);
}

// A handle closed twice must not close what the host has since given its value
// to: here the host event behind a guest event that a later wait created.
TEST(Handles, ASecondCloseLeavesTheObjectThatReusedTheValue)
{
    bool reused = false;
    // The host chooses handle values, so reuse cannot be forced. Up to 20 rounds are tried, ending
    // with the first in which the guest event's host event gets the value of h.
    for (int tries = 0; tries < 20 && !reused; tries++) {
        HANDLE h = nullptr;
        ASSERT_EQ(kc().NtCreateEvent(&h, nullptr, 1, 0), 0u);
        ASSERT_EQ(kc().NtClose(h), 0u);
        X_DISPATCHER_HEADER ev = guest_event(1, 0);
        EXPECT_EQ(wait1(&ev), kTimeout);  // makes the guest event's host event
        reused = ke_object_host_event(addr(&ev)) == (void*)h;
        EXPECT_EQ(kc().NtClose(h), kInvalidHandle);
        // Had the second close hit the reused value, the host event would be gone. A wait that
        // succeeds once and then times out shows that it still works.
        ev.SignalState = 1;
        EXPECT_EQ(wait1(&ev), 0u) << "the guest event's host event survived";
        EXPECT_EQ(wait1(&ev), kTimeout);
    }
    // Without any reuse the interesting case did not occur, so the test reports itself as skipped
    // instead of passed.
    if (!reused) GTEST_SKIP() << "the host never gave a closed value to the next event";
}

// Only the handles the kernel issued (events, threads, files, links and their
// copies) are accepted; every other value is refused with no effect on it.
TEST(Handles, ValuesTheKernelDidNotIssueAreRefused)
{
    HANDLE stale = nullptr;
    ASSERT_EQ(kc().NtCreateEvent(&stale, nullptr, 0, 0), 0u);
    ASSERT_EQ(kc().NtClose(stale), 0u);
    // Made by the host API directly, so the kernel did not issue it. It is manual-reset and clear,
    // so a set that slipped through would stay visible to the check at the end of the loop.
    HANDLE foreign = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    X_DISPATCHER_HEADER guest = guest_event(0, 0);
    HANDLE internal = (HANDLE)ke_object_host_event(addr(&guest));
    HANDLE thread_internal = (HANDLE)xthread_current()->host_handle;
    struct Case {
        const char* what;
        HANDLE h;
        bool live;  // a host object that must survive untouched
    } cases[] = {
        {"stale", stale, false},
        {"foreign", foreign, true},
        {"the host event of a guest object", internal, true},
        {"the kernel's own thread handle", thread_internal, true},
        {"never a handle", (HANDLE)(uintptr_t)0xDEAD0000, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.h == stale && !c.live) {
            // The host may have handed the value on meanwhile; it is then one of the others.
            DWORD flags;
            if (GetHandleInformation(stale, &flags)) continue;
        }
        uint32_t prev = 7;
        EXPECT_EQ(kc().NtSetEvent(c.h, &prev), kInvalidHandle);
        EXPECT_EQ(prev, 7u);
        EXPECT_EQ(kc().NtWaitForSingleObject(c.h, 0, &kPoll), kInvalidHandle);
        EXPECT_EQ(kc().NtWaitForSingleObjectEx(c.h, 0, 0, &kPoll), kInvalidHandle);
        HANDLE dup = (HANDLE)1;
        EXPECT_EQ(kc().NtDuplicateObject(c.h, &dup, 0), kInvalidHandle);
        // Repeated with the option that closes the source, because a refused duplication must not
        // close it either; the liveness check below would reveal that.
        EXPECT_EQ(kc().NtDuplicateObject(c.h, &dup, 1), kInvalidHandle);
        EXPECT_EQ(dup, (HANDLE)1);
        void* obj = (void*)0x1234;
        EXPECT_EQ(kc().ObReferenceObjectByHandle(c.h, 0, &obj), kInvalidHandle);
        EXPECT_EQ(obj, (void*)0x1234);
        EXPECT_EQ(kc().NtClose(c.h), kInvalidHandle);
        if (c.live) {
            DWORD flags;
            EXPECT_TRUE(GetHandleInformation(c.h, &flags)) << "still open";
            if (c.h != thread_internal) {
                EXPECT_EQ(WaitForSingleObject(c.h, 0), (DWORD)WAIT_TIMEOUT) << "never set";
            }
        }
    }
    // Last proof for the guest event: after the refused set and close on its host event it is
    // still clear, and still answers to its own state.
    EXPECT_EQ(wait1(&guest), kTimeout);
    guest.SignalState = 1;
    EXPECT_EQ(wait1(&guest), 0u);
    CloseHandle(foreign);
    // The console's current-thread handle is always one (its waits run APCs).
    EXPECT_EQ(kc().NtWaitForSingleObject((HANDLE)(uintptr_t)0xFFFFFFFE, 0, &kPoll), kTimeout);

    // A copy is issued too, and closing the source by copying leaves only the copy.
    HANDLE h = nullptr, copy = nullptr;
    ASSERT_EQ(kc().NtCreateEvent(&h, nullptr, 0, 0), 0u);
    ASSERT_EQ(kc().NtDuplicateObject(h, &copy, 1), 0u);
    EXPECT_EQ(kc().NtSetEvent(copy, nullptr), 0u);
    EXPECT_EQ(kc().NtWaitForSingleObject(copy, 0, &kPoll), 0u);
    // If the host gave the copy the same value, closing h would close the copy and spoil the
    // checks that follow.
    if (copy != h) {
        EXPECT_EQ(kc().NtClose(h), kInvalidHandle);
    }
    EXPECT_EQ(kc().NtClose(copy), 0u);
    EXPECT_EQ(kc().NtClose(copy), kInvalidHandle);
}

// Signature for the thread creation export, which is fetched from the export table as a bare
// address and so needs a cast before it can be called.
typedef uint32_t(__stdcall* PsCreateFn)(HANDLE* handle, uint32_t ext, uint32_t stack, uint32_t tls, uint32_t* tid,
                                        uint32_t start, uint32_t ctx, uint32_t suspended, uint32_t debugger,
                                        uint32_t system);

// Thread routine that stays blocked until the test sets the event whose handle arrives as the
// 32-bit context. The test thus decides when the thread ends.
void __stdcall wait_for_release(uint32_t ctx) { WaitForSingleObject((HANDLE)(uintptr_t)ctx, INFINITE); }

TEST(Handles, AThreadObjectIsSignalledWhenTheThreadEnds)
{
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE th = nullptr;
    ASSERT_EQ(((PsCreateFn)find_export(255)->addr)(&th, 0, 0, 0, nullptr, addr((void*)wait_for_release),
                                                    addr(release), 0, 0, 0),
              0u);
    void* obj = nullptr;
    ASSERT_EQ(kc().ObReferenceObjectByHandle(th, 0, &obj), 0u);
    EXPECT_EQ(((X_DISPATCHER_HEADER*)obj)->Type, kThreadObjectType);
    // The thread is still held by the release event, so its object must not be signalled yet.
    EXPECT_EQ(wait1(obj), kTimeout);
    SetEvent(release);
    int64_t limit = -100000000;
    EXPECT_EQ(wait1(obj, &limit), 0u);
    // Unlike a synchronization event, a thread that has ended stays signalled, so a second wait
    // succeeds too.
    EXPECT_EQ(wait1(obj), 0u);
    kc().NtClose(th);
    EXPECT_EQ(wait1(obj), 0u);  // the runtime's own handle stays behind the object
    CloseHandle(release);
}

}  // namespace
