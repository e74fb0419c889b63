/* The title's input routines as the title calls them, run with
 * --input "1.5:start,3:a" --input-only: the device routines (one port, its
 * insertion reported once, bad handles and ports, a state read that changes
 * nothing keeping its packet number, SetState's status and event), then a
 * 1 ms poll that times the scripted presses from the title's start.
 * args: --input 1.5:start,3:a --input-only
 * expect-exit: 0
 * expect-log: XInitDevices\(0\)$
 * expect-log: input script: 2 presses$
 * expect-log: DbgPrint: input: [0-9]+ checks passed$
 * expect-nolog: FAIL
 */
#include "title.h"

KIMPORT(DbgPrint);
KIMPORT(KeDelayExecutionThread);
KIMPORT(KeQueryPerformanceCounter);
KIMPORT(KeQueryPerformanceFrequency);
KIMPORT(NtCreateEvent);
KIMPORT(NtWaitForSingleObject);

#define PAD_TYPE 0x302B9Cu
#define START 0x10
#define NOT_CONNECTED 1167u
#define IO_PENDING 997u

typedef struct {
    u32 packet;
    u16 buttons;
    u8 analog[8];
    short lx, ly, rx, ry;
} __attribute__((packed)) pad_state;

typedef struct {
    u32 status;
    u32 event;
    u8 reserved[58];
    u16 left, right;
} __attribute__((packed)) feedback;

typedef void(__attribute__((stdcall)) * init_fn)(u32, const void*);
typedef u32(__attribute__((stdcall)) * devices_fn)(u32);
typedef u32(__attribute__((stdcall)) * changes_fn)(u32, u32*, u32*);
typedef u32(__attribute__((stdcall)) * open_fn)(u32, u32, u32, const void*);
typedef u32(__attribute__((stdcall)) * caps_fn)(u32, u8*);
typedef u32(__attribute__((stdcall)) * state_fn)(u32, pad_state*);
typedef u32(__attribute__((stdcall)) * set_fn)(u32, feedback*);
/* The title's input library, at its addresses (the runtime hooks them). */
#define XInitDevices ((init_fn)0x3030BE)
#define XGetDevices ((devices_fn)0x303F07)
#define XGetDeviceChanges ((changes_fn)0x303F29)
#define XInputOpen ((open_fn)0x303BC4)
#define XInputGetCapabilities ((caps_fn)0x303C26)
#define XInputGetState ((state_fn)0x303DFE)
#define XInputSetState ((set_fn)0x303E71)

static u32 checks, failed;

static void check(int ok, u32 what)
{
    checks++;
    if (!ok) {
        failed++;
        DbgPrint("input: FAIL check %u\n", what);
    }
}

static u32 now_ms(s64 t0, u32 freq) { return (u32)(KeQueryPerformanceCounter() - t0) / (freq / 1000); }

static void delay_ms(u32 ms)
{
    s64 d = -(s64)ms * 10000;
    KeDelayExecutionThread(0, 0, &d);
}

/* First and last poll time (ms) at which the press showed; 0xFFFFFFFF: never. */
typedef struct {
    u32 first, last;
} seen;

static void note(seen* s, int on, u32 t)
{
    if (!on) return;
    if (s->first == 0xFFFFFFFFu) s->first = t;
    s->last = t;
}

static int near(u32 v, u32 want, u32 tol) { return v + tol >= want && v <= want + tol; }

void title_main(void)
{
    s64 t0 = KeQueryPerformanceCounter();
    u32 freq = (u32)KeQueryPerformanceFrequency();

    XInitDevices(0, 0);
    check(XGetDevices(PAD_TYPE) == 1, 1);
    check(XGetDevices(0x1234) == 0, 2);
    u32 ins = 9, rem = 9;
    check(XGetDeviceChanges(PAD_TYPE, &ins, &rem) == 1 && ins == 1 && rem == 0, 3);
    check(XGetDeviceChanges(PAD_TYPE, &ins, &rem) == 0 && ins == 0 && rem == 0, 4);
    u32 pad = XInputOpen(PAD_TYPE, 0, 0, 0);
    check(pad == 0x7A000000u, 5);
    check(XInputOpen(PAD_TYPE, 4, 0, 0) == 0, 6);
    u8 caps[25];
    check(XInputGetCapabilities(0x7A000004u, caps) == NOT_CONNECTED, 7);
    check(XInputGetCapabilities(pad, caps) == 0 && caps[0] == 1, 8);

    pad_state s;
    memset(&s, 0, sizeof s);
    check(XInputGetState(0x12345678u, &s) == NOT_CONNECTED, 9);
    check(XInputGetState(0x7A000001u, &s) == NOT_CONNECTED, 10); /* no host pad there */
    check(XInputGetState(pad, &s) == 0, 11);
    u32 packet = s.packet;
    check(XInputGetState(pad, &s) == 0 && s.packet == packet, 12); /* the same pad: the same packet */

    u32 event = 0;
    check(NtCreateEvent(&event, 0, 0, 0) == 0, 13);
    feedback fb;
    memset(&fb, 0, sizeof fb);
    fb.status = 0xFFFFFFFFu;
    fb.event = event;
    fb.left = 0x4000;
    check(XInputSetState(pad, &fb) == IO_PENDING && fb.status == 0, 14);
    s64 no_wait = 0;
    check(NtWaitForSingleObject(event, 0, &no_wait) == 0, 15); /* signalled */

    seen start = {0xFFFFFFFFu, 0}, a = {0xFFFFFFFFu, 0};
    u32 t, changes = 0, last_packet = s.packet;
    while ((t = now_ms(t0, freq)) < 3500) {
        XInputGetState(pad, &s);
        note(&start, (s.buttons & START) != 0, t);
        note(&a, s.analog[0] == 255, t);
        if (s.packet != last_packet) changes++;
        last_packet = s.packet;
        delay_ms(1);
    }
    DbgPrint("input: start %u to %u ms, a %u to %u ms, %u packets\n", start.first, start.last, a.first, a.last,
             changes);
    check(near(start.first, 1500, 20) && near(start.last - start.first, 150, 20), 16);
    check(near(a.first, 3000, 20) && near(a.last - a.first, 150, 20), 17);
    check(changes == 4, 18); /* each press and each release */
    if (failed == 0) DbgPrint("input: %u checks passed\n", checks);
}
